// Identification of the calibration sheet lying in the scanner, before a PC-aided basic
// calibration: a window of the sheet is scanned, the start of its black area found, the
// printed bar field located by its thick top line and four corners, its cells measured
// into the bar-code decoder, and the white and black references the bar code carries
// (CIE L*a*b*) turned into the RGB levels and targets the basic calibration works with.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

// Either of these two codes ends the identification, and the caller gets it unchanged.
constexpr int kScanPaused = 0x3A84;
constexpr int kScanPausedEnd = 0x3A85;
// The end of the page (read past the end, or the beginning, of the medium) is how a scan
// of a sheet shorter than the window ends; the scan counts it as success.
constexpr int kEndOfMedium = 0x3B09;
constexpr int kBeginningOfMedium = 0x3B0A;
// Taken off each black target under the conditions in TakeReferences; kLowestBlack then keeps the
// result above 0.
constexpr double kBlackOffset = 6.5;
constexpr double kLowestBlack = 0.1;

// Native colour of the scanners that take the bar code's NTSC references through a
// matrix of their own: row i gives output channel i from R, G, B.
constexpr double kNativeFamily9[9] = {0.8378, 0.0483, 0.114, -0.0323, 0.8288, 0.2036, 0.0395, 0.1245, 0.836};
// The rows of both matrices sum to about 1, so a neutral gray keeps its level and only coloured
// values shift.
constexpr double kNativeOlder[9] = {0.951897907, -0.055380097, 0.103482177, 0.1105645,   0.679299496,
                                    0.210136043, 0.004416838,  0.243943382, 0.751639738};

// An area outside the picture reads -1, which counts as white.
int Intensity(const CPicture& picture, int x, int y, int w, int h) {
  const int v = picture.GetIntensityAt(x, y, w, h);
  return v < 0 ? 255 : v;
}

// Unknown types give a null pointer, which the caller must test before logging.
const char* SheetName(int type) {
  switch (type) {
    case ORM_CALIBRATION_SHEET_UNDEFINED: return "ORM_CALIBRATION_SHEET_UNDEFINED";
    case ORM_CALIBRATION_SHEET_WHITE: return "ORM_CALIBRATION_SHEET_WHITE";
    case ORM_CALIBRATION_SHEET_2001: return "ORM_CALIBRATION_SHEET_2001";
    case ORM_CALIBRATION_SHEET_MANUAL: return "ORM_CALIBRATION_SHEET_MANUAL";
    default: return nullptr;
  }
}

}  // namespace

int CPCAidedBasicCalibration::IdentifySheet(PCABC_SheetType& type) { return IdentifySheet_New(type); }

// The name is appended without a separator, so m_szProgramPath has to end with one.
void CPCAidedBasicCalibration::SaveSheetPicture(const char* name) {
  const std::string path = std::string(m_szProgramPath) + name;
  SaveAsTiff(path.c_str());
}

// Loads the paper, scans the window, and hands the picture to FindStartOfBlackArea,
// DetermineGrayPivot and SearchBarLines in that order. A result of 0 does not mean that a bar code
// was read: once the scan has passed its checks the type is set to the 2001 sheet in any case.
// Whether the references were taken over shows in m_bSheetState, with index 0 for white and 1 for
// black.
int CPCAidedBasicCalibration::IdentifySheet_New(PCABC_SheetType& type) {
  CScanner& scanner = *m_ptrScanner;
  ShowTheText("Identify Sheet");
  m_bKeepAreaBuffers = true;
  m_bSheetState[4] = false;
  m_iGrayPivot = 100;
  if (scanner.GetPaperStatus() == 0) return kSheetNoPaper;

  const bool noPaperHandling = scanner.m_bNoPaperHandling;
  // Switched off only while the sheet is loaded and then put back, so the caller's setting
  // survives.
  scanner.m_bNoPaperHandling = false;
  scanner.LoadPaper();
  m_clock.SleepMs(200);
  scanner.PaperReady(90, false);
  scanner.m_bNoPaperHandling = noPaperHandling;

  // The page value is in 1/1200 inch. A value of 43200 gives 36 inches, so the 8 inch window
  // starts at 28 and ends at the far edge.
  const double scanWidth = scanner.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  double x = scanWidth - 8.0, width = 8.0;
  const double height = m_bSheetOption2 ? 8.25 : 16.0;
  double y = scanner.IsFlatBedScanner() ? 1.5 : 1.0;
  const bool miravo = scanner.IsMiravoScanner();
  const int resolution = miravo ? 300 : 200;
  const ScanModeType mode = miravo ? kScanModeColor : kScanModeGray;
  if (scanner.IsCISScanner()) {
    // A valid sheet layout tells where the bar code begins; otherwise the window starts half an
    // inch down.
    y = m_SheetLayout.m_BarCode.m_bValid ? m_SheetLayout.m_BarCode.m_dY : 0.5;
    if (scanner.GetCameraCount() == 6 && scanner.GetSoftwareScannerFamily() == 0) {
      const double camera = scanWidth / 6;
      // The window moves to the fifth of the six cameras. With 36 inches a camera covers 6, so it
      // starts at 24.
      x = 4 * camera;
      width = scanner.m_InquiryPages.GetUInt8(0xC0, 0x41, 0) == 'p' ? 7.0 : camera;
    }
  }
  m_iSheetStartMs = m_clock.NowMs();

  // Read before the reset so that the new picture is allocated with the same kind of data.
  const PICTURE_DATA kind = m_Pic.m_PicData;
  m_Pic.ResetVariables();
  if (!m_Pic.Allocate(width, height, resolution, kind)) return kSheetNoPicture;
  std::snprintf(m_szMessage, sizeof m_szMessage, "------------------->Sheet Identification m_Pic.m_iLength = %d",
                m_Pic.m_iLength);
  Log_Msg(m_szMessage, false);
  // Rows the scan does not reach, as with a sheet shorter than the window, stay 0 and count as
  // black.
  std::memset(m_Pic.Data(), 0, static_cast<std::size_t>(m_Pic.m_iLength));
  m_bKeepAreaBuffers = true;
  m_iScanWindowSelect = 2;
  m_iScanWindowParameter = 100;
  if (scanner.m_InquiryPages.GetFlag(0xC1, 124, 0, false)) {
    const bool flags[5] = {false, true, true, false, false};
    scanner.EnableCalculations(flags);
  }

  // This holds the top of the window in inches. FindStartOfBlackArea adds the distance it finds
  // within the picture.
  m_dBlackAreaStartPixels = y;
  // The scan object is made once and reused, while its picture and scanner are set before each
  // scan.
  if (!m_pScan) m_pScan = std::make_unique<CScan>(m_clock);
  m_pScan->m_ptrPic = &m_Pic;
  m_pScan->m_pScanner = &scanner;
  m_pScan->Scan(x, y, width, height, resolution, mode, READ_SCAN_WHOLE, 255, 0, 50, 0, 1.0, false, false, -1);
  if (m_Pic.IsColor()) m_Pic.MakeGrayFromRGB(1);
  if (scanner.IsSorrelOrHarlo()) m_Pic.Adjust(214, 5, 5, true, -1);

  // The outcome of the scan is taken from the scanner's last sense code, not from the call itself.
  int sense = scanner.GetLastAsc();
  if (sense == kEndOfMedium || sense == kBeginningOfMedium) sense = 0;
  if (sense == kScanPaused || sense == kScanPausedEnd) return sense;
  m_iScanWindowSelect = 2;
  m_bKeepAreaBuffers = false;
  m_ucBWWindowParameter = 0;
  if (m_Pic.IsColor()) {
    if (m_bSaveLightProfileFiles) SaveSheetPicture("BarLines_RGB.tif");
    m_Pic.MakeGrayFromRGB(1);
  }
  std::snprintf(m_szMessage, sizeof m_szMessage, "Identyfy sheet: Camera Pixels: %d %d %d %d %d %d %d %d",
                m_Pic.PixCamera(0), m_Pic.PixCamera(1), m_Pic.PixCamera(2), m_Pic.PixCamera(3), m_Pic.PixCamera(4),
                m_Pic.PixCamera(5), m_Pic.PixCamera(6), m_Pic.PixCamera(7));
  Log_Msg(m_szMessage, false);
  if (sense != 0) return sense;
  bool pixels = false;
  for (int camera = 0; camera < 8; ++camera) pixels = pixels || m_Pic.PixCamera(camera) > 0;
  // A scan that reports no error but has no pixels from any of the eight cameras is still
  // unusable.
  if (!pixels) return kSheetNoCameraPixels;

  m_Pic.CalculateWidth();
  m_Pic.CalculateHeight();
  // The result is not tested, as the bar code can be found without the black area.
  FindStartOfBlackArea();
  Log_Msg("ORM_CALIBRATION_SHEET_2001::No check for 13 inch hight", false);
  type = ORM_CALIBRATION_SHEET_2001;
  m_iSheetType = ORM_CALIBRATION_SHEET_2001;
  // Kept beside the program, never at a fixed name in the shared temporary folder.
  if (m_bSaveLightProfileFiles) SaveSheetPicture("BarLines.tif");
  // Replaces the pivot that FindStartOfBlackArea set from the middle of the picture; the bar
  // search works with one from the whole picture.
  DetermineGrayPivot();
  // With a pivot of 0 no area could be darker than it, so a search would find nothing.
  if (m_iGrayPivot == 0) return 0;
  return SearchBarLines(type);
}

// Goes through columns a tenth of an inch apart and down the upper half of each, looking for a
// light area with the thick line below it. The first line whose four corners are found decides the
// result: its cells either decode and give the references, or the references stay as they were.
// Each way out returns 0 and sets m_bSheetState[4].
int CPCAidedBasicCalibration::SearchBarLines(PCABC_SheetType& type) {
  m_bSheetState[0] = false;
  m_bSheetState[1] = false;
  // Kept so that a failed corner search can be followed by another try on the unchanged picture.
  CPicture copy;
  copy.MakeCopy(m_Pic);
  const int r = m_Pic.m_iResolution;
  // At least 1, or the column loop would not advance at resolutions below 10.
  const int stepX = r / 10 > 0 ? r / 10 : 1;
  const int width = m_Pic.m_iWidth, height = m_Pic.m_iHeight;
  const int pivot = m_iGrayPivot;
  for (int x = 0; x < width; x += stepX) {
    int y = 0;
    while (true) {
      int intensity = 0;
      // Moves down over dark areas until a light one is met. Each pass adds 10 rows, which also
      // makes the outer loop end.
      do {
        intensity = Intensity(m_Pic, x, y, 50, 10);
        y += 10;
      } while (y < height / 2 && intensity < pivot);
      int row1 = 0, row2 = 0;
      double thickness = 0.0;
      // The line must show in two columns a tenth of an inch apart, which rules out a speck. It
      // must also be thicker than r / 10: more than 20 pixels at 200 dpi, about 2.5 mm.
      const bool line = m_Pic.FindHorizontalLineAtPixelColumn(x, y, r / 2, pivot, row1, true) &&
                        m_Pic.FindHorizontalLineAtPixelColumn(x + r / 10, y, r / 2, pivot, row2, true) &&
                        m_Pic.FindWidthOfHorizontalLine(x, row2 - 10, row2 + r / 2, static_cast<std::uint8_t>(pivot),
                                                        thickness) &&
                        thickness > r / 10;
      if (!line) {
        // No line here: the search goes on further down the same column until half the height is
        // reached.
        if (y < height / 2) continue;
        break;
      }
      Log_Msg("2.5 mm line found", false);
      int xs[4] = {}, ys[4] = {};
      if (!FindBarLinesCorner(x, row1, pivot, xs, ys)) {
        Log_Msg(":::::::::Start of barlines found but not whole.", false);
        m_bSheetState[4] = false;
        m_Pic.MakeCopy(copy);
        break;
      }
      // The references are taken only from a bar code that decoded: cells read from
      // something else carry no levels.
      if (!ReadBarLines(xs, ys)) {
        Log_Msg("Bar code not read: white and black references unchanged", false);
        type = ORM_CALIBRATION_SHEET_2001;
        m_iSheetType = ORM_CALIBRATION_SHEET_2001;
        m_bSheetState[4] = true;
        m_Pic.ResetVariables();
        return 0;
      }
      TakeReferences(type);
      return 0;
    }
  }
  // No column led to a complete bar field. The picture is dropped, and both reference states
  // remain false.
  m_Pic.ResetVariables();
  m_bSheetState[4] = true;
  return 0;
}

// Converts one Lab reference into a target. A single channel outside 0 to 255 replaces all three
// with the fallback, so a target never mixes the two sources; a value that is not a number fails
// the test as well. The target is written in both cases, and the return value tells which one
// applied. The format must take three floating-point values.
bool CPCAidedBasicCalibration::LabToTarget(const double* lab, const double* fallback, double* target, const char* format) {
  const TypeLab in{lab[0], lab[1], lab[2]};
  TypefRGB rgb{};
  Lab2RGB(&in, &rgb, 255.0, false, false);
  double out[3] = {rgb.R, rgb.G, rgb.B};
  bool inside = true;
  for (double v : out) inside = inside && v >= 0.0 && v <= 255.0;
  if (!inside) {
    Log_Msg("Warning : An error has arisen  while converting Lab to RGB.\nUsing default values. (2)", false);
    for (int i = 0; i < 3; ++i) out[i] = fallback[i];
  }
  for (int i = 0; i < 3; ++i) target[i] = out[i];
  Log_Msg_Format(false, format, target[0], target[1], target[2]);
  return inside;
}

// Must follow a successful ReadBarLines, since it takes what the decoder then holds. The order
// matters: the native conversion has to come before the targets are copied into the levels, and
// the black offset before the black levels are set.
void CPCAidedBasicCalibration::TakeReferences(PCABC_SheetType& type) {
  CScanner& scanner = *m_ptrScanner;
  const int version = m_BarCode.GetVersion();
  const unsigned flags = m_BarCode.GetFeatureFlags();
  Log_Msg_Int("Barcode Version", version);
  Log_Msg_Txt("Barcode Thin Sheet", version > 4 && (flags & 0x08) != 0 ? "TRUE" : "FALSE");
  const double* white = m_BarCode.GetWhiteLab();
  const double* black = m_BarCode.GetBlackLab();
  Log_Msg_Format(false, "Barcode Lab White %3.2f %3.2f %3.2f", white[0], white[1], white[2]);
  Log_Msg_Format(false, "Barcode Lab Black %3.2f %3.2f %3.2f", black[0], black[1], black[2]);
  // Fields depend on version and flag together. Version 6 with flags 0x30 logs the sheet ID but no
  // batch, which needs version 7.
  if (version > 5) {
    if ((flags & 0x10) != 0) {
      Log_Msg_Int("Sheet ID Sec.", static_cast<int>(m_BarCode.GetUniqueCode()));
      Log_Msg_Int("Sheet ID No", m_BarCode.GetUniqueSequence());
    }
    if (version > 6 && (flags & 0x20) != 0) Log_Msg_Txt("Batch", m_BarCode.GetBatchCode().c_str());
  }
  // Same name as the picture saved before the search, but this one shows the ticks and cell marks
  // that ReadBarLines painted. It must be saved before the reset below.
  if (m_bSaveLightProfileFiles) SaveSheetPicture("BarLines.tif");
  type = ORM_CALIBRATION_SHEET_2001;
  m_iSheetType = ORM_CALIBRATION_SHEET_2001;
  m_bSheetState[4] = true;
  m_Pic.ResetVariables();

  // Each state records whether the bar code's own value was used (true) or the sheet's default
  // level (false).
  m_bSheetState[0] = LabToTarget(white, m_dWhiteLevelSheet, m_dWhiteTarget, "Barcode RGB White %3.2f %3.2f %3.2f");
  m_bSheetState[1] = LabToTarget(black, m_dBlackLevelSheet, m_dBlackTarget, "Barcode RGB Black %3.2f %3.2f %3.2f");
  if (!m_bSheetOption1) {
    Log_Msg("No Native Color Conversion", false);
  } else {
    Log_Msg("Use Native Color", false);
    // Both targets are converted in place, so the levels copied from them below are native too.
    for (auto [target, label] : {std::pair{m_dWhiteTarget, "Native Color Correction: White: %6.2f %6.2f %6.2f"},
                                 {m_dBlackTarget, "Native Color Correction: Black: %6.2f %6.2f %6.2f"}}) {
      TypefRGB colour{target[0], target[1], target[2]};
      NTSCToNativeRGB(0, &colour);
      target[0] = colour.R;
      target[1] = colour.G;
      target[2] = colour.B;
      Log_Msg_Format(false, label, target[0], target[1], target[2]);
    }
  }
  m_dWhiteLevel[0] = m_dWhiteTarget[0];
  m_dWhiteLevel[1] = m_dWhiteTarget[1];
  m_dWhiteLevel[2] = m_dWhiteTarget[2];
  // The fourth level has no reference of its own and repeats green; black does the same below.
  m_dWhiteLevel[3] = m_dWhiteTarget[1];
  const bool olderWithOwnOffset =
      scanner.m_InquiryPages.GetInt32(0xC1, 78, 0) != 0 && scanner.GetGeneration() <= 8;
  // A scanner up to generation 8 with a non-zero page value keeps its black target as it is.
  if (m_bSheetState[2] && !olderWithOwnOffset) {
    Log_Msg_Double("OffsetOffset", kBlackOffset);
    for (double& v : m_dBlackTarget) {
      // A target of 20 becomes 13.5, while 4 would become -2.5 and is raised to 0.1. The target
      // itself changes, so it stays equal to the black level.
      v -= kBlackOffset;
      if (v < kLowestBlack) v = kLowestBlack;
    }
  }
  m_dBlackLevel[0] = m_dBlackTarget[0];
  m_dBlackLevel[1] = m_dBlackTarget[1];
  m_dBlackLevel[2] = m_dBlackTarget[2];
  m_dBlackLevel[3] = m_dBlackTarget[1];
  Log_Msg_Format(false,
                 "PC Basic Cal Offset Calculating using White(%3.2f,%3.2f,%3.2f(%3.2f)) Black(%3.2f,%3.2f,%3.2f(%3.2f))",
                 m_dWhiteLevel[0], m_dWhiteLevel[1], m_dWhiteLevel[2], m_dWhiteLevel[3], m_dBlackLevel[0],
                 m_dBlackLevel[1], m_dBlackLevel[2], m_dBlackLevel[3]);
}

// Follows the middle of the picture down from 8 inches below its top and takes the first dark
// stretch longer than 2 inches. On failure the start keeps its old value, but the gray pivot may
// already have changed.
bool CPCAidedBasicCalibration::FindStartOfBlackArea() {
  Log_Msg("FindStartOfBlackArea", false);
  m_Pic.CalculateHeight();
  const int r = m_Pic.m_iResolution;
  // Without a resolution no stretch can be measured in inches.
  if (m_Pic.m_iHeight < 200 || r < 1) return false;
  const int cx = m_Pic.m_iWidth / 2;
  // Limited to 0 to 255 before the cast, which would otherwise wrap a value outside the byte
  // range.
  m_iGrayPivot = static_cast<std::uint8_t>(std::clamp(m_Pic.FindGrayPivot(cx - 50, cx + 50, 75, 5), 0, 255));
  // A 25th of an inch, 8 pixels at 200 dpi. Up to 24 dpi the step is 1; below 25 the division
  // would give 0 and the loop would not move.
  const int step = r > 24 ? r / 25 : 1;
  int runStart = -1;
  for (int y = 8 * r; y < m_Pic.m_iHeight - step; y += step) {
    if (Intensity(m_Pic, cx - 50, y, 100, step) >= m_iGrayPivot) {
      // One light area ends the stretch, so the 2 inches must be dark without a gap.
      runStart = -1;
      continue;
    }
    if (runStart < 0) runStart = y;
    if (y - runStart > 2 * r) {
      // The start of the stretch counts, not the row where it became long enough. At 200 dpi with
      // the window at 1.0 inch, row 2000 gives 1.0 + 10.0 = 11.0 inches.
      m_dBlackAreaStart = m_dBlackAreaStartPixels + static_cast<double>(runStart) / r;
      std::snprintf(m_szMessage, sizeof m_szMessage, "m_dBlackAreaStart = %6.2f inch (%d pix)", m_dBlackAreaStart,
                    runStart);
      Log_Msg(m_szMessage, false);
      return true;
    }
  }
  Log_Msg("FindStartOfBlackArea failed", false);
  SaveSheetPicture("BlackAreaStart_Error.tif");
  return false;
}

// The pivot is half the mean brightness: a mean of 180 gives 90. Half a byte's range is at most
// 127, so the cast loses nothing. An empty picture gives 0, which the caller takes as a reason not
// to search.
bool CPCAidedBasicCalibration::DetermineGrayPivot() {
  // 64 bits are needed: 8 by 16 inches at 300 dpi is 11.5 million pixels, and at 255 each the sum
  // passes 2.9 billion.
  std::int64_t sum = 0;
  const std::uint8_t* data = m_Pic.Data();
  const int length = data != nullptr ? m_Pic.m_iLength : 0;
  for (int i = 0; i < length; ++i) sum += data[i];
  m_iGrayPivot = length > 0 ? static_cast<std::uint8_t>(sum / length / 2) : 0;
  Log_Msg_Format(false, "m_iGrayPivot = %d", m_iGrayPivot);
  return true;
}

// False is returned only for a null colour. With the page flag set, families other than 9 have no
// matrix, and the colour stays as it is with a result of true.
bool CPCAidedBasicCalibration::NTSCToNativeRGB(int /*generation*/, TypefRGB* colour) {
  if (colour == nullptr) return false;
  const double* m = nullptr;
  if (m_ptrScanner->m_InquiryPages.GetFlag(0xC1, 124, 0, false)) {
    if (m_ptrScanner->GetSoftwareScannerFamily() == 9) m = kNativeFamily9;
  } else {
    m = kNativeOlder;
  }
  if (m == nullptr) return true;
  // Copied first, because each output channel needs all three inputs and the outputs overwrite
  // them. With the older matrix, (100, 0, 0) becomes about (95.2, 11.1, 0.4).
  const double in[3] = {colour->R, colour->G, colour->B};
  colour->R = m[0] * in[0] + m[1] * in[1] + m[2] * in[2];
  colour->G = m[3] * in[0] + m[4] * in[1] + m[5] * in[2];
  colour->B = m[6] * in[0] + m[7] * in[1] + m[8] * in[2];
  return true;
}

// ---- Corners and cells ----

bool CPCAidedBasicCalibration::FindBarLinesCorner(int x, int y, int level, int* xs, int* ys) {
  const int r = m_Pic.m_iResolution;
  // Search size of 0.6 inch, 120 pixels at 200 dpi. The corners are stored as 0 top left, 1 top
  // right, 2 bottom left and 3 bottom right, and the first one missed ends the search.
  const int size = (6 * r) / 10;
  auto found = [&](int i) {
    static const char* const kCorners[4] = {"BarCode Corner 0\n%d,%d", "BarCode Corner 1\n%d,%d",
                                            "BarCode Corner 2\n%d,%d", "BarCode Corner 3\n%d,%d"};
    std::snprintf(m_szMessage, sizeof m_szMessage, kCorners[i], xs[i], ys[i]);
    Log_Msg(m_szMessage, false);
  };
  // Starts a little outside the field: at 200 dpi 30 pixels left of the line that was hit and 20
  // above it.
  if (!m_Pic.FindBlackCorner_TopLeft(x - r / 10 - r / 20, y - r / 10, size, level, xs[0], ys[0])) return false;
  found(0);
  // The right corner is expected 2.4 inches further on, 480 pixels at 200 dpi.
  if (!m_Pic.FindBlackCorner_TopRight(x + 6 * ((10 * r) / 25), y - r / 10, size, level, xs[1], ys[1])) return false;
  found(1);
  // Twenty cell heights below the top corners, taking the cells as square.
  const double dx = (xs[1] - xs[0]) / 40.0, dy = (ys[1] - ys[0]) / 40.0;
  // The top edge gives the tilt as well as the cell size. A level edge of 480 pixels makes dx 12
  // and moves the start 240 pixels down; a dy of 1 also moves it 20 pixels left.
  if (!m_Pic.FindBlackCorner_DownLeft(xs[0] - r / 10 + static_cast<int>(-20 * dy), ys[0] + r / 10 + static_cast<int>(20 * dx),
                                      size, level, xs[2], ys[2]))
    return false;
  found(2);
  if (!m_Pic.FindBlackCorner_DownRight(xs[1] + r / 10 + static_cast<int>(20 * dy), ys[1] + r / 10 + static_cast<int>(20 * dx),
                                       size, level, xs[3], ys[3]))
    return false;
  found(3);
  return true;
}

// Needs the first three corners. They give one step vector per column and one per row, so a tilted
// field is still measured at its cell centres. The result is the decoder's answer, and false makes
// SearchBarLines leave the references alone.
bool CPCAidedBasicCalibration::ReadBarLines(const int* xs, const int* ys) {
  const double cx = (xs[1] - xs[0]) / static_cast<double>(kFieldColumns);
  const double cy = (ys[1] - ys[0]) / static_cast<double>(kFieldColumns);
  const double rx = (xs[2] - xs[0]) / static_cast<double>(kFieldRows);
  const double ry = (ys[2] - ys[0]) / static_cast<double>(kFieldRows);
  int light = 0, dark = 0;
  m_Pic.FindGrayPivot(xs[0], xs[1], ys[0], ys[2], 10, 10, 3, light, dark);
  // Halfway between the two levels: light 200 and dark 40 give 120. The decoder gets the same
  // threshold that the marks below use.
  const int threshold = (light + dark) / 2;
  m_BarCode.SetThreshold(threshold);
  for (int c = 0; c < kFieldColumns; ++c)
    for (int r = 0; r < kFieldRows; ++r) {
      const double ox = c * cx + r * rx, oy = c * cy + r * ry;
      const int tickX = xs[0] + static_cast<int>(ox), tickY = ys[0] + static_cast<int>(oy);
      // A black and a white pixel mark the corner of each cell in the saved picture.
      m_Pic.SetPixel(tickX, tickY, 0, 0, 0);
      m_Pic.SetPixel(tickX + 1, tickY, 255, 255, 255);
      const int px = xs[0] + static_cast<int>(ox + cx / 2 + rx / 2);
      const int py = ys[0] + static_cast<int>(oy + cy / 2 + ry / 2);
      double mean = -1.0;
      // The mean has to be taken before the next loop paints the same area black. A failed
      // measurement leaves -1, which is below the threshold like a dark cell.
      if (!m_Pic.GetGrayAreaAverage(py - 3, px - 3, px + 3, py + 3, mean)) mean = -1.0;
      for (int j = py - 3; j <= py + 3; ++j)
        for (int i = px - 3; i <= px + 3; ++i) m_Pic.SetPixel(i, j, 0, 0, 0);
      const int value = static_cast<int>(mean);
      m_BarCode.SetCell(r, c, value);
      // A gray dot in the black square shows which cells were taken as dark.
      if (value < threshold) m_Pic.SetPixel(px, py, 127, 127, 127);
    }
  return m_BarCode.ReadData();
}

// ---- Thread body ----

int CPCAidedBasicCalibration::Thread_IdentifyCalibrationSheet(void* pointer) {
  // The sheet type goes back in m_iProgram and the result in m_iResult, while the function itself
  // always returns 0.
  auto* record = static_cast<tPCABC_ThreadRecord*>(pointer);
  if (record == nullptr) return 0;
  PCABC_SheetType type = ORM_CALIBRATION_SHEET_UNDEFINED;
  record->m_iProgram = type;
  CPCAidedBasicCalibration* object = record->m_pObject;
  if (object == nullptr || object->m_ptrScanner == nullptr) {
    Log_Msg("ORM_CALIBRATION_SHEET_UNDEFINED", false);
    record->m_bRunning = false;
    return 0;
  }
  // Cleared before the work starts, so an abort asked for in an earlier run does not carry over.
  object->m_bAbortRequested = false;
  Log_Msg("----->Identify Sheet ", true);
  Log_Msg("Identify Calibration Sheet", true);
  record->m_iResult = object->IdentifySheet(type);
  record->m_iProgram = type;
  if (record->m_iResult != 0) {
    object->StopBasicCalibration();
    record->m_iFailedStep = 2;
    // Cleared last, so whoever waits for it finds the result and the failed step already set.
    record->m_bRunning = false;
    return 0;
  }
  if (const char* name = SheetName(type)) Log_Msg(name, false);
  record->m_bRunning = false;
  return 0;
}
