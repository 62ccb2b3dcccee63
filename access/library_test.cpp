// The scanner table and the library's life cycle: handle search, table reset and clear,
// open counts, the host's callbacks and the access-library log, the identification
// phrases.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/library.h"
#include "access/models/models.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "access/trace.h"
#include "access/transport/linux_scanner.h"
#include "runtime/port_thread.h"
#include "testing/bounded_wait.h"
#include "testing/flat_interface.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::FakeEngine;
using qx::testing::FlatInterfaceTest;
using qx::testing::Value;

using TableTest = FlatInterfaceTest;
using LifeCycleTest = FlatInterfaceTest;

// Each case starts from a table reset, so the marks of the case before do not count. With 1, 2 and
// 4 taken the search has to answer 3, the lowest gap, and not 5, the handle after the highest one
// taken.
TEST_F(TableTest, HandleSearchTakesTheFirstFreeHandleFrom1To98) {
  struct Case {
    const char* name;
    std::vector<int> taken;
    int expected;
  };
  std::vector<int> all;
  for (int h = 1; h <= 98; ++h) all.push_back(h);
  const std::vector<Case> cases = {
      {"all free", {}, 1},
      {"0 never counts", {0}, 1},
      {"1 to 5 taken", {1, 2, 3, 4, 5}, 6},
      {"a gap", {1, 2, 4}, 3},
      {"1 to 98 taken, 0 and 99 free", all, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitConnectedScannerInfo();
    // The last case needs 99 to be truly free: -1 then shows that the search ends at 98 and does
    // not fall back on 99 or on 0.
    g_ScannerInfo[99].bIsSoftwareScanner = 0;
    for (int h : c.taken) g_ScannerInfo[h].bIsSoftwareScanner = 1;
    EXPECT_EQ(FindFirstAvailableHScanner(), c.expected);
  }
}

TEST_F(TableTest, FixedAnswers) {
  EXPECT_EQ(DumpGlobalTable(), 1);
  EXPECT_EQ(ConvertLocal2GlobalScannerHandle(7), 7);
  EXPECT_EQ(GetReservationKey(), nullptr);
  EXPECT_EQ(scanApplicationAccountInfo(1, nullptr), 0);
  EXPECT_EQ(logApplicationAccountInfo(1, nullptr), 0);
  // Reserving and releasing the library succeed whether it is open or not.
  EXPECT_EQ(scanReserveLib(), 1);
  EXPECT_EQ(scanReleaseLib(), 1);
  // The same pair is asked once more with an open library, as the answers may not depend on that
  // state.
  OpenLibraryAndScanner();
  EXPECT_EQ(scanReserveLib(), 1);
  EXPECT_EQ(scanReleaseLib(), 1);
}

// The record is first filled with values that differ from the reset ones, so the checks of those
// fields pass only if the reset wrote them. The reset merely forgets pointers; releasing what they
// point to is the work of ClearConnectedScannerInfo.
TEST_F(TableTest, ResetGivesEveryRecordItsOpenValuesAndDeletesNothing) {
  tScannerEntry& record = g_ScannerInfo[5];
  record.bIsSoftwareScanner = 1;
  record.pCorvane = FakeEngine(5);
  record.iReportedErrors[1] = 5004;
  record.bLastBufferRead = 0;
  record.iSimulatedModel = 13;
  record.fpRecordingDone = [](int, int) {};
  g_ScannerInfo[99].iSpecialFlashVersion = 77;

  InitConnectedScannerInfo();

  EXPECT_EQ(Value(record.bIsSoftwareScanner), 0);
  EXPECT_EQ(Value(record.pCorvane), nullptr);
  for (const auto& time : record.szLastCalibrationTime) {
    // The cast matters where plain char is signed: the byte 0xFF would then read as -1 and never
    // equal 255.
    for (char c : time) EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
  }
  for (int i = 0; i < kReportedErrors; ++i) EXPECT_EQ(Value(record.iReportedErrors[i]), -1);
  EXPECT_EQ(Value(record.iSpecialFlashVersion), -1);
  EXPECT_EQ(Value(record.iSpecialFlashInterface), -1);
  EXPECT_EQ(Value(record.bLastBufferRead), 1);
  EXPECT_EQ(Value(record.iReportedResolutionX), -1);
  EXPECT_EQ(Value(record.iReportedResolutionY), -1);
  EXPECT_EQ(Value(record.bReportedBinning), 255);
  // Kept: the recording-done callback and the simulated model. Handle 99 is reset too.
  EXPECT_NE(Value(record.fpRecordingDone), nullptr);
  EXPECT_EQ(Value(record.iSimulatedModel), 13);
  EXPECT_EQ(Value(g_ScannerInfo[99].iSpecialFlashVersion), -1);
  // The engine pointer was dropped without a stop or delete, so a caller that still owns an engine
  // must release it before the reset.
  EXPECT_TRUE(processing.CallsOf("StopAndDeleteEngine").empty());
  // The reset keeps these two fields and the table is global, so the test puts them back itself.
  record.fpRecordingDone = nullptr;
  record.iSimulatedModel = 0;
  g_ScannerInfo[99].iSpecialFlashVersion = 0;
}

// Records 1 and 33 have separate engines but one configuration, which may be deleted just once.
// Record 40 has a configuration and no engine: it must be released too, yet adds no engine call,
// which is why two calls are expected for three records.
TEST_F(TableTest, ClearReleasesEachEngineAndConfigurationOnceDuplicatesFirst) {
  CConfMgr* shared = CreateConfMgrForFamily(1);
  ASSERT_NE(shared, nullptr);
  g_ScannerInfo[1].pCorvane = FakeEngine(1);
  g_ScannerInfo[1].pConfMgr = shared;
  g_ScannerInfo[33].pCorvane = FakeEngine(33);  // the duplicate's own engine
  g_ScannerInfo[33].pConfMgr = shared;          // shares the configuration
  g_ScannerInfo[40].pConfMgr = CreateConfMgrForFamily(1);

  ClearConnectedScannerInfo();  // a double delete or a leak fails under ASan

  const auto calls = processing.CallsOf("StopAndDeleteEngine");
  ASSERT_EQ(calls.size(), 2u);
  char duplicate[64];
  // The recorded calls name the engine by its address, so the expected text is built with the same
  // %p format.
  std::snprintf(duplicate, sizeof duplicate, "StopAndDeleteEngine(%p)", static_cast<void*>(FakeEngine(33)));
  EXPECT_EQ(calls[0], duplicate);
  EXPECT_EQ(Value(g_ScannerInfo[33].pConfMgr), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[1].pCorvane), nullptr);
  // The caches are released once for the whole clear, not once for each record.
  EXPECT_EQ(processing.CallsOf("ReleaseSpecialFlashCaches").size(), 1u);
}

namespace {
// Holds the retriever's thread inside its body until the test sets it; atomic because two threads
// use it.
std::atomic<bool> g_retrieverGo{false};
void BlockingRetriever(void* /*argument*/) {
  // Bounded, so a failing test cannot leave this thread spinning.
  (void)qx::testing::WaitUntil("the test's go", [] { return g_retrieverGo.load(); });
}
}  // namespace

TEST_F(TableTest, ClearLeavesARetrieverThatStillRunsAlive) {
  // Gives the port threads a start function, so that Start below runs the body on a thread of its
  // own.
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  // Counts the threads of this process, one directory entry per thread. The thread object deletes
  // itself at its end and cannot be asked whether it is finished, so the test watches this number
  // instead.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  auto* retriever = new CPortThread;
  // Cleared before the start: a repeated run finds the flag still true from the run before, and
  // the thread would end before the clear sees it running.
  g_retrieverGo = false;
  ASSERT_TRUE(retriever->Start(BlockingRetriever, nullptr, "retriever", eOrmThreadPriorityHigh, 0));
  CConfMgr* configuration = CreateConfMgrForFamily(1);
  g_ScannerInfo[3].pCorvane = FakeEngine(3);
  g_ScannerInfo[3].pConfMgr = configuration;
  g_ScannerInfo[3].pDataRetriever = retriever;

  ClearConnectedScannerInfo();

  // The thread works on its engine and configuration until it ends: both stay. Its thread
  // object is its own from now on: the thread deletes it as it ends (LeakSanitizer sees
  // it kept, AddressSanitizer a use of it freed early).
  EXPECT_EQ(processing.CallsOf("CheckForCorvaneStopped").size(), 1u);
  EXPECT_TRUE(processing.CallsOf("StopAndDeleteEngine").empty());
  const auto log = processing.LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "  Warning: hDataRetriever still running"), log.end());
  EXPECT_EQ(Value(g_ScannerInfo[3].pDataRetriever), nullptr);
  // The object may be touched here only because the flag is still false; once it is set, the
  // thread can delete the object at any moment.
  EXPECT_TRUE(retriever->IsRunning());
  g_retrieverGo = true;
  ASSERT_TRUE(qx::testing::WaitUntil("the retriever's thread to end", [&] { return threads() <= before; }));
  // The clear dropped the record's pointer without deleting the configuration, so the test frees
  // it, after the thread has ended.
  delete configuration;
}

// A low-level scanner whose opening fails with a chosen result.
int g_openResult = 0;
// Only the opening is replaced. The result comes from a global because the factory is a plain
// function pointer and cannot carry a value of its own.
class FailingLowLevel : public LinuxScanner {
 public:
  int scanOpenLib() override { return g_openResult; }
};
// The test never deletes this object; whoever calls the factory has to release it, after a failed
// open as well.
OrmLowLevelScannerInterface* MakeFailing() { return new FailingLowLevel; }

// Two opens bring the count to 2. The first close leaves the scanner in place, the second removes
// it, and a third is refused like the close before the first open.
TEST_F(LifeCycleTest, OpenCountsKeepTheLibraryOpenUntilTheLastClose) {
  EXPECT_EQ(scanCloseLib(), SCAN_RESULT_NOT_SUPPORTED);  // closed library
  ASSERT_EQ(scanOpenLib(), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  EXPECT_EQ(g_refCount, 2);
  EXPECT_EQ(scanCloseLib(), 0);
  EXPECT_NE(g_pScanner, nullptr);
  EXPECT_EQ(scanCloseLib(), 0);
  EXPECT_EQ(g_pScanner, nullptr);
  EXPECT_EQ(scanCloseLib(), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(scanClose(), 0);  // nothing open
}

TEST_F(LifeCycleTest, FailedOpenLeavesTheLibraryClosedAndTracingOnlyForUnreachable) {
  struct Case {
    int result;
    int traceAfter;
  };
  for (const Case c : {Case{SCAN_RESULT_NOT_REACHABLE, 3}, Case{-1, 0}}) {
    SCOPED_TRACE(c.result);
    // Both rounds begin with logging on, so a level of 3 afterwards means that tracing was kept
    // and 0 that the failed open switched it off.
    ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
    g_openResult = c.result;
    SetLowLevelScannerFactory(MakeFailing);
    EXPECT_EQ(scanOpenLib(), c.result);
    EXPECT_EQ(g_pScanner, nullptr);
    EXPECT_EQ(g_refCount, 0);
    EXPECT_EQ(g_iTraceLevel.load(), c.traceAfter);
  }
  // The message of the -1 round must be in the log although tracing is off by now: it has to be
  // written before the level drops.
  EXPECT_NE(Log().find(" failed to open library -1"), std::string::npos);
}

// An open without a close in between does more than raise the count: it clears the table. A handle
// that was open counts as closed afterwards and has to be opened again.
TEST_F(LifeCycleTest, SecondOpenReleasesWhatOpenHandlesOwnedAndCountsThemClosed) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(kHandle);
  g_ScannerInfo[kHandle].pConfMgr = CreateConfMgrForFamily(1);
  ASSERT_EQ(scanOpenLib(), 0);
  EXPECT_EQ(g_n[kHandle], 0);
  EXPECT_EQ(Value(g_ScannerInfo[kHandle].pCorvane), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[kHandle].pConfMgr), nullptr);  // deleted, not leaked (ASan)
  EXPECT_EQ(processing.CallsOf("StopAndDeleteEngine").size(), 1u);
}

TEST_F(LifeCycleTest, SetCallBacksOpensAndRemovesTheLog) {
  const std::string path = dir.File("LOGKestrel.log");
  // Static, because a lambda that turns into a plain function pointer cannot capture a local;
  // cleared because it outlives one run of the test.
  static std::vector<std::string> removed;
  removed.clear();
  struct Case {
    const char* name;
    bool logging;
    bool removeFunction;
    bool fileAfter;
    std::size_t removedCalls;
  };
  // The order matters: each case works on the file the one before it left, and switching logging
  // off shows a removal only if the log exists.
  const std::vector<Case> cases = {
      {"logging on creates the log", true, false, true, 0},
      {"logging off removes it with remove()", false, false, false, 0},
      {"logging on again", true, false, true, 0},
      {"logging off with the host's remove function", false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tCallbacks callbacks = Callbacks(c.logging);
    // The host's function here notes the path and deletes nothing. The file is therefore still
    // there in the last case, which shows that the function is called in place of remove() and not
    // in addition to it.
    if (c.removeFunction) callbacks.fpRemoveFile = [](const char* p) { removed.emplace_back(p); };
    ASSERT_EQ(setCallBacks(callbacks), 0);
    EXPECT_EQ(std::filesystem::exists(path), c.fileAfter);
    EXPECT_EQ(removed.size(), c.removedCalls);
    EXPECT_EQ(g_iTraceLevel.load(), c.logging ? 3 : 0);
  }
  EXPECT_EQ(removed.at(0), path);
}

TEST_F(LifeCycleTest, SetCallBacksWithoutATraceFolderWritesAndRemovesNothing) {
  static int removals = 0;
  removals = 0;
  tCallbacks callbacks = Callbacks(false);
  callbacks.psTraceFolderPath = nullptr;
  callbacks.fpRemoveFile = [](const char*) { ++removals; };
  ASSERT_EQ(setCallBacks(callbacks), 0);
  EXPECT_EQ(removals, 0);  // "/LOGKestrel.log" is never touched
  // Without a folder the switch still takes effect: the level rises to 3.
  callbacks.bLogging = 1;
  ASSERT_EQ(setCallBacks(callbacks), 0);
  EXPECT_EQ(g_iTraceLevel.load(), 3);
}

TEST_F(LifeCycleTest, AFolderLongerThanTheFieldsIsRefusedNotCut) {
  // A folder of 199 characters that exists, and one inside it: cut to 199 characters,
  // the longer one named its parent, and the logs went there.
  const std::string base = folder + "/";
  // Pads the name so that the whole path has exactly 199 characters. The fixture's folder has to
  // be shorter than 199, or the unsigned subtraction would wrap.
  const std::string parent = base + std::string(199 - base.size(), 'p');
  ASSERT_EQ(parent.size(), 199u);
  const std::string inner = parent + "/inner";
  std::filesystem::create_directories(inner);
  ASSERT_EQ(setCallBacks(Callbacks(false)), 0);
  // The two paths have 205 and 266 characters: 199 plus "/inner", then a slash and 60 more.
  for (const std::string& tooLong : {inner, inner + "/" + std::string(60, 'q')}) {
    SCOPED_TRACE(tooLong.size());
    tCallbacks callbacks = Callbacks(true);
    callbacks.psTraceFolderPath = tooLong.c_str();
    EXPECT_EQ(setCallBacks(callbacks), SCAN_RESULT_NOT_SUPPORTED);
    // The trace folder is valid again and the temporary folder is too long, so each of the two
    // length checks is seen on its own.
    callbacks.psTraceFolderPath = folder.c_str();
    callbacks.psTmpFolderPath = tooLong.c_str();
    EXPECT_EQ(setCallBacks(callbacks), SCAN_RESULT_NOT_SUPPORTED);
  }
  // Nothing of the refused records was taken: the folder and the switch stay.
  EXPECT_EQ(std::string(g_psTraceFolderPath), folder);
  EXPECT_EQ(g_iTraceLevel.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(parent + "/LOGKestrel.log"));
  EXPECT_FALSE(std::filesystem::exists(inner + "/LOGKestrel.log"));
  // A folder of 199 characters fits.
  tCallbacks callbacks = Callbacks(true);
  callbacks.psTraceFolderPath = parent.c_str();
  EXPECT_EQ(setCallBacks(callbacks), 0);
  // The full log name has 199 + 15 = 214 characters, so it needs a larger buffer than the folder.
  EXPECT_TRUE(std::filesystem::exists(parent + "/LOGKestrel.log"));
  ASSERT_EQ(setCallBacks(Callbacks(false)), 0);
}

TEST_F(LifeCycleTest, SetCallBacksWaitsForRunningCommands) {
  // Runs under the thread sanitizer too: the callbacks change the trace folder, the log
  // switches and the transport's settings that every command reads.
  OpenLibraryAndScanner();
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      unsigned char buffer[16];
      while (!stop.load()) {
        if (scanTestUnitReady(kHandle) != 0) bad = true;
        if (scanInquiryPage(kHandle, buffer, sizeof buffer, 0xC1) != 0) bad = true;
      }
    });
  }
  // Logging goes on for even rounds and off for odd ones. The check must not leave the test early:
  // destroying threads that are not joined would end the process.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(setCallBacks(Callbacks(i % 2 == 0)), 0);
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  ASSERT_EQ(setCallBacks(Callbacks(false)), 0);
}

TEST_F(LifeCycleTest, IdentificationPhrasesSetTheirFlagsAndAreNeverLogged) {
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  struct Case {
    const char* name;
    std::string phrase;
    bool isNull;
    bool tools;
    bool application;
  };
  const std::string tools = ClientToolsPhrase();
  const std::string application = ScanApplicationPhrase();
  ASSERT_EQ(tools.size(), 40u);
  ASSERT_EQ(application.size(), 24u);
  const std::vector<Case> cases = {
      {"null", "", true, false, false},
      {"a phrase one character longer", tools + "x", false, false, false},
      {"the tools' phrase", tools, false, true, false},
      {"null again clears the tools' flag", "", true, false, false},
      {"the application's phrase", application, false, false, true},
      {"the application's flag stays", "", true, false, true},
  };
  // The cases build on one another. The tools' flag follows the phrase of the current open, while
  // the application's flag survives the close and a later open without a phrase. An unknown phrase
  // does not make the open fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanOpenLib2(c.isNull ? nullptr : c.phrase.c_str()), 0);
    EXPECT_EQ(g_bCalledBy_WM_WT_RV, c.tools);
    EXPECT_EQ(g_bBrenwickCall, c.application);
    EXPECT_EQ(scanCloseLib(), 0);
    EXPECT_FALSE(g_bCalledBy_WM_WT_RV);  // the close clears the tools' flag
    // Asks for logging again after the close, so that the next open and its phrase would show up
    // in the log.
    ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("API called: scanOpenLib2"), std::string::npos);
  EXPECT_EQ(log.find(tools), std::string::npos);
  EXPECT_EQ(log.find(application), std::string::npos);
}

TEST_F(LifeCycleTest, ApplyDataProcessingAndClientTexts) {
  OpenLibraryAndScanner();
  EXPECT_EQ(scanApplyDataProcessing(0), 0);
  EXPECT_EQ(g_bApplyDataProcessing, 0);
  // A nonzero switch is stored as -1 and not as the value given.
  EXPECT_EQ(scanApplyDataProcessing(7), 0);
  EXPECT_EQ(g_bApplyDataProcessing, -1);
  EXPECT_EQ(scanWriteTextToLog(kHandle, "firmware scanner"), 0);  // no engine: nothing
  MakeSoftwareScanner(kHandle);
  EXPECT_EQ(scanWriteTextToLog(kHandle, "hello"), 0);
  EXPECT_EQ(scanWriteTextToLog(100, "illegal"), 0);
  // All three writes answered 0, but just the one to a handle with an engine arrived; handle 100
  // is dropped without an error.
  EXPECT_EQ(processing.CallsOf("LogText"), std::vector<std::string>{"LogText(2, hello)"});
}

}  // namespace
