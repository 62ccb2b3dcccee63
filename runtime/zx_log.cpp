#include "runtime/zx_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/port_functions.h"

zxLog* zxLog::m_log = nullptr;
int zxLog::m_mode = 0;
bool zxLog::m_append = true;
tLogFunction zxLog::m_fpLog = nullptr;
bool zxLog::s_bLineStart = true;
std::mutex zxLog::s_mutex;

zxLog* zxLog::CreateLog(int mode, const char* path, bool append) {
  if (m_log != nullptr) return m_log;
  m_mode = mode;
  m_append = append;
  zxLog* log = new zxLog();
  if (mode == 1) {
    if (path != nullptr) log->open(path, append);
  } else {
    m_mode = 0;
  }
  m_log = log;
  return m_log;
}

zxLog& zxLog::GetLog(const char* /*ignored*/) {
  if (m_log == nullptr) {
    // Pieces written while no log exists are dropped: the operators write only to m_log.
    static zxLog inert;
    return inert;
  }
  bool stamp = false;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    stamp = s_bLineStart;
    s_bLineStart = false;
  }
  if (stamp) {
    char timeStamp[32] = {};
    _strtime(timeStamp);
    *m_log << static_cast<char*>(timeStamp) << const_cast<char*>("   ");
  }
  return *m_log;
}

void zxLog::EndLog() {
  zxLog* log = m_log;
  m_log = nullptr;
  delete log;
}

void zxLog::SetCallBacks(tLogFunction callback) { m_fpLog = callback; }

namespace {

// Takes the finished pending line out of the buffer: true, with the line (without its
// line end) in `line`, when the pending line ends in a line end.
bool TakeFinishedLine(char* pending, std::string& line) {
  const std::size_t length = std::strlen(pending);
  if (length == 0 || pending[length - 1] != '\n') return false;
  line.assign(pending, length - 1);
  pending[0] = '\0';
  return true;
}

}  // namespace

void zxLog::WriteLine() {
  if (m_log == nullptr) return;
  std::string line;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    finished = TakeFinishedLine(m_log->m_pendingLine, line);
  }
  const tLogFunction callback = m_fpLog;
  if (finished && callback != nullptr) callback(eLogLevelInfo, "%s", line.c_str());
}

void zxLog::AppendPending(const char* format, ...) {
  std::lock_guard<std::mutex> lock(s_mutex);
  const std::size_t used = std::strlen(m_pendingLine);
  if (used + 1 >= sizeof(m_pendingLine)) return;
  va_list arguments;
  va_start(arguments, format);
  // Bounded to the buffer: a piece that does not fit is cut.
  std::vsnprintf(m_pendingLine + used, sizeof(m_pendingLine) - used, format, arguments);
  va_end(arguments);
}

template <typename T>
zxLog& zxLog::Write(const T& value, const char* format) {
  if (this != m_log) return *this;
  if (m_fpLog != nullptr) {
    if (format != nullptr) AppendPending(format, value);
    WriteLine();
  } else if (m_mode == 1) {
    std::lock_guard<std::mutex> lock(s_mutex);
    static_cast<std::ostream&>(*this) << value;
    flush();
  }
  return *this;
}

zxLog& zxLog::operator<<(const char* text) {
  if (this != m_log) return *this;
  if (text == nullptr) {
    if (m_fpLog == nullptr && m_mode == 1) setstate(std::ios_base::badbit);
    return *this;
  }
  Write(text, "%s");
  // A constant text that ends a line makes the next GetLog stamp a new line; a
  // writable text (such as the stamp itself) never does.
  if (m_fpLog == nullptr && m_mode == 1 && std::strchr(text, '\n') != nullptr) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_bLineStart = true;
  }
  return *this;
}

zxLog& zxLog::operator<<(char* text) {
  if (this != m_log) return *this;
  if (text == nullptr) {
    if (m_fpLog == nullptr && m_mode == 1) setstate(std::ios_base::badbit);
    return *this;
  }
  return Write(static_cast<const char*>(text), "%s");
}

zxLog& zxLog::operator<<(char value) { return Write(value, "%c"); }
zxLog& zxLog::operator<<(short value) { return Write(static_cast<long>(value), "%ld"); }
zxLog& zxLog::operator<<(unsigned short value) { return Write(static_cast<unsigned long>(value), "%lu"); }
zxLog& zxLog::operator<<(int value) { return Write(static_cast<long>(value), "%ld"); }
zxLog& zxLog::operator<<(unsigned int value) { return Write(static_cast<unsigned long>(value), "%lu"); }
zxLog& zxLog::operator<<(long value) { return Write(value, "%ld"); }
zxLog& zxLog::operator<<(unsigned long value) { return Write(value, "%lu"); }
zxLog& zxLog::operator<<(float value) { return Write(static_cast<double>(value), "%f"); }
zxLog& zxLog::operator<<(double value) { return Write(value, "%f"); }
zxLog& zxLog::operator<<(long double value) { return Write(value, "%Lf"); }
zxLog& zxLog::operator<<(void* value) {
  // Pointers are not shown to the host callback.
  return Write(static_cast<const void*>(value), nullptr);
}
