/*
 * Both functions are stateless lookups on the family number; a number without a case of its own
 * counts as a sheet-fed CIS with shared colour gains.
 */
#include "testing/calibration_scanner_model_cis.h"

namespace qx::testing {
namespace {

constexpr int kSheetFedCis = 7;
constexpr int kFlatBedCis = 8;
constexpr int kFlatBedFamily = 18;
constexpr int kMiravo24Family = 15, kMiravo36Family = 16;

}  // namespace

int ModelCisScannerType(int family) {
  if (family >= 28 && family <= 30) return 0;
  return family == kFlatBedFamily ? kFlatBedCis : kSheetFedCis;
}

CalibrationOpticsModel::FrontEndWords ModelCisFrontEndWords(int family) {
  CalibrationOpticsModel::FrontEndWords words;
  words.gainPerWord = 1.0 / 128.0;
  words.gainAtZero = 0.5;
  words.offsetPerWord = 0.5;
  // Code 120 gives 60 - 43 = 17, which passes the floor of 18 only with the truth's offset added.
  words.offsetAtZero = -43.0;
  words.redDrivesColour = true;
  words.colourGains = family == kMiravo24Family || family == kMiravo36Family;
  return words;
}

}  // namespace qx::testing
