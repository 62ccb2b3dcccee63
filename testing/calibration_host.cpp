/*
 * Keeps one process-wide record behind one mutex: the callbacks fill it and the readers return
 * copies. Log and Progress store their entry before calling the installed hook, so a hook finds
 * its own event already recorded. Entries pile up until Reset.
 */
#include "testing/calibration_host.h"

#include <cstdarg>
#include <cstdio>

namespace qx::testing {
namespace {

struct Recording {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<int> progress;
  std::vector<int> results;
  std::function<void(const std::string&)> onLine;
  std::function<void(int)> onProgress;
};

Recording& Rec() {
  static Recording recording;
  return recording;
}

}  // namespace

void CalibrationHost::Log(int level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // A text longer than 2047 characters is cut; the buffer stays terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(Rec().lock);
    Rec().lines.push_back(std::to_string(level) + " " + text);
    // Copied so that it runs after the lock is released: a hook may then call Lines() or Reset(),
    // which take the same non-recursive mutex.
    hook = Rec().onLine;
  }
  if (hook) hook(text);
}

int CalibrationHost::Progress(int remaining) {
  std::function<void(int)> hook;
  int call = 0;
  {
    std::lock_guard<std::mutex> hold(Rec().lock);
    Rec().progress.push_back(remaining);
    // Counts from 1 after a Reset: Progress(40), then Progress(30) hand the hook 1, then 2.
    call = static_cast<int>(Rec().progress.size());
    hook = Rec().onProgress;
  }
  if (hook) hook(call);
  return 0;
}

void CalibrationHost::Finished(int result) {
  std::lock_guard<std::mutex> hold(Rec().lock);
  Rec().results.push_back(result);
}

void CalibrationHost::Reset() {
  // A hook copied before this lock was taken can still run after Reset returns.
  std::lock_guard<std::mutex> hold(Rec().lock);
  Rec().lines.clear();
  Rec().progress.clear();
  Rec().results.clear();
  Rec().onLine = nullptr;
  Rec().onProgress = nullptr;
}

void CalibrationHost::OnLine(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> hold(Rec().lock);
  Rec().onLine = std::move(hook);
}

void CalibrationHost::OnProgress(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> hold(Rec().lock);
  Rec().onProgress = std::move(hook);
}

std::vector<std::string> CalibrationHost::Lines() {
  std::lock_guard<std::mutex> hold(Rec().lock);
  return Rec().lines;
}

std::vector<int> CalibrationHost::ProgressCalls() {
  std::lock_guard<std::mutex> hold(Rec().lock);
  return Rec().progress;
}

std::vector<int> CalibrationHost::Results() {
  std::lock_guard<std::mutex> hold(Rec().lock);
  return Rec().results;
}

}  // namespace qx::testing
