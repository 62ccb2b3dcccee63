#include "calibration/toolkit/calibration_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "calibration/toolkit/date_time.h"
#include "calibration/toolkit/toolkit_files.h"
#include "runtime/private_path.h"

namespace Path {

namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool PathExists(const char* path) {
  struct stat info {};
  return path != nullptr && *path != '\0' && ::stat(path, &info) == 0;
}

bool CreateFolder(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  const std::string full = path;
  // Each folder from the top down; one that is there already is taken as it is.
  for (std::size_t end = full.find('/', 1); ; end = full.find('/', end + 1)) {
    const std::string part = full.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  return IsFolder(full);
}

bool DeleteFolder(const char*) { return false; }

bool CreateFile(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  const std::string name = path;
  if (!QX::MayWriteFileIn(qx::calibration::FolderOf(name).c_str(), path)) return false;
  // Non-blocking, so that a pipe placed at the name cannot hold the open.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

bool StepwiseMoveFolder(const char*, const char*, int) { return false; }

std::int64_t GetUtcTimestamp(const char*) { return 0; }

std::int64_t GetOldestFileUtcTimestamp(const char*, int) { return static_cast<std::int64_t>(CalibrationNow()); }

std::string ReplaceVirtualPath(const char* path) { return path != nullptr ? path : ""; }

std::string SafeNamePart(const std::string& text, std::size_t maxLength) {
  if (text.empty() || text.size() > maxLength) return {};
  for (char c : text) {
    if (!IsNameCharacter(c)) return {};
  }
  return text;
}

}  // namespace Path
