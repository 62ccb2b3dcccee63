/*
 * Writes log text piece by piece and reports engine errors. A piece that is kept ends in a Put,
 * which locks, formats and flushes it; CLog keeps pieces only for the current instance in mode 1,
 * while CLocalLog has no such condition. CreateLog must therefore run before the first piece that
 * matters. ThrowEngineError sends one text to the log, the host hook and the error callback, then
 * throws. The log's pieces and the registered callback share s_mutex; the scope values are per
 * thread and need no lock.
 */
#include "runtime/process_log.h"

#include <cstring>

#include "runtime/port_functions.h"

int g_iLogLevel = 0;

void DummyRKLog(int /*level*/, const char* /*format*/, ...) {}

tRKLogFunction RKLogCorvane = DummyRKLog;

void CLogPieceWriter::Put(QX::CLogStream& stream, std::mutex& mutex, const char* text) {
  std::lock_guard<std::mutex> lock(mutex);
  if (text == nullptr) {
    // A null text spoils the stream, as it does for any output stream.
    stream.setstate(std::ios_base::badbit);
    return;
  }
  static_cast<std::ostream&>(stream) << text;
  stream.flush();
}

// The lock is taken in the called overload; locking here too would deadlock, as std::mutex is not
// recursive.
void CLogPieceWriter::Put(QX::CLogStream& stream, std::mutex& mutex, const std::string& text) {
  // Up to the first zero character, as the text would be read by C code.
  Put(stream, mutex, text.c_str());
}

// Chosen over the template for bool, which would print 1 or 0.
void CLogPieceWriter::Put(QX::CLogStream& stream, std::mutex& mutex, bool value) {
  Put(stream, mutex, value ? "T" : "F");
}

// ---- CLog ------------------------------------------------------------------------------

CLog* CLog::m_log = nullptr;
int CLog::m_mode = 0;
bool CLog::m_append = true;
std::mutex CLog::s_mutex;
CLog::tErrorCallback CLog::s_fpErrorCallback = nullptr;
int CLog::s_iErrorHandle = -1;

CLog* CLog::CreateLog(int mode, const char* path, bool append) {
  if (m_log != nullptr) return m_log;
  m_mode = mode;
  m_append = append;
  if (mode == 1) {
    if (path == nullptr) {
      g_iLogLevel = 0;
      return nullptr;
    }
    CLog* log = new CLog();
    log->open(path, append);
    m_log = log;
    return m_log;
  }
  // Other modes are stored as 0, so Write drops the pieces even though an instance exists.
  m_mode = 0;
  if (g_iLogLevel < 1) return nullptr;
  m_log = new CLog();
  return m_log;
}

CLog& CLog::GetLog(const char* /*ignored*/) {
  CLog& log = GetLogNoTime();
  if (&log == m_log) {
    char timeStamp[32] = {};
    _strdateandtime(timeStamp);
    log << static_cast<const char*>(timeStamp) << "   ";
  }
  return log;
}

CLog& CLog::GetLogNoTime(const char* /*ignored*/) {
  if (m_log == nullptr) {
    // Pieces written while no log exists are dropped: the operators write only to m_log.
    static CLog inert;
    return inert;
  }
  return *m_log;
}

// m_log is cleared before the delete, so GetLog does not hand out the instance while it is being
// destroyed. References obtained earlier are invalid afterwards.
void CLog::EndLog() {
  CLog* log = m_log;
  m_log = nullptr;
  delete log;
}

void CLog::SetRefToOrmErrors(tErrorCallback callback, int handle) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_fpErrorCallback = callback;
  s_iErrorHandle = handle;
}

namespace {

// The error callback and handle of the engine whose call this thread is running, if any.
thread_local CLog::tErrorCallback t_fpScopeCallback = nullptr;
thread_local int t_iScopeHandle = -1;
// Kept apart from the callback, because a scope with a null callback must silence reports rather
// than fall back to the registration.
thread_local bool t_bScopeSet = false;

}  // namespace

void CLog::LogToOrmErrors(char* text) {
  tErrorCallback callback = nullptr;
  int handle = -1;
  if (t_bScopeSet) {
    callback = t_fpScopeCallback;
    handle = t_iScopeHandle;
  } else {
    // The pair is copied under the lock and called after it is released, so the callback itself
    // may write to the log or register another callback, which take the same mutex.
    std::lock_guard<std::mutex> lock(s_mutex);
    callback = s_fpErrorCallback;
    handle = s_iErrorHandle;
  }
  if (callback != nullptr) callback(handle, text);
}

// The initialisers save the thread's values before the body replaces them. Scopes must therefore
// end in reverse order and on the thread that made them.
CEngineErrorScope::CEngineErrorScope(CLog::tErrorCallback callback, int handle)
    : m_fpCallback(t_fpScopeCallback), m_iHandle(t_iScopeHandle), m_bSet(t_bScopeSet) {
  t_fpScopeCallback = callback;
  t_iScopeHandle = handle;
  t_bScopeSet = true;
}

CEngineErrorScope::~CEngineErrorScope() {
  t_fpScopeCallback = m_fpCallback;
  t_iScopeHandle = m_iHandle;
  t_bScopeSet = m_bSet;
}

// Two tests drop a piece: the inert log fails the first, an instance without a file the second.
template <typename T>
CLog& CLog::Write(const T& value) {
  if (this == m_log && m_mode == 1) Put(*this, s_mutex, value);
  return *this;
}

CLog& CLog::operator<<(const char* text) { return Write(text); }
CLog& CLog::operator<<(const std::string& text) { return Write(text); }
// Without the cast T would be char*, the Put template would match better than the const char*
// overload, and the null test there would be bypassed.
CLog& CLog::operator<<(char* text) { return Write(static_cast<const char*>(text)); }
CLog& CLog::operator<<(char value) { return Write(value); }
CLog& CLog::operator<<(short value) { return Write(value); }
CLog& CLog::operator<<(unsigned short value) { return Write(value); }
CLog& CLog::operator<<(int value) { return Write(value); }
CLog& CLog::operator<<(unsigned int value) { return Write(value); }
CLog& CLog::operator<<(long value) { return Write(value); }
CLog& CLog::operator<<(unsigned long value) { return Write(value); }
CLog& CLog::operator<<(long long value) { return Write(value); }
CLog& CLog::operator<<(float value) { return Write(value); }
CLog& CLog::operator<<(double value) { return Write(value); }
CLog& CLog::operator<<(long double value) { return Write(value); }
CLog& CLog::operator<<(void* value) { return Write(static_cast<const void*>(value)); }
CLog& CLog::operator<<(bool value) { return Write(value); }

// The test comes before the switch so that a log that drops its pieces does not raise an error for
// an unknown value either.
CLog& CLog::operator<<(tAction value) {
  if (this != m_log || m_mode != 1) return *this;
  switch (value) {
    case eRemove:
      return *this << "eRemove";
    case eKeep:
      return *this << "eKeep";
    case eNotUsed:
      return *this << "eNotUsed";
  }
  ThrowEngineError(__LINE__, "Log", "Unhandled tAction value");
}

CLog& CLog::operator<<(eMemoryMode value) {
  if (this != m_log || m_mode != 1) return *this;
  switch (value) {
    case eRegular:
      return *this << "eRegular";
    case eLight:
      return *this << "eLight";
    case eZero:
      return *this << "eZero";
  }
  ThrowEngineError(__LINE__, "Log", "Unhandled eMemoryMode value");
}

// The thrown value is the message pointer itself, not the formatted text, so the message must
// outlive this frame, as a string literal does. The hook and the callback run before the throw, on
// the raising thread.
void ThrowEngineError(int line, const char* file, const char* message) {
  char text[1000] = {};
  sprintf_s(text, sizeof(text), "\nError in software scanner\n\tError on line : %d, in file %s\n\tError message : %s",
            line, file != nullptr ? file : "", message != nullptr ? message : "");
  if (g_iLogLevel > 0) CLog::GetLog() << static_cast<const char*>(text) << "\n";
  RKLogCorvane(1, "Error message from sw-scanner module: %s", text);
  CLog::LogToOrmErrors(text);
  throw message;
}

// ---- CLocalLog -------------------------------------------------------------------------

CLocalLog::~CLocalLog() { Close(); }

// While the log is open a second call changes only m_bAppend; to switch files, Close comes first.
void CLocalLog::Open(const char* path, bool append) {
  m_bAppend = append;
  if (m_bOpened) return;
  open(path, append);
  m_bOpened = true;
}

void CLocalLog::Close() {
  if (!m_bOpened) return;
  close();
  m_bOpened = false;
}

// Locks this log's own mutex, so separate local logs do not wait for each other or for CLog.
template <typename T>
CLocalLog& CLocalLog::Write(const T& value) {
  Put(*this, m_mutex, value);
  return *this;
}

CLocalLog& CLocalLog::operator<<(const char* text) { return Write(text); }
CLocalLog& CLocalLog::operator<<(const std::string& text) { return Write(text); }
CLocalLog& CLocalLog::operator<<(char* text) { return Write(static_cast<const char*>(text)); }
CLocalLog& CLocalLog::operator<<(char value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(short value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(unsigned short value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(int value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(unsigned int value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(long value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(unsigned long value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(long long value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(float value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(double value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(long double value) { return Write(value); }
CLocalLog& CLocalLog::operator<<(void* value) { return Write(static_cast<const void*>(value)); }
CLocalLog& CLocalLog::operator<<(bool value) { return Write(value); }
