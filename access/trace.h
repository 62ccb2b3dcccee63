#pragma once

// The trace of the flat interface in the access-library log "LOGKestrel.log": call
// lines, entry and return lines indented by the nesting of entry points, detail lines
// of the arguments, and the check-condition line of the last-ASC log. Trace lines are
// written at level 2 and above, error lines at level 1 and above, details at level 3.
// Every line starts with g_Pid and a blank; the log puts its time stamp in front.

#include <atomic>
#include <cstdint>

// 0 off; 3 after setCallBacks with logging on.
extern std::atomic<int> g_iTraceLevel;
// Nesting depth of the entry points, shown as one "-" per level.
extern std::atomic<int> g_iIndentLevel;
constexpr int kPidSize = 1024;
extern char g_Pid[kPidSize];
constexpr int kLogTextSize = 300;
extern char g_sLogText[kLogTextSize];

namespace qx::access {

// Writes one line (g_Pid, a blank, the text) when the trace level is at least minLevel.
void TraceLine(int minLevel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "API called: " and the name, at level 2.
void TraceCall(const char* name);
// The indentation, "Entering ", the name, "() " at level 2; then raises the indentation.
void TraceEntry(const char* name);
// The indentation, "Return value from ", the name, "() ", "  : " and the result at level
// 2; then lowers the indentation.
void TraceReturn(const char* name, int result);
// As TraceReturn with a text of its own after "Return value from ".
void TraceReturnText(const char* text, int result);
// A detail line at level 3: its text ("  --  DataType : 0x") and the value in upper-case
// hexadecimal.
void TraceDetailHex(const char* text, unsigned int value);
// A detail line at level 3: its text ("  --  length :") and the value in decimal.
void TraceDetailDec(const char* text, unsigned int value);

// The trace's entry-point frame: the entry line on construction, the return line (and
// the lowered indentation) on every path out.
class CTraceScope {
 public:
  explicit CTraceScope(const char* name) : m_name(name) { TraceEntry(name); }
  ~CTraceScope() { TraceReturn(m_name, m_iResult); }
  CTraceScope(const CTraceScope&) = delete;
  CTraceScope& operator=(const CTraceScope&) = delete;
  int Return(int result) {
    m_iResult = result;
    return result;
  }

 private:
  const char* m_name;
  int m_iResult = 0;
};

}  // namespace qx::access

// Opens the access-library log "<trace folder>/LOGKestrel.log" for appending while the
// trace level is above 0, and sets g_Pid to " ".
void InitLogging();
// Closes the access-library log while the trace level is above 0 and sets it to 0.
void ExitLogging();
// For result 2 only: "<text> returned SCSI_STATUS_CHECK_CONDITION; scanGetLastAsc(hScanner
// = h): asc" to the trace (level 1) and, when the record has an engine, to the engine log.
void WriteAscLogging(int h, int result, const char* text);
