#include "image/helper_functions.h"

#include "runtime/global_vars.h"
#include "runtime/log_file.h"

namespace QX {

CLazyLogFile::~CLazyLogFile() {
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
  }
}

void CLazyLogFile::Write(const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pFile == nullptr) {
    const std::string path = CGlobalVars::Instance().m_sLogPath + m_name;
    // Never through a symbolic link planted at the name, never world-writable.
    m_pFile = OpenLogFile(path.c_str(), "wt");
    if (m_pFile == nullptr) {
      return;
    }
  }
  if (format == nullptr) {
    return;
  }
  std::vfprintf(m_pFile, format, args);
  std::fflush(m_pFile);
}

CHelperFunctions::FilterLogFunction CHelperFunctions::vFilterLogW = &CHelperFunctions::vFilterLogDefaultW;

void CHelperFunctions::FilterLogW(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vFilterLogW(format, args);
  va_end(args);
}

void CHelperFunctions::vFilterLogDefaultW(const char* format, va_list args) {
  // Kept open until the process ends.
  static CLazyLogFile s_log("Filter.log");
  s_log.Write(format, args);
}

void CHelperFunctions::CheckOutputLength(int expected, int actual, const std::string& info) {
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
