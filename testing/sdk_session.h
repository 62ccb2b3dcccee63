#pragma once

// Helpers of the SDK session tests: option records, a gate that holds a worker operation
// until the test opens it, and waiting for the worker's end.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/implementation.h"
#include "sdk/qx_sdk.h"

namespace qx::testing {

inline QxSdk::OpenOptions SdkOpenOptions(int level, const std::string& folder) {
  QxSdk::OpenOptions options{};
  options.log_level = level;
  std::strncpy(options.working_dir, folder.c_str(), sizeof options.working_dir - 1);
  return options;
}

// The id's bytes as given, without a terminator when the text fills the field.
inline QxSdk::SelectOptions SdkSelectOptions(const std::string& id) {
  QxSdk::SelectOptions options{};
  std::memcpy(options.id, id.data(), std::min(id.size(), sizeof options.id));
  return options;
}

// A request every check accepts: 200 dpi gray, automatic width, the whole original, no
// enhancement, into `file` in `format` (0 JPEG, 1 PDF, 2 TIFF).
inline QxSdk::ScanOptions SdkScanOptions(const std::string& file, int format = 2) {
  QxSdk::ScanOptions options{};
  options.dpi = 200;
  options.position_after_scan = 1;
  options.color_mode = 2;
  options.gamma = 1.0f;
  options.white_point = 255;
  options.jpg_quality = 75;
  options.pdf_quality = 75;
  options.format = format;
  std::strncpy(options.file, file.c_str(), sizeof options.file - 1);
  return options;
}

// Closed until Open; Wait gives up after a minute so a broken test fails instead of
// hanging.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

// Polls GetProgress until the running operation has ended (progress 100 and no longer
// calibrating or scanning); gives up after a minute. The final result of GetProgress.
inline QxSdk::Result WaitForWorkerEnd(QxSdkImplementation::Implementation& session, int& progress) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // The state first: when the operation had ended before the poll, the poll's result is
    // the operation's.
    const auto op = session.GetState().m_Operation;
    const QxSdk::Result result = session.GetProgress(progress);
    if ((op != QxSdkImplementation::eScanning && op != QxSdkImplementation::eCalibrating) ||
        std::chrono::steady_clock::now() > give_up) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The lines of a text (of a session log), without their line feeds.
inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A session log line from its level name on ("ERROR\t..."), or from its text on
// (`kSessionLogTextColumn`): the date and time before it differ from run to run.
inline constexpr std::size_t kSessionLogLevelColumn = 24;
inline constexpr std::size_t kSessionLogTextColumn = 30;
inline std::vector<std::string> SessionLogLines(const std::string& text,
                                                std::size_t column = kSessionLogLevelColumn) {
  std::vector<std::string> lines;
  for (const std::string& line : TextLines(text)) lines.push_back(line.size() > column ? line.substr(column) : "");
  return lines;
}

// Whether a log line begins "%F %T.mmm<TAB>LEVEL<TAB>" with one of the level names.
inline bool HasSessionLogHeader(const std::string& line) {
  const char* shape = "dddd-dd-dd dd:dd:dd.ddd\t";
  if (line.size() < 30) return false;
  for (std::size_t i = 0; shape[i] != '\0'; ++i) {
    const char want = shape[i] == 'd' ? '0' : shape[i];
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != want) return false;
  }
  const std::string level = line.substr(24, 5);
  for (const char* name : {"OFF  ", "FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "ALL  ", "?????"}) {
    if (level == name) return line[29] == '\t';
  }
  return false;
}

}  // namespace qx::testing
