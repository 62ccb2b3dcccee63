/*
 * Adapts the Velmora driver to the scanner, property and page-transfer calls of the command layer.
 * Options given in 1/1200 inch become a pixel window; OpenPage sends it with the other settings,
 * starts the scan and then passes a header to the next receiver. SendLine pulls one driver line at
 * a time straight into that receiver's buffer, and ClosePage or CancelPage stops the scan. The
 * driver object is absent after a failed open or a close, so its pointer is checked before use.
 * Driver failures come back as scan or USB timeout codes.
 */
#include "scanners/velmora_scanner.h"

#include <algorithm>

#include <libusb-1.0/libusb.h>

#include "command/scanner_result_codes.h"
#include "image/image_result_codes.h"
#include "runtime/port_functions.h"
#include "scanners/ormand_attribute_ids.h"

namespace QX {

namespace {

// Numbers of the command layer's table (facility 59) the adapter raises.
enum : int {
  kScanInvalidArgument = 47,  // "Scan. Invalid argument sent to ScanCmd."
  kScanCommandFailed = 48,    // "Scan. Error occured during ScanCmd."
  kUsbTimeout = 79,           // "USB Timeout occured when transfering data."
};

// Every scan is made with this tone curve: brightness 5, black point 0, white point 255,
// gamma 1.7.
constexpr long kBrightness = 5;
constexpr long kBlackPoint = 0;
constexpr long kWhitePoint = 255;
constexpr float kGamma = 1.7f;

// 600 inches, the longest page, when no length is given.
constexpr long kMaxPageInches = 600;

constexpr int kScannerFamily = 999;
constexpr int kPhysicalDpi = 1200;
constexpr int kMaxSpeedResolution = 100;
constexpr int kMinDpi = 100;
constexpr int kMaxDpi = 1200;
constexpr int kMinScanWidth = 7200;       // 6 inches, in 1/1200 inch
constexpr int kMaxScanLength = 720000;    // 600 inches

// Used both for the window's data type and for the page header, so the two cannot disagree about
// the bytes in a line.
bool IsGray(std::int32_t depth) { return depth == eColorDepthBW || depth == eColorDepthGray8; }

}  // namespace

CVelmoraScanner::CVelmoraScanner(CPropertyList* propertyList)
    : CBaseScanner(propertyList), m_pDriver(std::make_unique<CVelmoraRVScanner>()) {}

CVelmoraScanner::~CVelmoraScanner() = default;

// ---------------------------------------------------------------- the list's calls

bool CVelmoraScanner::IsScannerAttached() const { return m_pDriver && m_pDriver->IsScannerAttached(); }

// The driver's result is not used; whether a scanner is attached decides. If none is, the driver
// is dropped and the names are cleared, so the other methods see a null pointer.
void CVelmoraScanner::OpenScanner(int index) {
  if (!m_pDriver) m_pDriver = std::make_unique<CVelmoraRVScanner>();
  (void)m_pDriver->OpenScanner(index);
  if (!m_pDriver->IsScannerAttached()) {
    m_pDriver.reset();
    m_Names.clear();
  }
}

std::vector<std::string> CVelmoraScanner::GetNames() const { return m_Names; }

void CVelmoraScanner::RefreshScannerList() {
  // The old driver is destroyed before the new one is made. Assignment alone would build the new
  // object first, and two would exist for a moment.
  m_pDriver.reset();
  m_pDriver = std::make_unique<CVelmoraRVScanner>();
  // The names found last time are removed before the current ones are added below.
  m_pPropertyList->Remove("ormScannerProp_propScanner");
  (void)m_pDriver->UpdateScannerList();
  // The driver adds its scanner to its list at every open, so one scanner opened again
  // would be listed twice.
  m_Names.clear();
  for (const std::string& name : m_pDriver->GetScannerList()) {
    // The first occurrence is kept, so the names stay in the driver's order.
    if (std::find(m_Names.begin(), m_Names.end(), name) == m_Names.end()) m_Names.push_back(name);
  }
  for (const std::string& name : m_Names) {
    m_pPropertyList->AddPropertyValue(kIdScanner, "ormScannerProp_propScanner", "", name, true, false);
  }
}

std::string CVelmoraScanner::GetScannerName() const {
  // The driver returns null while no scanner is identified, and a std::string must not be built
  // from null.
  const char* name = m_pDriver ? m_pDriver->GetScannerName() : nullptr;
  return name != nullptr ? GetWIDESTRING(name) : std::string();
}

// Closing twice is harmless, since the second call finds no driver. OpenScanner and
// RefreshScannerList make a new one.
int CVelmoraScanner::CloseScanner() {
  if (m_pDriver) {
    m_pDriver->Release();
    m_pDriver.reset();
  }
  return 0;
}

ScannerStateType CVelmoraScanner::GetScannerState() {
  return IsScannerAttached() ? kAttachedState : eScannerStateNone;
}

int CVelmoraScanner::GetDiagnosticErrors(std::vector<int>& codes, std::vector<std::string>& texts) {
  codes.clear();
  texts.clear();
  return 0;
}

// Returns 0 whatever the paper check finds. m_bPageEnded is set by SendFlush, ClosePage and
// CancelPage and cleared by OpenPage, so a load before the first page or during one does not query
// the scanner.
int CVelmoraScanner::MoveOriginal(OriginalPositionType type, bool) {
  // The transport moves the original by itself; after a page a load only looks once at
  // the paper, which lets the scanner take the next sheet.
  if (type == eOriginalLoad && m_bPageEnded && m_pDriver) {
    bool present = false, loaded = false, startKey = false;
    (void)m_pDriver->IsMediaReady(present, loaded, startKey);
  }
  return 0;
}

// ---------------------------------------------------------------- properties

void CVelmoraScanner::DefineAttributeProperties() {
  if (!m_pDriver) return;
  CPropertyList& list = *m_pPropertyList;
  auto define = [&](int id, const char* name, const std::any& value) {
    list.AddPropertyValue(id, name, "", value, true, false);
  };
  define(kIdScannerFamily, "ormScannerProp_naScannerFamily", kScannerFamily);
  // The values from here to the low-level scanner, and the scanner mode further down, are starting
  // values; GetPropertyValue works out the current ones when they are read.
  define(kIdOriginalStatus, "ormScannerProp_propOriginalStatus", 0);
  define(kIdAutoWidth, "VLScanner_AutoWidth", 0);
  define(kIdAutoWidthOffset, "VLScanner_AutoWidthOffset", 0);
  define(kIdStartButtonPressed, "VLScanner_StartButtonPressed", 0);
  define(kIdLowLevelScanner, "VLScanner_LowLevelScanner", nullptr);
  // Without an identified scanner there is no firmware text, and the two firmware properties are
  // then not defined at all.
  if (const char* firmware = m_pDriver->GetFirmwareVersion()) {
    define(kIdFirmwareRevision, "ormScannerProp_saFirmwareRevision", GetWIDESTRING(firmware));
    define(kIdFirmwareRelease, "ormScannerProp_saFirmwareRelease", GetWIDESTRING(firmware));
  }
  define(kIdScannerMode, "ormScannerProp_propScannerMode", 0);
  define(kIdRGBSupport, "ormScannerProp_naRGBSupport", m_pDriver->IsScannerMono() ? 0 : 1);
  define(kIdPhysicalDpiX, "ormScannerProp_naPhysicalDpiX", kPhysicalDpi);
  define(kIdPhysicalDpiY, "ormScannerProp_naPhysicalDpiY", kPhysicalDpi);
  define(kIdMaxSpeedResolution, "ormScannerProp_propMaxSpeedResolution", kMaxSpeedResolution);
  define(kIdMinDpiX, "ormScannerProp_naMinDpiX", kMinDpi);
  define(kIdMaxDpiX, "ormScannerProp_naMaxDpiX", kMaxDpi);
  define(kIdMinDpiY, "ormScannerProp_naMinDpiY", kMinDpi);
  define(kIdMaxDpiY, "ormScannerProp_naMaxDpiY", kMaxDpi);
  define(kIdMinScanWidth, "ormScannerProp_naMinScanWidth", kMinScanWidth);
  // Widths are given in 1/1200 inch: a 42 inch scanner gives 50,400.
  define(kIdMaxScanWidth, "ormScannerProp_naMaxScanWidth",
         static_cast<int>(m_pDriver->GetScannerWidthInches() * 1200));
  define(kIdMaxScanLength, "ormScannerProp_naMaxScanLength", kMaxScanLength);
  define(kIdMaxScanLength, "ormScannerProp_naLoadPosition", m_pDriver->SupportedJustification());
}

// Paper and key states are fetched from the scanner at each read. The start key works in two
// steps: reading the scanner mode stores it in a latch, and reading the start button property
// returns the latch and clears it. A caller therefore has to read the mode first, and one key
// press is reported once.
int CVelmoraScanner::GetPropertyValue(Property& property) {
  bool present = false, loaded = false, startKey = false;
  switch (property.m_iId) {
    case kIdScannerMode: {
      if (!m_pDriver) {
        m_bStartKeyLatch = false;
        property.m_Value = 0;
        return 0;
      }
      const bool read = m_pDriver->IsMediaReady(present, loaded, startKey);
      // Overwritten at each mode read, so a press not yet collected is lost if the key is up by
      // the next read.
      m_bStartKeyLatch = present && loaded && startKey;
      property.m_Value = read ? static_cast<int>(kAttachedState) : 0;
      return 0;
    }
    case kIdOriginalStatus:
      // The order matters: IsMediaReady fills present and loaded, which are looked at only after
      // it has succeeded.
      property.m_Value = m_pDriver && m_pDriver->IsMediaReady(present, loaded, startKey) && present && loaded;
      return 0;
    case kIdAutoWidth:
    case kIdAutoWidthOffset: {
      if (!m_pDriver || !m_pDriver->IsMediaReady(present, loaded, startKey)) {
        property.m_Value = 0;
        return 0;
      }
      // With no sheet loaded the property keeps its earlier value, unlike a failed status read,
      // which sets it to 0.
      if (!(present && loaded)) return 0;
      unsigned value = 0;
      const bool read = property.m_iId == kIdAutoWidth ? m_pDriver->GetMediaWidth(&value)
                                                       : m_pDriver->GetMediaOffset(&value);
      property.m_Value = read ? static_cast<int>(value) : 0;
      return 0;
    }
    case kIdStartButtonPressed:
      property.m_Value = m_bStartKeyLatch;
      // Cleared on reading, so the same press does not start a second scan.
      m_bStartKeyLatch = false;
      return 0;
    case kIdLowLevelScanner:
      // The driver still belongs to this object; the pointer goes stale when the scanner is closed
      // or the list is refreshed.
      property.m_Value = m_pDriver.get();
      return 0;
    default:
      return 0;
  }
}

// The pointer form of any_cast gives null for a value of another type instead of throwing, so a
// wrong type ends in the "not writable" code.
int CVelmoraScanner::SetPropertyValue(const Property& property, const std::any& value) {
  // The scanner's name is taken (the one scanner is already the current one); nothing else
  // of this scanner can be changed, and no value of another type is written.
  if (property.m_iId == kIdScanner && std::any_cast<std::string>(&value) != nullptr) return 0;
  return PropertyErrorCode(ePropertyNotWritable);
}

// ---------------------------------------------------------------- pages

CVelmoraScanner::ScanWindow CVelmoraScanner::Window() const {
  const long d = m_Options.m_iXResolution;
  ScanWindow w;
  // Lengths are scaled by the X resolution too, the single one the driver is given: 13,200 units
  // are 11 inches, or 3,300 lines at 300 dpi.
  w.lines = static_cast<long>(m_Options.m_iLength / 1200.0 * d);
  // At 300 dpi a missing length becomes 180,000 lines. A length too short for one line also
  // truncates to 0 and ends up here.
  if (w.lines == 0) w.lines = d * kMaxPageInches;
  // Rounded down to a multiple of four pixels: 10,200 units at 300 dpi are 2,550 pixels, of which
  // 2,548 are scanned.
  w.pixels = static_cast<long>(d * static_cast<double>(m_Options.m_iWidth) / 1200.0) / 4 * 4;
  w.xOffset = static_cast<long>(m_Options.m_iLeft / 1200.0 * d);
  w.yOffset = m_Options.m_iTop / 2;
  return w;
}

int CVelmoraScanner::ApplyOptions() {
  const long d = m_Options.m_iXResolution;
  // Checked before the window is worked out and before the driver is looked at, so bad options are
  // reported even with no driver.
  if (d <= 0) return nsTAVI::ScannerComponentErrorCode(nsTAVI::eUnsupportedResolutionType);
  const ScanWindow w = Window();
  if (w.pixels <= 0 || w.lines <= 0) return ormand::Code(kScanInvalidArgument);
  const PKF_DATA_TYPE type = IsGray(m_Options.m_eColorDepth) ? ePkfGray : ePkfColour;
  // The percentage becomes a divisor of full speed: above 50 gives 1, 34 to 50 gives 2, 26 to 33
  // gives 3, and 25 or less gives 4. So 50 percent is half speed and 51 already full speed.
  long divisor = 4;
  if (m_Options.m_iSpeedPercent > 50) {
    divisor = 1;
  } else if (m_Options.m_iSpeedPercent >= 34) {
    divisor = 2;
  } else if (m_Options.m_iSpeedPercent >= 26) {
    divisor = 3;
  }
  const long paperEnd = m_Options.m_eAutoMove == 3 || m_Options.m_eAutoMove == 4 ? 2 : 0;
  // With no driver this counts as success: the page opens, and SendLine then reports at once that
  // there are no more lines.
  if (!m_pDriver) return 0;

  const double inches = m_pDriver->GetScannerWidthInches();
  bool centre = false;
  // Centring applies only when no left offset remains after scaling and the page width differs
  // from the scanner's; a full-width page has nothing to centre.
  if (w.xOffset == 0 && m_Options.m_iWidth / 1200.0 != inches) {
    // With justification 0 the page is centred, with 2 the option decides, and any other value,
    // such as the 1 of the RT models, keeps offset 0.
    switch (m_pDriver->SupportedJustification()) {
      case 0: centre = true; break;
      case 2: centre = m_Options.m_iJustification == 1; break;
      default: centre = false; break;
    }
  }
  // The chain stops at the first call that fails, so the scan starts only when every setting was
  // accepted. Centring comes before the window because it changes the offset sent with it, and
  // StartScan has to stay last.
  const bool sent = m_pDriver->SetCentreJustfy(centre) &&
                    m_pDriver->SetScanWindow(w.pixels, w.lines, w.xOffset, w.yOffset, d, type) &&
                    m_pDriver->SetFractionalSpeed(divisor) && m_pDriver->SetPaperEndCondition(paperEnd) &&
                    m_pDriver->SetBrightnessGammaBWPoints(type, kBrightness, kBlackPoint, kWhitePoint, kGamma) &&
                    m_pDriver->StartScan();
  return sent ? 0 : ormand::Code(kScanCommandFailed);
}

ImageTransferResult CVelmoraScanner::OpenPage(int) {
  m_bPageEnded = false;
  ImageTransferHeader header;
  // The driver scans depths 1 and 2 as 8-bit gray and every other depth as colour, so the
  // header says what the lines hold.
  header.colorDepth = IsGray(m_Options.m_eColorDepth) ? eColorDepthGray8 : eColorDepthRGB24;
  // ApplyOptions works out the same window from the same options, so the width announced here is
  // the width scanned.
  const ScanWindow w = Window();
  header.width = static_cast<std::int32_t>(w.pixels);
  // A length of 0 tells the receiver that the length is not known, although the driver is given
  // the 600 inch maximum.
  header.length = m_Options.m_iLength != 0 ? static_cast<std::int32_t>(w.lines) : 0;
  header.dpiX = m_Options.m_iXResolution;
  header.dpiY = m_Options.m_iYResolution;
  header.paletteCount = 0;
  // The scan is started before the receiver sees the header, so a scan that cannot start never
  // opens a page there.
  if (const int r = ApplyOptions(); r != 0) return {r, 0};
  return NextReceiver().OpenPage(header);
}

// Needs a driver, which SendLine has checked. The end of the data looks the same after a full page
// and after a failure; the read error tells them apart, so a page cut short is not reported as
// complete.
ImageTransferResult CVelmoraScanner::PageEnded() const {
  switch (m_pDriver->GetReadError()) {
    case 0: return {0, eTransferNoMoreLines};
    case LIBUSB_ERROR_TIMEOUT: return {ormand::Code(kUsbTimeout), 0};
    default: return {ormand::Code(kScanCommandFailed), 0};
  }
}

ImageTransferResult CVelmoraScanner::SendLine() {
  if (!m_pDriver) return {0, eTransferNoMoreLines};
  IImageTransferReceiver& next = NextReceiver();
  // The driver writes straight into the receiver's buffer, which must hold a whole line: the
  // header's width times 3 bytes for colour, or times 1 for gray.
  unsigned char* line = next.GetLine();
  if (line == nullptr) return FilterError(eFilterNextBufferNull);
  switch (m_pDriver->ReadLine(line)) {
    case CVelmoraRVScanner::kLineRead: return next.SubmitLine();
    // Nothing is submitted here, so the caller is free to try again; the call returns instead of
    // waiting for the scanner.
    case CVelmoraRVScanner::kNoLineYet: return {0, eTransferNoLineYet};
    // The page-ended and end-of-data codes both land here, so the first of them already finishes
    // the page.
    default: return PageEnded();
  }
}

ImageTransferResult CVelmoraScanner::SendFlush() {
  m_bPageEnded = true;
  return NextReceiver().Flush();
}

ImageTransferResult CVelmoraScanner::ClosePage() {
  // The result is ignored on purpose: stopping fails when the scanner has been unplugged, and the
  // receiver's page still has to be closed.
  if (m_pDriver) (void)m_pDriver->StopScan();
  m_bPageEnded = true;
  return NextReceiver().ClosePage();
}

ImageTransferResult CVelmoraScanner::CancelPage() {
  // Stopped before the receiver is told, so the driver's read thread is no longer at work when the
  // page is discarded.
  if (m_pDriver) (void)m_pDriver->StopScan();
  m_bPageEnded = true;
  return NextReceiver().CancelPage();
}

}  // namespace QX
