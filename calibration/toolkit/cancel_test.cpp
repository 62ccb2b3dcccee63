/*
 * Exercises the cancel flags, the camera failure flags and the calibration clock. The flags are
 * static and outlive a test, so the cancel and camera tests clear them before they end, to keep
 * one case from leaking into the next. The date test installs a fake clock and drops it again once
 * both instants are captured.
 */
#include "calibration/toolkit/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "calibration/toolkit/date_time.h"

namespace {

TEST(Cancel, ResetClearsTheRequestAndGivesNoLatency) {
  CCancel::RequestCancel();
  CCancel::SetCancelled();
  CCancel::Reset();
  EXPECT_FALSE(CCancel::IsCancelRequested());
  EXPECT_EQ(CCancel::GetLatencyTime(), -1.0);
}

TEST(Cancel, LatencyIsZeroOnceRequestedAndCancelled) {
  CCancel::Reset();
  CCancel::RequestCancel();
  EXPECT_EQ(CCancel::GetLatencyTime(), -1.0);
  CCancel::SetCancelled();
  // Both times are still -1.0 from Reset, so their difference is 0.0.
  EXPECT_EQ(CCancel::GetLatencyTime(), 0.0);
  CCancel::Reset();
}

TEST(Cancel, IgnoringHidesTheRequestAndStoppingToIgnoreShowsItAgain) {
  CCancel::Reset();
  CCancel::RequestCancel();
  CCancel::IgnoreCancel(true);
  EXPECT_FALSE(CCancel::IsCancelRequested());
  CCancel::IgnoreCancel(false);
  EXPECT_TRUE(CCancel::IsCancelRequested());
  CCancel::Reset();
}

TEST(Cancel, TakingARequestMarksItActedOnOnlyWhenOneIsSeen) {
  struct Case {
    bool requested, ignored, taken;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.requested << c.ignored);
    CCancel::Reset();
    if (c.requested) CCancel::RequestCancel();
    // Must follow Reset, which clears the ignore flag; set earlier, the second case would see its
    // request taken.
    CCancel::IgnoreCancel(c.ignored);
    EXPECT_EQ(CCancel::TakeCancelRequest(), c.taken);
    EXPECT_EQ(CCancel::m_bIsCancelled.load(), c.taken);
  }
  CCancel::Reset();
}

TEST(Cancel, ARequestFromAnotherThreadReachesThePollingWorker) {
  CCancel::Reset();
  std::thread host([] { CCancel::RequestCancel(); });
  // Bounds the polling loop, so a request that never becomes visible cannot hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!CCancel::IsCancelRequested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  host.join();
  EXPECT_TRUE(CCancel::IsCancelRequested()) << "the worker never saw the host's cancel request";
  CCancel::Reset();
}

TEST(Camera, OnlyTheNamedCameraFailsAndResetClearsIt) {
  CCamera::ResetGlobalCameraFailed();
  CCamera::SetGlobalCameraFailed(3);
  // 8 and -1 lie just past either end of the valid range 0 to 7; neither may mark a camera.
  CCamera::SetGlobalCameraFailed(8);
  CCamera::SetGlobalCameraFailed(-1);
  for (int camera = -1; camera <= 8; ++camera) {
    EXPECT_EQ(CCamera::GetGlobalCameraFailed(camera), camera == 3) << camera;
  }
  CCamera::ResetGlobalCameraFailed();
  EXPECT_FALSE(CCamera::GetGlobalCameraFailed(3));
}

// A clock that reads one second before local midnight, then midnight itself.
std::time_t g_beforeMidnight = 0;
int g_reads = 0;
std::time_t AcrossMidnight() { return g_beforeMidnight + (g_reads++ == 0 ? 0 : 1); }

TEST(DateTime, BothTextsDescribeTheOneCapturedInstantAcrossMidnight) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  // Lets mktime work out whether daylight saving applies on that local date.
  local.tm_isdst = -1;
  g_beforeMidnight = std::mktime(&local);
  g_reads = 0;
  SetCalibrationWallClock(AcrossMidnight);
  const CDateTime captured = CDateTime::Now();
  const CDateTime later = CDateTime::Now();
  SetCalibrationWallClock(nullptr);

  // Checked after the second read: captured must still give the first instant, not the clock's
  // newer one.
  EXPECT_EQ(captured.DateString(), "2024-03-07");
  EXPECT_EQ(captured.TimeString(), "23:59:59");
  EXPECT_EQ(later.DateString(), "2024-03-08");
  EXPECT_EQ(later.TimeString(), "00:00:00");
}

}  // namespace
