#include "testing/calibration_scanner_model_cis.h"

#include <algorithm>
#include <cmath>

namespace qx::testing {
namespace {

constexpr int kSheetFedCis = 7;
constexpr int kFlatBedCis = 8;
constexpr int kFlatBedFamily = 18;
constexpr double kCm = 1.0 / 2.54;
constexpr double kMarkWidthInch = 0.3 / 25.4;
constexpr double kMarkLengthInch = 0.06;
constexpr double kMarkAboveLineInch = 0.2;
constexpr double kFirstMarkInch = 0.5 * kCm;

}  // namespace

int ModelCisScannerType(int family) {
  if (family >= 28 && family <= 30) return 0;
  return family == kFlatBedFamily ? kFlatBedCis : kSheetFedCis;
}

CalibrationOpticsModel::FrontEndWords ModelCisFrontEndWords() {
  CalibrationOpticsModel::FrontEndWords words;
  words.gainPerWord = 1.0 / 128.0;
  words.gainAtZero = 0.5;
  words.offsetPerWord = 0.5;
  words.offsetAtZero = -43.0;
  words.redDrivesColour = true;
  return words;
}

ModelCisRuler ModelCisRuler::For(int family) {
  ModelCisRuler ruler;
  if (ModelCisScannerType(family) == 0) return ruler;
  const ModelMechanicalMarks marks = ModelMechanicalMarks::For(family);
  if (!marks.Has()) return ruler;
  const double centre = marks.lineTop - kMarkAboveLineInch;
  ruler.markTop = centre - kMarkLengthInch / 2;
  ruler.markBottom = centre + kMarkLengthInch / 2;
  ruler.lineTop = marks.lineTop;
  ruler.lineBottom = marks.lineTop + marks.lineHeight;
  return ruler;
}

double ModelCisRuler::Darken(double r, double black, double xInch, double yInch, double pixelInch) const {
  if (r < black) return r;
  if (yInch >= lineTop && yInch < lineBottom) return black;
  if (yInch < markTop || yInch >= markBottom) return r;
  // The mark nearest the pixel, and how much of the pixel's width it covers.
  const double k = std::round((xInch - kFirstMarkInch) / kCm);
  if (k < 0) return r;
  const double centre = kFirstMarkInch + k * kCm;
  const double left = std::max(xInch - pixelInch / 2, centre - kMarkWidthInch / 2);
  const double right = std::min(xInch + pixelInch / 2, centre + kMarkWidthInch / 2);
  const double cover = right > left ? (right - left) / pixelInch : 0.0;
  return r + (black - r) * cover;
}

}  // namespace qx::testing
