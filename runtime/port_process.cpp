#include "runtime/port_functions.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

errno_t fopen_s(std::FILE** file, const char* path, const char* mode) {
  if (file == nullptr) {
    return EINVAL;
  }
  *file = std::fopen(path, mode);
  return *file == nullptr ? errno : 0;
}

std::FILE* _wfopen(const char* path, const char* mode) { return std::fopen(path, mode); }

int _wremove(const char* path) { return std::remove(path); }

int _mkdir(const char* path) { return ::mkdir(path, 0754); }

errno_t _get_errno(int* value) {
  if (value != nullptr) {
    *value = errno;
  }
  return 0;
}

std::uint32_t GetLastError() { return 0; }

std::uint32_t GetCurrentProcessId() { return 0; }

void Sleep(unsigned int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int Beep(unsigned int /*frequency*/, unsigned int /*duration*/) { return 1; }

void ATLASSERT(bool condition) {
  if (!condition) {
    throw "statement not true";
  }
}

namespace qx::port {

std::string ProgramFolderOf(const std::string& programPath) {
  if (programPath.empty()) {
    return std::string();
  }
  // Position 0 is never taken as the separator's place by the search, so a program in
  // the root folder keeps its leading "/".
  std::size_t i = programPath.size() - 1;
  while (i > 0 && programPath[i] != '/' && programPath[i] != '\\') {
    --i;
  }
  return programPath.substr(0, i + 1);
}

}  // namespace qx::port

std::string PortGetProgramPath() {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(::getpid()));
  char target[1024];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) {
    return std::string();
  }
  return qx::port::ProgramFolderOf(std::string(target, static_cast<std::size_t>(length)));
}

std::string PortGetTempPath() { throw std::runtime_error("PortGetTempPath not implemented"); }

namespace {

bool IsFolder(const char* path) {
  struct stat info {};
  return path != nullptr && path[0] != '\0' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string PortGetTempFileName(const std::string& folder, const std::string& prefix,
                                unsigned int /*unique*/) {
  // The folder is chosen as tempnam chooses it, but the file is created at once,
  // exclusively and private to the user, so no other process can take the name first.
  const char* chosen = std::getenv("TMPDIR");
  if (!IsFolder(chosen)) {
    chosen = IsFolder(folder.c_str()) ? folder.c_str() : P_tmpdir;
  }
  if (!IsFolder(chosen)) {
    chosen = "/tmp";
  }
  std::string path = chosen;
  if (path.back() != '/') {
    path += '/';
  }
  path += prefix.substr(0, 5);
  path += "XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    throw std::logic_error("PortGetTempFileName: no temporary file can be made in " +
                           std::string(chosen));
  }
  ::close(fd);
  return path;
}

std::string PortGetTempFullFileName(const std::string& prefix, unsigned int unique) {
  return PortGetTempFileName(std::string(), prefix, unique);
}
