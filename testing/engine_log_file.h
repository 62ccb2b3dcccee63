#pragma once

// Opens the engine log in a temporary file at a given level for a test and closes it
// afterwards; Text() is everything logged so far.

#include <string>

#include <gtest/gtest.h>

#include "runtime/process_log.h"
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

  TempDir m_dir;
  std::string m_path = m_dir.File("LOGCorvane.log");
};

}  // namespace qx::testing
