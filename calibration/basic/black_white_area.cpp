// The black and white area of the calibration sheet, read chunk by chunk while the sheet
// moves: the white area at the start of the window is summed, the edge of the black area
// searched, the transition skipped and the black area summed.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "access/scan_api.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

// The scan is pulled into m_Pic chunk by chunk, and each chunk runs through this state machine:
// kW, kSeek, kSkip if there are lines to skip, then kB. A state that is done with its lines sets
// m_iReceived to 0, so the next chunk lands at the start of the buffer. What remains is one sum
// per byte column and a line count for white and for black. Sums are only added to, so the caller
// must clear them first, as AreaPass does.
enum class Area { kW, kSeek, kSkip, kB };
const char* AreaName(Area a) {
  switch (a) {
    case Area::kW: return "W";
    case Area::kSeek: return "Seek";
    case Area::kSkip: return "Skip";
    case Area::kB: return "B";
  }
  return "";
}

constexpr int kEndOfMedium = 0x3B09;
constexpr int kBeginningOfMedium = 0x3B0A;
constexpr int kBlackPatchCameras = 32;
// An empty read is asked again after this pause.
constexpr std::int64_t kNoDataPauseMs = 100;

// Process-wide numbering of the debug pictures (diagnosis only).
int g_iChunkPicture = 0;
int g_iSeekPicture = 0;

}  // namespace

// The scanner is stopped whatever the read returned, even if the loop has stopped it already. A
// read error wins: read 0 and stop 5 give 5, read 7 and stop 5 give 7.
int CPCAidedBasicCalibration::Read_BW_Area() {
  const int result = Read_BW_Area_BigBuffer();
  const int stop = m_ptrScanner->StopScanning();
  return result != 0 ? result : stop;
}

// Keeps one sum per byte of a row, so in colour each channel has its own: sums[7] belongs to
// channel 1 of pixel 2. With dust set, DustReduction_AddBuffer does the adding instead.
void CPCAidedBasicCalibration::AddAreaLines(std::int32_t* sums, int lines, int rowBytes, bool dust) {
  if (dust) {
    DustReduction_AddBuffer(sums, m_Pic.Data(), lines, rowBytes, m_Pic.IsColor());
    return;
  }
  const std::uint8_t* data = m_Pic.Data();
  for (int line = 0; line < lines; ++line) {
    const std::uint8_t* row = data + static_cast<std::int64_t>(line) * rowBytes;
    for (int i = 0; i < rowBytes; ++i) sums[i] += row[i];
  }
}

void CPCAidedBasicCalibration::AreaPicture(const char* name, const char* suffix) {
  if (!m_bSaveTiff) return;
  char path[sizeof m_szProgramPath + 128];
  if (std::snprintf(path, sizeof path, name, m_szProgramPath, suffix) >= static_cast<int>(sizeof path)) return;
  SaveAsTiff(path);
}

// Overwrites pixels in m_Pic, so it may run only after the lines have been summed. Each 60-byte
// mark leaves a 3-byte gap that shifts by 3 per mark: at x = 3000 the bytes 3006 to 3008 keep the
// picture.
void CPCAidedBasicCalibration::PaintAreaRuler(int lines, int rowBytes, std::uint8_t dark) {
  if (!m_bSaveTiff || lines <= 1) return;
  for (int line = 0; line < lines / 2; ++line) {
    std::uint8_t* row = m_Pic.Data() + static_cast<std::int64_t>(line) * rowBytes;
    for (int x = 0; x < rowBytes; x += 1500) {
      const int keep = 3 * (x / 1500);
      for (int i = 0; i < 60 && x + i < rowBytes; ++i)
        if (i < keep || i >= keep + 3) row[x + i] = i < 30 ? dark : 255;
    }
  }
}

// Averages 100 pixels per channel around the middle of camera B (CIS) or of the first m_BiC entry
// (15000 at 3 bytes per pixel gives pixel 2500). One low channel is enough, and the division
// truncates: a sum of 4999 gives 49, which is low at limit 50.
bool CPCAidedBasicCalibration::WhiteLevelLineIsLow(const std::uint8_t* row, int rowBytes, int line, bool cis) {
  const int centre = cis ? m_Pic.PixCameraA() + m_Pic.PixCameraB() / 2 : m_Pic.m_BiC[0] / (2 * m_Pic.BytePerPixel());
  const int limit = cis ? 40 : 50;
  if (cis) Log_Msg_Int("LevelLimit", limit);
  long long sum[3] = {};
  for (int p = centre - 50; p < centre + 50; ++p)
    if (p >= 0 && 3 * p + 2 < rowBytes)
      for (int ch = 0; ch < 3; ++ch) sum[ch] += row[3 * p + ch];
  const long long avg[3] = {sum[0] / 100, sum[1] / 100, sum[2] / 100};
  if (avg[0] >= limit && avg[1] >= limit && avg[2] >= limit) return false;
  const char* stars = "**************************************************************";
  for (int i = 0; i < 8; ++i) {
    if (i == 2) Log_Msg("*****************Error in Basic calibration********************", true);
    else if (i == 5) Log_Msg("********************White Level below 50**********************", true);
    else Log_Msg(stars, true);
  }
  Log_Msg_Format(true, "iLine = %d", line);
  Log_Msg_Format(true, "%lld", avg[0]);
  Log_Msg_Format(true, "%lld", avg[1]);
  Log_Msg_Format(true, "%lld", avg[2]);
  return true;
}

// A return of 0 does not prove that both areas were measured: a cancel, the end of the medium and
// missing camera pixels return 0 as well. Callers have to look at m_bAbortRequested and the line
// counts.
int CPCAidedBasicCalibration::Read_BW_Area_BigBuffer() {
  CScanner& s = *m_ptrScanner;
  const int R = s.GetPhysicalResolution();
  const std::int64_t chunk = PageInt32(0xC1, 24);
  const bool colour = m_Pic.IsColor();
  std::int32_t* white = colour ? WhiteAreaBuffer_RGB.get() : WhiteAreaBuffer_GRAY.get();
  std::int32_t* black = colour ? BlackAreaBuffer_RGB.get() : BlackAreaBuffer_GRAY.get();
  const std::size_t sumElements = colour ? WhiteAreaBuffer_RGB.size() : WhiteAreaBuffer_GRAY.size();
  // The chunk size comes from the scanner: it must be positive and fit the picture buffer
  // that the scan set-up sized from it.
  if (chunk <= 0 || chunk > kMaxScanPictureBytes / 2 || m_Pic.Data() == nullptr || m_Pic.m_iLength < chunk ||
      white == nullptr || black == nullptr) {
    Log_Msg_Format(true, "Read_BW_Area: chunk size %lld out of range or buffers missing", static_cast<long long>(chunk));
    return kWrongBufferState;
  }
  const bool cis = s.IsCISScanner();
  int target = 0, toSkip = 0;
  // target is the number of lines wanted per area, toSkip the lines dropped after the black edge.
  // At R = 600 a non-CIS scanner gets 1200 and 300, a CIS scanner 600 and 900. At R = 300 without
  // CIS toSkip is 0 and kSkip is left out.
  if (!cis) {
    target = 2 * R;
    toSkip = R > 300 ? R / 2 : 0;
  } else if (!s.m_bExtendedYResolution) {
    target = R;
    toSkip = R + (R > 300 ? R / 2 : 0);
  } else {
    target = 1200;
    toSkip = 1800;
  }
  // The page value over 1200 is the scan width that AreaPass uses too. Below 30.0 a CIS scanner
  // skips 200 lines less, so 700 at R = 600.
  if (cis && PageInt32(0xC1, 28) / 1200.0 < 30.0) toSkip -= 200;
  const bool software = PageFlag(0xC1, 124, 0);
  bool blackPatchToDo = s.IsSorrelOrHarlo();
  const bool dust = m_bMultiModeCIS;
  int& whiteCount = colour ? m_iCountLine_White_RGB : m_iCountLine_White_GRAY;
  int& blackCount = colour ? m_iCountLine_Black_RGB : m_iCountLine_Black_GRAY;
  const char* mode = colour ? "RGB" : "GRAY";
  char suffix[64] = "";
  const auto resolutionSuffix = [&]() -> const char* {
    if (software) std::snprintf(suffix, sizeof suffix, "_%d", R);
    return software ? suffix : "";
  };

  // A width of 0 marks the line geometry as unknown; the first chunk with data then asks for the
  // camera pixels.
  m_Pic.m_iReceived = 0;
  m_Pic.m_iWidth = 0;
  Area state = Area::kW;
  int sumReceivedLines = 0, shownLines = 0;
  std::int64_t lastData = m_clock.NowMs();
  for (;;) {
    const int ask = static_cast<int>(std::min<std::int64_t>(chunk, m_Pic.m_iLength - m_Pic.m_iReceived));
    int got = 0;
    int rc = scanRead(s.GetScannerHandle(), m_Pic.Data() + m_Pic.m_iReceived, ask, 0, 0, &got);
    if (rc != 0) {
      // GetRealError may replace the general code 2; if rc is still 2, the last ASC is taken. This
      // must precede the end-of-medium test below, which compares rc with specific codes.
      if (rc == 2) s.GetRealError(rc);
      if (rc == 2) rc = s.GetLastAsc();
      Log_Msg_Format(true, "::::::::ErrorNo = 0x%X ( %d `) ", rc, rc);
    }
    // Checked after every read and before rc is judged, so a cancel takes precedence over a read
    // error.
    if (CCancel::IsCancelRequested()) {
      m_bAbortRequested = true;
      CCancel::SetCancelled();
      Log_Msg("CCancel::IsCancelRequested() PCABC 2", true);
      m_iLastResult = MapOrmTestErrorIDToOrmResult(120);
    }
    if (m_bAbortRequested) return 0;
    // Running off the sheet is no error. Lines held in m_Pic but not yet summed are not counted,
    // so a white count still at 0 leads ScanBlackWhiteArea_Impl to RepeatWithoutWhite.
    if (rc == kEndOfMedium || rc == kBeginningOfMedium) {
      AreaPicture("%s_ReadPast.tif", "");
      return 0;
    }
    if (rc != 0) {
      Log_Msg("CPCAidedBasicCalibration::Error Read Buffer", true);
      char* text = nullptr;
      int received = 0;
      s.ReadHyperTernminal(&text, received);
      const std::unique_ptr<char[]> owned(text);
      if (text != nullptr && received > 0) {
        text[std::min(received, 65535)] = 0;
        const char* dashes = "-----------------------------------------------------";
        for (int i = 0; i < 3; ++i) Log_Msg(dashes, true);
        Log_Msg(text, true);
        for (int i = 0; i < 3; ++i) Log_Msg(dashes, true);
      }
      return rc;
    }
    // m_iReceived is the write offset of the next read, so a reported count outside 0 to ask must
    // not reach it.
    got = std::clamp(got, 0, ask);
    if (got == 0) {
      // A scanner that keeps answering without data would hold the calibration forever.
      if (m_clock.NowMs() - lastData >= m_iNoDataLimitMs) {
        Log_Msg("Read_BW_Area: no data from the scanner", true);
        return MapOrmTestErrorIDToOrmResult(993);
      }
      WaitMs(kNoDataPauseMs);
      continue;
    }
    lastData = m_clock.NowMs();
    m_Pic.m_iReceived += got;
    if (m_Pic.m_iWidth == 0) {
      m_Pic.m_bNoCameraPixelInfo = true;
      for (int i = 0; i < 4; ++i) m_Pic.m_BiC[i] = 0;
      const int query = s.GetCameraPixels(m_Pic.m_BiC, 8);
      const int* c = m_Pic.m_BiC;
      Log_Msg_Format(true, "Camera Pixels: %d %d %d %d %d %d %d %d 0x%X   iReceivediReceived=%d", c[0], c[1], c[2],
                     c[3], c[4], c[5], c[6], c[7], query, m_Pic.m_iReceived);
      if (c[0] > 0 || c[1] > 0 || c[2] > 0 || c[3] > 0) m_Pic.m_bNoCameraPixelInfo = false;
      Log_Msg_Format(true, "m_Pic.m_bNoCameraPixelInfo = %d", m_Pic.m_bNoCameraPixelInfo ? 1 : 0);
      m_Pic.CalculateWidth();
      if (m_Pic.m_iWidth <= 0) {
        m_Pic.m_iWidth = 0;
        CalibrationFailed();
        std::snprintf(m_szFailureText, sizeof m_szFailureText, "%s", "No camera pixel information");
        Log_Msg("m_Pic.m_iWidth == 0", true);
        return 0;
      }
    }
    const int rowBytes = colour ? m_Pic.m_iWidth3 : m_Pic.m_iWidth;
    if (rowBytes <= 0 || static_cast<std::size_t>(rowBytes) > sumElements || rowBytes > m_Pic.m_iLength) {
      // Lines wider than the sums (or the buffer) cannot be added column by column.
      Log_Msg_Format(true, "Read_BW_Area: line of %d bytes does not fit the area buffers", rowBytes);
      return kWrongBufferState;
    }
    // chunkLines covers this chunk only, while held is the height of all that m_Pic has gathered
    // since the last reset.
    const int chunkLines = got / rowBytes;
    sumReceivedLines += chunkLines;
    shownLines += chunkLines;
    m_Pic.CalculateHeight();
    const int held = m_Pic.m_iHeight;
    std::snprintf(m_szMessage, sizeof m_szMessage, "%s = %d  (%d) %s (%s)", m_sTextScanLine, shownLines,
                  m_Pic.m_iReceived, AreaName(state), mode);
    ShowTheText(m_szMessage);
    Log_Msg(m_szMessage, true);
    Log_Msg_Format(true, "iSumReceivedLines %d\niPixelheight %d", sumReceivedLines, target);
    if (m_bSaveTiff) {
      if (software) std::snprintf(suffix, sizeof suffix, "_%s_%d", AreaName(state), ++g_iChunkPicture);
      AreaPicture("%s_W%s.tif", software ? suffix : "");
    }

    // Done once, on the first chunk with data. Positions are relative to a camera, so the pixels
    // of the cameras before it are added. One channel above the limit fails the calibration; a
    // camera without an average is passed over.
    if (blackPatchToDo) {
      blackPatchToDo = false;
      if (s.IsSorrelOrHarlo()) {
        int first[kBlackPatchCameras] = {}, last[kBlackPatchCameras] = {};
        s.GetCCDBlackPosition(first, last);
        const int cameras = std::clamp(s.GetCameraCount(), 0, kCameras);
        for (int c = 0; c < cameras; ++c) {
          const int offset = c > 0 ? m_Pic.PixSumCameras(c - 1) : 0;
          double r = 0, g = 0, b = 0;
          if (!m_Pic.GetAreaAverage(0, first[c] + offset, last[c] + offset, held - 1, r, g, b)) continue;
          if (r <= m_dBlackPatchLimit && g <= m_dBlackPatchLimit && b <= m_dBlackPatchLimit) continue;
          m_iLastResult = MapOrmTestErrorIDToOrmResult(990);
          Log_Msg("ERROR_K_PLATE_CALIBRATION_BLACK_PATCH_TOO_HIGH", true);
          Log_Msg_Format(true, "Camera %c", static_cast<char>('A' + c));
          Log_Msg_Format(true, "Black Patch Value R:%3.2f G:%3.2f B:%3.2f", r, g, b);
          CalibrationFailed();
          CCamera::SetGlobalCameraFailed(c);
          char path[sizeof m_szProgramPath + 64];
          if (std::snprintf(path, sizeof path, "%s_BasicCal_BLACK_PATCH_TOO_HIGH.tif", m_szProgramPath) <
              static_cast<int>(sizeof path))
            SavePicAsTiff(&m_Pic, path);
          s.StopScanning();
          return m_iLastResult;
        }
      }
    }

    // Room for one more whole chunk; a state that gathers lines must finish when this is false.
    // With 1000 bytes and chunks of 300, 600 received goes on (900), 900 received does not (1200).
    const bool fits = m_Pic.m_iReceived + chunk < m_Pic.m_iLength;
    switch (state) {
      case Area::kW:
        // Multi-mode firmware has each chunk summed at once and dropped, until the count exceeds
        // target. Otherwise the chunks pile up in m_Pic and are summed in one go, and the count is
        // set, not added.
        if (m_bMultiModeFirmware) {
          AddAreaLines(white, held, rowBytes, false);
          whiteCount += held;
          if (whiteCount > target) {
            state = Area::kSeek;
            AreaPicture(colour ? "%s_W_RGB%s.tif" : "%s_W_Gray%s.tif", resolutionSuffix());
          }
          m_Pic.m_iReceived = 0;
        } else if (!(sumReceivedLines < target && fits)) {
          whiteCount = held;
          if (colour) {
            for (int line = 0; line < held; ++line) {
              const std::uint8_t* row = m_Pic.Data() + static_cast<std::int64_t>(line) * rowBytes;
              // One low line rejects the whole white area: a count of 0 tells the caller that
              // there is no usable white, whatever the sums hold.
              if (WhiteLevelLineIsLow(row, rowBytes, line, cis)) {
                whiteCount = 0;
                for (int i = 0; i < rowBytes; ++i) white[i] += row[i];
                break;
              }
              for (int i = 0; i < rowBytes; ++i) white[i] += row[i];
            }
            PaintAreaRuler(held, rowBytes, 0);
            AreaPicture("%s_W_%s.tif", resolutionSuffix());
          } else {
            AddAreaLines(white, held, rowBytes, false);
            AreaPicture("%s_W_gray%s.tif", resolutionSuffix());
          }
          state = Area::kSeek;
          m_Pic.m_iReceived = 0;
        }
        break;
      case Area::kSeek:
        // In this mode AreaPass measures black with its own strip scan, so the read ends here.
        if (m_bScanBlackWithoutLight) {
          s.StopScanning();
          return 0;
        }
        if (m_bSaveTiff) {
          std::snprintf(suffix, sizeof suffix, "%d_%d", ++g_iSeekPicture, R);
          AreaPicture("%s_Seek_%s.tif", software ? suffix : "");
        }
        // Only the first line of the chunk is tested, so the edge is located to within a chunk,
        // and the chunk that shows it is not summed.
        if (held > 0 && LineIsBlack(m_Pic.Data())) state = toSkip > 0 ? Area::kSkip : Area::kB;
        m_Pic.m_iReceived = 0;
        break;
      case Area::kSkip:
        // Skips in whole chunks: 300 lines at 128 per chunk go 172, 44, -84, so three chunks are
        // dropped.
        toSkip -= chunkLines;
        m_Pic.m_iReceived = 0;
        if (toSkip < 1) {
          state = Area::kB;
          sumReceivedLines = 0;
        }
        break;
      case Area::kB:
        if (m_bMultiModeFirmware) {
          AddAreaLines(black, held, rowBytes, dust);
          blackCount += held;
          m_Pic.m_iReceived = 0;
          // Gray, and colour with dust reduction, stop at target itself. Colour without it goes on
          // at equality: with target 1200 a count of exactly 1200 reads another chunk.
          const bool more = !colour || dust ? blackCount < target : blackCount <= target;
          if (more) break;
          AreaPicture(colour ? "%s_B_RGB%s.tif" : "%s_B_GRAY%s.tif", resolutionSuffix());
          s.StopScanning();
          return 0;
        }
        if (held < target && fits) break;
        if (!colour) {
          blackCount = held;
          if (!cis) AddAreaLines(black, held, rowBytes, dust);
          AreaPicture("%s_B_gray%s.tif", resolutionSuffix());
        } else {
          // Searches backwards for the last black line, so that lines behind the black area stay
          // out of the sum: with 600 held and the last 20 not black, count ends at 580. No black
          // line at all gives 0.
          int count = held + 1;
          do {
            --count;
          } while (count >= 1 && !LineIsBlack(m_Pic.Data() + static_cast<std::int64_t>(count - 1) * rowBytes));
          blackCount = std::max(count, 0);
          if (!cis) AddAreaLines(black, blackCount, rowBytes, dust);
          PaintAreaRuler(blackCount, rowBytes, 127);
          AreaPicture("%s_B%s.tif", resolutionSuffix());
        }
        m_Pic.m_iReceived = 0;
        s.StopScanning();
        return 0;
    }
  }
}
