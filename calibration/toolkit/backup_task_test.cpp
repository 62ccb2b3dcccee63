/*
 * Runs CTaskBackupCalibration against a fake scanner and checks which folder it asks for, what it
 * returns and what it writes. The serial travels from the fake's read buffer through the task into
 * BackupFolder(), and BackingUpScanner records the folder instead of backing anything up. Cancel
 * state and application path are shared beyond one test, so the fixture resets them.
 */
#include "calibration/toolkit/backup_task.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "pipeline/general_info.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::TempDir;

// A scanner whose backup the test answers and whose folder it keeps.
class BackingUpScanner final : public CScanner {
 public:
  explicit BackingUpScanner(QX::IClock& clock) : CScanner(clock) {}
  int BackupCalibration(const char* folder) override {
    folders.push_back(folder);
    return answer;
  }
  std::vector<std::string> folders;
  int answer = 0;
};

// Pads with zero bytes to the 12 the serial field holds and cuts longer text: "1234567" becomes
// seven characters and five zeros.
Bytes Serial(const std::string& text) {
  Bytes serial(12, 0);
  std::memcpy(serial.data(), text.data(), std::min<std::size_t>(text.size(), 12));
  return serial;
}

class BackupTaskTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    CCancel::Reset();
    scanner.SetScannerHandle(kHandle);
    fake.SetReadBufferData(0x28, Serial("1234567"));
    task.m_pScanner = &scanner;
    task.m_sTaskName = "Backup";
    task.SetClock(clock);
  }
  // The path set by a test sits in a buffer that outlives the fixture, so it is reset here, before
  // the base class tears down.
  void TearDown() override {
    CCancel::Reset();
    std::strcpy(CGeneralInfo::GetPath(), "");
    CalibrationScannerTest::TearDown();
  }

  BackingUpScanner scanner{clock};
  CTaskBackupCalibration task;
};

TEST_F(BackupTaskTest, BacksUpIntoTheSerialsFolderWithoutWaitingForPaper) {
  EXPECT_FALSE(task.m_bCheckPaper);
  // Commands sent during SetUp lie before this mark and are not examined.
  const std::size_t mark = CommandCount();
  EXPECT_EQ(task.DoTask(), 0);
  for (const auto& c : CommandsFrom(mark)) EXPECT_FALSE(c.cdb[0] == 0x28 && c.cdb[2] == 0x80) << "a status read";
  EXPECT_EQ(scanner.folders, std::vector<std::string>{"Backup_SN_1234567/"});
  // Below the application path when one is set.
  std::strcpy(CGeneralInfo::GetPath(), "/opt/cal/");
  EXPECT_EQ(task.DoTask(), 0);
  EXPECT_EQ(scanner.folders.back(), "/opt/cal/Backup_SN_1234567/");
}

// One unfit character drops the whole name, not just that character: "12 34" gives no "1234".
// Twelve characters, the full field, are still accepted.
TEST_F(BackupTaskTest, ASerialThatCannotBeANameIsLeftOut) {
  struct Case {
    const char* serial;
    const char* folder;
  };
  const Case cases[] = {
      {"SN-12_ab", "Backup_SN_SN-12_ab/"}, {"../../etc", "Backup_SN_/"}, {"12 34", "Backup_SN_/"},
      {"ab/cd", "Backup_SN_/"},           {"", "Backup_SN_/"},          {"123456789012", "Backup_SN_123456789012/"},
  };
  for (const Case& c : cases) {
    fake.SetReadBufferData(0x28, Serial(c.serial));
    EXPECT_EQ(task.DoTask(), 0) << c.serial;
    EXPECT_EQ(scanner.folders.back(), c.folder) << c.serial;
  }
  // A serial that cannot be read leaves the name empty; the backup goes on.
  fake.Queue(qx::testing::Refused(0x2400));
  EXPECT_EQ(task.DoTask(), 0);
  EXPECT_EQ(scanner.folders.back(), "Backup_SN_/");
  EXPECT_EQ(CTaskBackupCalibration::BackupFolder("/opt/cal/", "1234567"), "/opt/cal/Backup_SN_1234567/");
  EXPECT_EQ(CTaskBackupCalibration::BackupFolder(nullptr, nullptr), "Backup_SN_/");
}

TEST_F(BackupTaskTest, TheResultKeyIsWrittenAfterAFailedBackupTooAndNothingWithoutASink) {
  CIni result;
  result.Open(dir.File("result.ini").c_str());
  task.SetSaveResult(true, &result);
  for (int answer : {0, 0x2400, MapOrmTestErrorIDToOrmResult(922)}) {
    // Removing the entry before each round keeps a "1" from the previous round from satisfying the
    // check below.
    result.Delete("Backup", "");
    scanner.answer = answer;
    EXPECT_EQ(task.DoTask(), answer);
    EXPECT_EQ(result.Read("Backup", "TaskBackupCalibration", ""), "1") << answer;
  }
  // The scanner initialisation runs it with its scanner only.
  CTaskBackupCalibration bare;
  bare.m_pScanner = &scanner;
  scanner.answer = 0;
  // With no sink set, SaveResultSpecial() has nowhere to write, so the directory must still hold
  // just the file opened above.
  EXPECT_EQ(bare.DoTask(), 0);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"result.ini"});
  // A cancel ends it before the backup, with no key.
  result.Delete("Backup", "");
  CCancel::RequestCancel();
  const std::size_t backups = scanner.folders.size();
  // The low byte 0x78 is 120, the id CAdjust::WaitToFinish also maps when a cancel is requested.
  EXPECT_EQ(task.DoTask(), static_cast<int>(0x80370078u));
  EXPECT_EQ(scanner.folders.size(), backups);
  EXPECT_EQ(result.Read("Backup", "TaskBackupCalibration", ""), "");
}

}  // namespace
