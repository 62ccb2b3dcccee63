#pragma once

// The log of the scanner access library: the flat interface's trace of calls and
// errors. It goes to a text file or, once the host installed a log callback, to that
// callback line by line. One instance per process; callers test the trace level before
// they write, the log filters nothing itself.

#include <mutex>

#include "runtime/log_file.h"

// Level of a line handed to the host's log callback.
enum tLogLevel : int {
  eLogLevelInfo = 0,
  eLogLevelDebug = 1,
  eLogLevelWarning = 2,
  eLogLevelError = 3,
};

// The host's log sink: a level and a printf-style format with its arguments.
using tLogFunction = void (*)(tLogLevel level, const char* format, ...);

class zxLog : public QX::CLogStream {
 public:
  // Capacity of the line gathered for the callback, terminator included.
  static constexpr int kPendingLineSize = 1000;

  // Creates the instance (mode 1: a file at `path`, appended to when `append` is set,
  // truncated otherwise; no path: no file; any other mode: no file and mode 0). When an
  // instance exists it is returned unchanged and the arguments are ignored.
  static zxLog* CreateLog(int mode, const char* path, bool append);
  // The instance, after starting a line with a time stamp when a line is due. While no
  // instance exists, an inert log that drops every piece is returned.
  static zxLog& GetLog(const char* ignored = nullptr);
  // Deletes the instance and closes its file; the callback stays installed.
  static void EndLog();
  static void SetCallBacks(tLogFunction callback);
  // Hands a completed pending line (one that ends in a line end) to the callback.
  static void WriteLine();

  zxLog& operator<<(const char* text);
  zxLog& operator<<(char* text);
  zxLog& operator<<(char value);
  zxLog& operator<<(short value);
  zxLog& operator<<(unsigned short value);
  zxLog& operator<<(int value);
  zxLog& operator<<(unsigned int value);
  zxLog& operator<<(long value);
  zxLog& operator<<(unsigned long value);
  zxLog& operator<<(float value);
  zxLog& operator<<(double value);
  zxLog& operator<<(long double value);
  zxLog& operator<<(void* value);

  static zxLog* m_log;
  static int m_mode;  // 1: the log writes to its file
  static bool m_append;
  static tLogFunction m_fpLog;

 private:
  zxLog() = default;
  ~zxLog() override = default;

  // Appends a piece, formatted as printf would with `format` (after the pending line's
  // own "%s"), to the pending line, cut to its capacity, then passes on a finished line.
  void AppendPending(const char* format, ...) __attribute__((format(printf, 2, 3)));
  template <typename T>
  zxLog& Write(const T& value, const char* format);

  char m_pendingLine[kPendingLineSize] = {};

  static bool s_bLineStart;
  // Pieces from several threads may interleave, but each is written whole.
  static std::mutex s_mutex;
};
