/*
 * Works out the scanner's sRGB matrix from a scan of an IT8 target, or, with m_bCalculate off,
 * judges the matrix already stored. DoCalibration goes through the scan modes; for each one
 * ProcessScanMode scans, looks for the target with a limited number of rescans, and compares the
 * patches with the reference file before a matrix is written. The object is itself the picture
 * that the scan fills and the finder reads. m_iResult carries the state between the steps, with 0
 * for success, and SetScanner has to come first.
 */
#include "calibration/colour/ccv2_color_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/colour/find_it8.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture_tiff.h"
#include "runtime/port_functions.h"

namespace {

// The applied matrix acts on the scans being made; the stored one is what a verification reads
// back and judges.
constexpr int kMatrixApplied = 0;
constexpr int kMatrixStored = 1;
constexpr double kUnity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A failed scan that still delivered this many bytes is evaluated as a scan.
constexpr int kEvaluatedBytes = 1000;

bool SeveralCisModes(CScanner& scanner) { return scanner.m_InquiryPages.GetFlag(0xC1, 124, 0, false); }

// The reference file is named by the task; the name is joined to the IT8 folder, so one
// that could leave it (a separator or "..") is no reference file.
bool PlainFileName(const char* name) {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr &&
         std::strstr(name, "..") == nullptr;
}

// Taking the array by reference ties the size to 512. Longer text is cut to 511 characters and
// still terminated, and a null pointer gives an empty string.
void CopyText(char (&to)[512], const char* from) { std::snprintf(to, sizeof to, "%s", from != nullptr ? from : ""); }

}  // namespace

CCV2_ColorCalibration::CCV2_ColorCalibration(QX::IClock& clock) : m_pScan(std::make_unique<CScan>(clock)) {}

CCV2_ColorCalibration::~CCV2_ColorCalibration() = default;

// The matrix calculation keeps its own scanner pointer, so both are changed together.
void CCV2_ColorCalibration::SetScanner(CScanner* scanner) {
  m_pScanner = scanner;
  m_MatrixCalc.Scanner() = scanner;
}

// Records the mapped error and returns it, but stops nothing by itself: the caller has to return
// or deliberately carry on.
std::uint32_t CCV2_ColorCalibration::Fail(unsigned int id) {
  m_iResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(id));
  return m_iResult;
}

void CCV2_ColorCalibration::LogMatrix(int dpi, const double* m) {
  Log_Msg_Int("Set sRGB matrix DPI:", dpi);
  for (int row = 0; row < 3; ++row) Log_Msg_Format(false, "%8.4f %8.4f %8.4f", m[3 * row], m[3 * row + 1], m[3 * row + 2]);
}

// Returns 0 without doing anything when there is no scanner or it is not a colour one, so 0 does
// not prove that a matrix was written. The folder is joined to file names as it stands and has to
// end with a separator.
std::uint32_t CCV2_ColorCalibration::DoCalibration(const char* folder, const char* it8File) {
  if (m_pScanner == nullptr || !m_pScanner->IsColorScanner()) return 0;
  m_iVerifyCount = 0;
  // A result left by an earlier run must not pass for this run's.
  m_iResult = 0;
  char colourFolder[512];
  std::snprintf(colourFolder, sizeof colourFolder, "%s%s", folder != nullptr ? folder : "",
                m_bMakeColorFolder ? "ColorCalibration/" : "");
  _mkdir(colourFolder);
  CopyText(m_szFolder, folder);
  CopyText(m_szIT8File, it8File);

  int modes = 1;
  // At least one pass is made, even if the scanner reports no modes. With a single mode nothing is
  // selected and m_iScanMode keeps its value.
  if (SeveralCisModes(*m_pScanner)) modes = std::max(1, m_pScanner->Cis_Support_Multible_Modes_Count());
  for (int i = 0; i < modes; ++i) {
    if (modes > 1) {
      m_iScanMode = m_pScanner->Get_Multible_Modes_Indexed(i);
      m_pScanner->Cis_SelectMode(m_iScanMode);
    }
    m_iResult = ProcessScanMode();
    if (m_iResult != 0) return m_iResult;
    if (!m_bCalculate) {
      // A verification also fails when the stored matrix is still the unity matrix, however good
      // the colours measured.
      m_iResult = CheckForUnityMatrix();
      if (m_iResult != 0) return m_iResult;
    }
  }
  // Reached when no mode failed; an error returns earlier and leaves the paper where it is.
  m_pScanner->LoadPaper();
  m_pScanner->PaperReady(90, false);
  return m_iResult;
}

std::uint32_t CCV2_ColorCalibration::ProcessScanMode() {
  CFindIT8 finder;
  finder.m_ptrPic_Raw = this;
  m_iRescan = 0;
  m_iResult = DoScan();
  if (m_iResult != 0) return m_iResult;
  for (;;) {
    // Saved before recognition, so this file holds the scan as it arrived and the "_Marked" one
    // the picture after the finder worked on it.
    if (m_bSaveTiff) SavePicAsTiff(this, GetFilename(".tif").c_str());
    const bool found = finder.DoRecognize();
    if (m_bSaveTiff) SavePicAsTiff(this, GetFilename("_Marked.tif").c_str());
    if (found) break;
    if (m_bSaveErrorTiff) SavePicAsTiff(this, GetFilename("_Error.tif").c_str());
    Log_Msg("Rescan IT8 ::::::::::::::::: ", false);
    finder.SaveResult(GetFilename("_Error_sRGB.txt").c_str());
    // The first scan does not count as a rescan: a maximum of 2 allows three scans before error
    // 523.
    if (m_iRescan >= m_iMaxRescans) return Fail(523);
    // Raised before the next scan, so that its files get a "_rescan1" name and do not replace the
    // earlier ones.
    ++m_iRescan;
    m_iResult = DoScan();
    if (m_iResult != 0) return m_iResult;
  }
  finder.SaveResult_Vertical_All(GetFilename("_Raw.txt").c_str(), m_szIT8File);
  finder.SaveResult(GetFilename("_sRGB.txt").c_str());

  char path[512];
  // A configured IT8 folder counts from 11 characters on; with a shorter one the reference is
  // looked for in "IT8/" under the calibration folder.
  const bool ownFolder = std::strlen(m_szIT8Folder) >= 11;
  const int written = std::snprintf(path, sizeof path, "%s%s%s", ownFolder ? m_szIT8Folder : m_szFolder,
                                    ownFolder ? "" : "IT8/", m_szIT8File);
  m_MatrixCalc.m_dWhiteLevel = 255.0;
  // A name that leaves the folder, or a path that does not fit, names no reference file.
  if (!PlainFileName(m_szIT8File) || written < 0 || written >= static_cast<int>(sizeof path) ||
      !m_MatrixCalc.Calculate_dE(&finder, path, true)) {
    Log_Msg("Calculate_dE::COLOR_CALIBRATION_ERROR_IT8DATA_IT8_FILE_NOT_FOUND", false);
    return Fail(522);
  }

  CColorMatrix& matrices = m_pScanner->m_ColorMatrix;
  if (!m_bCalculate) {
    const double ale = m_MatrixCalc.m_dALE;
    // The bound protects the array. Further modes are still judged, but their value is not kept.
    if (m_iVerifyCount < kMaxVerify) m_dVerifyALE[m_iVerifyCount++] = ale;
    if (ale > kMaxALE) {
      Log_Msg_Double("ERROR:: MAX_ALE Exceeded.", kMaxALE);
      Log_Msg_Double("ERROR:: sRGB_ALE.", ale);
      // No return here: the scan applied the stored matrix, and it must be set back to unity below
      // whether or not the check passed. A value of exactly kMaxALE passes.
      Fail(530);
    }
    matrices.SetUnity(kMatrixApplied, false, nullptr);
    return m_iResult;
  }

  // Without a matrix nothing is written: the scanner keeps the one it has.
  if (!m_MatrixCalc.Calculate_CSC(&finder, path, true, m_iScanMode)) {
    Log_Msg("Calculate_CSC failed: no matrix written", false);
    return Fail(945);
  }
  matrices.SetUnity(kMatrixApplied, false, nullptr);
  int dpi = 0;
  m_pScanner->Cis_GetSelectMode(dpi);
  // The applied matrix goes first, so if it is refused the stored one has not been touched.
  for (int type : {kMatrixApplied, kMatrixStored}) {
    const int result = matrices.Set(type, m_MatrixCalc.m_dMatrix, false, nullptr);
    if (result != 0) {
      m_iResult = static_cast<std::uint32_t>(result);
      return m_iResult;
    }
  }
  LogMatrix(dpi, m_MatrixCalc.m_dMatrix);
  return m_iResult;
}

std::uint32_t CCV2_ColorCalibration::DoScan() {
  CScanner& scanner = *m_pScanner;
  double left = -1.0, top = 1.0, width = 8.0, height = 7.0;
  GetIT8Position(scanner.GetScanWidthInch(), left, top, width, height);
  if (SeveralCisModes(scanner)) {
    left = 0.0;
    width += 1.0;
    // The window from the left edge ends at the scanner's width (1/1200 inch): a scanner
    // narrower than the target window and its inch (8.5 inches) refuses a wider one whole.
    const double scannerWidth = scanner.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
    // A width of 8 inches becomes 9 above. A scanner that reports 10200 units is 10200 / 1200 =
    // 8.5 inches wide, so the window shrinks to 8.5. A reported width of 0 sets no limit.
    if (scannerWidth > 0.0) width = std::min(width, scannerWidth);
    scanner.EnableAllCalculations(true);
    if (scanner.Is_oTarn()) height += 1.0;
  }
  if (m_bFixedPosition) {
    left = m_dPosX;
    top = m_dPosY;
  }
  if (m_bCalculate) {
    // A new matrix must be derived from uncorrected colours, so none may act on this scan.
    scanner.m_ColorMatrix.SetUnity(kMatrixApplied, false, nullptr);
  } else {
    // The scan is corrected by the stored matrix, which is what the verification judges;
    // a matrix that cannot be read or applied leaves nothing to judge.
    int dpi = 0;
    scanner.Cis_GetSelectMode(dpi);
    int result = scanner.m_ColorMatrix.Get(kMatrixStored, m_MatrixCalc.m_dMatrix);
    if (result == 0) result = scanner.m_ColorMatrix.Set(kMatrixApplied, m_MatrixCalc.m_dMatrix, false, nullptr);
    if (result != 0) {
      m_iResult = static_cast<std::uint32_t>(result);
      return m_iResult;
    }
    LogMatrix(dpi, m_MatrixCalc.m_dMatrix);
  }
  if (m_bAbort) return Fail(611);

  m_pScan->m_pScanner = m_pScanner;
  m_pScan->m_ptrPic = this;
  m_pScan->m_bKeepCisMode = true;
  const int resolution = std::min(scanner.GetPhysicalResolution(), m_iMaxDpi);
  const int result = m_pScan->Scan(left, top, width, height, resolution, kScanModeColor, READ_SCAN_WHOLE, 255, 0,
                                   100, 0, 1.0, false, false, -1);
  // Asked again after the scan, because Abort can come while it runs. An abort takes precedence
  // over whatever code the scan returned.
  if (m_bAbort) return Fail(611);
  if (result != 0 && m_iReceived < kEvaluatedBytes) {
    int code = result;
    // Takes the code by reference and may replace it, so the mapping below uses code and not
    // result.
    scanner.GetRealError(code);
    // A code the scanner table does not know keeps its own value, never 0 (success).
    const int mapped = MapScannerErrorIDToOrmResult(static_cast<unsigned int>(code));
    m_iResult = static_cast<std::uint32_t>(mapped != 0 ? mapped : code);
    return m_iResult;
  }
  return m_iResult;
}

std::uint32_t CCV2_ColorCalibration::CheckForUnityMatrix() {
  double m[9] = {};
  const int result = m_pScanner->m_ColorMatrix.Get(kMatrixStored, m);
  if (result != 0) return static_cast<std::uint32_t>(result);
  bool unity = true;
  for (int i = 0; i < 9; ++i) {
    // Indexes 0, 4 and 8 are the diagonal. With the tolerance of 0.001, an element of 1.0005 still
    // counts as unity and one of 1.002 does not.
    const double expected = i % 4 == 0 ? 1.0 : 0.0;
    if (std::fabs(m[i] - expected) > 0.001) unity = false;
  }
  return unity ? static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1032)) : 0;
}

// The first rescan of a verification at 600 dpi gives "ColorCalibration/600dpi_rescan1_Verify"
// after the folder, followed by the suffix.
std::string CCV2_ColorCalibration::GetFilename(const std::string& suffix) const {
  std::string name = std::string(m_szFolder) + "ColorCalibration/" + std::to_string(m_iScanMode) + "dpi";
  if (m_iRescan > 0) name += "_rescan" + std::to_string(m_iRescan);
  if (!m_bCalculate) name += "_Verify";
  return name + suffix;
}

// Puts the unity matrix into the stored place of each mode. The matrix belongs to the selected
// mode, so the selection comes before Set, and one flash store after the loop covers the modes
// together.
int CCV2_ColorCalibration::SetGenerationCSC() {
  const int modes = m_pScanner->Cis_Support_Multible_Modes_Count();
  for (int i = 0; i < modes; ++i) {
    const int dpi = m_pScanner->Get_Multible_Modes_Indexed(i);
    m_pScanner->Cis_SelectMode(dpi);
    m_pScanner->m_ColorMatrix.Set(kMatrixStored, kUnity, false, nullptr);
    LogMatrix(dpi, kUnity);
  }
  m_pScanner->SaveCalibrationValuesToFLASH_2();
  return 0;
}

// Sets two flags: the object's own is checked around the scan, and the scan's is for a scan
// already running.
void CCV2_ColorCalibration::Abort() {
  Log_Msg("CCV2_ColorCalibration::Abort() m_bAbort = true;", false);
  m_bAbort = true;
  m_pScan->m_bAbort = true;
}
