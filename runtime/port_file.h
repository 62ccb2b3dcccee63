#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

// A file of the platform's buffered input/output, opened by mode number. The stream is
// public: callers position it and read or write whole blocks through it directly.
// Every operation reports failure through its result and throws nothing.
class CPortFile {
 public:
  enum Mode : int {
    eModeRead = 0,          // "r"
    eModeWrite = 1,         // "w": creates or truncates
    eModeAppend = 2,        // "a"
    eModeReadUpdate = 3,    // "r+"
    eModeWriteUpdate = 4,   // "w+": creates or truncates
    eModeAppendUpdate = 5,  // "a+"
  };

  CPortFile() = default;
  ~CPortFile();
  CPortFile(const CPortFile&) = delete;
  CPortFile& operator=(const CPortFile&) = delete;

  // Closes a file still open, then opens path; true when the file is open.
  bool Open(const std::string& path, Mode mode, bool binary);
  // True when nothing was open or the close succeeded.
  bool Close();
  // Whole items read.
  std::size_t Read(void* buffer, std::size_t size, std::size_t count);
  // Writes the text (no line end); non-negative on success, negative on failure or
  // when closed.
  int Puts(const char* text);
  // Characters written, or negative on failure or when closed.
  int VPrintf(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));

  // The mode text for fopen; empty for an unknown mode.
  static const char* GetModeString(Mode mode, bool binary);
  static bool Exists(const std::string& path);
  static bool Remove(const std::string& path);
  // Size in bytes; -1 when the path cannot be examined.
  static std::int64_t Size(const std::string& path);
  static bool Truncate(const std::string& path, long size);
  // Forces the file's data to the storage device; false when it cannot be opened or
  // forcing fails.
  static bool Commit(const std::string& path);

  std::FILE* m_pFile = nullptr;
};

// Opens a file given from outside for reading without ever waiting on it: the open does
// not block, and anything but a regular file at the name (a pipe nobody writes to, a
// device, a folder) is refused; with followLinks false a symbolic link is refused too.
// The descriptor (blocking again, close-on-exec) or -1 with errno.
int OpenRegularFileForReading(const char* path, bool followLinks);

// A process-wide file, closed at load and at exit; the library itself does not use it.
extern CPortFile gPortFile;
