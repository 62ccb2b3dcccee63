// The check and rewrite of the application's SET WINDOW block before the emulated
// command sends it on: the scanner's firmware cannot restrict resolutions, add lines for
// its camera and line delays, choose bit depths or scan colour for a gray request, so the
// manager does it here and records the scan in m_ScanParameters. Also the checks that
// SetupForScan runs against the scanner data, the bit-mode table and the speed
// requirements.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "access/models/conf_mgr.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"

namespace {

using nsTAVI::CSetWindowParms;

constexpr int kGray = 2;    // image composition of a gray scan
constexpr int kColour = 5;  // image composition of a colour scan
constexpr int kRGBWhileGrayRequested = 4;  // colour composition of a colour scan made for a gray request
// Bits 5 and 6 of the bypass selection carry the two light-off switches. SetWindowBuffer shifts
// them down by five into m_LightOff, so moving either bit means changing that shift as well.
constexpr int kBypassLightOffTop = 0x20;
constexpr int kBypassLightOffBottom = 0x40;
constexpr int kBypassAlwaysOn = 0x1F;
constexpr int kColourRewindLines = 30;
// With patch pre-lines, this speed leaves the block's y offset as the application sent it; at
// other speeds the offset is set to 0.
constexpr int kSpeedKeepOffsetY = 254;
constexpr int kSpeedFastest = 255;
constexpr int kDellumSimType = 18;
constexpr int kPatchPreLinesOffsetY = 2400;  // 1/1200 inch: two inches before the image
// A block longer than this holds the stop/start rewind-lines parameter.
constexpr int kBlockWithRewindLines = 81;

// The log label of a block parameter, padded as the longest one.
std::string Label(const char* name) {
  std::string label = std::string("  setwindow: ") + name;
  // The resize pads shorter labels but would also cut longer ones, so a parameter name longer than
  // this one has to take its place as the measure.
  label.resize(std::string("  setwindow: stop/start nr rewind lines").size(), ' ');
  return label + " : ";
}

struct tLoggedParm {
  const char* name;
  nsTAVI::WindowParameterType type;
};
// The block as it came, and as it leaves around the rewind lines (which only blocks
// longer than 81 bytes hold).
constexpr tLoggedParm kInputParms[] = {
    {"dpi_x", nsTAVI::kWinResolutionX},       {"dpi_y", nsTAVI::kWinResolutionY},
    {"width", nsTAVI::kWinWidth},             {"length", nsTAVI::kWinLength},
    {"offset_x", nsTAVI::kWinOffsetX},        {"offset_y", nsTAVI::kWinOffsetY},
    {"speed", nsTAVI::kWinSpeed},             {"bitsPerPixel", nsTAVI::kWinBitsPerPixel},
    {"colorspace", nsTAVI::kWinColourSpace}, {"imageComposition", nsTAVI::kWinImageComposition},
    {"colorComposition", nsTAVI::kWinColourComposition}};
// The output list is split in three so that the rewind lines can be logged in the middle for
// blocks that hold them and skipped for the others.
constexpr tLoggedParm kOutputParmsBefore[] = {
    {"dpi_x", nsTAVI::kWinResolutionX}, {"dpi_y", nsTAVI::kWinResolutionY}, {"width", nsTAVI::kWinWidth},
    {"length", nsTAVI::kWinLength},     {"offset_x", nsTAVI::kWinOffsetX},  {"offset_y", nsTAVI::kWinOffsetY},
    {"bitsPerPixel", nsTAVI::kWinBitsPerPixel}, {"speed", nsTAVI::kWinSpeed}};
constexpr tLoggedParm kOutputRewind[] = {{"stop/start nr rewind lines", nsTAVI::kWinRewindLines}};
constexpr tLoggedParm kOutputParmsAfter[] = {{"colorspace", nsTAVI::kWinColourSpace},
                                             {"saturationLevel", nsTAVI::kWinSaturationLevel},
                                             {"imageComposition", nsTAVI::kWinImageComposition},
                                             {"colorComposition", nsTAVI::kWinColourComposition}};

// Writes without testing the log level itself, so callers wrap it in a g_iLogLevel check.
void LogParms(const CSetWindowParms& parms, std::span<const tLoggedParm> list) {
  for (const tLoggedParm& p : list) CLog::GetLog() << Label(p.name) << parms.GetParm(p.type) << "\n";
}

void LogLightOff(int value) {
  CLog::GetLog() << "  light off 0x20      : " << ((value & kBypassLightOffTop) != 0 ? 1 : 0) << "\n";
  CLog::GetLog() << "  light off 0x40      : " << ((value & kBypassLightOffBottom) != 0 ? 1 : 0) << "\n";
}

// The block's four-byte length as the unsigned number it is on the wire.
std::int64_t WireLength(const CSetWindowParms& parms) {
  // GetParm hands the field back as a signed int, so a length with its top bit set would look
  // negative. The cast turns the bytes FF FF FF FF into 4294967295 instead of -1.
  return static_cast<std::uint32_t>(parms.GetParm(nsTAVI::kWinLength));
}

// A length (with the offset it may take) that gives no scan height a line count can hold.
int RefuseLength(const CSetWindowParms& parms) {
  // The length logged is the one parms holds at the time of the call, which includes the y offset
  // once the patch pre-lines step has stored it.
  ENGINE_LOG(0) << "  Error in SetWindowBuffer length: " << static_cast<long long>(WireLength(parms))
                << " gives no scan height" << "\n";
  return CSWS_Manager::kInvalidParameterValue;
}

}  // namespace

// All rewriting is done in parms, and the final memcpy carries the result back into the caller's
// block. A refused call returns before that copy, but the members and m_ScanParameters fields set
// up to then keep their new values. The steps depend on their order: checks first, then offsets,
// restricted resolution, bit depth, height, and last the raised y resolution and the switch to a
// colour scan.
int CSWS_Manager::SetWindowBuffer(std::uint8_t* block, int length) {
  ENGINE_LOG(2) << "CSWS_Manager::SetWindowBuffer" << "\n";
  // The code below and the two check methods use m_pScannerData without testing it again, whereas
  // m_pConfMgr may be null and is tested wherever it is used.
  if (m_pScannerData == nullptr) RAISE_ENGINE_ERROR("Error: m_pScannerData not yet initialised");
  if (m_pEngine != nullptr) m_pEngine->ReinitCalculations();
  CheckForFunctionality();

  // The list is rebuilt for each block, so nothing switched on or off for the previous scan
  // carries over.
  for (int i = 0; i < NR_CALCULATIONS; ++i) m_CalcVolatileEnableList[i] = eFE;
  m_CalcVolatileEnableList[eLGO] = m_CalcFunctional[eLGO] ? eFE : eFD;
  m_CalcVolatileEnableList[eLD] = m_CalcAdded[eLD] ? eFE : eFD;
  // These four start switched off and are turned on further down only when a step needs them: the
  // eSCA pair for a restricted resolution, eDWNS for a speed requirement, eC2G for a gray request
  // on a colour-only scanner.
  for (eCalc c : {eDWNS, eSCA1, eC2G, eSCA2}) m_CalcVolatileEnableList[c] = eFD;

  // The block's own length field is two bytes, so no block is longer than that.
  if (length < m_MinSetWindowSize || length > m_MaxSetWindowSize || length > UINT16_MAX || block == nullptr) {
    ENGINE_LOG(0) << "  Error in SetWindowBuffer length: " << length << "\n";
    return kInvalidParameterValue;
  }
  // The test above caps length at UINT16_MAX, so the cast to two bytes does not cut off high bits.
  CSetWindowParms parms(static_cast<std::uint16_t>(length));
  parms.SetWindowBuffer(block, static_cast<std::size_t>(length));
  if (g_iLogLevel > 1) {
    CLog::GetLog() << "Input : " << "\n";
    LogParms(parms, kInputParms);
  }

  CImPar& scan = m_ScanParameters;
  const int speed = parms.GetParm(nsTAVI::kWinSpeed);
  if ((parms.GetParm(nsTAVI::kWinVendorByte) != 0 && parms.HasParm(nsTAVI::kWinVendorByte)) || speed == kSpeedFastest) {
    // Overrides the eLGO setting made from m_CalcFunctional above, and only for this SIM type;
    // with other types the vendor byte and the fastest speed change nothing here.
    if (m_pConfMgr != nullptr && m_pConfMgr->SIM_GetSimType() == kDellumSimType) m_CalcVolatileEnableList[eLGO] = eFD;
  }

  m_Speed = static_cast<std::uint8_t>(speed);
  ScanPar::Width(scan) = parms.GetParm(nsTAVI::kWinWidth);
  if (int rc = CheckAllParameters(&parms); rc != 0) return rc;
  // Once this has passed, the composition is either gray or colour. The code below relies on that
  // when it treats everything that is not gray as colour.
  if (int rc = CheckImageFormat(&parms); rc != 0) return rc;

  int bypass = parms.GetParm(nsTAVI::kWinBypassSelection);
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "byPassSelection before: " << bypass << "\n";
    LogLightOff(bypass);
  }
  // Bits are only ever added, so a light the application has already switched off stays off
  // whatever the two Braille flags say.
  if (m_bBrailleBottomTurnOfTop) bypass |= kBypassLightOffTop;
  if (m_bBrailleTopTurnOfBottom) bypass |= kBypassLightOffBottom;
  bypass |= kBypassAlwaysOn;
  parms.SetParm(nsTAVI::kWinBypassSelection, bypass);
  // Bit 0 of m_LightOff is the 0x20 switch and bit 1 the 0x40 switch. A selection of 0 with only
  // m_bBrailleBottomTurnOfTop set becomes 0x3F and gives 1; with both flags set it becomes 0x7F
  // and gives 3.
  m_LightOff = static_cast<std::uint8_t>((bypass >> 5) & 3);
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "byPassSelection after: " << bypass << "\n";
    LogLightOff(bypass);
  }

  const int composition = parms.GetParm(nsTAVI::kWinImageComposition);
  const bool colour = composition == kColour;
  const eModeSupport support = m_pScannerData->GetModeSupport();
  // Stands for gray scans, whose colour space field is not examined; a colour scan replaces it in
  // the switch below.
  ScanPar::ColorSpace(scan) = esRGB;
  if (composition == kGray) {
    m_CalcVolatileEnableList[eCSC] = eFD;
    // A gray request on a colour-only scanner is scanned in colour further down, so there eLD
    // keeps the value it got from m_CalcAdded. Every other gray scan has it switched off.
    if (!(support == eColorOnly && m_CalcAdded[eC2G])) m_CalcVolatileEnableList[eLD] = eFD;
  } else {
    m_CalcVolatileEnableList[eCSC] = eFE;
    m_CalcVolatileEnableList[eLD] = eFE;
    switch (const int space = parms.GetParm(nsTAVI::kWinColourSpace)) {
      case eNTSC:
      case esRGB:
        ScanPar::ColorSpace(scan) = space;
        break;
      case eNoColorSpace:
        m_CalcVolatileEnableList[eCSC] = eFD;
        // The scanner is sent esRGB, while the scan record keeps eNoColorSpace and eCSC is
        // switched off, so block and record differ on purpose here.
        parms.SetParm(nsTAVI::kWinColourSpace, esRGB);
        ScanPar::ColorSpace(scan) = eNoColorSpace;
        break;
      default:
        ENGINE_LOG(0) << "Error: ColorSpace: " << space << "\n";
        ENGINE_LOG(0) << "  Unknown color space in setWindow" << "\n";
        return kInvalidParameterValue;
    }
  }

  ScanPar::OffsetX(scan) = parms.GetParm(nsTAVI::kWinOffsetX);
  // The record has to take the offset before the patch pre-lines step, which may set the block's
  // own offset to 0.
  ScanPar::OffsetY(scan) = parms.GetParm(nsTAVI::kWinOffsetY);

  // Scanners that calibrate on patch pre-lines scan them before the image: the block
  // then starts at the top of the sheet and is longer by the offset.
  std::int64_t blockLength = WireLength(parms);
  const bool patchPreLines = (m_CalcFunctional[eLGO] || m_pScannerData->GetCalibratePreLinesPatches()) &&
                             m_pConfMgr != nullptr && m_pConfMgr->GetLGOType() == eLGO_PatchPreLines;
  if (patchPreLines) {
    if (speed == kSpeedKeepOffsetY) {
      // Tested before the addition, because adding 2400 to an offset near INT_MAX would overflow a
      // signed int.
      if (ScanPar::OffsetY(scan) > INT_MAX - kPatchPreLinesOffsetY) return RefuseLength(parms);
      ScanPar::OffsetY(scan) += kPatchPreLinesOffsetY;
    } else {
      // Only the block loses its offset; the record keeps it and it is added to the length below.
      // Offset 600 with length 13200 becomes offset 0 with length 13800. At speed 254 the block
      // keeps 600, the record holds 3000 and the length becomes 16200.
      parms.SetParm(nsTAVI::kWinOffsetY, 0);
    }
    if (blockLength > 0) {
      blockLength += ScanPar::OffsetY(scan);
      // A negative offset can pull the sum below zero, and a large one can push it past what the
      // four-byte field holds.
      if (blockLength < 0 || blockLength > UINT32_MAX) return RefuseLength(parms);
      // Going through the unsigned type keeps the four bytes intact for lengths above INT_MAX,
      // which WireLength reads back as the same number.
      parms.SetParm(nsTAVI::kWinLength, static_cast<std::int32_t>(static_cast<std::uint32_t>(blockLength)));
    }
  }

  const int requestedDpiX = parms.GetParm(nsTAVI::kWinResolutionX);
  const int requestedDpiY = parms.GetParm(nsTAVI::kWinResolutionY);
  // The requested values stay as the application sent them, while DpiX and DpiY may be replaced
  // below by the resolution actually scanned.
  ScanPar::DpiX(scan) = ScanPar::RequestedDpiX(scan) = requestedDpiX;
  ScanPar::DpiY(scan) = ScanPar::RequestedDpiY(scan) = requestedDpiY;
  const bool scalingAdded = m_CalcAdded[eSCA1] || m_CalcAdded[eSCA2];
  // A resolution the model restricts is scanned at the restricted one and scaled back.
  auto restrict = [&](int restricted, int requested, int& scanDpi, nsTAVI::WindowParameterType type, char axis) {
    if (restricted == requested) return true;
    ENGINE_LOG(2) << "Restricted dpi" << axis << ": " << restricted << ", requested dpi" << axis << ": " << requested
                  << "\n";
    scanDpi = restricted;
    parms.SetParm(type, restricted);
    // Both scaling stages are switched on even when only one axis is restricted.
    m_CalcVolatileEnableList[eSCA1] = m_CalcVolatileEnableList[eSCA2] = eFE;
    // Without a scaling stage the image would come out at the restricted resolution instead of the
    // requested one, so the block is refused.
    if (scalingAdded) return true;
    ENGINE_LOG(0) << "Error: Up or downscaling to requested, but is not to happen" << "\n";
    return false;
  };
  // A request above every resolution the model scans (restricted -1, as 1200 dpi down
  // the page of a Miravo) is scanned at the highest one and scaled up: halving the
  // request until the model names a resolution reaches it.
  const auto scannable = [](int (CConfMgr::*restricted)(int), CConfMgr& model, int requested) {
    int dpi = (model.*restricted)(requested);
    // The result is the resolution the model names, not the halved number itself. A request of
    // 2400 asks for 1200, then 600, and so on, and stops at the first answer that is not negative.
    for (int lower = requested / 2; dpi < 0 && lower > 0; lower /= 2) dpi = (model.*restricted)(lower);
    return dpi;
  };
  if (m_pConfMgr != nullptr &&
      (!restrict(scannable(&CConfMgr::GetRestrictedDpiX, *m_pConfMgr, requestedDpiX), requestedDpiX,
                 ScanPar::DpiX(scan), nsTAVI::kWinResolutionX, 'x') ||
       !restrict(scannable(&CConfMgr::GetRestrictedDpiY, *m_pConfMgr, requestedDpiY), requestedDpiY,
                 ScanPar::DpiY(scan), nsTAVI::kWinResolutionY, 'y'))) {
    return kInvalidParameterValue;
  }
  const int dpiX = ScanPar::DpiX(scan);
  int dpiY = ScanPar::DpiY(scan);

  ScanPar::BytesPerSample(scan) = 1;
  if (composition == kGray || colour) {
    int bits = GetBitsToUse(composition);
    if (m_pConfMgr != nullptr && m_pConfMgr->Get600dpiIsAlways8bits() && m_ModeToUse == 600) bits = colour ? 24 : 8;
    // Comes after the 600 dpi rule so that it wins when both apply: a dpiX above 600 gets 16 bits
    // per sample even if the 8-bit rule has just matched.
    if (m_pConfMgr != nullptr && m_pConfMgr->Get1200dpiIsAlways16bits() && (dpiX > 600 || m_ModeToUse == 1200)) {
      bits = colour ? 48 : 16;
    }
    if (bits > 0) parms.SetParm(nsTAVI::kWinBitsPerPixel, bits);
    // Without a depth of its own the scan keeps the requested bits, and its samples
    // have their size.
    const int scanBits = bits > 0 ? bits : parms.GetParm(nsTAVI::kWinBitsPerPixel);
    // Colour depths count three samples per pixel: 48 / 24 gives 2 bytes and 24 / 24 gives 1, as
    // 16 / 8 and 8 / 8 do for gray. The lower limit of 1 catches depths under 8 bits per sample,
    // where the division gives 0.
    ScanPar::BytesPerSample(scan) = std::max(1, colour ? scanBits / 24 : scanBits / 8);
    ENGINE_LOG(2) << "  setwindow: bitsPerPixel : " << bits << "\n";
  }

  // Takes the resolution after restriction, so it has to follow the restrict step.
  ChooseMode(dpiX);
  ScanPar::SaturationLevel(scan) = parms.GetParm(nsTAVI::kWinSaturationLevel);

  // The height in lines comes from a four-byte length that nothing bounds: it is
  // computed in 64 bits and a block whose lines or rewritten length would not fit the
  // scan record is refused.
  std::int64_t height = blockLength * dpiY / 1200;
  ENGINE_LOG(1) << "CSWS_Manager::SetWindowBuffer : " << "\n";
  ENGINE_LOG(1) << "  height (before) : " << static_cast<long long>(height) << " lines" << "\n";
  // Counts the lines added for the camera delay, the line delay and the patch pre-lines. The lines
  // from ExtendScanHeight go straight into the height and are not part of this count.
  m_NrLinesAdded = 0;
  const int optical = m_pScannerData->GetOpticalResolution();
  if (m_CalcAdded[eCD] && optical > 0) {
    // The delay is in lines at the optical resolution and is scaled to the scan's own, rounded to
    // the nearest line. A delay of 41 at 600 optical and 300 dpi is 20.5 lines and adds 21.
    const int n = static_cast<int>(static_cast<double>(dpiY) / optical * m_pScannerData->GetMaxCamDelayForCurrentMode() + 0.5);
    ENGINE_LOG(2) << "  Adding " << n << " lines to height because of CD" << "\n";
    m_NrLinesAdded += n;
  }
  if (m_CalcAdded[eLD] && m_CalcVolatileEnableList[eLD] != eFD && colour && optical > 0) {
    // The product is formed in 64 bits before the division, which truncates: a delay of 25 at 600
    // optical and 300 dpi adds 12 lines.
    const int n = static_cast<int>(static_cast<std::int64_t>(dpiX) * m_pScannerData->GetMaxLineDelay() / optical);
    ENGINE_LOG(2) << "  Adding " << n << " lines to height because of LD" << "\n";
    m_NrLinesAdded += n;
  }
  if (patchPreLines) {
    // Only a negative distance adds lines; a positive one counts as 0.
    const int distance = std::max(0, -m_pScannerData->GetPatchPreLinesDistance());
    // The second term is a fixed sixth of an inch. A distance of -1200 at 300 dpi gives 300 + 50 =
    // 350 lines.
    const int n = static_cast<int>(static_cast<std::int64_t>(distance) * dpiY / 1200 + dpiY / 6);
    ENGINE_LOG(2) << "  Adding " << n << " lines to height because of LGO (PatchPreLines)" << "\n";
    m_NrLinesAdded += n;
  }
  // A block with no height gets no extra lines and keeps its length as it is.
  if (height > 0) {
    height += m_NrLinesAdded;
    if (m_pConfMgr != nullptr) height += m_pConfMgr->ExtendScanHeight(ScanPar::RequestedDpiY(scan));
    const std::int64_t newLength = dpiY > 0 ? height * 1200 / dpiY : -1;
    // Both the line count and the length must fit an int, and the length may fail first:
    // 600,000,000 lines at 300 dpi fit, but their length of 2,400,000,000 does not. A resolution
    // of 0 or less gives -1 and is refused here as well.
    if (height > INT_MAX || newLength < 0 || newLength > INT_MAX) return RefuseLength(parms);
    parms.SetParm(nsTAVI::kWinLength, CalcPixTo1200Inch(static_cast<double>(height), dpiY));
  } else if (height < 0) {
    // The block length is never negative at this point, so only a negative y resolution leads
    // here.
    return RefuseLength(parms);
  }
  // This is the number of lines the scanner delivers, including the added ones, not the height the
  // application asked for.
  ScanPar::Height(scan) = static_cast<int>(height);

  m_CalcVolatileEnableList[eCFC] =
      m_CalcPermanentEnableList[eCFC] != eFD && m_CalcAdded[eCFC] && colour ? eFE : eFD;
  if (colour && m_pScannerData->HasLineDelay()) parms.SetParm(nsTAVI::kWinRewindLines, kColourRewindLines);

  // Scanners that cannot move the sheet slowly enough at some resolutions scan those at
  // 1.5 times the lines; the down-scaling stage takes them back to the request.
  if (m_CalcAdded[eDWNS] && HasSpeedRequirement(colour ? eColorTone : eGrayTone, dpiY) > 0) {
    // For example, 200 dpi becomes 300, unless the scanner's highest optical resolution is lower.
    // The height and block length were worked out before this with the unraised dpiY and are not
    // recalculated.
    dpiY = std::min(static_cast<int>(dpiY * 1.5), m_pScannerData->GetMaxOpticalResolution());
    ScanPar::DpiY(scan) = dpiY;
    parms.SetParm(nsTAVI::kWinResolutionY, dpiY);
    m_CalcVolatileEnableList[eDWNS] = eFE;
  }

  if (composition == kGray && support == eColorOnly && m_CalcAdded[eC2G]) {
    ENGINE_LOG(2) << "Requesting RGB scan, since scanner is a color only scanner" << "\n";
    // Replaces the 1 that CheckImageFormat stored, while m_RequestedColorsPerPixel stays 1 and
    // still tells what the application asked for.
    ScanPar::ColorsPerPixel(scan) = 3;
    // A line size of 0 or less is left alone; a positive one grows to hold three colours.
    if (ScanPar::BytesPerLine(scan) > 0) ScanPar::BytesPerLine(scan) *= 3;
    parms.SetParm(nsTAVI::kWinImageComposition, kColour);
    parms.SetParm(nsTAVI::kWinBitsPerPixel, 24);
    parms.SetParm(nsTAVI::kWinColourComposition, kRGBWhileGrayRequested);
    m_CalcVolatileEnableList[eC2G] = eFE;
  }

  if (g_iLogLevel > 1) {
    CLog::GetLog() << "  height(after)  : " << ScanPar::Height(scan) << " lines" << "\n";
    CLog::GetLog() << "Output : " << "\n";
    LogParms(parms, kOutputParmsBefore);
    if (length > kBlockWithRewindLines) LogParms(parms, kOutputRewind);
    LogParms(parms, kOutputParmsAfter);
  }

  std::memcpy(block, parms.GetWindowBuffer(), static_cast<std::size_t>(length));
  return 0;
}

// Runs on the block as the application sent it, before any resolution is restricted, and returns
// at the first check that fails.
int CSWS_Manager::CheckAllParameters(nsTAVI::CSetWindowParms* parms) {
  const int dpiX = parms->GetParm(nsTAVI::kWinResolutionX);
  const int dpiY = parms->GetParm(nsTAVI::kWinResolutionY);
  const int width = parms->GetParm(nsTAVI::kWinWidth);
  const int prescan = m_pScannerData->GetPrescanDpi();
  // The prescan resolution itself is still allowed; only a value above it on either axis is
  // refused.
  if (m_MemoryMode == eLight && (dpiX > prescan || dpiY > prescan)) {
    ENGINE_LOG(0) << "Error: Not allowed to do scans with more than " << prescan
                  << " dpi for this software scanner (memory mode = eLight)" << "\n";
    return kInvalidParameterValue;
  }
  if (const int allowed = m_pScannerData->GetAllowedScanWidth(); width > allowed) {
    ENGINE_LOG(0) << "Error: width > allowed max scan width : " << " + " << width << " > " << allowed << "\n";
    return kInvalidParameterValue;
  }
  // m_bScanPhysicalWidthAndDpiAllowed lifts the minimum width only; the maximum above holds
  // regardless.
  if (const int minimum = m_pScannerData->GetMinScanWidth(); width < minimum && !m_bScanPhysicalWidthAndDpiAllowed) {
    ENGINE_LOG(0) << "Error: width < allowed min scan width : " << width << " < " << minimum << "\n";
    return kInvalidParameterValue;
  }
  return 0;
}

// Looks the requested depth up in the table filled by AddBitModesAvailable, so a depth must be
// registered there before a block can ask for it. It also records the number of colours, which
// later steps may change for the scan but not for the request.
int CSWS_Manager::CheckImageFormat(nsTAVI::CSetWindowParms* parms) {
  const int composition = parms->GetParm(nsTAVI::kWinImageComposition);
  const int bits = parms->GetParm(nsTAVI::kWinBitsPerPixel);
  if (composition != kGray && composition != kColour) {
    ENGINE_LOG(0) << "Error: unsupported imageComposition value : unknown" << "\n";
    return kInvalidParameterValue;
  }
  if (!HasBitModeAvailable({composition, bits})) {
    ENGINE_LOG(0) << "Error: No matching bitsperpixel value" << "\n";
    return kInvalidParameterValue;
  }
  const int colours = composition == kGray ? 1 : 3;
  ScanPar::ColorsPerPixel(m_ScanParameters) = colours;
  m_RequestedColorsPerPixel = colours;
  if (composition == kGray) {
    ENGINE_LOG(1) << "Gray scan requested by client" << "\n";
  } else {
    ENGINE_LOG(1) << "Color scan requested by client" << "\n";
    // This only warns; the colour request goes on and the method still returns 0.
    if (m_pScannerData->GetModeSupport() == eGrayOnly) {
      ENGINE_LOG(0) << "Warning: Color scan requested, but scanner is a gray tone only scanner. May be an issue." << "\n";
    }
  }
  return 0;
}

// Examines the scan record, not the block, so it sees the restricted or raised resolutions. It
// runs through every check even after a failure, so that the log lists all the problems at once,
// and one failure is enough for false.
bool CSWS_Manager::CheckScanParametersWithScanner() {
  CImPar& scan = m_ScanParameters;
  bool ok = true;
  if (const int maxWidth = m_pScannerData->GetAllowedScanWidth(); maxWidth < ScanPar::Width(scan)) {
    ENGINE_LOG(1) << "  CheckScanParametersWithScanner failed because MaxWidth < m_ScanParameters.width failed" << "\n";
    ENGINE_LOG(1) << "    MaxWidth               : " << maxWidth << "\n";
    ENGINE_LOG(1) << "    m_ScanParameters.width : " << ScanPar::Width(scan) << "\n";
    ok = false;
  }
  // With physical-width scanning a resolution outside the range passes when it is one of
  // the modes' own.
  auto isModeResolution = [&](int dpi) {
    if (!m_bScanPhysicalWidthAndDpiAllowed) return false;
    for (int i = 0; i < m_pScannerData->GetNrModes(); ++i) {
      if (m_pScannerData->GetModeByIndex(i) == dpi) return true;
    }
    return false;
  };
  // The log names the axis as the scanner data's getters and the scan record do.
  auto checkResolution = [&](char axis, int dpi, int minimum, int maximum) {
    // Both ends of the range are allowed.
    if ((maximum >= dpi && minimum <= dpi) || isModeResolution(dpi)) return;
    const char lower = static_cast<char>(axis - 'X' + 'x');
    ENGINE_LOG(1) << "  CheckScanParametersWithScanner failed because (m_pScannerData->GetMaxDpi" << axis
                  << "() < m_ScanParameters.dpi_" << lower << ") || (m_pScannerData->GetMinDpi" << axis
                  << "() > m_ScanParameters.dpi_" << lower << ") failed" << "\n";
    ENGINE_LOG(1) << "    m_pScannerData->GetMaxDpi" << axis << "(): " << maximum << "\n";
    ENGINE_LOG(1) << "    m_pScannerData->GetMinDpi" << axis << "(): " << minimum << "\n";
    ENGINE_LOG(1) << "    m_ScanParameters.dpi_" << lower << "      : " << dpi << "\n";
    ok = false;
  };
  checkResolution('X', ScanPar::DpiX(scan), m_pScannerData->GetMinDpiX(), m_pScannerData->GetMaxDpiX());
  checkResolution('Y', ScanPar::DpiY(scan), m_pScannerData->GetMinDpiY(), m_pScannerData->GetMaxDpiY());
  auto checkPoints = [&](int channel, const char* side, ScanPar::eBWValue black, ScanPar::eBWValue white) {
    const int bp = ScanPar::BWPoint(scan, channel, black);
    const int wp = ScanPar::BWPoint(scan, channel, white);
    // Equal points fail too, since the black point must lie strictly below the white point.
    if (bp < wp) return;
    ENGINE_LOG(1) << "  CheckScanParametersWithScanner failed because m_ScanParameters.BWPoint[" << channel
                  << "].BP." << side << " >= m_ScanParameters.BWPoint[" << channel << "].WP." << side << " failed"
                  << "\n";
    ENGINE_LOG(1) << "    m_ScanParameters.BWPoint[" << channel << "].BP." << side << ": " << bp << "\n";
    ENGINE_LOG(1) << "    m_ScanParameters.BWPoint[" << channel << "].WP." << side << ": " << wp << "\n";
    ok = false;
  };
  for (int i = 0; i < ScanPar::kNrBWChannels; ++i) {
    checkPoints(i, "In", ScanPar::eBP_In, ScanPar::eWP_In);
    checkPoints(i, "Out", ScanPar::eBP_Out, ScanPar::eWP_Out);
  }
  return ok;
}

// ---- Bit modes ----

void CSWS_Manager::AddBitModesAvailable(tBitMode mode) {
  // A mode registered twice is stored once, though the log line is written each time.
  if (!HasBitModeAvailable(mode)) m_BitModesAvailable.push_back(mode);
  ENGINE_LOG(2) << "ScanMode " << mode.ScanMode << " available in " << mode.Bits << " bits" << "\n";
}

bool CSWS_Manager::HasBitModeAvailable(tBitMode mode) const {
  return std::find(m_BitModesAvailable.begin(), m_BitModesAvailable.end(), mode) != m_BitModesAvailable.end();
}

// Only changes an entry that m_BitModesToUse already holds. It returns false both for a mode that
// is not available and for an available one whose ScanMode has no entry there.
bool CSWS_Manager::WriteBitModeToUse(tBitMode mode) {
  if (HasBitModeAvailable(mode)) {
    for (tBitMode& entry : m_BitModesToUse) {
      if (entry.ScanMode != mode.ScanMode) continue;
      entry.Bits = mode.Bits;
      ENGINE_LOG(2) << "ScanMode " << mode.ScanMode << " to be run with " << mode.Bits << " bits" << "\n";
      return true;
    }
  }
  ENGINE_LOG(2) << "Requesting ScanMode " << mode.ScanMode << " to be run with " << mode.Bits
                << " bits, but isn't available" << "\n";
  return false;
}

// The caller sets ScanMode and gets Bits filled in; when nothing matches, Bits is left untouched.
bool CSWS_Manager::ReadBitModeToUse(tBitMode* mode) const {
  if (mode == nullptr) return false;
  for (const tBitMode& entry : m_BitModesToUse) {
    if (entry.ScanMode == mode->ScanMode) {
      mode->Bits = entry.Bits;
      return true;
    }
  }
  return false;
}

// A result of 0 means no depth is set for this composition, and SetWindowBuffer then keeps the
// bits the block asked for.
int CSWS_Manager::GetBitsToUse(int imageComposition) const {
  tBitMode mode{imageComposition, 0};
  return ReadBitModeToUse(&mode) ? mode.Bits : 0;
}

// ---- Speed requirements ----

void CSWS_Manager::SetSpeedRequirement(eScanMode mode, int dpi, int speed) {
  // Entries are appended without a check for duplicates, and their order matters because
  // HasSpeedRequirement takes the first match.
  m_SpeedReqs.push_back({dpi, speed, mode});
  ENGINE_LOG(2) << "SetSpeedRequirement (for this scanner we scan with dpi-y * 1.5 and downscale again in "
                   "SW-scanner in y-direction with / 1.5): "
                << (mode == eGrayTone ? "GrayTone" : "ColorTone") << ", dpi: " << dpi << ", Speed_1200: " << speed
                << "\n";
}

int CSWS_Manager::HasSpeedRequirement(eScanMode mode, int dpi) const {
  for (const tSpeedReqs& req : m_SpeedReqs) {
    // An entry covers its own resolution and all lower ones, and the first that fits wins. With
    // 300 registered before 600, a scan at 200 dpi gets the speed of 300; registered the other way
    // round, it gets that of 600.
    if (req.ScanMode == mode && req.dpi >= dpi) {
      ENGINE_LOG(2) << "We must fulfill SpeedRequirement: " << (mode == eGrayTone ? "GrayTone" : "ColorTone")
                    << ", dpi: " << req.dpi << ", Speed_1200: " << req.Speed_1200 << "\n";
      return req.Speed_1200;
    }
  }
  return -1;
}

// Sets the limits SetWindowBuffer holds a block's length against; both values themselves are
// allowed.
void CSWS_Manager::SetSetWindowSizes(int min, int max) {
  m_MinSetWindowSize = min;
  m_MaxSetWindowSize = max;
  ENGINE_LOG(2) << "m_MinSetWindowSize: " << min << ", m_MaxSetWindowSize: " << max << "\n";
}

void CSWS_Manager::GetSetWindowSizes(int* min, int* max) const {
  // Either pointer may be null when the caller wants only one of the limits.
  if (min != nullptr) *min = m_MinSetWindowSize;
  if (max != nullptr) *max = m_MaxSetWindowSize;
}
