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

struct tStartStop {
  std::vector<int> start, stop;
  bool operator==(const tStartStop&) const = default;
};

// Two cameras of 1,500 pixels at 600 dpi, CCD black up to pixel 40, K-plates ending at 60
// (left) and starting at 1,400 (right): with 100 stitch pixels a start must lie above 140
// and a stop below 1,400.
class ClassicStartStopTest : public qx::testing::LineScanTest {
 protected:
  void SetUp() override {
    LineScanTest::SetUp();
    Describe(2, 12, {{0, 300}, {1, 600}, {2, 1200}}, 600);
    scan.m_Pic.m_iResolution = 600;
    scan.m_Pic.m_PicData = PIC_RGB;
    scan.m_Pic.SetPixCamera(0, 1500);
    scan.m_Pic.SetPixCamera(1, 1500);
    fake.SetReadBufferData(0xE0, {0x02, 0x58});  // the scanner runs its 600 dpi mode
    c3x.m_ptrLayout = new CSorrelCameraLayout(nullptr);
    c3x.m_ptrLayout->m_iKPlateStop[0] = 60;
    c3x.m_ptrLayout->m_iKPlateStart[1] = 1400;
  }
  static void Calculated(C3X& x, int a0, int a1, int b0, int b1) {
    x.m_iStart_Calc[0] = a0, x.m_iStop_Calc[0] = a1, x.m_iStart_Calc[1] = b0, x.m_iStop_Calc[1] = b1;
  }
  // The start/stop records the scanner received (WRITE BUFFER 0x92), decoded.
  std::vector<tStartStop> StartStopWrites() const {
    std::vector<tStartStop> out;
    for (const auto& c : fake.Commands()) {
      if (c.cdb[0] != 0x3B || c.cdb[2] != 0x92) continue;
      tStartStop s;
      for (std::size_t e = 0; e + 6 <= c.data.size(); e += 6) {
        s.start.push_back(c.data[e] << 8 | c.data[e + 1]);
        s.stop.push_back(c.data[e + 3] << 8 | c.data[e + 4]);
      }
      out.push_back(s);
    }
    return out;
  }
  int Writes(int id) const {
    int n = 0;
    for (const auto& c : fake.Commands()) n += c.cdb[0] == 0x3B && c.cdb[2] == id;
    return n;
  }
  C3X c3x;
};

TEST_F(ClassicStartStopTest, ChecksEveryCameraAndWritesOnlyValuesThatPass) {
  struct {
    int a0, a1, b0, b1;
    int stitchLimit;  // the conf-manager's maximum, 0: none
    int kPlateLeftStop;
    int result;
  } cases[] = {
      {141, 1399, 141, 1399, 0, 60, 0},
      {140, 1399, 141, 1399, 0, 60, Code(998)},  // start at black stop + 100
      {40, 1399, 141, 1399, 0, 60, Code(998)},   // start at the black stop
      {141, 1399, 141, 99, 0, 60, Code(998)},    // stop below 100
      {141, 1399, 141, 100, 0, 60, 0},
      {141, 1400, 141, 1399, 0, 60, Code(998)},  // stop at pixels - 100
      {141, 1399, 141, 1399, 0, 141, 0},          // K-plate left stop equal to the start
      {141, 1399, 141, 1399, 0, 142, Code(1029)},
      {141, 1399, 141, 1401, 0, 60, Code(998)},  // past the right K-plate as well
      // From here on the scanner answers the conf-manager's limits.
      {91, 1449, 141, 1399, 50, 60, 0},  // the setting's 50 replaces 600 / 6
      {90, 1399, 141, 1399, 50, 60, Code(998)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a0 << " " << c.a1 << " " << c.b0 << " " << c.b1 << " limit "
                                      << c.stitchLimit << " K " << c.kPlateLeftStop);
    if (c.stitchLimit > 0) {
      Bytes limits(24, 0);
      limits[7] = static_cast<std::uint8_t>(c.stitchLimit);
      fake.SetReadData(0xFF, 1, limits);
    }
    C3X x;
    x.m_ptrLayout = new CSorrelCameraLayout(nullptr);
    x.m_ptrLayout->m_iKPlateStop[0] = c.kPlateLeftStop;
    x.m_ptrLayout->m_iKPlateStart[1] = 1400;
    Calculated(x, c.a0, c.a1, c.b0, c.b1);
    const std::size_t before = StartStopWrites().size();
    EXPECT_EQ(x.Set_Classic_OAP_Start_Stop(&scan), c.result);
    const auto writes = StartStopWrites();
    if (c.result == 0) {
      ASSERT_EQ(writes.size(), before + 1);
      EXPECT_EQ(writes.back(), (tStartStop{{c.a0, c.b0}, {c.a1, c.b1}}));
      EXPECT_TRUE(x.m_bStartStopSaved[1]);
      EXPECT_EQ(x.m_iStartStopSaved[1], 600);
      EXPECT_EQ(x.m_iStartSaved[1][0], c.a0);
      EXPECT_EQ(x.m_iStopSaved[1][1], c.b1);
    } else {
      // A failed check writes nothing and remembers nothing to derive other modes from.
      EXPECT_EQ(writes.size(), before);
      EXPECT_FALSE(x.HasStartStopBeenSaved(&scanner));
      EXPECT_EQ(x.m_iStartStopSaved[1], -1);
    }
  }
}

TEST_F(ClassicStartStopTest, ASingleCameraKeepsWhatTheScannerHoldsForTheOthers) {
  fake.SetReadBufferData(0x92, {0x00, 0xC8, 0x05, 0x00, 0x00, 0x96, 0x05, 0x14});  // A 200..1280, B 150..1300
  c3x.m_bSingleCamera = true;
  scan.m_iSelectedCamera = 1;
  Calculated(c3x, 999, 999, 300, 1200);
  EXPECT_EQ(c3x.Set_Classic_OAP_Start_Stop(&scan), 0);
  EXPECT_EQ(StartStopWrites().back(), (tStartStop{{200, 300}, {1280, 1200}}));
}

TEST_F(ClassicStartStopTest, TheModesNotMeasuredAreDerivedFromTheHighestSavedOne) {
  // 300 and 600 dpi measured; 1,200 derived from 600 at twice the pixels.
  c3x.m_bStartStopSaved[0] = c3x.m_bStartStopSaved[1] = true;
  c3x.m_iStartStopSaved[0] = 300;
  c3x.m_iStartStopSaved[1] = 600;
  c3x.m_iStartSaved[0][0] = 1, c3x.m_iStopSaved[0][0] = 2;
  c3x.m_iStartSaved[1][0] = 141, c3x.m_iStopSaved[1][0] = 1399;
  c3x.m_iStartSaved[1][1] = 150, c3x.m_iStopSaved[1][1] = 1300;
  EXPECT_TRUE(c3x.HasStartStopBeenSaved(&scanner));
  const auto sent = Issued([&] { EXPECT_EQ(c3x.Update_StartStop_IfNeeded(&scanner), 0); });
  EXPECT_EQ(StartStopWrites(), (std::vector<tStartStop>{{{282, 300}, {2798, 2600}}}));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), qx::testing::WriteBufferCommand(0xE0, 0, {0x04, 0xB0}));
  EXPECT_EQ(Writes(0xE5), 1);  // stored in flash once, after the modes

  // 600 dpi alone measured: both others derived; the first write refused is the result
  // even though the second succeeds, and the flash store still runs.
  c3x.m_bStartStopSaved[0] = false;
  c3x.m_iStartStopSaved[0] = -1;
  int startStopWrites = 0;
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x3B && cdb[2] == 0x92 && startStopWrites++ == 0) return qx::testing::Refused();
    return std::nullopt;
  });
  const int flashBefore = Writes(0xE5);
  EXPECT_NE(c3x.Update_StartStop_IfNeeded(&scanner), 0);
  fake.SetHandler(nullptr);
  EXPECT_EQ(startStopWrites, 2);
  EXPECT_EQ(Writes(0xE5), flashBefore + 1);
}

TEST_F(ClassicStartStopTest, AllOrNoModesSavedDeriveNothing) {
  for (bool saved : {false, true}) {
    for (int m = 0; m < 3; ++m) {
      c3x.m_bStartStopSaved[m] = saved;
      c3x.m_iStartStopSaved[m] = saved ? 600 : -1;
    }
    EXPECT_EQ(c3x.HasStartStopBeenSaved(&scanner), saved);
    EXPECT_TRUE(Issued([&] { EXPECT_EQ(c3x.Update_StartStop_IfNeeded(&scanner), 0); }).empty());
  }
}

TEST(ClassicStartStopLog, OneEntryWithARowPerQuantity) {
  qx::testing::CalibrationLogCapture log;
  const int start[2] = {141, 150};
  const int stop[2] = {1399, 1300};
  C3X::LogStartStopValues("Calculated", start, stop, 2);
  C3X::LogStartStopValues("None", start, stop, 0);
  EXPECT_EQ(log.Text(),
            "Calculated\nCamera     : A\tB\t\nStart      : 141\t150\t\nStop       : 1399\t1300\t\n"
            "Pixels     : 1259\t1151\t\nPixels Sum : 2410\n"
            "None\nCamera     : \nStart      : \nStop       : \nPixels     : \nPixels Sum : 0\n");
}

}  // namespace
