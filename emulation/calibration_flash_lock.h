#pragma once

// The special-flash lock: orders the processes of one user that reach a scanner's special
// flash (and the raw scan files that carry its data sets). It is an advisory lock on a
// file of the user's private folder, so a holder that dies releases it with its process;
// within a process it is re-entrant on the holding thread and other threads wait for it.
// Waits poll on the flat interface's clock (injectable) up to the time-out.

#include <cstdint>
#include <string>

namespace qx::emulation {

class CSpecialFlashLock {
 public:
  // The name is the lock's file name in the folder (letters, digits, '_' and '.').
  explicit CSpecialFlashLock(const char* name, int timeoutMs);
  ~CSpecialFlashLock();
  CSpecialFlashLock(const CSpecialFlashLock&) = delete;
  CSpecialFlashLock& operator=(const CSpecialFlashLock&) = delete;

  // Waits for the lock: false after the time-out, or when the lock file cannot be used.
  bool Lock();
  void Unlock();

 private:
  std::string m_name;
  std::string m_path;  // the lock file, fixed at the first Lock
  int m_iTimeoutMs;
  int m_iHeld = 0;
};

// The folder of the lock files: $XDG_RUNTIME_DIR when it is private, else a folder
// "qx_sdk-<uid>" made (mode 0700) in the temporary folder, used only when private (ours,
// and nobody else may write to it); when it is not, a private folder of the process's own
// beside it. Empty when none can be made. Tests set their own (empty: the default again).
std::string SpecialFlashLockFolder();
void SetSpecialFlashLockFolder(const std::string& folder);

// The lock of the special flash, with its wait limit.
constexpr const char* kSpecialFlashLockName = "Orm_Kestrel_SpecialFlashAccess";

}  // namespace qx::emulation
