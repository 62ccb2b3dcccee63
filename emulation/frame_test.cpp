/*
 * Tests the shared helpers of the command frame and the direct firmware commands with their
 * counted reservation. The Frame tests mostly build an engine with MakeEngine and read back the
 * engine log and the trace, while the DirectCommands tests compare return values, reservation
 * counts and the commands that reached the fake scanner. Where firmware answers are needed, a
 * SoftwareScannerFirmware is put on that fake. Logs and command lists keep growing during a test,
 * so a check of one step first notes the length before it.
 */
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"
#include "runtime/message_tables.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::HostProcessingTest;
using qx::testing::TraceTexts;
namespace em = qx::emulation;

// Counts lines, not occurrences: a line holding the text twice adds one.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The search moves on by one character, so overlapping hits count too: "aa" is found twice in
// "aaa".
int CountContaining(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Frame : public HostProcessingTest {};

// Only result 2 stands for a check condition. The other four values must leave both logs without
// the line, which is checked before the first call that writes it.
TEST_F(Frame, CheckConditionWritesOneLineWithTheLastAscAndOtherResultsNone) {
  OpenLibraryAndScanner();
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_NE(MakeEngine(kHandle, new CConfMgr_Pardo24), nullptr);
  {
    CKestrelLock lock;
    // 0x3A00 is the 14848 that the expected line shows in decimal.
    g_pScanner->scanSetLastAsc(kHandle, 0x3A00);
  }
  for (int result : {0, 1, -115, 34}) WriteAscLogging(kHandle, result, "scanRead()");
  EXPECT_EQ(CountContaining(TraceTexts(Log()), "SCSI_STATUS_CHECK_CONDITION"), 0);
  EXPECT_EQ(CountContaining(EngineLog(), "SCSI_STATUS_CHECK_CONDITION"), 0);

  WriteAscLogging(kHandle, 2, "scanRead()");
  const std::string line = "scanRead() returned SCSI_STATUS_CHECK_CONDITION; scanGetLastAsc(hScanner = 2): 14848";
  EXPECT_EQ(CountContaining(TraceTexts(Log()), line), 1);
  EXPECT_EQ(CountContaining(EngineLog(), line), 1);

  // Handle -1 has no engine: the access-library line only.
  WriteAscLogging(-1, 2, "scanOpenLib()");
  EXPECT_EQ(CountContaining(TraceTexts(Log()), "scanOpenLib() returned SCSI_STATUS_CHECK_CONDITION"), 1);
  EXPECT_EQ(CountContaining(EngineLog(), "scanOpenLib()"), 0);
}

// The third case sets a bit above the low 16 and must land on the same row as 5004.
TEST(ErrorIndex, FindsTheRowOfTheLow16BitsOrNone) {
  const auto& table = ormErrorNS::ScannerErrorTable;
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {5004, "This software requires that the scanner firmware is updated to version 3-0-2-001 or newer."},
      {5005, "Host PC does not support SSE2 calculations"},
      {0x10000 + 5004, "This software requires that the scanner firmware is updated to version 3-0-2-001 or newer."},
  };
  for (const Case& c : cases) {
    const int index = em::FindErrorIndex(c.code);
    ASSERT_GE(index, 0) << c.code;
    ASSERT_LT(index, 470);
    EXPECT_STREQ(table[index].m_szMessage, c.message) << c.code;
  }
  // Searches for the lowest positive id absent from the table, so the test still holds when rows
  // are added.
  int missing = 1;
  auto known = [&](int id) {
    for (const auto& row : table) {
      if (row.m_usId == id) return true;
    }
    return false;
  };
  while (known(missing)) ++missing;
  EXPECT_EQ(em::FindErrorIndex(missing), -1);
}

TEST(TimeStamp, DayMonthNumberYearAndTime) {
  char text[33] = {};
  ASSERT_TRUE(em::CreateTimeStamp(text));
  // Day and month have no leading zero, while the clock fields have two digits, as in 5/1-2023
  // 09:07:03.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(([1-9]|[12][0-9]|3[01])/([1-9]|1[0-2])-\d{4} \d\d:\d\d:\d\d)"))) << text;
}

// A model whose stages include gray or colour matching: its gray patches go unless the
// processing is disabled.
CConfMgr* MatchingModel() {
  // Tries the families in turn and returns the first fitting model, which the caller then has to
  // pass on or delete; the ones that do not fit are deleted here. A family without a model gives
  // null and is passed over.
  for (int family = 0; family < 40; ++family) {
    CConfMgr* model = CreateConfMgrForFamily(family);
    if (model == nullptr) continue;
    bool list[NR_CALCULATIONS];
    InitAddList(list, false);
    model->GetApplicableCalculations(list);
    if (list[eGM] || list[eCM]) return model;
    delete model;
  }
  return nullptr;
}

TEST_F(Frame, DisableProcessingGivesNoStagesAndKeepsTheGrayPatches) {
  CConfMgr* model = MatchingModel();
  ASSERT_NE(model, nullptr);
  ASSERT_NE(MakeEngine(3, model), nullptr);
  // The engine logs the stage list it is given, one "name : T" or "name : F" per stage.
  auto stageList = [&](std::size_t from) {
    // Finds the first list after the given position by a false entry that another entry follows,
    // and cuts out the whole line around it. Without such an entry the result is empty.
    const std::string log = EngineLog();
    const std::size_t at = log.find(" : F, ", from);
    if (at == std::string::npos) return std::string();
    // Without an earlier newline rfind gives npos, and adding 1 wraps it to 0, the start of the
    // log.
    const std::size_t begin = log.rfind('\n', at) + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  };
  // The log keeps growing, so its length before the call marks where the new list can begin.
  std::size_t before = EngineLog().size();
  {
    CKestrelLock lock;
    ASSERT_EQ(em::SetCalcInCorvane(3), 0);
  }
  EXPECT_TRUE(Data(3).DisableGrayPatches());
  EXPECT_NE(stageList(before).find(" : T"), std::string::npos) << stageList(before);

  WriteSettings("[SCANNER]\nDISABLE_PROCESSING=1\n");
  before = EngineLog().size();
  CKestrelLock lock;
  ASSERT_EQ(em::SetCalcInCorvane(3), 0);
  EXPECT_FALSE(Data(3).DisableGrayPatches());
  EXPECT_TRUE(EngineLogged("Bypassing all image processing because of ini file setting"));
  // An empty result would also lack " : T", so the list has to be found before the absence proves
  // anything.
  ASSERT_FALSE(stageList(before).empty());
  EXPECT_EQ(stageList(before).find(" : T"), std::string::npos) << stageList(before);
}

TEST_F(Frame, LightLevelBuffersAreLoggedOnlyWhenEveryCameraHasItsRecord) {
  ASSERT_NE(MakeEngine(3, new CConfMgr_Pardo24), nullptr);
  const int cameras = 3;
  Data(3).SetNrCam(cameras);
  // With three cameras the limits are 24 bytes for 0x18 and 18 for the other ids: 18 bytes of 0x18
  // and 15 of 0x1C are refused, while 24 of 0x18 and 18 of 0x19 are logged.
  struct Case {
    std::uint8_t id;
    int recordSize;
    bool logged;
  } cases[] = {{0x18, 6, false}, {0x18, 8, true}, {0x19, 6, true}, {0x1C, 5, false}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.recordSize * cameras), 0);
    for (int cam = 0; cam < cameras; ++cam) {
      // Only the low byte of each big-endian value is set, so in the 8-byte records camera 0 holds
      // 1, 2, 3 and 4, and camera 1 starts at 11.
      for (int v = 0; v < c.recordSize / 2; ++v) buffer[static_cast<std::size_t>(cam * c.recordSize + 2 * v + 1)] = static_cast<std::uint8_t>(10 * cam + v + 1);
    }
    const std::string title = "Title of buffer " + std::to_string(c.id) + " size " + std::to_string(c.recordSize);
    EXPECT_EQ(em::LogLightLevelValues(3, c.id, buffer.data(), static_cast<std::uint32_t>(buffer.size()), title.c_str()), 0);
    EXPECT_EQ(EngineLogged(title), c.logged) << title;
  }
  EXPECT_EQ(CountContaining(EngineLog(), "Unexpected length in buffer 0x18 || 0x19 || 0x1B, no logging performed:"), 2);
  // The closing marks right after the 3 show that the fourth value of 0x18 is not on this line but
  // on its own.
  EXPECT_TRUE(EngineLogged("KESTREL logs: 1, 2, 3   ###"));
  EXPECT_TRUE(EngineLogged("KESTREL logs: 4   ###"));
}

TEST_F(Frame, AnalogGainOffsetRecordsPerCameraAndColour) {
  ASSERT_NE(MakeEngine(3, new CConfMgr_Pardo24), nullptr);
  const int cameras = 2;
  Data(3).SetNrCam(cameras);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(32 * cameras), 0);
  // The gray record of the last camera: 0x0102, 0x0304, 0x0506, 0x0708, the even pixels'
  // offset and gain first, then the odd pixels'.
  for (int i = 0; i < 8; ++i) buffer[static_cast<std::size_t>(32 * cameras - 8 + i)] = static_cast<std::uint8_t>(i + 1);
  // One byte short of 64 is enough for a refusal, and then not even the title may appear.
  EXPECT_EQ(em::LogAnalogGainOffsetValues(3, buffer.data(), static_cast<std::uint32_t>(buffer.size()) - 1), 0);
  EXPECT_TRUE(EngineLogged("Unexpected length in buffer 0x38, no logging performed:"));
  EXPECT_FALSE(EngineLogged("Analogue gain/offset values"));
  EXPECT_EQ(em::LogAnalogGainOffsetValues(3, buffer.data(), static_cast<std::uint32_t>(buffer.size())), 0);
  EXPECT_EQ(CountContaining(EngineLog(), "RGB, cam: "), 3 * cameras);
  // The values are read high byte first: 0x0506 is 1286 and 0x0708 is 1800 for the odd pixels,
  // 0x0102 is 258 and 0x0304 is 772 for the even ones.
  EXPECT_TRUE(EngineLogged("Grey, cam: " + std::to_string(cameras - 1) + ", color 3: oo 1286, og 1800, eo 258, eg 772"));
}

// A command whose data model throws answers -115 and says so in the engine log and the trace.
TEST_F(Frame, ACommandThatThrowsLogsItsErrorInBothLogs) {
  qx::testing::SoftwareScannerFirmware firmware(fake, std::make_unique<CConfMgr_Pardo24>(), 1);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0);
  // Calibrated start/stop entries of 6 bytes a camera; camera 0 stops before it starts.
  const int cameras = g_ScannerInfo[kHandle].pScannerData->GetNrCam();
  std::vector<std::uint8_t> block(static_cast<std::size_t>(6 * cameras), 0);
  for (int c = 0; c < cameras; ++c) {
    // Byte 1 of an entry gets 200 and byte 4 gets 250, but 10 for camera 0, so that only its entry
    // runs backwards.
    block[static_cast<std::size_t>(6 * c + 1)] = 200;
    block[static_cast<std::size_t>(6 * c + 4)] = c == 0 ? 10 : 250;
  }
  EXPECT_EQ(scanWriteBuffer(kHandle, block.data(), 1, 0x92, 0, static_cast<std::uint32_t>(block.size())), -115);
  EXPECT_TRUE(EngineLogged("Error in Corvane_scanWriteBuffer"));
  EXPECT_EQ(CountContaining(TraceTexts(Log()), " Caught ERROR in Corvane_scanWriteBuffer"), 1);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
}

// The analogue gain/offset buffer a host moves itself: 32 bytes a camera at its position.
TEST_F(Frame, AnalogGainOffsetOfAHostGoesToTheScannerAndBack) {
  qx::testing::SoftwareScannerFirmware firmware(fake, std::make_unique<CConfMgr_Pardo24>(), 1);
  fake.KeepWrittenBuffer(0x38, true);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0);
  const int cameras = g_ScannerInfo[kHandle].pScannerData->GetNrCam();
  std::vector<unsigned char> sent(static_cast<std::size_t>(4 + 32 * cameras));
  // Steps of 7 taken modulo 256 repeat only after 256 bytes, so a block that is shifted or has
  // bytes swapped would differ from what was sent.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 7 + 1);
  // The four bytes ahead of the block show that the start position is honoured; the call moves it
  // on by 32 bytes a camera.
  int position = 4;
  EXPECT_EQ(ReadWriteAnalogGainOffset(kHandle, sent.data(), &position, 0, 1, cameras), 0);
  EXPECT_EQ(position, 4 + 32 * cameras);
  std::vector<unsigned char> back(sent.size(), 0);
  position = 4;
  EXPECT_EQ(ReadWriteAnalogGainOffset(kHandle, back.data(), &position, 0, 0, cameras), 0);
  EXPECT_TRUE(std::equal(back.begin() + 4, back.end(), sent.begin() + 4));
  // Counting only needs no buffer; a missing buffer or position is refused.
  position = 10;
  EXPECT_EQ(ReadWriteAnalogGainOffset(kHandle, nullptr, &position, 1, 0, cameras), 0);
  EXPECT_EQ(position, 10 + 32 * cameras);
  EXPECT_EQ(ReadWriteAnalogGainOffset(kHandle, nullptr, &position, 0, 0, cameras), -115);
  EXPECT_EQ(ReadWriteAnalogGainOffset(kHandle, back.data(), nullptr, 0, 0, cameras), -115);
  // Buffer and position are valid here, which leaves the handle as the reason for the refusal.
  EXPECT_EQ(ReadWriteAnalogGainOffset(100, back.data(), &position, 0, 0, cameras), -115);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
}

TEST_F(Frame, TryUnlockAfterTheLastBufferReadsNothing) {
  OpenLibraryAndScanner();
  ASSERT_NE(MakeEngine(kHandle, new CConfMgr_Pardo24), nullptr);
  const std::size_t before = CommandCount();
  CKestrelLock lock;
  StoreFlag(g_ScannerInfo[kHandle].bLastBufferRead, 1);
  TAKE_CRIT_SECT holder{&g_csOrmKestrel};
  EXPECT_EQ(em::TryUnlock(kHandle, &holder), 0);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_TRUE(EngineLogged("Not trying to unlock, because last buffer is already read"));
}

// The refused read brings no data, which ends the loop at its first attempt. The error is
// returned, yet the flag is set and the closing lines are logged, so a later call would not try
// again.
TEST_F(Frame, TryUnlockStopsAtAFailedReadThatDeliveredNothingAndMarksTheLastBuffer) {
  OpenLibraryAndScanner();
  ASSERT_NE(MakeEngine(kHandle, new CConfMgr_Pardo24), nullptr);
  const std::size_t before = CommandCount();
  CKestrelLock lock;
  StoreFlag(g_ScannerInfo[kHandle].bLastBufferRead, 0);
  TAKE_CRIT_SECT holder{&g_csOrmKestrel};
  // Image reads are refused until the read emulation exists: nothing is drained.
  EXPECT_EQ(em::TryUnlock(kHandle, &holder), -115);
  EXPECT_EQ(LoadFlag(g_ScannerInfo[kHandle].bLastBufferRead), 1);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_TRUE(EngineLogged("Start TryUnlock"));
  EXPECT_TRUE(EngineLogged("Last buffer is read by TryUnlock"));
  EXPECT_TRUE(EngineLogged("Ready TryUnlock"));
  EXPECT_FALSE(EngineLogged("Sending stop scan to scanner"));
}

// ---- Direct firmware commands and the counted reservation ----

class DirectCommands : public HostProcessingTest {};

// The byte count starts at 5 to show that the refused read resets it to 0. Reserving and releasing
// answer 0 even without a library.
TEST_F(DirectCommands, WithoutLibraryReadsAnswer115AndSendsAndInquiries117) {
  std::uint8_t buffer[8] = {};
  int bytes = 5;
  EXPECT_EQ(INTERNAL_scanRead(kHandle, buffer, 8, 0x80, 0, &bytes), -115);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(em::INTERNAL_scanReadBuffer(kHandle, buffer, 1, 0x08, 0, 8), -115);
  EXPECT_EQ(em::INTERNAL_scanWriteBuffer(kHandle, buffer, 1, 0x08, 0, 8), -115);
  EXPECT_EQ(em::INTERNAL_scanSend(kHandle, buffer, 8, 0x80, 1), -117);
  EXPECT_EQ(INTERNAL_scanInquiryPage(kHandle, buffer, 8, 0xC1), -117);
  EXPECT_EQ(em::INTERNAL_scanReserveUnit(kHandle, true), 0);
  EXPECT_EQ(em::INTERNAL_scanReleaseUnit(kHandle, false, 0), 0);
}

// The count follows the plain reserve and release calls, but the firmware sees only the steps from
// 0 to 1 and from 1 to 0.
TEST_F(DirectCommands, NestedReservationsReserveAndReleaseTheFirmwareOnce) {
  OpenLibraryAndScanner();
  qx::testing::SoftwareScannerFirmware firmware(fake, std::make_unique<CConfMgr_Pardo24>(), 1);
  CKestrelLock lock;
  EXPECT_EQ(em::INTERNAL_scanReserveUnit(kHandle, true), 0);
  EXPECT_EQ(em::INTERNAL_scanReserveUnit(kHandle, true), 0);
  EXPECT_EQ(firmware.Reserves(), 1);
  EXPECT_EQ(em::ReservationCount(kHandle), 2u);

  // Starts as true, so the false below must have been written by the call: at a count of 2 the
  // unit is already reserved and nothing is added.
  bool reserved = true;
  EXPECT_EQ(em::INTERNAL_ReserveUnitIfRequired(kHandle, &reserved), 0);
  EXPECT_FALSE(reserved);
  EXPECT_EQ(em::ReservationCount(kHandle), 2u);

  // With true as the second argument the count stays at 2; the releases with false are the ones
  // that lower it.
  EXPECT_EQ(em::INTERNAL_scanReleaseUnit(kHandle, true, 0), 0);
  EXPECT_EQ(em::ReservationCount(kHandle), 2u);
  EXPECT_EQ(em::INTERNAL_scanReleaseUnit(kHandle, false, 0), 0);
  EXPECT_EQ(firmware.Releases(), 0);
  EXPECT_EQ(em::ReservationCount(kHandle), 1u);
  EXPECT_EQ(em::INTERNAL_scanReleaseUnit(kHandle, false, 0), 0);
  EXPECT_EQ(firmware.Releases(), 1);
  EXPECT_EQ(em::ReservationCount(kHandle), 0u);
  // A release without reservation sends nothing.
  EXPECT_EQ(em::INTERNAL_scanReleaseUnit(kHandle, false, 0), 0);
  EXPECT_EQ(firmware.Releases(), 1);

  // At a count of 0 the same call does reserve, and true reports that it took the reservation
  // itself.
  EXPECT_EQ(em::INTERNAL_ReserveUnitIfRequired(kHandle, &reserved), 0);
  EXPECT_TRUE(reserved);
  EXPECT_EQ(firmware.Reserves(), 2);
}

// The call over the limit does not just fail: it drops the whole count to 0 and releases the
// firmware once, so none of the earlier reservations is left.
TEST_F(DirectCommands, TheReservationAfterTheLimitFailsAndReleasesTheUnit) {
  OpenLibraryAndScanner();
  qx::testing::SoftwareScannerFirmware firmware(fake, std::make_unique<CConfMgr_Pardo24>(), 1);
  CKestrelLock lock;
  for (std::uint32_t i = 0; i < em::kMaxReservations; ++i) ASSERT_EQ(em::INTERNAL_scanReserveUnit(kHandle, true), 0);
  EXPECT_EQ(em::ReservationCount(kHandle), em::kMaxReservations);
  EXPECT_EQ(em::INTERNAL_scanReserveUnit(kHandle, true), -115);
  EXPECT_EQ(em::ReservationCount(kHandle), 0u);
  EXPECT_EQ(firmware.Reserves(), 1);
  EXPECT_EQ(firmware.Releases(), 1);
}

TEST_F(DirectCommands, TwoScannersCountTheirOwnReservationsAndADuplicateSharesIt) {
  ASSERT_EQ(simulateOpenLib(), 0);
  int first = -1, second = -1;
  ASSERT_EQ(simulateOpenScanner(&first, 1), 0);
  ASSERT_EQ(simulateOpenScanner(&second, 3), 0);
  {
    CKestrelLock lock;
    EXPECT_EQ(em::INTERNAL_scanReserveUnit(first, true), 0);
    EXPECT_EQ(em::INTERNAL_scanReserveUnit(first, true), 0);
    EXPECT_EQ(em::INTERNAL_scanReserveUnit(second, true), 0);
    // Releasing the second scanner must leave the first at 2 and the second at 0; one shared count
    // would show 2 for both.
    EXPECT_EQ(em::INTERNAL_scanReleaseUnit(second, false, 0), 0);
    EXPECT_EQ(em::ReservationCount(first), 2u);
    EXPECT_EQ(em::ReservationCount(second), 0u);
    EXPECT_EQ(em::INTERNAL_scanReleaseUnit(first, false, 0), 0);
    EXPECT_EQ(em::INTERNAL_scanReleaseUnit(first, false, 0), 0);
  }
  simulateCloseScanner(second);
  simulateCloseScanner(first);
  simulateCloseLib();
}

TEST_F(DirectCommands, ADuplicateHandleCountsWithItsScanner) {
  OpenLibraryAndScanner();
  qx::testing::SoftwareScannerFirmware firmware(fake, std::make_unique<CConfMgr_Pardo24>(), 1);
  CKestrelLock lock;
  // Bit 32 on top of the handle names a duplicate of it: handle 2 becomes 34.
  const int duplicate = kHandle | 32;
  EXPECT_EQ(em::INTERNAL_scanReserveUnit(kHandle, true), 0);
  EXPECT_EQ(em::INTERNAL_scanReserveUnit(duplicate, true), 0);
  EXPECT_EQ(firmware.Reserves(), 1);
  EXPECT_EQ(em::ReservationCount(duplicate), 2u);
  EXPECT_EQ(em::INTERNAL_scanReleaseUnit(duplicate, false, 0), 0);
  EXPECT_EQ(em::INTERNAL_scanReleaseUnit(kHandle, false, 0), 0);
  EXPECT_EQ(firmware.Releases(), 1);
}

TEST_F(DirectCommands, BufferCommandsReachTheFirmwareUnchanged) {
  OpenLibraryAndScanner();
  qx::testing::SoftwareScannerFirmware firmware(fake, std::make_unique<CConfMgr_Pardo24>(), 1);
  firmware.SetBuffer(0x08, {1, 2, 3, 4, 0xFF, 0xFE, 0x00, 0x07});
  std::uint8_t buffer[8] = {};
  const std::size_t before = CommandCount();
  EXPECT_EQ(em::INTERNAL_scanReadBuffer(kHandle, buffer, 1, 0x08, 0, 8), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), firmware.Buffer(0x08));
  std::uint8_t out[4] = {9, 8, 7, 6};
  EXPECT_EQ(em::INTERNAL_scanWriteBuffer(kHandle, out, 1, 0x00, 0, 4), 0);
  EXPECT_EQ(em::INTERNAL_scanSend(kHandle, out, 4, 0x84, 3), 0);
  const auto commands = CommandsFrom(before);
  ASSERT_EQ(commands.size(), 3u);
  // In SCSI 0x3C is READ BUFFER, 0x3B WRITE BUFFER and 0x2A SEND; byte 2 holds the buffer id in
  // the first two and the data type code in the last.
  EXPECT_EQ(commands[0].cdb[0], 0x3C);
  EXPECT_EQ(commands[0].cdb[2], 0x08);
  EXPECT_EQ(commands[1].cdb[0], 0x3B);
  EXPECT_EQ(commands[1].data, std::vector<std::uint8_t>(out, out + 4));
  EXPECT_EQ(commands[2].cdb[0], 0x2A);
  EXPECT_EQ(commands[2].cdb[2], 0x84);
  EXPECT_EQ(commands[2].data, std::vector<std::uint8_t>(out, out + 4));
}

}  // namespace
