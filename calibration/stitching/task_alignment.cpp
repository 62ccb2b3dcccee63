/*
 * Measures how neighbouring camera images join and line up in a scanned band of a sheet, then
 * corrects the scanner (mode 0) or checks the measurements against limits (mode 1). DoTaskUnsafe
 * runs one pass, or one per requested resolution. A pass prepares the scanner, scans or loads the
 * pictures, analyses them, and then calibrates or tests. Passes and result writers share
 * m_pResult, which must point at the record of the current resolution before either starts. Mode 0
 * zeroes the scanner's stored values before measuring, so they are remembered first and put back
 * if the pass fails before its corrections are in place.
 */
#include "calibration/stitching/task_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/result_db_record.h"

namespace {

int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

constexpr unsigned kUnknownError = 119;
constexpr unsigned kPictureNull = 806;
constexpr unsigned kPictureTooShort = 807;
constexpr unsigned kNoPictureBuffer = 841;
constexpr unsigned kStitchingFailed = 899;
constexpr unsigned kAlignmentFailed = 900;
constexpr unsigned kAmplitude = 924;
constexpr unsigned kStitchTruncated = 986;
constexpr int kFacilityCalibration = 0x37;
// CScanner::SetStitchValues: a value was limited to the scanner's range.
constexpr int kStitchLimited = -100;
// Length of each value array exchanged with the scanner. Loops over areas stop here even if a
// result vector is longer.
constexpr int kStitchValues = 7;

// The result-database fields of the measurements.
constexpr int kDbAlignmentLargest = 28;
constexpr int kDbStitchingLargest = 29;
constexpr int kDbAmplitudeLargest = 42;
constexpr int kDbAlignmentFirst = 101;
constexpr int kDbStitchingFirst = 105;
constexpr int kDbAmplitudeFirst = 109;
// Each kind of measurement has four consecutive per-area fields: 101 to 104, 105 to 108 and 109 to
// 112. A fifth area would land in the next kind's fields.
constexpr int kDbAreas = 4;

std::string Fixed2(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A failure of a CIS-alignment write: our own codes pass, a bare id is the scanner's
// refusal as a calibration error.
int AlignmentFailure(int result) {
  // Bits 16 to 24 carry the facility. 0x00370005 yields 0x37 and passes unchanged, while a bare 5
  // yields 0 and is mapped. Callers handle 0 themselves, since this function is meant for failures
  // only.
  if ((result >> 16 & 0x1FF) == kFacilityCalibration) return result;
  return Code(static_cast<unsigned>(result));
}

}  // namespace

// ---- The scanner seam ----

int CTaskAlignmentScanner::GetCameraCount(CScanner& s) { return s.GetCameraCount(); }
int CTaskAlignmentScanner::GetPhysicalResolution(CScanner& s) { return s.GetPhysicalResolution(); }
bool CTaskAlignmentScanner::IsCISScanner(CScanner& s) { return s.IsCISScanner(); }
bool CTaskAlignmentScanner::HasLiveStitchAlign(CScanner& s) {
  return (s.m_InquiryPages.GetUInt8(0xC1, 124, 0) & 1) != 0;
}
int CTaskAlignmentScanner::GetLiveStitchAlign(CScanner& s, char* stitch, char* align) {
  return s.GetLiveStitchAlign(stitch, align);
}
int CTaskAlignmentScanner::ResetLiveStitchAlign(CScanner& s) { return s.ResetLiveStitchAlign(); }
int CTaskAlignmentScanner::Cis_Support_Multible_Modes_Count(CScanner& s) { return s.Cis_Support_Multible_Modes_Count(); }
int CTaskAlignmentScanner::Get_Multible_Modes_Indexed(CScanner& s, int i) { return s.Get_Multible_Modes_Indexed(i); }
int CTaskAlignmentScanner::Cis_SelectMode(CScanner& s, int dpi) { return s.Cis_SelectMode(dpi); }
int CTaskAlignmentScanner::CIS_SelectModeForDPI(CScanner& s, int dpi) { return s.CIS_SelectModeForDPI(dpi); }
int CTaskAlignmentScanner::Get_UseModeForDPI(CScanner& s, int dpi, int& index) { return s.Get_UseModeForDPI(dpi, index); }
int CTaskAlignmentScanner::EnableAllCalculations(CScanner& s, bool on) { return s.EnableAllCalculations(on); }
int CTaskAlignmentScanner::UseCorrectedFunction(CScanner& s, bool on) { return s.UseCorrectedFunction(on); }
int CTaskAlignmentScanner::GetStitchValues(CScanner& s, int* values) { return s.GetStitchValues(values); }
int CTaskAlignmentScanner::SetStitchValues(CScanner& s, const int* values) { return s.SetStitchValues(values); }
int CTaskAlignmentScanner::SetCISAlignment(CScanner& s, const double* values, bool bRelative) {
  return s.SetCISAlignment(values, bRelative);
}
int CTaskAlignmentScanner::GetCISAlignmentRaw(CScanner& s, char* values) { return s.GetCISAlignment(values); }
// Takes back the bytes that GetCISAlignmentRaw delivered, so a restore involves no conversion
// through double.
int CTaskAlignmentScanner::SetCISAlignmentRaw(CScanner& s, const unsigned char* values) {
  return s.SetCISAlignment(values, false, true);
}
void CTaskAlignmentScanner::GetRealError(CScanner& s, int& code) { s.GetRealError(code); }

// ---- The task ----

const char* const CTaskAlignment::g_arrSide[2] = {"Left", "Right"};

// m_pResult starts at the first record, so it is valid even before a pass has chosen one.
CTaskAlignment::CTaskAlignment(QX::IClock& clock)
    : m_pResult(&m_Results[0]), m_StitchAreaScan(clock), m_pOperations(&m_defaultOperations) {
  SetClock(clock);
}

CTaskAlignment::~CTaskAlignment() = default;

double CTaskAlignment::BandTop() const { return m_SheetLayout.m_AlignmentArea.m_dY; }
double CTaskAlignment::BandHeight() const { return m_SheetLayout.m_AlignmentArea.m_dHeight; }

int CTaskAlignment::PreTask() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::PreTask");
  return 0;
}

int CTaskAlignment::PostTask() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::PostTask");
  // Keeps the pictures of a failed task for inspection, unless the pass already went through its
  // own save step.
  if (m_Result != 0 && m_pSaveResult != nullptr && !m_bScansSaved) SaveScan();
  // Setup switches the corrected function off for measuring on CIS scanners. It is switched on
  // again here whether the task succeeded or not.
  if (m_pScanner != nullptr && m_pOperations->IsCISScanner(*m_pScanner))
    return m_pOperations->UseCorrectedFunction(*m_pScanner, true);
  return 0;
}

int CTaskAlignment::ModeIndexFor(int dpi) {
  // The call's return code is not used. The preset -1 stands for "no mode", and an index outside
  // m_Results is turned into -1 too, so callers need only one check.
  int index = -1;
  m_pOperations->Get_UseModeForDPI(*m_pScanner, dpi, index);
  return index >= 0 && index < kModes ? index : -1;
}

int CTaskAlignment::DoTaskUnsafe() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::DoTaskUnsafe");
  m_bScansSaved = false;
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  if (m_pSetup == nullptr || m_pSetup->m_vecResolutions.empty()) {
    m_pResult = &m_Results[0];
    SetDPILimits();
    return DoTaskUnsafe_Org();
  }
  // Calibration is refused with a resolution list. Setup clears the values of every mode in mode
  // 0, so a second pass would wipe out the corrections of the first.
  if (m_iMode == 0) return Code(kUnknownError);
  for (int dpi : m_pSetup->m_vecResolutions) {
    int result = m_pOperations->CIS_SelectModeForDPI(*m_pScanner, dpi);
    // GetRealError takes the code by reference and may replace it, so the result is tested only
    // after this call.
    m_pOperations->GetRealError(*m_pScanner, result);
    if (result != 0) return result;
    const int index = ModeIndexFor(dpi);
    if (index < 0) {
      // No CIS mode of that resolution: there is no record to measure into.
      m_pLogger->WriteLineFormat(0, "CTaskAlignment::DoTaskUnsafe: no CIS mode for %d dpi", dpi);
      return Code(kUnknownError);
    }
    // The record is switched before the limits are set, because SetDPILimits writes through
    // m_pResult. The mode has to be selected by then as well, since the limits depend on the
    // physical resolution the scanner reports.
    m_pResult = &m_Results[index];
    SetDPILimits();
    result = DoTaskUnsafe_Org();
    if (result != 0) return result;
  }
  return 0;
}

int CTaskAlignment::SetDPILimits() {
  // A limit resolution below 1 leaves the record's limits as they are and also keeps the division
  // below from dividing by zero.
  if (m_pSetup == nullptr || m_pSetup->m_iLimitResolution < 1) return 0;
  // Limits are given for m_iLimitResolution and scaled to the scanner's own. A limit of 2.0 at 600
  // becomes 4.0 at 1200. The cast comes before the division, otherwise 600 / 1200 would give 0
  // instead of 0.5.
  const double factor =
      static_cast<double>(m_pOperations->GetPhysicalResolution(*m_pScanner)) / m_pSetup->m_iLimitResolution;
  m_pResult->m_dLimitStitching = m_pSetup->m_dLimitStitching * factor;
  m_pResult->m_dLimitAlignment = m_pSetup->m_dLimitAlignment * factor;
  m_pResult->m_dLimitAlignmentAmplitude = m_pSetup->m_dLimitAlignmentAmplitude * factor;
  return 0;
}

// Runs one pass into the record at m_pResult. Each step runs only if the one before returned 0,
// and the first error is the one returned.
int CTaskAlignment::DoTaskUnsafe_Org() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::DoTaskUnsafe");
  m_bCalibrated = false;
  // Drops values remembered by an earlier pass, so that a failure in this one cannot write them
  // back.
  m_savedModes.clear();
  int result = Setup();
  if (result == 0) {
    if (!m_sLoadScansPath.empty()) {
      result = LoadScan();
    } else {
      result = Scan();
      if (result == 0 && m_bSaveScans) {
        result = SaveScan();
        // Set even when saving failed, so PostTask does not try the same save again.
        m_bScansSaved = true;
      }
    }
  }
  if (result == 0) result = Analyze();
  // Tested in both modes and ahead of Calibrate, so corrections measured with too large an
  // amplitude are not written to the scanner.
  if (result == 0) result = TestAlignmentAmplitude();
  if (result == 0) {
    if (m_iMode == 0)
      result = Calibrate();
    else if (m_iMode == 1)
      result = TestLimits();
  }
  // Calibration mode cleared every mode's values before measuring: a pass that fails
  // before its corrections were applied must not leave them at zero.
  if (result != 0 && !m_bCalibrated) RestoreModeValues();
  return result;
}

int CTaskAlignment::Setup() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::Setup");
  CScanner& scanner = *m_pScanner;
  m_StitchAreaScan.m_Scan.m_bKeepCisMode = true;
  m_StitchAreaScan.m_bReloadPaper = false;
  m_StitchAreaScan.m_bSavePictureParts = false;
  CTaskAlignment_Result& r = *m_pResult;
  if (m_pOperations->HasLiveStitchAlign(scanner)) {
    int result = 0;
    if (m_iMode == 1) {
      // Zero-filled, so the record receives zeros for anything the scanner leaves unwritten.
      char stitch[kStitchValues] = {}, align[kStitchValues] = {};
      result = m_pOperations->GetLiveStitchAlign(scanner, stitch, align);
      for (int i = 0; i < kStitchValues; ++i) {
        // Whether plain char is signed depends on the platform. The cast makes a byte of 0xFF read
        // as -1 everywhere, not as 255.
        r.m_cLiveStitch[i] = static_cast<signed char>(stitch[i]);
        r.m_cLiveAlign[i] = static_cast<signed char>(align[i]);
      }
    } else if (m_iMode == 0) {
      result = m_pOperations->ResetLiveStitchAlign(scanner);
    }
    m_pOperations->GetRealError(scanner, result);
    if (result != 0) return result;
  }
  // N cameras have N - 1 seams: five cameras give four areas. With no camera the -1 is raised to
  // 0, and the upper bound matches the kMaxAreas pictures that LoadScan allocates.
  m_iNumberOfStitches = std::clamp(m_pOperations->GetCameraCount(scanner) - 1, 0, kMaxAreas);
  if (m_pSetup != nullptr && !m_pSetup->m_vecResolutions.empty()) {
    // DoTaskUnsafe has already selected the mode for this resolution, so the physical resolution
    // is simply read.
    m_iResolution = m_pOperations->GetPhysicalResolution(scanner);
  } else {
    const int n = m_pOperations->Cis_Support_Multible_Modes_Count(scanner);
    // Takes the last mode in the scanner's list. The max keeps the index at 0 when the count is 0.
    m_iResolution = m_pOperations->Get_Multible_Modes_Indexed(scanner, std::max(n - 1, 0));
    if (n > 1) {
      int result = m_pOperations->Cis_SelectMode(scanner, m_iResolution);
      m_pOperations->GetRealError(scanner, result);
      if (result != 0) return result;
    }
  }
  int result = m_pOperations->EnableAllCalculations(scanner, true);
  // Measuring runs with the corrected function off. PostTask turns it on again, so the two must
  // stay paired.
  if (result == 0 && m_pOperations->IsCISScanner(scanner)) result = m_pOperations->UseCorrectedFunction(scanner, false);
  m_pOperations->GetRealError(scanner, result);
  if (result != 0) return result;
  // A scan from the sheet top has the band some way down the picture, so the search starts 0.5
  // above it: a band at 3.0 gives 2.5, one at 0.2 gives 0. Otherwise the picture itself begins
  // close to the band and the search starts at 0.
  m_dSearchStart = m_bScanFromSheetTop ? std::max(BandTop() - 0.5, 0.0) : 0.0;
  const std::size_t areas = static_cast<std::size_t>(m_iNumberOfStitches);
  // From here on every vector is resized and refilled, so nothing from an earlier run stays in the
  // record. The tests and result writers take their number of areas from these sizes.
  r.m_vecHorizontalLine.assign(areas, std::vector<double>{-1.0, -1.0});
  r.m_vecCmTicks.assign(areas, std::vector<std::vector<double>>(2));
  r.m_vecAlignmentLines.assign(areas, std::vector<std::vector<double>>(2));
  r.m_vecAlignmentDifferences.assign(areas, std::vector<double>());
  r.m_vecStitchingCorrection.assign(areas, 0.0);
  r.m_vecAlignmentCorrection.assign(areas, 0.0);
  r.m_vecAlignmentAmplitude.assign(areas, 0.0);
  if (m_iMode == 0) {
    // Must come before the two clears, which overwrite the values. The clears end on the last
    // listed mode, the same one m_iResolution was taken from, so the scan still runs in the
    // intended mode.
    RememberModeValues();
    result = ClearStitching();
    if (result == 0) result = ClearAlignment();
    if (result != 0) return result;
  }
  return 0;
}

int CTaskAlignment::Scan() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::Scan");
  CStitchAreaScan& s = m_StitchAreaScan;
  s.m_pScanner = m_pScanner;
  s.m_iWidth = 2 * m_iResolution;
  if (m_bScanFromSheetTop) {
    s.m_dTop = 0.0;
    // Reaches from the sheet top to 0.5 below the band.
    s.m_dHeight = BandTop() + BandHeight() + 0.5;
  } else {
    // The window is 1.0 higher than the band and centred on it. A band at 3.0 with height 2.0
    // gives height 3.0 and top 2.5, a margin of 0.5 on both sides. Near the sheet top the start is
    // held at 0 and the height stays the same.
    s.m_dHeight = BandHeight() + 1.0;
    s.m_dTop = std::max(BandTop() + BandHeight() * 0.5 - s.m_dHeight * 0.5, 0.0);
  }
  s.m_iResolution = m_iResolution;
  s.m_iScanMode = kScanModeGray;
  s.m_iWhitePoint = 255;
  s.m_iScanParameter = m_iScanParameter;
  int result = s.DoScan(false);
  m_pOperations->GetRealError(*m_pScanner, result);
  return result;
}

int CTaskAlignment::TestAlignmentAmplitude() {
  const CTaskAlignment_Result& r = *m_pResult;
  bool exceeded = false;
  for (std::size_t a = 0; a < r.m_vecAlignmentAmplitude.size(); ++a) {
    // A value equal to the limit passes. The loop carries on after a hit, so each area over the
    // limit is logged before the error is returned.
    if (r.m_vecAlignmentAmplitude[a] > r.m_dLimitAlignmentAmplitude) {
      SignalLimitExceeded();
      m_pLogger->WriteLineFormat(0, "Error: too large amplitude during stitch & alignment (too much zig zag pattern because of eccentric rollers etc.)");
      m_pLogger->WriteLineFormat(0, "m_vecAlignmentAmplitude[%d] (%.1f) > m_dLimitAlignmentAmplitude (%.1f)",
                                 static_cast<int>(a), r.m_vecAlignmentAmplitude[a], r.m_dLimitAlignmentAmplitude);
      exceeded = true;
    }
  }
  return exceeded ? Code(kAmplitude) : 0;
}

int CTaskAlignment::TestLimits() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::TestLimits");
  m_uiHelpMask = 0;
  m_sErrorText.clear();
  const CTaskAlignment_Result& r = *m_pResult;
  bool stitching = false, alignment = false;
  // Setup gives the three vectors the same length, and the single index relies on that.
  for (std::size_t a = 0; a < r.m_vecStitchingCorrection.size(); ++a) {
    const bool s = std::fabs(r.m_vecStitchingCorrection[a]) > r.m_dLimitStitching;
    const bool l = std::fabs(r.m_vecAlignmentCorrection[a]) > r.m_dLimitAlignment;
    const bool m = std::fabs(r.m_vecAlignmentAmplitude[a]) > r.m_dLimitAlignmentAmplitude;
    stitching = stitching || s;
    alignment = alignment || l;
    // The mask marks every failing area, whichever measurement caused it, while the return code
    // names one kind only.
    if (s || l || m) SetHelpMaskStitchAreaFailed(static_cast<int>(a));
  }
  // Stitching takes precedence: if both kinds exceed their limits, only the stitching error is
  // returned.
  if (stitching) {
    SignalLimitExceeded();
    return Code(kStitchingFailed);
  }
  if (alignment) {
    SignalLimitExceeded();
    return Code(kAlignmentFailed);
  }
  return 0;
}

int CTaskAlignment::Calibrate() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::Calibrate");
  int result = 0;
  // Only CIS scanners receive corrections. For others nothing is written, yet the pass still
  // counts as calibrated.
  if (m_pOperations->IsCISScanner(*m_pScanner)) {
    result = ApplyStitchingCorrection();
    if (result == 0) result = ApplyAlignmentCorrection();
    if (result != 0) return result;
  }
  // From here a failure no longer restores the old values. If storing to flash fails, the new
  // corrections stay in the scanner, whereas an error in either apply step above brings the
  // remembered values back.
  m_bCalibrated = true;
  if (m_iMode == 0 && m_bStoreToFlash) return StoreToFlash(true);
  return 0;
}

int CTaskAlignment::ConvertCorrection(double correction, int fromDpi, int toDpi) {
  // Without a source resolution, or with NaN or infinity, the correction counts as 0. This also
  // keeps the casts below away from values that have no integer form.
  if (fromDpi == 0 || !std::isfinite(correction)) return 0;
  const double v = toDpi * correction / fromDpi;
  // The cast cuts toward zero, so half a unit is added away from zero first. From 1200 to 600 dpi,
  // 3 becomes 1.5 and then 2, and -3 becomes -1.5 and then -2.
  return correction >= 0 ? static_cast<int>(v + 0.5) : static_cast<int>(v - 0.5);
}

// Selects each mode in turn and runs the step in it, stopping at the first error. After success
// the scanner remains in the last mode. With no modes it returns 0 without calling the step. The
// step's result is returned as it is, so each step must translate scanner errors itself.
template <typename Step>
int CTaskAlignment::ForEachMode(Step&& step) {
  CScanner& scanner = *m_pScanner;
  const int n = m_pOperations->Cis_Support_Multible_Modes_Count(scanner);
  for (int i = 0; i < n; ++i) {
    const int dpi = m_pOperations->Get_Multible_Modes_Indexed(scanner, i);
    int result = m_pOperations->Cis_SelectMode(scanner, dpi);
    m_pOperations->GetRealError(scanner, result);
    if (result == 0) result = step(dpi, i);
    if (result != 0) return result;
  }
  return 0;
}

int CTaskAlignment::ClearStitching() {
  return ForEachMode([&](int, int) {
    const int zeros[kStitchValues] = {};
    int result = m_pOperations->SetStitchValues(*m_pScanner, zeros);
    m_pOperations->GetRealError(*m_pScanner, result);
    return result;
  });
}

int CTaskAlignment::ClearAlignment() {
  return ForEachMode([&](int, int) {
    const double zeros[kStitchValues] = {};
    // The zeros have to be written as absolute values, since as relative ones they would change
    // nothing.
    const int result = m_pOperations->SetCISAlignment(*m_pScanner, zeros, false);
    return result == 0 ? 0 : AlignmentFailure(result);
  });
}

int CTaskAlignment::ApplyStitchingCorrection() {
  return ForEachMode([&](int dpi, int) {
    int values[kStitchValues] = {};
    // The corrections are added to what the scanner holds now, so the current values must be read
    // first. A value of 4 with a correction of 3 measured at 1200 dpi becomes 6 in the 600 dpi
    // mode. Entries without a measured area are written back unchanged.
    int result = m_pOperations->GetStitchValues(*m_pScanner, values);
    m_pOperations->GetRealError(*m_pScanner, result);
    if (result != 0) return result;
    const auto& corrections = m_pResult->m_vecStitchingCorrection;
    for (std::size_t a = 0; a < corrections.size() && a < kStitchValues; ++a)
      values[a] += ConvertCorrection(corrections[a], m_iResolution, dpi);
    result = m_pOperations->SetStitchValues(*m_pScanner, values);
    // Checked before GetRealError, which could replace the code. A limited value fails the
    // calibration, and the pass then restores the remembered values.
    if (result == kStitchLimited) {
      m_pLogger->WriteLineFormat(0, "Error: Saved truncated iStitchValues");
      return Code(kStitchTruncated);
    }
    m_pOperations->GetRealError(*m_pScanner, result);
    return result;
  });
}

int CTaskAlignment::ApplyAlignmentCorrection() {
  return ForEachMode([&](int dpi, int) {
    double values[kStitchValues] = {};
    const auto& corrections = m_pResult->m_vecAlignmentCorrection;
    // The correction is scaled to the mode and its sign reversed: 3 at 1200 dpi becomes -1.5 at
    // 600. Fractions are kept, unlike with the integer stitch values.
    for (std::size_t a = 0; a < corrections.size() && a < kStitchValues; ++a)
      values[a] = -(corrections[a] * dpi / m_iResolution);
    // Written as relative values, so no current values are read here as they are for stitching.
    const int result = m_pOperations->SetCISAlignment(*m_pScanner, values, true);
    return result == 0 ? 0 : AlignmentFailure(result);
  });
}

void CTaskAlignment::RememberModeValues() {
  m_savedModes.clear();
  const int result = ForEachMode([&](int dpi, int) {
    SavedMode saved;
    saved.dpi = dpi;
    int r = m_pOperations->GetStitchValues(*m_pScanner, saved.stitch);
    if (r == 0) r = m_pOperations->GetCISAlignmentRaw(*m_pScanner, saved.alignment);
    m_pOperations->GetRealError(*m_pScanner, r);
    // A mode is kept only when both reads succeeded, so a restore never writes half-filled values.
    if (r == 0) m_savedModes.push_back(saved);
    return r;
  });
  // A read failure is only logged, and Setup goes on to clear the values.
  if (result != 0) m_pLogger->WriteLineFormat(0, "CTaskAlignment: unable to read the stitch values and alignment");
}

void CTaskAlignment::RestoreModeValues() {
  // Empty in test mode, and also when Setup failed before it reached the remembering step.
  if (m_savedModes.empty()) return;
  m_pLogger->WriteLineFormat(1, "CTaskAlignment: restoring the stitch values and alignment of every mode");
  // Does not use ForEachMode, because that stops at the first error. Here a mode that fails is
  // logged and the rest are still restored.
  for (const SavedMode& saved : m_savedModes) {
    CScanner& scanner = *m_pScanner;
    int result = m_pOperations->Cis_SelectMode(scanner, saved.dpi);
    if (result == 0) {
      // Each kind on its own: a stitch value the scanner limits leaves the alignment to restore.
      const int stitch = m_pOperations->SetStitchValues(scanner, saved.stitch);
      result = m_pOperations->SetCISAlignmentRaw(scanner, reinterpret_cast<const unsigned char*>(saved.alignment));
      // The alignment error is reported first, and the stitch result counts only when the
      // alignment was written.
      if (result == 0) result = stitch;
    }
    if (result != 0) m_pLogger->WriteLineFormat(0, "CTaskAlignment: unable to restore mode %d dpi", saved.dpi);
  }
  m_savedModes.clear();
}

// ---- Files ----

std::string CTaskAlignment::GetFilename(int area, bool corrected) {
  std::string name = "StitchArea_";
  // Names the pair of neighbours that meet at the seam: area 0 gives StitchArea_AB.tif, area 1
  // gives StitchArea_BC.tif.
  name += static_cast<char>('A' + area);
  name += static_cast<char>('B' + area);
  if (corrected) name += "_Corrected";
  return name + ".tif";
}

int CTaskAlignment::SaveScan() {
  m_pLogger->WriteLineFormat(1, "CTaskAlignment::SaveScan");
  if (m_StitchAreaScan.m_pPictureParts == nullptr) return Code(kPictureNull);
  for (int area = 0; area < m_iNumberOfStitches; ++area) {
    CPicture& part = m_StitchAreaScan.m_pPictureParts[area];
    // A part of 10 lines or fewer ends the save with an error. Files already written for earlier
    // areas remain.
    if (part.m_iHeight <= 10) return Code(kPictureTooShort);
    CTaskBase::SaveScan(GetFilename(area, false).c_str(), part);
  }
  return 0;
}

int CTaskAlignment::LoadScan() {
  if (m_StitchAreaScan.m_pPictureParts == nullptr) {
    // Allocated for kMaxAreas, not for the current number of seams, so the buffer can be reused by
    // a later pass with more areas. The nothrow form turns lack of memory into a result code
    // instead of an exception.
    m_StitchAreaScan.m_pPictureParts = new (std::nothrow) CPicture[kMaxAreas];
    if (m_StitchAreaScan.m_pPictureParts == nullptr) return Code(kNoPictureBuffer);
  }
  for (int area = 0; area < m_iNumberOfStitches; ++area) {
    // Reads the uncorrected names that SaveScan writes, so saved pictures can be analysed again.
    // One file that fails to load ends the pass.
    const int result = CTaskBase::LoadScan(GetFilename(area, false).c_str(), m_StitchAreaScan.m_pPictureParts[area]);
    if (result != 0) return result;
  }
  return 0;
}

int CTaskAlignment::SaveCorrectedScan() {
  if (m_StitchAreaScan.m_pPictureParts == nullptr) return Code(kPictureNull);
  for (int area = 0; area < m_iNumberOfStitches; ++area) {
    if (m_StitchAreaScan.m_pPictureParts[area].m_iHeight <= 10) return Code(kPictureTooShort);
    SaveCorrectedScan(GetFilename(area, true), area);
  }
  return 0;
}

// ---- Results ----

void CTaskAlignment::SaveResultVector(const std::string& name, const std::vector<double>& values, double limit,
                                      bool withLimit) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string key = name;
    // Area 0 of StitchingCorrection_ gets the key StitchingCorrection_AB.
    key += static_cast<char>('A' + i);
    key += static_cast<char>('B' + i);
    std::string text = Fixed2(values[i]);
    // Writes for example "1.25", a tab and "(<=2.00) OK". The verdict uses the unrounded value, so
    // 2.001 against 2.00 shows as 2.00 but reads Failed.
    if (withLimit) text += "\t(<=" + Fixed2(limit) + ") " + (limit >= std::fabs(values[i]) ? "OK" : "Failed");
    m_pSaveResult->Write(m_sTaskName.c_str(), key.c_str(), text.c_str());
  }
}

void CTaskAlignment::SaveResultSpecial_Org() {
  const CTaskAlignment_Result& r = *m_pResult;
  const bool test = m_iMode == 1;
  SaveResultVector("StitchingCorrection_", r.m_vecStitchingCorrection, r.m_dLimitStitching, test);
  SaveResultVector("AlignmentCorrection_", r.m_vecAlignmentCorrection, r.m_dLimitAlignment, test);
  // The amplitude carries its limit in both modes because it is tested in both. The other two are
  // judged only in test mode.
  SaveResultVector("AlignmentAmplitude__", r.m_vecAlignmentAmplitude, r.m_dLimitAlignmentAmplitude, true);
  if (test && m_pOperations->IsCISScanner(*m_pScanner)) {
    std::vector<double> stitching, alignment;
    // Stops at kStitchValues because Setup fills that many live entries.
    for (std::size_t a = 0; a < r.m_vecStitchingCorrection.size() && a < kStitchValues; ++a) {
      stitching.push_back(r.m_vecStitchingCorrection[a] + r.m_cLiveAlign[a]);
      alignment.push_back(r.m_vecAlignmentCorrection[a] - r.m_cLiveStitch[a] - r.m_cLiveAlign[a]);
    }
    SaveResultVector("StitchingWithoutSemiLiveCorrection_", stitching, 0.0, false);
    SaveResultVector("AlignmentWithoutSemiLiveCorrection_", alignment, 0.0, false);
  }
  const char* section = m_sTaskName.c_str();
  if (test) {
    m_pSaveResult->Write(section, "LimitStitching", r.m_dLimitStitching);
    m_pSaveResult->Write(section, "LimitAlignment", r.m_dLimitAlignment);
  }
  m_pSaveResult->Write(section, "LimitAlignmentAmplitude", r.m_dLimitAlignmentAmplitude);
}

void CTaskAlignment::SaveResultSpecial() {
  if (m_pSaveResult == nullptr || m_pScanner == nullptr) return;
  // Only CIni offers a key prefix. Other writers receive the plain keys.
  auto* ini = dynamic_cast<CIni*>(m_pSaveResult);
  auto cycle = [&](int dpi, int index) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%dDPI_", dpi);
    // With a prefix such as 600DPI_, several resolutions can share one section without writing the
    // same keys twice.
    if (ini != nullptr) ini->m_sKeyPrefix = prefix;
    // SaveResultSpecial_Org reads through m_pResult, so the record must be switched before the
    // call.
    m_pResult = &m_Results[index];
    SaveResultSpecial_Org();
  };
  if (m_pSetup == nullptr || m_pSetup->m_vecResolutions.empty()) {
    cycle(m_pOperations->GetPhysicalResolution(*m_pScanner), 0);
  } else {
    for (int dpi : m_pSetup->m_vecResolutions) {
      const int index = ModeIndexFor(dpi);
      if (index >= 0) cycle(dpi, index);
    }
  }
  // Cleared so that later writes through the same object do not carry the last resolution's
  // prefix.
  if (ini != nullptr) ini->m_sKeyPrefix.clear();
}

void CTaskAlignment::SaveResultDbData_Org(int index) {
  CResultDbDataStructure& db = *m_pResultDbData;
  const CTaskAlignment_Result& r = *m_pResult;
  auto put = [&](int first, int largestField, const std::vector<double>& values, bool absolute) {
    double largest = 0.0;
    for (std::size_t a = 0; a < values.size(); ++a) {
      // Areas past the fourth have no field of their own but still take part in the search for the
      // largest value.
      if (a < static_cast<std::size_t>(kDbAreas))
        db.SetFloat(static_cast<ResultDbFieldName>(first + static_cast<int>(a)), values[a], index);
      // Compares magnitudes but keeps the sign: 1.0, -3.0 and 2.0 give -3.0, which the amplitude
      // field stores as 3.0. An empty vector gives 0.0.
      if (std::fabs(values[a]) > std::fabs(largest)) largest = values[a];
    }
    db.SetFloat(static_cast<ResultDbFieldName>(largestField), absolute ? std::fabs(largest) : largest, index);
  };
  put(kDbAlignmentFirst, kDbAlignmentLargest, r.m_vecAlignmentCorrection, false);
  put(kDbStitchingFirst, kDbStitchingLargest, r.m_vecStitchingCorrection, false);
  put(kDbAmplitudeFirst, kDbAmplitudeLargest, r.m_vecAlignmentAmplitude, true);
}

void CTaskAlignment::SaveResultDbData() {
  if (m_iMode != 1 || m_pResultDbData == nullptr || m_pScanner == nullptr) return;
  if (m_pSetup == nullptr || m_pSetup->m_vecResolutions.empty()) {
    m_pResult = &m_Results[0];
    SaveResultDbData_Org(0);
    return;
  }
  for (int dpi : m_pSetup->m_vecResolutions) {
    const int index = ModeIndexFor(dpi);
    // A resolution without a mode has no record, so it is left out and the others are still
    // stored.
    if (index < 0) continue;
    m_pResult = &m_Results[index];
    SaveResultDbData_Org(index);
  }
}
