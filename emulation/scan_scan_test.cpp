/*
 * Runs SCAN requests against a software scanner on a fake transport and checks what reaches the
 * firmware, which data retriever starts and whether the engine runs. A test usually goes through
 * Open, SetWindow and Scan, then joins the retrievers before it checks what the scan left behind.
 * The thread callback notes retrievers in process-wide lists under one mutex, and TearDown joins
 * them and empties the record for the next test. Later tests call the retriever choice and the
 * Control RAM upload directly, with inputs a whole scan would not easily produce.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "engine/scanner_data.h"
#include "runtime/port_thread.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::Bytes;
using qx::testing::FakeClock;
using qx::testing::HostProcessingTest;
using qx::testing::ReceivedCommand;
using qx::testing::SoftwareScannerFirmware;
using qx::testing::StatusBlock;
namespace em = qx::emulation;

// The threads the library starts through the host's callback. Data retrievers ("KR.")
// are kept and joined by the test, so none outlives its record; the engine's own run
// detached, as a host's would.
struct tStarted {
  // Starts with "KR." in every record, because RecordingStart passes other names on without
  // recording them.
  std::string name;
  int priority;
};
// Guards the two lists below as well as the hold flag and the held entries, since RecordingStart
// can be called from a thread other than the test's.
std::mutex g_startedMutex;
// Grows over a whole test, so a test with two scans expects two records here.
std::vector<tStarted> g_started;
std::vector<std::thread> g_retrievers;
// While held, a retriever is recorded but starts only when the test joins the retrievers,
// so what the SCAN itself left (its ASC) can be read before the retriever's first READ.
bool g_holdRetrievers = false;
// Entry point and argument of retrievers not yet running; JoinRetrievers turns them into threads.
std::vector<std::pair<void (*)(void*), void*>> g_heldRetrievers;

// Returns null for a retriever whether it runs or is held, and the library still counts the start
// as a success: the normal scan test expects "Data retriever thread start succeeded" in the log.
void* RecordingStart(const char* name, int priority, unsigned int stackSize, void (*entry)(void*), void* argument) {
  // A std::string must not be built from a null pointer, so a nameless thread gets an empty name
  // and takes the detached path.
  const std::string text = name != nullptr ? name : "";
  // rfind from position 0 can match only at the very start, so it tests for a prefix:
  // "KR.CombScan" gives 0, a name without the prefix gives npos.
  if (text.rfind("KR.", 0) != 0) return qx::testing::StartStdThread(name, priority, stackSize, entry, argument);
  std::lock_guard<std::mutex> lock(g_startedMutex);
  g_started.push_back({text, priority});
  if (g_holdRetrievers) {
    g_heldRetrievers.emplace_back(entry, argument);
  } else {
    g_retrievers.emplace_back(entry, argument);
  }
  return nullptr;
}

class ScanScan : public HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    SetAccessClock(&clock);
  }
  // Retrievers are joined first, while the clock, the firmware and the scanner record they may use
  // still exist. The clock is a member of the fixture, so the library must drop its pointer before
  // the fixture is destroyed.
  void TearDown() override {
    JoinRetrievers();
    SetAccessClock(nullptr);
    HostProcessingTest::TearDown();
    g_started.clear();
  }
  static void HoldRetrievers(bool hold) {
    std::lock_guard<std::mutex> lock(g_startedMutex);
    g_holdRetrievers = hold;
  }
  // Takes the threads out under the mutex but joins them after releasing it; otherwise a thread
  // that reached RecordingStart meanwhile would wait for the mutex while this one waited for the
  // thread. It also ends the hold, so a test must ask for it again. With nothing to join it does
  // nothing.
  static void JoinRetrievers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(g_startedMutex);
      threads.swap(g_retrievers);
      // Held retrievers start running here, before the first join.
      for (const auto& [entry, argument] : g_heldRetrievers) threads.emplace_back(entry, argument);
      g_heldRetrievers.clear();
      g_holdRetrievers = false;
    }
    for (std::thread& t : threads) t.join();
  }
  static std::vector<tStarted> Started() {
    std::lock_guard<std::mutex> lock(g_startedMutex);
    return g_started;
  }

  // A software scanner of the family on the fake with its design data, engine and data
  // retriever object, and the recording thread callback.
  void Open(int family = 14, int cameras = 0) {
    OpenLibraryAndScanner();
    std::unique_ptr<CConfMgr> served(CreateConfMgrForFamily(family));
    // Must come before the firmware is made, because the configuration is moved into it on the
    // next line.
    if (cameras != 0) served->SetNrCam(cameras);  // pages and design buffers of that many cameras
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::move(served), family);
    // The width is in 1/1200 inch: 36 x 1200 = 43200.
    firmware->SetPageBe32(0xC1, 28, 43200);  // a scan width of 36 inches
    // The engine gets a second configuration of the same family, so the camera count set on the
    // served one does not reach it here. A failed ASSERT leaves only Open, not the calling test.
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    {
      CKestrelLock lock;
      // The inquiry pages read here are the input of GetScannerDesignData, so the order of the two
      // calls matters.
      ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
      ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
      g_ScannerInfo[kHandle].pDataRetriever = new CPortThread;
    }
    InitEngine(kHandle);
    // From here on retrievers are recorded; a test that wants thread starts to fail replaces the
    // callback after Open.
    CPortThread::SetCallBacks(&RecordingStart);
  }
  void SetWindow(bool colour, int width = 43200) {
    std::vector<std::uint8_t> window = WindowBlock(colour, width);
    ASSERT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
  }
  std::vector<ReceivedCommand> Scans() const {
    std::vector<ReceivedCommand> found;
    for (const ReceivedCommand& c : firmware->ScanCommands()) {
      if (c.cdb[0] == 0x1B) found.push_back(c);
    }
    return found;
  }
  // Control RAM chunks are the WRITE BUFFER commands (0x3B) with buffer id 0x95. The list covers
  // the whole test, so tests compare its size before and after a scan.
  std::vector<ReceivedCommand> ChunksSent() const {
    std::vector<ReceivedCommand> found;
    for (const ReceivedCommand& c : firmware->ScanCommands()) {
      if (c.cdb[0] == 0x3B && c.cdb[2] == 0x95) found.push_back(c);
    }
    return found;
  }
  // Every command the fake received, for failure messages.
  std::string Transcript() const {
    std::string text;
    // The longest line is 29 characters, with a 20-digit size, so 64 bytes are enough.
    char line[64];
    for (const ReceivedCommand& c : fake.Commands()) {
      std::snprintf(line, sizeof line, "%02X %02X (%zu)\n", c.cdb[0], c.cdb[2], c.data.size());
      text += line;
    }
    return text;
  }
  // SCAN with the one byte, through the flat interface.
  int Scan(std::uint8_t value) { return scanScan(kHandle, &value, 1); }
  bool EngineStarted() const { return EngineLogged("::Start---"); }
  // Ends a scan nobody reads as the stop request does: the engine stops.
  void StopEngine() {
    // Joined before the library lock is taken, so a retriever that needs the lock to finish can
    // still get it.
    JoinRetrievers();
    CKestrelLock lock;
    ASSERT_EQ(g_ScannerInfo[kHandle].pCorvane->Stop(), 0);
  }

  FakeClock clock;
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  // Pointers into page above, in the form the inquiry and design data calls take.
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

TEST_F(ScanScan, AListOfThreeBytesIsALengthErrorAndStartsNothing) {
  Open();
  SetWindow(false);
  std::uint8_t list[3] = {0, 0, 0};
  // 2 is a check condition, so the reason is in the last ASC: 0x1A00, a parameter list length
  // error.
  EXPECT_EQ(scanScan(kHandle, list, 3), 2);
  EXPECT_EQ(scanGetLastAsc(kHandle), 0x1A00);
  EXPECT_TRUE(Scans().empty());
  EXPECT_TRUE(ChunksSent().empty());
  EXPECT_TRUE(Started().empty());
  EXPECT_FALSE(EngineStarted());
  // An unknown first byte is refused as well.
  EXPECT_EQ(Scan(0x42), -115);
  EXPECT_TRUE(Scans().empty());
}

TEST_F(ScanScan, NormalScanUploadsTheControlRamBeforeScanAndStartsTheCombinedRetriever) {
  Open();
  SetWindow(false);
  ASSERT_EQ(Scan(0x00), 0) << Transcript();
  const std::vector<ReceivedCommand> commands = firmware->ScanCommands();
  const int cameras = Data(kHandle).GetNrCam();
  const int perBoard = g_ScannerInfo[kHandle].pConfMgr->GetNrCameraPerBoard();
  // The count below expects one chunk per camera, which holds only with one camera on a board.
  ASSERT_EQ(perBoard, 1);
  // SET WINDOW, the camera mode (only for a model of several modes), a chunk per camera, SCAN.
  const std::size_t modes = Data(kHandle).GetNrModes() > 1 ? 1 : 0;
  // With 4 cameras this is 4 + 2 = 6 commands, or 7 when the camera mode is sent too.
  ASSERT_EQ(commands.size(), static_cast<std::size_t>(cameras) + 2 + modes) << Transcript();
  EXPECT_EQ(commands[0].cdb[0], 0x24);
  if (modes != 0) {
    EXPECT_EQ(commands[1].cdb[2], 0xA2);
    const int dpi = Data(kHandle).GetAppliedMode();
    // The mode goes high byte first: 600 would be 0x02, 0x58.
    EXPECT_EQ(commands[1].data, (Bytes{static_cast<std::uint8_t>(dpi >> 8), static_cast<std::uint8_t>(dpi)}));
  }
  // The length the engine logs is one more than the sum of the chunks, so the count starts at 1.
  int sent = 1;
  for (int c = 0; c < cameras; ++c) {
    const ReceivedCommand& chunk = commands[1 + modes + static_cast<std::size_t>(c)];
    ASSERT_EQ(chunk.cdb[2], 0x95) << c;
    ASSERT_GT(chunk.data.size(), 1u) << c;
    EXPECT_EQ(chunk.data[0], c);
    sent += static_cast<int>(chunk.data.size());
  }
  EXPECT_EQ(commands.back().cdb[0], 0x1B);
  EXPECT_EQ(commands.back().data, Bytes{0x00});
  EXPECT_TRUE(EngineLogged("Length sent in SetControlRAMInFW: " + std::to_string(sent)));
  EXPECT_GE(em::ControlRAMBufferSize(), static_cast<std::size_t>(sent));
  JoinRetrievers();
  const auto started = Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].name, "KR.CombScan");
  EXPECT_EQ(started[0].priority, 0);
  EXPECT_TRUE(EngineLogged("Data retriever thread start succeeded"));
  EXPECT_TRUE(EngineStarted());
  // The engine's output: 36 inches of gray at 300 dpi.
  CKestrelLock lock;
  // 36 inches x 300 dpi = 10800 pixels, at one byte for a gray pixel.
  EXPECT_EQ(em::GetBytesPerLine(kHandle), 10800);
}

TEST_F(ScanScan, OscilloscopeAllPixelAndBypassScansReachTheFirmwareRewritten) {
  Open();
  Data(kHandle).SetModeSupport(eColorOnly);  // a colour-capable scanner
  struct Case {
    std::uint8_t value;
    Bytes sent;
    bool chunks;
  };
  // 0xFC becomes 0xFD because the scanner supports colour, 0xE0 becomes a normal scan, and 0xFE
  // goes through unchanged and without a Control RAM upload.
  const Case cases[] = {
      {0xFC, {0xFD}, true},
      {0xE0, {0x00}, true},
      {0xFE, {0xFE}, false},
  };
  for (const Case& c : cases) {
    SetWindow(false);
    const std::size_t chunks = ChunksSent().size();
    ASSERT_EQ(Scan(c.value), 0) << int{c.value} << Transcript();
    // Brings the retriever and the engine to rest, so the next case does not meet a scan still
    // running.
    StopEngine();
    ASSERT_FALSE(Scans().empty());
    EXPECT_EQ(Scans().back().data, c.sent) << int{c.value};
    EXPECT_EQ(ChunksSent().size() > chunks, c.chunks) << int{c.value};
    // The retriever clears the all-pixel flag when its scan ends.
    EXPECT_EQ(g_ScannerInfo[kHandle].bAllPixelsMode, 0) << int{c.value};
  }
  EXPECT_TRUE(EngineLogged("Changing oscilloscope mode request from gray to RGB (0xFD)"));
  EXPECT_TRUE(EngineLogged("scanScan : 0xE0 -> 0x00"));
}

TEST_F(ScanScan, BatchModeOnlyRepeatsTheQuickSetUp) {
  Open();
  SetWindow(false);
  ASSERT_EQ(Scan(0x00), 0) << Transcript();
  StopEngine();
  SetWindow(false);
  const std::size_t chunks = ChunksSent().size();
  // With this flag set the second scan reuses the Control RAM of the first; SCAN itself and a new
  // retriever are still expected.
  g_ScannerInfo[kHandle].bQuickSetup = 1;
  ASSERT_EQ(Scan(0x00), 0) << Transcript();
  JoinRetrievers();
  EXPECT_EQ(ChunksSent().size(), chunks);  // no Control RAM again
  ASSERT_EQ(Scans().size(), 2u);
  EXPECT_EQ(Scans().back().data, Bytes{0x00});
  EXPECT_EQ(Started().size(), 2u);
}

TEST_F(ScanScan, ARunningRetrieverRefusesTheScanBeforeTheFirmwareSeesIt) {
  Open();
  SetWindow(false);
  struct tGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  // Static, so the lambda below can use it without a capture and still convert to a plain function
  // pointer.
  static tGate gate;
  // The static outlives the test, so a repeated run in the same process would otherwise find the
  // gate open.
  gate.open = false;
  CPortThread& retriever = *g_ScannerInfo[kHandle].pDataRetriever;
  ASSERT_TRUE(retriever.Start(
      [](void*) {
        std::unique_lock<std::mutex> lock(gate.m);
        // The time limit keeps a failed test from hanging in the join, and the predicate ignores
        // spurious wake-ups.
        gate.cv.wait_for(lock, std::chrono::seconds(10), [] { return gate.open; });
      },
      nullptr, "KR.Previous", eOrmThreadPriorityHigh, -1000));
  const std::size_t before = firmware->ScanCommands().size();
  EXPECT_EQ(Scan(0x00), -115);
  EXPECT_EQ(firmware->ScanCommands().size(), before);  // no camera mode, Control RAM or SCAN
  EXPECT_TRUE(retriever.IsRunning());
  // The stop wait before the scan gives up on a retriever that does not end.
  EXPECT_TRUE(EngineLogged("SHOULD NEVER OCCUR"));
  {
    // Set under the mutex, so the change cannot fall between the waiter's check and its sleep and
    // be missed.
    std::lock_guard<std::mutex> lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  JoinRetrievers();
  EXPECT_FALSE(retriever.IsRunning());
  EXPECT_FALSE(EngineStarted());
}

TEST_F(ScanScan, ARetrieverThatCannotStartGetsTheFirmwareAStop) {
  Open();
  SetWindow(false);
  CPortThread::SetCallBacks(nullptr);
  EXPECT_EQ(Scan(0x00), -115);
  const std::vector<ReceivedCommand> commands = firmware->ScanCommands();
  ASSERT_GE(commands.size(), 2u);
  // SCAN had already reached the firmware when the thread start failed, which is why a stop has to
  // follow it.
  EXPECT_EQ(commands[commands.size() - 2].cdb[0], 0x1B);
  // SEND of the stop event: type 0x80, qualifier 1.
  const ReceivedCommand& stop = commands.back();
  EXPECT_EQ(stop.cdb[0], 0x2A);
  EXPECT_EQ(stop.cdb[2], 0x80);
  EXPECT_EQ((stop.cdb[4] << 8) | stop.cdb[5], 1);
  EXPECT_TRUE(EngineLogged("Error: Data retriever thread start failed"));
  EXPECT_FALSE(EngineStarted());
  // While this flag is set, StopHandshake forwards a stop without first waiting for the engine.
  EXPECT_EQ(g_ScannerInfo[kHandle].bLastBufferRead, 1);
}

TEST_F(ScanScan, RawScanStartsItsRetrieverAndNotTheEngine) {
  Open();
  SetWindow(false);
  g_ScannerInfo[kHandle].iInitMode = 1;
  EXPECT_EQ(Scan(0x00), 0) << Transcript();
  JoinRetrievers();
  ASSERT_EQ(Started().size(), 1u);
  EXPECT_EQ(Started()[0].name, "KR.Scan2Raw");
  EXPECT_TRUE(EngineLogged("Starting GetDataFromScannerToRaw"));
  EXPECT_FALSE(EngineStarted());
}

TEST_F(ScanScan, MediaCheckConditionOfABypassScanStillStartsTheScan) {
  Open();
  SetWindow(false);
  // Bypass sends SCAN straight away: the queued answer is SCAN's.
  fake.Queue({qx::testing::Send(StatusBlock(2, 2, 0x3A00))});
  std::uint8_t bypass = 0xFE;
  HoldRetrievers(true);  // its READs would set their own ASC before the check below
  {
    CKestrelLock lock;
    // The check condition is still returned to the caller although the scan goes on, so 2 here
    // does not mean that no retriever started.
    EXPECT_EQ(em::ScanScan(kHandle, &bypass, 1), 2);
  }
  EXPECT_EQ(scanGetLastAsc(kHandle), 0x3A00);
  JoinRetrievers();
  EXPECT_EQ(Started().size(), 1u);
  EXPECT_TRUE(EngineLogged("Ignoring all 0x3A return values (media related)"));

  // Any other check condition ends the scan there.
  fake.Queue({qx::testing::Send(StatusBlock(2, 5, 0x2400))});
  {
    CKestrelLock lock;
    EXPECT_EQ(em::ScanScan(kHandle, &bypass, 1), 2);
  }
  JoinRetrievers();
  // Still the one record of the first scan: the second started no retriever.
  EXPECT_EQ(Started().size(), 1u);
  EXPECT_TRUE(EngineLogged("Error: scanScan failed, asc"));
}

TEST_F(ScanScan, RetrieverChoiceByScanModeFilesAndSimulation) {
  Open();
  struct Case {
    int mode;
    bool input, output, simulated, sendSame;
    const char* name;  // null: no retriever
    int priority;
  };
  // A replay file decides before simulation, and simulation before SENDSAMEDATAMANYTIMES. The rows
  // with an input file expect priority 1, the other retrievers 0. Recording from a simulated
  // scanner and the undefined mode 3 give no retriever.
  const Case cases[] = {
      {0, false, false, false, false, "KR.CombScan", 0}, {0, false, false, false, true, "KR.CombSame", 0},
      {0, false, false, true, true, "KR.CombSim", 0},    {0, true, false, true, false, "KR.CombFile", 1},
      {1, false, false, false, false, "KR.Scan2Raw", 0}, {1, false, true, false, false, "KR.Scan2File", 0},
      {1, false, true, true, false, nullptr, 0},         {1, true, false, true, false, "KR.File2Raw", 1},
      {1, true, true, false, false, "KR.File2File", 1},  {2, true, true, true, true, "KR.Convert", 1},
      {3, false, false, false, false, nullptr, 0},
  };
  tScannerEntry& record = g_ScannerInfo[kHandle];
  // Only the presence of the files is looked at; the records get them back as they were.
  alignas(8) static std::uint8_t placeholder[8];
  auto* file = reinterpret_cast<OrmRawFile*>(placeholder);
  for (const Case& c : cases) {
    // Written for each case, so the setting of the case before does not carry over.
    WriteSettings(c.sendSame ? "[EXTRAS]\nSENDSAMEDATAMANYTIMES=1\n" : "");
    record.iInitMode = c.mode;
    record.pReplayRawFile = c.input ? file : nullptr;
    record.pRecordingRawFile = c.output ? file : nullptr;
    record.iSimulatedModel = c.simulated ? 12 : 0;
    const em::tRetriever* chosen = em::ChooseRetriever(kHandle);
    // Restored before the checks, because a failing ASSERT returns at once and would leave the
    // placeholder pointers in the record for the teardown.
    record.pReplayRawFile = nullptr;
    record.pRecordingRawFile = nullptr;
    record.iSimulatedModel = 0;
    if (c.name == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.mode;
      continue;
    }
    ASSERT_NE(chosen, nullptr) << c.name;
    EXPECT_STREQ(chosen->threadName, c.name);
    EXPECT_EQ(chosen->priority, c.priority) << c.name;
  }
  EXPECT_TRUE(EngineLogged("No scanner available"));
  EXPECT_TRUE(EngineLogged("Undefined requested scan mode"));
  EXPECT_TRUE(EngineLogged("Starting GetDataFromScannerToSWScanner (simulation mode)"));
}

TEST_F(ScanScan, ControlRamGoesAsOneChunkPerCameraOrBoardInsideTheBitmap) {
  Open();
  // 8 bytes more than the four parts of 100 use, so the bad parts below can end just past the
  // bitmap.
  std::vector<std::uint8_t> bitmap(408);
  // The values repeat only after 256 bytes, so a part copied from a neighbouring offset would not
  // match.
  for (std::size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> chunk(bitmap.size());
  int offsets[8] = {0, 100, 200, 300};
  int lengths[8] = {100, 100, 100, 100};
  int sent = 0;
  {
    CKestrelLock lock;
    ASSERT_EQ(em::UploadControlRAM(kHandle, offsets, lengths, 4, 1, bitmap.data(), chunk.data(), bitmap.size(), &sent), 0);
  }
  // Four chunks of 1 index byte and 100 data bytes, plus the one extra: 4 x 101 + 1 = 405.
  EXPECT_EQ(sent, 405);
  EXPECT_TRUE(EngineLogged("Length sent in SetControlRAMInFW: 405"));
  auto chunks = ChunksSent();
  ASSERT_EQ(chunks.size(), 4u);
  for (std::size_t c = 0; c < 4; ++c) {
    ASSERT_EQ(chunks[c].data.size(), 101u);
    EXPECT_EQ(chunks[c].data[0], c);
    EXPECT_EQ(Bytes(chunks[c].data.begin() + 1, chunks[c].data.end()),
              Bytes(bitmap.begin() + static_cast<long>(100 * c), bitmap.begin() + static_cast<long>(100 * c + 100)));
  }
  // Two cameras per board: one chunk per board with its second camera's part.
  lengths[1] = 50;
  {
    CKestrelLock lock;
    ASSERT_EQ(em::UploadControlRAM(kHandle, offsets, lengths, 4, 2, bitmap.data(), chunk.data(), bitmap.size(), &sent), 0);
  }
  chunks = ChunksSent();
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks[4].data.size(), 51u);
  EXPECT_EQ(chunks[4].data[0], 0);
  EXPECT_EQ(chunks[5].data[0], 1);
  EXPECT_EQ(chunks[5].data[1], bitmap[300]);
  EXPECT_EQ(sent, 1 + 51 + 101);

  // Parts outside the bitmap, and boards of three cameras: nothing is sent.
  struct Bad {
    int offset3, length3, perBoard;
  };
  // 308 + 101 = 409 is one past the 408 bytes. The two 0x7FFFFFFF values would wrap to -2 in a
  // 32-bit sum and look small. A length of 408 fits the bitmap, but with its index byte needs 409
  // bytes in the chunk buffer.
  for (const Bad& b : {Bad{308, 101, 1}, Bad{-1, 10, 1}, Bad{0, -1, 1}, Bad{0x7FFFFFFF, 0x7FFFFFFF, 1}, Bad{0, 408, 1},
                       Bad{0, 10, 3}}) {
    // Only the last camera is bad, so the unchanged chunk count at the end shows that the parts
    // are checked before the first one is sent.
    offsets[3] = b.offset3;
    lengths[3] = b.length3;
    CKestrelLock lock;
    EXPECT_EQ(em::UploadControlRAM(kHandle, offsets, lengths, 4, b.perBoard, bitmap.data(), chunk.data(), bitmap.size(), &sent), -115)
        << b.offset3 << " " << b.length3;
  }
  EXPECT_EQ(ChunksSent().size(), 6u);
}

TEST_F(ScanScan, ReleasedWorkBuffersGrowAgainOnTheNextScan) {
  Open();
  SetWindow(false);
  ASSERT_EQ(Scan(0x00), 0) << Transcript();
  // The retriever must have ended before the table clear takes away the scanner record it works
  // on.
  JoinRetrievers();
  const std::size_t size = em::ControlRAMBufferSize();
  EXPECT_GT(size, 0u);
  {
    CKestrelLock lock;
    ClearConnectedScannerInfo();  // the library's table clear releases them
  }
  EXPECT_EQ(em::ControlRAMBufferSize(), 0u);
}

}  // namespace
