// The measurement every step of the estimating gain/offset calibration takes: the step's
// values to the scanner, a short raw 0xE0 scan of the internal reference per pass and CIS
// mode, the lines averaged into a line profile, per camera and colour a histogram, and
// from them the light and black levels with each camera's verdict.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "calibration/sensor/byte_line_sums.h"
#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/sensor/gain_offset_estimation.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"

namespace {

// Read past the end of the medium: the raw scan's normal end.
constexpr int kEndOfMedium = 15113;
// A lit level counts as in range from 215 to 235, both included. The clipping limit is the upper
// end of that range, so a level above 235 is out of range and clipping at once.
constexpr double kWhiteTarget = 225.0, kWhiteSpread = 10.0, kWhiteClip = 235.0;
// A black counts as in range from 5 to 25, both included, and clips below 5. Exactly 5.0 is still
// accepted.
constexpr double kBlackTarget = 15.0, kBlackSpread = 10.0, kBlackClip = 5.0;
constexpr double kTooDarkLevel = 10.0, kTooBrightLevel = 60.0;
// The light-on histograms leave out the ends of each camera, where the light falls off.
constexpr int kLitStartMargin = 300, kLitEndMargin = 400;
constexpr int kBlackWindow = 40, kDarkEndMargin = 100;
// Lines of 255 that a 32-bit sum holds.
constexpr int kMaxSummedLines = 0x7FFFFFFF / 255;

char Letter(int camera) { return static_cast<char>('A' + camera); }

// Works on its own copy of the code, so a caller gets the looked-up error only by assigning the
// return value. DoScan_E0 does this before it compares with kEndOfMedium.
int RealError(const CScanner& scanner, int code) {
  scanner.GetRealError(code);
  return code;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------

CLPF::CLPF(int size, int resolution) { Reset(size, resolution); }

CLPF::~CLPF() { Reset(-1, -1); }

// Frees all four planes and makes zeroed ones of the new size. A size below 1 leaves null planes
// and a size of 0, which is how the destructor releases them. Plane pointers fetched before the
// call are no longer valid.
void CLPF::Reset(int size, int resolution) {
  for (std::uint8_t*& data : m_pData) {
    delete[] data;
    data = size >= 1 ? new std::uint8_t[static_cast<std::size_t>(size)]() : nullptr;
  }
  m_iSize = size >= 1 ? size : 0;
  m_iResolution = resolution;
}

// Holds eight values for a camera. A count below 1 or above 8 gives room for 8 cameras, so 3
// cameras take 24 values and 0 cameras take 64. Each value is -1.0 until a measurement writes it.
CGainOffsetResult::CGainOffsetResult(int cameras)
    : m_values(static_cast<std::size_t>(cameras < 1 ? 8 : std::min(cameras, 8)) * 8, -1.0) {}

void CGainOffsetResult::LogValues(CScanner* scanner) const {
  // The scanner's camera count is held to the cameras this record has room for, so the table
  // cannot read past the values. Without a scanner all cameras of the record are listed.
  const int cameras = scanner != nullptr ? std::clamp(scanner->GetCameraCount(), 0, Cameras()) : Cameras();
  char line[96];
  for (int black = 0; black < 2; ++black) {
    Log_Msg(black == 0 ? "Camera    Red   Green    Blue    Mono" : "Black", true);
    for (int c = 0; c < cameras; ++c) {
      const auto v = [&](int colour) { return black == 0 ? Level(c, colour) : Black(c, colour); };
      std::snprintf(line, sizeof line, "   %c   %6.2f  %6.2f  %6.2f  %6.2f", Letter(c), v(0), v(1), v(2), v(3));
      Log_Msg(line, true);
    }
  }
}

// ---- Measurement --------------------------------------------------------------------------

std::vector<int> CCisGainOffsetCalibration::Passes() {
  // Pass 0 is the colour scan and pass 1 the gray one. MeasuredColours tests the same two
  // conditions, and the two must stay in step, or GetIntensities would judge colours that no pass
  // has scanned.
  std::vector<int> passes;
  if (m_pScanner->IsColorScanner()) passes.push_back(0);
  if (m_pScanner->m_InquiryPages.GetUInt8(0xC1, 8, 0) != 2) passes.push_back(1);
  return passes;
}

// Gives the inclusive range of colours to judge, where 3 is mono. A colour scanner with a gray
// pass yields 0 to 3, one without it 0 to 2, and a gray scanner 3 to 3.
void CCisGainOffsetCalibration::MeasuredColours(int& first, int& last) {
  first = m_pScanner->IsColorScanner() ? 0 : 3;
  last = m_pScanner->m_InquiryPages.GetUInt8(0xC1, 8, 0) == 2 ? 2 : 3;
}

void CCisGainOffsetCalibration::Reset() {
  m_pLPF.reset();
  for (auto& colour : m_Hist)
    for (std::uint32_t* h : colour)
      if (h != nullptr) std::memset(h, 0, 256 * sizeof *h);
}

// Takes one complete measurement of the current step: paper to the start if needed, then for each
// CIS mode and pass the step's words, InitScan_E0, DoScan_E0 and DoCalculate. The first error ends
// it with that code. An abort ends it without one, so callers have to look at m_bAbort as well as
// at the result.
int CCisGainOffsetCalibration::DoScanning() {
  CScanner& s = *m_pScanner;
  // Clears the counts of the previous step, so that a colour or camera not scanned this time shows
  // a level of 0 and not an old one.
  for (auto& colour : m_Hist)
    for (std::uint32_t* h : colour) std::memset(h, 0, 256 * sizeof *h);
  const int status = s.GetPaperStatus();
  Log_Msg_Hex("Paper Status 1 ", status);
  if (status != 0 && status != 16 && status != 48 && status != 49) {
    s.MovePaperToStart(false);
    s.PaperReady(90, false);
  }
  s.m_Adjust.Disable(CAdjust::kNoWait);
  s.EnableAllCalculations(false);

  std::vector<int> modes;
  const int modeCount = s.Cis_Support_Multible_Modes_Count();
  // With fewer than two modes the other branch applies even if only the current mode is wanted. It
  // runs mode 0 once when the scanner reports no modes at all.
  if (m_bCurrentModeOnly && modeCount >= 2) {
    modes.push_back(s.Cis_GetCurrentUseModeIndex());
  } else {
    for (int m = 0; m < std::max(modeCount, 1); ++m) modes.push_back(m);
  }
  int result = 0;
  const auto elapsed = [&s](std::int64_t since) {
    return static_cast<int>(s.m_ScannerInterface.Clock().NowMs() - since);
  };
  // DoCalculate clears each histogram it fills, so after several modes the levels are those of the
  // last mode scanned and not a mixture.
  for (int mode : modes) {
    if (m_bAbort) break;
    for (int pass : Passes()) {
      m_Pic.ResetVariables();
      if (m_bAbort) break;
      m_iColorPass = pass;
      // Both window bits follow the wish for a dark scan. They have to be set before InitScan_E0,
      // which sends the window.
      s.m_bWindowBit5 = s.m_bWindowBit6 = m_bLightOff;
      if (m_bStopScan) return result;
      if (!m_bCurrentModeOnly) {
        const int dpi = s.Get_Multible_Modes_Indexed(mode);
        s.m_iSelectedCisDpi = dpi;
        s.Cis_SelectMode(dpi);
      }
      // A step outside the table or without a set writes nothing, and the scanner keeps the words
      // it has. The words go out before the scan is started, so that its lines already show them.
      if (m_iStepNumber >= 0 && m_iStepNumber < m_iMaxSets && m_pGainOffset[m_iStepNumber])
        s.CIS_SetGainOffset(m_pGainOffset[m_iStepNumber].get());
      std::int64_t since = s.m_ScannerInterface.Clock().NowMs();
      result = InitScan_E0();
      Log_Msg_Int("InitScan_E0 Sec", elapsed(since));
      if (result != 0) {
        Log_Msg_Hex("Error InitScan_E0", result);
        return result;
      }
      if (m_bStopScan) return result;
      since = s.m_ScannerInterface.Clock().NowMs();
      result = DoScan_E0();
      Log_Msg_Int("dwStart_Scan Sec", elapsed(since));
      if (result != 0) {
        Log_Msg_Hex("Error DoScan_E0", result);
        return result;
      }
      s.StopScanning();
      // An aborted read measured nothing: nothing is computed from it.
      if (m_bAbort) break;
      since = s.m_ScannerInterface.Clock().NowMs();
      DoCalculate();
      Log_Msg_Int("DoCalculate Sec", elapsed(since));
    }
  }
  s.EnableAllCalculations(true);
  return result;
}

// Prepares and starts one raw scan. Apart from a refused buffer size, which returns at once,
// failures meet at the end, where the error is looked up and logged. On any failure m_bStopScan is
// set, so DoScan_E0 would not enter its read loop.
int CCisGainOffsetCalibration::InitScan_E0() {
  CScanner& s = *m_pScanner;
  const bool colour = m_iColorPass == 0;
  m_Pic.m_PicData = colour ? PIC_RGB : PIC_GRAY;
  m_Pic.m_iWidth = 0;
  m_Pic.m_iResolution = s.GetPhysicalResolution();
  const std::int32_t bufferSize = s.m_InquiryPages.GetInt32(0xC1, 24, 0);
  if (m_buffer.empty()) {
    // The scanner's own buffer size sizes ours: refused before anything is allocated or
    // read unless positive and bounded.
    if (bufferSize <= 0 || bufferSize > CCISStartStopCalibration::kMaxRawBuffer / 2) {
      Log_Msg_Int("m_Pic.m_iLength", bufferSize);
      m_bStopScan = true;
      return static_cast<int>(CCISStartStopCalibration::kBadRawBuffer);
    }
    // The doubling is why the limit above is half of kMaxRawBuffer. The largest size let through
    // gives a buffer of at most kMaxRawBuffer bytes, and the product cannot overflow.
    m_Pic.m_iLength = 2 * bufferSize;
    Log_Msg_Int("------------------->LPF_SCAN m_Pic.m_iLength ", m_Pic.m_iLength);
    m_buffer.assign(static_cast<std::size_t>(m_Pic.m_iLength), 0);
  }
  // The picture is reset for every pass; the buffer is kept.
  m_Pic.m_iLength = static_cast<int>(m_buffer.size());
  // The scanner reports its width in 1/1200 inch. Width and position are kept in inches here and
  // turned back into 1/1200 inch for SetWindow.
  const double width = s.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  const CPatchPosition& white = m_Sheet.m_WhitePatch;
  // Half an inch before the end of the white patch: a patch from 3.0 with a height of 2.0 gives
  // 4.5. Without a valid patch the position is 10.0 inches.
  const double position = white.m_bValid ? white.m_dY + white.m_dHeight - 0.5 : 10.0;
  if (!s.IsMiravoScanner()) {
    s.m_bPendingYResolution = true;
    s.m_iPendingYResolution = 100;
  }
  if (colour) {
    // The unit matrix leaves red, green and blue unmixed, so each colour's level depends on its
    // own signal and not on its neighbours'.
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    s.m_ColorMatrix.Set(0, identity, false, "Identity");
  }
  s.SetAdjustedWhitePoint_RAW(304, 304, 304, 0, 0, 0);
  // A gamma of 1.0 is a straight line. A bent curve would spoil the estimates, which draw straight
  // lines through measured levels.
  int rc = s.MakeGammaCurve(1.0, 0, 0);
  const char* failed = nullptr;
  if (rc != 0) {
    failed = "CCisGainOffsetCalibration::InitScan_E0()::Error Set Gamma";
  } else {
    const int byte68 = s.IsFlatBedScanner() && !s.IsCISScanner() ? 5 : 255;
    // The position is negative when the patch ends less than half an inch down, for example 0.3 -
    // 0.5 = -0.2. It is raised to 0 first, because converting a negative double to unsigned is
    // undefined.
    rc = s.SetWindow(colour ? kScanModeColor : kScanModeGray, m_Pic.m_iResolution, 0,
                     static_cast<unsigned>(std::max(0.0, position * 1200.0)),
                     static_cast<unsigned>(std::max(0.0, width * 1200.0)), 1200, 0, 1000, 0, 0, 0, bufferSize, byte68);
    // The order matters: the paper is moved to the window just set, and the scan command follows
    // when the paper is there. The first step that fails skips the rest, and its code stays in rc.
    if (rc != 0) {
      failed = "CCisGainOffsetCalibration::InitScan_E0()::Error SetWindow()";
    } else if ((rc = s.MovePaperToWindow()) != 0) {
      failed = "CCisGainOffsetCalibration::InitScan_E0()::Error MovePaperToWindow()";
    } else {
      s.PaperReady(90, false);
      if ((rc = s.SendScanCommand(0xE0)) != 0) failed = "CCisGainOffsetCalibration::InitScan_E0()::Error SendScanCommand()";
    }
  }
  if (failed != nullptr) {
    rc = RealError(s, rc);
    Log_Msg_Hex(failed, rc);
    m_bStopScan = true;
  }
  // The one-time line resolution belongs to this window alone.
  s.m_bPendingYResolution = false;
  s.m_iPendingYResolution = -1;
  return rc;
}

// Reads raw buffers until enough lines are summed, the medium ends or an error comes, then writes
// the rounded means into m_pLPF. It returns 0 for a normal end and also for an abort, which leaves
// the profile untouched. A read that brings no lines returns kFailed.
int CCisGainOffsetCalibration::DoScan_E0() {
  CScanner& s = *m_pScanner;
  m_bScanning = true;
  const bool gray = m_Pic.m_PicData != PIC_RGB;
  // One sum per byte of a line, in the line's order: the lines add as plain streams.
  std::vector<std::int32_t> sums;
  std::vector<std::uint16_t> partial;
  int lines = 0;
  int result = 0;
  int emptyReads = 0;
  int width = 0;
  while (!m_bStopScan) {
    int got = 0;
    int rc = s.m_ScannerInterface.ScanRead(m_buffer.data(), m_Pic.m_iLength, 0, 0, got);
    // The count decides how many lines are taken from m_buffer, so it is held to the buffer's
    // length whatever the scanner reports.
    got = std::clamp(got, 0, m_Pic.m_iLength);
    m_Pic.m_iReceived = got;
    if (got > 0) {
      unsigned char status = 0;
      int position = 0;
      s.GetPaperStatusAndPosition(status, position);
      Log_Msg_Format(true, "CCisGainOffsetCalibration::DoScan_E0 received %d bytes @ paper status %02Xh, position %d",
                     got, status, position);
    }
    if (m_bAbort) {
      m_bScanning = false;
      return 0;
    }
    // The loop does not leave here, so bytes that arrived together with the code are still added
    // below. End of medium keeps result at 0. Any other code is returned at the end, after the
    // profile has been made from the lines received.
    if (rc != 0) {
      m_bStopScan = true;
      rc = RealError(s, rc);
      if (rc != kEndOfMedium) {
        char where[] = "CCisGainOffsetCalibration::DoScan_E0 scanRead m_buffer";
        GetErrorText(rc, s.GetScannerHandle(), where);
        result = rc;
      }
    }
    if (CCancel::IsCancelRequested()) {
      m_bAbort = true;
      CCancel::SetCancelled();
      m_bScanning = false;
      return MapOrmTestErrorIDToOrmResult(120);
    }
    // The camera widths are asked for after a read, and again on later reads until the first
    // camera shows at least 10 pixels. Until then the width is 0 and no lines are added.
    if (m_Pic.m_BiC[0] < 10) {
      s.GetCameraPixels(m_Pic.m_BiC, 8);
      m_Pic.CalculateWidth();
      width = std::max(m_Pic.m_iWidth, 0);
      // Edge c is where camera c starts and camera c - 1 ends. Holding the edges to 0 and the
      // width means that a bad sum gives at worst an empty camera, never one outside the line.
      for (int c = 0; c <= kCameras; ++c) m_iCameraEdge[c] = std::min(std::max(m_Pic.PixSumCameras(c - 1), 0), width);
      if (width >= 1 && sums.empty()) {
        sums.assign(static_cast<std::size_t>(width) * (gray ? 1 : 3), 0);
        partial.assign(sums.size(), 0);
      }
    }
    const int lineBytes = width * (gray ? 1 : 3);
    // Only whole lines count. With 2400 colour pixels a line has 7200 bytes, so 20,000 bytes give
    // 2 lines and the last 5600 are not added.
    const int height = lineBytes > 0 ? got / lineBytes : 0;
    m_Pic.m_iHeight = height;
    bool added = false;
    // Lines are added only in the width the sums were made for.
    if (got > 0 && height > 0 && !sums.empty() && sums.size() == static_cast<std::size_t>(lineBytes)) {
      // The rest of the buffer is still added once the count is reached, as far as the
      // 32-bit sums hold it (a narrow line in a large buffer holds millions).
      const int take = std::min(height, kMaxSummedLines - lines);
      AccumulateLines(m_buffer.data(), take, lineBytes, partial.data(), sums.data());
      // True for just one buffer, the one that crosses the count, so the scanner is told to stop
      // once from within the loop.
      if (lines < kLinesToAverage && lines + take >= kLinesToAverage) {
        m_bStopScan = true;
        s.StopScanning();
      }
      lines += take;
      // 255 * 8,421,504 is the last product that fits a signed 32-bit sum. One more line of 255
      // could overflow it, so reading ends there.
      if (lines >= kMaxSummedLines) m_bStopScan = true;
      added = true;
    }
    // Counts reads in a row that added nothing, whether they were empty or came before the width
    // was known. Without the limit a scanner that reports neither data nor an error would hold the
    // loop for ever.
    emptyReads = added ? 0 : emptyReads + 1;
    if (!m_bStopScan && emptyReads >= kMaxEmptyReads) m_bStopScan = true;
  }
  const int resolution = m_Pic.m_iResolution;
  if (!sums.empty()) width = static_cast<int>(sums.size()) / (gray ? 1 : 3);
  if (!m_pLPF) m_pLPF = std::make_unique<CLPF>(width, resolution);
  // A profile that is large enough and of the same resolution is kept, so the gray pass leaves the
  // colour planes of the pass before it in place. A Reset would clear all four.
  if (m_pLPF->m_iSize < width || m_pLPF->m_iResolution != resolution) m_pLPF->Reset(width, resolution);
  if (lines == 0) {
    Log_Msg("No Lines scanned", true);
    m_bCalibrationFailed = true;
    m_bScanning = false;
    return kFailed;
  }
  // The loop ends by setting m_bStopScan, so it must be cleared after a good read. Otherwise
  // DoScanning would return at the next pass without measuring it.
  m_bStopScan = m_bScanning = false;
  s.StopScanning();
  ProfileFromSums(sums.data(), lines, width, gray, *m_pLPF);
  return result;
}

// Adds count lines to sums without clearing them first, so a caller can feed one buffer after
// another. partial is scratch space of lineBytes entries, and its contents on entry do not matter.
void CCisGainOffsetCalibration::AccumulateLines(const std::uint8_t* lines, int count, int lineBytes,
                                                std::uint16_t* partial, std::int32_t* sums) {
  const std::size_t n = static_cast<std::size_t>(std::max(lineBytes, 0));
  // 16-bit sums of up to 257 lines of 255 first (twice the lanes of 32-bit sums), eight
  // lines to a pass over the partial sums, the first pass writing them; the block is
  // widened as the CIS start/stop record widens its own.
  constexpr int kBlock = qx::calibration::kBlockLines;
  const auto eight = [n](const std::uint8_t* a, std::size_t i) {
    return a[i] + a[i + n] + a[i + 2 * n] + a[i + 3 * n] + a[i + 4 * n] + a[i + 5 * n] + a[i + 6 * n] + a[i + 7 * n];
  };
  // With blocks of 257, 600 lines are taken as 257, 257 and 86. The 86 are one pass of eight that
  // writes, nine that add and six single lines.
  for (int done = 0; done < count;) {
    const int block = std::min(kBlock, count - done);
    const std::uint8_t* first = lines + static_cast<std::size_t>(done) * n;
    int l = 0;
    if (block >= 8) {
      for (std::size_t i = 0; i < n; ++i) partial[i] = static_cast<std::uint16_t>(eight(first, i));
      l = 8;
    } else {
      // A block of fewer than eight lines has no writing pass, so the sums left by the block
      // before must be cleared. With 258 lines the second block is such a case, a single line.
      std::fill(partial, partial + n, std::uint16_t{0});
    }
    for (; l + 7 < block; l += 8) {
      const std::uint8_t* a = first + static_cast<std::size_t>(l) * n;
      for (std::size_t i = 0; i < n; ++i) partial[i] = static_cast<std::uint16_t>(partial[i] + eight(a, i));
    }
    for (; l < block; ++l) {
      const std::uint8_t* a = first + static_cast<std::size_t>(l) * n;
      for (std::size_t i = 0; i < n; ++i) partial[i] = static_cast<std::uint16_t>(partial[i] + a[i]);
    }
    qx::calibration::WidenInto32(partial, static_cast<int>(n), sums);
    done += block;
  }
}

void CCisGainOffsetCalibration::ProfileFromSums(const std::int32_t* sums, int lines, int width, bool gray,
                                                CLPF& profile) {
  // Comes before the division that makes m, which zero lines would turn into a division by zero.
  if (lines < 1) return;
  // Never writes past the planes, even if the caller's width is larger than the profile. An empty
  // profile has width 0, so its null planes are not touched.
  width = std::min(width, profile.m_iSize);
  // Up to 2^16 lines a rounded sum stays below 2^24, where x / lines is exactly
  // x * m >> 40 with m = 2^40 / lines + 1 (a multiply where a division costs many times
  // more); beyond that the quotients are taken by division in 64 bits.
  const std::uint64_t half = static_cast<std::uint64_t>(lines / 2);
  const bool small = lines <= 1 << 16;
  // For 2 lines and a sum of 101, x is 102 and m is 2^39 + 1, and the shift gives 51. The product
  // stays below 2^48, since x is at most about 255.5 times lines, so 64 bits hold it.
  const std::uint64_t m = (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(lines) + 1;
  const auto quotient = [&](std::int32_t sum) {
    const std::uint64_t x = static_cast<std::uint64_t>(std::max(sum, 0)) + half;
    return static_cast<std::uint8_t>(small ? x * m >> 40 : x / static_cast<std::uint64_t>(lines));
  };
  if (gray) {
    std::uint8_t* out = profile.m_pData[3];
    for (int p = 0; p < width; ++p) out[p] = quotient(sums[p]);
    return;
  }
  std::uint8_t* red = profile.m_pData[0];
  std::uint8_t* green = profile.m_pData[1];
  std::uint8_t* blue = profile.m_pData[2];
  for (int p = 0; p < width; ++p) {
    red[p] = quotient(sums[3 * p]);
    green[p] = quotient(sums[3 * p + 1]);
    blue[p] = quotient(sums[3 * p + 2]);
  }
}

// Counts the profile values of the pass just scanned into one histogram for each camera and
// colour. A colour pass touches colours 0 to 2 and a gray pass colour 3, so the counts of the
// other pass survive for GetIntensities.
void CCisGainOffsetCalibration::DoCalculate() {
  if (!m_pLPF) return;
  const bool gray = m_Pic.m_PicData != PIC_RGB;
  const int cameras = std::min(CameraCount(), kCameras);
  for (int colour = gray ? 3 : 0; colour <= (gray ? 3 : 2); ++colour) {
    const std::uint8_t* profile = m_pLPF->m_pData[colour];
    for (int c = 0; c < cameras; ++c) {
      int first = m_iCameraEdge[c], end = m_iCameraEdge[c + 1];
      // With the light on 700 pixels fall away, so a camera of 700 or fewer leaves its histogram
      // empty and GetAverage gives 0. With the light off the whole camera counts.
      if (!m_bLightOff) {
        first += kLitStartMargin;
        end -= kLitEndMargin;
      }
      first = std::max(first, 0);
      end = std::min(end, m_pLPF->m_iSize);
      std::uint32_t* h = m_Hist[colour][c];
      std::memset(h, 0, 256 * sizeof *h);
      for (int p = first; p < end && profile != nullptr; ++p) ++h[profile[p]];
    }
  }
}

// Gives the plain mean with the light off and the mean of the brightest tenth with it on. Fewer
// than ten lit values give 0.0, which GetIntensities then takes as too dark.
double CCisGainOffsetCalibration::GetAverage(int camera, int colour) const {
  if (camera < 0 || camera >= kCameras || colour < 0 || colour > 3) return 0.0;
  const std::uint32_t* h = m_Hist[colour][camera];
  std::uint64_t count = 0, weighted = 0;
  for (int v = 0; v < 256; ++v) {
    count += h[v];
    weighted += static_cast<std::uint64_t>(v) * h[v];
  }
  if (m_bLightOff) return count > 0 ? static_cast<double>(weighted) / static_cast<double>(count) : 0.0;
  if (count <= 9) return 0.0;
  // The brightest tenth of the values.
  const std::uint64_t tenth = count / 10;
  std::uint64_t collected = 0, sum = 0;
  // Bins are taken whole, so more than a tenth can be collected. With 20 values a tenth is 2, but
  // five values at 240 are all taken and the result is still 240.
  for (int v = 255; v >= 0 && collected < tenth; --v) {
    collected += h[v];
    sum += static_cast<std::uint64_t>(v) * h[v];
  }
  return collected > 0 ? static_cast<double>(sum) / static_cast<double>(collected) : 0.0;
}

// Gives the mean of a black window in the line profile. The window is the camera less its last 100
// pixels with the light off, the reported black patch with the light on, or else the camera's
// first 40 pixels. Without a profile it returns -1.0, the same value a record holds before it is
// measured.
double CCisGainOffsetCalibration::GetAverage_Black(int camera, int colour) {
  if (!m_pLPF) return -1.0;
  if (camera < 0 || camera >= kCameras || colour < 0 || colour > 3) return 0.0;
  const int cameraFirst = m_iCameraEdge[camera];
  int first = cameraFirst, end = cameraFirst + kBlackWindow;
  if (m_bLightOff) {
    end = m_iCameraEdge[camera + 1] - kDarkEndMargin;
  } else if (m_pScanner->CIS_Has_BlackPatch()) {
    int s1[kCameras] = {}, e1[kCameras] = {}, s2[kCameras] = {}, e2[kCameras] = {}, s3[kCameras] = {}, e3[kCameras] = {};
    const int cameras = std::clamp(CameraCount(), 1, kCameras);
    if (m_pScanner->CIS_ReadStartStopWhiteBlack(s1, e1, s2, e2, s3, e3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                cameras) == 0) {
      // Start and end are counted from the camera's own first pixel, hence the added edge. A value
      // of 0 keeps the default for that end alone.
      if (s2[camera] > 0) first = cameraFirst + s2[camera];
      if (e2[camera] > 0) end = cameraFirst + e2[camera];
    }
  }
  first = std::max(first, 0);
  end = std::min(end, m_pLPF->m_iSize);
  const std::uint8_t* profile = m_pLPF->m_pData[colour];
  // An empty window gives 0.0, for example a camera of 100 pixels or fewer with the light off.
  // That counts as clipping in GetIntensities and as a failure in TestBlackValues.
  if (end <= first || profile == nullptr) return 0.0;
  long long sum = 0;
  for (int p = first; p < end; ++p) sum += profile[p];
  return static_cast<double>(sum) / (end - first);
}

// Writes level and black of each camera and colour into the record and judges the half being
// measured, by black with the light off and by level with it on. It reads the histograms and the
// profile, so DoScanning has to run first. Its flags and error counts start afresh with each call.
void CCisGainOffsetCalibration::GetIntensities(CGainOffsetResult* record) {
  Log_Msg_Int("StepNumber ", m_iStepNumber);
  Log_Msg(m_szStep.c_str(), true);
  m_bAllInWishedRange = true;
  m_bTooDark = m_bTooBright = false;
  std::memset(m_iCameraErrors, 0, sizeof m_iCameraErrors);
  int firstColour = 0, lastColour = 0;
  MeasuredColours(firstColour, lastColour);
  const char* half = m_bLightOff ? "Dark" : "Light";
  const int cameras = std::min({CameraCount(), kCameras, record->Cameras()});
  for (int c = 0; c < cameras; ++c) {
    int inRange = 0, clipping = 0;
    for (int colour = firstColour; colour <= lastColour; ++colour) {
      const double level = GetAverage(c, colour);
      const double black = GetAverage_Black(c, colour);
      record->Level(c, colour) = level;
      record->Black(c, colour) = black;
      // The two flags gather over all cameras and colours, so one dark and one bright colour raise
      // both. StartEstimate then applies both corrections.
      if (level < kTooDarkLevel) m_bTooDark = true;
      if (level > kTooBrightLevel) m_bTooBright = true;
      if (m_bLightOff) {
        inRange += std::abs(black - kBlackTarget) <= kBlackSpread;
        clipping += black < kBlackClip;
      } else {
        inRange += std::abs(level - kWhiteTarget) <= kWhiteSpread;
        clipping += level > kWhiteClip;
      }
    }
    // One colour near the target is enough, since the colours need not reach it together, but a
    // single clipping colour spoils the camera. Levels of 230, 100 and 100 pass, while 230, 236
    // and 100 do not.
    const bool ok = inRange >= 1 && clipping == 0;
    if (!ok) {
      ++m_iCameraErrors[c];
      m_bAllInWishedRange = false;
    }
    Log_Msg_Format(true, "--%s intensities: Camera %c, iColorsInRange = %d, iColorsClipping = %d, bCameraInRange = %s",
                   half, Letter(c), inRange, ok ? 0 : clipping, ok ? "true" : "false");
  }
  Log_Msg_Format(true, "--%s intensities: m_bAllInWishedRange = %s", half, m_bAllInWishedRange ? "true" : "false");
}

// Fails the calibration if the black of any measured colour has dropped to practically zero. It
// goes through all cameras and colours before it returns, so the log names each bad one and the
// error count of a camera can reach the number of colours.
int CCisGainOffsetCalibration::TestBlackValues() {
  std::memset(m_iCameraErrors, 0, sizeof m_iCameraErrors);
  int firstColour = 0, lastColour = 0;
  MeasuredColours(firstColour, lastColour);
  int result = 0;
  for (int colour = firstColour; colour <= lastColour; ++colour) {
    for (int c = 0; c < std::min(CameraCount(), kCameras); ++c) {
      // The -1.0 returned without a profile is also below 0.1, so a missing measurement fails here
      // as well.
      if (GetAverage_Black(c, colour) >= 0.1) continue;
      ++m_iCameraErrors[c];
      m_bCalibrationFailed = true;
      Log_Msg_Format(true, "ERROR: GetAverage_Black( iCamera %c , iColor %d ) < 0.1", Letter(c), colour);
      result = kFailed;
    }
  }
  return result;
}
