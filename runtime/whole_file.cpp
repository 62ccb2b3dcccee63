#include "runtime/whole_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

std::atomic<bool> g_writeInPlace{false};

// Attempts at a fresh temporary name before the creation gives up.
constexpr int kNameAttempts = 100;
// The part of the target's name kept in the temporary's name, which must stay within the
// 255 bytes a folder entry may have.
constexpr std::size_t kNameStemBytes = 200;

// Eight characters of [0-9a-z] from the kernel's random source (the clock when that
// fails): a name no other process can foresee.
std::string RandomSuffix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(ticks);
      ticks = ticks * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (unsigned char b : bytes) suffix += kDigits[b % 36];
  return suffix;
}

// Renames `from` to `to` only while nothing of that name exists; errno EEXIST when it does.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the exclusive rename: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

bool CWholeFile::Create(const std::string& path, unsigned int mode) {
  Discard();
  if (path.empty() || path.back() == '/') return false;
  // Only a file (or a link, which is replaced itself) may be replaced: a device, a pipe
  // or a folder at the path would be swapped for a plain file by the rename.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    errno = EEXIST;
    return false;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (g_writeInPlace.load(std::memory_order_relaxed)) return CreateInPlace(path);
  std::string stem = folder;
  stem += '.';
  stem.append(name, 0, kNameStemBytes);
  stem += '.';
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temporary = stem + RandomSuffix();
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode & 0777));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    m_file.m_pFile = ::fdopen(fd, "w+b");
    if (m_file.m_pFile == nullptr) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    m_path = path;
    m_temporary = temporary;
    m_complete = false;
    return true;
  }
  return false;
}

void CWholeFile::SetWriteInPlaceForMeasurement(bool inPlace) {
  g_writeInPlace.store(inPlace, std::memory_order_relaxed);
}

bool CWholeFile::CreateInPlace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  m_file.m_pFile = ::fdopen(fd, "w+b");
  if (m_file.m_pFile == nullptr) {
    ::close(fd);
    return false;
  }
  m_path = path;
  m_temporary = path;
  m_complete = false;
  m_inPlace = true;
  return true;
}

bool CWholeFile::CutTo(std::int64_t size) {
  std::FILE* file = m_file.m_pFile;
  if (file == nullptr || std::fflush(file) != 0) return false;
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0) return false;
  if (info.st_size <= size) return true;
  return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
}

bool CWholeFile::Complete(bool forceToDisk) {
  if (m_complete) return true;
  if (m_file.m_pFile == nullptr) return false;
  const bool written =
      std::fflush(m_file.m_pFile) == 0 && (!forceToDisk || ::fsync(::fileno(m_file.m_pFile)) == 0);
  const bool closed = m_file.Close();
  m_complete = written && closed;
  return m_complete;
}

bool CWholeFile::Commit(bool forceToDisk) {
  if (m_temporary.empty()) return false;
  const bool done =
      Complete(forceToDisk) && (m_inPlace || std::rename(m_temporary.c_str(), m_path.c_str()) == 0);
  if (!done) Discard();
  m_temporary.clear();
  m_complete = false;
  return done;
}

bool CWholeFile::CommitNew(const std::string& path, bool forceToDisk, bool& taken) {
  taken = false;
  if (m_temporary.empty()) return false;
  if (m_inPlace && path == m_path) return Commit(forceToDisk);
  if (Complete(forceToDisk) && RenameNoReplace(m_temporary, path)) {
    m_path = path;
    m_temporary.clear();
    m_complete = false;
    return true;
  }
  if (m_complete && errno == EEXIST) {
    taken = true;
    return false;
  }
  Discard();
  return false;
}

void CWholeFile::Discard() {
  m_file.Close();
  if (!m_temporary.empty() && !m_inPlace) ::unlink(m_temporary.c_str());
  m_temporary.clear();
  m_complete = false;
  m_inPlace = false;
}
