/*
 * Turns a requested page into settings the current scanner can carry out and builds the matching
 * receiver chain. OpenPage starts from a fresh copy of the request, reads the limits, settles the
 * resolution and then the scan area; each step works on what the earlier ones left in m_Options
 * and the limit fields, so their order is fixed. The chain is linked backwards, from the receiver
 * towards the driver. Failures travel as nonzero result codes, except property values of the wrong
 * type, which are thrown and become a code in OpenPage.
 */
#include "scanners/super_scanner.h"

#include <algorithm>
#include <cstdint>

#include "command/scanner_result_codes.h"
#include "scanners/ormand_attribute_ids.h"

namespace QX {

namespace {

// Numbers of the command layer's table (facility 59) the super scanner raises.
enum : int {
  kLoadFailed = 63,  // "Error in DoLoad. Load failed."
};

constexpr std::int32_t kUnitsPerInch = 1200;
constexpr std::int32_t kHalfInch = 600;

// A length in 1/1200 inch as pixels or lines at `dpi`, rounded to the nearest.
std::int32_t UnitsToPixelsRounded(std::int32_t units, std::int32_t dpi) {
  // The product is formed in 64 bits so that large lengths do not overflow. The cast drops the
  // fraction, so adding 0.5 rounds to the nearest only for lengths of 0 or more: 700 units at 200
  // dpi give 116.67 + 0.5, so 117.
  return static_cast<std::int32_t>(static_cast<double>(std::int64_t{units} * dpi) / 1200.0 + 0.5);
}

// The same, rounded half up in integers as the fit stage's sizes are.
std::int32_t UnitsToPixels(std::int32_t units, std::int32_t dpi) {
  return static_cast<std::int32_t>((std::int64_t{units} * dpi + kHalfInch) / kUnitsPerInch);
}

}  // namespace

CSuperScanner::CSuperScanner(IClock& clock) : CScanner(clock) {
  // The detector's version until a live-width page sets its own.
  m_LiveAutoWidthOptions.sizeDetect.version = 2;
}

CSuperScanner::~CSuperScanner() = default;

void CSuperScanner::SetReceiver(IImageTransferReceiver* receiver) {
  CScanner::SetReceiver(receiver);
  // Kept apart from the base class's receiver, which OpenPageSteps replaces with the head of the
  // chain. Without this copy the next page would link its stages to the previous page's chain
  // instead of the real receiver.
  m_pOutputReceiver = receiver;
}

ImageTransferResult CSuperScanner::OpenPage(int page) {
  ImageTransferResult result;
  // PropertyValueAs throws when a property holds another type. Catching it here covers both the
  // limit steps and the base class's OpenPage, so the caller sees only result codes.
  try {
    if (const int r = OpenPageSteps(page, result); r != 0) return {r, 0};
  } catch (const PropertyTypeError&) {
    return {PropertyValueTypeErrorCode(), 0};
  }
  return result;
}

int CSuperScanner::OpenPageSteps(int page, ImageTransferResult& result) {
  // Starting over from the request keeps margins and limits worked in for one page from piling up
  // on the next.
  m_Options = m_RequestedOptions;
  m_CFCOptions = m_iCFCRadius;
  m_iLinesSent = 0;
  if (const int r = GetScannerRestrictions(); r != 0) return r;
  if (const int r = ModifyResolution(); r != 0) return r;
  if (const int r = ModifyScanArea(); r != 0) return r;

  // Each stage that is needed takes the current head as its receiver and becomes the new head, so
  // the blocks below stand in the reverse of the order in which lines pass through them.
  IImageTransferReceiver* head = m_pOutputReceiver;
  const FilterFitOptions& fit = m_FitOptions;
  // All zero means nothing to cut, and the stage stays out.
  if (fit.left != 0 || fit.top != 0 || fit.width != 0 || fit.length != 0) {
    m_FilterFit.m_options = fit;
    m_FilterFit.SetReceiver(head);
    head = &m_FilterFit;
  }
  const FilterBorderOptions& border = m_BorderOptions;
  if (border.left != 0 || border.top != 0 || border.right != 0 || border.bottom != 0) {
    m_FilterBorder.m_options = border;
    m_FilterBorder.SetReceiver(head);
    head = &m_FilterBorder;
  }
  if (IsScaleActive(m_ScaleOptions.scaleX) || IsScaleActive(m_ScaleOptions.scaleY)) {
    m_FilterScale.m_options = m_ScaleOptions;
    m_FilterScale.SetReceiver(head);
    head = &m_FilterScale;
  }
  if (m_LiveAutoWidthOptions.enabled) {
    m_FilterLiveAutoWidth.m_options = m_LiveAutoWidthOptions;
    m_FilterLiveAutoWidth.SetReceiver(head);
    head = &m_FilterLiveAutoWidth;
  }
  const ColorDepthType depth = m_Options.m_eColorDepth;
  // The radius matters only for RGB pages; a gray page bypasses the filter and leaves its options
  // untouched.
  if ((depth == eColorDepthRGB24 || depth == eColorDepthRGB48) && m_iCFCRadius > 0) {
    m_FilterCFC.options.radius = m_CFCOptions;
    m_FilterCFC.SetReceiver(head);
    head = &m_FilterCFC;
  }
  // The base version is named on purpose: this class's SetReceiver would overwrite
  // m_pOutputReceiver with the head of the chain.
  CScanner::SetReceiver(head);
  result = CScanner::OpenPage(page);
  return 0;
}

ImageTransferResult CSuperScanner::SendLine() {
  // With a limit of 10, calls one to ten find counts of 0 to 9 and pass; the eleventh finds 10 and
  // ends the page with code 0.
  if (m_iMaxLines < 1 || m_iLinesSent < m_iMaxLines) {
    ++m_iLinesSent;
    return CScanner::SendLine();
  }
  return {0, eTransferNoMoreLines};
}

// ---------------------------------------------------------------- limits and resolution

int CSuperScanner::ReadInt(const char* key, std::int32_t& value) {
  // The value is written only on success. A failed lookup returns its code, while a value of
  // another type throws.
  Property p;
  if (const int r = GetProperty(key, p); r != 0) return r;
  value = PropertyValueAs<int>(p.m_Value);
  return 0;
}

int CSuperScanner::GetScannerRestrictions() {
  if (const int r = ReadInt("ormScannerProp_naMinDpiX", m_iMinDpiX); r != 0) return r;
  if (const int r = ReadInt("ormScannerProp_naMaxDpiX", m_iMaxDpiX); r != 0) return r;
  m_PhysicalDpis.clear();
  if (IsPropertySupported("ormScannerProp_propPhysicalDpis")) {
    Property p;
    if (const int r = GetProperty("ormScannerProp_propPhysicalDpis", p); r != 0) return r;
    m_PhysicalDpis = PropertyValueAs<std::vector<int>>(p.m_Value);
  }
  // A missing or empty list falls back to the single physical resolution, so after success the
  // list holds at least one entry; ModifyResolution calls back() on it unchecked.
  if (m_PhysicalDpis.empty()) {
    std::int32_t physical = 0;
    if (const int r = ReadInt("ormScannerProp_naPhysicalDpiX", physical); r != 0) return r;
    m_PhysicalDpis.push_back(physical);
  }
  if (const int r = ReadInt("ormScannerProp_naMinDpiY", m_iMinDpiY); r != 0) return r;
  if (const int r = ReadInt("ormScannerProp_naMaxDpiY", m_iMaxDpiY); r != 0) return r;
  if (const int r = ReadInt("ormScannerProp_naMinScanWidth", m_iMinScanWidth); r != 0) return r;
  if (const int r = ReadInt("ormScannerProp_naMaxScanWidth", m_iMaxScanWidth); r != 0) return r;
  m_iPhysicalScanWidth = m_iMaxScanWidth;
  if (IsPropertySupported("ormScannerProp_naPhysicalScanWidth")) {
    if (const int r = ReadInt("ormScannerProp_naPhysicalScanWidth", m_iPhysicalScanWidth); r != 0) return r;
  }
  // A scanner that does not report its load position counts as centre-loaded; if it does, only 0
  // means centre.
  m_bCentreLoad = true;
  if (IsPropertySupported("ormScannerProp_CurrentLoadPosition")) {
    std::int32_t position = 0;
    if (const int r = ReadInt("ormScannerProp_CurrentLoadPosition", position); r != 0) return r;
    m_bCentreLoad = position == 0;
  }
  if (const int r = ReadInt("ormScannerProp_naMaxScanLength", m_iMaxScanLength); r != 0) return r;
  // ModifyResolution's binary search and its use of back() as the largest value need ascending
  // order.
  std::sort(m_PhysicalDpis.begin(), m_PhysicalDpis.end());
  return 0;
}

int CSuperScanner::ModifyResolution() {
  m_ScaleOptions = FilterScaleOptions{};
  const std::int32_t xReq = m_RequestedOptions.m_iXResolution;
  const std::int32_t yReq = m_RequestedOptions.m_iYResolution;
  // Every size below divides by a resolution: none of 0 or below reaches the arithmetic.
  const int refused = nsTAVI::ScannerComponentErrorCode(nsTAVI::eUnsupportedResolutionType);
  if (xReq <= 0 || yReq <= 0) return refused;
  Property real;
  // Only a readable 0 marks the simulated scanner; a failed lookup counts as real hardware.
  if (GetProperty("ormScannerProp_naIsRealScanner", real) == 0 && PropertyValueAs<int>(real.m_Value) == 0) {
    return 0;  // the simulated scanner scans what is asked, unscaled
  }
  // Horizontally the largest physical resolution is a limit as well, even if the scanner reports a
  // higher maximum.
  const std::int32_t maxX = std::min(m_iMaxDpiX, m_PhysicalDpis.back());
  std::int32_t maxY = m_iMaxDpiY;
  std::int32_t x = xReq, y = yReq;
  switch (m_RequestedOptions.m_eResolutionType) {
    // Half the lines are scanned and the scale stage restores them: 400 dpi is scanned at 200,
    // giving a scaleY of 2. The maximum is halved in step.
    case 1:
      y = static_cast<std::int32_t>(yReq * 0.5 + 0.5);
      maxY = static_cast<std::int32_t>(maxY * 0.5 + 0.5);
      break;
    case 2: {
      // Picks the first physical resolution not below the horizontal request, or the largest if
      // none reaches it. Both axes scan at it; the vertical request then shows only in scaleY.
      const auto at = std::lower_bound(m_PhysicalDpis.begin(), m_PhysicalDpis.end(), xReq);
      x = y = at != m_PhysicalDpis.end() ? *at : m_PhysicalDpis.back();
      break;
    }
    default:
      break;
  }
  // The minimum is applied last, so it wins if the limits contradict each other.
  x = std::max(std::min(x, maxX), m_iMinDpiX);
  y = std::max(std::min(y, maxY), m_iMinDpiY);
  // Limits of 0 can pull a valid request down to 0, which would be a divisor below and in
  // FitScanWidth.
  if (x <= 0 || y <= 0) return refused;
  m_Options.m_iXResolution = x;
  m_Options.m_iYResolution = y;
  // The type is already worked into x and y.
  m_Options.m_eResolutionType = 0;
  m_ScaleOptions.scaleX = static_cast<double>(xReq) / x;
  m_ScaleOptions.scaleY = static_cast<double>(yReq) / y;
  m_ScaleOptions.type = 1;
  m_ScaleOptions.samplingX = 1;
  m_ScaleOptions.samplingY = 1;
  return 0;
}

// ---------------------------------------------------------------- scan area

int CSuperScanner::ModifyScanArea() {
  m_BorderOptions = FilterBorderOptions{};
  m_FitOptions = FilterFitOptions{};
  // Width 0 asks for the full width. The request itself keeps its 0, so FitScanWidth sets no width
  // to cut to.
  if (m_Options.m_iWidth == 0) m_Options.m_iWidth = m_iMaxScanWidth;
  AddBorderAboveMaximumSize();
  FitScanWidth();
  FitScanLength();
  return SetupLiveWidth();
}

// Trims the area to what can be scanned and books the trimmed parts as border. Left -600 with
// width 12000 becomes left 0 and width 11400, with 600 units of border, which is 100 pixels at 200
// dpi. An area wholly outside the left or top edge ends at size 0.
void CSuperScanner::AddBorderAboveMaximumSize() {
  std::int32_t left = m_Options.m_iLeft, width = m_Options.m_iWidth;
  std::int32_t top = m_Options.m_iTop, length = m_Options.m_iLength;
  std::int32_t borderLeft = 0, borderTop = 0, borderRight = 0, borderBottom = 0;

  std::int32_t right = left + width;
  if (left < 0) {
    borderLeft = -left;
    left = 0;
    width = std::max(right, 0);
    right = width;
  }
  std::int32_t bottom = top + length;
  if (top < 0) {
    borderTop = -top;
    top = 0;
    length = std::max(bottom, 0);
    bottom = length;
  }
  if (const std::int32_t over = right - m_iPhysicalScanWidth; over > 0) {
    borderRight = over;
    width = std::max(width - over, 0);
  }
  if (width > m_iMaxScanWidth) {
    const std::int32_t excess = width - m_iMaxScanWidth;
    // Centred, the window moves in by half the excess and both sides get border, an odd unit going
    // to the right. Otherwise the left edge stays and the right side takes it all.
    if (m_bCentreLoad) {
      left += excess / 2;
      borderLeft = excess / 2;
      borderRight += (excess + 1) / 2;
    } else {
      borderRight += excess;
    }
    width = m_iMaxScanWidth;
  }
  if (const std::int32_t over = bottom - m_iMaxScanLength; over > 0) {
    borderBottom = over;
    length = std::max(length - over, 0);
  }
  m_Options.m_iLeft = left;
  m_Options.m_iWidth = width;
  m_Options.m_iTop = top;
  m_Options.m_iLength = length;
  // The border stage comes after scaling, so its sizes use the requested resolution, not the
  // scanned one.
  const std::int32_t dpiX = m_RequestedOptions.m_iXResolution, dpiY = m_RequestedOptions.m_iYResolution;
  m_BorderOptions.left = UnitsToPixelsRounded(borderLeft, dpiX);
  m_BorderOptions.right = UnitsToPixelsRounded(borderRight, dpiX);
  m_BorderOptions.top = UnitsToPixelsRounded(borderTop, dpiY);
  m_BorderOptions.bottom = UnitsToPixelsRounded(borderBottom, dpiY);
  m_BorderOptions.repeatEdges = false;
}

void CSuperScanner::FitScanWidth() {
  const std::int32_t fitWidth = m_RequestedOptions.m_iWidth;
  std::int32_t fitX = 0;
  // A window below the minimum width is widened and, if it would pass the right edge, moved left.
  // Left 27000 with a minimum of 7200 and a maximum of 28800 moves by 5400 to 21600, so the fit
  // stage skips 900 pixels at 200 dpi.
  if (m_Options.m_iWidth < m_iMinScanWidth) {
    m_Options.m_iWidth = m_iMinScanWidth;
    if (m_Options.m_iLeft + m_iMinScanWidth > m_iMaxScanWidth) {
      const std::int32_t shift = m_Options.m_iLeft + m_iMinScanWidth - m_iMaxScanWidth;
      m_Options.m_iLeft = m_iMaxScanWidth - m_iMinScanWidth;
      // The window starts `shift` before the requested left edge; the requested width
      // stays what the fit stage keeps after skipping those pixels.
      fitX = shift;
    }
  }
  m_FitOptions.left = UnitsToPixels(fitX, m_RequestedOptions.m_iXResolution);
  m_FitOptions.width = UnitsToPixels(fitWidth, m_RequestedOptions.m_iXResolution);
  // Two scan pixels and 2/1200 inch more to the right, which the fit stage cuts away.
  const std::int32_t margin = 2 + 2 * (kUnitsPerInch / m_Options.m_iXResolution);
  // At 200 dpi the margin is 2 + 2 * 6 = 14 units. It is given up where it would pass the physical
  // edge or the maximum width.
  m_Options.m_iWidth = std::min({m_Options.m_iWidth + margin, m_iPhysicalScanWidth - m_Options.m_iLeft,
                                 m_iMaxScanWidth});
}

void CSuperScanner::FitScanLength() {
  // The fit stage comes after the border stage, so it keeps the requested length, border
  // lines included: cut to the scanned length, a top border would push as many scanned
  // lines off the page and a bottom border would be cut off.
  m_FitOptions.length = UnitsToPixels(m_RequestedOptions.m_iLength, m_RequestedOptions.m_iYResolution);
  // Half an inch more, which the fit stage cuts away.
  if (m_Options.m_iLength > 0) m_Options.m_iLength += kHalfInch;
  // Near the maximum the extra shrinks or vanishes.
  m_Options.m_iLength = std::min(m_Options.m_iLength, m_iMaxScanLength);
}

// ---------------------------------------------------------------- live width

int CSuperScanner::ReadPaperSensors(std::int32_t& left, std::int32_t& width) {
  Property p;
  if (const int r = GetProperty("ormScannerProp_propPaperSensorInfo", p); r != 0) return r;
  const auto& info = PropertyValueAs<std::vector<int>>(p.m_Value);
  // Left edge first, right edge fourth: a shorter list says nothing about the width.
  if (info.size() < 4) return PropertyValueTypeErrorCode();
  left = info[0];
  // May be 0 or negative; SetupLiveWidth takes both as no sheet.
  width = info[3] - info[0];
  return 0;
}

int CSuperScanner::SetupLiveWidth() {
  m_LiveAutoWidthOptions.enabled = m_iLiveWidthMode != 0;
  if (m_iLiveWidthMode == 0) return 0;
  // The width now comes from the sheet, so side borders and the cut derived from the requested
  // width no longer apply. This is why the step runs after the other area steps.
  m_BorderOptions.left = 0;
  m_BorderOptions.right = 0;
  m_FitOptions.width = 0;

  if (!IsPropertySupported("ormScannerProp_propPaperSensorInfo")) {
    m_Options.m_iLeft = 0;
    m_Options.m_iWidth = m_iMaxScanWidth;
  } else {
    std::int32_t left = 0, width = 0;
    if (const int r = ReadPaperSensors(left, width); r != 0) return r;
    // Loads the original once and reads the sensors again; the second reading decides.
    if (width <= 0) {
      if (m_pCurrentScanner == nullptr) return ormand::Code(kLoadFailed);
      if (const int r = m_pCurrentScanner->MoveOriginal(eOriginalLoad, true); r != 0) return r;
      if (const int r = ReadPaperSensors(left, width); r != 0) return r;
      // Still no sheet between the sensors: a scan of no width would follow.
      if (width <= 0) return ormand::Code(kLoadFailed);
    }
    // The extra is split between both sides: edges 1200 and 13200 with 10 percent give 1200 extra,
    // so left 600 and width 13200. The result stays within the physical width.
    if (m_dLiveWidthMargin > 1e-6) {
      const auto extra = static_cast<std::int32_t>(width * m_dLiveWidthMargin / 100.0 + 0.5);
      left = std::max(left - extra / 2, 0);
      width = std::min(width + extra, m_iPhysicalScanWidth - left);
    }
    if (width > m_iMaxScanWidth) {
      // Mode 1 centres the window on the excess: a width of 30000 against 28800 starts at 600.
      // Mode 2 keeps the left edge found.
      if (m_iLiveWidthMode == 1) left = (width - m_iMaxScanWidth) / 2;
      width = m_iMaxScanWidth;
    }
    m_Options.m_iLeft = left;
    m_Options.m_iWidth = width;
  }
  // Must be read before m_iTopOffset is overwritten below. An offset of 300 gives (300 + 600) /
  // 1200 = 0.75 inch.
  m_LiveAutoWidthOptions.bandStart = static_cast<float>((m_Options.m_iTopOffset + kHalfInch) / 1200.0);
  m_LiveAutoWidthOptions.bandStop = 1.0f;
  m_LiveAutoWidthOptions.margin = m_dLiveWidthMargin;
  m_LiveAutoWidthOptions.sizeDetect.version = 4;
  m_LiveAutoWidthOptions.sizeDetect.sideLoad = m_iLiveWidthMode != 1;
  // The scan starts half an inch before the leading edge, where the band is measured from.
  m_Options.m_iTopOffset = -kHalfInch;
  return 0;
}

}  // namespace QX
