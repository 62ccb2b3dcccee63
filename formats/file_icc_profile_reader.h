#pragma once

// The ICC profile file a writer embeds: opened, sized, read and closed through this
// object. It reports no codes of its own; the writers turn a false open or a short read
// into their own "unable to open icc" codes.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/port_file.h"

namespace QX {

class CFileIccProfileReader {
 public:
  explicit CFileIccProfileReader(const std::string& path) : m_path(path) {}
  virtual ~CFileIccProfileReader() { m_file.Close(); }
  CFileIccProfileReader(const CFileIccProfileReader&) = delete;
  CFileIccProfileReader& operator=(const CFileIccProfileReader&) = delete;

  // Opens the path for binary reading; true on success. Only a regular file opens: a
  // device or a pipe named as a profile would be read without end or block the open.
  virtual bool open();
  // The size of the file named by the path (the open file is not used); -1 when the
  // path cannot be examined.
  virtual std::int64_t size();
  // Reads up to `count` bytes from the current position; the number read.
  virtual unsigned int read(void* buffer, unsigned int count);
  virtual void close();

 private:
  std::string m_path;
  CPortFile m_file;
};

class CImageColorManagement {
 public:
  // Profile names are used as given.
  static std::string GetFullPath(const std::string& name) { return name; }
  // The installed scanner and printer profiles: this platform keeps no register of
  // installed profiles, so both lists are empty and no folder is searched.
  static std::vector<std::string> EnumScannerProfiles() { return {}; }
  static std::vector<std::string> EnumPrinterProfiles() { return {}; }
  // Has no implementation: throws std::runtime_error.
  static std::string GetProfileDescription(const std::string& path);
};

}  // namespace QX
