/*
 * Checks the reading of IT8 reference files, the pairing of their patches with measured colours,
 * the ALE and the least-squares matrix. The tests write a synthetic reference file into a
 * temporary directory, in some cases fill a CFindIT8 with measured colours, and then inspect the
 * public fields and the log lines the calibration leaves behind. Expected values come from a
 * second route where there is one: exact fractions in Python for the matrix, Little CMS for
 * dE2000, the toolkit's conversions for single colours. The dE2000 of a patch is read back from
 * the log, so the wording and tab layout of those lines are part of what is checked.
 */
#include "calibration/colour/matrix_color_calibration.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/colour_science.h"
#include "testing/calibration_log_capture.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::CalibrationLogCapture;
using qx::testing::TempDir;

// One line of a synthetic reference file. The name is written as it stands, so a test can also
// give names that match no patch of the target.
struct Sample {
  std::string name;
  double L, a, b;
};

// Every sample of the target, with L*a*b* from a function of its index.
std::vector<Sample> AllSamples(const std::function<Sample(int, const std::string&)>& lab) {
  std::vector<Sample> samples;
  char name[16];
  // The index runs on through both loops: 0 to 263 row by row over the colour patches, 264 to 287
  // over the gray scale. B1 is 22 and GS0 is 264, which are also the positions the data sets are
  // expected to have.
  int i = 0;
  for (int r = 0; r < 12; ++r)
    for (int c = 1; c <= 22; ++c) {
      std::snprintf(name, sizeof name, "%c%d", 'A' + r, c);
      samples.push_back(lab(i++, name));
    }
  for (int g = 0; g < 24; ++g) {
    std::snprintf(name, sizeof name, "GS%d", g);
    // The callback gets the name but may return another one, which is how a test changes the
    // spelling of selected patches.
    samples.push_back(lab(i++, name));
  }
  return samples;
}

// Gives the colour patches well-spread values: L from 30 to 80, a and b from -30 to 30. The moduli
// 13, 11 and 17 have no common factor and their product, 2431, exceeds 264, so no two colour
// patches share all three values. Index 1 (A2) gives L 59.17, a 0 and b -18.75.
Sample Spread(int i, const std::string& name) {
  // The gray scale falls evenly from L 95 at GS0 to L 5 at GS23, so GS0 is the white end and GS23
  // the black end.
  if (name.rfind("GS", 0) == 0) return {name, 95.0 - 90.0 * std::atoi(name.c_str() + 2) / 23.0, 0.0, 0.0};
  return {name, 30.0 + 50.0 * ((i * 7) % 13) / 12.0, -30.0 + 60.0 * ((i * 5) % 11) / 10.0,
          -30.0 + 60.0 * ((i * 3) % 17) / 16.0};
}

// A reference file in the IT8.7 layout.
std::string ReferenceText(const std::vector<Sample>& samples, bool formatKeyword = true) {
  std::string text = "IT8.7/2\nORIGINATOR \"test\"\n";
  // Without this block the text holds BEGIN_DATA once instead of twice, since BEGIN_DATA_FORMAT
  // starts with the same letters. The status test uses that to get a file that is refused with no
  // record read.
  if (formatKeyword) text += "NUMBER_OF_FIELDS 9\nBEGIN_DATA_FORMAT\nSAMPLE_ID XYZ_X XYZ_Y XYZ_Z LAB_L LAB_A LAB_B\nEND_DATA_FORMAT\n";
  text += "NUMBER_OF_SETS " + std::to_string(samples.size()) + "\nBEGIN_DATA\r\n";
  char line[200];
  for (const Sample& s : samples) {
    // The numbers follow the order of a record: three unused ones, L, a, b, then two more unused
    // ones. Four decimals fix the width of the L field, which the test with the nan entry relies
    // on.
    std::snprintf(line, sizeof line, "%s\t1.5\t2.5\t3.5\t%.4f\t%.4f\t%.4f\t7.5\t8.5\r\n", s.name.c_str(), s.L, s.a, s.b);
    text += line;
  }
  return text + "END_DATA\r\n";
}

// Measured colours of every patch, each channel drawn on its own.
void FillFinder(CFindIT8& finder, std::uint32_t seed) {
  // A fixed seed makes a run repeatable. Drawing the three channels independently keeps the
  // columns of the scan matrix from being multiples of each other, so the normal matrix can be
  // inverted.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> level(5.0, 250.0);
  for (auto& row : finder.m_dRGB)
    for (auto& patch : row)
      for (double& v : patch) v = level(random);
}

// Each case goes through ReadIT8RefFile for status and record count, then through Calculate_dE,
// which has to fail for the same files. The two cases with identical content show that the
// extension decides as well: reference.txt is parsed to 288 records and still ends as eNotIT8,
// while a lower-case .it8 is accepted.
TEST(MatrixColorCalibration, ReferenceFileStatuses) {
  TempDir dir;
  const std::string good = ReferenceText(AllSamples(Spread));
  struct Case {
    const char* name;
    std::string content;
    bool write;
    int status;
    int records;
  } cases[] = {
      {"missing.IT8", "", false, CMatrixColorCalibration::eOpenFailed, 0},
      {"empty.IT8", "", true, CMatrixColorCalibration::eEmpty, 0},
      {"once.IT8", ReferenceText(AllSamples(Spread), false), true, CMatrixColorCalibration::eNotIT8, 0},
      {"reference.txt", good, true, CMatrixColorCalibration::eNotIT8, 288},
      {"reference.it8", good, true, CMatrixColorCalibration::eRunning, 288},
  };
  for (const Case& c : cases) {
    // The missing file gets a path inside the directory without being written, so opening it fails
    // for no other reason.
    const std::string path = c.write ? dir.Write(c.name, c.content) : dir.File(c.name);
    // A fresh object for each case, so that neither status nor records of the previous file can
    // satisfy the checks.
    CMatrixColorCalibration calibration;
    EXPECT_EQ(calibration.ReadIT8RefFile(path.c_str()), c.status == CMatrixColorCalibration::eRunning) << c.name;
    EXPECT_EQ(calibration.m_iStatus, c.status) << c.name;
    EXPECT_EQ(calibration.m_iRefCount, c.records) << c.name;
    CFindIT8 finder;
    EXPECT_EQ(calibration.Calculate_dE(&finder, path.c_str(), true), c.status == CMatrixColorCalibration::eRunning);
  }
  CMatrixColorCalibration calibration;
  // The overload without a path depends on m_iStatus: with 0 in place of eRunning it has to refuse
  // before it can read anything.
  calibration.m_iStatus = 0;
  EXPECT_FALSE(calibration.ReadIT8RefFile()) << "only while running";
}

TEST(MatrixColorCalibration, DataLinesByLength) {
  CalibrationLogCapture log;
  TempDir dir;
  std::string text = "BEGIN_DATA_FORMAT\nEND_DATA_FORMAT\nBEGIN_DATA\n";
  text += "A1 1 2 3 4\n";           // 10 characters: no data line
  text += "A2 1 2 3 45\n";          // 11: parsed
  text += "ABCDEFGHIJ 1 2 3 4 5 6\n";  // a name of ten characters does not fit a record
  text += "ABCDEFGHI 1 2 3 4 5 6\n";   // nine do
  text += "END_DATA\n";
  const std::string path = dir.Write("lines.IT8", text);
  CMatrixColorCalibration calibration;
  ASSERT_TRUE(calibration.ReadIT8RefFile(path.c_str()));
  // Two of the four lines survive: A1 is too short by one character and the ten-character name
  // leaves no room for the terminating zero in szName[10].
  ASSERT_EQ(calibration.m_iRefCount, 2);
  EXPECT_STREQ(calibration.m_pRefRecords[0].szName, "A2");
  EXPECT_EQ(calibration.m_pRefRecords[0].fNum3, 3.0f);
  // The fourth number of a line is L. A2 ends there, and a line that stops early is still taken as
  // a record.
  EXPECT_EQ(calibration.m_pRefRecords[0].fLabL, 45.0f);
  EXPECT_STREQ(calibration.m_pRefRecords[1].szName, "ABCDEFGHI");
  EXPECT_EQ(calibration.m_pRefRecords[1].fLabB, 6.0f);
  EXPECT_TRUE(log.Has("ReadIT8RefFile() sample name too long, line ignored: ABCDEFGHIJ 1 2 3 4 5 6"));

  // Lines past the 288th are ignored, each with a log line.
  std::vector<Sample> many = AllSamples(Spread);
  // The twelve extra samples come after GS23, so the file has 300 data lines and record 287 must
  // still be GS23. The object is reused on purpose: a count of 288 also shows that the second read
  // starts again from zero and does not append to the two earlier records.
  for (int i = 0; i < 12; ++i) many.push_back({"X" + std::to_string(i), 1, 2, 3});
  const std::string long_path = dir.Write("many.IT8", ReferenceText(many));
  ASSERT_TRUE(calibration.ReadIT8RefFile(long_path.c_str()));
  EXPECT_EQ(calibration.m_iRefCount, 288);
  EXPECT_STREQ(calibration.m_pRefRecords[287].szName, "GS23");
  int ignored = 0;
  // The comparison with rfind at position 0 is a prefix test, and its result adds 1 for each
  // matching line.
  for (const std::string& l : log.Lines()) ignored += l.rfind("ReadIT8RefFile() more than 288 data lines", 0) == 0;
  EXPECT_EQ(ignored, 12);
}

// Pins the mapping between a set's index and the finder's grid. A colour patch in row r and column
// c, both counted from 1, is set 22 x (r - 1) + c - 1 and is measured at m_dRGB[r][c]; GSn is set
// 264 + n and is measured at m_dRGB[14][n].
TEST(MatrixColorCalibration, DataSetsInTargetOrder) {
  TempDir dir;
  const std::string path = dir.Write("ref.IT8", ReferenceText(AllSamples(Spread)));
  CFindIT8 finder;
  FillFinder(finder, 7);
  CMatrixColorCalibration calibration;
  // The default white level is 214. It is set to 255 here because the expected values below are
  // computed with 255.
  calibration.m_dWhiteLevel = 255.0;
  ASSERT_TRUE(calibration.Calculate_dE(&finder, path.c_str(), true));
  EXPECT_EQ(calibration.m_iStatus, CMatrixColorCalibration::eCompleted);
  ASSERT_EQ(calibration.m_iSetCount, 288);
  EXPECT_STREQ(calibration.m_pScanSets[0].szName, "A1");
  EXPECT_STREQ(calibration.m_pScanSets[22].szName, "B1");
  EXPECT_STREQ(calibration.m_pScanSets[264].szName, "GS0");
  EXPECT_STREQ(calibration.m_pScanSets[287].szName, "GS23");
  EXPECT_EQ(calibration.m_pScanSets[23].fRed, static_cast<float>(finder.m_dRGB[2][2][0])) << "B2 is row 2, column 2";
  EXPECT_EQ(calibration.m_pScanSets[264].fGreen, static_cast<float>(finder.m_dRGB[14][0][1]));
  EXPECT_EQ(calibration.m_pScanSets[287].fBlue, static_cast<float>(finder.m_dRGB[14][23][2]));
  // The reference set holds the linear RGB of its L*a*b*.
  const TypeLab lab{calibration.m_pRefSets[100].fLabL, calibration.m_pRefSets[100].fLabA,
                    calibration.m_pRefSets[100].fLabB};
  TypefRGB rgb{};
  // The same conversion runs on the L*a*b* stored in the set, already rounded to float, and this
  // is why exact equality can be demanded.
  Lab2RGB(&lab, &rgb, 255.0, true, false);
  EXPECT_EQ(calibration.m_pRefSets[100].fRed, static_cast<float>(rgb.R));
}

TEST(MatrixColorCalibration, TwoDigitColumnsGiveNoColourSets) {
  TempDir dir;
  // A01 .. L09 match no sample name; A10 .. L22 are written alike either way.
  const std::string padded = dir.Write("padded.IT8", ReferenceText(AllSamples([](int i, const std::string& name) {
    Sample s = Spread(i, name);
    // A name of two characters is a letter and one digit, so A1 becomes A01 while A10 stays. The
    // gray names are left out because GS0 to GS23 must keep matching.
    if (name.rfind("GS", 0) != 0 && name.size() == 2) s.name = name.substr(0, 1) + "0" + name.substr(1);
    return s;
  })));
  CFindIT8 finder;
  FillFinder(finder, 3);
  CMatrixColorCalibration calibration;
  // Still true: columns 10 and 11 belong to the sampled ones, so 24 of the 108 ALE patches are
  // found.
  EXPECT_TRUE(calibration.Calculate_dE(&finder, padded.c_str(), true));
  // Columns 10 to 22 are 13 for each of the 12 rows, which with the 24 gray patches makes 180
  // sets.
  EXPECT_EQ(calibration.m_iSetCount, 12 * 13 + 24);
  EXPECT_STREQ(calibration.m_pScanSets[0].szName, "A10");

  // Only the gray scale: no patch to measure the ALE on, and no 0 / 0.
  std::vector<Sample> gray = AllSamples(Spread);
  gray.erase(gray.begin(), gray.begin() + 264);
  const std::string grayPath = dir.Write("gray.IT8", ReferenceText(gray));
  EXPECT_FALSE(calibration.Calculate_dE(&finder, grayPath.c_str(), true));
  EXPECT_EQ(calibration.m_iSetCount, 24);
  EXPECT_STREQ(calibration.m_pScanSets[0].szName, "GS0");
  // The padded file gave this same object an ALE before, so -1 shows that a failed measurement
  // does not leave the earlier result standing.
  EXPECT_EQ(calibration.m_dALE, -1.0);
}

// All reference patches are L 50 neutral and all sampled patches measure alike, so the mean
// distance equals the distance of a single patch. One wrongly chosen patch, measured 30 instead of
// 100, would move the mean.
TEST(MatrixColorCalibration, AleOverTheSampledPatches) {
  CalibrationLogCapture log;
  TempDir dir;
  const std::string path =
      dir.Write("ref.IT8", ReferenceText(AllSamples([](int, const std::string& n) { return Sample{n, 50, 0, 0}; })));
  CFindIT8 finder;
  // The sampled columns measure one gray, every other patch another.
  for (int row = 0; row < 16; ++row)
    for (int column = 0; column < 24; ++column) {
      // Columns 1, 2, 3, 5, 6, 7, 9, 10 and 11 of the twelve colour rows: 9 x 12 = 108 patches.
      const bool sampled = row >= 1 && row <= 12 && column <= 11 && column % 4 != 0;
      for (double& v : finder.m_dRGB[row][column]) v = sampled ? 100.0 : 30.0;
    }
  CMatrixColorCalibration calibration;
  calibration.m_dWhiteLevel = 255.0;
  ASSERT_TRUE(calibration.Calculate_dE(&finder, path.c_str(), true));
  const TypefRGB gray{100.0, 100.0, 100.0};
  TypeLab lab{};
  RGB2Lab(&gray, &lab, 255.0, true, false);
  const float dL = static_cast<float>(lab.L) - 50.0f, da = static_cast<float>(lab.a), db = static_cast<float>(lab.b);
  // The ALE is compared with the plain Euclidean distance in L*a*b*, not with dE2000.
  EXPECT_NEAR(calibration.m_dALE, std::sqrt(dL * dL + da * da + db * db), 1e-5);
  const std::vector<std::string> lines = log.Lines();
  const auto start = std::find(lines.begin(), lines.end(), "CMatrixColorCalibration::Do_Delta_E");
  const auto end = std::find_if(start, lines.end(), [](const std::string& l) { return l.rfind("m_dALE = ", 0) == 0; });
  ASSERT_NE(end, lines.end());
  // Counts the lines between the header of Do_Delta_E and its result, one for each patch. A
  // missing header leaves the search at the end of the list, which the assertion before this
  // catches.
  EXPECT_EQ(end - start - 1, 108);
}

// The least-squares matrix from exact rational arithmetic: M = (S^T S)^-1 S^T R over
// the rows whose reference channels are all at least -1.0 (all rows when not `gamut`),
// columns scaled to sum 1 when `normalise`; printed as m_dMatrix (the transpose).
const char* kOracle = R"(
import sys
from fractions import Fraction as F
gamut, normalise = sys.argv[1] == '1', sys.argv[2] == '1'
rows = [[F(v) for v in l.split()] for l in sys.argv[3].strip().split('\n')]
rows = [r for r in rows if not gamut or min(r[3:]) >= -1]
S = [r[:3] for r in rows]; R = [r[3:] for r in rows]
N = [[sum(s[i] * s[j] for s in S) for j in range(3)] for i in range(3)]
B = [[sum(S[k][i] * R[k][j] for k in range(len(S))) for j in range(3)] for i in range(3)]
A = [N[i] + B[i] for i in range(3)]
for k in range(3):
    p = max(range(k, 3), key=lambda l: abs(A[l][k]))
    A[k], A[p] = A[p], A[k]
    A[k] = [v / A[k][k] for v in A[k]]
    for i in range(3):
        if i != k:
            A[i] = [a - A[i][k] * b for a, b in zip(A[i], A[k])]
M = [A[i][3:] for i in range(3)]
if normalise:
    for j in range(3):
        s = M[0][j] + M[1][j] + M[2][j]
        for i in range(3):
            M[i][j] /= s
print(' '.join('%.17g' % float(M[j][i]) for i in range(3) for j in range(3)))
)";

class MatrixScanner : public CScanner {};

// Runs the calculation for both scanner generations. The newer one leaves out patches whose
// reference colour lies outside the gamut and keeps the raw solution; the older one uses every
// patch and scales the coefficients for each output channel to sum 1.
TEST(MatrixColorCalibration, MatrixEqualsExactLeastSquares) {
  TempDir dir;
  // Some colours lie outside the RGB gamut (a channel below -1.0).
  const std::string path = dir.Write("ref.IT8", ReferenceText(AllSamples([](int i, const std::string& name) {
    Sample s = Spread(i, name);
    // Hits the indices 0, 9 .. 261, which are 30 colour patches, with a strongly saturated colour
    // that no RGB value in range can represent.
    if (i % 9 == 0 && name.rfind("GS", 0) != 0) s = {name, 50.0, 100.0, -100.0};
    return s;
  })));
  for (int family : {0, 28}) {
    SCOPED_TRACE("family " + std::to_string(family));
    MatrixScanner scanner;
    std::vector<std::uint8_t> page(255, 0);
    page[3] = 250;
    page[128] = static_cast<std::uint8_t>(family == 0 ? 255 : family);
    page[124] = family == 0 ? 1 : 0;
    scanner.m_InquiryPages.SetBuffer(0xC1, page);
    // The inquiry page decides which of the two paths is taken, so the classification is confirmed
    // before anything depends on it.
    ASSERT_EQ(scanner.IsHarloOrNewer(), family > 27);
    CFindIT8 finder;
    FillFinder(finder, 11 + family);
    CMatrixColorCalibration calibration;
    calibration.Scanner() = &scanner;
    calibration.m_dWhiteLevel = 255.0;
    ASSERT_TRUE(calibration.Calculate_CSC(&finder, path.c_str(), true, 400));
    std::string rows;
    char line[160];
    int outside = 0;
    for (int i = 0; i < calibration.m_iSetCount; ++i) {
      const tColorPatch& s = calibration.m_pScanSets[i];
      const tColorPatch& r = calibration.m_pRefSets[i];
      // Nine significant digits identify a float uniquely, so the script works on the values the
      // calibration stored.
      std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g %.9g %.9g\n", s.fRed, s.fGreen, s.fBlue, r.fRed, r.fGreen,
                    r.fBlue);
      rows += line;
      // Applies the same limit as the script: one channel below -1.0 is enough. A value such as
      // -0.5 still counts as inside.
      outside += std::min({r.fRed, r.fGreen, r.fBlue}) < -1.0f;
    }
    ASSERT_GE(outside, 29);
    EXPECT_EQ(calibration.m_ScanRGB.RowNo(), static_cast<std::size_t>(family > 27 ? 288 - outside : 288));
    bool ok = false;
    const std::string printed =
        qx::testing::RunPython(kOracle, {family > 27 ? "1" : "0", family > 27 ? "0" : "1", rows}, ok);
    ASSERT_TRUE(ok) << printed;
    std::istringstream in(printed);
    // The script prints output channel by output channel, so element 3 x i + j is the weight of
    // input channel j in output channel i.
    for (int k = 0; k < 9; ++k) {
      double expected = 0;
      ASSERT_TRUE(in >> expected);
      EXPECT_NEAR(calibration.m_dMatrix[k], expected, 1e-9) << k;
    }
  }
}

TEST(MatrixColorCalibration, StatisticsOfTheSortedList) {
  CalibrationLogCapture log;
  TempDir dir;
  const std::string path = dir.Write("ref.IT8", ReferenceText(AllSamples(Spread)));
  CFindIT8 finder;
  FillFinder(finder, 5);
  CMatrixColorCalibration calibration;
  calibration.m_dWhiteLevel = 255.0;
  // No scanner is attached here; the calculation has to work without one.
  ASSERT_TRUE(calibration.Calculate_CSC(&finder, path.c_str(), true, 300));
  // The dE of every patch, from its line after the header.
  const std::vector<std::string> lines = log.Lines();
  auto at = std::find(lines.begin(), lines.end(), "Name\tScanRGB\t\t\tScanLab\t\t\tRefLab\t\t\tdE2000");
  ASSERT_NE(at, lines.end());
  std::vector<double> dE;
  // The dE2000 is the last tab-separated column. Reading stops after 288 lines, before the
  // statistics that follow.
  for (++at; at != lines.end() && dE.size() < 288; ++at) dE.push_back(std::stod(at->substr(at->rfind('\t') + 1)));
  ASSERT_EQ(dE.size(), 288u);
  std::sort(dE.begin(), dE.end(), std::greater<>());
  char text[64];
  EXPECT_TRUE(log.Has("ColorAccuracy sRGB all dE2000 at 300dpi"));
  // The list is sorted from worst to best, so 5% of 288 patches, 14.4 cut to 14, is the index of
  // the value that about 95% of the patches do not exceed. The 50% line uses index 144 in the same
  // way.
  std::snprintf(text, sizeof text, "95%% %.2f", dE[14]);
  EXPECT_TRUE(log.Has(text)) << text;
  std::snprintf(text, sizeof text, "50%% %.2f", dE[144]);
  EXPECT_TRUE(log.Has(text)) << text;
  // The text ends before the name of the worst patch, so that name is not checked.
  std::snprintf(text, sizeof text, "MAX %.2f at ", dE[0]);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(text, 0) == 0; }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("TOP10_IN ", 0) == 0; }));
}

// Rebuilds the logged dE2000 of every patch from the stored matrix and sets, with Little CMS as
// the independent formula.
TEST(MatrixColorCalibration, DE2000AgreesWithLittleCms) {
  CalibrationLogCapture log;
  TempDir dir;
  const std::string path = dir.Write("ref.IT8", ReferenceText(AllSamples(Spread)));
  CFindIT8 finder;
  FillFinder(finder, 9);
  CMatrixColorCalibration calibration;
  calibration.m_dWhiteLevel = 255.0;
  ASSERT_TRUE(calibration.Calculate_CSC(&finder, path.c_str(), true, 400));
  const std::vector<std::string> lines = log.Lines();
  auto at = std::find(lines.begin(), lines.end(), "Name\tScanRGB\t\t\tScanLab\t\t\tRefLab\t\t\tdE2000");
  ASSERT_NE(at, lines.end());
  for (int i = 0; i < calibration.m_iSetCount; ++i) {
    const tColorPatch& scan = calibration.m_pScanSets[i];
    const tColorPatch& ref = calibration.m_pRefSets[i];
    const double* m = calibration.m_dMatrix;
    const double in[3] = {scan.fRed, scan.fGreen, scan.fBlue};
    TypefRGB corrected{};
    double* out[3] = {&corrected.R, &corrected.G, &corrected.B};
    // The corrected colour is cut to 0..255 before it is converted; without this, patches the
    // matrix pushes out of range would give another dE than the logged one.
    for (int c = 0; c < 3; ++c) *out[c] = std::clamp(m[3 * c] * in[0] + m[3 * c + 1] * in[1] + m[3 * c + 2] * in[2], 0.0, 255.0);
    TypeLab lab{};
    RGB2Lab(&corrected, &lab, 255.0, true, false);
    const cmsCIELab a{lab.L, lab.a, lab.b}, b{ref.fLabL, ref.fLabA, ref.fLabB};
    const std::string& line = *(at + 1 + i);
    ASSERT_EQ(line.substr(0, line.find('\t')), scan.szName);
    // The tolerance is just above half of 0.01, the largest error that rounding to two decimals
    // can cause.
    EXPECT_NEAR(std::stod(line.substr(line.rfind('\t') + 1)), cmsCIE2000DeltaE(&a, &b, 1.0, 1.0, 1.0), 0.0051) << line;
  }
}

TEST(MatrixColorCalibration, SingularNormalMatrixLeavesTheMatrix) {
  CalibrationLogCapture log;
  TempDir dir;
  const std::string path = dir.Write("ref.IT8", ReferenceText(AllSamples(Spread)));
  CFindIT8 finder;  // every patch measured black
  CMatrixColorCalibration calibration;
  // A value that differs from the identity tells a matrix left alone from one reset to its
  // default.
  calibration.m_dMatrix[1] = 0.25;
  EXPECT_FALSE(calibration.Calculate_CSC(&finder, path.c_str(), true, 400));
  EXPECT_EQ(calibration.m_dMatrix[0], 1.0);
  EXPECT_EQ(calibration.m_dMatrix[1], 0.25);
  EXPECT_TRUE(log.Has("Calculate_CSC: OrmMatrixT::operator!: Inversion of a singular OrmMatrix"));
  EXPECT_FALSE(calibration.Calculate_CSC(nullptr, path.c_str(), true, 400));

  // A number that is not finite makes no matrix either.
  std::string text = ReferenceText(AllSamples(Spread));
  // The leading newline ties the match to the start of a line, so no other text containing A5 can
  // be hit.
  const std::size_t a5 = text.find("\nA5\t");
  ASSERT_NE(a5, std::string::npos);
  // The four nested searches step over the tabs after the name and the three unused numbers, which
  // leads to the L field. A5 has L 38.3333, seven characters, and the replacement is padded to
  // seven, so the rest of the line stays in place.
  text.replace(text.find("\t", text.find("\t", text.find("\t", text.find("\t", a5 + 1) + 1) + 1) + 1) + 1, 7, "nan    ");
  const std::string nan = dir.Write("nan.IT8", text);
  // Real measurements make the normal matrix of the scan invertible, so the failure comes from the
  // nan in the reference and not from the singular case above.
  FillFinder(finder, 2);
  EXPECT_FALSE(calibration.Calculate_CSC(&finder, nan.c_str(), true, 400));
  EXPECT_TRUE(std::isnan(calibration.m_pRefRecords[4].fLabL));
  EXPECT_EQ(calibration.m_dMatrix[1], 0.25);
  EXPECT_TRUE(log.Has("Calculate_CSC: the matrix is not finite"));
}

TEST(MatrixColorCalibration, OnlyTheFirstMegabyteIsRead) {
  CalibrationLogCapture log;
  TempDir dir;
  // The filler alone is as long as the read limit, so the real data section begins beyond it. The
  // part that is read contains BEGIN_DATA_FORMAT but no separate BEGIN_DATA, and the file is
  // refused as not being IT8.
  const std::string text = "BEGIN_DATA_FORMAT\n" + std::string(1 << 20, '#') + ReferenceText(AllSamples(Spread));
  const std::string path = dir.Write("big.IT8", text);
  CMatrixColorCalibration calibration;
  EXPECT_FALSE(calibration.ReadIT8RefFile(path.c_str()));
  EXPECT_EQ(calibration.m_iStatus, CMatrixColorCalibration::eNotIT8);
  // The log names the full size of the file, not the number of bytes read.
  EXPECT_TRUE(log.Has("ReadIT8RefFile() " + std::to_string(text.size()) + " bytes, only the first 1048576 read"));
}

}  // namespace
