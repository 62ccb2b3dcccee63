#include "calibration/toolkit/calibration_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "calibration/toolkit/date_time.h"
#include "calibration/toolkit/toolkit_files.h"

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

CLogger::CLogger() : m_state(std::make_unique<State>()) {}

CLogger::~CLogger() { Close(); }

CLogger& CLogger::TheLog() {
  static CLogger* const logger = new CLogger;
  return *logger;
}

void CLogger::SetFilename(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(m_state->m_lock);
  if (name == m_state->m_fileName) {
    Flush();
    return;
  }
  Close();
  m_state->m_fileName = name;
}

std::string CLogger::GetFilename() {
  std::lock_guard<std::recursive_mutex> hold(m_state->m_lock);
  return m_state->m_fileName;
}

bool CLogger::Open() {
  std::lock_guard<std::recursive_mutex> hold(m_state->m_lock);
  if (m_state->m_fileName.empty() || m_state->m_pFile != nullptr) return true;
  errno = 0;
  m_state->m_pFile = qx::calibration::OpenFileForAppend(m_state->m_fileName);
  if (m_state->m_pFile == nullptr) qx::calibration::NoteWriteFailure(m_state->m_fileName, errno);
  return m_state->m_pFile != nullptr;
}

bool CLogger::Close() {
  std::lock_guard<std::recursive_mutex> hold(m_state->m_lock);
  if (m_state->m_pFile == nullptr) return true;
  const bool closed = std::fclose(m_state->m_pFile) == 0;
  m_state->m_pFile = nullptr;
  return closed;
}

void CLogger::Flush() {
  std::lock_guard<std::recursive_mutex> hold(m_state->m_lock);
  if (!m_state->m_fileName.empty() && m_state->m_pFile != nullptr) std::fflush(m_state->m_pFile);
}

void CLogger::WriteTimestamp() {
  std::lock_guard<std::recursive_mutex> hold(m_state->m_lock);
  if (m_state->m_pFile == nullptr) return;
  const CDateTime now;
  std::fprintf(m_state->m_pFile, "%s %s\t", now.DateString().c_str(), now.TimeString().c_str());
}

void CLogger::WriteText(int level, LogTimeStamp stamp, const char* text, bool line) {
  std::lock_guard<std::recursive_mutex> hold(m_state->m_lock);
  if (m_state->m_fileName.empty() || level > GetLogLevel()) return;
  if (!Open()) return;
  if (stamp == eTimeStamp) WriteTimestamp();
  std::FILE* file = m_state->m_pFile;
  errno = 0;
  if (text != nullptr) std::fputs(text, file);
  if (line) std::fputc('\n', file);
  // A line the disk did not take is lost; the run tells its host the log is incomplete.
  if (std::fflush(file) != 0 || std::ferror(file) != 0) {
    qx::calibration::NoteWriteFailure(m_state->m_fileName, errno);
    std::clearerr(file);
  }
}

void CLogger::Write(int level, LogTimeStamp stamp, const char* text) { WriteText(level, stamp, text, false); }

void CLogger::WriteLine(int level, LogTimeStamp stamp, const char* text) { WriteText(level, stamp, text, true); }

void CLogger::WriteFormatted(int level, LogTimeStamp stamp, bool line, const char* format, va_list args) {
  // Nothing is formatted for a message the level drops.
  if (level > GetLogLevel()) return;
  char text[kFormatBuffer];
  text[0] = '\0';
  if (format != nullptr) std::vsnprintf(text, sizeof text, format, args);
  WriteText(level, stamp, format != nullptr ? text : nullptr, line);
}

void CLogger::WriteFormat(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(level, eNoTimeStamp, false, format, args);
  va_end(args);
}

void CLogger::WriteFormat(int level, LogTimeStamp stamp, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(level, stamp, false, format, args);
  va_end(args);
}

void CLogger::WriteLineFormat(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(level, eNoTimeStamp, true, format, args);
  va_end(args);
}

void CLogger::WriteLineFormat(int level, LogTimeStamp stamp, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(level, stamp, true, format, args);
  va_end(args);
}

CLogger& TheLog() { return CLogger::TheLog(); }

void SetLogFile(const std::string& name) { TheLog().SetFilename(name); }

std::string GetLogFile() { return TheLog().GetFilename(); }

void log_Init(const char* header, const char* fileName) {
  // Each run opens its log afresh: what is at the name now (a link, a pipe, a new file)
  // counts, not the file an earlier run of the process opened there.
  TheLog().Close();
  SetLogFile(OrEmpty(fileName));
  TheLog().WriteLine(0, eTimeStamp, OrEmpty(header));
}

void log_Init(const char* header, const char* fileName, const char* folder) {
  const std::string_view dir = OrEmpty(folder);
  std::string path(dir);
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') path += '/';
  path += OrEmpty(fileName);
  log_Init(header, path.c_str());
}

void log_InitDisable() { SetLogFile(""); }

LogTimeStamp GetLogTimeStamp(bool withTimeStamp) { return withTimeStamp ? eTimeStamp : eNoTimeStamp; }

void log_msg(const char* text, bool withTimeStamp) {
  TheLog().WriteLineFormat(0, GetLogTimeStamp(withTimeStamp), "%s", OrEmpty(text));
}

void Log_Msg(const char* text, bool withTimeStamp) { log_msg(text, withTimeStamp); }

void Log_Msg_Format(bool withTimeStamp, const char* format, ...) {
  char text[CLogger::kFormatBuffer];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_msg(text, withTimeStamp);
}

void Log_Msg_Error(const char* label, int code, bool withTimeStamp) {
  const unsigned int bits = static_cast<unsigned int>(code);
  TheLog().WriteLineFormat(0, GetLogTimeStamp(withTimeStamp), "%s : ErrorNo = 0x%X%X%X%X", OrEmpty(label),
                           (bits >> 12) & 0xF, (bits >> 8) & 0xF, (bits >> 4) & 0xF, bits & 0xF);
}

void Log_Msg_Char(const char* label, char value) { TheLog().WriteLineFormat(0, "%s = '%c'", OrEmpty(label), value); }

void Log_Msg_Txt(const char* label, const char* text) {
  TheLog().WriteLineFormat(0, "%s = %s", OrEmpty(label), OrEmpty(text));
}

void Log_Msg_Int(const char* label, int value) { TheLog().WriteLineFormat(0, "%s = %i", OrEmpty(label), value); }

void Log_Msg_Hex(const char* label, int value) { TheLog().WriteLineFormat(0, "%s = 0x%X", OrEmpty(label), value); }

void Log_Msg_Double(const char* label, double value) {
  TheLog().WriteLineFormat(0, "%s = %6.2f", OrEmpty(label), value);
}
