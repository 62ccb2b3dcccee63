#pragma once

// The debug log of the image-file code: printf-style text to "File.log" in the image
// library's log folder (QX::CGlobalVars::m_sLogPath), one message a line. No time stamp
// is added. A host may redirect it by assigning vFileLogW.

#include <cstdarg>

#include "runtime/log_hooks.h"
#include "runtime/qx_export.h"

// vFileLogW (log_hooks.h) points to vFileLogDefaultW; the library never changes it.
void FileLogW(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens "File.log" (truncated) in the log folder at its first call and keeps it open
// for the life of the process; prints the message, ends its line when the message does
// not, and flushes. When the file cannot be opened, nothing is written and the next call
// tries again.
void vFileLogDefaultW(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

namespace QX {
// Closes "File.log", so that the next write opens it anew in the then current folder.
void CloseFileLog();
}  // namespace QX
