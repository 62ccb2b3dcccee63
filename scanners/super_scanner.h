#pragma once

// The front-end that takes any scan area and resolution: it asks the current scanner for
// its limits, scans what the scanner can deliver and puts up to five stages between the
// driver and the receiver, so the page that leaves it has the requested resolution and
// size. What lies beyond the scanner's edges or maxima becomes border, what it scans
// beyond the request (margins, a minimum width) is cut away, and a resolution it cannot
// scan is scanned at the nearest one it can and scaled.
//
// Lines run: driver, chroma filter, live auto-width filter, scale, border, fit, receiver;
// a stage is in the chain only for a page that needs it.

#include <cstdint>
#include <vector>

#include "filters/filter_border.h"
#include "filters/filter_cfc.h"
#include "filters/filter_fit.h"
#include "filters/filter_live_auto_width.h"
#include "filters/filter_scale.h"
#include "scanners/scanner.h"

namespace QX {

class CSuperScanner : public CScanner {
 public:
  explicit CSuperScanner(IClock& clock = SystemClock());
  ~CSuperScanner() override;

  // The page as the host wants it; the scanner gets what OpenPage derives from it.
  void SetOptions(const ScannerOptions& options) override { m_RequestedOptions = options; }
  void SetReceiver(IImageTransferReceiver* receiver) override;
  ImageTransferResult OpenPage(int page) override;
  // At most m_iMaxLines calls reach the driver (every call counts); then the page ends.
  ImageTransferResult SendLine() override;

  // ---- Steps of OpenPage, public for their tests; each 0 or a result code --------------
  int GetScannerRestrictions();
  int ModifyResolution();
  int ModifyScanArea();
  void AddBorderAboveMaximumSize();
  void FitScanWidth();
  void FitScanLength();
  int SetupLiveWidth();

  // Set by the host-facing scan before each scan.
  std::int32_t m_iLiveWidthMode = 0;  // 0 off, 1 centre-loaded original, 2 not centre-loaded
  double m_dLiveWidthMargin = 0.0;    // percent added to the width the paper sensors find
  std::int32_t m_iCFCRadius = 0;      // 0 leaves the chroma filter out
  std::int32_t m_iMaxLines = 0;       // 0 or below: no limit
  ScannerOptions m_RequestedOptions;

  // Prepared at OpenPage: the stages' options and the scanner's limits (resolutions in dpi,
  // widths and lengths in 1/1200 inch).
  FilterBorderOptions m_BorderOptions;
  FilterFitOptions m_FitOptions;
  FilterScaleOptions m_ScaleOptions;
  FilterLiveAutoWidthOptions m_LiveAutoWidthOptions;
  std::int32_t m_CFCOptions = 0;
  std::int32_t m_iMinDpiX = 0;
  std::int32_t m_iMaxDpiX = 0;
  std::vector<int> m_PhysicalDpis;  // ascending
  std::int32_t m_iMinDpiY = 0;
  std::int32_t m_iMaxDpiY = 0;
  std::int32_t m_iMinScanWidth = 0;
  std::int32_t m_iMaxScanWidth = 0;
  std::int32_t m_iPhysicalScanWidth = 0;
  std::int32_t m_iMaxScanLength = 0;
  bool m_bCentreLoad = false;
  std::int32_t m_iLinesSent = 0;

  CFilterScale m_FilterScale;
  CFilterBorder m_FilterBorder;
  CFilterFit m_FilterFit;
  CFilterLiveAutoWidth m_FilterLiveAutoWidth;
  CFilterCFC m_FilterCFC;

  // The receiver of the whole chain (not owned); the front-end's own receiver is the
  // head of the chain built for the page.
  IImageTransferReceiver* m_pOutputReceiver = nullptr;

 private:
  int ReadInt(const char* key, std::int32_t& value);
  int ReadPaperSensors(std::int32_t& left, std::int32_t& width);
  int OpenPageSteps(int page, ImageTransferResult& result);
};

}  // namespace QX
