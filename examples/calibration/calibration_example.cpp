// The calibration example: shows a host how to drive a whole QxSdk session (library
// information, open, select, scanner information, a normalisation and a stitching
// calibration with progress polling, close). Every call's result is tested; the first
// failing call ends the program with that result as its exit status.
//
//   calibration_example [SCANNER-ID]
//   calibration_example --address IP[:PORT] [--out FOLDER]
//   calibration_example --simulated [--family N] [--out FOLDER]
//
// The other two forms run the calibration entry points themselves, as the QxSdk calls
// calibrate only the second brand's scanners: "Normalization" is the full run and
// "Stitch" the mechanical run. --address opens the network scanner at that address
// through the flat interface, as a host does; --simulated opens the library's simulated
// scanner of a family (28 by default). The result file, the calibration logs and the
// kept task files go to FOLDER (by default the working folder's "calibration/"); the exit
// status is 0 when every run asked for succeeded, else the last failed run's result (its
// low byte, 1 where that is 0, 125 where it is above). Each run first saves the scanner's
// stored calibration (its special flash) into FOLDER's "calibration_backup.bin", and a run
// whose calibration did not complete has it loaded back, so the scanner keeps the
// calibration it had. A run that never ended (the program killed) leaves a marker beside
// the backup: the next start says so, keeps that backup and loads it back if it fails. An
// earlier start's result file is kept apart as "pelvaneresult.old.log": what a start
// shows is its own runs' alone.
//
// SIGINT and SIGTERM cancel a run going on and wait for its end (the scanner is
// recovered and the result file completed); the program then exits with 128 + the signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calibration/runner/calibration.h"
#include "sdk/qx_sdk.h"
#include "access/scan_api.h"
#include "runtime/log_file.h"
#include "examples/calibration/calibration_backup.h"

namespace {

// ---- Output: lines are flushed; texts ending in ".." wait for " Done" on their line ----

// Lines come from the main thread, the countdown thread and the signal thread.
std::mutex g_outputLock;

void Line(const std::string& text = "") {
  std::lock_guard<std::mutex> hold(g_outputLock);
  std::cout << text << std::endl;
}
void Begin(const char* text) {
  std::lock_guard<std::mutex> hold(g_outputLock);
  std::cout << text << std::flush;
}

// A failed call: its result on the line, and the program ends with it. A QxSdk result
// (1-15) is the exit status; any other (a flat-interface code, negative) ends with 1, as
// its low byte would read to a shell as a signal.
[[noreturn]] void Failed(int result) {
  Line(" Error: " + std::to_string(result));
  std::exit(result >= 1 && result <= 125 ? result : 1);
}
void Check(int result) {
  if (result != 0) Failed(result);
}

// A flat-interface call that failed: its code and the library's text for it. Its
// negative codes make no exit status of their own, so the program ends with 1.
std::string FlatResultText(int result) {
  char text[256] = {};
  scanGetErrorMessage(result, text, sizeof text);
  return std::to_string(result) + (text[0] != '\0' ? std::string(" (") + text + ")" : "");
}
[[noreturn]] void FailedFlat(int result) {
  Line(" Error: " + FlatResultText(result));
  std::exit(1);
}
void CheckFlat(int result) {
  if (result != 0) FailedFlat(result);
}

void Refuse(const std::string& text) { std::cerr << "calibration_example: " << text << std::endl; }

// ---- Signals: a thread of their own takes them, so a run going on can be cancelled ----

std::atomic<int> g_stopSignal{0};
const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }
// Set while a run or a QxSdk calibration is going on; guarded by g_runLock with the
// signal thread's decision, so a signal never meets half a start.
std::mutex g_runLock;
bool g_running = false;
bool g_entryPointRun = false;

void StopSignalThread(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    const bool first = g_stopSignal.exchange(signal) == 0;
    std::lock_guard<std::mutex> hold(g_runLock);
    if (!g_running) {
      // Nothing is going on (a prompt, an open): there is nothing to cancel or recover.
      Line();
      Line(std::string("Stopped by ") + SignalName(signal) + "; no run was going on.");
      std::_Exit(128 + signal);
    }
    if (g_entryPointRun) CancelZorvik();
    Line();
    Line(first ? std::string("Cancelling the run (") + SignalName(signal) +
                     "); waiting for the scanner to be recovered and the run to end..."
               : "Still waiting for the run to end; it recovers the scanner first.");
  }
}

// Every thread started later (the library's too) inherits the blocked signals, so only
// the signal thread takes them.
void CatchStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(StopSignalThread, signals).detach();
}

void SetRunning(bool running, bool entryPoint) {
  std::lock_guard<std::mutex> hold(g_runLock);
  g_running = running;
  g_entryPointRun = entryPoint;
}

int StopStatus() { return 128 + g_stopSignal.load(); }

// ---- Folders and answers ----

// The user's home folder from the user database entry of the current user id.
bool HomeFolder(std::string& home) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == 0) return false;
  home = entry->pw_dir;
  return true;
}

// One level; an existing folder is fine.
bool MakeFolder(const std::string& folder) { return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST; }

// The result folder must exist and take files before any scanner is opened: a run that
// cannot write its result file would otherwise fail only after minutes.
bool WritableFolder(const std::string& folder, std::string& reason) {
  if (!MakeFolder(folder)) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    reason = "it is not a folder";
    return false;
  }
  std::string probe = folder + ".calibration_example_XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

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

// ---- The QxSdk session ----

// Ends after a stop signal: the calibration was cancelled and has ended.
[[noreturn]] void StoppedSession() {
  Line(" cancelled");
  Line();
  Begin("Close..");
  QxSdk::Close();
  Line(" Done");
  std::exit(StopStatus());
}

void Calibrate(std::int32_t type) {
  QxSdk::CalibrateOptions options{};
  options.type = type;
  SetRunning(true, false);
  Check(QxSdk::CalibrateAsync(options));
  Line(" Done");
  Line();
  Begin("GetProgress..");
  int progress = 0;
  bool cancelled = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (g_stopSignal.load() != 0 && !cancelled) {
      QxSdk::Cancel();
      cancelled = true;
    }
    const int result = QxSdk::GetProgress(progress);
    {
      std::lock_guard<std::mutex> hold(g_outputLock);
      std::cout << ' ' << progress << std::flush;
    }
    if (cancelled && result != 0) StoppedSession();
    Check(result);
    if (progress == 100) {
      SetRunning(false, false);
      if (cancelled) StoppedSession();
      Line(" Done");
      return;
    }
  }
}

int Session(const std::string& workingFolder, const std::string& id) {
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
  std::strncpy(select.id, id.c_str(), sizeof select.id - 1);
  Line();
  Begin("Select..");
  if (const QxSdk::Result result = QxSdk::Select(select); result == QxSdk::NoScanner) {
    Line(" Error: " + std::to_string(result));
    Refuse(id.empty() ? "no scanner is attached; give a scanner's network address as SCANNER-ID, or see --help"
                      : "no scanner answers as \"" + id.substr(0, sizeof select.id - 1) +
                            "\"; check the id, or see --help");
    return result;
  } else {
    Check(result);
  }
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

// ---- The entry-point forms: the runs themselves on a network or simulated scanner ----

// The runs' result file in the result folder, and the name the previous start's is kept
// under.
constexpr const char* kResultFile = "pelvaneresult.log";
constexpr const char* kOldResultFile = "pelvaneresult.old.log";

std::atomic<int> g_result{0};
FILE* g_hostLog = nullptr;
std::string g_hostLogPath;
// The tasks of the run going on, in the order they started (from its host log lines).
std::vector<std::string> g_tasks;
// The files of the run going on that were not written ("FILE: REASON"): the library's
// "Cannot write" lines and the host log's own failure. All runs' files, for the summary.
std::vector<std::string> g_unwritten;
std::vector<std::string> g_unwrittenPaths;
bool g_hostLogFailed = false;

// Under g_outputLock. The library names each file it could not write at level 3.
void NoteUnwritten(int level, const char* line) {
  constexpr char kCannotWrite[] = "Cannot write ";
  if (level != 3 || std::strncmp(line, kCannotWrite, sizeof kCannotWrite - 1) != 0) return;
  const std::string what = line + sizeof kCannotWrite - 1;
  g_unwritten.push_back(what);
  // The path ends where ": " and the reason begin (the reason holds no path).
  g_unwrittenPaths.push_back(what.substr(0, what.rfind(": ")));
}

// Under g_outputLock: a line the host log did not take makes it incomplete, once said.
void WriteHostLogLine(int level, const char* line) {
  if (g_hostLog == nullptr || g_hostLogFailed) return;
  errno = 0;
  if (std::fprintf(g_hostLog, "%d %s\n", level, line) < 0 || std::fflush(g_hostLog) != 0) {
    g_hostLogFailed = true;
    g_unwritten.push_back(g_hostLogPath + ": " + std::strerror(errno != 0 ? errno : EIO));
    g_unwrittenPaths.push_back(g_hostLogPath);
  }
}

// The end of a run: its completion call, then the end of its thread (whose objects
// still talk to the scanner as they go).
std::mutex g_runEndLock;
std::condition_variable g_runEndWake;
bool g_runFinished = false;
int g_runThreads = 0;  // started and not yet ended

bool RunThread(const char* name) {
  return name != nullptr && (std::strcmp(name, "Calibration") == 0 || std::strcmp(name, "MechanicalCalibration") == 0);
}

void* StartThread(const char* name, int, unsigned int, void (*entry)(void*), void* argument) {
  if (!RunThread(name)) {
    std::thread(entry, argument).detach();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(g_runEndLock);
    ++g_runThreads;
  }
  std::thread([entry, argument] {
    entry(argument);
    std::lock_guard<std::mutex> hold(g_runEndLock);
    --g_runThreads;
    g_runEndWake.notify_all();
  }).detach();
  return nullptr;
}

void HostLog(int level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(g_outputLock);
  // "NAME expected Ns remain Ms" starts a task.
  if (const char* at = std::strstr(line, " expected "); level == 1 && at != nullptr) {
    g_tasks.emplace_back(line, static_cast<std::size_t>(at - line));
  }
  NoteUnwritten(level, line);
  WriteHostLogLine(level, line);
}

int Progress(int remainingSeconds) {
  // A cancel made while the run was still starting is dropped by it: ask again.
  if (g_stopSignal.load() != 0) CancelZorvik();
  std::lock_guard<std::mutex> hold(g_outputLock);
  std::cout << ' ' << remainingSeconds << std::flush;
  return 0;
}

void Finished(int result) {
  g_result = result;
  std::lock_guard<std::mutex> hold(g_runEndLock);
  g_runFinished = true;
  g_runEndWake.notify_all();
}

// The code in hex with its text: the library's table for the flat interface's codes,
// else the text the run wrote beside it into the result file.
std::string ResultText(int result, const std::string& written = "") {
  if (result == 0) return "0 (success)";
  if (result == 1111) return "1111 (cancelled)";
  // A task that saw the cancel, or failed after it: its section may hold its own code.
  if (result == QX_CALIBRATION_USER_CANCELLED) return "0x80370078 User cancelled.";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(result));
  char text[512] = {};
  if (scanGetErrorMessageFromOrmResult(result, text, sizeof text, 0) == 0 && text[0] != '\0') {
    return std::string(hex) + " " + text;
  }
  return written.empty() ? hex : std::string(hex) + " " + written;
}

// The sections of an INI file with their keys. A result file holds kilobytes: a file
// past a bound far above that is not read.
using Keys = std::map<std::string, std::string>;
using Sections = std::map<std::string, Keys>;
Sections ReadSections(const std::string& path) {
  constexpr off_t kMaxBytes = 16 << 20;
  constexpr int kMaxLines = 100000;
  Sections sections;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxBytes) return sections;
  std::ifstream in(path);
  std::string line, section;
  for (int n = 0; n < kMaxLines && std::getline(in, line); ++n) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || section.empty()) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::size_t value = equals + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    sections[section][key] = line.substr(value);
  }
  return sections;
}

std::string Value(const Keys& keys, const std::string& key) {
  const auto found = keys.find(key);
  return found == keys.end() ? std::string() : found->second;
}

// What a task measured, in plain words: per task the result keys that hold its values,
// summed up as their range over cameras, colours and resolutions.
struct Measure {
  const char* task;
  const char* prefix;    // of the key
  const char* contains;  // in the key as well ("" for any)
  const char* words;
  const char* unit;
};
constexpr Measure kMeasures[] = {
    {"InitializeScanner", "Serial", "", "serial", ""},
    {"InitializeScanner", "FirmwareRelease", "", "firmware", ""},
    {"ReadBarCode", "IT8", "", "sheet's colour target", ""},
    {"ReadBarCode", "White", "", "sheet white", ""},
    {"ReadBarCode", "Black", "", "sheet black", ""},
    {"CalibrateBasic", "WhitePatchValueLeft_", "", "white", ""},
    {"CalibrateBasic", "BlackPatchValueRight_", "", "black", ""},
    {"CalibrateBasic", "Resolution", "_Gain", "gains", ""},
    {"CalibrateBasic", "Resolution", "_Offset", "offsets", ""},
    {"CalibrateBasic", "Resolution", "_LightCurrent_", "light currents", ""},
    {"OscilloscopeStitchAndAlignment", "Stitching_Cameras_", "", "stitch overlaps", " px"},
    {"OscilloscopeStitchAndAlignment", "Camera_Alignment_Post_", "", "camera alignment", " px"},
    {"OscilloscopeStitchAndAlignment", "HorizontalLineAlignmentVariation_mm", "", "line variation", " mm"},
    // The alignment task's keys begin with the mode's resolution ("1200DPI_...").
    {"CalibrateAlignment", "", "DPI_StitchingCorrection_", "stitch corrections", " px"},
    {"CalibrateAlignment", "", "DPI_AlignmentCorrection_", "alignment corrections", " px"},
    {"CalibrationColor", "CSC_", "_ALE", "colour error (ALE)", ""},
};

// "min-max" of the values (their leading numbers), or the value when they are all one.
std::string Range(const std::vector<std::string>& values) {
  double low = 0, high = 0;
  int numbers = 0;
  for (const std::string& value : values) {
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) return values.size() == 1 ? value : std::string();
    low = numbers == 0 ? v : std::min(low, v);
    high = numbers == 0 ? v : std::max(high, v);
    ++numbers;
  }
  if (numbers == 0) return {};
  char text[64];
  if (low == high) {
    std::snprintf(text, sizeof text, "%g", low);
  } else {
    std::snprintf(text, sizeof text, "%g-%g", low, high);
  }
  return text;
}

std::string Measured(const std::string& task, const Keys& keys) {
  std::string text;
  for (const Measure& m : kMeasures) {
    if (task != m.task) continue;
    std::vector<std::string> values;
    for (const auto& [key, value] : keys) {
      if (key.rfind(m.prefix, 0) == 0 && key.find(m.contains) != std::string::npos && !value.empty()) {
        values.push_back(value);
      }
    }
    const std::string range = Range(values);
    if (range.empty()) continue;
    if (!text.empty()) text += ", ";
    text += std::string(m.words) + " " + range + m.unit;
  }
  if (const std::string cameras = Value(keys, "CameraCount"); !cameras.empty() && !text.empty()) {
    text += " on " + cameras + " cameras";
  }
  return text;
}

// A result key's code: "0", or "0x" and eight hexadecimal digits. False for anything
// else ("???", the mark of a task that has not saved its result).
bool ResultCode(const std::string& value, int& code) {
  if (value.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(value.c_str(), &end, 0);
  if (end == value.c_str() || *end != '\0' || errno != 0 || parsed > 0xFFFFFFFFul) return false;
  code = static_cast<int>(static_cast<std::uint32_t>(parsed));
  return true;
}

// One line per task that ran: its result, and what it measured as far as the result
// file says. A task writes its section when it ends; one without a section succeeded
// when a later task ran, and ended the run otherwise. Returns the text the run wrote for
// its result.
std::string ReportTasks(const std::string& resultFile, int runResult, bool written) {
  // A result file the run could not write may hold an earlier run's values: nothing of it
  // is read, and the tasks' results come from the run's own.
  const Sections sections = written ? ReadSections(resultFile) : Sections();
  const int lastResult = runResult == QX_CALIBRATION_FILES_NOT_WRITTEN ? 0 : runResult;
  std::string runText;
  for (std::size_t i = 0; i < g_tasks.size(); ++i) {
    const std::string& task = g_tasks[i];
    const bool last = i + 1 == g_tasks.size();
    int result = last ? lastResult : 0;
    std::string text;
    auto found = sections.find(task);
    // "???" marks a task that began and never saved its result (it ended early, or its
    // save failed): the section says nothing of this run, and the task did not succeed.
    // The last task's end is the run's result when the run failed.
    bool unfinished = false;
    if (found != sections.end() && !ResultCode(Value(found->second, "OrmResult"), result)) {
      unfinished = Value(found->second, "OrmResult") == "???" && !(last && lastResult != 0);
      found = sections.end();
    }
    if (found != sections.end()) text = Value(found->second, "ErrorMessage");
    if (result == runResult && !text.empty()) runText = text;
    std::string line = "  " + task + ": ";
    if (unfinished) {
      line += "not finished (no result saved)";
    } else {
      line += result == 0 ? "ok" : ResultText(result, text);
    }
    if (found != sections.end() && result == 0) {
      const std::string measured = Measured(task, found->second);
      if (!measured.empty()) line += " - " + measured;
    }
    // A task cut short by the cancel fails with what the cut left: the cancel is the cause.
    if (last && result != 0 && result != runResult && runResult == QX_CALIBRATION_USER_CANCELLED) {
      line += " (after the cancel)";
    }
    Line(line);
  }
  return runText;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Files of the run that were not written: each with the system's reason, and whether the
// scanner itself was calibrated. The run's result then: a run that calibrated but lost
// its record is no success.
int ReportUnwrittenFiles(const std::vector<std::string>& unwritten, int result) {
  if (unwritten.empty()) return result;
  for (const std::string& file : unwritten) Line("Not written: " + file);
  const bool calibrated = result == 0 || result == QX_CALIBRATION_FILES_NOT_WRITTEN;
  Line(calibrated ? "The scanner was calibrated, but the files above were not written: no values are shown."
                  : "The scanner was not calibrated (the result above), and the files above were not written.");
  return result != 0 ? result : QX_CALIBRATION_FILES_NOT_WRITTEN;
}

// ---- The scanner's calibration kept across a run that fails or is cancelled ----

// The scanner's special flash as it was before the run, in the result folder.
constexpr const char* kBackupFile = "calibration_backup.bin";

// A full or a mechanical run on the library's calibration thread with the example's
// backup and restore, waited for to the end of its thread; its result. The run's first
// task saves the scanner's special flash into the result folder; after a failure or a
// cancel the full run loads it back in its own recovery, and where the run did not (the
// mechanical run never does; a full run can fail after its last task) the example loads
// it here, once the run has let go of the scanner.
int RunKeepingCalibration(bool full, int handle, const tCallbacks& callbacks, const std::string& outFolder) {
  PrepareCalibrationBackup(handle, outFolder + kBackupFile);
  {
    std::lock_guard<std::mutex> hold(g_runEndLock);
    g_runFinished = false;
  }
  const int started =
      full ? StartCalibration(handle, &Progress, &Finished, nullptr, &BackupCalibrationToFile,
                              &RestoreCalibrationFromFile, callbacks, 0)
           : StartMechanicalCalibration(handle, &Progress, &Finished, nullptr, &BackupCalibrationToFile,
                                        &RestoreCalibrationFromFile, callbacks);
  // Refused (another run still going on): no completion call comes, and nothing ran.
  if (started == 0) return -1;
  {
    std::unique_lock<std::mutex> hold(g_runEndLock);
    g_runEndWake.wait(hold, [] { return g_runFinished && g_runThreads == 0; });
  }
  const int result = g_result;
  RestoreCalibrationAfterRun(result);
  return result;
}

// What became of the backup after a run whose calibration did not complete.
void ReportCalibrationRestore(int result, const std::string& outFolder) {
  if (result == 0 || !CalibrationBackupTaken() || CalibrationRestoreCount() == 0) return;
  const int restored = LastCalibrationRestoreResult();
  if (restored == 0) {
    Line("Restore : the scanner's calibration from before the run was loaded back from " + outFolder + kBackupFile);
  } else {
    const std::string why = CalibrationRestoreFailure();
    Line("Restore : failed, " + FlatResultText(restored) +
         (!why.empty() ? ": " + why
                       : "; the scanner's calibration from before the run is in " + outFolder + kBackupFile +
                             ", kept for the next run"));
  }
}

// A full run ("Calibration") or a mechanical run; its result.
int Run(const char* name, bool full, int handle, const tCallbacks& callbacks, const std::string& outFolder) {
  {
    std::lock_guard<std::mutex> hold(g_outputLock);
    g_tasks.clear();
    g_unwritten.clear();
  }
  g_result = 0;
  if (CalibrationRunUnfinished(outFolder + kBackupFile)) {
    Line("Backup  : an earlier run on this folder did not end with the scanner settled (it was killed or cut off, "
         "or its restore failed): the scanner's calibration from before it, in " + outFolder + kBackupFile +
         ", is kept, and is loaded back if this run fails");
  }
  // Going on from before its first text: a signal from then on cancels it.
  SetRunning(true, true);
  Begin((std::string(name) + "..").c_str());
  const int result = RunKeepingCalibration(full, handle, callbacks, outFolder);
  SetRunning(false, false);
  Line(" Done");
  std::vector<std::string> unwritten;
  {
    std::lock_guard<std::mutex> hold(g_outputLock);
    unwritten = g_unwritten;
  }
  const std::string text = ReportTasks(outFolder + kResultFile, result, unwritten.empty());
  // A backup that could not be written stopped the run before the scanner was touched.
  if (const std::string failure = CalibrationBackupFailure(); !failure.empty()) unwritten.push_back(failure);
  Line("Result  : " + ResultText(result, text));
  ReportCalibrationRestore(result, outFolder);
  return ReportUnwrittenFiles(unwritten, result);
}

// The exit status: 0 when every run asked for succeeded, else the low byte of the last
// failed run's result (the last run's when it failed), 1 where that byte is 0, so that
// no failure ends with 0, and 125 where it is above: a shell reads 126 and up as a
// program that did not start or as a signal.
constexpr int kHighestRunStatus = 125;
int ExitStatus(int result) {
  if (result == 0) return 0;
  const int low = result & 0xFF;
  return low == 0 ? 1 : std::min(low, kHighestRunStatus);
}

int Calibrate(int handle, const tCallbacks& callbacks, const std::string& outFolder) {
  int status = 0;
  if (Ask("Normalization scanner?  enter 'y'to continue...")) {
    status = ExitStatus(Run("Calibration", true, handle, callbacks, outFolder));
  }
  if (g_stopSignal.load() == 0 && Ask("Stitch scanner?  enter 'y'to continue...")) {
    const int last = ExitStatus(Run("MechanicalCalibration", false, handle, callbacks, outFolder));
    if (last != 0) status = last;
  }
  if (g_stopSignal.load() != 0) {
    Line(std::string("Stopped by ") + SignalName(g_stopSignal.load()) + ": the run was cancelled and has ended.");
  }
  return status;
}

tCallbacks RunCallbacks(const std::string& outFolder) {
  tCallbacks callbacks{};
  callbacks.fpCreateThread = &StartThread;
  callbacks.fpLog = &HostLog;
  callbacks.psTraceFolderPath = outFolder.c_str();
  callbacks.psTmpFolderPath = outFolder.c_str();
  callbacks.bLogging = 1;
  callbacks.bVerbose = 1;  // keeps the task files
  return callbacks;
}

// One example at a time on a result folder: the runs of two would write the same files.
// The lock is the folder's own (nothing is created in it) and lasts as long as the
// process; it is taken before anything in the folder is touched.
bool LockOutFolder(const std::string& outFolder, std::string& reason) {
  const int fd = ::open(outFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    reason = errno == EWOULDBLOCK ? "another calibration_example is using it" : std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock ends with the process
}

// The host log is opened as the library opens its logs: never through a link, a pipe at
// its name refused at once, and cut to empty only once it is known to be a file of its
// own; the folder is locked before.
bool OpenHostLog(const std::string& outFolder, std::string& reason) {
  g_hostLogPath = outFolder + "calibration_host.log";
  errno = 0;
  g_hostLog = QX::OpenLogFile(g_hostLogPath.c_str(), "w");
  if (g_hostLog != nullptr) return true;
  // The library's open answers ELOOP for a link, ENXIO for a pipe nobody reads and
  // EINVAL for anything else that is no file.
  reason = errno == ELOOP || errno == ENXIO || errno == EINVAL
               ? "a link, a pipe or something else than a file is at that name"
               : std::strerror(errno);
  return false;
}

void CloseHostLog() {
  std::lock_guard<std::mutex> hold(g_outputLock);
  if (g_hostLog != nullptr) std::fclose(g_hostLog);
  g_hostLog = nullptr;
}

// A file one of the runs did not write whole is shown as such.
std::string Shown(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_outputLock);
  const bool missed = std::find(g_unwrittenPaths.begin(), g_unwrittenPaths.end(), path) != g_unwrittenPaths.end();
  return missed ? path + " (not written, see above)" : path;
}

void ShowFiles(const std::string& outFolder) {
  Line("Files   : " + outFolder);
  if (FileExists(outFolder + kResultFile)) Line("Result file: " + Shown(outFolder + kResultFile));
  std::string logs;
  for (const char* log : {"pelvane.log", "calibration_host.log", "LOGKestrel.log"}) {
    if (!FileExists(outFolder + log)) continue;
    if (!logs.empty()) logs += ", ";
    logs += Shown(outFolder + log);
  }
  if (!logs.empty()) Line("Logs    : " + logs);
}

// "<product name> (<connection>)"; a connection the library cannot name is left out.
std::string DisplayName(int handle) {
  char name[256] = {};
  scanGetScannerNameToDisplay(handle, name, sizeof name - 1);
  std::string text = name;
  const std::string unknown = " (?)";
  if (text.size() >= unknown.size() && text.compare(text.size() - unknown.size(), unknown.size(), unknown) == 0) {
    text.erase(text.size() - unknown.size());
  }
  return text;
}

int Simulated(const std::string& outFolder, int family) {
  const tCallbacks callbacks = RunCallbacks(outFolder);
  Check(setCallBacks(callbacks));

  Line();
  Begin("simulateOpenLib..");
  CheckFlat(simulateOpenLib());
  Line(" Done");
  Line();
  Begin("simulateOpenScanner..");
  int handle = -1;
  CheckFlat(simulateOpenScanner(&handle, family));
  Line(" Done");
  Line("Scanner : " + DisplayName(handle) + " (simulated)");
  Line("Model   : " + std::to_string(family));

  const int status = Calibrate(handle, callbacks, outFolder);
  Line();
  Begin("Close..");
  simulateCloseScanner(handle);
  simulateCloseLib();
  Line(" Done");
  ShowFiles(outFolder);
  CloseHostLog();
  return g_stopSignal.load() != 0 ? StopStatus() : status;
}

int Network(const std::string& outFolder, const std::string& address, unsigned port) {
  tCallbacks callbacks = RunCallbacks(outFolder);
  callbacks.dwTcpPort = port;
  std::strncpy(callbacks.szScannerAddress, address.c_str(), sizeof callbacks.szScannerAddress - 1);
  Check(setCallBacks(callbacks));

  Line();
  Begin("scanOpenLib..");
  CheckFlat(scanOpenLib());
  Line(" Done");
  Line();
  Begin("scanOpenScanner..");
  int handle = -1;
  int second = 0;
  CheckFlat(scanGetNextScanner(&handle, &second, 1));
  CheckFlat(scanOpenScanner(handle));
  Line(" Done");
  Line("Scanner : " + DisplayName(handle));
  Line("Address : " + address + ":" + std::to_string(port));

  const int status = Calibrate(handle, callbacks, outFolder);
  Line();
  Begin("Close..");
  scanCloseScanner(handle);
  scanCloseLib();
  Line(" Done");
  ShowFiles(outFolder);
  CloseHostLog();
  return g_stopSignal.load() != 0 ? StopStatus() : status;
}

// The result file of an earlier start of the example is kept apart as
// "pelvaneresult.old.log" (the one kept before goes), as the transport keeps its earlier
// log: the runs update the result file in place, so values of another family's or
// another day's run would stand beside this start's and be shown as its own. Both runs of
// one start still share the file. Only a regular file is an earlier result file; what
// else is at the name (a link, a pipe) is left for the run to refuse.
bool SetAsideEarlierResultFile(const std::string& outFolder, std::string& reason) {
  const std::string path = outFolder + kResultFile;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return true;
  if (QX::SetAsideAsOld(path.c_str(), (outFolder + kOldResultFile).c_str())) return true;
  reason = std::strerror(errno);
  return false;
}

// The result folder for this process alone, the earlier start's result file set aside
// and the host log open: 0, else the exit status of the refusal (before the banner, the
// library or a scanner).
int TakeOutFolder(const std::string& outFolder) {
  std::string reason;
  if (!LockOutFolder(outFolder, reason)) {
    Refuse("cannot use the result folder " + outFolder + ": " + reason + "; wait for it or give another --out");
    return 2;
  }
  if (!SetAsideEarlierResultFile(outFolder, reason)) {
    Refuse("cannot keep the earlier result file " + outFolder + kResultFile + " apart as " + kOldResultFile + ": " +
           reason + "; remove it or give another --out");
    return 2;
  }
  if (!OpenHostLog(outFolder, reason)) {
    Refuse("cannot write the host log " + g_hostLogPath + ": " + reason + "; remove it or give another --out");
    return 2;
  }
  return 0;
}

// ---- Arguments ----

void Usage(std::ostream& out) {
  out << "usage: calibration_example [SCANNER-ID]\n"
         "       calibration_example --address IP[:PORT] [--out FOLDER]\n"
         "       calibration_example --simulated [--family N] [--out FOLDER]\n"
         "\n"
         "  SCANNER-ID         a QxSdk session with the scanner (\"USB\" or a network address;\n"
         "                     none: the attached scanner); it calibrates second-brand scanners\n"
         "  --address IP:PORT  the network scanner at IP, commands on PORT (58170 if left out)\n"
         "                     and images on PORT + 1; its full and mechanical runs\n"
         "  --simulated        the library's simulated scanner (it stays in test mode, so its\n"
         "                     runs end in the scanner initialisation)\n"
         "  --family N         the simulated scanner's family: 1-18, 23-30, 33-35, 37, 38\n"
         "  --out FOLDER       result file and logs (default: ~/qx_sdk/calibration/)\n"
         "\n"
         "Each run is asked for (answer y); SIGINT or SIGTERM cancels the run going on.\n"
         "Exit status: 0 when every run asked for succeeded, else the last failed run's result\n"
         "(its low byte; 1 where that is 0, 125 where it is above 125); 2 for bad arguments;\n"
         "128 + the signal after a cancel; a failed QxSdk call's result.\n";
}

// The families simulateOpenScanner takes (scan_api.h).
bool SimulatedFamily(int family) {
  return (family >= 1 && family <= 18) || (family >= 23 && family <= 30) || (family >= 33 && family <= 35) ||
         family == 37 || family == 38;
}

bool ParseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

// IPv4 text, then an optional port; the image connection takes the port after it.
bool ParseAddress(const std::string& text, std::string& address, unsigned& port) {
  const std::size_t colon = text.find(':');
  address = text.substr(0, colon);
  in_addr parsed{};
  if (address.size() > 15 || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  port = SCAN_DEFAULT_TCP_PORT;
  if (colon == std::string::npos) return true;
  long value = 0;
  if (!ParseNumber(text.substr(colon + 1), 1, 65534, value)) return false;
  port = static_cast<unsigned>(value);
  return true;
}

// Whether something accepts a connection at the scanner's command port within a few
// seconds; nothing is sent. The check holds nothing when it returns: a scanner serves one
// host's connection at a time, and one still open (a forwarder between may close its own
// side a moment after ours) would have the open that follows refused as another host's.
// So the connection is half-closed and its end awaited from the far side, for at most a
// few seconds more.
bool Answers(const std::string& address, unsigned port, std::string& reason) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      const int ready = ::poll(&wait, 1, 5000);
      socklen_t size = sizeof error;
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
    }
  }
  if (error == 0 && ::shutdown(fd, SHUT_WR) == 0) {
    // Anything the far side sends meanwhile is read and dropped, in at most 32 looks.
    char sink[256];
    for (int look = 0; look < 32; ++look) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 3000) <= 0) break;
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  ::close(fd);
  if (error != 0) reason = std::strerror(error);
  return error == 0;
}

struct Arguments {
  enum Form { kSession, kAddress, kSimulated } form = kSession;
  std::string id;
  std::string out;
  bool outGiven = false;
  int family = 28;
  bool familyGiven = false;
  std::string address;
  unsigned port = SCAN_DEFAULT_TCP_PORT;
};

// 0: go on; -1: the usage was asked for; else the exit status of a refusal.
int ParseArguments(int argc, char** argv, Arguments& args) {
  bool idGiven = false;
  bool simulated = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesValue = arg == "--out" || arg == "--family" || arg == "--address";
    if (takesValue && i + 1 >= argc) {
      Refuse(arg + " needs a value; see calibration_example --help");
      return 2;
    }
    if (arg == "--help" || arg == "-h") {
      return -1;
    } else if (arg == "--simulated") {
      simulated = true;
    } else if (arg == "--address") {
      args.form = Arguments::kAddress;
      const std::string value = argv[++i];
      if (!ParseAddress(value, args.address, args.port)) {
        Refuse("--address takes an IPv4 address and an optional port up to 65534, such as 127.0.0.1:58170, not \"" +
               value + "\"");
        return 2;
      }
    } else if (arg == "--out") {
      args.out = argv[++i];
      args.outGiven = true;
      if (args.out.empty()) {
        Refuse("--out needs a folder name; leave it out for ~/qx_sdk/calibration/");
        return 2;
      }
    } else if (arg == "--family") {
      const std::string value = argv[++i];
      long family = 0;
      if (!ParseNumber(value, 0, 999999999, family)) {
        Refuse("--family takes a family number such as 28, not \"" + value + "\"");
        return 2;
      }
      if (!SimulatedFamily(static_cast<int>(family))) {
        Refuse("family " + value + " is not simulated; choose one of 1-18, 23-30, 33-35, 37, 38");
        return 2;
      }
      args.family = static_cast<int>(family);
      args.familyGiven = true;
    } else if (!arg.empty() && arg[0] == '-') {
      Refuse("unknown option \"" + arg + "\"; see calibration_example --help");
      return 2;
    } else if (!idGiven) {
      args.id = arg;
      idGiven = true;
    } else {
      Refuse("one scanner id at most, not also \"" + arg + "\"; see calibration_example --help");
      return 2;
    }
  }
  if (simulated) args.form = Arguments::kSimulated;
  if (idGiven && args.form != Arguments::kSession) {
    Refuse("a scanner id goes without --simulated and --address, not \"" + args.id +
           "\"; see calibration_example --help");
    return 2;
  }
  if (args.familyGiven && args.form != Arguments::kSimulated) {
    Refuse("--family goes with --simulated; a network scanner tells its own family");
    return 2;
  }
  if (args.outGiven && args.form == Arguments::kSession) {
    Refuse("--out goes with --address or --simulated; a QxSdk session writes to ~/qx_sdk/");
    return 2;
  }
  if (simulated && !args.address.empty()) {
    Refuse("--simulated and --address exclude each other; see calibration_example --help");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (const int refused = ParseArguments(argc, argv, args); refused != 0) {
    if (refused > 0) return refused;
    Usage(std::cout);
    return 0;
  }

  std::string home;
  const bool needsHome = args.form == Arguments::kSession || args.out.empty();
  if (needsHome && !HomeFolder(home)) {
    Refuse("the user's home folder cannot be found; give --out FOLDER");
    return 1;
  }
  const std::string workingFolder = home + "/qx_sdk/";
  std::string outFolder = args.out;
  if (args.form != Arguments::kSession) {
    if (outFolder.empty()) {
      if (!MakeFolder(workingFolder)) {
        Refuse("the working folder " + workingFolder + " cannot be created: " + std::strerror(errno) +
               "; give --out FOLDER");
        return 1;
      }
      outFolder = workingFolder + "calibration";
    }
    if (outFolder.back() != '/') outFolder += '/';
    std::string reason;
    // A folder made here for a scanner that does not answer is taken away again (it is
    // still empty: the probe file is gone).
    const bool folderExisted = ::access(outFolder.c_str(), F_OK) == 0;
    if (!WritableFolder(outFolder, reason)) {
      Refuse("cannot write the result folder " + outFolder + ": " + reason + "; give --out a folder you can write");
      return 2;
    }
    if (args.form == Arguments::kAddress && !Answers(args.address, args.port, reason)) {
      if (!folderExisted) ::rmdir(outFolder.c_str());
      Refuse("nothing answers on " + args.address + ":" + std::to_string(args.port) + " (" + reason +
             "); start the scanner (scripts/run calibration starts a demonstration scanner) or check the address");
      return 2;
    }
    if (const int refused = TakeOutFolder(outFolder); refused != 0) return refused;
  }

  CatchStopSignals();
  // Under a file size limit a write past it fails with "File too large", and the run
  // names the file; the signal it also raises would end the example mid-run, the scanner
  // half calibrated.
  ::signal(SIGXFSZ, SIG_IGN);
  Line(std::string(50, '-'));
  Line("--- QX SDK: Simple Calibration Example");
  Line(std::string(50, '-'));

  if (args.form == Arguments::kSession) {
    Line("working_dir : " + workingFolder);
    if (!MakeFolder(workingFolder)) {
      Line("The working folder cannot be created: " + std::string(std::strerror(errno)));
      return 1;
    }
    return Session(workingFolder, args.id);
  }
  Line("working_dir : " + outFolder);
  if (args.form == Arguments::kSimulated) return Simulated(outFolder, args.family);
  return Network(outFolder, args.address, args.port);
}
