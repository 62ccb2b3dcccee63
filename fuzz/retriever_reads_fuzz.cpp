// A combined scan of a software scanner as the application sees it: the data-retriever
// thread reads raw data from a scripted firmware (data, READ results and ASC sequences,
// pauses and their resumes) into the engine, while the application's image READs of any
// length, and stops, drain it. Whatever the firmware answers, the scan must end with the
// READs getting their bytes and one end, nothing read or written outside a buffer, and
// the thread ending (a hang is a finding of the time-out).
//
// Input: byte 0 the engine's buffer size (1 to 16 KiB in 64-byte steps), bytes 1-2 the
// length F of the firmware's script (little-endian); then F bytes of firmware replies, per
// READ or SCAN a result byte, for result 2 an ASC (2 bytes, big-endian), a count (16 bits,
// little-endian) and that many data bytes; then the application's script, per step a byte
// (7 mod 8: a stop; else an image READ of the length in the next two bytes).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "access/access_clock.h"
#include "access/models/models.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "command/set_window_parms.h"
#include "emulation/data_retriever.h"
#include "emulation/host_processing_impl.h"
#include "emulation/read_emulation.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "fuzz/reply_scanner.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"

namespace {

using qx::fuzz::Input;
namespace em = qx::emulation;
constexpr int h = 2;

// The firmware: image READs and SCANs answer from the script, with an ASC for a check
// condition; the last ASC is kept as a scanner keeps it.
class ScriptedFirmware final : public qx::fuzz::ReplyScanner {
 public:
  explicit ScriptedFirmware(Input* input) : ReplyScanner(input), m_in(input) {}
  int scanGetLastAsc(int) override { return m_asc.load(); }
  int scanSetLastAsc(int, std::uint32_t asc) override {
    m_asc = static_cast<int>(asc);
    return 0;
  }
  int scanRead(int, std::uint8_t* buffer, std::uint32_t length, std::uint8_t, std::uint16_t,
               std::uint32_t* received) override {
    return Answer(buffer, length, received);
  }
  int scanScan(int, std::uint8_t*, std::uint8_t) override { return Answer(nullptr, 0, nullptr); }
  int scanSend(int, std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override { return 0; }

 private:
  int Answer(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* received) {
    if (received != nullptr) *received = 0;
    // A script used up ends the scan as the medium's end.
    if (m_in->at >= m_in->size) {
      m_asc = 0x3B09;
      return 2;
    }
    const int result = m_in->U8();
    if (result == 2) m_asc = m_in->U8() << 8 | m_in->U8();
    std::uint32_t n = 0;
    const int data = m_in->Reply(buffer, length, &n);
    (void)data;
    if (received != nullptr) *received = n;
    if (result == 0) m_asc = 0;
    return result == 1 ? -115 : result;
  }
  Input* m_in;
  std::atomic<int> m_asc{0};
};

void* StartThread(const char*, int, unsigned int, void (*entry)(void*), void* argument) {
  std::thread(entry, argument).detach();
  return nullptr;
}

std::vector<std::uint8_t> Window() {
  nsTAVI::CSetWindowParms window(nsTAVI::CSetWindowParms::kFullSize);
  window.SetParm(nsTAVI::kWinResolutionX, 300);
  window.SetParm(nsTAVI::kWinResolutionY, 300);
  window.SetParm(nsTAVI::kWinWidth, 9600);
  window.SetParm(nsTAVI::kWinLength, 1200);
  window.SetParm(nsTAVI::kWinImageComposition, 2);
  window.SetParm(nsTAVI::kWinBitsPerPixel, 8);
  window.SetParm(nsTAVI::kWinSpeed, 100);
  window.SetParm(nsTAVI::kWinColourSpace, 1);
  window.SetParm(nsTAVI::kWinSaturationLevel, 100);
  return {window.GetWindowBuffer(), window.GetWindowBuffer() + nsTAVI::CSetWindowParms::kFullSize};
}

CCorvane* MakeEngine() {
  qx::engine::SetSettingsFolders("/nonexistent/qx-fuzz", "/nonexistent/qx-fuzz");
  em::Install();
  CPortThread::SetCallBacks(StartThread);
  CKestrelLock lock;
  InitConnectedScannerInfo();
  tScannerEntry& record = g_ScannerInfo[h];
  CConfMgr* model = CreateConfMgrForFamily(12);
  record.bIsSoftwareScanner = 1;
  record.pConfMgr = model;
  record.pCorvane = em::Processing().CreateEngine(nullptr, h, h, nullptr, nullptr, eRegular,
                                                  model->GetSharedMemorySize(eRegular), model, false);
  if (record.pCorvane == nullptr) std::abort();
  record.pScannerData = record.pCorvane->GetScannerRef();
  record.pLineMask = record.pCorvane->GetLineMaskRef();
  qx::testing::tDesignData design;
  design.nrCameras = 6;
  qx::testing::FillScannerData(*record.pScannerData, design);
  qx::testing::FillLineMask(*record.pLineMask, *record.pScannerData);
  record.pCorvane->SetScanPhysicalWidthAndDpiAllowed(false);
  record.pCorvane->SetBufferSize(16 * 1024);
  if (record.pCorvane->Init(false, true, eCalcSSE2, 0) != 0) std::abort();
  record.pCorvane->SetSetWindowSizes(30, nsTAVI::CSetWindowParms::kFullSize);
  record.pDataRetriever = new CPortThread;
  // Freed at the end of the process, so that the leak check sees a clean end.
  static struct Owner {
    CConfMgr* model;
    CCorvane* engine;
    CPortThread* thread;
    ~Owner() {
      em::Processing().StopAndDeleteEngine(engine);
      delete thread;
      delete model;
    }
  } owner{model, record.pCorvane, record.pDataRetriever};
  return record.pCorvane;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::NoWaitClock clock;
  static CCorvane* engine = MakeEngine();
  SetAccessClock(&clock);
  if (size < 3) return 0;
  tScannerEntry& record = g_ScannerInfo[h];
  const int bufferSize = 64 * (1 + data[0] % 256);
  const std::size_t scriptBytes = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
  Input firmware{data + 3, scriptBytes};
  Input app{data + 3 + scriptBytes, size - 3 - scriptBytes};

  std::vector<std::uint8_t> window = Window();
  {
    CKestrelLock lock;
    g_pScanner = new CScannerWrapper(new ScriptedFirmware(&firmware));
    engine->SetBufferSize(bufferSize);
    const int set = engine->SetWindowBuffer(window.data(), static_cast<int>(window.size()));
    const int setup = set == 0 ? engine->SetupForScan(-1, eOE_None) : -1;
    if (set != 0 || setup != 0) {
      std::fprintf(stderr, "set-up failed: %d %d\n", set, setup);
      std::abort();
    }
    int offsets[8] = {}, lengths[8] = {};
    std::vector<unsigned char> bitmap(64 * 1024);
    engine->CalcControlRAMBuffer(8, offsets, lengths, bitmap.data(), static_cast<int>(bitmap.size()), false, false,
                                 false, eOE_None, 0, 1, nullptr);
    engine->Bypass(true);
    engine->ResetBufferSystem();
    engine->Start(0);
    StoreFlag(record.bLastBufferRead, 0);
    record.uiBuffersRead = 0;
    record.iRetrieverWord = h;
    StoreFlag(record.bRetrieverRunning, 1);
    if (!record.pDataRetriever->Start(em::GetDataFromScannerToSWScanner, &record.iRetrieverWord, "KR.CombScan",
                                      eOrmThreadPriorityHigh, -1000)) {
      std::abort();
    }
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (int step = 0; step < 4096 && app.at < app.size && LoadFlag(record.bLastBufferRead) == 0; ++step) {
    const std::uint8_t op = app.U8();
    if (op % 8 == 7) {
      // A stop as the flat interface runs it: the flag and the drain before the lock.
      StoreFlag(record.bRetrieverRunning, 0);
      em::Processing().CheckForCorvaneStopped(h, nullptr);
      CKestrelLock lock;
      TAKE_CRIT_SECT holder{&g_csOrmKestrel};
      bool forward = true;
      em::Processing().Corvane_scanSend(h, nullptr, 0, 0x80, 1, &forward, &holder);
      continue;
    }
    const int length = app.U8() | app.U8() << 8;
    CKestrelLock lock;
    TAKE_CRIT_SECT holder{&g_csOrmKestrel};
    int got = -1;
    bool forward = true;
    em::Processing().Corvane_scanRead(h, buffer.data(), length, 0x00, 0, &got, &forward, &holder);
    if (got < 0 || got > length) std::abort();
  }
  // The end as the next command brings it: drained, then the thread ends.
  StoreFlag(record.bRetrieverRunning, 0);
  em::Processing().CheckForCorvaneStopped(h, nullptr);
  const auto start = std::chrono::steady_clock::now();
  while (record.pDataRetriever->IsRunning()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) std::abort();
    em::Processing().CheckForCorvaneStopped(h, nullptr);
    std::this_thread::yield();
  }
  {
    CKestrelLock lock;
    delete g_pScanner;
    g_pScanner = nullptr;
  }
  return 0;
}
