/*
 * Runs one scanner session as a state machine: Open creates the setup and its log, Select makes
 * the session idle, and a calibration or scan then runs on a worker thread until it turns the
 * session idle again. Host calls other than the scanner list go through Frame, which serialises
 * and logs them and turns exceptions into InternalError. The worker takes no API mutex: it shares
 * the atomic state word with the host's calls and relies on Close being refused while an operation
 * runs.
 */
#include "sdk/implementation.h"

#include <cstdarg>
#include <cstring>
#include <exception>

#include "access/scan_api.h"
#include "runtime/result_codes.h"
#include "sdk/calibrate_operation.h"
#include "sdk/logger.h"
#include "sdk/result_convert.h"
#include "sdk/scan_operation.h"
#include "sdk/select_operation.h"
#include "sdk/setup.h"

namespace QxSdkImplementation {

namespace {

constexpr std::uint32_t kLibraryVersion = 1;
constexpr std::uint32_t kLibraryBuild = 95247;

// The state word (GuardedState::kCancelBit holds the layout).
constexpr int kProgressShift = 4;
constexpr int kResultShift = 12;
constexpr std::uint32_t kCancelBit = GuardedState::kCancelBit;

StateSnapshot Unpack(std::uint32_t word) {
  return StateSnapshot{static_cast<Operation>(word & 0xFu),
                       static_cast<int>((word >> kProgressShift) & 0xFFu),
                       static_cast<QxSdk::Result>((word >> kResultShift) & 0xFFu),
                       (word & kCancelBit) != 0};
}

// The masks cut each field to its own bits, so a large value cannot spill into its neighbour.
// Scanning (4) at progress 50 with result 0 packs to 4 + (50 << 4) = 804, or 0x324; a cancel adds
// 0x100000.
std::uint32_t Pack(const StateSnapshot& s) {
  return (static_cast<std::uint32_t>(s.m_Operation) & 0xFu) |
         ((static_cast<std::uint32_t>(s.m_iProgress) & 0xFFu) << kProgressShift) |
         ((static_cast<std::uint32_t>(s.m_Result) & 0xFFu) << kResultShift) | (s.m_bCancel ? kCancelBit : 0u);
}

// An operation this build of the session does not have answers "Unsupported scanner
// model." of the task engine.
int OperationNotAvailable() {
  return TaskEngineCode(4015);
}

}  // namespace

StateSnapshot GuardedState::Get() const { return Unpack(m_Word.load(std::memory_order_acquire)); }

// A failed exchange reloads the word and the change runs again on the fresh snapshot, so it may
// run more than once and must do nothing but edit the snapshot. With a plain load and store, a
// progress update could wipe out a cancel set at the same moment.
template <typename Change>
void GuardedState::Update(Change change) {
  std::uint32_t word = m_Word.load(std::memory_order_relaxed);
  for (;;) {
    StateSnapshot s = Unpack(word);
    change(s);
    if (m_Word.compare_exchange_weak(word, Pack(s), std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

void GuardedState::StartOperation(Operation op) {
  Update([op](StateSnapshot& s) { s = StateSnapshot{op, 0, QxSdk::Ok, false}; });
}

// The cancel flag is read in the same exchange that ends the operation, so no cancel can slip
// between the two. The flag then stays set in the idle state until the next StartOperation.
void GuardedState::StopOperation(QxSdk::Result r) {
  Update([r](StateSnapshot& s) {
    s.m_Operation = eIdle;
    s.m_iProgress = 100;
    s.m_Result = s.m_bCancel ? QxSdk::Cancelled : r;
  });
}

// Clamps before packing: -5 is stored as 0 and 130 as 100, while Pack's mask alone would turn -5
// into 251.
void GuardedState::SetProgress(int progress) {
  Update([progress](StateSnapshot& s) { s.m_iProgress = progress < 0 ? 0 : progress > 100 ? 100 : progress; });
}

void GuardedState::SetCancel(bool cancel) {
  Update([cancel](StateSnapshot& s) { s.m_bCancel = cancel; });
}

Hooks DefaultHooks() {
  Hooks hooks;
  hooks.createScanner = CreateSessionScanner;
  hooks.scan = [](QxSdk::ScanOptions const& options, Setup& setup, GuardedState& state) {
    return ScanOperation::Run(options, &setup, &state);
  };
  hooks.calibrate = CalibrateOperation::Run;
  hooks.installCallbacks = setCallBacks;
  hooks.startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  hooks.usbScannerAttached = SecondBrandUsbScannerAttached;
  return hooks;
}

Implementation& Implementation::Instance() {
  static Implementation instance;
  return instance;
}

Implementation::Implementation(Hooks hooks) : m_Hooks(std::move(hooks)) {}

// The join comes first because a running worker holds a raw pointer to the setup. No cancel is
// set, so destruction waits for the operation to end by itself.
Implementation::~Implementation() {
  if (m_Worker.joinable()) m_Worker.join();
  {
    std::lock_guard<std::mutex> lock(m_LoggerMutex);
    m_pSessionLogger.reset();
  }
  m_pSetup.reset();
}

void Implementation::SetHooks(Hooks hooks) {
  std::lock_guard<std::mutex> lock(m_ApiMutex);
  m_Hooks = std::move(hooks);
}

// Has a mutex of its own, so another thread can get the log while a long host call such as Select
// holds the API mutex.
std::shared_ptr<Logger> Implementation::SessionLogger() const {
  std::lock_guard<std::mutex> lock(m_LoggerMutex);
  return m_pSessionLogger;
}

// Must follow each change of m_pSetup, or outside writers keep using the old setup's log.
void Implementation::PublishLogger() {
  std::lock_guard<std::mutex> lock(m_LoggerMutex);
  m_pSessionLogger = m_pSetup ? m_pSetup->m_pLogger : nullptr;
}

bool Implementation::LogEnabled(QxSdk::LogLevel level) const {
  return m_pSetup && m_pSetup->m_pLogger->IsEnabled(level);
}

void Implementation::Log(QxSdk::LogLevel level, const char* format, ...) {
  if (!m_pSetup || !m_pSetup->m_pLogger->IsEnabled(level)) return;
  va_list arguments;
  va_start(arguments, format);
  m_pSetup->m_pLogger->DoWrite(level, format, arguments, true);
  va_end(arguments);
}

// The mutex is not recursive, so a body must not call another method that uses Frame. The log is
// looked up anew for each line: a first Open has no Enter line because no setup exists yet, and a
// successful Close has no Exit line because its body removed the setup.
template <typename Body>
QxSdk::Result Implementation::Frame(const char* name, Body body) {
  std::lock_guard<std::mutex> lock(m_ApiMutex);
  try {
    // The level is checked here, inline: a call whose lines the log does not take pays
    // for no formatting call.
    if (LogEnabled(QxSdk::LogInfo)) Log(QxSdk::LogInfo, "--- %s - Enter", name);
    const QxSdk::Result result = body();
    const QxSdk::LogLevel exit = result == QxSdk::Ok ? QxSdk::LogInfo : QxSdk::LogError;
    if (LogEnabled(exit)) Log(exit, "--- %s - Exit (%i)", name, static_cast<int>(result));
    return result;
  } catch (const std::exception& e) {
    Log(QxSdk::LogFatal, "--- %s - std::exception: %s", name, e.what());
  } catch (...) {
    Log(QxSdk::LogFatal, "--- %s - Unknown exception", name);
  }
  return QxSdk::InternalError;
}

QxSdk::Result Implementation::GetLibraryInfo(QxSdk::LibraryInfo& info) {
  return Frame("GetLibraryInfo", [&] {
    info.version = kLibraryVersion;
    info.build = kLibraryBuild;
    return QxSdk::Ok;
  });
}

QxSdk::Result Implementation::GetScannerList(QxSdk::ScannerList& list) {
  // No lock and no state: a host may ask at any time, also while a call runs.
  std::memset(&list, 0, sizeof list);
  try {
    if (const std::shared_ptr<Logger> logger = SessionLogger()) {
      logger->WriteFormatLine(QxSdk::LogInfo, "Opening Velmora scanner ...");
    }
    if (m_Hooks.usbScannerAttached && m_Hooks.usbScannerAttached()) {
      // Entries not filled here keep the zeros of the memset, as does the whole list when nothing
      // is attached or the probe throws.
      std::strcpy(list.scanners[0].name, "Velmora USB Scanner");
      std::strcpy(list.scanners[0].id, "USB");
    }
  } catch (...) {
    return QxSdk::InternalError;
  }
  return QxSdk::Ok;
}

QxSdk::Result Implementation::Open(QxSdk::OpenOptions const& options) {
  return Frame("Open", [&] {
    if (m_State.Get().m_Operation != eNotOpen) return QxSdk::InvalidState;
    // A setup a failed Open left behind goes first.
    m_pSetup.reset();
    PublishLogger();
    m_pSetup = std::make_unique<Setup>(options, m_Hooks.createScanner);
    PublishLogger();
    // On failure the state stays eNotOpen and the setup stays in place, until the next Open drops
    // it above.
    if (m_pSetup->m_pLogger->Open(options) != QxSdk::Ok) return QxSdk::InvalidArgument;
    Log(QxSdk::LogInfo, "--- %s: %s", "Open", "Log created");
    Log(QxSdk::LogInfo, "--- %s: SDK Version %d (Build %d)", "Open", static_cast<int>(kLibraryVersion),
        static_cast<int>(kLibraryBuild));
    m_State.StartOperation(eOpen);
    m_State.SetProgress(100);
    return QxSdk::Ok;
  });
}

QxSdk::Result Implementation::Select(QxSdk::SelectOptions const& options) {
  return Frame("Select", [&] {
    if (m_State.Get().m_Operation != eOpen) return QxSdk::InvalidState;
    int code = SelectOperation::Run(options, m_pSetup.get(), m_Hooks.installCallbacks);
    // An early return keeps the state at eOpen, so the host can call Select again. GetScannerInfo
    // reads the setup without a check and relies on eIdle being set only after both steps gave 0.
    if (code != 0) return Convert::Result(code, m_pSetup.get());
    code = GetScannerInfoOperation::Run(m_pSetup.get());
    if (code != 0) return Convert::Result(code, m_pSetup.get());
    m_State.StartOperation(eIdle);
    m_State.SetProgress(100);
    return QxSdk::Ok;
  });
}

QxSdk::Result Implementation::Close() {
  return Frame("Close", [&] {
    if (m_State.Get().m_Operation != eIdle) return QxSdk::InvalidState;
    std::unique_ptr<Setup> setup = std::move(m_pSetup);
    // The access library's threads find no session log from here on; a line one of them
    // is writing now finishes first, on a logger its reference keeps alive.
    PublishLogger();
    // In eIdle a worker has already passed StopOperation and no longer touches the setup, so the
    // setup can go before the join.
    setup.reset();
    if (m_Worker.joinable()) m_Worker.join();
    m_State.StartOperation(eNotOpen);
    m_State.SetProgress(100);
    return QxSdk::Ok;
  });
}

QxSdk::Result Implementation::GetScannerInfo(QxSdk::ScannerInfo& info) {
  return Frame("GetScannerInfo", [&] {
    if (m_State.Get().m_Operation != eIdle) return QxSdk::InvalidState;
    info = *m_pSetup->m_pScannerInfo;
    return QxSdk::Ok;
  });
}

QxSdk::Result Implementation::StartWorker(Operation op, std::function<QxSdk::Result()> body) {
  if (m_State.Get().m_Operation != eIdle) return QxSdk::InvalidState;
  // The one reset of the operation: a Cancel that comes any time after this call returns
  // reaches the worker, which does not reset the state again.
  m_State.StartOperation(op);
  // The previous worker has already ended its operation, so this wait is short. Assigning to a
  // thread that is still joinable would terminate the process.
  if (m_Worker.joinable()) m_Worker.join();
  try {
    // The thread starts only after the state is set; otherwise a quick worker could end its
    // operation first and the late StartOperation would leave the session busy. The body's result
    // is dropped here because Worker stores it in the state.
    m_Worker = m_Hooks.startThread([body = std::move(body)] { body(); });
  } catch (const std::exception& e) {
    // No worker will end the operation: the session returns to idle with the result.
    Log(QxSdk::LogFatal, "--- worker thread not started: %s", e.what());
    m_State.StopOperation(QxSdk::InternalError);
    return QxSdk::InternalError;
  }
  return QxSdk::Ok;
}

QxSdk::Result Implementation::CalibrateAsync(QxSdk::CalibrateOptions const& options) {
  return Frame("CalibrateAsync", [&] {
    // The options are copied because the call returns without waiting for the worker, and the
    // host's object may be gone when it reads them.
    return StartWorker(eCalibrating, [this, copy = options] { return CalibrateWorker(copy); });
  });
}

QxSdk::Result Implementation::ScanAsync(QxSdk::ScanOptions const& options) {
  return Frame("ScanAsync", [&] {
    auto copy = std::make_shared<QxSdk::ScanOptions>(options);
    return StartWorker(eScanning, [this, copy] { return ScanWorker(*copy); });
  });
}

// Catches everything, because an exception that leaves a thread function terminates the process.
template <typename Run>
QxSdk::Result Implementation::Worker(const char* name, Run run) {
  // No call replaces or deletes the setup while an operation runs.
  Setup* setup = m_pSetup.get();
  QxSdk::Result result = QxSdk::InternalError;
  try {
    if (setup != nullptr) setup->m_pLogger->WriteFormatLine(QxSdk::LogInfo, "--- %s - Enter", name);
    result = Convert::Result(run(setup), setup);
    if (setup != nullptr) {
      setup->m_pLogger->WriteFormatLine(result == QxSdk::Ok ? QxSdk::LogInfo : QxSdk::LogError,
                                        "--- %s - Exit (%i)", name, static_cast<int>(result));
    }
  } catch (const std::exception& e) {
    if (setup != nullptr) setup->m_pLogger->WriteFormatLine(QxSdk::LogFatal, "--- %s - std::exception: %s", name, e.what());
    result = QxSdk::InternalError;
  } catch (...) {
    if (setup != nullptr) setup->m_pLogger->WriteFormatLine(QxSdk::LogFatal, "--- %s - Unknown exception", name);
    result = QxSdk::InternalError;
  }
  // Comes last: once the state is idle, Close may delete the setup. If a cancelled scan's hook
  // gives Ok, the log shows Exit (0) and Ok is returned here, while GetProgress reports Cancelled.
  m_State.StopOperation(result);
  return result;
}

QxSdk::Result Implementation::ScanWorker(QxSdk::ScanOptions const& options) {
  return Worker("ScanWorker", [&](Setup* setup) {
    return setup != nullptr ? m_Hooks.scan(options, *setup, m_State) : OperationNotAvailable();
  });
}

QxSdk::Result Implementation::CalibrateWorker(QxSdk::CalibrateOptions const& options) {
  return Worker("CalibrateWorker", [&](Setup* setup) {
    return setup != nullptr ? m_Hooks.calibrate(options, *setup, m_State) : OperationNotAvailable();
  });
}

QxSdk::Result Implementation::GetProgress(int& progress) {
  return Frame("GetProgress", [&] {
    // One snapshot keeps operation, progress and result from the same moment. The last operation's
    // result comes back on each poll until the next start. Before Open the answer is 0 with Ok,
    // after Close 100 with Ok.
    const StateSnapshot state = m_State.Get();
    if (state.m_Operation == eOpen) {
      progress = 0;
      return QxSdk::InvalidState;
    }
    progress = state.m_iProgress;
    return state.m_Result;
  });
}

QxSdk::Result Implementation::Cancel() {
  return Frame("Cancel", [&] {
    switch (m_State.Get().m_Operation) {
      // Both operations read the flag: the calibration hands it to the driver's wait.
      case eCalibrating:
      case eScanning:
        // Returns without waiting; the session stays busy until the worker reaches StopOperation.
        m_State.SetCancel(true);
        return QxSdk::Ok;
      default:
        return QxSdk::InvalidState;
    }
  });
}

namespace {

// Writes to the process-wide Instance, so a session object built separately does not get these
// lines. The local reference keeps the logger alive if Close runs during the write.
template <typename Char>
void WriteLineOfSession(QxSdk::LogLevel level, const Char* format, va_list arguments) noexcept {
  try {
    if (const std::shared_ptr<Logger> logger = Implementation::Instance().SessionLogger()) {
      logger->DoWrite(level, format, arguments, true);
    }
  } catch (...) {
    // A line that cannot be written is dropped; the caller's work goes on.
  }
}

}  // namespace

void WriteSessionLine(QxSdk::LogLevel level, const char* format, va_list arguments) noexcept {
  WriteLineOfSession(level, format, arguments);
}

void WriteSessionLine(QxSdk::LogLevel level, const wchar_t* format, va_list arguments) noexcept {
  WriteLineOfSession(level, format, arguments);
}

}  // namespace QxSdkImplementation
