/*
 * Supplies clock and calendar functions under the Windows runtime's names on top of the POSIX
 * calls. Readings with a fraction of a second go through one helper, so the seconds and the
 * fraction come from the same instant. The text functions write into the caller's buffer, and the
 * functions that return errno_t answer EINVAL for null arguments before touching them.
 */
#include "runtime/port_functions.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace {

timeval Now() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now;
}

errno_t FillTimeb(_timeb* record) {
  if (record == nullptr) {
    return EINVAL;
  }
  const timeval now = Now();
  record->time = static_cast<std::int32_t>(now.tv_sec);
  record->millitm = static_cast<std::uint16_t>(now.tv_usec / 1000);
  return 0;
}

// Writes the local time of `now` with the strftime format, then the microseconds as six
// digits, bounded to size bytes with the terminator.
char* FormatWithMicroseconds(char* buffer, std::size_t size, const char* format) {
  if (buffer == nullptr) {
    return buffer;
  }
  const timeval now = Now();
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  if (std::strftime(text, sizeof text, format, &local) == 0) {
    // strftime leaves the array's contents unspecified when it returns 0, so the text is made
    // empty before it is printed.
    text[0] = '\0';
  }
  std::snprintf(buffer, size, "%s%06ld", text, static_cast<long>(now.tv_usec));
  return buffer;
}

}  // namespace

namespace qx::port {

// Milliseconds modulo 2^32: 4294967 s and 296000 us give 4294967296, which becomes 0. The sum is
// unsigned 64-bit and narrowed last, so the wrap is well defined.
std::uint32_t TickCountFrom(std::int64_t seconds, std::int64_t microseconds) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) * 1000u +
                                    static_cast<std::uint64_t>(microseconds / 1000));
}

}  // namespace qx::port

std::uint32_t GetTickCount() {
  const timeval now = Now();
  return qx::port::TickCountFrom(now.tv_sec, now.tv_usec);
}

errno_t _ftime_s(_timeb* record) { return FillTimeb(record); }

errno_t _ftime64_s(_timeb* record) { return FillTimeb(record); }

// The reentrant system conversions are used, so these need no process-wide buffer.
errno_t localtime_s(std::tm* result, const std::time_t* time) {
  if (result == nullptr || time == nullptr) {
    return EINVAL;
  }
  localtime_r(time, result);
  return 0;
}

errno_t gmtime_s(std::tm* result, const std::time_t* time) {
  if (result == nullptr || time == nullptr) {
    return EINVAL;
  }
  gmtime_r(time, result);
  return 0;
}

errno_t asctime_s(char* buffer, std::size_t size, const std::tm* time) {
  if (buffer == nullptr || size == 0 || time == nullptr) {
    return EINVAL;
  }
  // asctime_r needs 26 bytes; a year beyond four digits cannot be written.
  char text[64];
  if (asctime_r(time, text) == nullptr) {
    buffer[0] = '\0';
    return EINVAL;
  }
  std::snprintf(buffer, size, "%s", text);
  return 0;
}

char* _strdate(char* buffer) {
  if (buffer == nullptr) {
    return buffer;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (std::strftime(buffer, 30, "%d-%m-%Y", &local) == 0) {
    buffer[0] = '\0';
  }
  return buffer;
}

// Needs 16 bytes: nine for "HH:MM:SS.", six digits and the terminator.
char* _strtime(char* buffer) { return FormatWithMicroseconds(buffer, 16, "%T."); }

// Needs 27 bytes: ten for the date, a blank, nine for the time with its point, six digits and the
// terminator.
char* _strdateandtime(char* buffer) {
  return FormatWithMicroseconds(buffer, 27, "%d-%m-%Y %T.");
}

void GetLocalTime(_SYSTEMTIME* /*record*/) {}
