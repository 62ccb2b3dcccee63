// The option appliers of the main-brand driver: which field of the page's options becomes
// which command, in which order, and when a setting the scanner keeps is sent again.

#include <algorithm>
#include <cstring>

#include "command/scanner_result_codes.h"
#include "scanners/ormand_attribute_ids.h"
#include "scanners/ormand_scanner.h"

namespace QX {

using namespace ormand;

namespace {

// Turns the options of one page into scanner commands. The batch state is settled first, because
// it decides how much is sent: a page that continues a batch gets just the group that is always
// applied, while other pages get the window, the settings sent on change, the media and stitching
// group and then the always group. Settings the scanner keeps are remembered in members, compared
// with the options and updated after a successful write, so a failed write is tried again on a
// later page. A non-zero result ends the run and is returned.
constexpr int kScanInvalidArgument = 47;  // "Scan. Invalid argument sent to ScanCmd."
constexpr int kUnsupportedColorDepth = 70;

// A SET WINDOW block is an 8-byte header and then the window descriptor.
constexpr int kWindowHeaderBytes = 8;

// Runs appliers in order; the first failure ends the run.
template <typename... Step>
int RunInOrder(Step&&... steps) {
  // The fold calls the steps from left to right. Once r is non-zero the remaining steps are
  // skipped, so r still holds the code of the step that failed.
  int r = 0;
  ((r == 0 ? (r = steps()) : 0), ...);
  return r;
}

// Thousandths of a factor, as the scanner takes them: the integer part of x * 1000 + 0.5.
std::int32_t Thousandths(double factor) {
  const double v = factor * 1000.0 + 0.5;
  // NaN is the one value unequal to itself. It has to be caught here because clamp would hand it
  // on, and converting it to an integer is undefined.
  if (v != v) return 0;  // not a number
  // The clamp keeps the conversion within 32 bits, as a double outside that range has no defined
  // integer result. For example 0.0124 becomes 12.9 above and 12 here.
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

int COrmandScanner::ApplyOptions() {
  if (const int r = UpdateFastBatch(); r != 0) return r;
  // State 2 continues a running batch, so neither the window nor the remembered settings are
  // looked at again for this page.
  if (m_iBatchState == 2) return UpdateValuesAlways();
  return RunInOrder([&] { return UpdateWindow(); }, [&] { return UpdateValuesIfChanged(); },
                    [&] { return UpdateValuesIfNotBatch(); }, [&] { return UpdateValuesAlways(); });
}

int COrmandScanner::UpdateValuesIfChanged() {
  return RunInOrder([&] { return Update16BitToSoftwareScanner(); },
                    [&] { return UpdateEnhancedHorizontalAccuracy(); }, [&] { return UpdateHighQuality(); },
                    [&] { return UpdateCustomStitchingValues(); },
                    [&] { return UpdateHorizontalAdjustmentFactor(); },
                    [&] { return UpdateVerticalAdjustmentFactor(); });
}

int COrmandScanner::UpdateValuesIfNotBatch() {
  // Neither step compares with a remembered value, so both are repeated on each page that does not
  // continue a batch.
  return RunInOrder([&] { return UpdateMediaOffsets(); }, [&] { return UpdateCustomStitchingEnabled(); });
}

int COrmandScanner::UpdateValuesAlways() {
  return RunInOrder([&] { return UpdateLightSource(); }, [&] { return Update16BitDuplicate(); },
                    [&] { return UpdateManualLoad(); });
}

int COrmandScanner::UpdateFastBatch() {
  // Without fast batch support, or with manual loading, the state drops to 0 and no batch command
  // is sent.
  if (m_Scanner.GetNumericalAttribute(nsTAVI::kAttrFastBatchMode) == 0 || UseManualLoad()) {
    m_iBatchState = 0;
    return 0;
  }
  const int f = m_Options.m_iFastBatch;
  // Continuing needs a batch that has already begun. A request of 2 in state 0 falls through to
  // the start below and ends in state 1, so that page still gets its full set-up.
  if (m_iBatchState != 0 && f == 2) {  // continue the batch
    m_iBatchState = 2;
    return 0;
  }
  // In state 2 a request other than 0, 1 or 2, such as 3, leaves the batch running as it is.
  if (m_iBatchState == 2 && f != 0 && f != 1) return 0;
  if (f == 0) {
    m_iBatchState = 0;
    return m_Scanner.SetBatchMode(false);
  }
  m_iBatchState = 1;
  // A start sends off and then on, even when a batch is already running. If switching off fails,
  // the on command is not sent.
  if (const int r = m_Scanner.SetBatchMode(false); r != 0) return r;
  return m_Scanner.SetBatchMode(true);
}

int COrmandScanner::UpdateWindow() {
  const ScannerOptions& o = m_Options;
  // Sizes the scanner and the caller give are checked before anything is set up: a block
  // without its descriptor would drop every parameter, a resolution of 0 leaves no line
  // count, and a data rate cannot be divided by a granularity of 0.
  if (m_Scanner.GetNumericalAttribute(kAttrMaxSetWindowParamSize) < kWindowHeaderBytes) {
    return Code(kScanInvalidArgument);
  }
  if (o.m_iXResolution <= 0 || o.m_iYResolution <= 0) {
    return Code(nsTAVI::eUnsupportedResolutionType);
  }
  m_Scanner.SetWindowParm(nsTAVI::kWinResolutionX, o.m_iXResolution);
  m_Scanner.SetWindowParm(nsTAVI::kWinResolutionY, o.m_iYResolution);
  m_Scanner.SetWindowParm(nsTAVI::kWinOffsetX, o.m_iLeft);
  m_Scanner.SetWindowParm(nsTAVI::kWinOffsetY, o.m_iTop);
  m_Scanner.SetWindowParm(nsTAVI::kWinWidth, o.m_iWidth);
  m_Scanner.SetWindowParm(nsTAVI::kWinLength, o.m_iLength);
  // Just these two depths have a scan mode. Another depth ends the set-up here, with the position
  // and size parameters already handed over.
  if (o.m_eColorDepth == eColorDepthGray8) {
    m_Scanner.SetScanMode(nsTAVI::kScanModeGray8);
  } else if (o.m_eColorDepth == eColorDepthRGB24) {
    m_Scanner.SetScanMode(nsTAVI::kScanModeColor24);
  } else {
    return Code(kUnsupportedColorDepth);
  }
  if (o.m_eResolutionType != 0) return Code(nsTAVI::eUnsupportedResolutionType);
  // A positive percentage is used directly. Otherwise the speed is the data rate in whole granules
  // plus 128: a rate of 1050 with a granularity of 100 gives 10 + 128 = 138.
  if (o.m_iSpeedPercent > 0) {
    m_Scanner.SetWindowParm(nsTAVI::kWinSpeed, o.m_iSpeedPercent);
  } else {
    const int granularity = m_Scanner.GetNumericalAttribute(kAttrDataRateGranularity);
    if (granularity <= 0) return Code(kScanInvalidArgument);
    m_Scanner.SetWindowParm(nsTAVI::kWinSpeed, o.m_iDataRate / granularity + 128);
  }
  m_Scanner.SetWindowParm(nsTAVI::kWinColourSpace, o.m_iColorSpace);
  // The member keeps the move really requested, so manual loading shows up there as none and not
  // as the page's option.
  m_iAutoMove = UseManualLoad() ? nsTAVI::kAutoMoveNone : o.m_eAutoMove;
  m_Scanner.SetAutoMove(m_iAutoMove);
  return 0;
}

int COrmandScanner::Update16BitToSoftwareScanner() {
  if ((m_Scanner.GetNumericalAttribute(kAttrColorBitModes) & 2) == 0) return 0;
  const bool flag = m_Options.m_b16BitToSoftwareScanner;
  // This flag is not read back from the scanner; the comparison is with the last value it
  // accepted.
  if (flag == m_b16BitSent) return 0;
  const int r = m_Scanner.SetUse16BitFromScannerToSws(flag);
  if (r == 0) m_b16BitSent = flag;
  return r;
}

int COrmandScanner::UpdateEnhancedHorizontalAccuracy() {
  if (m_Scanner.GetHandle() == 0) return 0;
  // The current function is read once. A failed read leaves the known flag false, so the next call
  // reads again before it compares.
  if (!m_bResolutionFunctionKnown) {
    if (const int r = m_Scanner.GetResolutionFunction(m_iResolutionFunction); r != 0) return r;
    m_bResolutionFunctionKnown = true;
  }
  const int flag = m_Options.m_bEnhancedHorizontalAccuracy ? 1 : 0;
  if (flag == m_iResolutionFunction) return 0;
  const int r = m_Scanner.SetResolutionFunction(flag);
  if (r == 0) m_iResolutionFunction = flag;
  return r;
}

int COrmandScanner::UpdateHighQuality() {
  if (m_Scanner.GetNumericalAttribute(kAttrHighQualitySupported) == 0) return 0;
  if (!m_bQualityKnown) {
    // Despite its name this call serves as the read: it fills m_bQuality with the level that the
    // option is compared with.
    if (const int r = m_Scanner.HighQualitySet(m_bQuality); r != 0) return r;
    m_bQualityKnown = true;
  }
  const bool flag = m_Options.m_bHighQuality;
  if (flag == m_bQuality) return 0;
  const int r = m_Scanner.SetQualityLevel(flag);
  if (r == 0) m_bQuality = flag;
  return r;
}

int COrmandScanner::UpdateCustomStitchingValues() {
  // The property of the first seam stands for stitching support as a whole, since it is defined
  // just for scanners with several cameras and custom stitching.
  if (!HasProperty("ormScannerProp_propStitchOffsetCameraAB")) return 0;
  if (!m_bStitchOffsetsKnown) {
    if (const int r = m_Scanner.GetStitchOffsets(m_StitchOffsets, false); r != 0) return r;
    m_bStitchOffsetsKnown = true;
  }
  // As many offsets are compared as the scanner reported, up to eight. With three reported,
  // differences from the fourth on send nothing, and an empty report counts as equal.
  const std::size_t n = std::min<std::size_t>(m_StitchOffsets.size(), 8);
  if (std::equal(m_StitchOffsets.begin(), m_StitchOffsets.begin() + static_cast<std::ptrdiff_t>(n),
                 m_Options.m_acStitchOffsets)) {
    return 0;
  }
  const std::vector<std::int8_t> wanted(std::begin(m_Options.m_acStitchOffsets),
                                        std::end(m_Options.m_acStitchOffsets));
  const int r = m_Scanner.SetStitchOffsets(wanted, false);
  if (r == 0) m_StitchOffsets = wanted;
  return r;
}

// Shared by both adjustment factors. The known flag and the cached value are references to the
// caller's members, so what is learned here lasts until the next page; get and set are the
// matching scanner commands.
int COrmandScanner::UpdateAdjustmentFactor(const char* property, double factor, bool& known,
                                           std::int32_t& cached,
                                           int (nsTAVI::CGenericScanner::*get)(int&),
                                           int (nsTAVI::CGenericScanner::*set)(int)) {
  if (!HasProperty(property)) return 0;
  if (!known) {
    if (const int r = (m_Scanner.*get)(cached); r != 0) return r;
    known = true;
  }
  const std::int32_t v = Thousandths(factor);
  // The comparison is made in thousandths, so a change from 0.0121 to 0.0124 sends nothing: both
  // come out as 12.
  if (v == cached) return 0;
  const int r = (m_Scanner.*set)(v);
  if (r == 0) cached = v;
  return r;
}

int COrmandScanner::UpdateHorizontalAdjustmentFactor() {
  // This property is defined just for software scanners with lens correction; on others the call
  // returns 0 without a command.
  return UpdateAdjustmentFactor("ormScannerProp_propHorizAdjFactor", m_Options.m_dHorizontalAdjustment,
                                m_bHorizontalAdjustmentKnown, m_iHorizontalAdjustment,
                                &nsTAVI::CGenericScanner::GetHorizontalAdjustment,
                                &nsTAVI::CGenericScanner::SetHorizontalAdjustment);
}

int COrmandScanner::UpdateVerticalAdjustmentFactor() {
  return UpdateAdjustmentFactor("ormScannerProp_propVertAdjFactor", m_Options.m_dVerticalAdjustment,
                                m_bVerticalAdjustmentKnown, m_iVerticalAdjustment,
                                &nsTAVI::CGenericScanner::GetVerticalAdjustment,
                                &nsTAVI::CGenericScanner::SetVerticalAdjustment);
}

int COrmandScanner::UpdateMediaOffsets() {
  // The simulated scanner has no buffer for them and refuses the write, which would end
  // every simulated page before it starts; its offsets come through the window alone.
  if (m_Scanner.GetHandle() == 0) return 0;
  const int supported = m_Scanner.GetNumericalAttribute(kAttrPaperOffsetSupported);
  // Each bit of the attribute admits one offset, and one that is not supported is sent as 0. A
  // value of 5 passes the top and left offsets and puts 0 between them.
  const int a = (supported & 1) != 0 ? m_Options.m_iTopOffset : 0;
  const int b = (supported & 2) != 0 ? m_Options.m_iExtraOffset : 0;
  const int c = (supported & 4) != 0 ? m_Options.m_iLeftOffset : 0;
  return m_Scanner.SetMediaOffsetsNoFlash(a, b, c);
}

int COrmandScanner::UpdateCustomStitchingEnabled() {
  if (!HasProperty("ormScannerProp_propStitchOffsetCameraAB")) return 0;
  return m_Scanner.SetCustomStitchOffsets(m_Options.m_bCustomStitching, m_Options.m_bCustomStitchingOption);
}

int COrmandScanner::UpdateLightSource() {
  // A light source of 0 in the options sends no command and leaves the scanner's own setting
  // alone.
  if (m_Scanner.GetNumericalAttribute(kAttrSupportsBraille) == 0 || m_Options.m_iLightSource == 0) return 0;
  return m_Scanner.SetLightSource(m_Options.m_iLightSource);
}

int COrmandScanner::UpdateManualLoad() { return UseManualLoad() ? m_Scanner.SetReadyMode() : 0; }

}  // namespace QX
