/*
 * Implements Windows-style string, memory and formatting calls on top of the C library, with the
 * wide-character names working on plain char text and sizes counted in bytes. The text conversions
 * return their input unchanged. Result conventions differ, so check them per call: the bounded
 * copies return 0 on success and an errno value otherwise, strcat_s returns 1 on success, and the
 * formatters return a length. Both buffer formatters go through vsprintf_s.
 */
#include "runtime/port_functions.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>

errno_t strcpy_s(char* dest, std::size_t size, const char* src) {
  if (dest == nullptr || src == nullptr) {
    return EINVAL;
  }
  if (size == 0) {
    return ERANGE;
  }
  // Text that is too long is cut without an error: "abcdef" into size 4 gives "abc" and returns 0.
  std::strncpy(dest, src, size);
  dest[size - 1] = '\0';
  return 0;
}

errno_t wcscpy_s(char* dest, std::size_t size, const char* src) {
  return strcpy_s(dest, size, src);
}

errno_t strncpy_s(char* dest, std::size_t size, const char* src, std::size_t count) {
  if (dest == nullptr || src == nullptr) {
    return EINVAL;
  }
  if (size == 0) {
    return ERANGE;
  }
  const std::size_t n = count < size ? count : size;
  std::strncpy(dest, src, n);
  // With size 4, a count of 2 copies "ab" and ends it at index 2; a count of 9 copies four bytes
  // and overwrites the last with the terminator. ERANGE depends on count alone, even when src is
  // short.
  dest[count < size ? n : size - 1] = '\0';
  return count > size ? ERANGE : 0;
}

int strcat_s(char* dest, std::size_t size, const char* src) {
  if (dest == nullptr || src == nullptr) {
    return 0;
  }
  const std::size_t used = std::strlen(dest);
  const std::size_t added = std::strlen(src);
  if (used + added + 1 >= size) {
    return 0;
  }
  // The extra byte carries over the terminator of src. A refused append leaves dest as it was.
  std::memcpy(dest + used, src, added + 1);
  return 1;
}

errno_t memcpy_s(void* dest, std::size_t destSize, const void* src, std::size_t count) {
  if (dest == nullptr || src == nullptr) {
    return EINVAL;
  }
  if (destSize == 0) {
    return ERANGE;
  }
  // An oversized count still fills dest before ERANGE is returned.
  std::memcpy(dest, src, count < destSize ? count : destSize);
  return count > destSize ? ERANGE : 0;
}

std::size_t strnlen_s(const char* s, std::size_t max) {
  return s == nullptr ? 0 : ::strnlen(s, max);
}

std::size_t wcslen(const char* s) { return std::strlen(s); }

int lstrlenW(const char* s) { return static_cast<int>(std::strlen(s)); }

int _stricmp(const char* a, const char* b) { return ::strcasecmp(a, b); }

int _strcmpi(const char* a, const char* b) { return ::strcasecmp(a, b); }

int _strnicmp(const char* a, const char* b, std::size_t n) { return ::strncasecmp(a, b, n); }

char* strtok_s(char* s, const char* delimiters, char** state) {
  return ::strtok_r(s, delimiters, state);
}

// Nothing is allocated: the result is the caller's own pointer and lives only as long as that
// text.
const char* SysAllocString(const char* s) { return s; }

int IsCharAlphaNumeric(char c) {
  // The cast matters because isalnum is undefined for negative values other than EOF, which a
  // signed char above 127 would give.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ? 1 : 0;
}

std::string GetUTF8(const std::string& text) { return text; }

std::string GetSystemText(const std::string& text) { return text; }

std::string GetWIDESTRING(const std::string& text) { return text; }

int GetCHAR(const std::string& text, char* buffer, int n) {
  if (buffer == nullptr) {
    return EINVAL;
  }
  if (n < 0 || text.size() > static_cast<std::size_t>(n)) {
    return ERANGE;
  }
  // Zero-filled behind the text; no terminator when the text fills all n bytes.
  std::strncpy(buffer, text.c_str(), static_cast<std::size_t>(n));
  return 0;
}

int GetWIDECHAR(const std::string& text, char* buffer, int n) { return GetCHAR(text, buffer, n); }

void CopyWIDECHAR(char* dest, const char* src, int n) {
  if (dest == nullptr || n <= 0) {
    return;
  }
  // Clearing first leaves an empty string for a null src and keeps the last byte zero.
  std::memset(dest, 0, static_cast<std::size_t>(n));
  if (src != nullptr) {
    std::strncpy(dest, src, static_cast<std::size_t>(n) - 1);
  }
}

int vsprintf_s(char* buffer, std::size_t size, const char* format, va_list arguments) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  // On truncation this is the full length the text needed, so it can be size or more.
  return std::vsnprintf(buffer, size, format, arguments);
}

int sprintf_s(char* buffer, std::size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = vsprintf_s(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

int swprintf_s(char* buffer, std::size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = vsprintf_s(buffer, size, format, arguments);
  va_end(arguments);
  if (buffer != nullptr && size != 0) {
    buffer[size - 1] = '\0';
  }
  return length;
}

int fprintf_s(std::FILE* file, const char* format, ...) {
  if (file == nullptr) {
    return 0;
  }
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vfprintf(file, format, arguments);
  va_end(arguments);
  return length;
}
