// The run's working files are removed with file-system calls on descriptors opened
// without following links: a name planted in the result folder can neither point the
// removal elsewhere nor be read as a command.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "calibration/runner/calib_impl.h"
#include "runtime/private_path.h"

namespace {

// The names in the folder of fd (fd stays open).
std::vector<std::string> Names(int fd) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool IsRegularFile(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// Removes the regular files of the folder (open as fd `folder`, named `path`) whose
// names pass `take`; in a folder others can write to, only files of our own (the
// runtime's rule), never another user's file that happens to carry such a name.
template <typename Take>
void RemoveFiles(int folder, const std::string& path, Take take) {
  for (const std::string& name : Names(folder)) {
    if (!take(name) || !IsRegularFile(folder, name)) continue;
    if (QX::MayRemoveFileIn(path.c_str(), (path + "/" + name).c_str())) ::unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

void RemoveRunWorkingFiles(const std::string& resultFolder) {
  if (resultFolder.empty()) return;
  const int folder = ::open(resultFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  RemoveFiles(folder, resultFolder, [](const std::string& name) { return name.size() > 4 && name.ends_with(".ovk"); });
  // O_NOFOLLOW: a link named "ColorCalibration" is not a folder of the run.
  const int colour = ::openat(folder, "ColorCalibration", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (colour >= 0) {
    // As the run's working names have them: a dot in the name, not at its start.
    RemoveFiles(colour, resultFolder + "/ColorCalibration", [](const std::string& name) {
      return name.front() != '.' && name.find('.') != std::string::npos;
    });
    ::close(colour);
    // Left in place when anything else is still in it.
    ::unlinkat(folder, "ColorCalibration", AT_REMOVEDIR);
  }
  ::close(folder);
}
