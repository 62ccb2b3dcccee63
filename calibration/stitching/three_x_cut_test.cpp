/*
 * Checks CutToPicSize against a fake scanner that records its commands. The fixture feeds a line
 * of constant 200, so a zero pixel can only be one that was blanked. Each test sets the measured
 * middles or the scanner's replies, runs the cut, and then compares the computed start/stop, the
 * result code, the number of commands sent and the pixels that survived.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/calibration_log_capture.h"
#include "testing/live_gain_offset_fixture.h"

namespace {

using qx::testing::Bytes;

int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

constexpr int kPixels = 5400;  // per camera, at 600 dpi
const std::vector<int> kTwo = {kPixels, kPixels};

// Two cameras of a Harlo scanner at 600 dpi, CCD black up to pixel 40: the layout centres
// are 2,720 and 8,120, and the cameras' distances (211.65 and 214.5 mm) make 5,000 pixels
// of an end camera. The scanner holds 100..1,400 for both cameras.
class CutToPicSizeTest : public qx::testing::LineScanTest {
 protected:
  void SetUp() override {
    LineScanTest::SetUp();
    Describe(2, 28, {{1, 600}}, 600);
    fake.SetReadBufferData(0x92, {0x00, 0x64, 0x05, 0x78, 0x00, 0x64, 0x05, 0x78});
    Feed(true, 600, kTwo, [](int, int, int) { return 200; });
    // Set before the first cut, which creates a layout only when there is none; c3x deletes it.
    c3x.m_ptrLayout = new CSorrelCameraLayout(nullptr);
    // The centre is the mean of black stop and camera end: (0 + 40 + 5,400) / 2 = 2,720, and
    // (5,400 + 40 + 10,800) / 2 = 8,120.
    c3x.m_ptrLayout->m_iBlackStop[0] = c3x.m_ptrLayout->m_iBlackStop[1] = 40;
    c3x.m_ptrLayout->m_iKPlateStop[0] = 60;
    c3x.m_ptrLayout->m_iKPlateStart[1] = 5300;
    c3x.m_piResult = &result;
    Middle(2720.0, 8120.0);
  }
  // Positions count along the whole line, so camera B's include the 5,400 pixels of camera A.
  // Clearing the errors is needed because a new C3X marks both middles as not found.
  void Middle(double a, double b) {
    c3x.m_X.m_dGroup_Center[0][X3_MIDDEL] = a;
    c3x.m_X.m_dGroup_Center[1][X3_MIDDEL] = b;
    c3x.m_eSideError[0][X3_MIDDEL] = c3x.m_eSideError[1][X3_MIDDEL] = ERROR_3X_NONE;
  }
  int Count(int op, int id) const {
    int n = 0;
    // Counts over the whole life of the fake, so a test with several cuts has to compare with an
    // earlier count.
    for (const auto& c : fake.Commands()) n += c.cdb[0] == op && c.cdb[2] == id;
    return n;
  }
  // Which pixels of the green line are kept, as runs "first..last".
  std::string Kept() {
    std::string runs;
    const std::uint8_t* green = scan.GetBuffer(1);
    for (int x = 0; x < 2 * kPixels; ++x) {
      // A run starts only at a kept pixel whose left neighbour is blank, so the rest of a run is
      // skipped.
      if (green[x] == 0 || (x > 0 && green[x - 1] != 0)) continue;
      int end = x;
      while (end + 1 < 2 * kPixels && green[end + 1] != 0) ++end;
      runs += std::to_string(x) + ".." + std::to_string(end) + " ";
    }
    return runs;
  }
  C3X c3x;
  // CutToPicSize replaces exactly this code with the outcome of saving; any other value would be
  // left alone.
  int result = Code(997);
};

TEST_F(CutToPicSizeTest, PlacesTheCamerasOnTheirMiddlesSavesAndCutsTheLine) {
  c3x.m_bCutToPicSize = true;
  c3x.CutToPicSize(&scan);
  // Camera A from 2,720 - 2,466.1, camera B from 8,120 - 2,533.5, each 5,000 pixels on.
  EXPECT_EQ(c3x.m_iStart_Calc[0], 254);
  EXPECT_EQ(c3x.m_iStop_Calc[0], 5254);
  EXPECT_EQ(c3x.m_iStart_Calc[1], 187);
  EXPECT_EQ(c3x.m_iStop_Calc[1], 5187);
  // Zero needs both the start/stop check and the flash save to succeed.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Count(0x3B, 0x92), 1);
  EXPECT_EQ(Count(0x3B, 0xE5), 1);  // stored in flash
  EXPECT_FALSE(c3x.m_bCutToPicSize);
  // Start and stop are both kept; camera B's 187 and 5,187 are shifted by 5,400.
  EXPECT_EQ(Kept(), "254..5254 5587..10587 ");
  // The picture itself, three bytes a pixel.
  const std::uint8_t* data = scan.m_Pic.Data();
  EXPECT_EQ(data[3 * 253 + 2], 0);
  EXPECT_EQ(data[3 * 254], 200);
  EXPECT_EQ(data[3 * 10588 + 1], 0);
}

// A middle counts as found when it is less than one resolution, here 600 pixels, from the layout
// centre. An end camera that is not found is placed on that centre instead, which gives start 187
// again.
TEST_F(CutToPicSizeTest, AMiddleOneInchOffIsNotFoundAndNothingIsSaved) {
  qx::testing::CalibrationLogCapture log;
  // Found 599 pixels off, camera B's picture would pass its end: the check refuses it.
  struct {
    double b;
    bool found;
    int start;
    int result;
  } cases[] = {{8120.0 + 599, true, 786, Code(998)},
               {8120.0 + 600, false, 187, Code(997)},
               {8120.0 - 600, false, 187, Code(997)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    Middle(2720.0, c.b);
    result = Code(997);
    // Set again for each case, because a camera that is not found clears it.
    c3x.m_bFirstTest = true;
    c3x.m_bCutToPicSize = true;
    const int writes = Count(0x3B, 0x92);
    c3x.CutToPicSize(&scan);
    EXPECT_EQ(c3x.m_iStart_Calc[1], c.start);
    EXPECT_EQ(c3x.m_bFirstTest, c.found);
    EXPECT_EQ(Count(0x3B, 0x92), writes);
    EXPECT_EQ(result, c.result);
    // The request is used up even when saving was refused or impossible.
    EXPECT_FALSE(c3x.m_bCutToPicSize);
  }
  EXPECT_TRUE(log.Has("WARNING! X3_MIDDEL of camera B not found: start 187, stop 5187"));
  EXPECT_TRUE(log.Has("ERROR: Unable to save. Not all start/stop values found."));
}

TEST_F(CutToPicSizeTest, WithoutTheRequestNothingIsWrittenAndTheScannerIsReadOncePerResolution) {
  c3x.CutToPicSize(&scan);
  // Same resolution and a successful earlier read, so the values are not read again.
  c3x.CutToPicSize(&scan);
  EXPECT_EQ(Count(0x3C, 0x92), 1);
  EXPECT_EQ(Count(0x3B, 0x92), 0);
  EXPECT_EQ(Count(0x3B, 0xE5), 0);
  EXPECT_EQ(Kept(), "254..5254 5587..10587 ");
  // Only the new resolution matters here: it makes the stored start/stop invalid and forces a
  // second read.
  Feed(true, 300, {2700, 2700}, [](int, int, int) { return 200; });
  c3x.CutToPicSize(&scan);
  EXPECT_EQ(Count(0x3C, 0x92), 2);
}

// For this family the middles are ignored, so the scanner's own 100..1,400 is cut per camera,
// camera B's at 5,500..6,800. The gray picture has one byte a pixel, so the indexes below are
// pixel positions.
TEST_F(CutToPicSizeTest, OtherScannersCutWhatTheScannerHoldsInTheirOwnPictureLayout) {
  Describe(2, 12, {{1, 600}}, 600);
  Feed(false, 600, kTwo, [](int, int, int) { return 200; });
  c3x.CutToPicSize(&scan);
  EXPECT_EQ(Kept(), "100..1400 5500..6800 ");
  const std::uint8_t* data = scan.m_Pic.Data();
  EXPECT_EQ(data[99], 0);
  EXPECT_EQ(data[100], 200);
  EXPECT_EQ(data[1401], 0);
  EXPECT_EQ(data[2 * kPixels - 1], 0);
}

TEST_F(CutToPicSizeTest, AFailedReadIsTheResultAndIsTriedAgainOnTheNextCall) {
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x3C && cdb[2] == 0x92) return qx::testing::Refused();
    return std::nullopt;
  });
  c3x.CutToPicSize(&scan);
  // The read's status is written over the preset code directly, unlike the outcome of saving.
  EXPECT_NE(result, 0);
  EXPECT_NE(result, Code(997));
  EXPECT_EQ(Kept(), "0..10799 ");  // nothing cut without the scanner's values
  fake.SetHandler(nullptr);
  c3x.CutToPicSize(&scan);
  // The refused read counts as the first; the resolution is unchanged, so only the failure causes
  // the second.
  EXPECT_EQ(Count(0x3C, 0x92), 2);
  EXPECT_EQ(Kept(), "254..5254 5587..10587 ");
}

}  // namespace
