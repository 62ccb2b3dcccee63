/*
 * Measures where the first line of a sheet lies and turns its distance from the nominal position
 * into a correction in inches. DoTest runs DoScan and then DoCalculate, which hand over through
 * m_Pic, m_dScanTop and m_iResult; SaveCalibration is a separate later call that writes the
 * negated m_dOffset to the scanner. ScanBraille reuses m_Pic for three scans and passes the saved
 * files to DiffPic.
 */
#include "calibration/basic/first_line_calibration.h"

#include <algorithm>
#include <cstdio>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/picture_scan.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

constexpr unsigned kCalibrationFailed = 1096;
constexpr unsigned kNoPicture = 1097;
constexpr unsigned kOffsetTooLarge = 1098;

}  // namespace

// The null test comes first, so SaveCalibration can use m_ptrScanner once this returns true.
bool CZ4CalibrateFirstLine::SupportsScanLineCorrection() {
  return m_ptrScanner != nullptr && m_ptrScanner->m_InquiryPages.GetFlag(0xC1, 151, 2, false);
}

void CZ4CalibrateFirstLine::SaveTestPicture() {
  const std::string name = m_strSavePath + "_Z4FirstLineCalibration.tif";
  // m_strSavePath is a plain prefix: "out/a" gives "out/a_Z4FirstLineCalibration.tif" and the
  // folder "out/". Without a separator no folder is created.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) Path::CreateFolder(name.substr(0, slash + 1).c_str());
  ::SavePicAsTiff(&m_Pic, name.c_str());
}

int CZ4CalibrateFirstLine::DoTest() {
  if (m_ptrScanner == nullptr) return m_iResult = SCAN_RESULT_NOT_OPEN;
  CScanner& s = *m_ptrScanner;
  // The band is measured with a correction of 0, so the offset does not build on an earlier one.
  // It stays 0 until SaveCalibration writes a new value.
  if (SupportsScanLineCorrection()) s.Set_ScanLine_Correction(0.0);
  // No return may be added between Remember and Restore, or the neutral edge adjustment would stay
  // in the scanner object.
  s.m_EdgeAdjust.Remember();
  s.m_EdgeAdjust.SetNeutral();
  DoScan();
  // This runs after a failed scan too. DoCalculate leaves m_iResult alone unless it finds no
  // usable picture, so the scan's error is not lost to a success.
  DoCalculate();
  if (m_bSavePicture || (m_bSavePictureOnError && m_iResult != 0)) SaveTestPicture();
  s.m_EdgeAdjust.Restore();
  return m_iResult;
}

int CZ4CalibrateFirstLine::DoScan() {
  if (m_bCancel) return m_iResult;
  if (m_bLoadFromFile) {
    LoadPicAsTiff(&m_Pic, m_strLoadFile.c_str());
    return 0;
  }
  if (m_ptrScanner == nullptr) return m_iResult = SCAN_RESULT_NOT_OPEN;
  CScanner& s = *m_ptrScanner;
  m_Pic.ResetVariables();
  CScan scan(m_clock);
  scan.m_pScanner = m_ptrScanner;
  scan.m_ptrPic = &m_Pic;
  m_dScanTop = kScanTop;
  s.m_iSelectedCisDpi = -1;
  // The page holds the width in 1/1200 inch: 2400 gives 2.0 inches.
  const double width = s.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  scan.Scan(0, kScanTop, width, kScanHeight, s.GetPhysicalResolution(), kScanModeColor, READ_SCAN_WHOLE, 255, 0, 50,
            0, 1.0, false, false, -1);
  // Saved here, the picture still has its own last column; DoCalculate later overwrites that
  // column, and DoTest saves again under the same name.
  if (m_bSavePicture) SaveTestPicture();
  // A full band of 3 inches has 300 rows at 100 dpi, so 100 rows is a third of it.
  if (m_Pic.m_iHeight < kMinRows) {
    Log_Msg_Int("Error::m_Pic.m_iHeight", m_Pic.m_iHeight);
    return m_iResult = MapOrmTestErrorIDToOrmResult(kCalibrationFailed);
  }
  return m_iResult;
}

int CZ4CalibrateFirstLine::DoCalculate() {
  if (m_bCancel) return m_iResult;
  // The size check that follows multiplies in 64 bits, so a large picture cannot overflow int, and
  // it compares with the bytes received, not just the bytes allocated.
  const int W = m_Pic.m_iWidth;
  const int H = m_Pic.m_iHeight;
  const int r = m_Pic.m_iResolution;
  // A picture without rows, data or resolution has no line to place.
  if (H < 1 || W < 1 || r < 1 || m_Pic.Data() == nullptr ||
      std::int64_t{W} * H * m_Pic.BytePerPixel() > m_Pic.m_iReceived) {
    return m_iResult = MapOrmTestErrorIDToOrmResult(kNoPicture);
  }
  // The green channel of a colour scan; a gray picture (from a file) has only one.
  const int channel = m_Pic.IsColor() ? 1 : 0;
  int light = 0, dark = 0;
  // The clamp keeps the threshold within a byte, as the cast to uint8_t in the line search needs.
  const int t = std::clamp(m_Pic.FindGrayPivot(0, W - 1, 0, r, 10, 10, channel, light, dark), 0, 255);
  m_pdRowAverage.assign(static_cast<std::size_t>(H) + 10, 0.0);
  for (int y = 0; y < H; ++y) {
    double mean = 0.0;
    // Each mean is taken before its own row's last pixel is replaced, so the profile does not feed
    // back into the averages.
    m_Pic.GetAreaAverage(y, 0, W - 1, y, mean);
    m_pdRowAverage[static_cast<std::size_t>(y)] = mean;
    const auto v = static_cast<std::uint8_t>(std::clamp(DoubleToInt(mean), 0, 255));
    // The last column becomes the picture's row profile.
    m_Pic.SetPixel(W - 1, y, v, v, v);
  }
  // The search for the line starts at the first row as bright as the threshold, which skips the
  // dark rows ahead of the sheet. If no row reaches it, only the last row is left to search.
  int start = H - 1;
  for (int y = 0; y < H - 1; ++y)
    if (m_Pic.GetIntensityAt(W - 1, y, 1, 1) >= t) {
      start = y;
      break;
    }
  // A local takes the result, so a failed search leaves m_dLineCenterRow as it was.
  double centre = 0.0;
  if (m_Pic.FindCenterOfHorizontalLine(W - 1, start, H - 1, static_cast<std::uint8_t>(t), centre, channel))
    m_dLineCenterRow = centre;
  // A line at row 28.25 of a 100 dpi scan from -1.2 gives 1.2 - (0.2825 + 0.8675) = 0.05: positive
  // means the line came early.
  m_dOffset = -m_dScanTop - (m_dLineCenterRow / r + m_dLineNominal);
  return m_iResult;
}

int CZ4CalibrateFirstLine::SaveCalibration() {
  if (!SupportsScanLineCorrection()) return m_iResult;
  // Both ends are accepted here, while InsideLimit excludes them. The initial -10000 falls
  // outside, so an offset that was not measured is refused.
  if (m_dOffset >= -0.5 && m_dOffset <= 0.5) {
    Log_Msg_Double("Calculated Offset", m_dOffset);
    Log_Msg_Double("Setting Offset", m_dOffset);
    return m_iResult = m_ptrScanner->Set_ScanLine_Correction(-m_dOffset);
  }
  Log_Msg_Double("ERROR::ScanLine::InchOffset too large", m_dOffset);
  return m_iResult = MapOrmTestErrorIDToOrmResult(kOffsetTooLarge);
}

void CZ4CalibrateFirstLine::SaveBraillePic(const char* path, const char* name) {
  char file[1100];
  // A name that does not fit the buffer is skipped, not saved under a cut-off name.
  if (m_bSaveAsTiff && std::snprintf(file, sizeof file, "%s%s.tif", path, name) < static_cast<int>(sizeof file))
    ::SavePicAsTiff(&m_Pic, file);
  if (m_bSaveAsBmp && std::snprintf(file, sizeof file, "%s%s.bmp", path, name) < static_cast<int>(sizeof file))
    SavePictureAsBMP(&m_Pic, file);
}

void CZ4CalibrateFirstLine::ScanBraille() {
  if (m_ptrScanner == nullptr) return;
  CScanner& s = *m_ptrScanner;
  m_bSaveAsTiff = false;
  m_bSaveAsBmp = true;
  CScan scan(m_clock);
  scan.m_pScanner = m_ptrScanner;
  scan.m_ptrPic = &m_Pic;
  const double width = s.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  m_dScanTop = 0.1;
  s.m_Adjust.Disable(CAdjust::kNoWait);
  char folder[kPathBuffer] = {};
  GetProgramPath(folder);
  static const char* const kNames[3][2] = {
      {"_Braille_0_Raw", "_Braille_0"}, {"_Braille_1_Raw", "_Braille_1"}, {"_Braille_2_Raw", "_Braille_2"}};
  for (int k = 0; k < 3; ++k) {
    s.EnableAllCalculations(false);
    // The window's two one-shot illumination bits: pass 1 the first, pass 2 the second.
    s.m_bWindowBit5 = k == 1;
    s.m_bWindowBit6 = k == 2;
    scan.Scan(0, 0.1, width, 8.0, s.GetPhysicalResolution(), kScanModeColor, READ_SCAN_WHOLE, 255, 0, 50, 0, 1.0,
              false, false, -1);
    s.LoadPaper();
    // The raw picture must be saved first, because Adjust works on m_Pic itself.
    SaveBraillePic(folder, kNames[k][0]);
    m_Pic.Adjust(200, 5, 5, true, 2000);
    SaveBraillePic(folder, kNames[k][1]);
  }
  if (m_bSaveAsTiff) {
    DiffPic("_Braille_0.tif", "_Braille_1.tif", "_Braille_Diff_0_1.tif");
    DiffPic("_Braille_0.tif", "_Braille_2.tif", "_Braille_Diff_0_2.tif");
    DiffPic("_Braille_1.tif", "_Braille_2.tif", "_Braille_Diff_1_2.tif");
  }
  // m_Pic now holds only the last pass, so the pairs are compared from the adjusted files on disk.
  if (m_bSaveAsBmp) {
    DiffPic("_Braille_0.bmp", "_Braille_1.bmp", "_Braille_Diff_0_1.bmp");
    DiffPic("_Braille_0.bmp", "_Braille_2.bmp", "_Braille_Diff_0_2.bmp");
    DiffPic("_Braille_1.bmp", "_Braille_2.bmp", "_Braille_Diff_1_2.bmp");
  }
  s.EnableAllCalculations(true);
}

void CZ4CalibrateFirstLine::DiffPic(const char* first, const char* second, const char* result) {
  char folder[kPathBuffer] = {};
  GetProgramPath(folder);
  const std::string base = folder;
  CPicture a, b, d;
  const bool tiff = m_bSaveAsTiff;
  if (tiff) {
    LoadPicAsTiff(&a, (base + first).c_str());
    LoadPicAsTiff(&b, (base + second).c_str());
  } else if (m_bSaveAsBmp) {
    LoadPictureAsBMP(&a, (base + first).c_str());
    LoadPictureAsBMP(&b, (base + second).c_str());
  } else {
    return;
  }
  // Only the first picture is required; its size sets the size of the result.
  if (a.Data() == nullptr || a.m_iWidth < 1 || a.m_iHeight < 1) return;
  const PICTURE_DATA kind = m_Pic.m_PicData == PIC_GRAY || m_Pic.m_PicData == PIC_RGB ? m_Pic.m_PicData : a.m_PicData;
  if (!d.Allocate_Pix(a.m_iWidth, a.m_iHeight, m_Pic.m_iResolution > 0 ? m_Pic.m_iResolution : a.m_iResolution, kind))
    return;
  // No scan fills d, so its height and received length are set by hand to cover the whole picture.
  d.m_iHeight = a.m_iHeight;
  d.m_iReceived = d.m_iLength;
  // B is read only where it has pixels: a smaller or missing B counts as equal to A (127).
  for (int y = 0; y < a.m_iHeight; ++y)
    for (int x = 0; x < a.m_iWidth; ++x) {
      std::uint8_t ar = 0, ag = 0, ab = 0, br = 0, bg = 0, bb = 0;
      if (!a.GetPixel(x, y, ar, ag, ab)) continue;
      if (!b.GetPixel(x, y, br, bg, bb)) {
        br = ar;
        bg = ag;
        bb = ab;
      }
      // Equal pixels give 127, and 100 against 110 gives 137. Differences beyond the byte wrap: 0
      // against 200 gives 327, stored as 71.
      d.SetPixel(x, y, static_cast<std::uint8_t>((br - ar + 127) & 0xFF), static_cast<std::uint8_t>((bg - ag + 127) & 0xFF),
                 static_cast<std::uint8_t>((bb - ab + 127) & 0xFF));
    }
  const std::string out = base + result;
  if (m_bSaveAsTiff) ::SavePicAsTiff(&d, out.c_str());
  if (m_bSaveAsBmp) SavePictureAsBMP(&d, out.c_str());
}

int Thread_Do_Z4CalibrateFirstLine(void* record) {
  auto* r = static_cast<tFirstLineThreadRecord*>(record);
  if (r == nullptr || r->m_pTest == nullptr) return 0;
  // The result is in place before the caller can see the flag clear.
  r->m_iResult = r->m_pTest->DoTest();
  // The atomic store publishes the plain m_iResult to a caller that reads the flag as 0.
  r->m_iRunning = 0;
  return 0;
}
