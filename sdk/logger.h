#pragma once

// The session log "qx_sdk.log" in the working folder. Every line starts with the local
// date and time to the millisecond and the level's five-character name, each followed by
// a tab. The API thread, the worker thread and the access library's threads (through the
// host callbacks) all write here; one lock makes each line one unit.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "sdk/qx_sdk.h"

namespace QxSdkImplementation {

// "OFF  ", "FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "ALL  " for 0 to 6; "?????" else.
const char* ToString(QxSdk::LogLevel level);

// A host's text field copied into a field of the same size: cut at the field's end
// when the host left no terminator within it.
template <std::size_t N>
void CopyHostText(char (&target)[N], const char (&source)[N]) {
  std::size_t length = 0;
  while (length < N - 1 && source[length] != '\0') ++length;
  for (std::size_t i = 0; i < N; ++i) target[i] = i < length ? source[i] : '\0';
}

class Logger {
 public:
  static constexpr const char* kFileName = "qx_sdk.log";

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Closes any open file, then, for a level above 0, creates the log empty in the
  // working folder: mode 0600, never through a symbolic link. 0, or 6 (InvalidArgument)
  // when it cannot be created.
  int Open(QxSdk::OpenOptions const& options);
  // Closes the file; later writes are dropped.
  void Close();

  // Whether a line of the level would be written: a file is open and the level passes.
  bool IsEnabled(QxSdk::LogLevel level) const {
    return static_cast<int>(level) <= m_iActiveLevel.load(std::memory_order_relaxed);
  }

  static std::string GetHeader(QxSdk::LogLevel level);

  void DoWrite(QxSdk::LogLevel level, const char* format, va_list arguments, bool newline);
  void DoWrite(QxSdk::LogLevel level, const wchar_t* format, va_list arguments, bool newline);
  void WriteFormat(QxSdk::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void WriteFormatLine(QxSdk::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void WriteFormat(QxSdk::LogLevel level, const wchar_t* format, ...);
  void WriteFormatLine(QxSdk::LogLevel level, const wchar_t* format, ...);

  // The path of the log for a working folder ("" gives the current folder).
  static std::string LogPath(const char* workingDir);

 private:
  void WriteLine(QxSdk::LogLevel level, const std::string& text, bool newline);
  void CloseLocked();

  QxSdk::OpenOptions m_Options;
  std::FILE* m_pFile = nullptr;
  // The configured level while a file is open, else a level no line reaches; read
  // without the lock so a disabled line costs no lock.
  std::atomic<int> m_iActiveLevel{-1000};
  std::mutex m_Mutex;
};

}  // namespace QxSdkImplementation
