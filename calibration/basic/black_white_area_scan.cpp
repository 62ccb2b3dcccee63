// Building blocks of the black and white area scan: the automatic choice of the light
// profile method, the windows of a pass and the merge of several passes' white sums.

#include <algorithm>
#include <cmath>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture_scan.h"

// Measures the white and black areas and leaves column sums and line counts in the members.
// ScanBlackWhiteArea runs one or more passes through ScanBlackWhiteArea_Impl, which hands over to
// light profile method 1 or 2 if one is set and otherwise runs AreaPass for colour, then gray.
// AreaPass reads the main window with Read_BW_Area and, where black needs its own scan, a strip.
// Several passes are merged by the brightest white per column, with the sheet reloaded after each;
// a measurement without white lines goes to RepeatWithoutWhite.
bool CPCAidedBasicCalibration::ChooseLightProfileMethod(bool harloOrNewer, bool cis, int family,
                                                        tBasicCalibrationSettings& settings) {
  // A negative method asks for the automatic choice. Once made, the value is 1 or 2 and later
  // calls keep it. A scanner that fits neither branch stays negative, and ScanBlackWhiteArea_Impl
  // goes on to AreaPass.
  if (settings.m_iLightProfileMethod >= 0) return false;
  double limits[10];
  if (harloOrNewer) {
    settings.m_iLightProfileMethod = cis ? 2 : 1;
    std::fill(limits, limits + 10, cis ? 0.1 : 3.0);
    // limits follows the order of targets below, so index 7 is m_dLimitCalcedFromNeighborMaxWidth.
    // Reordering one list means changing the other and this index.
    limits[7] = 0.01;
  } else if (family == 18) {
    settings.m_iLightProfileMethod = 2;
    const double values[10] = {1.3, 1.3, 0, 0, 0, 0.1, 0.1, 0.01, 1.3, 0};
    std::copy(values, values + 10, limits);
  } else {
    return false;
  }
  settings.m_iLightProfileBadWarningCount = 10000;
  double* const targets[10] = {&settings.m_dLimitScanMissingValueColor,   &settings.m_dLimitScanMissingValueGray,
                               &settings.m_dLimitColorStribesRemoved,     &settings.m_dLimitLevelStribesRemovedColor,
                               &settings.m_dLimitLevelStribesRemovedGray, &settings.m_dLimitCalcedFromNeighborColor,
                               &settings.m_dLimitCalcedFromNeighborGray,  &settings.m_dLimitCalcedFromNeighborMaxWidth,
                               &settings.m_dLimitSetToMeanColor,          &settings.m_dLimitSetToMeanGray};
  for (int i = 0; i < 10; ++i) *targets[i] = limits[i];
  return true;
}

// Windows are centred on the patches: a white patch with m_dY 3.0 and m_dHeight 2.0 has its centre
// at 4.0 and gives a main window from 3.0 to 5.0. Without a strip the main window stays 8.0 high,
// because Read_BW_Area then has to find both white and black in it.
CPCAidedBasicCalibration::AreaWindows CPCAidedBasicCalibration::BlackWhiteAreaWindows(const CSheetLayout& layout,
                                                                                      bool blackWithoutLight,
                                                                                      int resolution) {
  AreaWindows w;
  w.blackStrip = blackWithoutLight || layout.m_BlackPatch.m_bValid;
  w.mainTop = resolution <= 300 ? 8.0 : 8.75;
  w.mainHeight = 8.0;
  if (w.blackStrip && layout.m_WhitePatch.m_bValid) {
    w.mainTop = layout.m_WhitePatch.m_dY + layout.m_WhitePatch.m_dHeight / 2 - 1.0;
    w.mainHeight = 2.0;
  }
  const CPatchPosition& strip = blackWithoutLight ? layout.m_WhitePatch : layout.m_BlackPatch;
  w.stripTop = strip.m_bValid ? strip.m_dY + strip.m_dHeight / 2 - 0.5 : 8.17;
  w.stripHeight = 1.0;
  return w;
}

// Sums grow with the number of lines, so a pass is first scaled to the reference count: 100000
// from 500 lines becomes 120000 at 600. The larger value stays, so a column darkened in one pass
// keeps the level of another. The product is formed in double because it can exceed 32 bits, and
// clamped because an out-of-range cast is undefined.
bool CPCAidedBasicCalibration::MergeWhitePass(std::int32_t* merged, const std::int32_t* sums, std::size_t n,
                                              int referenceCount, int count) {
  // A pass without white lines has no level to rescale: it is not merged.
  if (merged == nullptr || sums == nullptr || count <= 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(sums[i]) * referenceCount / count + 0.5;
    const double clamped = std::clamp(v, -2147483648.0, 2147483647.0);
    merged[i] = std::max(merged[i], static_cast<std::int32_t>(clamped));
  }
  return true;
}

namespace {

constexpr int kStatusBytes = 21;
constexpr int kPaperScanning = 36;
// A measurement without a white line is repeated at most this often.
constexpr int kWhiteRepeats = 3;

}  // namespace

int CPCAidedBasicCalibration::ScanBlackWhiteArea() {
  // Fewer than two passes means a single measurement, without the eject and reload below.
  if (m_iAreaScanPasses < 2) return ScanBlackWhiteArea_Impl();
  CScanner& s = *m_ptrScanner;
  // The sums are sized by the first pass's set-up: their length is taken after it.
  std::size_t L = 0;
  // The merge buffers come from the host's allocation hook like the sums.
  COrmBlock<std::int32_t> mergedRgb, mergedGray;
  int referenceRgb = 0, referenceGray = 0;
  bool merged = false;
  int result = 0;
  for (int pass = 1; pass <= m_iAreaScanPasses; ++pass) {
    result = ScanBlackWhiteArea_Impl();
    // An error ends the passes, but what was merged up to then is still written back below.
    if (result != 0) break;
    if (!merged) L = static_cast<std::size_t>(std::max(m_iAreaBufferLength, 0));
    const bool sized = L > 0 && WhiteAreaBuffer_RGB.size() >= 3 * L && WhiteAreaBuffer_GRAY.size() >= L;
    if (!merged && sized) {
      mergedRgb.Allocate(3 * L, 0);
      mergedGray.Allocate(L, 0);
      if (!mergedRgb || !mergedGray) return kWrongBufferState;
      std::copy(WhiteAreaBuffer_RGB.get(), WhiteAreaBuffer_RGB.get() + 3 * L, mergedRgb.get());
      std::copy(WhiteAreaBuffer_GRAY.get(), WhiteAreaBuffer_GRAY.get() + L, mergedGray.get());
      referenceRgb = m_iCountLine_White_RGB;
      referenceGray = m_iCountLine_White_GRAY;
      merged = true;
    } else if (sized) {
      MergeWhitePass(mergedRgb.get(), WhiteAreaBuffer_RGB.get(), 3 * L, referenceRgb, m_iCountLine_White_RGB);
      MergeWhitePass(mergedGray.get(), WhiteAreaBuffer_GRAY.get(), L, referenceGray, m_iCountLine_White_GRAY);
    }
    // Runs after the last pass too: three passes eject three times, and the sheet lies loaded
    // again at the end.
    if ((result = s.MovePaperToEnd()) != 0) break;
    if ((result = s.PaperAtEnd(90)) != 0) break;
    if ((result = s.LoadPaper()) != 0) break;
    if ((result = s.PaperReady(90, false)) != 0) break;
  }
  // The merged sums are scaled to the first pass's counts, so those counts must go back with them;
  // the last pass's count would give a wrong level. Black is not merged and stays as the last pass
  // left it.
  if (merged && WhiteAreaBuffer_RGB.size() >= 3 * L && WhiteAreaBuffer_GRAY.size() >= L) {
    std::copy(mergedRgb.get(), mergedRgb.get() + 3 * L, WhiteAreaBuffer_RGB.get());
    std::copy(mergedGray.get(), mergedGray.get() + L, WhiteAreaBuffer_GRAY.get());
    m_iCountLine_White_RGB = referenceRgb;
    m_iCountLine_White_GRAY = referenceGray;
  }
  return result;
}

// The repeats call ScanBlackWhiteArea, which can lead back here; m_bRepeatingWhite makes that
// inner call return 0 at once, and the outer loop judges the count. Three repeats without white
// give the mapped 306.
int CPCAidedBasicCalibration::RepeatWithoutWhite(bool colour) {
  // The rule holds for the outermost pass only: a repeat that again finds no white line
  // is repeated here, at most kWhiteRepeats times, then the measurement fails.
  if (m_bRepeatingWhite) return 0;
  m_bRepeatingWhite = true;
  int result = MapOrmTestErrorIDToOrmResult(306);
  for (int repeat = 0; repeat < kWhiteRepeats; ++repeat) {
    Log_Msg(colour ? "WARNING:: m_iCountLine_White_RGB == 0" : "WARNING:: m_iCountLine_White_GRAY == 0", true);
    // The attempt before may have recorded a failure, which must not outlive a successful repeat.
    m_bCalibrationFailed = false;
    m_szFailureText[0] = 0;
    Log_Msg("Reset: m_bCalibrationFailed = false", true);
    m_bSaveTiff = true;
    ScanBlackWhiteArea();
    // The count decides, not the return value of the scan. A cancel also ends with 0; the caller
    // sees it in m_bAbortRequested.
    if (m_bAbortRequested || (colour ? m_iCountLine_White_RGB : m_iCountLine_White_GRAY) > 0) {
      result = 0;
      break;
    }
  }
  m_bRepeatingWhite = false;
  return result;
}

// One colour or gray pass: prepare paper and calculations, read the main window into cleared sums,
// then scan the black strip if w asks for one. A cancel during the read also returns 0, so the
// caller tests m_bAbortRequested.
int CPCAidedBasicCalibration::AreaPass(bool colour, const AreaWindows& w, bool software, bool patches) {
  CScanner& s = *m_ptrScanner;
  const int R = s.GetPhysicalResolution();
  const double width = PageInt32(0xC1, 28) / 1200.0;
  const ScanModeType mode = colour ? kScanModeColor : kScanModeGray;
  const bool calcOn[5] = {false, false, true, false, false};
  // Differs from calcOn only when black is scanned without light: the third switch is then off for
  // the strip, and calcOn puts it back afterwards.
  const bool calcLamp[5] = {false, false, !m_bScanBlackWithoutLight, false, false};
  const auto reload = [&]() -> int {
    if (int rc = s.LoadPaper(); rc != 0) return rc;
    WaitMs(1000);
    return s.PaperReady(90, false);
  };
  // GetRealError gets its chance to replace the general code 2 first, so the log, m_iLastResult
  // and the caller all see the same code.
  const auto failed = [&](const char* where, int rc) {
    if (rc == 2) s.GetRealError(rc);
    Log_Msg_Int(where, rc);
    Log_Msg_Hex(where, rc);
    m_iLastResult = rc;
    return rc;
  };
  if (colour) {
    if (s.IsFlatBedScanner() || !software) {
      // A scan still running has to end before a new window is set: stop, wait 5 s, then reload
      // with its own 1 s. With patches the sheet is reloaded even if nothing was scanning.
      const bool scanning = s.GetPaperStatus() == kPaperScanning;
      if (scanning) {
        s.StopScanning();
        WaitMs(5000);
      }
      if (scanning || patches)
        if (int rc = reload(); rc != 0) return rc;
    }
    unsigned char status[kStatusBytes] = {};
    int received = 0;
    s.GetScannerStatus(status, received, kStatusBytes);
    if (!software) {
      WaitMs(5000);
      s.GetPaperStatus();
    }
  } else {
    if (s.IsFlatBedScanner() && s.GetPaperStatus() == kPaperScanning) {
      s.StopScanning();
      WaitMs(5000);
      reload();
    }
    if (software)
      if (int rc = s.EnableCalculations(calcLamp); rc != 0) return rc;
  }
  Log_Msg(colour ? "Pre SetUpScan" : "Pre SetUpScan Gray", true);
  m_iScanWindowSelect = 1;
  if (int rc = SetUpScan(0.0, w.mainTop, width, w.mainHeight, mode, R); rc != 0) {
    m_iScanWindowSelect = 0;
    return colour ? failed("ScanBlackWhiteArea()::SetUpScan() ErrorNo", rc) : rc;
  }
  Log_Msg(colour ? "Post SetUpScan" : "Post SetUpScan Gray", true);
  COrmBlock<std::int32_t>& white = colour ? WhiteAreaBuffer_RGB : WhiteAreaBuffer_GRAY;
  COrmBlock<std::int32_t>& black = colour ? BlackAreaBuffer_RGB : BlackAreaBuffer_GRAY;
  int& whiteCount = colour ? m_iCountLine_White_RGB : m_iCountLine_White_GRAY;
  int& blackCount = colour ? m_iCountLine_Black_RGB : m_iCountLine_Black_GRAY;
  // Clearing comes after SetUpScan, which sizes the buffers, and before Read_BW_Area, which only
  // adds to them.
  if (white) std::fill(white.get(), white.get() + white.size(), 0);
  if (black) std::fill(black.get(), black.get() + black.size(), 0);
  whiteCount = blackCount = 0;
  m_iScanWindowSelect = 1;
  Log_Msg(colour ? "Pre Read_BW_Area" : "Pre Read_BW_Area Gray", true);
  int rc = Read_BW_Area();
  Log_Msg(colour ? "Post Read_BW_Area" : "Post Read_BW_Area Gray", true);
  if (rc != 0) {
    m_iScanWindowSelect = 0;
    return colour ? failed("ScanBlackWhiteArea()::Read_BW_Area() ErrorNo", rc) : rc;
  }
  if (colour && patches)
    if ((rc = ReadAndCheckPatchValues()) != 0) return rc;
  // The strip replaces whatever black Read_BW_Area has summed: sums and count are set anew from
  // its lines.
  if (w.blackStrip && !m_bAbortRequested) {
    s.m_bWindowBit5 = s.m_bWindowBit6 = m_bScanBlackWithoutLight;
    if (software) {
      if ((rc = s.EnableCalculations(calcLamp)) != 0) return rc;
      if (colour && patches) {
        s.SetCalibratePreLinesPatches(true);
        reload();
      }
    }
    CPicture strip;
    int scanned = 0;
    {
      CScan scan(m_clock);
      scan.m_pScanner = m_ptrScanner;
      scan.m_ptrPic = &strip;
      scan.m_bKeepCisMode = true;
      scanned = scan.Scan(0.0, w.stripTop, width, w.stripHeight, R, mode, READ_SCAN_WHOLE, 255, 0, 25, 224, 1.0, false,
                          false, -1);
    }
    // A colour error leaves here. A gray one goes on, so that the calculations are switched on
    // again, and is returned at the end.
    if (scanned != 0 && colour) return failed("ScanBlackWhiteArea()::Scan.Scan() ErrorNo", scanned);
    if (scanned == 2) s.GetRealError(scanned);
    if (scanned != 0) Log_Msg_Error("Scan", scanned, true);
    if (colour) {
      if (patches && (rc = ReadAndCheckPatchValues()) != 0) return rc;
      if (software) s.EnableCalculations(calcOn);
      if (patches && (rc = WritePatchValues()) != 0) return rc;
    } else if (software) {
      s.EnableCalculations(calcOn);
    }
    if (black) std::fill(black.get(), black.get() + black.size(), 0);
    strip.CalculateHeight();
    const int rowBytes = std::max(strip.m_iWidth, 0) * (colour ? 3 : 1);
    // The strip's lines are added column by column as far as the sums reach.
    const int columns = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(rowBytes), black.size()));
    for (int line = 0; line < std::max(strip.m_iHeight, 0) && strip.Data() != nullptr; ++line)
      for (int i = 0; i < columns; ++i) black[static_cast<std::size_t>(i)] += strip.Data()[static_cast<std::int64_t>(line) * rowBytes + i];
    blackCount = std::max(strip.m_iHeight, 0);
    if (scanned != 0) return scanned;
  }
  m_iScanWindowSelect = 0;
  return 0;
}

// A cancel seen before the first AreaPass returns the mapped 120. One during a pass calls
// StopBasicCalibration and returns 0, which only m_bAbortRequested tells from success.
int CPCAidedBasicCalibration::ScanBlackWhiteArea_Impl() {
  CScanner& s = *m_ptrScanner;
  ShowTheText(m_sTextScanArea);
  int method = 0;
  if (m_pSettings != nullptr) {
    ChooseLightProfileMethod(s.IsHarloOrNewer(), s.IsCISScanner(), s.GetSoftwareScannerFamily(), *m_pSettings);
    method = m_pSettings->m_iLightProfileMethod;
  }
  if (method == 1) return ScanAndCalcLightProfilesMethod1();
  if (method == 2) return ScanAndCalcLightProfilesMethod2();
  if (CCancel::IsCancelRequested()) {
    m_bAbortRequested = true;
    CCancel::SetCancelled();
    Log_Msg("CCancel::IsCancelRequested() PCABC 1", true);
    return m_iLastResult = MapOrmTestErrorIDToOrmResult(120);
  }
  const bool software = PageFlag(0xC1, 124, 0);
  const bool patches = PageInt32(0xC6, 84) < 0;
  if (software) {
    const bool calcOn[5] = {false, false, true, false, false};
    if (int rc = s.EnableCalculations(calcOn); rc != 0) return rc;
    if (patches)
      if (int rc = s.SetCalibratePreLinesPatches(true); rc != 0) return rc;
  }
  const bool cis = s.IsCISScanner();
  // Must be set before AreaPass: Read_BW_Area_BigBuffer then works with 1200 lines per area and
  // 1800 to skip instead of values taken from the resolution.
  if (cis && s.Cis_Support_Multible_Modes_Count() > 1 && PageInt32(0xC2, 28) > 1199) s.m_bExtendedYResolution = true;
  const AreaWindows w = BlackWhiteAreaWindows(m_SheetLayout, m_bScanBlackWithoutLight, s.GetPhysicalResolution());
  const bool colour = s.IsColorScanner();
  // A scanner without colour always gets the gray pass; a colour scanner leaves it out only if
  // this byte is 2.
  const bool gray = !colour || s.m_InquiryPages.GetUInt8(0xC1, 8, 0) != 2;
  int result = 0;
  if (colour) {
    if ((result = AreaPass(true, w, software, patches)) != 0) return result;
    m_iScanWindowSelect = 0;
    if (m_bAbortRequested) {
      StopBasicCalibration();
      return 0;
    }
    // Missing colour white is dealt with before the gray pass. Inside a repeat the call returns 0,
    // and that run goes on to gray.
    if (m_iCountLine_White_RGB == 0 && (result = RepeatWithoutWhite(true)) != 0) return result;
  }
  if (gray) result = AreaPass(false, w, software, patches);
  if (m_bAbortRequested) {
    StopBasicCalibration();
    return 0;
  }
  m_iScanWindowSelect = 0;
  if (result == 0) {
    if (gray && m_iCountLine_White_GRAY == 0) result = RepeatWithoutWhite(false);
    if (cis) s.m_bExtendedYResolution = false;
  }
  return result;
}
