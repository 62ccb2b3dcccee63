#pragma once

// The engine's shared vocabulary: calculation stage ids, per-stage enable values,
// calculation modes, output and segment types and the special-flash data types. The
// model configuration, the emulation and the pipeline use the same values. The memory
// mode and tAction live in runtime/memory_and_gap_modes.h, beside the log that writes
// them; the area types and the odd/even order with the model configuration that answers
// them.

#include "access/models/model_types.h"
#include "runtime/memory_and_gap_modes.h"

// Calculation stage ids. Ids 0 to 23 index every per-stage list (add lists, enable lists,
// a model's applicable calculations); the negative ids mark the chain's fixed stages.
enum eCalc : int {
  eML = -4,    // make lines, the first stage
  eMB = -3,    // make buffers, the last stage
  eWRI = -2,   // stage writer
  eNoCalc = -1,
  eCD = 0,     // camera delay
  eOE = 1,     // odd/even order
  eBCO = 2,    // black correction
  eLGO = 3,    // line gain/offset
  ePGO = 4,    // pixel gain/offset
  eCM = 5,     // colour matching
  eDNS = 6,    // denoise
  eLD = 7,     // line delay
  eIPOE = 8,   // odd/even interpolation
  eDWNS = 9,   // down-scaling
  eLIN = 10,   // linearity
  eSSTC = 11,  // add pixels
  eGM = 12,    // gray matching
  eCFC = 13,   // chroma filter
  eSCA1 = 14,  // first scaling
  eTiff = 15,  // stage writer (48-bit TIFF)
  eCSC = 16,   // colour-space conversion
  eC2G = 17,   // RGB to gray
  eGAM = 18,   // gamma
  eLA = 19,    // live alignment
  eOVLP = 20,  // overlap removal
  eST = 21,    // stitching
  eSCA2 = 22,  // second scaling
  ePERF = 23,  // performance test
  // Requests to the chain builder for a stage writer at the start / end of the chain.
  eWriterAtStart = 25,
  eWriterAtEnd = 26,
};

// Entries of every per-stage list, one per stage id 0 to 23.
constexpr int NR_CALCULATIONS = 24;

// Per-stage enable values of the engine's permanent and volatile lists.
enum eEnableCalc : int {
  eLV = 0,
  eFE = 1,
  eKS = 2,
  eFD = 3,
  eCP = 4,
  eNA = 5,
};

enum eCalcMode : int {
  eCalcNormal = 0,
  eCalcSSE2 = 1,
  eCalcSSE41 = 2,
};

enum eOutputType : int {
  eStitched = 0,
  eUnstitched = 1,
  eRealPixels = 2,
  eTotalPixels = 3,
};

// Colour support of a scanner; 2 is not a valid value.
enum eModeSupport : int {
  eGrayOnly = 0,
  eGrayAndColor = 1,
  eColorOnly = 3,
};

enum eSegmentPart : int {
  eRef = 0,
  eDummyStart = 1,
  eDummyEnd = 2,
};

// Calibration data sets kept in the scanner's special flash and in raw files.
enum eDataType : int {
  eLPF = 0,   // light profiles
  eRest = 1,  // the rest of the camera calibration
  eSF = 2,    // scaling factors
  eFSLP = 3,  // patch distances and centre offset
  eAll = 4,   // eLPF, eRest and eSF together
  eHeaders = 15,
  eAllInclHeaders = 16,
};

// What changed, as the scanner data and the emulation tell the set-up manager.
enum eNotification : int {
  eCSCMatrix = 1,
  eAreas = 2,
  eMode = 3,
  eRandomStitchLimits = 4,
  eCameraCoarseDelay = 5,
  eCameraFineDelay = 6,
  eStitchValues = 7,
  eLinearityPoints = 8,
  eDummyPatchRef = 9,
};

enum eSide : int {
  eLeft = 0,
  eRight = 1,
};

// Padding kinds of a line; 0 is the scanner's line padding (bytes to whose multiple a
// line is padded). Nothing sets kind 1.
enum ePaddingType : int {
  eScanLinePadding = 0,
  ePaddingType1 = 1,
};
constexpr int NR_PADDING_TYPES = 2;

// Colour spaces of the colour-space-conversion matrices; 255 stands for none (unity).
enum eColorSpace : int {
  eNTSC = 0,
  esRGB = 1,
  eNoColorSpace = 255,
};
constexpr int NR_COLOR_SPACES = 2;

enum eColorsPerPixel : int {
  eOneColor = 1,
  eThreeColors = 3,
};

// Line gain/offset type: 1 dummy patches, 2 K-plates, 3 patch pre-lines.
enum eLGOType : int {
  eLGO_None = 0,
  eLGO_DummyPatches = 1,
  eLGO_KPlates = 2,
  eLGO_PatchPreLines = 3,
};

// Scanner type; it selects the sensor's X correction factor (EHA).
enum eScannerType : int {
  eScannerTypeNone = 0,
  eScannerType1 = 1,
  eScannerType2 = 2,
  eScannerType3 = 3,
};

// The two ends of a camera line (lost pixels) or of the chain (1: its output end).
enum eEnds : int {
  eFirstEnd = 0,
  eLastEnd = 1,
};
constexpr int NR_ENDS = 2;
