#include "calibration/basic/lens_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testing/calibration_log_capture.h"
#include "testing/ruler_stripe.h"

namespace {

using qx::testing::NominalRuler;
using qx::testing::RenderRulerStripe;
using qx::testing::RulerMarkCentres;
using qx::testing::RulerStripe;

// A test without a scanner, analysing pictures it is handed.
class LensAnalysisTest : public ::testing::Test {
 protected:
  void Facts(int cameras, int resolution) {
    lens.m_Facts.cameras = cameras;
    lens.m_Facts.physicalResolution = resolution;
  }
  // Renders the ruler and hands camera `camera`'s part to the finder.
  bool FindIn(const RulerStripe& ruler, int camera) {
    CPicture whole;
    EXPECT_TRUE(RenderRulerStripe(ruler, whole));
    Facts(static_cast<int>(ruler.cameras.size()), ruler.dpi);
    lens.m_iCurrentCamera = camera;
    lens.m_Data[camera].Reset_2();
    EXPECT_TRUE(whole.GetCameraPart(camera, lens.m_Data[camera].m_Pic));
    return lens.Analyze_Camera(camera);
  }
  std::vector<double> Centres(int camera) const {
    const auto& d = lens.m_Data[camera];
    return {d.ptr_dCenter.begin(), d.ptr_dCenter.begin() + d.m_iCountCenter};
  }
  qx::testing::CalibrationLogCapture log;
  CLensCorrection lens;
};

// One camera at `dpi`, its first mark at camera pixel `firstMark`.
RulerStripe OneCamera(int dpi, int pixels, double firstMark) {
  RulerStripe ruler = NominalRuler(dpi, 1, pixels, 0.0);
  ruler.firstMarkCm = 1.0;
  ruler.cameras[0].originCm = 1.0 - (firstMark + 0.5) / (dpi / 2.54);
  return ruler;
}

TEST_F(LensAnalysisTest, RenderedRulersGiveEveryInnerMarkWithinAFifthOfAPixel) {
  struct Case {
    int dpi;
    int cameras;
    int pixels;
    double scale;
  };
  for (const Case c : {Case{200, 2, 1800, 1.0}, Case{300, 3, 2400, 1.0}, Case{600, 2, 3000, 1.013}}) {
    RulerStripe ruler = NominalRuler(c.dpi, c.cameras, c.pixels, 1.3);
    ruler.firstMarkCm = 0.37;
    for (auto& cam : ruler.cameras) cam.scale = c.scale;
    for (int camera = 0; camera < c.cameras; ++camera) {
      SCOPED_TRACE(testing::Message() << c.dpi << " dpi, camera " << camera);
      ASSERT_TRUE(FindIn(ruler, camera));
      // Marks next to a wire or the visible edge are dropped; every other one is found.
      const auto& d = lens.m_Data[camera];
      std::vector<double> expected;
      for (double u : RulerMarkCentres(ruler, camera)) {
        bool nearWire = false;
        for (int w = 0; w < d.m_iStitchWireCount; ++w)
          nearWire = nearWire || std::abs(u - d.m_iStitchWire[w]) < c.dpi / 100 + 1;
        if (!nearWire && u >= d.m_iFirstVisiblePix + c.dpi / 50 && u <= d.m_iLastVisiblePix - c.dpi / 50)
          expected.push_back(u);
      }
      const auto found = Centres(camera);
      ASSERT_GT(found.size(), 3u);
      ASSERT_EQ(found.size(), expected.size());
      for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], expected[i], 0.2) << i;
      EXPECT_EQ(d.m_iStitchWireCount, camera == 0 || camera == c.cameras - 1 ? 1 : 2);
    }
  }
}

TEST_F(LensAnalysisTest, APictureNeedsAHundredRows) {
  // At 100 dpi the line lies at row 70 and its marks at rows 45 to 54.
  for (const int rows : {99, 100}) {
    RulerStripe ruler = OneCamera(100, 1000, 30);
    ruler.heightInch = rows / 100.0;
    ruler.lineTopInch = 0.7;
    ruler.markLengthInch = 0.1;
    const bool ok = FindIn(ruler, 0);
    EXPECT_EQ(ok, rows == 100) << rows;
    // The 99-row picture runs first: the message stays the only one.
    const std::string text = log.Text();
    const std::string message = "LensCorr Not enough lines in scanned picture";
    EXPECT_EQ(text.find(message), text.rfind(message)) << rows;
    EXPECT_NE(text.find(message), std::string::npos) << rows;
    if (rows == 100) {
      EXPECT_EQ(Centres(0).size(), RulerMarkCentres(ruler, 0).size());
    }
  }
}

TEST_F(LensAnalysisTest, APictureBlackInItsFirstHundredRowsFailsOnAScannerWithoutVisibleRange) {
  RulerStripe ruler = OneCamera(200, 1600, 30);
  CPicture whole;
  ASSERT_TRUE(RenderRulerStripe(ruler, whole));
  std::fill(whole.Data(), whole.Data() + 100 * whole.m_iWidth, 0);
  Facts(1, 200);
  // Other scanners paint their first visible column white, which lights these rows.
  lens.m_Facts.sorrelOrHarlo = true;
  ASSERT_TRUE(whole.GetCameraPart(0, lens.m_Data[0].m_Pic));
  EXPECT_FALSE(lens.Analyze_Camera(0));
  EXPECT_TRUE(log.Has("LensCorr  Black picture1")) << log.Text();
}

// The left trace bridges a break of r/100 columns in the reference line and no more; the
// right one bridges none and ends where the line breaks off.
TEST_F(LensAnalysisTest, OnlyTheLeftTraceBridgesABreakInTheLine) {
  const int dpi = 200;
  for (const int gap : {dpi / 100, dpi / 100 + 1}) {
    SCOPED_TRACE(gap);
    RulerStripe ruler = OneCamera(dpi, 1600, 30);
    ruler.lineGaps = {{300, 300 + gap}, {1400, 1400 + gap}};
    ASSERT_TRUE(FindIn(ruler, 0));
    const auto centres = Centres(0);
    ASSERT_FALSE(centres.empty());
    if (gap == dpi / 100) {
      EXPECT_NEAR(centres.front(), 30, 0.2) << "measured from the picture's left edge";
    } else {
      EXPECT_GT(centres.front(), 300 - dpi / 100) << "measured from where the trace ended";
    }
    EXPECT_TRUE(log.Text().find("iXrigth = 1399  iYright = 200") != std::string::npos) << log.Text();
  }
}

TEST_F(LensAnalysisTest, MarksAtAWireOrTooCloseToTheVisibleStartAreDropped) {
  const int dpi = 200;
  // A first mark less than R/50 from the first visible pixel (11, behind ten masked ones)
  // is dropped; one at that distance stays.
  for (const double first : {11.0 + dpi / 50 - 1, 11.0 + dpi / 50 + 0.5}) {
    RulerStripe ruler = OneCamera(dpi, 1600, first);
    ruler.cameras[0].maskedLeft = 10;
    ASSERT_TRUE(FindIn(ruler, 0));
    EXPECT_EQ(lens.m_Data[0].m_iFirstVisiblePix, 11);
    const auto centres = Centres(0);
    ASSERT_FALSE(centres.empty());
    if (first < 11 + dpi / 50) {
      EXPECT_NEAR(centres.front(), first + dpi / 2.54, 0.2) << "the first mark is dropped, the next one taken";
    } else {
      EXPECT_NEAR(centres.front(), first, 0.2);
    }
  }
  // A wire one pixel beside a mark of camera B: that mark goes, the next centimetre is
  // found from R/50 further on.
  RulerStripe ruler = NominalRuler(dpi, 2, 1600, 1.0);
  ruler.firstMarkCm = 0.3;
  const double markCm = 0.3 + std::ceil(ruler.cameras[1].originCm + 1.0);
  ruler.wiresCm = {markCm + 0.8 / (dpi / 2.54)};
  ASSERT_TRUE(FindIn(ruler, 1));
  ASSERT_EQ(lens.m_Data[1].m_iStitchWireCount, 1);
  const double wire = lens.m_Data[1].m_iStitchWire[0];
  const double mark = (markCm - ruler.cameras[1].originCm) * dpi / 2.54 - 0.5;
  const auto centres = Centres(1);
  for (double c : centres) EXPECT_GT(std::abs(c - wire), dpi / 100) << c;
  bool next = false;
  for (double c : centres) next = next || std::abs(c - (mark + dpi / 2.54)) < 0.2;
  EXPECT_TRUE(next) << "the mark a centimetre on";
}

// The analysis of a whole picture, verify-only so that nothing is written.
TEST_F(LensAnalysisTest, FactorsOfANominalRulerAreNeutralAndACameraRenderedWideIsCorrected) {
  for (const double wide : {1.0, 1.01}) {
    SCOPED_TRACE(wide);
    RulerStripe ruler = NominalRuler(300, 3, 2400, 1.3);
    ruler.cameras[1].scale = wide;
    CPicture picture;
    ASSERT_TRUE(RenderRulerStripe(ruler, picture));
    Facts(3, 300);
    lens.m_bVerifyOnly = true;
    ASSERT_EQ(lens.AnalyzePic(&picture), 0);
    ASSERT_TRUE(lens.m_bResult);
    EXPECT_EQ(picture.Data(), nullptr) << "the given picture gives its pixels up";
    // Area 0 holds a single line and keeps its neutral factor before the normalisation.
    for (int camera = 0; camera < 3; ++camera)
      for (int a = 1; a < 16; ++a) {
        const int f = lens.m_Data[camera].ptr_iFactor[static_cast<std::size_t>(a)];
        // Every camera measures 1 / scale; all are then scaled to a mean of 1.0.
        const double mean = (2.0 + 1.0 / wide) / 3;
        const double expected = 100000.0 / (camera == 1 ? wide : 1.0) / mean;
        EXPECT_NEAR(f, expected, 200) << "camera " << camera << " area " << a;
      }
  }
}

// Cameras that join without overlap: the centimetres counted across the picture against
// its nominal width.
TEST_F(LensAnalysisTest, TheXFactorCountsTheCentimetresAcrossThePicture) {
  for (const double scale : {1.0, 1.004, 0.995}) {
    SCOPED_TRACE(scale);
    RulerStripe ruler = NominalRuler(300, 3, 2400, 0.0);
    ruler.wiresCm.clear();
    for (std::size_t c = 0; c < ruler.cameras.size(); ++c) {
      ruler.cameras[c].scale = scale;
      ruler.cameras[c].originCm = c * 2400 * 2.54 / 300 / scale;
    }
    CPicture picture;
    ASSERT_TRUE(RenderRulerStripe(ruler, picture));
    Facts(3, 300);
    lens.m_bVerifyOnly = true;
    ASSERT_EQ(lens.AnalyzePic(&picture), 0);
    ASSERT_TRUE(lens.m_bResult);
    EXPECT_NEAR(lens.m_dCmNominal, 3 * 2400 * 2.54 / 300, 1e-9);
    EXPECT_NEAR(lens.m_dXFactor, 1.0 / scale, 0.0005);
  }
}

// A camera with a single mark has no distance to measure: its analysis fails and nothing
// is written, rather than dividing by a count of 0.
TEST_F(LensAnalysisTest, ACameraWithFewerThanTwoMarksFails) {
  RulerStripe ruler = NominalRuler(200, 2, 1600, 1.0);
  ruler.firstMarkCm = 0.3;
  ruler.gapsCm = {{1.0, 100.0}};  // camera A keeps its first mark only; B none
  CPicture picture;
  ASSERT_TRUE(RenderRulerStripe(ruler, picture));
  Facts(2, 200);
  lens.m_bVerifyOnly = true;
  ASSERT_EQ(lens.AnalyzePic(&picture), 0);
  EXPECT_FALSE(lens.m_bResult);
  EXPECT_TRUE(lens.m_Data[0].m_bFailed);
  EXPECT_EQ(lens.m_Data[0].m_iCountCenter, 1);
  EXPECT_TRUE(log.Has("LensCorr fewer than two cm lines found Camera A")) << log.Text();
  EXPECT_EQ(lens.m_dCmMeasured, -1.0) << "the centimetres are not counted";
}

TEST_F(LensAnalysisTest, GapsOfSeveralCentimetresAreFilledEvenly) {
  CLensCorrection_Data& d = lens.m_Data[0];
  ASSERT_TRUE(d.m_Pic.MakePic(254, 2000, 10, PIC_GRAY, 200, 200, 200));  // 100 pixels a centimetre
  d.m_iCountCenter = 3;
  d.ptr_dCenter[0] = 100;
  d.ptr_dCenter[1] = 420;  // 3.2 cm on: two centres go in
  d.ptr_dCenter[2] = 520;
  ASSERT_TRUE(lens.Enforce_CM_Rule(0));
  ASSERT_EQ(d.m_iCountCenter, 5);
  EXPECT_NEAR(d.ptr_dCenter[1], 100 + 320.0 / 3, 1e-9);
  EXPECT_NEAR(d.ptr_dCenter[2], 100 + 2 * 320.0 / 3, 1e-9);
  EXPECT_EQ(d.ptr_dCenter[3], 420);
  EXPECT_EQ(d.ptr_dCenter[4], 520);
  // A full table takes nothing more: 95 centres, one gap.
  d.m_iCountCenter = 95;
  for (int i = 0; i < 95; ++i) d.ptr_dCenter[static_cast<std::size_t>(i)] = 10 + 100.0 * i + (i >= 50 ? 300 : 0);
  ASSERT_TRUE(lens.Enforce_CM_Rule(0));
  EXPECT_EQ(d.m_iCountCenter, 95);
}

TEST_F(LensAnalysisTest, AnAreaWithoutAMarkTakesTheFactorBeforeIt) {
  lens.m_Facts.cis = true;
  CLensCorrection_Data& d = lens.m_Data[0];
  ASSERT_TRUE(d.m_Pic.MakePic(254, 1600, 10, PIC_GRAY, 200, 200, 200));  // 100 pixels a cm, areas of 100
  // Marks 98 pixels apart (2 % close) from column 52 on, none in areas 5 to 7.
  std::vector<double> marks;
  for (double x = 52; x < 1600; x += 98)
    if (x < 500 || x >= 800) marks.push_back(x);
  d.m_iCountCenter = static_cast<int>(marks.size());
  std::copy(marks.begin(), marks.end(), d.ptr_dCenter.begin());
  lens.m_iCurrentCamera = 0;
  ASSERT_TRUE(lens.CalculateCorrection(0));
  EXPECT_EQ(d.ptr_iFactor[0], 100000) << "one line in the first area measures nothing";
  EXPECT_EQ(d.ptr_iFactor[1], static_cast<int>(100.0 * 1 / 98 * 100000));
  // Areas 5 to 7 hold no centre: they keep the factor of area 4; area 8 measures across them.
  for (int a : {5, 6, 7}) EXPECT_EQ(d.ptr_iFactor[static_cast<std::size_t>(a)], d.ptr_iFactor[4]) << a;
  EXPECT_EQ(d.ptr_iFactor[8], static_cast<int>(100.0 * 1 / (836 - 444) * 100000));
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(d.ptr_iStartPixel[static_cast<std::size_t>(i)], 100 * i) << i;
  // A first mark past the first area fails the camera.
  for (int i = 0; i < d.m_iCountCenter; ++i) d.ptr_dCenter[static_cast<std::size_t>(i)] += 50;
  EXPECT_FALSE(lens.CalculateCorrection(0));
}

TEST_F(LensAnalysisTest, ShadingCorrectionZeroesColumnsWithoutWhiteAndClipsTheRest) {
  ASSERT_TRUE(lens.m_Pic.MakePic(100, 4, 2, PIC_GRAY, 100, 100, 100));
  const unsigned char white[4] = {0, 50, 200, 100};
  const unsigned char black[4] = {10, 0xF6, 10, 250};  // 0xF6: -10 signed, 246 unsigned
  ASSERT_TRUE(lens.CorrectGrayPicture_32_32(100.0, 1.0, black, white));
  const std::uint8_t* p = lens.m_Pic.Data();
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 220);  // 100 x (100 + 10) / 50
  EXPECT_EQ(p[2], 45);   // 100 x 90 / 200
  EXPECT_EQ(p[3], 106);  // 100 x (100 + 6) / 100
  ASSERT_TRUE(lens.m_Pic.MakePic(100, 4, 2, PIC_GRAY, 100, 100, 100));
  ASSERT_TRUE(lens.CorrectGrayPicture_0_64(100.0, 1.0, black, white));
  EXPECT_EQ(lens.m_Pic.Data()[1], 0) << "below 0";
  EXPECT_EQ(lens.m_Pic.Data()[3], 0);
}

TEST_F(LensAnalysisTest, DefaultValuesComeFromCameraAAndNeedItsPixels) {
  lens.SetDefaultValues();  // no picture: nothing happens
  EXPECT_EQ(lens.m_Data[2].ptr_iFactor[3], 100000);
  ASSERT_TRUE(lens.m_Pic.MakePic(100, 1000, 2, PIC_GRAY, 0, 0, 0));
  lens.m_Pic.SetPixCamera(0, 1000);
  lens.SetDefaultValues();
  EXPECT_EQ(lens.m_Data[2].ptr_iFactor[3], 10000);
  EXPECT_EQ(lens.m_Data[2].ptr_iStartPixel[3], 188);  // 187 made even
}

}  // namespace
