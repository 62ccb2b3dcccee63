/*
 * Formats log messages and appends them, with a time and level header, to the session's log file.
 * A write first compares its level with an atomic copy of the active level, without the lock, then
 * formats its text, and takes the lock only to check again and write. Open and Close swap the file
 * under the same lock and keep the atomic level in step with it: it is lowered before the file
 * closes and raised once the new file is ready. Wide messages are converted to multibyte text
 * first, so both kinds share one writing path.
 */
#include "sdk/logger.h"

#include <cwchar>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "runtime/private_path.h"

namespace QxSdkImplementation {

namespace {

// The active level while no file is open. IsEnabled tests level <= active, so even LogFatal fails:
// 1 <= -1000 is false. The header's initial value of m_iActiveLevel repeats this number.
constexpr int kNoLevel = -1000;
// A wide line longer than this is cut: it bounds the formatting buffer.
constexpr std::size_t kMaxWideLine = 1 << 16;

// Returns an empty string for a null format or a formatting error; DoWrite then still writes the
// header.
std::string FormatNarrow(const char* format, va_list arguments) {
  if (format == nullptr) return {};
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it works on a copy and the original stays
  // usable for the second pass.
  va_copy(copy, arguments);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return {};
  // The length excludes the terminator: 511 characters fit the 512-byte array, 512 take the second
  // pass with a buffer of 513.
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, needed);
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  return std::string(buffer.data(), needed);
}

std::string FormatWide(const wchar_t* format, va_list arguments) {
  if (format == nullptr) return {};
  // vswprintf does not tell the length it needs: grow until it fits or the bound.
  std::vector<wchar_t> buffer(256);
  int written = -1;
  for (;;) {
    va_list copy;
    // Every attempt consumes its list, so each needs a fresh copy. The buffer doubles from 256 to
    // at most 65536 wide characters, nine attempts in all.
    va_copy(copy, arguments);
    written = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written >= 0 || buffer.size() >= kMaxWideLine) break;
    buffer.resize(buffer.size() * 2);
  }
  if (written < 0) {
    // Bounds wcslen whatever the failed call left in the buffer; a cut line keeps at most 65535
    // characters.
    buffer.back() = L'\0';
    written = static_cast<int>(std::wcslen(buffer.data()));
  }
  // To multibyte text in the current locale; a character it cannot express becomes "?".
  std::string text;
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (int i = 0; i < written; ++i) {
    const std::size_t n = std::wcrtomb(bytes, buffer[i], &state);
    if (n == static_cast<std::size_t>(-1)) {
      text.push_back('?');
      // A failed conversion leaves the shift state unspecified, so the next character starts from
      // the initial one.
      state = std::mbstate_t{};
    } else {
      text.append(bytes, n);
    }
  }
  return text;
}

}  // namespace

// Names are padded to five characters so that the message text starts at the same column on each
// line.
const char* ToString(QxSdk::LogLevel level) {
  switch (level) {
    case QxSdk::LogOff: return "OFF  ";
    case QxSdk::LogFatal: return "FATAL";
    case QxSdk::LogError: return "ERROR";
    case QxSdk::LogWarn: return "WARN ";
    case QxSdk::LogInfo: return "INFO ";
    case QxSdk::LogDebug: return "DEBUG";
    case QxSdk::LogAll: return "ALL  ";
  }
  return "?????";
}

Logger::Logger() : m_Options{} { m_Options.log_level = QxSdk::LogError; }

Logger::~Logger() { Close(); }

// A null folder is treated like an empty one. A slash is added only where missing, so "logs" and
// "logs/" give the same path.
std::string Logger::LogPath(const char* workingDir) {
  std::string path = workingDir != nullptr ? workingDir : "";
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + kFileName;
}

// The previous file is closed before the new one is tried, so a failed Open leaves the logger
// closed rather than on the old log. A level of 0 or below succeeds without creating a file.
int Logger::Open(QxSdk::OpenOptions const& options) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Options.log_level = options.log_level;
  CopyHostText(m_Options.working_dir, options.working_dir);
  // Not Close(), which would lock the non-recursive mutex a second time.
  CloseLocked();
  if (m_Options.log_level <= QxSdk::LogOff) return QxSdk::Ok;

  const std::string path = LogPath(m_Options.working_dir);
  const int fd = QX::OpenPrivateFile(path.c_str());
  if (fd < 0) return QxSdk::InvalidArgument;
  // On success the stream owns the descriptor and fclose releases it; on failure it must be closed
  // by hand. fdopen does not truncate, so the empty start has to come from the descriptor.
  m_pFile = ::fdopen(fd, "w+");
  if (m_pFile == nullptr) {
    ::close(fd);
    return QxSdk::InvalidArgument;
  }
  // Set last, once m_pFile is valid. Relaxed order is enough because WriteLine checks the file
  // again under the lock.
  m_iActiveLevel.store(m_Options.log_level, std::memory_order_relaxed);
  return QxSdk::Ok;
}

void Logger::Close() {
  // Under the lock: a host callback on another thread may be writing a line right now.
  std::lock_guard<std::mutex> lock(m_Mutex);
  CloseLocked();
}

// The caller must hold m_Mutex. Calling it with no open file is harmless.
void Logger::CloseLocked() {
  m_iActiveLevel.store(kNoLevel, std::memory_order_relaxed);
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
}

std::string Logger::GetHeader(QxSdk::LogLevel level) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  const std::time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char stamp[64];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%F %T", &local);
  char header[96];
  // The precision n limits the read to what strftime wrote, as the array is undefined when it
  // returns 0. Microseconds are cut, not rounded: 999999 gives .999, never a fourth digit.
  std::snprintf(header, sizeof header, "%.*s.%03d\t%s\t", static_cast<int>(n), stamp,
                static_cast<int>(now.tv_usec / 1000), ToString(level));
  return header;
}

void Logger::WriteLine(QxSdk::LogLevel level, const std::string& text, bool newline) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Repeats the check of DoWrite, since another thread may have closed or reopened the log while
  // the text was being formatted.
  if (m_pFile == nullptr || static_cast<int>(level) > m_Options.log_level) return;
  const std::string header = GetHeader(level);
  std::fwrite(header.data(), 1, header.size(), m_pFile);
  std::fwrite(text.data(), 1, text.size(), m_pFile);
  if (newline) std::fputc('\n', m_pFile);
  // Hands each write to the system at once, so it isn't lost in the stream's buffer if the process
  // dies.
  std::fflush(m_pFile);
}

void Logger::DoWrite(QxSdk::LogLevel level, const char* format, va_list arguments, bool newline) {
  // Tested before formatting, so a disabled message costs one atomic load. The list belongs to the
  // caller, who ends it, and must not be read again after this call.
  if (!IsEnabled(level)) return;
  WriteLine(level, FormatNarrow(format, arguments), newline);
}

void Logger::DoWrite(QxSdk::LogLevel level, const wchar_t* format, va_list arguments, bool newline) {
  if (!IsEnabled(level)) return;
  WriteLine(level, FormatWide(format, arguments), newline);
}

void Logger::WriteFormat(QxSdk::LogLevel level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  DoWrite(level, format, arguments, false);
  va_end(arguments);
}

void Logger::WriteFormatLine(QxSdk::LogLevel level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  DoWrite(level, format, arguments, true);
  va_end(arguments);
}

// The wide overloads carry no format attribute, so arguments aren't checked against the format at
// compile time: %ls takes wide text, %s multibyte text.
void Logger::WriteFormat(QxSdk::LogLevel level, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  DoWrite(level, format, arguments, false);
  va_end(arguments);
}

void Logger::WriteFormatLine(QxSdk::LogLevel level, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  DoWrite(level, format, arguments, true);
  va_end(arguments);
}

}  // namespace QxSdkImplementation
