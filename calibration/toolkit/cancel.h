#pragma once

// Process-wide services of the calibration layer: the cancel request that a host's
// thread sets and the calibration worker polls, and one failed flag per camera.

#include <atomic>

class CCancel {
 public:
  // Clears the requested, cancelled and ignore flags; both times become -1.0.
  static void Reset();
  static void RequestCancel();
  // False while cancels are ignored; otherwise whether one was requested.
  static bool IsCancelRequested();
  static void SetCancelled();
  // Whether a cancel is requested (as IsCancelRequested); when it is, it is also marked
  // as acted on, for the caller that now ends with the user-cancel code.
  static bool TakeCancelRequest();
  static void IgnoreCancel(bool ignore);
  // -1.0 unless a cancel was both requested and acted on; then stop minus start time.
  static double GetLatencyTime();

  // Written by the host's thread, read by the worker: atomic flags.
  static std::atomic<bool> m_bCancelRequested;
  static std::atomic<bool> m_bIsCancelled;
  static std::atomic<bool> m_bIgnoreCancel;
  static double m_NrStartSeconds;
  static double m_NrStopSeconds;
};

class CCamera {
 public:
  static constexpr int kCameras = 8;  // camera A (0) to H (7)

  static void ResetGlobalCameraFailed();
  // Camera numbers outside 0 to 7 are ignored (and read as not failed).
  static void SetGlobalCameraFailed(int camera);
  static bool GetGlobalCameraFailed(int camera);

  static bool m_bCameraFailed[kCameras];
};
