// CModeData: the calibration values of a mode (pixel gain and offset, colour-space
// matrices, linearity from gray-tone matching, patch references, delays and the live
// values the stages feed back during a scan).

#include <algorithm>
#include <cmath>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/mode_data.h"

// ---- Pixel gain and offset -------------------------------------------------------------------

unsigned char* CModeData::GetPixelGain(int cam, int colour, int* n, bool bMSB) {
  // The pointer leads into the camera's own plane, so bytes written through it change the
  // calibration data directly. It stays valid only as long as that vector is not resized.
  tCamData& c = Cam(cam);
  CheckColour(colour, kNrColors);
  *n = c.NrRealPixels;
  return (bMSB ? c.PixelGainMSB : c.PixelGainLSB)[colour].data();
}

// Works like GetPixelGain: it hands out live storage and not a copy, with the count of real pixels
// in n.
unsigned char* CModeData::GetPixelOffset(int cam, int colour, int* n, bool bMSB) {
  tCamData& c = Cam(cam);
  CheckColour(colour, kNrColors);
  *n = c.NrRealPixels;
  return (bMSB ? c.PixelOffsetMSB : c.PixelOffsetLSB)[colour].data();
}

// Copies no values in. It judges the bytes already in the plane, which callers can write through
// the pointers from GetPixelGain and GetPixelOffset, and reports whether they amount to a
// calibration.
void CModeData::SetPlane(std::vector<unsigned char>* planes, int cam, int colour, int* n, unsigned char neutral,
                         const char* label, bool* pbUncalibrated) {
  CheckColour(colour, kNrColors);
  const tCamData& c = Camera(cam);
  std::vector<unsigned char>& plane = planes[colour];
  // The plane holds NrTotalPixels bytes, at least the real ones (SetCameraLayout).
  const int count = std::min<int>(c.NrRealPixels, static_cast<int>(plane.size()));
  *n = c.NrRealPixels;
  // One byte that differs from the neutral value among the first count bytes is enough to make the
  // plane calibrated. A plane with no pixels counts as uncalibrated.
  const bool neutralOnly =
      count < 1 || std::all_of(plane.begin(), plane.begin() + count, [neutral](unsigned char b) { return b == neutral; });
  *pbUncalibrated = neutralOnly;
  if (neutralOnly) std::fill(plane.begin(), plane.begin() + std::max(count, 0), neutral);
  ENGINE_LOG(2) << (neutralOnly ? "Basic Uncalibrated Scanner (" : "Basic Calibrated Scanner (") << label
                << "), iCamNr: " << cam << ", Color: " << colour << "\n";
}

// The neutral gain is 0x10 in the MSB plane and 0 in the LSB plane. Each plane is judged by
// itself, so an LSB plane of zeros reports uncalibrated even if the MSB plane holds real values.
void CModeData::SetPixelGain(int cam, int colour, int* n, bool bMSB, bool* pbUncalibrated) {
  tCamData& c = Cam(cam);
  SetPlane(bMSB ? c.PixelGainMSB : c.PixelGainLSB, cam, colour, n, bMSB ? 0x10 : 0, bMSB ? "Gain MSB" : "Gain LSB",
           pbUncalibrated);
}

// The neutral offset is 0 in both planes, unlike the gain, whose MSB plane rests at 0x10.
void CModeData::SetPixelOffset(int cam, int colour, int* n, bool bMSB, bool* pbUncalibrated) {
  tCamData& c = Cam(cam);
  SetPlane(bMSB ? c.PixelOffsetMSB : c.PixelOffsetLSB, cam, colour, n, 0, bMSB ? "Offset MSB" : "Offset LSB",
           pbUncalibrated);
}

namespace {

// Limits the value to what a byte can hold and drops the fraction, so 141.67 becomes 141.
int ClampGain(double v) {
  if (v >= 255) return 255;
  if (v <= 0) return 0;
  return static_cast<int>(v);
}

}  // namespace

// A shallow parabola with its lowest point in the middle of the line. For n = 100, pixel 50 gives
// 25, and pixel 0 gives 20 * 2500 / 10000 + 25 = 30.
int CModeData::SimulateGainCCD(int n, int i) {
  if (n == 0) return 0;
  const double x = i - 0.5 * n;
  return ClampGain(20.0 * x * x / (static_cast<double>(n) * n) + 25.0);
}

// A parabola that peaks at 255 two thirds along the line. For n = 300, pixel 200 gives 255 and
// pixel 0 gives 255 - 255 * 40000 / 90000 = 141. The square of n is taken in 64 bits because it
// would overflow an int from n = 46341 on.
int CModeData::SimulateGainCIS(int n, int i) {
  if (n == 0) return 0;
  const double x = i - 2.0 * n / 3.0;
  return ClampGain(255.0 - 255.0 * x * x / static_cast<double>(static_cast<long long>(n) * n));
}

// The simulated offset is flat, so neither the line length nor the pixel index matters.
int CModeData::SimulateOffsetCCD(int, int) { return 100; }
int CModeData::SimulateOffsetCIS(int, int) { return 100; }

void CModeData::SetPixelShiftOffset(int v) {
  ENGINE_LOG(1) << "m_OffsetShift = " << v << "\n";
  m_OffsetShift = v;
}

// ---- Colour-space conversion ------------------------------------------------------------------

void CModeData::SetDefaultCSC(int cam) {
  tCamData& c = Cam(cam);
  // The coefficients are fixed point with 256 standing for 1.0, so this diagonal passes the
  // colours through unchanged.
  for (auto& matrix : c.CSC) {
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) matrix[r][k] = r == k ? 256 : 0;
    }
  }
  m_bUnityMatrix[0] = m_bUnityMatrix[1] = true;
}

void CModeData::SetCSC(eColorSpace space, int cam, const short m[3][3]) {
  // The space is used as an index into both CSC and m_bUnityMatrix, so it has to be checked before
  // either is touched.
  if (space != eNTSC && space != esRGB) RAISE_ENGINE_ERROR("invalid color space");
  tCamData& c = Cam(cam);
  bool unity = true;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      c.CSC[space][r][k] = m[r][k];
      // A single coefficient off the identity clears the flag; the comparison is exact, so 255 on
      // the diagonal is already not unity.
      if (m[r][k] != (r == k ? 256 : 0)) unity = false;
    }
  }
  m_bUnityMatrix[space] = unity;
  // Restricted to camera 0 so that setting all cameras in a loop logs the matrix once from here
  // and not once per camera.
  if (g_iLogLevel >= 2 && cam == 0) {
    CLog::GetLog() << "SetCSC, colorSpace: " << static_cast<int>(space) << ", iCamNr: " << 0 << "\n";
    LogCSC(m);
  }
}

// Gives every camera the same matrix, so the unity flag, which is kept per colour space and
// rewritten on each pass, holds for all of them.
void CModeData::SetCSC(eColorSpace space, const short m[3][3]) {
  if (space != eNTSC && space != esRGB) RAISE_ENGINE_ERROR("invalid color space");
  for (int c = 0; c < m_NrCam; ++c) SetCSC(space, c, m);
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "SetCSC, colorSpace: " << (space != eNTSC ? "sRGB" : "NTSC") << "\n";
    LogCSC(m);
  }
}

void CModeData::GetCSC(eColorSpace space, int cam, short m[3][3]) const {
  if (space != eNTSC && space != esRGB) RAISE_ENGINE_ERROR("invalid color space");
  const tCamData& c = Camera(cam);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) m[r][k] = c.CSC[space][r][k];
  }
}

bool CModeData::HasUnityMatrix(eColorSpace space) const {
  // Without a colour space there is no matrix to apply, which counts as unity. This must come
  // before the check below, which would refuse the value.
  if (space == eNoColorSpace) return true;
  if (space != eNTSC && space != esRGB) RAISE_ENGINE_ERROR("invalid color space");
  return m_bUnityMatrix[space];
}

// ---- Linearity and gray-tone matching ------------------------------------------------------------

void CModeData::SetLinearity(int cam, int colour, const tLinearityPoints* p) {
  tCamData& c = Cam(cam);
  CheckColour(colour, kNrColors);
  // The points are copied, so the caller's structure can be reused or go out of scope afterwards.
  c.Linearity[colour] = *p;
  // Each value is logged raw and divided by 256, so 0xFF00 also shows as 255.
  if (g_iLogLevel > 1) {
    CLog::GetLog() << "SetLinearity, iCamNr: " << cam << ", Color: " << colour << "\n";
    const std::pair<const char*, tLinearityPoint> points[] = {
        {"].BP.In / Out = ", p->BP}, {"].GP1.In / Out = ", p->GP1}, {"].GP2.In / Out = ", p->GP2},
        {"].GP3.In / Out = ", p->GP3}, {"].WP.In / Out = ", p->WP}};
    for (const auto& [label, point] : points) {
      CLog::GetLog() << "  m_pCamData[" << cam << "].Linearity[" << colour << label << point.In << " ("
                     << point.In / 256.0 << "), " << point.Out << " (" << point.Out / 256.0 << ")" << "\n";
    }
  }
}

void CModeData::GetLinearity(int cam, int colour, tLinearityPoints* p) const {
  const tCamData& c = Camera(cam);
  CheckColour(colour, kNrColors);
  *p = c.Linearity[colour];
}

// Every point maps to itself, from 0 up to 0xFF00 (255 * 256), with the three gray points placed
// on black. This overwrites computed linearity points but leaves the gray-tone match values alone,
// so CalculateLinearityRAM can rebuild from them later.
void CModeData::CalculateNeutralLinearityRAM() {
  const tLinearityPoints neutral = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0xFF00, 0xFF00}};
  for (int c = 0; c < m_NrCam; ++c) {
    for (int colour = 0; colour < kNrColors; ++colour) SetLinearity(c, colour, &neutral);
  }
}

// Makes every camera's gray levels agree with its neighbours', anchored at the middle
// camera: each camera's match values for its inner overlap are mapped onto its
// neighbour's, the differences summed outward from the middle.
void CModeData::CalculateLinearityRAM() {
  // With no cameras the integer division below would still give 0 as the middle, and the walk
  // would read a camera that does not exist.
  if (m_NrCam < 1) return;
  auto gtm = [this](int cam, int p, int colour, eSide side) {
    return m_pCamData[static_cast<std::size_t>(cam)].GrayToneMatchValues[p][colour][side];
  };
  // Rounds down to the left of two middle cameras: 5 cameras give index 2, 4 cameras give index 1.
  const int m = (m_NrCam - 1) / 2;
  // The points of the walk; a point a camera has no match value for keeps the last one.
  tLinearityPoint gp[kNrGrayToneMatchPoints] = {};
  // Writes the current contents of gp as the camera's gray points, so gp has to be filled before
  // each call. Black and white map to themselves and are not shifted by the matching.
  auto store = [&](int cam, int colour) {
    tLinearityPoints p;
    p.BP = {m_BlackRef[colour], m_BlackRef[colour]};
    p.WP = {m_WhiteRef[colour], m_WhiteRef[colour]};
    p.GP1 = gp[0];
    p.GP2 = gp[1];
    p.GP3 = gp[2];
    SetLinearity(cam, colour, &p);
  };
  for (int colour = 0; colour < kNrColors; ++colour) {
    for (int p = 0; p < kNrGrayToneMatchPoints; ++p) {
      // The mean of both sides, with the added 1 rounding a half up: 1000 and 1003 give 1002. In
      // and Out are equal, so the middle camera is left as it is and serves as the reference.
      const int v = (gtm(m, p, colour, eLeft) + gtm(m, p, colour, eRight) + 1) / 2;
      gp[p] = {v, v};
    }
    store(m, colour);
  }
  // Walks left from the middle. Here a camera's right side overlaps the left side of the neighbour
  // handled just before it, so the cameras must be visited in descending order.
  for (int colour = 0; colour < kNrColors; ++colour) {
    int sum[kNrGrayToneMatchPoints] = {};
    for (int c = m - 1; c >= 0; --c) {
      const int count = m_pCamData[static_cast<std::size_t>(c)].NrGrayToneMatchValues;
      for (int p = 0; p < std::min(count, kNrGrayToneMatchPoints); ++p) {
        // The neighbour's reading is first corrected by the neighbour's own shift, which sum still
        // holds at this point; updating sum earlier would apply the wrong one. Example: the middle
        // reads 1000 where this camera reads 1040, so 1040 maps to 1000 and sum becomes 40. If
        // this camera's left side reads 1100 where the next one reads 1090, then 1090 maps to 1100
        // - 40 = 1060 and sum becomes 30.
        gp[p] = {gtm(c, p, colour, eRight), gtm(c + 1, p, colour, eLeft) - sum[p]};
        sum[p] += gtm(c, p, colour, eRight) - gtm(c + 1, p, colour, eLeft);
      }
      store(c, colour);
    }
  }
  // The mirror image of the walk above: going right, a camera's left side is matched to its
  // neighbour's right side. The sums start again at 0 because the middle camera is the anchor for
  // both directions.
  for (int colour = 0; colour < kNrColors; ++colour) {
    int sum[kNrGrayToneMatchPoints] = {};
    for (int c = m + 1; c < m_NrCam; ++c) {
      const int count = m_pCamData[static_cast<std::size_t>(c)].NrGrayToneMatchValues;
      for (int p = 0; p < std::min(count, kNrGrayToneMatchPoints); ++p) {
        gp[p] = {gtm(c, p, colour, eLeft), gtm(c - 1, p, colour, eRight) - sum[p]};
        sum[p] += gtm(c, p, colour, eLeft) - gtm(c - 1, p, colour, eRight);
      }
      store(c, colour);
    }
  }
}

// Takes effect at once, because the linearity points of all cameras are recomputed for the new
// mode.
void CModeData::SetGrayToneMatchMode(bool b) {
  m_bGrayToneMatchMode = b;
  ReSetGrayToneMatchMode();
}

// Rebuilds the points from the current match values and references. SetGrayToneMatchValue and
// SetBlackWhiteRefValues merely store their input, so this has to run after them before the change
// shows in the linearity.
void CModeData::ReSetGrayToneMatchMode() {
  if (m_bGrayToneMatchMode) {
    CalculateLinearityRAM();
  } else {
    CalculateNeutralLinearityRAM();
  }
}

void CModeData::SetNrGrayToneMatchValues(int cam, int n) {
  tCamData& c = Cam(cam);
  // No partial set is accepted, so a successful call leaves the camera with all three points
  // taking part in CalculateLinearityRAM.
  if (n != kNrGrayToneMatchPoints) RAISE_ENGINE_ERROR("Number of gray tone match points must be 3");
  c.NrGrayToneMatchValues = n;
}

void CModeData::GetNrGrayToneMatchValues(int cam, int* n) const {
  *n = Camera(cam).NrGrayToneMatchValues;
  ENGINE_LOG(1) << "GetNrGrayToneMatchValues, iCamNr: " << cam << ", *piNrGrayToneMatchValues: " << *n << "\n";
}

void CModeData::SetGrayToneMatchValue(int point, int cam, int colour, eSide side, int value) {
  tCamData& c = Cam(cam);
  // All three indices and the value are checked before the write, so a refused call leaves the
  // table unchanged.
  CheckColour(colour, kNrColors);
  CheckSide(side);
  if (point < 0 || point >= kNrGrayToneMatchPoints) RAISE_ENGINE_ERROR("invalid gray tone match point");
  CheckRange(value, 0, kMaxIntensity, "Invalid gray tone match value");
  c.GrayToneMatchValues[point][colour][side] = value;
}

void CModeData::GetGrayToneMatchValue(int point, int cam, int colour, eSide side, int* value) const {
  const tCamData& c = Camera(cam);
  CheckColour(colour, kNrColors);
  CheckSide(side);
  if (point < 0 || point >= kNrGrayToneMatchPoints) RAISE_ENGINE_ERROR("invalid gray tone match point");
  *value = c.GrayToneMatchValues[point][colour][side];
}

// ---- References and patches ---------------------------------------------------------------------

void CModeData::SetBlackWhiteRefValues(const int* black, const int* white) {
  ENGINE_LOG(2) << "SetBlackWhiteRefValues:" << "\n";
  for (int i = 0; i < kNrColors; ++i) {
    m_BlackRef[i] = black[i];
    m_WhiteRef[i] = white[i];
    // The bracketed figures are integer divisions and show just the whole part: 5000 is logged as
    // 19.
    ENGINE_LOG(2) << "m_BlackRef[" << i << "] = " << black[i] << " (" << black[i] / 256 << "), m_WhiteRef[" << i
                  << "] = " << white[i] << " (" << white[i] / 256 << ")" << "\n";
  }
}

void CModeData::GetBlackWhiteRefValues(int* black, int* white) const {
  for (int i = 0; i < kNrColors; ++i) {
    black[i] = m_BlackRef[i];
    white[i] = m_WhiteRef[i];
  }
}

void CModeData::SetDummyPatchRef(int cam, eAreaType area, int colour, int value) {
  tCamData& c = Cam(cam);
  CheckArea(area);
  CheckColour(colour, kNrColors);
  // The value is stored without a range check. Zero and negative values are kept too, and
  // IsPatchCalibrated reads them as not calibrated.
  c.DummyPatchRef[area][colour] = value;
  if (g_iLogLevel > 1) {
    CLog& log = CLog::GetLog() << "SetPatchRefValue: iCamNr: " << cam << ", Area: " << ConvertToAreaString(area)
                               << ", c: " << colour << ", val: " << value;
    // The factor is 1/256, so 5120 is shown as 20. Negative values are logged in raw form alone.
    if (value >= 0) log << " (" << value * 0.00390625 << ")";
    log << "\n";
    if (value == 0) CLog::GetLog() << "--Invalid calibration value received: " << 0 << "\n";
  }
}

int CModeData::GetDummyPatchRef(int cam, eAreaType area, int colour) const {
  const tCamData& c = Camera(cam);
  CheckArea(area);
  CheckColour(colour, kNrColors);
  return c.DummyPatchRef[area][colour];
}

// The mode decides which colour entries must be present: 0 to 2 for colour, 3 for gray, all four
// when both are supported. The area then decides which cameras are asked.
bool CModeData::IsPatchCalibrated(eAreaType area) {
  int first = 0, last = 0;
  switch (m_ModeSupport) {
    case eGrayAndColor:
      first = 0, last = 3;
      break;
    case eColorOnly:
      first = 0, last = 2;
      break;
    case eGrayOnly:
      first = last = 3;
      break;
    default:
      RAISE_ENGINE_ERROR("Unhandled m_ModeSupport value");
  }
  // One entry of zero or below in the needed colours is enough to make the camera's patch
  // uncalibrated.
  auto calibrated = [&](const tCamData& c) {
    for (int colour = first; colour <= last; ++colour) {
      if (c.DummyPatchRef[area][colour] <= 0) return false;
    }
    return true;
  };
  bool result = true;
  switch (area) {
    // This area needs no reference values and always passes.
    case eIM:
      break;
    case eDB_R:
    case eDW_R:
    case eDW_L:
    case eCCD_BL:
      // These patches exist per camera, so one uncalibrated camera fails the whole area. An empty
      // camera list passes, as it does for the plates below.
      result = std::all_of(m_pCamData.begin(), m_pCamData.end(), calibrated);
      break;
    // The left plate is seen by the first camera and the right plate by the last, matching where
    // SetKPlateIntensities stores them. With a single camera both are the same one, and the area
    // index keeps the two apart.
    case eKP_L:
      result = m_pCamData.empty() || calibrated(m_pCamData.front());
      break;
    case eKP_R:
      result = m_pCamData.empty() || calibrated(m_pCamData.back());
      break;
    default:
      RAISE_ENGINE_ERROR("Unhandled Patch item");
  }
  // The result is also remembered per area, so a call changes the object, and the stored flag is
  // as recent as the last call for that area.
  m_bPatchCalibrated[area] = result;
  return result;
}

// The flags array is indexed by area. Apart from eIM, only the areas that belong to the current
// m_LGOType are written; the caller's other entries keep their values.
bool CModeData::BasicPatchesCalibrated(bool* flags) {
  flags[eIM] = true;
  if (m_LGOType == eLGO_DummyPatches || m_LGOType == eLGO_PatchPreLines) {
    for (eAreaType a : {eDB_R, eDW_R, eDW_L}) flags[a] = IsPatchCalibrated(a);
    // eDW_L is evaluated and reported in the flags but does not decide the result.
    return flags[eDB_R] && flags[eDW_R];
  }
  if (m_LGOType == eLGO_KPlates) {
    // All three areas are evaluated before the result is formed, so each flag is filled in even
    // when an earlier one has failed.
    for (eAreaType a : {eKP_L, eKP_R, eCCD_BL}) flags[a] = IsPatchCalibrated(a);
    return flags[eKP_L] && flags[eKP_R] && flags[eCCD_BL];
  }
  // For the remaining types there is no set of basic patches to test, and eIM is the one flag
  // written.
  return false;
}

void CModeData::GetListOfAreas(int cam, eAreaType* list) {
  const tCamData& c = Camera(cam);
  // The list is reset first because the loop fills it from the front and may stop short of the
  // end.
  InitListOfAreas(list);
  int n = 0;
  for (int a : c.AreaList) {
    // An entry of -1 is an empty slot. Empty and uncalibrated areas are skipped without leaving
    // gaps, so the output index can lag behind the position in AreaList.
    if (a != -1 && IsPatchCalibrated(static_cast<eAreaType>(a))) list[n++] = static_cast<eAreaType>(a);
  }
}

void CModeData::SetPatchBlackAreaDistance(int cam, eAreaType area, int value) {
  CheckCamera(cam, "CModeData::SetPatchBlackAreaDistance: invalid camera number");
  CheckArea(area);
  m_pCamData[static_cast<std::size_t>(cam)].PatchBlackAreaDistance[area] = value;
  ENGINE_LOG(1) << "SetPatchBlackAreaDistance: iCamNr: " << cam << ", Area: " << ConvertToAreaString(area)
                << ", val: " << value << "\n";
}

int CModeData::GetPatchBlackAreaDistance(int cam, eAreaType area) const {
  CheckCamera(cam, "CModeData::GetPatchBlackAreaDistance: invalid camera number");
  CheckArea(area);
  return m_pCamData[static_cast<std::size_t>(cam)].PatchBlackAreaDistance[area];
}

namespace {

// Any side other than eLeft yields the right plate, so callers check the side first.
eAreaType KPlateArea(eSide side) { return side == eLeft ? eKP_L : eKP_R; }

}  // namespace

void CModeData::SetKPlateIntensities(eSide side, tIntensities intensities) {
  CheckSide(side);
  const eAreaType area = KPlateArea(side);
  // The plate values share the DummyPatchRef table with the other patches, which is how
  // IsPatchCalibrated finds them.
  tCamData& c = Cam(side == eLeft ? 0 : LastCamera());
  for (int colour = 0; colour < kNrColors; ++colour) {
    c.DummyPatchRef[area][colour] = intensities.Intensity[colour];
    ENGINE_LOG(2) << "KPlate intensity (" << ConvertToAreaString(area) << ", " << colour
                  << "): " << intensities.Intensity[colour] << "\n";
  }
}

void CModeData::GetKPlateIntensities(eSide side, tIntensities* intensities) const {
  CheckSide(side);
  const tCamData& c = Camera(side == eLeft ? 0 : LastCamera());
  for (int colour = 0; colour < kNrColors; ++colour) {
    intensities->Intensity[colour] = c.DummyPatchRef[KPlateArea(side)][colour];
  }
}

int CModeData::SetPatchPosition(int cam, eAreaType area, int start, int length, const char* label) {
  ENGINE_LOG(2) << label << cam << ", AreaType : " << ConvertToAreaString(area) << ", StrtPhys (org) : " << start
                << ", LenPhys (org) : " << length << "\n";
  tCamData& c = Cam(cam);
  // A start or length of -1 means there is no area to place. This must be caught before the range
  // checks, which start at 0, and it leaves any earlier position as it was.
  if (start == -1 || length == -1) {
    ENGINE_LOG(0) << "Area not added, because start/length equal -1" << "\n";
    return 0;
  }
  CheckRange(start, 0, kMaxCameraPixels, "Invalid area layout");
  CheckRange(length, 0, kMaxCameraPixels, "Invalid area layout");
  // The end is inclusive: start 100 with length 50 ends at 149. An area already in the list is not
  // added again.
  if (!IsAreaInList(cam, area)) AddAreaToList(cam, area, start, start + length - 1);
  // Written for new and listed areas alike, so a repeated call replaces the position. These are
  // the values GetKPlatePosition and GetCCDBlackPosition return.
  c.IdxOrgStartPhysical[area] = start;
  c.OrgPhysicalAreaLength[area] = length;
  return UpdateStartEndValues(cam, area);
}

int CModeData::SetKPlatePosition(eSide side, int start, int length) {
  CheckSide(side);
  return SetPatchPosition(side == eLeft ? 0 : LastCamera(), KPlateArea(side), start, length,
                          "SetKPlatePosition, iCamNr: ");
}

void CModeData::GetKPlatePosition(eSide side, int* start, int* length) const {
  CheckSide(side);
  const tCamData& c = Camera(side == eLeft ? 0 : LastCamera());
  *start = c.IdxOrgStartPhysical[KPlateArea(side)];
  *length = c.OrgPhysicalAreaLength[KPlateArea(side)];
}

void CModeData::SetCCDBlackLevels(int cam, tIntensities levels) {
  tCamData& c = Cam(cam);
  for (int colour = 0; colour < kNrColors; ++colour) {
    // For the K-plate type these levels are needed from every camera: one missing level makes
    // BasicPatchesCalibrated return false.
    c.DummyPatchRef[eCCD_BL][colour] = levels.Intensity[colour];
    ENGINE_LOG(2) << "SetCCDBlackLevels, iCamNr: " << cam << ", " << colour << ": " << levels.Intensity[colour]
                  << "\n";
  }
}

void CModeData::GetCCDBlackLevels(int cam, tIntensities* levels) const {
  const tCamData& c = Camera(cam);
  for (int colour = 0; colour < kNrColors; ++colour) levels->Intensity[colour] = c.DummyPatchRef[eCCD_BL][colour];
}

int CModeData::SetCCDBlackPosition(int cam, int start, int length) {
  return SetPatchPosition(cam, eCCD_BL, start, length, "SetCCDBlackPosition, iCamNr: ");
}

void CModeData::GetCCDBlackPosition(int cam, int* start, int* length) const {
  const tCamData& c = Camera(cam);
  *start = c.IdxOrgStartPhysical[eCCD_BL];
  *length = c.OrgPhysicalAreaLength[eCCD_BL];
}

void CModeData::SetCenterOffsetCalibration(int v) {
  // Logged before the check, so a refused value can still be found in the log.
  ENGINE_LOG(1) << "CenterOffsetCalibration_1200: " << v << "\n";
  CheckRange(v, -kMaxOffset_1200, kMaxOffset_1200, "Invalid offset");
  m_CenterOffsetCalibration_1200 = v;
}

// ---- Delays ----------------------------------------------------------------------------------

void CModeData::SetCameraCoarseDelay(int cam, int value) {
  ENGINE_LOG(1) << "SetCameraCoarseDelay, iCamNr: " << cam << ", CameraCoarseDelay: " << value << "\n";
  tCamData& c = Cam(cam);
  CheckRange(value, -kMaxDelayLines, kMaxDelayLines, "Invalid delay");
  c.CameraCoarseDelay = value;
}

void CModeData::SetCameraFineDelay(int cam, int value) {
  ENGINE_LOG(1) << "SetCameraFineDelay, iCamNr: " << cam << ", delay: " << value << "\n";
  tCamData& c = Cam(cam);
  CheckRange(value, -kMaxDelayLines, kMaxDelayLines, "Invalid delay");
  c.CameraFineDelay = value;
}

// Returns the two parts as they were set, without live alignment and without the shift to the
// smallest delay that GetResultingCamDelay applies.
void CModeData::GetCamDelay(int cam, int* coarse, int* fine) const {
  const tCamData& c = Camera(cam);
  *coarse = c.CameraCoarseDelay;
  *fine = c.CameraFineDelay;
}

// Boundary b lies between cameras b and b + 1, so a camera's value is the sum of the boundaries to
// its left. Alignments of 4.0 and -3.5 give 0, 4.0 and 0.5 for three cameras. The order must be
// ascending because each step builds on the previous camera.
void CModeData::ComputeCumulatedLiveAlignment() {
  for (std::size_t c = 0; c < m_pCamData.size(); ++c) {
    m_pCamData[c].CumulatedLiveAlignment =
        c == 0 ? 0.0
               : m_pCamData[c - 1].CumulatedLiveAlignment +
                     (m_bIgnoreLiveValues ? 0.0 : Used(static_cast<int>(c) - 1).LiveAlignment);
  }
}

int CModeData::GetResultingCamDelay(int cam, double* delay) {
  CheckCamera(cam);
  // Recomputed on each call, so new feedback or a change of m_bIgnoreLiveValues is taken into
  // account.
  ComputeCumulatedLiveAlignment();
  auto total = [this](const tCamData& c) {
    return static_cast<double>(c.CameraCoarseDelay) + c.CameraFineDelay +
           (m_bIgnoreLiveValues ? 0.0 : c.CumulatedLiveAlignment);
  };
  double smallest = 100000.0;
  // Delays are given relative to the camera with the smallest total, so the result is never
  // negative. Totals of 12, 8 and 15 become 4, 0 and 7.
  for (const tCamData& c : m_pCamData) smallest = std::min(smallest, total(c));
  *delay = total(m_pCamData[static_cast<std::size_t>(cam)]) - smallest;
  return 0;
}

// Since the smallest delay is shifted to 0, the maximum is the spread between the cameras: totals
// of 8, 12 and 15.5 give 7.5, rounded to 8. Without cameras it is 0.
int CModeData::GetMaxCamDelayForCurrentMode() {
  int max = 0;
  for (int c = 0; c < m_NrCam; ++c) {
    double d = 0;
    GetResultingCamDelay(c, &d);
    max = std::max(max, RoundDouble(d));  // d >= 0: half up, saturated
  }
  return max;
}

// Looks at the set values alone and ignores live alignment. The parts are tested separately, so a
// coarse 5 with a fine -5 still counts as a delay.
bool CModeData::HasCameraDelay() const {
  return std::any_of(m_pCamData.begin(), m_pCamData.end(),
                     [](const tCamData& c) { return c.CameraCoarseDelay != 0 || c.CameraFineDelay != 0; });
}

void CModeData::SetLineDelay(int cam, int colour, int value) {
  tCamData& c = Cam(cam);
  // Line delays have their own number of colours, so the limit here differs from the kNrColors
  // used for the other tables.
  CheckColour(colour, kNrLineDelayColors);
  ENGINE_LOG(1) << "Setting LineDelay (iCamNr: " << cam << ", Color: " << colour << ") = " << value << "\n";
  CheckRange(value, -kMaxDelayLines, kMaxDelayLines, "Invalid delay");
  c.LineDelay[colour] = value;
}

// The largest line delay of the mode: it adds lines to a colour scan, so it is never negative.
void CModeData::SetMaxLineDelay(int v) {
  CheckRange(v, 0, kMaxDelayLines, "Invalid delay");
  m_MaxLineDelay = v;
}

void CModeData::GetLineDelay(int cam, int colour, int* value) const {
  const tCamData& c = Camera(cam);
  CheckColour(colour, kNrLineDelayColors);
  *value = c.LineDelay[colour];
}

// ---- Live values ----------------------------------------------------------------------------------

void CModeData::SetBoundaryLiveAlignment(int boundary, double delay) {
  ENGINE_LOG(2) << "SetBoundaryLiveAlignment, iBoundary: " << boundary << ", LiveAlignmentDelay: " << delay << "\n";
  CheckBoundary(boundary);
  tBoundaryValues& v = Used(boundary);
  // The delay is a correction on top of what is stored, and the limit applies to the sum: 5.0
  // followed by -1.0 leaves 4.0, while a further -2.0 brings it to 2.0 and so to 0.
  v.LiveAlignment += delay;
  // Feedback below 3 pixels in all is noise of the measurement.
  if (std::fabs(v.LiveAlignment) < 3.0) {
    ENGINE_LOG(2) << "-- Ignoring cumulated live align value: " << v.LiveAlignment << " --> 0" << "\n";
    v.LiveAlignment = 0.0;
  } else {
    ENGINE_LOG(2) << "-- Cumulated live align value: " << v.LiveAlignment << "\n";
  }
}

double CModeData::GetBoundaryLiveAlignment(int boundary) const {
  CheckBoundary(boundary);
  // Ignoring hides the value from readers but does not erase it.
  return m_bIgnoreLiveValues ? 0.0 : Used(boundary).LiveAlignment;
}

void CModeData::ResetLiveAlignment() {
  ENGINE_LOG(2) << "ResetLiveAlignment" << "\n";
  // There is one boundary fewer than there are cameras, so with one camera or none nothing is
  // touched.
  for (int b = 0; b < m_NrCam - 1; ++b) Used(b).LiveAlignment = 0.0;
}

void CModeData::SetBoundaryLiveStitch(int boundary, double value) {
  ENGINE_LOG(2) << "SetCameraLiveStitch, iCamNr: " << boundary << ", LiveStitch: " << value << "\n";
  CheckBoundary(boundary);
  tBoundaryValues& v = Used(boundary);
  // Unlike the alignment, a new stitch value replaces the old one, so the limit applies to each
  // value alone; exactly 3.0 or -3.0 is accepted. Both the exact and the rounded form are stored
  // and must change together, since the two getters read different ones.
  if (std::fabs(value) >= 3.0) {
    v.LiveStitch = value;
    v.LiveStitchPixels = RoundDouble(value);
  } else {
    ENGINE_LOG(2) << "-- Ignoring live stitch value: " << value << " --> 0" << "\n";
    v.LiveStitch = 0.0;
    v.LiveStitchPixels = 0;
  }
}

int CModeData::GetBoundaryLiveStitch(int boundary) const {
  CheckBoundary(boundary);
  return m_bIgnoreLiveValues ? 0 : Used(boundary).LiveStitchPixels;
}

int CModeData::GetBoundaryLiveStitch(int boundary, int dpi) const {
  CheckBoundary(boundary);
  // The resolution is the divisor below, so an unset or invalid one yields no stitch correction.
  if (m_bIgnoreLiveValues || m_OpticalResolution <= 0) return 0;
  // Scales the exact value and rounds once at the end. A stitch of 3.4 at an optical resolution of
  // 600 gives 6.8, so 7, at 1200 dpi; starting from the rounded 3 would give 6.
  return RoundDouble(dpi * Used(boundary).LiveStitch / m_OpticalResolution);
}

void CModeData::ResetLiveStitch() {
  ENGINE_LOG(2) << "ResetLiveStitch" << "\n";
  for (int b = 0; b < m_NrCam - 1; ++b) {
    Used(b).LiveStitch = 0.0;
    Used(b).LiveStitchPixels = 0;
  }
}

void CModeData::SetIgnoreLiveValues(bool b) {
  ENGINE_LOG(2) << "m_bIgnoreLiveValues: " << b << "\n";
  // Feedback is still stored while the flag is set, and it becomes visible again once the flag is
  // cleared.
  m_bIgnoreLiveValues = b;
}

// ---- Other scalars -----------------------------------------------------------------------------

void CModeData::SetSlopeLimit(int v) {
  ENGINE_LOG(1) << "Gamma slope limit: " << v << "\n";
  m_SlopeLimit = v;
}

void CModeData::SetCenterOffset(int v) {
  ENGINE_LOG(2) << "m_CenterOffset_1200 : " << v << "\n";
  CheckRange(v, -kMaxOffset_1200, kMaxOffset_1200, "Invalid offset");
  m_CenterOffset_1200 = v;
}

void CModeData::SetSideOffset(eSide side, int v) {
  // The side is the array index below, so it is checked before anything is stored.
  CheckSide(side);
  CheckRange(v, -kMaxOffset_1200, kMaxOffset_1200, "Invalid offset");
  ENGINE_LOG(2) << "m_OffsetAddition_1200 : " << static_cast<int>(side) << ", " << v << "\n";
  m_OffsetAddition_1200[side] = v;
}

int CModeData::GetSideOffset(eSide side) const {
  CheckSide(side);
  // Reads the effective offset and not the m_OffsetAddition_1200 that SetSideOffset writes, so
  // calling that setter does not by itself change what is returned here.
  return m_EffectiveOffsetAddition_1200[side];
}
