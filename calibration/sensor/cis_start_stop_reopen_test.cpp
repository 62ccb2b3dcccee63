// The start/stop result of the sensor calibration on a software scanner: written as
// buffers 146 (0x92) and 151 (0x97) into the host-side processing, saved with the
// calibration, and read back from the scanner's special flash after a close and reopen.

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/byte_order.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::SoftwareScannerFirmware;

// Runs a sensor calibration's save path end to end against simulated firmware. The test reads the
// layout held for each mode, builds calibration records a few pixels away from it, lets the engine
// write them, and compares what the scanner returns after a save, close and reopen. The shift is
// what gives the comparison its force: values equal to the old layout would also match if nothing
// had been written. The log file and the high-dpi tables are set through calls that outlive one
// test, so both are reset before and after it.
class CisStartStopReopen : public qx::testing::HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    SetLogFile(m_settings.Dir().File("calibration.log"));
    CCISStartStopCalibration::ForgetHighDpiTables();
  }
  // The scanner is closed here as well because a failed ASSERT leaves the test body early with it
  // still open. This comes before the base fixture is torn down.
  void TearDown() override {
    scanner.CloseScanner(true);
    SetLogFile("");
    CCISStartStopCalibration::ForgetHighDpiTables();
    HostProcessingTest::TearDown();
  }

  // Declared before the scanner, which is constructed from it, so it is initialised first and
  // destroyed last.
  qx::testing::FakeClock clock;
  CScanner scanner{clock};
};

TEST_F(CisStartStopReopen, StartStopAndPatchBlocksOfEveryModeSurviveAReopen) {
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  scanner.m_bNoPaperHandling = true;
  ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
  ASSERT_TRUE(scanner.Uses_FLASH_2());
  int cameras = 0;
  ASSERT_EQ(scanner.CheckedCameraCount(cameras), 0);
  const bool white2 = scanner.CIS_Use_WhitePatch_2();
  // A section takes 12 bytes per camera: white and black make 24, a second white patch makes 36.
  const int patchBytes = (white2 ? 36 : 24) * cameras;
  const int modes = scanner.Cis_Support_Multible_Modes_Count();

  // Each mode's layout as the scanner holds it; the run below measures positions a few
  // even pixels inside it.
  struct tModeLayout {
    int dpi;
    std::vector<int> start, stop;
    Bytes patches;
  };
  std::vector<tModeLayout> layouts;
  for (int m = 0; m < modes; ++m) {
    tModeLayout l{scanner.Get_Multible_Modes_Indexed(m), std::vector<int>(cameras), std::vector<int>(cameras),
                  Bytes(static_cast<std::size_t>(patchBytes), 0)};
    ASSERT_EQ(scanner.Cis_SelectMode(l.dpi), 0);
    ASSERT_EQ(scanner.CIS_ReadStartStop(l.start.data(), l.stop.data(), cameras), 0);
    ASSERT_EQ(scanner.CIS_ReadStartStopWhiteBlack(l.patches.data(), patchBytes), 0) << EngineLog();
    layouts.push_back(std::move(l));
  }
  // Sections follow one another, each with its cameras in order. For 8 cameras, section 1 of
  // camera 2 starts at byte 12 * (8 + 2) = 120; its words at 0 and 2 are the window's start and
  // end.
  const auto patch = [&](const tModeLayout& l, int section, int c, int at) {
    return QX::GetBe16(l.patches.data() + 12 * (section * cameras + c) + at);
  };

  CCISStartStopCalibration engine{clock};
  engine.m_pScanner = &scanner;
  engine.m_bFromBasicCalibration = false;  // every mode
  engine.m_szFolder = m_settings.Dir().File("ovk") + "/";
  std::filesystem::create_directory(engine.m_szFolder);
  engine.m_bUseWhitePatch_2 = white2;
  engine.m_bWhitePatch2Present = white2;
  // Two records per mode, so i / 2 below maps records 0 and 1 to the first layout, 2 and 3 to the
  // second.
  engine.m_iRecordCount = 2 * modes;
  engine.m_pRecords = std::make_unique<CCISStartStop[]>(static_cast<std::size_t>(engine.m_iRecordCount));
  const int pixels = 20000;  // where each camera starts in a record's line
  for (int i = 0; i < engine.m_iRecordCount; ++i) {
    const tModeLayout& l = layouts[static_cast<std::size_t>(i / 2)];
    CCISStartStop& r = engine.m_pRecords[i];
    r.SetCameraCount(cameras);
    for (int c = 0; c < cameras; ++c) {
      const int first = c * pixels;
      r.m_iCamFirstPix[c] = first;
      r.m_iCamEndPix[c] = first + pixels;
      // Clearing the lowest bit makes the position even before the shift: a start of 101 becomes
      // 102, a stop of 5001 becomes 4998. Record positions count from the start of the line, while
      // the scanner's count from the camera's own start.
      r.m_iStart[c] = first + (l.start[c] & ~1) + 2;
      r.m_iEnd[c] = first + (l.stop[c] & ~1) - 2;
      r.m_iWhiteStart[c] = first + patch(l, 0, c, 0) + 1;
      r.m_iWhiteEnd[c] = first + patch(l, 0, c, 2) - 1;
      r.m_iBlackStart[c] = first + patch(l, 1, c, 0) + 1;
      r.m_iBlackEnd[c] = first + patch(l, 1, c, 2) - 1;
      // Without a second white patch the buffer has no section 2, so section 0 stands in and the
      // read stays inside it.
      r.m_iWhite_2_Start[c] = first + patch(l, white2 ? 2 : 0, c, 0) + 1;
      r.m_iWhite_2_End[c] = first + patch(l, white2 ? 2 : 0, c, 2) - 1;
      // The value differs by colour and camera, so a swapped index shows. The half tests that the
      // fraction is kept: 180.5 * 256 = 46208.
      for (int k = 0; k < 4; ++k) r.SetWhitePatchIntensity(k, c, 180.5 + 10 * k + c);
    }
  }
  ASSERT_EQ(engine.SaveResultInScanner(), 0) << EngineLog();
  ASSERT_TRUE(engine.m_bSavedToScanner);
  // What the scanner holds now, mode by mode.
  std::vector<Bytes> held;
  for (const tModeLayout& l : layouts) {
    ASSERT_EQ(scanner.Cis_SelectMode(l.dpi), 0);
    Bytes b(static_cast<std::size_t>(patchBytes), 0);
    ASSERT_EQ(scanner.CIS_ReadStartStopWhiteBlack(b.data(), patchBytes), 0);
    held.push_back(std::move(b));
  }
  ASSERT_EQ(scanner.SaveCalibrationValuesToFLASH("15/12-2026 21:00:00"), 0) << EngineLog();
  ASSERT_EQ(scanner.CloseScanner(false), 0);

  ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
  // The mode is selected again before its reads, as they return the data of the selected mode.
  for (std::size_t m = 0; m < layouts.size(); ++m) {
    const tModeLayout& l = layouts[m];
    SCOPED_TRACE(l.dpi);
    ASSERT_EQ(scanner.Cis_SelectMode(l.dpi), 0);
    std::vector<int> start(static_cast<std::size_t>(cameras)), stop(start);
    ASSERT_EQ(scanner.CIS_ReadStartStop(start.data(), stop.data(), cameras), 0);
    Bytes patches(static_cast<std::size_t>(patchBytes), 0);
    ASSERT_EQ(scanner.CIS_ReadStartStopWhiteBlack(patches.data(), patchBytes), 0) << EngineLog();
    for (int c = 0; c < cameras; ++c) {
      EXPECT_EQ(start[c], (l.start[c] & ~1) + 2) << c;
      EXPECT_EQ(stop[c], (l.stop[c] & ~1) - 2) << c;
      // The white patch window the run measured, with its intensities (x 256).
      const auto back = [&](int at) { return QX::GetBe16(patches.data() + 12 * c + at); };
      EXPECT_EQ(back(0), patch(l, 0, c, 0) + 1) << c;
      EXPECT_EQ(back(2), patch(l, 0, c, 2) - 1) << c;
      EXPECT_EQ(back(4), static_cast<int>((180.5 + c) * 256)) << c;
    }
    // The whole block is compared with the copy taken before the save, which also covers the black
    // and second white sections not checked field by field.
    EXPECT_EQ(patches, held[m]);
  }
  EXPECT_EQ(firmware.Flash().Refusals(), 0);
}

}  // namespace
