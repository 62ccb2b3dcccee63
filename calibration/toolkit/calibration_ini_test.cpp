#include "calibration/toolkit/calibration_ini.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/calibration_log_capture.h"
#include "testing/file_size_limit.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;
using Sections = std::map<std::string, std::map<std::string, std::string>>;

// The file as python3's configparser reads it, keys in their own case.
Sections ReadWithConfigParser(const std::string& path) {
  static const char* kScript = R"(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=True)
parser.optionxform = str
with open(sys.argv[1], encoding='ascii') as f:
    parser.read_file(f)
for section in parser.sections():
    for key, value in parser.items(section):
        print('%s\x1f%s\x1f%s' % (section, key, value))
)";
  bool ok = false;
  const std::string out = qx::testing::RunPython(kScript, {path}, ok);
  EXPECT_TRUE(ok) << "configparser could not read " << path << ":\n" << TempDir::Read(path);
  Sections sections;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    const std::size_t a = line.find('\x1f');
    const std::size_t b = line.find('\x1f', a + 1);
    sections[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return sections;
}

TEST(CalibrationIni, AMissingFileGivesEveryDefaultAndIsCreatedByTheFirstWrite) {
  TempDir dir;
  const std::string path = dir.File("results.ini");
  CIni ini;
  EXPECT_FALSE(ini.Initialized());
  ini.Open(path.c_str());
  EXPECT_TRUE(ini.Initialized());
  EXPECT_EQ(ini.Read("Data", "Key", "fallback"), "fallback");
  EXPECT_EQ(ini.Read<int>("Data", "Key", 17), 17);
  EXPECT_TRUE(ini.Read("Data", "Key", true));
  EXPECT_TRUE(ini.ReadSection("Data").empty());
  EXPECT_TRUE(dir.Names().empty());

  EXPECT_TRUE(ini.Write("Data", "OrmResult    ", -2143879048));
  EXPECT_TRUE(ini.Write("Data", "Name", "scanner one"));
  EXPECT_TRUE(ini.Write<short>("Other", "Short", -3));
  EXPECT_EQ(ReadWithConfigParser(path),
            (Sections{{"Data", {{"OrmResult", "-2143879048"}, {"Name", "scanner one"}}}, {"Other", {{"Short", "-3"}}}}));
  EXPECT_EQ(TempDir::Read(path).rfind("[Data]", 0), 0u) << "no byte-order mark before the first section";
}

TEST(CalibrationIni, AFileAboveTheLimitIsNeitherReadNorRewritten) {
  TempDir dir;
  qx::testing::CalibrationLogCapture log;
  // Keys up to the limit are read; one byte more and the file is no result file.
  const std::string head = "[Data]\nKey = v\n";
  std::string text = head + std::string(CIni::kMaxFileBytes - head.size() - 1, ';') + "\n";
  const std::string path = dir.Write("results.ini", text);
  CIni ini;
  EXPECT_TRUE(ini.Open(path.c_str()));
  EXPECT_EQ(ini.Read("Data", "Key", ""), "v");
  text += "\n";
  dir.Write("results.ini", text);
  EXPECT_FALSE(ini.Open(path.c_str()));
  EXPECT_FALSE(ini.Initialized());
  EXPECT_EQ(ini.Read("Data", "Key", "none"), "none");
  EXPECT_FALSE(ini.Write("Data", "Key", "w"));
  EXPECT_EQ(TempDir::Read(path), text);
  EXPECT_NE(log.Text().find("CIni::Open. " + path + " holds more than 4194304 bytes"), std::string::npos) << log.Text();
  // A sparse file of 3 GiB is refused by its size, before any byte is read.
  const std::string sparse = dir.File("sparse.ini");
  std::ofstream(sparse) << "[Data]\n";
  std::filesystem::resize_file(sparse, 3ull << 30);
  EXPECT_FALSE(ini.Open(sparse.c_str()));
  EXPECT_EQ(std::filesystem::file_size(sparse), 3ull << 30);
}

TEST(CalibrationIni, NamesMatchWithoutCaseAndASecondWriteReplaces) {
  TempDir dir;
  const std::string path = dir.Write("case.ini", "[Gain]\nRed = 10\n");
  CIni ini;
  ini.Open(path.c_str());
  EXPECT_EQ(ini.Read("GAIN", "red", ""), "10");
  EXPECT_TRUE(ini.Write("gain", "RED", "11"));
  EXPECT_EQ(ini.Read("Gain", "Red", ""), "11");
  EXPECT_EQ(ReadWithConfigParser(path), (Sections{{"Gain", {{"Red", "11"}}}}));
}

TEST(CalibrationIni, AKeyPaddedWithBlanksReplacesItsValueInAReloadedFile) {
  TempDir dir;
  const std::string path = dir.File("results.ini");
  for (const char* value : {"0x84370350", "0x84370351"}) {
    // Every run opens the file anew, as the calibration runs do.
    CIni ini;
    ini.Open(path.c_str());
    EXPECT_TRUE(ini.Write("InitializeScanner", "OrmResult    ", value));
    EXPECT_TRUE(ini.Write("InitializeScanner", "FirmwareRelease", "1.0"));
    EXPECT_TRUE(ini.Write("InitializeScanner", "Serial         ", value));
  }
  EXPECT_EQ(ReadWithConfigParser(path),
            (Sections{{"InitializeScanner",
                       {{"OrmResult", "0x84370351"}, {"FirmwareRelease", "1.0"}, {"Serial", "0x84370351"}}}}));
  // The blanks stay; the replaced keys move behind the kept one.
  EXPECT_EQ(TempDir::Read(path),
            "[InitializeScanner]\nFirmwareRelease = 1.0\nOrmResult     = 0x84370351\nSerial          = 0x84370351\n");
}

TEST(CalibrationIni, TheKeyPrefixGoesBeforeWrittenKeysOnly) {
  TempDir dir;
  const std::string path = dir.File("prefix.ini");
  CIni ini;
  ini.Open(path.c_str());
  ini.m_sKeyPrefix = "300DPI_";
  EXPECT_TRUE(ini.Write("Camera", "Gain", 42));
  EXPECT_EQ(ini.Read("Camera", "Gain", "none"), "none");
  EXPECT_EQ(ini.Read("Camera", "300DPI_Gain", ""), "42");
  EXPECT_FALSE(ini.Delete("Camera", "Gain"));
  EXPECT_EQ(ReadWithConfigParser(path), (Sections{{"Camera", {{"300DPI_Gain", "42"}}}}));
}

TEST(CalibrationIni, IntegersAreReadAsAStreamReadsThem) {
  TempDir dir;
  const std::string path =
      dir.Write("numbers.ini", "[N]\nplain = 12\nblank =  7\ntrailing = 12ab\nletters = ab\nempty =\nneg = -4\n");
  CIni ini;
  ini.Open(path.c_str());
  const std::vector<std::pair<const char*, int>> cases = {{"plain", 12},   {"blank", 7}, {"trailing", 12}, {"letters", -1},
                                                          {"empty", -1},   {"neg", -4},  {"missing", -1}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(ini.Read<int>("N", key, -1), expected) << key;
  EXPECT_TRUE(ini.Read("N", "plain", false));
  EXPECT_FALSE(ini.Read("N", "letters", false));
}

TEST(CalibrationIni, SectionsListKeysInLoadOrderAndDeleteRemovesKeysOrSections) {
  TempDir dir;
  const std::string path = dir.Write("order.ini", "[A]\nz = 1\nb = 2\n[B]\nk = 3\n");
  CIni ini;
  ini.Open(path.c_str());
  ini.Write("A", "m", "4");
  EXPECT_EQ(ini.ReadSection("A"), (std::list<std::string>{"z", "b", "m"}));

  EXPECT_TRUE(ini.Delete("A", "b"));
  EXPECT_FALSE(ini.Delete("A", "nothing"));
  EXPECT_TRUE(ini.Delete("B", ""));
  EXPECT_FALSE(ini.Delete("B", ""));
  EXPECT_EQ(ReadWithConfigParser(path), (Sections{{"A", {{"z", "1"}, {"m", "4"}}}}));
}

TEST(CalibrationIni, CopyAndMoveSections) {
  TempDir dir;
  const std::string path = dir.Write("copy.ini", "[Src]\na = 1\nb = two\n");
  CIni ini;
  ini.Open(path.c_str());
  EXPECT_TRUE(ini.CopySection("Src", "Copy"));
  EXPECT_TRUE(ini.MoveSection("Src", "Moved"));
  EXPECT_EQ(ReadWithConfigParser(path),
            (Sections{{"Copy", {{"a", "1"}, {"b", "two"}}}, {"Moved", {{"a", "1"}, {"b", "two"}}}}));
  // Nothing to copy: the unchanged file is saved, or with delayed writing nothing is.
  EXPECT_TRUE(ini.CopySection("Absent", "Target"));
  ini.SetDelayUpdate(true);
  EXPECT_TRUE(ini.CopySection("Absent", "Target"));
}

TEST(CalibrationIni, ImmediateWritingSavesEveryChangeAndDelayedWritingOnceAtTheEnd) {
  TempDir dir;
  const std::string path = dir.File("saves.ini");
  {
    CIni ini;
    ini.Open(path.c_str());
    ini.Write("S", "a", "1");
    ini.Write("S", "b", "2");
    EXPECT_EQ(ini.SaveCount(), 2);
    ini.SetDelayUpdate(true);
    for (int i = 0; i < 10; ++i) ini.Write("S", ("k" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(ini.SaveCount(), 2);
    EXPECT_EQ(ReadWithConfigParser(path).at("S").size(), 2u) << "the file on disk waits for the end";
    ini.SetDelayUpdate(false);
    EXPECT_EQ(ini.SaveCount(), 3);
    ini.SetDelayUpdate(true);
    ini.Write("S", "late", "x");
  }
  EXPECT_EQ(ReadWithConfigParser(path).at("S").size(), 13u) << "the destructor saves what was kept back";
}

TEST(CalibrationIni, AProcessKilledWithDelayedWritingOnLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Write("old.ini", "[Old]\nkept = yes\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CIni ini;
    ini.Open(path.c_str());
    ini.SetDelayUpdate(true);
    ini.Delete("Old", "");
    for (int i = 0; i < 100; ++i) ini.Write("New", ("k" + std::to_string(i)).c_str(), i);
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(TempDir::Read(path), "[Old]\nkept = yes\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"old.ini"});
}

TEST(CalibrationIni, AFailedSaveKeepsThePreviousFileAndTheChangeInMemory) {
  TempDir dir;
  const std::string old = "[Old]\nkept = yes\n";
  const std::string path = dir.Write("full.ini", old);
  CIni ini;
  ini.Open(path.c_str());
  {
    qx::testing::ScopedFileSizeLimit full(8);
    EXPECT_FALSE(ini.Write("Old", "more", std::string(200, 'x').c_str()));
  }
  EXPECT_EQ(TempDir::Read(path), old);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"full.ini"});
  EXPECT_TRUE(ini.Write("Old", "after", "1"));
  EXPECT_EQ(ReadWithConfigParser(path).at("Old").size(), 3u);
}

TEST(CalibrationIni, NeitherReadsNorReplacesAFileThroughASymbolicLink) {
  TempDir dir;
  const std::string target = dir.Write("target.ini", "[Secret]\nv = 1\n");
  const std::string link = dir.File("link.ini");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  CIni ini;
  ini.Open(link.c_str());
  EXPECT_EQ(ini.Read("Secret", "v", "none"), "none");
  EXPECT_TRUE(ini.Write("New", "v", "2"));
  EXPECT_EQ(TempDir::Read(target), "[Secret]\nv = 1\n") << "the file the link points to stays";
}

TEST(CalibrationIni, ASaveIntoAMissingFolderFailsAndIsReported) {
  TempDir dir;
  CIni ini;
  ini.Open(dir.File("missing/folder.ini").c_str());
  EXPECT_FALSE(ini.Write("S", "k", "v"));
  EXPECT_EQ(ini.Read("S", "k", ""), "v");
}

}  // namespace
