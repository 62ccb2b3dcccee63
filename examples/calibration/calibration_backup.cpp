#include "examples/calibration/calibration_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "access/scan_api.h"
#include "calibration/runner/calibration.h"
#include "runtime/whole_file.h"

namespace {

// The callbacks run on the run's thread, the set-up and the questions on the host's.
std::mutex g_lock;
int g_handle = -1;
std::string g_file;
bool g_taken = false;
bool g_kept = false;
int g_restores = 0;
int g_lastRestore = 0;
std::string g_backupFailure;
std::string g_restoreFailure;

constexpr const char* kNotAFile = "a link, a pipe or something else than a file is at that name";

std::string MarkerOf(const std::string& file) { return file + ".unfinished-run"; }

// The file's path with its terminating zero is the command's data, in both directions.
unsigned PathLength() { return static_cast<unsigned>(g_file.size() + 1); }
unsigned char* PathData() { return reinterpret_cast<unsigned char*>(g_file.data()); }

// What is at a name: 0 nothing, 1 a regular file of its own name, -1 anything else (a
// link, a pipe, a device, a folder), which is never written through nor read.
int EntryAt(const std::string& path, off_t* size = nullptr) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : -1;
  if (size != nullptr) *size = info.st_size;
  return S_ISREG(info.st_mode) ? 1 : -1;
}

// The reason a save the flat interface refused could not be written: the system's, when
// the failed write left one that is about the file, else where the library says more.
std::string SaveFailureReason(int savedErrno, int result) {
  switch (savedErrno) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EIO:
    case EACCES:
    case EPERM:
      return std::strerror(savedErrno);
    default:
      return "the library could not save the scanner's calibration there (result " + std::to_string(result) +
             "; its log LOGKestrel.log says more)";
  }
}

// Says, whole, that a run may change the scanner from now on and where its backup is.
bool WriteMarker(std::string& reason) {
  CWholeFile marker;
  errno = 0;
  if (!marker.Create(MarkerOf(g_file), 0600)) {
    reason = errno == EEXIST ? kNotAFile : std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  const std::string text =
      "A calibration run began with the scanner's calibration saved in " + g_file +
      " and has not ended. Until a later run ends, that backup is kept and is what a failed run loads back.\n";
  errno = 0;
  if (std::fputs(text.c_str(), marker.Stream()) < 0 || !marker.Commit(false)) {
    reason = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

// A dump of a scanner that held no data set: each of its five records' sizes is 0.
bool EmptyDump(off_t size) {
  constexpr off_t kEmptyDumpBytes = 5 * 4;
  if (size != kEmptyDumpBytes) return false;
  unsigned char bytes[kEmptyDumpBytes] = {};
  std::FILE* file = std::fopen(g_file.c_str(), "rb");
  if (file == nullptr) return false;
  const bool read = std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes;
  std::fclose(file);
  return read && std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; });
}

// Why the scanner did not take the file back, when the file tells.
std::string RestoreFailureText(int result) {
  off_t size = 0;
  switch (EntryAt(g_file, &size)) {
    case 0: return g_file + " is gone";
    case -1: return g_file + ": " + kNotAFile;
    default: break;
  }
  if (result != SCAN_RESULT_NOT_SUPPORTED) return {};
  std::string text = "the scanner refused to load " + g_file + " (" + std::to_string(size) + " bytes";
  if (EmptyDump(size)) text += ", no data set in it: the scanner held none when it was taken";
  return text + ")";
}

}  // namespace

void PrepareCalibrationBackup(int handle, const std::string& file) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_handle = handle;
  g_file = file;
  g_taken = false;
  g_kept = false;
  g_restores = 0;
  g_lastRestore = 0;
  g_backupFailure.clear();
  g_restoreFailure.clear();
}

bool CalibrationRunUnfinished(const std::string& file) {
  return EntryAt(MarkerOf(file)) != 0 && EntryAt(file) == 1;
}

int BackupCalibrationToFile() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_file.empty()) return SCAN_RESULT_ILLEGAL_HANDLE;
  g_backupFailure.clear();
  if (EntryAt(g_file) < 0) {
    g_backupFailure = g_file + ": " + kNotAFile;
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  // The scanner may still show what a run that never ended cleared; its own backup holds
  // the calibration from before it.
  if (CalibrationRunUnfinished(g_file)) {
    g_taken = g_kept = true;
    return 0;
  }
  errno = 0;
  const int result = scanWriteBuffer(g_handle, PathData(), 1, 0xE6, 0, PathLength());
  const int savedErrno = errno;
  if (result != 0) {
    g_backupFailure = g_file + ": " + SaveFailureReason(savedErrno, result);
    return result;
  }
  std::string reason;
  if (!WriteMarker(reason)) {
    // Without the marker a run killed later would have its half-cleared scanner backed up
    // over this file by the next start: the run does not begin.
    g_backupFailure = MarkerOf(g_file) + ": " + reason;
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  g_taken = true;
  return 0;
}

int RestoreCalibrationFromFile() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_restores;
  g_lastRestore = g_taken ? scanReadBuffer(g_handle, PathData(), 1, 0xE6, 0, PathLength()) : 0;
  g_restoreFailure = g_lastRestore != 0 ? RestoreFailureText(g_lastRestore) : std::string();
  return g_lastRestore;
}

int RestoreCalibrationAfterRun(int runResult) {
  // A run whose tasks all succeeded calibrated the scanner, whatever befell its files.
  const bool calibrated = runResult == 0 || runResult == QX_CALIBRATION_FILES_NOT_WRITTEN;
  bool restore = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    restore = !calibrated && g_taken && g_restores == 0;
  }
  const int restored = restore ? RestoreCalibrationFromFile() : 0;
  std::lock_guard<std::mutex> hold(g_lock);
  // The scanner is settled when it holds this run's calibration or the backup again.
  const bool settled = calibrated || (g_restores != 0 && g_lastRestore == 0);
  if (g_taken && settled) ::unlink(MarkerOf(g_file).c_str());
  return restored;
}

bool CalibrationBackupTaken() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_taken;
}

bool CalibrationBackupKept() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_kept;
}

int CalibrationRestoreCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_restores;
}

int LastCalibrationRestoreResult() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lastRestore;
}

std::string CalibrationBackupFailure() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_backupFailure;
}

std::string CalibrationRestoreFailure() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_restoreFailure;
}
