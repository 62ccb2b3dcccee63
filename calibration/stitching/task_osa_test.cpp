/*
 * Runs CTaskOscilloscopeStitchAndAlignment on scanner doubles and checks its settings, log, result
 * keys, diagnostic files and clean-up after an exception. Task(true) uses an engine backed by an
 * optics model with two cameras and moving motors, so a whole run can succeed; Task(false) passes
 * no engine and serves the settings, key and failure tests. The ops double holds the mode values
 * and a list of calls, and the looping tests that depend on fresh values replace it on each pass.
 */
#include "calibration/stitching/task_osa.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/osa_doubles.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::OsaModesScanner;
using qx::testing::OsaStitchCheckDouble;
using qx::testing::TempDir;
using Keys = std::map<std::string, std::string>;

int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The result file's section as python3's configparser reads it, keys in their own case.
Keys ReadSection(const std::string& path, const std::string& section) {
  bool ok = false;
  Keys keys = qx::testing::ReadIniSection(path, section, ok);
  EXPECT_TRUE(ok) << "configparser could not read " << path << ":\n" << TempDir::Read(path);
  return keys;
}

// The flash store of the task base, noted and answered as scripted.
class FlashOperations : public ITaskScannerOperations {
 public:
  int Get_MaxOriginalMoveSpeed(CScanner&, double& speed) override {
    speed = 0.0;
    return 0;
  }
  int Set_MaxOriginalMoveSpeed(CScanner&, double, bool) override { return 0; }
  int GetScannerStatistics(CScanner&, TaskScannerStatistics&) override { return 0; }
  int SaveCalibrationValuesToFLASH(CScanner&, const char*) override {
    ++stores;
    // The scripted code lets a test make the store fail after a successful run.
    return storeResult;
  }
  int Restore_UserSettings(CScanner&) override { return 0; }
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return 1; }
  int Get_Multible_Modes_Indexed(CScanner&, int) override { return 254; }
  int Cis_SelectMode(CScanner&, int) override { return 0; }
  int EnableAllCalculations(CScanner&, bool) override { return 0; }

  int stores = 0;
  int storeResult = 0;
};

class TaskOsaTest : public qx::testing::CalibrationScannerTest {
 protected:
  // 254 dpi is 10 pixels per millimetre, so the model's 0.1 mm between cameras is one pixel and
  // 1000 pixels are 100 mm.
  static constexpr int kDpi = 254;
  static constexpr int kPixels = 1000;

  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The scanner's caches belong to the process, so they are cleared before and after each test
    // to keep one test's scanner data out of the next.
    CScanner::ResetProcessCaches();
    CCancel::Reset();
    scanner.SetScannerHandle(kHandle);
    result.Open(out.File("result.ini").c_str());
  }
  void TearDown() override {
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }
  // The motor model of two cameras, 0.1 mm apart, and the CM pattern they see.
  void Model() {
    qx::testing::Bytes c1(255, 0);
    c1[3] = 250;
    c1[19] = 2;
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    qx::testing::OpticsCameraLayout paper;
    paper.pixels = paper.usableEnd = kPixels;
    model = qx::testing::MakeOpticsModel(std::vector<qx::testing::OpticsCameraLayout>(2, paper));
    qx::testing::OpticsSlantTarget target;
    target.dpi = kDpi;
    target.x0 = {0.0, 95.7};
    target.y = {3.2, 3.3};
    model->SetSlantTarget(target);
    // The motors run on the same clock as the scanner and the task, so waiting in the task is also
    // what moves them.
    model->SetCameraMotors({.clock = &clock});
    model->Attach(fake);
    ops.realMotors = true;
    ops.pattern.dpi = kDpi;
    ops.pattern.cameraPixels = {kPixels, kPixels};
    // The pattern offsets are computed from the same slant target the model uses, so the
    // continuous scan and the model show the same camera positions.
    ops.pattern.offset = qx::testing::CmOffsetsOverTarget(target, kDpi);
    ops.pattern.lineTop = 60.0;
    ops.startContScan = [](CContScan& scan) {
      // One white line of 2000 pixels, split into 1000 for each camera.
      scan.m_Pic.MakePic(kDpi, 2 * kPixels, 1, PIC_RGB, 255, 255, 255);
      for (int c = 0; c < 2; ++c) scan.m_Pic.SetPixCamera(c, kPixels);
      scan.m_iRawLength = 2 * kPixels;
      return 0;
    };
  }
  // A task on the scanner, the model of its operations and the scripted re-check.
  std::unique_ptr<CTaskOscilloscopeStitchAndAlignment> Task(bool modelEngine) {
    // The model engine keeps to *model, so Model() must have run before Task(true).
    auto engine = modelEngine ? std::make_unique<qx::testing::OsaModelEngine>(*model, clock, kDpi, 2, kPixels)
                              : nullptr;
    auto task = std::make_unique<CTaskOscilloscopeStitchAndAlignment>(clock, std::move(engine));
    task->m_pScanner = &scanner;
    task->m_sTaskName = "OscilloscopeStitchAndAlignment";
    task->m_bCheckPaper = false;
    task->SetScannerOperations(flash);
    task->SetSaveResult(true, &result);
    task->SetPath(storage.Path().c_str());
    task->m_OSA.SetOsaScanner(ops);
    task->m_OSA.SetStitchCheck(check);
    // The re-check reports a stitch of 4.0 at 254 dpi, which the test expects as 4 in the 254 dpi
    // mode and 8 in the 508 dpi mode.
    check.picture.m_iResolution = kDpi;
    check.stitch = {4.0, 0, 0, 0, 0, 0, 0};
    return task;
  }
  Keys ResultKeys() { return ReadSection(out.File("result.ini"), "OscilloscopeStitchAndAlignment"); }

  CScanner scanner{clock};
  OsaModesScanner ops;
  OsaStitchCheckDouble check;
  FlashOperations flash;
  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
  TempDir out, storage;
  CIni result;
  qx::testing::CalibrationLogCapture log;
};

TEST_F(TaskOsaTest, SettingsGoToTheTestAndItsEngine) {
  const auto block = CalibrationSetup::FillOscilloscopeStitchAndAlignment(28);
  ASSERT_TRUE(block.has_value());
  struct Case {
    double limit;
    bool saveScans, results;
    double expectedLimit;
    bool saveOnError;
  };
  // Limits of -1 and 0 keep the default of 2.0, and only 1.5 replaces it. Saving on error needs
  // both a result file and scans that are not saved while running, which just the first case has.
  for (const Case& t : {Case{-1.0, false, true, 2.0, true}, Case{1.5, true, true, 1.5, false},
                        Case{0.0, false, false, 2.0, false}}) {
    auto task = Task(false);
    task->ApplySettings(*block);
    EXPECT_EQ(task->m_dWWW_Margin, 5.0);
    EXPECT_EQ(task->m_iLogLevel, -1);
    EXPECT_EQ(task->m_iMaxRetries, -1);
    task->m_dVerticalAlignmentLimit = t.limit;
    task->m_bSaveScans = t.saveScans;
    task->SetSaveResult(t.results, &result);
    // Changed after ApplySettings and before PreTask, so the 3 found in the engine shows that
    // PreTask copies the task's current value.
    task->m_iMaxRetries = 3;
    ASSERT_EQ(task->PreTask(), 0);
    EXPECT_EQ(task->m_OSA.m_pOSA->m_dWWW_Margin, 5.0);
    EXPECT_EQ(task->m_OSA.m_pOSA->m_iMaxRetries, 3);
    ASSERT_EQ(task->Setup(), 0);
    EXPECT_EQ(task->m_OSA.m_dVerticalAlignmentLimit, t.expectedLimit) << t.limit;
    EXPECT_EQ(task->m_OSA.m_bSaveScans, t.saveScans);
    EXPECT_EQ(task->m_OSA.m_bSaveOnError, t.saveOnError) << t.saveScans << t.results;
    // The folder is handed over without a closing slash and arrives with one.
    EXPECT_EQ(task->m_OSA.m_strPath, storage.Path().string() + "/");
    EXPECT_EQ(task->m_OSA.m_pSheetLayout, &task->m_SheetLayout);
    EXPECT_EQ(ops.calls.back(), "Select 600");
  }
}

// In the second case the flash store fails with -152. That code becomes the task's result, yet the
// log lines and keys must still be there, as the measurement itself succeeded.
TEST_F(TaskOsaTest, SuccessLogsAndWritesTheKeysAndStoresOnlyWhenAsked) {
  struct Case {
    bool store;
    int storeResult;
  };
  for (const Case& t : {Case{false, 0}, Case{true, -152}}) {
    SCOPED_TRACE(t.store);
    // Model() writes its settings into ops, so the reset has to come before it. Without the reset
    // the second pass would start from the first one's stitch values.
    ops = OsaModesScanner{};
    flash.stores = 0;
    flash.storeResult = t.storeResult;
    Model();
    auto task = Task(true);
    task->m_bStoreToFlash = t.store;
    const int expected = t.store ? t.storeResult : 0;
    ASSERT_EQ(task->DoTask(), expected) << log.Text();
    EXPECT_EQ(flash.stores, t.store ? 1 : 0);
    // The re-check's values stay in every mode.
    EXPECT_EQ(ops.modes[0].stitch[0], 4);
    EXPECT_EQ(ops.modes[1].stitch[0], 8);
    const COscilloscopeStitchAndAlignment& engine = *task->m_OSA.m_pOSA;
    char stitch[32];
    std::snprintf(stitch, sizeof stitch, "%.2f", engine.m_dStitch[0]);
    EXPECT_NE(log.Text().find("OscilloscopeStitchAndAlignment::LogValues. Stitching\tDPI 254\t" + std::string(stitch)),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("OscilloscopeStitchAndAlignment::LogValues. CameraDisplacement Stop\tDPI 254\t"),
              std::string::npos);
    const Keys keys = ResultKeys();
    EXPECT_EQ(keys.at("DPI"), "254");
    // The file holds the number padded to six characters; configparser strips the blanks around a
    // value, so it equals the unpadded text. The same goes for the mode values below.
    EXPECT_EQ(keys.at("Stitching_Cameras_AB_(pixels)"), stitch);
    EXPECT_EQ(keys.count("Stitching_Cameras_BC_(pixels)"), 0u);
    EXPECT_EQ(keys.at("StitchValues_254DPI_Cameras_AB_pixels"), "4");
    EXPECT_EQ(keys.at("StitchValues_508DPI_Cameras_AB_pixels"), "8");
    EXPECT_EQ(keys.count("StitchValues_254DPI_Cameras_BC_pixels"), 0u);
    for (const char* key : {"Camera_K-plate_dist_Camera_A_(pixels)", "Camera_K-plate_dist_Camera_B_(pixels)",
                            "Camera_Alignment_Pre_B_(pixels)", "Camera_Alignment_Post_B_(pixels)",
                            "Camera_Line_Center_left_A_(pixels)", "Camera_Line_Center_right_B_(pixels)",
                            "Camera_Line_Tilt_B_(pixels/camera)"})
      EXPECT_EQ(keys.count(key), 1u) << key;
    EXPECT_EQ(keys.count("Camera_Line_Tilt_C_(pixels/camera)"), 0u);
    // The keys have two decimals, so they may differ from the measured value by half a hundredth.
    EXPECT_NEAR(std::stod(keys.at("Camera_Line_Center_left_B_(pixels)")), task->m_OSA.m_dStart[1], 0.005);
    EXPECT_NEAR(std::stod(keys.at("Camera_Alignment_Post_B_(pixels)")), task->m_OSA.m_dStopDist[1], 0.005);
    // Measured only on the newer families: the initial spread stands.
    EXPECT_EQ(keys.at("HorizontalLineAlignmentVariation_mm"), "1000000000.00");
    EXPECT_EQ(keys.at("HorizontalLineAlignmentVariationLimit_mm"), "5.00");
    // Success saves no diagnostic files.
    EXPECT_TRUE(storage.Names().empty());
  }
}

// Calls SaveResultSpecial without a run, so the figures are still the initial ones and only the
// number of keys matters.
TEST_F(TaskOsaTest, TheKeysFollowTheCameraCount) {
  for (int cameras : {0, 1, 3}) {
    SCOPED_TRACE(cameras);
    // A new file on each pass keeps keys of the previous camera count out of the sums.
    TempDir folder;
    CIni sink;
    sink.Open(folder.File("result.ini").c_str());
    ops = OsaModesScanner{};
    ops.cameras = cameras;
    auto task = Task(false);
    task->SetSaveResult(true, &sink);
    task->SaveResultSpecial();
    const Keys keys = ReadSection(folder.File("result.ini"), "OscilloscopeStitchAndAlignment");
    auto count = [&](const std::string& prefix) {
      // Searching backwards from position 0 matches only at the start of a key, so "DPI" does not
      // count StitchValues_254DPI keys.
      return std::count_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first.rfind(prefix, 0) == 0; });
    };
    // Without cameras the difference would be -1, so it is held at 0.
    const long joins = std::max(cameras - 1, 0);
    EXPECT_EQ(count("DPI"), 1);
    for (const char* perCamera : {"Camera_K-plate_dist_Camera_", "Camera_Alignment_Pre_", "Camera_Alignment_Post_",
                                  "Camera_Line_Center_left_", "Camera_Line_Center_right_", "Camera_Line_Tilt_"})
      EXPECT_EQ(count(perCamera), cameras) << perCamera;
    EXPECT_EQ(count("Stitching_Cameras_"), joins);
    EXPECT_EQ(count("StitchValues_254DPI_"), joins);
    EXPECT_EQ(count("StitchValues_508DPI_"), joins);
    // The prefix fits the variation and its limit, hence 2.
    EXPECT_EQ(count("HorizontalLineAlignmentVariation"), 2);
  }
}

TEST_F(TaskOsaTest, AFailureSavesTheFilesUnlessTheScansWereSavedWhileRunning) {
  struct Case {
    bool saveScans, results;
    bool errorFiles;
  };
  for (const Case& t : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(std::to_string(t.saveScans) + std::to_string(t.results));
    TempDir folder;
    ops = OsaModesScanner{};
    ops.pattern.dpi = 254;
    ops.pattern.cameraPixels = {300, 300};
    // The move's code has to come out of DoTask unchanged; saving the files must not replace it.
    ops.moveResult = -152;  // the paper does not reach the adder target
    auto task = Task(false);
    task->SetPath(folder.Path().c_str());
    task->m_bSaveScans = t.saveScans;
    task->SetSaveResult(t.results, &result);
    EXPECT_EQ(task->DoTask(), -152);
    const std::vector<std::string> names = folder.Names();
    // OSA_Error.tif belongs to the save after a failure, so it appears only in the first case.
    // OSA_cm.tif is also written while scans are saved during the run, so the second case has it
    // as well.
    EXPECT_EQ(Has(names, "OSA_Error.tif"), t.errorFiles);
    EXPECT_EQ(Has(names, "OSA_cm.tif"), t.saveScans || t.results);
  }
}

TEST_F(TaskOsaTest, AnExceptionStopsTheMotorsSavesTheFilesAndFails) {
  ops.pattern.dpi = 254;
  ops.pattern.cameraPixels = {300, 300};
  // The double throws in the middle of the run, after the task has started working with the
  // scanner.
  ops.throwOn = "StartContScan";
  auto task = Task(false);
  EXPECT_EQ(task->DoTask(), Code(1003));
  // After the throw: the motors, the scan and the paper; then only the result keys' reads.
  const auto thrown = std::find(ops.calls.begin(), ops.calls.end(), "StartContScan");
  // Four entries are the throwing call and the three after it. A call that was never made gives a
  // distance of 0, so this also guards the iterator arithmetic below.
  ASSERT_GE(std::distance(thrown, ops.calls.end()), 4);
  EXPECT_EQ(std::vector<std::string>(thrown + 1, thrown + 4),
            (std::vector<std::string>{"CameraMotorStopAll", "StopContScan", "EnablePaperMove on"}));
  EXPECT_TRUE(Has(storage.Names(), "OSA_Error.tif"));
  EXPECT_TRUE(log.Has("CTaskOscilloscopeStitchAndAlignment::catch (...)")) << log.Text();
  char code[16];
  // The key holds the code as eight hexadecimal digits; the cast to unsigned gives a negative code
  // its bit pattern.
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(Code(1003)));
  EXPECT_EQ(ResultKeys().at("OrmResult"), code);
}

}  // namespace
