/*
 * Judges folders and files by type, owner and mode bits, and opens or reserves files accordingly.
 * The small predicates feed the two May functions, which ask first whether the folder is shared
 * and look at the file only then. The private checks use lstat, which sees a symbolic link itself,
 * while the shared checks use stat and judge the folder a link leads to.
 */
#include "runtime/private_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace QX {

namespace {

bool OwnedByUsOrRoot(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Either bit is enough: 0775 and 0757 count as writable by others, 0755 does not.
bool WritableByOthers(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

bool IsPrivateFolder(const char* folder) {
  struct stat info {};
  if (folder == nullptr || ::lstat(folder, &info) != 0) {
    return false;
  }
  return S_ISDIR(info.st_mode) && OwnedByUsOrRoot(info) && !WritableByOthers(info);
}

bool IsSharedFolder(const char* folder) {
  struct stat info {};
  if (folder == nullptr || ::stat(folder, &info) != 0) {
    return false;
  }
  return S_ISDIR(info.st_mode) && WritableByOthers(info);
}

bool IsStickySharedFolder(const char* folder) {
  struct stat info {};
  if (folder == nullptr || ::stat(folder, &info) != 0) {
    return false;
  }
  return S_ISDIR(info.st_mode) && WritableByOthers(info) && (info.st_mode & S_ISVTX) != 0;
}

bool IsPrivateFile(const char* path) {
  struct stat info {};
  if (path == nullptr || ::lstat(path, &info) != 0) {
    return false;
  }
  return S_ISREG(info.st_mode) && OwnedByUsOrRoot(info) && !WritableByOthers(info);
}

int OpenPrivateFile(const char* path) {
  if (path == nullptr) {
    return -1;
  }
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) {
    return fd;
  }
  // Non-blocking, so that a pipe placed at the path cannot hold the open; the checks
  // are made on what was opened, so the path cannot be swapped in between.
  fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  // The && order matters: type, owner and link count are settled before fchmod and ftruncate, so a
  // file that fails them is neither changed nor emptied. Non-blocking mode is switched off last,
  // for the caller's reads and writes.
  const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                      info.st_nlink == 1 && ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0 &&
                      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
  if (!usable) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool MayWriteFileIn(const char* folder, const char* path) {
  if (!IsSharedFolder(folder)) {
    return true;
  }
  if (!IsStickySharedFolder(folder)) {
    return false;
  }
  if (IsPrivateFile(path)) {
    return true;
  }
  // The new file stays behind empty, so it holds the name until the caller opens it for writing.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

bool MayRemoveFileIn(const char* folder, const char* path) {
  return !IsSharedFolder(folder) || IsPrivateFile(path);
}

}  // namespace QX
