#include "engine/corvane_ini.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/engine_log.h"
#include "runtime/port_file.h"
#include "runtime/private_path.h"
#include "runtime/port_functions.h"

namespace {

constexpr const char* kIniFileName = "Corvane.ini";
constexpr const char* kDefaultFixedFolder = "/orm";
constexpr const char* kDefaultSharedFolder = "/tmp/ocv";
constexpr const char* kNotInited = "NOT_INITED";
constexpr const char* kNotFound = "NOT_FOUND";
// Room of the callers' folder buffers when they do not say.
constexpr int kDefaultFolderSize = 260;

// The lookup folders and the location decided by the first read. The first read comes
// from the first engine construction or model identification, later reads from any
// engine thread. Plain arrays: constant-initialised, so usable from static initialisers.
std::mutex g_mutex;
char g_szFixedFolder[260] = "/orm";
char g_szSharedFolder[260] = "/tmp/ocv";
char g_szIniFilePath[260] = "NOT_INITED";

// Copies the folder into the caller's buffer when it fits.
bool Deliver(const std::string& found, char* folder, int size) {
  if (found.size() + 1 > static_cast<std::size_t>(size)) {
    return false;
  }
  std::memcpy(folder, found.c_str(), found.size() + 1);
  return true;
}

// A value that does not begin with a number reads as 0, which switches most settings
// off; that is said on standard error and in the engine log, so that a mistyped switch
// does not silently take a stage out of every scan.
void ReportNonNumeric(const char* section, const char* key, const char* text) {
  std::fprintf(stderr, "Corvane.ini: [%s] %s=%s is not a number, read as 0\n", section, key, text);
  ENGINE_LOG(0) << "Corvane.ini: [" << section << "] " << key << "=" << text << " is not a number, read as 0"
                << "\n";
}

int SaturatedDecimal(const char* section, const char* key, const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text) ReportNonNumeric(section, key, text);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

// The settings folder for a file name: the lookup of FindPathOfIniFile over the given
// fixed and shared folders.
bool LookUpFolder(const char* name, const std::string& fixedFolder,
                  const std::string& sharedFolder, char* folder, int room) {
  if (folder == nullptr || room <= 0) {
    return false;
  }
  folder[0] = '\0';
  const std::string file = std::string("/") + (name != nullptr ? name : "");
  if (CPortFile::Exists(fixedFolder + file)) {
    return Deliver(fixedFolder, folder, room);
  }
  if (const char* home = std::getenv("HOME")) {
    const std::string userFolder = std::string(home) + "/qx_sdk";
    if (CPortFile::Exists(userFolder + file) && Deliver(userFolder, folder, room)) {
      return true;
    }
  }
  if (!QX::IsPrivateFolder(sharedFolder.c_str())) {
    return false;
  }
  return Deliver(sharedFolder, folder, room);
}

// The path of "Corvane.ini", or empty when there is none; decided on the first call.
std::string IniFilePath() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (std::strcmp(g_szIniFilePath, kNotInited) == 0) {
    strcpy_s(g_szIniFilePath, sizeof g_szIniFilePath, kNotFound);
    char folder[kDefaultFolderSize];
    if (LookUpFolder(kIniFileName, g_szFixedFolder, g_szSharedFolder, folder, sizeof folder)) {
      const std::string path = std::string(folder) + "/" + kIniFileName;
      // In the shared folder only a file that no other user can have put there counts.
      const bool usable = std::strcmp(g_szSharedFolder, folder) == 0
                              ? QX::IsPrivateFile(path.c_str())
                              : CPortFile::Exists(path);
      if (usable && path.size() < sizeof g_szIniFilePath) {
        strcpy_s(g_szIniFilePath, sizeof g_szIniFilePath, path.c_str());
      }
    }
  }
  if (std::strcmp(g_szIniFilePath, kNotFound) == 0) {
    return {};
  }
  return g_szIniFilePath;
}

}  // namespace

bool FindPathOfIniFile(const char* name, char* folder, int* size) {
  std::string fixedFolder;
  std::string sharedFolder;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fixedFolder = g_szFixedFolder;
    sharedFolder = g_szSharedFolder;
  }
  return LookUpFolder(name, fixedFolder, sharedFolder, folder,
                      size != nullptr ? *size : kDefaultFolderSize);
}

int ReadCorvaneIniFile(const char* section, const char* key, int defaultValue) {
  const std::string path = IniFilePath();
  if (path.empty()) {
    return defaultValue;
  }
  char text[1024];
  if (GetPrivateProfileString(section, key, "", text, sizeof text, path.c_str()) == 0) {
    return defaultValue;
  }
  return SaturatedDecimal(section, key, text);
}

namespace qx::engine {

void SetSettingsFolders(const char* fixedFolder, const char* fallbackFolder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  strcpy_s(g_szFixedFolder, sizeof g_szFixedFolder,
           fixedFolder != nullptr ? fixedFolder : kDefaultFixedFolder);
  strcpy_s(g_szSharedFolder, sizeof g_szSharedFolder,
           fallbackFolder != nullptr ? fallbackFolder : kDefaultSharedFolder);
  strcpy_s(g_szIniFilePath, sizeof g_szIniFilePath, kNotInited);
}

std::string FixedSettingsFolder() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_szFixedFolder;
}

std::string SharedSettingsFolder() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_szSharedFolder;
}

}  // namespace qx::engine
