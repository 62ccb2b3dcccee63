// CModeData: what the engine takes from each camera. The image area set from the design
// data is cut by the stitch values of the camera boundaries, fitted to the physical scan
// width with the side offsets (shielding) and clamped into the real pixels.

#include <algorithm>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/mode_data.h"

namespace {

// 1/1200 inch to pixels of the mode, rounded half away from zero.
int Px(int value1200, int resolution) { return RoundDouble(value1200 / 1200.0 * resolution); }

// Whole-pixel middle of an inclusive range. CorrectFor_OtherArea compares two of these to tell on
// which side of the image another area lies.
int Mid(int start, int end) { return (start + end) / 2; }

}  // namespace

// Rebuilds the current range of one area in three steps: copy the Org values, cut by the stitch
// values, clamp into the real pixels. Starting from Org makes repeated calls give the same result
// instead of cutting twice. It also discards what CorrectForShielding did to this camera's image,
// so shielding has to run again afterwards. Returns kAreaError if the physical image had to be
// clamped.
int CModeData::UpdateStartEndValues(int cam, eAreaType area) {
  CheckArea(area);
  tCamData& c = Cam(cam);
  c.IdxStartPhysical[area] = c.IdxOrgStartPhysical[area];
  c.PhysicalAreaLength[area] = c.OrgPhysicalAreaLength[area];
  // End indices are inclusive: start 10 with length 100 ends at 109.
  c.IdxEndPhysical[area] = c.IdxStartPhysical[area] + c.PhysicalAreaLength[area] - 1;
  if (area == eIM) {
    c.IdxStartLogical[area] = c.IdxOrgStartLogical[area];
    c.LogicalAreaLength[area] = c.OrgLogicalAreaLength[area];
    c.IdxEndLogical[area] = c.IdxStartLogical[area] + c.LogicalAreaLength[area] - 1;
  }
  // With the switch off the image keeps its full Org range, but the clamp below still applies.
  if (m_bDoUpdateAreasForStitchValues) UpdateForStitchValues(cam, area);
  // Clamping comes after the stitch cut because a negative stitch value widens the image and can
  // push it past the real pixels.
  const int r = CheckValuesToBeWithinRealPixels(cam, area);
  if (r == 0 && g_iLogLevel >= 3) c.LogStartEnd(area, m_OpticalResolution);
  return r;
}

// The right camera of a boundary gives up half the stitch value (toward zero) at its
// start, the left one the rest at its end.
int CModeData::StitchShareAtStart(int boundary) const { return Used(boundary).StitchValue / 2; }
int CModeData::StitchShareAtEnd(int boundary) const {
  const int v = Used(boundary).StitchValue;
  // Taking the remainder rather than halving again makes both shares add up to the stitch value
  // for odd numbers too: 5 gives 2 at the start and 3 at the end, -5 gives -2 and -3.
  return v - v / 2;
}

// Cuts the image in place, so a second call without a reset to the Org values would cut it again;
// UpdateStartEndValues does that reset first. Physical and logical ranges move by the same number
// of pixels. Areas other than the image are not affected by stitching.
int CModeData::UpdateForStitchValues(int cam, eAreaType area) {
  if (area != eIM) return 0;
  tCamData& c = Cam(cam);
  // Boundary cam - 1 lies to the left of this camera; camera 0 has none, so its start stays.
  if (cam > 0) {
    const int h = StitchShareAtStart(cam - 1);
    c.IdxStartPhysical[eIM] += h;
    c.PhysicalAreaLength[eIM] -= h;
    c.IdxStartLogical[eIM] += h;
    c.LogicalAreaLength[eIM] -= h;
    ENGINE_LOG(2) << "Applied stitch value at start (iCamNr: " << cam << "): " << h << "\n";
  }
  // Boundary cam lies to the right; the last camera has none, so its end stays. A middle camera is
  // cut on both sides.
  if (cam < m_NrCam - 1) {
    const int e = StitchShareAtEnd(cam);
    c.IdxEndPhysical[eIM] -= e;
    c.PhysicalAreaLength[eIM] -= e;
    c.IdxEndLogical[eIM] -= e;
    c.LogicalAreaLength[eIM] -= e;
    ENGINE_LOG(2) << "Applied stitch value (set " << m_UsedStitchSet << ") at end (iCamNr: " << cam << "):   " << -e
                  << "\n";
  }
  return 0;
}

// Clamps the image to 0 .. NrRealPixels - 1, keeping start, end and length consistent. The result
// reports physical cuts only. The range is usable after an error, since the cut has already been
// made.
int CModeData::CheckValuesToBeWithinRealPixels(int cam, eAreaType area) {
  if (area != eIM) return 0;
  tCamData& c = Cam(cam);
  const int nr = c.NrRealPixels;
  int r = 0;
  auto change = [](const char* what, int from, int to) {
    ENGINE_LOG(0) << what << "IM" << ") from: " << from << " to: " << to << "\n";
  };
  if (c.IdxStartPhysical[eIM] < 0) {
    change("Changing start physical (", c.IdxStartPhysical[eIM], 0);
    // The start is negative here, so adding it shortens the area: start -3 with length 100 becomes
    // start 0 with length 97. It has to happen before the start is overwritten.
    c.PhysicalAreaLength[eIM] += c.IdxStartPhysical[eIM];
    c.IdxStartPhysical[eIM] = 0;
    r = kAreaError;
  }
  if (c.IdxEndPhysical[eIM] >= nr) {
    change("Changing end physical (", c.IdxEndPhysical[eIM], nr - 1);
    // The surplus counts from the first pixel that does not exist: with 1000 real pixels an end at
    // 1004 is 5 too far, and the end becomes 999.
    c.PhysicalAreaLength[eIM] -= c.IdxEndPhysical[eIM] - nr + 1;
    c.IdxEndPhysical[eIM] = nr - 1;
    r = kAreaError;
  }
  // Logical cuts are logged but leave r alone, so a caller does not learn of them from the return
  // value.
  if (c.IdxStartLogical[eIM] < 0) {
    change("Changing start logical (", c.IdxStartLogical[eIM], 0);
    c.LogicalAreaLength[eIM] += c.IdxStartLogical[eIM];
    c.IdxStartLogical[eIM] = 0;
  }
  if (c.IdxEndLogical[eIM] >= nr) {
    change("Changing end logical (", c.IdxEndLogical[eIM], nr - 1);
    c.LogicalAreaLength[eIM] -= c.IdxEndLogical[eIM] - nr + 1;
    c.IdxEndLogical[eIM] = nr - 1;
  }
  if (r != 0) {
    ENGINE_LOG(0) << "Error : Problems to be expected with this pixel configuration (CheckValuesToBeWithinRealPixels)"
                  << "\n";
  }
  return r;
}

// Tests the current range of an area without changing it and stops at the first rule broken, so
// the order of the tests decides which message is logged. The logical range is tested for the
// image only.
int CModeData::CheckAreas(int cam, eAreaType area) const {
  CheckArea(area);
  const tCamData& c = Camera(cam);
  const int s = c.IdxStartPhysical[area], e = c.IdxEndPhysical[area], l = c.PhysicalAreaLength[area];
  // The log level only governs the text; the error code is returned at every level.
  auto fail = [&](std::initializer_list<std::pair<const char*, int>> values, const char* message) {
    if (g_iLogLevel > 0) {
      CLog::GetLog() << "iCamNr: " << cam << "\n";
      CLog::GetLog() << "Area: " << ConvertToAreaString(area) << "\n";
      for (const auto& [label, value] : values) CLog::GetLog() << label << value << "\n";
      CLog::GetLog() << message << "\n";
    }
    return kAreaError;
  };
  // This also catches an area of length 0: start 10 then has end 9.
  if (s > e) {
    return fail({{"m_pCamData[iCamNr].IdxOrgStartPhysical[AreaType]: ", c.IdxOrgStartPhysical[area]},
                 {"m_pCamData[iCamNr].IdxStartPhysical[AreaType]   : ", s},
                 {"m_pCamData[iCamNr].IdxEndPhysical[AreaType]     : ", e}},
                "Start pixel larger than end pixel");
  }
  if (s < 0) {
    return fail({{"m_pCamData[iCamNr].IdxOrgStartPhysical[AreaType]: ", c.IdxOrgStartPhysical[area]},
                 {"m_pCamData[iCamNr].IdxStartPhysical[AreaType]   : ", s}},
                "Start physical pixel smaller than 0");
  }
  if (e >= c.NrRealPixels) {
    return fail({{"m_pCamData[iCamNr].IdxEndPhysical[AreaType]: ", e},
                 {"m_pCamData[iCamNr].NrRealPixels            : ", c.NrRealPixels}},
                "End physical pixel larger than number of real pixels");
  }
  // The length is stored beside start and end, not computed on demand, so code that moves one edge
  // must adjust it too. This test finds a range where that was missed.
  if (e != s + l - 1) {
    return fail({{"m_pCamData[iCamNr].IdxStartPhysical[AreaType]: ", s},
                 {"m_pCamData[iCamNr].IdxEndPhysical[AreaType]: ", e},
                 {"m_pCamData[iCamNr].PhysicalAreaLength[AreaType]: ", l}},
                "End physical pixel unequal to start + length - 1");
  }
  if (area == eIM && c.IdxStartLogical[eIM] < 0) {
    return fail({{"m_pCamData[iCamNr].IdxOrgStartLogical[AreaType]: ", c.IdxOrgStartLogical[eIM]},
                 {"m_pCamData[iCamNr].IdxStartLogical[AreaType]   : ", c.IdxStartLogical[eIM]}},
                "Start logical pixel smaller than 0");
  }
  if (area == eIM && c.IdxEndLogical[eIM] >= c.NrRealPixels) {
    return fail({{"m_pCamData[iCamNr].IdxEndLogical[AreaType]: ", c.IdxEndLogical[eIM]},
                 {"m_pCamData[iCamNr].NrRealPixels            : ", c.NrRealPixels}},
                "End logical pixel larger than number of real pixels");
  }
  return 0;
}

// Compares the physical ranges of two areas of one camera and reports an error when one starts
// after the other's start but not after its last pixel. Ends are inclusive: an area ending at 99
// conflicts with one starting at 99, not with one starting at 100.
int CModeData::CrossCheckAreas(int cam, eAreaType a, eAreaType b) const {
  CheckArea(a);
  CheckArea(b);
  const tCamData& c = Camera(cam);
  const int sa = c.IdxStartPhysical[a], ea = c.IdxEndPhysical[a];
  const int sb = c.IdxStartPhysical[b], eb = c.IdxEndPhysical[b];
  // A start of -1 marks an area this camera does not have, so there is nothing to compare.
  if (sa == -1 || sb == -1) return 0;
  const char* banner = nullptr;
  if (sa < sb && sb <= ea) banner = "----------- End pixel smaller than start pixel - case 1 -----------";
  else if (sb < sa && sa <= eb) banner = "----------- End pixel smaller than start pixel - case 2 -----------";
  if (banner == nullptr) return 0;
  if (g_iLogLevel > 0) {
    CLog::GetLog() << banner << "\n";
    for (eAreaType x : {a, b}) {
      CLog::GetLog() << "  m_pCamData[" << cam << "].IdxStartPhysical[" << ConvertToAreaString(x)
                     << "]: " << c.IdxStartPhysical[x] << "\n";
      CLog::GetLog() << "  m_pCamData[" << cam << "].IdxEndPhysical[" << ConvertToAreaString(x)
                     << "]: " << c.IdxEndPhysical[x] << "\n";
    }
    CLog::GetLog() << banner << "\n";
  }
  return kAreaError;
}

// Cuts off the part of the image that shielding moved in front of pixel 0. Unlike
// CheckValuesToBeWithinRealPixels it returns no error: pixels lost here are expected, and
// CorrectForShielding accounts for them in the effective offsets.
void CModeData::CorrectFor_CameraStart(int cam) {
  tCamData& c = Cam(cam);
  if (c.IdxStartPhysical[eIM] < 0) {
    ENGINE_LOG(0) << "m_pCamData[0].IdxStartPhysical[eIM] : " << c.IdxStartPhysical[eIM] << "\n";
    // Saved for the log line, because the start is set to 0 before it is written.
    const int lost = -c.IdxStartPhysical[eIM];
    c.PhysicalAreaLength[eIM] += c.IdxStartPhysical[eIM];
    c.IdxStartPhysical[eIM] = 0;
    ENGINE_LOG(0) << "  NotHonouredLeft : " << lost << "\n";
  }
  if (c.IdxStartLogical[eIM] < 0) {
    ENGINE_LOG(0) << "m_pCamData[0].IdxStartLogical[eIM] : " << c.IdxStartLogical[eIM] << "\n";
    c.LogicalAreaLength[eIM] += c.IdxStartLogical[eIM];
    c.IdxStartLogical[eIM] = 0;
  }
}

// Counterpart of CorrectFor_CameraStart for the right edge. With 1000 real pixels and an end at
// 1004, x is 5, the end becomes 999 and the length drops by 5.
void CModeData::CorrectFor_CameraEnd(int cam) {
  tCamData& c = Cam(cam);
  const int nr = c.NrRealPixels;
  if (c.IdxEndPhysical[eIM] >= nr) {
    ENGINE_LOG(0) << "m_pCamData[" << cam << "].IdxEndPhysical[eIM] : " << c.IdxEndPhysical[eIM] << "\n";
    const int x = c.IdxEndPhysical[eIM] + 1 - nr;
    c.PhysicalAreaLength[eIM] -= x;
    c.IdxEndPhysical[eIM] -= x;
    ENGINE_LOG(0) << "  NotHonouredRight : " << x << "\n";
  }
  if (c.IdxEndLogical[eIM] >= nr) {
    ENGINE_LOG(0) << "m_pCamData[" << cam << "].IdxEndLogical[eIM] : " << c.IdxEndLogical[eIM] << "\n";
    c.LogicalAreaLength[eIM] -= c.IdxEndLogical[eIM] + 1 - nr;
    c.IdxEndLogical[eIM] = nr - 1;
  }
}

// Pulls the image back where it runs into another area; the other area itself stays as it is. The
// midpoints choose the edge to move: with the image at 100..899 (middle 499) and an area at
// 880..950 (middle 915), the area is on the right, so the image ends at 879 with length 780. Equal
// midpoints count as right.
void CModeData::CorrectFor_OtherArea(int cam, eAreaType area) {
  CheckArea(area);
  tCamData& c = Cam(cam);
  const int as = c.IdxStartPhysical[area], ae = c.IdxEndPhysical[area];
  if (as == -1) return;
  if (c.IdxStartPhysical[eIM] != -1) {
    const bool right = Mid(c.IdxStartPhysical[eIM], c.IdxEndPhysical[eIM]) <= Mid(as, ae);
    if (right && as <= c.IdxEndPhysical[eIM]) {
      ENGINE_LOG(2) << "eIM hits an area on the right side, changing eIM" << "\n";
      c.IdxEndPhysical[eIM] = as - 1;
      c.PhysicalAreaLength[eIM] = c.IdxEndPhysical[eIM] - c.IdxStartPhysical[eIM] + 1;
    } else if (!right && ae >= c.IdxStartPhysical[eIM]) {
      ENGINE_LOG(2) << "eIM hits an area on the left side, changing eIM" << "\n";
      c.IdxStartPhysical[eIM] = ae + 1;
      c.PhysicalAreaLength[eIM] = c.IdxEndPhysical[eIM] - c.IdxStartPhysical[eIM] + 1;
    }
  }
  // The logical image is cut against the same physical positions of the other area. The side is
  // again decided by the physical image, which may just have been cut above.
  if (c.IdxStartLogical[eIM] != -1) {
    const bool right = Mid(c.IdxStartPhysical[eIM], c.IdxEndPhysical[eIM]) <= Mid(as, ae);
    bool changed = false;
    if (right && as <= c.IdxEndLogical[eIM]) {
      c.IdxEndLogical[eIM] = as - 1;
      changed = true;
    } else if (!right && ae >= c.IdxStartLogical[eIM]) {
      c.IdxStartLogical[eIM] = ae + 1;
      changed = true;
    }
    if (changed) c.LogicalAreaLength[eIM] = c.IdxEndLogical[eIM] - c.IdxStartLogical[eIM] + 1;
  }
}

// Limits the image to what the first and last camera can deliver and to maxWidthInPixels, then
// checks it against the other areas of those two cameras. bCorrect governs only the clamping and
// the cuts against other areas; surplus width is removed either way.
int CModeData::PossiblyCorrectAndCheckAreas(bool bCorrect, int maxWidthInPixels) {
  if (m_NrCam < 1) RAISE_ENGINE_ERROR("invalid camera number");
  const int last = LastCamera();
  // Must precede the total below, since each cut here reduces the number of pixels and with it the
  // surplus.
  if (bCorrect) {
    CorrectFor_CameraStart(0);
    CorrectFor_CameraEnd(last);
    for (int a = 1; a < NR_AREA_TYPES; ++a) {
      CorrectFor_OtherArea(0, static_cast<eAreaType>(a));
      CorrectFor_OtherArea(last, static_cast<eAreaType>(a));
    }
  }
  const int total = GetTotalNrPixels(eIM);
  // Negative when there are too many pixels, so adding it shortens the last camera: a total of
  // 5110 against a maximum of 5100 gives -10 and moves the end 10 pixels to the left.
  const int d = maxWidthInPixels - total;
  if (total > maxWidthInPixels) {
    ENGINE_LOG(2) << "We would be giving too many pixels (" << total << "), change to MaxWidthInPixels: "
                  << maxWidthInPixels << "\n";
    tCamData& c = m_pCamData[static_cast<std::size_t>(last)];
    c.IdxEndPhysical[eIM] += d;
    c.PhysicalAreaLength[eIM] += d;
    c.IdxEndLogical[eIM] += d;
    c.LogicalAreaLength[eIM] += d;
  } else if (total == maxWidthInPixels) {
    ENGINE_LOG(2) << "We give the exact number of pixels (" << maxWidthInPixels << ")" << "\n";
  } else {
    // Too few pixels do not fail the call; the result still depends on the overlap checks below.
    ENGINE_LOG(0) << "Warning: not enough pixels available. Ignore for now." << "\n";
    ENGINE_LOG(0) << "  MaxWidthInPixels: " << maxWidthInPixels << "\n";
    ENGINE_LOG(0) << "  TotalPixelsGiven: " << total << "\n";
  }
  // Only the outer cameras are changed by shielding, so only they are checked. With a single
  // camera both entries are 0 and the same checks run twice.
  for (int cam : {0, last}) {
    for (int a = 1; a < NR_AREA_TYPES; ++a) {
      const int r = CrossCheckAreas(cam, eIM, static_cast<eAreaType>(a));
      if (r != 0) return r;
    }
  }
  return 0;
}

// Fits the image to the physical scan width by moving the start of the first camera and the end of
// the last one. The ranges must come fresh from UpdateStartEndValues, because the moves build on
// the current lengths; a second run on its own result would add the offsets again.
int CModeData::CorrectForShielding(eAreaType area, bool bCorrect) {
  if (area != eIM) RAISE_ENGINE_ERROR("Unhandled area type");
  if (m_NrCam < 1 || m_pCamData.empty()) RAISE_ENGINE_ERROR("invalid camera number");
  const int res = m_OpticalResolution;
  const int n = m_NrCam;
  tCamData& first = m_pCamData.front();
  tCamData& last = m_pCamData.back();
  // The product is formed in long long because a width of up to 2^20 times the resolution does not
  // fit an int. A width of 10200 at 600 dpi gives 5100 pixels.
  const int maxW = static_cast<int>(static_cast<long long>(m_PhysicalScanWidth) * res / 1200);
  const int first0 = first.IdxStartPhysical[eIM];
  const int last0 = last.IdxEndPhysical[eIM];
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "m_OrgScanWidth                     : " << m_OrgScanWidth << "\n";
    CLog::GetLog() << "m_AllowedScanWidth                 : " << m_AllowedScanWidth << "\n";
    CLog::GetLog() << "m_PhysicalScanWidth                : " << m_PhysicalScanWidth << "\n";
    CLog::GetLog() << "m_MinScanWidth                     : " << m_MinScanWidth << "\n";
    CLog::GetLog() << "m_OpticalResolution                : " << m_OpticalResolution << "\n";
    CLog::GetLog() << "LastPixel                          : " << maxW << "\n";
    CLog::GetLog() << "TotalPixelsGiven                   : " << GetTotalNrPixels(eIM) << "\n";
  }
  // A positive value moves its edge to the right, in both branches below: on the left that costs
  // pixels, on the right it adds them. The centre calibration enters both sides and so shifts the
  // image without changing its width.
  const int left = Px(m_OffsetAddition_1200[eLeft] + m_CenterOffsetCalibration_1200, res);
  const int right = Px(m_OffsetAddition_1200[eRight] + m_CenterOffsetCalibration_1200, res);
  if (!m_bCenterLoad) {
    first.IdxStartPhysical[eIM] = first.IdxOrgStartPhysical[eIM] + left;
    first.PhysicalAreaLength[eIM] -= left;
    first.IdxStartLogical[eIM] = first.IdxOrgStartLogical[eIM] + left;
    first.LogicalAreaLength[eIM] -= left;
    last.IdxEndPhysical[eIM] = last.IdxOrgStartPhysical[eIM] + last.OrgPhysicalAreaLength[eIM] - 1 + right;
    last.PhysicalAreaLength[eIM] += right;
    last.IdxEndLogical[eIM] = last.IdxOrgStartLogical[eIM] + last.OrgLogicalAreaLength[eIM] - 1 + right;
    last.LogicalAreaLength[eIM] += right;
  } else {
    // With centre loading the width is measured outwards from the middle of the camera row, so the
    // image pixels on each side of that point are counted first. The centre offset enters with
    // opposite signs and shifts both edges the same way.
    const int c = Px(m_CenterOffset_1200, res);
    int pixelsLeft = left + c;
    int pixelsRight = -right - c;
    const int h = n / 2;
    for (int i = 0; i < h; ++i) pixelsLeft += m_pCamData[static_cast<std::size_t>(i)].PhysicalAreaLength[eIM];
    // With an odd number of cameras the middle one is left out of both sums and split below: three
    // cameras add camera 0 on the left and camera 2 on the right.
    const int rightFrom = n % 2 == 0 ? h : h + 1;
    for (int i = rightFrom; i < n; ++i) pixelsRight += m_pCamData[static_cast<std::size_t>(i)].PhysicalAreaLength[eIM];
    if (n % 2 != 0) {
      const int middle = m_pCamData[static_cast<std::size_t>(h)].PhysicalAreaLength[eIM];
      pixelsLeft += middle / 2;
      // The right side takes the odd pixel, so none is lost: a middle camera of 101 pixels counts
      // 50 left and 51 right.
      pixelsRight += middle / 2 + (middle % 2 != 0 ? 1 : 0);
    }
    ENGINE_LOG(2) << "PixelsToTheLeftOfTheZeroIndicator  : " << pixelsLeft << "\n";
    ENGINE_LOG(2) << "PixelsToTheRightOfTheZeroIndicator : " << pixelsRight << "\n";
    // Dividing by 2400 instead of 1200 gives half the width in pixels: 10200 at 600 dpi gives
    // 2550.
    const int half = static_cast<int>(static_cast<long long>(m_PhysicalScanWidth) * res / 2400);
    // Pixels missing on each side, negative if there are too many. With half at 2550 and 2500
    // pixels on the left, dL is 50 and the start moves 50 to the left. That can take it below 0,
    // which the correction step cuts again.
    const int dL = half - pixelsLeft;
    const int dR = half - pixelsRight;
    first.IdxStartPhysical[eIM] -= dL;
    first.PhysicalAreaLength[eIM] += dL;
    first.IdxStartLogical[eIM] -= dL;
    first.LogicalAreaLength[eIM] += dL;
    last.IdxEndPhysical[eIM] += dR;
    last.PhysicalAreaLength[eIM] += dR;
    last.IdxEndLogical[eIM] += dR;
    last.LogicalAreaLength[eIM] += dR;
  }
  // The edges as requested. Their difference from the edges after the correction is what could not
  // be honoured.
  const int first1 = first.IdxStartPhysical[eIM];
  const int last1 = last.IdxEndPhysical[eIM];
  const int r = PossiblyCorrectAndCheckAreas(bCorrect, maxW);
  // On an error the effective offsets keep their previous values.
  if (r != 0) return r;
  const int first2 = first.IdxStartPhysical[eIM];
  const int last2 = last.IdxEndPhysical[eIM];
  // The resolution is -1 until it has been set, and it is the divisor here.
  if (res > 0) {
    auto clamp600 = [](long long v) { return static_cast<int>(std::clamp<long long>(v, -600, 600)); };
    // Offset that really took effect, converted back to 1/1200 inch. At 600 dpi, left = -30 with a
    // requested start of -20 cut to 0 leaves -30 + 20 = -10 pixels, thus -20. The limit of 600 is
    // half an inch either way.
    m_EffectiveOffsetAddition_1200[eLeft] = clamp600((static_cast<long long>(left) - (first1 - first2)) * 1200 / res);
    m_EffectiveOffsetAddition_1200[eRight] = clamp600((static_cast<long long>(right) - (last1 - last2)) * 1200 / res);
  }
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "   FirstPixel: " << first0 << " -> " << first2 << "\n";
    CLog::GetLog() << "   LastPixel : " << last0 << " -> " << last2 << "\n";
    CLog::GetLog() << "   m_OffsetAddition_1200[eLeft]: " << m_OffsetAddition_1200[eLeft] << "\n";
    CLog::GetLog() << "   m_EffectiveOffsetAddition_1200[eLeft]: " << m_EffectiveOffsetAddition_1200[eLeft] << "\n";
    CLog::GetLog() << "   m_OffsetAddition_1200[eRight]: " << m_OffsetAddition_1200[eRight] << "\n";
    CLog::GetLog() << "   m_EffectiveOffsetAddition_1200[eRight]: " << m_EffectiveOffsetAddition_1200[eRight] << "\n";
    CLog::GetLog() << "   MaxWidthInPixels: " << maxW << "\n";
    CLog::GetLog() << "   TotalPixelsGiven: " << GetTotalNrPixels(eIM) << "\n";
  }
  return 0;
}

// Runs the shielding, then clamps the first and the last camera into their real pixels. The first
// failure ends the chain and is returned, so after a shielding error neither camera is clamped
// here.
int CModeData::SetShielding(bool bCorrect) {
  int r = CorrectForShielding(eIM, bCorrect);
  if (r != 0) {
    ENGINE_LOG(0) << "Error : Problems to be expected with this pixel configuration (CorrectForShielding)" << "\n";
  } else if ((r = CheckValuesToBeWithinRealPixels(0, eIM)) != 0) {
    ENGINE_LOG(0) << "Error : Problems to be expected with this pixel configuration (first camera outside real pixels)"
                  << "\n";
  } else if ((r = CheckValuesToBeWithinRealPixels(LastCamera(), eIM)) != 0) {
    ENGINE_LOG(0) << "Error : Problems to be expected with this pixel configuration (last camera outside real pixels)"
                  << "\n";
  }
  if (g_iLogLevel >= 3) {
    CLog::GetLog() << "Corrected values after shielding (changes expected only in first and last camera):" << "\n";
    for (const tCamData& c : m_pCamData) c.LogStartEnd(eIM, m_OpticalResolution);
  }
  return r;
}

// ---- Stitch limits and stitch sets -------------------------------------------------------------

void CModeData::SetStitchLimits(int cam, int left, int right) {
  ENGINE_LOG(1) << "SetStitchLimits, iCamNr: " << cam << ", StitchLimitLeft: " << left
                << ", StitchLimitRight: " << right << "\n";
  tCamData& c = Cam(cam);
  // Random stitch pixels size the line mask: no negative limits, none beyond a line.
  if (left < 0 || right < 0 || left > kMaxCameraPixels || right > kMaxCameraPixels) {
    RAISE_ENGINE_ERROR("Invalid stitch limits");
  }
  c.StitchLimitLeft = left;
  c.StitchLimitRight = right;
  // Summed afresh over all cameras, so setting one camera's limits again replaces its share
  // instead of adding to it.
  m_MaxNrRandomStitchPixels = 0;
  for (const tCamData& x : m_pCamData) m_MaxNrRandomStitchPixels += x.StitchLimitLeft + x.StitchLimitRight;
}

void CModeData::GetStitchLimits(int cam, int* left, int* right) const {
  const tCamData& c = Camera(cam);
  // A single camera has no boundary to stitch, so 0 is reported whatever limits are stored.
  if (m_NrCam == 1) {
    *left = *right = 0;
    return;
  }
  *left = c.StitchLimitLeft;
  *right = c.StitchLimitRight;
}

// Set 0 is stored as given; set 1 is given relative to it but stored as a total, base plus hidden
// value plus value. With base 4, hidden 2 and value 3 the total is 9. This only stores the
// numbers: the areas follow when UseStitchSet or ActivateCurrentStitchValues runs.
void CModeData::SetCameraBoundaryStitchValue(int set, int boundary, int value) {
  ENGINE_LOG(1) << "---SetCameraBoundaryStitchValue, m_OpticalResolution: " << m_OpticalResolution
                << ", iStitchSetNr: " << set << ", iBoundaryNr: " << boundary << ", StitchValue: " << value << "\n";
  CheckBoundary(boundary);
  CheckStitchSet(set);
  CheckRange(value, -kMaxCameraPixels, kMaxCameraPixels, "Invalid stitch value");
  const auto b = static_cast<std::size_t>(boundary);
  tBoundaryValues& set0 = m_pStitchSets[0][b];
  if (set == 0) {
    // Shifts the total of set 1 by the change of the base, so its relative value stays the same:
    // raising the base from 4 to 6 turns a total of 9 into 11. It needs the old base and so must
    // come before the assignment.
    if (m_NrStitchSets > 1) m_pStitchSets[1][b].StitchValue += value - set0.StitchValue;
    set0.StitchValue = value;
  } else {
    const int hidden = m_pStitchSets[1][b].HiddenStitchValue;
    m_pStitchSets[static_cast<std::size_t>(set)][b].StitchValue = set0.StitchValue + hidden + value;
  }
}

// Reverses the sum made by the setter: a total of 9 with base 4 and hidden value 2 returns 3 for
// set 1.
void CModeData::GetCameraBoundaryStitchValue(int set, int boundary, int* value) const {
  CheckBoundary(boundary);
  CheckStitchSet(set);
  const auto b = static_cast<std::size_t>(boundary);
  const int set0 = m_pStitchSets[0][b].StitchValue;
  *value = set == 0 ? set0
                    : m_pStitchSets[static_cast<std::size_t>(set)][b].StitchValue - set0 -
                          m_pStitchSets[1][b].HiddenStitchValue;
  ENGINE_LOG(2) << "---GetCameraBoundaryStitchValue, m_OpticalResolution: " << m_OpticalResolution
                << ", iStitchSetNr: " << set << ", iBoundaryNr: " << boundary << ", StitchValue: " << *value << "\n";
}

void CModeData::SetCameraBoundaryHiddenStitchValue(int set, int boundary, int value) {
  ENGINE_LOG(1) << "---SetCameraBoundaryHiddenStitchValue, m_OpticalResolution: " << m_OpticalResolution
                << ", iStitchSetNr: " << set << ", iBoundaryNr: " << boundary << ", HiddenStitchValue: " << value
                << "\n";
  CheckBoundary(boundary);
  // Set 0 is the base the other set is built on and has no hidden part.
  if (set == 0) RAISE_ENGINE_ERROR("SetCameraBoundaryHiddenStitchValue not for stitch set nr 0");
  CheckStitchSet(set);
  CheckRange(value, -kMaxCameraPixels, kMaxCameraPixels, "Invalid stitch value");
  tBoundaryValues& v = m_pStitchSets[static_cast<std::size_t>(set)][static_cast<std::size_t>(boundary)];
  v.HiddenStitchValue = value;
  // The areas are cut by StitchValue alone, so the hidden part has to be contained in it.
  v.StitchValue += value;
}

// The set is switched before activation because the stitch shares are read from the set in use. If
// activation fails, the new set stays selected.
int CModeData::UseStitchSet(int set) {
  ENGINE_LOG(0) << "---CModeData::UseStitchSet--- : " << set << "\n";
  CheckStitchSet(set);
  m_UsedStitchSet = set;
  return ActivateCurrentStitchValues();
}

// Rebuilds the cameras at each boundary and applies shielding last, since the rebuild from the Org
// values would undo it. An error at a boundary returns before shielding. A middle camera is
// rebuilt once for each of its two boundaries, with the same result.
int CModeData::ActivateCurrentStitchValues() {
  for (int b = 0; b < m_NrCam - 1; ++b) {
    const int r = DoSetStitchValueAfterProcessing(b);
    if (r != 0) return r;
  }
  return SetShielding(true);
}

// A boundary cuts the end of its left camera and the start of its right one, so both are rebuilt.
// If the left one reports an error, the right one is not updated.
int CModeData::DoSetStitchValueAfterProcessing(int boundary) {
  if (!m_bDoUpdateAreasForStitchValues) return 0;
  const int r = UpdateStartEndValues(boundary, eIM);
  return r != 0 ? r : UpdateStartEndValues(boundary + 1, eIM);
}

// Only stores the switch; existing areas change at their next update.
void CModeData::DoUpdateAreasForStitchValues(bool b) {
  ENGINE_LOG(2) << "m_bDoUpdateAreasForStitchValues: " << b << "\n";
  m_bDoUpdateAreasForStitchValues = b;
}

// Clears the stitch and live values of one boundary in each set and rebuilds its two cameras.
// Shielding is not run here, so an outer camera has its Org edge back until SetShielding is
// called.
int CModeData::SetDefaultStitch(int boundary) {
  ENGINE_LOG(1) << "SetDefaultStitch, iBoundaryNr: " << boundary << "\n";
  CheckBoundary(boundary);
  for (int s = 0; s < m_NrStitchSets; ++s) {
    tBoundaryValues& v = m_pStitchSets[static_cast<std::size_t>(s)][static_cast<std::size_t>(boundary)];
    v.LiveAlignment = 0.0;
    v.LiveStitch = 0.0;
    v.LiveStitchPixels = 0;
    // Set 1 keeps its hidden part, so that its relative value reads as 0: total minus base 0 minus
    // hidden value.
    v.StitchValue = s == 0 ? 0 : v.HiddenStitchValue;
  }
  return DoSetStitchValueAfterProcessing(boundary);
}
