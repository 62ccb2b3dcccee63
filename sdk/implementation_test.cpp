/*
 * Tests the session through its host calls, checking results, state and the text of the log file.
 * SessionFixture builds a session with a fake front end whose scan and calibration wait at a gate,
 * so a test can look at a running operation before it ends with a code the test chose. One table
 * sets calls against states; the other tests follow logging, failures, cancels and worker starts.
 * A test that waits for a gated operation to end must open the gate first.
 */
#include "sdk/implementation.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/result_codes.h"
#include "sdk/setup.h"
#include "testing/fake_session_scanner.h"
#include "testing/fake_clock.h"
#include "testing/fake_velmora_scanner.h"
#include "testing/sdk_session.h"
#include "testing/temp_dir.h"

namespace QxSdkImplementation {
namespace {

using qx::testing::FakeSessionScanner;
using qx::testing::FakeSessionScannerState;
using qx::testing::Gate;
using qx::testing::SdkOpenOptions;
using qx::testing::SdkSelectOptions;
using qx::testing::TempDir;
using qx::testing::WaitForWorkerEnd;

// The message texts of a log, without the time and level.
std::vector<std::string> Messages(const std::string& text, const char* level = nullptr) {
  // The level takes five characters from column 24 and the message starts at column 30. A filter
  // must have five characters too, such as ERROR or FATAL: compare also weighs the length, so a
  // four-letter filter would match no line.
  std::vector<std::string> messages;
  for (const std::string& line : qx::testing::TextLines(text)) {
    if (level == nullptr || line.compare(24, 5, level) == 0) messages.push_back(line.substr(30));
  }
  return messages;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For 4004 the result is 0x843d0fa4: the low half 0x0fa4 is 4004 and the byte 0x3d above it is 61,
// which the log prints as 61-4004.
int TaskCode(int code) { return ormErrorNS::MakeOrmResult(2, ormErrorNS::eFacilityTaskEngine, code); }

// A session over the fake front end whose operations wait at a gate and then answer a
// scripted code.
struct SessionFixture {
  TempDir dir;
  std::shared_ptr<FakeSessionScannerState> scanner = std::make_shared<FakeSessionScannerState>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // The hooks read this after the gate opens, so a test may still set the code once the operation
  // has started.
  std::shared_ptr<int> operationCode = std::make_shared<int>(0);
  std::vector<tCallbacks> installed;
  Hooks hooks;
  std::unique_ptr<Implementation> session;

  SessionFixture() {
    hooks = DefaultHooks();
    hooks.createScanner = FakeSessionScanner::Factory(scanner);
    // No probe of the machine's own USB bus.
    hooks.usbScannerAttached = [] { return false; };
    hooks.installCallbacks = [this](tCallbacks callbacks) {
      installed.push_back(callbacks);
      return 0;
    };
    auto gate_ = gate;
    auto code = operationCode;
    hooks.scan = [gate_, code](QxSdk::ScanOptions const&, Setup&, GuardedState&) {
      gate_->Wait();
      return *code;
    };
    hooks.calibrate = [gate_, code](QxSdk::CalibrateOptions const&, Setup&, GuardedState&) {
      gate_->Wait();
      return *code;
    };
    session = std::make_unique<Implementation>(hooks);
  }
  // The session's destructor joins the worker, which may still be waiting at the gate; without
  // opening it first the reset would hang.
  ~SessionFixture() {
    gate->Open();
    session.reset();
  }

  QxSdk::Result Open(int level = QxSdk::LogAll) { return session->Open(SdkOpenOptions(level, dir.Path().string())); }
  QxSdk::Result Select(const std::string& id = "USB") { return session->Select(SdkSelectOptions(id)); }
  std::string Log() const { return TempDir::Read(dir.File("qx_sdk.log")); }

  // Brings the session into a state.
  void Enter(Operation state) {
    if (state == eNotOpen) return;
    ASSERT_EQ(Open(), QxSdk::Ok);
    if (state == eOpen) return;
    ASSERT_EQ(Select(), QxSdk::Ok);
    if (state == eCalibrating) {
      ASSERT_EQ(session->CalibrateAsync(QxSdk::CalibrateOptions{2}), QxSdk::Ok);
    }
    if (state == eScanning) {
      ASSERT_EQ(session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::Ok);
    }
  }
};

// The values index the results and after columns of the state table, so the order here must match
// both.
enum Call { kLibraryInfo, kScannerList, kOpen, kSelect, kClose, kScannerInfo, kCalibrate, kScan, kProgress, kCancel };

QxSdk::Result Make(SessionFixture& f, Call call, int& progress) {
  QxSdk::LibraryInfo info{};
  QxSdk::ScannerList list{};
  QxSdk::ScannerInfo scannerInfo{};
  QxSdk::Result result = QxSdk::InternalError;
  switch (call) {
    case kLibraryInfo:
      result = f.session->GetLibraryInfo(info);
      EXPECT_EQ(info.version, 1u);
      EXPECT_EQ(info.build, 95247u);
      return result;
    case kScannerList: return f.session->GetScannerList(list);
    case kOpen: return f.Open();
    case kSelect: return f.Select();
    case kClose: return f.session->Close();
    case kScannerInfo: return f.session->GetScannerInfo(scannerInfo);
    case kCalibrate: return f.session->CalibrateAsync(QxSdk::CalibrateOptions{1});
    case kScan: return f.session->ScanAsync(QxSdk::ScanOptions{});
    case kProgress: return f.session->GetProgress(progress);
    case kCancel: return f.session->Cancel();
  }
  return result;
}

// GetProgress works before Open but is refused between Open and Select, and Close is refused both
// there and while an operation runs. A refused call must leave the state as it was.
TEST(SessionStateTest, EveryCallInEveryStateGivesItsResult) {
  constexpr QxSdk::Result O = QxSdk::Ok;
  constexpr QxSdk::Result R = QxSdk::InvalidState;
  struct Case {
    Operation state;
    // Results of: library info, scanner list, open, select, close, scanner info,
    // calibrate, scan, progress, cancel.
    std::vector<QxSdk::Result> results;
    Operation after[10];
  };
  const std::vector<Case> cases = {
      {eNotOpen, {O, O, O, R, R, R, R, R, O, R},
       {eNotOpen, eNotOpen, eOpen, eNotOpen, eNotOpen, eNotOpen, eNotOpen, eNotOpen, eNotOpen, eNotOpen}},
      {eOpen, {O, O, R, O, R, R, R, R, R, R}, {eOpen, eOpen, eOpen, eIdle, eOpen, eOpen, eOpen, eOpen, eOpen, eOpen}},
      {eIdle, {O, O, R, R, O, O, O, O, O, R},
       {eIdle, eIdle, eIdle, eIdle, eNotOpen, eIdle, eCalibrating, eScanning, eIdle, eIdle}},
      {eCalibrating, {O, O, R, R, R, R, R, R, O, O},
       {eCalibrating, eCalibrating, eCalibrating, eCalibrating, eCalibrating, eCalibrating, eCalibrating,
        eCalibrating, eCalibrating, eCalibrating}},
      {eScanning, {O, O, R, R, R, R, R, R, O, O},
       {eScanning, eScanning, eScanning, eScanning, eScanning, eScanning, eScanning, eScanning, eScanning,
        eScanning}},
  };
  // Each of the 50 pairs gets a fresh session, so no call affects the next. The gate stays closed,
  // so a started operation is still running when the state is read.
  for (const Case& c : cases) {
    for (int call = kLibraryInfo; call <= kCancel; ++call) {
      SCOPED_TRACE("state " + std::to_string(c.state) + ", call " + std::to_string(call));
      SessionFixture f;
      f.Enter(c.state);
      int progress = -1;
      EXPECT_EQ(Make(f, static_cast<Call>(call), progress), c.results[call]);
      EXPECT_EQ(f.session->GetState().m_Operation, c.after[call]);
      if (call == kProgress) {
        // Select ends by setting 100. Before Open the state word is zero, after Open GetProgress
        // writes 0 itself, and the fake operations report no progress, so the 0 of their start
        // remains. The initial -1 shows that the call wrote a value.
        EXPECT_EQ(progress, c.state == eIdle ? 100 : 0);
      }
    }
  }
}

TEST(SessionStateTest, OpenSelectCloseOpenStartsAFreshLogOfWellFormedLines) {
  SessionFixture f;
  f.scanner->attached = {"a", "b"};
  ASSERT_EQ(f.Open(QxSdk::LogInfo), QxSdk::Ok);
  ASSERT_EQ(f.Select(), QxSdk::Ok);
  const std::vector<std::string> first = Messages(f.Log());
  EXPECT_TRUE(Contains(first, "--- Open: Log created"));
  EXPECT_TRUE(Contains(first, "--- Open: SDK Version 1 (Build 95247)"));
  EXPECT_TRUE(Contains(first, "--- Select - Enter"));
  EXPECT_TRUE(Contains(first, "SelectOperation::Run - Found scanners: a, b"));
  EXPECT_TRUE(Contains(first, "--- Select - Exit (0)"));
  ASSERT_EQ(f.session->Close(), QxSdk::Ok);
  EXPECT_FALSE(Contains(Messages(f.Log()), "--- Close - Exit (0)")) << "the log is gone before Close ends";

  ASSERT_EQ(f.Open(QxSdk::LogInfo), QxSdk::Ok);
  const std::string text = f.Log();
  // Nothing of the first session is left in the file. An Enter line is absent because no log
  // exists yet when Open begins.
  EXPECT_EQ(Messages(text), (std::vector<std::string>{"--- Open: Log created", "--- Open: SDK Version 1 (Build 95247)",
                                                      "--- Open - Exit (0)"}));
  for (const std::string& l : qx::testing::TextLines(text)) EXPECT_TRUE(qx::testing::HasSessionLogHeader(l)) << l;
  // The second session has a new setup: nothing of the first survives.
  ASSERT_EQ(f.scanner->initializeCalls, 1);
  // Open alone does not initialise the front end, so the count moves from 1 to 2 only with this
  // Select.
  ASSERT_EQ(f.Select(), QxSdk::Ok);
  EXPECT_EQ(f.scanner->initializeCalls, 2);
}

TEST(SessionStateTest, LevelZeroWritesNoFileAndLevelTwoOnlyErrors) {
  {
    SessionFixture f;
    ASSERT_EQ(f.Open(QxSdk::LogOff), QxSdk::Ok);
    ASSERT_EQ(f.Select(), QxSdk::Ok);
    EXPECT_TRUE(f.dir.Names().empty());
  }
  SessionFixture f;
  ASSERT_EQ(f.Open(QxSdk::LogError), QxSdk::Ok);
  // Refused with result 7, so Frame writes the exit line as an error. The Enter lines and the
  // successful Select log at info level, which this session leaves out.
  EXPECT_EQ(f.session->Cancel(), QxSdk::InvalidState);
  ASSERT_EQ(f.Select(), QxSdk::Ok);
  EXPECT_EQ(Messages(f.Log()), std::vector<std::string>{"--- Cancel - Exit (7)"});
  EXPECT_EQ(Messages(f.Log(), "ERROR").size(), 1u);
}

TEST(SessionStateTest, AnExceptionInACallGivesInternalErrorAndAFatalLine) {
  SessionFixture f;
  f.scanner->initializeThrows = "front end failed";
  ASSERT_EQ(f.Open(QxSdk::LogInfo), QxSdk::Ok);
  EXPECT_EQ(f.Select(), QxSdk::InternalError);
  // The exception leaves Select before it sets eIdle, and Frame does not touch the state.
  EXPECT_EQ(f.session->GetState().m_Operation, eOpen);
  const std::vector<std::string> fatal = Messages(f.Log(), "FATAL");
  EXPECT_EQ(fatal, std::vector<std::string>{"--- Select - std::exception: front end failed"});
  EXPECT_FALSE(Contains(Messages(f.Log()), "--- Select - Exit (15)"));
  // The session goes on: a later Select that works selects the scanner.
  f.scanner->initializeThrows.clear();
  EXPECT_EQ(f.Select(), QxSdk::Ok);
}

TEST(SessionStateTest, AnOpenThatCannotCreateTheLogFailsAndALaterOpenWorks) {
  SessionFixture f;
  int progress = -1;
  // The parent folders do not exist, so the log file cannot be created and Open returns before it
  // changes the state.
  EXPECT_EQ(f.session->Open(SdkOpenOptions(QxSdk::LogAll, f.dir.File("no/such/folder"))), QxSdk::InvalidArgument);
  EXPECT_EQ(f.session->GetState().m_Operation, eNotOpen);
  EXPECT_EQ(f.session->GetProgress(progress), QxSdk::Ok);
  EXPECT_EQ(progress, 0);
  // Replaces the setup left by the failed call; the Open after it is refused because the session
  // is now open.
  EXPECT_EQ(f.Open(), QxSdk::Ok);
  EXPECT_EQ(f.Open(), QxSdk::InvalidState);
}

TEST(SessionWorkerTest, AFailedScanReportsItsResultUntilTheNextOperation) {
  SessionFixture f;
  f.Enter(eIdle);
  *f.operationCode = TaskCode(4004);  // "Invalid dpi."
  // Opened in advance, as this test needs only the end of each operation; the calibration below
  // passes the same open gate.
  f.gate->Open();
  ASSERT_EQ(f.session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::Ok);
  int progress = -1;
  EXPECT_EQ(WaitForWorkerEnd(*f.session, progress), QxSdk::InvalidArgument);
  EXPECT_EQ(progress, 100);
  // Reading the result does not clear it; the start of the calibration below does.
  EXPECT_EQ(f.session->GetProgress(progress), QxSdk::InvalidArgument);
  const std::vector<std::string> errors = Messages(f.Log(), "ERROR");
  EXPECT_TRUE(Contains(errors, "61-4004 (0x843d0fa4) --> 6"));
  EXPECT_TRUE(Contains(errors, "--- ScanWorker - Exit (6)"));
  *f.operationCode = 0;
  ASSERT_EQ(f.session->CalibrateAsync(QxSdk::CalibrateOptions{2}), QxSdk::Ok);
  EXPECT_EQ(WaitForWorkerEnd(*f.session, progress), QxSdk::Ok);
  EXPECT_EQ(f.session->Close(), QxSdk::Ok);
}

// StopOperation puts the cancel flag before the reported code, so a success, a task engine code
// and a code of another facility end alike.
TEST(SessionWorkerTest, CancelEndsAScanOrACalibrationAsCancelledWhateverItReported) {
  for (Operation op : {eScanning, eCalibrating}) {
    // "No sheet in scanner." of the calibration layer, an invalid path of the task engine.
    for (int code : {0, TaskCode(4011), ormErrorNS::MakeOrmResult(0, 55, 849)}) {
      SCOPED_TRACE(testing::Message() << op << " " << code);
      SessionFixture f;
      f.Enter(op);
      *f.operationCode = code;
      EXPECT_EQ(f.session->Cancel(), QxSdk::Ok);
      EXPECT_TRUE(f.session->GetState().m_bCancel);
      // Comes after the code and the cancel are set, so the operation is still running when Cancel
      // arrives. The second Cancel below finds the session idle and is refused.
      f.gate->Open();
      int progress = -1;
      EXPECT_EQ(WaitForWorkerEnd(*f.session, progress), QxSdk::Cancelled);
      EXPECT_EQ(progress, 100);
      EXPECT_EQ(f.session->Cancel(), QxSdk::InvalidState);
    }
  }
}

// StartWorker resets the state before the thread starts. If the worker reset it again on its own
// thread, this cancel would be wiped out and the scan would end with Ok.
TEST(SessionWorkerTest, ACancelBeforeTheWorkerRunsIsNotLost) {
  SessionFixture f;
  f.Enter(eIdle);
  // The operation itself need not wait here; the second gate holds back only the thread's body.
  f.gate->Open();
  // The worker thread starts only after the host's Cancel has come.
  auto started = std::make_shared<Gate>();
  f.hooks.startThread = [started](std::function<void()> body) {
    return std::thread([started, body = std::move(body)] {
      started->Wait();
      body();
    });
  };
  f.session->SetHooks(f.hooks);
  ASSERT_EQ(f.session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::Ok);
  ASSERT_EQ(f.session->Cancel(), QxSdk::Ok);
  started->Open();
  int progress = -1;
  EXPECT_EQ(WaitForWorkerEnd(*f.session, progress), QxSdk::Cancelled);
}

TEST(SessionWorkerTest, AWorkerThatCannotStartLeavesTheSessionIdleWithInternalError) {
  SessionFixture f;
  f.Enter(eIdle);
  f.gate->Open();
  Hooks failing = f.hooks;
  // Stands in for std::thread, whose constructor throws std::system_error when no thread can be
  // started.
  failing.startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  f.session->SetHooks(failing);
  EXPECT_EQ(f.session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::InternalError);
  int progress = -1;
  EXPECT_EQ(f.session->GetProgress(progress), QxSdk::InternalError);
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(f.session->GetState().m_Operation, eIdle);
  // This line comes from StartWorker; Frame logs the exit of the failed ScanAsync at level ERROR,
  // so it is not counted.
  EXPECT_EQ(Messages(f.Log(), "FATAL").size(), 1u);
  f.session->SetHooks(f.hooks);
  ASSERT_EQ(f.session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::Ok);
  EXPECT_EQ(WaitForWorkerEnd(*f.session, progress), QxSdk::Ok);
}

// ScanAsync itself answers Ok, so the host learns of the failure through GetProgress. The handler
// in Worker has to catch it, as Frame guards only the host's thread.
TEST(SessionWorkerTest, AnExceptionInTheOperationEndsItWithInternalError) {
  SessionFixture f;
  f.Enter(eIdle);
  f.hooks.scan = [](QxSdk::ScanOptions const&, QxSdkImplementation::Setup&, GuardedState&) -> int {
    throw std::bad_alloc();
  };
  f.session->SetHooks(f.hooks);
  ASSERT_EQ(f.session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::Ok);
  int progress = -1;
  EXPECT_EQ(WaitForWorkerEnd(*f.session, progress), QxSdk::InternalError);
  EXPECT_EQ(Messages(f.Log(), "FATAL"), std::vector<std::string>{"--- ScanWorker - std::exception: std::bad_alloc"});
}

TEST(SessionWorkerTest, TheLibrarysOwnScanIsNotAvailableAndAnEmptyBusListsNothing) {
  qx::testing::FakeClock clock;
  qx::testing::FakeVelmoraScanner bus(clock);
  bus.SetDevices({});
  // Declared before the fixture, so the fake bus is destroyed after the session that may use it.
  qx::testing::ScopedVelmoraUsbPlatform platform(bus, clock);
  SessionFixture f;
  // Keeps the library's own scan and USB probe; the front end and the callback installation are
  // still fakes. The fixture's gate plays no part here.
  Hooks own = DefaultHooks();
  own.createScanner = f.hooks.createScanner;
  own.installCallbacks = f.hooks.installCallbacks;
  f.session->SetHooks(own);
  f.Enter(eIdle);
  // The fake front end has no line source: the scan finds no scanner to drive.
  ASSERT_EQ(f.session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::Ok);
  int progress = -1;
  EXPECT_EQ(WaitForWorkerEnd(*f.session, progress), QxSdk::NoScanner);
  QxSdk::ScannerList list;
  // Filled with x first, so the zeros found below in the first and the sixteenth entry must come
  // from GetScannerList clearing the list.
  std::memset(&list, 'x', sizeof list);
  EXPECT_EQ(f.session->GetScannerList(list), QxSdk::Ok);
  EXPECT_EQ(list.scanners[0].name[0], '\0');
  EXPECT_EQ(list.scanners[15].id[15], '\0');
}

}  // namespace
}  // namespace QxSdkImplementation
