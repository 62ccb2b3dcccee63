// The camera OAP motors of the three-X object: the response measurement of newer
// scanners, and the direct runs of older ones until the OAP value is near zero.

#include <algorithm>

#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cont_scan.h"

namespace {

// A direct run ends once the value is this close to zero.
constexpr double kNearZero = 0.05;
// Nothing else ends a direct run whose value never arrives.
constexpr std::uint32_t kDirectRunLimitMs = 90'000;
constexpr unsigned char kMotorType = 0xF8;
constexpr unsigned short kForward = 1;
constexpr unsigned short kReverse = 2;

int CameraCount(CScanner& scanner) { return std::clamp(scanner.GetCameraCount(), 0, 8); }

}  // namespace

void C3X::DoCameraOapResponseMeasurementAndAlignment(CContScan* scan, bool start) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return;
  CScanner* scanner = scan->m_ptrScanner;
  m_bOapAlignmentActive = false;
  const int cameras = CameraCount(*scanner);
  for (int c = 0; c < cameras; ++c) {
    if (m_bSingleCamera && c != scan->m_iSelectedCamera) continue;
    if (m_Oap[c].Do(c, this, scanner, start)) m_bOapAlignmentActive = true;
  }
}

void C3X::DoCameraOapAlignment(CContScan* scan, bool start) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return;
  CScanner& scanner = *scan->m_ptrScanner;
  if (scanner.IsHarloOrNewer() || scanner.IsSorrelOrHarlo()) {
    DoCameraOapResponseMeasurementAndAlignment(scan, start);
    if (m_pSettingsCameraAdjustment != nullptr) {
      m_pSettingsCameraAdjustment->results.dKPosLeft = m_avgKPos[0].GetValue();
      m_pSettingsCameraAdjustment->results.dKPosRight = m_avgKPos[1].GetValue();
    }
    return;
  }
  const int cameras = CameraCount(scanner);
  const std::uint32_t now = ThreeXScannerMs(&scanner);
  for (int c = 0; c < cameras; ++c) {
    const double v = m_X.m_dYH[c][X3_MIDDEL];
    if (m_bSingleCamera && c != scan->m_iSelectedCamera) {
      if (start) {
        scanner.CameraMotorStop(c);
        m_bCameraMotorOn[c] = false;
      }
      continue;
    }
    if (start) {
      if (m_eSideError[c][X3_MIDDEL] == ERROR_3X_ROUGH_X_NOT_FOUND) {
        m_bCameraMotorOn[c] = false;
        continue;
      }
      m_bOapAlignmentActive = true;
      m_bDirectMotorDown[c] = v > 0.0;
      m_dwDirectMotorStart[c] = now;
      m_bCameraMotorOn[c] = true;
      // These scanners take the camera and 0xFF; a positive value runs in reverse.
      const unsigned char data[2] = {static_cast<unsigned char>(c), 0xFF};
      scanner.m_ScannerInterface.ScanSend(data, sizeof data, kMotorType, v > 0.0 ? kReverse : kForward);
      continue;
    }
    if (!m_bCameraMotorOn[c]) continue;
    const bool arrived = m_bDirectMotorDown[c] ? v < kNearZero : v > -kNearZero;
    const bool overdue = ((now - m_dwDirectMotorStart[c]) & 0x7FFFFFFFu) > kDirectRunLimitMs;
    if (!arrived && !overdue) continue;
    if (!arrived)
      Log_Msg_Format(true, "C3X::DoCameraOapAlignment camera %c stopped after %u ms, OAP %.2f",
                     static_cast<char>('A' + c), kDirectRunLimitMs, v);
    scanner.CameraMotorStop(c);
    m_bCameraMotorOn[c] = false;
  }
  if (!start) m_bOapAlignmentActive = std::any_of(m_bCameraMotorOn, m_bCameraMotorOn + cameras, [](bool on) { return on; });
}
