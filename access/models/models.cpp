/*
 * Gives each scanner model class its constructor and its rule-based answers, and picks a class for
 * a numeric code. A constructor hands its class's own eModel value to ApplyModel after the base
 * constructors have run, so the most derived model is applied last. The overrides pass a requested
 * dpi to small helpers that return a resolution, an odd/even order or an offset. Both Create
 * functions search ModelSelections and return what the first matching entry creates, or null.
 */
#include "access/models/models.h"

#include "access/models/model_table.h"

namespace {

// The first resolution of an ascending list at or above the request; -1 above them all.
int RestrictUpTo(int dpi, std::initializer_list<int> resolutions) {
  // The order of the list matters, because the loop stops at the first entry that is large enough.
  // With {150, 300, 600}, 200 gives 300, 600 stays 600, 601 gives -1, and zero or a negative
  // request gives 150.
  for (int resolution : resolutions) {
    if (dpi <= resolution) {
      return resolution;
    }
  }
  return -1;
}

// Bilume and Quarro sensors.
eOddEvenPixels PerSegmentAbove600(int dpi, int* pixels) {
  *pixels = 0;
  // The limit is exclusive: 600 needs no rearranging, 601 does. The block size stays 0 because
  // this order goes by segments.
  return dpi > 600 ? eOE_PerSegment : eOE_None;
}

// Changes only the exact requests 200 and 400, and only while hide is set. Other values, even 201,
// pass through, and there is no upper limit.
int HideCtrlRamArtifacts(bool hide, int dpi) {
  if (hide && dpi == 200) {
    return 300;
  }
  if (hide && dpi == 400) {
    return 600;
  }
  return dpi;
}

// CCD sensors deliver gray-tone lines in blocks of odd and even pixels per camera.
eOddEvenPixels PerCameraInGray(bool applies, int blockPixels, int* pixels) {
  *pixels = applies ? blockPixels : 0;
  return applies ? eOE_PerCamera : eOE_None;
}

// The offset doubles with the resolution. Resolutions are matched exactly, so a value between the
// two gives 0.
int KPlateOffset(int dpi, int halfResolution, int fullResolution) {
  if (dpi == halfResolution) {
    return 154;
  }
  if (dpi == fullResolution) {
    return 308;
  }
  return 0;
}

}  // namespace

CConfMgr_Miravo::CConfMgr_Miravo() { ApplyModel(eModel::Miravo); }
int CConfMgr_Miravo::GetRestrictedDpiX(int dpi) { return GetRestrictedDpiXY(dpi); }
int CConfMgr_Miravo::GetRestrictedDpiY(int dpi) { return GetRestrictedDpiXY(dpi); }
int CConfMgr_Miravo::GetRestrictedDpiXY(int dpi) { return RestrictUpTo(dpi, {150, 300, 600}); }

// ---- Contact-image-sensor models -----------------------------------------------------------

CConfMgr_Corvane::CConfMgr_Corvane() { ApplyModel(eModel::Corvane); }
CConfMgr_Pardo::CConfMgr_Pardo() { ApplyModel(eModel::Pardo); }
CConfMgr_Pardo24::CConfMgr_Pardo24() { ApplyModel(eModel::Pardo24); }
CConfMgr_Nadro24::CConfMgr_Nadro24() { ApplyModel(eModel::Nadro24); }

// The member m_Miravo is a complete configuration of its own: its constructor applies the Miravo
// model before this body applies Miravo24 to the outer object.
CConfMgr_Miravo24::CConfMgr_Miravo24() { ApplyModel(eModel::Miravo24); }
CConfMgr_Miravo24::~CConfMgr_Miravo24() = default;
int CConfMgr_Miravo24::GetRestrictedDpiY(int dpi) { return m_Miravo.GetRestrictedDpiX(dpi); }

CConfMgr_Pardo44::CConfMgr_Pardo44() { ApplyModel(eModel::Pardo44); }
CConfMgr_Nadro44::CConfMgr_Nadro44() { ApplyModel(eModel::Nadro44); }
CConfMgr_Lumiro::CConfMgr_Lumiro() { ApplyModel(eModel::Lumiro); }
CConfMgr_Lumiro_VAD::CConfMgr_Lumiro_VAD() { ApplyModel(eModel::Lumiro_VAD); }
CConfMgr_Unimar::CConfMgr_Unimar() { ApplyModel(eModel::Unimar); }

CConfMgr_Miravo36::CConfMgr_Miravo36() { ApplyModel(eModel::Miravo36); }
CConfMgr_Miravo36::~CConfMgr_Miravo36() = default;
// Repeats the Miravo24 override, because this class descends from Unimar and does not inherit from
// Miravo24.
int CConfMgr_Miravo36::GetRestrictedDpiY(int dpi) { return m_Miravo.GetRestrictedDpiX(dpi); }

CConfMgr_Lumiro_VAD2::CConfMgr_Lumiro_VAD2() { ApplyModel(eModel::Lumiro_VAD2); }
CConfMgr_CIS_Testjig::CConfMgr_CIS_Testjig() { ApplyModel(eModel::CIS_Testjig); }
CConfMgr_Lumiro_VAD21::CConfMgr_Lumiro_VAD21() { ApplyModel(eModel::Lumiro_VAD21); }
CConfMgr_Lumiro_VAD31::CConfMgr_Lumiro_VAD31() { ApplyModel(eModel::Lumiro_VAD31); }
CConfMgr_Lumiro_VAD3::CConfMgr_Lumiro_VAD3() { ApplyModel(eModel::Lumiro_VAD3); }
CConfMgr_Vintra::CConfMgr_Vintra() { ApplyModel(eModel::Vintra); }

CConfMgr_Bilume::CConfMgr_Bilume() { ApplyModel(eModel::Bilume); }
eOddEvenPixels CConfMgr_Bilume::OddEvenPixelRearrangeNeeded(int dpi, eScanMode /*mode*/,
                                                            int* pixels) {
  return PerSegmentAbove600(dpi, pixels);
}
int CConfMgr_Bilume::GetRestrictedDpiX(int dpi) {
  return HideCtrlRamArtifacts(m_bHideCtrlRamArtifacts, dpi);
}

CConfMgr_Bilume24::CConfMgr_Bilume24() { ApplyModel(eModel::Bilume24); }
CConfMgr_Bilume36::CConfMgr_Bilume36() { ApplyModel(eModel::Bilume36); }
CConfMgr_Bilume44::CConfMgr_Bilume44() { ApplyModel(eModel::Bilume44); }

CConfMgr_Dellum::CConfMgr_Dellum() { ApplyModel(eModel::Dellum); }
int CConfMgr_Dellum::GetExpectedNrSF() { return 4; }
int CConfMgr_Dellum::GetRestrictedDpiX(int dpi) { return GetRestrictedDpiXY(dpi); }
int CConfMgr_Dellum::GetRestrictedDpiY(int dpi) { return GetRestrictedDpiXY(dpi); }
// Replaces the flag-dependent Bilume rule, so hiding has no effect here: 200 gives 300 and 400
// gives 600 either way.
int CConfMgr_Dellum::GetRestrictedDpiXY(int dpi) { return RestrictUpTo(dpi, {300, 600, 1200}); }

CConfMgr_Kowel::CConfMgr_Kowel() { ApplyModel(eModel::Kowel); }
int CConfMgr_Kowel::GetRestrictedDpiX(int dpi) { return GetRestrictedDpiXY(dpi); }
int CConfMgr_Kowel::GetRestrictedDpiY(int dpi) { return GetRestrictedDpiXY(dpi); }
int CConfMgr_Kowel::GetRestrictedDpiXY(int dpi) { return RestrictUpTo(dpi, {150, 300, 600}); }

CConfMgr_Kowel24::CConfMgr_Kowel24() { ApplyModel(eModel::Kowel24); }
CConfMgr_Kowel36::CConfMgr_Kowel36() { ApplyModel(eModel::Kowel36); }
CConfMgr_Kowel44::CConfMgr_Kowel44() { ApplyModel(eModel::Kowel44); }

CConfMgr_Quarro::CConfMgr_Quarro() { ApplyModel(eModel::Quarro); }
// Quarro derives from the CIS class and not from Bilume, so it overrides the order and hiding
// rules again; the two families share only the helpers.
eOddEvenPixels CConfMgr_Quarro::OddEvenPixelRearrangeNeeded(int dpi, eScanMode /*mode*/,
                                                            int* pixels) {
  return PerSegmentAbove600(dpi, pixels);
}
int CConfMgr_Quarro::GetRestrictedDpiX(int dpi) {
  return HideCtrlRamArtifacts(m_bHideCtrlRamArtifacts, dpi);
}
bool CConfMgr_Quarro::UseLiveAlignmentV2() { return true; }

CConfMgr_Quarro24::CConfMgr_Quarro24() { ApplyModel(eModel::Quarro24); }
CConfMgr_Quarro36::CConfMgr_Quarro36() { ApplyModel(eModel::Quarro36); }
CConfMgr_Quarro44::CConfMgr_Quarro44() { ApplyModel(eModel::Quarro44); }

// ---- CCD models ------------------------------------------------------------------------------

CConfMgr_Sorrel::CConfMgr_Sorrel() { ApplyModel(eModel::Sorrel); }
eOddEvenPixels CConfMgr_Sorrel::OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) {
  // Colour lines, and gray lines up to 600 dpi, report eOE_None with a block size of 0.
  return PerCameraInGray(mode == eGrayTone && dpi > 600, 16, pixels);
}
int CConfMgr_Sorrel::GetKPLateLeftToZeroOffset(int dpi) { return KPlateOffset(dpi, 600, 1200); }

CConfMgr_Sorrel42::CConfMgr_Sorrel42() { ApplyModel(eModel::Sorrel42); }
CConfMgr_Tarsin60::CConfMgr_Tarsin60() { ApplyModel(eModel::Tarsin60); }

CConfMgr_oTarn::CConfMgr_oTarn() { ApplyModel(eModel::oTarn); }

eOddEvenPixels CConfMgr_oTarn::OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) {
  // The limit lies just above the lower native resolution: in gray tone 285 gives eOE_None, while
  // 286 and 300 give blocks of 8.
  return PerCameraInGray(mode == eGrayTone && dpi >= 286, 8, pixels);
}

int CConfMgr_oTarn::GetKPLateLeftToZeroOffset(int dpi) { return KPlateOffset(dpi, 285, 570); }

// Accepts a native value or its marketing counterpart, so applying it twice changes nothing: 300
// gives 285, and 285 stays 285. Other requests, such as 200, give -1.
int CConfMgr_oTarn::MatchDpiToPhysicalDpi(int dpi) {
  if (dpi == 285 || dpi == 300) {
    return 285;
  }
  if (dpi == 570 || dpi == 600) {
    return 570;
  }
  return -1;
}

int CConfMgr_oTarn::MatchDpiToMarketingDpi(int dpi) {
  if (dpi == 285 || dpi == 300) {
    return 300;
  }
  if (dpi == 570 || dpi == 600) {
    return 600;
  }
  return -1;
}

int CConfMgr_oTarn::GetRestrictedDpiX(int dpi) { return GetRestrictedDpiXY(dpi); }
int CConfMgr_oTarn::GetRestrictedDpiY(int dpi) { return GetRestrictedDpiXY(dpi); }

// Works on ranges, unlike the exact matching above: 200 gives 285, 301 gives 570 and 601 gives -1.
int CConfMgr_oTarn::GetRestrictedDpiXY(int dpi) {
  if (dpi <= 300) {
    return 285;
  }
  if (dpi <= 600) {
    return 570;
  }
  return -1;
}

// A request that is not a native resolution is scanned 4 lines longer.
int CConfMgr_oTarn::ExtendScanHeight(int dpi) { return GetRestrictedDpiXY(dpi) == dpi ? 0 : 4; }

void CConfMgr_oTarn::SIM_InquiryPage(unsigned char* buffer, unsigned char length,
                                     unsigned char page) {
  // The base class has to fill the page first, because the bytes below are placed on top of its
  // result.
  CConfMgr::SIM_InquiryPage(buffer, length, page);
  if (page != 0xC1) {
    return;
  }
  // The two supported resolutions, big-endian 16-bit, within the caller's length.
  const unsigned char extra[] = {285 >> 8, 285 & 0xFF, 570 >> 8, 570 & 0xFF};
  for (int i = 0; i < 4; ++i) {
    // 285 is stored as 1, 29 and 570 as 2, 58 in bytes 137 to 140. A length of 140 therefore stops
    // after the 2.
    if (137 + i < length) {
      buffer[137 + i] = extra[i];
    }
  }
}

CConfMgr_Harlo::CConfMgr_Harlo() { ApplyModel(eModel::Harlo); }
eOddEvenPixels CConfMgr_Harlo::OddEvenPixelRearrangeNeeded(int dpi, eScanMode mode, int* pixels) {
  return PerCameraInGray(mode == eGrayTone && dpi > 600, 8, pixels);
}
int CConfMgr_Harlo::GetKPLateLeftToZeroOffset(int dpi) { return KPlateOffset(dpi, 600, 1200); }

CConfMgr_Harlo36::CConfMgr_Harlo36() { ApplyModel(eModel::Harlo36); }
CConfMgr_Harlo42::CConfMgr_Harlo42() { ApplyModel(eModel::Harlo42); }
CConfMgr_Harlo60::CConfMgr_Harlo60() { ApplyModel(eModel::Harlo60); }
CConfMgr_Vessin42::CConfMgr_Vessin42() { ApplyModel(eModel::Vessin42); }
CConfMgr_Vessin1::CConfMgr_Vessin1() { ApplyModel(eModel::Vessin1); }

// ---- Choice of a model class ---------------------------------------------------------------------

CConfMgr* CreateConfMgrForFamily(int familyCode) {
  // Negative codes are turned away before the search, so a negative entry in the selection list
  // cannot match.
  if (familyCode < 0) {
    return nullptr;
  }
  for (const tModelSelection& selection : ModelSelections()) {
    // An entry can answer to two family codes, as Bilume44 does to 13 and 27. The caller owns the
    // created object.
    if (selection.familyCodes[0] == familyCode || selection.familyCodes[1] == familyCode) {
      return selection.create();
    }
  }
  return nullptr;
}

CConfMgr* CreateConfMgrForSimulation(int simulatedModel) {
  if (simulatedModel < 0) {
    return nullptr;
  }
  for (const tModelSelection& selection : ModelSelections()) {
    // Simulation values are a numbering of their own: 27 selects Bilume36 here, while family code
    // 27 selects Bilume44.
    if (selection.simulateValue == simulatedModel) {
      return selection.create();
    }
  }
  return nullptr;
}
