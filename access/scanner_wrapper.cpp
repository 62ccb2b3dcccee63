#include "access/scanner_wrapper.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <cstring>
#include <vector>

#include "access/access_clock.h"
#include "access/host_processing.h"
#include "access/models/conf_mgr.h"
#include "runtime/byte_order.h"

// What the keep-alive thread shares with the wrapper. It lives apart from the wrapper so
// that a thread that does not end when asked can be left this block (which is then never
// freed) while the wrapper goes: the thread touches the wrapper only while it holds the
// library lock and has found no stop request.
struct CScannerWrapper::KeepAliveState {
  CPortThread thread;
  std::atomic<bool> stop{false};
  CScannerWrapper* wrapper = nullptr;
  // Wakes the thread's wait between rounds at a stop (set under the mutex).
  std::mutex wakeMutex;
  std::condition_variable wake;

  void RequestStop() {
    {
      std::lock_guard<std::mutex> hold(wakeMutex);
      stop.store(true, std::memory_order_release);
    }
    wake.notify_all();
  }
};

namespace {

// Length of the status block the keep-alive reads; bytes 34-37 hold the seconds after
// which the scanner falls asleep.
constexpr std::uint32_t kSleepStatusLength = 38;
constexpr std::uint8_t kStatusType = 0x80;
constexpr std::uint8_t kKeepAliveType = 0x81;
constexpr std::uint16_t kKeepAliveQualifier = 5;
// Longest single wait of the keep-alive thread for the library lock before it looks for a
// stop again.
constexpr std::int64_t kLockWaitMs = 50;

// Takes the library lock for the keep-alive thread, unless a stop arrives first: a close
// holds the lock while it stops the thread, so the thread must not wait on it for ever.
// It waits blocked in bounded steps (it used to retry every 5 ms, waking some hundred
// times a second while a long command held the lock).
bool LockUnlessStopped(const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return false;
    if (g_csOrmKestrel.TryEnterFor(kLockWaitMs)) {
      if (!stop.load(std::memory_order_acquire)) return true;
      g_csOrmKestrel.Leave();
      return false;
    }
  }
}

}  // namespace

// The shared blocks of keep-alive threads that did not end when asked. They are kept for
// the life of the process: such a thread may still read its block whenever it wakes.
std::vector<CScannerWrapper::KeepAliveState*>& CScannerWrapper::AbandonedKeepAlives() {
  static auto* blocks = new std::vector<KeepAliveState*>;
  return *blocks;
}

CScannerWrapper::CScannerWrapper(OrmLowLevelScannerInterface* inner)
    : m_pInner(inner), m_pKeepAlive(new KeepAliveState) {
  m_pKeepAlive->wrapper = this;
}

CScannerWrapper::~CScannerWrapper() {
  StopKeepAliveThread();
  delete m_pKeepAlive;  // null when a thread that did not end keeps it
  delete m_pInner;
}

std::uint32_t& CScannerWrapper::ReservationCount(int h) {
  const int physical = ConvertHScanner(h);
  return m_uiReservationCount[IsLegalHandle(physical) ? physical : kScanMaxHandles];
}

int CScannerWrapper::ConvertHScanner(int h) const {
  if (!IsLegalHandle(h)) return h;
  if (g_ScannerInfo[h].iSimulatedModel != 0) return h;
  return h & 31;
}

bool CScannerWrapper::IsDuplicateNotOpen(int h) const {
  const int physical = ConvertHScanner(h);
  if (physical == h || !IsLegalHandle(physical)) return false;
  const tScannerEntry& record = g_ScannerInfo[h];
  return g_ScannerInfo[physical].bIsSoftwareScanner != 0 && record.pCorvane == nullptr && g_n[h] <= 0;
}

bool CScannerWrapper::MustRequestBeForwardedToFW(int h) const {
  if (!IsLegalHandle(h)) return true;
  const tScannerEntry& record = g_ScannerInfo[h];
  if (record.iSimulatedModel != 0 || record.pCorvane == nullptr) return true;
  if (record.iInitMode >= 2) return false;
  return record.pReplayRawFile == nullptr;
}

void CScannerWrapper::GetLastAscFromPhysicalScanner(int h) {
  const int physical = ConvertHScanner(h);
  if (physical != h) m_dwLastAsc[h] = static_cast<std::uint32_t>(scanGetLastAsc(physical));
}

int CScannerWrapper::scanReleaseUnit(int h) {
  return MustRequestBeForwardedToFW(h) ? m_pInner->scanReleaseUnit(ConvertHScanner(h)) : 0;
}

int CScannerWrapper::scanReserveUnit(int h) {
  return MustRequestBeForwardedToFW(h) ? m_pInner->scanReserveUnit(ConvertHScanner(h)) : 0;
}

int CScannerWrapper::scanRead(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
                              std::uint16_t qualifier, std::uint32_t* received) {
  // Image data only: the scanner's other answers (status, buffers) are its own and the
  // same under every name.
  if (type == kImageDataType && IsDuplicateNotOpen(h)) {
    if (received != nullptr) *received = 0;
    return SCAN_RESULT_NOT_OPEN;
  }
  if (MustRequestBeForwardedToFW(h)) {
    return m_pInner->scanRead(ConvertHScanner(h), buffer, length, type, qualifier, received);
  }
  if (buffer != nullptr) std::memset(buffer, 0, length);
  if (received != nullptr) *received = length;
  return 0;
}

int CScannerWrapper::scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                                    std::uint32_t offset, std::uint32_t length) {
  if (MustRequestBeForwardedToFW(h)) {
    return m_pInner->scanReadBuffer(ConvertHScanner(h), buffer, mode, id, offset, length);
  }
  if (buffer != nullptr) std::memset(buffer, 0, length);
  return 0;
}

int CScannerWrapper::scanScan(int h, std::uint8_t* windowIds, std::uint8_t length) {
  if (IsDuplicateNotOpen(h)) return SCAN_RESULT_NOT_OPEN;
  if (!MustRequestBeForwardedToFW(h)) return 0;
  const int result = m_pInner->scanScan(ConvertHScanner(h), windowIds, length);
  GetLastAscFromPhysicalScanner(h);
  return result;
}

int CScannerWrapper::scanSend(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
                              std::uint16_t qualifier) {
  if (!MustRequestBeForwardedToFW(h)) return 0;
  const int result = m_pInner->scanSend(ConvertHScanner(h), buffer, length, type, qualifier);
  GetLastAscFromPhysicalScanner(h);
  return result;
}

int CScannerWrapper::scanSetWindow(int h, std::uint8_t* buffer, std::uint16_t length) {
  if (IsDuplicateNotOpen(h)) return SCAN_RESULT_NOT_OPEN;
  if (!MustRequestBeForwardedToFW(h)) return 0;
  const int result = m_pInner->scanSetWindow(ConvertHScanner(h), buffer, length);
  GetLastAscFromPhysicalScanner(h);
  return result;
}

int CScannerWrapper::scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                                     std::uint32_t offset, std::uint32_t length) {
  if (!MustRequestBeForwardedToFW(h)) return 0;
  const int result = m_pInner->scanWriteBuffer(ConvertHScanner(h), buffer, mode, id, offset, length);
  GetLastAscFromPhysicalScanner(h);
  return result;
}

int CScannerWrapper::scanObjectPosition(int h, std::uint8_t action, std::uint32_t count) {
  const int result = m_pInner->scanObjectPosition(ConvertHScanner(h), action, count);
  GetLastAscFromPhysicalScanner(h);
  return result;
}

int CScannerWrapper::scanOpenScanner(int h) {
  StartKeepAliveThread();
  ReservationCount(h) = 0;
  return m_pInner->scanOpenScanner(ConvertHScanner(h));
}

int CScannerWrapper::scanCloseScanner(int h) {
  const int physical = ConvertHScanner(h);
  if (ReservationCount(h) != 0) {
    LogWithValue(true, " ReservationCount not zero", static_cast<int>(ReservationCount(h)));
    m_pInner->scanReleaseUnit(physical);
    ReservationCount(h) = 0;
  }
  return m_pInner->scanCloseScanner(physical);
}

int CScannerWrapper::scanCloseLib() {
  StopKeepAliveThread();
  return m_pInner->scanCloseLib();
}

int CScannerWrapper::scanGetLastAsc(int h) {
  if (ConvertHScanner(h) != h) return static_cast<int>(m_dwLastAsc[h]);
  return m_pInner->scanGetLastAsc(h);
}

int CScannerWrapper::scanSetLastAsc(int h, std::uint32_t asc) {
  if (IsLegalHandle(h)) m_dwLastAsc[h] = asc;
  if (ConvertHScanner(h) != h) return 0;
  return m_pInner->scanSetLastAsc(h, asc);
}

// ---- Keep-alive ----------------------------------------------------------------------------

void CScannerWrapper::StartKeepAliveThread() {
  if (m_pKeepAlive == nullptr) return;
  if (g_bBrenwickCall || g_bApplyDataProcessing == 0) return;
  if (m_pKeepAlive->thread.IsRunning()) return;
  // A host may end its process with the library open: the thread is ended first. The
  // clock it sleeps on exists before the handler is registered, so it is destroyed after
  // the handler ran.
  static const bool registered = [] {
    (void)AccessClock();
    (void)QX::SystemClock();
    return std::atexit(&CScannerWrapper::EndKeepAlivesAtExit) == 0;
  }();
  (void)registered;
  m_pKeepAlive->stop.store(false, std::memory_order_release);
  m_pKeepAlive->thread.Start(&CScannerWrapper::CheckAllScannersForKeepAlive, m_pKeepAlive,
                             "KR.KeepAlive", eOrmThreadPriorityNormal, -1000);
}

bool CScannerWrapper::KeepAliveRunning() const {
  return m_pKeepAlive != nullptr && m_pKeepAlive->thread.IsRunning();
}

void CScannerWrapper::StopKeepAliveThread() {
  if (m_pKeepAlive == nullptr || !m_pKeepAlive->thread.IsRunning()) return;
  m_pKeepAlive->RequestStop();
  // The thread is ours and ends within milliseconds of the stop unless a transfer holds
  // it: its end is waited for in real time. A test's instant clock would pass the whole
  // bound at once and leave a thread that is merely mid-round behind, still using it.
  QX::IClock& clock = QX::SystemClock();
  for (int i = 0; i < kStopChecks && m_pKeepAlive->thread.IsRunning(); ++i) {
    clock.SleepMs(kStopCheckMs);
  }
  if (!m_pKeepAlive->thread.IsRunning()) return;
  // A thread that does not end cannot be killed safely. Once this thread holds the library
  // lock the other one is outside it, and it touches the wrapper again only after it has
  // entered the lock and found no stop request; the shared block is left to it.
  g_csOrmKestrel.Enter();
  AbandonedKeepAlives().push_back(m_pKeepAlive);
  m_pKeepAlive = nullptr;
  g_csOrmKestrel.Leave();
}

void CScannerWrapper::EndKeepAlivesAtExit() {
  // No library lock: at exit a host thread may hold it for ever. The list of abandoned
  // threads only grows under the lock, which no keep-alive round changes.
  std::vector<KeepAliveState*> states = AbandonedKeepAlives();
  auto* wrapper = dynamic_cast<CScannerWrapper*>(g_pScanner);
  if (wrapper != nullptr && wrapper->m_pKeepAlive != nullptr) states.push_back(wrapper->m_pKeepAlive);
  for (KeepAliveState* state : states) state->RequestStop();
  QX::IClock& clock = QX::SystemClock();  // real time, as in StopKeepAliveThread
  for (int i = 0; i < kStopChecks; ++i) {
    bool running = false;
    for (KeepAliveState* state : states) running = running || state->thread.IsRunning();
    if (!running) return;
    clock.SleepMs(kStopCheckMs);
  }
}

void CScannerWrapper::CheckAllScannersForKeepAlive(void* argument) {
  auto* state = static_cast<KeepAliveState*>(argument);
  for (;;) {
    if (!LockUnlessStopped(state->stop)) return;
    const bool go = state->wrapper->KeepAliveRound();
    g_csOrmKestrel.Leave();
    if (!go) return;
    QX::IClock& clock = AccessClock();
    if (&clock == &QX::SystemClock()) {
      // On the real clock the wait between rounds ends at the interval or at once at a
      // stop, without waking meanwhile (it used to look every 10 ms: 3,000 wakes a round).
      std::unique_lock<std::mutex> hold(state->wakeMutex);
      if (state->wake.wait_for(hold, std::chrono::milliseconds(kKeepAliveIntervalMs),
                               [state] { return state->stop.load(std::memory_order_acquire); })) {
        return;
      }
    } else if (QX::SleepUntilOrStopped(clock, clock.NowMs() + kKeepAliveIntervalMs, state->stop,
                                       kStopCheckMs)) {
      // A test's clock moves only as it is slept on: the wait steps on it.
      return;
    }
  }
}

bool CScannerWrapper::KeepAliveRound() {
  // Runs with the library lock held: the table, the counts and the configurations are
  // read and the scanner is reached while no command and no close runs.
  if (g_bApplyDataProcessing == 0 || g_bBrenwickCall) return false;
  for (int h = 0; h < kScanResetHandles; ++h) {
    try {
      if (ConvertHScanner(h) != h || g_n[h] <= 0) continue;
      const tScannerEntry& record = g_ScannerInfo[h];
      if (record.pConfMgr == nullptr || record.pCorvane == nullptr) continue;
      if (!record.pConfMgr->SupportsKeepAlive()) continue;
    } catch (...) {
      if (g_ScannerInfo[h].pCorvane != nullptr) LogWithValue(true, " in KeepAlive thread, hs", h);
      return false;
    }
    // The host's last ASC of the handle is its own last command's: the keep-alive's
    // commands, answered or refused, leave it as they found it.
    const int hostsAsc = m_pInner->scanGetLastAsc(h);
    try {
      const std::int64_t seconds = ReadNrSecondsBeforeSleep(h);
      if (seconds > 0 && seconds * 1000 < kKeepAliveLimitMs) SendKeepAlive(h);
    } catch (...) {
      // A failed read or send is only logged by them; the round goes on.
    }
    m_pInner->scanSetLastAsc(h, static_cast<std::uint32_t>(hostsAsc));
  }
  return true;
}

int CScannerWrapper::ReadNrSecondsBeforeSleep(int h) {
  CKestrelLock lock;
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr || g_n[h] <= 0) return -1;
  std::uint8_t status[kSleepStatusLength] = {};
  std::uint32_t count = 0;
  const int result = m_pInner->scanRead(h, status, kSleepStatusLength, kStatusType, 0, &count);
  if (result != 0 || count < kSleepStatusLength) {
    LogWithValue(true, "  Error: ReadNrSecondsBeforeSleep failed", result);
    return -1;
  }
  const std::uint32_t seconds = QX::GetBe32(&status[34]);
  // Beyond the range of int the scanner does not sleep soon enough to matter.
  const int s = seconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(seconds);
  LogWithValue(false, "  ReadNrSecondsBeforeSleep", s);
  return s;
}

int CScannerWrapper::SendKeepAlive(int h) {
  CKestrelLock lock;
  if (!IsLegalHandle(h) || g_n[h] <= 0) return 0;
  const int result = m_pInner->scanSend(h, nullptr, 0, kKeepAliveType, kKeepAliveQualifier);
  if (g_ScannerInfo[h].pCorvane != nullptr) {
    if (result == 0) {
      HostProcessing().Log(false, "  SendKeepAlive succeeded");
    } else {
      LogWithValue(true, "  Error: SendKeepAlive failed", result);
    }
  }
  return result;
}
