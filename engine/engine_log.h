#pragma once

// A line of the engine log, written only while the engine log level is above `level`:
//   ENGINE_LOG(2) << "Setting MaxDpiX: " << value << "\n";
// The pieces after the macro are not evaluated below that level.

#include "engine/session_log.h"

// (A one-pass loop rather than an if, so that the macro is safe after an unbraced if.)
#define ENGINE_LOG(level) \
  for (bool engineLogOnce = g_iLogLevel > (level); engineLogOnce; engineLogOnce = false) CLog::GetLog()

// Runs body; any error it raises becomes a second engine error with `text`, which is what
// the caller receives (the log holds the inner report, then this one).
template <typename F>
auto WithCaughtError(const char* text, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    RAISE_ENGINE_ERROR(text);
  }
}
