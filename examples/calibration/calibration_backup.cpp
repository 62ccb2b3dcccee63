#include "examples/calibration/calibration_backup.h"

#include <mutex>
#include <string>

#include "access/scan_api.h"

namespace {

// The callbacks run on the run's thread, the set-up and the questions on the host's.
std::mutex g_lock;
int g_handle = -1;
std::string g_file;
bool g_taken = false;
int g_restores = 0;
int g_lastRestore = 0;

// The file's path with its terminating zero is the command's data, in both directions.
unsigned PathLength() { return static_cast<unsigned>(g_file.size() + 1); }
unsigned char* PathData() { return reinterpret_cast<unsigned char*>(g_file.data()); }

}  // namespace

void PrepareCalibrationBackup(int handle, const std::string& file) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_handle = handle;
  g_file = file;
  g_taken = false;
  g_restores = 0;
  g_lastRestore = 0;
}

int BackupCalibrationToFile() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_file.empty()) return SCAN_RESULT_ILLEGAL_HANDLE;
  const int result = scanWriteBuffer(g_handle, PathData(), 1, 0xE6, 0, PathLength());
  g_taken = result == 0;
  return result;
}

int RestoreCalibrationFromFile() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_restores;
  g_lastRestore = g_taken ? scanReadBuffer(g_handle, PathData(), 1, 0xE6, 0, PathLength()) : 0;
  return g_lastRestore;
}

int RestoreCalibrationAfterRun(int runResult) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (runResult == 0 || !g_taken || g_restores != 0) return 0;
  }
  return RestoreCalibrationFromFile();
}

bool CalibrationBackupTaken() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_taken;
}

int CalibrationRestoreCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_restores;
}

int LastCalibrationRestoreResult() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lastRestore;
}
