/*
 * Fits the 3 x 3 matrix that takes scanned RGB to reference RGB by least squares over the patches
 * of an IT8 target, and reports the colour error. The reference file is parsed into m_pRefRecords;
 * ExtractDataSets then joins those records by name with the finder's measured patches into two
 * parallel arrays, m_pScanSets and m_pRefSets, which the later steps read up to m_iSetCount.
 * Calculate_dE rates the scan as it is, Calculate_CSC fits the matrix and rates the corrected
 * colours. The finder must have measured its patches beforehand. m_iStatus links the steps: an
 * error stored there makes the following ones refuse.
 */
#include "calibration/colour/matrix_color_calibration.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/colour_science.h"

namespace {

void Log(const char* text) { TheLog().WriteLine(0, eNoTimeStamp, text); }

// The data-set names in data-set order: A1 .. L22 row by row, then GS0 .. GS23, with
// the finder's grid position of each.
struct SetName {
  // Must not be shorter than tColorPatch::szName, because ExtractDataSets copies sizeof szName
  // bytes out of it.
  char name[16];
  int row, column;
};

// Yields 12 * 22 + 24 = 288 names, and the set arrays of kSets entries must have room for all of
// them. This order also becomes the order of the sets and of the log.
std::vector<SetName> SetNames() {
  std::vector<SetName> names;
  for (int r = 0; r < 12; ++r)
    for (int c = 1; c <= 22; ++c) {
      SetName n{};
      std::snprintf(n.name, sizeof n.name, "%c%d", 'A' + r, c);
      // The finder's grid counts the colour rows from 1, so r = 2 with c = 5 is named C5 and sits
      // at row 3, column 5.
      n.row = r + 1;
      n.column = c;
      names.push_back(n);
    }
  for (int g = 0; g < 24; ++g) {
    SetName n{};
    std::snprintf(n.name, sizeof n.name, "GS%d", g);
    // The GS values are taken from the finder's gray row 14; row 15 plays no part in this
    // calibration.
    n.row = 14;
    n.column = g;
    names.push_back(n);
  }
  return names;
}

}  // namespace

CMatrixColorCalibration::CMatrixColorCalibration()
    : m_pScanSets(new tColorPatch[kSets]), m_pRefSets(new tColorPatch[kSets]) {}

// A path longer than the buffer is cut but still terminated, and null is stored as an empty path.
void CMatrixColorCalibration::SetPath(const char* path) {
  std::snprintf(m_szIT8RefFile, sizeof m_szIT8RefFile, "%s", path != nullptr ? path : "");
}

// Resets the status first, so an error kept from an earlier run does not block this one.
bool CMatrixColorCalibration::ReadIT8RefFile(const char* path) {
  m_iStatus = eRunning;
  SetPath(path);
  TheLog().WriteLineFormat(0, "IT8_Path %s", m_szIT8RefFile);
  return ReadIT8RefFile();
}

// Turns one line into the next free record. A false result means the line was ignored, which does
// not end the reading.
bool CMatrixColorCalibration::ParseDataLine(const char* line) {
  if (m_iRefCount >= kSets) {
    TheLog().WriteLineFormat(0, "ReadIT8RefFile() more than %d data lines, line ignored: %s", kSets, line);
    return false;
  }
  // The record holds names of up to nine characters: a longer name is no sample name.
  char name[10] = {};
  int used = 0;
  // %9s skips leading blanks and takes at most nine characters; %n stores how far the scan got
  // without adding to the returned count. For "A1 7.5" that gives the name A1 and used = 2.
  if (std::sscanf(line, "%9s%n", name, &used) != 1) return false;
  // If the name goes on after nine characters, the scan stopped inside it, and the rest would
  // otherwise be read as the first number.
  if (line[used] != '\0' && !std::isspace(static_cast<unsigned char>(line[used]))) {
    TheLog().WriteLineFormat(0, "ReadIT8RefFile() sample name too long, line ignored: %s", line);
    return false;
  }
  tColorPatch& record = m_pRefRecords[m_iRefCount];
  std::memcpy(record.szName, name, sizeof name);
  // The fourth to sixth numbers are the Lab values that ExtractDataSets uses. A line with fewer
  // numbers still counts as a record, and its missing fields keep the zeros set by ReadIT8RefFile.
  std::sscanf(line + used, "%f %f %f %f %f %f %f %f", &record.fNum1, &record.fNum2, &record.fNum3, &record.fLabL,
              &record.fLabA, &record.fLabB, &record.fNum7, &record.fNum8);
  ++m_iRefCount;
  return true;
}

// Reads the file named by m_szIT8RefFile and runs only while the status is eRunning, so a caller
// has to set that first.
bool CMatrixColorCalibration::ReadIT8RefFile() {
  if (m_iStatus != eRunning) return false;
  Log("ReadIT8RefFile() 1");
  const std::size_t length = std::strlen(m_szIT8RefFile);
  // A path that does not end in '8' is marked here but still read and logged; the status makes the
  // function return false at the end.
  if (length == 0 || m_szIT8RefFile[length - 1] != '8') m_iStatus = eNotIT8;
  if (!m_pRefRecords) m_pRefRecords.reset(new tColorPatch[kSets]);
  for (int i = 0; i < kSets; ++i) m_pRefRecords[i] = tColorPatch{};
  m_iRefCount = 0;
  Log("Reading file");
  Log(m_szIT8RefFile);
  Log("ReadIT8RefFile() 2");
  // The unique_ptr closes the file on each return below. Binary mode keeps the size from ftell in
  // step with the bytes that fread delivers.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(m_szIT8RefFile, "rb"), &std::fclose);
  if (!file) {
    m_iStatus = eOpenFailed;
    return false;
  }
  Log(m_szIT8RefFile);
  Log("ReadIT8RefFile() 3");
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  Log("ReadIT8RefFile() 3.1");
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    m_iStatus = eOpenFailed;
    return false;
  }
  if (size == 0) {
    m_iStatus = eEmpty;
    return false;
  }
  if (size > kMaxReferenceBytes) {
    TheLog().WriteLineFormat(0, "ReadIT8RefFile() %ld bytes, only the first %ld read", size, kMaxReferenceBytes);
    size = kMaxReferenceBytes;
  }
  Log("ReadIT8RefFile() 3.2");
  // The spare bytes make room for the two line ends and the zero written behind the data. These go
  // after the bytes really read, which may be fewer than size.
  m_pFileBuffer.assign(static_cast<std::size_t>(size) + 100, '\0');
  const std::size_t got = std::fread(m_pFileBuffer.data(), 1, static_cast<std::size_t>(size), file.get());
  Log("ReadIT8RefFile() 3.3");
  // Ends the last line.
  m_pFileBuffer[got] = '\n';
  m_pFileBuffer[got + 1] = '\n';
  m_pFileBuffer[got + 2] = '\0';
  Log("ReadIT8RefFile() 3.4");
  // The first occurrence is the keyword BEGIN_DATA_FORMAT; the data follow the second.
  const std::string_view text(m_pFileBuffer.data(), got + 2);
  const std::size_t first = text.find("BEGIN_DATA");
  // The search resumes 10 characters on, the length of BEGIN_DATA, and so behind the match inside
  // BEGIN_DATA_FORMAT.
  const std::size_t second = first == std::string_view::npos ? first : text.find("BEGIN_DATA", first + 10);
  Log("ReadIT8RefFile() 3.5");
  if (second == std::string_view::npos) {
    m_iStatus = eNotIT8;
    return false;
  }
  Log("ReadIT8RefFile() 3.6");
  Log("ReadIT8RefFile() 4");
  std::string line;
  // Both '\r' and '\n' end a line, so any of the usual line endings works: for "\r\n" the second
  // character merely ends an empty line, which is dropped.
  for (std::size_t i = second + 10; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    // Lines of ten characters or fewer are dropped, and with them blank lines and the closing
    // END_DATA, which has eight.
    if (line.size() > 10) {
      Log(line.c_str());
      ParseDataLine(line.c_str());
    }
    line.clear();
  }
  Log("ReadIT8RefFile() 7");
  return m_iStatus == eRunning;
}

// Fills both arrays so that index i is the same patch in each. A name without a record is skipped
// without leaving a gap, so an index says nothing about the patch and the name has to be used. The
// result is true even when no name matched and m_iSetCount is 0.
bool CMatrixColorCalibration::ExtractDataSets(CFindIT8* finder, bool sRGB) {
  if (m_iStatus != eRunning || finder == nullptr) return false;
  Log("bool CMatrixColorCalibration::ExtractDataSets( CFindIT8* ptrFindIT8 )");
  m_iSetCount = 0;
  Log("\tScanRGB\t\t\tScanLab\t\t\tRefRGB\t\t\tRefLab");
  for (const SetName& n : SetNames()) {
    const tColorPatch* record = nullptr;
    // The search stops at the first record of that name, so a later duplicate in the file has no
    // effect.
    for (int i = 0; i < m_iRefCount && record == nullptr; ++i)
      if (std::strcmp(m_pRefRecords[i].szName, n.name) == 0) record = &m_pRefRecords[i];
    if (record == nullptr) continue;
    tColorPatch& ref = m_pRefSets[m_iSetCount];
    tColorPatch& scan = m_pScanSets[m_iSetCount];
    ref = tColorPatch{};
    scan = tColorPatch{};
    ref.fLabL = record->fLabL;
    ref.fLabA = record->fLabA;
    ref.fLabB = record->fLabB;
    std::memcpy(ref.szName, n.name, sizeof ref.szName);
    const TypeLab refLab{ref.fLabL, ref.fLabA, ref.fLabB};
    TypefRGB refRGB{};
    // The reference goes from Lab to RGB and the scan from RGB to Lab, with the same white level
    // and colour space, so that the two can be compared in either form.
    Lab2RGB(&refLab, &refRGB, m_dWhiteLevel, sRGB, false);
    ref.fRed = static_cast<float>(refRGB.R);
    ref.fGreen = static_cast<float>(refRGB.G);
    ref.fBlue = static_cast<float>(refRGB.B);
    const double* measured = finder->m_dRGB[n.row][n.column];
    const TypefRGB scanRGB{measured[0], measured[1], measured[2]};
    TypeLab scanLab{};
    RGB2Lab(&scanRGB, &scanLab, m_dWhiteLevel, sRGB, false);
    scan.fRed = static_cast<float>(scanRGB.R);
    scan.fGreen = static_cast<float>(scanRGB.G);
    scan.fBlue = static_cast<float>(scanRGB.B);
    scan.fLabL = static_cast<float>(scanLab.L);
    scan.fLabA = static_cast<float>(scanLab.a);
    scan.fLabB = static_cast<float>(scanLab.b);
    std::memcpy(scan.szName, n.name, sizeof scan.szName);
    TheLog().WriteLineFormat(0, "%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f", n.name,
                             scan.fRed, scan.fGreen, scan.fBlue, scan.fLabL, scan.fLabA, scan.fLabB, ref.fRed,
                             ref.fGreen, ref.fBlue, ref.fLabL, ref.fLabA, ref.fLabB);
    ++m_iSetCount;
  }
  return m_iStatus == eRunning;
}

// Stores in m_dALE the mean Lab distance of the uncorrected scan from the reference, over at most
// 9 columns * 12 rows = 108 patches. The return value is 1 in both cases; a negative m_dALE is the
// sign that there was nothing to average.
int CMatrixColorCalibration::Do_Delta_E() {
  Log("CMatrixColorCalibration::Do_Delta_E");
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < m_iSetCount; ++i) {
    const tColorPatch& scan = m_pScanSets[i];
    const tColorPatch& ref = m_pRefSets[i];
    if (std::strncmp(scan.szName, "GS", 2) == 0) continue;
    // Columns 1-3, 5-7 and 9-11 of every row.
    const int column = std::atoi(scan.szName + 1);
    if (column > 12 || column % 4 == 0) continue;
    const float dL = scan.fLabL - ref.fLabL, da = scan.fLabA - ref.fLabA, db = scan.fLabB - ref.fLabB;
    // This is the plain Euclidean distance: differences of 3, 4 and 0 give 5. Calculate_CSC uses
    // dE2000 instead, so the two figures are not comparable.
    const float dE = std::sqrt(dL * dL + da * da + db * db);
    sum += dE;
    ++count;
    TheLog().WriteLineFormat(0, "%-4s%6.2f", scan.szName, dE);
  }
  if (count == 0) {
    // No patch to measure: no ALE rather than 0 / 0.
    m_dALE = -1.0;
    Log("m_dALE: no patch of the ALE set in the reference file");
    return 1;
  }
  m_dALE = sum / count;
  TheLog().WriteLineFormat(0, "m_dALE = %6.2f", m_dALE);
  return 1;
}

// The results of the steps are not tested one by one. An error stays in m_iStatus and turns the
// outcome to false at the end, as does a negative m_dALE.
bool CMatrixColorCalibration::Calculate_dE(CFindIT8* finder, const char* refFile, bool sRGB) {
  m_iStatus = eRunning;
  Log("Calculate_dE");
  SetPath(refFile);
  Log("ReadIT8RefFile();");
  ReadIT8RefFile();
  Log("ExtractDataSets");
  ExtractDataSets(finder, sRGB);
  Log("Do_Delta_E();");
  Do_Delta_E();
  if (m_iStatus != eRunning || finder == nullptr || m_dALE < 0) return false;
  m_iStatus = eCompleted;
  return true;
}

// Solves S * M = R in the least-squares sense, with one patch per row, through M = (S^T S)^-1 S^T
// R. The sets must have been filled by ExtractDataSets. A matrix error is not caught here but
// passes to Calculate_CSC.
void CMatrixColorCalibration::DoMatrixColorCalculation(bool sRGB) {
  // Without a scanner the older path is taken: all patches are used and the matrix is normalized.
  const bool harlo = m_pScanner != nullptr && m_pScanner->IsHarloOrNewer();
  std::vector<int> use;
  for (int i = 0; i < m_iSetCount; ++i) {
    tColorPatch& ref = m_pRefSets[i];
    // Reference colours outside the RGB gamut are left out on newer scanners.
    if (harlo) ref.bValid = ref.fRed >= -1.0f && ref.fGreen >= -1.0f && ref.fBlue >= -1.0f;
    // The indexes are collected first because the matrices need their row count at construction,
    // and so that a scan row and its reference row stay paired.
    if (!harlo || ref.bValid) use.push_back(i);
  }
  const std::size_t n = use.size();
  OrmMath::OrmMatrix s(n, 3), r(n, 3);
  for (std::size_t k = 0; k < n; ++k) {
    const tColorPatch& scan = m_pScanSets[use[k]];
    const tColorPatch& ref = m_pRefSets[use[k]];
    s(k, 0) = scan.fRed;
    s(k, 1) = scan.fGreen;
    s(k, 2) = scan.fBlue;
    r(k, 0) = ref.fRed;
    r(k, 1) = ref.fGreen;
    r(k, 2) = ref.fBlue;
  }
  m_ScanRGB = s;
  m_RefRGB = r;
  Log("DoMatrixColorCalculation 1");
  m_ScanT = ~m_ScanRGB;
  Log("DoMatrixColorCalculation 2");
  // However many patches there are, this product is 3 x 3. It has an inverse only if the scanned
  // colours span all three channels, which takes at least three independent patches.
  m_Normal = m_ScanT * m_ScanRGB;
  Log("DoMatrixColorCalculation 3");
  m_NormalInv = !m_Normal;
  Log("DoMatrixColorCalculation 4");
  m_Pseudo = m_NormalInv * m_ScanT;
  Log("DoMatrixColorCalculation 5");
  OrmMath::OrmMatrix m = m_Pseudo * m_RefRGB;
  m_CSC = m;
  Log("DoMatrixColorCalculation 6");
  // Refers to m itself, so after the normalization below it shows the new values, and the second
  // log line prints those.
  const OrmMath::OrmMatrix& cm = m;
  TheLog().WriteLineFormat(0, "Found CSC Matrix:\n%8.4f\t%8.4f\t%8.4f\n%8.4f\t%8.4f\t%8.4f\n%8.4f\t%8.4f\t%8.4f", cm(0, 0),
                           cm(0, 1), cm(0, 2), cm(1, 0), cm(1, 1), cm(1, 2), cm(2, 0), cm(2, 1), cm(2, 2));
  if (!harlo) {
    // Each column sums to 1, so a neutral input stays neutral.
    for (std::size_t j = 0; j < 3; ++j) {
      // The sum must be complete before the first write, since cm and m are the same matrix. A
      // column of 1.0, 0.2 and 0.05 sums to 1.25 and becomes 0.8, 0.16 and 0.04.
      const double sum = cm(0, j) + cm(1, j) + cm(2, j);
      for (std::size_t i = 0; i < 3; ++i) m(i, j) = cm(i, j) / sum;
    }
    TheLog().WriteLineFormat(0, "Normalized:\n%8.4f\t%8.4f\t%8.4f\n%8.4f\t%8.4f\t%8.4f\n%8.4f\t%8.4f\t%8.4f\n", cm(0, 0),
                             cm(0, 1), cm(0, 2), cm(1, 0), cm(1, 1), cm(1, 2), cm(2, 0), cm(2, 1), cm(2, 2));
    m_CSC = m;
  }
  // The fit multiplies a row of RGB from the left, while m_dMatrix is applied with one row per
  // output channel, hence the transposition. m_dMatrix[1], the share of scanned green in the red
  // output, comes from cm(1, 0).
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) m_dMatrix[3 * i + j] = cm(j, i);
  const double* d = m_dMatrix;
  TheLog().WriteLineFormat(0, "%s CSC Matrix Calibration:\n%8.4f\t%8.4f\t%8.4f\n%8.4f\t%8.4f\t%8.4f\n%8.4f\t%8.4f\t%8.4f",
                           sRGB ? "sRGB" : "NTSC", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8]);
}

// Runs the whole chain from reading the file to the statistics. The status becomes eCompleted only
// at the very end, and both failures after the fit has begun put the former m_dMatrix back.
bool CMatrixColorCalibration::Calculate_CSC(CFindIT8* finder, const char* refFile, bool sRGB, int dpi) {
  m_iStatus = eRunning;
  SetPath(refFile);
  ReadIT8RefFile();
  ExtractDataSets(finder, sRGB);
  if (m_iStatus != eRunning || finder == nullptr) return false;
  if (m_bAdjustGainOffset) AdjustGainOffsetAndScannedRGBValues();
  // Saved before the fit because DoMatrixColorCalculation writes its result straight into
  // m_dMatrix.
  const std::vector<double> before(m_dMatrix, m_dMatrix + 9);
  try {
    DoMatrixColorCalculation(sRGB);
  } catch (const OrmMath::OrmMatrixError& error) {
    TheLog().WriteLineFormat(0, "Calculate_CSC: %s", error.what());
    std::copy(before.begin(), before.end(), m_dMatrix);
    return false;
  }
  // A reference file may hold "nan" or "inf" for a number: such a matrix is no result.
  if (!std::all_of(m_dMatrix, m_dMatrix + 9, [](double v) { return std::isfinite(v); })) {
    TheLog().WriteLine(0, eNoTimeStamp, "Calculate_CSC: the matrix is not finite");
    std::copy(before.begin(), before.end(), m_dMatrix);
    return false;
  }
  Log("Name\tScanRGB\t\t\tScanLab\t\t\tRefLab\t\t\tdE2000");
  // Holds one entry per set under the same index, which LogStatistics relies on.
  std::vector<float> dE(static_cast<std::size_t>(m_iSetCount));
  for (int i = 0; i < m_iSetCount; ++i) {
    const tColorPatch& scan = m_pScanSets[i];
    const tColorPatch& ref = m_pRefSets[i];
    const double in[3] = {scan.fRed, scan.fGreen, scan.fBlue};
    double out[3];
    // Row c of the matrix gives channel c, limited to 0 to 255 before the change to Lab. All sets
    // are rated here, including those that the fit left out.
    for (int c = 0; c < 3; ++c)
      out[c] = std::clamp(m_dMatrix[3 * c] * in[0] + m_dMatrix[3 * c + 1] * in[1] + m_dMatrix[3 * c + 2] * in[2], 0.0,
                          255.0);
    const TypefRGB corrected{out[0], out[1], out[2]};
    TypeLab lab{};
    RGB2Lab(&corrected, &lab, m_dWhiteLevel, sRGB, false);
    TypeLab refLab{ref.fLabL, ref.fLabA, ref.fLabB};
    dE[static_cast<std::size_t>(i)] = static_cast<float>(Calc_dE2000(&lab, &refLab));
    TheLog().WriteLineFormat(0, "%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f", scan.szName, out[0],
                             out[1], out[2], lab.L, lab.a, lab.b, refLab.L, refLab.a, refLab.b,
                             dE[static_cast<std::size_t>(i)]);
  }
  LogStatistics(dpi, dE);
  m_iStatus = eCompleted;
  return true;
}

// Expects m_dMatrix to be the final matrix and dE to hold one value for each of the m_iSetCount
// sets.
void CMatrixColorCalibration::LogStatistics(int dpi, const std::vector<float>& dE) {
  using Entry = std::pair<float, const char*>;
  std::vector<Entry> all, inner;
  double sumAll = 0.0, sumInner = 0.0;
  for (int i = 0; i < m_iSetCount; ++i) {
    const tColorPatch& scan = m_pScanSets[i];
    const float e = dE[static_cast<std::size_t>(i)];
    // The entry keeps a pointer to the name inside m_pScanSets, not a copy, so the lists must not
    // outlive this call or a change of the sets.
    all.emplace_back(e, scan.szName);
    sumAll += e;
    // The corrected colour again, to tell the patches inside the gamut.
    bool inside = true;
    // Only the low end can exclude a patch: a channel of 300 is clamped to 255 and passes, while
    // one of 0.05 fails the limit of 0.1.
    const double in[3] = {scan.fRed, scan.fGreen, scan.fBlue};
    for (int c = 0; c < 3; ++c)
      inside = inside && std::clamp(m_dMatrix[3 * c] * in[0] + m_dMatrix[3 * c + 1] * in[1] +
                                        m_dMatrix[3 * c + 2] * in[2],
                                    0.0, 255.0) >= 0.1;
    if (inside) {
      inner.emplace_back(e, scan.szName);
      sumInner += e;
    }
  }
  auto largestFirst = [](const Entry& a, const Entry& b) { return a.first > b.first; };
  // The stable sort keeps patches of equal error in data-set order, so the names in the log do not
  // change from run to run.
  std::stable_sort(all.begin(), all.end(), largestFirst);
  std::stable_sort(inner.begin(), inner.end(), largestFirst);
  TheLog().WriteLineFormat(0, "ColorAccuracy sRGB all dE2000 at %ddpi", dpi);
  auto report = [](const std::vector<Entry>& list, double sum, bool innerList) {
    // An empty list has no statistics to show.
    if (list.empty()) return;
    const std::size_t n = list.size();
    TheLog().WriteLineFormat(0, innerList ? "MAX_IN %.2f at %s" : "MAX %.2f at %s", list[0].first, list[0].second);
    // With the largest error first, index n / 20 has about 5 percent of the patches before it. For
    // 288 patches that is index 14, and the 50 percent line takes index 144.
    TheLog().WriteLineFormat(0, innerList ? "95%%_IN %.2f" : "95%% %.2f", list[n / 20].first);
    TheLog().WriteLineFormat(0, innerList ? "50%%_IN %.2f" : "50%% %.2f", list[n / 2].first);
    TheLog().WriteLineFormat(0, innerList ? "AVG_IN %.2f" : "AVG %.2f", sum / n);
    std::string top = innerList ? "TOP10_IN" : "TOP10";
    for (std::size_t i = 0; i < std::min<std::size_t>(10, n); ++i) top += std::string(" ") + list[i].second;
    TheLog().WriteLine(0, eNoTimeStamp, top.c_str());
  };
  report(all, sumAll, false);
  report(inner, sumInner, true);
}

// Changes the finder's values in place, so a second call would apply the conversion twice, and it
// affects ExtractDataSets only if called before it. Nothing is converted unless the status is
// eRunning.
bool CMatrixColorCalibration::Reverse_Gamma22(CFindIT8* finder) {
  if (m_iStatus == eRunning && finder != nullptr)
    for (auto& row : finder->m_dRGB)
      for (auto& patch : row)
        for (double& v : patch) v = ReverseGamma22(v);
  return m_iStatus == eRunning;
}
