#pragma once

// The calibration layer's one process-wide text log. Off until a caller names a file;
// the file is opened for appending by the first write, flushed after every write and
// closed when the name changes. A level filter decides what reaches it.

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

enum LogTimeStamp { eNoTimeStamp = 0, eTimeStamp = 1 };

class CLogger {
 public:
  CLogger();
  ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // The process-wide logger. It is never destroyed, so a writer on a detached thread
  // that logs while the process exits still finds it; every line is flushed as it is
  // written, so nothing waits for a close.
  static CLogger& TheLog();

  // The same name only flushes; another closes the file, which the next write opens.
  void SetFilename(const std::string& name);
  std::string GetFilename();
  void SetLogLevel(int level) { m_state->m_level.store(level, std::memory_order_relaxed); }
  int GetLogLevel() const { return m_state->m_level.load(std::memory_order_relaxed); }

  // True when a file is open afterwards, or when there is nothing to open.
  bool Open();
  // False when closing reported an error; no file is open afterwards in any case.
  bool Close();
  void Flush();
  // "YYYY-MM-DD HH:MM:SS" and a tab.
  void WriteTimestamp();

  void Write(int level, LogTimeStamp stamp, const char* text);
  void WriteLine(int level, LogTimeStamp stamp, const char* text);
  // Formatted messages are cut at 1,023 characters.
  void WriteFormat(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void WriteFormat(int level, LogTimeStamp stamp, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void WriteLineFormat(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void WriteLineFormat(int level, LogTimeStamp stamp, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  static constexpr std::size_t kFormatBuffer = 1024;

 private:
  struct State {
    std::string m_fileName;
    std::atomic<int> m_level{0};
    std::FILE* m_pFile = nullptr;
    // Recursive: the time-stamp writer takes it again inside a write.
    std::recursive_mutex m_lock;
  };

  void WriteText(int level, LogTimeStamp stamp, const char* text, bool line);
  void WriteFormatted(int level, LogTimeStamp stamp, bool line, const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));

  std::unique_ptr<State> m_state;
};

CLogger& TheLog();
void SetLogFile(const std::string& name);
std::string GetLogFile();
// Names the file, then writes the header as a time-stamped line at level 0.
void log_Init(const char* header, const char* fileName);
// The path is the folder and the file name, with a "/" between them unless the folder
// is empty or ends in a separator.
void log_Init(const char* header, const char* fileName, const char* folder);
void log_InitDisable();
LogTimeStamp GetLogTimeStamp(bool withTimeStamp);

void log_msg(const char* text, bool withTimeStamp);
void Log_Msg(const char* text, bool withTimeStamp);
// "label : ErrorNo = 0xHHHH" of the code's low 16 bits.
void Log_Msg_Error(const char* label, int code, bool withTimeStamp);
void Log_Msg_Char(const char* label, char value);
void Log_Msg_Txt(const char* label, const char* text);
void Log_Msg_Int(const char* label, int value);
void Log_Msg_Hex(const char* label, int value);
void Log_Msg_Double(const char* label, double value);
// A formatted line at level 0, cut at 1,023 characters.
void Log_Msg_Format(bool withTimeStamp, const char* format, ...) __attribute__((format(printf, 2, 3)));
