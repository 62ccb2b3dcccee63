#include "runtime/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace QX {

int OpenLogFileDescriptor(const char* path, bool append) {
  if (path == nullptr || *path == '\0') return -1;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  return ::open(path, flags, 0644);
}

FILE* OpenLogFile(const char* path, const char* mode) {
  if (mode == nullptr) return nullptr;
  const bool append = mode[0] == 'a';
  const int fd = OpenLogFileDescriptor(path, append);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, append ? "a" : "w");
  if (file == nullptr) ::close(fd);
  return file;
}

CLogStream::CLogStream() : std::ostream(nullptr) {}

CLogStream::~CLogStream() { close(); }

void CLogStream::open(const char* path, bool append) {
  if (m_buffer) {
    setstate(std::ios_base::failbit);
    return;
  }
  const int fd = OpenLogFileDescriptor(path, append);
  if (fd < 0) {
    setstate(std::ios_base::failbit);
    return;
  }
  m_buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios_base::out | (append ? std::ios_base::app : std::ios_base::trunc));
  rdbuf(m_buffer.get());
  clear();
}

void CLogStream::close() {
  if (!m_buffer) return;
  // rdbuf(nullptr) would set badbit; detach only after the buffer is flushed and closed.
  const bool closed = m_buffer->close() != nullptr;
  const std::ios_base::iostate state = rdstate();
  rdbuf(nullptr);
  m_buffer.reset();
  clear(state);
  if (!closed) setstate(std::ios_base::failbit);
}

}  // namespace QX
