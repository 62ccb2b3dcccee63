#pragma once

// "ScanSettings.csv", the scan-settings log: one line per scan with the settings the
// engine used, appended across the life of the installation while "Corvane.ini" [LOGGING]
// LOG_SCANSETTINGS is 1. It lies in the engine's settings folder and is opened the way
// every local log of the engine is (OpenLocalLogFile): never in a folder others can
// write, never through a symbolic link. One log for the process; the engine facade's
// static scan-settings functions forward here.

#include "engine/sws_manager.h"
#include "runtime/process_log.h"

extern CLocalLog g_ScanSettingsLog;

// Opens the log (once) and writes the manager's two header lines.
void OpenLogSettings(CSWS_Manager* manager);
void CloseLogSettings();
// One line "scanScan, " + the manager's settings for the SCAN command's mode byte.
void LogScanSettings(CSWS_Manager* manager, unsigned char scanMode);
// "--- " + text + " ---" while the log is open.
void LogText(const char* text);
