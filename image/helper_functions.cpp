/*
 * Passes printf-style filter messages through a replaceable function pointer to a log file, and
 * turns a line-count mismatch into text for a sink that discards it.
 */
#include "image/helper_functions.h"

namespace QX {

CHelperFunctions::FilterLogFunction CHelperFunctions::vFilterLogW = &CHelperFunctions::vFilterLogDefaultW;

void CHelperFunctions::FilterLogW(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A va_list can be walked only once, so a replacement writer that formats twice must va_copy it
  // first.
  vFilterLogW(format, args);
  va_end(args);
}

void CHelperFunctions::vFilterLogDefaultW(const char* format, va_list args) {
  // Kept open until the process ends.
  static CLazyLogFile s_log("Filter.log");
  s_log.Write(format, args);
}

void CHelperFunctions::CheckOutputLength(int expected, int actual, const std::string& info) {
  // Repeats the test in OutputLengthText, so a page whose count agrees builds no string.
  if (expected == 0 || expected == actual) {
    return;
  }
  WriteOutput(OutputLengthText(expected, actual, info));
}

std::string CHelperFunctions::OutputLengthText(int expected, int actual, const std::string& info) {
  if (expected == 0 || expected == actual) {
    return {};
  }
  return "Unexpected output length: expected=" + std::to_string(expected) + " ; actual=" + std::to_string(actual) +
         "\nExtra info: " + info + "\n";
}

void CHelperFunctions::WriteOutput(const std::string& /*text*/) {}

}  // namespace QX
