/*
 * Pins down how sheet layouts are read, copied and chosen by family. The INI cases write small
 * files into a temporary directory and read them back through CIni, while the family cases need no
 * file. Many tests fill a patch with recognisable numbers first, so that content kept on purpose
 * can be told from content that was overwritten or reset. Expected positions are written as
 * millimetres over 25.4, which makes them comparable with the tables in the implementation.
 */
#include "calibration/toolkit/sheet_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "calibration/toolkit/calibration_ini.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

void ExpectPatch(const CPatchPosition& p, bool valid, double x, double width, double y, double height,
                 const char* what) {
  // The trace names the patch in a failure message, since the checks below report the same lines
  // for every caller.
  SCOPED_TRACE(what);
  EXPECT_EQ(p.m_bValid, valid);
  EXPECT_DOUBLE_EQ(p.m_dX, x);
  EXPECT_DOUBLE_EQ(p.m_dWidth, width);
  EXPECT_DOUBLE_EQ(p.m_dY, y);
  EXPECT_DOUBLE_EQ(p.m_dHeight, height);
}

TEST(SheetLayout, PatchEntriesReadInchesAndMillimetres) {
  struct Case {
    const char* value;
    bool ok;
    double x, width, y, height;
  };
  // The second row shows both rules for millimetres: 25.4 and 50.8 become 1 and 2, while the two
  // -1 values stay -1 instead of turning into about -0.04. In "1 2 3 4 5" the first number is
  // taken as the unit, so the entry has four numbers but still fails. The row with 1e999 fails
  // because the value does not fit a double.
  const Case cases[] = {
      {"inch 1 2 3 4", true, 1, 2, 3, 4},
      {"mm 25.4 -1 50.8 -1", true, 1, -1, 2, -1},
      {"mm -1 -1 100 90", true, -1, -1, 100 / 25.4, 90 / 25.4},
      {"  inch\t0.5   1e1 0 -1  ", true, 0.5, 10, 0, -1},
      {"cm 1 2 3 4", false, 0, 0, 0, 0},
      {"inch 1 2 3", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"inch 1 2 x 4", false, 0, 0, 0, 0},
      {"1 2 3 4 5", false, 0, 0, 0, 0},
      {"inch 1 2 3 1e999", false, 0, 0, 0, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string path = dir.Write("sheet.ini", std::string("[Sheet]\nBarCode=") + c.value + "\n");
    CIni ini;
    ini.Open(path.c_str());
    CSheetLayout layout;
    double x = 7, width = 7, y = 7, height = 7;
    ASSERT_EQ(layout.ReadValue(ini, "Sheet", "BarCode", x, width, y, height), c.ok);
    // Refused entries have no expected numbers; the zeros in their rows only fill the struct.
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(width, c.width);
    EXPECT_DOUBLE_EQ(y, c.y);
    EXPECT_DOUBLE_EQ(height, c.height);
  }
}

TEST(SheetLayout, LoadSetsWhatReadsAndKeepsTheRest) {
  TempDir dir;
  const std::string path = dir.Write("sheet.ini",
                                     "[Sheet]\n"
                                     "SheetName=Test sheet\n"
                                     "PartNumber=7300C005\n"
                                     "BarCode=inch 1 2 3 4\n"
                                     "BlackPatch=cm 1 2 3 4\n"
                                     "WhitePatch=mm 25.4 -1 50.8 -1\n"
                                     "Ruler=inch -1 -1 10 1\n"
                                     "SlantedLines=inch -1 -1 11 3\n"
                                     "GrayBars=inch 1 2 3\n"
                                     "Focus=inch 5 6 7 8\n"
                                     "HorizontalLines=inch 0 1 2 3\n"
                                     "KPattern=inch 0 1 2 3\n"
                                     "IT8=inch 0 -1 2 -1\n"
                                     "Full=inch 0 36 0 48\n"
                                     "[RulerOnly]\n"
                                     "Ruler=inch -1 -1 10 1\n");
  CSheetLayout layout;
  // The two presets differ in their flag: a refused entry must neither clear a valid patch nor
  // make an invalid one valid. BlackPatch fails by its unit, GrayBars by its missing fourth
  // number.
  layout.m_BlackPatch.Set(true, 9, 9, 9, 9);
  layout.m_GrayBars.Set(false, 8, 8, 8, 8);
  layout.Load(path.c_str(), "Sheet");
  EXPECT_EQ(layout.GetSheetName(), "Test sheet");
  EXPECT_EQ(layout.GetPartNumber(), "7300C005");
  ExpectPatch(layout.m_BarCode, true, 1, 2, 3, 4, "bar code");
  ExpectPatch(layout.m_BlackPatch, true, 9, 9, 9, 9, "black patch: cm keeps the old content");
  ExpectPatch(layout.m_WhitePatch, true, 1, -1, 2, -1, "white patch");
  ExpectPatch(layout.m_GrayBars, false, 8, 8, 8, 8, "gray bars: three numbers keep the old content");
  ExpectPatch(layout.m_Focus, true, 5, 6, 7, 8, "focus");
  // The area starts at the ruler's y of 10 and ends where the slanted lines do, at 11 + 3 = 14,
  // which gives the height 4.
  ExpectPatch(layout.m_AlignmentArea, true, -1, -1, 10, 4, "alignment area from ruler and slanted lines");
  ExpectPatch(layout.m_IT8, true, 0, -1, 2, -1, "IT8");
  ExpectPatch(layout.m_Full, true, 0, 36, 0, 48, "full");

  // A ruler without slanted lines leaves the alignment area as it was.
  CSheetLayout rulerOnly;
  rulerOnly.m_AlignmentArea.Set(true, 1, 1, 1, 1);
  rulerOnly.Load(path.c_str(), "RulerOnly");
  ExpectPatch(rulerOnly.m_Ruler, true, -1, -1, 10, 1, "ruler");
  ExpectPatch(rulerOnly.m_AlignmentArea, true, 1, 1, 1, 1, "alignment area untouched");

  // A missing file loads nothing and does not create one.
  CSheetLayout missing;
  missing.Load(dir.File("missing.ini").c_str(), "Sheet");
  ExpectPatch(missing.m_BarCode, false, 0, 0, 0, 0, "nothing from a missing file");
  // The one name is sheet.ini, written at the start of the test; a second would mean that the load
  // had created the missing file.
  EXPECT_EQ(dir.Names().size(), 1u);
}

TEST(SheetLayout, NamesAndPartNumbersStartUnknown) {
  CSheetLayout layout;
  EXPECT_EQ(layout.GetPartNumber(), "Part Number Unknown.");
  // The two names start differently: the part number holds its "unknown" text from construction,
  // the sheet name is empty until the first read puts its own "unknown" text there.
  EXPECT_EQ(layout.GetSheetName(), "");
  EXPECT_FALSE(layout.LevelsValid());
  double white[3], black[3], offset[3];
  layout.GetWhiteLevel(white);
  layout.GetBlackLevel(black);
  layout.GetBlackLevelOffset(offset);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(white[i], -1.0);
    EXPECT_EQ(black[i], -1.0);
    EXPECT_EQ(offset[i], 0.0);
  }

  TempDir dir;
  // The file exists but has no [Sheet] section, so both reads below fall back to their defaults
  // and return false, while the same layout then reads a name from [Other].
  const std::string path = dir.Write("sheet.ini", "[Other]\nSheetName=x\n");
  CIni ini;
  ini.Open(path.c_str());
  EXPECT_FALSE(layout.ReadSheetName(ini, "Sheet"));
  EXPECT_EQ(layout.GetSheetName(), "Sheet Name Unknown.");
  EXPECT_FALSE(layout.ReadPartNumber(ini, "Sheet"));
  EXPECT_EQ(layout.GetPartNumber(), "Part Number Unknown.");
  EXPECT_TRUE(layout.ReadSheetName(ini, "Other"));
}

TEST(SheetLayout, ColourMatricesBeyondTheListAreEmpty) {
  CSheetLayout layout;
  // SetColorMatrix appends, so the index follows the order of the calls.
  layout.SetColorMatrix("CAM_*_300=1");
  layout.SetColorMatrix("CAM_*_600=2");
  EXPECT_EQ(layout.GetColorMatrix(0), "CAM_*_300=1");
  EXPECT_EQ(layout.GetColorMatrix(1), "CAM_*_600=2");
  EXPECT_EQ(layout.GetColorMatrix(5), "");
  EXPECT_EQ(layout.GetColorMatrix(-1), "");
}

TEST(SheetLayout, AssignmentCopiesTheSheetButNotItsNameOrPartNumber) {
  TempDir dir;
  // [D] has no part number on purpose. The target therefore holds the "unknown" text, and a P1
  // found there after the assignment could only have come from the source.
  const std::string path = dir.Write("sheet.ini", "[S]\nSheetName=Source\nPartNumber=P1\n[D]\nSheetName=Dest\n");
  CSheetLayout source;
  source.Load(path.c_str(), "S");
  // Family 28 is chosen because its sheet sets the K pattern and the focus target, which the
  // checks on the copies below compare; the section [S] itself has no patch entries.
  source.SelectFamily(28);
  const double white[3] = {230, 231, 232}, black[3] = {7, 8, 9}, offset[3] = {-9.5, -9.5, -9.5};
  source.SetBWLevels(true, white, black);
  source.SetBlackLevelOffset(offset);
  source.SetIT8("R1.it8");
  source.SetColorMatrix("m0");
  // The empty matrix in the middle separates copying up to the first gap from copying the first
  // three: "m2" must not arrive.
  source.SetColorMatrix("");
  source.SetColorMatrix("m2");

  CSheetLayout target;
  target.Load(path.c_str(), "D");
  target = source;
  EXPECT_EQ(target.GetSheetName(), "Dest");
  EXPECT_EQ(target.GetPartNumber(), "Part Number Unknown.");
  EXPECT_EQ(target.GetIT8(), "R1.it8");
  EXPECT_TRUE(target.LevelsValid());
  double got[3];
  target.GetWhiteLevel(got);
  EXPECT_EQ(got[2], 232);
  target.GetBlackLevel(got);
  EXPECT_EQ(got[0], 7);
  target.GetBlackLevelOffset(got);
  EXPECT_EQ(got[1], -9.5);
  ExpectPatch(target.m_KPattern, source.m_KPattern.m_bValid, source.m_KPattern.m_dX, source.m_KPattern.m_dWidth,
              source.m_KPattern.m_dY, source.m_KPattern.m_dHeight, "patches copied");
  EXPECT_EQ(target.GetColorMatrix(0), "m0");
  EXPECT_EQ(target.GetColorMatrix(1), "") << "copying stops at the first empty matrix";

  // The target's list is just "m0" here. If self-assignment ran the copy loop, "m0" would be
  // appended and show up at index 1.
  target = target;
  EXPECT_EQ(target.GetColorMatrix(1), "") << "self-assignment changes nothing";

  // The copy constructor drops the IT8 name and the matrices.
  const CSheetLayout copy(source);
  EXPECT_EQ(copy.GetIT8(), "");
  EXPECT_EQ(copy.GetColorMatrix(0), "");
  EXPECT_TRUE(copy.LevelsValid());
  // The sheet name is empty and not "Source", because the copy is a fresh layout whose name the
  // assignment does not touch.
  EXPECT_EQ(copy.GetSheetName(), "");
  ExpectPatch(copy.m_Focus, true, -1, -1, 416.6 / 25.4, 1.0, "copy keeps the patches");
}

TEST(SheetLayout, IT8NamesArePlainStemsOrEmpty) {
  struct Case {
    const char* name;
    const char* kept;
  };
  // The third and fourth rows sit on either side of the length limit: a stem of 8 characters is
  // kept, one of 9 is refused. "AB.IT8" shows that the extension is case-sensitive. The rows with
  // separators, dots, a space or a percent sign have a fitting length and extension, so they
  // depend on the check of the stem's characters, as does the row whose stem is two non-ASCII
  // bytes.
  const Case cases[] = {
      {"AB.it8", "AB.it8"},
      {"REF13.it8", "REF13.it8"},
      {"a-b_C9zZ.it8", "a-b_C9zZ.it8"},
      {"ABCDEFGHI.it8", ""},
      {".it8", ""},
      {"AB", ""},
      {"AB.IT8", ""},
      {"AB.it8x", ""},
      {"../x.it8", ""},
      {"A B.it8", ""},
      {"A.B.it8", ""},
      {"A/B.it8", ""},
      {"A\\B.it8", ""},
      {"A%n.it8", ""},
      {"\xC3\xA4.it8", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeIT8Name(c.name), c.kept);
    CSheetLayout layout;
    layout.SetIT8(c.name);
    EXPECT_EQ(layout.GetIT8(), c.kept);
  }
  // The explicit length of 8 carries the zero byte into the string; built from the plain literal
  // it would end after "AB" and fail for its length instead.
  EXPECT_EQ(SafeIT8Name(std::string("AB\0C.it8", 8)), "");
}

TEST(SheetLayout, FamiliesSelectTheirSheet) {
  // The list takes the numbers next to and between the supported ones, such as 11, 14, 31 and 36,
  // so that a range widened by one in either family check is noticed.
  for (int family : {-1, 0, 11, 14, 17, 19, 20, 21, 22, 23, 31, 32, 36, 1000}) {
    SheetSetup setup;
    setup.m_Focus.Set(true, 1, 2, 3, 4);
    EXPECT_FALSE(setup.SelectFamily(family)) << family;
    ExpectPatch(setup.m_Focus, true, 1, 2, 3, 4, "unchanged");
    ExpectPatch(setup.m_BarCode, false, 0, 0, 0, 0, "unchanged");
  }

  for (int family : {12, 13, 15, 16, 18, 24, 25, 26, 27, 33, 34, 35}) {
    SCOPED_TRACE(family);
    SheetSetup setup;
    // The CIS sheet has neither a focus target nor a K pattern. One is preset as valid and one as
    // invalid to show that both flags and numbers survive.
    setup.m_Focus.Set(true, 1, 2, 3, 4);
    setup.m_KPattern.Set(false, 5, 6, 7, 8);
    ASSERT_TRUE(setup.SelectFamily(family));
    ExpectPatch(setup.m_BarCode, true, -1, -1, 0, 120 / 25.4, "bar code");
    ExpectPatch(setup.m_BlackPatch, true, -1, -1, 100 / 25.4, 90 / 25.4, "black");
    ExpectPatch(setup.m_WhitePatch, true, -1, -1, 190 / 25.4, 100 / 25.4, "white");
    ExpectPatch(setup.m_Ruler, true, -1, -1, 290 / 25.4, 25 / 25.4, "ruler");
    ExpectPatch(setup.m_SlantedLines, true, -1, -1, 315 / 25.4, 100 / 25.4, "slanted");
    // The area's height comes from adding and subtracting rounded inch values, (315 + 100 - 290)
    // mm = 125 mm, hence a tolerance here instead of a comparison to the last digits.
    EXPECT_NEAR(setup.m_AlignmentArea.m_dHeight, 125 / 25.4, 1e-12);
    EXPECT_DOUBLE_EQ(setup.m_AlignmentArea.m_dY, 290 / 25.4);
    ExpectPatch(setup.m_Focus, true, 1, 2, 3, 4, "focus not named: kept");
    ExpectPatch(setup.m_KPattern, false, 5, 6, 7, 8, "K pattern not named: kept");
    // -2 marks families without an IT8 position; -1 would be a poor marker, as it already means a
    // direction left open in a patch.
    const double it8X = family == 33 ? 7.3 : family == 34 ? 13.7 : family == 35 ? 21.2 : -2;
    if (it8X > -2)
      ExpectPatch(setup.m_IT8, true, it8X, -1, 18.6, -1, "IT8");
    else
      ExpectPatch(setup.m_IT8, false, 0, 0, 0, 0, "no IT8 target");
  }

  for (int family : {28, 29, 30}) {
    SCOPED_TRACE(family);
    SheetSetup setup;
    ASSERT_TRUE(setup.SelectFamily(family));
    ExpectPatch(setup.m_BarCode, true, -1, -1, 25 / 25.4, 120 / 25.4, "bar code");
    ExpectPatch(setup.m_BlackPatch, true, -1, -1, 310 / 25.4, 80 / 25.4, "black");
    ExpectPatch(setup.m_WhitePatch, true, -1, -1, 200 / 25.4, 90 / 25.4, "white");
    ExpectPatch(setup.m_Ruler, true, -1, -1, 440 / 25.4, 25 / 25.4, "ruler");
    ExpectPatch(setup.m_SlantedLines, true, -1, -1, 440 / 25.4, 100 / 25.4, "slanted");
    ExpectPatch(setup.m_AlignmentArea, true, -1, -1, 440 / 25.4, 100 / 25.4, "alignment");
    ExpectPatch(setup.m_Focus, true, -1, -1, 416.6 / 25.4, 1.0, "focus");
    ExpectPatch(setup.m_KPattern, true, -1, -1, 497 / 25.4, 1.0, "K pattern");
    ExpectPatch(setup.m_IT8, true, 0, -1, 2, -1, "IT8");
  }

  // 12 after 28 leaves the Harlo focus target and K pattern as they were.
  SheetSetup setup;
  setup.SelectFamily(28);
  // The bar code moves from 25 mm to 0, which proves that the second selection took effect
  // although the focus target stays.
  setup.SelectFamily(12);
  ExpectPatch(setup.m_Focus, true, -1, -1, 416.6 / 25.4, 1.0, "focus stays");
  EXPECT_DOUBLE_EQ(setup.m_BarCode.m_dY, 0.0);
  EXPECT_DOUBLE_EQ(MM2INCH(50.8), 2.0);
}

}  // namespace
