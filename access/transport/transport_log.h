#pragma once

// The transport's own log, "lnxdrv.log" in the host's trace folder, rotated to
// "lnxdrv.old.log" when it is opened. Process-wide. Messages have levels: 0 failures and
// main events, 1 each command, 2 byte traffic; a message is written while the log level
// is at least its level, and level -1 writes nothing (and opens no file).

// Log level, 1 at first; the host's logging switch sets 2 (on) or -1 (off).
extern int LnxDrvLogLevel;

// Takes `folder` as the log folder when it is given, not empty and fits (else keeps the
// current one, "/tmp" at first); then, unless a log is open or the level is negative,
// rotates the old log and creates a new one.
void lnxdrv_open_log(const char* folder);
// Writes the closing line and closes the log.
void lnxdrv_close_log();
// Closes the log and removes "lnxdrv.log" in `folder` (or the log folder).
void lnxdrv_remove_log(const char* folder);
// Writes one time-stamped line "<time> <module>: <text>" (text at most 255 characters).
void lnxdrv_log(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True while a log file is open.
bool lnxdrv_log_is_open();

// Writes a message of the transport at `level` when the log level allows it.
#define LNX_LOG(level, ...)                          \
  do {                                               \
    if (LnxDrvLogLevel >= (level)) {                 \
      lnxdrv_log("LinuxScanner", __VA_ARGS__);       \
    }                                                \
  } while (0)
