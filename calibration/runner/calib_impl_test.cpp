#include "calibration/runner/calib_impl.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/runner/calibration.h"
#include "calibration/runner/calibration_entry_points.h"
#include "calibration/runner/calibration_worker.h"
#include "calibration/runner/runner_task_factory.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_task.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_tiff.h"
#include "runtime/port_thread.h"
#include "runtime/result_codes.h"
#include "testing/bounded_wait.h"
#include "testing/calibration_reservation.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/file_size_limit.h"
#include "testing/python_oracle.h"
#include "testing/recording_host_processing.h"
#include "testing/thread_callback.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::Bytes;
using qx::testing::ReadCommand;
using qx::testing::SendCommand;
using qx::testing::WaitUntil;
using qx::testing::WriteBufferCommand;

// ---- What the host sees: its callbacks record every call ----

struct HostRecord {
  std::mutex lock;
  std::vector<std::string> log;
  std::vector<int> progress;
  std::vector<int> finished;
  // What the progress callback answers (100 ends the countdown).
  int progressAnswer = 0;
  int clearFlashCalls = 0, backupCalls = 0, restoreCalls = 0;
  int clearFlashAnswer = 0, restoreAnswer = 0;
  // The sequence of progress and completion calls: "p<value>" and "f<result>".
  std::vector<std::string> events;
  // Called with each log line ("<level> <text>") after it is recorded.
  std::function<void(const std::string&)> onLog;
  // Called with each progress value before it is recorded (not under the record's lock).
  std::function<void(int)> onProgress;
  // Whether the calibration layer held the scanner reserved at each completion call.
  std::vector<bool> reservedAtFinish;
  // Called in the restore callback, outside the lock.
  std::function<void()> onRestore;

  // Forgets the completions and log lines of an earlier run.
  void ForgetRun() {
    std::lock_guard<std::mutex> hold(lock);
    finished.clear();
    log.clear();
  }
};
HostRecord* g_host = nullptr;

void HostLog(int level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string line = std::to_string(level) + " " + text;
  {
    std::lock_guard<std::mutex> hold(g_host->lock);
    g_host->log.push_back(line);
  }
  if (g_host->onLog) g_host->onLog(line);
}
int HostProgress(int seconds) {
  if (g_host->onProgress) g_host->onProgress(seconds);
  std::lock_guard<std::mutex> hold(g_host->lock);
  g_host->progress.push_back(seconds);
  g_host->events.push_back("p" + std::to_string(seconds));
  return g_host->progressAnswer;
}
void HostFinished(int result) {
  std::lock_guard<std::mutex> hold(g_host->lock);
  g_host->finished.push_back(result);
  g_host->events.push_back("f" + std::to_string(result));
  g_host->reservedAtFinish.push_back(CScanner::IsReserved());
}
int HostClearFlash() {
  std::lock_guard<std::mutex> hold(g_host->lock);
  ++g_host->clearFlashCalls;
  return g_host->clearFlashAnswer;
}
int HostBackup() {
  std::lock_guard<std::mutex> hold(g_host->lock);
  ++g_host->backupCalls;
  return 0;
}
int HostRestore() {
  if (g_host->onRestore) g_host->onRestore();
  std::lock_guard<std::mutex> hold(g_host->lock);
  ++g_host->restoreCalls;
  return g_host->restoreAnswer;
}

// A host whose calibration thread starts late: the create call returns at once, and the
// run's thread runs only once the test lets it (its other threads start at once).
struct DeferredThread {
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
};
DeferredThread g_deferred;
void* DeferredStart(const char* name, int priority, unsigned int stack, void (*entry)(void*), void* argument) {
  if (std::string(name) != "Calibration") return qx::testing::StartStdThread(name, priority, stack, entry, argument);
  g_deferred = {entry, argument};
  return &g_deferred;
}
void RunDeferredThread() {
  std::thread(g_deferred.entry, g_deferred.argument).detach();
}

// ---- Tasks the test scripts ----

class ScriptedTask : public CTaskBase {
 public:
  ScriptedTask(std::function<int()> body, bool reserve) : m_body(std::move(body)), m_reserve(reserve) {
    m_bCheckPaper = false;
  }
  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  // The initialisation leaves the scanner reserved, as the real task does.
  int DoTaskUnsafe() override {
    if (!m_reserve) return m_body();
    return CScanner::IsReserved() ? 0 : m_pScanner->ReserveScanner(true);
  }
  int SetMaxSpeed() override { return 0; }
  int RestoreMaxSpeed() override { return 0; }
  void SaveResultSpecial() override {}

 private:
  std::function<int()> m_body;
  bool m_reserve;
};

class ScriptedFactory : public ICalibrationTaskFactory {
 public:
  std::unique_ptr<CTaskBase> Create(const std::string& name, QX::IClock&) override {
    std::function<int()> body;
    {
      std::lock_guard<std::mutex> hold(lock);
      made.push_back(name);
      auto it = bodies.find(name);
      if (it != bodies.end()) body = it->second;
    }
    const bool reserve = !body && name == "InitializeScanner";
    if (!body) body = [] { return 0; };
    return std::make_unique<ScriptedTask>(body, reserve);
  }
  std::vector<std::string> Made() {
    std::lock_guard<std::mutex> hold(lock);
    return made;
  }
  std::mutex lock;
  std::vector<std::string> made;
  std::map<std::string, std::function<int()>> bodies;
};

Bytes FamilyPage(int family) {
  Bytes page(200, 0);
  page[1] = 0xC1;
  page[3] = 196;
  page[128] = static_cast<std::uint8_t>(family);
  return page;
}

// A status block: mode 4 (ready), the paper byte as given.
Bytes StatusBlock(std::uint8_t paper) {
  Bytes s(100, 0);
  s[0] = 4;
  s[1] = paper;
  return s;
}

class CalibrationRunTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    g_host = &host;
    CCancel::Reset();
    CPortThread::SetCallBacks(&qx::testing::StartStdThread);
    CCalibImpl::SetClock(&clock);
    SetCalibrationTaskFactory(&factory);
    fake.SetInquiryPage(0xC1, FamilyPage(28));
    fake.SetReadData(0x80, 0, StatusBlock(0x10));
    // The user settings the run remembers and restores.
    fake.SetReadBufferData(0x08, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01});
    fake.SetReadBufferData(0x09, {0x01});
    fake.SetReadBufferData(0x02, {0x0A, 0x02});
    fake.SetReadBufferData(0x0B, {0x00, 0x00, 0x0B, 0xB8});
    fake.SetReadData(0x83, 0, {0x03});
    trace = (dir.Path() / "trace").string();
    temp = (dir.Path() / "temp").string();
    fs::create_directories(trace);
    fs::create_directories(temp);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
    SetCalibrationTaskFactory(nullptr);
    CCalibImpl::SetClock(nullptr);
    qx::testing::GiveBackCalibrationReservation(clock, kHandle);
    CCancel::Reset();
    CalibrationScannerTest::TearDown();
    g_host = nullptr;
  }

  tCallbacks Host(bool logging = true, bool verbose = false) const {
    tCallbacks callbacks{};
    callbacks.fpCreateThread = &qx::testing::StartStdThread;
    callbacks.fpLog = &HostLog;
    callbacks.psTraceFolderPath = trace.c_str();
    callbacks.psTmpFolderPath = temp.c_str();
    callbacks.bLogging = logging ? 1 : 0;
    callbacks.bVerbose = verbose ? 1 : 0;
    return callbacks;
  }
  // Starts a full run and waits for its completion call; its result.
  int FullRun(tCalibrationHostFunction clearFlash = nullptr, const tCallbacks* callbacks = nullptr) {
    const tCallbacks c = callbacks != nullptr ? *callbacks : Host();
    EXPECT_EQ(StartCalibration(kHandle, &HostProgress, &HostFinished, clearFlash, &HostBackup, &HostRestore, c, 0), 1);
    return Finished();
  }
  int Finished() {
    EXPECT_TRUE(WaitUntil("the completion call", [&] {
      std::lock_guard<std::mutex> hold(host.lock);
      return !host.finished.empty();
    }));
    std::lock_guard<std::mutex> hold(host.lock);
    return host.finished.empty() ? -1 : host.finished.front();
  }
  std::vector<std::string> LogLines(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(host.lock);
    std::vector<std::string> lines;
    for (const auto& line : host.log) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  std::vector<int> Progress() {
    std::lock_guard<std::mutex> hold(host.lock);
    return host.progress;
  }
  bool SentStop() {
    for (const auto& c : SentFrom(0)) {
      if (c == SendCommand(0x80, 1)) return true;
    }
    return false;
  }

  HostRecord host;
  ScriptedFactory factory;
  std::string trace, temp;
};

// ---- Task lists ----

TEST_F(CalibrationRunTest, TaskListsFollowTheFamilysSetup) {
  struct Case {
    int family;
    bool full, clearFlash;
    std::vector<std::string> names;
    int seconds;
  };
  const Case cases[] = {
      {28, true, true,
       {"BackupCalibration", "InitializeScanner", "ClearFlash", "ReadBarCode", "CalibrateBasic",
        "OscilloscopeStitchAndAlignment", "CalibrationColor"},
       729},
      {28, true, false,
       {"BackupCalibration", "InitializeScanner", "ReadBarCode", "CalibrateBasic", "OscilloscopeStitchAndAlignment",
        "CalibrationColor"},
       709},
      {12, true, false,
       {"BackupCalibration", "InitializeScanner", "ReadBarCode", "CalibrateBasic", "CalibrateAlignment",
        "SetColorMatrices"},
       709},
      {33, true, false,
       {"BackupCalibration", "InitializeScanner", "ReadBarCode", "CalibrateBasic", "CalibrateAlignment",
        "CalibrationColor"},
       709},
      {12, false, true, {"BackupCalibration", "InitializeScanner", "ReadBarCode", "CalibrateAlignment"}, 30},
      {28, false, false, {"BackupCalibration", "InitializeScanner", "ReadBarCode", "OscilloscopeStitchAndAlignment"}, 30},
      // A family without setup runs only the tasks that need no block.
      {40, true, true, {"BackupCalibration", "InitializeScanner", "ClearFlash"}, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    fake.SetInquiryPage(0xC1, FamilyPage(c.family));
    CCalibrationWorker worker(clock);
    worker.SetScannerHandle(kHandle);
    CCalibImpl::tCalibrationInfo info;
    info.m_fpClearFlash = c.clearFlash ? &HostClearFlash : nullptr;
    const auto tasks = c.full ? CCalibImpl::CreateCalibrationTaskList(worker, &info)
                              : CCalibImpl::CreateMechanicalCalibrationTaskList(worker);
    std::vector<std::string> names;
    int seconds = 0;
    for (const auto& t : tasks) {
      names.push_back(t.m_sName);
      seconds += t.m_iExpectedSeconds;
      EXPECT_EQ(t.m_bLast, &t == &tasks.back()) << t.m_sName;
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(seconds, c.seconds);
  }
}

// ---- A full run ----

TEST_F(CalibrationRunTest, AFullRunLogsItsTasksRunsThemInOrderAndCountsDownFromThePlan) {
  EXPECT_EQ(FullRun(&HostClearFlash), 0);
  EXPECT_EQ(LogLines("0 Tasks"),
            std::vector<std::string>{"0 Tasks: BackupCalibration, InitializeScanner, ClearFlash, ReadBarCode, "
                                     "CalibrateBasic, OscilloscopeStitchAndAlignment, CalibrationColor, "});
  const auto expected = LogLines("1 ");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.front(), "1 BackupCalibration expected 1s remain 729s");
  EXPECT_NE(std::find(expected.begin(), expected.end(), "1 CalibrationColor expected 12s remain 12s"), expected.end());
  EXPECT_EQ(factory.Made(), (std::vector<std::string>{"InitializeScanner", "ReadBarCode", "CalibrateBasic",
                                                      "OscilloscopeStitchAndAlignment", "CalibrationColor"}));
  std::lock_guard<std::mutex> hold(host.lock);
  EXPECT_EQ(host.backupCalls, 1);
  EXPECT_EQ(host.clearFlashCalls, 1);
  EXPECT_EQ(host.restoreCalls, 0);
  // The countdown's last call (0) comes before the completion.
  ASSERT_GE(host.events.size(), 2u);
  EXPECT_EQ(host.events[host.events.size() - 2], "p0");
  EXPECT_EQ(host.events.back(), "f0");
  for (int value : host.progress) EXPECT_LE(value, 728);
}

// A family the calibration does not support ran only the tasks that need no block of the
// setup and reported success with nothing calibrated. It now fails before any task.
TEST_F(CalibrationRunTest, AFamilyTheCalibrationDoesNotSupportFailsBeforeAnyTask) {
  struct Case {
    int family;
    unsigned id;  // 994: no folder for the family; 995: a known family the setup leaves out
  };
  for (const Case c : {Case{0, 995}, Case{6, 995}, Case{40, 994}, Case{99, 994}}) {
    for (const bool mechanical : {false, true}) {
      SCOPED_TRACE(testing::Message() << "family " << c.family << (mechanical ? " mechanical" : " full"));
      {
        std::lock_guard<std::mutex> hold(host.lock);
        host.finished.clear();
        host.log.clear();
        host.backupCalls = 0;
      }
      factory.made.clear();
      fake.SetInquiryPage(0xC1, FamilyPage(c.family));
      const std::size_t before = CommandCount();
      if (mechanical) {
        EXPECT_EQ(StartMechanicalCalibration(kHandle, &HostProgress, &HostFinished, nullptr, &HostBackup, nullptr, Host()),
                  1);
        EXPECT_EQ(Finished(), MapOrmTestErrorIDToOrmResult(c.id));
      } else {
        EXPECT_EQ(FullRun(&HostClearFlash), MapOrmTestErrorIDToOrmResult(c.id));
      }
      EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
      EXPECT_TRUE(factory.Made().empty());
      EXPECT_TRUE(LogLines("0 Tasks").empty());
      EXPECT_EQ(LogLines("3 Scanner family " + std::to_string(c.family) + " is not supported").size(), 1u);
      // Nothing but the family's inquiry reached the scanner: no settings, no stop.
      for (const std::string& command : SentFrom(before)) EXPECT_EQ(command.rfind("12 ", 0), 0u) << command;
      std::lock_guard<std::mutex> hold(host.lock);
      EXPECT_EQ(host.backupCalls, 0);
      EXPECT_EQ(host.clearFlashCalls, 0);
    }
  }
}

// A run whose initialisation reopened the scanner and found it unreachable leaves a handle
// the library has closed. The next run in the process read "family 255" from it and
// reported an unsupported model; it now reports the handle's own failure, reads and
// prints no family and sends nothing to the scanner.
TEST_F(CalibrationRunTest, ARunOnAHandleAnEarlierRunLostReportsTheHandleNotAFamily) {
  std::atomic<bool> junk{false};
  fake.SetHandler([&](const std::array<std::uint8_t, 16>&) -> std::optional<qx::testing::FakeReply> {
    if (!junk.load()) return std::nullopt;
    return qx::testing::FakeReply{qx::testing::Send(Bytes(28, 0x5A))};
  });
  factory.bodies["InitializeScanner"] = [&] {
    EXPECT_EQ(scanCloseScanner(kHandle), 0);
    junk = true;
    const int reopened = scanOpenScanner(kHandle);
    junk = false;
    return reopened;
  };
  EXPECT_EQ(FullRun(), CompositeTaskResult(SCAN_RESULT_NOT_REACHABLE));
  EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
  factory.bodies.clear();
  for (const bool mechanical : {false, true}) {
    SCOPED_TRACE(mechanical ? "mechanical" : "full");
    host.ForgetRun();
    factory.made.clear();
    const std::size_t before = CommandCount();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int result = 0;
    if (mechanical) {
      EXPECT_EQ(StartMechanicalCalibration(kHandle, &HostProgress, &HostFinished, nullptr, &HostBackup, nullptr, Host()),
                1);
      result = Finished();
    } else {
      result = FullRun();
    }
    EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
    const std::string printed = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, CompositeTaskResult(SCAN_RESULT_NOT_OPEN));
    EXPECT_EQ(printed.find("scanner family"), std::string::npos) << printed;
    EXPECT_TRUE(factory.Made().empty());
    EXPECT_EQ(LogLines("3 Scanner 2 does not answer (-152)").size(), 1u);
    EXPECT_EQ(CommandCount(), before) << "the closed handle reaches no scanner";
  }
}

// A run whose result file or log cannot be written told its host nothing and reported
// success. Each file it could not write now reaches the host's log at level 3 with the
// system's reason, and a run that calibrated ends with QX_CALIBRATION_FILES_NOT_WRITTEN;
// a failed run keeps its own result.
TEST_F(CalibrationRunTest, FilesARunCannotWriteAreNamedToTheHostAndFailTheRun) {
  const std::string result = trace + "/pelvaneresult.log", log = trace + "/pelvane.log";
  const std::string elsewhere = (dir.Path() / "elsewhere").string();
  const std::string picture = trace + "/BarCodeScan.tif";
  struct Case {
    const char* name;
    std::function<void()> plant;  // what is at the file's name before the run
    rlim_t limit;                  // a file size limit during the run (0: none)
    int taskResult;
    std::vector<std::string> lines;  // the host's level-3 lines about files, in order
    std::function<void()> during = {};  // what the task does besides
  };
  const int failure = MapOrmTestErrorIDToOrmResult(530);
  // A task's picture under a file size limit that only the picture reaches: the log and
  // the result file are written, the picture is not.
  const auto savePictureUnderALimit = [&] {
    CPicture scan;
    ASSERT_TRUE(scan.MakePic(600, 100, 300, PIC_RGB, 0, 0, 0));
    qx::testing::ScopedFileSizeLimit limit(64 << 10);
    EXPECT_FALSE(SavePicAsTiff(&scan, picture.c_str()));
  };
  const Case cases[] = {
      // A second name of a file elsewhere: the run's lines would go into it.
      {"a hard link at the log", [&] { std::ofstream(elsewhere) << "keep"; fs::create_hard_link(elsewhere, log); }, 0, 0,
       {"3 Cannot write " + log + ": the file has another name too (a hard link), and it is not written through"}},
      {"a picture past a file size limit", [] {}, 0, 0, {"3 Cannot write " + picture + ": File too large"},
       savePictureUnderALimit},
      {"a pipe at the result file", [&] { ASSERT_EQ(::mkfifo(result.c_str(), 0600), 0); }, 0, 0,
       {"3 Cannot write " + result + ": a pipe, a device or a folder is at that name, not a file"}},
      {"a link at the log", [&] { fs::create_symlink(elsewhere, log); }, 0, 0,
       {"3 Cannot write " + log + ": a symbolic link is at that name, and links are not followed"}},
      // Disk full: no file may grow past 16 bytes (the log's first line is longer).
      {"a full disk", [] {}, 16, 0,
       {"3 Cannot write " + log + ": File too large", "3 Cannot write " + result + ": File too large"}},
      {"a failed run", [&] { ASSERT_EQ(::mkfifo(result.c_str(), 0600), 0); }, 0, failure,
       {"3 Cannot write " + result + ": a pipe, a device or a folder is at that name, not a file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trace);
    fs::create_directories(trace);
    host.ForgetRun();
    c.plant();
    factory.bodies["ReadBarCode"] = [&c] {
      if (c.during) c.during();
      return c.taskResult;
    };
    int reported = 0;
    {
      std::optional<qx::testing::ScopedFileSizeLimit> limit;
      if (c.limit != 0) limit.emplace(c.limit);
      reported = FullRun();
      EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
    }
    EXPECT_EQ(reported, c.taskResult != 0 ? c.taskResult : QX_CALIBRATION_FILES_NOT_WRITTEN) << std::hex << reported;
    EXPECT_EQ(LogLines("3 Cannot write "), c.lines);
    // Nothing was written through the planted links, and the pipe is still a pipe.
    if (fs::is_regular_file(elsewhere)) {
      EXPECT_EQ(qx::testing::TempDir::Read(elsewhere), "keep");
      fs::remove(elsewhere);
    } else {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
  }
  // The same runs with nothing in the way end 0 and name no file.
  fs::remove_all(trace);
  fs::create_directories(trace);
  host.ForgetRun();
  factory.bodies["ReadBarCode"] = [] { return 0; };
  EXPECT_EQ(FullRun(), 0);
  EXPECT_TRUE(LogLines("3 Cannot write ").empty());
}

// A file at the result file's name larger than any result file (junk, or something else
// than a result file) was neither read nor written, and the run's results went nowhere
// while it reported success. It is now kept apart as the old result file and the run's
// results are written anew; where it cannot be moved (a folder at the old file's name),
// the result file is named to the host as not written and the run fails.
TEST_F(CalibrationRunTest, AResultFileLargerThanAnyIsKeptApartAndTheRunsResultsWrittenAnew) {
  const std::string result = trace + "/pelvaneresult.log", old = trace + "/pelvaneresult.old.log";
  const std::string junk(CIni::kMaxFileBytes + 1, '#');
  struct Case {
    const char* name;
    bool oldNameTaken;
  };
  for (const Case c : {Case{"kept apart", false}, Case{"cannot be moved", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trace);
    fs::create_directories(trace);
    host.ForgetRun();
    // An earlier run of the process logged into a folder that is gone since.
    log_Init("an earlier run", "pelvane.log", (trace + "-gone").c_str());
    std::ofstream(result) << junk;
    if (c.oldNameTaken) fs::create_directories(old + "/inside");
    const int reported = FullRun();
    EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
    if (!c.oldNameTaken) {
      EXPECT_EQ(reported, 0);
      EXPECT_TRUE(LogLines("3 Cannot write ").empty());
      EXPECT_EQ(fs::file_size(old), junk.size());
      EXPECT_NE(qx::testing::TempDir::Read(result).find("[CalibrationColor]"), std::string::npos);
    } else {
      EXPECT_EQ(reported, QX_CALIBRATION_FILES_NOT_WRITTEN) << std::hex << reported;
      EXPECT_EQ(LogLines("3 Cannot write "),
                std::vector<std::string>{"3 Cannot write " + result + ": File too large"});
      EXPECT_EQ(fs::file_size(result), junk.size());
    }
  }
}

// A result file that missed a save during the run (a pipe at its name for a while) is
// written whole by the run's last save: nothing is missing from it, and nothing is said.
TEST_F(CalibrationRunTest, AResultFileThatMissedASaveIsWrittenWholeAtTheEnd) {
  const std::string result = trace + "/pelvaneresult.log";
  factory.bodies["ReadBarCode"] = [&] {
    fs::remove(result);
    EXPECT_EQ(::mkfifo(result.c_str(), 0600), 0);
    return 0;
  };
  factory.bodies["CalibrateBasic"] = [&] {
    fs::remove(result);
    return 0;
  };
  EXPECT_EQ(FullRun(), 0);
  EXPECT_TRUE(LogLines("3 Cannot write ").empty());
  ASSERT_TRUE(fs::is_regular_file(result));
  bool ok = false;
  const std::string sections = qx::testing::RunPython(
      "import configparser,sys\n"
      "c=configparser.ConfigParser(strict=True,interpolation=None)\n"
      "c.read(sys.argv[1])\n"
      "print(' '.join(s+'='+c[s]['OrmResult'] for s in c.sections()))\n",
      {result}, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sections,
            "InitializeScanner=0 ReadBarCode=0 CalibrateBasic=0 OscilloscopeStitchAndAlignment=0 CalibrationColor=0\n");
}

TEST_F(CalibrationRunTest, WithoutAClearFlashCallbackNoClearFlashTaskRuns) {
  EXPECT_EQ(FullRun(nullptr), 0);
  const auto tasks = LogLines("0 Tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].find("ClearFlash"), std::string::npos);
  std::lock_guard<std::mutex> hold(host.lock);
  EXPECT_EQ(host.clearFlashCalls, 0);
}

TEST_F(CalibrationRunTest, AFailingClearFlashEndsTheRunWithItsResultAndTheScannerReleased) {
  host.clearFlashAnswer = 77;
  // The host's own number reaches it as a composite code, and as it came in the log.
  EXPECT_TRUE(ormErrorNS::IsOrmResultCode(FullRun(&HostClearFlash)));
  EXPECT_EQ(LogLines("3 Result 77 (0x4d) reported as 0x").size(), 1u);
  EXPECT_FALSE(CScanner::IsReserved());
  EXPECT_EQ(factory.Made(), std::vector<std::string>{"InitializeScanner"});
  EXPECT_TRUE(SentStop());
}

TEST_F(CalibrationRunTest, ARunGivesBackTheReservationItsInitialisationTookBeforeItReports) {
  struct Case {
    bool mechanical;
    int taskResult;
    // The release of the unit is refused: a run whose tasks all succeeded must not
    // report success while every other program stays locked out.
    bool releaseRefused;
  };
  const int failure = MapOrmTestErrorIDToOrmResult(530);
  for (const Case c : {Case{false, 0, false}, Case{false, failure, false}, Case{true, 0, false}, Case{false, 0, true},
                       Case{true, 0, true}, Case{false, failure, true}}) {
    SCOPED_TRACE(testing::Message() << (c.mechanical ? "mechanical " : "full ") << c.taskResult
                                    << (c.releaseRefused ? " release refused" : ""));
    {
      std::lock_guard<std::mutex> hold(host.lock);
      host.finished.clear();
      host.reservedAtFinish.clear();
    }
    // The unit's release goes through the host-side processing, which answers it here.
    std::optional<qx::testing::RecordingHostProcessing> processing;
    if (c.releaseRefused) {
      processing.emplace();
      processing->SetResult("INTERNAL_scanReleaseUnit", SCAN_RESULT_NOT_SUPPORTED);
    }
    factory.bodies["ReadBarCode"] = [result = c.taskResult] { return result; };
    int result = -1;
    if (c.mechanical) {
      EXPECT_EQ(StartMechanicalCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, Host()), 1);
      result = Finished();
    } else {
      result = FullRun();
    }
    if (!c.releaseRefused || c.taskResult != 0) {
      // A failed task's result comes first, whatever the release answers.
      EXPECT_EQ(result, c.taskResult);
    } else {
      EXPECT_NE(result, 0);
      EXPECT_TRUE(ormErrorNS::IsOrmResultCode(result)) << std::hex << result;
    }
    EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
    EXPECT_EQ(CScanner::IsReserved(), c.releaseRefused);
    {
      std::lock_guard<std::mutex> hold(host.lock);
      EXPECT_EQ(host.reservedAtFinish, std::vector<bool>{c.releaseRefused});
    }
    // The reservation is given back through the processing that took it: the library's
    // own would refuse a unit it never reserved and leave the flag set for later tests.
    if (processing) processing->SetResult("INTERNAL_scanReleaseUnit", 0);
    EXPECT_EQ(qx::testing::GiveBackCalibrationReservation(clock, kHandle), 0);
    processing.reset();
  }
}

TEST_F(CalibrationRunTest, ATaskResultOrExceptionEndsTheListAfterTheRecovery) {
  struct Case {
    std::function<int()> body;
    int result;
  };
  const int failure = MapOrmTestErrorIDToOrmResult(530);
  const Case cases[] = {
      {[failure] { return failure; }, failure},
      {[]() -> int { throw std::runtime_error("broken"); }, static_cast<int>(0x8437006Fu)},
  };
  for (const Case& c : cases) {
    host.finished.clear();
    factory.made.clear();
    host.restoreCalls = 0;
    factory.bodies["ReadBarCode"] = c.body;
    EXPECT_EQ(FullRun(), c.result);
    // The later tasks never ran; the recovery stopped the scanner and restored.
    EXPECT_EQ(factory.Made(), (std::vector<std::string>{"InitializeScanner", "ReadBarCode"}));
    EXPECT_TRUE(SentStop());
    EXPECT_EQ(host.restoreCalls, 1);
    EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
  }
}

// A cancel that cuts a task's scan short makes the task fail with what the cut scan left
// (here a scanner's sense, or a calibration error of too few lines); the host is told of
// its cancel, not of a fault to clean or repair.
TEST_F(CalibrationRunTest, ATaskThatFailsAfterTheCancelIsReportedAsTheCancel) {
  const int cancelled = MapOrmTestErrorIDToOrmResult(120);
  ASSERT_EQ(cancelled, QX_CALIBRATION_USER_CANCELLED);
  for (const int failure : {0x3A84, MapOrmTestErrorIDToOrmResult(530), cancelled}) {
    SCOPED_TRACE(testing::Message() << std::hex << failure);
    {
      std::lock_guard<std::mutex> hold(host.lock);
      host.finished.clear();
      host.log.clear();
      host.restoreCalls = 0;
    }
    CCancel::Reset();
    factory.made.clear();
    factory.bodies["ReadBarCode"] = [failure] {
      CancelZorvik();
      return failure;
    };
    EXPECT_EQ(FullRun(), cancelled);
    EXPECT_EQ(factory.Made(), (std::vector<std::string>{"InitializeScanner", "ReadBarCode"}));
    EXPECT_TRUE(SentStop());
    EXPECT_EQ(LogLines("3 A task ended with").size(), failure == cancelled ? 0u : 1u);
    EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
    std::lock_guard<std::mutex> hold(host.lock);
    EXPECT_EQ(host.restoreCalls, 1);
  }
}

TEST_F(CalibrationRunTest, ACancelBetweenTasksStopsWaitsRestoresCleansUpAndReports1111) {
  std::ofstream(trace + "/light.ovk") << "x";
  factory.bodies["ReadBarCode"] = [] {
    CancelZorvik();
    return 0;
  };
  // What the scanner had been sent when the host restored the calibration.
  std::size_t atRestore = 0;
  host.onRestore = [&] { atRestore = SentFrom(0).size(); };
  EXPECT_EQ(FullRun(), 1111);
  EXPECT_EQ(factory.Made(), (std::vector<std::string>{"InitializeScanner", "ReadBarCode"}));
  const auto sent = SentFrom(0);
  const auto stop = std::find(sent.begin(), sent.end(), SendCommand(0x80, 1));
  ASSERT_NE(stop, sent.end());
  const auto wait = std::find(stop, sent.end(), ReadCommand(0x80, 0, 2));
  EXPECT_NE(wait, sent.end());
  // The user's settings went back after the wait and before the restore, which is the
  // last write: a software scanner saves its special flash on the software settings' write.
  ASSERT_GT(atRestore, 0u);
  const auto restore = sent.begin() + static_cast<std::ptrdiff_t>(std::min(atRestore, sent.size()));
  const auto software = std::find(wait, sent.end(), SendCommand(0x83, 0, {0x03}));
  EXPECT_LT(software, restore);
  EXPECT_EQ(std::find(restore, sent.end(), SendCommand(0x83, 0, {0x03})), sent.end());
  EXPECT_EQ(LogLines("1 Now status ready scanner").size(), 1u);
  EXPECT_FALSE(fs::exists(trace + "/light.ovk"));
  std::lock_guard<std::mutex> hold(host.lock);
  EXPECT_EQ(host.restoreCalls, 1);
}

TEST_F(CalibrationRunTest, ACancelRightAfterAStartReachesTheRunEvenBeforeItsThreadRuns) {
  tCallbacks late = Host();
  late.fpCreateThread = &DeferredStart;
  ASSERT_EQ(StartCalibration(kHandle, &HostProgress, &HostFinished, nullptr, &HostBackup, &HostRestore, late, 0), 1);
  EXPECT_EQ(CancelZorvik(), 0);
  RunDeferredThread();
  EXPECT_EQ(Finished(), 1111);
  EXPECT_TRUE(factory.Made().empty());
  EXPECT_TRUE(SentStop());
}

TEST_F(CalibrationRunTest, TwoStartsAtTheSameMomentStartOneRun) {
  std::atomic<bool> release{false};
  factory.bodies["ReadBarCode"] = [&] {
    EXPECT_TRUE(WaitUntil("the test to release the task", [&] { return release.load(); }));
    return 0;
  };
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    release = false;
    host.finished.clear();
    std::atomic<int> ready{0};
    int started[2] = {};
    auto start = [&](int i) {
      ++ready;
      while (ready.load() < 2) {
      }
      started[i] = i == 0 ? StartCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, Host(), 0)
                          : StartMechanicalCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr,
                                                       nullptr, Host());
    };
    std::thread first(start, 0);
    std::thread second(start, 1);
    first.join();
    second.join();
    EXPECT_EQ(started[0] + started[1], 1);
    release = true;
    EXPECT_TRUE(WaitUntil("the run to end", [] { return !CalibrationThreadRunning(); }));
    std::lock_guard<std::mutex> hold(host.lock);
    EXPECT_EQ(host.finished.size(), 1u);
  }
}

TEST_F(CalibrationRunTest, EveryFailureReachesTheHostAsACompositeCode) {
  struct Case {
    int task;      // what the failing task returns
    int reported;  // what the host gets; 0: a composite code other than the task's
  };
  const int cancelled = MapOrmTestErrorIDToOrmResult(120);
  // The patch limits' failure (calibration error 1111) as its composite code, not the
  // plain 1111 of a run stopped by a cancel.
  const int patches = MapOrmTestErrorIDToOrmResult(1111);
  const Case cases[] = {
      {cancelled, cancelled},
      {patches, patches},
      {-117, OrmResultKestrelNS::ErrorReturnCode2OrmResult(-117)},
      {-152, OrmResultKestrelNS::ErrorReturnCode2OrmResult(-152)},
      {0x4400, 0},
      {0xD40, 0},
      {2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.task);
    host.finished.clear();
    host.log.clear();
    factory.bodies["ReadBarCode"] = [&c] { return c.task; };
    const int reported = FullRun();
    EXPECT_TRUE(ormErrorNS::IsOrmResultCode(reported)) << std::hex << reported;
    if (c.reported != 0) {
      EXPECT_EQ(reported, c.reported);
    }
    EXPECT_TRUE(WaitUntil("the calibration thread to end", [] { return !CalibrationThreadRunning(); }));
  }
  EXPECT_EQ(LogLines("3 Result 2 (0x2) reported as").size(), 1u);
}

TEST_F(CalibrationRunTest, AFailedWriteBackSendsEverySettingAndIsReportedToTheHost) {
  factory.bodies["ReadBarCode"] = [] { return MapOrmTestErrorIDToOrmResult(530); };
  // The scanner refuses the paper-handling byte when it is written back.
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x3B && cdb[2] == 0x09) return qx::testing::Refused();
    return std::nullopt;
  });
  const std::size_t from = fake.Commands().size();
  EXPECT_EQ(FullRun(), MapOrmTestErrorIDToOrmResult(530));
  fake.SetHandler(nullptr);
  std::vector<std::string> writtenBack;
  for (const auto& c : SentFrom(from)) {
    for (const std::string& w : {WriteBufferCommand(0x08, 0, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01}),
                                 WriteBufferCommand(0x02, 0, {0x0A, 0x02}),
                                 WriteBufferCommand(0x0B, 0, {0x00, 0x00, 0x0B, 0xB8}), SendCommand(0x83, 0, {0x03})}) {
      if (c == w) writtenBack.push_back(c);
    }
  }
  EXPECT_EQ(writtenBack.size(), 4u);
  char line[96];
  std::snprintf(line, sizeof line, "3 Restore of user settings failed. 0x%08x",
                static_cast<unsigned>(MapOrmTestErrorIDToOrmResult(1035)));
  EXPECT_EQ(LogLines(line).size(), 1u);
}

TEST_F(CalibrationRunTest, ACancelBeforeTheRunIsDroppedAndTheNextRunRuns) {
  EXPECT_EQ(CancelZorvik(), 0);
  EXPECT_EQ(FullRun(), 0);
  EXPECT_EQ(factory.Made().size(), 5u);
}

TEST_F(CalibrationRunTest, AScannerThatStaysBusyEndsTheRecoveryAfterTwoMinutesWithNotReady) {
  fake.SetReadData(0x80, 0, StatusBlock(0x21));
  factory.bodies["ReadBarCode"] = [] { return 5; };
  const std::int64_t before = clock.NowMs();
  CCalibrationWorker worker(clock);
  worker.SetScannerHandle(kHandle);
  CCalibImpl::tCalibrationInfo info;
  info.m_iScannerHandle = kHandle;
  info.m_Callbacks = Host();
  EXPECT_EQ(CCalibImpl::RecoverAfterCancelOrError(worker, &info), MapOrmTestErrorIDToOrmResult(1012));
  const std::int64_t waited = clock.NowMs() - before;
  EXPECT_GE(waited, CCalibImpl::kStatusLimitMs);
  EXPECT_LT(waited, CCalibImpl::kStatusLimitMs + 1000);
  // Paced: one read per 100 ms.
  int reads = 0;
  for (const auto& c : SentFrom(0)) reads += c == ReadCommand(0x80, 0, 2) ? 1 : 0;
  EXPECT_NEAR(reads, CCalibImpl::kStatusLimitMs / CCalibImpl::kStatusPauseMs, 2);
}

// ---- Countdown ----

TEST_F(CalibrationRunTest, AProgressAnswerOf100EndsTheCountdownAfterOneCallWithZero) {
  host.progressAnswer = 100;
  factory.bodies["CalibrateBasic"] = [this] {
    // The task holds on until the countdown has ended.
    EXPECT_TRUE(WaitUntil("the countdown's two calls", [&] { return Progress().size() >= 2; }));
    clock.SleepMs(5000);
    return 0;
  };
  EXPECT_EQ(FullRun(), 0);
  EXPECT_EQ(Progress().size(), 2u);
  EXPECT_EQ(Progress().back(), 0);
}

TEST_F(CalibrationRunTest, AnOverrunningTaskHoldsTheCountdownAtTheLaterTasksSeconds) {
  // Family 28 without clear flash: basic (667 s) is followed by 25 + 12 seconds.
  factory.bodies["CalibrateBasic"] = [this] {
    // The task's time passes as it waits: each second of the countdown then ends at its
    // first sleep. On its own the countdown sleeps its 630 seconds in 63,000 steps of the
    // test's clock, each giving the processor away, which on cores shared with other busy
    // work took longer than the wait.
    EXPECT_TRUE(WaitUntil("the countdown to reach the floor", [&] {
      clock.Advance(1000);
      const auto p = Progress();
      return !p.empty() && p.back() == 37;
    }));
    // Well past the task's 667 seconds, the value stays at the floor.
    for (int i = 0; i < 50; ++i) clock.SleepMs(1000);
    return 0;
  };
  EXPECT_EQ(FullRun(), 0);
  const auto p = Progress();
  const auto floor = std::find(p.begin(), p.end(), 37);
  ASSERT_NE(floor, p.end());
  // After the floor the next value is below it only once the next task set the plan.
  EXPECT_EQ(std::count(p.begin(), p.end(), 37), 1);
  for (auto it = p.begin(); it != floor; ++it) EXPECT_GT(*it, 37);
}

// ---- Clean-up ----

TEST_F(CalibrationRunTest, CleanUpRemovesWorkingFilesButNoLinkNorWhatALinkPointsAt) {
  const std::string outside = (dir.Path() / "outside").string();
  fs::create_directories(outside);
  std::ofstream(outside + "/keep.ovk") << "x";
  std::ofstream(outside + "/keep.tif") << "x";
  std::ofstream(trace + "/a.ovk") << "x";
  std::ofstream(trace + "/b.log") << "x";
  fs::create_directories(trace + "/ColorCalibration");
  std::ofstream(trace + "/ColorCalibration/scan.tif") << "x";
  ASSERT_EQ(::symlink((outside + "/keep.ovk").c_str(), (trace + "/link.ovk").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (trace + "/ColorCalibration/sub.d").c_str()), 0);

  RemoveRunWorkingFiles(trace + "/");
  EXPECT_FALSE(fs::exists(trace + "/a.ovk"));
  EXPECT_TRUE(fs::exists(trace + "/b.log"));
  EXPECT_TRUE(fs::is_symlink(trace + "/link.ovk"));
  EXPECT_FALSE(fs::exists(trace + "/ColorCalibration/scan.tif"));
  // The folder still holds the link, so it stays; the link's target is untouched.
  EXPECT_TRUE(fs::is_symlink(trace + "/ColorCalibration/sub.d"));
  EXPECT_TRUE(fs::exists(outside + "/keep.ovk"));
  EXPECT_TRUE(fs::exists(outside + "/keep.tif"));

  // A result folder whose "ColorCalibration" is a link: nothing behind it is removed.
  fs::remove_all(trace + "/ColorCalibration");
  ASSERT_EQ(::symlink(outside.c_str(), (trace + "/ColorCalibration").c_str()), 0);
  RemoveRunWorkingFiles(trace + "/");
  EXPECT_TRUE(fs::exists(outside + "/keep.tif"));
  EXPECT_TRUE(fs::is_symlink(trace + "/ColorCalibration"));
  // An empty folder name removes nothing (never the root's files).
  RemoveRunWorkingFiles("");
}

TEST_F(CalibrationRunTest, InAFolderOthersCanWriteToOnlyOurOwnWorkingFilesAreRemoved) {
  // Both the result folder and its "ColorCalibration" are open to everyone (no sticky
  // bit); a file that others may write is not one the run can call its own.
  fs::create_directories(trace + "/ColorCalibration");
  for (const std::string& folder : {trace, trace + "/ColorCalibration"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::ofstream(folder + "/ours.ovk") << "x";
    std::ofstream(folder + "/theirs.ovk") << "x";
    ASSERT_EQ(::chmod((folder + "/ours.ovk").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((folder + "/theirs.ovk").c_str(), 0666), 0);
  }
  RemoveRunWorkingFiles(trace + "/");
  for (const std::string& folder : {trace, trace + "/ColorCalibration"}) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(fs::exists(folder + "/ours.ovk"));
    EXPECT_TRUE(fs::exists(folder + "/theirs.ovk"));
  }
}

TEST_F(CalibrationRunTest, OnlyAFullRunWithoutVerboseRemovesItsWorkingFiles) {
  struct Case {
    bool verbose, mechanical, removed;
  };
  const Case cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.verbose << c.mechanical);
    std::ofstream(trace + "/a.ovk") << "x";
    fs::create_directories(trace + "/ColorCalibration");
    std::ofstream(trace + "/ColorCalibration/scan.tif") << "x";
    host.finished.clear();
    const tCallbacks callbacks = Host(true, c.verbose);
    if (c.mechanical) {
      MechanicalCalibration(kHandle, &HostProgress, &HostFinished, "", callbacks);
    } else {
      Calibration(kHandle, &HostProgress, &HostFinished, "", callbacks);
    }
    EXPECT_EQ(Finished(), 0);
    EXPECT_EQ(fs::exists(trace + "/a.ovk"), !c.removed);
    EXPECT_EQ(fs::exists(trace + "/ColorCalibration"), !c.removed);
  }
}

// ---- Entry points ----

TEST_F(CalibrationRunTest, AStartDuringARunIsRefusedAndAcceptedOnceItEnded) {
  std::atomic<bool> release{false};
  factory.bodies["ReadBarCode"] = [&] {
    EXPECT_TRUE(WaitUntil("the test to release the task", [&] { return release.load(); }));
    return 0;
  };
  ASSERT_EQ(StartCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, Host(), 0), 1);
  EXPECT_EQ(StartCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, Host(), 0), 0);
  EXPECT_EQ(StartMechanicalCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, Host()), 0);
  EXPECT_EQ(StartFendrix(kHandle, &HostProgress, &HostFinished, 0, Host()), 0);
  release = true;
  EXPECT_EQ(Finished(), 0);
  factory.bodies.clear();
  EXPECT_TRUE(WaitUntil("a start after the run to be accepted", [&] {
    return StartCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, Host(), 0) == 1;
  }));
  EXPECT_TRUE(WaitUntil("the second run's completion", [&] {
    std::lock_guard<std::mutex> hold(host.lock);
    return host.finished.size() == 2;
  }));
}

TEST_F(CalibrationRunTest, ASetupPathArrivesCutAt4095Characters) {
  const std::string path(5000, 'p');
  Calibration(kHandle, &HostProgress, &HostFinished, path.c_str(), Host());
  EXPECT_EQ(Finished(), 0);
  const auto& record = CalibrationEntryPointRecord(eCalibrationEntryPoint::kCalibration);
  EXPECT_EQ(std::string(record.m_szPath), path.substr(0, 4095));
  // The synchronous run never takes the host's three callbacks.
  EXPECT_EQ(record.m_fpClearFlash, nullptr);
  EXPECT_EQ(record.m_fpRestoreCalibration, nullptr);
}

TEST_F(CalibrationRunTest, CallsWithoutWhatARunNeedsAreRefusedWithoutACallback) {
  tCallbacks noTrace = Host();
  noTrace.psTraceFolderPath = "";
  tCallbacks noTemp = Host();
  noTemp.psTmpFolderPath = nullptr;
  EXPECT_EQ(StartCalibration(kHandle, nullptr, &HostFinished, nullptr, nullptr, nullptr, Host(), 0), 0);
  EXPECT_EQ(StartCalibration(kHandle, &HostProgress, nullptr, nullptr, nullptr, nullptr, Host(), 0), 0);
  EXPECT_EQ(StartMechanicalCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, noTrace), 0);
  EXPECT_EQ(StartFendrix(kHandle, &HostProgress, &HostFinished, 0, noTemp), 0);
  Calibration(kHandle, &HostProgress, &HostFinished, "", noTrace);
  Fendrix(kHandle, &HostProgress, nullptr, 0, Host());
  std::lock_guard<std::mutex> hold(host.lock);
  EXPECT_TRUE(host.finished.empty());
  EXPECT_TRUE(host.progress.empty());
  EXPECT_TRUE(factory.made.empty());
}

TEST_F(CalibrationRunTest, ARecordWithoutCreateThreadCallbackKeepsTheInstalledOne) {
  tCallbacks noThreads = Host();
  noThreads.fpCreateThread = nullptr;
  CPortThread::SetCallBacks(nullptr);
  EXPECT_EQ(StartCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, noThreads, 0), 0);
  EXPECT_TRUE(factory.Made().empty());
  // Installed by one call, kept through a call without one.
  EXPECT_EQ(StartFendrix(kHandle, nullptr, nullptr, 0, Host()), 0);
  EXPECT_EQ(StartCalibration(kHandle, &HostProgress, &HostFinished, nullptr, nullptr, nullptr, noThreads, 0), 1);
  EXPECT_EQ(Finished(), 0);
}

// ---- The dump ----

TEST_F(CalibrationRunTest, TheDumpReportsOnlyAFailureAndLogsItUnlessQuiet) {
  struct Case {
    std::function<int()> body;
    int quiet;
    int reported;  // 0: no completion call
    bool logged;
  };
  const int failed = MapOrmTestErrorIDToOrmResult(926);
  const Case cases[] = {
      {[] { return 0; }, 0, 0, false},
      {[failed] { return failed; }, 0, failed, true},
      {[failed] { return failed; }, 1, failed, false},
      {[]() -> int { throw std::runtime_error("dump"); }, 0, static_cast<int>(0x8437006Fu), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reported << " quiet " << c.quiet);
    host.finished.clear();
    host.log.clear();
    factory.bodies["Fendrix"] = c.body;
    Fendrix(kHandle, &HostProgress, &HostFinished, c.quiet, Host());
    std::lock_guard<std::mutex> hold(host.lock);
    EXPECT_EQ(host.finished, c.reported != 0 ? std::vector<int>{c.reported} : std::vector<int>{});
    char failed[64];
    std::snprintf(failed, sizeof failed, "3 task failed 0x%08x; continue", static_cast<unsigned>(c.reported));
    const bool logged = std::find(host.log.begin(), host.log.end(), failed) != host.log.end();
    EXPECT_EQ(logged, c.logged);
    EXPECT_NE(std::find(host.log.begin(), host.log.end(), "1 Fendrix expects 111 remain 111s"), host.log.end());
  }
}

TEST_F(CalibrationRunTest, TheDumpsTaskStartsFromItsPlanWhateverTheSetUpTook) {
  // The host's log line before the dump stands in for a set-up that took 71 s.
  host.onLog = [](const std::string& line) {
    if (line == "1 Fendrix expects 111 remain 111s") {
      CCalibImpl::m_Remaining = 40;
      CCalibImpl::m_RemainLow = 40;
    }
  };
  int remaining = 0, low = 0;
  // The countdown steps once before each progress call: held in its first call until the
  // task has read the plan, it has taken at most a second of it, however fast it runs
  // beside this thread.
  std::atomic<bool> read{false};
  host.onProgress = [&read](int) {
    EXPECT_TRUE(qx::testing::WaitUntil("the dump task to read its plan", [&read] { return read.load(); }));
  };
  factory.bodies["Fendrix"] = [&] {
    remaining = CCalibImpl::m_Remaining.load();
    low = CCalibImpl::m_RemainLow.load();
    read = true;
    return 0;
  };
  Fendrix(kHandle, &HostProgress, &HostFinished, 0, Host());
  host.onProgress = nullptr;
  // Not what the set-up left: the task's own plan, less at most the second the countdown took.
  EXPECT_GE(remaining, 110);
  EXPECT_LE(remaining, 111);
  EXPECT_EQ(low, 1);
}

}  // namespace
