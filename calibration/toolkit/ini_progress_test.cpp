/*
 * Drives CIniProgress against a real file in a temporary directory and compares the text or the
 * keys left behind. Put plays the part of other writers by adding keys directly, which shows what
 * a change of task removes and what it keeps.
 */
#include "calibration/toolkit/ini_progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "calibration/toolkit/calibration_ini.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

class ProgressFile : public ::testing::Test {
 protected:
  void SetUp() override { m_progress.m_sFilePath = m_dir.File("progress.ini"); }
  void Put(const char* key, const char* value) {
    CIni ini;
    ini.Open(m_progress.m_sFilePath.c_str());
    ini.Write("Data", key, value);
  }
  std::string File() const { return TempDir::Read(m_progress.m_sFilePath); }
  TempDir m_dir;
  CIniProgress m_progress;
};

TEST_F(ProgressFile, ANewTaskClearsTheOldTasksKeysAndTheSameTaskChangesNothing) {
  EXPECT_FALSE(m_progress.m_bInitialized);
  EXPECT_EQ(m_progress.Initialize(), 0);
  EXPECT_TRUE(m_progress.m_bInitialized);

  m_progress.SetTask(3);
  EXPECT_EQ(File(), "[Data]\nTask = 3\n");
  Put("OrmResult", "-2143879048");
  m_progress.SetTask(3);
  // The result survives because the file already names task 3.
  EXPECT_EQ(File(), "[Data]\nTask = 3\nOrmResult = -2143879048\n");
  Put("TaskProgress", "50");
  Put("ScannerId", "S1");
  m_progress.SetTask(4);
  // Only the task's own keys went; the scanner stays, and the new task is written after it.
  EXPECT_EQ(File(), "[Data]\nScannerId = S1\nTask = 4\n");
}

TEST_F(ProgressFile, AFileFarAboveAnyProgressFileIsLeftAsItIs) {
  const std::string& path = m_progress.m_sFilePath;
  std::ofstream(path) << "[Data]\nTask = 3\n";
  // Grows the file to 3 GiB while the 16 bytes of text stay at its start; the ull suffix is needed
  // because 3 << 30 does not fit a 32-bit int.
  std::filesystem::resize_file(path, 3ull << 30);
  m_progress.SetTask(4);
  m_progress.SetSerialNumber("S2");
  EXPECT_EQ(std::filesystem::file_size(path), 3ull << 30);
  std::string head(16, '\0');
  std::ifstream(path).read(head.data(), 16);
  EXPECT_EQ(head, "[Data]\nTask = 3\n");
}

// The text "abc" reads as 0, so task 0 counts as unchanged and the text stays, while task 7
// replaces it.
TEST_F(ProgressFile, ATaskThatIsNoNumberCountsAsZero) {
  Put("Task", "abc");
  m_progress.SetTask(0);
  EXPECT_EQ(File(), "[Data]\nTask = abc\n");
  m_progress.SetTask(7);
  EXPECT_EQ(File(), "[Data]\nTask = 7\n");
}

TEST_F(ProgressFile, ScannerAndSettingFileClearTheTaskOnlyWhenTheyChange) {
  struct Case {
    void (CIniProgress::*set)(const char*);
    const char* key;
  };
  for (const Case& c : {Case{&CIniProgress::SetSerialNumber, "ScannerId"}, Case{&CIniProgress::SetIniFile, "IniFile"}}) {
    SCOPED_TRACE(c.key);
    Put(c.key, "first");
    Put("Task", "3");
    Put("OrmResult", "0");
    (m_progress.*c.set)("first");
    CIni ini;
    ini.Open(m_progress.m_sFilePath.c_str());
    EXPECT_EQ(ini.Read("Data", "Task", ""), "3");
    EXPECT_EQ(ini.Read("Data", "OrmResult", ""), "0");

    (m_progress.*c.set)("second");
    // Opened again because the setter changed the file after the first Open.
    ini.Open(m_progress.m_sFilePath.c_str());
    EXPECT_EQ(ini.Read("Data", c.key, ""), "second");
    // The default "gone" can only come back if the key is missing.
    EXPECT_EQ(ini.Read("Data", "Task", "gone"), "gone");
    EXPECT_EQ(ini.Read("Data", "OrmResult", "gone"), "gone");
  }
}

TEST_F(ProgressFile, AFileThatCannotBeWrittenStaysAsItWasAndNothingIsReported) {
  // The folder "missing" does not exist, so the file cannot be created; the empty directory at the
  // end shows that the folder was not made either.
  m_progress.m_sFilePath = m_dir.File("missing/progress.ini");
  m_progress.SetTask(3);
  m_progress.SetSerialNumber("S1");
  EXPECT_TRUE(m_dir.Names().empty());
}

}  // namespace
