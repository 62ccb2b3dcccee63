/*
 * Scans a ruler with centimetre marks, or takes a given picture of one, and turns the mark spacing
 * seen by each camera into scale factors and start pixels. Control runs from DoTest through
 * DoTest_Impl to AnalyzePicture, which takes the cameras one after another and ends in
 * SaveCorrections. The steps share m_Data, one record per camera, and m_Facts, the scanner
 * properties read before the analysis. Marks must be found and gaps filled before factors are
 * computed, and saving starts only when no camera has failed. Return codes report scans and device
 * calls; the verdict on the picture is in m_bResult.
 */
#include "calibration/basic/lens_correction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

// Start pixels are even: an odd positive value is raised by one.
int Even(int value) { return value > 0 && value % 2 != 0 ? value + 1 : value; }

// A null text becomes an empty string, and text longer than 511 characters is cut so that the
// terminator still fits.
void CopyText(char (&out)[512], const char* text) {
  std::snprintf(out, sizeof out, "%s", text != nullptr ? text : "");
}

}  // namespace

// Full reset: unlike Reset_2 it also discards the factors, putting the first 16 back to neutral.
void CLensCorrection_Data::Reset() {
  Reset_2();
  std::fill(ptr_iFactor.begin(), ptr_iFactor.begin() + 16, CLensCorrection::kNeutralFactor);
}

// Clears what one analysis pass fills in but leaves ptr_iFactor alone, so AnalyzePicture can call
// it per camera without losing factors from earlier. A start pixel of -1 marks an entry that has
// not been computed yet.
void CLensCorrection_Data::Reset_2() {
  m_bFailed = false;
  m_iCountCenter = 0;
  m_iStitchWire[0] = m_iStitchWire[1] = 0;
  m_iStitchWireCount = 0;
  m_iDivisions = 16;
  std::fill(ptr_iStartPixel.begin(), ptr_iStartPixel.begin() + 16, -1);
}

CLensCorrection::CLensCorrection(QX::IClock& clock) : m_Scan(clock), m_clock(clock) {}

bool CLensCorrection::UseLensCorrection() {
  return m_ptrScanner != nullptr && m_ptrScanner->m_InquiryPages.GetFlag(0xC1, 86, 0, false);
}

// Asks the scanner afresh while one is attached and refreshes m_Facts on the way; with no scanner
// it answers from the value last stored there.
bool CLensCorrection::Flag124() {
  if (m_ptrScanner != nullptr) m_Facts.flag124 = m_ptrScanner->m_InquiryPages.GetFlag(0xC1, 124, 0, false);
  return m_Facts.flag124;
}

// With no scanner attached the facts stay as they were, so a given picture is analysed with
// whatever m_Facts already holds. The camera count is clamped to kCameras because it later serves
// as the loop bound over m_Data.
void CLensCorrection::ReadScannerFacts() {
  if (m_ptrScanner == nullptr) return;
  CScanner& s = *m_ptrScanner;
  m_Facts.cis = s.IsCISScanner();
  m_Facts.flatBed = s.IsFlatBedScanner();
  m_Facts.sorrelOrHarlo = s.IsSorrelOrHarlo();
  m_Facts.flag124 = s.m_InquiryPages.GetFlag(0xC1, 124, 0, false);
  m_Facts.cameras = std::clamp(s.GetCameraCount(), 0, kCameras);
  m_Facts.physicalResolution = s.GetPhysicalResolution();
}

void CLensCorrection::SetSavePath(const char* path, const char* name) {
  CopyText(m_szSavePath, path);
  CopyText(m_szName, name);
}

// Wraps DoTest_Impl with the scanner state it needs: the lost-pixel mask is switched off and the
// adjustment redone before measuring, and afterwards the scanner is adjusted or stitched again in
// one of three ways. With a black background and flag 124 clear, the returned code is that of the
// final adjustment, not that of the test.
int CLensCorrection::DoTest() {
  if (m_ptrScanner == nullptr) return DoTest_Impl();
  CScanner& s = *m_ptrScanner;
  bool mask = true;
  s.Get_UseLostPixelMask(mask);
  if (mask) {
    s.Set_UseLostPixelMask(false);
    s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
  }
  int r = DoTest_Impl();
  const bool blackBackground = s.HasBlackBackground();
  if (Flag124()) {
    s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
  } else if (blackBackground) {
    // The background is switched off for the adjustment and on again after it, each time followed
    // by a pause of 100 ms.
    if (s.HasBlackBackground()) s.EnableBlackBackground(false);
    WaitMs(100);
    s.MovePaperRelative(0);
    s.PaperReady(90, false);
    r = s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
    if (s.HasBlackBackground()) s.EnableBlackBackground(true);
    WaitMs(100);
  } else {
    s.StitchLeavingAdjustmentUnchanged(CAdjust::kWaitForEnd);
  }
  return r;
}

// Returns nonzero only when the scan fails. A picture that was analysed and rejected still gives
// 0, so callers must look at m_bResult as well.
int CLensCorrection::DoTest_Impl() {
  m_bResult = false;
  m_Scan.m_bAbort = false;
  m_Pic.ResetVariables();
  if (m_bAnalyzeGivenPicture) {
    if (m_pGivenPicture != nullptr) {
      CPicture& given = *m_pGivenPicture;
      m_Pic.CopyNonBuffers(given);
      // The pixels move over whole; the given picture is left empty.
      const int length = given.m_iLength;
      // Both counts are read before ReleaseBuffer empties the source. The received count is set
      // again after AdoptBuffer because the analysis takes it as the number of valid bytes.
      const int received = given.m_iReceived;
      std::uint8_t* buffer = given.ReleaseBuffer();
      if (buffer != nullptr) {
        m_Pic.AdoptBuffer(buffer, length);
        m_Pic.m_iReceived = received;
      }
    }
  } else {
    if (m_ptrScanner != nullptr && m_ptrScanner->IsFlatBedScanner() && !m_ptrScanner->IsCISScanner()) {
      // A positioning pass brings the carriage to the sheet first.
      CScan positioning(m_clock);
      positioning.m_pScanner = m_ptrScanner;
      positioning.m_ptrPic = &m_Pic;
      positioning.Scan(1.0, 1.0, 4.0, 4.0, 100, kScanModeColor, READ_SCAN_WHOLE, 255, 0, 50, 0, 1.0, false, false,
                       -1);
      m_ptrScanner->LoadPaper();
      m_ptrScanner->PaperReady(90, false);
      // The positioning pass scanned into the same m_Pic, so its result is dropped before the real
      // scan.
      m_Pic.ResetVariables();
    }
    const int r = ScanPicture();
    SavePicAsTiff();
    if (r != 0) return r;
  }
  m_bResult = AnalyzePicture();
  return 0;
}

// Takes the pixels out of pic, so the caller's picture is empty afterwards. No scan is made on
// this path and the return value is 0 in every case; the outcome is in m_bResult.
int CLensCorrection::AnalyzePic(CPicture* pic) {
  m_bAnalyzeGivenPicture = true;
  m_pGivenPicture = pic;
  return DoTest_Impl();
}

// Builds the scan area in steps where a later rule overrides an earlier one. For example, a flat
// bed at resolution 200 gets top 19.0 - 1.0 = 18.0 and height 2.5 + 0.5 = 3.0. Without a scanner
// the default Window is returned.
CLensCorrection::Window CLensCorrection::RulerWindow() {
  Window w;
  if (m_ptrScanner == nullptr) return w;
  CScanner& s = *m_ptrScanner;
  w.width = s.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  const int resolution = s.GetPhysicalResolution();
  w.top = resolution == 200 ? 19.0 : 19.5;
  w.height = resolution == 200 ? 2.5 : 2.0;
  if (s.IsFlatBedScanner()) {
    w.top -= 1.0;
    w.height += 0.5;
  }
  // Replaces the top worked out so far, including the flat bed shift, but keeps the height. A
  // valid ruler position from the sheet layout then takes precedence over this one too.
  if (s.IsSorrelOrHarlo()) w.top = 17.0;
  if (m_SheetLayout.m_Ruler.m_bValid) w.top = m_SheetLayout.m_Ruler.m_dY;
  return w;
}

int CLensCorrection::ScanPicture() {
  if (m_ptrScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& s = *m_ptrScanner;
  if (s.PaperReady(90, false) != 0) s.EnablePaperMove(true);
  m_Scan.m_pScanner = m_ptrScanner;
  m_Scan.m_ptrPic = &m_Pic;
  const Window w = RulerWindow();
  // Correction values are neutralised only for a real measurement. A verifying run has to see the
  // corrections at work, so it leaves them in place.
  const bool neutral = m_bNeutralDuringScan && !m_bVerifyOnly;
  int savedScaling = 0;
  if (!m_bNeutralDuringScan) {
    s.UseCorrectedFunction(m_bVerifyOnly);
  } else if (neutral) {
    // The stored values must be remembered before the defaults overwrite them, since the restore
    // after the scan depends on it. If the old correction stayed active, the new factors would
    // describe only the remaining error.
    s.Remember_LensCorrection_CameraValues();
    s.SetDefault_LensCorrection_CameraValues();
    // Index 1 is the scaling that Save_XAxis_Factor writes. It is zeroed for the same reason as
    // the camera values and put back once the paper has been reloaded.
    s.m_Scaling.GetX_ThousandsOfAPercent(savedScaling, 1);
    s.m_Scaling.SetX_ThousandsOfAPercent(0, 1);
    s.UseCorrectedFunction(true);
  } else {
    s.UseCorrectedFunction(true);
  }
  unsigned char calculation = 0xE0;
  if (Flag124()) {
    calculation = 0;
    s.EnableAllCalculations(true);
  }
  const int r = m_Scan.Scan(0, w.top, w.width, w.height, s.GetPhysicalResolution(), kScanModeGray, READ_SCAN_WHOLE,
                            255, 0, 25, calculation, 1.0, false, false, -1);
  s.LoadPaper();
  s.PaperReady(90, false);
  if (neutral) {
    s.Restore_LensCorrection_CameraValues();
    return s.m_Scaling.SetX_ThousandsOfAPercent(savedScaling, 1);
  }
  return r;
}

// Checks the picture, measures each camera, applies the saturation limits in factory mode, and for
// CIS scanners relates the cameras to one another before saving. It returns false at the first
// condition that fails, and then nothing is written to the scanner.
bool CLensCorrection::AnalyzePicture() {
  ReadScannerFacts();
  m_Pic.CalculateHeight();
  if (m_Pic.Data() == nullptr) {
    Log_Msg("No Picture", true);
    return false;
  }
  if (m_Pic.m_iHeight < 1 || m_Pic.m_iWidth < 1 || m_Pic.m_iResolution < 1) return false;
  if (m_Pic.IsColor()) m_Pic.MakeGrayFromRGB(1);
  const int cameras = std::clamp(m_Facts.cameras, 0, kCameras);
  if (cameras <= 4) {
    Log_Msg_Format(true, "ABCD : %d %d %d %d", m_Pic.PixCamera(0), m_Pic.PixCamera(1), m_Pic.PixCamera(2),
                   m_Pic.PixCamera(3));
  } else {
    Log_Msg_Format(true, "ABCDEFGH : %d %d %d %d %d %d %d %d", m_Pic.PixCamera(0), m_Pic.PixCamera(1),
                   m_Pic.PixCamera(2), m_Pic.PixCamera(3), m_Pic.PixCamera(4), m_Pic.PixCamera(5), m_Pic.PixCamera(6),
                   m_Pic.PixCamera(7));
  }
  const int r = m_Pic.m_iResolution;
  // Middle of the first camera's share of the width: 10200 pixels and 2 cameras give 10200 / 4 =
  // 2550. The gray pivot is searched in a strip one inch wide around it, at 600 dpi from 2250 to
  // 2850.
  const int c = m_Pic.m_iWidth / (2 * std::max(cameras, 1));
  m_iGrayPivot = static_cast<std::uint8_t>(std::clamp(m_Pic.FindGrayPivot(c - r / 2, c + r / 2, 75, 5), 0, 255));
  Log_Msg_Format(true, "LensCorr m_iGrayPivot = %d", m_iGrayPivot);
  // The three shares below a level from one pass over the picture (PercentUnder's
  // arithmetic, without reading the picture three times).
  std::int64_t bins[256] = {};
  const std::uint8_t* bytes = m_Pic.Data();
  for (std::int64_t i = 0; i < m_Pic.m_iReceived; ++i) ++bins[bytes[i]];
  const auto under = [&](int level) {
    std::int64_t n = 0;
    for (int v = 0; v < level && v < 256; ++v) n += bins[v];
    return m_Pic.m_iReceived > 0 ? static_cast<int>(n * 100.0 / m_Pic.m_iReceived) : 0;
  };
  Log_Msg_Format(true, "LensCorr iPercentUnderGrayPivot = %d", under(m_iGrayPivot));
  const int blackSaturation = under(3);
  // The truncation in under() works in opposite directions for the two shares. With 1.9 percent
  // black the result is 1, which passes the limit below, while 1.1 percent white gives 100 - 98 =
  // 2 and fails.
  const int whiteSaturation = 100 - under(252);
  Log_Msg_Format(true, "LensCorr BlackSaturationPercent = %d", blackSaturation);
  Log_Msg_Format(true, "LensCorr WhiteSaturationPercent = %d", whiteSaturation);

  bool ok = true;
  for (int camera = 0; camera < cameras && ok; ++camera) {
    // CalculateCorrection picks its record through this member, so it has to be set before the
    // camera is processed.
    m_iCurrentCamera = camera;
    CLensCorrection_Data& d = m_Data[camera];
    d.Reset_2();
    m_Pic.GetCameraPart(camera, d.m_Pic);
    if (m_bSaveDebugPictures) {
      // Large enough for path and name at their full 511 characters each plus the fixed parts of
      // the file name.
      char name[1100];
      std::snprintf(name, sizeof name, "%s~LastPic_here1_%c_%s.tif", m_szSavePath, 'A' + camera, m_szName);
      ::SavePicAsTiff(&d.m_Pic, name);
    }
    if (!Analyze_Camera(camera)) {
      d.m_bFailed = true;
      ok = false;
    } else if (d.m_iCountCenter < 2) {
      // One centimetre needs two marks; with fewer there is no distance to measure.
      Log_Msg_Format(true, "LensCorr fewer than two cm lines found Camera %c", 'A' + camera);
      d.m_bFailed = true;
      ok = false;
    } else {
      d.m_bFailed = false;
      if (!Enforce_CM_Rule(camera) || !CalculateCorrection(camera)) ok = false;
    }
  }
  if (!ok) return false;
  if (CFactoryAddOn_Mode(0).HasFactoryMode()) {
    if (blackSaturation > 1) {
      Log_Msg("LensCorr failed due to BlackSaturationPercent above 1", true);
      return false;
    }
    if (whiteSaturation > 1) {
      Log_Msg("LensCorr failed due to WhiteSaturationPercent above 1", true);
      return false;
    }
  }
  if (m_Facts.cis) {
    if (cameras < 1) return false;
    // Starts at -1 because N marks enclose N - 1 centimetres. Two cameras with 10 and 11 marks
    // give 20 before the seam between them is looked at.
    double total = -1.0;
    for (int k = 0; k < cameras; ++k) total += m_Data[k].m_iCountCenter;
    // One and a half centimetres in pixels, about 354 at 600 dpi. A wider distance between the
    // last mark of one camera and the first of the next means a mark was lost at the seam, so one
    // centimetre is added.
    const double cm15 = 1.5 * r / 2.54;
    for (int k = 0; k + 1 < cameras; ++k) {
      const CLensCorrection_Data& a = m_Data[k];
      const CLensCorrection_Data& b = m_Data[k + 1];
      const double gap = b.ptr_dCenter[0] + m_Pic.PixCamera(k) - a.ptr_dCenter[static_cast<std::size_t>(a.m_iCountCenter - 1)];
      if (gap > cm15) total += 1;
    }
    const CLensCorrection_Data& first = m_Data[0];
    const CLensCorrection_Data& last = m_Data[cameras - 1];
    // Mean mark spacing in pixels at the left end, and below the same for the right end. They turn
    // the strips outside the outermost marks into fractions of a centimetre. The divisor is at
    // least 1 because a camera with fewer than two marks has already failed.
    const double sA = (first.ptr_dCenter[static_cast<std::size_t>(first.m_iCountCenter - 1)] - first.ptr_dCenter[0]) /
                      (first.m_iCountCenter - 1);
    const double sZ = (last.ptr_dCenter[static_cast<std::size_t>(last.m_iCountCenter - 1)] - last.ptr_dCenter[0]) /
                      (last.m_iCountCenter - 1);
    const double before = sA != 0.0 ? first.ptr_dCenter[0] / sA : 0.0;
    const double after =
        sZ != 0.0 ? (m_Pic.PixCamera(cameras - 1) - last.ptr_dCenter[static_cast<std::size_t>(last.m_iCountCenter - 1)]) / sZ
                  : 0.0;
    m_dCmMeasured = total + before + after;
    m_dCmNominal = m_Pic.m_iWidth * 2.54 / r;
    static const char* const kLabels[kCameras] = {"CM count Camera A", "CM count Camera B", "CM count Camera C",
                                                  "CM count Camera D", "CM count Camera E", "CM count Camera F",
                                                  "CM count Camera G", "CM count Camera H"};
    for (int k = 0; k < cameras; ++k) Log_Msg_Int(kLabels[k], m_Data[k].m_iCountCenter);
    Log_Msg_Double("CM Start", before);
    Log_Msg_Int("CM count", static_cast<int>(total));
    Log_Msg_Double("CM Last", after);
    // Measured length over nominal length: 21.70 cm counted on a picture nominally 21.59 cm wide
    // gives about 1.0051. Save_XAxis_Factor uses this value.
    m_dXFactor = m_dCmMeasured / m_dCmNominal;
    Log_Msg_Format(true, "m_dXFactor = %10.6f", m_dXFactor);
    // All cameras together keep the picture's overall width: their mean factor is 1.0.
    double sum = 0.0;
    int count = 0;
    for (int k = 0; k < cameras; ++k)
      for (int a = 0; a < m_iDivisions && a < 16; ++a, ++count) sum += m_Data[k].ptr_iFactor[static_cast<std::size_t>(a)];
    // One ratio for all cameras keeps their differences in scale. A mean factor of 101000 gives
    // 1.01, and dividing by it brings the mean back to about 100000.
    const double ratio = count > 0 ? sum / (count * 100000.0) : 1.0;
    if (ratio > 0.0)
      for (int k = 0; k < cameras; ++k)
        for (int a = 0; a < m_iDivisions && a < 16; ++a) {
          int& f = m_Data[k].ptr_iFactor[static_cast<std::size_t>(a)];
          f = static_cast<int>(f / ratio);
        }
  }
  return SaveCorrections();
}

// Fills in centimetre marks that the detection missed, because CalculateCorrection counts every
// step between neighbouring marks as exactly one centimetre. It returns true in every case.
bool CLensCorrection::Enforce_CM_Rule(int camera) {
  CLensCorrection_Data& d = m_Data[std::clamp(camera, 0, kCameras - 1)];
  const double p = d.m_Pic.m_iResolution / 2.54;
  Log_Msg_Format(true, "Enforce_CM_Rule Camera %c   iMin = %d  iMax = %d", 'A' + camera, 0, d.m_iCountCenter);
  const double width = d.m_Pic.m_iWidth;
  for (int i = 0; i + 1 < d.m_iCountCenter; ++i) {
    const double a = d.ptr_dCenter[static_cast<std::size_t>(i)];
    const double b = d.ptr_dCenter[static_cast<std::size_t>(i + 1)];
    const double diff = b - a;
    // Up to 94 centres a gap may still be filled without the table of 100 overflowing.
    if (d.m_iCountCenter <= 94 && diff > 1.5 * p && a > 1.0 && a < width && b > 1.0 && b < width) {
      Log_Msg_Format(true, "lensCorr Inserting Extra cm-line i = %d   Center(i) = %6.2f   Center(i+1) = %6.2f", i, a, b);
      // Number of centimetres in the gap, rounded; the 1.5 limit makes it at least 2, so the new
      // mark falls between its neighbours. Only one mark goes in per turn, and the next turn
      // examines the rest. At 600 dpi a gap from 100.00 to 808.66 gives n = 3 and a mark at
      // 336.22, then n = 2 and a mark at 572.44.
      const int n = static_cast<int>(diff / p + 0.5);
      // Moves the tail up from its end, so that no centre is overwritten before it has been
      // copied.
      for (int k = d.m_iCountCenter; k > i + 1; --k)
        d.ptr_dCenter[static_cast<std::size_t>(k)] = d.ptr_dCenter[static_cast<std::size_t>(k - 1)];
      d.ptr_dCenter[static_cast<std::size_t>(i + 1)] = a + diff / n;
      ++d.m_iCountCenter;
    } else if (a < 1.0) {
      Log_Msg("Enforce_CM_Rule::(dCenter1<1.0)", true);
    }
  }
  return true;
}

// Splits the camera width into D divisions and derives a factor for each from the marks inside it.
// The record comes from m_iCurrentCamera; the parameter only supplies the letter for the log.
bool CLensCorrection::CalculateCorrection(int camera) {
  CLensCorrection_Data& d = m_Data[std::clamp(m_iCurrentCamera, 0, kCameras - 1)];
  int D = d.m_iDivisions;
  if (D == 0) D = m_iDivisions;
  D = std::clamp(D, 1, 16);
  const int W = d.m_Pic.m_iWidth;
  const int r = d.m_Pic.m_iResolution;
  const int F = d.m_iFirstVisiblePix;
  const int L = d.m_iLastVisiblePix;
  const char letter = static_cast<char>('A' + camera);
  auto& start = d.ptr_iStartPixel;
  auto& factor = d.ptr_iFactor;
  if (F == -1 || L == -1) {
    // Without a known visible range the whole width is divided evenly. A width of 5100 in 16 parts
    // puts boundary 5 at 1593.75, cut to 1593 and raised to 1594. D divisions need D + 1 entries,
    // the last one being the end.
    for (int i = 0; i <= D; ++i) start[static_cast<std::size_t>(i)] = Even(static_cast<int>(static_cast<double>(W) * i / D));
  } else {
    Log_Msg_Format(true, "LensCorr  Camera %c First Visible pix = %d", letter, F);
    Log_Msg_Format(true, "LensCorr  Camera %c Last Visible pix = %d", letter, L);
    Log_Msg_Format(true, "LensCorr  Camera %c Visible Width = %d", letter, L - F);
    const double step = static_cast<double>(L - F) / D;
    // The first and last divisions are stretched to the picture edges, so pixels outside the
    // visible range still belong to a division.
    start[0] = 0;
    for (int i = 1; i < D; ++i) start[static_cast<std::size_t>(i)] = Even(F + static_cast<int>(i * step));
    start[static_cast<std::size_t>(D)] = W;
  }
  const int count = d.m_iCountCenter;
  const auto centre = [&](int i) { return d.ptr_dCenter[static_cast<std::size_t>(std::clamp(i, 0, CLensCorrection_Data::kMaxCenters - 1))]; };
  // j is the next mark not yet consumed, and p is the mark where the current measurement begins.
  // Both carry over from one division to the next, so a centimetre that crosses a boundary counts
  // in the division holding its right-hand mark.
  int j = 0;
  int p = 0;
  for (int a = 0; a < D; ++a) {
    const int e = start[static_cast<std::size_t>(a + 1)];
    int q = p;
    if (j < count && static_cast<int>(centre(j)) < e) {
      while (j < count && static_cast<int>(centre(j)) < e) q = j++;
    }
    const int n = q - p;
    const double diff = centre(q) - centre(p);
    Log_Msg_Format(true, "LensCorr %d  %d  %d   %6.2f   %6.2f  ( diff: %6.2f) ( diff/cm: %6.2f)", a, p, q, centre(p),
                   centre(q), diff, diff / (n + 1 != 0 ? n + 1 : 1));
    // A division needs a mark beyond p to have a distance; without this test diff would be 0 in
    // the division below.
    if (centre(q) >= 0.1 && q != p) {
      // Nominal pixels for n centimetres over the measured pixels, scaled so that 100000 is
      // neutral. At 600 dpi, one centimetre measured as 240 pixels gives 236.22 / 240, or 98425:
      // marks too far apart yield a factor below neutral.
      factor[static_cast<std::size_t>(a)] = static_cast<int>(r / 2.54 * n / diff * 100000);
      p = q;
    } else {
      // Nothing to measure here, so the left neighbour's factor is reused, or neutral in the first
      // division. p stays put, and the next division with a new mark measures across the longer
      // span.
      factor[static_cast<std::size_t>(a)] = a > 0 ? factor[static_cast<std::size_t>(a - 1)] : kNeutralFactor;
    }
  }
  for (int i = 0; i < 16; ++i)
    Log_Msg_Format(true, "LensCorr  %d  %d   %d", i, factor[static_cast<std::size_t>(i)], 2 * start[static_cast<std::size_t>(i)]);
  // Outside CIS each camera is normalised alone, so that its 16 factors average about 100000. For
  // CIS this is left to AnalyzePicture, which needs the differences between cameras.
  if (!m_Facts.cis) {
    double sum = 0.0;
    for (int i = 0; i < 16; ++i) sum += factor[static_cast<std::size_t>(i)];
    const double ratio = sum / 1600000.0;
    if (ratio > 0.0)
      for (int i = 0; i < 16; ++i) factor[static_cast<std::size_t>(i)] = static_cast<int>(factor[static_cast<std::size_t>(i)] / ratio);
    for (int i = 0; i < 16; ++i)
      Log_Msg_Format(true, "LensCorr SizeCorrected  %d  %d  %d", i, factor[static_cast<std::size_t>(i)],
                     2 * start[static_cast<std::size_t>(i)]);
  }
  // The first division must contain a mark, otherwise its factor is a mere default. The false
  // result stops AnalyzePicture before anything is saved.
  if (count > 0 && centre(0) > start[1]) {
    Log_Msg("LensCorr First CM mark not detected in first correction Division", true);
    Log_Msg_Format(true, "ptr_dCenter[0] = %d  ptr_iStartPixel[1] = %d", static_cast<int>(centre(0)), start[1]);
    return false;
  }
  return true;
}

// Flattens the records into tables ordered camera by camera and hands them to the scanner. A
// verifying run reports success before the scanner is touched, whereas a measuring run without a
// scanner returns false.
bool CLensCorrection::SaveCorrections() {
  const int cameras = std::clamp(m_Facts.cameras, 0, kCameras);
  const int per = std::clamp(m_iDivisions, 0, 16);
  const int n = cameras * per;
  // Room for what the scanner's conversion writes: 16 entries for each of up to 8 cameras.
  std::vector<int> factors(CLensCorrection_Data::kTableEntries * kCameras, kNeutralFactor);
  std::vector<int> starts(factors.size(), 0);
  std::vector<int> converted(factors.size(), 0);
  for (int c = 0; c < cameras; ++c)
    for (int i = 0; i < per; ++i) {
      // With 16 divisions, division 3 of the third camera lands at 2 * 16 + 3 = 35. Unused entries
      // keep the neutral factor and start 0.
      factors[static_cast<std::size_t>(c * per + i)] = m_Data[c].ptr_iFactor[static_cast<std::size_t>(i)];
      starts[static_cast<std::size_t>(c * per + i)] = m_Data[c].ptr_iStartPixel[static_cast<std::size_t>(i)];
    }
  m_iCurrentCamera = 0;
  if (m_bVerifyOnly) return true;
  if (m_ptrScanner == nullptr) return false;
  CScanner& s = *m_ptrScanner;
  int code = 0;
  if (Flag124()) {
    // On this path start pixels have to be converted by the scanner first, and the converted table
    // is the one written.
    s.CIS_CorrectForStartPhysicalPixel(per, starts.data(), converted.data());
    if (m_bSaveToScanner) {
      Log_Msg("Save Lens Correction Factors", true);
      code = s.SetLensCorrectionFactor(n, factors.data(), converted.data());
    }
    if (m_bSaveXAxisFactor) Save_XAxis_Factor();
  } else {
    code = s.SetLensCorrectionFactor(n, factors.data(), starts.data());
  }
  char caller[] = "m_ptrScanner->SetLensCorrectionFactor";
  if (m_bSaveToScanner && m_bSaveOtherModes) {
    // Saving for another mode switches the scanner to that mode, so the selected one is read
    // beforehand. It decides whether the 300 mode is written too, and the mode closest to 600 is
    // chosen at the end.
    int selected = -1;
    s.Cis_GetSelectMode(selected);
    SaveFactorsOtherModeBasedOnThisMode(1200, 600, n, starts.data(), factors.data());
    if (selected == 300) SaveFactorsOtherModeBasedOnThisMode(300, 600, n, starts.data(), factors.data());
    int chosen = 0;
    const int rc = s.CIS_SelectModeClosestToDPI(600, chosen);
    if (rc != 0) {
      GetErrorText(rc, s.GetScannerHandle(), caller);
      return false;
    }
    return true;
  }
  if (code != 0) {
    GetErrorText(code, s.GetScannerHandle(), caller);
    return false;
  }
  return true;
}

// Reuses a 600 dpi result for another mode: only the positions change with resolution, the factors
// are ratios and are copied as they are. starts must hold 16 entries for each camera even when
// count is smaller. The scanner is left in the given mode, and the return value is 0 in every
// case.
int CLensCorrection::SaveFactorsOtherModeBasedOnThisMode(int mode, int baseDpi, int count, const int* starts,
                                                         const int* factors) {
  if (baseDpi != 600 || m_ptrScanner == nullptr) return 0;
  CScanner& s = *m_ptrScanner;
  s.Cis_SelectMode(mode);
  const int cameras = std::clamp(m_Facts.cameras, 0, kCameras);
  const int n = std::min(cameras * 16, std::max(count, 0));
  std::vector<int> moved(CLensCorrection_Data::kTableEntries * kCameras, 0);
  std::vector<int> converted(moved.size(), 0);
  std::vector<int> written(moved.size(), kNeutralFactor);
  // A start pixel of 318 becomes 636 in mode 1200 and 159 in mode 300; other modes keep it.
  for (int i = 0; i < cameras * 16; ++i) moved[static_cast<std::size_t>(i)] = mode == 1200 ? 2 * starts[i] : mode == 300 ? starts[i] / 2 : starts[i];
  for (int i = 0; i < n; ++i) written[static_cast<std::size_t>(i)] = factors[i];
  s.CIS_CorrectForStartPhysicalPixel(m_iDivisions, moved.data(), converted.data());
  s.SetLensCorrectionFactor(n, written.data(), converted.data());
  return 0;
}

// Stores the overall width error as scaling index 1, after taking out the share already covered by
// index 0. It relies on m_dXFactor from the CIS part of AnalyzePicture.
int CLensCorrection::Save_XAxis_Factor() {
  if (m_ptrScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& s = *m_ptrScanner;
  int x0 = 0;
  s.m_Scaling.GetX_ThousandsOfAPercent(x0, 0);
  // Scaling is held in thousandths of a percent, so 500 means 1.005. The clamp limits the
  // influence of a stored value to one percent either way.
  const double rohm = std::clamp(x0 / 100000.0 + 1.0, 0.99, 1.01);
  // With a measured 1.008 and a stored 1.005 the quotient is about 1.002985, which is saved as
  // 298.
  const int factor = static_cast<int>((m_dXFactor / rohm - 1.0) * 1000 * 100);
  const int r = s.m_Scaling.SetX_ThousandsOfAPercent(factor, 1);
  Log_Msg_Format(true, "m_dXFactor = %10.6f", m_dXFactor);
  Log_Msg_Format(true, "dRohmFactor = %10.6f", rohm);
  Log_Msg_Int("iXAxisFactor_1000", factor);
  return r;
}

// Loads the scanner's current tables into m_Data, 16 entries per camera. An error is only logged:
// the tables are copied and true is returned all the same.
bool CLensCorrection::GetOldLensCorrectionValues() {
  if (m_ptrScanner == nullptr) return true;
  CScanner& s = *m_ptrScanner;
  const int cameras = std::clamp(s.GetCameraCount(), 0, kCameras);
  std::vector<int> factors(CScanner::kMaxLensEntries, kNeutralFactor);
  std::vector<int> starts(CScanner::kMaxLensEntries, 0);
  for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = static_cast<int>(i);
  int n = cameras * 16;
  const int code = s.GetLensCorrectionFactor(n, factors.data(), starts.data());
  if (code != 0) {
    char text[512] = {};
    char caller[] = "CLensCorrection::GetOldLensCorrectionValues()";
    GetErrorTextReturn(code, s.GetScannerHandle(), text, caller);
    if (text[0] != '\0') Log_Msg(text, true);
  }
  for (int k = 0; k < cameras; ++k)
    for (int i = 0; i < 16; ++i) {
      m_Data[k].ptr_iFactor[static_cast<std::size_t>(i)] = factors[static_cast<std::size_t>(k * 16 + i)];
      m_Data[k].ptr_iStartPixel[static_cast<std::size_t>(i)] = Even(starts[static_cast<std::size_t>(k * 16 + i)]);
    }
  return true;
}

// Spreads 16 start pixels evenly over the width of camera 0 and uses them for all records. Without
// a loaded picture there is no width, and m_Data stays unchanged.
void CLensCorrection::SetDefaultValues() {
  const int pixels = m_Pic.PixCamera(0);
  if (pixels < 1) return;
  for (auto& d : m_Data)
    for (int i = 0; i < 16; ++i) {
      // 10000 as the test has always written here, a tenth of the neutral factor.
      d.ptr_iFactor[static_cast<std::size_t>(i)] = 10000;
      d.ptr_iStartPixel[static_cast<std::size_t>(i)] = Even(static_cast<int>(pixels * i * 0.0625));
    }
}

// The conversion to gray comes before the debug check on purpose of order: m_Pic is gray after
// this call even if no file is written.
void CLensCorrection::SavePicAsTiff() {
  if (m_Pic.IsColor()) m_Pic.MakeGrayFromRGB(1);
  if (!m_bSaveDebugPictures) return;
  char name[1100];
  std::snprintf(name, sizeof name, "%s~LastPic_here3_%s.tif", m_szSavePath, m_szName);
  CSavePicAsTiff().SavePictureWhole(&m_Pic, name);
}

// Reads a file name different from the one SavePicAsTiff writes, so it does not pick up the last
// saved scan.
void CLensCorrection::LoadPicture() {
  char name[1100];
  std::snprintf(name, sizeof name, "%s~LastPic_here2.tif", m_szSavePath);
  LoadPicAsTiff(&m_Pic, name);
}

// Corrects each pixel in place as gain * (pixel - black / blackDivisor) / white, with one black
// and one white value per column. Gain 200, divisor 4, black 40 and white 100 turn a pixel of 110
// into 200. Both tables need at least as many entries as the picture is wide, and blackDivisor
// must not be 0.
bool CLensCorrection::CorrectGrayPicture(double gain, double blackDivisor, const unsigned char* black,
                                         const unsigned char* white, bool signedBlack) {
  const int W = m_Pic.m_iWidth;
  const int H = m_Pic.m_iHeight;
  std::uint8_t* data = m_Pic.Data();
  // If a condition fails, the pixels stay uncorrected and the function still returns true. The
  // product is formed in 64 bits so that it cannot overflow before being compared with the bytes
  // received.
  if (data != nullptr && black != nullptr && white != nullptr && m_Pic.IsGrayTone() && W > 0 && H > 0 &&
      std::int64_t{W} * H <= m_Pic.m_iReceived) {
    for (int y = 0; y < H; ++y) {
      std::uint8_t* row = data + std::int64_t{y} * W;
      for (int x = 0; x < W; ++x) {
        const int w = white[x];
        if (w == 0) {
          row[x] = 0;
          continue;
        }
        // The same byte can mean two things: 0xF0 is -16 when signed and 240 when not. A negative
        // black value brightens the pixel.
        const double b = signedBlack ? static_cast<double>(static_cast<signed char>(black[x])) : black[x];
        const double v = gain * (row[x] - b / blackDivisor) / w;
        row[x] = v > 255 ? 255 : v < 0 ? 0 : static_cast<std::uint8_t>(static_cast<int>(v));
      }
    }
  }
  SavePicAsTiff();
  return true;
}

// Variant for black tables with signed entries.
bool CLensCorrection::CorrectGrayPicture_32_32(double gain, double blackDivisor, const unsigned char* black,
                                               const unsigned char* white) {
  return CorrectGrayPicture(gain, blackDivisor, black, white, true);
}

// Variant for black tables with entries from 0 to 255.
bool CLensCorrection::CorrectGrayPicture_0_64(double gain, double blackDivisor, const unsigned char* black,
                                              const unsigned char* white) {
  return CorrectGrayPicture(gain, blackDivisor, black, white, false);
}

// Thread entry point. The outcome of DoTest goes into the record, as the thread's own return value
// is 0 in every case. The record and its test object must stay alive until m_iRunning has been
// cleared.
int Thread_LensCorrection_DoTest(void* record) {
  auto* r = static_cast<tLensCorrectionThreadRecord*>(record);
  if (r == nullptr || r->m_pTest == nullptr) return 0;
  // The test's scanner object takes over the handle of the record's scanner, which must happen
  // before DoTest makes its first device call.
  if (r->m_pScanner != nullptr && r->m_pTest->m_ptrScanner != nullptr)
    r->m_pTest->m_ptrScanner->SetScannerHandle(r->m_pScanner->GetScannerHandle());
  // The result is in place before the caller can see the flag clear.
  r->m_iResult = r->m_pTest->DoTest();
  r->m_iRunning = 0;
  return 0;
}
