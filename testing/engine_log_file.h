#pragma once

// Engine log fixtures: EngineLogFile opens the engine log in a temporary file at a given
// level for a test and closes it afterwards (Text() is everything logged so far);
// EngineSessionState keeps the engine's session state from leaking between tests.

#include <string>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/session_log.h"
#include "runtime/port_functions.h"
#include "runtime/process_log.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"

namespace qx::testing {

class EngineLogFile : public ::testing::Test {
 protected:
  void SetUp() override { OpenLog(1); }
  void TearDown() override {
    CLog::EndLog();
    g_iLogLevel = 0;
  }
  // Reopens the log, emptied, at the level.
  void OpenLog(int level) {
    CLog::EndLog();
    g_iLogLevel = level;
    CLog::CreateLog(1, m_path.c_str(), false);
  }
  std::string Text() const { return TempDir::Read(m_path); }
  // The log from an end-of-scan summary's heading on, its timings (which vary from run to
  // run) shown as "T" and its speed lines (or the note that none could be worked out) as
  // "  <speeds>"; empty without the heading.
  std::string ScanSummary(const std::string& heading) const {
    const std::string log = Text();
    const std::size_t at = log.find(heading);
    if (at == std::string::npos) return {};
    std::string text = log.substr(at);
    const std::size_t seconds = text.find(" (seconds)");
    const std::size_t in = seconds == std::string::npos ? seconds : text.rfind(" in ", seconds);
    if (in != std::string::npos) text.replace(in + 4, seconds - in - 4, "T");
    const std::size_t speeds = text.find("  Average transfer speed : ");
    const std::size_t none = text.find("  m_NrEndSeconds - m_NrStartSeconds == 0\n");
    const std::size_t from = speeds != std::string::npos ? speeds : none;
    const std::size_t lineEnd = from == std::string::npos ? from : text.find('\n', from);
    const std::size_t to = speeds != std::string::npos && lineEnd != std::string::npos ? text.find('\n', lineEnd + 1)
                                                                                         : lineEnd;
    if (to != std::string::npos) text.replace(from, to + 1 - from, "  <speeds>\n");
    return text;
  }

  TempDir m_dir;
  std::string m_path = m_dir.File("LOGCorvane.log");
};

// The engine's process-wide session state (log level, session count, logging switch, log
// folder, remove-file callback), restored after each test; the log folder and the
// settings folders lie in a private temporary folder.
class EngineSessionState : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(m_logFolder);
    UseLogFolder(m_logFolder);
  }
  void TearDown() override {
    CLog::EndLog();
    g_iLogLevel = 0;
    g_iNrEngineSessions = 0;
    g_bEngineLogging = false;
    strcpy_s(g_szEngineLogFolder, sizeof g_szEngineLogFolder, "/tmp");
    g_fpRemoveFile = nullptr;
  }
  static void UseLogFolder(const std::string& folder) {
    strcpy_s(g_szEngineLogFolder, sizeof g_szEngineLogFolder, folder.c_str());
  }
  std::string Log() const { return TempDir::Read(m_logFolder + "/LOGCorvane.log"); }

  ScopedSettingsFolders m_settings;
  std::string m_logFolder = m_settings.Dir().File("logs");
};

}  // namespace qx::testing
