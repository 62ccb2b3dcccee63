#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/image_parameters.h"
#include "access/models/models.h"
#include "access/access_clock.h"
#include "access/open_close.h"
#include "access/raw_file.h"
#include "access/scanner_wrapper.h"
#include "access/scan_api.h"
#include "emulation/data_retriever.h"
#include "emulation/emulation.h"
#include "emulation/engine_use.h"
#include "emulation/read_emulation.h"
#include "fuzz/reply_scanner.h"
#include "engine/buffer_system.h"
#include "engine/scanner_data.h"
#include "engine/sws.h"
#include "engine/sws_manager.h"
#include "testing/bounded_wait.h"
#include "testing/design_data.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
using qx::testing::WaitUntil;
namespace em = qx::emulation;

// A body that stands in for one that does not come to rest: it hands the engine its last
// buffer once the stop clears the running flag, and ends only when the test lets it.
std::atomic<bool> g_release{false};
std::atomic<bool> g_holding{false};
void HoldingBody(void* field) {
  const int h = *static_cast<std::int32_t*>(field);
  tScannerEntry& record = g_ScannerInfo[h];
  g_holding = true;
  // Bounded, so a failing test cannot leave this thread spinning.
  (void)qx::testing::WaitUntil("the stop", [&] { return LoadFlag(record.bRetrieverRunning) == 0; });
  tBuffer* last = record.pCorvane->AllocateWriteBuffer();
  last->lNrUsed = 0;
  last->bLastBuffer = true;
  last->ReturnVal = 2;
  last->ErrVal = 0x3B09;
  record.pCorvane->SubmitWriteBuffer();
  (void)qx::testing::WaitUntil("the test's release", [] { return g_release.load(); });
}

class Retriever : public HostProcessingTest {
 protected:
  void TearDown() override {
    if (g_ScannerInfo[kHandle].pDataRetriever != nullptr) {
      StoreFlag(g_ScannerInfo[kHandle].bRetrieverRunning, 0);
      EXPECT_TRUE(WaitUntil("the data retriever to end", [&] { return !Record().pDataRetriever->IsRunning(); }));
    }
    HostProcessingTest::TearDown();
  }
  tScannerEntry& Record() { return g_ScannerInfo[kHandle]; }
  CCorvane& Engine() { return *Record().pCorvane; }

  void Open(int cameras = 6, int family = 12) {
    OpenLibraryAndScanner();
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)),
                                                         family);
    firmware->SetPageBe32(0xC1, 28, 43200);
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    // The synthetic design data: camera layouts the engine can set a scan up with.
    qx::testing::tDesignData design;
    design.nrCameras = cameras;
    qx::testing::FillScannerData(Data(kHandle), design);
    qx::testing::FillLineMask(*Record().pLineMask, Data(kHandle));
    ASSERT_EQ(Engine().SetScanPhysicalWidthAndDpiAllowed(false), 0);
    InitEngine(kHandle);
  }
  // SET WINDOW and the engine's set-up, as SCAN leaves them before its thread starts.
  void PrepareScan(bool colour, int width, bool bypass, int bufferSize = 64 * 1024) {
    ASSERT_EQ(Engine().SetBufferSize(bufferSize), 0);
    std::vector<std::uint8_t> window = WindowBlock(colour, width);
    ASSERT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
    ASSERT_EQ(Engine().SetupForScan(-1, eOE_None), 0) << EngineLog();
    int offsets[8] = {}, lengths[8] = {};
    std::vector<unsigned char> bitmap(64 * 1024);
    ASSERT_EQ(Engine().CalcControlRAMBuffer(8, offsets, lengths, bitmap.data(), static_cast<int>(bitmap.size()), false,
                                            false, false, eOE_None, 0, 1, nullptr),
              0);
    ASSERT_EQ(Engine().Bypass(bypass), 0);
    ASSERT_EQ(Engine().ResetBufferSystem(), 0);
    ASSERT_EQ(Engine().Start(0), 0) << EngineLog();
    CImPar in, out;
    ASSERT_EQ(Engine().GetInputParameters(&in), 0);
    ASSERT_EQ(Engine().GetOutputParameters(&out), 0);
    inLine = in.m_iBytesPerLine;
    outLine = out.m_iBytesPerLine;
    ASSERT_EQ(Engine().GetBufferSize(&buffer), 0);
  }
  // Starts a body as SCAN does: on the record's thread object with the handle field.
  void StartBody(void (*body)(void*), const char* name) {
    CKestrelLock lock;
    if (Record().pDataRetriever == nullptr) Record().pDataRetriever = new CPortThread;
    StoreFlag(Record().bLastBufferRead, 0);
    Record().uiBuffersRead = 0;
    Record().iRetrieverWord = kHandle;
    StoreFlag(Record().bRetrieverRunning, 1);
    ASSERT_TRUE(Record().pDataRetriever->Start(body, &Record().iRetrieverWord, name, eOrmThreadPriorityHigh, -1000));
  }
  bool Ended() {
    return WaitUntil("the data retriever to end", [&] { return !Record().pDataRetriever->IsRunning(); });
  }
  // A scan whose retriever does not come to rest (HoldingBody), the stop waits on
  // `clock`; with `release` the body ends once it has handed over its last buffer.
  void StartHoldingScan(qx::testing::FakeClock& clock, bool release) {
    Open();
    PrepareScan(false, 9600, true);
    SetAccessClock(&clock);
    g_release = release;
    g_holding = false;
    StartBody(HoldingBody, "KR.Hold");
    ASSERT_TRUE(WaitUntil("the holding body to run", [&] { return g_holding.load(); }));
  }
  // A combined scan of far more lines than the engine's rings hold, started and reading:
  // the retriever waits for room when the stop comes.
  void StartLongCombinedScan() {
    Open();
    PrepareScan(false, 9600, true);
    firmware->ServeRawLines(SoftwareScannerFirmware::PatternLines(2000, inLine));
    StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
    ASSERT_TRUE(WaitUntil("the retriever to read", [&] { return fake.Commands().size() > 4; }));
  }

  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
  int inLine = 0, outLine = 0, buffer = 0;

  // Reads images until the end (bounded): the bytes, and the result and ASC of the READ
  // that ended it.
  Bytes ReadToEnd(int length, int* result, int* asc, int* reads = nullptr) {
    Bytes all;
    Bytes chunk(static_cast<std::size_t>(length));
    qx::testing::CWatchdog watchdog("the image READs to reach the end");
    for (int n = 1;; ++n) {
      int got = 0;
      *result = scanRead(kHandle, chunk.data(), length, 0x00, 0, &got);
      all.insert(all.end(), chunk.begin(), chunk.begin() + got);
      if (*result != 0 || LoadFlag(Record().bLastBufferRead) != 0) {
        *asc = scanGetLastAsc(kHandle);
        if (reads != nullptr) *reads = n;
        return all;
      }
    }
  }
  // The SEND commands (opcode 0x2A) of data type 0x80 the firmware received.
  int StopsSent() const {
    int n = 0;
    for (const auto& c : fake.Commands()) n += c.cdb[0] == 0x2A && c.cdb[2] == 0x80;
    return n;
  }
};



TEST_F(Retriever, ImageReadsTakeWholeLinesAndEndWithTheFirmwaresEnd) {
  Open();
  PrepareScan(true, 20000, true, 45000);
  ASSERT_EQ(outLine, 15000);
  ASSERT_EQ(buffer, 45000);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(3, inLine);
  firmware->ServeRawLines(raw);
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  Bytes got(45000);
  int n = -1;
  // Shorter than a line: nothing, and the same data stays for the next READ.
  EXPECT_EQ(scanRead(kHandle, got.data(), 14999, 0x00, 0, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(scanRead(kHandle, got.data(), 40000, 0x00, 0, &n), 0);
  EXPECT_EQ(n, 30000);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 30000, raw.begin()));
  EXPECT_EQ(scanRead(kHandle, got.data(), 40000, 0x00, 0, &n), 0);
  ASSERT_EQ(n, 15000);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 15000, raw.begin() + 30000));
  // The firmware's end reaches the READ that takes the last buffer, with no data.
  EXPECT_EQ(scanRead(kHandle, got.data(), 40000, 0x00, 0, &n), 2);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(scanGetLastAsc(kHandle), 0x3B09);
  EXPECT_TRUE(Ended());
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
  EXPECT_EQ(LoadFlag(Record().bRetrieverBusy), 0);
  EXPECT_FALSE(em::LastBufferInEngine(kHandle));
  // Reads after the end answer at once; the line about them comes once in 1000.
  auto count = [&] {
    const std::string log = EngineLog();
    int k = 0;
    for (std::size_t at = log.find("Data are already read"); at != std::string::npos;
         at = log.find("Data are already read", at + 1)) {
      ++k;
    }
    return k;
  };
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(scanRead(kHandle, got.data(), 40000, 0x00, 0, &n), 2);
    ASSERT_EQ(n, 0);
  }
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(scanRead(kHandle, got.data(), 40000, 0x00, 0, &n), 2);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(scanGetLastAsc(kHandle), 0x3B09);
}

TEST_F(Retriever, AnImageReadNeverWaitsForAnEngineNothingFeeds) {
  Open();
  PrepareScan(false, 9600, true);
  // A scan whose retriever never started (or already drained): the READ ends the image.
  StoreFlag(Record().bLastBufferRead, 0);
  Bytes got(65536);
  int n = -1;
  EXPECT_EQ(qx::testing::WithinBound("a READ without a data retriever",
                                       [&] { return scanRead(kHandle, got.data(), 65536, 0x00, 0, &n); }),
            2);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(scanGetLastAsc(kHandle), 0x3B09);
  // After a file-to-file conversion the next command's drain returns at once.
  StartBody(em::GetDataFromFileToFile, "KR.File2File");
  ASSERT_TRUE(Ended());
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
  EXPECT_EQ(qx::testing::WithinBound("the stop wait after a file-to-file scan",
                                       [&] { return em::Processing().CheckForCorvaneStopped(kHandle, nullptr); }),
            0);
}

TEST_F(Retriever, AStopEndsTheScanWithOneLastBufferAndTellsTheFirmware) {
  StartLongCombinedScan();
  const int before = StopsSent();
  EXPECT_EQ(qx::testing::WithinBound("the stop", [&] { return scanSend(kHandle, nullptr, 0, 0x80, 1); }), 0)
      << EngineLog();
  EXPECT_TRUE(Ended());
  EXPECT_EQ(StopsSent(), before + 1);
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
  EXPECT_EQ(LoadFlag(Record().bRetrieverRunning), 0);
  bool idle = false;
  ASSERT_EQ(Engine().IsIdle(&idle), 0);
  EXPECT_TRUE(idle);
  EXPECT_TRUE(EngineLogged("because there was a stop requested"));
  EXPECT_TRUE(EngineLogged("Last buffer is read by client application - finished"));
  // A stop after the last buffer was read goes to the firmware at once.
  EXPECT_EQ(scanSend(kHandle, nullptr, 0, 0x80, 2), 0);
  EXPECT_EQ(StopsSent(), before + 2);
}

TEST_F(Retriever, AScanStoppedWithoutAnErrorEndsAtTheEndOfTheMedium) {
  StartLongCombinedScan();
  // The run is told to stop as the stop request tells it, without the firmware's word.
  StoreFlag(Record().bRetrieverRunning, 0);
  int result = 0, asc = 0;
  ReadToEnd(65536, &result, &asc);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(asc, 0x3B09);
  EXPECT_TRUE(Ended());
}

TEST_F(Retriever, APauseIsResumedAndAFailedResumeEndsTheScan) {
  struct Case {
    std::uint16_t resumeAsc;
    int result, asc, lines;
  };
  for (const Case c : {Case{0, 2, 0x3B09, 6}, Case{0x3A00, 2, 0x3A00, 2}}) {
    SCOPED_TRACE(c.resumeAsc);
    if (Record().pCorvane == nullptr) Open();
    PrepareScan(false, 9600, true);
    const Bytes raw = SoftwareScannerFirmware::PatternLines(6, inLine);
    firmware->ServeRawLines(raw, static_cast<std::size_t>(inLine));
    firmware->PauseAt(2 * static_cast<std::size_t>(inLine), c.resumeAsc);
    const auto scans = [&] {
      int k = 0;
      for (const auto& cmd : fake.Commands()) k += cmd.cdb[0] == 0x1B;
      return k;
    };
    const int before = scans();
    StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
    int result = 0, asc = 0;
    const Bytes got = ReadToEnd(65536, &result, &asc);
    EXPECT_EQ(result, c.result) << got.size() << " of " << inLine;
    EXPECT_EQ(asc, c.asc);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.lines * inLine));
    EXPECT_TRUE(got == Bytes(raw.begin(), raw.begin() + c.lines * inLine));
    if (HasFailure()) std::fputs(EngineLog().c_str(), stderr);
    EXPECT_EQ(scans(), before + 1);
    EXPECT_TRUE(Ended());
  }
  EXPECT_TRUE(EngineLogged("Scan Stop/Start occurred, sending resume to scanner"));
}

TEST_F(Retriever, TheStopWaitGivesUpAfterFiveRoundsAndTheFirmwareStillHearsTheStop) {
  qx::testing::FakeClock clock;
  ASSERT_NO_FATAL_FAILURE(StartHoldingScan(clock, false));
  const int before = StopsSent();
  int result = 0;
  bool forward = true;
  {
    CKestrelLock lock;
    TAKE_CRIT_SECT holder{&g_csOrmKestrel};
    result = qx::testing::WithinBound("the stop handshake", [&] {
      return em::Processing().Corvane_scanSend(kHandle, nullptr, 0, 0x80, 1, &forward, &holder);
    });
  }
  EXPECT_EQ(result, SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_FALSE(forward);
  EXPECT_EQ(StopsSent(), before + 1);
  EXPECT_TRUE(EngineLogged("SHOULD NEVER OCCUR"));
  EXPECT_EQ(clock.SleptMs(), 5 * em::kStoppedPauseMs);
  g_release = true;
  EXPECT_TRUE(Ended());
  EXPECT_EQ(em::Processing().CheckForCorvaneStopped(kHandle, nullptr), 0);
  SetAccessClock(nullptr);
  // The pairs of 0x80 the stop does not cover go to the firmware.
  bool f = false;
  CKestrelLock lock;
  EXPECT_EQ(em::Processing().Corvane_scanSend(kHandle, nullptr, 0, 0x80, 0x0B, &f, nullptr), 0);
  EXPECT_TRUE(f);
}

// A close whose stop wait ends with the retriever still running keeps the handle open
// with its engine and model configuration: it answers the wait's failure, and the same
// close goes through once the retriever has ended.
TEST_F(Retriever, ACloseWhoseRetrieverDoesNotEndKeepsTheHandleAndItsEngine) {
  qx::testing::FakeClock clock;
  ASSERT_NO_FATAL_FAILURE(StartHoldingScan(clock, false));
  CCorvane* engine = Record().pCorvane;
  CConfMgr* model = Record().pConfMgr;
  EXPECT_EQ(qx::testing::WithinBound("the close", [] { return scanCloseScanner(kHandle); }), SCAN_RESULT_NOT_SUPPORTED);
  {
    CKestrelLock lock;
    EXPECT_EQ(g_n[kHandle], 1);
    EXPECT_EQ(Record().pCorvane, engine);
    EXPECT_EQ(Record().pConfMgr, model);
  }
  bool idle = false;
  EXPECT_EQ(engine->IsIdle(&idle), 0) << "the engine is still there";
  g_release = true;
  EXPECT_TRUE(Ended());
  SetAccessClock(nullptr);
  EXPECT_EQ(scanCloseScanner(kHandle), 0) << EngineLog();
  CKestrelLock lock;
  EXPECT_EQ(g_n[kHandle], 0);
  EXPECT_EQ(Record().pCorvane, nullptr);
}

// A READ that waited in the engine while its handle was closed, and opened again, finds
// its engine gone when it is back under the lock: it answers -115 with no bytes and leaves
// the record, by then the next session's, as that session has it. The close cannot wait
// for it to leave (a second wait is held in the engine until the close is over), so the
// engine is left to the READ, which deletes it (the leak check sees it otherwise).
TEST_F(Retriever, AReadThatWaitedAcrossACloseLeavesTheNextSessionAlone) {
  qx::testing::FakeClock clock;
  // The body ends once it handed over its last buffer.
  ASSERT_NO_FATAL_FAILURE(StartHoldingScan(clock, true));
  std::atomic<int> result{1};
  std::atomic<int> bytes{-1};
  Bytes data(1 << 20);
  std::thread reader([&] {
    int got = -1;
    result = scanRead(kHandle, data.data(), static_cast<int>(data.size()), 0x00, 0, &got);
    bytes = got;
  });
  const bool waiting = WaitUntil("the READ to wait in the engine", [&] {
    CKestrelLock lock;
    return Record().bReadStarted != 0;
  });
  EXPECT_TRUE(waiting);
  if (waiting) {
    // The close and the next session's open, before the READ is back under the lock. The
    // retriever is stopped and has ended first: the close's stop wait runs on the fake
    // clock, whose rounds pass no real time for the body to notice the stop.
    CKestrelLock lock;
    StoreFlag(Record().bRetrieverRunning, 0);
    EXPECT_TRUE(Ended());
    CCorvane* const closed = Record().pCorvane;
    {
      em::CEngineWait other(closed);
      EXPECT_EQ(scanCloseScanner(kHandle), 0) << EngineLog();
      EXPECT_EQ(em::EngineSerial(closed), 0u);
    }
    EXPECT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(12)), nullptr);
    g_n[kHandle] = 1;
    ResetRetrieverState(Record(), kHandle);
    StoreFlag(Record().bLastBufferRead, 0);
  }
  reader.join();
  SetAccessClock(nullptr);
  EXPECT_EQ(result.load(), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(bytes.load(), 0);
  CKestrelLock lock;
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 0);
  EXPECT_EQ(Record().bReadStarted, 0);
  EXPECT_EQ(Record().uiBuffersRead, 0u);
}

// An engine a READ waits in is not deleted under it: the delete stops it and waits
// (bounded) for the READ to leave, and leaves the engine to it when it does not.
TEST_F(Retriever, AnEngineAReadWaitsInIsNotDeletedUnderIt) {
  Open();
  qx::testing::FakeClock clock;
  SetAccessClock(&clock);
  std::unique_ptr<CConfMgr> model(CreateConfMgrForFamily(12));
  constexpr int kOther = 5;
  CCorvane* engine = em::Processing().CreateEngine(nullptr, kOther, kOther, nullptr, nullptr, eRegular,
                                                   model->GetSharedMemorySize(eRegular), model.get(), false);
  ASSERT_NE(engine, nullptr);
  {
    em::CEngineWait read(engine);
    em::Processing().StopAndDeleteEngine(engine);
    EXPECT_GT(clock.SleptMs(), 0) << "the delete waited for the READ";
    EXPECT_EQ(em::EngineSerial(engine), 0u) << "withdrawn: a READ back from it sees it closed";
    bool idle = false;
    EXPECT_EQ(engine->IsIdle(&idle), 0) << "the engine is still there";
  }
  const std::int64_t waited = clock.SleptMs();
  em::Processing().StopAndDeleteEngine(engine);
  EXPECT_EQ(clock.SleptMs(), waited) << "nothing waits in it any more: deleted at once";
  SetAccessClock(nullptr);
}

TEST_F(Retriever, ReceiverKeepsNinetySixLines) {
  std::vector<std::uint8_t> lines(96 * 30);
  em::CTifReaderReceiver receiver;
  receiver.SetBuffer(lines.data());
  ASSERT_EQ(receiver.Open(eCDColor, 10, 0, 300, nullptr, 0), 0);
  for (int i = 0; i < 96; ++i) {
    ASSERT_EQ(receiver.GetLine(), lines.data() + 30 * i);
    ASSERT_EQ(receiver.SubmitLine(), 0);
  }
  EXPECT_EQ(receiver.GetLine(), nullptr);
  EXPECT_EQ(receiver.SubmitLine(), 1);
  ASSERT_EQ(receiver.Open(eCDGray, 10, 0, 300, nullptr, 0), 0);
  EXPECT_EQ(receiver.GetLine(), lines.data());
  EXPECT_EQ(receiver.Close(0), 0);
}


TEST_F(Retriever, HostAnsweredReadsComeFromTheDataModel) {
  for (const int cameras : {3, 4}) {
    SCOPED_TRACE(cameras);
    if (Record().pCorvane != nullptr) {
      CKestrelLock lock;
      ClearConnectedScannerInfo();
    }
    Open(cameras);
    PrepareScan(false, 9600, true);
    Bytes got(1024, 0xEE);
    int n = -1;
    // Local X scaling factors need 128 bytes per camera.
    EXPECT_EQ(scanRead(kHandle, got.data(), 128, 0x83, 2, &n), SCAN_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(scanRead(kHandle, got.data(), 128 * cameras, 0x83, 2, &n), 0);
    EXPECT_EQ(n, 128 * cameras);
    // Stitch limits: minus and plus the model's stitch area, 127 without one.
    int limit = Record().pConfMgr->GetStitchArea(Data(kHandle).GetAppliedMode());
    if (limit < 0) limit = 127;
    EXPECT_EQ(scanRead(kHandle, got.data(), 8, 0xFF, 1, &n), 0);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8),
              (Bytes{0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(-limit), 0, 0, 0, static_cast<std::uint8_t>(limit)}));
    EXPECT_EQ(scanRead(kHandle, got.data(), 7, 0xFF, 1, &n), SCAN_RESULT_NOT_SUPPORTED);
    // Bytes per camera: a count per camera and zeros up to the length asked.
    int listed = 0;
    const int* counts = Engine().GetBytesPerCamera(eLastEnd, &listed);
    ASSERT_NE(counts, nullptr);
    ASSERT_EQ(listed, cameras);
    std::fill(got.begin(), got.end(), 0xEE);
    EXPECT_EQ(scanRead(kHandle, got.data(), 10, 0xFF, 2, &n), 0);
    EXPECT_EQ(n, 10);
    for (int c = 0; c < 5; ++c) {
      const int expected = c < cameras ? counts[c] : 0;
      EXPECT_EQ(got[2 * c] << 8 | got[2 * c + 1], expected & 0xFFFF) << c;
    }
    EXPECT_EQ(got[10], 0xEE);
    // The black and white references read back as they were sent.
    const std::uint8_t sent[6] = {200, 150, 100, 10, 1, 255};
    {
      CKestrelLock lock;
      em::SetBWRefValues(kHandle, sent);
    }
    int black[4] = {}, white[4] = {};
    Data(kHandle).GetBlackWhiteRefValues(black, white);
    EXPECT_EQ(black[0], 256);  // stored on the engine's scale
    EXPECT_EQ(white[0], 200 * 256);
    EXPECT_EQ(scanRead(kHandle, got.data(), 6, 0xFD, 0x24, &n), 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Bytes(sent, sent + 6));
    // One-byte answers and reads without data.
    EXPECT_EQ(scanRead(kHandle, got.data(), 1, 0x83, 3, &n), 0);
    EXPECT_EQ(got[0], 16);
    EXPECT_EQ(scanRead(kHandle, got.data(), 0, 0x06, 0, &n), SCAN_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(scanRead(kHandle, got.data(), 16, 0x88, 1, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(scanRead(kHandle, got.data(), 16, 0xFF, 3, &n), 0);
    EXPECT_EQ(n, 16);
  }
}

TEST_F(Retriever, RawDataLogWritesPrivateNumberedPairsAndFollowsNoLink) {
  WriteSettings("[EXTRAS]\nLOG_RAW_DATA=1\n");
  Open();
  PrepareScan(false, 9600, true);
  const std::string folder = m_settings.FixedFolder();
  auto numbers = [&] {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      int n = 0;
      if (entry.path().extension() == ".bin" && std::sscanf(entry.path().filename().c_str(), "raw_data_%d", &n) == 1 &&
          !entry.is_symlink()) {
        found.push_back(n);
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  Bytes first = SoftwareScannerFirmware::PatternLines(30, inLine, 1);
  Bytes second = SoftwareScannerFirmware::PatternLines(20, inLine, 2);
  int result = 0, asc = 0;
  firmware->ServeRawLines(first);
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  ReadToEnd(1 << 20, &result, &asc);
  ASSERT_TRUE(Ended());
  ASSERT_EQ(numbers().size(), 1u);
  const int n = numbers()[0];
  // The next number is planted as a link to a file of someone else's choosing.
  const std::string victim = folder + "/victim";
  { std::FILE* f = std::fopen(victim.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fputs("keep", f); std::fclose(f); }
  std::filesystem::create_symlink(victim, folder + "/raw_data_" + std::to_string(n + 1) + ".bin");
  PrepareScan(false, 9600, true);
  firmware->ServeRawLines(second);
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  ReadToEnd(1 << 20, &result, &asc);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(qx::testing::TempDir::Read(victim), "keep");
  ASSERT_EQ(numbers(), (std::vector<int>{n, n + 2}));
  const Bytes* served[] = {&first, &second};
  int k = 0;
  for (int number : {n, n + 2}) {
    const std::string base = folder + "/raw_data_" + std::to_string(number);
    const Bytes& raw = *served[k++];
    const std::string bin = qx::testing::TempDir::Read(base + ".bin");
    EXPECT_TRUE(Bytes(bin.begin(), bin.end()) == raw) << base;
    for (const char* ext : {".bin", ".tif"}) {
      struct stat info {};
      ASSERT_EQ(::lstat((base + ext).c_str(), &info), 0) << base << ext;
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0600u) << base << ext;
    }
    EXPECT_EQ(std::system(("tiffinfo " + base + ".tif > /dev/null 2>&1").c_str()), 0) << base;
    const auto pages = qx::testing::ReadTiffWithLibtiff(base + ".tif");
    ASSERT_EQ(pages.size(), 1u) << base;
    ASSERT_EQ(pages[0].lines.size(), raw.size() / static_cast<std::size_t>(inLine));
    for (std::size_t row = 0; row < pages[0].lines.size(); ++row) {
      ASSERT_TRUE(std::equal(pages[0].lines[row].begin(), pages[0].lines[row].end(),
                             raw.begin() + static_cast<std::ptrdiff_t>(row * inLine)))
          << row;
    }
  }
}

TEST_F(Retriever, ClosingTheLibraryUnderARunningScanEndsTheScanBeforeItFreesIt) {
  Open();
  PrepareScan(false, 9600, true);
  firmware->ServeRawLines(SoftwareScannerFirmware::PatternLines(3000, inLine));
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  ASSERT_TRUE(WaitUntil("the retriever to read", [&] { return fake.Commands().size() > 4; }));
  {
    // The clear holds the library lock all along, as closing the library does.
    CKestrelLock lock;
    qx::testing::WithinBound("the clear of the records", [] {
      ClearConnectedScannerInfo();
      return 0;
    });
  }
  CPortThread* left = Record().pDataRetriever;
  CCorvane* leftEngine = Record().pCorvane;
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(leftEngine, nullptr);
  // The retriever ended before its engine and thread object went: nothing was left to it.
  EXPECT_TRUE(EngineLogged("Corvane stopped and g_hDataRetriever stopped, ready now"));
  EXPECT_FALSE(EngineLogged("Warning: hDataRetriever still running"));
  EXPECT_EQ(LoadFlag(Record().bRetrieverRunning), 0);
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
}

TEST_F(Retriever, ARetrieverLeftOnAFullRingAfterAGivenUpDrainIsReleased) {
  Open();
  PrepareScan(false, 9600, true);
  firmware->ServeRawLines(SoftwareScannerFirmware::PatternLines(3000, inLine));
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  // Nobody reads: the retriever fills the ring (bypassed, the engine's output ring is the
  // one it writes to) and waits inside it for room, which only a stop ends.
  CBufferSystem& ring = Engine().GetManager()->GetSWS()->GetOutputRing();
  ASSERT_TRUE(WaitUntil("the retriever to wait in the full ring", [&] {
    return ring.GetMaxDifference() == ring.GetNrBuffers() && ring.GetNrInside() > 0;
  }));
  qx::testing::FakeClock clock;
  SetAccessClock(&clock);
  // As a drain that gave up leaves it: the image counts as read, the thread still waits.
  StoreFlag(Record().bLastBufferRead, 1);
  em::Processing().CheckForCorvaneStopped(kHandle, nullptr);
  SetAccessClock(nullptr);
  EXPECT_TRUE(Ended());
  EXPECT_TRUE(EngineLogged("Stopping the engine's rings for a data retriever that did not end"));
  // The next scan starts the engine again.
  PrepareScan(false, 9600, true);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(4, inLine);
  firmware->ServeRawLines(raw);
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  int result = 0, asc = 0;
  EXPECT_EQ(ReadToEnd(1 << 20, &result, &asc), raw);
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(Ended());
}

TEST_F(Retriever, SameDataGoesAgainUntilAStopThenOneEnd) {
  Open();
  PrepareScan(false, 9600, true);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(3, inLine);
  firmware->ServeRawLines(raw);
  StartBody(em::SendSameDataManyTimesToSWScanner, "KR.CombSame");
  Bytes got(raw.size());
  for (int i = 0; i < 5; ++i) {
    int n = 0;
    ASSERT_EQ(qx::testing::WithinBound("a READ of the repeated data",
                                       [&] { return scanRead(kHandle, got.data(), static_cast<int>(got.size()), 0x00, 0, &n); }),
              0);
    ASSERT_EQ(n, static_cast<int>(raw.size()));
    EXPECT_EQ(got, raw);
  }
  EXPECT_EQ(qx::testing::WithinBound("the stop", [&] { return scanSend(kHandle, nullptr, 0, 0x80, 1); }), 0);
  EXPECT_TRUE(Ended());
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
  EXPECT_EQ(LoadFlag(Record().bRetrieverBusy), 0);
}

TEST_F(Retriever, ARawFileFeedsTheEngineInWholeLinesToItsEnd) {
  Open();
  PrepareScan(false, 9600, true);
  const int lineBytes = em::GetNrExpectedBytesPerLineFromScanner(kHandle);
  ASSERT_GT(lineBytes, 0);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(50, lineBytes, 3);
  const std::string path = m_settings.Dir().File("scan.raw");
  {
    OrmRawFile writer;
    writer.SetFileName(path.c_str());
    ASSERT_TRUE(writer.Open(true));
    ASSERT_EQ(writer.WriteImageData(raw.data(), raw.size()), raw.size());
    ASSERT_TRUE(writer.Close());
  }
  auto* input = new OrmRawFile;
  input->SetFileName(path.c_str());
  ASSERT_TRUE(input->Open(false));
  {
    CKestrelLock lock;
    Record().pReplayRawFile = input;
  }
  StartBody(em::GetDataFromFileToSWScanner, "KR.CombFile");
  int result = 0, asc = 0;
  const Bytes got = ReadToEnd(1 << 20, &result, &asc);
  EXPECT_TRUE(Ended());
  EXPECT_TRUE(got == raw) << got.size();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(asc, 0x3B09);
  EXPECT_FALSE(input->IsOpen());
}

// A firmware whose image READs give a line of data, and throw from the third on.
class ThrowingFirmware final : public qx::fuzz::ReplyScanner {
 public:
  explicit ThrowingFirmware(int lineBytes) : ReplyScanner(&m_none), m_lineBytes(lineBytes) {}
  int scanRead(int, std::uint8_t* buffer, std::uint32_t length, std::uint8_t, std::uint16_t,
               std::uint32_t* received) override {
    if (++m_reads > 2) throw std::runtime_error("transport failure");
    const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(m_lineBytes));
    std::memset(buffer, 0x5A, n);
    *received = n;
    return 0;
  }

 private:
  qx::fuzz::Input m_none;
  int m_lineBytes;
  int m_reads = 0;
};

TEST_F(Retriever, AnExceptionEndsTheScanWithTheEnginesFailure) {
  Open();
  PrepareScan(false, 9600, true);
  OrmLowLevelScannerInterface* real = g_pScanner;
  {
    CKestrelLock lock;
    g_pScanner = new CScannerWrapper(new ThrowingFirmware(inLine));
  }
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  Bytes got(1 << 20);
  int n = 0;
  long long total = 0;
  int result = 0;
  {
    qx::testing::CWatchdog watchdog("the READs of a scan that failed");
    for (int i = 0; i < 10 && result == 0; ++i) {
      CKestrelLock lock;
      TAKE_CRIT_SECT holder{&g_csOrmKestrel};
      bool forward = true;
      result = em::Processing().Corvane_scanRead(kHandle, got.data(), 1 << 20, 0x00, 0, &n, &forward, &holder);
      total += n;
    }
  }
  EXPECT_EQ(result, 0xE000);
  EXPECT_EQ(total, 2 * inLine);
  EXPECT_TRUE(Ended());
  EXPECT_TRUE(EngineLogged("Exception in GetDataFromScannerToSWScanner"));
  CKestrelLock lock;
  delete g_pScanner;
  g_pScanner = real;
}

std::atomic<int> g_recordingDone{-1};
void RecordingDone(int, int result) { g_recordingDone = result; }

TEST_F(Retriever, ARawScanIntoAFileAndOnIntoAnotherKeepsEveryByte) {
  Open();
  PrepareScan(false, 9600, true);
  const int lineBytes = em::GetNrExpectedBytesPerLineFromScanner(kHandle);
  ASSERT_GT(lineBytes, 0);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(40, lineBytes, 5);
  firmware->ServeRawLines(raw);
  const std::string first = m_settings.Dir().File("first.raw");
  const std::string second = m_settings.Dir().File("second.raw");
  auto* output = new OrmRawFile;
  output->SetFileName(first.c_str());
  ASSERT_TRUE(output->Open(true));
  g_recordingDone = -1;
  {
    CKestrelLock lock;
    Record().pRecordingRawFile = output;
    Record().fpRecordingDone = RecordingDone;
  }
  StartBody(em::GetDataFromScannerToFile, "KR.Scan2File");
  ASSERT_TRUE(Ended());
  EXPECT_EQ(g_recordingDone.load(), 2);  // the firmware's end of data
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
  // The recording, copied file to file.
  auto* input = new OrmRawFile;
  input->SetFileName(first.c_str());
  ASSERT_TRUE(input->Open(false));
  auto* copy = new OrmRawFile;
  copy->SetFileName(second.c_str());
  ASSERT_TRUE(copy->Open(true));
  {
    CKestrelLock lock;
    Record().pRecordingRawFile = copy;
    Record().pReplayRawFile = input;
    Record().fpRecordingDone = nullptr;
    delete output;
  }
  StartBody(em::GetDataFromFileToFile, "KR.File2File");
  ASSERT_TRUE(Ended());
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
  OrmRawFile check;
  check.SetFileName(second.c_str());
  ASSERT_TRUE(check.Open(false));
  Bytes back(raw.size() + 16);
  EXPECT_EQ(check.ReadImageData(back.data(), back.size()), raw.size());
  back.resize(raw.size());
  EXPECT_TRUE(back == raw);
}

// ---- Raw scans and conversions -----------------------------------------------------------------

struct RawClient {
  std::vector<Bytes> buffers;  // what the raw scan handed over
  std::size_t next = 0;        // the conversion's next buffer
  Bytes storage = Bytes(4 << 20);
  int endResult = -1, endLines = -1;
  bool nullBuffer = false;
  std::atomic<int> ends{0};
};
RawClient* g_client = nullptr;

int GetEmpty(void* record) {
  auto* b = static_cast<tBuffer*>(record);
  b->pData = g_client->nullBuffer ? nullptr : g_client->storage.data();
  return 0;
}
int HandOver(void* record) {
  auto* b = static_cast<tBuffer*>(record);
  g_client->buffers.emplace_back(b->pData, b->pData + b->lNrUsed);
  return 0;
}
void EndOfRaw(int result, int lines) {
  g_client->endResult = result;
  g_client->endLines = lines;
  ++g_client->ends;
}
int GetFilled(void* record, int* bytes) {
  auto** data = static_cast<unsigned char**>(record);
  if (g_client->next < g_client->buffers.size()) {
    Bytes& b = g_client->buffers[g_client->next++];
    *data = b.empty() ? g_client->storage.data() : b.data();
    *bytes = static_cast<int>(b.size());
  } else {
    *data = g_client->storage.data();
    *bytes = 0;
  }
  return 0;
}
void GiveBack(void*) {}

class RawModes : public Retriever {
 protected:
  void SetUp() override {
    Retriever::SetUp();
    g_client = &client;
  }
  void TearDown() override {
    Retriever::TearDown();
    g_client = nullptr;
  }
  RawClient client;
};

TEST_F(RawModes, ARawScanTellsTheLinesLeftAfterConversion) {
  Open();
  PrepareScan(false, 9600, false);
  const int lineBytes = em::GetNrExpectedBytesPerLineFromScanner(kHandle);
  ASSERT_GT(lineBytes, 0);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(1000, lineBytes);
  firmware->ServeRawLines(raw);
  ASSERT_EQ(scanInitRaw(kHandle, GetEmpty, HandOver, EndOfRaw), 0);
  StartBody(em::GetDataFromScannerToRaw, "KR.Scan2Raw");
  ASSERT_TRUE(Ended());
  EXPECT_EQ(client.ends.load(), 1);
  EXPECT_EQ(client.endResult, 2);  // the firmware's end of data
  EXPECT_EQ(client.endLines, 988);  // 12 lines go in the synthetic scanner's line and camera delays
  Bytes all;
  for (const Bytes& b : client.buffers) all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(all, raw);
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
  EXPECT_TRUE(EngineLogged("Stop GetDataFromScannerToRaw(), because the scan is simply ready"));
}

TEST_F(RawModes, ANullRawBufferEndsTheScanWithRefusal) {
  Open();
  PrepareScan(false, 9600, true);
  firmware->ServeRawLines(SoftwareScannerFirmware::PatternLines(10, inLine));
  client.nullBuffer = true;
  ASSERT_EQ(scanInitRaw(kHandle, GetEmpty, HandOver, EndOfRaw), 0);
  StartBody(em::GetDataFromScannerToRaw, "KR.Scan2Raw");
  ASSERT_TRUE(Ended());
  EXPECT_EQ(client.endResult, SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_TRUE(client.buffers.empty());
  EXPECT_TRUE(EngineLogged("GetEmptyRawBuffer gave NULL buffer"));
}

TEST_F(RawModes, ARecordedScanConvertsToTheLiveScansOutput) {
  Open();
  PrepareScan(false, 9600, true);
  const int lineBytes = em::GetNrExpectedBytesPerLineFromScanner(kHandle);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(40, lineBytes);
  firmware->ServeRawLines(raw, 5 * static_cast<std::size_t>(lineBytes));
  // The live combined scan.
  StartBody(em::GetDataFromScannerToSWScanner, "KR.CombScan");
  int result = 0, asc = 0;
  const Bytes live = ReadToEnd(1 << 20, &result, &asc);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(asc, 0x3B09);
  ASSERT_TRUE(Ended());
  ASSERT_FALSE(live.empty());
  // The same lines recorded through the raw callbacks...
  PrepareScan(false, 9600, true);
  firmware->ServeRawLines(raw, 5 * static_cast<std::size_t>(lineBytes));
  ASSERT_EQ(scanInitRaw(kHandle, GetEmpty, HandOver, EndOfRaw), 0);
  StartBody(em::GetDataFromScannerToRaw, "KR.Scan2Raw");
  ASSERT_TRUE(Ended());
  // ...and fed back through the conversion callbacks come out byte for byte the same.
  PrepareScan(false, 9600, true);
  ASSERT_EQ(scanInitConvert(kHandle, GetFilled, GiveBack, EndOfRaw), 0);
  client.ends = 0;
  StartBody(em::GetDataFromRawToSWScanner, "KR.Convert");
  const Bytes converted = ReadToEnd(1 << 20, &result, &asc);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(result, 2);
  EXPECT_EQ(asc, 0x3B09);
  EXPECT_TRUE(converted == live) << converted.size() << " / " << live.size();
  EXPECT_EQ(client.ends.load(), 1);
  EXPECT_EQ(client.endResult, 2);  // the recording's end (a count of 0) is the end of data
}

TEST_F(RawModes, ARawFileGoesToTheClientsBuffersInWholeLines) {
  Open();
  PrepareScan(false, 9600, true);
  const int lineBytes = em::GetNrExpectedBytesPerLineFromScanner(kHandle);
  ASSERT_GT(lineBytes, 0);
  const Bytes raw = SoftwareScannerFirmware::PatternLines(70, lineBytes, 9);
  const std::string path = m_settings.Dir().File("replay.raw");
  {
    OrmRawFile writer;
    writer.SetFileName(path.c_str());
    ASSERT_TRUE(writer.Open(true));
    ASSERT_EQ(writer.WriteImageData(raw.data(), raw.size()), raw.size());
    ASSERT_TRUE(writer.Close());
  }
  ASSERT_EQ(scanInitRaw(kHandle, GetEmpty, HandOver, EndOfRaw), 0);
  auto* input = new OrmRawFile;
  input->SetFileName(path.c_str());
  ASSERT_TRUE(input->Open(false));
  {
    CKestrelLock lock;
    Record().pReplayRawFile = input;
  }
  StartBody(em::GetDataFromFileToRaw, "KR.File2Raw");
  ASSERT_TRUE(Ended());
  Bytes all;
  for (const Bytes& b : client.buffers) {
    EXPECT_EQ(b.size() % static_cast<std::size_t>(lineBytes), 0u);
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(all == raw) << all.size() << " of " << raw.size() << " in " << client.buffers.size();
  EXPECT_EQ(client.ends.load(), 1);
  EXPECT_EQ(client.endResult, 2);
  EXPECT_EQ(LoadFlag(Record().bLastBufferRead), 1);
}

}  // namespace
