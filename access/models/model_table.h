#pragma once

// The values each model class sets in its constructor, as data (model_table.cpp): its
// identity and camera values, its switches, its calculation stages and filter
// parameters, and its stitch areas. Adding a model is adding a key and its rows.

#include <cstddef>
#include <cstdint>
#include <span>

#include "access/models/model_types.h"
#include "access/models/sensor_geometry.h"

class CConfMgr;

enum class eModel : int {
  CIS,
  CCD,
  Corvane,
  Pardo,
  Pardo24,
  Nadro24,
  Miravo24,
  Pardo44,
  Nadro44,
  Lumiro,
  Lumiro_VAD,
  Unimar,
  Miravo36,
  Lumiro_VAD2,
  CIS_Testjig,
  Lumiro_VAD21,
  Lumiro_VAD31,
  Lumiro_VAD3,
  Vintra,
  Bilume,
  Bilume24,
  Bilume36,
  Bilume44,
  Dellum,
  Kowel,
  Kowel24,
  Kowel36,
  Kowel44,
  Quarro,
  Quarro24,
  Quarro36,
  Quarro44,
  Sorrel,
  Sorrel42,
  Tarsin60,
  oTarn,
  Harlo,
  Harlo36,
  Harlo42,
  Harlo60,
  Vessin42,
  Vessin1,
  Miravo,
  Count
};
constexpr int NR_MODELS = static_cast<int>(eModel::Count);

// The row of a model in every per-model table; throws std::out_of_range for a value that
// is no model.
std::size_t ModelIndex(eModel model);

// Whether a per-model table holds one row per model, in the order of eModel.
template <typename Row, std::size_t N>
constexpr bool InModelOrder(const Row (&rows)[N]) {
  if (N != static_cast<std::size_t>(NR_MODELS)) {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].model != static_cast<eModel>(i)) {
      return false;
    }
  }
  return true;
}

// Identity and camera values; the widths are both the physical and the maximum scan
// width, in inches.
struct tModelIdentity {
  eModel model;
  const char* familyName;
  int simType;  // model number
  int nrCam;
  int binningModes;
  int opticalDpi;
  int pixelsPerCamera;
  double widths;
  double bytesPerSample;
  int autoConfigByte127;
};

struct tModelSwitches {
  eModel model;
  int configurationShift;
  int coarseDelay_100mm;
  int centerOffset;
  int nrSegments;
  int nrSubSegments;
  bool hasMissingGapPixels;
  bool supportsSpecialFlash;
  unsigned areas;         // bit per eAreaType
  int lgoType;
  int scannerType;
  double thickStitch_mm;  // 0: thick media not supported
  int gammaSlopeLimit;
  double unstitchedFactor;
  bool independentDpiXY;
  bool supportsKeepAlive;
  int ehaOrAleSupport;
  bool is600dpiAlways8bits;
  bool is1200dpiAlways16bits;
  bool oddEvenPaddingRightToLeft;
};

// Calculation stages (bit per stage id) and the filter parameters that differ from the
// record's defaults.
struct tModelStages {
  eModel model;
  std::uint32_t stages;
  double filterValue;
  int oddEvenInterpolationMethod;
  double evenInterpolationFactor;
  double oddInterpolationFactor;
  bool noKplateCorrection;
  bool lineGainOffsetOption;
};

struct tModelStitchAreas {
  eModel model;
  std::span<const tDpiValue> stitchAreas;  // empty: -1 for every resolution
};

const tModelIdentity& ModelIdentity(eModel model);
const tModelSwitches& ModelSwitches(eModel model);
const tModelStages& ModelStages(eModel model);
std::span<const tDpiValue> ModelStitchAreas(eModel model);

// How model identification and the simulation choose a class: the family codes (byte 128
// of inquiry page 0xC1) and the simulated-scanner value that create it.
struct tModelSelection {
  eModel model;
  int familyCodes[2];  // -1: unused
  int simulateValue;   // -1: not simulated
  CConfMgr* (*create)();
};
std::span<const tModelSelection> ModelSelections();
