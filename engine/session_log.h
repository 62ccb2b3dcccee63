#pragma once

// The engine session log "LOGCorvane.log": one text log for the whole process, opened by
// the first engine instance and closed by the last. It is the runtime's engine log (CLog)
// gated by g_iLogLevel; this unit decides the level, opens and closes the log with its
// banners, and opens the engine parts' local logs in the settings folder.
//
// The default log folder, "/tmp", is shared with every local user. In a folder others can
// write to, the log is written only into a file that the library creates itself or that
// already belongs to the user running it and that no one else can write; it is never
// opened through a symbolic link, and an old log is removed only when it is one's own.

#include "runtime/process_log.h"

// The engine's one way to fail: the runtime's engine error report (logged, handed to the
// host's log hook and error callback, then `message` thrown as a constant text).
[[noreturn]] inline void RaiseEngineError(int line, const char* unit, const char* message) {
  ThrowEngineError(line, unit, message);
}
#define RAISE_ENGINE_ERROR(message) RaiseEngineError(__LINE__, __FILE_NAME__, (message))

// The host's remove-file callback; its result is not used.
using tRemoveFileFunction = void (*)(const char* path);

// Process-wide state of the engine's logging; changed only by the engine facade's
// construction, destruction and host-callback installation, which the access library
// serialises.
extern int g_iNrEngineSessions;          // live engine instances
extern bool g_bEngineLogging;            // the host's logging switch (or a positive LOG_LEVEL
                                         // in the fixed settings folder)
extern char g_szEngineLogFolder[200];    // folder of "LOGCorvane.log", "/tmp" at first
extern tRemoveFileFunction g_fpRemoveFile;

// Run by every engine construction: decides g_iLogLevel from the host's switch and
// "Corvane.ini"; the first live instance opens the log with the start banner (level above
// 0) or removes an old log (level 0). Counts the instance.
void InitEngineLogging();

// Run by every engine destruction: the last live instance writes the stop banner, closes
// the log and sets the level to 0.
void ExitEngineLogging();

// Opens a local log of the engine's parts, for appending, in the settings folder; a new
// file is made with mode 0600 and a symbolic link at the path is never followed.
// Returns false, leaving the log closed, when there is no settings folder that can be
// written safely (see FindPathOfIniFile).
bool OpenLocalLogFile(CLocalLog* log, const char* fileName);
