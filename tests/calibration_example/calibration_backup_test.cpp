// The calibration example's backup of the scanner's calibration, on the library's
// simulated scanner (its special flash holds no data set, so its dump is small and its
// load is refused): what stops a run before it begins, the marker of a run that has not
// ended, and when a run's end loads the backup back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "access/scan_api.h"
#include "calibration/runner/calibration.h"
#include "examples/calibration/calibration_backup.h"
#include "testing/file_size_limit.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class CalibrationBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(simulateOpenLib(), 0);
    ASSERT_EQ(simulateOpenScanner(&s_handle, 28), 0);
  }
  static void TearDownTestSuite() {
    simulateCloseScanner(s_handle);
    simulateCloseLib();
  }
  void SetUp() override {
    m_folder = (std::filesystem::temp_directory_path() / "calibration_backup_XXXXXX").string();
    ASSERT_NE(::mkdtemp(m_folder.data()), nullptr);
    m_file = m_folder + "/calibration_backup.bin";
    m_marker = m_file + ".unfinished-run";
    PrepareCalibrationBackup(s_handle, m_file);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  static int s_handle;
  std::string m_folder, m_file, m_marker;
};

int CalibrationBackup::s_handle = -1;

constexpr int kRunFailed = static_cast<int>(0x84370350u);

TEST_F(CalibrationBackup, ABackupThatCannotBeWrittenStopsTheRunAndSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> plant;
    const char* reason;
    bool limitFileSize;
  };
  const std::string notAFile = "a link, a pipe or something else than a file is at that name";
  const Case cases[] = {
      {"a pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, notAFile.c_str(), false},
      {"a link", [](const std::string& f) { ASSERT_EQ(::symlink((f + ".victim").c_str(), f.c_str()), 0); },
       notAFile.c_str(), false},
      {"a folder", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); }, notAFile.c_str(), false},
      // The flat interface's save fails: the disk is full as far as this process goes.
      {"a file size limit", [](const std::string&) {}, "File too large", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directory(m_folder);
    std::ofstream(m_file + ".victim") << "keep me";
    c.plant(m_file);
    PrepareCalibrationBackup(s_handle, m_file);
    int result = 0;
    {
      std::optional<qx::testing::ScopedFileSizeLimit> limit;
      if (c.limitFileSize) limit.emplace(8);
      result = BackupCalibrationToFile();
    }
    EXPECT_NE(result, 0);
    EXPECT_EQ(CalibrationBackupFailure(), m_file + ": " + c.reason);
    EXPECT_FALSE(CalibrationBackupTaken());
    EXPECT_FALSE(Exists(m_marker));
    EXPECT_EQ(Read(m_file + ".victim"), "keep me");
    // Nothing is loaded back from a backup that was not taken.
    EXPECT_EQ(RestoreCalibrationAfterRun(kRunFailed), 0);
    EXPECT_EQ(CalibrationRestoreCount(), 0);
  }
  // No folder to write in: the flat interface refuses the save itself.
  PrepareCalibrationBackup(s_handle, m_folder + "/missing/calibration_backup.bin");
  EXPECT_NE(BackupCalibrationToFile(), 0);
  EXPECT_EQ(CalibrationBackupFailure().rfind(m_folder + "/missing/calibration_backup.bin: ", 0), 0u)
      << CalibrationBackupFailure();
  EXPECT_FALSE(CalibrationBackupTaken());
}

// A backup in place marks the run until it ends with the scanner settled: it succeeded,
// or only its files were not written (its calibration is kept: nothing is loaded back),
// or its restore loaded the backup back. A restore the scanner refuses keeps the mark.
TEST_F(CalibrationBackup, TheRunIsMarkedUntilItEndsWithTheScannerSettled) {
  struct Case {
    const char* what;
    int runResult;
    int restores;
    bool markerKept;
  };
  const Case cases[] = {
      {"a run that succeeded", 0, 0, false},
      {"a run whose only failure is its files", QX_CALIBRATION_FILES_NOT_WRITTEN, 0, false},
      {"a failed run whose restore is refused", kRunFailed, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(m_marker.c_str());
    PrepareCalibrationBackup(s_handle, m_file);
    ASSERT_EQ(BackupCalibrationToFile(), 0) << CalibrationBackupFailure();
    EXPECT_TRUE(CalibrationBackupTaken());
    EXPECT_FALSE(CalibrationBackupKept());
    EXPECT_TRUE(IsFile(m_file));
    EXPECT_TRUE(IsFile(m_marker));
    EXPECT_EQ(CalibrationBackupFailure(), "");
    RestoreCalibrationAfterRun(c.runResult);
    EXPECT_EQ(CalibrationRestoreCount(), c.restores);
    EXPECT_EQ(Exists(m_marker), c.markerKept);
    if (c.restores != 0) {
      EXPECT_EQ(LastCalibrationRestoreResult(), SCAN_RESULT_NOT_SUPPORTED);
      EXPECT_EQ(CalibrationRestoreFailure(), "the scanner refused to load " + m_file +
                                                 " (20 bytes, no data set in it: the scanner held none when it was taken)");
    }
  }
}

// A marker from a run that never ended: its backup is kept as it is (the scanner may still
// show what that run cleared) and is what a failed run loads back; the mark stays until a
// run ends settled. A marker without a backup keeps nothing: the backup is taken.
TEST_F(CalibrationBackup, AnUnfinishedRunsBackupIsKeptUntilARunEnds) {
  std::ofstream(m_file) << "the backup from before the run that never ended";
  std::ofstream(m_marker) << "a run began";
  EXPECT_TRUE(CalibrationRunUnfinished(m_file));
  ASSERT_EQ(BackupCalibrationToFile(), 0);
  EXPECT_TRUE(CalibrationBackupTaken());
  EXPECT_TRUE(CalibrationBackupKept());
  EXPECT_EQ(Read(m_file), "the backup from before the run that never ended");
  RestoreCalibrationAfterRun(kRunFailed);
  EXPECT_EQ(CalibrationRestoreCount(), 1);
  EXPECT_NE(LastCalibrationRestoreResult(), 0);
  EXPECT_EQ(CalibrationRestoreFailure(), "the scanner refused to load " + m_file + " (47 bytes)");
  EXPECT_TRUE(Exists(m_marker));
  EXPECT_EQ(Read(m_file), "the backup from before the run that never ended");

  // The next run with the mark still there ends 0: the mark goes, the backup stays.
  PrepareCalibrationBackup(s_handle, m_file);
  ASSERT_EQ(BackupCalibrationToFile(), 0);
  EXPECT_TRUE(CalibrationBackupKept());
  RestoreCalibrationAfterRun(0);
  EXPECT_EQ(CalibrationRestoreCount(), 0);
  EXPECT_FALSE(Exists(m_marker));
  EXPECT_FALSE(CalibrationRunUnfinished(m_file));
  EXPECT_EQ(Read(m_file), "the backup from before the run that never ended");

  // A mark without a backup: the backup is taken and marked as any other.
  ::unlink(m_file.c_str());
  std::ofstream(m_marker) << "a run began";
  EXPECT_FALSE(CalibrationRunUnfinished(m_file));
  PrepareCalibrationBackup(s_handle, m_file);
  ASSERT_EQ(BackupCalibrationToFile(), 0);
  EXPECT_FALSE(CalibrationBackupKept());
  EXPECT_TRUE(IsFile(m_file));
  EXPECT_NE(Read(m_marker), "a run began");
}

}  // namespace
