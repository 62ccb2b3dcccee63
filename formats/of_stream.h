#pragma once

// The buffered binary output file of the TIFF writer. Besides write, seek and tell it
// exposes a staging area that the strip encoders fill byte by byte with a plain store
// and a counter (m_pBytes[m_nBytes++]); staged bytes always reach the file before any
// byte passed to write and before any seek or tell. Every operation that reports
// success returns false on success and true on failure.

#include <cstdint>
#include <cstdio>
#include <memory>

namespace QX {

class CofStream {
 public:
  static constexpr unsigned int kStreamBufferSize = 5242880;  // the file buffer, 5 MiB
  static constexpr unsigned int kByteBufferSize = 10240;      // the staging area

  CofStream() = default;
  ~CofStream();
  CofStream(const CofStream&) = delete;
  CofStream& operator=(const CofStream&) = delete;

  // Creates or empties `path` for writing (binary). false on success.
  bool open(const char* path);
  // Creates `path` only when nothing of that name exists (never through a symbolic
  // link); `exists` tells whether it failed because the name was taken. false on success.
  bool open_exclusive(const char* path, bool* exists);
  bool is_open() const { return m_pFile != nullptr; }
  // Writes the staged bytes; true when the stream has failed. Nothing staged: false.
  bool flush();
  bool write(const char* data, unsigned int length);
  bool seekp(std::int64_t offset);
  // The write position after flushing the staging area; -1 when closed.
  std::int64_t tellp();
  // Writes out the staging area and the file buffer and closes the file; true when
  // any of it failed, so that a full disk is never taken for a complete file.
  bool close();
  // True once a write, seek or flush has failed on this file.
  bool failed() const { return m_bFailed; }

  unsigned char* m_pBytes = nullptr;  // start of the staging area
  unsigned int m_nBytes = 0;          // bytes pending in it

 private:
  bool Install(std::FILE* file);
  void Release();

  std::FILE* m_pFile = nullptr;
  std::unique_ptr<char[]> m_pStreamBuffer;
  std::unique_ptr<unsigned char[]> m_pByteBuffer;
  bool m_bFailed = false;
};

}  // namespace QX
