/*
 * Gives each CIS mode of the scanner its colour matrix, taken from a list of texts. DoTaskUnsafe
 * selects a mode, GetMatrix finds the text by its key, SetMatrix parses it into m_dSrgbMatrix, and
 * the values are checked before they are written. GetMatrix also notes which text it used;
 * SaveResultSpecial copies those texts to the result file, so it has nothing to write until the
 * task has run. A failure returns at once: the modes before it keep their new matrices and the
 * flash store is not reached.
 */
#include "calibration/runner/task_set_color_matrices.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"

namespace {

int Code890() { return MapOrmTestErrorIDToOrmResult(890); }

// Families whose scanners keep the matrix they have: the first mode writes the identity.
bool KeepsItsMatrix(int family) { return family == 3 || family == 10 || family == 14 || family == 31 || family == 32; }

}  // namespace

bool ParseMatrixText(const std::string& text, double out[9]) {
  // At most 255 characters are read, as the scanner's matrix texts are that short.
  char buffer[256] = {};
  // The last byte stays 0 from the initialiser, so a text that is cut still ends properly for
  // strchr and strlen.
  std::strncpy(buffer, text.c_str(), sizeof buffer - 1);
  char* equals = std::strchr(buffer, '=');
  if (equals == nullptr || equals == buffer) return false;
  // The key is everything before "=" but blanks at its end; it holds no blank or ",".
  const char* keyEnd = equals;
  while (keyEnd > buffer && (keyEnd[-1] == ' ' || keyEnd[-1] == '\t')) --keyEnd;
  if (keyEnd == buffer) return false;
  // Blanks before "=" were trimmed above, so this refuses a blank in front of or inside the key.
  for (const char* c = buffer; c < keyEnd; ++c) {
    if (*c == ' ' || *c == '\t' || *c == ',') return false;
  }
  // Parsed into a local array first, so that out changes only once all nine numbers have been
  // read.
  double values[9] = {};
  const char* p = equals + 1;
  for (int i = 0; i < 9; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    // Decimal numbers whatever the host's locale; no infinity, no NaN.
    const char* end = p + std::strlen(p);
    // from_chars skips no blanks and takes no leading "+". It reports 1e999 as out of range, but
    // reads "nan" and "inf" as valid, hence the isfinite check.
    const std::from_chars_result read = std::from_chars(p, end, values[i], std::chars_format::general);
    if (read.ec != std::errc() || !std::isfinite(values[i])) return false;
    p = read.ptr;
    while (*p == ' ' || *p == '\t') ++p;
    if (i < 8) {
      if (*p != ',') return false;
      ++p;
    }
  }
  // A tenth number, or anything else after the ninth, is no matrix of nine.
  if (*p != 0) return false;
  std::memcpy(out, values, sizeof values);
  return true;
}

CTaskSetColorMatrices::CTaskSetColorMatrices() = default;

int CTaskSetColorMatrices::SetMatrix(const std::string& text) {
  return ParseMatrixText(text, m_dSrgbMatrix) ? 0 : Code890();
}

int CTaskSetColorMatrices::GetMatrix(int dpi) {
  char key[32] = {};
  // The "*" is an ordinary character in the comparison, not a wildcard: without m_bScannerKey only
  // texts that themselves begin with "CAM_*_" can match.
  if (m_bScannerKey) {
    const std::string code = m_pScanner->m_InquiryPages.GetString(0xC0, 141, 4, "");
    std::snprintf(key, sizeof key, "CAM_%s_%d", code.c_str(), dpi);
  } else {
    std::snprintf(key, sizeof key, "CAM_*_%d", dpi);
  }
  Log_Msg(key, true);
  const std::size_t length = std::strlen(key);
  for (std::size_t i = 0; i < m_MatrixTexts.size(); ++i) {
    // Only the key's own length is compared and the first match wins, so the order of the texts
    // matters: "CAM_*_300" also matches a text that begins "CAM_*_3000".
    if (m_MatrixTexts[i].compare(0, length, key) != 0) continue;
    const int index = static_cast<int>(i);
    if (dpi == 300) m_iIndex300 = index;
    if (dpi == 600) m_iIndex600 = index;
    if (dpi == 1200) m_iIndex1200 = index;
    // The first match decides: if it does not parse, no later text is tried.
    return SetMatrix(m_MatrixTexts[i]);
  }
  return Code890();
}

void CTaskSetColorMatrices::LogMatrix(const char* label, int dpi) const {
  Log_Msg_Int(label, dpi);
  for (int row = 0; row < 3; ++row) {
    char line[64];
    std::snprintf(line, sizeof line, "%8.4f %8.4f %8.4f", m_dSrgbMatrix[row * 3], m_dSrgbMatrix[row * 3 + 1],
                  m_dSrgbMatrix[row * 3 + 2]);
    Log_Msg(line, false);
  }
}

int CTaskSetColorMatrices::DoTaskUnsafe() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  const int modes = m_pScanner->Cis_Support_Multible_Modes_Count();
  const int family = m_pScanner->GetSoftwareScannerFamily();
  for (int i = 0; i < modes; ++i) {
    const int dpi = m_pScanner->Get_Multible_Modes_Indexed(i);
    m_pScanner->Cis_SelectMode(dpi);
    if (m_pScanner->GetErrorNo() != 0) return m_pScanner->GetErrorNo();
    // Family 11 reads its 285 and 570 dpi modes as 600 and 1200.
    int matrixDpi = dpi;
    if (family == 11 && dpi == 285) matrixDpi = 600;
    if (family == 11 && dpi == 570) matrixDpi = 1200;
    // These families need no texts, and as no index is noted for them, SaveResultSpecial writes
    // none.
    if (!KeepsItsMatrix(family)) {
      const int result = GetMatrix(matrixDpi);
      if (result != 0) return result;
    }
    for (double value : m_dSrgbMatrix) {
      // The limit is on the low side only: -10.5 is refused, while -10.0 and 25.0 pass.
      if (value < kLowestCoefficient) {
        LogMatrix("Bad sRGB matrix DPI:", dpi);
        return Code890();
      }
    }
    const int result = m_pScanner->m_ColorMatrix.Set(1, m_dSrgbMatrix, false, nullptr);
    if (result != 0) return result;
    LogMatrix("Set sRGB matrix DPI:", dpi);
  }
  // Reached only when every mode has its matrix, so a partly finished set is not stored from here.
  return m_bStoreToFlash ? StoreToFlash(true) : 0;
}

void CTaskSetColorMatrices::SaveResultSpecial() {
  if (m_pSaveResult == nullptr || m_pScanner == nullptr) return;
  const char* section = m_sTaskName.c_str();
  const int modes = m_pScanner->Cis_Support_Multible_Modes_Count();
  for (int i = 0; i < modes; ++i) {
    const int dpi = m_pScanner->Get_Multible_Modes_Indexed(i);
    // An index is still -1 if its resolution was not looked up; such modes are skipped.
    const int index = dpi == 300 ? m_iIndex300 : dpi == 600 ? m_iIndex600 : dpi == 1200 ? m_iIndex1200 : -1;
    if (index < 0 || index >= static_cast<int>(m_MatrixTexts.size())) continue;
    const std::string key = std::to_string(dpi) + "Dpi";
    m_pSaveResult->Write(section, key.c_str(), m_MatrixTexts[static_cast<std::size_t>(index)].c_str());
  }
}
