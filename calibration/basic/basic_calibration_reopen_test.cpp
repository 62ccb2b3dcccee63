// The basic calibration's scanner services on a software scanner: light profiles written
// camera by camera (WRITE BUFFER 0x3A), the patch values (buffer 0x97) and the
// time-stamped store to flash go through the host-side processing, and after a close and
// reopen the calibration reads them back from the scanner's special flash.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/byte_order.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::SoftwareScannerFirmware;

constexpr _eColor kColours[4] = {eColorRed, eColorGreen, eColorBlue, eColorGray};
constexpr char kStamp[] = "15/12-2026 23:10:00";

class BasicCalibrationReopen : public qx::testing::HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    SetLogFile(m_settings.Dir().File("calibration.log"));
  }
  void TearDown() override {
    scanner.CloseScanner(true);
    SetLogFile("");
    firmware.reset();
    HostProcessingTest::TearDown();
  }
  // A colour scanner of the family (the model's own pages say gray only).
  void Open(int family) {
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)),
                                                         family);
    firmware->SetPageByte(0xC1, 8, 1);
    ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
    scanner.m_bNoPaperHandling = true;
    ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
  }
  std::unique_ptr<CPCAidedBasicCalibration> Make() {
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default,
                                                        basic_calibration::DefaultEngines(), clock);
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s/", m_settings.Dir().File("ovk").c_str());
    // The bytes as given: the write-time corrections have their own tests.
    o->m_bMedianFilterProfile = false;
    o->m_bReducedIntensityCheck = false;
    o->m_bQuietLog = true;
    return o;
  }
  // A profile of every physical pixel that differs per kind, colour and pixel, and is
  // not what an uncalibrated scanner holds.
  static std::vector<std::uint8_t> Profile(int total, int kind, int colour) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i)
      p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(40 + (i * 7 + kind * 31 + colour * 11) % 200);
    return p;
  }
  // Three sections (white, black, second white) of one 12-byte entry per camera: the
  // window and four references (x 256).
  static void Patches(std::uint8_t* row, int cameras) {
    for (int s = 0; s < 3; ++s)
      for (int c = 0; c < cameras; ++c) {
        std::uint8_t* entry = row + (s * cameras + c) * 12;
        QX::PutBe16(entry, static_cast<std::uint16_t>(20 + 100 * s + c));
        QX::PutBe16(entry + 2, static_cast<std::uint16_t>(60 + 100 * s + c));
        for (int k = 0; k < 4; ++k)
          QX::PutBe16(entry + 4 + 2 * k, static_cast<std::uint16_t>(s == 1 ? (10 + k + c) * 256 : (200 + k + c) * 256));
      }
  }

  qx::testing::FakeClock clock;
  CScanner scanner{clock};
  std::unique_ptr<SoftwareScannerFirmware> firmware;
};

TEST_F(BasicCalibrationReopen, ProfilesPatchValuesAndTheStampSurviveAReopen) {
  Open(12);
  ASSERT_TRUE(scanner.IsColorScanner());
  auto o = Make();
  int pixels[CScanner::kMaxCameras] = {};
  ASSERT_EQ(scanner.GetCameraPhysicalPixels(pixels), 0);
  const int cameras = scanner.GetCameraCount();
  int total = 0;
  for (int c = 0; c < cameras; ++c) total += pixels[c];
  ASSERT_GT(total, 0);
  ASSERT_GT(cameras, 1);
  const bool colour = scanner.IsColorScanner();
  const int kinds = 3;
  std::vector<std::vector<std::uint8_t>> written;
  for (int i = colour ? 0 : 3; i < 4; ++i)
    for (int kind = 0; kind < kinds; ++kind) {
      written.push_back(Profile(total, kind, i));
      std::vector<std::uint8_t> sent = written.back();
      ASSERT_EQ(o->WriteProfileToScanner(kind, kColours[i], sent.data()), 0) << kind << " " << i << "\n" << EngineLog();
    }
  o->m_iModeIndex = 0;
  const int patchBytes = CPCAidedBasicCalibration::PatchBufferLength(cameras);
  Patches(o->m_ucPatchValues[0], cameras);
  const Bytes patches(o->m_ucPatchValues[0], o->m_ucPatchValues[0] + patchBytes);
  ASSERT_EQ(o->WritePatchValues(), 0) << EngineLog();
  ASSERT_EQ(o->SaveValuesToFlash(kStamp), 0) << EngineLog();
  o.reset();
  ASSERT_EQ(scanner.CloseScanner(false), 0);

  ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
  o = Make();
  ASSERT_EQ(o->ReadAllProfilesFromScanner(), 0) << EngineLog();
  EXPECT_TRUE(o->m_bProfilesInScanner);
  EXPECT_STREQ(o->m_szTimeStamp, kStamp);
  std::size_t n = 0;
  for (int i = colour ? 0 : 3; i < 4; ++i)
    for (int kind = 0; kind < kinds; ++kind, ++n) {
      const auto& back = o->m_LightProfiles[i].m_Kind[kind];
      ASSERT_GE(back.size(), static_cast<std::size_t>(total)) << kind << " " << i;
      EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + total), written[n]) << kind << " " << i;
    }
  o->m_iModeIndex = 0;
  ASSERT_EQ(o->ReadAndCheckPatchValues(), 0) << EngineLog();
  EXPECT_EQ(Bytes(o->m_ucPatchValues[0], o->m_ucPatchValues[0] + patchBytes), patches);
  EXPECT_EQ(firmware->Flash().Refusals(), 0);
}

// The host-side processing holds every table from the open on, at its neutral values
// (gain MSB 0x10, the others 0) until written: a software scanner never answers 11264
// for a profile read, so the calibration takes the neutral tables as the scanner's. The
// 11264 path itself is held against the fake scanner (AMissingKindIsEmptiedAndNotRestored).
TEST_F(BasicCalibrationReopen, AnUnwrittenTableReadsAsItsNeutralValues) {
  Open(12);
  auto o = Make();
  ASSERT_EQ(o->ReadAllProfilesFromScanner(), 0) << EngineLog();
  EXPECT_TRUE(o->m_bProfilesInScanner);
  int pixels[CScanner::kMaxCameras] = {};
  ASSERT_EQ(scanner.GetCameraPhysicalPixels(pixels), 0);
  int total = 0;
  for (int c = 0; c < scanner.GetCameraCount(); ++c) total += pixels[c];
  for (int i = scanner.IsColorScanner() ? 0 : 3; i < 4; ++i)
    for (int kind = 0; kind < 3; ++kind) {
      const auto& back = o->m_LightProfiles[i].m_Kind[kind];
      ASSERT_GE(back.size(), static_cast<std::size_t>(total)) << kind << " " << i;
      EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + total),
                std::vector<std::uint8_t>(static_cast<std::size_t>(total), kind == 0 ? 0x10 : 0))
          << kind << " " << i;
    }
}

// A restore on a scanner that is not CIS: the profiles read before a calibration go back
// to the scanner camera by camera and are stored with the time stamp they were read with.
TEST_F(BasicCalibrationReopen, RestoredProfilesAndTheirStampSurviveAReopen) {
  Open(5);
  ASSERT_FALSE(scanner.IsCISScanner());
  ASSERT_TRUE(scanner.IsColorScanner());
  int pixels[CScanner::kMaxCameras] = {};
  ASSERT_EQ(scanner.GetCameraPhysicalPixels(pixels), 0);
  int total = 0;
  for (int c = 0; c < scanner.GetCameraCount(); ++c) total += pixels[c];
  ASSERT_GT(total, 0);
  const int first = scanner.IsColorScanner() ? 0 : 3;
  auto o = Make();
  // What went to the scanner: the write applies its corrections (the special areas of
  // this family's gray profiles) in place.
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = first; i < 4; ++i)
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<std::uint8_t> p = Profile(total, kind, i);
      ASSERT_EQ(o->WriteProfileToScanner(kind, kColours[i], p.data()), 0) << kind << " " << i << "\n" << EngineLog();
      sent.push_back(std::move(p));
    }
  ASSERT_EQ(o->SaveValuesToFlash(kStamp), 0) << EngineLog();
  // What the calibration reads before it starts; then it writes profiles of its own.
  o = Make();
  ASSERT_EQ(o->ReadAllProfilesFromScanner(), 0) << EngineLog();
  ASSERT_TRUE(o->m_bProfilesInScanner);
  ASSERT_STREQ(o->m_szTimeStamp, kStamp);
  for (int i = first; i < 4; ++i)
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<std::uint8_t> p = Profile(total, kind + 5, i);
      ASSERT_EQ(o->WriteProfileToScanner(kind, kColours[i], p.data()), 0) << kind << " " << i;
    }
  ASSERT_EQ(o->SaveValuesToFlash("15/12-2026 23:20:00"), 0) << EngineLog();
  ASSERT_EQ(o->RestoreAllProfilesToScanner(), 0) << EngineLog();
  o.reset();
  ASSERT_EQ(scanner.CloseScanner(false), 0);

  ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
  o = Make();
  ASSERT_EQ(o->ReadAllProfilesFromScanner(), 0) << EngineLog();
  EXPECT_STREQ(o->m_szTimeStamp, kStamp);
  std::size_t n = 0;
  for (int i = first; i < 4; ++i)
    for (int kind = 0; kind < 3; ++kind, ++n) {
      const auto& back = o->m_LightProfiles[i].m_Kind[kind];
      ASSERT_GE(back.size(), static_cast<std::size_t>(total)) << kind << " " << i;
      EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + total), sent[n]) << kind << " " << i;
      EXPECT_NE(sent[n], Profile(total, kind + 5, i)) << kind << " " << i;
    }
  EXPECT_EQ(firmware->Flash().Refusals(), 0);
}

}  // namespace
