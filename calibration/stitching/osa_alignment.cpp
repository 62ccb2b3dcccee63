/*
 * Aligns the cameras of a scanner on a printed chart and writes the stitch values that join their
 * pictures. DoTest runs the steps in a fixed order: scan a horizontal line, find its rows, move
 * the sheet to the adder pattern, step the engine until the cameras are done, save its stitch
 * values, then check and refine them with another scan. The steps pass their results on through
 * members, so each relies on the ones before it. Most scanner commands go through Ops() and the
 * last check through an interface, so both can be replaced. A result of 0 means success, and
 * kNotFound marks a missing measurement.
 */
#include "calibration/stitching/osa_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

// Error numbers in this code are test IDs; they pass through here before they leave a method,
// while results of scanner calls are returned as they are.
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

constexpr unsigned kUnknownError = 119;
constexpr unsigned kUserCancelled = 120;
constexpr unsigned kNotTheChart = 206;
constexpr unsigned kNoPaper = 613;
constexpr unsigned kStitchTruncated = 986;
constexpr unsigned kOsaFailed = 1003;
constexpr unsigned kLineFailed = 1004;
constexpr unsigned kOsaTimeout = 1005;
constexpr unsigned kAlignmentFailed = 1037;
// CScanner::SetStitchValues: a value was limited to the scanner's range.
constexpr int kStitchLimited = -100;
// Size of the arrays exchanged with the stitch check, one value for each join between neighbouring
// cameras.
constexpr int kStitchValues = 7;
constexpr int kModeDpi = 600;
// A saved picture must hold more than this many bytes to be worth a file.
constexpr int kMinSavedBytes = 100;

// Relies on kNotFound lying below every real position. A NaN counts as not found too, since the
// comparison is then false.
bool Found(double v) { return v > COSA::kNotFound; }

}  // namespace

// ---- The scanner seam ----

bool COsaScanner::IsHarloOrNewer(CScanner& s) { return s.IsHarloOrNewer(); }
bool COsaScanner::IsSorrelOrHarlo(CScanner& s) { return s.IsSorrelOrHarlo(); }
bool COsaScanner::IsColorScanner(CScanner& s) { return s.IsColorScanner(); }
bool COsaScanner::IsMediaMissing(CScanner& s) { return s.IsMediaMissing(); }
int COsaScanner::GetCameraCount(CScanner& s) { return s.GetCameraCount(); }
int COsaScanner::GetPhysicalResolution(CScanner& s) { return s.GetPhysicalResolution(); }
// In units of 1/1200 inch; DoScanCM divides by 1200 to get inches.
int COsaScanner::GetScanWidth1200(CScanner& s) { return s.m_InquiryPages.GetInt32(0xC1, 28, 0); }
bool COsaScanner::IsSoftwareScanner(CScanner& s) { return (s.m_InquiryPages.GetUInt8(0xC1, 124, 0) & 1) != 0; }
int COsaScanner::LoadPaper(CScanner& s) { return s.LoadPaper(); }
int COsaScanner::PaperReady(CScanner& s, int seconds, bool bNoPaperOk) { return s.PaperReady(seconds, bNoPaperOk); }
int COsaScanner::MovePaperAbsolute(CScanner& s, int position) { return s.MovePaperAbsolute(position); }
int COsaScanner::EnablePaperMove(CScanner& s, bool on) { return s.EnablePaperMove(on); }
int COsaScanner::CameraMotorStopAll(CScanner& s) { return s.CameraMotorStopAll(); }
// Does not wait for the scanner, which is why DoScanAdder pauses after it.
int COsaScanner::DisableAdjust(CScanner& s) { return s.m_Adjust.Disable(CAdjust::kNoWait); }
int COsaScanner::EnableCalculations(CScanner& s, const bool* five) { return s.EnableCalculations(five); }
int COsaScanner::Cis_Support_Multible_Modes_Count(CScanner& s) { return s.Cis_Support_Multible_Modes_Count(); }
int COsaScanner::Get_Multible_Modes_Indexed(CScanner& s, int i) { return s.Get_Multible_Modes_Indexed(i); }
int COsaScanner::CIS_SelectModeForDPI(CScanner& s, int dpi) { return s.CIS_SelectModeForDPI(dpi); }
int COsaScanner::GetStitchValues(CScanner& s, int* values) { return s.GetStitchValues(values); }
int COsaScanner::SetStitchValues(CScanner& s, const int* values) { return s.SetStitchValues(values); }
// Fixes everything about the chart scan except its place, size and resolution: it starts at the
// left edge and is grey.
int COsaScanner::ScanCM(CScan& scan, double top, double width, double height, int dpi) {
  return scan.Scan(0.0, top, width, height, dpi, kScanModeGray, READ_SCAN_WHOLE, 255, 0, 50, 0, 1.0, false, false,
                   -1);
}
int COsaScanner::StartContScan(CContScan& scan) { return scan.InitScan(kScanModeColor); }
int COsaScanner::StopContScan(CContScan& scan) { return scan.StopScanning(); }

// ---- The test ----

COSA::COSA(std::unique_ptr<COscilloscopeStitchAndAlignment> engine, QX::IClock& clock)
    : m_Scan(clock),
      m_pOSA(engine ? std::move(engine) : std::make_unique<COscilloscopeStitchAndAlignment>()),
      m_pOperations(&m_defaultOperations),
      m_autoStitchCheck(clock),
      m_pStitchCheck(&m_autoStitchCheck) {
  std::fill(std::begin(m_dStart), std::end(m_dStart), kNotFound);
  std::fill(std::begin(m_dEnd), std::end(m_dEnd), kNotFound);
  // Also writes to the engine, so m_pOSA has to be set by then; the initialiser list creates a
  // default engine when none is passed.
  Reset();
}

COSA::~COSA() = default;

// Needs a scanner. The public steps check the pointer before anything that leads here.
QX::IClock& COSA::Clock() { return m_pScanner->m_ScannerInterface.Clock(); }

// The limit protects the arrays of kCameras entries from a scanner that reports more cameras, and
// a negative count becomes 0.
int COSA::Cameras() { return std::clamp(Ops().GetCameraCount(*m_pScanner), 0, kCameras); }

bool COSA::NewerFamily() { return Ops().IsHarloOrNewer(*m_pScanner) || Ops().IsSorrelOrHarlo(*m_pScanner); }

// Callers append the file name directly, so a folder that is set must end with its separator.
// Without one the program's folder is used.
std::string COSA::Folder() const {
  if (!m_strPath.empty()) return m_strPath;
  char program[kPathBuffer] = {};
  GetProgramPath(program);
  return program;
}

// The index is padded with blanks, not zeros: 7 gives "OSA_Scan_  7.ovk".
std::string COSA::RecordedScanName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "OSA_Scan_%3d.ovk", i);
  return name;
}

void COSA::Reset() {
  std::fill(std::begin(m_iStartRow), std::end(m_iStartRow), -1);
  std::fill(std::begin(m_iEndRow), std::end(m_iEndRow), -1);
  std::fill(std::begin(m_dTilt), std::end(m_dTilt), kNotFound);
  std::fill(std::begin(m_dStartDist), std::end(m_dStartDist), kNotFound);
  std::fill(std::begin(m_dStopDist), std::end(m_dStopDist), kNotFound);
  // A run measures the line afresh: nothing of an earlier run may stand in for it.
  std::fill(std::begin(m_dStart), std::end(m_dStart), kNotFound);
  std::fill(std::begin(m_dEnd), std::end(m_dEnd), kNotFound);
  m_dHorizontalLinePosition = kNotFound;
  // Larger than any sensible limit, so a variation that was not measured cannot pass as a good
  // one.
  m_dHorizontalLineAlignmentVariation = 1e9;
  // The engine outlives a run, and its steps from an earlier sheet would otherwise enter the next
  // first check.
  std::fill(std::begin(m_pOSA->m_dAlignDiff_Pre), std::end(m_pOSA->m_dAlignDiff_Pre), kNotFound);
  m_bStartStored = false;
  m_bStopStored = false;
}

// Each step runs only if the one before it returned 0, since it works on that step's results.
// Apart from the early return below, every run with a scanner ends by handling the sheet and, if
// asked for, saving the pictures.
int COSA::DoTest() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  Reset();
  int result = DoScanCM();
  if (result == 0) {
    result = DoCalculationCM();
    if (result != 0 && Ops().IsHarloOrNewer(*m_pScanner)) {
      // The sheet goes back for a new try at once; nothing of this run is worth a file.
      Ops().LoadPaper(*m_pScanner);
      return result;
    }
    if (result == 0) {
      result = DoScanAdder();
      if (result == 0) result = DoCalculationAdder();
      if (result == 0) result = SaveStitchValues();
      if (result == 0) result = StitchUsingCMPattern();
    }
  }
  // Done after success and failure alike, so the next run does not meet a sheet left in the middle
  // of the path. The outcome does not change the result.
  Ops().LoadPaper(*m_pScanner);
  Ops().PaperReady(*m_pScanner, 90, false);
  if (m_bSaveScans || (result != 0 && m_bSaveOnError)) {
    SaveScan_TIF(&m_Picture, "OSA_cm.tif");
    SaveScan_OVK(nullptr, nullptr);
  }
  return result;
}

// Scans the part of the sheet with the horizontal line into m_Picture, which DoCalculationCM
// reads.
int COSA::DoScanCM() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& scanner = *m_pScanner;
  Ops().CIS_SelectModeForDPI(scanner, kModeDpi);
  double top = m_dCmScanTop;
  if (m_pSheetLayout != nullptr && m_pSheetLayout->m_Ruler.m_bValid) {
    top = m_pSheetLayout->m_Ruler.m_dY;
    // Kept in the member because DoScanAdder later adds it to the line's position, which is
    // counted from the top of this scan.
    m_dCmScanTop = top;
  }
  const double width = Ops().GetScanWidth1200(scanner) / 1200.0;
  m_Scan.m_pScanner = m_pScanner;
  m_Scan.m_ptrPic = &m_Picture;
  const int result = Ops().ScanCM(m_Scan, top, width, m_dCmScanHeight, Ops().GetPhysicalResolution(scanner));
  if (m_bSaveScans) {
    if (m_strPath.empty()) m_strPath = Folder();
    const std::string path = m_strPath + "_OSA_CM.tif";
    SavePicAsTiff(&m_Picture, path.c_str());
  }
  return result;
}

// Finds the line near one edge of camera c, first roughly as a row, then finely as the mean of
// centres from up to ten columns. Returns -1 only if no row is found; a row without any centre
// still returns 0 and leaves kNotFound in m_dStart or m_dEnd.
int COSA::FindLine(int c, bool atStart, int pivot, int w) {
  CPicture& pic = m_Picture;
  const char letter = static_cast<char>('A' + c);
  const int bottom = pic.m_iHeight - 1;
  // PixSumCameras(c) is the first column behind camera c, so the search at the end begins a full
  // width and five columns before it: with an edge at 5000 and a width of 120 it starts at 4875.
  const int column = atStart ? pic.PixSumCameras(c - 1) : pic.PixSumCameras(c) - w - 5;
  int row = -1;
  const bool found = pic.FindHorizontalLineAtPixelColumn(column, bottom, w, pivot, row, false);
  if (atStart) {
    Log_Msg_Format(true,
                   found ? "Found horizontal line camera %c start position, iStartColumn %d, iStartRow %d, iSearchWidth %d, iGrayPivot %d: %d"
                         : "Error: Horizontal line not found camera %c start position, iStartColumn %d, iStartRow %d, iSearchWidth %d, iGrayPivot %d: %d",
                   letter, column, bottom, w, pivot, found ? row : -1);
  } else {
    Log_Msg_Format(true,
                   found ? "Found horizontal line camera %c stop position, iStartColumn %d, iStartRow %d, iSearchWidth %d: %d"
                         : "Error: Horizontal line not found camera %c stop position, iStartColumn %d, iStartRow %d, iSearchWidth %d: %d",
                   letter, column, bottom, w, found ? row : -1);
  }
  if (!found) return -1;
  (atStart ? m_iStartRow : m_iEndRow)[c] = row;
  // The centre from ten columns at the camera's edge, within a millimetre of the row. At
  // the end the columns are the camera's own last ten, never the next camera's first.
  const int r1 = DoubleToInt(pic.dPixPerMm());
  const int edge = atStart ? pic.PixSumCameras(c - 1) : pic.PixSumCameras(c) - 1;
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < 10; ++i) {
    const int x = atStart ? edge + i : edge - i;
    double centre = 0.0;
    // Clamped before the cast, because a pivot outside 0 to 255 would wrap to an unrelated grey
    // value.
    if (!pic.FindCenterOfHorizontalLine(x, row - r1, row + r1, static_cast<std::uint8_t>(std::clamp(pivot, 0, 255)),
                                        centre, 0))
      continue;
    Log_Msg_Format(true,
                   "Found center %d of horizontal line camera %c, iSearchColumn_2 %d, iStartRow_2 %d, iEndRow_2 %d: %f",
                   i, letter, x, row - r1, row + r1, centre);
    sum += centre;
    ++count;
  }
  double& target = (atStart ? m_dStart : m_dEnd)[c];
  if (count > 0) {
    // Divides by the centres found, not by ten, so columns without a result do not pull the mean
    // down.
    target = sum / count;
    Log_Msg_Format(true, atStart ? "m_dStart[%c]: %f" : "m_dEnd[%c]: %f", letter, target);
  } else {
    target = kNotFound;
    Log_Msg_Format(true, atStart ? "m_dStart[%c]: NOT FOUND" : "m_dEnd[%c]: NOT FOUND", letter);
  }
  return 0;
}

// Turns the picture of the line into rows, centres, tilts and steps between cameras. A missing row
// ends it with an error, while a missing centre is carried on as unknown.
int COSA::DoCalculationCM() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  Log_Msg("DoCalculationCM", true);
  CPicture& pic = m_Picture;
  const int n = std::min(pic.GetCameraCount(), kCameras);
  const int dpi = pic.m_iResolution;
  // The resolution is divided by below and the first camera is read without a further check, so an
  // empty picture has to stop here.
  if (n < 1 || dpi < 1 || pic.m_iHeight < 1 || pic.Data() == nullptr) {
    Log_Msg_Format(true, "Error: No CM pattern picture (cameras %d, dpi %d)", n, dpi);
    return Code(kLineFailed);
  }
  // A fifth of an inch, about 5 mm: 120 columns at 600 dpi.
  const int w = dpi / 5;
  for (int c = 0; c < n; ++c) {
    const int x0 = pic.PixSumCameras(c - 1);
    int light = 0, dark = 0;
    // Taken from the first columns of the camera over the full height, and used for both of its
    // edges, so brightness may differ from camera to camera.
    const int pivot = pic.FindGrayPivot(x0, x0 + 50, 0, pic.m_iHeight - 1, 1, 5, 1, light, dark);
    if (FindLine(c, true, pivot, w) != 0) return Code(kLineFailed);
    if (FindLine(c, false, pivot, w) != 0) return Code(kLineFailed);
  }
  // Tilt: each camera's rise from start to end less the sheet's skew, which the first
  // and the last camera give between their middles. A centre not found enters nothing;
  // a tilt that needs it stays unknown.
  const double* S = m_dStart;
  const double* E = m_dEnd;
  const int a = pic.PixSumCameras(0) / 2;
  const int b = (pic.PixSumCameras(n - 1) + pic.PixSumCameras(n - 2)) / 2;
  const bool skewKnown = Found(S[0]) && Found(E[0]) && Found(S[n - 1]) && Found(E[n - 1]);
  double skew = 0.0;
  if (skewKnown && b != a) skew = ((E[n - 1] - S[n - 1]) - (E[0] - S[0])) / (b - a);
  for (int c = 0; c < n; ++c) {
    if (!skewKnown || !Found(S[c]) || !Found(E[c])) {
      m_dTilt[c] = kNotFound;
      Log_Msg_Format(true, "m_dTilt[%c]: NOT FOUND", 'A' + c);
      continue;
    }
    const double rise = E[c] - S[c];
    m_dTilt[c] = rise - pic.PixCamera(c) * skew;
    Log_Msg_Format(true, "m_dTilt[%c]: %f, skew %f", 'A' + c, m_dTilt[c], rise);
  }
  if (NewerFamily()) {
    // A centre not found lies far below every other, so the spread fails the limit.
    double low = S[0], high = S[0], sum = 0.0;
    for (int c = 0; c < n; ++c) {
      for (double v : {S[c], E[c]}) {
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
      }
    }
    // The middle between the extremes, not the mean: rows from 1490 to 1510 give 1500 however they
    // are spread. DoScanAdder starts from this value on the newer families.
    m_dHorizontalLinePosition = (low + high) * 0.5;
    Log_Msg_Format(true, "HorizontalLinePosition: %.1f [pixel] (min %.1f, max %.1f, mean %.1f)",
                   m_dHorizontalLinePosition, low, high, sum / (2 * n));
    // Rows to millimetres: a spread of 20 rows at 600 dpi is 20 * 25.4 / 600, about 0.85 mm.
    m_dHorizontalLineAlignmentVariation = (high - low) * 25.4 / dpi;
    Log_Msg_Format(true, "HorizontalLineAlignmentVariation: %.2f mm", m_dHorizontalLineAlignmentVariation);
    // Written as a negated comparison so that a NaN fails the limit as well.
    if (!(m_dHorizontalLineAlignmentVariation <= m_dHorizontalLineAlignmentLimit)) {
      Log_Msg_Format(true, "Error: Horizontal line alignment limit exceeded (%.2f mm > %.2f mm)",
                     m_dHorizontalLineAlignmentVariation, m_dHorizontalLineAlignmentLimit);
      return Code(kLineFailed);
    }
  }
  // The steps between cameras, for the engine's first check; a step needing a centre not
  // found stays unknown, which the engine reads as "none".
  for (int j = 0; j + 1 < n; ++j)
    m_pOSA->m_dAlignDiff_Pre[j] = Found(S[j + 1]) && Found(E[j]) ? S[j + 1] - E[j] : kNotFound;
  if (m_bSaveScans) SaveScan_TIF(&m_Picture, "OSA_cm_PreOSA.tif");
  return 0;
}

// Works out how far down the sheet the adder pattern lies, moves there and starts the continuous
// scan. The scan is left running for DoCalculationAdder, which stops it.
int COSA::DoScanAdder() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& scanner = *m_pScanner;
  if (Ops().IsMediaMissing(scanner)) return Code(kNoPaper);
  int sum = 0, count = 0;
  for (int c = 0; c < kCameras; ++c) {
    for (int row : {m_iStartRow[c], m_iEndRow[c]}) {
      // Entries of cameras that do not exist are still -1 from Reset and must not enter the
      // average.
      if (row > 0) {
        sum += row;
        ++count;
      }
    }
  }
  const int dpi = m_Picture.m_iResolution;
  if (count == 0 || dpi < 1 || Cameras() < 1) {
    Log_Msg("Error: No horizontal line rows for the adder position", true);
    return Code(kLineFailed);
  }
  const int average = sum / count;
  const bool newer = NewerFamily();
  // Positions are in 1/1200 inch. In the formula without a layout, an average row of 1500 at 600
  // dpi is 2.5 inches, which cancels the 2.5 and leaves 21.811 inches, or about 26173.
  int position = 0;
  // The older families aim at the middle of the K pattern if the layout gives one: a top of 10
  // inches and a height of 1 make 10.5 inches, or 12600.
  if (!newer && m_pSheetLayout != nullptr && m_pSheetLayout->m_KPattern.m_bValid) {
    const CPatchPosition& k = m_pSheetLayout->m_KPattern;
    position = static_cast<int>((k.m_dY + k.m_dHeight * 0.5) * 1200 + 0.5);
  } else {
    // 20 inches down the sheet, less the CM scan's 2.5 inches above the line, plus 46 mm.
    position = DoubleToInt((20.0 - (2.5 - static_cast<double>(average) / dpi) + 1.8110236220472442) * 1200.0);
  }
  if (newer) {
    if (!(m_dHorizontalLinePosition > 0.0)) {
      Log_Msg_Format(true, "Error: Horizontal line position not found: %.1f", m_dHorizontalLinePosition);
      return Code(kLineFailed);
    }
    // Replaces the position from above. The line at row 1500 of a 600 dpi scan that began at 1
    // inch, with an offset of 25.4 mm, gives 2.5 + 1 + 1 = 4.5 inches, or 5400.
    position = static_cast<int>((m_dHorizontalLinePosition / dpi + m_dCmScanTop + m_dAdderOffset_mm / 25.4) * 1200.0);
  }
  m_iAdderPosition = position;
  // A target the paper never reached would be measured as if it had.
  const int moved = Ops().MovePaperAbsolute(scanner, position);
  if (moved != 0) return moved;
  Clock().SleepMs(100);
  Ops().PaperReady(scanner, 90, false);
  // Scanners without colour measure the adder with their correction off; StitchUsingCMPattern
  // switches it on again for its own scan.
  if (!Ops().IsColorScanner(scanner)) {
    Ops().DisableAdjust(scanner);
    if (Ops().IsSoftwareScanner(scanner)) {
      const bool off[5] = {false, false, false, false, false};
      Ops().EnableCalculations(scanner, off);
    }
    Clock().SleepMs(100);
  }
  m_ContScan.SetScanner(m_pScanner);
  return Ops().StartContScan(m_ContScan);
}

// The callers here ignore the returned value and read the outcome from the engine's m_iStatus and
// m_dwResult.
std::uint32_t COSA::EngineStep() { return m_pOSA->DoTest(&m_ContScan); }

// True for a count of 0, which is why DoCalculationAdder treats a scanner without cameras
// separately.
bool COSA::AllCamerasDone(int cameras) const {
  for (int c = 0; c < cameras; ++c)
    if (m_pOSA->m_iStatus[c] != OSA_CA_STATUS_DONE) return false;
  return true;
}

// Steps the engine until all cameras are done, time runs out, the user cancels or the engine
// reports an error. Whichever it is, the motors and the scan are stopped and paper movement is
// enabled again before it returns.
int COSA::DoCalculationAdder() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& scanner = *m_pScanner;
  const int n = Cameras();
  for (int c = 0; c < n; ++c) m_pOSA->m_bCameraEnabled[c] = true;
  QX::IClock& clock = Clock();
  const std::int64_t start = clock.NowMs();
  if (m_bSaveScans) {
    const std::string folder = (m_strPath.size() > 5 ? m_strPath : Folder()) + "OSA/";
    Path::CreateFolder(folder.c_str());
  }
  int result = 0;
  for (bool first = true;; first = false) {
    EngineStep();
    // The first step has to come before this, so that the distances are the engine's own
    // measurements of the start position.
    if (first) StoreStartValues();
    bool finished = false;
    if (n < 1) {
      EngineStep();
      finished = true;
    } else if (AllCamerasDone(n)) {
      // One more step must confirm it.
      EngineStep();
      // The extra step may have changed a status again; in that case the loop simply goes on.
      finished = AllCamerasDone(n);
    }
    bool leave = false;
    // Checked after the step, so one that ends beyond the limit fails even if all cameras are done
    // by then.
    if (clock.NowMs() - start > static_cast<std::int64_t>(kAdjustLimitMs)) {
      Log_Msg("Stitch and Alignment (OSA) Failed. Timeout. Please examine camera motors.", true);
      result = Code(kOsaTimeout);
      Ops().CameraMotorStopAll(scanner);
      for (int i = 0; i < m_pOSA->RecordedCount(); ++i)
        SaveScan_OVK(RecordedScanName(i).c_str(), m_pOSA->Recorded(i));
      leave = true;
    } else if (CCancel::IsCancelRequested()) {
      CCancel::SetCancelled();
      result = Code(kUserCancelled);
      leave = true;
    }
    // Comes last on purpose of order: an error from the engine replaces the code for a timeout or
    // a cancel found in the same round.
    if (m_pOSA->m_dwResult != 0) {
      result = static_cast<int>(m_pOSA->m_dwResult);
      leave = true;
    }
    if (leave || finished) break;
  }
  Ops().CameraMotorStopAll(scanner);
  if (result == 0) {
    // Here the motors already stand still. The older scanners take 50 more steps, so the status
    // check below and the stored stop distances reflect the state after them.
    if (!Ops().IsHarloOrNewer(scanner))
      for (int i = 0; i < 50; ++i) EngineStep();
    // Goes through all cameras instead of stopping at the first, so the log names each one that is
    // not done.
    for (int c = 0; c < n; ++c) {
      if (m_pOSA->m_iStatus[c] == OSA_CA_STATUS_DONE) continue;
      Log_Msg_Int("ERROR::CAMERA", c);
      Log_Msg_Int("OSA_CA_STATUS_", m_pOSA->m_iStatus[c]);
      result = Code(kOsaFailed);
    }
  }
  Ops().StopContScan(m_ContScan);
  // Stored after failures as well, so the start and stop distances can be compared in either case.
  StoreStopValues();
  if (m_bSaveScans || (result != 0 && m_bSaveOnError)) SaveScan_OVK(nullptr, nullptr);
  clock.SleepMs(100);
  Ops().EnablePaperMove(scanner, true);
  // A cancel that came in after the loop still counts, and it replaces success as well as any
  // other error.
  if (CCancel::IsCancelRequested()) {
    CCancel::SetCancelled();
    Log_Msg("CCancel::IsCancelRequested()", true);
    result = Code(kUserCancelled);
  }
  return result;
}

void COSA::StoreStartValues() {
  std::copy(std::begin(m_pOSA->m_dDist), std::end(m_pOSA->m_dDist), std::begin(m_dStartDist));
  m_bStartStored = true;
}

void COSA::StoreStopValues() {
  std::copy(std::begin(m_pOSA->m_dDist), std::end(m_pOSA->m_dDist), std::begin(m_dStopDist));
  m_bStopStored = true;
}

// Scales the values from the resolution they were measured at to that of each CIS mode and writes
// them there. The last mode stays selected, so the callers choose theirs again. Values from count
// up to size are written as 0.
int COSA::WriteStitchPerMode(const double* stitch, int count, int size, int resolution) {
  CScanner& scanner = *m_pScanner;
  if (resolution < 1) {
    Log_Msg_Format(true, "Error: No resolution for the stitch values: %d", resolution);
    return Code(kUnknownError);
  }
  int result = 0;
  const int modes = Ops().Cis_Support_Multible_Modes_Count(scanner);
  for (int m = 0; m < modes; ++m) {
    const int dpi = Ops().Get_Multible_Modes_Indexed(scanner, m);
    Log_Msg_Int("Mode", dpi);
    Ops().CIS_SelectModeForDPI(scanner, dpi);
    int values[kCameras] = {};
    for (int i = 0; i < size && i < kCameras; ++i) {
      // A stitch of 12 pixels measured at 600 dpi becomes 300 * 12 / 600 = 6 in a mode of 300 dpi.
      values[i] = i < count ? DoubleToInt(dpi * stitch[i] / resolution) : 0;
      Log_Msg_Format(true, "Mode %d dpi, iStitchValues[%c]: %d", dpi, 'A' + i, values[i]);
    }
    const int written = Ops().SetStitchValues(scanner, values);
    if (written == kStitchLimited) {
      Log_Msg("Error: Saved truncated iStitchValues", true);
      // Truncation replaces an earlier write error, whereas a write error below is kept only if
      // nothing was reported before it.
      result = Code(kStitchTruncated);
    } else if (written != 0) {
      // A refused write is no success either; the other modes are still written.
      Log_Msg_Format(true, "Error: iStitchValues not saved: %d", written);
      if (result == 0) result = written;
    } else {
      Log_Msg("Saved iStitchValues", true);
    }
    Log_Msg_Int("Mode", dpi);
  }
  return result;
}

int COSA::SaveStitchValues() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  Log_Msg("SaveStitchValues", true);
  // The engine measured on the continuous scan, so its values are in pixels of that scan's
  // resolution.
  const int resolution = m_ContScan.m_Pic.m_iResolution;
  const int result = WriteStitchPerMode(m_pOSA->m_dStitch, Cameras(), kCameras, resolution);
  if (resolution > 0) Ops().CIS_SelectModeForDPI(*m_pScanner, resolution);
  return result;
}

// Scans the chart with the engine's values in place. If the vertical alignment holds at each join,
// it derives finer stitch values from the diagonal lines and writes those for all modes.
// m_pAutoStitch is set only while the check is open, and End is called on every way out after
// Begin.
int COSA::StitchUsingCMPattern() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& scanner = *m_pScanner;
  IOsaStitchCheck& check = *m_pStitchCheck;
  m_pAutoStitch = &check;
  // A layout without a valid ruler is passed as none.
  const CSheetLayout* layout =
      m_pSheetLayout != nullptr && m_pSheetLayout->m_Ruler.m_bValid ? m_pSheetLayout : nullptr;
  int result = check.Begin(scanner.GetScannerHandle(), m_dVerticalAlignmentLimit, layout);
  if (result != 0) {
    Log_Msg_Format(true, "Error: Automatic stitch not available: %d", result);
    check.End();
    m_pAutoStitch = nullptr;
    return result;
  }
  if (!Ops().IsColorScanner(scanner)) {
    check.AdjustAndStitch();
    if (Ops().IsSoftwareScanner(scanner)) {
      const bool off[5] = {false, false, false, false, false};
      Ops().EnableCalculations(scanner, off);
    }
    Clock().SleepMs(100);
  }
  result = check.ScanSheet();
  if (result == 0) {
    if (m_bSaveScans) SaveScan_TIF(check.Picture(), "OSA_cm_Stitch.tif");
    int current[kStitchValues] = {};
    Ops().GetStitchValues(scanner, current);
    // The picture was taken with these values active, so the check has to know them before it
    // analyses it.
    check.SetStitch(current);
    // Between n cameras lie n - 1 joins; without cameras the maximum keeps the count at 0.
    const int joins = std::max(Cameras() - 1, 0);
    if (!check.AnalysePicture()) {
      Log_Msg("Error: CM pattern not recognised", true);
      result = Code(kNotTheChart);
    } else {
      for (int j = 0; j < joins && j < kStitchValues; ++j) {
        const double alignment = check.VerticalAlignment(j);
        // A NaN from the check fails here as well, because the comparison is negated.
        if (!(std::fabs(alignment) <= m_dVerticalAlignmentLimit)) {
          Log_Msg_Format(true,
                         "Error: Alignment out of range, abs(m_dVerticalAlignment[%d] %.2f) > VerticalAlignmentLimit %.2f",
                         j, alignment, m_dVerticalAlignmentLimit);
          result = Code(kAlignmentFailed);
          break;
        }
      }
    }
    if (result == 0) {
      check.StitchFromDiagonalLines();
      const CPicture* picture = check.Picture();
      double stitch[kStitchValues] = {};
      for (int j = 0; j < kStitchValues; ++j) stitch[j] = check.Stitch(j);
      // Without a picture the resolution is 0, which WriteStitchPerMode refuses before it divides
      // by it.
      result = WriteStitchPerMode(stitch, joins, kStitchValues, picture != nullptr ? picture->m_iResolution : 0);
    }
  }
  const CPicture* picture = check.Picture();
  // Writing left the last mode selected; this goes back to the mode of the scanned picture, and it
  // has to read the picture before End closes the check.
  if (picture != nullptr && picture->m_iResolution > 0) Ops().CIS_SelectModeForDPI(scanner, picture->m_iResolution);
  check.End();
  m_pAutoStitch = nullptr;
  return result;
}

// ---- Files ----

bool COSA::SaveScan_TIF(CPicture* picture, const char* name) {
  if (picture == nullptr || name == nullptr || picture->m_iReceived <= kMinSavedBytes) return false;
  const std::string folder = Folder();
  if (!folder.empty()) Path::CreateFolder(folder.c_str());
  const std::string path = folder + name;
  return SavePicAsTiff(picture, path.c_str());
}

// A null picture means the running adder scan and a null name its standard file. Pictures too
// small to keep are refused as in SaveScan_TIF.
bool COSA::SaveScan_OVK(const char* name, const CPicture* picture) {
  const CPicture* source = picture != nullptr ? picture : &m_ContScan.m_Pic;
  if (source->m_iReceived <= kMinSavedBytes || source->Data() == nullptr || m_pScanner == nullptr) return false;
  const std::string folder = Folder();
  if (!folder.empty()) Path::CreateFolder(folder.c_str());
  const std::string path = folder + (name != nullptr ? name : "OSA_Adder.ovk");
  // A scan object of its own writes the copy, so the running scan keeps its buffers.
  CContScan writer(m_pScanner);
  const int bytes = source->m_iReceived;
  writer.m_Pic.m_PicData = source->m_PicData;
  writer.m_Pic.m_iResolution = source->m_iResolution;
  // The writer needs its own buffer before the pixels are copied; width, height and received bytes
  // are set afterwards to describe the copy.
  if (!writer.TakePictureBuffer(bytes)) return false;
  std::memcpy(writer.m_Pic.Data(), source->Data(), static_cast<std::size_t>(bytes));
  std::memcpy(writer.m_Pic.m_BiC, source->m_BiC, sizeof writer.m_Pic.m_BiC);
  writer.m_Pic.m_iWidth = source->m_iWidth;
  writer.m_Pic.m_iHeight = source->m_iHeight;
  writer.m_Pic.m_iReceived = bytes;
  return writer.SaveOscillScan(path.c_str(), false, "NONE", 1, 1, 1, 1, 1, 1, "");
}

// Writes whatever pictures exist into the folder given; the ones that were not taken are skipped.
// The folder stays set for later saves, and null goes back to the program's folder.
void COSA::SaveAllFiles(const char* folder) {
  m_strPath = folder != nullptr ? folder : "";
  SaveScan_TIF(&m_Picture, "OSA_Error.tif");
  SaveScan_OVK(nullptr, nullptr);
  SaveScan_OVK("OSA_Adder_Start.ovk", &m_pOSA->m_StartPicture);
  SaveScan_OVK("OSA_Adder_Actual.ovk", &m_ContScan.m_Pic);
  Log_Msg_Int("m_iCountPicProgress", m_pOSA->RecordedCount());
  for (int i = 0; i < m_pOSA->RecordedCount(); ++i) SaveScan_OVK(RecordedScanName(i).c_str(), m_pOSA->Recorded(i));
}
