/*
 * Keeps one process-wide CSV log that stays closed unless the ini file switches it on. Opening it
 * writes the manager's header lines at once, so the setting lines added later follow them. The
 * writing functions test whether the log is open and otherwise do nothing, so callers need not
 * know the ini setting.
 */
#include "engine/scan_settings_log.h"

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/scan_parameters.h"

CLocalLog g_ScanSettingsLog;

namespace {

constexpr const char* kScanSettingsFile = "ScanSettings.csv";

}  // namespace

void OpenLogSettings(CSWS_Manager* manager) {
  ENGINE_LOG(1) << "OpenLogSettings" << "\n";
  // A repeated call ends here, so the headers are not written again while the log is open.
  if (g_ScanSettingsLog.IsOpened()) return;
  if (ReadCorvaneIniFile("LOGGING", "LOG_SCANSETTINGS", 0) != 1) {
    ENGINE_LOG(1) << "LOG_SCANSETTINGS not activated in ini file" << "\n";
    return;
  }
  ENGINE_LOG(1) << "LOG_SCANSETTINGS activated in ini file" << "\n";
  ENGINE_LOG(1) << "OpenLogSettings: " << kScanSettingsFile << "\n";
  if (!OpenLocalLogFile(&g_ScanSettingsLog, kScanSettingsFile)) return;
  ENGINE_LOG(1) << "OpenLogSettings succeeded" << "\n";
  std::string line1, line2;
  manager->GetHeaders(&line1, &line2);
  for (const std::string* line : {&line1, &line2}) {
    if (!line->empty()) g_ScanSettingsLog << *line << "\n";
  }
}

void CloseLogSettings() { g_ScanSettingsLog.Close(); }

// The output type is kept as a plain int slot, hence the cast back to eOutputType.
void LogScanSettings(CSWS_Manager* manager, unsigned char scanMode) {
  if (!g_ScanSettingsLog.IsOpened()) return;
  CImPar output;
  manager->GetOutputParameters(&output);
  std::string line = "scanScan, ";
  manager->GetSettings(&line, scanMode, static_cast<eOutputType>(ScanPar::OutputType(output)));
  g_ScanSettingsLog << line << "\n";
}

void LogText(const char* text) {
  if (g_ScanSettingsLog.IsOpened() && text != nullptr) {
    g_ScanSettingsLog << "--- " << text << " ---" << "\n";
  }
}
