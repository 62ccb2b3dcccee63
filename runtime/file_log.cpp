#include "runtime/file_log.h"

#include "runtime/log_file.h"

tVFileLogFunction vFileLogW = vFileLogDefaultW;

namespace {

// Kept open for the life of the process and never destroyed: a reader that is itself
// destroyed at exit still logs into the same file, where a destroyed log would reopen
// the file and truncate what the run wrote.
QX::CLazyLogFile& FileLog() {
  static QX::CLazyLogFile* const s_log = new QX::CLazyLogFile("File.log");
  return *s_log;
}

}  // namespace

void FileLogW(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vFileLogW(format, arguments);
  va_end(arguments);
}

void vFileLogDefaultW(const char* format, va_list arguments) { FileLog().WriteLine(format, arguments); }

namespace QX {

void CloseFileLog() { FileLog().Close(); }

}  // namespace QX
