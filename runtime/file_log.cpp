#include "runtime/file_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/global_vars.h"
#include "runtime/log_file.h"

tVFileLogFunction vFileLogW = vFileLogDefaultW;

namespace {

std::mutex g_fileLogMutex;
FILE* g_pFileLog = nullptr;

}  // namespace

void FileLogW(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vFileLogW(format, arguments);
  va_end(arguments);
}

void vFileLogDefaultW(const char* format, va_list arguments) {
  std::lock_guard<std::mutex> lock(g_fileLogMutex);
  if (g_pFileLog == nullptr) {
    const std::string path = QX::CGlobalVars::Instance().m_sLogPath + "File.log";
    g_pFileLog = QX::OpenLogFile(path.c_str(), "wt");
    if (g_pFileLog == nullptr) return;
  }
  if (format == nullptr) return;
  std::vfprintf(g_pFileLog, format, arguments);
  std::fflush(g_pFileLog);
}

namespace QX {

void CloseFileLog() {
  std::lock_guard<std::mutex> lock(g_fileLogMutex);
  if (g_pFileLog != nullptr) std::fclose(g_pFileLog);
  g_pFileLog = nullptr;
}

}  // namespace QX
