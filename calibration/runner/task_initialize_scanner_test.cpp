#include "calibration/runner/task_initialize_scanner.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "calibration/runner/calibration_worker.h"
#include "calibration/runner/runner_task_factory.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/network_scanner_setup.h"

namespace {

using qx::testing::Bytes;
using qx::testing::ReadBufferCommand;
using qx::testing::ReadCommand;
using qx::testing::SendCommand;
using qx::testing::WriteBufferCommand;

Bytes Status(std::uint8_t mode) {
  Bytes s(100, 0);
  s[0] = mode;
  s[1] = 0x10;
  return s;
}

Bytes Serial(const std::string& text) {
  Bytes serial(12, 0);
  std::memcpy(serial.data(), text.data(), std::min<std::size_t>(text.size(), 12));
  return serial;
}

class InitializeScannerTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    CCancel::Reset();
    fake.SetReadData(0x80, 0, Status(4));
    fake.SetReadBufferData(0x28, Serial("AB123456"));
    // The user settings the settings scanner remembers.
    fake.SetReadBufferData(0x08, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01});
    fake.SetReadBufferData(0x09, {0x01});
    fake.SetReadBufferData(0x02, {0x0A, 0x02});
    fake.SetReadBufferData(0x0B, {0x00, 0x00, 0x0B, 0xB8});
    fake.SetReadData(0x83, 0, {0x03});
    fake.SetReadData(0x81, 4, {0x12, 0x34});
    WireTask(task, scanner, settings);
  }
  void TearDown() override {
    if (CScanner::IsReserved()) scanner.ReleaseScanner(false);
    CTaskBase::m_pScannerThatRemembersSettings = nullptr;
    CCancel::Reset();
    CalibrationScannerTest::TearDown();
  }
  // The task on an open scanner at kHandle, with the scanner that keeps its settings.
  static void WireTask(CTaskInitializeScanner& t, CScanner& s, CScanner& keeper) {
    s.SetScannerHandle(kHandle);
    keeper.SetScannerHandle(kHandle);
    t.m_pScanner = &s;
    t.m_pSettingsScanner = &keeper;
    t.m_sTaskName = "InitializeScanner";
    t.m_hScanner = kHandle;
    t.m_bScannerOpen = true;
  }
  int Count(const std::string& command) {
    const auto sent = SentFrom(0);
    return static_cast<int>(std::count(sent.begin(), sent.end(), command));
  }

  CScanner scanner{clock};
  CScanner settings{clock};
  CTaskInitializeScanner task{clock};
};

TEST_F(InitializeScannerTest, AReadyScannerIsReservedRemembersItsSettingsAndNeitherClearedNorRebooted) {
  EXPECT_EQ(task.DoTask(), 0);
  EXPECT_TRUE(CScanner::IsReserved());
  EXPECT_EQ(CTaskBase::m_pScannerThatRemembersSettings, &settings);
  EXPECT_EQ(Count(ReadBufferCommand(0x0B, 0, 4)), 1);  // the remembered speed
  EXPECT_EQ(Count(WriteBufferCommand(0x3F, 0, {0x00})), 0);
  EXPECT_EQ(task.m_sSerialNumber, "AB123456");
}

// A host that ended mid-scan leaves the paper in its scanning state: the task stops that
// scan (the scanner then reports its sheet ready) instead of leaving the run's paper waits
// to wait it out; a scanner whose paper is not scanning gets no stop.
TEST_F(InitializeScannerTest, AScanLeftRunningIsStoppedAndNoOtherIs) {
  for (const std::uint8_t paper : {std::uint8_t{0x24}, std::uint8_t{0x30}, std::uint8_t{0x20}}) {
    SCOPED_TRACE(static_cast<int>(paper));
    Bytes status = Status(4);
    status[1] = paper;
    fake.SetReadData(0x80, 0, status);
    fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      if (cdb[0] == 0x2A && cdb[2] == 0x80 && cdb[5] == 1) {
        status[1] = 0x30;
        fake.SetReadData(0x80, 0, status);
      }
      return std::nullopt;
    });
    const std::size_t before = CommandCount();
    EXPECT_EQ(task.DoTask(), 0);
    fake.SetHandler(nullptr);
    const auto sent = SentFrom(before);
    const auto stop = std::find(sent.begin(), sent.end(), SendCommand(0x80, 1, {}));
    EXPECT_EQ(stop != sent.end(), paper == 0x24);
    // Stopped before the scanner is reserved and its settings remembered.
    if (stop != sent.end()) {
      EXPECT_EQ(std::find(sent.begin(), stop, ReadBufferCommand(0x0B, 0, 4)), stop);
    }
    if (CScanner::IsReserved()) scanner.ReleaseScanner(false);
  }
}

TEST_F(InitializeScannerTest, ClearingTheParameterBlockPutsTheReadValueBackAndReboots) {
  task.m_bClearParameterBlock = true;
  EXPECT_EQ(task.DoTask(), 0);
  const auto sent = SentFrom(0);
  const auto read = std::find(sent.begin(), sent.end(), ReadCommand(0x81, 4, 2));
  ASSERT_NE(read, sent.end());
  const auto clear = std::find(read, sent.end(), WriteBufferCommand(0x3F, 0, {0x00}));
  ASSERT_NE(clear, sent.end());
  const auto back = std::find(clear, sent.end(), SendCommand(0x81, 4, {0x12, 0x34}));
  ASSERT_NE(back, sent.end());
  // Then the scanner is rebooted (a warm reboot by diagnostic) and reserved again.
  EXPECT_NE(std::find_if(back, sent.end(), [](const std::string& c) { return c.rfind("1d ", 0) == 0; }), sent.end());
  EXPECT_TRUE(CScanner::IsReserved());
}

TEST_F(InitializeScannerTest, ModesEndTheTaskWithTheirCodes) {
  struct Case {
    std::uint8_t mode;
    int id;
  };
  const Case cases[] = {{1, 845}, {5, 1012}, {12, 846}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.mode});
    fake.SetReadData(0x80, 0, Status(c.mode));
    EXPECT_EQ(task.WaitForScannerStatusReady(), MapOrmTestErrorIDToOrmResult(static_cast<unsigned>(c.id)));
  }
}

TEST_F(InitializeScannerTest, AScannerThatStaysInATransitionalModeTimesOutAfterTwoMinutes) {
  fake.SetReadData(0x80, 0, Status(9));
  const std::int64_t before = clock.NowMs();
  EXPECT_EQ(task.WaitForScannerStatusReady(), MapOrmTestErrorIDToOrmResult(848));
  const std::int64_t waited = clock.NowMs() - before;
  EXPECT_GE(waited, CTaskInitializeScanner::kModeChangeLimitMs);
  EXPECT_LT(waited, CTaskInitializeScanner::kModeChangeLimitMs + 1000);
}

TEST_F(InitializeScannerTest, TheTwoMinutesAreTimeOnTheClockWhateverEachStatusReadTakes) {
  fake.SetReadData(0x80, 0, Status(9));
  // Each status read takes 90 ms of the scanner's time besides the task's own pause.
  int reads = 0;
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x28 && cdb[2] == 0x80) {
      ++reads;
      clock.Advance(90);
    }
    return std::nullopt;
  });
  const std::int64_t before = clock.NowMs();
  EXPECT_EQ(task.WaitForScannerStatusChange(9, CTaskInitializeScanner::kModeChangeLimitMs),
            MapOrmTestErrorIDToOrmResult(848));
  fake.SetHandler(nullptr);
  const std::int64_t waited = clock.NowMs() - before;
  EXPECT_GE(waited, CTaskInitializeScanner::kModeChangeLimitMs);
  EXPECT_LT(waited, CTaskInitializeScanner::kModeChangeLimitMs + 1000);
  EXPECT_NEAR(reads, CTaskInitializeScanner::kModeChangeLimitMs / 100, 20);
}

TEST_F(InitializeScannerTest, AStatusReadRetriedForItsLimitEndsOnTheClock) {
  // Every status read is refused after 400 ms of the scanner's time.
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] != 0x28 || cdb[2] != 0x80) return std::nullopt;
    clock.Advance(400);
    return qx::testing::Refused(0x4400);
  });
  const std::int64_t before = clock.NowMs();
  int mode = 0;
  EXPECT_NE(task.GetScannerModeStatusEx(mode, 30'000), 0);
  fake.SetHandler(nullptr);
  EXPECT_GE(clock.NowMs() - before, 30'000);
  EXPECT_LT(clock.NowMs() - before, 31'000);
}

TEST_F(InitializeScannerTest, AModeChangeEndsTheWaitAndACancelStopsIt) {
  fake.SetReadData(0x80, 0, Status(9));
  // The scanner comes ready after a few reads.
  int reads = 0;
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x28 && cdb[2] == 0x80 && ++reads == 5) fake.SetReadData(0x80, 0, Status(4));
    return std::nullopt;
  });
  EXPECT_EQ(task.WaitForScannerStatusReady(), 0);
  fake.SetHandler(nullptr);
  fake.SetReadData(0x80, 0, Status(9));
  CCancel::RequestCancel();
  EXPECT_EQ(task.WaitForScannerStatusChange(9, 120000), MapOrmTestErrorIDToOrmResult(120));
}

// A scanner that stops answering but keeps its connection is given up by the transport
// after about 30 s of silence, and every later command is "not reachable" at once: the
// task ends then with that code, also where it waits for a scanner that reboots (which
// is not reachable for a while), instead of reading the given-up scanner to its limit.
struct SilentCase {
  const char* name;
  std::uint8_t mode;  // the mode the scanner reports until it falls silent
  int answered;       // status reads answered before the silence
  std::function<int(CTaskInitializeScanner&)> run;
};

class InitializeScannerSilenceTest : public InitializeScannerTest,
                                     public ::testing::WithParamInterface<SilentCase> {};

TEST_P(InitializeScannerSilenceTest, AScannerGivenUpAsSilentEndsTheTaskWithinTheTransportsLimit) {
  const SilentCase& c = GetParam();
  // One clock for the task, its scanner objects, the transport's reply waits and the open's
  // pauses. Its waits take a twentieth of their time for real, so that the fake's answers
  // to the commands before the silence are not taken for time-outs. Never freed: the
  // library's own threads may still read the access clock after the test.
  static auto* clocks = new std::vector<qx::testing::PacedClock*>;
  clocks->push_back(new qx::testing::PacedClock(20));
  qx::testing::PacedClock& paced = *clocks->back();
  qx::testing::PacedClock::Driving driving(paced);
  qx::testing::ScopedTransportClock transport(&paced);
  SetAccessClock(&paced);
  CScanner pacedScanner{paced};
  CScanner pacedSettings{paced};
  CTaskInitializeScanner pacedTask{paced};
  WireTask(pacedTask, pacedScanner, pacedSettings);
  fake.SetReadData(0x80, 0, Status(c.mode));
  std::atomic<int> reads{0};
  std::atomic<bool> silent{false};
  std::atomic<std::int64_t> silentSince{0};
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    const bool status = cdb[0] == 0x28 && cdb[2] == 0x80;
    if (!silent && status && reads++ >= c.answered) {
      silentSince = paced.NowMs();
      silent = true;
    }
    if (silent) return qx::testing::FakeReply{qx::testing::Stall()};
    return std::nullopt;
  });
  const int result = c.run(pacedTask);
  fake.SetHandler(nullptr);
  ASSERT_TRUE(silent.load());
  EXPECT_EQ(result, SCAN_RESULT_NOT_REACHABLE);
  // Six reply time-outs of 5 s, and the pauses between reads.
  EXPECT_LT(paced.NowMs() - silentSince, 35'000);
  if (CScanner::IsReserved()) pacedScanner.ReleaseScanner(false);
  if (CTaskBase::m_pScannerThatRemembersSettings == &pacedSettings) CTaskBase::m_pScannerThatRemembersSettings = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, InitializeScannerSilenceTest,
    ::testing::Values(SilentCase{"RebootWait", 4, 0, [](CTaskInitializeScanner& t) { return t.DoTask(); }},
                      SilentCase{"ColdBoot", 2, 2,
                                 [](CTaskInitializeScanner& t) {
                                   t.m_bColdBoot = true;
                                   return t.DoTask_GenericBoard();
                                 }}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

TEST_F(InitializeScannerTest, TheGenericBoardsColdBootEndsOnItsModesOrItsLimit) {
  task.m_bGenericBoard = true;
  struct Case {
    bool coldBoot;
    std::uint8_t mode;
    int id;  // 0: success
  };
  const Case cases[] = {{false, 4, 0}, {true, 5, 1012}, {true, 12, 846}, {true, 9, 848}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.mode});
    fake.SetReadData(0x80, 0, Status(c.mode));
    task.m_bColdBoot = c.coldBoot;
    // Each status read takes half a second of the scanner's time: the limit still holds.
    fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      if (cdb[0] == 0x28 && cdb[2] == 0x80) clock.Advance(500);
      return std::nullopt;
    });
    const std::int64_t before = clock.NowMs();
    EXPECT_EQ(task.DoTask_GenericBoard(), c.id == 0 ? 0 : MapOrmTestErrorIDToOrmResult(static_cast<unsigned>(c.id)));
    fake.SetHandler(nullptr);
    if (c.id == 848) {
      EXPECT_LT(clock.NowMs() - before, CTaskInitializeScanner::kModeChangeLimitMs + 5000);
    }
    if (CScanner::IsReserved()) scanner.ReleaseScanner(false);
  }
}

TEST_F(InitializeScannerTest, SerialPatternsMatchFixedCharactersAndAnyForQuestionMarks) {
  struct Case {
    std::string serial, pattern;
    int id;
  };
  const Case cases[] = {
      {"AB123456", "AB??????", 0},
      {"XB123456", "AB??????", 1131},
      {"AB12", "AB??????", 0},  // past the serial's end everything matches
      {"AB123456", "AB1234567", 0},
      {"AB123456", "AB12345X", 1131},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial + " " + c.pattern);
    fake.SetReadBufferData(0x28, Serial(c.serial));
    task.m_sSerialPattern = c.pattern;
    EXPECT_EQ(task.CheckSerialNumber(), c.id == 0 ? 0 : MapOrmTestErrorIDToOrmResult(1131));
  }
}

TEST_F(InitializeScannerTest, SerialNumbersToWriteAreOneToTwelveCharacters) {
  for (const std::string& serial : {std::string(), std::string(13, '1')}) {
    task.SetWriteSerialNumber(true, serial);
    EXPECT_EQ(task.WriteSerialNumber(), MapOrmTestErrorIDToOrmResult(1013));
  }
  fake.KeepWrittenBuffer(0x28, true);
  task.SetWriteSerialNumber(true, "SN42");
  EXPECT_EQ(task.WriteSerialNumber(), 0);
  EXPECT_EQ(Count(WriteBufferCommand(0x28, 0, Serial("SN42"))), 1);
}

TEST_F(InitializeScannerTest, ModelsOutsideTheAllowedListAreRefused) {
  Bytes page(200, 0);
  page[1] = 0xC1;
  page[3] = 196;
  page[128] = 28;
  fake.SetInquiryPage(0xC1, page);
  scanner.SetScannerHandle(kHandle);
  EXPECT_EQ(task.CheckModelAllowed(), 0);
  task.m_AllowedModels = {"nothing"};
  EXPECT_EQ(task.CheckModelAllowed(), MapOrmTestErrorIDToOrmResult(995));
}

TEST_F(InitializeScannerTest, ResultKeysArePaddedToFifteenCharactersAndWrittenOnlyWithLogging) {
  const std::string path = (dir.Path() / "result.log").string();
  {
    CIni ini;
    ini.Open(path.c_str());
    task.SetSaveResult(true, &ini);
    EXPECT_EQ(task.DoTask(), 0);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* key : {"Serial         ", "HWID           ", "ScannerName    ", "FirmwareRelease",
                          "FirmwareBuild  ", "MACAddress     "}) {
    EXPECT_NE(text.str().find(std::string("\n") + key + " = ") , std::string::npos) << key << "\n" << text.str();
  }
  EXPECT_NE(text.str().find("Serial          = AB123456"), std::string::npos);
}

TEST_F(InitializeScannerTest, TheWorkersRunWithoutLoggingWritesNoKeys) {
  const std::string folder = dir.Path().string() + "/";
  CCalibrationWorker worker(clock);
  worker.SetScannerHandle(kHandle);
  worker.m_bLogOn = false;
  worker.m_sResultFolder = folder;
  worker.SetResultFile(folder + "pelvaneresult.log");
  EXPECT_EQ(worker.DoInitializeScanner(false), 0);
  std::ifstream in(folder + "pelvaneresult.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("InitializeScanner"), std::string::npos);
}

}  // namespace
