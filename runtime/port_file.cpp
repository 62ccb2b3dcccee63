/*
 * Wraps one stdio stream in an object that closes it on reopening and on destruction, and adds
 * path operations that need no open object. The stream pointer is the only state: null means
 * closed, and reads and writes test it first. A separate function opens a plain descriptor and
 * checks what was opened before handing it out.
 */
#include "runtime/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

CPortFile gPortFile;

int OpenRegularFileForReading(const char* path, bool followLinks) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat info {};
  // Examines the open descriptor, not the path, so the file checked is the file read even if the
  // name changes meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    // Set after the close, which may itself change errno; a successful fstat on a non-regular file
    // sets none.
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The close result is lost here, so a caller who must know that buffered text was written calls
// Close first.
CPortFile::~CPortFile() { Close(); }

const char* CPortFile::GetModeString(Mode mode, bool binary) {
  switch (mode) {
    case eModeRead:
      return binary ? "rb" : "r";
    case eModeWrite:
      return binary ? "wb" : "w";
    case eModeAppend:
      return binary ? "ab" : "a";
    case eModeReadUpdate:
      return binary ? "rb+" : "r+";
    case eModeWriteUpdate:
      return binary ? "w+b" : "w+";
    case eModeAppendUpdate:
      return binary ? "a+b" : "a+";
  }
  // Reached when a number cast to Mode matches no enumerator; Open then skips fopen.
  return "";
}

bool CPortFile::Open(const std::string& path, Mode mode, bool binary) {
  Close();
  const char* modeText = GetModeString(mode, binary);
  if (modeText[0] != '\0') {
    m_pFile = std::fopen(path.c_str(), modeText);
  }
  return m_pFile != nullptr;
}

bool CPortFile::Close() {
  if (m_pFile == nullptr) {
    return true;
  }
  const int rc = std::fclose(m_pFile);
  // Cleared even when fclose fails, because the stream may not be used or closed again.
  m_pFile = nullptr;
  return rc == 0;
}

std::size_t CPortFile::Read(void* buffer, std::size_t size, std::size_t count) {
  return m_pFile != nullptr ? std::fread(buffer, size, count, m_pFile) : 0;
}

int CPortFile::Puts(const char* text) {
  return m_pFile != nullptr && text != nullptr ? std::fputs(text, m_pFile) : EOF;
}

int CPortFile::VPrintf(const char* format, va_list arguments) {
  return m_pFile != nullptr ? std::vfprintf(m_pFile, format, arguments) : -1;
}

bool CPortFile::Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool CPortFile::Remove(const std::string& path) { return std::remove(path.c_str()) == 0; }

std::int64_t CPortFile::Size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

bool CPortFile::Truncate(const std::string& path, long size) {
  return ::truncate(path.c_str(), size) == 0;
}

bool CPortFile::Commit(const std::string& path) {
  // "r+" neither creates nor truncates the file. Text still buffered in another stream is not
  // covered and must be flushed there first.
  std::FILE* file = std::fopen(path.c_str(), "r+");
  if (file == nullptr) {
    return false;
  }
  const bool forced = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
  // Kept apart from the line above so that the stream is closed even when forcing fails.
  const bool closed = std::fclose(file) == 0;
  return forced && closed;
}
