#pragma once

// The ICC profile a TIFF writer embeds: sized first (the tag's count), then opened, read
// in pieces and closed. The file form reads the file named by SetFilePath through the
// image library's profile file reader.

#include <string>

#include "formats/file_icc_profile_reader.h"

class CIccProfileReader {
 public:
  virtual ~CIccProfileReader() = default;
  // 0 when the profile is open, 1 when it cannot be opened.
  virtual int open() = 0;
  // The profile's size in bytes; 0 when it cannot be told.
  virtual int size() = 0;
  // Up to n bytes into buffer; the number read, 0 at the end.
  virtual unsigned int read(void* buffer, unsigned int n) = 0;
  virtual void close() = 0;
};

class CFileIccProfileReader : public CIccProfileReader {
 public:
  CFileIccProfileReader() : m_file(std::string()) {}

  // The profile file to read; an open one is closed.
  void SetFilePath(const char* pPath) { m_file.SetPath(pPath != nullptr ? pPath : ""); }

  int open() override { return m_file.open() ? 0 : 1; }
  // The file's size from the file system (the file need not be open); 0 when the path
  // cannot be examined or the size does not fit an int.
  int size() override;
  unsigned int read(void* buffer, unsigned int n) override { return m_file.read(buffer, n); }
  void close() override { m_file.close(); }

 private:
  QX::CFileIccProfileReader m_file;
};
