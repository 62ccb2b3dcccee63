/*
 * Keeps the cancel and camera-failure state in static members shared by the whole process. A
 * request stays set after it is seen, so polls keep reporting it until Reset, and ignoring merely
 * masks it. Call Reset before a new run, or a leftover request would show up in it.
 */
#include "calibration/toolkit/cancel.h"

std::atomic<bool> CCancel::m_bCancelRequested{false};
std::atomic<bool> CCancel::m_bIsCancelled{false};
std::atomic<bool> CCancel::m_bIgnoreCancel{false};
double CCancel::m_NrStartSeconds = 0.0;
double CCancel::m_NrStopSeconds = 0.0;

bool CCamera::m_bCameraFailed[CCamera::kCameras] = {};

void CCancel::Reset() {
  m_bCancelRequested = false;
  m_bIsCancelled = false;
  m_bIgnoreCancel = false;
  m_NrStartSeconds = -1.0;
  m_NrStopSeconds = -1.0;
}

void CCancel::RequestCancel() { m_bCancelRequested = true; }

bool CCancel::IsCancelRequested() { return !m_bIgnoreCancel && m_bCancelRequested; }

void CCancel::SetCancelled() { m_bIsCancelled = true; }

bool CCancel::TakeCancelRequest() {
  if (!IsCancelRequested()) return false;
  SetCancelled();
  return true;
}

void CCancel::IgnoreCancel(bool ignore) { m_bIgnoreCancel = ignore; }

double CCancel::GetLatencyTime() {
  // Reset leaves both times at -1.0, so if nothing sets them afterwards the result here is 0.0,
  // not -1.0.
  if (!m_bCancelRequested || !m_bIsCancelled) return -1.0;
  return m_NrStopSeconds - m_NrStartSeconds;
}

void CCamera::ResetGlobalCameraFailed() {
  for (bool& failed : m_bCameraFailed) failed = false;
}

void CCamera::SetGlobalCameraFailed(int camera) {
  if (camera >= 0 && camera < kCameras) m_bCameraFailed[camera] = true;
}

bool CCamera::GetGlobalCameraFailed(int camera) {
  return camera >= 0 && camera < kCameras && m_bCameraFailed[camera];
}
