#include "access/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "access/host_processing.h"
#include "access/scanner_table.h"
#include "runtime/port_functions.h"
#include "runtime/private_path.h"
#include "runtime/zx_log.h"

std::atomic<int> g_iTraceLevel{0};
std::atomic<int> g_iIndentLevel{0};
char g_Pid[kPidSize] = {};
char g_sLogText[kLogTextSize] = {};

namespace {

// Opening and closing the log happen under this mutex, and so does every line: a call
// line is written before the library lock is taken, so a close on another thread must
// not end the log under it.
std::mutex& TraceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Deepest indentation shown; a deeper nesting is shown at this depth.
constexpr int kMaxIndent = 64;

void WriteLine(const char* text) {
  std::lock_guard<std::mutex> lock(TraceMutex());
  zxLog* const log = zxLog::m_log;
  if (log == nullptr || zxLog::m_fpLog != nullptr || zxLog::m_mode != 1) {
    // A host's callback gets its lines as the log gathers them (stamped as it does).
    zxLog::GetLog() << static_cast<const char*>(g_Pid) << " " << text << "\n";
    return;
  }
  // Into the file the line goes as one piece: the log writes and flushes every piece on
  // its own, so stamp, process id, text and line end were six writes a line (about
  // 400,000 in a whole calibration). The stamp is the one the log would put first; a
  // writable text does not mark a line start, so the log adds none of its own.
  char stamp[32] = {};
  _strtime(stamp);
  char line[sizeof stamp + 3 + kPidSize + 1 + 1024 + 2];
  std::snprintf(line, sizeof line, "%s   %s %s\n", stamp, g_Pid, text);
  *log << static_cast<char*>(line);
}

void Indentation(char* out, std::size_t size) {
  int depth = g_iIndentLevel.load(std::memory_order_relaxed);
  if (depth < 0) depth = 0;
  if (depth > kMaxIndent) depth = kMaxIndent;
  std::size_t n = static_cast<std::size_t>(depth) < size - 1 ? static_cast<std::size_t>(depth) : size - 1;
  std::memset(out, '-', n);
  out[n] = '\0';
}

}  // namespace

namespace qx::access {

void TraceLine(int minLevel, const char* format, ...) {
  if (g_iTraceLevel.load(std::memory_order_relaxed) < minLevel) return;
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  WriteLine(line);
}

void TraceCall(const char* name) { TraceLine(2, "API called: %s", name); }

void TraceEntry(const char* name) {
  if (g_iTraceLevel.load(std::memory_order_relaxed) >= 2) {
    char dashes[kMaxIndent + 1];
    Indentation(dashes, sizeof dashes);
    TraceLine(2, "%sEntering %s() ", dashes, name);
  }
  g_iIndentLevel.fetch_add(1, std::memory_order_relaxed);
}

void TraceReturnText(const char* text, int result) {
  if (g_iTraceLevel.load(std::memory_order_relaxed) >= 2) {
    char dashes[kMaxIndent + 1];
    Indentation(dashes, sizeof dashes);
    TraceLine(2, "%sReturn value from %s  : %d", dashes, text, result);
  }
  g_iIndentLevel.fetch_sub(1, std::memory_order_relaxed);
}

void TraceReturn(const char* name, int result) {
  if (g_iTraceLevel.load(std::memory_order_relaxed) >= 2) {
    char text[128];
    std::snprintf(text, sizeof text, "%s() ", name);
    TraceReturnText(text, result);
    return;
  }
  g_iIndentLevel.fetch_sub(1, std::memory_order_relaxed);
}

void TraceDetailHex(const char* text, unsigned int value) { TraceLine(3, "%s%X", text, value); }

void TraceDetailDec(const char* text, unsigned int value) { TraceLine(3, "%s%u", text, value); }

}  // namespace qx::access

void InitLogging() {
  if (g_iTraceLevel.load() <= 0) return;
  std::lock_guard<std::mutex> lock(TraceMutex());
  strcpy_s(g_Pid, sizeof g_Pid, " ");
  // Without a trace folder there is no log: the path would name the root folder.
  if (g_psTraceFolderPath[0] == '\0') return;
  char path[kFolderPathSize + 32];
  std::snprintf(path, sizeof path, "%s/LOGKestrel.log", g_psTraceFolderPath);
  // In a folder others can write to, only the user's own log (or one made now) is used.
  if (!QX::MayWriteFileIn(g_psTraceFolderPath, path)) return;
  zxLog::CreateLog(1, path, true);
}

void ExitLogging() {
  if (g_iTraceLevel.load() <= 0) return;
  std::lock_guard<std::mutex> lock(TraceMutex());
  zxLog::EndLog();
  g_iTraceLevel.store(0);
}

void WriteAscLogging(int h, int result, const char* text) {
  if (result != SCAN_RESULT_CHECK_CONDITION) return;
  char line[kLogTextSize];
  if (h == -1) {
    std::snprintf(line, sizeof line, "%s returned SCSI_STATUS_CHECK_CONDITION", text);
  } else {
    std::snprintf(line, sizeof line,
                  "%s returned SCSI_STATUS_CHECK_CONDITION; scanGetLastAsc(hScanner = %d): %d", text,
                  h, scanGetLastAsc(h));
  }
  qx::access::TraceLine(1, "%s", line);
  if (IsLegalHandle(h) && g_ScannerInfo[h].pCorvane != nullptr) HostProcessing().Log(false, line);
}
