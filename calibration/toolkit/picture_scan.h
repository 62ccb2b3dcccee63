#pragma once

// The scan of a window of the paper into a picture: sizing the picture buffer, preparing
// the scanner, bringing the paper to the window, starting the scan and reading until the
// window is complete, the buffer is full, the scanner reports the end, an abort or a
// cancel arrives, or the scanner has delivered nothing for kNoDataLimitMs. Optionally it
// records per buffer the time and byte count (CScaningSpeed).
//
// Sizes are worked out in 64-bit arithmetic: a window whose buffer would exceed
// kMaxPictureBytes is refused with -10 before anything is sent. Pauses and the buffer
// times come from the clock handed in, so tests run them in no time.

#include <atomic>
#include <cstdint>
#include <vector>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture.h"
#include "runtime/clock.h"

enum _eReadScan : int { READ_SCAN_WHOLE = 0, READ_SCAN_STREAMING = 1 };

// The scanner settings a scan makes besides the window: CIS mode, colour-fringe
// correction, white points, camera pixel counts and the physical resolution. The scan
// calls them through this seam; CPendingScanSettings answers until the scanner object
// offers them itself.
class IScanSettings {
 public:
  virtual ~IScanSettings() = default;
  virtual int Cis_Support_Multible_Modes_Count(CScanner& scanner) = 0;
  virtual int CIS_SelectModeForDPI(CScanner& scanner, int dpi) = 0;
  virtual int Use_CFC(CScanner& scanner, bool on, int mode) = 0;
  virtual int SetAdjustedWhitePoint_255(CScanner& scanner, int r, int g, int b, int br, int bg, int bb,
                                        bool waitForPaper) = 0;
  // Up to `count` camera byte counts into `counts`; 0 when the scanner gave them.
  virtual int GetCameraPixels(CScanner& scanner, int* counts, int count) = 0;
  virtual int GetPhysicalResolution(CScanner& scanner) = 0;
};

// One CIS mode (nothing to select); the settings themselves answer -115 (not available)
// and send nothing; the physical resolution is inquiry page 0xC3's 32-bit value at 8.
class CPendingScanSettings : public IScanSettings {
 public:
  static constexpr int kNotAvailable = -115;
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return 1; }
  int CIS_SelectModeForDPI(CScanner&, int) override { return kNotAvailable; }
  int Use_CFC(CScanner&, bool, int) override { return kNotAvailable; }
  int SetAdjustedWhitePoint_255(CScanner&, int, int, int, int, int, int, bool) override { return kNotAvailable; }
  int GetCameraPixels(CScanner&, int*, int) override { return kNotAvailable; }
  int GetPhysicalResolution(CScanner& scanner) override;
};

struct tScanSpeedEntry {
  std::uint32_t tick = 0;  // ms
  int bytes = -1;
  int lines = -1;  // lines read up to this buffer
};

class CScaningSpeed {
 public:
  // The most entries a record takes (from a scan or a file); a larger Length leaves it
  // without entries.
  static constexpr int kMaxEntries = 1 << 22;

  void Reset();
  void Allocate(int length);
  // Writes the speed file whole; 0, or non-zero when it could not be written (the path is
  // then as it was).
  int Save(const char* path) const;
  void Load(const char* path);
  static bool SeekIntValue(const char* line, const char* key, int& value);
  // Lines stay 0 while Width or BytePerPix is below 1.
  void Calculate();
  int GetStopStartDetectedCount() const;
  // The entries in use: Index, bounded by Length and the entries held.
  int Used() const;

  std::vector<tScanSpeedEntry> m_Entries;
  bool m_bRecording = false;
  int Length = -1;
  int Index = -1;
  int Width = -1;
  int BytePerPix = -1;
};

class CScan {
 public:
  // Reading ends, with -12 and the scan stopped, once the scanner has delivered no byte
  // for this long while answering without error.
  static constexpr std::int64_t kNoDataLimitMs = CScanner::kUnboundedWaitLimitMs;
  static constexpr int kNoBufferSize = -10;
  static constexpr int kNoBuffer = -11;
  static constexpr int kNoData = -12;

  explicit CScan(QX::IClock& clock = QX::SystemClock());
  ~CScan();
  CScan(const CScan&) = delete;
  CScan& operator=(const CScan&) = delete;

  int Scan(double x, double y, double width, double height, int resolution, ScanModeType mode, _eReadScan read,
           int white, int black, int windowByte, unsigned char scanByte, double gamma, bool windowFlag, bool cfc,
           int cfcMode);
  int Scan_Do(double x, double y, double width, double height, int resolution, ScanModeType mode, _eReadScan read,
              int white, int black, int windowByte, unsigned char scanByte, double gamma, bool windowFlag, bool cfc,
              int cfcMode);
  int MoveToWindow(int windowByte);
  int ScanOneBuffer();
  void StoreScanSpeed(int bytes);

  CScanner* m_pScanner = nullptr;
  CPicture* m_ptrPic = nullptr;
  CScaningSpeed m_ScanSpeed;
  bool m_bSlowDown = false;
  int m_iSlowDownMs = 0;
  bool m_bRaiseWindowByte = true;
  bool m_bKeepCisMode = false;
  std::atomic<bool> m_bAbort{false};
  bool m_bNoLineCheck = false;
  bool m_bOwnResolution = false;
  bool m_bExtraWindowFlag = false;
  int m_iResolutionX = 400;
  int m_iResolutionY = 400;
  bool m_bRemoveBlackColumns = true;
  bool m_bQuietPaperError = false;
  bool m_bCFC = false;
  int m_iCFCMode = 0;
  // Not owned; the pending settings unless a caller sets others.
  IScanSettings* m_pSettings;

 private:
  int CancelEnd();
  int ReadLoop(ScanModeType mode, _eReadScan read, int resolution, double width, int transferSize);
  bool IsSoftwareScanner();
  void Pause(std::int64_t ms) { m_clock.SleepMs(ms); }

  QX::IClock& m_clock;
};

struct tScanThreadParameters {
  double x = 0, y = 0, width = 0, height = 0;
  int resolution = 0;
  ScanModeType mode = kScanModeGray;
  CScan* scan = nullptr;
};

// The record of a scanning thread; the caller fills it, sets busy and waits for the
// thread to clear it; the result is then in `result`.
struct tScanThreadData {
  int result = 0;
  std::atomic<bool> busy{false};
  void* caller = nullptr;  // the caller's own
  tScanThreadParameters* parameters = nullptr;
};
// Thread entry (the host's create-thread callback's entry type).
void Thread_Scan(void* record);
