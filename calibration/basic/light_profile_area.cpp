// Light profiles from pictures of the sheet's white and black areas: the reduction of a
// cleaned picture to column means, the numbered debug pictures, the load of stored
// pictures, and the test whether a line of the black-and-white area is black.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "calibration/basic/light_profile_support.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/picture_scan.h"
#include "calibration/toolkit/picture_tiff.h"

using basic_calibration::detail::AreaCounter;
using basic_calibration::detail::MissingPicture;
using basic_calibration::detail::RowsOf;
using basic_calibration::detail::SettingsOf;

namespace {

constexpr int kPathMax = 512;
// Elements are bytes, so a window spans 300 pixels of a gray line but only 100 pixels of a colour
// line.
constexpr int kBlackWindow = 300;  // elements of each window of the black-line test

// The sum of line[from .. from + 300) cut to 0 .. length.
std::int64_t WindowSum(const std::uint8_t* line, int length, int centre) {
  // Near an edge the window shrinks instead of moving: centre 270 with length 300 gives 120 ..
  // 300, which is 180 elements. LineIsBlack still compares with limit times 300, so a cut window
  // counts as darker.
  const int from = std::max(centre - kBlackWindow / 2, 0);
  const int to = std::min(centre + kBlackWindow / 2, length);
  std::int64_t sum = 0;
  for (int i = from; i < to; ++i) sum += line[i];
  return sum;
}

}  // namespace

// Writes for each element the column's mean times 100, or -1 where no usable sample was found, and
// sets lines to 100 so that profile / lines gives the mean level again. profile must hold
// m_iAreaBufferLength elements per colour. Too many missing elements only raise the bad counter;
// the return is still 0. The area name and white flag used here are those set by the last
// ScanLightProfileArea.
int CPCAidedBasicCalibration::CalcLightProfile(CPicture& picture, std::int32_t* profile, int& lines) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  if (MissingPicture(picture, m_iAreaBufferLength) || profile == nullptr) {
    Log_Msg("ERROR: CalcLightProfile missing picture", true);
    return MapOrmTestErrorIDToOrmResult(306);
  }
  Log_Msg("CalcLightProfile", true);
  const bool colour = picture.IsColor();
  const int b = colour ? 3 : 1;
  const int w = picture.m_iWidth;
  const int n = m_iAreaBufferLength * b;
  const int W = w * b;
  const char* kind = colour ? "color" : "gray";

  // A slot that is still negative takes the width of the first picture, and later pictures are
  // compared with it. A mismatch is logged but does not stop the reduction.
  if (m_pResults != nullptr && CResults_BasicCalibration::ValidSlot(m_iModeIndex)) {
    std::int32_t& pixels = m_pResults->m_iNumberOfPixels[m_iModeIndex];
    if (pixels < 0) pixels = w;
    if (pixels == w)
      std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s number of pixels: %d", m_strAreaNameDpi.c_str(), kind, w);
    else
      std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s number of pixels mismatch: %d <> %d",
                    m_strAreaNameDpi.c_str(), kind, pixels, w);
    Log_Msg(m_szMessage, true);
  }

  const int before = m_pResults != nullptr ? m_pResults->m_iLightProfileBadCount : 0;
  int bad = before;
  lines = 100;
  // Covers the whole area buffer, not just the picture. Elements past the picture's width keep 0,
  // so they are not counted as missing.
  std::fill_n(profile, n, 0);

  // Column sums row by row (the picture's memory order), samples 1 .. 254 only.
  const int rows = RowsOf(picture);
  std::vector<std::int64_t> sums(static_cast<std::size_t>(W), 0);
  std::vector<std::int32_t> counts(static_cast<std::size_t>(W), 0);
  const std::uint8_t* data = picture.Data();
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = data + static_cast<std::int64_t>(r) * W;
    for (int x = 0; x < W; ++x) {
      const std::uint8_t v = row[x];
      const bool sample = v != 0 && v != 255;
      sums[static_cast<std::size_t>(x)] += sample ? v : 0;
      counts[static_cast<std::size_t>(x)] += sample ? 1 : 0;
    }
  }
  for (int x = 0; x < W; ++x) {
    const std::int32_t c = counts[static_cast<std::size_t>(x)];
    // Samples 180, 181, 0 and 255 give sum 361, count 2 and the value 18050. A column with a
    // usable sample yields at least 100, so -1 cannot be mistaken for a measured value.
    profile[x] = c > 0 ? static_cast<std::int32_t>(
                             std::lround(static_cast<double>(sums[static_cast<std::size_t>(x)]) / c * 100.0))
                       : -1;
  }

  // A missing element of a colour picture takes its whole pixel with it.
  int missing = 0;
  for (int x = 0; x < W;) {
    if (profile[x] >= 0) {
      ++x;
      continue;
    }
    if (!colour) {
      SetByteColumn(picture, x, 100);
      ++missing;
      ++x;
      continue;
    }
    // If element 7 is missing, first is 6 and elements 6, 7 and 8 all become -1, including 6,
    // which the loop may already have passed as good. W is a multiple of 3 here, so the three stay
    // inside the row.
    const int first = 3 * (x / 3);
    for (int k = first; k < first + 3; ++k) {
      profile[k] = -1;
      SetByteColumn(picture, k, 100);
    }
    missing += 3;
    x = first + 3;
  }

  if (std::int32_t* counter =
          AreaCounter(m_pResults,
                      colour ? &CResults_BasicCalibration::m_iScanMissingValueColor
                             : &CResults_BasicCalibration::m_iScanMissingValueGray,
                      m_iModeIndex, m_bWhiteArea))
    *counter = missing;
  const double limit = colour ? settings.m_dLimitScanMissingValueColor : settings.m_dLimitScanMissingValueGray;
  // The limit is a percentage of the area buffer's elements. With n = 10000 and a limit of 1.0,
  // 100 missing elements still pass and 101 raise the counter, by one per call.
  if (missing > n * limit / 100.0) ++bad;
  if (m_pResults != nullptr) m_pResults->m_iLightProfileBadCount = bad;

  std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s MissingValueCount: %d", m_strAreaNameDpi.c_str(), kind,
                missing);
  Log_Msg(m_szMessage, true);
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s LightProfileBadWarningCount: %d -> %d",
                m_strAreaNameDpi.c_str(), kind, before, bad);
  Log_Msg(m_szMessage, true);
  if (settings.m_bSaveLightProfileTiffs) SaveAsTiff(picture, (m_strAreaName + "LightProfileCalced").c_str());
  Log_Msg("CalcLightProfile done", true);
  TheLog().Flush();
  return 0;
}

void CPCAidedBasicCalibration::SaveAsTiff(CPicture& picture, const char* name) {
  char path[kPathMax];
  const int length = std::snprintf(path, sizeof path, "%s/%02d_%s_%s_%ddpi.tif", m_szProgramPath, m_iPictureCounter,
                                   name != nullptr ? name : "", picture.IsColor() ? "RGB" : "gray",
                                   picture.m_iResolution);
  // Advanced before the length check, so a skipped picture uses up a number too.
  ++m_iPictureCounter;
  if (length < 0 || length >= static_cast<int>(sizeof path)) {
    Log_Msg("Saving skipped: the picture's name is too long", true);
    return;
  }
  Log_Msg_Format(true, "Saving %s", path);
  Path::CreateFolder(m_szProgramPath);
  SavePicAsTiff(&picture, path);
}

void CPCAidedBasicCalibration::SaveAsTiff(const char* path) {
  if (path != nullptr) SavePicAsTiff(&m_Pic, path);
}

// Builds the same file name as SaveAsTiff but without the number, so a saved debug picture has to
// be renamed before it can be loaded. The buffer has one byte more than in SaveAsTiff and takes a
// path of exactly 512 characters.
bool CPCAidedBasicCalibration::LoadAsTiff(CPicture& picture, const char* name, ScanModeType mode, int resolution) {
  char path[kPathMax + 1];
  const std::string& folder = SettingsOf(m_pSettings).m_sLoadPath;
  const int length = std::snprintf(path, sizeof path, "%s/%s_%s_%ddpi.tif", folder.c_str(), name != nullptr ? name : "",
                                   mode == kScanModeColor ? "RGB" : "gray", resolution);
  if (length < 0 || length > kPathMax) return false;
  LoadPicAsTiff(&picture, path);
  return picture.Data() != nullptr && picture.m_iLength > 0;
}

// True when the window near the start and the window at the last camera both lie below two thirds
// of the white profile's level. line must hold m_Pic's width in bytes, times 3 in colour. m_Pic
// gives the mode and the width and is the picture saved for debugging; its samples are not tested.
bool CPCAidedBasicCalibration::LineIsBlack(const std::uint8_t* line) {
  const bool cis = m_ptrScanner != nullptr && m_ptrScanner->IsCISScanner();
  if (m_bSaveTiff) {
    char suffix[32] = "";
    if (cis && m_ptrScanner != nullptr)
      std::snprintf(suffix, sizeof suffix, "_%d", m_ptrScanner->GetPhysicalResolution());
    char path[kPathMax + 64];
    std::snprintf(path, sizeof path, "%sJump%s.tif", m_szProgramPath, suffix);
    SaveAsTiff(path);
  }
  if (line == nullptr) return false;
  const bool colour = m_Pic.IsColor();
  const int b = colour ? 3 : 1;
  const int length = std::max(m_Pic.m_iWidth, 0) * b;
  const int pixA = m_iCameraPhysicalPixels[0];
  // Byte position in the line: a 400-pixel camera gives 200 in gray and 600 in colour. In colour
  // on a CIS scanner, 60 pixels give 270, the middle of the second 60-pixel stretch.
  const int centre = colour ? (cis ? 9 * pixA : 3 * pixA) / 2 : pixA / 2;

  // The reference: the white profile's mean level over the window, cut to the profile.
  const std::int32_t* white = colour ? WhiteAreaBuffer_RGB.get() : WhiteAreaBuffer_GRAY.get();
  const int whiteLines = colour ? m_iCountLine_White_RGB : m_iCountLine_White_GRAY;
  const int whiteLength = static_cast<int>(
      std::min<std::size_t>(colour ? WhiteAreaBuffer_RGB.size() : WhiteAreaBuffer_GRAY.size(), 0x7fffffff));
  // Without a white profile S stays 0, the limit becomes 0 and the final comparison reports the
  // line as not black.
  double S = 0;
  if (white != nullptr && whiteLines > 0)
    for (int i = std::max(centre - kBlackWindow / 2, 0); i < std::min(centre + kBlackWindow / 2, whiteLength); ++i)
      S += static_cast<double>(white[i]) / whiteLines;
  // For a white level of 210 the full window gives S = 63000, two thirds are 42000 and the limit
  // is 140. The divisor stays 300 for a cut window: 180 elements of 240 give 43200, then 28800 and
  // a limit of 96.
  const int limit = static_cast<int>(2.0 * S / 3.0) / kBlackWindow;
  Log_Msg_Format(true, "LineIsBlack iLimit = %d", limit);

  // The end window is centred on the last camera, in bytes like the other windows.
  const int cameras = std::clamp(m_ptrScanner != nullptr ? m_ptrScanner->GetCameraCount() : 1, 1, kCameras);
  std::int64_t end = 0;
  // Two cameras of 400 pixels give 400 + 200 = 600, which is byte 600 in gray and 1800 in colour.
  for (int i = 0; i + 1 < cameras; ++i) end += m_iCameraPhysicalPixels[i];
  end += m_iCameraPhysicalPixels[cameras - 1] / 2;
  end = std::clamp<std::int64_t>(end * b, 0, length);

  const std::int64_t sumStart = WindowSum(line, length, centre);
  const std::int64_t sumEnd = WindowSum(line, length, static_cast<int>(end));
  Log_Msg_Format(true, "LineIsBlack:: iSumStart = %d", static_cast<int>(sumStart / kBlackWindow));
  Log_Msg_Format(true, "LineIsBlack:: iSumEnd = %d", static_cast<int>(sumEnd / kBlackWindow));
  Log_Msg_Format(true, "LineIsBlack:: iLimit = %d", limit);
  // Sums are compared, not the truncated means in the log. With a limit of 140, level 139 sums to
  // 41700, below 42000, while level 140 reaches 42000 and makes the line not black. One bright
  // window is enough.
  if (static_cast<std::int64_t>(limit) * kBlackWindow <= std::max(sumStart, sumEnd)) return false;
  Log_Msg_Format(true, "LineIsBlack iLimit = %d", limit);
  return true;
}

// Fills picture with one area, from a stored file or by scanning, and records the area's name and
// white flag for CalcLightProfile. centre is a position in inches. The scanner object is needed in
// both cases because its resolution is part of the stored file's name.
int CPCAidedBasicCalibration::ScanLightProfileArea(CPicture& picture, const char* name, bool white, ScanModeType mode,
                                                   double centre) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  CScanner& s = *m_ptrScanner;
  const int R = s.GetPhysicalResolution();
  char dpi[24];
  std::snprintf(dpi, sizeof dpi, " %d dpi", R);
  m_strAreaName = name != nullptr ? name : "";
  m_strAreaNameDpi = m_strAreaName + dpi;
  m_bWhiteArea = white;
  Log_Msg_Format(true, "ScanLightProfileArea %s", dpi);

  int result = 0;
  if (!settings.m_sLoadPath.empty()) {
    // Stored pictures stand in for the scan; the scanner is not touched.
    if (!LoadAsTiff(picture, (m_strAreaName + "Scan").c_str(), mode, R)) {
      Log_Msg_Format(true, "ScanLightProfileArea failed to load file: %sScan", m_strAreaName.c_str());
      return MapOrmTestErrorIDToOrmResult(306);
    }
    picture.CalculateHeight();
    if (settings.m_bSaveLightProfileTiffs) SaveAsTiff(picture, (m_strAreaName + "Load").c_str());
  } else {
    const bool software = PageFlag(0xC1, 124, 0);
    const bool patches = PageInt32(0xC6, 84) < 0;
    const auto load = [&]() -> int {
      if (int rc = s.LoadPaper(); rc != 0) return rc;
      WaitMs(1000);
      return s.PaperReady(90, false);
    };
    if (!software || s.IsFlatBedScanner()) {
      const int status = s.GetPaperStatus();
      bool loadNow = patches;
      if (status == 36) {
        s.StopScanning();
        WaitMs(5000);
        loadNow = true;
      }
      if (loadNow)
        if (int rc = load(); rc != 0) return rc;
    }
    if (!software) {
      WaitMs(5000);
      s.GetPaperStatus();
    }
    const double width = PageInt32(0xC1, 28) / 1200.0;
    // Halving the height above 600 dpi holds the line count: 2.0 at 600 dpi and 1.0 at 1200 dpi
    // are both 1200 lines.
    const double height = R > 600 ? 1.0 : 2.0;
    static constexpr bool kOnlyCalculation2[5] = {false, false, true, false, false};
    if (software) {
      s.EnableCalculations(kOnlyCalculation2);
      if (patches) {
        s.SetCalibratePreLinesPatches(true);
        load();
      }
    }
    {
      // The inner block ends the life of scan before the picture is measured and saved.
      CScan scan(m_clock);
      scan.m_pScanner = m_ptrScanner;
      scan.m_ptrPic = &picture;
      scan.m_bKeepCisMode = true;
      result = scan.Scan(0.0, centre - 1.0, width, height, R, mode, READ_SCAN_WHOLE, 255, 0, 25, 224, 1.0, false, false,
                         -1);
      if (result == 2) s.GetRealError(result);
      if (result != 0) Log_Msg_Error("ScanLightProfileArea ErrorNo", result, true);
      // Patch values are written only after a successful scan and a passed check, so the order
      // scan, check, write matters.
      if (result == 0 && patches) {
        result = ReadAndCheckPatchValues();
        if (result != 0) Log_Msg_Error("ScanLightProfileArea ReadAndCheckPatchValues() ErrorNo", result, true);
      }
      if (software) s.EnableCalculations(kOnlyCalculation2);
      if (result == 0 && patches) {
        result = WritePatchValues();
        if (result != 0) Log_Msg_Error("ScanLightProfileArea WritePatchValues() ErrorNo", result, true);
      }
    }
    picture.CalculateHeight();
    if (settings.m_bSaveLightProfileTiffs) SaveAsTiff(picture, (m_strAreaName + "Scan").c_str());
  }
  Log_Msg_Hex("ScanLightProfileArea done: ", result);
  TheLog().Flush();
  return result;
}
