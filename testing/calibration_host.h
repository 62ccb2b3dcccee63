#pragma once

// What a host of the calibration entry points hears, recorded: its log lines ("<level>
// <text>"), the progress calls and the completion results, through plain C callbacks
// that a run calls on its own threads. One recording at a time (the entry points allow
// one run at a time); hooks let a test act on a line or a progress step as a host would.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qx::testing {

class CalibrationHost {
 public:
  // The C callbacks, for tCallbacks::fpLog and the entry points' progress and completion.
  static void Log(int level, const char* format, ...);
  static int Progress(int remaining);
  static void Finished(int result);

  // Empties the recording and drops the hooks.
  static void Reset();
  // Called (outside the recording's lock) with each log text, without its level, and
  // with the number of each progress call.
  static void OnLine(std::function<void(const std::string&)> hook);
  static void OnProgress(std::function<void(int call)> hook);

  static std::vector<std::string> Lines();
  static std::vector<int> ProgressCalls();
  static std::vector<int> Results();
};

}  // namespace qx::testing
