/*
 * Checks how the session log picks its level, when it writes its banners, and which files it may
 * create, append to or remove in private and shared folders. The tests that run in this process
 * pair each InitEngineLogging with an ExitEngineLogging, because the instance count and the level
 * are process-wide and only the first and last calls touch the log. Tests that depend on HOME run
 * their body in a forked child instead, so the environment and globals they change vanish with it.
 * The child's exit code carries the result back.
 */
#include "engine/session_log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/corvane_ini.h"
#include "runtime/port_functions.h"
#include "testing/engine_log_file.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::ScopedSettingsFolders;
using qx::testing::TempDir;

// The search resumes one character after each hit, so overlapping matches count too: "##" occurs
// twice in "###".
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The remove hook is a plain function pointer and cannot carry state, so the paths it receives are
// kept here.
std::vector<std::string> g_removed;
void RecordRemove(const char* path) { g_removed.emplace_back(path); }

class EngineSessionLog : public qx::testing::EngineSessionState {
 protected:
  void TearDown() override {
    EngineSessionState::TearDown();
    g_removed.clear();
  }
};

// Level 0 makes the first instance take the removal branch, and the exit then skips the stop
// banner because it requires a level above 0.
TEST_F(EngineSessionLog, WithoutSettingsOrHostLoggingTheOldLogIsRemovedAndNothingWritten) {
  m_settings.Dir().Write("logs/LOGCorvane.log", "old session\n");
  InitEngineLogging();
  EXPECT_EQ(g_iLogLevel, 0);
  EXPECT_EQ(g_iNrEngineSessions, 1);
  EXPECT_FALSE(fs::exists(m_logFolder + "/LOGCorvane.log"));
  ExitEngineLogging();
  EXPECT_EQ(g_iNrEngineSessions, 0);
  EXPECT_FALSE(fs::exists(m_logFolder + "/LOGCorvane.log"));
}

// RecordRemove only notes the path and deletes nothing; exactly one call is expected, made by the
// first instance.
TEST_F(EngineSessionLog, HostRemoveCallbackDeletesTheOldLog) {
  g_fpRemoveFile = RecordRemove;
  InitEngineLogging();
  ASSERT_EQ(g_removed.size(), 1u);
  EXPECT_EQ(g_removed[0], m_logFolder + "/LOGCorvane.log");
  ExitEngineLogging();
}

TEST_F(EngineSessionLog, SettingsInTheFixedFolderStartLoggingWithBanners) {
  m_settings.WriteFixedIni("[LOGGING]\nLOG_LEVEL=2\n");
  InitEngineLogging();
  EXPECT_EQ(g_iLogLevel, 2);
  EXPECT_TRUE(g_bEngineLogging);
  InitEngineLogging();  // a second instance opens nothing new
  EXPECT_EQ(g_iNrEngineSessions, 2);

  std::string log = Log();
  EXPECT_EQ(Count(log, "STARTING NEW SESSION (OCV_Init) at "), 1) << log;
  // The start banner has one line of hashes before the stamp and one after the compile time. The
  // newline in the pattern ties each match to a line's end, so a line counts once.
  EXPECT_EQ(Count(log, std::string(65, '#') + "\n"), 2);
  EXPECT_NE(log.find("Corvane compile time "), std::string::npos);
  EXPECT_NE(log.find("   RELEASE version\n"), std::string::npos);  // stamp, 3 blanks, text

  ExitEngineLogging();
  // The count has only dropped from 2 to 1, so the log stays open and the level is kept for the
  // remaining instance.
  EXPECT_EQ(Count(Log(), "STOPPING SESSION"), 0);
  EXPECT_EQ(g_iLogLevel, 2);
  ExitEngineLogging();
  log = Log();
  EXPECT_EQ(Count(log, "STOPPING SESSION (OCV_Exit) at "), 1);
  EXPECT_EQ(g_iLogLevel, 0);
  EXPECT_EQ(CLog::m_log, nullptr);
}

// Level 0 silences the session log, but a local log still opens: OpenLocalLogFile consults the
// level only for its trace message.
TEST_F(EngineSessionLog, LocalLogsGoIntoTheSettingsFolder) {
  m_settings.WriteFixedIni("[LOGGING]\nLOG_LEVEL=0\n");
  CLocalLog local;
  ASSERT_TRUE(OpenLocalLogFile(&local, "ScanSettings.csv"));
  EXPECT_TRUE(local.IsOpened());
  local << "a;b\n";
  local.Close();
  EXPECT_EQ(TempDir::Read(m_settings.FixedFolder() + "/ScanSettings.csv"), "a;b\n");
}

// ---- Logs in folders that other users can write to -----------------------------------------------

class EngineSessionLogShared : public EngineSessionLog {
 protected:
  void SetUp() override {
    EngineSessionLog::SetUp();
    m_settings.WriteFixedIni("[LOGGING]\nLOG_LEVEL=1\n");
    // The mode given at creation is subject to the umask, so the exact bits, sticky bit included,
    // are set separately afterwards.
    fs::create_directory(m_shared);
    ::chmod(m_shared.c_str(), 01777);  // like /tmp
    UseLogFolder(m_shared);
  }
  std::string SharedLog() const { return TempDir::Read(m_shared + "/LOGCorvane.log"); }

  std::string m_shared = m_settings.Dir().File("shared");
};

TEST_F(EngineSessionLogShared, NewLogIsCreatedPrivate) {
  InitEngineLogging();
  ExitEngineLogging();
  struct stat info {};
  // lstat reports on a link itself rather than its target, so a link here would fail the
  // regular-file check.
  ASSERT_EQ(::lstat((m_shared + "/LOGCorvane.log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 077, 0u);
  EXPECT_NE(SharedLog().find("STARTING NEW SESSION"), std::string::npos);
}

TEST_F(EngineSessionLogShared, OwnPrivateLogIsAppendedTo) {
  m_settings.Dir().Write("shared/LOGCorvane.log", "earlier\n");
  ::chmod((m_shared + "/LOGCorvane.log").c_str(), 0600);
  InitEngineLogging();
  ExitEngineLogging();
  const std::string log = SharedLog();
  // Searching backwards from position 0 can match only at the start, so this means "begins with"
  // and shows that the old text was not truncated.
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u);
  EXPECT_NE(log.find("STOPPING SESSION"), std::string::npos);
}

TEST_F(EngineSessionLogShared, SymbolicLinkAtTheLogNameIsNeverFollowed) {
  const std::string target = m_settings.Dir().Write("victim.txt", "precious\n");
  fs::create_symlink(target, m_shared + "/LOGCorvane.log");
  InitEngineLogging();
  ExitEngineLogging();
  EXPECT_EQ(TempDir::Read(target), "precious\n");
  // The link must survive as well: it is neither replaced by a new log nor removed.
  EXPECT_TRUE(fs::is_symlink(m_shared + "/LOGCorvane.log"));
}

TEST_F(EngineSessionLogShared, LogOthersCanWriteIsNeitherUsedNorRemoved) {
  m_settings.Dir().Write("shared/LOGCorvane.log", "planted\n");
  ::chmod((m_shared + "/LOGCorvane.log").c_str(), 0666);
  InitEngineLogging();
  ExitEngineLogging();
  EXPECT_EQ(SharedLog(), "planted\n");

  // Nor is it removed by a session that does not log.
  m_settings.WriteFixedIni("[LOGGING]\nLOG_LEVEL=0\n");
  // The count is back at 0, so this call rereads the settings and acts as a first instance again,
  // now on the removal path.
  InitEngineLogging();
  ExitEngineLogging();
  EXPECT_EQ(SharedLog(), "planted\n");
}

// Without the sticky bit, any user who can write to the folder can rename or delete another's
// file, so even a privately created log is refused.
TEST_F(EngineSessionLogShared, SharedFolderWithoutStickyBitTakesNoLog) {
  ::chmod(m_shared.c_str(), 0777);
  InitEngineLogging();
  ExitEngineLogging();
  EXPECT_FALSE(fs::exists(m_shared + "/LOGCorvane.log"));
}

// ---- The user's and the shared settings folder, in child processes with their own HOME -------------

// Runs `body` in a child process with HOME set to `home` and the settings folders given;
// returns the child's exit code.
int RunInChild(const std::string& home, const std::string& fixed, const std::string& shared,
               const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("HOME", home.c_str(), 1);
    qx::engine::SetSettingsFolders(fixed.c_str(), shared.c_str());
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only the low 8 bits of an exit code survive, so bodies must return 0 to 255; -1 therefore
  // stands apart as a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EngineSessionLogUserSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_home + "/qx_sdk");
    fs::create_directories(m_fixed);
    fs::create_directories(m_shared);
    ::chmod(m_shared.c_str(), 0700);
  }
  int LevelInChild(bool hostLogging) {
    return RunInChild(m_home, m_fixed, m_shared, [&] {
      g_bEngineLogging = hostLogging;
      strcpy_s(g_szEngineLogFolder, sizeof g_szEngineLogFolder, m_dir.Path().c_str());
      InitEngineLogging();
      return g_iLogLevel;
    });
  }

  // Declared first because the paths below are initialised from it in declaration order.
  TempDir m_dir;
  std::string m_home = m_dir.File("home");
  std::string m_fixed = m_dir.File("orm");
  std::string m_shared = m_dir.File("ocv");
};

// No settings file lies in the fixed folder, so the host's switch decides: off gives 0 before HOME
// is even looked at, on reads the 3.
TEST_F(EngineSessionLogUserSettings, UserSettingsCountOnlyWhenTheHostSwitchedLoggingOn) {
  m_dir.Write("home/qx_sdk/Corvane.ini", "[LOGGING]\nLOG_LEVEL=3\n");
  EXPECT_EQ(LevelInChild(false), 0);
  EXPECT_EQ(LevelInChild(true), 3);
}

TEST_F(EngineSessionLogUserSettings, SharedSettingsCountOnlyWhenTheHostSwitchedLoggingOn) {
  m_dir.Write("ocv/Corvane.ini", "[LOGGING]\nLOG_LEVEL=4\n");
  EXPECT_EQ(LevelInChild(false), 0);
  EXPECT_EQ(LevelInChild(true), 4);
}

TEST_F(EngineSessionLogUserSettings, HostLoggingWithoutAnySettingsGivesLevelZero) {
  EXPECT_EQ(LevelInChild(true), 0);
}

// Expectations failing in a child would not reach the parent's results, so the body folds both
// checks into its exit code.
TEST_F(EngineSessionLogUserSettings, NoLocalLogWhenTheSharedSettingsFolderIsUnsafe) {
  ::chmod(m_shared.c_str(), 0777);
  const int opened = RunInChild(m_home, m_fixed, m_shared, [] {
    CLocalLog local;
    return OpenLocalLogFile(&local, "GrayMatching.m") || local.IsOpened() ? 1 : 0;
  });
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(fs::exists(m_shared + "/GrayMatching.m"));
}

}  // namespace
