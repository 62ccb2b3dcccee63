#pragma once

// Helpers the image chain shares: the filters' debug log ("Filter.log" in the image
// library's log folder) and the line-count check a stage makes at the end of a page.

#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/log_file.h"

namespace QX {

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
