#include "runtime/file_log.h"

#include "runtime/log_file.h"

tVFileLogFunction vFileLogW = vFileLogDefaultW;

namespace {

// Kept open for the life of the process.
QX::CLazyLogFile& FileLog() {
  static QX::CLazyLogFile s_log("File.log");
  return s_log;
}

}  // namespace

void FileLogW(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vFileLogW(format, arguments);
  va_end(arguments);
}

void vFileLogDefaultW(const char* format, va_list arguments) { FileLog().Write(format, arguments); }

namespace QX {

void CloseFileLog() { FileLog().Close(); }

}  // namespace QX
