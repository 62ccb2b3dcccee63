/*
 * Checks how the worker turns a scanner's family and setup into configured tasks, and how the
 * colour and dump tasks report. The fixture plants an inquiry page naming the family before the
 * worker takes the handle, because taking it reads the family and fills the setup. A probe factory
 * then replaces four tasks with subclasses that keep the real constructors and members but only
 * record what they were handed. Records lie in statics and globals, since the worker makes and
 * destroys the tasks itself; they outlive a task and are cleared where an old value could pass for
 * a new one.
 */
#include "calibration/runner/calibration_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/basic/task_calibrate_basic.h"
#include "calibration/runner/calib_impl.h"
#include "calibration/runner/runner_task_factory.h"
#include "calibration/runner/task_calibration_color.h"
#include "calibration/runner/task_fendrix.h"
#include "calibration/stitching/task_alignment.h"
#include "calibration/stitching/task_osa.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;

// Builds the inquiry page a family is read from: the family number goes in byte 128 and the mode
// bits in byte 125, the other bytes staying 0 apart from the page code and byte 3.
Bytes FamilyPage(int family, unsigned modes = 0x01) {
  Bytes page(200, 0);
  page[1] = 0xC1;
  page[3] = 131;
  page[125] = static_cast<std::uint8_t>(modes);
  page[128] = static_cast<std::uint8_t>(family);
  return page;
}

// A global because the host callback is a plain function pointer with no context to count in;
// SetUp zeroes it for each test.
int g_clearFlashCalls = 0;
int ClearFlash() {
  ++g_clearFlashCalls;
  return 0;
}

// A colour task that records the settings it ran with instead of calibrating.
class ColourProbe : public CTaskCalibrationColor {
 public:
  explicit ColourProbe(QX::IClock& clock) : CTaskCalibrationColor(clock) { m_bCheckPaper = false; }
  int DoTaskUnsafe() override {
    // Prepare runs before anything is recorded, so the values are those the task would calibrate
    // with.
    Prepare();
    s_maxDpi = m_Calibrator.m_iMaxDpi;
    s_reference = ReferenceName();
    s_path = m_sPath;
    s_saveResult = m_pSaveResult != nullptr;
    return 0;
  }
  int SetMaxSpeed() override { return 0; }
  int RestoreMaxSpeed() override { return 0; }
  // Static because the probe is gone once DoCalibrationColor returns; each run overwrites all
  // four.
  static int s_maxDpi;
  static std::string s_reference, s_path;
  static bool s_saveResult;
};
int ColourProbe::s_maxDpi = 0;
std::string ColourProbe::s_reference, ColourProbe::s_path;
bool ColourProbe::s_saveResult = false;

// What the basic and the stitch-and-alignment tasks were handed.
struct HandedOver {
  int lightProfileMethod = 0;
  bool last = false, verbose = false, logging = false;
  double wrongWayMargin = 0.0;
  int retries = 0;
  double amplitudeLimit = 0.0, maxSpeed = 0.0;
  // Starts at -1 so that the 0 the alignment test expects can only come from a probe that ran.
  int mode = -1;
};
HandedOver g_handed;

// A task with no paper check, no set-up or clean-up, no speed change and no saved
// result: only its DoTaskUnsafe, which records what it was handed.
template <class Task>
class QuietProbe : public Task {
 public:
  // Passes on whatever the real task's constructor takes: nothing for the basic task, the clock
  // for the other two.
  template <class... Args>
  explicit QuietProbe(Args&&... args) : Task(std::forward<Args>(args)...) {
    // The member belongs to a base that depends on Task, so it isn't found without this->.
    this->m_bCheckPaper = false;
  }
  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  int SetMaxSpeed() override { return 0; }
  int RestoreMaxSpeed() override { return 0; }
  void SaveResultSpecial() override {}
};

class BasicProbe : public QuietProbe<CTaskCalibrateBasic> {
 public:
  int DoTaskUnsafe() override {
    g_handed.lightProfileMethod = m_Settings.m_iLightProfileMethod;
    g_handed.last = m_bLastTask;
    g_handed.verbose = m_bVerbose;
    g_handed.logging = m_bLogging;
    return 0;
  }
};

class OsaProbe : public QuietProbe<CTaskOscilloscopeStitchAndAlignment> {
 public:
  explicit OsaProbe(QX::IClock& clock) : QuietProbe(clock) {}
  int DoTaskUnsafe() override {
    g_handed.wrongWayMargin = m_dWWW_Margin;
    g_handed.retries = m_iMaxRetries;
    // The worker's `last` arrives here as the store-to-flash flag, while the basic task keeps it
    // in m_bLastTask.
    g_handed.last = m_bStoreToFlash;
    return 0;
  }
};

// Runs the alignment task's own limit test on a measured amplitude of 17.5 lines.
class AlignmentProbe : public QuietProbe<CTaskAlignment> {
 public:
  explicit AlignmentProbe(QX::IClock& clock) : QuietProbe(clock) {}
  int DoTaskUnsafe() override {
    g_handed.amplitudeLimit = m_pResult->m_dLimitAlignmentAmplitude;
    g_handed.maxSpeed = m_dMaxOriginalSpeed;
    g_handed.mode = m_iMode;
    g_handed.last = m_bStoreToFlash;
    m_pResult->m_vecAlignmentAmplitude = {17.5};
    // The limit test's verdict becomes the task's result, so the worker's return value shows
    // whether 17.5 passed the limit that was handed over.
    return TestAlignmentAmplitude();
  }
};

class ProbeFactory : public ICalibrationTaskFactory {
 public:
  // Names without a probe go to the library's factory, so a worker using this factory can still
  // make its other tasks.
  std::unique_ptr<CTaskBase> Create(const std::string& name, QX::IClock& clock) override {
    if (name == "CalibrationColor") return std::make_unique<ColourProbe>(clock);
    if (name == "CalibrateBasic") return std::make_unique<BasicProbe>();
    if (name == "OscilloscopeStitchAndAlignment") return std::make_unique<OsaProbe>(clock);
    if (name == "CalibrateAlignment") return std::make_unique<AlignmentProbe>(clock);
    return DefaultCalibrationTaskFactory().Create(name, clock);
  }
};

class CalibrationWorkerTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The cancel state is shared by the process, so it is reset before and after each test; a
    // cancel left set would reach the next one.
    CCancel::Reset();
    g_clearFlashCalls = 0;
  }
  void TearDown() override {
    CCancel::Reset();
    CalibrationScannerTest::TearDown();
  }
  // The page must be in place before the handle is set, as that call reads the family. Calling
  // this again moves the same worker to another family.
  void Family(int family) {
    fake.SetInquiryPage(0xC1, FamilyPage(family));
    worker.SetScannerHandle(kHandle);
  }

  CCalibrationWorker worker{clock};
  ProbeFactory probes;
};

// A run reads its scanner's start/stop, not what an earlier run of the process read from
// another scanner at the same resolution (the process-wide caches are keyed by it alone).
TEST_F(CalibrationWorkerTest, ARunReadsItsScannersStartStopNotAnEarlierRunsOne) {
  // The stop is the last two bytes as a big-endian word: 0x01 * 256 + 0x90 = 400. The later answer
  // ends in 0x01F4, which is 500.
  fake.SetReadBufferData(0x92, {0, 5, 0x01, 0x90});
  Family(12);
  EXPECT_EQ(worker.m_Scanner.CIS_GetStop(0), 400);
  fake.SetReadBufferData(0x92, {0, 5, 0x01, 0xF4});
  // A second worker stands for the next run in the same process; a value kept from the first would
  // show as 400 here.
  CCalibrationWorker next{clock};
  next.SetScannerHandle(kHandle);
  EXPECT_EQ(next.m_Scanner.CIS_GetStop(0), 500);
}

TEST_F(CalibrationWorkerTest, ClearFlashCallsTheHostOnlyInAFullRun) {
  Family(28);
  worker.m_fpClearFlash = &ClearFlash;
  // m_bFullRun is still false, so the member succeeds without reaching the callback.
  EXPECT_EQ(worker.DoClearFlash(false), 0);
  EXPECT_EQ(g_clearFlashCalls, 0);
}

TEST_F(CalibrationWorkerTest, AMemberWhoseBlockIsMissingEndsAsTheTaskException) {
  Family(40);
  for (auto member : {&CCalibrationWorker::DoReadBarCode, &CCalibrationWorker::DoSetColorMatrices,
                      &CCalibrationWorker::DoCalibrationColor}) {
    CCalibImpl::Task task{1, "x", false, member};
    // Goes through RunTask because the expected code is the runner's answer to a member that fails
    // this way, not a value the member returns.
    EXPECT_EQ(CCalibImpl::RunTask(worker, task), CCalibImpl::kTaskException);
  }
}

TEST_F(CalibrationWorkerTest, TheColourTaskTakesItsFamilysLimitTheSheetsIT8NameAndPathsOnlyWithLogging) {
  struct Case {
    int family;
    std::string it8;
    bool logging;
    int maxDpi;
    std::string reference;
  };
  // Family 28 has no resolution limit (INT_MAX) and family 33 stops at 300 dpi. An empty IT8 name
  // and one with a path in it both end as the default reference name.
  const Case cases[] = {
      {28, "", true, INT_MAX, "R000000.IT8"},
      {33, "REF13.it8", true, 300, "REF13.it8"},
      {33, "../x.it8", false, 300, "R000000.IT8"},
  };
  worker.SetTaskFactory(probes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    Family(c.family);
    worker.m_bLogOn = c.logging;
    worker.m_sResultFolder = folder + "/";
    // Set after Family, which fills the sheet layout anew for the family and could replace a name
    // set earlier.
    worker.m_SheetLayout.SetIT8(c.it8);
    EXPECT_EQ(worker.DoCalibrationColor(true), 0);
    EXPECT_EQ(ColourProbe::s_maxDpi, c.maxDpi);
    EXPECT_EQ(ColourProbe::s_reference, c.reference);
    EXPECT_EQ(ColourProbe::s_path, c.logging ? folder + "/" : "");
    EXPECT_EQ(ColourProbe::s_saveResult, c.logging);
  }
}

TEST_F(CalibrationWorkerTest, TheLibrarysFactoryMakesEveryTaskOfTheRunsLists) {
  for (const char* name : {"InitializeScanner", "ReadBarCode", "CalibrateBasic", "CalibrateAlignment",
                           "OscilloscopeStitchAndAlignment", "SetColorMatrices", "CalibrationColor", "Fendrix"}) {
    EXPECT_NE(DefaultCalibrationTaskFactory().Create(name, clock), nullptr) << name;
  }
  // The created task is a temporary that lives until the whole expression ends, so the cast and
  // the comparison see a live object.
  EXPECT_NE(dynamic_cast<CTaskCalibrateBasic*>(DefaultCalibrationTaskFactory().Create("CalibrateBasic", clock).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<CTaskOscilloscopeStitchAndAlignment*>(
                DefaultCalibrationTaskFactory().Create("OscilloscopeStitchAndAlignment", clock).get()),
            nullptr);
  EXPECT_EQ(DefaultCalibrationTaskFactory().Create("NoSuchTask", clock), nullptr);
}

TEST_F(CalibrationWorkerTest, TheBasicAndStitchTasksTakeTheirFamilysBlockAndTheLastFlag) {
  worker.SetTaskFactory(probes);
  Family(28);
  // Asserted first because the expectations below dereference both optionals.
  ASSERT_TRUE(worker.m_Setup.m_BasicCalibration.has_value());
  ASSERT_TRUE(worker.m_Setup.m_OscilloscopeStitchAndAlignment.has_value());
  for (const bool last : {true, false}) {
    SCOPED_TRACE(last);
    g_handed = {};
    worker.m_bVerbose = last;
    // Verbose and logging always get opposite values, so a mix-up of the two flags fails in either
    // round.
    worker.m_bLogOn = !last;
    EXPECT_EQ(worker.DoCalibrateBasic(last), 0);
    EXPECT_EQ(g_handed.lightProfileMethod, worker.m_Setup.m_BasicCalibration->m_iLightProfileMethod);
    EXPECT_EQ(g_handed.last, last);
    EXPECT_EQ(g_handed.verbose, last);
    EXPECT_EQ(g_handed.logging, !last);
    // Both probes write `last` to this record; without the reset the basic task's value could pass
    // for this one's.
    g_handed = {};
    EXPECT_EQ(worker.DoOscilloscopeStitchAndAlignment(last), 0);
    EXPECT_EQ(g_handed.wrongWayMargin, worker.m_Setup.m_OscilloscopeStitchAndAlignment->m_dWrongWayMargin);
    EXPECT_EQ(g_handed.retries, worker.m_Setup.m_OscilloscopeStitchAndAlignment->m_iRetryCount);
    EXPECT_EQ(g_handed.last, last);
  }
}

TEST_F(CalibrationWorkerTest, TheAlignmentTaskTestsItsFamilysAmplitudeLimit) {
  worker.SetTaskFactory(probes);
  struct Case {
    int family;
    double speed;
  };
  for (const Case c : {Case{12, 0.0}, Case{15, 0.5}, Case{33, 0.0}}) {
    SCOPED_TRACE(c.family);
    Family(c.family);
    for (const bool last : {true, false}) {
      g_handed = {};
      // 17.5 lines is inside the family's 18.0.
      EXPECT_EQ(worker.DoCalibrateAlignment(last), 0);
      EXPECT_EQ(g_handed.amplitudeLimit, 18.0);
      EXPECT_EQ(g_handed.mode, 0);
      EXPECT_EQ(g_handed.last, last);
      // A speed of 0.0 in the table means that the family's speed is not checked; only family 15
      // expects one, 0.5.
      if (c.speed > 0.0) {
        EXPECT_EQ(g_handed.maxSpeed, c.speed);
      }
    }
  }
}

TEST_F(CalibrationWorkerTest, TheAverageColourErrorIsJudgedAgainstItsLimit) {
  fake.SetInquiryPage(0xC1, FamilyPage(28, 0x03));
  CScanner scanner(clock);
  scanner.SetScannerHandle(kHandle);
  // 54 bytes are three times the 18 of one matrix (nine two-byte coefficients). All zero, they
  // give the 0.000 expected for R3C3.
  fake.SetReadBufferData(0x07, Bytes(54, 0));
  const std::string path = folder + "/result.log";
  CIni ini;
  ini.Open(path.c_str());
  CTaskCalibrationColor task(clock);
  task.m_pScanner = &scanner;
  task.m_sTaskName = "CalibrationColor";
  task.SetSaveResult(true, &ini);
  task.m_Calibrator.m_iVerifyCount = 2;
  // 4.25 is exact in binary and a tie at one decimal, so it prints as 4.2, not 4.3. It is below
  // 20.0 and passes, while 20.5 in the next slot fails.
  task.m_Calibrator.m_dVerifyALE[0] = 4.25;
  task.m_Calibrator.m_dVerifyALE[1] = 20.5;
  task.SaveResultSpecial();
  // The result file is read while `ini` is still open, so the lines must have reached it by the
  // time SaveResultSpecial returns.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("CSC_300DPI_ALE =  4.2\t(<20.0) OK"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("CSC_600DPI_ALE = 20.5\t(<20.0) Failed"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("CSC_600DPI_R3C3 =    0.000"), std::string::npos) << text.str();
}

// ---- The dump task ----

bool g_gathers = false;
// The task makes its collector itself through MakeRecording, so the folder it was given can only
// be seen through a global.
std::string g_temp;
class RecordingCollector : public IServiceDumpCollector {
 public:
  void SetRKScanner(bool) override {}
  void SetScanner(CScanner*) override {}
  void SetSaveDirectory(const char*) override {}
  void SetTempDirectory(const char* folder) override { g_temp = folder; }
  void DoFendrix() override {}
  void SaveErrorText(const char*) override {}
  bool GatherFile(char*, char*) override { return g_gathers; }
};
std::unique_ptr<IServiceDumpCollector> MakeRecording() { return std::make_unique<RecordingCollector>(); }

TEST_F(CalibrationWorkerTest, TheDumpWorksInAPrivateFolderAndReportsAFailedGathering) {
  CScanner scanner(clock);
  scanner.SetScannerHandle(kHandle);
  // The folder is still there after the first round, so the second starts with one that already
  // exists.
  for (bool gathers : {true, false}) {
    g_gathers = gathers;
    CTaskFendrix task(&MakeRecording);
    task.m_pScanner = &scanner;
    task.SetTempPath(folder.c_str());
    const std::size_t before = CommandCount();
    EXPECT_EQ(task.DoTaskUnsafe(), gathers ? 0 : MapOrmTestErrorIDToOrmResult(926));
    EXPECT_EQ(g_temp, folder + "/Fendrix/");
    struct stat info {};
    ASSERT_EQ(::stat((folder + "/Fendrix").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Paper movement is set afterwards, also after a failed gathering.
    EXPECT_GT(CommandCount(), before);
  }
  // A "Fendrix" found there that is a link, or open to others, is not the dump's folder.
  const std::string elsewhere = folder + "/elsewhere";
  // The link's target is itself private (0700), so a refusal can't be due to the target's mode.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* what;
    // Returns void because ASSERT_EQ needs that; a failed assertion leaves only the lambda, not
    // the test.
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"link", [&](const std::string& at) { ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0); }},
      {"shared", [](const std::string& at) {
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
         // mkdir's mode is cut by the umask, so the open mode is set by a separate chmod.
         ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
       }},
  };
  // Gathering would succeed, so the 926 below can only come from the refused folder.
  g_gathers = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the name for the next plant, as symlink and mkdir fail on an existing one. A link is
    // removed itself, not what it points to.
    std::filesystem::remove_all(folder + "/Fendrix");
    c.plant(folder + "/Fendrix");
    // Drops the path recorded by the runs above, which would otherwise look as if the collector
    // had been pointed at the planted folder.
    g_temp.clear();
    CTaskFendrix task(&MakeRecording);
    task.m_pScanner = &scanner;
    task.SetTempPath(folder.c_str());
    EXPECT_EQ(task.DoTaskUnsafe(), MapOrmTestErrorIDToOrmResult(926));
    EXPECT_EQ(g_temp, "");  // the collector was never pointed at it
  }
}

}  // namespace
