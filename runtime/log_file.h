#pragma once

// Opening the library's log files. Logs often live in shared folders such as /tmp, so
// a log is never opened through a symbolic link planted at its name, and a log that is
// created gets mode 0644 (less the umask): never world-writable.

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>

namespace QX {

// Opens a log file for writing: at its end when `append` is set, truncated otherwise;
// created when missing. Returns the descriptor, or -1 (with errno) when it cannot be
// opened or its name is a symbolic link.
int OpenLogFileDescriptor(const char* path, bool append);

// The same as a stdio stream; `mode` is "a" (append) or "w"/"wt" (truncate). Null on
// failure.
FILE* OpenLogFile(const char* path, const char* mode);

// An output stream over a log file. Open and Close behave like those of a file stream:
// a file that cannot be opened, or a failed close, leaves the stream failed, so later
// writes are dropped; a successful open clears the stream's state.
class CLogStream : public std::ostream {
 public:
  CLogStream();
  ~CLogStream() override;
  CLogStream(const CLogStream&) = delete;
  CLogStream& operator=(const CLogStream&) = delete;

  void open(const char* path, bool append);
  void close();
  bool is_open() const { return m_buffer != nullptr; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
};

}  // namespace QX
