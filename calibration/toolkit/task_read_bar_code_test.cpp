/*
 * Runs the bar-code task on a drawn sheet stored as a TIFF file, then checks its return code, its
 * section of the result file and the pictures it saves. The fixture draws the scan and connects
 * the task to a temporary result file, a storage path and picture files that really write. A test
 * chooses the stored-scan folder, the allowed sheets and the flags before DoTask, since the run
 * acts on what is set by then.
 */
#include "calibration/toolkit/task_read_bar_code.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/picture_tiff.h"
#include "testing/bar_code_sheet.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::BarCodeSheet;
using qx::testing::DrawBarCodeSheet;
using qx::testing::TempDir;

// The toolkit's own TIFF files.
class TiffFiles final : public ITaskPictureFiles {
 public:
  // The path is noted before the write, so the list also holds saves that fail.
  bool SavePictureWhole(CPicture& picture, const char* path) override {
    saved.push_back(path);
    return SavePicAsTiff(&picture, path);
  }
  // The leading :: reaches the free function; without it the name would find this method, which
  // takes no pointer.
  void LoadPicAsTiff(CPicture& picture, const char* path) override { ::LoadPicAsTiff(&picture, path); }
  std::vector<std::string> saved;
};

// Part number code 5 is what the allowed sheet "7300C005" matches and "7300C002" does not. The IT8
// name has no extension here; the task is expected to answer it with ".it8".
BarCodeData Sheet() {
  BarCodeData data;
  data.version = 8;
  data.whiteLab[0] = 94.5;
  data.blackLab[0] = 26.5;
  data.it8Name = "R5SHEET";
  data.partNumberCode = 5;
  return data;
}

// The raw "key=value" lines of a section, as the file holds them.
std::vector<std::string> Section(const std::string& path, const std::string& name) {
  const std::string text = TempDir::Read(path);
  std::vector<std::string> lines;
  bool inside = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end still counts; start then passes the text's size and ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '[') {
      // The next section's header turns this off again, so the lines of other sections stay out.
      inside = line == "[" + name + "]";
    } else if (inside && !line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

class TaskReadBarCode : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string stored = m_scans.File("stored");
    ASSERT_EQ(::mkdir(stored.c_str(), 0700), 0);
    CPicture picture;
    ASSERT_TRUE(DrawBarCodeSheet(BarCodeSheet{}, Sheet(), picture));
    ASSERT_TRUE(SavePicAsTiff(&picture, (stored + "/BarCodeScan.tif").c_str()));
    m_result.Open(m_out.File("result.ini").c_str());
    m_task.m_sTaskName = "ReadBarCode";
    m_task.m_bCheckPaper = false;
    m_task.SetPictureFiles(m_files);
    m_task.SetSaveResult(true, &m_result);
    // The folder is not created here, though the kept-scan test reads a file from it after the
    // run.
    m_task.SetPath(m_out.File("storage").c_str());
  }

  TempDir m_scans;
  TempDir m_out;
  TiffFiles m_files;
  CIni m_result;
  // Declared last, so it is destroyed before the picture files and the result file it was handed.
  CTaskReadBarCode m_task;
};

TEST_F(TaskReadBarCode, AStoredScanIsReadAndItsFindingsGoToTheResultFile) {
  m_task.SetLoadScansPath(m_scans.File("stored").c_str());
  CalibrationSetup::ReadBarCode block;
  block.m_AllowedSheets = {"7300C005"};
  m_task.SetSettings(block);
  ASSERT_EQ(m_task.DoTask(), 0);
  EXPECT_EQ(m_task.GetIT8(), "R5SHEET.it8");
  double white[3];
  m_task.GetWhite(white);
  // The white Lab value in the code starts with 94.5, so a value above 200 cannot be that number
  // passed through.
  EXPECT_GT(white[0], 200.0);

  const std::vector<std::string> lines = Section(m_out.File("result.ini"), "ReadBarCode");
  std::vector<std::string> keys;
  for (const std::string& line : lines) keys.push_back(line.substr(0, line.find('=')));
  const std::vector<std::string> expected = {"OrmResult    ", "ErrorMessage ", "RetryCount   ", "TimeInSeconds",
                                             "Version",       "Guid",          "WhiteR ",       "WhiteG ",
                                             "WhiteB ",       "BlackR ",       "BlackG ",       "BlackB ",
                                             "IT8"};
  // The file may put blanks around "="; the keys are compared as written before them.
  ASSERT_EQ(keys.size(), expected.size());
  // rfind at position 0 is a prefix test, so further padding after a key is accepted while the
  // order of the keys is still checked.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].rfind(expected[i], 0), 0u) << keys[i];
  EXPECT_EQ(m_result.Read("ReadBarCode", "IT8", ""), "R5SHEET.it8");
  EXPECT_EQ(m_result.Read("ReadBarCode", "OrmResult    ", ""), "0");
  EXPECT_TRUE(m_files.saved.empty()) << "nothing saved without the save-scans flag";
}

TEST_F(TaskReadBarCode, WithoutAStoredScanTheLoadsErrorIsTheResult) {
  m_task.SetLoadScansPath(m_scans.File("missing").c_str());
  m_task.m_bTaskFlag = true;
  const int loadError = MapOrmTestErrorIDToOrmResult(922);
  EXPECT_EQ(m_task.DoTask(), loadError);
  char text[16];
  // A failure is stored as eight hex digits, a success as plain "0". The text takes 10 characters
  // and a terminator, which fits in 16.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(loadError));
  EXPECT_EQ(m_result.Read("ReadBarCode", "OrmResult    ", ""), text);
  // The default "none" would show a missing key; the empty answer proves that the key was written
  // without a value.
  EXPECT_EQ(m_result.Read("ReadBarCode", "IT8", "none"), "") << "nothing was read";
  // The task flag asks to keep the failed scan, but there is no picture: no file.
  EXPECT_TRUE(TempDir::Read(m_out.File("storage") + "/BarCodeScan.tif").empty());
}

TEST_F(TaskReadBarCode, AFailedRunKeepsItsScanWhenTheTaskFlagIsSet) {
  m_task.SetLoadScansPath(m_scans.File("stored").c_str());
  CalibrationSetup::ReadBarCode block;
  block.m_AllowedSheets = {"7300C002"};
  m_task.SetSettings(block);
  m_task.m_bTaskFlag = true;
  // The literal is too large for int and therefore unsigned; the cast gives the negative value
  // DoTask returns.
  EXPECT_EQ(m_task.DoTask(), static_cast<int>(0x843704AD));
  ASSERT_EQ(m_files.saved.size(), 1u);
  EXPECT_EQ(m_files.saved[0], m_out.File("storage") + "/BarCodeScan.tif");
  CPicture kept;
  LoadPicAsTiff(&kept, m_files.saved[0].c_str());
  // The load returns nothing, so the width is what shows that the file was written and can be read
  // back.
  EXPECT_EQ(kept.m_iWidth, 800);
}

TEST_F(TaskReadBarCode, SavedScansAreTheScanAndTheMarkedScan) {
  m_task.SetLoadScansPath(m_scans.File("stored").c_str());
  m_task.m_bSaveScans = true;
  ASSERT_EQ(m_task.DoTask(), 0);
  // Comparing the whole list also catches an extra save: the scan that was loaded is not written a
  // second time.
  EXPECT_EQ(m_files.saved, (std::vector<std::string>{m_out.File("storage") + "/BarCodeScan_Marked.tif"}));
}

TEST(TaskReadBarCodeOptions, CopiedOptionsCarryTheSheetLayout) {
  CTaskReadBarCode runner, task;
  runner.m_SheetLayout.SelectFamily(28);
  runner.m_SheetLayout.SetIT8("R1.it8");
  task.CopyOptions(runner);
  EXPECT_TRUE(task.m_SheetLayout.m_KPattern.m_bValid);
  // The task selected no family itself, so this value, about 0.984, can only have come from the
  // runner.
  EXPECT_DOUBLE_EQ(task.m_SheetLayout.m_BarCode.m_dY, 25 / 25.4);
  EXPECT_EQ(task.m_SheetLayout.GetIT8(), "R1.it8");
}

TEST_F(TaskReadBarCode, WithoutAScannerTheScanFails) {
  EXPECT_NE(m_task.DoTask(), 0);
}

}  // namespace
