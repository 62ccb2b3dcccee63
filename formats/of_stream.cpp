/*
 * Gathers output in two layers: callers store bytes in a staging area, which `flush` hands to a
 * stdio stream with its own large buffer. Writing, seeking, telling and cutting flush first, so
 * file order follows call order. A failure sticks until the stream is reset, and both ways of
 * finishing check it.
 */
#include "formats/of_stream.h"

namespace QX {

CofStream::~CofStream() { discard(); }

bool CofStream::open(const char* path, unsigned int mode) {
  discard();
  if (path == nullptr || !m_file.Create(path, mode)) {
    m_bFailed = true;
    return true;
  }
  return Install(m_file.Stream());
}

bool CofStream::Install(std::FILE* file) {
  m_pFile = file;
  m_bFailed = false;
  // Not zeroed: every byte is written before it is read.
  m_pStreamBuffer = std::make_unique_for_overwrite<char[]>(kStreamBufferSize);
  m_pByteBuffer = std::make_unique_for_overwrite<unsigned char[]>(kByteBufferSize);
  // Must come before any other operation on the stream, which keeps using this memory until it is
  // closed.
  std::setvbuf(m_pFile, m_pStreamBuffer.get(), _IOFBF, kStreamBufferSize);
  m_pBytes = m_pByteBuffer.get();
  m_nBytes = 0;
  return false;
}

void CofStream::Release() {
  m_pFile = nullptr;
  m_bFailed = false;
  m_pBytes = nullptr;
  m_nBytes = 0;
  m_pByteBuffer.reset();
  // Freed only after `m_file` has committed or discarded, since stdio may still write out of this
  // buffer until then.
  m_pStreamBuffer.reset();
}

bool CofStream::flush() {
  // Also false after an earlier failure, so finishing code must test `m_bFailed` as well.
  if (m_nBytes == 0) return false;
  if (m_pFile == nullptr) {
    m_nBytes = 0;
    return true;
  }
  if (std::fwrite(m_pBytes, 1, m_nBytes, m_pFile) != m_nBytes) m_bFailed = true;
  // Bytes of a failed write are dropped, not retried.
  m_nBytes = 0;
  return m_bFailed;
}

bool CofStream::write(const char* data, unsigned int length) {
  if (flush() || m_pFile == nullptr) return true;
  if (length != 0 && std::fwrite(data, 1, length, m_pFile) != length) m_bFailed = true;
  return m_bFailed;
}

bool CofStream::seekp(std::int64_t offset) {
  if (flush() || m_pFile == nullptr) return true;
  if (::fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) m_bFailed = true;
  return m_bFailed;
}

std::int64_t CofStream::tellp() {
  // With 100 bytes written and 20 staged, the result is 120.
  flush();
  if (m_pFile == nullptr) return -1;
  return static_cast<std::int64_t>(::ftello(m_pFile));
}

bool CofStream::cut(std::int64_t size) {
  if (flush() || m_pFile == nullptr || !m_file.CutTo(size)) m_bFailed = true;
  return m_bFailed;
}

bool CofStream::close(bool forceToDisk) {
  if (m_pFile == nullptr && !m_file.IsOpen()) return false;
  // A stream that failed once holds a damaged file: it is never put in place.
  const bool failed = flush() || m_bFailed || !m_file.Commit(forceToDisk);
  if (failed) m_file.Discard();
  Release();
  return failed;
}

bool CofStream::commit_new(const std::string& path, bool forceToDisk, bool& taken) {
  taken = false;
  if (flush() || m_bFailed) {
    discard();
    return true;
  }
  const bool failed = !m_file.CommitNew(path, forceToDisk, taken);
  Release();
  return failed;
}

void CofStream::discard() {
  m_file.Discard();
  Release();
}

}  // namespace QX
