/*
 * Runs a scripted calibration task against a fake scanner and a fake clock, and checks what the
 * life cycle leaves behind: the returned code, the phases that ran, the text of the result and
 * progress files, the scanner commands and the time slept. The fixture wires one task to a
 * scanner, a result file and a recorder of scanner operations, and each test then changes the
 * piece it is about. Scanner answers come from a standing status reply, with single replies queued
 * ahead of it where a sequence matters. The cancel request, the log and the scanner that remembers
 * settings are shared by the whole process, so they are put back after use. Expected file content
 * is compared as raw lines, because the padding of the keys is part of the format.
 */
#include "calibration/toolkit/calibration_task.h"

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/ini_progress.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_tiff.h"
#include "runtime/byte_order.h"
#include "runtime/result_codes.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/python_oracle.h"

namespace {

using qx::testing::Bytes;
using qx::testing::DataReply;
using qx::testing::TempDir;
using Lines = std::vector<std::string>;

// The low 16 bits of a composite code hold the id: 850 is 0x352, and the result file shows it as
// 0x80370352. The upper bits differ between ids (852 appears as 0x84370354), so expected values
// are mapped rather than put together by hand.
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }
// The top bit is set, so as an int the code is negative. The progress file, which writes decimals,
// shows it as -2143879048.
constexpr int kCancel = static_cast<int>(0x80370078u);

// A status answer of 100 bytes: scanner mode, paper status and the warm-up seconds.
Bytes Status(std::uint8_t media, std::uint8_t mode = 4, std::uint32_t warmUp = 0) {
  Bytes s(100, 0);
  s[0] = mode;
  s[1] = media;
  // The seconds are big-endian in bytes 17 to 20, so the replies that tests cut to 21 bytes still
  // hold the whole value.
  QX::PutBe32(&s[17], warmUp);
  return s;
}

// The lines of the file's section, in file order, each as the file holds it.
Lines SectionLines(const std::string& path, const std::string& section) {
  // Reads the raw text rather than going through CIni, so that key padding, line order and stray
  // lines show up in the comparison. A section that is absent gives the same empty list as one
  // without keys.
  const std::string text = TempDir::Read(path);
  Lines lines;
  bool inside = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its line break. The end is then the end of the text, and start moves
    // one past it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      // Each header decides anew whether the lines after it count, so reading stops at the next
      // section, and a section that appeared twice would have both its parts collected.
      inside = line == "[" + section + "]";
      continue;
    }
    if (inside && !line.empty()) lines.push_back(line);
  }
  return lines;
}

// A task whose phases the test writes; it records which ran.
class ScriptedTask final : public CTaskBase {
 public:
  // The phase is recorded before its script runs, so a phase that throws still appears in the
  // list.
  int PreTask() override {
    calls.push_back("pre");
    return pre();
  }
  int DoTaskUnsafe() override {
    calls.push_back("work");
    return work();
  }
  int PostTask() override {
    calls.push_back("post");
    return post();
  }
  void SaveResultSpecial() override {
    calls.push_back("special");
    // The prefix is left set on purpose: the success test checks that the base clears it after the
    // task's own keys. With it, the Gain key below reaches the file as "300DPI_Gain = 7".
    if (auto* ini = dynamic_cast<CIni*>(m_pSaveResult)) ini->m_sKeyPrefix = "300DPI_";
    // The sink is used without a check, so this method relies on the base calling it only while a
    // sink is bound.
    m_pSaveResult->Write(m_sTaskName.c_str(), "Gain", 7);
  }

  // Every phase succeeds by default, so a test replaces just the phase it is about.
  std::function<int()> pre = [] { return 0; };
  std::function<int()> work = [] { return 0; };
  std::function<int()> post = [] { return 0; };
  std::vector<std::string> calls;
};

// Scanner commands the framework reaches through its seam: the transport speed as a
// scanner keeps it, the statistics, the flash store and the CIS modes, recorded.
class RecordingOperations final : public ITaskScannerOperations {
 public:
  // Fills in the speed even when it reports a failure, so a caller has to go by the result and not
  // by the value.
  int Get_MaxOriginalMoveSpeed(CScanner&, double& v) override {
    v = speed;
    return getResult;
  }
  // The attempt is recorded even when it is refused, but the stored speed changes only on success.
  // The expected strings have six decimals from to_string ("speed 1.500000") and no " buffer", so
  // a call with bBuffer set would fail the comparison.
  int Set_MaxOriginalMoveSpeed(CScanner&, double v, bool bBuffer) override {
    calls.push_back("speed " + std::to_string(v) + (bBuffer ? " buffer" : ""));
    if (setResult == 0) speed = v;
    return setResult;
  }
  int GetScannerStatistics(CScanner&, TaskScannerStatistics& s) override {
    s = statistics;
    return statisticsResult;
  }
  int SaveCalibrationValuesToFLASH(CScanner&, const char* text) override {
    calls.push_back(std::string("flash ") + text);
    return 0;
  }
  int Restore_UserSettings(CScanner&) override {
    calls.push_back("restore settings");
    return 0;
  }
  // Two modes, at 300 * (0 + 1) = 300 and 300 * (1 + 1) = 600 dpi, are enough to show that the
  // work after a reboot goes through all modes and not just the first.
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return 2; }
  int Get_Multible_Modes_Indexed(CScanner&, int i) override { return 300 * (i + 1); }
  int Cis_SelectMode(CScanner&, int dpi) override {
    calls.push_back("mode " + std::to_string(dpi));
    return 0;
  }
  int EnableAllCalculations(CScanner&, bool on) override {
    calls.push_back(on ? "calculations on" : "calculations off");
    return 0;
  }

  double speed = 3.0;
  int getResult = 0;
  int setResult = 0;
  TaskScannerStatistics statistics;
  int statisticsResult = 0;
  std::vector<std::string> calls;
};

// The task is declared last and so destroyed first, which keeps the scanner, the result sink and
// the operations it points to alive for its whole life.
class CalibrationTaskTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The cancel request is static and outlives a test. It is cleared here and again in TearDown,
    // or one cancel test would stop the tasks of the tests after it.
    CCancel::Reset();
    scanner.SetScannerHandle(kHandle);
    // A scanner with a motor (its paper is really asked for), ready paper, mode 4.
    Bytes c0(255, 0);
    c0[3] = 250;
    fake.SetInquiryPage(0xC0, c0);
    EXPECT_TRUE(scanner.Has_Motor());
    // This is the standing answer to status reads: paper ready, mode 4. Replies a test queues are
    // used up first, after which reads fall back to this one.
    fake.SetReadData(0x80, 0, Status(0x30));
    result.Open(resultPath.c_str());
    task.m_pScanner = &scanner;
    task.m_sTaskName = "TaskUnderTest";
    // The task and the scanner share the fake clock, so waits of a minute take no real time and
    // their length can be checked to the millisecond.
    task.SetClock(clock);
    task.SetScannerOperations(operations);
    task.SetSaveResult(true, &result);
  }
  void TearDown() override {
    CCancel::Reset();
    log_InitDisable();
    CalibrationScannerTest::TearDown();
  }
  Lines Section() { return SectionLines(resultPath, task.m_sTaskName); }
  // The paper-status reads a call made.
  template <typename Call>
  std::size_t StatusReads(Call&& call) {
    // Counts from a mark, so commands sent earlier in the test do not matter. A status read is a
    // READ(10), opcode 0x28, with data type 0x80 in byte 2; other reads share the opcode, so both
    // bytes are compared.
    const std::size_t mark = CommandCount();
    call();
    std::size_t reads = 0;
    for (const auto& c : CommandsFrom(mark)) reads += c.cdb[0] == 0x28 && c.cdb[2] == 0x80;
    return reads;
  }

  std::string resultPath = dir.File("result.ini");
  CIni result;
  CScanner scanner{clock};
  RecordingOperations operations;
  ScriptedTask task;
};

TEST_F(CalibrationTaskTest, ACancelBeforeTheStartRunsNoPhaseAndLeavesTheMarker) {
  CCancel::RequestCancel();
  const std::size_t reads = StatusReads([&] { EXPECT_EQ(task.DoTask(), kCancel); });
  EXPECT_EQ(reads, 0u);
  EXPECT_TRUE(task.calls.empty());
  // The run leaves the request standing, so whatever runs next sees the cancel too.
  EXPECT_TRUE(CCancel::m_bIsCancelled);
  EXPECT_EQ(Section(), Lines{"OrmResult     = ???"});
}

TEST_F(CalibrationTaskTest, ASuccessWritesTheBaseKeysItsOwnAndTheElapsedTime) {
  // The work waits 2.5 s on the scanner, computing nothing.
  task.work = [&] {
    clock.SleepMs(2500);
    return 0;
  };
  // Set before the run and expected in the file afterwards, which shows that DoTask does not reset
  // the retry count.
  task.m_iRetryCount = 3;
  EXPECT_EQ(task.DoTask(), 0);
  EXPECT_EQ(task.calls, (std::vector<std::string>{"pre", "work", "post", "special"}));
  // The base keys are padded to 13 characters so that the equals signs line up, while the task's
  // own key is written as it is. The 2500 ms slept on the fake clock become 2.5 seconds.
  EXPECT_EQ(Section(), (Lines{"OrmResult     = 0", "ErrorMessage  = ", "RetryCount    = 3", "TimeInSeconds = 2.5",
                              "300DPI_Gain = 7"}));
  EXPECT_DOUBLE_EQ(task.m_dTimeInSeconds, 2.5);
  // The prefix the task set for its keys is gone, the file saved once for all its keys.
  EXPECT_TRUE(result.m_sKeyPrefix.empty());
}

TEST_F(CalibrationTaskTest, AFailureWritesItsCodeInHexAndItsMessageOnOneLine) {
  struct Case {
    const char* name;
    std::function<int()> work, post;
    int want;
  };
  // In the first case both phases fail and the code of the work wins, so a failing clean-up does
  // not hide the original cause. In the second the work succeeded, and the code of PostTask
  // becomes the result.
  const Case cases[] = {
      {"work fails", [] { return Code(850); }, [] { return Code(922); }, Code(850)},
      {"post fails", [] { return 0; }, [] { return Code(922); }, Code(922)},
  };
  for (const Case& c : cases) {
    task.work = c.work;
    task.post = c.post;
    EXPECT_EQ(task.DoTask(), c.want) << c.name;
    const Lines lines = Section();
    ASSERT_EQ(lines.size(), 5u) << c.name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(c.want));
    EXPECT_EQ(lines[0], std::string("OrmResult     = ") + hex) << c.name;
    std::string message = ormErrorNS::GetErrorMessage(c.want, false);
    // Guards the test itself: if the message had no line break, the replacement below would prove
    // nothing.
    EXPECT_NE(message.find('\n'), std::string::npos) << "the table's message has a line break to remove";
    // A line break inside a value would end it in an INI file and turn the rest into a line of its
    // own, so the file is expected to hold a blank in its place.
    for (char& ch : message) ch = ch == '\n' ? ' ' : ch;
    EXPECT_EQ(lines[1], "ErrorMessage  = " + message) << c.name;
    EXPECT_EQ(lines[4], "300DPI_Gain = 7") << c.name;  // a failed task's own keys stay
  }
}

// A task that passes on what a lower layer gave it (a flat-interface return code, a sense
// value, a plain number) returns it as it came, but its section and the progress file say
// the composite code the run reports to the host: the per-task line and the run's result
// a host shows then agree.
TEST_F(CalibrationTaskTest, APlainValueIsWrittenAsTheCompositeCodeTheRunReports) {
  CIniProgress progress;
  progress.m_sFilePath = dir.File("progress.ini");
  // Needed for anything to be written: a progress object that is not initialised is left alone, as
  // a later test shows.
  progress.Initialize();
  task.m_pIniProgress = &progress;
  struct Case {
    int value;     // what the work returns
    int composite;  // what the file says
  };
  const Case cases[] = {
      {-117, OrmResultKestrelNS::ErrorReturnCode2OrmResult(-117)},
      {0xE000, OrmResultKestrelNS::AscAscq2OrmResult(0xE000)},
      {2, OrmResultKestrelNS::AscAscq2OrmResult(2)},
      // A number no table names.
      {0x12340000, Code(119)},
      {Code(850), Code(850)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    // Checks the expected value first. If a mapping gave back a plain number, the comparison below
    // could pass for the wrong reason.
    ASSERT_TRUE(ormErrorNS::IsOrmResultCode(c.composite));
    task.work = [&c] { return c.value; };
    // The caller gets the plain value unchanged; the conversion applies to what is written to the
    // files.
    EXPECT_EQ(task.DoTask(), c.value);
    const Lines lines = Section();
    ASSERT_GE(lines.size(), 2u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(c.composite));
    EXPECT_EQ(lines[0], std::string("OrmResult     = ") + hex);
    std::string message = ormErrorNS::GetErrorMessage(c.composite, false);
    for (char& ch : message) ch = ch == '\n' ? ' ' : ch;
    EXPECT_EQ(lines[1], "ErrorMessage  = " + message);
    CIni reader;
    reader.Open(progress.m_sFilePath.c_str());
    // The progress file holds the same composite code as the result file, but as a signed decimal
    // instead of hex.
    EXPECT_EQ(reader.Read("Data", "OrmResult", ""), std::to_string(c.composite));
  }
}

TEST_F(CalibrationTaskTest, ACancelledTaskWritesBaseKeysOnlyAndItsNegativeCodeToProgress) {
  CIniProgress progress;
  progress.m_sFilePath = dir.File("progress.ini");
  progress.Initialize();
  task.m_pIniProgress = &progress;
  task.m_uiTaskId = 17;
  struct Case {
    const char* name;
    std::function<int()> pre, work;
    std::vector<std::string> calls;
  };
  // The first case returns the cancel code without any request being made, so the base must
  // recognise the code itself. In the second the preparation returns 0 and only the request tells
  // of the cancel. PostTask runs in both, so what the preparation set up can be undone.
  const Case cases[] = {
      {"the work sees the cancel", [] { return 0; }, [] { return kCancel; }, {"pre", "work", "post"}},
      // A cancel during the preparation skips the work, and the task reports it.
      {"cancelled during the preparation",
       [] {
         CCancel::RequestCancel();
         return 0;
       },
       [] { return 0; },
       {"pre", "post"}},
  };
  for (const Case& c : cases) {
    // The second case leaves a cancel request behind, so each round starts by clearing it.
    CCancel::Reset();
    task.calls.clear();
    task.pre = c.pre;
    task.work = c.work;
    EXPECT_EQ(task.DoTask(), kCancel) << c.name;
    EXPECT_EQ(task.calls, c.calls) << c.name;
    const Lines lines = Section();
    // Four lines are the base keys. The task's own key is missing because the results of a
    // cancelled run are incomplete.
    ASSERT_EQ(lines.size(), 4u) << c.name;
    EXPECT_EQ(lines[0], "OrmResult     = 0x80370078") << c.name;
    CIni reader;
    reader.Open(progress.m_sFilePath.c_str());
    EXPECT_EQ(reader.Read("Data", "OrmResult", ""), "-2143879048") << c.name;
    EXPECT_EQ(reader.Read("Data", "Task", ""), "17") << c.name;
  }
}

TEST_F(CalibrationTaskTest, AProgressFileNotInitialisedIsLeftAlone) {
  CIniProgress progress;
  progress.m_sFilePath = dir.File("progress.ini");
  task.m_pIniProgress = &progress;
  EXPECT_EQ(task.DoTask(), 0);
  EXPECT_TRUE(TempDir::Read(progress.m_sFilePath).empty());
  // Without a result sink nothing is written either.
  task.SetSaveResult(false, &result);
  // A new section name keeps the lines of the first run, which are in the same file, from being
  // taken for output of this one.
  task.m_sTaskName = "Unsaved";
  EXPECT_EQ(task.DoTask(), 0);
  EXPECT_TRUE(Section().empty());
}

TEST_F(CalibrationTaskTest, PaperThatIsNotReadyEndsTheTaskBeforeItsPhases) {
  struct Case {
    std::uint8_t media;
    int want;
    std::int64_t minWaitMs;
  };
  // The first three states end the task at once, since waiting would not change them. Moving paper
  // may still settle, so it gets the full 60 s before the task gives up with the code of id 852
  // (0x354).
  const Case cases[] = {
      {0x13, static_cast<int>(0x80370352u), 0},      // jammed
      {0x00, Code(849), 0},                          // not present
      {0x14, Code(860), 0},                          // lid open
      {0x21, static_cast<int>(0x84370354u), 60'000},  // still moving after 60 s
  };
  for (const Case& c : cases) {
    task.calls.clear();
    fake.SetReadData(0x80, 0, Status(c.media));
    const std::int64_t start = clock.NowMs();
    EXPECT_EQ(task.DoTask(), c.want) << int{c.media};
    EXPECT_GE(clock.NowMs() - start, c.minWaitMs) << int{c.media};
    // The 200 ms of slack leave room for the last poll, which pauses 100 ms and can end just past
    // the limit.
    EXPECT_LE(clock.NowMs() - start, c.minWaitMs + 200) << int{c.media};
    EXPECT_TRUE(task.calls.empty()) << int{c.media};
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(c.want));
    // Four lines mean base keys only: no phase ran, so the task has no values of its own to
    // report.
    EXPECT_EQ(Section().size(), 4u);
    EXPECT_EQ(Section()[0], std::string("OrmResult     = ") + hex) << int{c.media};
  }
}

TEST_F(CalibrationTaskTest, PaperIsLoadedOrWaitedForUntilItIsReady) {
  const auto status = [](std::uint8_t media) {
    const Bytes s = Status(media);
    return DataReply(Bytes(s.begin(), s.begin() + 21));
  };
  // Ejected: the scanner loads it (its TEST UNIT READY shows the load), then it is ready.
  fake.Queue(status(0x10));
  std::size_t mark = CommandCount();
  EXPECT_EQ(task.WaitForOriginalStatusReady(), 0);
  bool loaded = false;
  // Opcode 0x00 is TEST UNIT READY, the command whose presence shows that the load was carried out
  // and not just waited for.
  for (const auto& c : CommandsFrom(mark)) loaded = loaded || c.cdb[0] == 0x00;
  EXPECT_TRUE(loaded);

  // Loading, then moving, then ready: one wait for a change (one 100-ms poll), then the
  // ready read.
  fake.Queue(status(0x20));
  fake.Queue(status(0x21));
  std::int64_t before = clock.SleptMs();
  // The first read sees 0x20 and starts a wait for a change; the second, after one pause, sees
  // 0x21 and ends it; the third finds the standing 0x30 and returns success.
  EXPECT_EQ(StatusReads([&] { EXPECT_EQ(task.WaitForOriginalStatusReady(), 0); }), 3u);
  EXPECT_EQ(clock.SleptMs() - before, 100);

  // A sheet that never settles gives up after its rounds (a read and a change each).
  for (int i = 0; i < 2 * CTaskBase::kPaperReadyRounds; ++i) fake.Queue(status(i % 2 == 0 ? 0x20 : 0x21));
  // The 40 queued replies alternate between 0x20 and 0x21. Each of the 20 rounds reads 0x20 and
  // then sees the change to 0x21, which uses two replies, so the rounds run out just before the
  // standing ready answer would be reached.
  EXPECT_EQ(StatusReads([&] { EXPECT_EQ(task.WaitForOriginalStatusReady(), Code(852)); }),
            std::size_t{2 * CTaskBase::kPaperReadyRounds});
}

TEST_F(CalibrationTaskTest, APaperWaitEndsAtItsLimitOnTheClockWhateverEachReadTakes) {
  fake.SetReadData(0x80, 0, Status(0x21));
  // Each status read takes 400 ms of the scanner's time besides the 100-ms pause.
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    // Advances the clock as a slow scanner would. The empty return hands the command back to the
    // fake's normal answer, so just the timing changes.
    if (cdb[0] == 0x28 && cdb[2] == 0x80) clock.Advance(400);
    return std::nullopt;
  });
  const std::int64_t before = clock.NowMs();
  // One poll costs 400 + 100 = 500 ms, so the limit is reached after about 120 polls. A wait that
  // added up only its own 100 ms pauses would need 600 polls and last 300 s.
  EXPECT_EQ(task.WaitForOriginalStatusChange(0x21, 60'000), Code(852));
  fake.SetHandler(nullptr);
  EXPECT_GE(clock.NowMs() - before, 60'000);
  EXPECT_LT(clock.NowMs() - before, 61'000);
}

TEST_F(CalibrationTaskTest, PaperWaitsEndAtACancel) {
  fake.SetReadData(0x80, 0, Status(0x21));
  // The paper status stays at 0x21, so without the request the first wait would run to its 60 s
  // limit and end with the code of id 852.
  CCancel::RequestCancel();
  EXPECT_EQ(task.WaitForOriginalStatusChange(0x21, 60'000), kCancel);
  EXPECT_EQ(task.WaitForOriginalStatusReady(), kCancel);
}

TEST_F(CalibrationTaskTest, FoldersEndInASlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An empty folder has to stay empty: it means that no folder is set, and a slash added to it
  // would turn it into the root directory. A closing backslash counts as a separator as well, so
  // it gets no slash after it.
  for (const Case& c : {Case{"/tmp/x", "/tmp/x/"}, Case{"/tmp/x/", "/tmp/x/"}, Case{"", ""},
                        Case{"C:\\cal\\", "C:\\cal\\"}, Case{"rel", "rel/"}}) {
    task.SetPath(c.in);
    task.SetTempPath(c.in);
    task.SetLoadScansPath(c.in);
    EXPECT_EQ(task.m_sPath, c.out);
    EXPECT_EQ(task.m_sTempPath, c.out);
    EXPECT_EQ(task.m_sLoadScansPath, c.out);
  }
}

TEST_F(CalibrationTaskTest, HelpMasksSetOneNibblePerCamera) {
  struct Case {
    const char* name;
    std::function<void(CTaskBase&)> set;
    std::uint32_t want;
  };
  // Camera n starts at bit 31 - 4n, and section 0 is the highest bit of its nibble, so section 3
  // of camera H is 0x00000001. Stitch area 0 marks both neighbours of the seam: the lowest bit of
  // camera A (0x10000000) and the highest of camera B (0x08000000), together 0x18000000.
  const Case cases[] = {
      {"camera A", [](CTaskBase& t) { t.SetHelpMaskCameraFailed(0); }, 0xF0000000},
      {"camera H", [](CTaskBase& t) { t.SetHelpMaskCameraFailed(7); }, 0x0000000F},
      {"stitch A-B", [](CTaskBase& t) { t.SetHelpMaskStitchAreaFailed(0); }, 0x18000000},
      {"camera H section 3", [](CTaskBase& t) { t.SetHelpMaskCameraSectionFailed(7, 3); }, 0x00000001},
      {"camera A section 0", [](CTaskBase& t) { t.SetHelpMaskCameraSectionFailed(0, 0); }, 0x80000000},
      // Shift counts modulo 32: camera 8 lands in the top nibble.
      {"camera 8", [](CTaskBase& t) { t.SetHelpMaskCameraFailed(8); }, 0xF0000000},
  };
  for (const Case& c : cases) {
    task.m_uiHelpMask = 0;
    c.set(task);
    EXPECT_EQ(task.m_uiHelpMask, c.want) << c.name;
  }
  // DoTask starts each run with a clear mask.
  task.work = [&] { return task.m_uiHelpMask == 0 ? 0 : -1; };
  EXPECT_EQ(task.DoTask(), 0);
}

TEST_F(CalibrationTaskTest, StatisticsAreWrittenInOrderAndCheckedForPlausibleCounters) {
  // A reference to the recorder's own record. It is also passed as the output below, where the
  // fake copies it onto itself and leaves it unchanged.
  TaskScannerStatistics& s = operations.statistics;
  s.iNumberOfScans = 12;
  s.iNumber_WritsToFlash = 3;
  // The line break followed by a bracketed name would open a new section if it reached the file as
  // it is. The checks below expect a blank in its place and no section called Injected.
  std::snprintf(s.txtLastCalibrationTimeStamp, 33, "05/03-2024\n[Injected]");
  std::snprintf(s.txtBornOnDate, 33, "2019");
  s.iTemperature_Area[12] = 9;
  EXPECT_EQ(task.GetStatistics(s, true, true), 0);
  const std::list<std::string> keys = result.ReadSection("TaskUnderTest");
  ASSERT_EQ(keys.size(), 33u);
  EXPECT_EQ(keys.front(), "iNumberOfScans");
  EXPECT_EQ(*std::next(keys.begin(), 11), "txtLastCalibrationTimeStamp");
  EXPECT_EQ(*std::next(keys.begin(), 30), "iTemperature_Area_(70-100)");
  EXPECT_EQ(keys.back(), "iNo_of_Selftest_temperature_adds");
  EXPECT_EQ(result.Read("TaskUnderTest", "iNumberOfScans", ""), "12");
  EXPECT_EQ(result.Read("TaskUnderTest", "iTemperature_Area_(70-100)", ""), "9");
  // A device text stays on its line of the file.
  EXPECT_EQ(result.Read("TaskUnderTest", "txtLastCalibrationTimeStamp", ""), "05/03-2024 [Injected]");
  EXPECT_EQ(result.ReadSection("Injected").size(), 0u);

  struct Case {
    const char* name;
    std::function<void(TaskScannerStatistics&)> change;
    int want;
  };
  // Each case changes one counter of a clean record. The 32-bit counters are accepted up to
  // 0x1FFFFFFF and refused from 0x20000000. The 16-bit ones are refused when negative as signed
  // values: 0x8000 is -32768 and 0xFFFF is -1.
  const Case cases[] = {
      {"32-bit counter at 0x1FFFFFFF", [](auto& t) { t.iNumber_Boots = 0x1FFFFFFF; }, 0},
      {"32-bit counter at 0x20000000", [](auto& t) { t.iNumberOfScans = 0x20000000; }, static_cast<int>(0x84370406u)},
      {"self-test sum with its top bit", [](auto& t) { t.iSelftest_temperature_accumulated = 0x80000000; },
       Code(1030)},
      {"negative 16-bit counter", [](auto& t) { t.iTemperature_Area[4] = 0x8000; }, Code(1030)},
      {"negative calibrations", [](auto& t) { t.iNumber_Calibrations = 0xFFFF; }, Code(1030)},
  };
  for (const Case& c : cases) {
    operations.statistics = TaskScannerStatistics{};
    c.change(operations.statistics);
    TaskScannerStatistics out;
    EXPECT_EQ(task.GetStatistics(out, false, true), c.want) << c.name;
    // Without the check the same record passes, so the refusal above comes from the plausibility
    // test and not from the reading.
    EXPECT_EQ(task.GetStatistics(out, false, false), 0) << c.name;
  }
  operations.statisticsResult = 0x2400;
  TaskScannerStatistics out;
  // A failed read gives the code of id 1030 even with the check off, and the scanner's own 0x2400
  // is not passed on.
  EXPECT_EQ(task.GetStatistics(out, false, false), Code(1030));
}

TEST_F(CalibrationTaskTest, TheSpeedLimitIsRestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<int()> pre, work;
    bool throws;
    std::uint8_t media;
    std::vector<std::string> calls;
  };
  const auto throwing = []() -> int { throw std::runtime_error("lost"); };
  // PostTask runs once the work has been started, even if it threw, but not when the preparation
  // throws or fails. With jammed paper no phase runs, yet the speed was already lowered, so that
  // way out has to restore it too.
  const Case cases[] = {
      {"success", [] { return 0; }, [] { return 0; }, false, 0x30, {"pre", "work", "post", "special"}},
      {"the work throws", [] { return 0; }, throwing, true, 0x30, {"pre", "work", "post"}},
      {"the preparation throws", throwing, [] { return 0; }, true, 0x30, {"pre"}},
      {"the preparation fails", [] { return Code(922); }, [] { return 0; }, false, 0x30, {"pre"}},
      {"the paper is jammed", [] { return 0; }, [] { return 0; }, false, 0x13, {}},
  };
  task.m_dMaxOriginalSpeed = 1.5;
  for (const Case& c : cases) {
    operations.calls.clear();
    // Puts the speed back by hand, so a case that failed to restore it would not spoil the cases
    // after it.
    operations.speed = 3.0;
    task.calls.clear();
    task.pre = c.pre;
    task.work = c.work;
    fake.SetReadData(0x80, 0, Status(c.media));
    if (c.throws) {
      EXPECT_THROW(task.DoTask(), std::runtime_error) << c.name;
    } else {
      task.DoTask();
    }
    // The limit is set once and the speed found before it is restored once. The value 3.0 comes
    // from the read at the start, so that read has to precede the setting.
    EXPECT_EQ(operations.calls, (std::vector<std::string>{"speed 1.500000", "speed 3.000000"})) << c.name;
    EXPECT_EQ(operations.speed, 3.0) << c.name;
    EXPECT_EQ(task.calls, c.calls) << c.name;
  }
}

TEST_F(CalibrationTaskTest, AThrowingTaskKeepsTheMarkerNamesTheExceptionAndRunsPostTask) {
  task.work = []() -> int { throw std::runtime_error("lost"); };
  EXPECT_THROW(task.DoTask(), std::runtime_error);
  EXPECT_EQ(task.calls, (std::vector<std::string>{"pre", "work", "post"}));
  // The exception leaves DoTask before the normal results are written, so the marker stays. The
  // message on this path uses the unpadded key, hence one blank before the equals sign where the
  // regular line has two.
  EXPECT_EQ(Section(), (Lines{"OrmResult     = ???", "ErrorMessage = Exception in DoTaskUnsafe"}));
}

TEST_F(CalibrationTaskTest, AFailedSpeedSettingEndsTheTaskBeforeAnythingElse) {
  task.m_dMaxOriginalSpeed = 1.5;
  operations.getResult = 0x2400;  // the scanner does not know the setting
  EXPECT_EQ(task.DoTask(), 0x2400);
  EXPECT_TRUE(task.calls.empty());
  // The current speed could not be read, so there is nothing to go back to: no limit is set and no
  // restore is tried.
  EXPECT_TRUE(operations.calls.empty());
  EXPECT_EQ(Section(), Lines{"OrmResult     = ???"});
  // Without a maximum of its own a task leaves the speed alone.
  task.m_dMaxOriginalSpeed = 0.0000005;
  EXPECT_EQ(task.DoTask(), 0);
  EXPECT_TRUE(operations.calls.empty());
  // The default operations are the scanner's: a scanner that refuses the speed read ends
  // the task with its sense.
  ScriptedTask plain;
  plain.m_pScanner = &scanner;
  plain.m_bCheckPaper = false;
  plain.m_dMaxOriginalSpeed = 2.0;
  // The refusal answers the next command sent, which is the speed read, so its sense comes back as
  // the task's result.
  fake.Queue(qx::testing::Refused(0x2400));
  EXPECT_EQ(plain.DoTask(), 0x2400);
}

TEST_F(CalibrationTaskTest, PythonReadsTheResultFile) {
  task.m_sTaskName = "Succeeded";
  EXPECT_EQ(task.DoTask(), 0);
  task.m_sTaskName = "Failed";
  task.work = [] { return Code(850); };
  task.DoTask();
  task.m_sTaskName = "Cancelled";
  task.work = [] { return kCancel; };
  task.DoTask();
  bool ok = false;
  // An independent parser reads the file. It strips the key padding and lowers the case of the
  // keys, and in its default strict mode it raises an error on a key or section that appears
  // twice, so the test also shows that the marker was replaced and not followed by a second line.
  // Interpolation is off so that a percent sign in a message is taken literally.
  const std::string out = qx::testing::RunPython(
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1])\n"
      "for s in c.sections():\n"
      "    print(s, sorted(c[s].items()))\n",
      {resultPath}, ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(out,
            "Succeeded [('300dpi_gain', '7'), ('errormessage', ''), ('ormresult', '0'), ('retrycount', '0'), "
            "('timeinseconds', '0')]\n"
            "Failed [('300dpi_gain', '7'), ('errormessage', '" +
                [] {
                  std::string m = ormErrorNS::GetErrorMessage(Code(850), false);
                  for (char& ch : m) ch = ch == '\n' ? ' ' : ch;
                  return m;
                }() +
                "'), ('ormresult', '0x80370352'), ('retrycount', '0'), ('timeinseconds', '0')]\n"
                "Cancelled [('errormessage', '" +
                [] {
                  std::string m = ormErrorNS::GetErrorMessage(kCancel, false);
                  for (char& ch : m) ch = ch == '\n' ? ' ' : ch;
                  return m;
                }() +
                "'), ('ormresult', '0x80370078'), ('retrycount', '0'), ('timeinseconds', '0')]\n");
}

TEST_F(CalibrationTaskTest, TheRebootWaitPollsFourTimesASecondOverTheNetworkAndReportsNotReady) {
  ASSERT_EQ(scanner.GetScannerCommunicationMethod(), 4);
  fake.SetReadData(0x80, 0, Status(0x30, 1));
  fake.SetReadBufferData(0x02, {0x0A, 0x00});
  std::int64_t before = clock.SleptMs();
  std::size_t mark = CommandCount();
  EXPECT_EQ(CTaskBase::WaitForScannerReadyAfterReboot(&scanner, 2, true), Code(1012));
  // Over this connection 2 seconds mean 2 * 4 = 8 polls, each with a 500 ms pause, so the wait
  // lasts 4000 ms. The seconds argument sets the number of polls, not the time that passes.
  EXPECT_EQ(clock.SleptMs() - before, 8 * 500);
  // Looks for a READ BUFFER, opcode 0x3C, with buffer id 2, the traffic that goes with switching
  // autoload on.
  const auto autoload = [&](std::size_t from) {
    for (const auto& c : CommandsFrom(from)) {
      if (c.cdb[0] == 0x3C && c.cdb[2] == 0x02) return true;
    }
    return false;
  };
  EXPECT_TRUE(autoload(mark));  // autoload is switched on in any case

  fake.SetReadData(0x80, 0, Status(0x30, 4));
  EXPECT_EQ(CTaskBase::WaitForScannerReadyAfterReboot(&scanner, 2, true), 0);

  CCancel::RequestCancel();
  mark = CommandCount();
  EXPECT_EQ(CTaskBase::WaitForScannerReadyAfterReboot(&scanner, 2, true), kCancel);
  EXPECT_FALSE(autoload(mark));
  // The cancel request still stands here, yet the answer is the not-open code, so a null scanner
  // is recognised before the request is looked at.
  EXPECT_EQ(CTaskBase::WaitForScannerReadyAfterReboot(nullptr, 2, true), SCAN_RESULT_NOT_OPEN);
}

TEST_F(CalibrationTaskTest, TheScannerModeComesFromTheFirstStatusByte) {
  // Starts from a value the scanner does not send, so an output that was not filled in would be
  // noticed.
  int mode = -1;
  fake.SetReadData(0x80, 0, Status(0x30, 6));
  EXPECT_EQ(CTaskBase::GetScannerModeStatus(&scanner, mode), 0);
  EXPECT_EQ(mode, 6);
  int paper = -1;
  EXPECT_EQ(task.GetPaperStatus(paper), 0);
  EXPECT_EQ(paper, 0x30);
  fake.Queue(qx::testing::Refused(0x2400));
  EXPECT_EQ(CTaskBase::GetScannerModeStatus(&scanner, mode), 0x2400);
}

TEST_F(CalibrationTaskTest, ARebootHappensOnlyWhenNeededAndClearsItsFlag) {
  task.m_bReserveAroundReboot = false;
  const std::size_t mark = CommandCount();
  EXPECT_EQ(task.RebootNeeded_Release_RebootAndWait_Reserve(5), 0);
  // With the flag clear no command at all goes to the scanner, so the method can be called after
  // any step without cost.
  EXPECT_EQ(CommandCount(), mark);
  task.m_bRebootNeeded = true;
  fake.SetReadData(0x80, 0, Status(0x30, 5));
  const std::int64_t before = clock.SleptMs();
  EXPECT_EQ(task.RebootNeeded_Release_RebootAndWait_Reserve(5), 0);
  EXPECT_FALSE(task.m_bRebootNeeded);
  // The scanner answers with mode 5 at the first poll, which counts as ready, so the wait adds no
  // pause of its own.
  EXPECT_EQ(clock.SleptMs() - before, 1000);  // the second after the reboot
  // A warm reboot is the exit from test mode: a SEND DIAGNOSTIC.
  bool rebooted = false;
  for (const auto& c : CommandsFrom(mark)) rebooted = rebooted || c.cdb[0] == 0x1D;
  EXPECT_TRUE(rebooted);
}

TEST_F(CalibrationTaskTest, TheWarmUpWaitCountsDownThroughTheNotifier) {
  std::vector<int> notes;
  tTaskNotification notification;
  notification.pUser = &notes;
  // The callback is a plain function pointer, so the lambda may not capture anything and gets its
  // list through the user pointer.
  notification.pRemainingSeconds = [](void* user, int seconds) {
    static_cast<std::vector<int>*>(user)->push_back(seconds);
  };
  task.m_pNotification = &notification;
  const auto status = [](std::uint32_t warm) {
    const Bytes s = Status(0x30, 4, warm);
    return DataReply(Bytes(s.begin(), s.begin() + 21));
  };
  int seconds = -1;
  // Queued replies go to whatever command comes next. Without this first call the page reads would
  // use up the warm-up answers below.
  EXPECT_EQ(scanner.GetRemainingWarmUpTime(&seconds), 0);  // the pages it asks are read now
  fake.Queue(status(2));
  fake.Queue(status(1));
  fake.Queue(status(0));
  const std::int64_t before = clock.SleptMs();
  EXPECT_EQ(task.CheckForScannerWarm(), 0);
  EXPECT_EQ(notes, (std::vector<int>{2, 1, 0}));
  // The values 2 and 1 are each followed by a pause of one second, and 0 ends the wait without
  // one: 2 * 1000 ms.
  EXPECT_EQ(clock.SleptMs() - before, 2000);

  notes.clear();
  fake.Queue(status(30));
  CCancel::RequestCancel();
  EXPECT_EQ(task.CheckForScannerWarm(), kCancel);
  // The 30 seconds are not announced. The single -1 tells the receiver that no count-down is
  // running, so a display does not stay at an old value.
  EXPECT_EQ(notes, std::vector<int>{-1});

  notes.clear();
  task.m_bSkipWarmUp = true;
  const std::size_t mark = CommandCount();
  EXPECT_EQ(task.CheckForScannerWarm(), 0);
  EXPECT_EQ(CommandCount(), mark);
  EXPECT_TRUE(notes.empty());
}

TEST_F(CalibrationTaskTest, StoringInFlashNamesTheEntryAfterTheMomentAndRebootsWhenAsked) {
  CScanner remembering{clock};
  CTaskBase::m_pScannerThatRemembersSettings = &remembering;
  EXPECT_EQ(task.StoreToFlash(false), 0);
  // The pointer is static and the scanner it names is local to this test, so it is cleared before
  // that scanner goes out of scope. It also keeps the second store below free of a restore call.
  CTaskBase::m_pScannerThatRemembersSettings = nullptr;
  ASSERT_EQ(operations.calls.size(), 2u);
  EXPECT_EQ(operations.calls[0], "restore settings");
  // The text comes from the moment of the call, so the test compares its shape and not its value.
  EXPECT_TRUE(std::regex_match(operations.calls[1], std::regex(R"(flash \d\d/\d\d-\d{4}_\d\d:\d\d:\d\d)")))
      << operations.calls[1];

  // With a reboot: the wait, then every CIS mode with its calculations, then the speed.
  operations.calls.clear();
  task.m_bReserveAroundReboot = false;
  task.m_dMaxOriginalSpeed = 2.0;
  fake.SetReadData(0x80, 0, Status(0x30, 4));
  fake.SetReadBufferData(0x02, {0x0A, 0x02});
  Bytes c1(255, 0);
  c1[3] = 250;  // the page's length
  c1[124] = 1;  // the scanner runs its default test calculations
  fake.SetInquiryPage(0xC1, c1);
  // Drops the inquiry pages read so far, so that the changed 0xC1 page is the one the scanner
  // object sees.
  scanner.m_InquiryPages.Clear();
  EXPECT_EQ(task.StoreToFlash(true), 0);
  // One flash entry, two calls for each of the two modes and one speed setting. The modes and the
  // speed come after the store because the reboot lies between them.
  ASSERT_EQ(operations.calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(operations.calls.begin() + 1, operations.calls.end()),
            (std::vector<std::string>{"mode 300", "calculations on", "mode 600", "calculations on",
                                      "speed 2.000000"}));

  // The default operations are the scanner's: the flash store is a SEND the scanner takes.
  ScriptedTask plain;
  plain.m_pScanner = &scanner;
  plain.SetClock(clock);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(plain.StoreToFlash(false), 0);
  bool sent = false;
  // Opcode 0x2A is SEND(10). This task has no recorder bound, so the command reaches the fake
  // scanner itself.
  for (const auto& c : CommandsFrom(mark)) sent |= c.cdb[0] == 0x2A;
  EXPECT_TRUE(sent) << "the store reaches the scanner";
}

// Picture files that keep what they were handed.
class RecordingPictureFiles final : public ITaskPictureFiles {
 public:
  // The path is kept before the failure is played out, so refused and throwing saves are counted
  // as well.
  bool SavePictureWhole(CPicture&, const char* path) override {
    saved.push_back(path);
    if (throws) throw std::runtime_error("disk full");
    return answer;
  }
  // The loader has no result to return, so a caller can tell a failed load only by the picture,
  // which stays as it was when fills is off.
  void LoadPicAsTiff(CPicture& picture, const char* path) override {
    loaded.push_back(path);
    if (fills) picture.MakePic(100, 4, 2, PIC_GRAY, 200, 200, 200);
  }
  std::vector<std::string> saved, loaded;
  bool answer = true;
  bool throws = false;
  bool fills = true;
};

TEST_F(CalibrationTaskTest, ScansAreSavedIntoAPrivateStorageFolderAndFailuresLogged) {
  RecordingPictureFiles files;
  task.SetPictureFiles(files);
  CPicture picture;
  picture.MakePic(100, 4, 2, PIC_GRAY, 1, 2, 3);
  task.SaveScan("none.tif", picture);  // no storage folder: nothing
  EXPECT_TRUE(files.saved.empty());

  // Neither of the two folder levels exists yet, so the save has to create both, each open to its
  // owner alone.
  const std::string storage = dir.File("scans/run1");
  task.SetPath(storage.c_str());
  task.SaveScan("white.tif", picture);
  EXPECT_EQ(files.saved, std::vector<std::string>{storage + "/white.tif"});
  struct stat info {};
  ASSERT_EQ(::stat(storage.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.File("scans").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  log_Init("task", "cal.log", folder.c_str());
  CLogger::TheLog().SetLogLevel(0);
  // A saver can fail by answering false or by throwing. SaveScan returns nothing and lets no
  // exception out, so the log line is the only trace of either, and a lost scan does not end the
  // calibration.
  files.answer = false;
  task.SaveScan("refused.tif", picture);
  files.answer = true;
  files.throws = true;
  task.SaveScan("thrown.tif", &picture);
  task.SetPath(dir.Write("a-file", "x").c_str());  // a file where the folder should be
  files.throws = false;
  task.SaveScan("nowhere.tif", picture);
  // The three are white, refused and thrown. The last scan did not reach the saver because its
  // folder could not be created.
  EXPECT_EQ(files.saved.size(), 3u);
  // The default saver writes the picture's TIFF file, which the default loader reads.
  ScriptedTask plain;
  plain.SetPath(storage.c_str());
  plain.SaveScan("default.tif", picture);
  log_InitDisable();
  CPicture back;
  LoadPicAsTiff(&back, (storage + "/default.tif").c_str());
  EXPECT_EQ(back.m_iWidth, picture.m_iWidth);
  EXPECT_EQ(back.m_iHeight, picture.m_iHeight);
  const std::string log = TempDir::Read(dir.File("cal.log"));
  // The log was on during the default save, so the missing line shows that a successful save is
  // not reported as a failure.
  EXPECT_EQ(log.find("Unable to save " + storage + "/default.tif"), std::string::npos);
  for (const char* name : {"refused.tif", "thrown.tif"}) {
    EXPECT_NE(log.find("CTaskBase::SaveScan. Unable to save " + storage + "/" + name), std::string::npos) << name;
  }
  EXPECT_NE(log.find("CTaskBase::SaveScan. Unable to create the folder " + dir.File("a-file") + "/"),
            std::string::npos);
}

TEST_F(CalibrationTaskTest, ScansAreLoadedFromTheLoadFolderOrReportedMissing) {
  RecordingPictureFiles files;
  task.SetPictureFiles(files);
  CPicture picture;
  // With no load folder the answer comes before the loader is asked, which the empty list below
  // confirms.
  EXPECT_EQ(task.LoadScan("a.tif", picture), Code(922));
  EXPECT_TRUE(files.loaded.empty());
  task.SetLoadScansPath("/scans");
  EXPECT_EQ(task.LoadScan("a.tif", picture), 0);
  EXPECT_EQ(files.loaded, std::vector<std::string>{"/scans/a.tif"});
  EXPECT_EQ(picture.m_iWidth, 4);
  // A file that does not load leaves the picture empty, whatever it held.
  files.fills = false;
  EXPECT_EQ(task.LoadScan("b.tif", picture), Code(922));
  // The picture still held the scan loaded before. Emptying it keeps a caller that overlooks the
  // code from measuring the previous scan.
  EXPECT_EQ(picture.Data(), nullptr);
  ScriptedTask plain;
  plain.SetLoadScansPath("/scans");
  EXPECT_EQ(plain.LoadScan("c.tif", picture), Code(922));
}

TEST_F(CalibrationTaskTest, CopiedOptionsRunTheSameWay) {
  task.SetPath("/tmp/x");
  task.m_dMaxOriginalSpeed = 1.5;
  task.m_bCheckPaper = false;
  task.m_iRetryCount = 4;
  task.m_uiTaskId = 9;
  ScriptedTask copy;
  copy.CopyOptions(task);
  EXPECT_EQ(copy.m_pScanner, &scanner);
  EXPECT_EQ(copy.m_sPath, "/tmp/x/");
  EXPECT_EQ(copy.m_pSaveResult, &result);
  EXPECT_EQ(copy.m_sTaskName, "TaskUnderTest");
  EXPECT_FALSE(copy.m_bCheckPaper);
  EXPECT_EQ(copy.m_iRetryCount, 4);
  EXPECT_EQ(copy.m_uiTaskId, 9u);
  EXPECT_EQ(copy.DoTask(), 0);
  // The copy was given no operations of its own, so finding its speed calls in this recorder shows
  // that the bound services are copied along with the options.
  EXPECT_EQ(operations.calls, (std::vector<std::string>{"speed 1.500000", "speed 3.000000"}));
}

}  // namespace
