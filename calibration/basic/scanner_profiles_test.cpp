/*
 * Runs the profile code against a fake scanner and checks the commands it receives. SetUp
 * describes a CCD scanner with cameras of 100 and 60 pixels, and tests that need another one
 * describe it again before they make their object. Handlers put on the fake answer or refuse
 * chosen commands by the bytes of the command block: byte 2 is the buffer id, bytes 3 to 5 are the
 * offset (kind, camera, colour code) and 6 to 8 the length. The expectations then look at the
 * recorded writes, the object's state, the log and the files in the test's folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;
using qx::testing::FakeReply;
using qx::testing::HexCommand;

class ScannerProfilesTest : public BasicCalibrationTest {
 protected:
  void SetUp() override {
    BasicCalibrationTest::SetUp();
    BasicScannerDescription d;
    d.kind = 1;  // a CCD scanner: profiles are read and restored
    d.pixels = {100, 60};
    Describe(d);
    // The stamp's 19 characters are followed by 13 zero bytes.
    Bytes stamp(32, 0);
    std::copy(kStamp.begin(), kStamp.end(), stamp.begin());
    fake.SetReadData(0xFD, 5, stamp);
  }
  const std::string kStamp = "15/12-2026_10:00:00";
  std::unique_ptr<CPCAidedBasicCalibration> Make() {
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    // The slash is needed because file names are appended to the program path as it stands;
    // without it the .ovk files would land beside the folder.
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s/", folder.c_str());
    return o;
  }
  // Answers profile reads with bytes (kind x 10 + colour code) and refuses `missingKind`
  // with 0x2C00: the scanner holds no such profile.
  void Profiles(int missingKind) {
    fake.SetHandler([missingKind](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
      if (cdb[0] != 0x3C || cdb[2] != 0x3A) return std::nullopt;
      // The offset byte is never negative, so a missingKind of -1 refuses nothing.
      if (cdb[3] == missingKind) return qx::testing::Refused(0x2C00);
      // The length is sent high byte first: 0, 0, 100 for camera A.
      const std::size_t n = static_cast<std::size_t>(cdb[6] << 16 | cdb[7] << 8 | cdb[8]);
      // With the 1 added, even kind 0 red differs from the zeros a fresh buffer holds; kind 2
      // green gives 22.
      return qx::testing::DataReply(Bytes(n, static_cast<std::uint8_t>(cdb[3] * 10 + cdb[5] + 1)));
    });
  }
  std::vector<std::string> ProfileWrites() const {
    std::vector<std::string> out;
    for (const auto& c : CommandsOf(0x3B, 0x3A)) out.push_back(HexCommand(c));
    return out;
  }
};

TEST_F(ScannerProfilesTest, WritesCameraByCameraAtKindCameraColourOffsets) {
  auto o = Make();
  std::vector<std::uint8_t> profile(160);
  for (int i = 0; i < 160; ++i) profile[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Kind 2 avoids the steps reserved for white profiles, so the bytes must arrive unchanged: 0 to
  // 99 for camera A and 100 to 159 for camera B.
  EXPECT_EQ(o->WriteProfileToScanner(2, eColorGreen, profile.data()), 0);
  EXPECT_EQ(ProfileWrites(),
            (std::vector<std::string>{
                qx::testing::WriteBufferCommand(0x3A, 0x020001, Bytes(profile.begin(), profile.begin() + 100)),
                qx::testing::WriteBufferCommand(0x3A, 0x020101, Bytes(profile.begin() + 100, profile.end()))}));
  EXPECT_TRUE(std::filesystem::exists(folder + "/_ScannerLPF_New_2_Green.ovk"));
  EXPECT_TRUE(Logged("iOffset = "));
}

TEST_F(ScannerProfilesTest, DisplacementShiftsTheSentCameraAndKeepsItsLength) {
  BasicScannerDescription d;
  d.kind = 1;
  d.pixels = {10};
  d.displacement = true;
  Describe(d);
  Bytes displacement(16, 0);
  displacement[0 * 4 + 3] = 3;                        // camera A, gray: +3
  fake.SetReadData(0xFF, 3, displacement);
  auto o = Make();
  std::vector<std::uint8_t> profile = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(o->WriteProfileToScanner(0, eColorGray, profile.data()), 0);
  // Three zeros lead, and pixels 8, 9 and 10 fall off the end, so the length stays 10.
  EXPECT_EQ(ProfileWrites(), std::vector<std::string>{qx::testing::WriteBufferCommand(
                                 0x3A, 0x000003, Bytes{0, 0, 0, 1, 2, 3, 4, 5, 6, 7})});
  EXPECT_TRUE(Logged("iCamera = 0  iColor = 3  iDisplacement = 3"));
}

TEST_F(ScannerProfilesTest, SimulatedBadPixelsPastTheProfileAreIgnored) {
  auto o = Make();
  o->m_bSimulatedBadPixels = true;
  // 160 is one past the last pixel and the long number is far beyond it, so both are dropped. The
  // x only separates, which leaves 5, 159 and 7.
  o->m_sSimulatedBadPixels[3] = "5, 159;160 99999999999999999999 x7";
  o->m_ucSimulatedBadPixelValue[3] = 0xEE;
  std::vector<std::uint8_t> profile(160, 1);
  EXPECT_EQ(o->WriteProfileToScanner(1, eColorGray, profile.data()), 0);
  // The caller's own buffer is checked, as the values are planted in place.
  for (int i = 0; i < 160; ++i)
    EXPECT_EQ(profile[static_cast<std::size_t>(i)], i == 5 || i == 159 || i == 7 ? 0xEE : 1) << i;
  EXPECT_EQ(CPCAidedBasicCalibration::ParseBadPixelList("12 x 3,4;160", 160), (std::vector<int>{12, 3, 4}));
}

TEST_F(ScannerProfilesTest, AMissingKindIsEmptiedAndNotRestored) {
  Profiles(1);
  auto o = Make();
  EXPECT_EQ(o->ReadAllProfilesFromScanner(), 0);
  EXPECT_FALSE(o->m_bProfilesInScanner);
  EXPECT_TRUE(o->m_LightProfiles[0].m_Kind[1].empty());
  ASSERT_EQ(o->m_LightProfiles[1].m_Kind[2].size(), 160u + 1000u);
  EXPECT_EQ(o->m_LightProfiles[1].m_Kind[2][159], 2 * 10 + 1 + 1);
  EXPECT_EQ(o->m_LightProfiles[3].m_Kind[0].size(), 160u);
  EXPECT_EQ(o->m_LightProfiles[3].m_Kind[0][0], 0 + 3 + 1);

  // Set by hand because the missing kind cleared it, and the restore would otherwise return before
  // its first write.
  o->m_bProfilesInScanner = true;
  fake.SetHandler(nullptr);
  EXPECT_EQ(o->RestoreAllProfilesToScanner(), 0);
  const auto writes = CommandsOf(0x3B, 0x3A);
  ASSERT_EQ(writes.size(), 4u * 2 * 2);  // four colours, kinds 0 and 2, two cameras
  for (const auto& w : writes) EXPECT_NE(w.cdb[3], 1);
  EXPECT_FALSE(std::filesystem::exists(folder + "/_ScannerLPF_New_0_Red.ovk"));  // no files while restoring
  EXPECT_STREQ(o->m_szTimeStamp, kStamp.c_str());
  bool stored = false;
  // The stamp must go out again as its 19 characters without the zero tail.
  for (const auto& c : CommandsOf(0x2A, 0xFD)) stored |= c.data == Bytes(kStamp.begin(), kStamp.end());
  EXPECT_TRUE(stored);
}

TEST_F(ScannerProfilesTest, GrayScannersReadAndRestoreOnlyGray) {
  BasicScannerDescription d;
  d.kind = 1;
  d.colour = false;
  d.pixels = {100, 60};
  Describe(d);
  // No kind is refused, so the flag stays true and the restore runs.
  Profiles(-1);
  auto o = Make();
  EXPECT_EQ(o->ReadAllProfilesFromScanner(), 0);
  EXPECT_TRUE(o->m_bProfilesInScanner);
  for (const auto& c : CommandsOf(0x3C, 0x3A)) EXPECT_EQ(c.cdb[5], 3);
  EXPECT_TRUE(o->m_LightProfiles[0].m_Kind[0].empty());
  fake.SetHandler(nullptr);
  EXPECT_EQ(o->RestoreAllProfilesToScanner(), 0);
  const auto writes = CommandsOf(0x3B, 0x3A);
  // Three kinds of one colour for two cameras make 6 writes.
  EXPECT_EQ(writes.size(), 3u * 2);
  for (const auto& w : writes) EXPECT_EQ(w.cdb[5], 3);
}

TEST_F(ScannerProfilesTest, ACisRestoreDoesNothing) {
  BasicScannerDescription d;
  d.kind = 7;
  Describe(d);
  auto o = Make();
  // Flag and profile are both set, so the scanner type is the only thing left to stop the restore.
  o->m_bProfilesInScanner = true;
  o->m_LightProfiles[3].m_Kind[0].assign(200, 9);
  const std::size_t before = CommandCount();
  EXPECT_EQ(o->RestoreAllProfilesToScanner(), 0);
  EXPECT_EQ(CommandCount(), before);
}

TEST_F(ScannerProfilesTest, TheRestoreAnswersWithItsFlashResult) {
  Profiles(-1);
  auto o = Make();
  ASSERT_EQ(o->ReadAllProfilesFromScanner(), 0);
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
    // Profiles travel by command 0x3B and still succeed; the error can only come from the later
    // step that stores the values.
    if (cdb[0] == 0x2A && cdb[2] != 0x80) return qx::testing::Refused(0x2400);
    return std::nullopt;
  });
  EXPECT_NE(o->RestoreAllProfilesToScanner(), 0);
}

TEST_F(ScannerProfilesTest, AFailedWriteFailsTheCalibrationWithItsText) {
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
    // Byte 4 is the camera, so camera A is written and camera B fails, which the text must name.
    if (cdb[0] == 0x3B && cdb[2] == 0x3A && cdb[4] == 1) return qx::testing::Refused(0x2600);
    return std::nullopt;
  });
  auto o = Make();
  std::vector<std::uint8_t> profile(160, 50);
  EXPECT_EQ(o->WriteProfileToScanner(2, eColorBlue, profile.data()), 0x2600);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_STREQ(o->m_szFailureText,
               "Basic Calibration failed while saving Lighth Profiles\nBlack Reference Profile\nColor = Blue\nCamera B");
  // The status has 21 entries, so index 20 shows that it was logged to its end.
  EXPECT_TRUE(Logged("Status[20] :"));
}

TEST_F(ScannerProfilesTest, SaturationCountsBytesAbove254) {
  const std::uint8_t profile[6] = {255, 255, 254, 0, 255, 1};
  EXPECT_TRUE(CPCAidedBasicCalibration::IsSaturatedLPF(profile, 6, 2));
  EXPECT_FALSE(CPCAidedBasicCalibration::IsSaturatedLPF(profile, 6, 3));
  // Within the first two bytes the count is 2, which equals the limit and is not above it.
  EXPECT_FALSE(CPCAidedBasicCalibration::IsSaturatedLPF(profile, 2, 2));
}

TEST_F(ScannerProfilesTest, TestRampGoesToEveryKindAndColourThenToFlash) {
  auto o = Make();
  EXPECT_EQ(o->Test2(), 0);
  const auto writes = CommandsOf(0x3B, 0x3A);
  // Nine colour profiles and three gray ones go to two cameras each. Gray therefore starts at
  // write 9 * 2 = 18, and write 2 is the second colour, green.
  ASSERT_EQ(writes.size(), 12u * 2);
  EXPECT_EQ(writes[0].cdb[3], 0);
  EXPECT_EQ(writes[0].cdb[5], 0);  // kind 0 red first
  EXPECT_EQ(writes[2].cdb[5], 1);
  EXPECT_EQ(writes[18].cdb[5], 3);  // then gray
  EXPECT_EQ(writes[1].data[0], 100);  // camera B starts at pixel 100 of the ramp
}

}  // namespace
