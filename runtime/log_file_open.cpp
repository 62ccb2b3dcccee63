// The library's way of opening a log, in a file of its own with nothing else of the
// library in it: the calibration example compiles it in as well, to open its own host log
// the same way (the shared library does not export it).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/log_file.h"

namespace QX {

int OpenLogFileDescriptor(const char* path, bool append) {
  if (path == nullptr || *path == '\0') return -1;
  // Not blocking, and nothing truncated before it is known to be a file: a pipe placed
  // at the name would otherwise hold the open until someone reads it.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
  const int fd = ::open(path, flags, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  const int status = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status < 0 ||
      ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (!append && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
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

}  // namespace QX
