// The basic calibration of the CIS families on the calibration scanner model: the runner's
// worker with the library's task factory and real engines initialises the scanner and
// runs CalibrateBasic as a run does after the bar code (the sheet's levels as the model's
// bar code gives them), and what the task found and stored is held against the model's
// truth. A run calibrates every CIS mode (300, 600 and 1200 dpi) through full-width lines:
// some minutes under the sanitizers, so it runs only on demand, as the long whole runs do.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "calibration/runner/calibration_worker.h"
#include "calibration/runner/cis_basic_checks.h"
#include "calibration/runner/cis_patch_checks.h"
#include "calibration/runner/task_set_color_matrices.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/colour_science.h"
#include "testing/calibration_host.h"
#include "testing/calibration_model_fixture.h"
#include "testing/long_runs.h"
#include "testing/fake_clock.h"
#include "testing/python_oracle.h"
#include "testing/software_scanner_firmware.h"

namespace {


class CisRun : public qx::testing::CalibrationModelTest {
 protected:
  // The sped-up clock of the whole runs: on the instant clock a read that waits for the
  // model's next lines moves the one shared time on at once, so the area reading's 60 s
  // bound for a scanner without data passed while the model was still drawing 1200 dpi
  // lines (993) on a loaded machine.
  QX::IClock& RunClock() override { return m_runClock; }
  qx::testing::SpedUpClock m_runClock{20};

  // The worker as the runner sets it up, logging into the test's folder.
  void SetUpWorker(CCalibrationWorker& worker) {
    worker.SetScannerHandle(kHandle);
    worker.m_bLogOn = true;
    worker.m_sResultFolder = folder + "/";
    worker.m_sTempFolder = folder + "/";
    ASSERT_TRUE(worker.SetResultFile(worker.m_sResultFolder + "pelvaneresult.log"));
    log_Init("pelvane", "pelvane.log", worker.m_sResultFolder.c_str());
    worker.m_sLogFile = worker.m_sResultFolder + "pelvane.log";
    // The sheet's white and black as the bar code read hands them on: the model's sheet
    // carries L* 95 and 21, a and b 0; the family's black offset on the black.
    const TypeLab whiteLab{95.0, 0.0, 0.0}, blackLab{21.0, 0.0, 0.0};
    TypefRGB w{}, b{};
    Lab2RGB(&whiteLab, &w, 255.0, false, false);
    Lab2RGB(&blackLab, &b, 255.0, false, false);
    ASSERT_TRUE(worker.m_Setup.m_ReadBarCode);
    const double* offset = worker.m_Setup.m_ReadBarCode->m_dBlackOffset;
    const double white[3] = {w.R, w.G, w.B};
    const double black[3] = {std::max(0.0, b.R + offset[0]), std::max(0.0, b.G + offset[1]),
                             std::max(0.0, b.B + offset[2])};
    worker.m_SheetLayout.SetBlackLevelOffset(offset);
    worker.m_SheetLayout.SetBWLevels(true, white, black);
  }

  std::string Log() const { return qx::testing::TempDir::Read(folder + "/pelvane.log"); }

  // The task's section of the result file, read by python3's strict configparser.
  std::map<std::string, std::string> BasicResults() const {
    bool ok = false;
    std::map<std::string, std::string> values =
        qx::testing::ReadIniSection(folder + "/pelvaneresult.log", "CalibrateBasic", ok);
    EXPECT_TRUE(ok);
    return values;
  }
};

// A family and the result its basic calibration ends with today (a row that gets further
// fails and is moved on, as the whole-run table's rows are); the stored values are held
// against the truth for a run that ends 0.
struct tBasicCase {
  int family;
  int result;
  const char* why;
};

class CisBasicRun : public CisRun, public ::testing::WithParamInterface<tBasicCase> {
 protected:
  void SetUp() override {
    CisRun::SetUp();
    if (const char* skip = qx::testing::LongRunSkip(true)) GTEST_SKIP() << skip;
    OpenModel(GetParam().family, &qx::testing::CalibrationHost::Log);
  }
};

TEST_P(CisBasicRun, CalibrateBasicEndsWellAndStoresTheTruth) {
  CCalibrationWorker worker(RunClock());
  SetUpWorker(worker);
  ASSERT_EQ(worker.DoInitializeScanner(false), 0) << Log();
  const int result = worker.DoCalibrateBasic(true);
  worker.ReleaseScannerAfterRun();
  ASSERT_EQ(result, GetParam().result) << std::hex << "0x" << result << std::dec << "\n" << GetParam().why << "\n" << Log();
  if (result != 0) return;

  std::map<std::string, std::string> values = BasicResults();
  qx::testing::ExpectCisBasicHoldsTheTruth(*model, values);
  // The flat-bed family's patch values, measured on its calibration strip's pre-lines.
  if (qx::testing::ModelPreLineStrip::For(model->Firmware().Model()).Has())
    qx::testing::ExpectPreLinePatchesHoldTheTruth(*model, values, 1200);
}

// clang-format off
const tBasicCase kBasicCases[] = {
  {12, 0, "Family 12 runs its whole CIS path."},
  {33, 0, "Family 33 runs its whole CIS path."},
  {15, 0, "Family 15 runs its whole CIS path."},
  // The flat-bed family: its reference patches are measured on the pre-lines of its
  // calibration strip, which the model's scans from the top of the glass start on.
  {18, 0, "Family 18 runs its whole CIS path."},
  // The designs that measure their offsets on the sheet's black area with the lamp lit and
  // whose cameras image past the scan width, one family each: Bilume 44 (13 and 27), Kowel
  // 24 and Kowel 36 (25; 26 has its layout). Past a sheet only as wide as the scan width
  // their outermost image pixels saw blank paper in the black area's rows and saturated
  // their gains (305).
  {13, 0, "Family 13 runs its whole CIS path."},
  {24, 0, "Family 24 runs its whole CIS path."},
  {25, 0, "Family 25 runs its whole CIS path."},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Families, CisBasicRun, ::testing::ValuesIn(kBasicCases),
                         [](const ::testing::TestParamInfo<tBasicCase>& info) {
                           return "Family" + std::to_string(info.param.family);
                         });


// SetColorMatrices on family 12's model: each CIS mode keeps its setup text's matrix as
// its sRGB matrix (type 1, the buffer's second 18 bytes), read back byte for byte with the
// mode selected.
TEST_F(CisRun, SetColorMatricesStoresEachModesMatrixOfTheSetup) {
  OpenModel(12, &qx::testing::CalibrationHost::Log);
  CCalibrationWorker worker(RunClock());
  SetUpWorker(worker);
  ASSERT_EQ(worker.DoInitializeScanner(false), 0) << Log();
  ASSERT_EQ(worker.DoSetColorMatrices(false), 0) << Log();

  ASSERT_TRUE(worker.m_Setup.m_SetColorMatrix);
  const std::vector<std::string>& texts = worker.m_Setup.m_SetColorMatrix->m_Matrices;
  ASSERT_EQ(texts.size(), 3u);
  for (const std::string& text : texts) {
    // "CAM_*_<dpi>=<nine numbers>"
    const int dpi = std::stoi(text.substr(text.find('_', 4) + 1));
    SCOPED_TRACE(text);
    double m[9] = {};
    ASSERT_TRUE(ParseMatrixText(text, m));
    ASSERT_EQ(worker.m_Scanner.Cis_SelectMode(dpi), 0);
    unsigned char stored[18] = {};
    ASSERT_EQ(scanReadBuffer(kHandle, stored, 1, 0x07, sizeof stored, sizeof stored), 0);
    EXPECT_EQ(qx::testing::Bytes(stored, stored + sizeof stored), qx::testing::Fixed88(m));
  }
  worker.ReleaseScannerAfterRun();
}

}  // namespace
