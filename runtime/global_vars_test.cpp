/*
 * Checks the defaults, the two setters and the single instance of CGlobalVars. The tests work on
 * the one process-wide object, so the fixture saves its two strings before a test and puts them
 * back afterwards. The switches and callbacks are not saved: a test that changes them has to
 * restore them itself, or the test of the defaults comes to depend on the run order.
 */
#include "runtime/global_vars.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using QX::CGlobalVars;

// Restores the fields these tests change.
class GlobalVars : public ::testing::Test {
 protected:
  void TearDown() override {
    // Assigned directly: SetLogPath would store "/" for a saved empty path.
    m_vars.m_sLogPath = m_logPath;
    m_vars.m_sDemoImage = m_demoImage;
  }
  CGlobalVars& m_vars = CGlobalVars::Instance();
  std::string m_logPath = m_vars.m_sLogPath;
  std::string m_demoImage = m_vars.m_sDemoImage;
};

TEST_F(GlobalVars, StartsWithOnlyTheDemoScannerOn) {
  // No test of this program changes the switches or callbacks.
  EXPECT_EQ(m_vars.m_iDemoScanner, 1);
  EXPECT_EQ(m_vars.m_iOrmandScanner, 0);
  EXPECT_EQ(m_vars.m_iVelmoraScanner, 0);
  EXPECT_EQ(m_vars.m_fpLogCallbackA, nullptr);
  EXPECT_EQ(m_vars.m_fpLogCallbackW, nullptr);
}

TEST_F(GlobalVars, LogPathEndsInASeparator) {
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"/var/log/qx", "/var/log/qx/"},
      {"/var/log/qx/", "/var/log/qx/"},
      {"C:\\logs\\", "C:\\logs\\"},
      {"relative", "relative/"},
      {"", "/"},
  };
  for (const Case& c : cases) {
    m_vars.SetLogPath(c.given);
    EXPECT_EQ(m_vars.m_sLogPath, c.stored) << c.given;
  }
}

TEST_F(GlobalVars, EmptyDemoImageSelectsTheDefault) {
  m_vars.SetDemoImage("");
  EXPECT_EQ(m_vars.m_sDemoImage, "./demo.vsr");
  m_vars.SetDemoImage("/data/page.tif");
  EXPECT_EQ(m_vars.m_sDemoImage, "/data/page.tif");
}

TEST_F(GlobalVars, AllThreadsGetTheSameObject) {
  std::vector<CGlobalVars*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector keeps its size, so the references stay
  // valid without a lock; the joins come before the reading.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &CGlobalVars::Instance(); });
  for (auto& thread : threads) thread.join();
  for (CGlobalVars* vars : seen) EXPECT_EQ(vars, &m_vars);
}

}  // namespace
