#pragma once

// Opening the library's log files. Logs often live in shared folders such as /tmp, so
// a log is never opened through a symbolic link planted at its name, and a log that is
// created gets mode 0644 (less the umask): never world-writable.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <streambuf>

namespace QX {

// Opens a file for writing: at its end when `append` is set, truncated otherwise (only
// once it is known to be a file it may write); created when missing. Returns the
// descriptor, or -1 (with errno) when it cannot be opened, and -1 with EINVAL when a
// symbolic link, a pipe or anything else than a regular file is at its name, when the
// file has another name too (a hard link), or with `ourFileOnly` when it belongs to
// another user. Logs and the calibration's data files are opened through it.
int OpenOwnWritableFile(const char* path, bool append, bool ourFileOnly);

// A log file: OpenOwnWritableFile of any owner's file.
int OpenLogFileDescriptor(const char* path, bool append);

// The same as a stdio stream; `mode` is "a" (append) or "w"/"wt" (truncate). Null on
// failure.
FILE* OpenLogFile(const char* path, const char* mode);

// Keeps the file at `path` from an earlier run apart under `oldPath` (the one there
// before is removed), so that what is written at `path` next is only the new run's. True
// when nothing is left at `path`. The caller checks first that both names may be touched.
bool SetAsideAsOld(const char* path, const char* oldPath);

// A write buffer over a file descriptor that it owns.
class CLogFileBuffer : public std::streambuf {
 public:
  explicit CLogFileBuffer(int fd);
  ~CLogFileBuffer() override;
  CLogFileBuffer(const CLogFileBuffer&) = delete;
  CLogFileBuffer& operator=(const CLogFileBuffer&) = delete;

  // Writes what is buffered and closes the descriptor; false when either failed.
  bool Close();

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  bool WriteOut();

  int m_iFd;
  char m_buffer[1024];
};

// An output stream over a log file. open and close behave like those of a file stream:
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
  bool is_open() const { return m_pBuffer != nullptr; }

 private:
  CLogFileBuffer* m_pBuffer = nullptr;
};

// A debug log file named relative to the image library's log folder
// (CGlobalVars::m_sLogPath, which ends in a separator or is empty for the working
// folder). It is opened, created or truncated, by its first write and then kept open;
// every write is flushed at once. A file that cannot be opened drops the text, and the
// next write tries again.
class CLazyLogFile {
 public:
  explicit CLazyLogFile(const char* name) : m_name(name) {}
  ~CLazyLogFile() { Close(); }
  CLazyLogFile(const CLazyLogFile&) = delete;
  CLazyLogFile& operator=(const CLazyLogFile&) = delete;

  // Writes the formatted text unchanged: no time stamp, no line end added. A null
  // format only opens the file.
  void Write(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Writes the formatted text as one message a line: a text that does not end its line
  // gets a line end, so messages whose callers leave it out do not run together.
  void WriteLine(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Closes the file, so that the next write opens it anew in the then current folder.
  void Close();

 private:
  void Put(const char* format, va_list args, bool endLine) __attribute__((format(printf, 2, 0)));

  const char* m_name;
  // Held for the whole write, so that two threads logging for the first time open
  // the file once.
  std::mutex m_mutex;
  FILE* m_pFile = nullptr;
};

}  // namespace QX
