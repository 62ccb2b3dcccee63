#pragma once

// Desktop-API functions on POSIX, under their desktop names and signatures, so that the
// code written against that API runs here unchanged.
//
// Text called "wide" is 8-bit text on this platform: every wide-named function takes and
// returns `char` text and behaves exactly like its narrow twin.
// Error numbers are the POSIX ones: 22 (EINVAL) for a null argument, 34 (ERANGE) for a
// range error.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#ifndef _ERRNO_T_DEFINED
#define _ERRNO_T_DEFINED
using errno_t = int;
#endif

// The current time as the desktop's millisecond time record. Only the seconds and the
// milliseconds are filled.
struct _timeb {
  std::int32_t time;      // seconds since the epoch
  std::uint16_t millitm;  // milliseconds within that second
  std::int16_t timezone;
  std::int16_t dstflag;
};

// Accepted by GetLocalTime, never filled.
struct _SYSTEMTIME {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};

// ---- Bounded strings and memory -------------------------------------------------------

// Copies at most size characters and forces the buffer's last byte to 0: a long source
// is cut silently. 22 for a null pointer, 34 for size 0, else 0.
errno_t strcpy_s(char* dest, std::size_t size, const char* src);
errno_t wcscpy_s(char* dest, std::size_t size, const char* src);
// Copies n = min(size, count) characters, terminated at n when count < size and at
// size - 1 otherwise; 34 when count > size (after copying), 22 / 34 as strcpy_s.
errno_t strncpy_s(char* dest, std::size_t size, const char* src, std::size_t count);
// Appends only when the result leaves at least one byte spare (a result that would
// exactly fill the buffer is refused). 1 when appended, 0 when refused (dest unchanged).
int strcat_s(char* dest, std::size_t size, const char* src);
// Copies min(destSize, count) bytes; 34 when count > destSize, 22 / 34 as strcpy_s.
errno_t memcpy_s(void* dest, std::size_t destSize, const void* src, std::size_t count);
// Characters before the terminator, at most max; never reads beyond max. 0 for null.
std::size_t strnlen_s(const char* s, std::size_t max);
std::size_t wcslen(const char* s);
int lstrlenW(const char* s);
int _stricmp(const char* a, const char* b);
int _strcmpi(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, std::size_t n);
// Tokenises with the caller's state, so several tokenisations may run at once.
char* strtok_s(char* s, const char* delimiters, char** state);
// Returns the text itself; nothing is allocated.
const char* SysAllocString(const char* s);
int IsCharAlphaNumeric(char c);

std::string GetUTF8(const std::string& text);
std::string GetSystemText(const std::string& text);
std::string GetWIDESTRING(const std::string& text);
// Copies a text into a fixed field of n bytes, zero-filled behind the text; a text of
// exactly n characters leaves no terminator. 22 for a null field, 34 (nothing copied)
// when the text is longer than n.
int GetCHAR(const std::string& text, char* buffer, int n);
int GetWIDECHAR(const std::string& text, char* buffer, int n);
// Zero-fills n bytes, then copies at most n - 1 characters: always terminated.
void CopyWIDECHAR(char* dest, const char* src, int n);

// ---- Formatting ------------------------------------------------------------------------

// Formats with vsnprintf semantics and returns the length the complete output would
// have; 0 and nothing written for a null buffer or size 0.
int sprintf_s(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vsprintf_s(char* buffer, std::size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
// As sprintf_s; the buffer's last byte is also set to 0.
int swprintf_s(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// 0 for a null file, else vfprintf's result.
int fprintf_s(std::FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Files and processes -----------------------------------------------------------------

// 0, or errno when the file could not be opened (*file is then null); 22 for null file.
errno_t fopen_s(std::FILE** file, const char* path, const char* mode);
std::FILE* _wfopen(const char* path, const char* mode);
int _wremove(const char* path);
// mkdir with mode 0754; mkdir's result.
int _mkdir(const char* path);
// Stores the calling thread's errno in *value (when not null); returns 0.
errno_t _get_errno(int* value);
std::uint32_t GetLastError();
// Always 0 on this platform.
std::uint32_t GetCurrentProcessId();
void Sleep(unsigned int milliseconds);
int Beep(unsigned int frequency, unsigned int duration);

// Throws the text "statement not true" (const char*) when the condition is false.
void ATLASSERT(bool condition);
inline void ATLTRACE(const char* /*format*/, ...) {}

// The folder of the running program with its trailing separator; empty when unknown.
std::string PortGetProgramPath();
// Not available on this platform: throws std::runtime_error.
std::string PortGetTempPath();
// Creates a new, empty temporary file (mode 0600) that belongs to the caller and returns
// its path. The folder is chosen as the system's temporary-name rules choose it (TMPDIR,
// then the given folder, then the system's temporary folder); at most five characters of
// the prefix begin the name. The unique number is not used. Throws std::logic_error
// when no file can be made.
std::string PortGetTempFileName(const std::string& folder, const std::string& prefix,
                                unsigned int unique);
// PortGetTempFileName with an empty folder: the file lies in the system's temporary folder.
std::string PortGetTempFullFileName(const std::string& prefix, unsigned int unique);

// ---- Time --------------------------------------------------------------------------------

// Wall-clock milliseconds, kept to 32 bits (wraps); use differences of two readings.
std::uint32_t GetTickCount();
errno_t _ftime_s(_timeb* record);
errno_t _ftime64_s(_timeb* record);
errno_t localtime_s(std::tm* result, const std::time_t* time);
// 22 when either pointer is null, else 0.
errno_t gmtime_s(std::tm* result, const std::time_t* time);
// The standard asctime text ("Wed Jun 30 21:49:08 1993\n"), at most size bytes with the
// terminator.
errno_t asctime_s(char* buffer, std::size_t size, const std::tm* time);
// Local date "dd-mm-YYYY" (at most 30 bytes).
char* _strdate(char* buffer);
// Local time "HH:MM:SS.uuuuuu" (microseconds); needs 16 bytes.
char* _strtime(char* buffer);
// Local "dd-mm-YYYY HH:MM:SS.uuuuuu"; needs 27 bytes.
char* _strdateandtime(char* buffer);
void GetLocalTime(_SYSTEMTIME* record);

// ---- Profile (INI) reading ---------------------------------------------------------------

// The value of key in section, copied into buffer (at most size - 1 characters); returns
// its length. The default text is not used: a missing value leaves the buffer empty.
int GetPrivateProfileString(const char* section, const char* key, const char* defaultText,
                            char* buffer, int size, const char* path);
// The value converted from decimal (leading blanks skipped, trailing text ignored, no
// digits give 0); the default when the value is missing or empty.
int GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                         const char* path);

namespace qx::port {

// The tick count for a wall-clock reading; the pure part of GetTickCount.
std::uint32_t TickCountFrom(std::int64_t seconds, std::int64_t microseconds);
// The folder part (with its trailing separator) of a program path as read from the
// system; the pure part of PortGetProgramPath.
std::string ProgramFolderOf(const std::string& programPath);

}  // namespace qx::port
