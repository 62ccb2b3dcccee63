/*
 * Runs the colour-matrix task against a fake scanner and compares the commands it sends byte for
 * byte. The fixture starts with family 12, three modes and that family's setup texts; a test
 * replaces the modes through Use, or the texts directly, before it runs the task. MatrixWrites
 * then picks the matrix writes out of everything sent. The parser and the text search are also
 * called directly, without a run.
 */
#include "calibration/runner/task_set_color_matrices.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::WriteBufferCommand;

// Page 0xC1 of a family with the given CIS modes: the short page's fixed dpis (bits 0 to
// 2: 300, 600, 1200), or with `dpis` a long page whose table gives each bit's dpi.
Bytes ModesPage(int family, unsigned bits, const std::vector<int>& dpis = {}) {
  Bytes page(200, 0);
  page[1] = 0xC1;
  // The length in byte 3 does not count the four bytes up to and including itself: 131 ends the
  // page at byte 134, just before the dpi table at 135, and 196 covers all 200 bytes.
  page[3] = dpis.empty() ? 131 : 196;
  page[125] = static_cast<std::uint8_t>(bits);
  page[128] = static_cast<std::uint8_t>(family);
  for (std::size_t bit = 0; bit < dpis.size(); ++bit) {
    // High byte first, two bytes a mode: 285 is 0x011D, so bytes 135 and 136 become 0x01 and 0x1D.
    page[135 + 2 * bit] = static_cast<std::uint8_t>(dpis[bit] >> 8);
    page[136 + 2 * bit] = static_cast<std::uint8_t>(dpis[bit] & 0xFF);
  }
  return page;
}

// The 8.8 fixed-point bytes of a matrix, as the scanner stores it.
Bytes Fixed(const std::vector<double>& m) {
  Bytes out;
  for (double v : m) {
    // The unsigned cast keeps the two's complement bits of negative values: -0.5 is -128, or
    // 0xFF80, and goes out as FF 80.
    const auto f = static_cast<std::uint16_t>(CColorMatrix::ToFixed(v));
    out.push_back(static_cast<std::uint8_t>(f >> 8));
    out.push_back(static_cast<std::uint8_t>(f & 0xFF));
  }
  return out;
}

// A file that cannot be opened gives an empty text, so the searches in it fail the test.
std::string TextOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SetColorMatricesTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The cancel state is not part of the fixture, so it is cleared before and after each test to
    // keep one from affecting the next.
    CCancel::Reset();
    Use(ModesPage(12, 0x07));
    task.m_pScanner = &scanner;
    task.m_sTaskName = "SetColorMatrices";
    // Use does not touch these texts: a test that switches to another family still runs with
    // family 12's matrices.
    task.m_MatrixTexts = CalibrationSetup::FillSetColorMatrix(12)->m_Matrices;
  }
  void TearDown() override {
    CCancel::Reset();
    CalibrationScannerTest::TearDown();
  }
  void Use(const Bytes& page) {
    // The page is in place before the handle is set, so anything read through the handle already
    // sees the new modes.
    fake.SetInquiryPage(0xC1, page);
    scanner.SetScannerHandle(kHandle);
  }
  std::vector<std::string> MatrixWrites() {
    std::vector<std::string> writes;
    for (const auto& c : SentFrom(0)) {
      // Keeps the WRITE BUFFER commands (3b) in mode 01 to buffer 07, which leaves out the mode
      // selections and other traffic.
      if (c.rfind("3b 01 07 ", 0) == 0) writes.push_back(c);
    }
    return writes;
  }

  CScanner scanner{clock};
  CTaskSetColorMatrices task;
};

TEST_F(SetColorMatricesTest, EachModeGetsItsDefaultMatrixByteExactAndItsResultKey) {
  const std::string path = (dir.Path() / "result.log").string();
  CIni ini;
  ini.Open(path.c_str());
  task.SetSaveResult(true, &ini);
  task.m_bCheckPaper = false;
  // DoTask rather than DoTaskUnsafe, because the check of the result file below needs the results
  // saved as well.
  EXPECT_EQ(task.DoTask(), 0);
  const Bytes m600 = Fixed({1.167458, -0.04031, -0.12715, 0.055515, 1.044009, -0.09952, 0.03376, -0.15321, 1.119454});
  // 1.167458 is 0x012B in 8.8 fixed point.
  EXPECT_EQ(m600[0], 0x01);
  // Fixed uses the program's own conversion, so these literal bytes check it independently:
  // 1.167458 * 256 is 298.87, rounded to 299.
  EXPECT_EQ(m600[1], 0x2B);
  // Comparing the whole list also fixes the number and order of the writes: 300, 600, then 1200
  // dpi, each 18 bytes for nine two-byte values.
  EXPECT_EQ(MatrixWrites(),
            (std::vector<std::string>{
                WriteBufferCommand(0x07, 18, Fixed({1.168141, -0.04272, -0.12542, 0.053461, 1.045299, -0.09876, 0.03375,
                                                    -0.15349, 1.119744})),
                WriteBufferCommand(0x07, 18, m600),
                WriteBufferCommand(0x07, 18, Fixed({1.166321, -0.03875, -0.12757, 0.050359, 1.041527, -0.09189,
                                                    0.030766, -0.15074, 1.119973}))}));
  const std::string text = TextOf(path);
  for (const std::string& m : task.m_MatrixTexts) {
    // "CAM_*_" is six characters long, so what lies between it and "=" is the resolution, such as
    // "600".
    const std::string dpi = m.substr(6, m.find('=') - 6);
    EXPECT_NE(text.find(dpi + "Dpi = " + m), std::string::npos) << dpi << "\n" << text;
  }
}

TEST_F(SetColorMatricesTest, Family11sModesOf285And570DpiTakeTheMatricesOf600And1200) {
  Use(ModesPage(11, 0x03, {285, 570}));
  // No text has a key for 285 or 570, so the run would fail with 890 if the task did not map them.
  EXPECT_EQ(task.DoTaskUnsafe(), 0);
  EXPECT_EQ(MatrixWrites(),
            (std::vector<std::string>{
                WriteBufferCommand(0x07, 18, Fixed({1.167458, -0.04031, -0.12715, 0.055515, 1.044009, -0.09952,
                                                    0.03376, -0.15321, 1.119454})),
                WriteBufferCommand(0x07, 18, Fixed({1.166321, -0.03875, -0.12757, 0.050359, 1.041527, -0.09189,
                                                    0.030766, -0.15074, 1.119973}))}));
}

TEST_F(SetColorMatricesTest, AModeWithoutItsTextFailsAfterTheEarlierModesWereWritten) {
  Use(ModesPage(12, 0x07, {300, 400, 600}));
  EXPECT_EQ(task.DoTaskUnsafe(), MapOrmTestErrorIDToOrmResult(890));
  // The one write is for 300 dpi; 600 has a text but comes after the failing 400.
  EXPECT_EQ(MatrixWrites().size(), 1u);
}

TEST_F(SetColorMatricesTest, TextsThatAreNoMatrixOfNineAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The refusals come from different checks: "nan" and "inf" parse but are not finite, 1e999 is a
  // read error, and "9x" leaves a character after the ninth number.
  const Case cases[] = {
      {"CAM_*_300=1,2,3,4,5,6,7,8,9", true},
      {"CAM_*_300 = 1 , 2,3,4,5,6,7,8,9 ", true},
      {"CAM_*_300=1,2,3,4,5,6,7,8", false},
      {"CAM_*_300=1,2,3,4,5,6,7,8,9,10", false},
      {"CAM_*_300 1,2,3,4,5,6,7,8,9", false},   // no "="
      {"CAM_*_300=1,2,3,4,x,6,7,8,9", false},
      {"=1,2,3,4,5,6,7,8,9", false},             // no key
      {"CAM_*_300=1,2,3,4,5,6,7,8,9x", false},
      {"CAM_*_300=1,2,3,4,nan,6,7,8,9", false},
      {"CAM_*_300=1,2,3,4,5,6,7,8,inf", false},
      {"CAM_*_300=1,2,3,4,5,6,7,8,1e999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case contains -1, so the ninth element shows whether the array was filled or left alone.
    double m[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(ParseMatrixText(c.text, m), c.ok);
    EXPECT_EQ(m[8], c.ok ? 9.0 : -1.0);  // untouched on failure
    EXPECT_EQ(task.SetMatrix(c.text), c.ok ? 0 : MapOrmTestErrorIDToOrmResult(890));
  }
  // Only the first 255 characters are read: a text whose ninth number lies beyond fails.
  EXPECT_FALSE(ParseMatrixText("CAM_*_300=" + std::string(250, ' ') + "1,2,3,4,5,6,7,8,9", task.m_dSrgbMatrix));
}

TEST_F(SetColorMatricesTest, ACoefficientBelowMinusTenIsRefusedAndLoggedOneAboveIsWritten) {
  const std::string log = (dir.Path() / "calibration.log").string();
  SetLogFile(log);
  TheLog().SetLogLevel(5);
  Use(ModesPage(12, 0x03));
  // The bad value belongs to the first mode, so nothing at all may be written, although the text
  // for 600 is good.
  task.m_MatrixTexts = {"CAM_*_300=1,0,0,0,-10.5,0,0,0,1", "CAM_*_600=1,0,0,0,1,0,0,0,1"};
  EXPECT_EQ(task.DoTaskUnsafe(), MapOrmTestErrorIDToOrmResult(890));
  EXPECT_TRUE(MatrixWrites().empty());
  const std::string text = TextOf(log);
  EXPECT_NE(text.find("Bad sRGB matrix DPI:"), std::string::npos) << text;
  EXPECT_NE(text.find("  1.0000   0.0000   0.0000"), std::string::npos) << text;
  task.m_MatrixTexts = {"CAM_*_300=25.0,0,0,0,1,0,0,0,1", "CAM_*_600=1,0,0,0,1,0,0,0,1"};
  EXPECT_EQ(task.DoTaskUnsafe(), 0);
  // The refused run wrote nothing, so both writes belong to the second run.
  EXPECT_EQ(MatrixWrites().size(), 2u);
  // The log file and level outlive the fixture, so they are put back for the tests that follow.
  SetLogFile("");
  TheLog().SetLogLevel(0);
}

TEST_F(SetColorMatricesTest, TheSearchComparesTheKeysLengthOnly) {
  // The longer key stands first on purpose: a search for the exact key would give index 1 and a
  // first value of 1.0 instead.
  task.m_MatrixTexts = {"CAM_*_3000=2,0,0,0,2,0,0,0,2", "CAM_*_300=1,0,0,0,1,0,0,0,1"};
  EXPECT_EQ(task.GetMatrix(300), 0);
  EXPECT_EQ(task.m_dSrgbMatrix[0], 2.0);
  EXPECT_EQ(task.m_iIndex300, 0);
}

}  // namespace
