/*
 * Tests the service dump collector from the written dump format up to whole series on a fake
 * scanner. The plain text and name functions are called directly, while the collector tests put
 * scripted facts or status answers in place of the scanner, so they need no device. The dump is
 * read back by a separate Python reader, so writer and reader cannot share a mistake. The log
 * file, the cancel flag, the OEM version and the private folder are global state, which the
 * fixtures put back after each test. Time comes from a fake clock where waits are measured.
 */
#include "calibration/stitching/fendrix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/ovk_file.h"
#include "emulation/calibration_flash_lock.h"
#include "runtime/whole_file.h"
#include "runtime/byte_order.h"
#include "testing/bounded_wait.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/fake_clock.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

// Parses a dump as a reader outside the library would: the header lines, the sizes, and
// the files' bytes from DataPointer on. Prints "DataPointer <n>", then "<name> <size>
// <hex of the bytes>" per file, then "rest <bytes left over>".
constexpr const char* kDumpReader = R"(
import sys
data = open(sys.argv[1], 'rb').read()
end = data.index(b'\n', data.index(b'DataPointer=')) + 1
lines = data[:end].decode().split('\n')[:-1]
assert lines[0] == '[Fendrix]', lines
pointer = int(lines[1].split('=')[1])
print('DataPointer', pointer)
header = data[:pointer].decode()
entries = header.split('\n')[2:-1]
at = pointer
for e in entries:
    name, size = e.rsplit('=', 1)
    assert len(size) >= 10, e
    size = int(size)
    print(name, size, data[at:at + size].hex())
    at += size
print('rest', len(data) - at)
)";

// Lower-case digits, two a byte, to match what bytes.hex() prints in the Python reader. Unsigned
// char keeps a byte such as 0xFF from giving a negative index.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns what the reader printed. A failed assertion in the script makes ok false and shows the
// output in the test message.
std::string Oracle(const std::string& dump) {
  bool ok = false;
  const std::string out = qx::testing::RunPython(kDumpReader, {dump}, ok);
  EXPECT_TRUE(ok) << out;
  return out;
}

class FendrixDumpTest : public ::testing::Test {
 protected:
  // These settings are global to the process, so a value left behind would change the next test,
  // such as its dump's name and folder.
  void TearDown() override {
    CCancel::Reset();
    g_oemVersion = 0;
    qx::emulation::SetSpecialFlashLockFolder("");
  }
  // A dump of `files` written into the test folder; its path, empty on failure.
  std::string Dump(const std::vector<std::string>& files, std::vector<std::string>* copied = nullptr) {
    // The dump appears under its path only after Commit, so a failed write returns the empty
    // string instead of the path of a partial file.
    const std::string path = dir.File("dump.ovk");
    CWholeFile out;
    if (!out.Create(path, 0600) || !WriteFendrixDump(out, files, copied) || !out.Commit(false)) return {};
    return path;
  }
  TempDir dir;
};

// A list in which no file can be read is still a valid dump, not an error.
TEST_F(FendrixDumpTest, WithoutFilesTheDumpIsTheTwoHeaderLines) {
  const std::string path = Dump({dir.File("missing.txt")});
  ASSERT_FALSE(path.empty());
  // 33 is the header's own length: 10 bytes for the first line, and 12 for the key, 10 for the
  // padded number and 1 for the line end in the second.
  EXPECT_EQ(TempDir::Read(path), "[Fendrix]\nDataPointer=        33\n");
  EXPECT_EQ(Oracle(path), "DataPointer 33\nrest 0\n");
}

// The list mixes good files with a missing one and a folder, and names one file twice. The bad
// entries must leave no trace in the header, and the file named twice must be written twice.
TEST_F(FendrixDumpTest, ListsEveryReadableFileInOrderAndAppendsItsBytes) {
  // The explicit length keeps the leading zero byte. The line end and the equals sign would upset
  // a reader that searched the contents for header lines.
  const std::string binary("\x00\x01\xFF\n=x", 6);
  const std::string a = dir.Write("Statistics.txt", "counts\n");
  const std::string empty = dir.Write("Empty.ovk", "");
  const std::string b = dir.Write("Oscil_adjust.ovk", binary);
  ::mkdir(dir.File("folder").c_str(), 0700);
  std::vector<std::string> copied;
  const std::string path = Dump({a, dir.File("gone.txt"), empty, dir.File("folder"), b, a}, &copied);
  ASSERT_FALSE(path.empty());
  const std::string text = TempDir::Read(path);
  // A file of no bytes: nine blanks and the 0 in its size field.
  EXPECT_NE(text.find("\nEmpty.ovk=         0\n"), std::string::npos) << text;
  // The first file's contents begin where the header ends, so their offset in the dump is the
  // value DataPointer must state.
  const std::string pointer = "DataPointer " + std::to_string(text.find("counts\n")) + "\n";
  EXPECT_EQ(Oracle(path), pointer + "Statistics.txt 7 " + Hex("counts\n") + "\nEmpty.ovk 0 \nOscil_adjust.ovk 6 " +
                              Hex(binary) + "\nStatistics.txt 7 " + Hex("counts\n") + "\nrest 0\n");
  // The list of copied files follows the input order and keeps the repeated name, but leaves out
  // what could not be read.
  EXPECT_EQ(copied, (std::vector<std::string>{a, empty, b, a}));
}

// The first byte of the block is its length and decides which rows are printed; the head and the
// time stamp appear at every length tried here.
TEST(FendrixStatistics, PrintsTheRowsTheBlockLengthReaches) {
  unsigned char block[256] = {};
  // With each byte equal to its index, a printed number shows where it was read: the second row,
  // 84281096, is 0x05060708, the bytes 5 to 8 with the highest first.
  for (int i = 1; i < 256; ++i) block[i] = static_cast<unsigned char>(i);
  block[1] = block[2] = block[3] = 0;
  block[4] = 7;  // scans: 7
  // Light on: 7,200 s shown as 2 h.
  block[21] = 0, block[22] = 0, block[23] = 0x1C, block[24] = 0x20;
  std::memcpy(block + 41, "2026-01-02 03:04:05", 19);
  // The time stamp field is 31 bytes wide, 19 of text and 12 blanks, and is printed with its
  // blanks.
  std::memset(block + 60, ' ', 12);

  const std::string head = "Scanner      : S\nSerialNumber : N\nFirmware rev : 1.2 ( B7 )\n";
  const std::string stamp = "2026-01-02 03:04:05" + std::string(12, ' ') + " : Time stamp of last calibration\n";
  // Length 40 reaches nine counters of four bytes and two of two bytes. The last row, 10024, is
  // 0x2728, the bytes 39 and 40.
  block[0] = 40;
  const std::string forty = FendrixStatisticsText("S", "N", "1.2", "B7", block, sizeof block);
  EXPECT_EQ(forty, head +
                       "           7 : Number of scans (total)\n"
                       "    84281096 : Number of scans with extended thickness\n"
                       "   151653132 : Total length of scanned documents (in centimeters)\n"
                       "   219025168 : Total length of document movement in the scanner (in centimeters)\n"
                       "   286397204 : Total time of 'current on the motor' (in seconds)\n"
                       "           2 : Total time of light on (in hours)\n"
                       "   421141276 : Total time of Power up state (in seconds)\n"
                       "   488513312 : Total time of Power down state (in seconds)\n"
                       "   555885348 : Number of errors\n"
                       "        9510 : Number of writes to flash parameter blocks\n"
                       "       10024 : Number of calibrations\n" +
                       stamp);

  struct {
    int length;
    int lines;        // after the header
    const char* last;  // the text of the last line
  } cases[] = {
      {0, 1, stamp.c_str()},
      {36, 10, stamp.c_str()},
      {89, 16, "  1431721816 : Total number of boots\n"},
      {90, 18, "89 : index [89]\n"},
      {157, 16 + 1 + 68 + 1 + 13 + 2, "       39836 : No of Selftest temperature adds\n"},
  };
  // Length 36 ends after the ninth counter, which with the stamp makes 10 lines. At 90 a length
  // line and the raw byte 89 join the 16 lines of length 89, giving 18; at 157 the raw bytes 89 to
  // 156 are 68 lines.
  for (const auto& c : cases) {
    // The other bytes stay as they are, so the cases differ by the length byte alone.
    block[0] = static_cast<unsigned char>(c.length);
    const std::string text = FendrixStatisticsText("S", "N", "1.2", "B7", block, sizeof block);
    ASSERT_EQ(text.compare(0, head.size(), head), 0);
    const std::string body = text.substr(head.size());
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), c.lines) << c.length;
    EXPECT_TRUE(body.ends_with(c.last)) << c.length << "\n" << body;
  }
  // A block shorter than its length byte claims reads zeros beyond what it holds.
  const unsigned char shortBlock[3] = {157, 1, 2};
  // The first counter takes the bytes 1 and 2 and two zeros: 0x01020000 is 16908288. The length
  // line still prints the claimed 157.
  const std::string text = FendrixStatisticsText("", "", "", "", shortBlock, sizeof shortBlock);
  EXPECT_NE(text.find("    16908288 : Number of scans (total)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Length = 157\n"), std::string::npos);
}

// The resolution enters the name only when there is more than one mode, and then as the nominal
// value: 285 becomes 300 and 570 becomes 600, while 1200 stays. Grey scans add their own part
// before it.
TEST(FendrixNames, OscilloscopeFilesAreNamedByModeAndNominalResolution) {
  struct {
    bool adjusted, colour;
    int modes, dpi;
    const char* name;
  } cases[] = {
      {true, true, 1, 570, "T/Oscil_adjust.ovk"},    {false, false, 1, 600, "T/Oscil_unadjust_Gray.ovk"},
      {true, true, 2, 570, "T/Oscil_adjust_600.ovk"}, {false, true, 3, 285, "T/Oscil_unadjust_300.ovk"},
      {true, false, 2, 1200, "T/Oscil_adjust_Gray_1200.ovk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FendrixOscilloscopePath("T/", c.adjusted, c.colour, c.modes, c.dpi), c.name);
  }
}

// Scanner texts become part of a file name, so a path such as ../x must not survive. Each
// character outside the set becomes one underscore, the length is cut to the limit given, and an
// empty text gets a word of its own.
TEST(FendrixNames, NamePartsKeepOnlyLettersDigitsDashAndUnderscore) {
  EXPECT_EQ(FendrixNamePart("../x", 12), "___x");
  EXPECT_EQ(FendrixNamePart("Model 44/C", 64), "Model_44_C");
  EXPECT_EQ(FendrixNamePart("", 12), "Unknown");
  EXPECT_EQ(FendrixNamePart("ABCDEFGHIJKLMNOP", 12), "ABCDEFGHIJKL");
}

// A collector whose scanner is a set of facts.
class FactsFendrix : public CFendrix {
 public:
  using CFendrix::CFendrix;
  // Stands in for the read from the device, so GetStatistics and the file name can be tested with
  // chosen names, serial numbers and statistics blocks.
  bool ReadScannerFacts(tScannerFacts& facts) override {
    if (!open) return false;
    facts = given;
    return true;
  }
  bool open = true;
  tScannerFacts given;
};

// Gives each test a temporary and a save folder of its own and a log file that the collector has
// to hand back.
class FendrixCollectorTest : public FendrixDumpTest {
 protected:
  void SetUp() override {
    previousLog = GetLogFile();
    SetLogFile(dir.File("outer.log"));
    // A folder name holding "txt" after any character: only the file's suffix changes.
    temp = dir.File("Fendrix_txt") + "/";
    ::mkdir(temp.c_str(), 0700);
    save = dir.File("save");
    ::mkdir(save.c_str(), 0700);
  }
  void TearDown() override {
    // The log goes back first, while the test folder that held it still exists.
    SetLogFile(previousLog);
    FendrixDumpTest::TearDown();
  }
  std::string previousLog, temp, save;
};

// Follows the error text and the log from before a folder is set until the collector is destroyed.
TEST_F(FendrixCollectorTest, ErrorTextAndLogLieInTheTemporaryFolderUntilTheCollectorEnds) {
  char cwd[4096] = {};
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  {
    FactsFendrix fendrix;
    // Without a temporary folder the text has nowhere to go: nothing is registered, and the last
    // check makes sure that no file landed in the working directory.
    fendrix.SaveErrorText("before the folder");
    EXPECT_EQ(fendrix.RegisteredFileCount(), 0);
    // An earlier log is planted here, so the exact comparison below proves that SetTempDirectory
    // starts the log afresh instead of appending.
    ASSERT_TRUE(qx::testing::TempDir::Read(dir.Write("Fendrix_txt/Fendrix.log", "an older run\n")).size() > 0);
    fendrix.SetTempDirectory(temp.c_str());
    EXPECT_EQ(GetLogFile(), temp + "Fendrix.log");
    Log_Msg("into the dump's log", false);
    EXPECT_EQ(TempDir::Read(temp + "Fendrix.log"), "into the dump's log\n");
    fendrix.SaveErrorText("first");
    // The second text goes into the same file, which must be registered once or the dump would
    // carry it twice.
    fendrix.SaveErrorText("Fendrix: Error Text END\n");
    ASSERT_EQ(fendrix.RegisteredFileCount(), 1);
    EXPECT_STREQ(fendrix.RegisteredFile(0), (temp + "Fendrix.txt").c_str());
    const std::string text = TempDir::Read(temp + "Fendrix.txt");
    // The heading with date and time stands once, before the first text; later texts follow
    // without it.
    EXPECT_TRUE(std::regex_match(text, std::regex(" \n Fendrix: Error Text   \\d\\d/\\d\\d-\\d{4} "
                                                  "\\d\\d:\\d\\d:\\d\\d \n first\n Fendrix: Error Text END\n\n")))
        << text;
  }
  // The inner block has ended, so the collector's destructor must have restored the log that was
  // set before it.
  EXPECT_EQ(GetLogFile(), dir.File("outer.log"));
  EXPECT_NE(access((std::string(cwd) + "/Fendrix.txt").c_str(), F_OK), 0);
}

// Goes the whole way: collect, register, write the dump and remove the sources.
TEST_F(FendrixCollectorTest, GathersTheRegisteredFilesIntoAPrivateDumpAndDeletesThemAfter) {
  FactsFendrix fendrix;
  fendrix.given.name = "Model 44  ";
  fendrix.given.serial = "../x";
  // A block of length 4 holds just the first counter, here 1, which is looked for in the dump
  // below.
  fendrix.given.statistics = {4, 0, 0, 0, 1};
  fendrix.SetTempDirectory(temp.c_str());
  fendrix.SetSaveDirectory(save.c_str());
  fendrix.GetStatistics();
  EXPECT_EQ(fendrix.m_strScannerName, "Model 44");
  ASSERT_EQ(fendrix.RegisteredFileCount(), 1);
  EXPECT_STREQ(fendrix.RegisteredFile(0), (temp + "Statistics.txt").c_str());
  fendrix.SaveErrorText("END");
  char name[CFendrix::kPathChars] = {};
  char folder[CFendrix::kPathChars] = {};
  ASSERT_TRUE(fendrix.GatherFile(name, folder));
  EXPECT_EQ(folder, save);
  // The blank in the name becomes an underscore, and the serial ../x becomes three underscores and
  // x; with the separator before it that makes four in a row.
  EXPECT_TRUE(std::regex_match(name, std::regex("Fendrix_Model_44____x_\\d\\d-\\d\\d-\\d{4}_\\d\\d-\\d\\d-\\d\\d\\.ovk")))
      << name;
  const std::string dump = save + "/" + name;
  struct stat info {};
  ASSERT_EQ(::stat(dump.c_str(), &info), 0);
  // The dump holds data about the device, so group and others get no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string out = Oracle(dump);
  EXPECT_NE(out.find("\nStatistics.txt "), std::string::npos) << out;
  EXPECT_NE(out.find("\nFendrix.txt "), std::string::npos) << out;
  EXPECT_NE(TempDir::Read(dump).find("           1 : Number of scans (total)\n"), std::string::npos);
  // The sources are gone once the dump holds them.
  EXPECT_NE(access((temp + "Statistics.txt").c_str(), F_OK), 0);
  EXPECT_NE(access((temp + "Fendrix.txt").c_str(), F_OK), 0);
}

// Deleting the sources must wait for a dump that was really written, or a wrong save folder would
// lose the collected data. Both output buffers may be null.
TEST_F(FendrixCollectorTest, AFailedDumpKeepsItsSources) {
  FactsFendrix fendrix;
  fendrix.SetTempDirectory(temp.c_str());
  fendrix.SaveErrorText("END");
  fendrix.SetSaveDirectory(dir.File("no such folder").c_str());
  EXPECT_FALSE(fendrix.GatherFile(nullptr, nullptr));
  EXPECT_EQ(access((temp + "Fendrix.txt").c_str(), F_OK), 0);
}

// With this OEM version the dump has a fixed name in the private folder, so an older one has to be
// replaced.
TEST_F(FendrixCollectorTest, TheFixedNameReplacesAnOlderDumpInThePrivateFolderAtomically) {
  const std::string runtime = dir.File("runtime");
  ::mkdir(runtime.c_str(), 0700);
  qx::emulation::SetSpecialFlashLockFolder(runtime);
  g_oemVersion = 2;
  const std::string target = runtime + "/Fendrix.ovk";
  const std::string elsewhere = dir.Write("elsewhere.txt", "not ours to change");
  // A link already lies at the target. Writing through it would change the file it points to, so
  // the new dump must take the link's place.
  ASSERT_EQ(::symlink(elsewhere.c_str(), target.c_str()), 0);
  FactsFendrix fendrix;
  // The registered file is the one the link points to, so it has to outlive the gather for the
  // checks below.
  fendrix.m_bKeepFiles = true;
  fendrix.Reg_FileName(elsewhere.c_str());
  char name[CFendrix::kPathChars] = {};
  char folder[CFendrix::kPathChars] = {};
  ASSERT_TRUE(fendrix.GatherFile(name, folder));
  EXPECT_STREQ(name, "Fendrix.ovk");
  EXPECT_EQ(folder, runtime);
  EXPECT_EQ(TempDir::Read(elsewhere), "not ours to change");
  struct stat info {};
  // lstat looks at the entry itself; stat would follow a link that was still there and report a
  // regular file.
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_NE(TempDir::Read(target).find("elsewhere.txt=        18\n"), std::string::npos);
  EXPECT_EQ(access(elsewhere.c_str(), F_OK), 0);
}

// A cancel requested beforehand must leave the save folder empty and the caller's name buffer as
// it was, and must be recorded as carried out. The fixture clears the flag afterwards.
TEST_F(FendrixCollectorTest, ACancelStopsTheGatherBeforeAnythingIsWritten) {
  FactsFendrix fendrix;
  fendrix.SetSaveDirectory(save.c_str());
  CCancel::RequestCancel();
  char name[CFendrix::kPathChars] = "untouched";
  EXPECT_FALSE(fendrix.GatherFile(name, nullptr));
  EXPECT_STREQ(name, "untouched");
  EXPECT_TRUE(CCancel::m_bIsCancelled.load());
  EXPECT_TRUE(std::filesystem::is_empty(save));
}

TEST(FendrixRegistry, KeepsCopiesOfAtMostItsCapacity) {
  CFendrix fendrix;
  std::string path = "/t/a";
  fendrix.Reg_FileName(path.c_str());
  // Changing the caller's string after registering shows that the registry holds a copy and not
  // the pointer.
  path[3] = 'b';
  EXPECT_STREQ(fendrix.RegisteredFile(0), "/t/a");
  // Tries four more names than there is room for; the surplus is dropped without disturbing the
  // count.
  for (int i = 1; i < CFendrix::kMaxRegisteredFiles + 5; ++i) fendrix.Reg_FileName("/t/x");
  EXPECT_EQ(fendrix.RegisteredFileCount(), CFendrix::kMaxRegisteredFiles);
  EXPECT_EQ(fendrix.RegisteredFile(CFendrix::kMaxRegisteredFiles), nullptr);
}

// A collector whose scanner status is scripted: each poll answers the next entry (1 busy,
// 0 idle, -1 a read error); after the script it stays idle.
class StatusFendrix : public CFendrix {
 public:
  // Only the address of the scanner is stored; the member is built after the base class, and
  // ExecuteCorrection does no more than compare the pointer with null, since both calls that would
  // use it are overridden.
  explicit StatusFendrix(QX::IClock& clock) : CFendrix(clock) { m_pScanner = &scanner; }
  // Counts the poll before answering, so polls that end in a read error are included in the
  // expected numbers.
  int ReadScannerStatus(unsigned char* status) override {
    const int answer = polls < static_cast<int>(script.size()) ? script[static_cast<std::size_t>(polls)] : 0;
    ++polls;
    if (answer < 0) return 0x0401;
    status[2] = static_cast<unsigned char>(answer);
    return 0;
  }
  // Records the requested states in order, without touching the scanner.
  int SwitchCorrection(bool on) override {
    switched.push_back(on);
    return switchResult;
  }
  CScanner scanner;
  std::vector<int> script;
  int polls = 0;
  int switchResult = 0;
  std::vector<bool> switched;
};

// Expected sleep is the first second plus one for each poll that did not end the wait: in the
// first case five busy polls sleep and the sixth returns. An early idle answer does not end it,
// and four busy polls are too few, so that case runs to the limit. A refused switch costs no time
// at all.
TEST(FendrixCorrection, TheBusyWaitEndsAfterFiveBusyPollsAnErrorOrSixtySeconds) {
  struct {
    std::vector<int> script;
    int switchResult;
    int polls;
    std::int64_t sleptMs;
  } cases[] = {
      {{1, 1, 1, 1, 1, 0}, 0, 6, 1000 + 5 * 1000},
      {{0, 1, 1, 1, 1, 1, 0}, 0, 7, 1000 + 6 * 1000},
      {{1, -1}, 0, 2, 1000 + 1000},
      {{}, 0, 60, 1000 + 60 * 1000},  // never busy: released at the limit
      {{1, 1, 1, 1}, 0, 60, 1000 + 60 * 1000},
      {{}, 0x0401, 0, 0},
  };
  for (const auto& c : cases) {
    qx::testing::FakeClock clock;
    StatusFendrix fendrix(clock);
    fendrix.script = c.script;
    fendrix.switchResult = c.switchResult;
    fendrix.ExecuteCorrection(true);
    EXPECT_EQ(fendrix.polls, c.polls) << ::testing::PrintToString(c.script);
    EXPECT_EQ(clock.SleptMs(), c.sleptMs) << ::testing::PrintToString(c.script);
  }
  qx::testing::FakeClock clock;
  StatusFendrix off(clock);
  off.ExecuteCorrection(false);
  // Switching off sends one command and does not poll.
  EXPECT_EQ(off.switched, std::vector<bool>{false});
  EXPECT_EQ(off.polls, 0);
}

// Whoever started a thread waits for its running flag, so each body must clear it, even when its
// record holds no collector, as in the third one.
TEST(FendrixThreads, TheThreadBodiesClearTheRunningFlag) {
  CFendrix fendrix;
  tFendrixThreadRecord records[3] = {{0, 1, nullptr, &fendrix}, {0, 1, nullptr, &fendrix}, {0, 1, nullptr, nullptr}};
  // A body that never returns would hang the joins below: the watchdog ends the binary instead.
  qx::testing::CWatchdog watchdog("the fendrix thread bodies to return");
  std::thread a([&] { ThreadDoFendrix(&records[0]); });
  std::thread b([&] { ThreadWaitForNormalScanner(&records[1]); });
  std::thread c([&] { ThreadDoFendrix(&records[2]); });
  for (auto& r : records) {
    // The flag is a plain int that another thread writes, so it is read through atomic_ref to
    // avoid a data race.
    EXPECT_TRUE(qx::testing::WaitUntil("the thread body to clear its running flag",
                                       [&] { return std::atomic_ref<int>(r.bRunning).load() == 0; }));
  }
  a.join();
  b.join();
  c.join();
}

}  // namespace

namespace {

// The oscilloscope series on the fake scanner: a colour scanner of one camera (one pass
// a series) whose scans deliver a flat page, with one CIS mode or two.
class FendrixOscilloscopeTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    fake.SetReadData(0xFF, 2, {0x01, 0x2C});  // 300 bytes of camera A
    fake.SetScanPage(qx::testing::Bytes(900 * 4, 120));
    temp = dir.File("");
  }
  // Fills the inquiry pages from which the scanner takes its properties. The mode bits decide how
  // many CIS modes it reports: 0 gives one, 3 gives two, at 285 and 570 dpi.
  void Describe(std::uint8_t modeBits) {
    qx::testing::Bytes c1(255, 0), c3(255, 0), c4(255, 0);
    c1[3] = c3[3] = c4[3] = 250;
    c1[8] = 1;
    c1[19] = 1;
    QX::PutBe32(&c1[28], 1200);  // one inch
    c1[125] = modeBits;
    QX::PutBe16(&c1[135], 285);
    QX::PutBe16(&c1[137], 570);
    QX::PutBe32(&c3[8], 300);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
  }
  CScanner scanner{clock};
  TempDir dir;
  std::string temp;
};

// The order of the names shows the order of the work: both series of one mode are finished before
// the next mode is selected. With a single mode the resolution is missing from the names.
TEST_F(FendrixOscilloscopeTest, EachModeSavesAnUnadjustedAndAnAdjustedScanNamedByItsResolution) {
  struct {
    std::uint8_t modeBits;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"Oscil_unadjust.ovk", "Oscil_adjust.ovk"}},
      {3, {"Oscil_unadjust_300.ovk", "Oscil_adjust_300.ovk", "Oscil_unadjust_600.ovk", "Oscil_adjust_600.ovk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.modeBits});
    Describe(c.modeBits);
    CFendrix fendrix(clock);
    fendrix.SetScanner(&scanner);
    fendrix.SetTempDirectory(temp.c_str());
    ASSERT_TRUE(fendrix.MakeOscilloscope());
    std::vector<std::string> names;
    for (int i = 0; i < fendrix.RegisteredFileCount(); ++i) {
      names.emplace_back(std::string(fendrix.RegisteredFile(i)).substr(temp.size()));
      // Searching backwards from position 0 can match only at the start, so this tests the first
      // line of the file.
      EXPECT_EQ(TempDir::Read(fendrix.RegisteredFile(i)).rfind("[Oscilloscope]\n", 0), 0u) << names.back();
    }
    EXPECT_EQ(names, c.names);
  }
}

// The fake answers each profile read with the same six bytes, so the files differ in their headers
// and names but not in their data.
TEST_F(FendrixOscilloscopeTest, LightProfilesOfBothSetsGoIntoTheirFilesWithTheirHeaders) {
  Describe(0);
  const qx::testing::Bytes profile = {1, 2, 3, 250, 0, 9};
  fake.SetReadData(0xFE, 0, profile);
  CFendrix fendrix(clock);
  fendrix.SetScanner(&scanner);
  fendrix.SetTempDirectory(temp.c_str());
  fendrix.m_strScannerName = "Model 44";
  // Uses the name of the last file to be written, so the final check fails if an old profile
  // survives the run.
  const std::string stale = dir.Write("LP__CORB_ALL.ovk", "an older profile");
  ASSERT_TRUE(fendrix.MakeLightProfiles());
  std::vector<std::string> names;
  for (int i = 0; i < fendrix.RegisteredFileCount(); ++i) {
    names.emplace_back(std::string(fendrix.RegisteredFile(i)).substr(temp.size()));
    COvkFileHeader header;
    std::FILE* f = std::fopen(fendrix.RegisteredFile(i), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(header.ReadHeader(f));
    std::fclose(f);
    const std::string text = header.GetCharPointer();
    EXPECT_TRUE(header.IsLightProfile());
    EXPECT_NE(text.find("ScannerName=Model 44\n"), std::string::npos) << text;
    // The uncorrected red, green and blue files come first, so the index alone tells which state
    // the header must give.
    EXPECT_NE(text.find(i < 3 ? "Corrected=FALSE\n" : "Corrected=TRUE\n"), std::string::npos) << text;
    int width = 0;
    EXPECT_TRUE(header.GetWidth(&width));
    EXPECT_EQ(width, 6);
    const std::string bytes = TempDir::Read(fendrix.RegisteredFile(i));
    // Everything behind the stated data position must be the profile and nothing else, which also
    // proves that the position equals the header's length.
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(header.GetDataPointerValue())),
              std::string(profile.begin(), profile.end()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"LP__UNCORR_ALL.ovk", "LP__UNCORG_ALL.ovk", "LP__UNCORB_ALL.ovk",
                                             "LP__CORR_ALL.ovk", "LP__CORG_ALL.ovk", "LP__CORB_ALL.ovk"}));
  EXPECT_NE(TempDir::Read(stale), "an older profile");
}

}  // namespace
