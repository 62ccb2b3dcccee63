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
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "calibration/runner/calibration_worker.h"
#include "calibration/runner/task_set_color_matrices.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/colour_science.h"
#include "testing/calibration_host.h"
#include "testing/calibration_model_fixture.h"
#include "testing/calibration_optics_model.h"
#include "testing/python_oracle.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::CalibrationOpticsModel;
using qx::testing::CalibrationScannerTruth;

class CisRun : public qx::testing::CalibrationModelTest {
 protected:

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
    const std::string out = qx::testing::RunPython(
        "import configparser,sys\n"
        "c=configparser.ConfigParser(delimiters=('=',),interpolation=None,strict=True)\n"
        "c.optionxform=str\n"
        "c.read(sys.argv[1])\n"
        "for k,v in c.items('CalibrateBasic'): print(k.strip()+'='+v.strip())\n",
        {folder + "/pelvaneresult.log"}, ok);
    EXPECT_TRUE(ok) << out;
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t at = line.find('=');
      if (at != std::string::npos) values[line.substr(0, at)] = line.substr(at + 1);
    }
    return values;
  }
};

class CisBasicRun : public CisRun, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CisRun::SetUp();
    if (std::getenv("QX_LONG_CALIBRATION_RUNS") == nullptr)
      GTEST_SKIP() << "a long run: set QX_LONG_CALIBRATION_RUNS to run it";
    OpenModel(GetParam(), &qx::testing::CalibrationHost::Log);
  }
};

// What the model's front end gives for a reflectance with a mode's stored words: the CIS
// front end's gain code g is a factor 0.5 + g / 128 and offset code o a level 2 + o / 8
// (testing/calibration_scanner_model_cis.h), times the truth's gain and light response
// under the stored current, plus the truth's offset.
double ModelLevel(const CalibrationScannerTruth::Camera& truth, int colour, int gain, int offset, int current,
                  double reflectance) {
  const auto k = static_cast<std::size_t>(colour);
  return (0.5 + gain / 128.0) * truth.gain[k] * truth.response[k] * CalibrationOpticsModel::Light(current, 255) *
             reflectance +
         truth.offset[k] + 2.0 + offset / 8.0;
}

TEST_P(CisBasicRun, CalibrateBasicEndsWellAndStoresTheTruth) {
  CCalibrationWorker worker(clock);
  SetUpWorker(worker);
  ASSERT_EQ(worker.DoInitializeScanner(false), 0) << Log();
  const int result = worker.DoCalibrateBasic(true);
  worker.ReleaseScannerAfterRun();
  ASSERT_EQ(result, 0) << std::hex << "0x" << result << std::dec << "\n" << Log();

  std::map<std::string, std::string> values = BasicResults();
  const auto number = [&](const std::string& key) {
    EXPECT_EQ(values.count(key), 1u) << key;
    return values.count(key) != 0 ? std::stoi(values[key]) : -1;
  };
  const CalibrationScannerTruth& truth = model->Truth();
  const int cameras = static_cast<int>(truth.cameras.size());
  ASSERT_EQ(number("CameraCount"), cameras);
  CConfMgr& design = model->Firmware().Model();
  const char* const colours[] = {"Red__", "Green", "Blue_"};
  const char* const lights[] = {"Red", "Green", "Blue"};
  const int modes = number("UseModeCount");
  ASSERT_GT(modes, 0);
  for (int m = 0; m < modes; ++m) {
    const int dpi = number("UseMode" + std::to_string(m));
    const std::string mode = "Resolution" + std::to_string(dpi) + "_Camera";
    std::vector<double> whites;
    for (int c = 0; c < cameras; ++c) {
      const std::string at = mode + std::to_string(c) + "_";
      SCOPED_TRACE(at);
      // CIS start/stop: the camera's first and last image pixel, which the model's
      // cameras put where the design's image area lies, within a pixel.
      int first = 0, last = -1, count = 0;
      ASSERT_TRUE(design.GetAreaLayout(dpi, c, eIM, &first, &last, &count));
      EXPECT_NEAR(number(at + "Start"), first, 1);
      EXPECT_NEAR(number(at + "Stop_"), last, 1);
      // Light currents and the colour gain/offset (one record drives the colour scan):
      // on the model's truth the sheet's white (0.9) comes out alike in the three colours
      // (within 3 %, the light-current search's equalising) and within the gain/offset
      // calibration's wished range (200 to 250); the dark level above its floor of 4.
      const int gain = number(at + "Red___Gain"), offset = number(at + "Red___Offset");
      double white[3] = {};
      for (int k = 0; k < 3; ++k) {
        const int current = number(at + "LightCurrent_" + lights[k]);
        white[k] = ModelLevel(truth.cameras[static_cast<std::size_t>(c)], k, gain, offset, current, 0.9);
        EXPECT_GE(white[k], 200.0) << colours[k];
        EXPECT_LE(white[k], 250.0) << colours[k];
        EXPECT_GT(ModelLevel(truth.cameras[static_cast<std::size_t>(c)], k, gain, offset, current, 0.0), 4.0)
            << colours[k];
      }
      const double mean = (white[0] + white[1] + white[2]) / 3;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(white[k], mean, 0.03 * mean) << colours[k];
      whites.push_back(mean);
    }
    // The cameras' whites alike, within 5 %: the gain/offset calibration evens out what
    // the truth's gains (0.92 to 1.01) make different.
    const double all = std::accumulate(whites.begin(), whites.end(), 0.0) / static_cast<double>(whites.size());
    for (int c = 0; c < cameras; ++c) EXPECT_NEAR(whites[static_cast<std::size_t>(c)], all, 0.05 * all) << dpi << " " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, CisBasicRun, ::testing::Values(12, 33, 15, 18), [](const ::testing::TestParamInfo<int>& info) {
  return "Family" + std::to_string(info.param);
});


// The 8.8 fixed-point bytes of a matrix coefficient as the scanner takes them: the
// coefficient times 256, rounded, as a big-endian two's-complement word.
qx::testing::Bytes Fixed88(const double m[9]) {
  qx::testing::Bytes out;
  for (int i = 0; i < 9; ++i) {
    const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(m[i] * 256.0)));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  return out;
}

// SetColorMatrices on family 12's model: each CIS mode keeps its setup text's matrix as
// its sRGB matrix (type 1, the buffer's second 18 bytes), read back byte for byte with the
// mode selected.
TEST_F(CisRun, SetColorMatricesStoresEachModesMatrixOfTheSetup) {
  OpenModel(12, &qx::testing::CalibrationHost::Log);
  CCalibrationWorker worker(clock);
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
    EXPECT_EQ(qx::testing::Bytes(stored, stored + sizeof stored), Fixed88(m));
  }
  worker.ReleaseScannerAfterRun();
}

}  // namespace
