// The colour task on the calibration scanner model: the scanner initialised as a run
// initialises it, then "CalibrationColor" made by the runner's task factory and run by the
// worker with its family's setup block, real engines throughout. The sheet's IT8 target
// reaches the task through the model's colour distortion; a task that ends 0 must have
// stored colour matrices that undo it. One row per family, holding the result the task
// ends with today.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/runner/calib_impl.h"
#include "calibration/runner/cis_basic_checks.h"
#include "calibration/runner/calibration_worker.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/calibration_model_fixture.h"
#include "testing/calibration_scanner_model_colour.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

// A row holds the result the task ends with today; one that starts to get further fails
// and is moved on.
struct tCase {
  const char* name;
  int family;
  int result;
  const char* why;  // where the task ends early, and why
  // Its target is scanned at 1200 dpi too: minutes under the thread checker, which the
  // other row and the whole runs give the same threads to watch.
  bool large;
};

// A gray patch after the re-balance, in levels: the 600 dpi mode sends 8-bit samples, of
// which the engine takes the offset's high byte only (quarter levels), and its patch means
// move by about a level between scans.
constexpr double kGrayTolerance = 1.5;

class ColourTaskOnModel : public qx::testing::CalibrationModelTest, public ::testing::WithParamInterface<tCase> {
 protected:
  // The task's log, for a failure's message.
  std::string Log() const { return qx::testing::TempDir::Read(folder + "/pelvane.log"); }

  // Runs the named task as the run does: made by the factory, run by the worker's member.
  int RunTask(const char* name, int (CCalibrationWorker::*member)(bool), bool last) {
    return CCalibImpl::RunTask(worker, CCalibImpl::Task{1, name, last, member});
  }

  // For every CIS mode the matrix applied to scans (type 0) and the stored one (type 1)
  // as the scanner answers them, against the inverse of the model's colour distortion, and
  // the stored one as the result file shows it.
  void CheckMatrices() {
    bool read = false;
    const std::map<std::string, std::string> shown =
        qx::testing::ReadIniSection(folder + "/pelvaneresult.log", "CalibrationColor", read);
    ASSERT_TRUE(read);
    CScanner& scanner = worker.m_Scanner;
    const int modes = scanner.Cis_Support_Multible_Modes_Count();
    ASSERT_GE(modes, 1);
    for (int i = 0; i < modes; ++i) {
      const int dpi = scanner.Get_Multible_Modes_Indexed(i);
      SCOPED_TRACE("mode " + std::to_string(dpi));
      if (modes > 1) {
        ASSERT_EQ(scanner.Cis_SelectMode(dpi), 0);
      }
      double stored[2][9] = {};
      for (const int type : {0, 1}) ASSERT_EQ(scanner.m_ColorMatrix.Get(type, stored[type]), 0);
      // The matrix applied to scans is the stored one.
      for (int k = 0; k < 9; ++k) EXPECT_EQ(stored[0][k], stored[1][k]) << k;
      qx::testing::ExpectMatrixUndoesTheColourDistortion(model->Truth(), dpi, stored[1], shown);
    }
  }

  // The gray scale's black and white as a run measured them, per channel, and their
  // reference values, from the re-balance's log lines.
  struct tBalance {
    std::string channel;
    double black = 0, refBlack = 0, white = 0, refWhite = 0;
  };
  static std::vector<tBalance> Balances(const std::string& log) {
    std::vector<tBalance> found;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t at = line.find("AdjustGainOffsetAndScannedRGBValues ");
      if (at == std::string::npos) continue;
      char channel[16] = {};
      tBalance b;
      if (std::sscanf(line.c_str() + at, "AdjustGainOffsetAndScannedRGBValues %15s black %lf->%lf white %lf->%lf",
                      channel, &b.black, &b.refBlack, &b.white, &b.refWhite) != 5)
        continue;
      b.channel = channel;
      found.push_back(b);
    }
    return found;
  }

  CCalibrationWorker worker{clock};
};

TEST_P(ColourTaskOnModel, EndsAsTheTableSaysAndItsMatricesUndoTheModelsColourDistortion) {
  const tCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (c.large) GTEST_SKIP() << "scans at 1200 dpi: left to the builds without the thread checker";
#endif
  // The reference data where the task reads it, under the name the sheet's bar code gives,
  // as the build writes it beside the test programs.
  ASSERT_TRUE(std::filesystem::is_regular_file(qx::testing::ModelIT8ReferencePath(c.family)))
      << qx::testing::ModelIT8ReferencePath(c.family);
  OpenModel(c.family);
  // The cameras alike and in line, and their seams as the scanner stitches them (it has
  // no stitch settings yet: cameras that do not overlap), as the basic calibration and the
  // stitch and alignment leave the scanner before this task: what is left for it is the
  // sheet's colours as the cameras see them.
  qx::testing::CalibrationScannerTruth& truth = model->Truth();
  for (auto& camera : truth.cameras) {
    camera.gain = truth.cameras[0].gain;
    camera.offset = truth.cameras[0].offset;
    camera.verticalMm = 0.0;
    camera.lensStretch = 0.0;
  }
  for (double& step : truth.seamStepLines) step = 0.0;
  for (int& overlap : truth.overlapPixels) overlap = 0;
  CCalibImpl::tCalibrationInfo info;
  info.m_iScannerHandle = kHandle;
  info.m_Callbacks = callbacks;
  info.m_Callbacks.bLogging = 1;
  CCalibImpl::SetupWorker(worker, &info);

  ASSERT_EQ(RunTask("InitializeScanner", &CCalibrationWorker::DoInitializeScanner, false), 0) << Log();
  // What the bar-code task takes from the sheet.
  worker.m_SheetLayout.SetIT8(qx::testing::ModelIT8Name(c.family));
  const int result = RunTask("CalibrationColor", &CCalibrationWorker::DoCalibrationColor, true);
  ASSERT_EQ(result, c.result) << c.why << "\n" << Log();
  if (result != 0) return;

  CheckMatrices();

  // The task re-balanced each camera's gain/offset vectors so that the gray scale's white
  // and black come out at their reference values: a second run, from this state, measures
  // them there before it re-balances, and ends with the same matrices.
  const std::size_t before = Log().size();
  ASSERT_EQ(RunTask("CalibrationColor", &CCalibrationWorker::DoCalibrationColor, true), 0) << Log();
  const std::vector<tBalance> balances = Balances(Log().substr(before));
  EXPECT_EQ(balances.size(), static_cast<std::size_t>(3 * worker.m_Scanner.Cis_Support_Multible_Modes_Count()));
  for (const tBalance& b : balances) {
    EXPECT_NEAR(b.black, b.refBlack, kGrayTolerance) << b.channel;
    EXPECT_NEAR(b.white, b.refWhite, kGrayTolerance) << b.channel;
  }
  CheckMatrices();
}

INSTANTIATE_TEST_SUITE_P(Families, ColourTaskOnModel,
                         ::testing::Values(tCase{"Harlo36", 28, 0, "", true}, tCase{"Quarro24", 33, 0, "", false}),
                         [](const ::testing::TestParamInfo<tCase>& info) { return std::string(info.param.name); });

}  // namespace
