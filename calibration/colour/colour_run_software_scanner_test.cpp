// The colour run on a software scanner: the raw camera lines of a drawn IT8 page, through
// a known distortion, reach the run through the firmware, the emulation and the engine
// (processing bypassed), and the matrix types 0 and 1 it writes for every CIS mode invert
// the distortion within the 1/256 the scanner keeps.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "emulation/read_emulation.h"
#include "testing/software_scanner_colour_run.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::IT8TargetLayout;

// Rows summing to 1 keep a neutral neutral, so the run's normalisation leaves the
// least-squares matrix, the inverse of this one, as it is.
constexpr double kDistortion[9] = {0.80, 0.12, 0.08, 0.10, 0.80, 0.10, 0.05, 0.15, 0.80};

struct tModel {
  int family;
  const char* what;
};

class ColourRunOnSoftwareScanner : public qx::testing::SoftwareScannerColourRun,
                                   public ::testing::WithParamInterface<tModel> {
 protected:
  std::string CalibrationLog() const { return qx::testing::TempDir::Read(m_settings.Dir().File("calibration.log")); }
};

TEST_P(ColourRunOnSoftwareScanner, TheMatricesOfEveryModeInvertTheDistortionOfTheRawPage) {
  ASSERT_EQ(OpenScanner(GetParam().family), 0) << EngineLog();
  const IT8TargetLayout layout = qx::testing::IT8InGamutLayout(kDistortion);
  WriteReference(layout);
  // The first scan sees no target, so the run scans again; the target stays for the rest.
  ShowSheets({BlankSheet(), IT8Sheet(layout)});
  ASSERT_EQ(RunColour(), 0u) << CalibrationLog();

  const int modes = scanner.Cis_Support_Multible_Modes_Count();
  EXPECT_EQ(source->Scans(), modes + 1);
  // Every line had the bytes the engine expects from this model's cameras, and every
  // scan was read to its end.
  const qx::testing::RawWindow window = source->Window();
  EXPECT_EQ(qx::emulation::GetNrExpectedBytesPerLineFromScanner(kHandle), window.LineBytes());
  EXPECT_EQ(source->BytesRead(), static_cast<std::size_t>(window.LineBytes()) * static_cast<std::size_t>(window.lines));

  double inverse[9];
  qx::testing::IT8InverseMatrix(kDistortion, inverse);
  for (int i = 0; i < modes; ++i) {
    const int dpi = scanner.Get_Multible_Modes_Indexed(i);
    ASSERT_EQ(scanner.Cis_SelectMode(dpi), 0);
    for (int type : {0, 1}) {
      double matrix[9] = {};
      ASSERT_EQ(StoredMatrix(type, matrix), 0) << dpi << " " << type;
      for (int k = 0; k < 9; ++k)
        EXPECT_LE(std::fabs(matrix[k] - inverse[k]), 1.0 / 256) << "mode " << dpi << ", type " << type << ", " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ColourRunOnSoftwareScanner,
                         ::testing::Values(tModel{1, "PaddedLinesThreeCameras"}, tModel{5, "FiveCameras"}),
                         [](const ::testing::TestParamInfo<tModel>& info) { return std::string(info.param.what); });

}  // namespace
