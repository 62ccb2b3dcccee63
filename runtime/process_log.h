#pragma once

// The logs of the host-side software-scanner engine: the process-wide engine log
// (CLog) with the engine's error report, and small text-file logs that any engine part
// opens for CSV and calculation output (CLocalLog). Callers test g_iLogLevel before
// they write; the logs filter nothing themselves.

#include <mutex>
#include <string>

#include "runtime/memory_and_gap_modes.h"
#include "runtime/log_file.h"
#include "runtime/log_hooks.h"
#include "runtime/qx_export.h"

// Level of the engine log; 0 means that the engine writes no log lines.
extern int g_iLogLevel;

// RKLogCorvane (log_hooks.h), the host's hook for engine errors, points to DummyRKLog,
// which does nothing; the library never changes it, a host may.
void DummyRKLog(int level, const char* format, ...);

// The engine's error report: writes the error to the engine log (when logging), passes
// it to RKLogCorvane (level 1) and to the registered error callback, then throws
// `message` (a pointer to constant characters).
[[noreturn]] void ThrowEngineError(int line, const char* file, const char* message);

// Writes single pieces to a log stream, each formatted with the stream's defaults and
// flushed at once, so a log is complete up to its last piece even when the process dies.
// Pieces from several threads may interleave, but each is written whole.
class CLogPieceWriter {
 protected:
  static void Put(QX::CLogStream& stream, std::mutex& mutex, const char* text);
  static void Put(QX::CLogStream& stream, std::mutex& mutex, const std::string& text);
  static void Put(QX::CLogStream& stream, std::mutex& mutex, bool value);
  template <typename T>
  static void Put(QX::CLogStream& stream, std::mutex& mutex, const T& value) {
    std::lock_guard<std::mutex> lock(mutex);
    static_cast<std::ostream&>(stream) << value;
    stream.flush();
  }
};

class CLog : public QX::CLogStream, private CLogPieceWriter {
 public:
  using tErrorCallback = int (*)(int handle, char* text);

  // Creates the engine log (mode 1: a file at `path`, appended to when `append` is set,
  // truncated otherwise; mode 1 without a path sets g_iLogLevel to 0 and creates
  // nothing; any other mode: no file, mode 0, and only while g_iLogLevel is at least 1).
  // Returns the instance or null; an existing instance is returned unchanged.
  static CLog* CreateLog(int mode, const char* path, bool append);
  // The instance after writing the date-and-time stamp; GetLogNoTime continues a line.
  // While no instance exists, an inert log that drops every piece is returned.
  static CLog& GetLog(const char* ignored = nullptr);
  static CLog& GetLogNoTime(const char* ignored = nullptr);
  static void EndLog();
  // Registers the process-wide error callback and the handle passed to it; the last
  // registration wins.
  static void SetRefToOrmErrors(tErrorCallback callback, int handle);
  // Passes the text with the registered handle to the error callback, if any (with the
  // callback and handle of the thread's CEngineErrorScope while one lives).
  static void LogToOrmErrors(char* text);

  CLog& operator<<(const char* text);
  CLog& operator<<(const std::string& text);
  CLog& operator<<(char* text);
  CLog& operator<<(char value);
  CLog& operator<<(short value);
  CLog& operator<<(unsigned short value);
  CLog& operator<<(int value);
  CLog& operator<<(unsigned int value);
  CLog& operator<<(long value);
  CLog& operator<<(unsigned long value);
  CLog& operator<<(long long value);
  CLog& operator<<(float value);
  CLog& operator<<(double value);
  CLog& operator<<(long double value);
  CLog& operator<<(void* value);
  CLog& operator<<(bool value);
  CLog& operator<<(tAction value);
  CLog& operator<<(eMemoryMode value);

  static CLog* m_log;
  static int m_mode;  // 1: the log writes to its file
  static bool m_append;

 private:
  CLog() = default;
  ~CLog() override = default;
  template <typename T>
  CLog& Write(const T& value);

  static std::mutex s_mutex;
  static tErrorCallback s_fpErrorCallback;
  static int s_iErrorHandle;
};

// While it lives, engine errors raised on the constructing thread go to this callback
// with this handle instead of the process-wide registration, so that an engine's errors
// carry its own scanner handle however many engines were made after it. Scopes nest.
class CEngineErrorScope {
 public:
  CEngineErrorScope(CLog::tErrorCallback callback, int handle);
  ~CEngineErrorScope();
  CEngineErrorScope(const CEngineErrorScope&) = delete;
  CEngineErrorScope& operator=(const CEngineErrorScope&) = delete;

 private:
  CLog::tErrorCallback m_fpCallback;
  int m_iHandle;
  bool m_bSet;
};

class CLocalLog : public QX::CLogStream, private CLogPieceWriter {
 public:
  CLocalLog() = default;
  ~CLocalLog() override;

  // Opens the file (at its end when `append` is set, truncated otherwise) unless the log
  // is open already. The log counts as open even when the file could not be opened; its
  // writes are then dropped.
  void Open(const char* path, bool append);
  void Close();
  bool IsOpened() const { return m_bOpened; }

  CLocalLog& operator<<(const char* text);
  CLocalLog& operator<<(const std::string& text);
  CLocalLog& operator<<(char* text);
  CLocalLog& operator<<(char value);
  CLocalLog& operator<<(short value);
  CLocalLog& operator<<(unsigned short value);
  CLocalLog& operator<<(int value);
  CLocalLog& operator<<(unsigned int value);
  CLocalLog& operator<<(long value);
  CLocalLog& operator<<(unsigned long value);
  CLocalLog& operator<<(long long value);
  CLocalLog& operator<<(float value);
  CLocalLog& operator<<(double value);
  CLocalLog& operator<<(long double value);
  CLocalLog& operator<<(void* value);
  CLocalLog& operator<<(bool value);

 private:
  template <typename T>
  CLocalLog& Write(const T& value);

  bool m_bAppend = false;
  bool m_bOpened = false;
  std::mutex m_mutex;
};
