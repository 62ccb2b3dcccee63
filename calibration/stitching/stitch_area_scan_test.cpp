/*
 * Runs the stitch-area scan against a fake scanner and checks the window it requests, the pixels
 * it keeps and the result it returns. The fixture describes a row of cameras through inquiry
 * pages; a test then loads a band of computed gray values with the sense code that ends it, calls
 * DoScan and compares the parts with the same formula. Derived scanners use the hooks to abort or
 * cancel at a chosen moment. The last two tests reach the scan through the thread entry and
 * through the alignment task.
 */
#include "calibration/stitching/stitch_area_scan.h"
#include "calibration/stitching/task_alignment.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/bounded_wait.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::TempDir;

// The scanner settings of the scan: the camera byte counts of the band.
class BandSettings : public IScanSettings {
 public:
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return 1; }
  int CIS_SelectModeForDPI(CScanner&, int) override { return 0; }
  int Use_CFC(CScanner&, bool, int) override { return 0; }
  int SetAdjustedWhitePoint_255(CScanner&, int, int, int, int, int, int, bool) override { return 0; }
  // Cameras beyond the list report 0 pixels, so a test may describe more cameras than it gives
  // counts for.
  int GetCameraPixels(CScanner&, int* out, int count) override {
    for (int i = 0; i < count && i < 8; ++i) out[i] = i < static_cast<int>(counts.size()) ? counts[static_cast<std::size_t>(i)] : 0;
    return 0;
  }
  int GetPhysicalResolution(CScanner&) override { return 600; }
  std::vector<int> counts;
};

// Three cameras of 150, 200 and 150 pixels: a band line of 500 pixels.
constexpr int kLine = 500;
constexpr int kRows = 100;

// Neighbouring pixels differ, so a part cut one column or row off fails the comparison. Values run
// from 1 to 251: PixelOf(300, 3) is 921 % 251 + 1 = 169.
std::uint8_t PixelOf(int x, int y) { return static_cast<std::uint8_t>((x * 3 + y * 7) % 251 + 1); }

Bytes Band(int rows) {
  Bytes page;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < kLine; ++x) page.push_back(PixelOf(x, y));
  return page;
}

class StitchAreaScanTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The cancel flag is static and outlives a test, so it is cleared here and in TearDown; a
    // request left standing would end the next test's scan.
    CCancel::Reset();
    CLogger::TheLog().SetFilename(logDir.File("calibration.log"));
    scanner.SetScannerHandle(kHandle);
    scanner.m_bNoPaperHandling = true;
    fake.SetReadData(0x80, 0, Bytes(39, 0));
    Describe(3, 36.0, 0);
    LineBytes(kLine);
    settings.counts = {150, 200, 150};
    area.m_pScanner = &scanner;
    area.m_Scan.m_pSettings = &settings;
    area.m_iResolution = 50;
    // At 50 dpi this is 2 inches, 50 pixels on either side of a joint.
    area.m_iWidth = 100;
    area.m_dHeight = 0.5;
    area.m_bReloadPaper = false;
  }
  void TearDown() override {
    CCancel::Reset();
    CLogger::TheLog().SetFilename("");
    CalibrationScannerTest::TearDown();
  }
  void Describe(int cameras, double widthInch, int family) {
    Bytes c0(255, 0), c1(255, 0), c3(255, 0), c4(255, 0), c6(255, 0);
    for (Bytes* page : {&c0, &c1, &c3, &c4, &c6}) (*page)[3] = 250;
    c1[19] = static_cast<std::uint8_t>(cameras);
    c1[66] = 80;
    QX::PutBe32(&c1[24], 1000);  // transfer: two band lines a buffer
    // Widths are given in 1/1200 inch: 36 inches become 43,200.
    QX::PutBe32(&c1[28], static_cast<std::uint32_t>(widthInch * 1200));
    c1[128] = static_cast<std::uint8_t>(family);
    QX::PutBe32(&c4[36], 256);
    for (auto [id, page] : {std::pair{0xC0, &c0}, {0xC1, &c1}, {0xC3, &c3}, {0xC4, &c4}, {0xC6, &c6}})
      scanner.m_InquiryPages.SetBuffer(static_cast<std::uint8_t>(id), *page);
  }
  // Sets the bytes of one band line, high byte first: 500 is sent as 0x01, 0xF4.
  void LineBytes(int bytes) {
    Bytes answer(16, 0);
    answer[0] = static_cast<std::uint8_t>(bytes >> 8);
    answer[1] = static_cast<std::uint8_t>(bytes);
    fake.SetReadData(0xFF, 2, answer);
  }
  // Looks only at commands sent after the mark, so a stop from an earlier scan in the same test is
  // not counted.
  bool StopSent(std::size_t mark) const {
    for (const auto& c : CommandsFrom(mark))
      if (c.cdb[0] == 0x2A && c.cdb[2] == 0x80) return true;
    return false;
  }
  // Holds for gray parts, where a row is m_iWidth bytes. The parts must exist, so DoScan comes
  // first.
  Bytes PartRow(int n, int y) const {
    const CPicture& p = area.m_pPictureParts[n];
    const std::uint8_t* row = p.Data() + static_cast<std::ptrdiff_t>(y) * p.m_iWidth;
    return Bytes(row, row + p.m_iWidth);
  }

  TempDir logDir;
  // The scanner and the settings are declared before the area that points at them, so they are
  // destroyed after it.
  CScanner scanner{clock};
  BandSettings settings;
  CStitchAreaScan area{clock};
};

TEST_F(StitchAreaScanTest, PlacesTheBandAroundTheJointsAndChoosesTheScanParameter) {
  struct Case {
    int family;
    int override;
    int parameter;
  };
  // An override above 0 wins (55), while 0 and -1 leave the choice to the camera family.
  for (const Case& c : {Case{12, -1, 80}, Case{9, -1, 34}, Case{9, 55, 55}, Case{12, 0, 80}}) {
    Describe(5, 36.0, c.family);
    area.m_iResolution = 300;
    area.m_iWidth = 600;
    area.m_iScanParameter = c.override;
    fake.SetScanPage(Band(4), 0, 0x3B09);
    EXPECT_EQ(area.DoScan(false), 0) << c.family;
    // x = 36 / 5 - 2 - 0.5 = 4.7 in; w = 2 x 2.5 + 3 x 7.2 + 4 / 3 = 27.93 in.
    EXPECT_EQ(scanner.m_uiWindowX, 5640u);
    // Window values are in 1/1200 inch: 4.7 x 1200 = 5640 and 27.933 x 1200 = 33,520.
    EXPECT_EQ(scanner.m_uiWindowWidth, 33520u);
    EXPECT_EQ(scanner.m_ucWindowByte68, c.parameter) << c.family << " " << c.override;
    EXPECT_EQ(area.m_iNumberOfParts, 4);
  }
  // The full-width flag replaces the width worked out from the joints by that of the whole camera
  // row.
  area.m_bFullWidth = true;
  fake.SetScanPage(Band(4), 0, 0x3B09);
  EXPECT_EQ(area.DoScan(false), 0);
  EXPECT_EQ(scanner.m_uiWindowWidth, 36u * 1200u);
}

TEST_F(StitchAreaScanTest, CopiesThePartAroundEveryJointAndDropsRowsPastIt) {
  fake.SetScanPage(Band(kRows), 0, 0x3B09);
  const std::size_t mark = CommandCount();
  ASSERT_EQ(area.DoScan(false), 0);
  EXPECT_TRUE(StopSent(mark));
  ASSERT_EQ(area.m_iNumberOfParts, 2);
  // Capacity 2 x 1.5 x 50 x 50 x 1.1 = 8,250 bytes: 82 rows of 100 fit below it.
  const int starts[2] = {150 - 50, 350 - 50};
  // The joints lie at columns 150 and 350 of the band, and each part begins 50 pixels before its
  // joint. Of the 100 rows sent, 18 find no room.
  for (int n = 0; n < 2; ++n) {
    const CPicture& p = area.m_pPictureParts[n];
    EXPECT_TRUE(p.IsGrayTone());
    EXPECT_EQ(p.m_iWidth, 100);
    EXPECT_EQ(p.m_iHeight, 82) << n;
    // Part n takes half its width from camera n and half from camera n + 1; the third camera adds
    // nothing.
    EXPECT_EQ(p.PixCamera(n), 50);
    EXPECT_EQ(p.PixCamera(n + 1), 50);
    EXPECT_EQ(p.PixCamera(n == 0 ? 2 : 0), 0);
    // Rows 0 and 1 share a buffer, and row 81 is the last one kept.
    for (int y : {0, 1, 40, 81}) {
      Bytes expected;
      for (int x = 0; x < 100; ++x) expected.push_back(PixelOf(starts[n] + x, y));
      EXPECT_EQ(PartRow(n, y), expected) << n << " row " << y;
    }
  }
  area.Reset();
  EXPECT_EQ(area.m_pPictureParts, nullptr);
}

TEST_F(StitchAreaScanTest, AShortBandFillsThePartsWithWhatCame) {
  fake.SetScanPage(Band(10), 0, 0x3B0A);
  ASSERT_EQ(area.DoScan(false), 0);
  // The buffer that brings the end sense is not copied.
  EXPECT_GE(area.m_pPictureParts[0].m_iHeight, 8);
  // Ten rows are five buffers of two. The height is 8 if the end sense comes with the last of them
  // and 10 if it comes after it.
  EXPECT_LE(area.m_pPictureParts[0].m_iHeight, 10);
  EXPECT_EQ(PartRow(1, 3)[0], PixelOf(300, 3));
}

TEST_F(StitchAreaScanTest, AnotherSenseCodeIsTheResult) {
  fake.SetScanPage(Band(10), 0, 0x3A00);
  const int result = area.DoScan(false);
  EXPECT_NE(result, 0);
  // The sense code is in the low 16 bits of the result.
  EXPECT_EQ(result & 0xFFFF, 0x3A00);
}

TEST_F(StitchAreaScanTest, OneCameraMakesNoPartsAndStillStopsTheScan) {
  Describe(1, 12.0, 0);
  settings.counts = {kLine};
  fake.SetScanPage(Band(10), 0, 0x3B09);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(area.DoScan(false), 0);
  // One camera has no joint, yet the scan was started and so must still be stopped.
  EXPECT_EQ(area.m_iNumberOfParts, 0);
  EXPECT_TRUE(StopSent(mark));
}

// DoScan drops a stop request made before it, so the parts fill up to their 82 rows. An abort must
// therefore come while the scan runs.
TEST_F(StitchAreaScanTest, AnAbortBeforeTheScanIsForgotten) {
  area.Abort();
  fake.SetScanPage(Band(kRows), 0, 0x3B09);
  EXPECT_EQ(area.DoScan(false), 0);
  EXPECT_EQ(area.m_pPictureParts[0].m_iHeight, 82);
}

// Aborts at a chosen moment: right after the scan started, or in the n-th buffer.
class AbortingScan : public CStitchAreaScan {
 public:
  using CStitchAreaScan::CStitchAreaScan;
  // The base call comes first, so the abort falls after the scan has started and after DoScan has
  // dropped older requests.
  void SetUpScan() override {
    CStitchAreaScan::SetUpScan();
    if (abortAfterStart) Abort();
  }
  // Counts the buffers. The one in which the abort is raised is still copied.
  void DoSpecial(bool&) override {
    if (++buffers == abortInBuffer) Abort();
  }
  bool abortAfterStart = false;
  int abortInBuffer = -1;
  int buffers = 0;
};

TEST_F(StitchAreaScanTest, AnAbortAfterTheStartStopsTheScanAndCopiesNothing) {
  AbortingScan aborting{clock};
  aborting.m_pScanner = &scanner;
  aborting.m_Scan.m_pSettings = &settings;
  aborting.m_iResolution = 50;
  aborting.m_iWidth = 100;
  aborting.m_dHeight = 0.5;
  aborting.m_bReloadPaper = false;
  aborting.abortAfterStart = true;
  fake.SetScanPage(Band(kRows), 0, 0x3B09);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(aborting.DoScan(false), 0);
  EXPECT_TRUE(StopSent(mark));
  // The part pictures exist even though no row was copied into them.
  EXPECT_EQ(aborting.m_pPictureParts[0].m_iHeight, 0);
  EXPECT_EQ(aborting.buffers, 0);

  // The same object is used again: the first run's abort does not carry over, and its buffer count
  // is still 0.
  aborting.abortAfterStart = false;
  aborting.abortInBuffer = 3;
  fake.SetScanPage(Band(kRows), 0, 0x3B09);
  EXPECT_EQ(aborting.DoScan(false), 0);
  EXPECT_EQ(aborting.buffers, 3);
  // Three buffers of two rows each were copied.
  EXPECT_EQ(aborting.m_pPictureParts[0].m_iHeight, 6);
}

TEST_F(StitchAreaScanTest, ACancelBeforeTheStartEndsWithTheUserCancelCodeAndStopsTheScan) {
  fake.SetScanPage(Band(kRows), 0, 0x3B09);
  // The request stands before DoScan begins. Unlike an early Abort it is not dropped, and the
  // result is the user-cancel code rather than 0.
  CCancel::RequestCancel();
  const std::size_t mark = CommandCount();
  EXPECT_EQ(area.DoScan(false), MapOrmTestErrorIDToOrmResult(120));
  EXPECT_TRUE(StopSent(mark));
}

TEST_F(StitchAreaScanTest, ACancelDuringTheLoopIsHandledAndLogged) {
  struct CancelInSecondBuffer : CStitchAreaScan {
    using CStitchAreaScan::CStitchAreaScan;
    void DoSpecial(bool&) override {
      if (++buffers == 2) CCancel::RequestCancel();
    }
    int buffers = 0;
  } cancelling{clock};
  cancelling.m_pScanner = &scanner;
  cancelling.m_Scan.m_pSettings = &settings;
  cancelling.m_iResolution = 50;
  cancelling.m_iWidth = 100;
  cancelling.m_dHeight = 0.5;
  cancelling.m_bReloadPaper = false;
  fake.SetScanPage(Band(kRows), 0, 0x3B09);
  EXPECT_EQ(cancelling.DoScan(false), MapOrmTestErrorIDToOrmResult(120));
  // The scan turns the cancel into its own stop request, which ends the loop after the second
  // buffer.
  EXPECT_TRUE(cancelling.m_bAbort);
  EXPECT_TRUE(CCancel::m_bIsCancelled);
  EXPECT_EQ(cancelling.buffers, 2);
  EXPECT_NE(TempDir::Read(logDir.File("calibration.log")).find("CCancel::IsCancelRequested()"), std::string::npos);
}

TEST_F(StitchAreaScanTest, TheThreadEntryStoresTheResultAndClearsTheFlag) {
  fake.SetScanPage(Band(kRows), 0, 0x3A00);
  tStitchAreaScanThreadRecord record;
  record.object = &area;
  // Set before the thread starts; otherwise the wait below could end before the result is stored.
  record.running = true;
  int entry = -1;
  qx::testing::CWatchdog watchdog("the stitch-area thread to end");
  std::thread thread([&] { entry = Thread_CStitchAreaScan_DoScan(&record); });
  EXPECT_TRUE(qx::testing::WaitUntil("the stitch-area thread's running flag", [&] { return !record.running.load(); }));
  // The entry's return value is a plain int written by the thread, so it is read only after the
  // join.
  thread.join();
  EXPECT_EQ(entry, 0);
  EXPECT_EQ(record.result & 0xFFFF, 0x3A00);
}

TEST_F(StitchAreaScanTest, TheAlignmentTaskScansTheBandAroundTheSheetPatch) {
  // The window adds half an inch above and below the patch: 2.5 to 4.5 inches is y 3000 and height
  // 2400. Scanned from the sheet top it runs from 0 to 4.5 inches, which is 5400.
  struct Case {
    bool fromTop;
    unsigned y, height;
  };
  // The band patch: top 3.0 in, 1.0 in tall.
  for (const Case& c : {Case{false, 3000, 2400}, Case{true, 0, 5400}}) {
    CTaskAlignment task{clock};
    task.m_pScanner = &scanner;
    task.m_SheetLayout.m_AlignmentArea.Set(true, -1.0, -1.0, 3.0, 1.0);
    task.m_iResolution = 50;
    task.m_bScanFromSheetTop = c.fromTop;
    task.m_iScanParameter = 61;
    task.m_StitchAreaScan.m_Scan.m_pSettings = &settings;
    task.m_StitchAreaScan.m_bReloadPaper = false;
    fake.SetScanPage(Band(kRows), 0, 0x3B09);
    ASSERT_EQ(task.Scan(), 0) << c.fromTop;
    // The scan itself moves the window's top by a few 1/1200 inch.
    EXPECT_NEAR(static_cast<double>(scanner.m_uiWindowY), c.y, 12.0);
    EXPECT_EQ(scanner.m_uiWindowHeight, c.height);
    EXPECT_EQ(scanner.m_ucWindowByte68, 61);
    EXPECT_EQ(scanner.m_ScanMode, kScanModeGray);
    EXPECT_EQ(task.m_StitchAreaScan.m_iWhitePoint, 255);
    // The test sets no part width; the task itself arrives at 100 pixels, 2 inches at 50 dpi.
    EXPECT_EQ(task.m_StitchAreaScan.m_pPictureParts[1].m_iWidth, 100);
    EXPECT_GT(task.m_StitchAreaScan.m_pPictureParts[1].m_iHeight, 10);
  }
}

}  // namespace
