#include "emulation/calibration_flash_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "access/access_clock.h"
#include "runtime/private_path.h"

namespace qx::emulation {
namespace {

constexpr int kPollMs = 20;

// One open lock file per name in the process: flock belongs to the open file, so every
// holder in the process shares it and the count decides when the file is unlocked.
struct tProcessLock {
  int fd = -1;
  std::thread::id owner;
  int depth = 0;
};

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}
void ForgetInChild();
std::map<std::string, tProcessLock>& Locks() {
  static std::map<std::string, tProcessLock>* locks = [] {
    // A forked child holds nothing: its copies of the lock files would share the
    // parent's locks, so it forgets them and opens its own.
    ::pthread_atfork(nullptr, nullptr, ForgetInChild);
    return new std::map<std::string, tProcessLock>;
  }();
  return *locks;
}
void ForgetInChild() {
  for (auto& [name, lock] : Locks()) {
    if (lock.fd >= 0) ::close(lock.fd);
    lock = tProcessLock{};
  }
}
std::mutex& FolderMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& FolderOverride() {
  static std::string folder;
  return folder;
}

bool NameIsPlain(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The lock file's path; empty when the folder is not private or the name not plain.
std::string LockPath(const std::string& name) {
  const std::string folder = SpecialFlashLockFolder();
  if (folder.empty() || !NameIsPlain(name)) return {};
  return folder + "/" + name + ".lock";
}

// Opens (creating, mode 0600, never through a link) the lock file; -1 when the file is
// not the user's own.
int OpenLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The folder of the fixed name was made by someone else (or others may write to it): a
// private folder of this process's own beside it, made once, stands in. The processes of
// the user then no longer wait for each other, but none is kept from the special flash.
std::string FallbackFolder(const std::string& taken) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> guard(mutex);
  std::string& folder = made[taken];
  if (!folder.empty() && QX::IsPrivateFolder(folder.c_str())) return folder;
  std::string name = taken + "-XXXXXX";
  folder = ::mkdtemp(name.data()) != nullptr && QX::IsPrivateFolder(name.c_str()) ? name : std::string();
  return folder;
}

}  // namespace

std::string SpecialFlashLockFolder() {
  {
    std::lock_guard<std::mutex> guard(FolderMutex());
    if (!FolderOverride().empty()) return FolderOverride();
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    if (runtime[0] == '/' && QX::IsPrivateFolder(runtime)) return runtime;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  const std::string folder = base + "/qx_sdk-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  if (QX::IsPrivateFolder(folder.c_str())) return folder;
  return FallbackFolder(folder);
}

void SetSpecialFlashLockFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(FolderMutex());
  FolderOverride() = folder;
}

CSpecialFlashLock::CSpecialFlashLock(const char* name, int timeoutMs)
    : m_name(name != nullptr ? name : ""), m_iTimeoutMs(timeoutMs < 0 ? 0 : timeoutMs) {}

CSpecialFlashLock::~CSpecialFlashLock() {
  while (m_iHeld > 0) Unlock();
}

bool CSpecialFlashLock::Lock() {
  QX::IClock& clock = AccessClock();
  const std::int64_t deadline = clock.NowMs() + m_iTimeoutMs;
  const std::thread::id me = std::this_thread::get_id();
  if (m_path.empty()) m_path = LockPath(m_name);
  if (m_path.empty()) return false;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(Mutex());
      tProcessLock& lock = Locks()[m_path];
      if (lock.depth > 0 && lock.owner == me) {
        ++lock.depth;
        ++m_iHeld;
        return true;
      }
      if (lock.depth == 0) {
        if (lock.fd < 0) lock.fd = OpenLockFile(m_path);
        if (lock.fd < 0) return false;
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
          lock.owner = me;
          lock.depth = 1;
          ++m_iHeld;
          return true;
        }
      }
    }
    const std::int64_t now = clock.NowMs();
    if (now >= deadline) return false;
    clock.SleepMs(std::min<std::int64_t>(kPollMs, deadline - now));
  }
}

void CSpecialFlashLock::Unlock() {
  if (m_iHeld == 0) return;
  std::lock_guard<std::mutex> guard(Mutex());
  tProcessLock& lock = Locks()[m_path];
  --m_iHeld;
  if (lock.depth > 0 && --lock.depth == 0) {
    lock.owner = {};
    ::flock(lock.fd, LOCK_UN);
  }
}

}  // namespace qx::emulation
