#pragma once

// Select: prepares the image library's settings, installs the session's host callbacks
// into the access library, initialises the scanner front end (which refreshes the scanner
// list) and selects the first scanner; then reads the selected scanner's information into
// the session's cache. Both run on the caller's thread inside the API lock.

#include <functional>

#include "access/scan_api.h"
#include "runtime/global_vars.h"
#include "sdk/qx_sdk.h"

namespace QxSdkImplementation {

class Setup;

// Hands the session's callback record to the access library.
using CallbackInstaller = std::function<int(tCallbacks)>;

class SelectOperation {
 public:
  SelectOperation(QxSdk::SelectOptions const& options, Setup* setup, CallbackInstaller install = setCallBacks);
  ~SelectOperation() {}
  // 0 or a composite code.
  int Run();
  static int Run(QxSdk::SelectOptions const& options, Setup* setup, CallbackInstaller install = setCallBacks);

 private:
  QxSdk::SelectOptions m_Options;
  Setup* m_pSetup;
  CallbackInstaller m_Install;
};

class GetScannerInfoOperation {
 public:
  explicit GetScannerInfoOperation(Setup* setup) : m_pSetup(setup) {}
  ~GetScannerInfoOperation() {}
  int Run();
  static int Run(Setup* setup);

 private:
  Setup* m_pSetup;
};

// The image library's log callbacks: one line each into the session log, when a session
// is open.
void GlobalLogCallbackA(QX::CGlobalVars::LogLevel level, const char* format, ...);
void GlobalLogCallbackW(QX::CGlobalVars::LogLevel level, const wchar_t* format, ...);
QxSdk::LogLevel ConvertLogLevel(QX::CGlobalVars::LogLevel level);

// "No scanner found." of the task engine (library 61, code 4016).
int NoScannerInListCode();

}  // namespace QxSdkImplementation
