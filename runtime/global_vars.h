#pragma once

// The process-wide settings of the image library: the folder of its debug logs, the
// image the demo scanner replays, which scanner families the scanner list offers, and
// the SDK's two log callbacks. The SDK writes them while it sets itself up; the logs,
// the demo scanner and the scanner list read them afterwards, so no lock guards them.

#include <string>

namespace QX {

class CGlobalVars {
 public:
  // Numbered like the SDK's log levels, which the SDK takes over unchanged.
  enum LogLevel : int {
    eLogOff = 0,
    eLogFatal = 1,
    eLogError = 2,
    eLogWarn = 3,
    eLogInfo = 4,
    eLogDebug = 5,
    eLogAll = 6,
  };

  using LogCallbackA = void (*)(LogLevel level, const char* format, ...);
  using LogCallbackW = void (*)(LogLevel level, const wchar_t* format, ...);

  // The process's object, created on first use (safely when several threads ask at
  // once) and destroyed at exit.
  static CGlobalVars& Instance();

  // Stores the folder with a trailing separator: "/" is appended unless the path ends
  // in "/" or "\" (so an empty path becomes "/").
  void SetLogPath(const std::string& path);
  // Stores the demo image; an empty path selects "./demo.vsr".
  void SetDemoImage(const std::string& path);

  std::string m_sLogPath;
  std::string m_sDemoImage;
  // Scanner-family switches: 0 off, 1 or 2 on (the scanner list treats 1 and 2 alike).
  int m_iDemoScanner = 1;
  int m_iOrmandScanner = 0;
  int m_iVelmoraScanner = 0;
  LogCallbackA m_fpLogCallbackA = nullptr;
  LogCallbackW m_fpLogCallbackW = nullptr;

 private:
  CGlobalVars() = default;
};

}  // namespace QX
