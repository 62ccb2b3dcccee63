#pragma once

// The second brand's USB scanner as a driver of the front-end: owns one low-level driver
// object, turns the page's settings into its commands (centring, window, speed, paper
// end, tone curve, start), pulls lines from its read thread into the receiver, and
// answers property reads with the live paper and media state. The property
// `VLScanner_LowLevelScanner` hands out the driver object itself for the calibrations.

#include <memory>
#include <string>
#include <vector>

#include "scanners/base_scanner.h"
#include "scanners/velmora_rv_scanner.h"

namespace QX {

class CVelmoraScanner : public CBaseScanner {
 public:
  // Property ids of the adapter's own records.
  enum : int {
    kIdScannerFamily = 0x3E,
    kIdMaxScanWidth = 0x15,
    kIdMaxScanLength = 0x16,  // also the load position's
    kIdMinScanWidth = 0x1C,
    kIdPhysicalDpiX = 0x50,
    kIdMinDpiX = 0x51,
    kIdMaxDpiX = 0x52,
    kIdPhysicalDpiY = 0x54,
    kIdMinDpiY = 0x55,
    kIdMaxDpiY = 0x56,
    kIdRGBSupport = 0x5E,
    kIdFirmwareRevision = 0x96,
    kIdFirmwareRelease = 0x9D,
    kIdScanner = 0x10000,
    kIdScannerMode = 0x1001E,
    kIdOriginalStatus = 0x1001F,
    kIdMaxSpeedResolution = 0x10024,
    kIdAutoWidth = 0x1002D,
    kIdAutoWidthOffset = 0x1002E,
    kIdStartButtonPressed = 0x1002F,
    kIdLowLevelScanner = 0x10030,
  };
  // The paper state the scanner reports as "ready to scan".
  static constexpr ScannerStateType kAttachedState = eScannerStateReady;

  // The window of a page as the driver is told it: pixels per line (a multiple of 4),
  // lines, horizontal offset in pixels, vertical offset in 1/600 inch.
  struct ScanWindow {
    long pixels = 0;
    long lines = 0;
    long xOffset = 0;
    long yOffset = 0;
  };

  explicit CVelmoraScanner(CPropertyList* propertyList);
  ~CVelmoraScanner() override;
  CVelmoraScanner(const CVelmoraScanner&) = delete;
  CVelmoraScanner& operator=(const CVelmoraScanner&) = delete;

  // ---- Transfer ----------------------------------------------------------------------
  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // ---- Driver ------------------------------------------------------------------------
  int GetPropertyValue(Property& property) override;
  int SetPropertyValue(const Property& property, const std::any& value) override;
  std::string GetScannerName() const override;
  int GetScannerHandle() const override { return -1; }
  int MoveOriginal(OriginalPositionType type, bool wait) override;
  void DefineProperties() override { DefineAttributeProperties(); }
  void DefineDiagnosticsProperties() override {}
  int CloseScanner() override;
  ScannerStateType GetScannerState() override;
  int GetDiagnosticErrors(std::vector<int>& codes, std::vector<std::string>& texts) override;
  void IncrementScanCount() override {}
  int PowerDown() override { return 0; }
  int ConditionalSleep() override { return 0; }

  // ---- The list's calls ------------------------------------------------------------------
  bool IsScannerAttached() const;
  // Opens the attached scanner (making a driver object when the adapter has none, as after
  // CloseScanner); the driver object and the names are dropped when no scanner answers.
  void OpenScanner(int index);
  // The scanners the last refresh found, each once; kept while the scanner is closed.
  std::vector<std::string> GetNames() const;
  // A new driver object probes the bus; the attached scanner is listed.
  void RefreshScannerList();
  void DefineAttributeProperties();

  // Tells the driver the page's settings and starts the scan: 0, facility 59 code 76 for a
  // resolution of 0 or below, code 47 for a window without pixels, code 48 when the
  // scanner refuses a command (nothing later is sent).
  int ApplyOptions();
  ScanWindow Window() const;

  CVelmoraRVScanner* Driver() const { return m_pDriver.get(); }

 private:
  // The page's end from the driver's view: state 1, or the read thread's failure.
  ImageTransferResult PageEnded() const;

  std::unique_ptr<CVelmoraRVScanner> m_pDriver;
  std::vector<std::string> m_Names;
  bool m_bPageEnded = false;
  bool m_bStartKeyLatch = false;  // the start key was seen pressed with the paper loaded
};

}  // namespace QX
