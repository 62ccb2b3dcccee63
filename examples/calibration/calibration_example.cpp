// The calibration example: shows a host how to drive a whole QxSdk session (library
// information, open, select, scanner information, a normalisation and a stitching
// calibration with progress polling, close). Every call's result is tested; the first
// failing call ends the program with that result as its exit status.
//
//   calibration_example [SCANNER-ID]
//   calibration_example --simulated [--out FOLDER] [--family N]
//
// The simulated form runs the calibration entry points themselves on the library's
// simulated scanner of a family (28 by default), as the QxSdk calls calibrate only the
// second brand's scanners: "Normalization" is the full run and "Stitch" the mechanical
// run. The result file, the calibration log and the kept task files go to FOLDER (by
// default the working folder's "calibration/"); the exit status is the last run's result.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "calibration/runner/calibration.h"
#include "sdk/qx_sdk.h"
#include "access/scan_api.h"

namespace {

// ---- Output: lines are flushed; texts ending in ".." wait for " Done" on their line ----

void Line(const std::string& text = "") { std::cout << text << std::endl; }
void Begin(const char* text) { std::cout << text << std::flush; }

// A failed call: its result on the line, and the program ends with it.
[[noreturn]] void Failed(int result) {
  std::cout << " Error: " << result << std::endl;
  std::exit(result);
}
void Check(int result) {
  if (result != 0) Failed(result);
}

// The user's home folder from the user database entry of the current user id.
bool HomeFolder(std::string& home) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == 0) return false;
  home = entry->pw_dir;
  return true;
}

// One level; an existing folder is fine.
bool MakeFolder(const std::string& folder) { return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST; }

// One character, leading white space skipped; the end of input answers "n".
char Answer() {
  char c = 'n';
  if (!(std::cin >> c)) return 'n';
  return c;
}

bool Ask(const char* question) {
  Line();
  Line("Please load Calibation Sheet into scanner");
  Line();
  Line(question);
  return Answer() == 'y';
}

void Calibrate(std::int32_t type) {
  QxSdk::CalibrateOptions options{};
  options.type = type;
  Check(QxSdk::CalibrateAsync(options));
  Line(" Done");
  Line();
  Begin("GetProgress..");
  int progress = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int result = QxSdk::GetProgress(progress);
    std::cout << ' ' << progress << std::flush;
    Check(result);
    if (progress == 100) {
      Line(" Done");
      return;
    }
  }
}

int Session(const std::string& workingFolder, const char* id) {
  Line();
  Begin("GetLibraryInfo..");
  QxSdk::LibraryInfo info{};
  Check(QxSdk::GetLibraryInfo(info));
  Line(" Done");
  Line("Version : " + std::to_string(info.version));
  Line("Build   : " + std::to_string(info.build));

  QxSdk::OpenOptions open{};
  open.log_level = QxSdk::LogDebug;
  std::strncpy(open.working_dir, workingFolder.c_str(), sizeof open.working_dir - 1);
  Line();
  Begin("Open..");
  Check(QxSdk::Open(open));
  Line(" Done");

  QxSdk::SelectOptions select{};
  std::strncpy(select.id, id, sizeof select.id - 1);
  Line();
  Begin("Select..");
  Check(QxSdk::Select(select));
  Line(" Done");

  QxSdk::ScannerInfo scanner{};
  scanner.scanner_family = -1;
  Line();
  Begin("GetScannerInfo..");
  Check(QxSdk::GetScannerInfo(scanner));
  Line(" Done");
  Line(std::string("Scanner : ") + scanner.name);
  Line(std::string("Firmware: ") + scanner.firmware);
  Line("Model   : " + std::to_string(scanner.scanner_family));

  if (Ask("Normalization scanner?  enter 'y'to continue...")) Calibrate(2);
  if (Ask("Stitch scanner?  enter 'y'to continue...")) Calibrate(1);

  Line();
  Begin("Close..");
  Check(QxSdk::Close());
  Line(" Done");
  return 0;
}

// ---- The simulated form ----

std::mutex g_outputLock;
std::atomic<int> g_result{0};
FILE* g_hostLog = nullptr;

void* StartThread(const char*, int, unsigned int, void (*entry)(void*), void* argument) {
  std::thread(entry, argument).detach();
  return nullptr;
}

void HostLog(int level, const char* format, ...) {
  std::lock_guard<std::mutex> hold(g_outputLock);
  if (g_hostLog == nullptr) return;
  std::fprintf(g_hostLog, "%d ", level);
  va_list args;
  va_start(args, format);
  std::vfprintf(g_hostLog, format, args);
  va_end(args);
  std::fputc('\n', g_hostLog);
  std::fflush(g_hostLog);
}

int Progress(int remainingSeconds) {
  std::lock_guard<std::mutex> hold(g_outputLock);
  std::cout << ' ' << remainingSeconds << std::flush;
  return 0;
}

void Finished(int result) { g_result = result; }

int Simulated(const std::string& outFolder, int family) {
  const std::string log = outFolder + "calibration_host.log";
  g_hostLog = std::fopen(log.c_str(), "w");
  tCallbacks callbacks{};
  callbacks.fpCreateThread = &StartThread;
  callbacks.fpLog = &HostLog;
  callbacks.psTraceFolderPath = outFolder.c_str();
  callbacks.psTmpFolderPath = outFolder.c_str();
  callbacks.bLogging = 1;
  callbacks.bVerbose = 1;  // keeps the task files
  Check(setCallBacks(callbacks));

  Line();
  Begin("simulateOpenLib..");
  Check(simulateOpenLib());
  Line(" Done");
  Line();
  Begin("simulateOpenScanner..");
  int handle = -1;
  Check(simulateOpenScanner(&handle, family));
  Line(" Done");
  char name[256] = {};
  scanGetScannerNameToDisplay(handle, name, sizeof name - 1);
  Line(std::string("Scanner : ") + name + " (simulated)");
  Line("Model   : " + std::to_string(family));

  int result = 0;
  if (Ask("Normalization scanner?  enter 'y'to continue...")) {
    Begin("Calibration..");
    Calibration(handle, &Progress, &Finished, "", callbacks);
    result = g_result;
    Line(" Done");
    Line("Result  : " + std::to_string(result));
  }
  if (Ask("Stitch scanner?  enter 'y'to continue...")) {
    Begin("MechanicalCalibration..");
    MechanicalCalibration(handle, &Progress, &Finished, "", callbacks);
    result = g_result;
    Line(" Done");
    Line("Result  : " + std::to_string(result));
  }
  Line();
  Begin("Close..");
  simulateCloseScanner(handle);
  simulateCloseLib();
  Line(" Done");
  Line("Files   : " + outFolder);
  {
    std::lock_guard<std::mutex> hold(g_outputLock);
    if (g_hostLog != nullptr) std::fclose(g_hostLog);
    g_hostLog = nullptr;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Line(std::string(50, '-'));
  Line("--- QX SDK: Simple Calibration Example");
  Line(std::string(50, '-'));

  bool simulated = false;
  std::string outFolder;
  int family = 28;
  const char* id = "";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--simulated") {
      simulated = true;
    } else if (arg == "--out" && i + 1 < argc) {
      outFolder = argv[++i];
    } else if (arg == "--family" && i + 1 < argc) {
      family = std::atoi(argv[++i]);
    } else if (i == 1) {
      id = argv[i];
    }
  }

  std::string home;
  if (!HomeFolder(home)) {
    Line("The user's home folder cannot be found.");
    return 1;
  }
  const std::string workingFolder = home + "/qx_sdk/";
  Line("working_dir : " + workingFolder);
  if (!MakeFolder(workingFolder)) {
    Line("The working folder cannot be created: " + std::string(std::strerror(errno)));
    return 1;
  }
  if (!simulated) return Session(workingFolder, id);

  if (outFolder.empty()) outFolder = workingFolder + "calibration";
  if (outFolder.back() != '/') outFolder += '/';
  if (!MakeFolder(outFolder)) {
    Line("The result folder cannot be created: " + std::string(std::strerror(errno)));
    return 1;
  }
  return Simulated(outFolder, family);
}
