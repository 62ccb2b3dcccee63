#include "calibration/toolkit/toolkit_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/log_file.h"
#include "runtime/private_path.h"
#include "runtime/whole_file.h"

namespace qx::calibration {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FolderWithSlash(const char* folder) {
  std::string text = folder != nullptr ? folder : "";
  if (!text.empty() && text.back() != '/' && text.back() != '\\') text += '/';
  return text;
}

std::FILE* OpenFileForAppend(const std::string& path) {
  if (path.empty() || !QX::MayWriteFileIn(FolderOf(path).c_str(), path.c_str())) return nullptr;
  return QX::OpenLogFile(path.c_str(), "a");
}

bool ReadWholeFile(const std::string& path, std::string& text, std::size_t limit, bool* tooLarge) {
  text.clear();
  if (tooLarge != nullptr) *tooLarge = false;
  if (path.empty()) return false;
  const std::string folder = FolderOf(path);
  if (QX::IsSharedFolder(folder.c_str()) && !QX::IsPrivateFile(path.c_str())) return false;
  // Non-blocking, so that a pipe placed at the name cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // The size is checked before the first byte is read, and again as the bytes come, as
  // the file may grow while it is read.
  bool large = ok && static_cast<unsigned long long>(info.st_size) > limit;
  char buffer[65536];
  while (ok && !large) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      large = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (large) {
    ok = false;
    if (tooLarge != nullptr) *tooLarge = true;
  }
  if (!ok) text.clear();
  return ok;
}

namespace {

// Whether the private-path rule lets the file be written; a refusal is noted. errno is
// left 0, so a later failure's reason is its own.
bool MayWriteNoted(const std::string& path) {
  errno = 0;
  const bool may = QX::MayWriteFileIn(FolderOf(path).c_str(), path.c_str());
  if (!may) NoteWriteFailure(path, errno);
  errno = 0;
  return may;
}

}  // namespace

bool SaveWholeFile(const std::string& path, std::string_view text) {
  if (path.empty() || !MayWriteNoted(path)) return false;
  const auto failed = [&path] { return NoteWriteFailure(path, errno), false; };
  CWholeFile file;
  if (!file.Create(path, 0644)) return failed();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size()) {
    const int error = errno;
    file.Discard();
    errno = error;
    return failed();
  }
  return file.Commit(false) || failed();
}

std::FILE* OpenDataFileForWriting(const std::string& path, bool append) {
  if (path.empty() || !MayWriteNoted(path)) return nullptr;
  const auto failed = [&path]() -> std::FILE* { return NoteWriteFailure(path, errno), nullptr; };
  const int fd = QX::OpenOwnWritableFile(path.c_str(), append, true);
  if (fd < 0) return failed();
  std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return failed();
  }
  return file;
}

std::FILE* OpenDataFileForReading(const std::string& path) {
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

long long DataFileLength(std::FILE* file) {
  struct stat info {};
  if (file == nullptr || ::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long long>(info.st_size);
}

// ---- Files that could not be written ----

namespace {

// A run notes a handful of files; the bound keeps a run that fails every write of its
// thousands of lines from growing the list.
constexpr std::size_t kMaxWriteFailures = 64;

std::mutex g_writeFailureLock;
std::vector<WriteFailure>& WriteFailures() {
  static auto* const failures = new std::vector<WriteFailure>;
  return *failures;
}

}  // namespace

std::string WriteFailureReason(const std::string& path, int error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return "a symbolic link is at that name, and links are not followed";
    if (!S_ISREG(info.st_mode)) return "a pipe, a device or a folder is at that name, not a file";
    if (info.st_nlink > 1) return "the file has another name too (a hard link), and it is not written through";
    // EINVAL: the open refused the file by the rules above.
    if (info.st_uid != ::geteuid() && (error == 0 || error == EINVAL)) return "the file belongs to another user";
  }
  if (error != 0) return std::strerror(error);
  return "the folder may be written by other users, and the file is not ours";
}

void NoteWriteFailure(const std::string& path, int error) {
  if (path.empty()) return;
  // The reason is taken now: what is at the name may change before the run reports it.
  std::string reason = WriteFailureReason(path, error);
  std::lock_guard<std::mutex> hold(g_writeFailureLock);
  std::vector<WriteFailure>& failures = WriteFailures();
  if (failures.size() >= kMaxWriteFailures) return;
  if (std::any_of(failures.begin(), failures.end(), [&](const WriteFailure& f) { return f.path == path; })) return;
  failures.push_back({path, std::move(reason)});
}

std::vector<WriteFailure> TakeWriteFailures() {
  std::lock_guard<std::mutex> hold(g_writeFailureLock);
  std::vector<WriteFailure> taken;
  taken.swap(WriteFailures());
  return taken;
}

}  // namespace qx::calibration
