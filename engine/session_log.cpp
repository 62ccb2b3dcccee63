#include "engine/session_log.h"


#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/corvane_ini.h"
#include "runtime/port_file.h"
#include "runtime/private_path.h"
#include "runtime/port_functions.h"

int g_iNrEngineSessions = 0;
bool g_bEngineLogging = false;
char g_szEngineLogFolder[200] = "/tmp";
tRemoveFileFunction g_fpRemoveFile = nullptr;

namespace {

constexpr const char* kIniFileName = "Corvane.ini";
constexpr const char* kHashLine =
    "#################################################################";  // 65

void LogLine(const char* text) { CLog::GetLog() << text << "\n"; }

// Removes an old session log; in a shared folder only one's own.
void RemoveOldLog(const char* folder, const char* path) {
  if (!QX::MayRemoveFileIn(folder, path)) {
    return;
  }
  if (g_fpRemoveFile != nullptr) {
    g_fpRemoveFile(path);
  } else {
    std::remove(path);  // a missing file is no error
  }
}

void WriteBanner(const char* heading) {
  char time[32] = {};
  char date[32] = {};
  _strtime(time);
  _strdate(date);
  const std::string stamp = std::string(heading) + time + " on " + date;
  LogLine(" ");
  LogLine(kHashLine);
  LogLine(stamp.c_str());
}

// The level from "Corvane.ini": a file in the fixed folder switches logging on by itself;
// one in the user's or the shared folder counts only while the host switched logging on.
// The level is written only when it changes: the engines of other handles read it on
// their threads while this one is made.
void SetLogLevel(int level) {
  if (g_iLogLevel != level) g_iLogLevel = level;
}

void DecideLogLevel() {
  const std::string fixedFile = qx::engine::FixedSettingsFolder() + "/" + kIniFileName;
  if (CPortFile::Exists(fixedFile)) {
    SetLogLevel(ReadCorvaneIniFile("LOGGING", "LOG_LEVEL", 0));
    if (g_iLogLevel > 0) {
      g_bEngineLogging = true;
    }
    return;
  }
  if (!g_bEngineLogging) {
    SetLogLevel(0);
    return;
  }
  bool found = false;
  if (const char* home = std::getenv("HOME")) {
    found = CPortFile::Exists(std::string(home) + "/qx_sdk/" + kIniFileName);
  }
  if (!found) {
    const std::string sharedFolder = qx::engine::SharedSettingsFolder();
    const std::string sharedFile = sharedFolder + "/" + kIniFileName;
    found = QX::IsPrivateFolder(sharedFolder.c_str()) &&
            QX::IsPrivateFile(sharedFile.c_str());
  }
  SetLogLevel(found ? ReadCorvaneIniFile("LOGGING", "LOG_LEVEL", 0) : 0);
}

}  // namespace

void InitEngineLogging() {
  DecideLogLevel();
  if (g_iNrEngineSessions == 0) {
    char path[200];
    // A path cut short would name another file: then there is no log to open or remove.
    const bool whole = sprintf_s(path, sizeof path, "%s/LOGCorvane.log", g_szEngineLogFolder) <
                       static_cast<int>(sizeof path);
    if (g_iLogLevel > 0) {
      if (whole && QX::MayWriteFileIn(g_szEngineLogFolder, path)) {
        CLog::CreateLog(1, path, true);
      }
      WriteBanner("STARTING NEW SESSION (OCV_Init) at ");
      LogLine((std::string("Corvane compile time ") + __TIME__).c_str());
      LogLine(kHashLine);
      LogLine(" ");
      LogLine("  RELEASE version");
    } else if (whole) {
      RemoveOldLog(g_szEngineLogFolder, path);
    }
  }
  ++g_iNrEngineSessions;
}

void ExitEngineLogging() {
  --g_iNrEngineSessions;
  if (g_iNrEngineSessions == 0 && g_iLogLevel > 0) {
    WriteBanner("STOPPING SESSION (OCV_Exit) at ");
    LogLine(kHashLine);
    LogLine(" ");
    CLog::EndLog();
    g_iLogLevel = 0;
  }
}

bool OpenLocalLogFile(CLocalLog* log, const char* fileName) {
  char folder[512];
  int size = sizeof folder;
  if (log == nullptr || !FindPathOfIniFile(kIniFileName, folder, &size)) {
    return false;
  }
  char path[512];
  if (fileName == nullptr ||
      sprintf_s(path, sizeof path, "%s/%s", folder, fileName) >= static_cast<int>(sizeof path)) {
    return false;
  }
  if (g_iLogLevel >= 2) {
    CLog::GetLog() << "OpenLocalLogFile: " << static_cast<const char*>(path) << "\n";
  }
  // A new local log is the user's alone (mode 0600); an existing one is appended to, and
  // a symbolic link at the path is never followed.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  log->Open(path, true);
  return true;
}
