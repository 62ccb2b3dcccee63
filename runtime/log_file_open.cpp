// The library's way of opening a log, in a file of its own with nothing else of the
// library in it: the calibration example compiles it in as well, to open its own host log
// the same way (the shared library does not export it).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/log_file.h"

namespace QX {

int OpenOwnWritableFile(const char* path, bool append, bool ourFileOnly) {
  if (path == nullptr || *path == '\0') return -1;
  // Not blocking, and nothing truncated before it is known to be a file: a pipe placed
  // at the name would otherwise hold the open until someone reads it.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
  const int fd = ::open(path, flags, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  const int status = ::fcntl(fd, F_GETFL);
  // A file with a second name is another file's too: a hard link placed at the name
  // would have the text written into a file elsewhere, as a symbolic link would.
  const bool refused = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1 ||
                       (ourFileOnly && info.st_uid != ::geteuid());
  if (refused || status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
      (!append && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int OpenLogFileDescriptor(const char* path, bool append) { return OpenOwnWritableFile(path, append, false); }

FILE* OpenLogFile(const char* path, const char* mode) {
  if (mode == nullptr) return nullptr;
  const bool append = mode[0] == 'a';
  const int fd = OpenLogFileDescriptor(path, append);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, append ? "a" : "w");
  if (file == nullptr) ::close(fd);
  return file;
}

bool SetAsideAsOld(const char* path, const char* oldPath) {
  if (path == nullptr || oldPath == nullptr) return false;
  std::remove(oldPath);
  return std::rename(path, oldPath) == 0 || errno == ENOENT;
}

}  // namespace QX
