/*
 * Checks the basic calibration task against a fake scanner, from its return codes and commands
 * sent to the text of its result section. The fixture hands the task a recording sink, a double
 * for the scanner-wide operations and a function pointer that stands in for the real sequence. A
 * test fills g_outcome, runs Setup and then Calibrate, and the double copies the outcome into the
 * PC-aided object, from which the task derives its result. The derived key fixture stops after
 * Setup: its tests put values into the results by hand and save them. The last test puts the real
 * sequence back and compares the whole section.
 */
#include "calibration/basic/task_calibrate_basic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

// Every write in order, and the last value of each key.
class RecordingSink : public CResultBase {
 public:
  // A write to another section is refused with false and leaves no trace. A key written twice
  // appears twice in order, while values keeps the later text.
  bool Write(const char* section, const char* key, const char* value) override {
    if (std::string(section) != "CalibrateBasic") return false;
    order.emplace_back(key);
    values[key] = value;
    return true;
  }
  bool Initialized() override { return true; }
  void SetDelayUpdate(bool) override {}
  bool Has(const std::string& key) const { return values.count(key) != 0; }
  // Looks the key up without inserting it, so asking for an absent key does not make Has() true
  // afterwards. The "<missing>" text lets the tables state absence as an expected value, distinct
  // from a key written with an empty one.
  std::string operator[](const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? "<missing>" : it->second;
  }
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
};

// Stands in for the scanner-wide operations. The calls report success apart from the flash store,
// and the double records just what the tests ask about: the number of stores and the speeds that
// were set.
class FlashOperations final : public ITaskScannerOperations {
 public:
  // Reports a fixed 1.5 whatever was set before, so a requested speed can be seen in speeds alone.
  int Get_MaxOriginalMoveSpeed(CScanner&, double& v) override {
    v = 1.5;
    return 0;
  }
  // Keeps the requests in order; a case that expects no speed change compares against an empty
  // vector.
  int Set_MaxOriginalMoveSpeed(CScanner&, double v, bool) override {
    speeds.push_back(v);
    return 0;
  }
  int GetScannerStatistics(CScanner&, TaskScannerStatistics&) override { return 0; }
  // A store that reports a code the test can recognise, and so ends before the reboot.
  int SaveCalibrationValuesToFLASH(CScanner&, const char*) override {
    ++flashStores;
    return kFlashCode;
  }
  int Restore_UserSettings(CScanner&) override { return 0; }
  // The mode lists the tests check do not follow these two answers: with this double installed,
  // m_Modes is still {200} or {300, 600}, as the scanner was described.
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return 1; }
  int Get_Multible_Modes_Indexed(CScanner&, int) override { return 600; }
  int Cis_SelectMode(CScanner&, int) override { return 0; }
  int EnableAllCalculations(CScanner&, bool) override { return 0; }
  // Differs from 0 and from the other codes expected here, so a result of 4711 shows that the run
  // got as far as the store and passed its code on.
  static constexpr int kFlashCode = 4711;
  int flashStores = 0;
  std::vector<double> speeds;
};

// What the sequence double leaves behind in the PC-aided object.
struct SequenceOutcome {
  // The defaults describe a sequence that succeeded. The two result fields feed different places:
  // lastResult goes into the object and recordResult into the thread record. A reducedCamera of -1
  // flags no camera, even when reducedIntensity is true.
  int lastResult = 0;
  int recordResult = 0;
  bool reducedIntensity = false;
  int reducedCamera = -1;
  bool failed = false;
  bool abort = false;
  bool cancel = false;  // the sequence meets a cancel request and confirms it
  int runs = 0;
};
// Global because the sequence is a plain function pointer that receives just the thread record,
// leaving no other way to hand it a test's wishes.
SequenceOutcome g_outcome;

// What an analogue-only run of two CIS modes writes on the fake (see the test below).
const char* const kAnalogueRunSection = R"([CalibrateBasic]
UseModeCount = 2
UseMode0     =  300
UseMode1     =  600
CameraCount  = 2
Resolution300_Camera0_Color_Gain   =   0: not calibrated
Resolution300_Camera0_Color_Offset =   0
Resolution300_Camera1_Color_Gain   =   0: not calibrated
Resolution300_Camera1_Color_Offset =   0
Resolution300_Camera0_Gray__Gain   =   0: not calibrated
Resolution300_Camera0_Gray__Offset =   0
Resolution300_Camera1_Gray__Gain   =   0: not calibrated
Resolution300_Camera1_Gray__Offset =   0
Resolution300_Camera0_Start =     10
Resolution300_Camera0_Stop_ =     90
Resolution300_Camera1_Start =     10
Resolution300_Camera1_Stop_ =     90
LimitWhitePatchLeft = 50 255
LimitWhitePatchRight = 50 255
LimitBlackPatchRight = 0 255
Resolution300_Camera0_MaxLevelAfterAnalogCalibration =   0
Resolution300_Camera0_MaxLevelAfterAnalogCalibrationRange =     0..    0
Resolution300_Camera1_MaxLevelAfterAnalogCalibration =   0
Resolution300_Camera1_MaxLevelAfterAnalogCalibrationRange =     0..    0
Resolution600_Camera0_Color_Gain   =   0: not calibrated
Resolution600_Camera0_Color_Offset =   0
Resolution600_Camera1_Color_Gain   =   0: not calibrated
Resolution600_Camera1_Color_Offset =   0
Resolution600_Camera0_Gray__Gain   =   0: not calibrated
Resolution600_Camera0_Gray__Offset =   0
Resolution600_Camera1_Gray__Gain   =   0: not calibrated
Resolution600_Camera1_Gray__Offset =   0
Resolution600_Camera0_Start =     10
Resolution600_Camera0_Stop_ =     90
Resolution600_Camera1_Start =     10
Resolution600_Camera1_Stop_ =     90
Resolution600_Camera0_MaxLevelAfterAnalogCalibration =   0
Resolution600_Camera0_MaxLevelAfterAnalogCalibrationRange =     0..    0
Resolution600_Camera1_MaxLevelAfterAnalogCalibration =   0
Resolution600_Camera1_MaxLevelAfterAnalogCalibrationRange =     0..    0
CheckLightProfileLevelAfterAnalogCalibrationIsComplete = disabled
LightProfileLevelAfterAnalogCalibration = NOT TESTED
LightProfileMethod = -1
DoLightProfileCalibrationOnly = 0
DoAnalogCalibrationOnly = 1
DontLensCorrection = 0
DisableLightProfileScansFiltering = 0
LightProfileBadWarningCount = 0 (< 10000): OK
)";

// Has the signature of the real sequence function, so the task can run it unchanged. It reaches
// the PC-aided object through the record and overwrites its result flags from g_outcome, including
// the ones that are false or 0.
int SequenceDouble(void* record) {
  auto* r = static_cast<tPCABC_ThreadRecord*>(record);
  CPCAidedBasicCalibration& o = *r->m_pObject;
  ++g_outcome.runs;
  o.m_iLastResult = g_outcome.lastResult;
  r->m_iResult = g_outcome.recordResult;
  o.m_bReducedIntensityFound = g_outcome.reducedIntensity;
  // The guard keeps the -1 default from being used as an array index.
  if (g_outcome.reducedCamera >= 0) o.m_bReducedIntensityCamera[g_outcome.reducedCamera] = true;
  o.m_bCalibrationFailed = g_outcome.failed;
  o.m_bAbortRequested = g_outcome.abort;
  // The cancel is both requested and confirmed, as a step that met the request would do. CCancel
  // holds this state for the whole process, so a test that sets cancel has to call
  // CCancel::Reset() itself.
  if (g_outcome.cancel) {
    CCancel::RequestCancel();
    CCancel::SetCancelled();
    o.m_bAbortRequested = true;
  }
  // Cleared last, after the results are in place, so that code watching the flag finds a complete
  // outcome.
  r->m_bRunning = false;
  return 0;
}

// Gives each test a described two-camera scanner with gray support and a task that is wired but
// not set up. Tests change settings or the scanner first and then call Setup, directly or through
// Run().
class TaskCalibrateBasicTest : public qx::testing::BasicCalibrationTest {
 protected:
  void SetUp() override {
    BasicCalibrationTest::SetUp();
    // The global outlives a test, so an outcome left by the previous one is wiped here.
    g_outcome = {};
    BasicScannerDescription d;
    // The numbers agree with each other: two cameras of 2000 pixels at 200 dpi cover 4000 / 200 =
    // 20 inches, and 20 * 1200 = 24000 is the width in 1/1200 inch.
    d.pixels = {2000, 2000};
    d.resolution = 200;
    d.width1200 = 24000;
    d.bufferSize = 1 << 22;
    Describe(d);
    // Edits inquiry page 0xC1 in place, so it follows Describe; a description made afterwards
    // needs the edit again, as the tests with their own description show.
    Gray(true);
    task.m_pScanner = &scanner;
    task.m_sTaskName = "CalibrateBasic";
    task.SetClock(clock);
    task.SetScannerOperations(operations);
    task.SetCalibrationServices(basic_calibration::DefaultEngines(), clock);
    task.SetSaveResult(true, &sink);
    task.m_pfnSequence = &SequenceDouble;
    task.SetPath((folder + "/store").c_str());
  }
  // Changes one bit, 0 to 7, of a byte in inquiry page 0xC1 and leaves its other bits alone. The
  // edit is made on a local copy, so it takes effect with the SetBuffer at the end.
  void PageC1(int byte, int bit, bool on) {
    auto page = scanner.m_InquiryPages.GetBuffer(0xC1);
    auto& b = page[static_cast<std::size_t>(byte)];
    b = static_cast<std::uint8_t>(on ? b | 1u << bit : b & ~(1u << bit));
    scanner.m_InquiryPages.SetBuffer(0xC1, page);
  }
  void Gray(bool supported) {
    auto page = scanner.m_InquiryPages.GetBuffer(0xC1);
    // Replaces the whole byte rather than a single bit, unlike PageC1.
    page[8] = supported ? 1 : 2;
    scanner.m_InquiryPages.SetBuffer(0xC1, page);
  }
  // Gray lens scans of 2000 pixels a camera.
  void GrayCounts() {
    // Two bytes a count, high byte first: 2000 is 0x07D0, stored as 07 D0 for each of the two
    // cameras. The resize fills the rest of the 16 bytes with zero counts.
    Bytes counts = {2000 >> 8, 2000 & 0xFF, 2000 >> 8, 2000 & 0xFF};
    counts.resize(16, 0);
    fake.SetReadData(0xFF, 2, counts);
  }
  int Run() {
    // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and does not
    // compile in a function returning int. After a failed Setup the calibration therefore still
    // runs, and the test is already marked as failed.
    EXPECT_EQ(task.Setup(), 0);
    return task.Calibrate();
  }
  // Counts the SCSI SCAN commands sent so far, not those of one run. A test with several runs has
  // to subtract the count taken before.
  std::size_t Scans() const { return CommandsOf(0x1B).size(); }

  // The task is given the addresses of operations and sink, so they are declared before it:
  // members are destroyed in reverse order, and the two outlive the task.
  FlashOperations operations;
  RecordingSink sink;
  CTaskCalibrateBasic task;
};

// Byte 86 bit 0 stays clear here, so the lens correction is skipped with a log line and without a
// scan. The result is then 0, or the code of the flash store when this is the last task.
TEST_F(TaskCalibrateBasicTest, WithoutLensSupportTheTaskSucceedsAndStoresToFlashAsLastTask) {
  for (const bool last : {false, true}) {
    operations.flashStores = 0;
    task.m_bLastTask = last;
    EXPECT_EQ(Run(), last ? FlashOperations::kFlashCode : 0);
    EXPECT_EQ(operations.flashStores, last ? 1 : 0);
  }
  EXPECT_TRUE(Logged("No EHA/ALE calibration performed, since it is not supported by the scanner (scanInquiryPage "
                     "0xC1 byte 86 bit 0) or Harlo color only scanner"));
  EXPECT_EQ(Scans(), 0u);
}

// m_bLastTask stays true throughout, so a run that got past the lens correction would store to
// flash. A failed analysis must return its own code instead: 991 for an empty scan, 992 for one in
// which no ruler is found.
TEST_F(TaskCalibrateBasicTest, TheLensCorrectionOutcomeBecomesTheResult) {
  PageC1(86, 0, true);
  GrayCounts();
  task.m_bLastTask = true;
  struct Case {
    const char* what;
    Bytes page;
    bool dontLens;
    int result;
  };
  // 2000 pixels for each of two cameras over 500 lines make 2,000,000 bytes of one even level.
  const Bytes paper(2000 * 2 * 500, 225);  // a scan without any ruler
  const int e991 = MapOrmTestErrorIDToOrmResult(991), e992 = MapOrmTestErrorIDToOrmResult(992);
  for (const Case& c : {Case{"no picture", Bytes{}, false, e991}, Case{"no ruler", paper, false, e992},
                        Case{"switched off", paper, true, FlashOperations::kFlashCode}}) {
    SCOPED_TRACE(c.what);
    fake.SetScanPage(c.page);
    task.m_Settings.m_bDontLensCorrection = c.dontLens;
    // Drops the object of the previous case, so that none of its flags can reach the next run.
    task.m_pPCAidedBasicCalibration.reset();
    operations.flashStores = 0;
    // Scans() keeps growing over the cases; the difference is what this run added.
    const std::size_t scans = Scans();
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(Scans() - scans, c.dontLens ? 0u : 1u);
    EXPECT_EQ(operations.flashStores, c.result == FlashOperations::kFlashCode ? 1 : 0) << "no store after a failure";
  }
  // A failed analysis keeps its picture for inspection when the run logs.
  const std::string ale = folder + "/store/ALE.tif";
  // Has to be checked before the logging run below. It also proves that the file found at the end
  // was not left by an earlier case.
  EXPECT_FALSE(std::filesystem::exists(ale)) << "not without the logging or verbose switch";
  task.m_bLogging = true;
  // The last case of the loop left the correction switched off, and without it no analysis would
  // run that could fail.
  task.m_Settings.m_bDontLensCorrection = false;
  task.m_pPCAidedBasicCalibration.reset();
  fake.SetScanPage(paper);
  EXPECT_EQ(Run(), e992);
  EXPECT_TRUE(std::filesystem::exists(ale));
}

// With the check binding, a finding stops the run before the lens correction. Flagging camera C
// gives error 323; a finding without a flagged camera gives 0, yet still no scan follows.
TEST_F(TaskCalibrateBasicTest, ReducedIntensityFailsWithTheFirstFlaggedCameraUnlessItMayNot) {
  PageC1(86, 0, true);
  struct Case {
    bool dontFail;
    int camera;
    int result;
  };
  const int e323 = MapOrmTestErrorIDToOrmResult(323);
  // Were 323 mapped to 0, the first case could not be told from success.
  EXPECT_NE(e323, 0);
  for (const Case& c : {Case{false, 2, e323}, Case{false, -1, 0}}) {
    g_outcome.reducedIntensity = true;
    g_outcome.reducedCamera = c.camera;
    task.m_Settings.m_bReducedIntensityDontFail = c.dontFail;
    task.m_pPCAidedBasicCalibration.reset();
    // Camera C exists: four cameras.
    BasicScannerDescription d;
    d.pixels = {100, 100, 100, 100};
    Describe(d);
    // Repeated after Describe so that lens correction is supported by the new four-camera
    // description. Otherwise the missing scans would prove nothing.
    PageC1(86, 0, true);
    EXPECT_EQ(Run(), c.result) << c.camera;
    EXPECT_EQ(Scans(), 0u) << "no lens correction after the finding";
  }
  // Allowed to pass: the task goes on to the lens correction (a missing picture here).
  task.m_Settings.m_bReducedIntensityDontFail = true;
  task.m_pPCAidedBasicCalibration.reset();
  fake.SetScanPage(Bytes{});
  // 991 comes from the lens correction, so getting it shows that the run went past the reduced
  // intensity finding.
  EXPECT_EQ(Run(), MapOrmTestErrorIDToOrmResult(991));
}

// Covers four ways in which a sequence reports failure. The two numeric results come back
// unchanged, such as 0x9130 and 306, while the failed and abort flags become the mapped errors 302
// and 120. Lens support and the last-task flag are both on, so a run that wrongly continued would
// show up as a scan or a store.
TEST_F(TaskCalibrateBasicTest, TheSequencesOwnFailureIsReturnedAndNothingFollows) {
  PageC1(86, 0, true);
  task.m_bLastTask = true;
  struct Case {
    SequenceOutcome outcome;
    int result;
  };
  for (const Case& c : {Case{{.lastResult = 0x9130}, 0x9130}, Case{{.recordResult = 306}, 306},
                        Case{{.failed = true}, MapOrmTestErrorIDToOrmResult(302)},
                        Case{{.abort = true}, MapOrmTestErrorIDToOrmResult(120)}}) {
    g_outcome = c.outcome;
    task.m_pPCAidedBasicCalibration.reset();
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(operations.flashStores, 0);
    EXPECT_EQ(Scans(), 0u);
  }
}

// A cancel the area reading saw ends its steps without a code of their own; the task's
// section must still say that it was cancelled, not that it succeeded.
TEST_F(TaskCalibrateBasicTest, ACancelTheSequenceSawIsTheTasksSavedResult) {
  task.m_bLastTask = true;
  g_outcome.cancel = true;
  const int cancelled = MapOrmTestErrorIDToOrmResult(120);
  // DoTask rather than Run(), since the subject is the result that is saved in the section as well
  // as the one returned.
  EXPECT_EQ(task.DoTask(), cancelled);
  // Undone before the checks, so the process-wide cancel state cannot spill into later tests.
  CCancel::Reset();
  EXPECT_EQ(g_outcome.runs, 1) << "the cancel came while the sequence ran, not before";
  // The key's trailing spaces belong to it, as the sink compares keys exactly. The low word of the
  // value, 0x0078, is 120, the error number of a cancel.
  EXPECT_EQ(sink["OrmResult    "], "0x80370078");
  EXPECT_EQ(operations.flashStores, 0) << "nothing is stored after a cancel";
}

// Camera numbers count from 0, so 1 is camera B. The scanner has just two cameras here, yet the
// log goes on to camera H.
TEST_F(TaskCalibrateBasicTest, EightCameraLinesAreLoggedAndFailedCamerasMarkTheHelpMask) {
  CCamera::SetGlobalCameraFailed(1);
  EXPECT_EQ(Run(), 0);
  for (const char* line : {"ORM_CAMERA_A OK", "ORM_CAMERA_B FAILED", "ORM_CAMERA_C OK", "ORM_CAMERA_H OK"})
    EXPECT_TRUE(Logged(line)) << line;
  EXPECT_NE(task.m_uiHelpMask, 0u);
}

TEST_F(TaskCalibrateBasicTest, SetupCopiesTheSettingsAndPlacesAMissingFolderUnderTheTemporaryOne) {
  // The values differ from what an untouched object would plausibly hold; the limit, for one, is
  // written as 6 when a test leaves it alone. A setting that Setup failed to copy would therefore
  // be noticed.
  task.m_Settings.m_bReducedIntensityCheck = true;
  task.m_Settings.m_dReducedIntensityCheck_Limit = 9.5;
  task.m_Settings.m_dStartStopLimits[4] = 3;
  task.m_Settings.m_dFirstLineOverride = 0.9;
  // SetUp gave the task a path; it has to be empty for the temporary folder to be used.
  task.m_sPath.clear();
  task.SetTempPath((folder + "/tmp").c_str());
  ASSERT_EQ(task.Setup(), 0);
  const CPCAidedBasicCalibration& o = *task.m_pPCAidedBasicCalibration;
  EXPECT_EQ(std::string(o.m_szProgramPath), folder + "/tmp/abc/def/abc");
  EXPECT_TRUE(o.m_bReducedIntensityCheck);
  EXPECT_EQ(o.m_dReducedIntensityCheck_Limit, 9.5);
  EXPECT_EQ(o.m_dStartStopLimits[4], 3);
  EXPECT_EQ(o.m_dFirstLineOverride, 0.9);
  EXPECT_TRUE(o.m_bScanBlackWithoutLight) << "a CIS scanner of another family";
  // Both sides point at the same results, held by the task. What the sequence records there is
  // what the task later saves.
  EXPECT_EQ(o.m_pResults, task.m_pResults.get());
  EXPECT_EQ(task.m_Modes, std::vector<int>{200});
  EXPECT_EQ(task.m_iCameraCount, 2);
}

// A configured speed above 0 wins over the scanner kind: kind 7 gets 5.0 by itself but 2.5 when
// that is configured. For kind 8 without a configured speed nothing is set.
TEST_F(TaskCalibrateBasicTest, MaximumSpeedByScannerKind) {
  struct Case {
    int kind;
    double configured;
    std::vector<double> set;
  };
  for (const Case& c : {Case{7, 0.0, {5.0}}, Case{1, 0.0, {3.0}}, Case{8, 0.0, {}}, Case{3, 2.0, {2.0}},
                        Case{7, 2.5, {2.5}}}) {
    BasicScannerDescription d;
    d.kind = c.kind;
    Describe(d);
    operations.speeds.clear();
    task.m_dMaxOriginalSpeed = c.configured;
    EXPECT_EQ(task.SetMaxSpeed(), 0);
    EXPECT_EQ(operations.speeds, c.set) << c.kind << " " << c.configured;
  }
}

// The clean-up must carry on after an error and still return the first one. A refusal of the first
// mode selection therefore shows in the result, but not in the number of commands sent.
TEST_F(TaskCalibrateBasicTest, PostTaskVisitsEveryModeAndReportsTheFirstFailure) {
  BasicScannerDescription d;
  d.multiModeFirmware = true;
  d.modeDpi = {300, 600};
  Describe(d);
  ASSERT_EQ(task.Setup(), 0);
  ASSERT_EQ(task.m_Modes, (std::vector<int>{300, 600}));
  // The edge settings the task remembered before it set them neutral go back.
  const Bytes edges = {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01};
  // In place before PreTask, which reads and remembers these bytes. PostTask is expected to send
  // the same ones back.
  fake.SetReadBufferData(0x08, edges);
  ASSERT_EQ(task.PreTask(), 0);
  // The first mode selection is refused; the rest still runs.
  int selects = 0;
  fake.SetHandler([&selects](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    // The conditions are evaluated from left to right, so the counter moves on mode selections
    // alone. The first gets code 0x2400; returning nullopt leaves a command to the fake's usual
    // answer.
    if (cdb[0] == 0x3B && cdb[2] == 0xE0 && selects++ == 0) return qx::testing::Refused(0x2400);
    return std::nullopt;
  });
  // Taken after Setup and PreTask, so their commands are not counted below.
  const std::size_t from = fake.Commands().size();
  EXPECT_EQ(task.PostTask(), 0x2400);
  int modes = 0, calculations = 0, edgesBack = 0;
  for (const auto& c : CommandsFrom(from)) {
    // Each comparison adds 0 or 1. The refused selection is counted too, because it was sent.
    edgesBack += c.cdb[0] == 0x3B && c.cdb[2] == 0x08 && c.data == edges;
    modes += c.cdb[0] == 0x3B && c.cdb[2] == 0xE0;
    // All calculations on: bits 0 and 2 of WRITE BUFFER 0xE1.
    calculations += c.cdb[0] == 0x3B && c.cdb[2] == 0xE1 && c.data == Bytes{0x05};
  }
  EXPECT_EQ(edgesBack, 1);
  EXPECT_EQ(modes, 2);
  EXPECT_EQ(calculations, 2);
}

// The result keys of a run at 600 dpi with two cameras.
class TaskResultKeysTest : public TaskCalibrateBasicTest {
 protected:
  // Replaces the base description, which is why gray support is set once more. The sequence does
  // not run here, so slot 0 is tied to 600 dpi by hand; the values that tests put at mode index 0
  // then appear under keys naming 600.
  void SetUp() override {
    TaskCalibrateBasicTest::SetUp();
    BasicScannerDescription d;
    d.resolution = 600;
    Describe(d);
    Gray(true);
    StartStop(10, 90);
    fake.SetReadBufferData(0x38, Bytes(8 * 32, 0));  // gain and offset, all 0
    ASSERT_EQ(task.Setup(), 0);
    ASSERT_EQ(task.m_Modes, std::vector<int>{600});
    task.m_pResults->m_iSlotResolution[0] = 600;
  }
  // Empties the sink first, so that Has() and "<missing>" speak about this save and not an earlier
  // one.
  void Save() {
    sink.order.clear();
    sink.values.clear();
    task.SaveResultSpecial();
  }
  // Fetched anew on each call instead of being kept, since a test may run Setup again.
  CResults_BasicCalibration& results() { return *task.m_pResults; }
  CPCAidedBasicCalibration& object() { return *task.m_pPCAidedBasicCalibration; }
};

TEST_F(TaskResultKeysTest, TheSectionBeginsWithTheModesAndTheCameraCount) {
  Save();
  // ASSERT, because with fewer than three keys begin() + 3 below would lie beyond the end.
  ASSERT_GE(sink.order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(sink.order.begin(), sink.order.begin() + 3),
            (std::vector<std::string>{"UseModeCount", "UseMode0    ", "CameraCount "}));
  // Keys are padded to a common width of 12 characters here: "UseMode0" carries four spaces and
  // "CameraCount" one. The mode value is itself padded to four places.
  EXPECT_EQ(sink["UseModeCount"], "1");
  EXPECT_EQ(sink["UseMode0    "], " 600");
  EXPECT_EQ(sink["CameraCount "], "2");
  EXPECT_EQ(sink["LimitWhitePatchLeft"], "50 255");
  EXPECT_EQ(sink["LimitBlackPatchRight"], "0 255");
  EXPECT_EQ(sink["LightProfileBadWarningCount"], "0 (< 10000): OK");
  EXPECT_FALSE(sink.Has("LoadPath"));
  EXPECT_FALSE(sink.Has("ReducedIntensityCheck             "));
  task.m_Settings.m_sLoadPath = "/some/where";
  Save();
  EXPECT_EQ(sink["LoadPath"], "/some/where");
}

// Level 7 is over the limit of 6, so the flagged first camera shows as 7(-), and the second, at
// level 0, as 0(+).
TEST_F(TaskResultKeysTest, ReducedIntensityKeysOnlyWithTheCheck) {
  task.m_Settings.m_bReducedIntensityCheck = true;
  object().m_bReducedIntensityFound = true;
  object().m_ucReducedIntensityLevel[0][0] = 7;
  object().m_bReducedIntensityMode[0][0] = true;
  Save();
  EXPECT_EQ(sink["ReducedIntensityCheck             "], "Failed");
  EXPECT_EQ(sink["ReducedIntensityCheck_Limit       "], "6");
  EXPECT_EQ(sink["ReducedIntensityCheck_SaveDontFail"], "TRUE");
  EXPECT_EQ(sink["MaxError_UseMode_600 "], "  7(-)   0(+)   (<=6)");
}

// Bit n of the mask marks camera n as failed: 0b0101 puts A and C in the failed list and B and D
// in the other. An empty list is not written at all. A mask of -1 means not tested, and so does a
// disabled check, whatever the mask.
TEST_F(TaskResultKeysTest, TheLightProfileLevelCheckListsItsCameras) {
  struct Case {
    bool enabled;
    int mask;
    std::map<std::string, std::string> keys;  // "<missing>" for a key that must not be there
  };
  const std::string failed = "LightProfileLevelAfterAnalogCalibration_Camera_FAILED";
  const std::string ok = "LightProfileLevelAfterAnalogCalibration_Camera_OK";
  const std::string notTested = "LightProfileLevelAfterAnalogCalibration";
  const std::string parts = "CheckLightProfileLevelNumberOfParts";
  BasicScannerDescription d;
  d.resolution = 600;
  d.pixels = {100, 100, 100, 100};
  Describe(d);
  // Setup runs again so that the task takes on the four cameras described above.
  ASSERT_EQ(task.Setup(), 0);
  for (const Case& c : {Case{true, 0, {{failed, "<missing>"}, {ok, "A, B, C, D"}, {notTested, "<missing>"}, {parts, "50"}}},
                        Case{true, 0b0101, {{failed, "A, C"}, {ok, "B, D"}}},
                        Case{true, 0b1111, {{failed, "A, B, C, D"}, {ok, "<missing>"}}},
                        Case{true, -1, {{notTested, "NOT TESTED"}, {parts, "<missing>"}}},
                        Case{false, 0, {{notTested, "NOT TESTED"}, {parts, "<missing>"}, {ok, "<missing>"}}}}) {
    task.m_Settings.m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete = c.enabled;
    results().m_iLightProfileLevelFailedCameras = c.mask;
    Save();
    EXPECT_EQ(sink["CheckLightProfileLevelAfterAnalogCalibrationIsComplete"], c.enabled ? "enabled" : "disabled");
    for (const auto& [key, value] : c.keys) EXPECT_EQ(sink[key], value) << c.enabled << " " << c.mask << " " << key;
  }
}

TEST_F(TaskResultKeysTest, LightCurrentKeysTakeEightBytesACameraAndPanchromaticOnesSix) {
  auto page = scanner.m_InquiryPages.GetBuffer(0xC1);
  // Sets one bit and keeps the rest of the byte.
  page[151] |= 1;  // the scanner reports its light currents
  scanner.m_InquiryPages.SetBuffer(0xC1, page);
  Bytes light(64, 0), panchromatic(48, 0);
  // Camera B: red, green and blue words at 8 and at 6 bytes a camera.
  for (int ch = 0; ch < 3; ++ch) {
    // The low byte of a big-endian word. Camera B starts at byte 8 here, so red, green and blue
    // land on bytes 9, 11 and 13 as 11, 12 and 13. In the second block it starts at byte 6, and
    // red lands on byte 7 as 21. Reading that block at 8 bytes a camera would give 22 for red.
    light[static_cast<std::size_t>(8 + 2 * ch + 1)] = static_cast<std::uint8_t>(11 + ch);
    panchromatic[static_cast<std::size_t>(6 + 2 * ch + 1)] = static_cast<std::uint8_t>(21 + ch);
  }
  fake.SetReadBufferData(0x18, light);
  fake.SetReadBufferData(0x19, panchromatic);
  Save();
  EXPECT_EQ(sink["Resolution600_Camera1_LightCurrent_Red  "], "   11");
  EXPECT_EQ(sink["Resolution600_Camera1_LightCurrent_Blue "], "   13");
  EXPECT_EQ(sink["Resolution600_Camera1_PanchromaticLightCurrent_Red  "], "   21");
  EXPECT_EQ(sink["Resolution600_Camera1_PanchromaticLightCurrent_Blue "], "   23");
}

// Three forms of the same keys. The scanner's own calibration has a key for each colour; with
// software gain and offset the colours share one, which says "not calibrated" until gain data
// exists and is judged against a maximum from then on.
TEST_F(TaskResultKeysTest, GainKeysWithAndWithoutTheInternalCalibration) {
  Save();
  EXPECT_EQ(sink["Resolution600_Camera0_Red___Gain  "], "  0");
  EXPECT_EQ(sink["Resolution600_Camera0_Red___Offset"], "  0");
  EXPECT_EQ(sink["Resolution600_Camera1_Gray__Gain  "], "  0");
  object().m_bSoftwareGainOffsetUsed = true;
  Save();
  EXPECT_EQ(sink["Resolution600_Camera0_Color_Gain  "], "  0: not calibrated");
  results().m_pGainOffset[0] = new CGainOffset(2);
  // Changes the odd gain alone, which is the number after the slash: "  0 / 77". It is checked
  // against the gray maximum of 200, while the colour key keeps its own of 255.
  results().m_pGainOffset[0]->At(0, CGainOffset::kMono, CGainOffset::kOddGain) = 77;
  task.m_Settings.m_iMaxGainGray = 200;
  Save();
  EXPECT_EQ(sink["Resolution600_Camera0_Gray__Gain  "], "  0 / 77 (< 200): OK");
  EXPECT_EQ(sink["Resolution600_Camera0_Color_Gain  "], "  0 /  0 (< 255): OK");
  EXPECT_EQ(sink["Resolution600_Camera0_Color_Offset"], "  0");
  EXPECT_FALSE(sink.Has("Resolution600_Camera0_Red___Gain  "));
}

// Right at the upper limit a value passes, 49.9 fails against a lower limit of 50, and the
// untouched -1.0 fails as well.
TEST_F(TaskResultKeysTest, PatchValuesPassAtTheirLimitsAndGrayIsReportedMissing) {
  results().m_dBlackPatchRight[0][0][0] = 255.0;  // the upper limit itself
  results().m_dWhitePatchRight[0][0][0] = 49.9;
  Save();
  EXPECT_EQ(sink["BlackPatchValueRight_600_Cam_A_R    "], "255.0\t (0.0< x <255.0) OK");
  EXPECT_EQ(sink["WhitePatchValueRight_600_Cam_A_R    "], "49.9\t (50.0< x <255.0) Failed");
  EXPECT_EQ(sink["BlackPatchValueRight_600_Cam_B_M    "], "-1.0\t (0.0< x <255.0) Failed") << "never measured";
  // No Setup follows, so the saving step must look at the scanner's current page and not at
  // something remembered from before.
  Gray(false);
  Save();
  for (const char* key : {"BlackPatchValueRight_600_Cam_B_M    ", "WhitePatchValueRight_600_Cam_B_M    ",
                          "WhitePatchValueLeft_600_Cam_B_M     "})
    EXPECT_EQ(sink[key], "Gray not supported and therefore not calibrated") << key;
  EXPECT_FALSE(sink.Has("Resolution600_Camera0_Gray__Gain  "));
}

// Colour counters are measured against three channels: 30 of 3 * 1000 is 1.00% and still passes,
// 31 is 1.03% and fails. Gray has one channel, so 10 of 1000 is already 1.00%. The width of 600 is
// divided by 3 as well, and 200 pixels at 600 dpi are 0.333 inch.
TEST_F(TaskResultKeysTest, LightProfileStatisticsShowTheirShareAgainstTheLimit) {
  results().m_iNumberOfPixels[0] = 1000;
  results().m_iScanMissingValueColor[0][0] = 30;
  results().m_iScanMissingValueColor[0][1] = 31;
  results().m_iScanMissingValueGray[0][0] = 10;
  results().m_iCalcedFromNeighborMaxWidthColor[0][1] = 600;
  Save();
  const std::string black = "600dpi_LightProfileScanMissingValue_color[black]";
  const std::string white = "600dpi_LightProfileScanMissingValue_color[white]";
  // Key and padding together take 59 characters, so the numbers line up in the file. This key has
  // 48, which leaves 11 spaces.
  EXPECT_EQ(sink[black], std::string(59 - black.size(), ' ') + "    30 ~ 1.00% (< 1.00%): OK");
  EXPECT_EQ(sink[white], std::string(59 - white.size(), ' ') + "    31 ~ 1.03% (> 1.00%): Failed");
  const std::string gray = "600dpi_LightProfileScanMissingValue_gray[black]";
  EXPECT_EQ(sink[gray], std::string(59 - gray.size(), ' ') + "    10 ~ 1.00% (< 1.00%): OK");
  const std::string width = "600dpi_LightProfileCalcedFromNeighborMaxWidth_color[white]";
  EXPECT_EQ(sink[width], std::string(59 - width.size(), ' ') + "   600 ~ 0.333 inch (> 0.10) : Failed");
  EXPECT_EQ(sink["600dpi_LightProfileNumberOfPixels"], "1000");
  EXPECT_FALSE(sink.Has("600dpi_LightProfileSetToMean_color[black]")) << "a counter of -1 is not written";
  // Without a pixel count there is nothing to take a share of, so the counters are left out.
  results().m_iNumberOfPixels[0] = 0;
  Save();
  EXPECT_FALSE(sink.Has(black));
}

TEST_F(TaskResultKeysTest, AModeThatCannotBeSelectedEndsTheKeys) {
  BasicScannerDescription d;
  d.multiModeFirmware = true;
  d.modeDpi = {300, 600};
  Describe(d);
  ASSERT_EQ(task.Setup(), 0);
  int selects = 0;
  // Installed after Setup, so that the count starts with the selections made while saving. The
  // second one, for 600 dpi, is refused; the keys of 300 dpi are written by then, and neither
  // those of 600 nor the closing ones follow.
  fake.SetHandler([&selects](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x3B && cdb[2] == 0xE0 && selects++ == 1) return qx::testing::Refused(0x2400);
    return std::nullopt;
  });
  Save();
  EXPECT_TRUE(sink.Has("Resolution300_Camera0_Red___Gain  "));
  EXPECT_FALSE(sink.Has("Resolution600_Camera0_Red___Gain  "));
  EXPECT_FALSE(sink.Has("CheckLightProfileLevelAfterAnalogCalibrationIsComplete"));
}

// The result file as the run writes it: python's configparser reads the section, and the
// padded keys stand in the file byte for byte.
TEST_F(TaskResultKeysTest, TheResultFileReadsBackWithAnIndependentParser) {
  const std::string path = folder + "/result.ini";
  {
    // The inner block ends the life of ini before the file is read back. The task was given its
    // address, so it must not save again after the block.
    CIni ini;
    ini.Open(path.c_str());
    task.SetSaveResult(true, &ini);
    task.SaveResultSpecial();
  }
  bool ok = false;
  // interpolation=None keeps a percent sign in a value from being read as a reference, and
  // optionxform = str keeps the case of the keys. The parser strips the padding around keys, so
  // 'CameraCount' is found without its trailing space.
  const std::string out = qx::testing::RunPython(
      "import configparser, sys\n"
      "p = configparser.ConfigParser(interpolation=None)\n"
      "p.optionxform = str\n"
      "p.read(sys.argv[1])\n"
      "s = p['CalibrateBasic']\n"
      "print(s['UseModeCount'], s['CameraCount'], s['LimitWhitePatchLeft'], len(s))\n",
      {path}, ok);
  ASSERT_TRUE(ok) << out;
  // rfind with position 0 asks whether the text starts this way. The number of keys printed at the
  // end is left open.
  EXPECT_EQ(out.rfind("1 2 50 255 ", 0), 0u) << out;
  const std::string text = qx::testing::TempDir::Read(path);
  // The file writes "key = value".
  for (const char* line : {"\nUseMode0     =  600\n", "\nCameraCount  = 2\n", "\nResolution600_Camera0_Red___Gain   =   0\n",
                           "\nWhitePatchValueLeft_600_Cam_A_R      = "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// The engines this build lacks for an analogue-only run: an estimating gain/offset
// calibration that succeeds at once.
class AnalogueEngines : public basic_calibration::IBasicCalibrationEngines {
 public:
  // Reports success without producing any gain data, in line with the "not calibrated" lines of
  // the expected section.
  class Estimate : public basic_calibration::IGainOffsetEngine {
   public:
    int Run() override { return 0; }
    void Abort() override {}
  };
  // Ignores the run it is asked for and hands a new engine to the caller, who owns it.
  std::unique_ptr<basic_calibration::IGainOffsetEngine> CreateEstimatingGainOffset(
      CScanner*, const basic_calibration::GainOffsetRun&) override {
    return std::make_unique<Estimate>();
  }
};

// A whole analogue-only run on the fake, two CIS modes, through the real sequence; the
// section it writes, byte for byte.
TEST_F(TaskCalibrateBasicTest, TheSectionOfAnAnalogueRunOnTheFake) {
  BasicScannerDescription d;
  d.multiModeFirmware = true;
  d.modeDpi = {300, 600};
  d.startStopC6 = -1;
  Describe(d);
  Status(6);
  // 0x0258 is 600, one of the two modes described above. The buffer number is the one that mode
  // selections are written to.
  fake.SetReadBufferData(0xE0, {0x02, 0x58});
  fake.SetReadBufferData(0x38, Bytes(8 * 32, 0));
  StartStop(10, 90);
  AnalogueEngines engines;
  task.SetCalibrationServices(engines, clock);
  // Puts the real sequence in place of the double that SetUp installed, so g_outcome plays no part
  // here.
  task.m_pfnSequence = &CPCAidedBasicCalibration::Thread_DoBasicCalibration;
  task.m_Settings.m_bDoAnalogCalibrationOnly = true;
  const std::string path = folder + "/result.ini";
  {
    CIni ini;
    ini.Open(path.c_str());
    task.SetSaveResult(true, &ini);
    // The steps are called one by one in the task's order, with PostTask before the save. A failed
    // Setup ends the test, as there would be nothing to calibrate.
    ASSERT_EQ(task.Setup(), 0);
    EXPECT_EQ(task.Calibrate(), 0);
    EXPECT_EQ(task.PostTask(), 0);
    task.SaveResultSpecial();
  }
  const std::string text = qx::testing::TempDir::Read(path);
  // Compares the whole text, so a change of order, padding or number format fails the test as
  // surely as a wrong value. A new key has to be added to kAnalogueRunSection at the place where
  // it is written.
  EXPECT_EQ(text, kAnalogueRunSection) << text;
}

}  // namespace
