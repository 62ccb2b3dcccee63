/*
 * Runs the calibration object against a scripted fake scanner and checks the commands it sends,
 * the result codes and step numbers it reports and the lines it logs. A test describes a scanner
 * where the default will not do, builds the object with Make(), and calls either a calibration
 * method directly or a static Thread_ body with a record that carries the outcome back. Handlers
 * installed on the fake answer chosen commands and stand in for busy, refusing or disconnecting
 * firmware. Engine doubles replace the gain/offset and start/stop work and note the mode in which
 * they ran. The object holds pointers to the fixture's scanner, settings and results, so it has to
 * be destroyed before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "access/scan_api.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/toolkit/gain_offset.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/missing_basic_engines.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;
using qx::testing::FakeReply;
using qx::testing::HexCommand;

// An estimating or stepwise gain/offset engine that records the mode it ran in.
class GainOffsetDouble : public basic_calibration::IGainOffsetEngine {
 public:
  // Takes the address of the object pointer, not the pointer itself, so the object is looked up
  // when Run() executes. Both pointers are borrowed from the EnginesDouble that creates this
  // engine, which must therefore outlive it.
  GainOffsetDouble(CPCAidedBasicCalibration** object, std::vector<int>* modes, int result)
      : m_object(object), m_modes(modes), m_result(result) {}
  int Run() override {
    // The mode index is read during the run, so the list shows the order of execution and not the
    // order of creation. The object pointer is dereferenced unchecked and must be set by then.
    m_modes->push_back((*m_object)->m_iModeIndex);
    return m_result;
  }
  bool HasFailed() const override { return m_result != 0; }
  void Abort() override {}

 private:
  CPCAidedBasicCalibration** m_object;
  std::vector<int>* m_modes;
  int m_result;
};

// Factory double that hands out engines writing into its own members, so one instance collects the
// whole sequence in order. Tests compare `modes` with the expected run order and `slots` with the
// addresses in the results.
class EnginesDouble : public basic_calibration::IBasicCalibrationEngines {
 public:
  std::unique_ptr<basic_calibration::IGainOffsetEngine> CreateEstimatingGainOffset(
      CScanner*, const basic_calibration::GainOffsetRun& run) override {
    // Keeps the address of the slot, not its content, so a test can tell which entry of
    // m_pGainOffset the sequence meant this mode to fill.
    slots.push_back(run.slot);
    return std::make_unique<GainOffsetDouble>(&object, &modes, result);
  }
  // Null until RunSequence() fills it in, because the factory has to exist before the object that
  // is built on it.
  CPCAidedBasicCalibration* object = nullptr;
  std::vector<int> modes;
  std::vector<CGainOffset**> slots;
  // Copied into an engine when it is created, so a test has to set it before the sequence starts.
  // Any value but 0 makes the engine report failure.
  int result = 0;
};

class SequenceTest : public BasicCalibrationTest {
 protected:
  std::unique_ptr<CPCAidedBasicCalibration> Make(basic_calibration::IBasicCalibrationEngines& engines =
                                                     basic_calibration::DefaultEngines()) {
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, engines, clock);
    // The size limit makes snprintf cut a long folder name instead of writing past the array, and
    // the text stays terminated.
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s/", folder.c_str());
    o->m_pSettings = &settings;
    o->m_pResults = &results;
    return o;
  }
  // Answers the scanner status with `busy` for the first `busyReads` reads after the
  // firmware calibration started, then with an idle status.
  void FirmwareStatus(std::vector<Bytes> busy) {
    // `busy` is captured by value because the handler is called long after this function has
    // returned.
    fake.SetHandler([this, busy](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
      // The start is latched before the status test below, so status reads made earlier are
      // neither answered here nor counted.
      if (cdb[0] == 0x2A && cdb[2] == 0xFD && cdb[5] == 0x24) m_started = true;
      if (cdb[0] != 0x28 || cdb[2] != 0x80 || !m_started) return std::nullopt;
      // The old count is the index: with one busy entry, read 0 gets that entry and read 1 already
      // gets the idle status {0, 0x30}.
      const std::size_t n = m_statusReads++;
      Bytes status = n < busy.size() ? busy[n] : Bytes{0, 0x30};
      // The reply is brought to the length in cdb[8], cut if longer and filled with zeros if
      // shorter, so a two-byte script entry serves a request of another size.
      status.resize(cdb[8], 0);
      return qx::testing::DataReply(status);
    });
  }
  // Covers the commands of the whole test so far; a test that runs several cases on one fake has
  // to use SentFrom() with a mark instead.
  std::vector<std::string> ObjectPositions() const {
    std::vector<std::string> out;
    for (const auto& c : CommandsOf(0x31)) out.push_back(HexCommand(c));
    return out;
  }

  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
  // Atomic, as is the read counter, because the handler runs on the fake's thread while the test
  // body reads these from its own.
  std::atomic<bool> m_started{false};
  std::atomic<std::size_t> m_statusReads{0};
};

TEST_F(SequenceTest, ProgramOneOnlyRemovesTheOldFiles) {
  auto o = Make();
  const std::string old = folder + "/_ScannerLPF_New_0_Red.ovk";
  // The temporary stream is closed at the end of this statement, so the file is complete and no
  // longer open when the body tries to remove it.
  std::ofstream(old) << "x";
  // Counted after Make(), so commands sent while building the object do not matter; an equal count
  // at the end shows that program 1 left the scanner alone.
  const std::size_t before = CommandCount();
  tPCABC_ThreadRecord record;
  record.m_pObject = o.get();
  record.m_iProgram = 1;
  EXPECT_EQ(CPCAidedBasicCalibration::Thread_DoBasicCalibration(&record), 0);
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_EQ(CommandCount(), before);
}

TEST_F(SequenceTest, TargetsAreRoundedAndCisBlackTargetsSentInTenths) {
  struct Case {
    int kind;
    bool referenceOnly;
    int qualifier;
    Bytes data;
  };
  // White 218.5 becomes 219 (0xDB) and 218.2 becomes 218 (0xDA). Black 7.96 is sent as 8 for kind
  // 1, but for kind 7 as 79.6 rounded to 80 (0x50). The other bytes come from targets the object
  // starts with, since the test does not set them. The reference-only row changes the qualifier to
  // 0x26 and leaves the data as it was.
  const Case cases[] = {{1, false, 0x24, {0xDB, 0xDA, 0xD0, 0x08, 0x08, 0x08}},
                        {7, false, 0x24, {0xDB, 0xDA, 0xD0, 0x50, 0x50, 0x50}},
                        {7, true, 0x26, {0xDB, 0xDA, 0xD0, 0x50, 0x50, 0x50}}};
  for (const Case& c : cases) {
    BasicScannerDescription d;
    d.kind = c.kind;
    Describe(d);
    auto o = Make();
    o->m_dWhiteTarget[0] = 218.5;  // rounds half up: 219
    o->m_dWhiteTarget[1] = 218.2;
    o->m_dBlackTarget[0] = 7.96;
    const std::size_t mark = CommandCount();
    EXPECT_EQ(o->StartInternalBasicCalibration(c.referenceOnly), 0);
    const auto sent = SentFrom(mark);
    // Fatal on purpose: sent[0] below would be out of range if nothing had been sent.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], qx::testing::SendCommand(0xFD, c.qualifier, c.data)) << c.kind;
  }
}

TEST_F(SequenceTest, FirmwareCalibrationPollsWhileAdjustingOrBusyAndEndsAtTheFirstOtherStatus) {
  BasicScannerDescription d;
  d.kind = 1;
  d.motor = true;  // without one the status's paper byte reads as ready
  Describe(d);
  auto o = Make();
  // The first three entries keep the poll going, two through the first byte 9 and one through the
  // second byte 0x25. The fourth, {0, 0x30}, ends it. The fifth is busy again and must never be
  // fetched, which is why exactly 4 reads are expected.
  FirmwareStatus({{9, 0x30}, {9, 0x30}, {0, 0x25}, {0, 0x30}, {9, 0x30}});
  EXPECT_EQ(o->DoInternalBasicCalibration(), 0);
  EXPECT_EQ(m_statusReads, 4u);
  EXPECT_TRUE(Logged("DoInternalBasicCalibration() :: 0x09: Adjusting"));
  EXPECT_TRUE(Logged("DoInternalBasicCalibration() :: 0x25: Busy basic calibrating"));
  EXPECT_TRUE(Logged("Final Gain/Offset"));
  EXPECT_FALSE(o->m_bCalibrationFailed);
  EXPECT_EQ(ObjectPositions(), std::vector<std::string>{qx::testing::ObjectPositionCommand(2, 9900)});
  EXPECT_FALSE(CommandsOf(0x1C).empty());  // the diagnostic errors were asked for
}

TEST_F(SequenceTest, PaperPositionOfTheFirmwareCalibration) {
  struct Case {
    int kind;
    std::vector<int> modes;
    int selected;
    bool whitePatch;
    int expected;
  };
  // With modes 300 and 600, selecting 600 gives 3000 when the sheet has a white patch and 300 when
  // it has none. Selecting 300 gives 9900, the same as kind 1 without modes. Kind 3 without modes
  // has its own position, 10500.
  const Case cases[] = {{1, {}, -1, false, 9900},
                        {3, {}, -1, false, 10500},
                        {1, {300, 600}, 600, true, 3000},
                        {1, {300, 600}, 600, false, 300},
                        {1, {300, 600}, 300, false, 9900}};
  for (const Case& c : cases) {
    BasicScannerDescription d;
    d.kind = c.kind;
    d.modeDpi = c.modes;
    Describe(d);
    scanner.m_iSelectedCisDpi = c.selected;
    auto o = Make();
    if (c.whitePatch) o->m_SheetLayout.m_WhitePatch = {true, 1.0, 2.0, 2.0, 1.0};
    // The fake keeps the commands of earlier cases, so the comparison has to start from this mark.
    const std::size_t mark = CommandCount();
    o->DoInternalBasicCalibration();
    std::vector<std::string> positions;
    // Searching backwards from position 0 matches at the very start of the text and nowhere else,
    // so a 0x31 byte inside another command's data is not taken for a position command.
    for (const auto& text : SentFrom(mark))
      if (text.rfind("31 ", 0) == 0) positions.push_back(text);
    EXPECT_EQ(positions, std::vector<std::string>{qx::testing::ObjectPositionCommand(2, c.expected)}) << c.expected;
  }
}

TEST_F(SequenceTest, TheFirmwareCalibrationLogsTheTimeSinceTheSheetIdentification) {
  BasicScannerDescription d;
  d.kind = 1;
  Describe(d);
  auto o = Make();
  // Puts the start 4321 ms into the past. The check below accepts larger values, because the clock
  // may move on before the timer line is written.
  o->m_iSheetStartMs = clock.NowMs() - 4321;
  o->DoInternalBasicCalibration();
  const std::string text = LogText();
  const std::string label = "TIMER::BarCodeLength enhancement = ";
  const std::size_t at = text.find(label);
  ASSERT_NE(at, std::string::npos) << text;
  // std::stoi stops at the first character that is not a digit, so whatever follows the number in
  // the log does no harm.
  EXPECT_GE(std::stoi(text.substr(at + label.size())), 4321);
}

// The scanner's error list with one entry: code 0x1234, "Lamp too dark".
Bytes LampTooDarkErrorList() {
  // The last header byte, 64, equals the size of the single record that follows. In the record the
  // code takes bytes 0 to 3 in big-endian order and the text starts at byte 4; the zeros left over
  // end the text.
  Bytes list = {0, 0, 0, 64};
  Bytes record(64, 0);
  QX::PutBe32(record.data(), 0x1234);
  const std::string text = "Lamp too dark";
  std::copy(text.begin(), text.end(), record.begin() + 4);
  list.insert(list.end(), record.begin(), record.end());
  return list;
}

TEST_F(SequenceTest, DiagnosticErrorsFailTheFirmwareCalibrationWithTheirText) {
  BasicScannerDescription d;
  d.kind = 1;
  Describe(d);
  fake.SetDiagnostics(LampTooDarkErrorList());
  auto o = Make();
  // The start and the poll succeed here, so the error list alone causes the failure. The caller
  // gets the general code 0x9130, not the record's 0x1234; the scanner's own words arrive through
  // m_szFailureText.
  EXPECT_EQ(o->DoInternalBasicCalibration(), 0x9130);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_NE(std::string(o->m_szFailureText).find("Lamp too dark"), std::string::npos) << o->m_szFailureText;
  EXPECT_TRUE(Logged("ReceiveDiagnosticErrors(). Count = 1"));
}

TEST_F(SequenceTest, AFailedStartStopsAndGivesTheSavedMatricesBack) {
  BasicScannerDescription d;
  d.kind = 1;
  Describe(d);
  Status(6);
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
    // Refuses the start qualifier 0x24 alone, so the stop command with 0x21 that has to follow can
    // still get through.
    if (cdb[0] == 0x2A && cdb[2] == 0xFD && cdb[5] == 0x24) return qx::testing::Refused(0x2600);
    return std::nullopt;
  });
  auto o = Make();
  // The values 100 to 153 all differ, so a shifted, shortened or mixed-up restore would show in
  // the comparison.
  for (int i = 0; i < 54; ++i) o->m_ucSavedColorMatrices[i] = static_cast<std::uint8_t>(100 + i);
  EXPECT_EQ(o->DoInternalBasicCalibration(), 0x2600);
  // Two commands are expected: the refused start and the stop after it.
  EXPECT_EQ(CommandsOf(0x2A, 0xFD).size(), 2u);
  EXPECT_EQ(HexCommand(CommandsOf(0x2A, 0xFD).back()), qx::testing::SendCommand(0xFD, 0x21));
  const auto writes = CommandsOf(0x3B, 0x07);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(HexCommand(writes[0]),
            qx::testing::WriteBufferCommand(0x07, 0, Bytes(o->m_ucSavedColorMatrices, o->m_ucSavedColorMatrices + 54)));
  EXPECT_TRUE(Logged("CPCAidedBasicCalibration::Error StartInternalBasicCalibration()"));
}

TEST_F(SequenceTest, AScannerThatNeverFinishesIsStoppedAfterTheLimit) {
  BasicScannerDescription d;
  d.kind = 1;
  d.motor = true;
  Describe(d);
  auto o = Make();
  // The busy list is far longer than the poll should ever need, so the time limit ends the loop
  // and not an idle status.
  FirmwareStatus(std::vector<Bytes>(100000, Bytes{6, 0x25}));
  o->m_iFirmwareCalibrationLimitMs = 20'000;
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(o->DoInternalBasicCalibration(), 0x9130);
  EXPECT_GE(clock.NowMs() - start, 20'000);
  // The limit may be overshot, here by less than 30 seconds, since time also passes in the waits
  // and in the closing commands.
  EXPECT_LT(clock.NowMs() - start, 20'000 + 30'000);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_NE(o->m_szFailureText[0], '\0');
  EXPECT_EQ(HexCommand(CommandsOf(0x2A, 0xFD).back()), qx::testing::SendCommand(0xFD, 0x21));
}

TEST_F(SequenceTest, AbortFromAnotherThreadStopsThePoll) {
  BasicScannerDescription d;
  d.kind = 1;
  d.motor = true;
  Describe(d);
  auto o = Make();
  CPCAidedBasicCalibration* object = o.get();
  // The fake's own thread aborts on the third status read, as a host's thread would.
  fake.SetHandler([this, object](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
    if (cdb[0] == 0x2A && cdb[2] == 0xFD && cdb[5] == 0x24) m_started = true;
    if (cdb[0] != 0x28 || cdb[2] != 0x80 || !m_started) return std::nullopt;
    // The equality makes the abort happen once, on the third read. The answer still says busy, so
    // the poll can end only because it notices the request.
    if (++m_statusReads == 3) object->Abort();
    Bytes status{6, 0x25};
    status.resize(cdb[8], 0);
    return qx::testing::DataReply(status);
  });
  // An abort returns 0 like a success; a caller has to look at m_bAbortRequested or
  // m_bCalibrationFailed to tell them apart.
  EXPECT_EQ(o->DoInternalBasicCalibration(), 0);
  EXPECT_TRUE(o->m_bAbortRequested);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_EQ(HexCommand(CommandsOf(0x2A, 0xFD).back()), qx::testing::SendCommand(0xFD, 0x21));
  // No diagnostic error list was read after the start.
  const auto all = fake.Commands();
  // The search begins at the start command because an error list read before it would be
  // legitimate.
  auto startAt = std::find_if(all.begin(), all.end(), [](const auto& c) { return c.cdb[0] == 0x2A && c.cdb[5] == 0x24; });
  ASSERT_NE(startAt, all.end());
  EXPECT_TRUE(std::none_of(startAt, all.end(), [](const auto& c) { return c.cdb[0] == 0x1C; }));
}

// A CIS scanner of two modes whose firmware takes several modes.
class TwoModeSequenceTest : public SequenceTest {
 protected:
  void SetUp() override {
    SequenceTest::SetUp();
    BasicScannerDescription d;
    d.kind = 7;
    d.multiModeFirmware = true;
    d.modeDpi = {300, 600};
    d.startStopC6 = -1;  // no start/stop calibration
    Describe(d);
    Status(6);
    // The two bytes are 0x0258, which is 600, the higher of the two modes.
    fake.SetReadBufferData(0xE0, {0x02, 0x58});
    // Ends the sequence before the black and white area scan, which the fake cannot serve. The
    // test of the scan error switches this off again.
    settings.m_bDoAnalogCalibrationOnly = true;
  }
  // Makes `o` on `engines` (a recording double is shown the object, to read the running mode
  // from) and runs the whole calibration thread body once in `record`.
  int RunSequence(basic_calibration::IBasicCalibrationEngines& engines) {
    o = Make(engines);
    // The cast gives null for factories that do not record, such as the missing engines, and also
    // matches classes derived from EnginesDouble. It has to happen before the thread body runs,
    // because the engines follow this pointer.
    if (auto* recording = dynamic_cast<EnginesDouble*>(&engines)) recording->object = o.get();
    record.m_pObject = o.get();
    return CPCAidedBasicCalibration::Thread_DoBasicCalibration(&record);
  }
  // The object goes before the scanner and the log it uses are reset.
  void TearDown() override {
    o.reset();
    SequenceTest::TearDown();
  }

  // Kept in the fixture together with the record, so that a test can inspect both after
  // RunSequence() has returned.
  std::unique_ptr<CPCAidedBasicCalibration> o;
  tPCABC_ThreadRecord record;
};

TEST_F(TwoModeSequenceTest, ModesRunFromTheHighestIndexDown) {
  EnginesDouble engines;
  EXPECT_EQ(RunSequence(engines), 0);
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_EQ(record.m_iFailedStep, 0);
  // Index 1 is the 600 mode and index 0 the 300 mode. The slots below have to follow the same
  // order, or a mode's gain and offset would land in the other mode's entry.
  EXPECT_EQ(engines.modes, (std::vector<int>{1, 0}));
  ASSERT_EQ(engines.slots.size(), 2u);
  EXPECT_EQ(engines.slots[0], &results.m_pGainOffset[1]);
  EXPECT_EQ(engines.slots[1], &results.m_pGainOffset[0]);
  // The modes were selected 600 then 300; with two modes the selection stays.
  std::vector<std::string> selects;
  for (const auto& c : CommandsOf(0x3B, 0xE0)) selects.push_back(HexCommand(c));
  EXPECT_EQ(selects, (std::vector<std::string>{qx::testing::WriteBufferCommand(0xE0, 0, {0x02, 0x58}),
                                               qx::testing::WriteBufferCommand(0xE0, 0, {0x01, 0x2C})}));
  EXPECT_EQ(scanner.m_iSelectedCisDpi, 300);
  EXPECT_TRUE(o->m_bSoftwareGainOffsetUsed);
  EXPECT_TRUE(o->m_bMultiModeCIS);
  EXPECT_TRUE(Logged("CIS scanner firmware does not support LightLevelCalibration"));
  EXPECT_TRUE(Logged("Done"));
}

TEST_F(TwoModeSequenceTest, AFailedGainOffsetEndsWithStepThree) {
  EnginesDouble engines;
  // Any nonzero value would do: the engine's 5 is not passed on, and the record carries 0x9130
  // instead.
  engines.result = 5;
  // The thread body returns 0 even though the calibration failed; the failure is found in the
  // record's step and result. The recorded modes show that index 0 is not tried after index 1 has
  // failed.
  EXPECT_EQ(RunSequence(engines), 0);
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_EQ(record.m_iFailedStep, 3);
  EXPECT_EQ(record.m_iResult, 0x9130);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_EQ(engines.modes, std::vector<int>{1});
}

TEST_F(TwoModeSequenceTest, WithoutTheEstimationEngineTheStepFailsHonestly) {
  qx::testing::MissingBasicEngines missing;
  RunSequence(missing);
  EXPECT_EQ(record.m_iFailedStep, 3);
  // A missing engine fails at the same step 3 as a failed one, but keeps its own code so that the
  // two cases can be told apart.
  EXPECT_EQ(record.m_iResult, basic_calibration::kEngineMissing);
  EXPECT_TRUE(Logged("CIS gain/offset estimation not available"));
}

TEST_F(TwoModeSequenceTest, SkippedModesDoNotRunAndAnAreaScanErrorIsReturned) {
  EnginesDouble engines;
  // The mask has one bit per mode index: 2 is binary 10, so index 1 is skipped and index 0 still
  // runs.
  settings.m_iSkipModeMask = 2;
  settings.m_bDoAnalogCalibrationOnly = false;
  // The raw fake serves no area: the scan's error is returned with running still set.
  const int rc = RunSequence(engines);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(record.m_iResult, rc);
  EXPECT_TRUE(record.m_bRunning);
  EXPECT_EQ(engines.modes, std::vector<int>{0});
  EXPECT_TRUE(Logged("ERROR in ScanBlackWhiteArea"));
  // The extended resolution must not stay switched on when the scan ends with an error, as the
  // scanner object is used beyond this run.
  EXPECT_FALSE(scanner.m_bExtendedYResolution);
}

TEST_F(SequenceTest, TestModeFailureIsReturnedWithRunningStillSet) {
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
    // Refusing 0x1D makes the body fail at entering the test mode. It then returns the error
    // directly and leaves m_bRunning set, so a caller that waits for the flag alone would not
    // learn of it.
    if (cdb[0] == 0x1D) return qx::testing::Refused(0x2400);
    return std::nullopt;
  });
  auto o = Make();
  tPCABC_ThreadRecord record;
  record.m_pObject = o.get();
  EXPECT_NE(CPCAidedBasicCalibration::Thread_DoBasicCalibration(&record), 0);
  EXPECT_TRUE(record.m_bRunning);
  EXPECT_TRUE(Logged("EnterTestMode: failed"));
}

TEST_F(SequenceTest, AdjustBodyAdjustsStitchesAndEnablesTheAdjustment) {
  BasicScannerDescription d;
  d.kind = 1;
  Describe(d);
  auto o = Make();
  tPCABC_ThreadRecord record;
  record.m_pObject = o.get();
  EXPECT_EQ(CPCAidedBasicCalibration::Thread_Adjust(&record), 0);
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_EQ(record.m_iResult, 0);
  EXPECT_EQ(record.m_iFailedStep, 0);
  std::vector<std::string> adjust;
  for (const auto& c : CommandsOf(0x2A, 0xFF)) adjust.push_back(HexCommand(c));
  // Order matters in this comparison: the command with 3 in its last byte has to come before the
  // one with all bits set.
  EXPECT_EQ(adjust, (std::vector<std::string>{qx::testing::SendCommand(0xFF, 0, {0, 0, 0, 3}),
                                              qx::testing::SendCommand(0xFF, 0, {0xFF, 0xFF, 0xFF, 0xFF})}));
  EXPECT_TRUE(Logged("Adjust And Stitch DONE"));

  // The lens correction asked for runs its step; this scanner does not support it.
  o->m_bLensCorrection = true;
  // The first run cleared the flag, so it is set again before the record is reused.
  record.m_bRunning = true;
  CPCAidedBasicCalibration::Thread_Adjust(&record);
  // A lens correction the scanner cannot do is skipped and logged, not treated as an error, and
  // the scanned flag stays false.
  EXPECT_EQ(record.m_iResult, 0);
  EXPECT_TRUE(Logged("UseLensCorrection() false"));
  EXPECT_FALSE(o->m_bLensCorrectionScanned);
}

// A poll that loses the connection ends the firmware's calibration and the adjustment
// with the connection's own code: the error list read over a new connection is not
// theirs, and its records were shown as a sheet or background to clean.
TEST_F(SequenceTest, ALostConnectionEndsTheFirmwareCalibrationAndTheAdjustmentWithItsOwnCode) {
  BasicScannerDescription d;
  d.kind = 1;
  d.motor = true;
  Describe(d);
  fake.SetDiagnostics(LampTooDarkErrorList());
  // The connection closes once: at the firmware calibration's first status poll after its
  // start (SEND 0xFD/0x24), or at the adjustment's SEND 0xFF; the scanner answers again
  // after.
  const auto loseOnce = [this](bool atAdjustment) {
    m_started = false;
    // The flag is held through a shared pointer because a std::function needs a copyable callable
    // and an atomic cannot be copied; copies of the handler then share one flag.
    fake.SetHandler([this, atAdjustment, lost = std::make_shared<std::atomic<bool>>(false)](
                        const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
      if (cdb[0] == 0x2A && cdb[2] == 0xFD) m_started = true;
      const bool at = atAdjustment ? cdb[0] == 0x2A && cdb[2] == 0xFF
                                   : m_started && cdb[0] == 0x28 && cdb[2] == 0x80;
      // The flag is touched only when the command matches, so other traffic does not use it up.
      // exchange() returns the old value: false on the first match, which closes the connection,
      // and true on later ones, which are answered normally.
      if (!at || lost->exchange(true)) return std::nullopt;
      return FakeReply{qx::testing::Close()};
    });
  };
  auto o = Make();
  loseOnce(false);
  EXPECT_EQ(o->DoInternalBasicCalibration(), SCAN_RESULT_NOT_REACHABLE);
  // The error list is loaded and could be read after reconnecting, so finding its text here would
  // mean it had been blamed for the lost connection.
  EXPECT_EQ(std::string(o->m_szFailureText).find("Lamp too dark"), std::string::npos) << o->m_szFailureText;

  fake.SetDiagnostics(LampTooDarkErrorList());  // the list is read once
  loseOnce(true);
  // Taken after the firmware calibration, so the equal count below shows that the adjustment
  // itself asked for no error list.
  const std::size_t lists = CommandsOf(0x1C).size();
  tPCABC_ThreadRecord adjust;
  adjust.m_pObject = o.get();
  CPCAidedBasicCalibration::Thread_Adjust(&adjust);
  EXPECT_EQ(adjust.m_iResult, SCAN_RESULT_NOT_REACHABLE);
  EXPECT_EQ(adjust.m_iFailedStep, 8);
  EXPECT_EQ(CommandsOf(0x1C).size(), lists);
}

TEST_F(SequenceTest, FlashBodyStoresTheTimeStampText) {
  auto o = Make();
  tPCABC_ThreadRecord record;
  record.m_pObject = o.get();
  EXPECT_EQ(CPCAidedBasicCalibration::Thread_SaveCalibrationValuesToFLASH(&record), 0);
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_EQ(record.m_iResult, 0);
  EXPECT_EQ(record.m_iFailedStep, 0);
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
    // Refuses the whole 0x2A command, so the second run on the same object fails where the first
    // succeeded and has to name step 9.
    if (cdb[0] == 0x2A) return qx::testing::Refused(0x2400);
    return std::nullopt;
  });
  record.m_bRunning = true;
  CPCAidedBasicCalibration::Thread_SaveCalibrationValuesToFLASH(&record);
  EXPECT_EQ(record.m_iFailedStep, 9);
  EXPECT_NE(record.m_iResult, 0);
}

}  // namespace

namespace {

// A start/stop engine that reports success without having saved its result.
class UnsavedStartStopEngines : public EnginesDouble {
 public:
  int RunStartStop(CCISStartStopCalibration& engine) override {
    ++runs;
    // Both the return value and m_iResult report success; m_bSavedToScanner is the one sign that
    // the result was lost, so the sequence has to check it separately.
    engine.m_iResult = 0;
    engine.m_bSavedToScanner = false;
    return 0;
  }
  int runs = 0;
};

// Describes the base's scanner again with startStopC6 at 0 instead of -1, which brings the
// start/stop step into the sequence. The analog-only setting made by the base still applies.
class StartStopSequenceTest : public TwoModeSequenceTest {
 protected:
  void SetUp() override {
    TwoModeSequenceTest::SetUp();
    BasicScannerDescription d;
    d.kind = 7;
    d.multiModeFirmware = true;
    d.modeDpi = {300, 600};
    d.startStopC6 = 0;  // the start/stop calibration runs
    Describe(d);
  }
};

TEST_F(StartStopSequenceTest, AnUnsavedStartStopResultEndsWithStepTen) {
  UnsavedStartStopEngines engines;
  // As with a failed gain/offset, the body returns 0 and the record tells of the failure, here
  // with step 10.
  EXPECT_EQ(RunSequence(engines), 0);
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_EQ(record.m_iFailedStep, 10);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_EQ(engines.runs, 1);
  // The first mode's start/stop failed: the second mode never ran.
  EXPECT_EQ(engines.modes, std::vector<int>{1});
  EXPECT_TRUE(Logged("ERROR::Result not saved in Start Stop calibration"));
  EXPECT_FALSE(Logged("Done"));
}

// A factory without the start/stop engine.
class NoStartStopEngines : public EnginesDouble {
 public:
  // A null engine is this factory's way of saying it has none; the sequence has to test for it
  // before use.
  std::unique_ptr<CCISStartStopCalibration> CreateStartStop(QX::IClock&) override { return nullptr; }
};

TEST_F(StartStopSequenceTest, WithoutTheStartStopEngineTheStepFailsHonestly) {
  NoStartStopEngines engines;
  // Here the body itself returns the code, unlike the unsaved result, which returns 0 with the
  // same step 10. The running flag is cleared in both cases.
  EXPECT_EQ(RunSequence(engines), basic_calibration::kEngineMissing);
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_EQ(record.m_iFailedStep, 10);
  EXPECT_EQ(o->m_iLastResult, basic_calibration::kEngineMissing);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_TRUE(Logged("ERROR::Start Stop calibration not available"));
}

}  // namespace
