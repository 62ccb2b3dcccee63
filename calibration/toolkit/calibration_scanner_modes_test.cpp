/*
 * Checks the commands a CScanner sends and the values it derives for modes, start/stop tables,
 * stitching, alignment, motors and lens correction, without a device. The fixture places
 * hand-built inquiry pages straight into the scanner object, and the fake supplies the replies to
 * reads. Most tests prepare a reply, run the call inside Issued and compare the captured commands
 * byte for byte. The scanner keeps process-wide caches and selected state, so the steps within a
 * test depend on their order.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_exports.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/byte_order.h"
#include "testing/bounded_wait.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::DataReply;
using qx::testing::ReadBufferCommand;
using qx::testing::ReadCommand;
using qx::testing::Refused;
using qx::testing::SendCommand;
using qx::testing::WriteBufferCommand;
using Commands = std::vector<std::string>;

// The properties of a scanner that the tests vary, each ending up in page 0xC1. The defaults give
// a firmware scanner with four cameras, a long page and one mode bit; a test names only the fields
// that differ.
struct Model {
  int cameras = 4;
  bool software = false;
  bool colour = false;
  std::uint8_t pageLength = 250;  // page 0xC1 byte 3
  std::uint8_t modeBits = 1;      // page 0xC1 byte 125
  std::vector<int> modeDpis{};    // page 0xC1 from byte 135
  bool lensCorrection = false;    // page 0xC1 byte 86 bit 0
  std::uint8_t family = 7;
};

class CalibrationScannerModesTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // Values cached by an earlier test would otherwise be answered in place of this test's
    // replies.
    CScanner::ResetProcessCaches();
    scanner.SetScannerHandle(kHandle);
    Describe({});
  }
  void TearDown() override {
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }
  // Replaces all four pages at once and sends no command. Fields left out return to the Model
  // defaults, not to those of the previous call: Describe({.colour = true}) after a software model
  // describes a firmware scanner again. Replies of the fake and state such as the selected dpi
  // stay as they are.
  void Describe(const Model& m) {
    Bytes c0(255, 0), c1(255, 0), c3(255, 0), c6(255, 0);
    // Byte 3 is the page length. Only page 0xC1 can be made short through the model; the other
    // three are long in every description.
    for (Bytes* page : {&c0, &c3, &c6}) (*page)[3] = 250;
    c1[3] = m.pageLength;
    c1[8] = m.colour ? 1 : 0;
    c1[19] = static_cast<std::uint8_t>(m.cameras);
    c1[86] = m.lensCorrection ? 1 : 0;
    c1[124] = m.software ? 1 : 0;
    c1[125] = m.modeBits;
    c1[128] = m.family;
    // Entries are big-endian words, so entry i lies at 135 + 2 * i: the 400 in {0, 400, 0, 0} goes
    // to bytes 137 and 138. The 255-byte page has room for 60 entries, and nothing here checks
    // that.
    for (std::size_t i = 0; i < m.modeDpis.size(); ++i) QX::PutBe16(&c1[135 + 2 * i], static_cast<std::uint16_t>(m.modeDpis[i]));
    QX::PutBe32(&c1[28], 36 * 1200);
    QX::PutBe32(&c3[8], 600);
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  }
  // The multi-purpose buffer answers every item with these bytes.
  void MultiPurpose(const Bytes& reply) { fake.SetReadBufferData(0xEB, reply); }

  CScanner scanner{clock};
};

TEST_F(CalibrationScannerModesTest, ModesComeFromTheModeBitsWithTheirDpis) {
  // A short page has the fixed table: bits 0 and 2 are 300 and 1200 dpi.
  Describe({.pageLength = 100, .modeBits = 0x05});
  // An index counts the set bits, not the bit positions. 0x05 has two bits set, so index 1 is bit
  // 2 with its 1200 dpi.
  EXPECT_EQ(scanner.Cis_Support_Multible_Modes_Count(), 2);
  EXPECT_EQ(scanner.Get_Multible_Modes_Indexed(0), 300);
  EXPECT_EQ(scanner.Get_Multible_Modes_Indexed(1), 1200);
  // Index 2 is past the two modes and is answered with 600 instead of an error.
  EXPECT_EQ(scanner.Get_Multible_Modes_Indexed(2), 600);
  EXPECT_EQ(scanner.MaxResolution(), 1200);

  // A long page names each bit's dpi; a 0 counts as 600.
  Describe({.modeBits = 0x0A, .modeDpis = {0, 400, 0, 0}});
  // 0x0A sets bits 1 and 3. Index 0 takes the entry of bit 1, which is 400; index 1 takes that of
  // bit 3, which is 0 and so becomes 600.
  EXPECT_EQ(scanner.Get_Multible_Modes_Indexed(0), 400);
  EXPECT_EQ(scanner.Get_Multible_Modes_Indexed(1), 600);

  // No bits still is one mode; a firmware scanner's one mode is its physical resolution.
  Describe({.modeBits = 0});
  EXPECT_EQ(scanner.Cis_Support_Multible_Modes_Count(), 1);
  EXPECT_EQ(scanner.Get_Multible_Modes_Indexed(0), 600);
  EXPECT_EQ(scanner.MaxResolution(), 600);
}

TEST_F(CalibrationScannerModesTest, SelectingModesForADpi) {
  // With the short page's fixed table these three bits are the modes 300, 600 and 1200.
  Describe({.pageLength = 100, .modeBits = 0x07});
  int chosen = 0;
  struct Case {
    int dpi;
    bool closest;
    int written;
  };
  // Without closest the next mode upwards is taken: 400 gives 600, and 2400, above every mode,
  // gives 0. With closest the distance decides: 1000 is nearer to 1200 than to 600, and 450,
  // midway between 300 and 600, takes the lower one. The last case must stay the one that selects
  // 1200, as the checks after the loop build on it.
  for (const Case& c : {Case{400, false, 600}, Case{2400, false, 0}, Case{450, true, 300}, Case{1000, true, 1200}}) {
    const Commands sent = Issued([&] {
      if (c.closest) {
        EXPECT_EQ(scanner.CIS_SelectModeClosestToDPI(c.dpi, chosen), 0);
      } else {
        EXPECT_EQ(scanner.CIS_SelectModeForDPI(c.dpi), 0);
      }
    });
    // The dpi is sent as one big-endian word, 600 as 0x02 0x58.
    EXPECT_EQ(sent, (Commands{WriteBufferCommand(0xE0, 0, {static_cast<std::uint8_t>(c.written >> 8),
                                                          static_cast<std::uint8_t>(c.written)})}))
        << c.dpi;
    if (c.closest) {
      EXPECT_EQ(chosen, c.written);
    }
  }
  // The selected dpi is the physical resolution from then on.
  EXPECT_EQ(scanner.GetPhysicalResolution(), 1200);
  // Starts at a value that neither call below should give, so an index that was not filled would
  // show.
  int index = -2;
  EXPECT_EQ(scanner.Get_Selected_Modes_Index(index), 0);
  EXPECT_EQ(index, 2);
  // 500 is not one of the modes and is not moved up to 600 here; the index becomes -1 while the
  // result stays 0.
  EXPECT_EQ(scanner.Get_UseModeForDPI(500, index), 0);
  EXPECT_EQ(index, -1);

  // One mode: nothing is written and the selection stays.
  Describe({.modeBits = 0x02});
  // The loop above left 1200 selected. Setting -1 by hand makes any change by Cis_SelectMode
  // visible.
  scanner.m_iSelectedCisDpi = -1;
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.Cis_SelectMode(600), 0); }).empty());
  EXPECT_EQ(scanner.m_iSelectedCisDpi, -1);
}

TEST_F(CalibrationScannerModesTest, TheIllegalDpiIsLogged) {
  log_Init("modes", "cal.log", folder.c_str());
  Describe({.pageLength = 100, .modeBits = 0x07});
  scanner.CIS_SelectModeForDPI(2400);
  log_InitDisable();
  EXPECT_NE(qx::testing::TempDir::Read(dir.File("cal.log")).find("ERROR:: illigal DPI mode requested CIS_SelectModeForDPI = 2400"),
            std::string::npos);
}

TEST_F(CalibrationScannerModesTest, StartStopEntriesAndTheCameraCountCheck) {
  const int start[4] = {10, 20, 30, 40}, stop[4] = {1000, 2000, 3000, 4000};
  // A camera takes six bytes: start, a 1, stop, a 1, with start and stop as big-endian words.
  // Camera 0 is 0, 10, 1, then 0x03E8 for 1000, then 1. The count of 2 keeps the last two array
  // entries out of the command.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.CIS_SaveStartStop(start, stop, 2), 0); }),
            (Commands{WriteBufferCommand(0x92, 0, {0, 10, 1, 0x03, 0xE8, 1, 0, 20, 1, 0x07, 0xD0, 1})}));
  // Nothing reaches the scanner for a count a 48-byte table cannot hold.
  for (int n : {0, 9, -1}) {
    EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.CIS_SaveStartStop(start, stop, n), CScanner::kBadCameraCount); }).empty())
        << n;
  }
  // The reply is laid out differently from what is written: four bytes a camera, start and stop
  // without the 1 after each. Camera 3 is 0, 8 and 0x04B0, which is 1200.
  fake.SetReadBufferData(0x92, {0, 5, 0x01, 0x90, 0, 6, 0x02, 0x58, 0, 7, 0x03, 0x20, 0, 8, 0x04, 0xB0});
  int s[4] = {}, e[4] = {};
  EXPECT_EQ(scanner.CIS_ReadStartStop(s, e, 4), 0);
  EXPECT_EQ(s[3], 8);
  EXPECT_EQ(e[3], 1200);
  // The caches of start and stop are filled once per physical resolution.
  EXPECT_EQ(scanner.CIS_GetStop(1), 600);
  // The reply now holds only zeros, so a second answer of 600 can come only from the cache.
  fake.SetReadBufferData(0x92, Bytes(16, 0));
  EXPECT_EQ(scanner.CIS_GetStop(1), 600);
  EXPECT_EQ(scanner.CIS_GetStop(8), -1);

  // One pair of words a camera: the first values are 3, 4, 5 and 6, the last ones 9.
  fake.SetReadBufferData(0x98, {0, 3, 0, 9, 0, 4, 0, 9, 0, 5, 0, 9, 0, 6, 0, 9});
  int first = 0, last = 0;
  EXPECT_EQ(scanner.CIS_ReadStartForCamera(8, first, last, true), 9729);
  EXPECT_EQ(scanner.CIS_ReadStartForCamera(2, first, last, true), 0);
  EXPECT_EQ(first, 5);
  const int in[8] = {1, 2, 1, 2, 1, 2, 1, 2};
  int out[8] = {};
  // Two values belong to each camera, and each is raised by its camera's first value from buffer
  // 0x98: 1 and 2 become 4 and 5 for camera 0 (+3), and 7 and 8 for camera 3 (+6).
  scanner.CIS_CorrectForStartPhysicalPixel(2, in, out);
  EXPECT_EQ(std::vector<int>(out, out + 8), (std::vector<int>{4, 5, 5, 6, 6, 7, 7, 8}));
}

TEST_F(CalibrationScannerModesTest, WhiteAndBlackTableWithoutASecondWhitePatch) {
  MultiPurpose(Bytes(18, 0));  // item 0x14: bytes 4-5 zero, no second patch
  int s1[4] = {1, 2, 3, 4}, e1[4] = {5, 6, 7, 8}, s2[4] = {9, 10, 11, 12}, e2[4] = {13, 14, 15, 16};
  double v[4] = {1.5, 2.0, 200.25, 0.0};
  const Commands sent = Issued([&] {
    scanner.CIS_SaveStartStopWhiteBlack(s1, e1, s2, e2, nullptr, nullptr, v, v, v, v, v, v, v, v, nullptr, nullptr,
                                        nullptr, nullptr, 4);
  });
  ASSERT_EQ(sent.size(), 2u);
  const auto written = CommandsFrom(CommandCount() - 1).front();
  // The block is 24 bytes times the camera count squared, 24 * 4 * 4 = 384, although the entries
  // fill only 24 * 4 = 96.
  ASSERT_EQ(written.data.size(), 384u);
  EXPECT_EQ(written.cdb[2], 0x97);
  // Camera 2 of block 1, then camera 0 of block 2; nothing after the 96 bytes of entries.
  EXPECT_EQ(Bytes(written.data.begin() + 24, written.data.begin() + 36),
            (Bytes{0, 3, 0, 7, 0xC8, 0x40, 0xC8, 0x40, 0xC8, 0x40, 0xC8, 0x40}));
  // Block 2 follows the four entries of block 1, at 4 * 12 = 48.
  EXPECT_EQ(Bytes(written.data.begin() + 48, written.data.begin() + 52), (Bytes{0, 9, 0, 13}));
  EXPECT_EQ(Bytes(written.data.begin() + 96, written.data.end()), Bytes(288, 0));

  // Read back: what was written, values / 256; a null pointer is not filled.
  fake.SetReadBufferData(0x97, written.data);
  int r1[4] = {}, q1[4] = {}, r2[4] = {}, q2[4] = {};
  double a[4] = {}, b[4] = {};
  // The pointers stand in the same order as in the save call: a receives the first of block 1's
  // four values and b the first of block 2's.
  EXPECT_EQ(scanner.CIS_ReadStartStopWhiteBlack(r1, q1, r2, q2, nullptr, nullptr, a, nullptr, nullptr, nullptr, b,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 4),
            0);
  EXPECT_EQ(r1[3], 4);
  EXPECT_EQ(q2[1], 14);
  EXPECT_DOUBLE_EQ(a[0], 1.5);
  EXPECT_DOUBLE_EQ(b[2], 200.25);
  int c[6] = {};
  scanner.CIS_GetCamera_StartStopWhiteBlack(1, c[0], c[1], c[2], c[3], c[4], c[5]);
  // The last pair would be the second white patch, which reads as 0, 0 here.
  EXPECT_EQ(std::vector<int>(c, c + 6), (std::vector<int>{2, 6, 10, 14, 0, 0}));

  // With the second patch: 36 bytes per camera and camera.
  MultiPurpose({0, 0x14, 0, 0, 0, 1, 0, 0, 0, 0});
  EXPECT_TRUE(scanner.CIS_Use_WhitePatch_2());
  Issued([&] {
    scanner.CIS_SaveStartStopWhiteBlack(s1, e1, s2, e2, s1, e1, v, v, v, v, v, v, v, v, v, v, v, v, 2);
  });
  // 36 * 2 * 2 = 144: the length grows with the square of the camera count in this form too.
  EXPECT_EQ(CommandsFrom(CommandCount() - 1).front().data.size(), 144u);
}

TEST_F(CalibrationScannerModesTest, PatchQueriesFallBackToTheFamilyTables) {
  struct Case {
    std::uint8_t family;
    bool whitePatch2;
    bool blackPatch;
  };
  // The multi-purpose buffer is refused: the family decides, and the error is cleared.
  for (const Case& c : {Case{3, true, true}, Case{8, false, false}, Case{25, true, false}, Case{20, false, true}}) {
    Describe({.software = true, .family = c.family});
    EXPECT_EQ(scanner.CIS_Use_WhitePatch_2(), c.whitePatch2) << int{c.family};
    // The refused read must not leave its error number behind, because the query itself was
    // answered from the table.
    EXPECT_EQ(scanner.GetErrorNo(), 0);
    EXPECT_EQ(scanner.CIS_Has_BlackPatch(), c.blackPatch) << int{c.family};
  }
  Describe({.software = true, .family = 0});
  EXPECT_FALSE(scanner.UseStaticStartStop());
  Describe({.software = true, .family = 8});
  EXPECT_FALSE(scanner.UseStaticStartStop());
  Describe({.software = true, .family = 9});
  EXPECT_TRUE(scanner.UseStaticStartStop());
  Describe({.software = false});
  EXPECT_FALSE(scanner.UseStaticStartStop());
}

TEST_F(CalibrationScannerModesTest, KPlateAndCCDBlackValues) {
  // The stop is inclusive and is sent as a length: 199 - 100 + 1 = 100, so 0x64 appears twice.
  EXPECT_EQ(Issued([&] { scanner.SetKPlatePosition(eOrmSideLeft, 100, 199); }),
            (Commands{WriteBufferCommand(0xEB, 0, {0x00, 0x02, 0x00, 0x64, 0x00, 0x64})}));
  // Intensities are words in 1/256 steps: 1.0 is 0x0100, 0.5 is 0x0080, 2.0 / 512 is 1 and 255.99
  // is 0xFFFD.
  EXPECT_EQ(Issued([&] { scanner.SetKPlateIntensity(eOrmSideRight, 1.0, 0.5, 2.0 / 512, 255.99); }),
            (Commands{WriteBufferCommand(0xEB, 0, {0x00, 0x03, 0x01, 0x00, 0x00, 0x80, 0x00, 0x01, 0xFF, 0xFD})}));
  // One reply serves all three getters below, each reading it in its own layout. The black
  // position of camera 1 starts at 16 with length 32, so its stop is 16 + 32 - 1 = 47. The first
  // intensity is 0x64 / 256 = 0.390625.
  MultiPurpose({0x00, 0x02, 0x00, 0x64, 0x00, 0x64, 0x00, 0x10, 0x00, 0x20});
  int start = 0, stop = 0;
  EXPECT_EQ(scanner.GetKPlatePosition(eOrmSideLeft, start, stop), 0);
  EXPECT_EQ(start, 100);
  EXPECT_EQ(stop, 199);
  // Per camera a start and a length.
  int starts[4] = {}, stops[4] = {};
  EXPECT_EQ(scanner.GetCCDBlackPosition(starts, stops), 0);
  EXPECT_EQ(starts[1], 16);
  EXPECT_EQ(stops[1], 47);
  double k[4] = {};
  scanner.GetKPlateIntensity(eOrmSideLeft, k[0], k[1], k[2], k[3]);
  EXPECT_DOUBLE_EQ(k[0], 0.390625);

  const double a[4] = {1.0, 1.5, -0.0, 2.25}, zero[4] = {};
  const Commands sent = Issued([&] { scanner.SetCCDBlackLevels(a, zero, zero, zero); });
  ASSERT_EQ(sent.size(), 1u);
  const Bytes levels = CommandsFrom(CommandCount() - 1).front().data;
  // Two bytes for the item and four levels of two bytes for each of four cameras: 2 + 4 * 4 * 2 =
  // 34. The levels are grouped by camera, so camera 1's first one, 1.5 or 0x0180, is at 2 + 8 =
  // 10.
  ASSERT_EQ(levels.size(), 34u);
  EXPECT_EQ(levels[1], 0x05);
  EXPECT_EQ(Bytes(levels.begin() + 2, levels.begin() + 4), (Bytes{0x01, 0x00}));
  EXPECT_EQ(Bytes(levels.begin() + 10, levels.begin() + 12), (Bytes{0x01, 0x80}));
}

TEST_F(CalibrationScannerModesTest, PixelCountsAndPictureWidth) {
  fake.SetReadData(0xFF, 2, {0x03, 0xE8, 0x03, 0xE8, 0x03, 0xE8, 0x03, 0xE8});
  int width = 0;
  EXPECT_EQ(scanner.GetPictureWidth(width), 0);
  EXPECT_EQ(width, 4000);
  // The -1 shows that the entries past the fourth camera are set to 0 and not merely left alone.
  int pixels[6] = {-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(scanner.GetCameraPixels(pixels, 6), 0);
  EXPECT_EQ(std::vector<int>(pixels, pixels + 6), (std::vector<int>{1000, 1000, 1000, 1000, 0, 0}));

  // Five cameras and more: every camera has the real pixels of the layout buffer.
  Describe({.cameras = 6});
  // The count comes from the fourth word, 0x1E00 = 7680, and not from the third, 0x1F40 = 8000.
  fake.SetReadBufferData(0x9C, {0, 1, 0, 2, 0x1F, 0x40, 0x1E, 0x00});
  int p[8] = {};
  scanner.GetCameraPhysicalPixels(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], 0);
  EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{7680, 7680, 7680, 7680, 7680, 7680, 0, 0}));
  // Without the last argument a firmware scanner's counts come from its page, the first
  // camera's for those past the fourth.
  Bytes c6(255, 0);
  c6[3] = 250;
  QX::PutBe16(&c6[15], 5000);
  QX::PutBe16(&c6[17], 5100);
  scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  scanner.GetCameraPhysicalPixels(p);
  // Cameras 2 and 3 have zero words on the page and stay 0. Cameras 4 and 5 take the first
  // camera's 5000, and the last two entries are past the six cameras.
  EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{5000, 5100, 0, 0, 5000, 5000, 0, 0}));
}

TEST_F(CalibrationScannerModesTest, SubsegmentLayoutIsReadAsTheReplyCarriesIt) {
  // Two cameras, two segments of three subsegments: six values a camera.
  Bytes reply = {0, 2, 0, 2, 0, 3};
  // Each camera's six values follow a word with its number. That word is not passed on: out[6] is
  // camera 1's first value, 10.
  for (int c = 0; c < 2; ++c) {
    reply.insert(reply.end(), {0, static_cast<std::uint8_t>(c)});
    for (int v = 0; v < 6; ++v) reply.insert(reply.end(), {0, static_cast<std::uint8_t>(10 * c + v)});
  }
  fake.SetReadBufferData(0xE7, reply);
  std::uint16_t out[12] = {};
  int perCamera = 0;
  // Two cameras with 2 * 3 values need room for 12. The six-byte header is enough to see that 11
  // is too few, so the rest is not read.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.ReadSubsegmentLayout(perCamera, out, 11), -115); }),
            (Commands{ReadBufferCommand(0xE7, 0, 6)}));
  // The header gives the length of the second read: 6 + 2 * (2 + 6 * 2) = 34 bytes.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.ReadSubsegmentLayout(perCamera, out, 12), 0); }),
            (Commands{ReadBufferCommand(0xE7, 0, 6), ReadBufferCommand(0xE7, 0, 34)}));
  EXPECT_EQ(perCamera, 6);
  EXPECT_EQ(out[5], 5);
  EXPECT_EQ(out[6], 10);
  EXPECT_EQ(out[11], 15);
}

TEST_F(CalibrationScannerModesTest, StitchValuesAreLimitedAndTheWriteSaysSo) {
  const int values[7] = {10, -40, 35, 50, 50, 50, 50};
  int result = 0;
  // Four cameras have three seams, so the 50s past the third value are written as 0. -40 is held
  // to -30, or 0xE2, and 35 to 30. The limited values are written even though the result is -100.
  EXPECT_EQ(Issued([&] { result = scanner.SetStitchValues(values); }),
            (Commands{WriteBufferCommand(0x01, 0, {10, 0xE2, 30, 0, 0, 0, 0})}));
  EXPECT_EQ(result, -100);
  const int inRange[7] = {1, -2, 3};
  EXPECT_EQ(scanner.SetStitchValues(inRange), 0);

  // A software scanner uses the first area's limits, held to a signed byte.
  Describe({.cameras = 3, .software = true});
  Bytes limits(24, 0);
  QX::PutBe32(&limits[0], static_cast<std::uint32_t>(-200));
  QX::PutBe32(&limits[4], 5);
  fake.SetReadData(0xFF, 1, limits);
  const int wide[7] = {-150, 6};
  // -150 lies within the scanner's limit of -200 but not in a signed byte, so -127, or 0x81, is
  // written; 6 is held to the upper limit of 5.
  EXPECT_EQ(Issued([&] { result = scanner.SetStitchValues(wide); }),
            (Commands{ReadCommand(0xFF, 1, 24), WriteBufferCommand(0x01, 0, {0x81, 5, 0, 0, 0, 0, 0})}));
  EXPECT_EQ(result, -100);
  int min[3] = {}, max[3] = {};
  EXPECT_EQ(scanner.GetStitchLimits(2, min, max), 0);
  // The signed-byte range applies to the write only; the limits themselves are given as the
  // scanner reports them.
  EXPECT_EQ(min[0], -200);
  EXPECT_EQ(max[1], 0);

  EXPECT_EQ(scanner.GetStitchOffset(), 40);
  Describe({.colour = true});
  EXPECT_EQ(scanner.GetStitchOffset(), 25);
}

TEST_F(CalibrationScannerModesTest, AlignmentValuesAddUpUnlessIndependent) {
  const std::uint8_t v[8] = {5, 3, 0, 0, 0, 0, 0, 0};
  // Each entry is the sum up to its camera: 5, then 5 + 3 = 8, which carries on through the zeros.
  // With the last argument true the entries are written as given.
  EXPECT_EQ(Issued([&] { scanner.SetCISAlignment(v, false, false); }),
            (Commands{WriteBufferCommand(0x22, 0, {5, 8, 8, 8, 8, 8, 8, 8})}));
  EXPECT_EQ(Issued([&] { scanner.SetCISAlignment(v, false, true); }),
            (Commands{WriteBufferCommand(0x22, 0, {5, 3, 0, 0, 0, 0, 0, 0})}));
  const std::uint8_t big[8] = {60, 60};
  // The running sum is held to 100: 60 + 60 gives 100, not 120.
  EXPECT_EQ(Issued([&] { scanner.SetCISAlignment(big, false, false); }),
            (Commands{WriteBufferCommand(0x22, 0, {60, 100, 100, 100, 100, 100, 100, 100})}));

  // Measured delays, rounded half away from zero and summed; limits that allow them.
  MultiPurpose({0x00, 0x0F, 0x03, 0xE8});
  const double delays[7] = {1.5, -1.5, 0, 0, 0, 0, 0};
  const Commands sent = Issued([&] { EXPECT_EQ(scanner.SetCISAlignment(delays, false), 0); });
  ASSERT_FALSE(sent.empty());
  // The first camera is the reference with 0. The second gets 1.5, rounded to 2; the third gets
  // 1.5 - 1.5 = 0. Only the last command is compared, since others may come before the write.
  EXPECT_EQ(sent.back(), WriteBufferCommand(0x22, 0, {0, 2, 0, 0, 0, 0, 0, 0}));
  // Six cameras' seams as measured at 1,200 dpi (camera F truly 9.45 lines behind camera
  // A): each camera gets its rounded sum, not the sum of rounded seams (which gave F 8).
  const double seams[7] = {-4.35, -5.21, 9.79, -5.28, -4.41, 0, 0};
  const Commands six = Issued([&] { EXPECT_EQ(scanner.SetCISAlignment(seams, false), 0); });
  ASSERT_FALSE(six.empty());
  // The running sums are -4.35, -9.56, 0.23, -5.05 and -9.46, which round to -4, -10, 0, -5 and
  // -9. The zeros after the last seam repeat -9, or 0xF7.
  EXPECT_EQ(six.back(), WriteBufferCommand(0x22, 0, {0, 0xFC, 0xF6, 0, 0xFB, 0xF7, 0xF7, 0xF7}));

  // A delay a software scanner cannot reach: 1036, nothing written.
  MultiPurpose({0x00, 0x0F, 0x00, 0x01});
  const Commands refused = Issued([&] { EXPECT_EQ(scanner.SetCISAlignment(delays, false), 1036); });
  // 3b is the SCSI WRITE BUFFER opcode and 22 the alignment buffer. Other commands, such as
  // reading the limit, are allowed.
  for (const std::string& c : refused) EXPECT_NE(c.substr(0, 8), "3b 01 22") << c;
}

TEST_F(CalibrationScannerModesTest, ScrewsTurnInChunksAndMotorsKeepTheirState) {
  // The amount is sent times 1000, in pieces of at most 1,000,000: 2500 becomes 1,000,000 twice
  // and then 500,000. Turning right sends the negative amount, so 3 becomes -3000, or 0xFFFFF448.
  EXPECT_EQ(Issued([&] { scanner.CameraScrew_TurnLeft(2, 2500); }),
            (Commands{SendCommand(0xF8, 0, {2, 0x00, 0x0F, 0x42, 0x40}), SendCommand(0xF8, 0, {2, 0x00, 0x0F, 0x42, 0x40}),
                      SendCommand(0xF8, 0, {2, 0x00, 0x07, 0xA1, 0x20})}));
  EXPECT_EQ(Issued([&] { scanner.CameraScrew_TurnRight(1, 3); }),
            (Commands{SendCommand(0xF8, 0, {1, 0xFF, 0xFF, 0xF4, 0x48})}));
  EXPECT_TRUE(Issued([&] { scanner.CameraScrew_TurnLeft(1, 0); }).empty());

  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.CameraMotorStep(0, 1001), -1); }).empty());
  EXPECT_EQ(scanner.m_iCameraMotorState[0], 3);
  EXPECT_EQ(scanner.CameraMotorStep(8, 1), -1);
  EXPECT_EQ(scanner.CameraMotorStep(0, -2), 0);
  EXPECT_EQ(scanner.m_iCameraMotorState[0], 18);
  // A refused start must leave state 0. The keep-alive below then repeats only camera 2's command
  // and not one for camera 1.
  fake.Queue(Refused());
  scanner.CameraMotorForward(1);
  EXPECT_EQ(scanner.m_iCameraMotorState[1], 0);
  EXPECT_EQ(scanner.CameraMotorReverse(2), 0);
  EXPECT_EQ(scanner.m_iCameraMotorState[2], 2);

  // The running motor is told again once a second has passed since the first keep-alive.
  EXPECT_FALSE(scanner.CameraMotorsKeepAlive());
  clock.Advance(1000);
  EXPECT_FALSE(scanner.CameraMotorsKeepAlive());
  clock.Advance(1);
  EXPECT_EQ(Issued([&] { EXPECT_TRUE(scanner.CameraMotorsKeepAlive()); }),
            (Commands{SendCommand(0xF8, 2, {2, 1})}));
  EXPECT_EQ(scanner.CameraMotorStopAll(), 0);
  EXPECT_EQ(scanner.m_iCameraMotorState[2], 3);
}

TEST_F(CalibrationScannerModesTest, LensCorrectionFactorsAreHeldToTheirRange) {
  Describe({.cameras = 2, .software = true, .lensCorrection = true});
  int factors[2] = {200000, 90000};
  const int positions[2] = {7, 300};
  // An entry is a factor and a position of four bytes each. The factor 200000 is brought down to
  // 100000, or 0x0186A0, in the caller's array as well, which is why factors is not const.
  EXPECT_EQ(Issued([&] { scanner.SetLensCorrectionFactor(2, factors, positions); }),
            (Commands{SendCommand(0x83, 2, {0, 0x01, 0x86, 0xA0, 0, 0, 0, 7, 0, 0x01, 0x5F, 0x90, 0, 0, 0x01, 0x2C})}));
  EXPECT_EQ(factors[0], 100000);

  // Remember reads what the scanner has; restore writes the same back.
  Bytes entries;
  // Sixteen entries for each of the two cameras, the 16 being the reply set for 0x83 / 3 below.
  // Entry 17 has the factor 100000 + 17 % 16 = 100001 and the position 17 * 4 = 68.
  for (int i = 0; i < 32; ++i) {
    entries.insert(entries.end(), {0, 0x01, 0x86, static_cast<std::uint8_t>(0xA0 + i % 16), 0, 0,
                                   static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i * 4)});
  }
  fake.SetReadData(0x83, 3, {16});
  fake.SetReadData(0x83, 2, entries);
  EXPECT_EQ(scanner.Remember_LensCorrection_CameraValues(), 0);
  ASSERT_EQ(scanner.m_LensFactors.size(), 32u);
  EXPECT_EQ(scanner.m_LensFactors[17], 100001);
  EXPECT_EQ(scanner.m_LensPositions[17], 68);
  const Commands restored = Issued([&] { EXPECT_EQ(scanner.Restore_LensCorrection_CameraValues(), 0); });
  EXPECT_EQ(restored, (Commands{SendCommand(0x83, 2, entries)}));

  Describe({.cameras = 2, .lensCorrection = false});
  // Values are still remembered at this point, yet a page without lens correction gives -10.
  EXPECT_EQ(scanner.Restore_LensCorrection_CameraValues(), -10);
  // A new object is needed because scanner already holds remembered values; with lens correction
  // on its page but nothing remembered, the answer is -11.
  CScanner fresh(clock);
  fresh.m_InquiryPages.SetBuffer(0xC1, [] {
    Bytes c1(255, 0);
    c1[3] = 250;
    c1[19] = 2;
    c1[86] = 1;
    return c1;
  }());
  EXPECT_EQ(fresh.Restore_LensCorrection_CameraValues(), -11);
}

TEST_F(CalibrationScannerModesTest, LpfDisplacementsAreReadOnceAProcess) {
  // Four signed bytes for each value of the first argument: (1, 0) is byte 4, where 0xFF reads as
  // -1, and (0, 3) is byte 3. The first call fetches the whole block, so the second sends nothing.
  // A refused index leaves the output untouched.
  fake.SetReadData(0xFF, 3, {1, 2, 3, 4, 0xFF, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  int d = 0;
  EXPECT_EQ(scanner.Get_LPF_Displacement(1, 0, d), 0);
  EXPECT_EQ(d, -1);
  EXPECT_TRUE(Issued([&] { scanner.Get_LPF_Displacement(0, 3, d); }).empty());
  EXPECT_EQ(d, 4);
  d = 99;
  EXPECT_EQ(scanner.Get_LPF_Displacement(8, 0, d), 9729);
  EXPECT_EQ(d, 99);
}

TEST_F(CalibrationScannerModesTest, ThreadEntriesStoreTheResultBeforeTheyClearTheFlag) {
  fake.Queue(Refused(0x2400));
  tScannerThreadRecord record{-1, true, &scanner};
  std::thread worker([&] { EXPECT_EQ(Thread_Scanner_Adjust(&record), 0); });
  // The acquire load makes the result stored before the flag visible here. EXPECT is used because
  // a failed ASSERT would return before the join, and destroying a joinable std::thread ends the
  // process.
  EXPECT_TRUE(qx::testing::WaitUntil("the adjustment thread to clear its running flag", [&] {
    return !std::atomic_ref<bool>(record.running).load(std::memory_order_acquire);
  }));
  // Read before the join on purpose: the join would synchronise the threads by itself and hide a
  // flag cleared too early.
  EXPECT_EQ(record.result, 0x2400);
  worker.join();
}

TEST(CalibrationScannerFreeFunctions, RoundingAndAverages) {
  EXPECT_EQ(DoubleToInt(1.5), 2);
  EXPECT_EQ(DoubleToInt(-1.5), -2);
  EXPECT_EQ(DoubleToInt(-0.4), 0);
  const unsigned char bytes[] = {10, 20, 30, 40, 50};
  // The end index is included: positions 0, 2 and 4 give (10 + 30 + 50) / 3 = 30. A start past the
  // end and a step of 0 both give 0.
  EXPECT_DOUBLE_EQ(GetBufferAverage(bytes, 0, 4, 2), 30.0);
  EXPECT_DOUBLE_EQ(GetBufferAverage(bytes, 3, 2, 1), 0.0);
  EXPECT_DOUBLE_EQ(GetBufferAverage(bytes, 0, 4, 0), 0.0);
  // Only bit 2 decides: 0x04 is that bit alone, 0xFB every bit except it.
  EXPECT_TRUE(LastAdjustSuccessful(0x04));
  EXPECT_FALSE(LastAdjustSuccessful(0xFB));
}

}  // namespace
