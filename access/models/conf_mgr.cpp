/*
 * Holds the properties of one scanner model and answers questions about them: pixel geometry, the
 * calculations that apply, filter parameters, expected data sizes and memory needs. The
 * constructor sets base values, ApplyModel lays the model tables over them, and the setters then
 * change single values, which affects later answers only. Most geometry questions go to lookup
 * functions over the model's geometry table; without one they answer false with -1 values or an
 * empty list. The SIM_ methods build a simulated scanner's replies, taking much of the inquiry
 * data from the same members. Nothing here locks, so callers must not change a configuration while
 * another thread reads it.
 */
#include "access/models/conf_mgr.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "access/models/model_table.h"
#include "engine/engine_utilities.h"
#include "runtime/port_functions.h"

namespace {

// Fixed parts of the engine's shared memory: 80 MiB + 12 KiB regular, 8 MiB + 12 KiB light.
constexpr double kRegularFixedMemory = 83898368.0;
constexpr double kLightFixedMemory = 8400896.0;
constexpr int kMaxThreads = 24;
// The simulated inquiry pages: every field lies within their first 182 bytes.
constexpr int kInquiryPageBytes = 256;
constexpr int kSimulatedBufferSize = 4194304;  // 4 MiB
constexpr int kSerialBytes = 13;

// Writes the most significant byte first: 7200 (0x1C20) becomes 00 00 1C 20. The caller must leave
// four bytes of room from the offset on.
void PutBE32(unsigned char* page, int offset, std::uint32_t value) {
  page[offset] = static_cast<unsigned char>(value >> 24);
  page[offset + 1] = static_cast<unsigned char>(value >> 16);
  page[offset + 2] = static_cast<unsigned char>(value >> 8);
  page[offset + 3] = static_cast<unsigned char>(value);
}

// Keeps the low 16 bits of the value only.
void PutBE16(unsigned char* page, int offset, std::uint32_t value) {
  page[offset] = static_cast<unsigned char>(value >> 8);
  page[offset + 1] = static_cast<unsigned char>(value);
}

// Restores the resolution that GetExpectedSFSize lowers for its inner questions, also
// when one of them throws.
class CMaxResLowered {
 public:
  // The old value is copied in the initialiser list, before the body overwrites the member behind
  // the reference. The guard must not outlive the configuration it refers to.
  CMaxResLowered(std::int32_t& maxRes, std::int32_t lowered) : m_rMaxRes(maxRes), m_iSaved(maxRes) {
    m_rMaxRes = lowered;
  }
  ~CMaxResLowered() { m_rMaxRes = m_iSaved; }
  CMaxResLowered(const CMaxResLowered&) = delete;
  CMaxResLowered& operator=(const CMaxResLowered&) = delete;

 private:
  std::int32_t& m_rMaxRes;
  std::int32_t m_iSaved;
};

}  // namespace

// ApplyModel does not touch all of these values. The flags for lost pixels, bad pixels, hardware
// processing and pixel management in firmware, for example, keep what is set here. The maximum
// resolution stays 0 until SetMaxRes raises it.
CConfMgr::CConfMgr()
    : m_szFamilyName{"Base Class Conf Mgr"},
      m_iConfigurationShift(-1),
      m_iCoarseDelay_100mm(0),
      m_bApplicableCalculations{},
      m_bHasMissingGapPixels(false),
      m_bHasLostPixels(false),
      m_bHasPipelineOffsets_Etc(false),
      m_bPixelMgtIsDoneInFW(false),
      m_iNrCameraPerBoard(1),
      m_bHasUpsampledControlRAM(false),
      m_bHasHWProcessing(false),
      m_bSupportsSpecialFlash(true),
      m_bHasBadPixels(false),
      m_iNrSegments(0),
      m_iNrSubSegments(0),
      m_iMaxRes(0),
      m_iCenterOffset(0),
      m_bPatchAvailable{true, false, false, false, false, false, false},
      m_iSimType(0),
      m_ucNrCam(0),
      m_ucBinningModes(0),
      m_iOpticalDpi(0),
      m_eModeSupport(eGrayOnly),
      m_iPixelsPerCamera(0),
      m_dPhysicalScanWidth(0.0),
      m_dMaxScanWidth(0.0),
      m_ucAutoConfigByte127(0),
      m_dBytesPerSample(1.0),
      m_iSimBytesPerLine(1),
      m_iNrThreads(0),
      m_ucLoadPosition(1),
      m_ucAutoConfigByte151(3),
      m_ucGrayscaleBitModes(1),
      m_ucColorBitModes(1),
      m_iLGOType(0),
      m_iScannerType(0),
      m_bHasExtendedThicknessSupport(false),
      m_dThickStitch_mm(0.0),
      m_FilterPars{0.0, 2, 0, -1, -1.0, -1.0, false, false, {}},
      m_iGammaSlopeLimit(0),
      m_dUnstitchedFactor(1.0 / 6),
      m_bSupportIndependentDPIxy(true),
      m_bHideCtrlRamArtifacts(false),
      m_bSupportsKeepAlive(true),
      m_iEHAorALESupport(1),
      m_b600dpiIsAlways8bits(false),
      m_b1200dpiIsAlways16bits(false),
      m_bOddEvenPaddingRightToLeft(false),
      m_pGeometry(nullptr) {
  m_bApplicableCalculations[eTiff] = true;
  // Leaves one processor free and caps the rest: 8 processors give 7 threads, 32 give 24.
  // GetSharedMemorySize multiplies by this number, so it also sets how much memory is asked for.
  m_iNrThreads = std::min(GetNrPracticalProcessors() - 1, kMaxThreads);
}

CConfMgr::~CConfMgr() = default;

// Overwrites what SetBinning, SetNrCam, DisableLA, DisableLCM and the switch of AdjustCFC changed,
// so such adjustments belong after this call. The maximum resolution, the serial number and the
// correction depth are kept.
void CConfMgr::ApplyModel(eModel model) {
  const tModelIdentity& identity = ModelIdentity(model);
  strcpy_s(m_szFamilyName, sizeof m_szFamilyName, identity.familyName);
  m_iSimType = identity.simType;
  m_ucNrCam = static_cast<std::uint8_t>(identity.nrCam);
  m_ucBinningModes = static_cast<std::uint8_t>(identity.binningModes);
  m_iOpticalDpi = identity.opticalDpi;
  m_iPixelsPerCamera = identity.pixelsPerCamera;
  // Both widths start from the same table figure, and SetNrCam later scales them together.
  m_dPhysicalScanWidth = identity.widths;
  m_dMaxScanWidth = identity.widths;
  m_dBytesPerSample = identity.bytesPerSample;
  m_ucAutoConfigByte127 = static_cast<std::uint8_t>(identity.autoConfigByte127);

  const tModelSwitches& switches = ModelSwitches(model);
  m_iConfigurationShift = switches.configurationShift;
  m_iCoarseDelay_100mm = switches.coarseDelay_100mm;
  m_iCenterOffset = switches.centerOffset;
  m_iNrSegments = switches.nrSegments;
  m_iNrSubSegments = switches.nrSubSegments;
  m_bHasMissingGapPixels = switches.hasMissingGapPixels;
  m_bSupportsSpecialFlash = switches.supportsSpecialFlash;
  for (int area = 0; area < NR_AREA_TYPES; ++area) {
    // Bit number area of the mask decides: a mask of 5 (binary 101) makes areas 0 and 2 available
    // and the others not.
    m_bPatchAvailable[area] = (switches.areas >> area & 1U) != 0;
  }
  m_iLGOType = switches.lgoType;
  m_iScannerType = switches.scannerType;
  // There is no separate switch for this: a stitch distance of 0 in the table means no support.
  m_bHasExtendedThicknessSupport = switches.thickStitch_mm > 0;
  m_dThickStitch_mm = switches.thickStitch_mm;
  m_iGammaSlopeLimit = switches.gammaSlopeLimit;
  m_dUnstitchedFactor = switches.unstitchedFactor;
  m_bSupportIndependentDPIxy = switches.independentDpiXY;
  m_bSupportsKeepAlive = switches.supportsKeepAlive;
  m_iEHAorALESupport = switches.ehaOrAleSupport;
  m_b600dpiIsAlways8bits = switches.is600dpiAlways8bits;
  m_b1200dpiIsAlways16bits = switches.is1200dpiAlways16bits;
  m_bOddEvenPaddingRightToLeft = switches.oddEvenPaddingRightToLeft;

  const tModelStages& stages = ModelStages(model);
  // The mask replaces the whole list, including the eTiff entry that the constructor switched on;
  // a model keeps that calculation only if its mask has the bit.
  for (int id = 0; id < NR_CALCULATIONS; ++id) {
    m_bApplicableCalculations[id] = (stages.stages >> id & 1U) != 0;
  }
  m_FilterPars.dFilterValue = stages.filterValue;
  m_FilterPars.iOddEvenInterpolationMethod = stages.oddEvenInterpolationMethod;
  m_FilterPars.dDefaultEvenInterpolationFactor = stages.evenInterpolationFactor;
  m_FilterPars.dDefaultOddInterpolationFactor = stages.oddInterpolationFactor;
  m_FilterPars.bNoKplateCorrection = stages.noKplateCorrection;
  m_FilterPars.bLineGainOffsetOption = stages.lineGainOffsetOption;

  m_pGeometry = GeometryOfModel(model);
  m_StitchAreas = ModelStitchAreas(model);
}

char* CConfMgr::GetFamilyName() { return m_szFamilyName; }
int CConfMgr::GetConfigurationShift() { return m_iConfigurationShift; }
int CConfMgr::GetCoarseDelay_100mm() { return m_iCoarseDelay_100mm; }

// The caller's array must have room for NR_CALCULATIONS entries; no size is passed along.
void CConfMgr::GetApplicableCalculations(bool* list) {
  std::copy(m_bApplicableCalculations, m_bApplicableCalculations + NR_CALCULATIONS, list);
}

bool CConfMgr::HasMissingGapPixels() { return m_bHasMissingGapPixels; }
bool CConfMgr::HasSegments() { return m_iNrSegments > 0; }
bool CConfMgr::HasLostPixels() { return m_bHasLostPixels; }
bool CConfMgr::HasPipelineOffsets_Etc() { return m_bHasPipelineOffsets_Etc; }
bool CConfMgr::PixelMgtIsDoneInFW() { return m_bPixelMgtIsDoneInFW; }
int CConfMgr::GetNrCameraPerBoard() { return m_iNrCameraPerBoard; }
bool CConfMgr::HasUpsampledControlRAM() { return m_bHasUpsampledControlRAM; }
bool CConfMgr::HasHWProcessing() { return m_bHasHWProcessing; }
bool CConfMgr::SupportsSpecialFlash() { return m_bSupportsSpecialFlash; }
bool CConfMgr::HasBadPixels() { return m_bHasBadPixels; }
int CConfMgr::GetNrSegments() { return m_iNrSegments; }
int CConfMgr::GetNrSubSegments() { return m_iNrSubSegments; }

// Without a segment table the output is still written, with -1 in its fields, so the caller does
// not read leftovers of an earlier question.
bool CConfMgr::GetSegment(int dpi, eScanMode mode, int camera, int segment, tSegment* out) {
  if (m_pGeometry != nullptr && !m_pGeometry->segments.empty()) {
    return qx::models::FindSegment(*m_pGeometry, m_iNrSegments, dpi, mode, camera, segment, out);
  }
  *out = tSegment{-1, -1, -1, -1, -1};
  return false;
}

// A table of camera layouts takes precedence. The segments are added up only when the model has no
// such table, not when the table lacks the resolution or camera asked for.
bool CConfMgr::GetCameraLayout(int dpi, int camera, tCameraLayout* out) {
  if (m_pGeometry != nullptr && !m_pGeometry->cameraLayouts.empty()) {
    return qx::models::FindCameraLayout(*m_pGeometry, dpi, camera, out);
  }
  if (m_pGeometry != nullptr && !m_pGeometry->segments.empty()) {
    return CameraLayoutFromSegments(dpi, camera, out);
  }
  *out = tCameraLayout{-1, -1, -1, -1};
  return false;
}

// Adds up the pixels of one camera's segments: three segments of 100 image pixels and 104 in total
// give 300 and 312. The other two fields of the layout stay 0 on this path.
bool CConfMgr::CameraLayoutFromSegments(int dpi, int camera, tCameraLayout* out) {
  *out = tCameraLayout{0, 0, 0, 0};
  bool answer = false;
  for (int segment = 0; segment < m_iNrSegments; ++segment) {
    tSegment color {};
    tSegment gray {};
    if (!GetSegment(dpi, eColorTone, camera, segment, &color)) {
      answer = false;
      continue;
    }
    answer = GetSegment(dpi, eGrayTone, camera, segment, &gray);
    // The layout is asked for without a scan mode, so it can be given only if colour and gray
    // agree on the pixel counts.
    if (color.ImagePixels != gray.ImagePixels || color.SgTotalPixels != gray.SgTotalPixels) {
      // What is thrown is a string literal, here and elsewhere in this class. A handler for
      // std::exception does not catch it; one for const char* or for everything does.
      throw "Mismatch in modeling the CCD pixel layout";
    }
    if (answer) {
      out->NrRealPixels += gray.ImagePixels;
      out->NrTotalPixels += gray.SgTotalPixels;
    }
  }
  return answer;
}

bool CConfMgr::GetAreaLayout(int dpi, int camera, eAreaType area, int* first, int* last,
                             int* count) {
  if (m_pGeometry != nullptr && !m_pGeometry->areas.empty()) {
    // The current camera count goes into the search, so a change through SetNrCam reaches the
    // areas as well.
    return qx::models::FindAreaLayout(*m_pGeometry, m_ucNrCam, dpi, camera, area, first, last,
                                      count);
  }
  *first = -1;
  *last = -1;
  *count = -1;
  return false;
}

bool CConfMgr::GetPixelsPerSubSegment(int dpi, int segment, int subSegment, int* pixels) {
  if (m_pGeometry != nullptr) {
    return qx::models::FindPixelsPerSubSegment(*m_pGeometry, dpi, segment, subSegment, pixels);
  }
  *pixels = -1;
  return false;
}

bool CConfMgr::GetMissingGapPixels(int dpi, std::vector<tPixelRange>* list) {
  if (m_pGeometry != nullptr) {
    // Sub-segments in a row have one boundary fewer than there are pieces: 4 segments of 2
    // sub-segments make 8 pieces and 7 boundaries.
    return qx::models::FindMissingGapPixels(*m_pGeometry, m_iNrSegments * m_iNrSubSegments - 1,
                                            dpi, list);
  }
  list->clear();
  return false;
}

int CConfMgr::GetStitchArea(int dpi) { return qx::models::FindDpiValue(m_StitchAreas, dpi, -1); }

int CConfMgr::GetExpectedNrSF() { return 3; }

// Adds up the bytes for the maximum resolution and for the lower ones that binning brings in, by
// calling itself with a lowered maximum. With 1200 and binning modes 7 it covers 1200, 600 and
// 300; with modes 6 it covers 1200 and 600, as the step from 600 down needs 7.
int CConfMgr::GetExpectedSFSize(eDataType type, eSFVersion version) {
  const int n = m_ucNrCam;
  int size = 0;

  // The records of the lower resolutions that the binning modes add come first.
  int lower = 0;
  bool binned = true;
  switch (m_iMaxRes) {
    case 1200:
      lower = (m_ucBinningModes == 7 || m_ucBinningModes == 6) ? 600 : 0;
      break;
    case 600:
      lower = m_ucBinningModes == 7 ? 300 : 0;
      break;
    case 570:
      lower = m_ucBinningModes == 6 ? 285 : 0;
      break;
    default:
      binned = false;
      break;
  }
  // Has to come before the recursion: the headers count once, however many resolutions follow.
  if (binned && type == eHeaders) {
    return 145;
  }
  if (lower != 0) {
    // The guard lives in this block only. The maximum is back before the code below works out the
    // outer resolution's own share, which looks up its layout by that member.
    CMaxResLowered lowered(m_iMaxRes, lower);
    size += GetExpectedSFSize(type, version);
  }

  const bool patchLgo = m_iLGOType == 1 || m_iLGOType == 3;
  switch (type) {
    case eLPF: {
      tCameraLayout layout {};
      if (GetCameraLayout(m_iMaxRes, 0, &layout)) {
        // Two cameras of 1000 real pixels need 16 * 2 * 1000 + 33 = 32033 bytes. An unknown layout
        // adds nothing and is not reported as an error.
        size += 16 * n * layout.NrRealPixels + 33;
      }
      break;
    }
    case eRest: {
      // For two cameras whose pixel management is not in firmware, the first version without the
      // patch types 1 and 3 needs 266 + 8 + 32 = 306 bytes.
      int rest = 133 * n + 4 * n;
      if (!PixelMgtIsDoneInFW()) {
        rest += 16 * n;
      }
      if (patchLgo) {
        rest += 48 * n;
      }
      // The versions build on one another, so the checks are nested and rely on the enumerators
      // rising with the version. With two cameras and type 2, a version above 3 adds 16, 8 and 96
      // to the 306 bytes above, 426 in all.
      if (version > eSFVersion1) {
        if (patchLgo) {
          rest += 24 * n;
        }
        if (version > eSFVersion2) {
          rest += 16 * (n - 1);
          if (version > eSFVersion3) {
            rest += 4 * n;
            if (m_iLGOType == 2) {
              rest += 24 * n + 48;
            }
          }
        }
      }
      size += rest;
      break;
    }
    case eSF:
      // Two cameras take 512 + 9 = 521 bytes, and 529 from version 4 on.
      size += 256 * n + 9 + (version >= eSFVersion4 ? 8 : 0);
      break;
    case eFSLP:
      // Older versions and other types have no such data and add 0. Two cameras need 4 * 7 = 28
      // bytes.
      if (version >= eSFVersion5 && m_iLGOType == 3) {
        size += 4 * (3 * n + 1);
      }
      break;
    case eHeaders:
      size += 145;
      break;
    default:
      throw "Unexpected SFDT";
  }
  return size;
}

// Only ever raises the value: 600 followed by 300 stays 600, so the order of the calls does not
// matter.
void CConfMgr::SetMaxRes(int dpi) { m_iMaxRes = std::max(m_iMaxRes, dpi); }

// The range check comes first, because the value is used as an array index; a value outside the
// enumeration answers false.
bool CConfMgr::GetPatchAvailable(eAreaType area) {
  return area >= 0 && area < NR_AREA_TYPES && m_bPatchAvailable[area];
}

int CConfMgr::GetCenterOffset() { return m_iCenterOffset; }
int CConfMgr::GetLGOType() { return m_iLGOType; }
int CConfMgr::GetScannerType() { return m_iScannerType; }

// Estimates the bytes in floating point, since the products could pass the range of an int before
// the limit at the end is applied.
int CConfMgr::GetSharedMemorySize(eMemoryMode mode) {
  if (mode == eZero) {
    return 0;
  }
  if (mode != eRegular && mode != eLight) {
    throw "Unhandled memory mode";
  }
  const double cameras = m_ucNrCam;
  const double threads = m_iNrThreads;
  const double line = m_dBytesPerSample * m_iPixelsPerCamera * 3.0;  // one camera, 3 colours
  // The light mode keeps lines at the prescan resolution; a model without an optical
  // resolution has nothing to scale by.
  double r = 1.0;
  if (mode == eLight && m_iOpticalDpi > 0) {
    // GetRestrictedDpiX returns 100 unchanged in this class, so a 600 dpi model scales by 1/6. The
    // cast keeps the division from being done in integers, which would give 0.
    r = static_cast<double>(GetRestrictedDpiX(100)) / m_iOpticalDpi;
  }
  // With 7 threads and 2 cameras this is 560 lines. At 1000 pixels per camera and one byte per
  // sample a line has 3000 bytes, so the regular mode needs 1680000 bytes on top of the fixed
  // part.
  double size = 2.0 * (20.0 * threads * cameras) * line * r;
  size += mode == eRegular ? kRegularFixedMemory : kLightFixedMemory;
  if (m_bApplicableCalculations[eCD]) {
    const int nrCam = m_ucNrCam;
    // The delay is in hundredths of a millimetre, 2540 to the inch: 508 at 600 dpi is 120 lines,
    // and the 128 extra lines make 248.
    const double delayLines =
        static_cast<int>(m_iCoarseDelay_100mm / 2540.0 * m_iOpticalDpi + 0.5) + 128;
    // Rounds down to an even number and the next line rounds up: 5 cameras give 4 and 6.
    const double delayedCameras = 2 * (nrCam / 2);
    const double evenCameras = (nrCam + 1) & ~1;
    // Scaled by r twice, because a lower resolution shortens the lines and also reduces how many
    // of them are held. The other terms have a fixed number of lines and take r once.
    size += delayLines * delayedCameras * line * r * r + evenCameras * line * 100 * r * r;
  }
  size += 2.0 * (m_FilterPars.iFilterLines + 20) * line * r + 1000;
  // Within the camera and thread bounds every model's figure fits an int by far; a
  // figure beyond it (values set by hand) saturates rather than converting out of range.
  if (!(size < static_cast<double>(INT_MAX))) {
    return INT_MAX;
  }
  return size > 0.0 ? static_cast<int>(size) : 0;
}

bool CConfMgr::SupportsKeepAlive() { return m_bSupportsKeepAlive; }

// Answers that nothing has to be rearranged, and still sets the output so that the caller can use
// it without a check.
eOddEvenPixels CConfMgr::OddEvenPixelRearrangeNeeded(int /*dpi*/, eScanMode /*mode*/, int* pixels) {
  *pixels = 0;
  return eOE_None;
}

int CConfMgr::GetKPLateLeftToZeroOffset(int /*dpi*/) { return 0; }
bool CConfMgr::HasExtendedThicknessSupport() { return m_bHasExtendedThicknessSupport; }

int CConfMgr::GetThickStitchDefaultValue(int dpi) {
  // Converts millimetres to pixels, rounded to the nearest: 2.54 mm at 600 dpi gives 60. A model
  // without extended thickness has 0 mm and gets 0.
  return static_cast<int>(m_dThickStitch_mm / 25.4 * dpi + 0.5);
}

double CConfMgr::GetUnstitchedFactor() { return m_dUnstitchedFactor; }
int CConfMgr::GetPaddingSide() { return 0; }
bool CConfMgr::GetOddEvenPaddingRightToLeft() { return m_bOddEvenPaddingRightToLeft; }
// Copies the bytes as they are, serial number included, so the structure must stay free of members
// that own memory. The caller gets a snapshot; later changes do not reach it.
void CConfMgr::GetFilterPars(tFilterPars* out) { std::memcpy(out, &m_FilterPars, sizeof m_FilterPars); }
int CConfMgr::GetGammaSlopeLimit() { return m_iGammaSlopeLimit; }

void CConfMgr::AdjustCFC(bool enable, int depth) {
  // The depth is stored even when the calculation is switched off, and it goes out with
  // GetFilterPars either way.
  m_bApplicableCalculations[eCFC] = enable;
  m_FilterPars.iCFCCorrectionDepth = depth;
}

void CConfMgr::DisableLA() { m_bApplicableCalculations[eLA] = false; }

void CConfMgr::DisableLCM() {
  // The two calculations change places: eGM takes over when eCM goes. No setter here undoes the
  // swap; another ApplyModel does.
  m_bApplicableCalculations[eCM] = false;
  m_bApplicableCalculations[eGM] = true;
}

// Also changes the sizes of GetExpectedSFSize and the binning byte of the simulated page 0xC1.
void CConfMgr::SetBinning(unsigned char modes) { m_ucBinningModes = modes; }
int CConfMgr::MatchDpiToPhysicalDpi(int dpi) { return dpi; }
int CConfMgr::MatchDpiToMarketingDpi(int dpi) { return dpi; }
// The light memory mode asks this for 100 dpi, so a different answer here also changes the size of
// the shared memory.
int CConfMgr::GetRestrictedDpiX(int dpi) { return dpi; }
int CConfMgr::GetRestrictedDpiY(int dpi) { return dpi; }
int CConfMgr::ExtendScanHeight(int /*dpi*/) { return 0; }
bool CConfMgr::SupportIndependentDPIxy() { return m_bSupportIndependentDPIxy; }
void CConfMgr::SetHideCtrlRamArtifacts(bool hide) { m_bHideCtrlRamArtifacts = hide; }
bool CConfMgr::GetHideCtrlRamArtifacts() { return m_bHideCtrlRamArtifacts; }

bool CConfMgr::GetAreaToFix(int dpi, std::vector<tPixelRange>* list) {
  if (m_pGeometry != nullptr) {
    return qx::models::FindAreaToFix(*m_pGeometry, dpi, list);
  }
  // Emptied so that entries from an earlier question do not pass for an answer to this one.
  list->clear();
  return false;
}

int CConfMgr::SIM_GetSimType() { return m_iSimType; }
void CConfMgr::SIM_SetModeSupport(eModeSupport support) { m_eModeSupport = support; }

// Builds the whole page in a zeroed local buffer and copies out as much as was asked for, so the
// cases need not check the length. An unknown page code yields zeros apart from the code in byte
// 1.
void CConfMgr::SIM_InquiryPage(unsigned char* buffer, unsigned char length, unsigned char pageCode) {
  unsigned char page[kInquiryPageBytes] = {};
  page[1] = pageCode;
  switch (pageCode) {
    case 0x00: {  // supported pages
      static constexpr unsigned char kPages[] = {0x00, 0xC0, 0xC1, 0xC2, 0xC3,
                                                 0xC4, 0xC5, 0xC6, 0xC7};
      // Counts the bytes after the four-byte header, 9 page codes here; a page added to the list
      // is counted by itself.
      page[3] = sizeof kPages;
      std::memcpy(page + 4, kPages, sizeof kPages);
      break;
    }
    case 0xC0:  // revision
      strcpy_s(reinterpret_cast<char*>(page + 129), 14, "serial number");
      break;
    case 0xC1:  // auto configuration
      page[3] = 0xA5;
      page[8] = m_eModeSupport != eGrayOnly ? 1 : 0;
      page[11] = m_ucLoadPosition;
      page[19] = m_ucNrCam;
      PutBE32(page, 24, kSimulatedBufferSize);
      // The width is stored in 1200ths with the fraction cut off: a width of 36 becomes 43200.
      PutBE32(page, 28, static_cast<std::uint32_t>(static_cast<int>(1200 * m_dMaxScanWidth)));
      PutBE32(page, 61, 7200);
      page[65] = 0x4B;  // set-window parameter sizes
      page[66] = 0x51;
      page[94] = 3;
      page[125] = m_ucBinningModes;
      page[127] = m_ucAutoConfigByte127;
      page[128] = static_cast<unsigned char>(m_iSimType);
      page[133] = m_ucGrayscaleBitModes;
      page[134] = m_ucColorBitModes;
      page[151] = m_ucAutoConfigByte151;
      break;
    case 0xC2:  // variable resolution
      for (int offset : {4, 12, 20, 28}) {
        PutBE32(page, offset, static_cast<std::uint32_t>(m_iOpticalDpi));
      }
      PutBE32(page, 8, 50);
      PutBE32(page, 24, 50);
      break;
    case 0xC3:  // fixed resolution
      PutBE32(page, 8, static_cast<std::uint32_t>(m_iOpticalDpi));
      break;
    case 0xC4:
      PutBE16(page, 58, static_cast<std::uint32_t>(m_iCoarseDelay_100mm) & 0xFFFF);
      break;
    case 0xC5:  // camera positions
      page[7] = m_ucNrCam;
      // Fills six fields of two bytes, at offsets 32 to 42, with the same pixel count.
      for (int offset = 32; offset < 44; offset += 2) {
        PutBE16(page, offset, static_cast<std::uint32_t>(m_iPixelsPerCamera) & 0xFFFF);
      }
      break;
    case 0xC6:  // calibration support
      std::memset(page + 8, 8, 6);
      PutBE32(page, 23, static_cast<std::uint32_t>(static_cast<int>(1200 * m_dPhysicalScanWidth)));
      page[47] = 1;
      break;
    case 0xC7:  // device information
      strcpy_s(reinterpret_cast<char*>(page + 44), 16, "product id");
      strcpy_s(reinterpret_cast<char*>(page + 4), 8, "fw id");
      strcpy_s(reinterpret_cast<char*>(page + 150), 32, "Lumiro");
      break;
    default:
      break;
  }
  // The reply never runs past the length the caller gave.
  if (buffer != nullptr && length > 0) {
    // The length is a single byte, at most 255, so the copy stays within the 256 bytes of the
    // page.
    std::memcpy(buffer, page, length);
  }
}

// Fills the buffer with zeros and then sets what the kind of read calls for. A null buffer or a
// negative length counts as 0 bytes and is not an error.
void CConfMgr::SIM_ScanRead(unsigned char* buffer, int length, unsigned char dataType,
                            unsigned short qualifier, int* bytesRead) {
  const int bytes = buffer != nullptr ? std::max(length, 0) : 0;
  if (bytes > 0) {
    std::memset(buffer, 0, static_cast<std::size_t>(bytes));
  }
  *bytesRead = bytes;
  if (dataType == 0x80 && qualifier == 0) {  // status
    // The status bytes are set only as far as the buffer reaches, so a short read gets the
    // beginning of the same status.
    if (bytes >= 1) {
      buffer[0] = 6;
    }
    if (bytes >= 2) {
      buffer[1] = 0x30;
    }
    if (bytes >= 31) {
      buffer[30] = 1;
    }
  } else if (dataType == 0 && qualifier == 0) {  // image: whole lines only
    // Keeps the remainder from dividing by zero, as the setter takes the line length unchecked.
    // With 300 bytes per line, a read of 1000 reports 900; the other 100 are zeroed but not
    // counted.
    if (m_iSimBytesPerLine > 0) {
      *bytesRead = bytes - bytes % m_iSimBytesPerLine;
    }
  }
}

void CConfMgr::SIM_ScanReadBuffer(unsigned char* buffer, unsigned char /*mode*/,
                                  unsigned char /*bufferId*/, unsigned int /*offset*/,
                                  unsigned int length) {
  if (buffer != nullptr && length > 0) {
    std::memset(buffer, 0, length);
  }
}

void CConfMgr::SIM_SetExpectedBytesPerLine(int /*handle*/, int bytesPerLine) {
  // The handle is ignored: there is one line length per configuration, and handles that share a
  // configuration share it as well.
  m_iSimBytesPerLine = bytesPerLine;
}

void CConfMgr::SetNrCam(int n) {
  // The count comes from the scanner (or a host); one outside 1 to kMaxNrCam would wrap
  // in the 8-bit member and size the engine's memory by hundreds of cameras.
  if (n < 1 || n > kMaxNrCam) {
    throw "Camera count out of range";
  }
  // The widths keep their width per camera; without a camera count there is no such
  // width, and the widths stay as they are.
  if (m_ucNrCam != 0) {
    // Going from 4 to 5 cameras turns a width of 36 into 45. Both widths divide by the old count,
    // so the member may be replaced only after them.
    m_dPhysicalScanWidth = m_dPhysicalScanWidth * n / m_ucNrCam;
    m_dMaxScanWidth = m_dMaxScanWidth * n / m_ucNrCam;
  }
  m_ucNrCam = static_cast<std::uint8_t>(n);
}

int CConfMgr::EHAorALESupport() { return m_iEHAorALESupport; }
bool CConfMgr::Get600dpiIsAlways8bits() { return m_b600dpiIsAlways8bits; }
bool CConfMgr::Get1200dpiIsAlways16bits() { return m_b1200dpiIsAlways16bits; }
bool CConfMgr::UseLiveAlignmentV2() { return false; }

void CConfMgr::SetSerialNumber(char* serial) {
  if (serial == nullptr) {
    return;
  }
  // A serial number has at most 12 characters; the field always stays terminated, and
  // a shorter text is not read beyond its end.
  char field[kSerialBytes] = {};
  std::memcpy(field, serial, strnlen_s(serial, kSerialBytes - 1));
  // Writes all 13 bytes and not just the text, so a short number leaves no tail of a longer one
  // set before.
  memcpy_s(m_FilterPars.szSerialNumber, kSerialBytes, field, kSerialBytes);
}

// Hands out the member itself: the pointer is good as long as the configuration lives, and the
// text behind it changes with the next SetSerialNumber.
char* CConfMgr::GetSerialNumber() { return m_FilterPars.szSerialNumber; }

// ---- Branch bases ----------------------------------------------------------------------------

CConfMgr_CIS::CConfMgr_CIS() { ApplyModel(eModel::CIS); }
CConfMgr_CIS::~CConfMgr_CIS() = default;

// The base constructor has run by now, so the model's values go over its defaults and the thread
// count is already set.
CConfMgr_CCD::CConfMgr_CCD() { ApplyModel(eModel::CCD); }
CConfMgr_CCD::~CConfMgr_CCD() = default;
