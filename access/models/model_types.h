#pragma once

// Records and enumerations of the scanner model configuration: the sensor description
// that the model classes hand to the engine and the emulation. All pixel positions are
// pixel numbers from 0 within one camera line.

#include <cstdint>

// The areas of a camera line. The engine indexes every per-area table by this value and
// logs the short texts "IM", "DB R", "DW R", "DW L", "KP L", "KP R" and "CCD BL".
enum eAreaType : int {
  eUndefinedArea = -1,
  eIM = 0,      // image
  eDB_R = 1,    // black dummy patch, right
  eDW_R = 2,    // white dummy patch, right
  eDW_L = 3,    // white dummy patch, left
  eKP_L = 4,    // K-plate, left
  eKP_R = 5,    // K-plate, right
  eCCD_BL = 6,  // CCD black pixels
};
constexpr int NR_AREA_TYPES = 7;

enum eScanMode : int {
  eGrayTone = 0,
  eColorTone = 1,
};

// Order in which the sensor delivers odd and even pixels.
enum eOddEvenPixels : int {
  eOE_Undefined = -1,
  eOE_None = 0,
  eOE_PerCamera = 1,   // blocks of a given number of pixels per camera
  eOE_PerSegment = 2,
};

// Layout version of the calibration records in the scanner's special flash; each
// version appends records to some data sets.
enum eSFVersion : int {
  eSFVersion0 = 0,
  eSFVersion1 = 1,
  eSFVersion2 = 2,
  eSFVersion3 = 3,
  eSFVersion4 = 4,
  eSFVersion5 = 5,
};

// One readout segment of a camera; SgTotalPixels = Ref + DummyStart + ImagePixels + DummyEnd.
struct tSegment {
  std::int32_t SgTotalPixels;
  std::int32_t Ref;  // reference pixels
  std::int32_t DummyStart;
  std::int32_t ImagePixels;
  std::int32_t DummyEnd;
};

struct tCameraLayout {
  std::int32_t NrDummyStartPixels;
  std::int32_t NrDummyEndPixels;
  std::int32_t NrRealPixels;
  std::int32_t NrTotalPixels;
};

// One run of pixels.
struct tPixelRange {
  std::int32_t First;
  std::int32_t Count;
};

// Parameters of the filter and interpolation stages. Packed: the engine's scanner data
// takes the record as one block.
struct __attribute__((packed)) tFilterPars {
  double dFilterValue;
  std::int32_t iCFCCorrectionDepth;
  std::int32_t iFilterLines;  // the shared-memory estimate reserves these plus 20 lines
  std::int32_t iOddEvenInterpolationMethod;
  double dDefaultEvenInterpolationFactor;  // <= 0: none
  double dDefaultOddInterpolationFactor;   // <= 0: none
  bool bNoKplateCorrection;
  bool bLineGainOffsetOption;
  char szSerialNumber[13];
};
