/*
 * Runs CTaskAlignment against an in-memory scanner with a 100 and a 200 dpi mode, using synthetic
 * joint scans written to a temporary folder. The fixture connects scanner, log file and result
 * file first; a test then sets m_iMode (0 calibrates and writes corrections into the modes, 1
 * measures and compares with the limits) and calls DoTask or one of its steps. Outcomes are read
 * from the returned code, the values left in the scanner double, the log text, the result keys and
 * the database record.
 */
#include "calibration/stitching/task_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/result_db_record.h"
#include "testing/python_oracle.h"
#include "testing/stitch_band.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::StitchBand;
using qx::testing::TempDir;
using Keys = std::map<std::string, std::string>;

int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// The scanner as the task sees it: CIS modes, and per mode its stitch values and its
// alignment (the sum of every write, relative writes added).
class ModesScanner : public ITaskAlignmentScanner {
 public:
  // Alignment is kept as double so that fractional relative writes add up unrounded; only the raw
  // read rounds to whole numbers.
  struct Mode {
    int dpi;
    int stitch[7];
    double alignment[7];
  };
  int GetCameraCount(CScanner&) override { return cameras; }
  int GetPhysicalResolution(CScanner&) override { return physical; }
  bool IsCISScanner(CScanner&) override { return true; }
  bool HasLiveStitchAlign(CScanner&) override { return live; }
  int GetLiveStitchAlign(CScanner&, char* stitch, char* align) override {
    std::memcpy(stitch, liveStitch, 7);
    std::memcpy(align, liveAlign, 7);
    return 0;
  }
  int ResetLiveStitchAlign(CScanner&) override {
    ++liveResets;
    return 0;
  }
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return static_cast<int>(modes.size()); }
  int Get_Multible_Modes_Indexed(CScanner&, int i) override {
    // An index outside the list answers 0 dpi instead of reading past the vector.
    return i >= 0 && i < static_cast<int>(modes.size()) ? modes[static_cast<std::size_t>(i)].dpi : 0;
  }
  // A dpi without a mode leaves the earlier selection in place and still returns 0, so later reads
  // and writes go to the old mode.
  int Cis_SelectMode(CScanner&, int dpi) override {
    for (std::size_t i = 0; i < modes.size(); ++i)
      if (modes[i].dpi == dpi) selected = static_cast<int>(i);
    return 0;
  }
  int CIS_SelectModeForDPI(CScanner& s, int dpi) override { return Cis_SelectMode(s, dpi); }
  int Get_UseModeForDPI(CScanner&, int dpi, int& index) override {
    // -1 is the only sign that no mode has this dpi, since the return code is 0 either way.
    index = -1;
    for (std::size_t i = 0; i < modes.size(); ++i)
      if (modes[i].dpi == dpi) index = static_cast<int>(i);
    return 0;
  }
  int EnableAllCalculations(CScanner&, bool) override { return 0; }
  int UseCorrectedFunction(CScanner&, bool on) override {
    corrected = on;
    return 0;
  }
  int GetStitchValues(CScanner&, int* values) override {
    std::memcpy(values, Current().stitch, sizeof Current().stitch);
    return 0;
  }
  int SetStitchValues(CScanner&, const int* values) override {
    bool limited = false;
    for (int i = 0; i < 7; ++i) {
      // Values beyond the limit are stored clipped and the call then reports -100. With a limit of
      // 1, a 2 is kept as 1 and returns -100, while a 1 returns 0.
      Current().stitch[i] = std::clamp(values[i], -stitchLimit, stitchLimit);
      limited = limited || Current().stitch[i] != values[i];
    }
    return limited ? -100 : 0;
  }
  int SetCISAlignment(CScanner&, const double* values, bool relative) override {
    // A relative write of 1.5 onto 2.0 gives 3.5; an absolute one replaces the 2.0.
    for (int i = 0; i < 7; ++i) Current().alignment[i] = (relative ? Current().alignment[i] : 0.0) + values[i];
    return 0;
  }
  int GetCISAlignmentRaw(CScanner&, char* values) override {
    // The raw form has a leading zero byte and the seven alignments from byte 1 on, so the
    // caller's buffer needs eight bytes.
    values[0] = 0;
    for (int i = 0; i < 7; ++i) values[i + 1] = static_cast<char>(std::lround(Current().alignment[i]));
    return 0;
  }
  int SetCISAlignmentRaw(CScanner&, const unsigned char* values) override {
    // The cast through signed char brings negatives back: byte 255 becomes -1, not 255.
    for (int i = 0; i < 7; ++i) Current().alignment[i] = static_cast<signed char>(values[i + 1]);
    return 0;
  }
  void GetRealError(CScanner&, int&) override {}

  // Reads and writes of values go through here, so they act on whichever mode was selected last.
  Mode& Current() { return modes[static_cast<std::size_t>(selected)]; }

  // Three cameras make two joints, AB and BC, which is why the tests load two scan areas.
  int cameras = 3;
  int physical = 200;
  bool live = true;
  char liveStitch[7] = {1, 2, 0, 0, 0, 0, 0};
  char liveAlign[7] = {3, -1, 0, 0, 0, 0, 0};
  int liveResets = 0;
  int stitchLimit = 30;
  bool corrected = true;
  int selected = 0;
  // The starting values of the first two joints are non-zero, so a cleared mode can be told from
  // an untouched one.
  std::vector<Mode> modes = {{100, {5, -3, 0, 0, 0, 0, 0}, {2, -1, 0, 0, 0, 0, 0}},
                             {200, {4, 1, 0, 0, 0, 0, 0}, {1, 3, 0, 0, 0, 0, 0}}};
};

// The result file as python3's configparser reads it, keys in their own case.
Keys ReadSection(const std::string& path, const std::string& section) {
  bool ok = false;
  // A parse failure is recorded but does not end the test; a later at() on a missing key then
  // throws.
  Keys keys = qx::testing::ReadIniSection(path, section, ok);
  EXPECT_TRUE(ok) << "configparser could not read " << path << ":\n" << TempDir::Read(path);
  return keys;
}

class Record : public CResultDbDataStructure {
 public:
  Record() {
    // Inside Record's own constructor the virtual call reaches the override below, which a call
    // from the base constructor could not do.
    CreateFieldList();
    InitializeData();
  }

 protected:
  void CreateFieldList() override {
    // The order of the AddField calls fixes the positions by which the database test reads the
    // values back.
    AddField(static_cast<ResultDbFieldName>(1), eResultDbText);
    for (int f : {28, 29, 42})
      AddField(static_cast<ResultDbFieldName>(f), eResultDbFloat);
    for (int f = 101; f <= 112; ++f) AddField(static_cast<ResultDbFieldName>(f), eResultDbFloat);
  }
};

class TaskAlignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is shared by the whole process, so it is pointed at this fixture's folder for
    // tests that search the text.
    CLogger::TheLog().SetFilename(logDir.File("calibration.log"));
    CLogger::TheLog().SetLogLevel(2);
    task.m_pScanner = &scanner;
    task.SetAlignmentScanner(modes);
    task.m_sTaskName = "CalibrateAlignment";
    task.m_bCheckPaper = false;
    task.m_SheetLayout.m_AlignmentArea.Set(true, -1.0, -1.0, 3.0, 1.0);
    // The amplitude limit is set here for all tests because calibration runs check it too, not
    // just test mode.
    task.m_Results[0].m_dLimitAlignmentAmplitude = 18.0;
    result.Open(out.File("result.ini").c_str());
    task.SetSaveResult(true, &result);
  }
  void TearDown() override {
    // The logger outlives the fixture, so it is reset before logDir is destroyed with the other
    // members.
    CLogger::TheLog().SetFilename("");
    CLogger::TheLog().SetLogLevel(0);
  }
  // Stored scans of every joint, all alike.
  void LoadScans(const StitchBand& band, int areas) {
    // A failed ASSERT here leaves only this helper, not the calling test. The number of areas has
    // to match the joints, that is cameras minus one.
    ASSERT_TRUE(qx::testing::WriteStitchLoadScans(std::vector<StitchBand>(static_cast<std::size_t>(areas), band),
                                                  scans.Path().string()));
    task.SetLoadScansPath(scans.Path().c_str());
  }
  Keys ResultKeys() { return ReadSection(out.File("result.ini"), "CalibrateAlignment"); }
  std::string LogText() { return TempDir::Read(logDir.File("calibration.log")); }

  // Members are destroyed in reverse order, so the task goes first, while the scanner, result file
  // and folders it points to still exist.
  TempDir logDir, out, scans;
  CScanner scanner;
  ModesScanner modes;
  CIni result;
  CTaskAlignment task;
};

TEST(TaskAlignmentConvert, RoundsHalfAwayFromZeroBySignOfTheCorrection) {
  struct Case {
    double c;
    int from, to, expected;
  };
  // The correction is scaled by to / from and then rounded: 1.49 from 300 to 600 dpi is 2.98 and
  // gives 3, and -0.3 is -0.6 and gives -1, while -0.2 is -0.4 and gives 0. A source resolution of
  // 0 gives 0 instead of a division by zero.
  for (const Case& c : {Case{-2.5, 600, 300, -1}, Case{2.5, 600, 300, 1}, Case{1.49, 300, 600, 3},
                        Case{-0.4, 600, 600, 0}, Case{0.0, 600, 1200, 0}, Case{-0.2, 300, 600, 0}, Case{-0.3, 300, 600, -1},
                        Case{3.0, 0, 600, 0}})
    EXPECT_EQ(CTaskAlignment::ConvertCorrection(c.c, c.from, c.to), c.expected) << c.c << " " << c.from;
  // Joint 0 lies between cameras A and B, joint 1 between B and C; the flag adds the _Corrected
  // suffix.
  EXPECT_EQ(CTaskAlignment::GetFilename(0, false), "StitchArea_AB.tif");
  EXPECT_EQ(CTaskAlignment::GetFilename(1, true), "StitchArea_BC_Corrected.tif");
}

// An overlap of 2 pixels at 200 dpi has to end as 2 in the 200 dpi mode and 1 in the 100 dpi mode.
// The modes start at 4 and 5, so without the clearing both would show 6.
TEST_F(TaskAlignmentTest, CalibrationAddsTheCorrectionsToEveryMode) {
  StitchBand band;
  band.overlap = 2.0;
  // The correction has the opposite sign: an offset of -3.0 becomes +3.0 at 200 dpi and +1.5 at
  // 100 dpi.
  band.offset = -3.0;
  LoadScans(band, 2);
  task.m_iMode = 0;
  ASSERT_EQ(task.DoTask(), 0) << LogText();
  EXPECT_EQ(task.m_iResolution, 200);  // the last CIS mode
  EXPECT_EQ(modes.liveResets, 1);
  EXPECT_TRUE(modes.corrected);  // switched on again after the task
  // Cleared first, then the correction converted to each mode's resolution.
  for (const auto& [index, stitch] : {std::pair{0, 1}, std::pair{1, 2}}) {
    const auto& mode = modes.modes[static_cast<std::size_t>(index)];
    EXPECT_EQ(mode.stitch[0], stitch) << mode.dpi;
    EXPECT_EQ(mode.stitch[1], stitch) << mode.dpi;
    EXPECT_EQ(mode.stitch[2], 0);
    EXPECT_NEAR(mode.alignment[0], 3.0 * mode.dpi / 200, 0.1) << mode.dpi;
    EXPECT_NEAR(mode.alignment[1], 3.0 * mode.dpi / 200, 0.1) << mode.dpi;
  }
  const Keys keys = ResultKeys();
  // The key carries two decimals, hence the tolerance of half a hundredth.
  EXPECT_NEAR(std::stod(keys.at("200DPI_StitchingCorrection_AB")), task.m_Results[0].m_vecStitchingCorrection[0], 0.005);
  EXPECT_NEAR(task.m_Results[0].m_vecStitchingCorrection[0], 2.0, 0.11);
  EXPECT_EQ(keys.count("200DPI_LimitStitching"), 0u);  // test mode only
  EXPECT_EQ(keys.at("200DPI_LimitAlignmentAmplitude"), "18");
  EXPECT_NE(keys.at("200DPI_AlignmentAmplitude__BC").find("\t(<=18.00) OK"), std::string::npos);
  EXPECT_EQ(keys.count("200DPI_StitchingWithoutSemiLiveCorrection_AB"), 0u);
}

// The first case exceeds the amplitude limit of 18 and ends with 924. In the second the correction
// of 2 does not fit a scanner limit of 1, so the write is clipped and the run ends with 986.
// Either way the modes must hold their old values again.
TEST_F(TaskAlignmentTest, FailuresBeforeTheCorrectionsPutEveryModeBack) {
  struct Case {
    const char* what;
    double rightSpacing;
    int stitchLimit;
    unsigned id;
  };
  for (const Case& c : {Case{"amplitude", 36.0, 30, 924}, Case{"clamped", -1.0, 1, 986}}) {
    // The scanner of the second case holds values up to 1 only.
    if (c.stitchLimit == 1)
      for (auto& mode : modes.modes)
        for (int& v : mode.stitch) v = std::clamp(v, -1, 1);
    // The snapshot follows the clamping, because a 5 or 4 could not be written back through a
    // limit of 1 and the comparison would fail even after a correct restore.
    const auto before = modes.modes;
    modes.stitchLimit = c.stitchLimit;
    StitchBand band;
    band.overlap = 2.0;
    band.rightSlopeSpacing = c.rightSpacing;
    LoadScans(band, 2);
    task.m_iMode = 0;
    EXPECT_EQ(task.DoTask(), Code(c.id)) << c.what;
    for (std::size_t i = 0; i < before.size(); ++i) {
      for (int a = 0; a < 7; ++a) {
        EXPECT_EQ(modes.modes[i].stitch[a], before[i].stitch[a]) << c.what << " " << i << " " << a;
        EXPECT_EQ(modes.modes[i].alignment[a], before[i].alignment[a]) << c.what << " " << i << " " << a;
      }
    }
  }
  // Both runs append to one log, so the clipped write of the second case and the amplitude message
  // of the first are looked for together.
  EXPECT_NE(LogText().find("Error: Saved truncated iStitchValues"), std::string::npos);
  EXPECT_NE(LogText().find("m_vecAlignmentAmplitude[0] ("), std::string::npos);
}

TEST_F(TaskAlignmentTest, TestModeComparesWithTheLimitsAndWritesTheKeys) {
  task.m_iMode = 1;
  // No mode has 600 dpi, so the 600DPI_ prefix of the keys can only come from the physical
  // resolution.
  modes.physical = 600;
  CTaskAlignment_Result& r = task.m_Results[0];
  r.m_dLimitStitching = 3.0;
  r.m_dLimitAlignment = 2.0;
  // Limits compare magnitudes and include the limit itself: 3.5 exceeds 3.0 and gives 899, while
  // -2.0 against 2.0 passes. Later 3.0 passes and -2.5 gives 900.
  r.m_vecStitchingCorrection = {3.5, -1.25};
  r.m_vecAlignmentCorrection = {0.5, -2.0};
  r.m_vecAlignmentAmplitude = {1.0, 0.25};
  std::memcpy(r.m_cLiveStitch, modes.liveStitch, 7);
  std::memcpy(r.m_cLiveAlign, modes.liveAlign, 7);
  EXPECT_EQ(task.TestLimits(), Code(899));
  EXPECT_EQ(task.m_uiHelpMask != 0, true);
  r.m_vecStitchingCorrection[0] = 3.0;
  r.m_vecAlignmentCorrection[1] = -2.5;
  EXPECT_EQ(task.TestLimits(), Code(900));
  // Both kinds are now over their limit, so each gets a Failed key. SaveResult runs without DoTask
  // here, so the result code is set by hand.
  r.m_vecStitchingCorrection[0] = 3.5;
  task.m_Result = Code(899);
  task.SaveResult(false);
  const Keys keys = ResultKeys();
  EXPECT_EQ(keys.at("600DPI_StitchingCorrection_AB"), "3.50\t(<=3.00) Failed");
  EXPECT_EQ(keys.at("600DPI_StitchingCorrection_BC"), "-1.25\t(<=3.00) OK");
  EXPECT_EQ(keys.at("600DPI_AlignmentCorrection_BC"), "-2.50\t(<=2.00) Failed");
  EXPECT_EQ(keys.at("600DPI_AlignmentAmplitude__AB"), "1.00\t(<=18.00) OK");
  // Stitching plus the second live byte; alignment minus both.
  EXPECT_EQ(keys.at("600DPI_StitchingWithoutSemiLiveCorrection_AB"), "6.50");
  EXPECT_EQ(keys.at("600DPI_AlignmentWithoutSemiLiveCorrection_AB"), "-3.50");
  EXPECT_EQ(keys.at("600DPI_AlignmentWithoutSemiLiveCorrection_BC"), "-3.50");
  EXPECT_EQ(keys.at("600DPI_LimitStitching"), "3");
  EXPECT_EQ(keys.at("600DPI_LimitAlignment"), "2");
  EXPECT_EQ(keys.at("600DPI_LimitAlignmentAmplitude"), "18");
}

TEST_F(TaskAlignmentTest, TestModeRunEndsWithTheStitchingFailure) {
  StitchBand band;
  band.overlap = 3.5;
  LoadScans(band, 2);
  task.m_iMode = 1;
  task.m_Results[0].m_dLimitStitching = 3.0;
  // The wide alignment limit leaves stitching, 3.5 against 3.0, as the failure that decides the
  // result.
  task.m_Results[0].m_dLimitAlignment = 10.0;
  const auto before = modes.modes;
  EXPECT_EQ(task.DoTask(), Code(899));
  EXPECT_NEAR(task.m_Results[0].m_vecStitchingCorrection[0], 3.5, 0.1);
  // Test mode reads the live values and leaves the scanner's values alone.
  EXPECT_EQ(task.m_Results[0].m_cLiveAlign[0], 3);
  EXPECT_EQ(modes.liveResets, 0);
  EXPECT_EQ(modes.modes[1].stitch[0], before[1].stitch[0]);
  EXPECT_NE(ResultKeys().at("200DPI_StitchingCorrection_AB").find("Failed"), std::string::npos);
}

TEST_F(TaskAlignmentTest, OneCameraWritesOnlyTheLimitsAndLeavesZeros) {
  modes.cameras = 1;
  task.SetLoadScansPath(scans.Path().c_str());
  // Test mode goes first because it leaves the scanner's values alone; the calibration after it
  // clears them, which the zeros at the end rely on. The scan folder stays empty, as there is no
  // joint to load.
  for (int mode : {1, 0}) {
    task.m_iMode = mode;
    ASSERT_EQ(task.DoTask(), 0) << mode;
    const Keys keys = ResultKeys();
    for (const auto& [key, value] : keys) {
      const bool limit = key.find("Limit") != std::string::npos;
      // Keys without DPI_ do not belong to a resolution; one with DPI_ that is no limit would be a
      // joint's measurement, which one camera cannot have.
      const bool base = key.find("DPI_") == std::string::npos;
      EXPECT_TRUE(limit || base) << key;
    }
    if (mode == 1) {
      EXPECT_EQ(keys.count("200DPI_LimitStitching"), 1u);
    }
  }
  for (const auto& m : modes.modes)
    for (int a = 0; a < 7; ++a) {
      EXPECT_EQ(m.stitch[a], 0);
      EXPECT_EQ(m.alignment[a], 0.0);
    }
}

TEST_F(TaskAlignmentTest, ResolutionListsRunOnePassPerMode) {
  AlignmentDpiSetup setup;
  setup.m_iLimitResolution = 100;
  setup.m_vecResolutions = {100};
  setup.m_dLimitStitching = 1.5;
  setup.m_dLimitAlignment = 2.0;
  setup.m_dLimitAlignmentAmplitude = 4.0;
  // The task keeps a pointer to this block, so the later changes to m_vecResolutions reach it
  // without setting it again.
  task.m_pSetup = &setup;
  task.m_iMode = 0;
  EXPECT_EQ(task.DoTask(), Code(119));
  task.m_iMode = 1;
  setup.m_vecResolutions = {300};
  EXPECT_EQ(task.DoTask(), Code(119));
  EXPECT_NE(LogText().find("no CIS mode for 300 dpi"), std::string::npos);
  // The listed mode's record, limits at the physical resolution (200 / 100).
  LoadScans(StitchBand{}, 2);
  setup.m_vecResolutions = {200};
  EXPECT_EQ(task.DoTask(), 0) << LogText();
  // A listed resolution uses the record after m_Results[0], which the runs without a list fill.
  // Its limits are doubled from 100 to 200 dpi: 1.5 to 3, 2 to 4 and 4 to 8.
  EXPECT_EQ(task.m_pResult, &task.m_Results[1]);
  EXPECT_DOUBLE_EQ(task.m_Results[1].m_dLimitStitching, 3.0);
  EXPECT_DOUBLE_EQ(task.m_Results[1].m_dLimitAlignmentAmplitude, 8.0);
  EXPECT_EQ(ResultKeys().at("200DPI_LimitAlignment"), "4");
}

TEST_F(TaskAlignmentTest, DatabaseFieldsTakeTheLargestMagnitudeWithItsSign) {
  Record record;
  task.m_pResultDbData = &record;
  task.m_iMode = 1;
  CTaskAlignment_Result& r = task.m_Results[0];
  // The fifth value has no field of its own, since each group writes four, yet it still counts for
  // the largest magnitude: field 28 gets -7.0.
  r.m_vecAlignmentCorrection = {1.0, -3.0, 3.0, 0.5, -7.0};
  r.m_vecStitchingCorrection = {-0.5, 0.25, 0.0, 0.0, 0.0};
  r.m_vecAlignmentAmplitude = {0.5, -2.0, 1.0, 0.0, 0.0};
  task.SaveResultDbData();
  auto field = [&](int position) {
    double v = 0.0;
    EXPECT_TRUE(record.GetFloat(position, v)) << position;
    return v;
  };
  // Positions: 0 the placeholder, 1..3 fields 28, 29, 42, 4..15 fields 101..112.
  EXPECT_DOUBLE_EQ(field(1), -7.0);
  EXPECT_DOUBLE_EQ(field(2), -0.5);
  // The amplitude summary drops the sign, 2.0 from -2.0, while the single field 110 keeps -2.0.
  EXPECT_DOUBLE_EQ(field(3), 2.0);
  const double expected[12] = {1.0, -3.0, 3.0, 0.5, -0.5, 0.25, 0.0, 0.0, 0.5, -2.0, 1.0, 0.0};
  for (int i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(field(4 + i), expected[i]) << 101 + i;
  // Calibration mode writes none.
  Record untouched;
  task.m_pResultDbData = &untouched;
  task.m_iMode = 0;
  task.SaveResultDbData();
  double v = 0.0;
  // A false return shows that the field never received a value, which a plain 0.0 could not.
  EXPECT_FALSE(untouched.GetFloat(1, v));
}

}  // namespace
