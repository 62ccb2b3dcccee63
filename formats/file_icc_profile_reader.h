#pragma once

// The ICC profile file a writer embeds: opened, sized, read and closed through this
// object. It reports no codes of its own; the writers turn a false open or a short read
// into their own "unable to open icc" codes.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/port_file.h"

namespace QX {

// Where a writer takes the bytes of a profile to embed: sized first (the entry's count),
// then opened, read in pieces and closed.
class IIccProfileSource {
 public:
  virtual ~IIccProfileSource() = default;
  virtual bool open() = 0;
  // The profile's size in bytes; -1 when it cannot be told.
  virtual std::int64_t size() = 0;
  virtual unsigned int read(void* buffer, unsigned int count) = 0;
  virtual void close() = 0;
};

class CFileIccProfileReader : public IIccProfileSource {
 public:
  explicit CFileIccProfileReader(const std::string& path) : m_path(path) {}
  ~CFileIccProfileReader() override { m_file.Close(); }
  CFileIccProfileReader(const CFileIccProfileReader&) = delete;
  CFileIccProfileReader& operator=(const CFileIccProfileReader&) = delete;

  // Names another file; an open one is closed.
  void SetPath(const std::string& path) {
    m_file.Close();
    m_path = path;
  }

  // Opens the path for binary reading; true on success. Only a regular file opens: a
  // device or a pipe named as a profile would be read without end or block the open.
  bool open() override;
  // The size of the file named by the path (the open file is not used); -1 when the
  // path cannot be examined.
  std::int64_t size() override;
  // Reads up to `count` bytes from the current position; the number read.
  unsigned int read(void* buffer, unsigned int count) override;
  void close() override;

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
