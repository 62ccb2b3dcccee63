#pragma once

// The scan of one band across the whole row of cameras that keeps, while the data arrives
// buffer by buffer, only a picture part around every camera joint (a stitch area): half
// from the camera left of the joint, half from the one right of it. The band itself passes
// through one buffer picture. The alignment task configures one and runs DoScan(false); a
// host can run the same scan in a thread of its own with Thread_CStitchAreaScan_DoScan.

#include <atomic>

#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_scan.h"
#include "runtime/clock.h"

class CScanner;

class CStitchAreaScan {
 public:
  // One part per possible joint of up to eight cameras.
  static constexpr int kMaxParts = 7;

  explicit CStitchAreaScan(QX::IClock& clock = QX::SystemClock());
  virtual ~CStitchAreaScan();
  CStitchAreaScan(const CStitchAreaScan&) = delete;
  CStitchAreaScan& operator=(const CStitchAreaScan&) = delete;

  // Hooks for derived scanners; nothing here.
  virtual void DoSpecial(bool& stop);
  virtual void Initialize();
  virtual void SetUpPictureParts();
  virtual void SetUpScan();
  // Called once per buffer received.
  virtual void CopyPicturePart(bool& stop);
  virtual void SavePicturePart();

  // With enableCalculations every image calculation is switched on first. 0, or the
  // scan's error (the end or the beginning of the medium passed counts as success).
  int DoScan(bool enableCalculations);
  // Any thread: the loop stops after the buffer in progress.
  void Abort() { m_bAbort = true; }
  // Frees the parts and clears the stop request.
  void Reset();

  int m_iWidth = 0;  // pixels of each part, even
  double m_dTop = 0.0;     // inches
  double m_dHeight = 0.0;  // inches
  int m_iWhitePoint = 214;
  int m_iResolution = 0;
  ScanModeType m_iScanMode = kScanModeGray;  // colour gives RGB parts, any other gray
  bool m_bFullWidth = false;
  CScanner* m_pScanner = nullptr;  // not owned
  CPicture* m_pPictureParts = nullptr;  // kMaxParts pictures
  CScan m_Scan;
  CPicture m_Picture;  // receives each scan buffer
  bool m_bSavePictureParts = false;
  int m_iScanParameter = -1;  // above 0: replaces the chosen scan parameter
  int m_iResult = 0;
  int m_iNumberOfParts = 0;  // camera count - 1
  std::atomic<bool> m_bAbort{false};
  bool m_bReloadPaper = true;
};

// The host's record of a stitch-area scan thread: the caller sets running, starts the
// thread and reads result once running has been cleared.
struct tStitchAreaScanThreadRecord {
  int result = 0;
  std::atomic<bool> running{false};
  CStitchAreaScan* object = nullptr;
};

// Thread entry (the host's create-thread callback's entry type); `arg` is a
// tStitchAreaScanThreadRecord. Always 0.
int Thread_CStitchAreaScan_DoScan(void* arg);
