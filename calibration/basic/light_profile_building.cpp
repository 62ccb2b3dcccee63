// The reference profiles from the area sums: per colour and for gray an offset profile
// (the output at zero reflectance, from the black and white sums and the sheet's known
// levels), a white profile (8-bit level or 16-bit gain) and, in 8-bit operation, a
// background profile, each written into the scanner and checked for saturation.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"

namespace {

// A profile fails with more than 20 saturated pixels; exactly 20 still pass. Only pixels that
// usable accepts are counted.
constexpr int kSaturatedPixelLimit = 20;
const char* const kChannelNames[3] = {"Red", "Green", "Blue"};

// The value cut to lo .. hi before it becomes an integer; NaN gives lo.
int ClampToInt(double v, int lo, int hi) {
  // The negated test catches NaN, for which the comparison is false. The cut comes before the cast
  // because converting an out-of-range double to int is undefined.
  if (!(v >= lo)) return lo;
  if (!(v <= hi)) return hi;
  return static_cast<int>(v);
}

// Half away from zero, cut to lo .. hi.
int RoundClamp(double v, int lo, int hi) { return ClampToInt(std::round(v), lo, hi); }

}  // namespace

// Order matters: the offset profiles are computed first because the white and background profiles
// subtract the offsets they leave behind. The area sums must be finished before the call. The
// first failing write ends the method, and the profiles before it have already been sent.
int CPCAidedBasicCalibration::SaveBuffersAsLightProfiles() {
  CScanner& s = *m_ptrScanner;
  ShowTheText(m_sTextStoreProfiles);
  const bool software = PageFlag(0xC1, 124, 0);
  // The flag is a member and stays set after the call. Saturated pixels are still cut and logged,
  // but they no longer make the method fail.
  if (!software) m_bSaturationCheckDisabled = true;
  const bool colourScanner = s.IsColorScanner();
  const bool cis = s.IsCISScanner();
  const bool vy = s.IsVyScanner();
  const int L = m_iAreaBufferLength;
  const int T = m_iTotalPixels;

  // In this mode no background profile is computed, so the counts are only markers and divide
  // nothing here.
  if (m_bBlackReferenceProfile) m_iCountLine_Background_RGB = m_iCountLine_Background_GRAY = 1;
  // A measurement without its white or black lines must not leave the scanner half
  // written: it fails before any profile is sent.
  bool complete;
  if (colourScanner) {
    complete = m_iCountLine_White_RGB != 0 && m_iCountLine_Black_RGB != 0 &&
               (m_ptrScanner->m_InquiryPages.GetUInt8(0xC1, 8, 0) == 2 ||
                (m_iCountLine_White_GRAY != 0 && m_iCountLine_Black_GRAY != 0));
  } else {
    complete = m_iCountLine_White_GRAY != 0 && m_iCountLine_Black_GRAY != 0;
  }
  if (!complete) {
    if (colourScanner)
      std::snprintf(m_szMessage, sizeof m_szMessage,
                    "m_iCountLine_White_RGB = %d\nm_iCountLine_Black_RGB = %d\nm_iCountLine_White_GRAY = %d\nm_iCountLine_Black_GRAY = %d\n\nLPF Length = %d\n",
                    m_iCountLine_White_RGB, m_iCountLine_Black_RGB, m_iCountLine_White_GRAY, m_iCountLine_Black_GRAY, L);
    else
      std::snprintf(m_szMessage, sizeof m_szMessage,
                    "m_iCountLine_White_GRAY = %d\nm_iCountLine_Black_GRAY = %d\n\nLPF Length = %d\n",
                    m_iCountLine_White_GRAY, m_iCountLine_Black_GRAY, L);
    Log_Msg(m_szMessage, true);
    CalibrationFailed();
    return MapOrmTestErrorIDToOrmResult(306);
  }

  s.StopScanning();
  WaitMs(5000);
  s.LoadPaper();
  WaitMs(1000);
  s.PaperReady(90, false);

  // Every buffer the loops read or write must hold the pixels they run over.
  const auto holds = [](const auto& block, std::int64_t n) { return block && block.size() >= static_cast<std::size_t>(n); };
  const bool rgb = m_iCountLine_White_RGB != 0 || m_iCountLine_Black_RGB != 0 || m_iCountLine_Background_RGB != 0;
  const bool gray = m_iCountLine_White_GRAY != 0 || m_iCountLine_Black_GRAY != 0 || m_iCountLine_Background_GRAY != 0;
  // T <= L lets the loops over T index buffers sized by L; T = 0 passes and the loops then do
  // nothing. 3LL makes the colour size a 64-bit product, so a large L cannot overflow it.
  if (T < 0 || L < 1 || T > L || !holds(m_pucProfileBuffer, L) || !holds(m_pucProfileLowBuffer, L) ||
      (rgb && (!holds(WhiteAreaBuffer_RGB, 3LL * L) || !holds(BlackAreaBuffer_RGB, 3LL * L))) ||
      (gray && (!holds(WhiteAreaBuffer_GRAY, L) || !holds(BlackAreaBuffer_GRAY, L))) ||
      (m_iCountLine_Background_RGB != 0 && !m_bBlackReferenceProfile && !holds(BackGroundBuffer_RGB, 3LL * L)) ||
      (m_iCountLine_Background_GRAY != 0 && !m_bBlackReferenceProfile && !holds(BackGround_GRAY, L))) {
    Log_Msg("SaveBuffersAsLightProfiles: buffers do not hold the profile", true);
    return kWrongBufferState;
  }

  COrmBlock<double> work;
  work.Allocate(static_cast<std::size_t>(L) + 100, 0);
  if (!work) {
    Log_Msg("SaveBuffersAsLightProfiles failed", true);
    return -10;
  }
  Log_Msg("SaveBuffersAsLightProfiles succeeded", true);

  int first[kCameras] = {}, last[kCameras] = {};
  const int cameras = std::clamp(s.GetCameraCount(), 0, kCameras);
  if (software) {
    if (cis) {
      s.CIS_ReadStartStop(first, last, cameras);
    } else if (s.IsHarloOrNewer()) {
      int a[kCameras] = {}, b[kCameras] = {};
      s.GetCCDBlackPosition(a, b);
      // The bounds lie 6 pixels inward and usable excludes the bounds themselves: a camera of 5000
      // pixels gets last = 4994, so 4993 is its last counted pixel.
      for (int i = 0; i < kCameras; ++i) first[i] = b[i] + 6, last[i] = m_iCameraPixels[i] - 6;
      int start = 0, stop = 0;
      s.GetKPlatePosition(eOrmSideLeft, start, stop);
      // The outer ends of the first and the last camera come from the K plate positions and
      // replace the values set in the loop.
      first[0] = stop + 6;
      s.GetKPlatePosition(eOrmSideRight, start, stop);
      if (cameras > 0) last[cameras - 1] = start - 6;
    } else {
      s.GetCCDStartStopPosition_ByDesign(first, last);
    }
  }
  // Decides only whether a saturated pixel counts toward the limit; its value is cut either way.
  // When software is false the bounds are not filled in and each pixel passes.
  const auto usable = [&](int pixel) {
    if (!software) return true;
    int camera = 0;
    const int index = GetCameraIndex(pixel, camera);
    if (camera < 0 || camera >= kCameras) return false;
    return first[camera] < index && index < last[camera];
  };

  // Later settings win: 4.0 by default, 8.0 or 2.0 for a Vy scanner, and 4.0 again whenever
  // software is set, for a Vy scanner too.
  std::fill(std::begin(m_dOffsetFactor), std::end(m_dOffsetFactor), 4.0);
  if (vy) {
    std::fill(std::begin(m_dOffsetFactor), std::end(m_dOffsetFactor), m_bPageC6Flag ? 8.0 : 2.0);
    m_iLowPassFiltrationWidth = 1;
    Log_Msg("Is Vy Scanner", true);
  }
  if (software) {
    Log_Msg("Is CIS Scanner", true);
    std::fill(std::begin(m_dOffsetFactor), std::end(m_dOffsetFactor), 4.0);
  }
  Log_Msg_Format(true, "Black Ref Profile :: Red   m_dOffsetFactor[0] = %6.2f", m_dOffsetFactor[0]);
  Log_Msg_Format(true, "Black Ref Profile :: Green m_dOffsetFactor[1] = %6.2f", m_dOffsetFactor[1]);
  Log_Msg_Format(true, "Black Ref Profile :: Blue  m_dOffsetFactor[2] = %6.2f", m_dOffsetFactor[2]);
  Log_Msg_Format(true, "Black Ref Profile :: Gray  m_dOffsetFactor[3] = %6.2f", m_dOffsetFactor[3]);
  Log_Msg_Format(true, "m_iLowPassFiltrationWidth = %d", m_iLowPassFiltrationWidth);

  std::uint8_t* profile = m_pucProfileBuffer.get();
  std::uint8_t* low = m_pucProfileLowBuffer.get();
  // Offsets in level units, before the factor is applied, kept for the white and background
  // profiles.
  std::vector<double> offset[4];
  for (auto& o : offset) o.assign(static_cast<std::size_t>(T), 0.0);

  // Offset profiles: channels 0..2 of the colour sums, then 3 (gray).
  const auto offsetProfile = [&](int c) -> int {
    const bool isGray = c == 3;
    const std::int32_t* black = isGray ? BlackAreaBuffer_GRAY.get() : BlackAreaBuffer_RGB.get();
    const std::int32_t* white = isGray ? WhiteAreaBuffer_GRAY.get() : WhiteAreaBuffer_RGB.get();
    const int blackLines = isGray ? m_iCountLine_Black_GRAY : m_iCountLine_Black_RGB;
    const int whiteLines = isGray ? m_iCountLine_White_GRAY : m_iCountLine_White_RGB;
    LowPassFilterBuffer(!isGray, isGray ? 3 : c, work.get(), black, L, blackLines);
    const double W = m_dWhiteLevel[c], B = m_dBlackLevel[c];
    if (!isGray)
      Log_Msg_Format(true, "Calculating offset profile %d   white  %3.2f Black  %3.2f", c, W, B);
    const double factor = m_dOffsetFactor[c];
    const int lowest = isGray ? -32 : -31;
    for (int k = 0; k < T; ++k) {
      double b = work[static_cast<std::size_t>(k)];
      // Sheet levels that coincide give no line to extrapolate along.
      if (!m_bScanBlackWithoutLight && W != B) {
        const double w = static_cast<double>(white[isGray ? k : 3 * k + c]) / whiteLines;
        // Draws a line through the black and white points and reads it at level 0. With W = 85, B
        // = 5, w = 180 and b = 20 the result is (1700 - 900) / 80 = 10. If the condition fails,
        // the filtered black level itself is the offset.
        b = (b * W - w * B) / (W - B);
      }
      double& o = offset[c][static_cast<std::size_t>(k)];
      o = b;
      const double v = b * factor;
      if (vy && software) {
        // Fixed point with 8 fraction bits: v = 40.5 becomes 10368, sent as high byte 40 and low
        // byte 128. The upper cut, 65280 = 255 x 256, keeps the high byte within 255.
        const int u = ClampToInt(v * 256 + 0.5, 0, 65280);
        profile[k] = static_cast<std::uint8_t>(u >> 8);
        low[k] = static_cast<std::uint8_t>(u & 0xFF);
      } else if (vy) {
        profile[k] = static_cast<std::uint8_t>(RoundClamp(v, 0, m_bPageC6Flag ? 255 : 63));
      } else {
        const int unclamped = ClampToInt(-std::round(v), INT_MIN / 2, INT_MAX / 2);
        // With b = 10 and a factor of 4.0 a colour pixel asks for -40 but gets -31, so its stored
        // offset becomes 31 / 4 = 7.75 instead of 10. Gray may go down to -32.
        const int r = std::clamp(unclamped, lowest, 31);
        // The offset the white profile subtracts matches the value the scanner gets.
        if (r != unclamped) o = -r / factor;
        // The byte holds two's complement, so -31 is sent as 225.
        profile[k] = static_cast<std::uint8_t>(static_cast<std::int8_t>(r));
      }
    }
    const _eColor colour = isGray ? eColorGray : static_cast<_eColor>(c);
    if (int rc = WriteProfileToScanner(2, colour, profile); rc != 0) return rc;
    int lowResult = 0;
    if (software) lowResult = WriteProfileToScanner(3, colour, low);
    // Tested after the writes and before the low write's result is returned, so a saturation error
    // takes precedence over a failed low write.
    if (!m_bSaturationCheckDisabled && cis && IsSaturatedLPF(profile, L, L / 12)) {
      Log_Msg("BASIC_CALIBRATION_ERROR_ERROR_SATURATED_LIGHT_PROFILES", true);
      Log_Msg_Int("Color", c);
      return m_iLastResult = MapOrmTestErrorIDToOrmResult(305);
    }
    return lowResult;
  };
  // These tell the later profiles whether offsets exist. Both line counts must be nonzero because
  // offsetProfile divides by the white lines and hands the black lines to the filter.
  bool offsetRgb = false, offsetGray = false;
  if (m_iCountLine_White_RGB != 0 && m_iCountLine_Black_RGB != 0) {
    offsetRgb = true;
    for (int c = 0; c < 3; ++c)
      if (int rc = offsetProfile(c); rc != 0) return rc;
  }
  if (m_iCountLine_White_GRAY != 0 && m_iCountLine_Black_GRAY != 0) {
    offsetGray = true;
    if (int rc = offsetProfile(3); rc != 0) return rc;
  }

  // White profiles, 8-bit levels or 16-bit gains, and the 8-bit background profiles.
  const bool sixteen = m_bBlackReferenceProfile;
  const auto whiteProfile = [&](int c) -> int {
    const bool isGray = c == 3;
    const std::int32_t* white = isGray ? WhiteAreaBuffer_GRAY.get() : WhiteAreaBuffer_RGB.get();
    const int lines = isGray ? m_iCountLine_White_GRAY : m_iCountLine_White_RGB;
    const bool haveOffset = isGray ? offsetGray : offsetRgb;
    int saturated = 0;
    for (int k = 0; k < T; ++k) {
      const double o = haveOffset ? offset[c][static_cast<std::size_t>(k)] : 0.0;
      double d = static_cast<double>(white[isGray ? k : 3 * k + c]) / lines - o;
      bool zero = false;
      // Keeps the divisor of the colour gain above zero. In 8-bit operation such a pixel is
      // written as 0; in 16-bit operation 0.01 gives, for an ordinary white level, a gain that
      // lands in the saturated branch. Gray has its own test below and gets gain 0.
      if (!isGray && d < 0.01) d = 0.01, zero = true;
      if (!sixteen) {
        // A level of 255.4 becomes 255 and passes; 255.5 becomes 256 and is treated as saturated.
        int value = zero ? 0 : ClampToInt(d + 0.5, INT_MIN / 2, INT_MAX / 2);
        if (value < 0) value = 0;
        if (value >= 256) {
          const bool inside = usable(k);
          if (inside) ++saturated;
          if (isGray)
            Log_Msg_Format(false, "Saturated Light Profiles WhiteAreaBuffer_GRAY Pixel( %d )  %s", k,
                           inside ? "" : "Outside Start Stop area");
          else
            Log_Msg_Format(false, "Saturated Light Profiles WhiteAreaBuffer_RGB Pixel( %d ) ( %s ) %s", k,
                           kChannelNames[c], inside ? "" : "Outside Start Stop area");
          value = 255;
        }
        profile[k] = static_cast<std::uint8_t>(value);
        continue;
      }
      if (isGray && d <= 0) {
        profile[k] = low[k] = 0;
        continue;
      }
      // The gain is 4096 when the pixel's level equals the sheet's white level. With a white level
      // of 85 and d = 170 it is 2048, sent as high byte 8 and low byte 0.
      const int g = ClampToInt(0.5 + 4096.0 * m_dWhiteLevel[c] / d, INT_MIN, INT_MAX);
      // NaN comes out of ClampToInt as INT_MIN and is therefore written as 0.
      if (g < 0) {
        profile[k] = low[k] = 0;
      } else if (g < 65280) {
        profile[k] = static_cast<std::uint8_t>(g >> 8);
        low[k] = static_cast<std::uint8_t>(g & 0xFF);
      } else {
        // A CIS scanner takes the full 16 bits; a gain past them saturates rather than
        // wrapping to a tiny one.
        const int top = cis ? std::min(g, 0xFFFF) : 0xFEFF;
        profile[k] = static_cast<std::uint8_t>(top >> 8);
        low[k] = static_cast<std::uint8_t>(top & 0xFF);
        // A CIS gain of 65300 is written unchanged yet still counts as saturated, since this
        // branch starts at 65280.
        if (usable(k)) {
          ++saturated;
          if (isGray)
            Log_Msg_Format(false, "Saturated Light Profiles WhiteAreaBuffer_GRAY Pixel( %d )", k);
          else
            Log_Msg_Format(false, "Saturated Light Profiles WhiteAreaBuffer_RGB Pixel( %d ) ( %s )", k,
                           kChannelNames[c]);
        }
      }
    }
    const _eColor colour = isGray ? eColorGray : static_cast<_eColor>(c);
    if (int rc = WriteProfileToScanner(0, colour, profile); rc != 0) return rc;
    // Profile number 1 carries the low gain byte here and the background profile in 8-bit
    // operation, so a run uses it for just one of the two.
    if (sixteen)
      if (int rc = WriteProfileToScanner(1, colour, low); rc != 0) return rc;
    // Tested after the writes, so the profile has already been sent when the error is returned.
    if (!m_bSaturationCheckDisabled && saturated > kSaturatedPixelLimit)
      return m_iLastResult = MapOrmTestErrorIDToOrmResult(305);
    return 0;
  };
  if (m_iCountLine_White_RGB != 0)
    for (int c = 0; c < 3; ++c)
      if (int rc = whiteProfile(c); rc != 0) return rc;
  if (m_iCountLine_White_GRAY != 0)
    if (int rc = whiteProfile(3); rc != 0) return rc;

  const auto backgroundProfile = [&](int c) -> int {
    const bool isGray = c == 3;
    const std::int32_t* sums = isGray ? BackGround_GRAY.get() : BackGroundBuffer_RGB.get();
    const int lines = isGray ? m_iCountLine_Background_GRAY : m_iCountLine_Background_RGB;
    const bool haveOffset = isGray ? offsetGray : offsetRgb;
    int saturated = 0;
    for (int k = 0; k < T; ++k) {
      const double o = haveOffset ? offset[c][static_cast<std::size_t>(k)] : 0.0;
      // A sum of 1234 over 10 lines with an offset of 10 gives 113.4 + 0.5, cut to 113. The calls
      // below check the line count first, so lines is not 0.
      int value = ClampToInt(static_cast<double>(sums[isGray ? k : 3 * k + c]) / lines - o + 0.5, INT_MIN / 2,
                             INT_MAX / 2);
      // Without this a background below its offset would wrap to a large byte in the cast.
      if (value < 0) value = 0;
      if (value >= 256) {
        const bool inside = usable(k);
        if (inside) ++saturated;
        if (isGray)
          Log_Msg_Format(false, "Saturated Light Profiles BackGround_GRAY Pixel( %d ) %s", k,
                         inside ? "" : "Outside Start Stop area");
        else
          Log_Msg_Format(false, "Saturated Light Profiles BackGroundBuffer_RGB Pixel( %d ) ( %s ) %s", k,
                         kChannelNames[c], inside ? "" : "Outside Start Stop area");
        value = 255;
      }
      profile[k] = static_cast<std::uint8_t>(value);
    }
    if (int rc = WriteProfileToScanner(1, isGray ? eColorGray : static_cast<_eColor>(c), profile); rc != 0)
      return rc;
    if (!m_bSaturationCheckDisabled && saturated > kSaturatedPixelLimit)
      return m_iLastResult = MapOrmTestErrorIDToOrmResult(305);
    return 0;
  };
  // In 16-bit operation the buffer check above does not cover the background sums, and a
  // background profile would replace the low gain bytes under the same profile number.
  if (!sixteen) {
    if (m_iCountLine_Background_RGB != 0)
      for (int c = 0; c < 3; ++c)
        if (int rc = backgroundProfile(c); rc != 0) return rc;
    if (m_iCountLine_Background_GRAY != 0)
      if (int rc = backgroundProfile(3); rc != 0) return rc;
  }

  work.Reset();
  // Reached only after the profile writes have succeeded.
  if (m_bPageC6Flag && m_bBlackReferenceProfile) s.Uses16BitCalibration();
  return 0;
}
