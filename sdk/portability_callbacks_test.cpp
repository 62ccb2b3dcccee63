/*
 * Exercises the callbacks the way the access library would: a hook catches the record the session
 * installs, and the tests call through its function pointers with a fake scanner in place of a
 * real one. The effects are then mostly read back from the session log in a temporary folder. The
 * session object outlives each test, so the fixture sets its hooks before a test opens it, and
 * afterwards closes it and restores the default hooks.
 */
#include "sdk/portability_callbacks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/implementation.h"
#include "sdk/setup.h"
#include "testing/bounded_wait.h"
#include "testing/fake_session_scanner.h"
#include "testing/sdk_session.h"
#include "testing/temp_dir.h"

namespace PortabilityCallbacks {
namespace {

using QxSdkImplementation::DefaultHooks;
using QxSdkImplementation::Hooks;
using QxSdkImplementation::Implementation;
using qx::testing::FakeSessionScanner;
using qx::testing::FakeSessionScannerState;
using qx::testing::Gate;
using qx::testing::SdkOpenOptions;
using qx::testing::SdkSelectOptions;
using qx::testing::TempDir;

// The callbacks reach the session through the library's one session object: each test
// opens it over the fake front end and leaves it closed.
class HostCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Hooks hooks = DefaultHooks();
    hooks.createScanner = FakeSessionScanner::Factory(std::make_shared<FakeSessionScannerState>());
    // Keeps a copy of the record for the test to call, and returns 0 so that the session goes on.
    // The lambda holds the fixture's address, so TearDown must replace the hooks before the
    // fixture is destroyed.
    hooks.installCallbacks = [this](tCallbacks callbacks) {
      m_installed = callbacks;
      return 0;
    };
    Session().SetHooks(hooks);
  }
  void TearDown() override {
    if (Session().GetState().m_Operation == QxSdkImplementation::eOpen) {
      // An open session without a scanner cannot be closed; selecting one lets it close.
      Session().Select(SdkSelectOptions("USB"));
    }
    // The state is read again here, because the Select above may just have moved the session from
    // open to idle. A test that closed the session itself passes through both checks without a
    // call.
    if (Session().GetState().m_Operation == QxSdkImplementation::eIdle) Session().Close();
    Session().SetHooks(DefaultHooks());
  }
  static Implementation& Session() { return Implementation::Instance(); }
  // The session must be closed on entry. The assertions end only this helper, not the test that
  // called it, and m_installed is meant to be read after both steps.
  void OpenAndSelect(int level) {
    ASSERT_EQ(Session().Open(SdkOpenOptions(level, m_dir.Path().string())), QxSdk::Ok);
    ASSERT_EQ(Session().Select(SdkSelectOptions("USB")), QxSdk::Ok);
  }
  std::vector<std::string> LogLines() const {
    return qx::testing::SessionLogLines(TempDir::Read(m_dir.File("qx_sdk.log")));
  }
  // The whole line must match, level included. Level names are padded to five characters, so INFO
  // and WARN have a space before the tab.
  bool Logged(const std::string& levelAndText) const {
    const std::vector<std::string> lines = LogLines();
    return std::find(lines.begin(), lines.end(), levelAndText) != lines.end();
  }

  TempDir m_dir;
  tCallbacks m_installed{};
};

TEST_F(HostCallbacksTest, TheSwitchesFollowTheSessionLevel) {
  struct Case {
    int level;
    int logging;
    int verbose;
  };
  // The cases sit on both sides of each switch: 1 to 2 turns logging on, 4 to 5 turns verbose on.
  // Each round closes the session so that the next can open it at another level.
  for (const Case& c : {Case{1, 0, 0}, Case{2, 1, 0}, Case{4, 1, 0}, Case{5, 1, 1}, Case{6, 1, 1}}) {
    SCOPED_TRACE(c.level);
    OpenAndSelect(c.level);
    EXPECT_EQ(m_installed.bLogging, c.logging);
    EXPECT_EQ(m_installed.bVerbose, c.verbose);
    EXPECT_EQ(m_installed.fpLog, &LogCallback);
    EXPECT_EQ(m_installed.fpCreateThread, &CreateThreadCallback);
    ASSERT_EQ(Session().Close(), QxSdk::Ok);
  }
}

TEST_F(HostCallbacksTest, TheAccessLibrarysLevelsBecomeSessionLevels) {
  EXPECT_EQ(ConvertLogLevel(0), QxSdk::LogInfo);
  EXPECT_EQ(ConvertLogLevel(1), QxSdk::LogDebug);
  EXPECT_EQ(ConvertLogLevel(2), QxSdk::LogWarn);
  EXPECT_EQ(ConvertLogLevel(3), QxSdk::LogError);
  EXPECT_EQ(ConvertLogLevel(-4), QxSdk::LogError);
  OpenAndSelect(QxSdk::LogInfo);
  // The session is at LogInfo (4). Level 1 becomes LogDebug (5) and is dropped, 0 becomes LogInfo
  // and is written, and the unknown 7 is written as LogError (2).
  m_installed.fpLog(1, "debug line %d", 1);
  m_installed.fpLog(0, "info line %s", "x");
  m_installed.fpLog(7, "odd level");
  EXPECT_FALSE(Logged("DEBUG\tdebug line 1"));
  EXPECT_TRUE(Logged("INFO \tinfo line x"));
  EXPECT_TRUE(Logged("ERROR\todd level"));
}

TEST_F(HostCallbacksTest, MemoryAndFileCallbacksLogWhatTheyDid) {
  OpenAndSelect(QxSdk::LogAll);
  void* block = m_installed.fpRealloc(0, nullptr, 16);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 16);
  char text[200];
  // The null address goes through %p here too, so the expected text follows however the C library
  // prints a null pointer.
  std::snprintf(text, sizeof text, "DEBUG\tReallocCallback - memory:0x%p, new_size:16, new_memory:0x%p",
                static_cast<void*>(nullptr), block);
  EXPECT_TRUE(Logged(text));
  m_installed.fpFree(0, block);
  // A request for 0 bytes must still give a block that can be freed, which plain malloc does not
  // promise.
  void* zero = m_installed.fpAlloc(0, 0);
  EXPECT_NE(zero, nullptr);
  m_installed.fpFree(0, zero);

  const std::string missing = m_dir.File("none.raw");
  m_installed.fpRemoveFile(missing.c_str());
  EXPECT_TRUE(Logged("WARN \tRemoveFileCallback - path:" + missing + ", success:false"));
  const std::string present = m_dir.Write("scan.raw", "x");
  m_installed.fpRemoveFile(present.c_str());
  EXPECT_TRUE(Logged("DEBUG\tRemoveFileCallback - path:" + present + ", success:true"));
  // A file the system refuses to remove (a folder with something in it) raises nothing
  // back into the access library.
  ASSERT_EQ(::mkdir(m_dir.File("full").c_str(), 0700), 0);
  // The folder exists by now, and the file inside makes it non-empty. On Linux, unlink on a folder
  // fails with EISDIR, whose text is the "Is a directory" expected below, so this takes the error
  // branch and not the missing-file one.
  m_dir.Write("full/x", "x");
  EXPECT_NO_THROW(m_installed.fpRemoveFile(m_dir.File("full").c_str()));
  EXPECT_TRUE(Logged("ERROR\tRemoveFileCallback - path:" + m_dir.File("full") + ", success:false, err=Is a directory"));
  // A null path is handled without calling unlink.
  EXPECT_NO_THROW(m_installed.fpRemoveFile(nullptr));
}

void RunOnce(void* argument) { static_cast<Gate*>(argument)->Open(); }

TEST_F(HostCallbacksTest, ThreadsStartDetachedAndAThreadWithoutEntryIsRefused) {
  OpenAndSelect(QxSdk::LogAll);
  Gate ran;
  EXPECT_NE(m_installed.fpCreateThread("Keep alive", 0, 0, RunOnce, &ran), nullptr);
  // The thread is detached and cannot be joined, so the gate shows that it ran. The wait also
  // keeps the gate, a local of this test, in place while the thread opens it.
  EXPECT_TRUE(ran.Wait());
  EXPECT_EQ(m_installed.fpCreateThread("Nothing", 0, 0, nullptr, nullptr), nullptr);
  EXPECT_TRUE(Logged("FATAL\tCreateThreadCallback - thread_name:Nothing, err=no entry function"));
}

// The access library's detached threads may still log while the host closes the session.
TEST_F(HostCallbacksTest, ALogLineRacingCloseNeverReachesADeletedLog) {
  OpenAndSelect(QxSdk::LogAll);
  // The writer uses its own copy, because opening and selecting again can run the hook that
  // assigns m_installed on this thread while the writer is reading.
  const tCallbacks callbacks = m_installed;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Each round passes through three callbacks that log, so Close can meet the writer in any of
  // them. The count rises only after a full round.
  std::thread writer([&] {
    while (!stop.load()) {
      callbacks.fpLog(0, "line %d from the keep-alive thread", written.load());
      void* block = callbacks.fpAlloc(0, 32);
      callbacks.fpFree(0, block);
      written.fetch_add(1);
    }
  });
  ASSERT_TRUE(qx::testing::WaitUntil("ten lines from the keep-alive thread", [&] { return written.load() >= 10; }));
  ASSERT_EQ(Session().Close(), QxSdk::Ok);
  // Open a new session while the thread still writes: its lines go to the new log.
  ASSERT_EQ(Session().Open(SdkOpenOptions(QxSdk::LogAll, m_dir.Path().string())), QxSdk::Ok);
  // Read after the second Open, so the ten further rounds awaited below all end with the new
  // session open.
  const int before = written.load();
  ASSERT_TRUE(qx::testing::WaitUntil("ten more lines into the new session", [&] { return written.load() >= before + 10; }));
  ASSERT_EQ(Session().Select(SdkSelectOptions("USB")), QxSdk::Ok);
  ASSERT_EQ(Session().Close(), QxSdk::Ok);
  // The writer is stopped only after the second Close, so it may also log while no session is
  // open.
  stop.store(true);
  writer.join();
  const std::vector<std::string> lines = LogLines();
  EXPECT_FALSE(lines.empty());
  // The count starts at 0 and only grows, so an intact line has no minus sign after "line ".
  for (const std::string& line : lines) EXPECT_EQ(line.find("line -"), std::string::npos);
}

}  // namespace
}  // namespace PortabilityCallbacks
