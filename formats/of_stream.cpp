#include "formats/of_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QX {

CofStream::~CofStream() {
  // Staged bytes are dropped; the file is closed.
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_pFile = nullptr;
  Release();
}

bool CofStream::open(const char* path) {
  if (m_pFile != nullptr) close();
  std::FILE* file = std::fopen(path, "wb");
  return Install(file);
}

bool CofStream::open_exclusive(const char* path, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (m_pFile != nullptr) close();
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (exists != nullptr) *exists = (errno == EEXIST);
    m_bFailed = true;
    return true;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return Install(file);
}

bool CofStream::Install(std::FILE* file) {
  if (file == nullptr) {
    m_bFailed = true;
    return true;
  }
  m_pFile = file;
  m_bFailed = false;
  m_pStreamBuffer = std::make_unique<char[]>(kStreamBufferSize);
  m_pByteBuffer = std::make_unique<unsigned char[]>(kByteBufferSize);
  std::setvbuf(m_pFile, m_pStreamBuffer.get(), _IOFBF, kStreamBufferSize);
  m_pBytes = m_pByteBuffer.get();
  m_nBytes = 0;
  return false;
}

void CofStream::Release() {
  m_pBytes = nullptr;
  m_nBytes = 0;
  m_pByteBuffer.reset();
  m_pStreamBuffer.reset();
}

bool CofStream::flush() {
  if (m_nBytes == 0) return false;
  if (m_pFile == nullptr) {
    m_nBytes = 0;
    return true;
  }
  if (std::fwrite(m_pBytes, 1, m_nBytes, m_pFile) != m_nBytes) m_bFailed = true;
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
  flush();
  if (m_pFile == nullptr) return -1;
  return static_cast<std::int64_t>(::ftello(m_pFile));
}

bool CofStream::close() {
  bool failed = flush();
  if (m_pFile != nullptr) {
    if (std::fflush(m_pFile) != 0) failed = true;
    if (std::fclose(m_pFile) != 0) failed = true;
    m_pFile = nullptr;
  }
  Release();
  return failed;
}

}  // namespace QX
