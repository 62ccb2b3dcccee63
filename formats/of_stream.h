#pragma once

// The buffered binary output file of the TIFF writer. Besides write, seek and tell it
// exposes a staging area that the strip encoders fill byte by byte with a plain store
// and a counter (m_pBytes[m_nBytes++]); staged bytes always reach the file before any
// byte passed to write and before any seek or tell. The file is saved whole
// (`CWholeFile`): written beside its path and put in place only by `close` or
// `commit_new`; a stream discarded or destroyed before leaves the path as it was. Every
// operation that reports success returns false on success and true on failure.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/whole_file.h"

namespace QX {

class CofStream {
 public:
  // The file buffer, 256 KiB: large enough to keep writes rare, small enough to stay in
  // the processor's cache between the copy into it and the write out of it.
  static constexpr unsigned int kStreamBufferSize = 262144;
  static constexpr unsigned int kByteBufferSize = 10240;      // the staging area

  CofStream() = default;
  ~CofStream();
  CofStream(const CofStream&) = delete;
  CofStream& operator=(const CofStream&) = delete;

  // Starts a file that replaces `path` once closed (binary), created with `mode` (before
  // the umask). false on success.
  bool open(const char* path, unsigned int mode = 0666);
  bool is_open() const { return m_pFile != nullptr; }
  // Writes the staged bytes; true when the stream has failed. Nothing staged: false.
  bool flush();
  bool write(const char* data, unsigned int length);
  bool seekp(std::int64_t offset);
  // The write position after flushing the staging area; -1 when closed.
  std::int64_t tellp();
  // Cuts the file at `size` bytes when it is longer; true when writing or cutting failed.
  bool cut(std::int64_t size);
  // Writes out the staging area and the file buffer and puts the file in place of the
  // path it was opened for (forced to the disk first with `forceToDisk`); true when any
  // of it failed (the path is then unchanged), so that a full disk is never taken for a
  // complete file. Nothing open: false.
  bool close(bool forceToDisk = false);
  // The same under `path`, only while nothing of that name exists; `taken` tells that the
  // name was taken, and the finished file then waits for another name (discard gives it
  // up). true on failure.
  bool commit_new(const std::string& path, bool forceToDisk, bool& taken);
  // Drops the file under way; the path it was opened for stays as it was.
  void discard();
  // True once a write, seek or flush has failed on the file under way, or its open
  // failed; false again once the file is closed, committed or discarded.
  bool failed() const { return m_bFailed; }

  unsigned char* m_pBytes = nullptr;  // start of the staging area
  unsigned int m_nBytes = 0;          // bytes pending in it

 private:
  bool Install(std::FILE* file);
  void Release();

  CWholeFile m_file;
  std::FILE* m_pFile = nullptr;  // the whole file's stream while it is open
  std::unique_ptr<char[]> m_pStreamBuffer;
  std::unique_ptr<unsigned char[]> m_pByteBuffer;
  bool m_bFailed = false;
};

}  // namespace QX
