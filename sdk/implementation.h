#pragma once

// The one object behind the exported QxSdk functions: the session state, one lock that
// serialises the host's calls, the session setup from Open to Close and the worker
// thread of calibrations and scans.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/qx_sdk.h"
#include "sdk/select_operation.h"
#include "sdk/session_scanner.h"

namespace QxSdkImplementation {

class Logger;
class Setup;

enum Operation : std::int32_t {
  eNotOpen = 0,
  eOpen = 1,      // setup and log exist, no scanner selected
  eIdle = 2,      // scanner selected, no operation running
  eCalibrating = 3,
  eScanning = 4,
};

struct StateSnapshot {
  Operation m_Operation;
  int m_iProgress;
  QxSdk::Result m_Result;
  bool m_bCancel;
};

// Operation, progress, result and cancel flag, changed together. They live in one atomic
// word, so every change is one unit (as under a lock) and a host polling progress never
// waits for the worker.
class GuardedState {
 public:
  StateSnapshot Get() const;
  // operation = op, progress 0, result 0, cancel cleared
  void StartOperation(Operation op);
  // idle, progress 100, result 1 when a cancel was asked for, else r
  void StopOperation(QxSdk::Result r);
  void SetProgress(int progress);
  void SetCancel(bool cancel);
  // The cancel flag alone, inline: the line pump reads it before every line.
  bool CancelRequested() const { return (m_Word.load(std::memory_order_acquire) & kCancelBit) != 0; }

  // The state word: operation in bits 0-3, progress in 4-11, result in 12-19, cancel in 20.
  static constexpr std::uint32_t kCancelBit = 1u << 20;

 private:
  template <typename Change>
  void Update(Change change);

  std::atomic<std::uint32_t> m_Word{0};
};

// What a session runs that lies outside it; tests hand in doubles.
struct Hooks {
  // The scanner front end of each new session.
  SessionScannerFactory createScanner;
  // The scan and calibrate operations: a composite code, 0 for success.
  std::function<int(QxSdk::ScanOptions const&, Setup&, GuardedState&)> scan;
  std::function<int(QxSdk::CalibrateOptions const&, Setup&, GuardedState&)> calibrate;
  // Starts the worker thread; throws when it cannot.
  std::function<std::thread(std::function<void()>)> startThread;
  // Installs the session's callback record into the access library (Select).
  CallbackInstaller installCallbacks;
  // Whether the second brand's USB scanner is attached (GetScannerList).
  std::function<bool()> usbScannerAttached;
};

// The hooks the library runs with.
Hooks DefaultHooks();

class Implementation {
 public:
  static Implementation& Instance();

  explicit Implementation(Hooks hooks = DefaultHooks());
  ~Implementation();
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  // Replaces the hooks; only while no operation runs on the worker thread.
  void SetHooks(Hooks hooks);

  QxSdk::Result GetLibraryInfo(QxSdk::LibraryInfo& info);
  QxSdk::Result GetScannerList(QxSdk::ScannerList& list);
  QxSdk::Result Open(QxSdk::OpenOptions const& options);
  QxSdk::Result Select(QxSdk::SelectOptions const& options);
  QxSdk::Result Close();
  QxSdk::Result GetScannerInfo(QxSdk::ScannerInfo& info);
  QxSdk::Result CalibrateAsync(QxSdk::CalibrateOptions const& options);
  QxSdk::Result ScanAsync(QxSdk::ScanOptions const& options);
  QxSdk::Result GetProgress(int& progress);
  QxSdk::Result Cancel();

  QxSdk::Result ScanWorker(QxSdk::ScanOptions const& options);
  QxSdk::Result CalibrateWorker(QxSdk::CalibrateOptions const& options);

  // The session log for writers outside the host's calls (the access library's threads);
  // null without a session. The caller's reference keeps it alive until its line is
  // written; a closed session's log drops it.
  std::shared_ptr<Logger> SessionLogger() const;

  StateSnapshot GetState() const { return m_State.Get(); }

 private:
  template <typename Body>
  QxSdk::Result Frame(const char* name, Body body);
  QxSdk::Result StartWorker(Operation op, std::function<QxSdk::Result()> body);
  template <typename Run>
  QxSdk::Result Worker(const char* name, Run run);
  bool LogEnabled(QxSdk::LogLevel level) const;
  void Log(QxSdk::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void PublishLogger();

  GuardedState m_State;
  std::mutex m_ApiMutex;
  std::unique_ptr<Setup> m_pSetup;
  std::thread m_Worker;
  Hooks m_Hooks;
  mutable std::mutex m_LoggerMutex;
  std::shared_ptr<Logger> m_pSessionLogger;  // m_pSetup's logger
};

// One line into the open session's log from outside the host's calls (callbacks on any
// thread); dropped when no session is open. Nothing is thrown.
void WriteSessionLine(QxSdk::LogLevel level, const char* format, va_list arguments) noexcept;
void WriteSessionLine(QxSdk::LogLevel level, const wchar_t* format, va_list arguments) noexcept;

}  // namespace QxSdkImplementation
