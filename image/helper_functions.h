#pragma once

// Helpers the image chain shares: the filters' debug log ("Filter.log" in the image
// library's log folder) and the line-count check a stage makes at the end of a page.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace QX {

// A debug log file that is opened (created or truncated) by its first write and then
// kept open, each write flushed at once. The name is joined directly to the image
// library's log folder, which ends in a separator or is empty for the working folder.
// A file that cannot be opened drops the text, and the next write tries again.
class CLazyLogFile {
 public:
  explicit CLazyLogFile(const char* name) : m_name(name) {}
  ~CLazyLogFile();
  CLazyLogFile(const CLazyLogFile&) = delete;
  CLazyLogFile& operator=(const CLazyLogFile&) = delete;

  // Writes the formatted text unchanged: no time stamp, no line end added.
  void Write(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

 private:
  const char* m_name;
  // Held for the whole write, so that two threads logging for the first time open
  // the file once.
  std::mutex m_mutex;
  FILE* m_pFile = nullptr;
};

class CHelperFunctions {
 public:
  using FilterLogFunction = void (*)(const char* format, va_list args);

  CHelperFunctions() = delete;

  // The filter log's writer; a host may replace it. Starts at vFilterLogDefaultW.
  static FilterLogFunction vFilterLogW;

  // printf-style; hands the format and the arguments to vFilterLogW. For hosts and for
  // debugging filters; the library's own stages do not log through it.
  static void FilterLogW(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Writes to "Filter.log" in the log folder, truncated by the first call of a process.
  static void vFilterLogDefaultW(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

  // Checks a stage's line count at the end of a page; a mismatch is composed into a
  // text for WriteOutput. An expected count of 0 means none was announced.
  static void CheckOutputLength(int expected, int actual, const std::string& info);
  // The text CheckOutputLength composes: empty when the counts agree or none was
  // announced.
  static std::string OutputLengthText(int expected, int actual, const std::string& info);
  // Sink of diagnostic texts: discards them.
  static void WriteOutput(const std::string& text);
};

}  // namespace QX
