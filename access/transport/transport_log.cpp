#include "access/transport/transport_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/log_file.h"
#include "runtime/private_path.h"
#include "runtime/wall_clock.h"

int LnxDrvLogLevel = 1;

namespace {

constexpr std::size_t kFolderSize = 240;  // 239 characters and the terminator
constexpr std::size_t kPathSize = 256;

std::mutex g_logMutex;
char g_logFolder[kFolderSize] = "/tmp";
FILE* g_logFile = nullptr;

// Formats "<folder>/<name>"; false when the path does not fit (it would name another file).
bool LogPath(char (&path)[kPathSize], const char* folder, const char* name) {
  const int n = std::snprintf(path, sizeof path, "%s/%s", folder, name);
  return n >= 0 && static_cast<std::size_t>(n) < sizeof path;
}

void LocalTime(std::time_t now, char* text, std::size_t size, const char* format) {
  std::tm local{};
  localtime_r(&now, &local);
  if (std::strftime(text, size, format, &local) == 0) {
    text[0] = '\0';
  }
}

// An empty folder would put the files at the root of the file system.
const char* ChooseFolder(const char* folder) {
  if (folder != nullptr && folder[0] != '\0' && std::strlen(folder) < kFolderSize) {
    std::strcpy(g_logFolder, folder);
  }
  return g_logFolder;
}

}  // namespace

void lnxdrv_open_log(const char* folder) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  const char* dir = ChooseFolder(folder);
  if (g_logFile != nullptr || LnxDrvLogLevel < 0) {
    return;
  }
  char path[kPathSize];
  char oldPath[kPathSize];
  if (!LogPath(path, dir, "lnxdrv.log") || !LogPath(oldPath, dir, "lnxdrv.old.log")) {
    return;
  }
  // In a folder others can write to, only our own files are moved or removed.
  if (QX::MayRemoveFileIn(dir, path) && QX::MayRemoveFileIn(dir, oldPath)) {
    QX::SetAsideAsOld(path, oldPath);
  }
  if (QX::MayWriteFileIn(dir, path)) {
    g_logFile = QX::OpenLogFile(path, "w");
  }
  if (g_logFile == nullptr) {
    std::fprintf(stderr, "\nclnxdrv failed to open log file: %s ", path);
    return;
  }
  char stamp[64];
  LocalTime(QX::WallNow(), stamp, sizeof stamp, "%Y%m%d %T");
  std::fprintf(g_logFile, "\nLNXDRV LOG FILE OPENED %s", stamp);
  std::fflush(g_logFile);
}

void lnxdrv_close_log() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_logFile == nullptr) {
    return;
  }
  char stamp[64];
  LocalTime(QX::WallNow(), stamp, sizeof stamp, "%Y%m%d %T");
  std::fprintf(g_logFile, "\nLNXDRV LOG FILE CLOSED %s\n", stamp);
  std::fclose(g_logFile);
  g_logFile = nullptr;
}

void lnxdrv_remove_log(const char* folder) {
  lnxdrv_close_log();
  std::lock_guard<std::mutex> lock(g_logMutex);
  const char* dir = (folder != nullptr && folder[0] != '\0') ? folder : g_logFolder;
  char path[kPathSize];
  if (LogPath(path, dir, "lnxdrv.log") && QX::MayRemoveFileIn(dir, path)) {
    std::remove(path);  // a missing file is no error
  }
}

void lnxdrv_log(const char* module, const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_logFile == nullptr) {
    return;
  }
  // The line is put together in one buffer and written at once. The time stamp changes
  // once a second, so it is formatted once a second: at the byte traffic's level the
  // log takes a line for every read from the socket.
  static std::time_t stampSecond = -1;
  static char stamp[32] = "";
  const std::time_t now = QX::WallNow();
  if (now != stampSecond) {
    LocalTime(now, stamp, sizeof stamp, "%T");
    stampSecond = now;
  }
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char line[512];
  const int n = std::snprintf(line, sizeof line, "\n%s %s: %s", stamp, module, text);
  if (n < 0) return;
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
  std::fwrite(line, 1, length, g_logFile);
  std::fflush(g_logFile);
}

bool lnxdrv_log_is_open() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_logFile != nullptr;
}
