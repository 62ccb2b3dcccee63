/*
 * Runs a continuous scan: raw data are read piece by piece into m_Pic, and each read is split into
 * a red, a green and a blue line, gray going to the green one. InitScan leads to SetUpScan, which
 * sizes the buffers and starts the scanner; after that each DoScan_2 goes through ReadBuffer to
 * SplitBuffer, or through ViewLog when a loaded file is replayed. The search, cleaning, flat-field
 * and export methods work on what the last read left. m_iBufferBytes bounds the picture buffer and
 * m_iRawLength the lines, so both must follow a reallocation.
 */
#include "calibration/toolkit/cont_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/cont_scan_recording.h"
#include "calibration/toolkit/flat_field_kernels.h"
#include "calibration/toolkit/ovk_file.h"
#include "calibration/toolkit/toolkit_files.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr int kMedianValues = 255;
// With 255 values the exact middle of the order would be index 127; index 128 of the descending
// order is the next one down, which is index 126 counted upwards.
constexpr int kMedianIndex = 128;  // of the descending order

}  // namespace

CContScan::CContScan(CScanner* scanner) : m_ptrScanner(scanner) {}

CContScan::~CContScan() {
  RemoveBuffers();
  delete m_pRecorder;
}

bool CContScan::SoftwareScanner() { return m_ptrScanner != nullptr && m_ptrScanner->Uses_FLASH_2(); }
bool CContScan::RgbCorrection() { return m_ptrScanner != nullptr && m_ptrScanner->m_InquiryPages.GetFlag(0xC1, 85, 0, false); }

// ---- Set-up -----------------------------------------------------------------------------

int CContScan::InitScan(ScanModeType mode) {
  if (m_ptrScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  CScanner& scanner = *m_ptrScanner;
  if (SoftwareScanner()) m_eColor = mode == kScanModeColor ? ORM_COLOR_GREEN : ORM_COLOR_GRAY;
  const double width = scanner.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  if (!scanner.IsColorScanner() && !RgbCorrection()) {
    Log_Msg("IsBWScanner()==TRUE set ScanMode = ScanModeType::Gray;", true);
    mode = kScanModeGray;
  }
  const int dpi = m_iResolution >= 1 ? m_iResolution : scanner.GetPhysicalResolution();
  m_Pic.ResetVariables();
  m_iBufferBytes = 0;
  // Arms the halving in SplitBuffer for one time only: each scan halves m_iRawLength once, at its
  // first split, though HalfPixels runs on every read.
  m_bHalfPixelsPending = m_bHalfPixels;
  return SetUpScan(0.0, m_dTop, width, m_dScanHeight, mode, dpi, m_iScanSpeed);
}

// Replaces the three lines by zeroed ones of m_iRawLength bytes, which must therefore be set
// first. At least one byte is taken, so the pointers are not null even for an empty window.
// Pointers handed out by GetBuffer before are no longer valid.
void CContScan::AllocateChannelLines() {
  for (std::uint8_t** line : {&m_pRed, &m_pGreen, &m_pBlue}) {
    delete[] *line;
    *line = new std::uint8_t[static_cast<std::size_t>(std::max(m_iRawLength, 1))]();
  }
}

// Ten bytes follow the markers: seven zeros, then the three guard bytes at m_iRawLength + 7 to +
// 9. m_iMarkerLength leaves them out, so marking and clearing do not touch the guard.
void CContScan::AllocateMarker() {
  delete[] m_bufferMarker;
  m_bufferMarker = new std::uint8_t[static_cast<std::size_t>(m_iRawLength) + 10]();
  m_iMarkerLength = m_iRawLength;
  std::memcpy(m_bufferMarker + m_iRawLength + 7, kMarkerGuard, 3);
}

// Makes sure that a read of the given length fits. A picture that is already long enough is kept;
// otherwise a new buffer is taken, and false means that the length passed the limit or the
// allocation failed.
bool CContScan::TakePictureBuffer(int length) {
  if (length <= m_Pic.m_iLength && m_Pic.Data() != nullptr) return true;
  if (length < 0 || 2LL * std::max(length, m_Pic.m_iLength) > kMaxPictureBytes) return false;
  // The picture keeps its buffer privately: a fresh one of twice the read length is taken
  // through Allocate_Pix, keeping the kind and resolution the set-up has chosen.
  const PICTURE_DATA kind = m_Pic.m_PicData;
  const int resolution = m_Pic.m_iResolution;
  const int readLength = std::max(length, m_Pic.m_iLength);
  m_iBufferBytes = 0;
  // Allocated as gray, one byte a pixel, so the width given is the number of bytes. For a read of
  // 29070 bytes that makes 58140, while m_iLength is set back to 29070 below.
  if (!m_Pic.Allocate_Pix(2 * readLength, 1, resolution, PIC_GRAY)) return false;
  m_iBufferBytes = 2 * readLength;
  m_Pic.m_PicData = kind;
  m_Pic.m_iLength = readLength;
  m_Pic.m_iReceived = 0;
  m_Pic.m_iHeight = 0;
  // A width of 0 tells ReadBuffer to work out width and height anew from the first data.
  m_Pic.m_iWidth = 0;
  return true;
}

// The steps build on each other: CIS mode, line length, buffers, white point, gamma curve, window,
// scan command. From the gamma curve on, each step runs only if the one before gave 0, and paper
// errors are turned into 0 on the way, so a scan can be started before there is paper.
int CContScan::SetUpScan(double x, double y, double w, double h, ScanModeType mode, int dpi, int speed) {
  if (m_ptrScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  CScanner& scanner = *m_ptrScanner;
  const bool software = SoftwareScanner();
  if (software && !m_bKeepCisMode) scanner.CIS_SelectModeForDPI(dpi);
  m_bKeepCisMode = false;
  if ((mode == kScanModeGray && !m_Pic.IsGrayTone()) || (mode == kScanModeColor && !m_Pic.IsColor())) {
    m_Pic.ResetVariables();
    m_iBufferBytes = 0;
  }
  if (dpi != m_Pic.m_iResolution) {
    delete[] m_bufferMarker;
    m_bufferMarker = nullptr;
    m_iMarkerLength = 0;
  }
  m_Pic.m_iResolution = dpi;

  const bool rgbCorrection = !scanner.IsColorScanner() && RgbCorrection();
  // A width of 10200 units at 600 dpi is 8.5 inches or 5100 pixels, and times 1.9 that gives a
  // base of 9690. Half pixels double the base, and SplitBuffer halves the line length again later.
  double base = scanner.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0 * dpi * (m_bHalfPixels ? 3.8 : 1.9);
  if (rgbCorrection) Log_Msg("BW -> RGB correction", true);
  // Width and dpi come from the scanner: a window whose picture buffer (twice a read of
  // three bytes a pixel, three times again with RGB correction) would pass the picture
  // limit is refused before anything is allocated.
  const double limit = static_cast<double>(kMaxPictureBytes) / 2.0 / 9.0;
  // Written as a negation so that a NaN is refused too. With the base inside this limit, the two
  // factors of three below cannot carry the doubled length past the picture limit.
  if (!(base >= 0.0) || base > limit) return scanner.m_ErrorNo = SCAN_RESULT_NOT_SUPPORTED;
  int length = static_cast<int>(base);
  if (rgbCorrection) length *= 3;
  m_iRawLength = length;

  static const char* const kColours[] = {"m_eColor = ORM_COLOR_RED", "m_eColor = ORM_COLOR_GREEN",
                                         "m_eColor = ORM_COLOR_BLUE", "m_eColor = ORM_COLOR_RGB",
                                         "m_eColor = ORM_COLOR_GRAY"};
  if (m_eColor >= 0 && m_eColor <= 4) Log_Msg(kColours[m_eColor], true);
  if (mode == kScanModeGray) Log_Msg("ScanModeType = ScanModeType::Gray", true);
  if (mode == kScanModeColor) Log_Msg("ScanModeType = ScanModeType::RGB", true);

  ScanModeType windowMode = mode;
  const bool colourRead = mode == kScanModeColor || RgbCorrection();
  if (colourRead) {
    length *= 3;
    if (m_eColor == ORM_COLOR_GRAY) {
      m_Pic.m_PicData = PIC_GRAY;
      windowMode = kScanModeGray;
    } else {
      m_Pic.m_PicData = PIC_RGB;
    }
  } else {
    m_Pic.m_PicData = PIC_GRAY;
  }

  if (!TakePictureBuffer(length)) return scanner.m_ErrorNo = SCAN_RESULT_NOT_SUPPORTED;
  m_Pic.m_iWidth = 0;

  AllocateChannelLines();
  if (m_bufferMarker == nullptr) AllocateMarker();
  std::memset(m_bufferMarker, 0, static_cast<std::size_t>(m_iMarkerLength));

  if (software) {
    scanner.SetAdjustedWhitePoint_255(255, 255, 255, 0, 0, 0, false);
  } else {
    const int white = scanner.IsColorScanner() ? 193 : 214;
    scanner.SetAdjustedWhitePoint_255(white, white, white, 0, 0, 0, false);
  }

  int result = scanner.MakeGammaCurve(m_bGamma22 ? 2.2 : 1.0, 0, 0);
  IgnorPaperError(result);
  if (result == 0) {
    scanner.m_bWindowBit5 = m_bWindowBit5;
    scanner.m_bWindowBit6 = m_bWindowBit6;
    // Positions in 1/1200 inch, cut to integers; a caller's value outside what the window
    // field holds is held at its ends rather than converted out of range.
    const auto units = [](double inches) {
      const double v = inches * 1200;
      return v > 0 ? static_cast<unsigned>(std::min(v, 4294967295.0)) : 0u;
    };
    const unsigned ux = units(x), uy = units(y), uw = units(w), uh = units(h);
    result = scanner.SetWindow(windowMode, dpi, ux, uy, uw, uh, 0, 1, 0, 0, 0, length, speed);
    IgnorPaperError(result);
    if (result != 0) {
      char text[256];
      std::snprintf(text, sizeof text, "Error in SetWindow\n%d\n%d\n%d\n%d\nLength = %d", static_cast<int>(ux),
                    static_cast<int>(uy), static_cast<int>(uw), static_cast<int>(uh), m_Pic.m_iLength);
      m_szError = text;
    }
  }
  if (result == 0) {
    const bool gray = windowMode == kScanModeGray;
    result = scanner.SendScanCommand(gray ? 0xFC : (m_bCustomScanCommand ? m_ucScanCommand : 0xFD));
    IgnorPaperError(result);
    if (result == 0) {
      m_Pic.m_iReceived = 0;
      m_Pic.m_iWidth = 0;
    }
  }
  if (result == 2) result = scanGetLastAsc(scanner.GetScannerHandle());
  return result;
}

// ---- Reading ------------------------------------------------------------------------------

int CContScan::DoScan_2() {
  int result = 0;
  if (m_Pic.Data() != nullptr) {
    // Clears the part a read may fill, so that after a short read the rest is 0 and not the
    // picture of the read before.
    std::memset(m_Pic.Data(), 0, static_cast<std::size_t>(std::min(std::max(m_Pic.m_iLength, 0), m_iBufferBytes)));
    result = ReadBuffer();
  }
  if (m_pRecorder != nullptr) m_pRecorder->Do();
  return result;
}

int CContScan::ReadBuffer() {
  // In a replay the file takes the place of the scanner, and nothing below runs; 0 is returned
  // even when there was no frame to show.
  if (m_bViewLog) {
    ViewLog();
    return 0;
  }
  if (m_ptrScanner == nullptr || m_Pic.Data() == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  CScanner& scanner = *m_ptrScanner;
  QX::IClock& clock = scanner.m_ScannerInterface.Clock();
  const std::int64_t start = clock.NowMs();
  int received = 0;
  int result = scanRead(scanner.GetScannerHandle(), m_Pic.Data(), std::min(m_Pic.m_iLength, m_iBufferBytes), 0, 0,
                        &received);
  m_Pic.m_iReceived = std::clamp(received, 0, m_iBufferBytes);
  m_uiReadMs = static_cast<std::uint32_t>(std::max<std::int64_t>(clock.NowMs() - start, 0));
  if (m_uiReadMs > 1000) Log_Msg_Int("ERROR: scanRead milli Sec", static_cast<int>(m_uiReadMs));
  if (m_Pic.m_iReceived > 0) {
    unsigned char status = 0;
    int position = 0;
    scanner.GetPaperStatusAndPosition(status, position);
    char text[160];
    std::snprintf(text, sizeof text, "CContScan::ReadBuffer received %d bytes @ paper status %02Xh, position %d",
                  m_Pic.m_iReceived, status, position);
    Log_Msg(text, true);
  }
  IgnorPaperError(result);
  if (result == 0 && m_Pic.m_iReceived > 0) {
    // Only the first data after a set-up find a width of 0. The pixels per camera are fetched
    // then, before width and height are calculated; an error there becomes the result, yet the
    // data are still split.
    if (m_Pic.m_iWidth < 1) {
      const int pixels = scanner.GetCameraPixels(m_Pic.m_BiC, 8);
      if (pixels != 0) {
        Log_Msg_Hex("m_ptrScanner->GetCameraPixels_8::ErrorNo", pixels);
        result = pixels;
      }
      m_Pic.CalculateWidth();
      m_Pic.CalculateHeight();
    }
    SplitBuffer();
    if (m_bZeroNonVisible) ZeroNonVisiblePixels();
  } else if (result != 0) {
    if (result == 2) result = scanGetLastAsc(scanner.GetScannerHandle());
    // These two codes end the method with 0, so a caller that polls, such as ScanPicture, goes on
    // instead of breaking off.
    if (result == 0x3B09 || result == 0x3B0A) result = 0;
  }
  return result;
}

// A result of 2 is first exchanged for the scanner's last sense code. A code whose high byte is
// 3Ah, such as 0x3A00, then becomes 0; others stay. The argument itself is changed, and the same
// value is returned.
int CContScan::IgnorPaperError(int& result) {
  if (result == 2 && m_ptrScanner != nullptr) result = m_ptrScanner->GetLastAsc();
  if ((result >> 8 & 0xFF) == 0x3A) result = 0;
  return result;
}

// The number of pixels that the picture line, the channel lines and the buffer can all supply.
// Loops that touch both lines and buffer use it so as to stay inside the shortest one.
int CContScan::SplitPixels() const {
  if (m_Pic.Data() == nullptr) return 0;
  const int bpp = m_Pic.BytePerPixel();
  return std::max(0, std::min({m_Pic.m_iWidth, m_iRawLength, m_iBufferBytes / bpp}));
}

// Moves one channel by a pixel in its line and, for a colour picture, in the interleaved buffer
// too, so the two stay alike. The value at the open end is repeated: 1 2 3 becomes 1 1 2 to the
// right and 2 3 3 to the left. Each loop runs against the direction of the move, otherwise one
// value would be smeared over the whole line.
void CContScan::ShiftChannel(std::uint8_t* line, int channel, bool right, int pixels) {
  if (pixels < 2 || line == nullptr) return;
  std::uint8_t* buffer = m_Pic.Data();
  const bool interleaved = m_Pic.IsColor();
  if (right) {
    for (int i = pixels - 1; i >= 1; --i) line[i] = line[i - 1];
    if (interleaved)
      for (int i = pixels - 1; i >= 1; --i) buffer[3 * i + channel] = buffer[3 * (i - 1) + channel];
  } else {
    for (int i = 0; i < pixels - 1; ++i) line[i] = line[i + 1];
    if (interleaved)
      for (int i = 0; i < pixels - 1; ++i) buffer[3 * i + channel] = buffer[3 * (i + 1) + channel];
  }
}

// Turns the raw read into the channel lines. Saturated ends are blanked first, before the gain,
// since 64 times 4 is cut to 255 and would then look like such an end. Corrections of the colour
// order come last and only on a software scanner.
void CContScan::SplitBuffer() {
  if (m_bReset255) Reset_255_Values();
  // The picture can turn out wider than the set-up reckoned; lines and marker then grow with it,
  // and marks set before are lost.
  if (m_iRawLength < m_Pic.m_iWidth) {
    m_iRawLength = m_Pic.m_iWidth;
    AllocateChannelLines();
    AllocateMarker();
    Log_Msg("m_bufferMarker = new 2", true);
  } else if (m_pGreen == nullptr) {
    // A replay without a set-up has no channel lines yet.
    AllocateChannelLines();
  }
  if (m_bHalfPixels) {
    if (m_bHalfPixelsPending) {
      m_bHalfPixelsPending = false;
      m_Pic.HalfPixels_Initialize();
      m_iRawLength /= 2;
      m_iMarkerLength /= 2;
    }
    m_Pic.HalfPixels();
  }
  std::uint8_t* buffer = m_Pic.Data();
  if (buffer == nullptr || m_pGreen == nullptr) return;
  const int pixels = SplitPixels();
  const int bpp = m_Pic.BytePerPixel();
  if (m_bGainTimes4 && m_bWindowBit5) {
    const int bytes = pixels * bpp;
    for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<std::uint8_t>(std::min(buffer[i] * 4, 255));
  }
  const bool grayScanner = m_ptrScanner != nullptr && !m_ptrScanner->IsColorScanner() && !RgbCorrection();
  const bool grayLine = grayScanner || m_eColor == ORM_COLOR_GRAY;
  if (grayLine || bpp == 1) {
    std::memcpy(m_pGreen, buffer, static_cast<std::size_t>(pixels));
  } else {
    qx::calibration::SplitRgb(buffer, m_pRed, m_pGreen, m_pBlue, pixels);
  }
  if (!SoftwareScanner()) return;
  const bool interleaved = m_Pic.IsColor();
  // Exchanges the line pointers and, for a colour picture, the bytes in the buffer, so lines and
  // buffer keep the same order. Pointers fetched earlier with GetBuffer may then show another
  // channel.
  const auto swap = [&](std::uint8_t*& a, std::uint8_t*& b, int ca, int cb) {
    std::swap(a, b);
    if (interleaved)
      for (int i = 0; i < pixels; ++i) std::swap(buffer[3 * i + ca], buffer[3 * i + cb]);
  };
  // The switches act one after another on the result so far: RG followed by GB turns the order R G
  // B into G B R.
  if (m_bSwapRG) swap(m_pRed, m_pGreen, 0, 1);
  if (m_bSwapGB) swap(m_pGreen, m_pBlue, 1, 2);
  if (m_bSwapRB) swap(m_pRed, m_pBlue, 0, 2);
  if (m_bShiftRedRight) ShiftChannel(m_pRed, 0, true, pixels);
  if (m_bShiftGreenRight) ShiftChannel(m_pGreen, 1, true, pixels);
  if (m_bShiftBlueRight) ShiftChannel(m_pBlue, 2, true, pixels);
  if (m_bShiftRedLeft) ShiftChannel(m_pRed, 0, false, pixels);
  if (m_bShiftGreenLeft) ShiftChannel(m_pGreen, 1, false, pixels);
  if (m_bShiftBlueLeft) ShiftChannel(m_pBlue, 2, false, pixels);
}

int CContScan::StopScanning() {
  if (m_ptrScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  int result = m_ptrScanner->StopScanning();
  if (!m_ptrScanner->IsFlatBedScanner()) result = m_ptrScanner->LoadPaper();
  return result;
}

// Channel 3 shares the green line, which also holds gray. The pointer holds until the next read or
// set-up, which may allocate or swap the lines; it can be null before the first set-up.
std::uint8_t* CContScan::GetBuffer(int channel) {
  switch (channel) {
    case 0: return m_pRed;
    case 1:
    case 3: return m_pGreen;
    case 2: return m_pBlue;
    default: return nullptr;
  }
}

void CContScan::MarkBuffer(int pos, int value) {
  if (m_bufferMarker != nullptr && pos >= 0 && pos < m_iMarkerLength) m_bufferMarker[pos] = static_cast<std::uint8_t>(value);
}

void CContScan::ResetMarkerBuffer() {
  if (m_bufferMarker == nullptr) {
    if (m_iRawLength < 1) return;
    AllocateMarker();
  }
  std::memset(m_bufferMarker, 0, static_cast<std::size_t>(m_iMarkerLength));
}

int CContScan::GetAdjustedColor() { return RgbCorrection() ? ORM_COLOR_BLUE : ORM_COLOR_GRAY; }
int CContScan::GetUnadjustedColor() { return RgbCorrection() ? ORM_COLOR_GREEN : ORM_COLOR_GRAY; }

// Blue comes out only when the RGB correction flag is set; otherwise both getters give gray. The
// choice is stored in m_eColor, which SetUpScan reads, so it has to be made before the set-up, and
// InitScan replaces it on a software scanner.
int CContScan::SelectAdjustedColor() {
  const bool colour = m_ptrScanner != nullptr && (m_ptrScanner->IsColorScanner() || RgbCorrection());
  m_eColor = colour ? GetAdjustedColor() : GetUnadjustedColor();
  return m_eColor;
}

// ---- Stitch wires -------------------------------------------------------------------------

bool CContScan::FindStitchWires() {
  // A software scanner supplies the limits of each camera itself. On others they are searched for
  // in the last read: from both ends of a camera past black pixels to the first lit one, then, at
  // a seam with a neighbour, on to the dark dip of the wire.
  if (m_ptrScanner == nullptr) return false;
  CScanner& scanner = *m_ptrScanner;
  if (SoftwareScanner()) {
    const int cameras = std::clamp(scanner.GetCameraCount(), 0, 8);
    unsigned char block[32] = {};
    const int result = scanner.CIS_ReadStartStop(block, 4 * cameras, false);
    if (result == 0) {
      for (int i = 0; i < 4 * cameras; ++i) Log_Msg_Int("ReadStartStop::Buffer", block[i]);
    } else {
      Log_Msg_Int("CIS_ReadStartStop()::ErrorNo", result);
      Log_Msg_Hex("CIS_ReadStartStop()::ErrorNo", result);
    }
    const bool at600 = m_Pic.m_iResolution == 600;
    for (int k = 0; k < cameras; ++k) {
      int first = block[4 * k] << 8 | block[4 * k + 1];
      int last = block[4 * k + 2] << 8 | block[4 * k + 3];
      if (m_bHalfPixels) {
        first /= 2;
        last /= 2;
      }
      // A limit of 0 means no value. The default replaces it after the halving, so the default
      // itself is not halved.
      if (first == 0) first = at600 ? 288 : 580;
      if (last == 0) last = at600 ? 4688 : 9377;
      first += m_Pic.PixSumCameras(k - 1);
      last += m_Pic.PixSumCameras(k - 1);
      Log_Msg_Int("Camera", k);
      Log_Msg_Int("Camera First", first);
      Log_Msg_Int("Camera Last ", last);
      m_iWireFirst[k] = first;
      m_iWireLast[k] = last;
    }
    return true;
  }

  for (int k = 0; k < 8; ++k) m_iWireFirst[k] = m_iWireLast[k] = 0;
  if (m_Pic.PixSumCameras(0) < 1) return false;
  const int m = scanner.IsSorrelOrHarlo() ? 0 : 10;
  const int cameras = m_Pic.GetCameraCount();
  if (cameras < 1) return true;
  // The gray line, read only inside its length.
  const int length = m_pGreen == nullptr ? 0 : m_iRawLength;
  const auto g = [&](long long i) -> int { return i >= 0 && i < length ? m_pGreen[i] : 0; };
  // Gives half the mean of 50 samples, as the sum is divided by 100: samples of 200 yield 100. The
  // search below takes a sample at or under that level as part of a dip.
  const auto mean50 = [&](long long from, int step) {
    int sum = 0;
    for (int j = 0; j < 50; ++j) sum += g(from + step * j);
    return sum / 100;
  };

  if (cameras == 1) {
    const std::uint8_t* data = m_Pic.Data();
    const int bpp = m_Pic.BytePerPixel();
    const long long held = m_iBufferBytes;
    const auto byteAt = [&](long long pixel) -> int {
      const long long i = pixel * bpp;
      return data != nullptr && i >= 0 && i < held ? data[i] : 0;
    };
    int last = m_Pic.PixCameraA() - 10;
    while (last > 0 && byteAt(last) == 0) --last;
    int first = m;
    while (first < m_Pic.PixSumCameras(0) && byteAt(first) == 0) ++first;
    m_iWireLast[0] = last;
    m_iWireFirst[0] = first;
    if (last == 0 || first == m_Pic.m_iWidth) return false;
    return first != 0;
  }

  for (int k = 0; k < cameras; ++k) {
    const int start = m_Pic.PixSumCameras(k - 1);
    const int end = m_Pic.PixSumCameras(k);
    long long first = start + m;
    while (first < end && g(first) == 0) ++first;
    if (first >= end) return false;
    // The left end of the first camera borders on no neighbour, so its first lit pixel stands as
    // found.
    if (k > 0) {
      const long long f0 = first;
      const int t = mean50(f0 + 300, 1);
      first = f0 + 50;
      // If the sample 50 pixels in is brighter than the threshold, the walk goes right until the
      // level falls to it, up to 1050 pixels from the lit edge, and then down the slope to its
      // lowest point. The slope loop ends by itself, because samples past the line read as 0.
      // Without a dip, a fixed place 250 pixels before the lit edge is taken.
      if (t < g(first)) {
        first = f0 + 51;
        while (g(first) > t && first < f0 + 1050) ++first;
        if (first == f0 + 1050) {
          first = f0 - 250;
        } else {
          while (g(first) > g(first + 1)) ++first;
        }
      }
    }
    m_iWireFirst[k] = static_cast<int>(first);
    long long last = end - m;
    while (last > start && g(last) == 0) --last;
    if (last <= start) return false;
    // The last camera has no neighbour on its right; its m_iWireLast keeps the 0 from the reset
    // above.
    if (k == cameras - 1) return true;
    const long long l0 = last;
    const int t = mean50(l0 - 300, -1);
    last = l0 - 50;
    // The mirror image of the search above, walking left; without a dip the place 350 pixels
    // before the lit end is taken.
    if (t < g(last)) {
      last = l0 - 51;
      while (g(last) > t && last > l0 - 1050) --last;
      if (last == l0 - 1050) {
        last = l0 - 350;
      } else {
        while (g(last - 1) < g(last)) --last;
      }
    }
    m_iWireLast[k] = static_cast<int>(last);
  }
  return true;
}

// ---- Cleaning -----------------------------------------------------------------------------

void CContScan::Reset_255_Values() {
  if (m_ptrScanner == nullptr || m_Pic.Data() == nullptr) return;
  if (!(m_ptrScanner->IsColorScanner() || m_ptrScanner->GetGeneration() == 6) || m_eColor == ORM_COLOR_GRAY) return;
  const int cameras = std::min(m_ptrScanner->GetCameraCount(), 8);
  std::uint8_t* buffer = m_Pic.Data();
  const int held = m_iBufferBytes;
  int o = 0;
  for (int k = 0; k < cameras; ++k) {
    const int bytes = std::max(m_Pic.m_BiC[k], 0);
    for (int c = 0; c < 3; ++c) {
      const int first = o + c;
      const int last = o + bytes - 3 + c;
      if (last < first || last >= held) continue;
      int i = first;
      // Blanking stops at the first value other than 255, so saturated samples inside the picture
      // stay: 255 255 80 255 90 255 becomes 0 0 80 255 90 0. The walk from the left leaves out the
      // last sample, which the walk from the right begins with.
      do {
        if (buffer[i] != 255) break;
        buffer[i] = 0;
        i += 3;
      } while (i < last);
      i = last;
      do {
        if (buffer[i] != 255) break;
        buffer[i] = 0;
        i -= 3;
      } while (i > first);
    }
    o += bytes;
  }
}

void CContScan::ZeroNonVisiblePixels() {
  if (!m_bZeroNonVisible || m_Pic.m_iReceived < 1 || !SoftwareScanner()) return;
  m_Pic.CalculateHeight();
  const bool gray = !m_Pic.IsColor();
  for (int k = 0; k < 8 && m_Pic.PixCamera(k) > 0; ++k) {
    int start = 0;
    int stop = 0;
    m_ptrScanner->CIS_ReadStartForCamera(k, start, stop, false);
    const int o = m_Pic.PixSumCameras(k - 1);
    const int e = m_Pic.PixSumCameras(k);
    // Both ends are included. With a start of 580 and a stop of 9377, pixels 0 to 579 of the
    // camera and those from 9378 on are cleared. Only the channel lines change; the picture buffer
    // keeps its values.
    const auto zero = [&](int from, int to) {
      from = std::max(from, 0);
      to = std::min(to, m_iRawLength - 1);
      for (int i = from; i <= to; ++i)
        for (std::uint8_t* line : {m_pRed, m_pGreen, m_pBlue})
          if (line != nullptr && (!gray || line == m_pGreen)) line[i] = 0;
    };
    zero(o, o + start - 1);
    zero(o + stop + 1, e - 1);
  }
}

bool CContScan::BufferWithoutCISNoise(const CPicture& picture, const char* message) {
  const std::uint8_t* data = picture.Data();
  const int b = picture.BytePerPixel();
  const long long line = static_cast<long long>(std::max(picture.m_iWidth, 0)) * b;
  const long long window = static_cast<long long>(picture.m_iResolution) * b;
  if (data == nullptr || line < 1 || window < 1 || picture.m_iHeight < 1) return true;
  const long long held = std::max(picture.m_iReceived, 0);
  // The last byte of a window that is compared.
  const long long lastSample = 4 * b * ((window - 1) / (4 * b));
  // A CIS that outputs a flat level: every 4th pixel of the window equals its first
  // byte, and that byte is neither black nor saturated. Only windows inside the line
  // are examined (the right window of the last camera ends one byte past the line, a
  // byte never compared).
  const auto flat = [&](const std::uint8_t* w) {
    const std::uint8_t first = w[0];
    if (first < 1 || first > 254) return false;
    for (long long i = 4 * b; i < window; i += 4 * b)
      if (w[i] != first) return false;
    return true;
  };
  for (int y = 0; y < picture.m_iHeight; ++y) {
    const long long base = line * y;
    if (base + line > held) break;
    for (int k = 0; k < 8 && picture.PixCamera(k) > 0; ++k) {
      const long long left = static_cast<long long>(picture.PixSumCameras(k - 1)) * b + 1;
      const long long right = static_cast<long long>(picture.PixSumCameras(k)) * b + 1 - window;
      for (long long from : {left, right}) {
        if (from < 0 || from + lastSample >= line || !flat(data + base + from)) continue;
        Log_Msg(message, true);
        return false;
      }
    }
  }
  return true;
}

bool CContScan::BufferWithoutCISNoise() {
  return BufferWithoutCISNoise(m_Pic, "CContScan::BufferWithoutCISNoise()     Noise detected.");
}

// ---- Flat field ---------------------------------------------------------------------------

void CContScan::Analyze_Background() {
  // Call it once for each read. The first m_iBackgroundFrames calls add up the frames, the next
  // one turns the sums into factors 214 / mean, and later calls do nothing. Ten frames at 107 give
  // a sum of 1070 and the factor 2, which lifts 107 to 214.
  const int length = m_Pic.m_iWidth * (m_Pic.IsColor() ? 3 : 1);
  if (m_iBackgroundCount < m_iBackgroundFrames) {
    if (m_ptrBackground == nullptr || m_iBackgroundLength < length) {
      if (length < 1) {
        Log_Msg("ERROR :: m_ptrBackground == NULL", true);
        return;
      }
      delete[] m_ptrBackground;
      m_ptrBackground = new double[static_cast<std::size_t>(length)]();
      m_iBackgroundLength = length;
      m_iBackgroundCount = 0;
    }
    if (m_iBackgroundCount < 1) ResetBackground();
    const std::uint8_t* buffer = m_Pic.Data();
    const int n = buffer == nullptr ? 0 : std::min({length, m_iBackgroundLength, m_iBufferBytes});
    for (int i = 0; i < n; ++i) m_ptrBackground[i] += buffer[i];
    ++m_iBackgroundCount;
  } else if (m_iBackgroundCount == m_iBackgroundFrames && m_ptrBackground != nullptr) {
    const double frames = m_iBackgroundFrames;
    for (int i = 0; i < m_iBackgroundLength; ++i) {
      const double s = m_ptrBackground[i];
      // A mean of 1 or less gets the factor 0, which avoids a division by 0 and huge factors for
      // samples that are nearly black.
      m_ptrBackground[i] = s > frames ? 214.0 / (s / frames) : 0.0;
    }
    ++m_iBackgroundCount;
  }
}

void CContScan::DoSelfAdjust() {
  // m_ptrBackground has to hold the finished factors, so Analyze_Background must have run once
  // more than m_iBackgroundFrames. The channel lines and the picture buffer are both corrected, so
  // that they stay alike.
  if (m_ptrBackground == nullptr) return;
  std::uint8_t* buffer = m_Pic.Data();
  const double* factor = m_ptrBackground;
  if (m_Pic.IsGrayTone()) {
    if (m_pGreen == nullptr || m_Pic.m_iWidth < 1) return;
    const int n = std::min({m_Pic.m_iWidth, m_iBackgroundLength, m_iRawLength, m_iBufferBytes});
    qx::calibration::FlatFieldBytes(m_pGreen, factor, 1, n);
    if (buffer != nullptr) qx::calibration::FlatFieldBytes(buffer, factor, 1, n);
  } else if (m_Pic.IsColor()) {
    const int pixels = std::min({m_Pic.m_iWidth, m_iBackgroundLength / 3, m_iRawLength, m_iBufferBytes / 3});
    std::uint8_t* lines[3] = {m_pRed, m_pGreen, m_pBlue};
    // The combined pass takes all four arrays at once, so it is used only when they all exist and
    // no two lines are the same. Otherwise each line is corrected by itself, with every third
    // factor from c on.
    if (buffer != nullptr && m_pRed != nullptr && m_pGreen != nullptr && m_pBlue != nullptr && m_pRed != m_pGreen &&
        m_pGreen != m_pBlue && m_pRed != m_pBlue) {
      qx::calibration::FlatFieldColour(buffer, m_pRed, m_pGreen, m_pBlue, factor, pixels);
      return;
    }
    for (int c = 0; c < 3; ++c) {
      if (lines[c] == nullptr) return;
      qx::calibration::FlatFieldBytes(lines[c], factor + c, 3, pixels);
    }
    if (buffer != nullptr) qx::calibration::FlatFieldBytes(buffer, factor, 1, 3 * pixels);
  }
}

void CContScan::ResetBackground() {
  m_iBackgroundCount = 0;
  if (m_ptrBackground != nullptr)
    std::fill(m_ptrBackground, m_ptrBackground + std::max(m_iBackgroundLength, 0), 0.0);
}

void CContScan::ResetQuickCorrect() {
  m_iBackgroundCount = -1;
  delete[] m_ptrBackground;
  m_ptrBackground = nullptr;
  m_iBackgroundLength = -1;
}

// ---- Median -------------------------------------------------------------------------------

void CContScan::InsertInSortedArray(double* a, double v, int n) {
  // The array holds n values in descending order and needs room for one more. A value equal to
  // others goes behind them: 5 put into 9 5 2 gives 9 5 5 2.
  if (n <= 0) {
    a[0] = v;
    return;
  }
  int at = 0;
  while (at < n && !(a[at] < v)) ++at;
  for (int i = n; i > at; --i) a[i] = a[i - 1];
  a[at] = v;
}

namespace {

// The channel's first and last sample above 0 (0 each when there is none), and the
// samples the filter works on: every s-th from c below n.
struct tChannelRange {
  int first = 0;
  int last = 0;
};

tChannelRange ChannelRange(const double* v, int n, int s, int c) {
  tChannelRange r;
  for (int i = c; i < n; i += s)
    if (v[i] > 0) {
      r.first = i;
      break;
    }
  for (int i = n - s + c; i >= 0; i -= s)
    if (v[i] > 0) {
      r.last = i;
      break;
    }
  return r;
}

template <typename Kept>
void FilterMedian(double* background, int length, int n, int s, Kept&& kept) {
  n = std::min(n, length);
  if (background == nullptr || n < 1) return;
  std::vector<double> out(background, background + n);
  double window[kMedianValues + 1];
  for (int c = 0; c < s; ++c) {
    const tChannelRange r = ChannelRange(background, n, s, c);
    if (r.first > r.last) continue;
    for (long long i = r.first; i <= r.last; i += s) {
      for (int j = 0; j < kMedianValues; ++j) {
        // The window takes every second sample of the channel, 127 on each side of i; j = 127 is i
        // itself. Places beyond the ends repeat the end sample.
        const long long at = i + static_cast<long long>(2 * j - 254) * s;
        window[j] = background[at < r.first ? r.first : at > r.last ? r.last : at];
      }
      out[static_cast<std::size_t>(i)] = kept(window);
    }
  }
  std::copy(out.begin(), out.end(), background);
}

// One channel's samples w[0..m-1] (every s-th value of the background). The window of
// sample k is w[k - 254], w[k - 252], ..., w[k + 254], each index held to 0..m-1; the
// windows of k and k + 2 share all but one value, so each parity keeps its window sorted
// and moves it by taking out the value that leaves and putting in the one that comes.
// The kept value is the element at index 128 of the descending order, index 126 of the
// ascending one; equal values are equal doubles, so the order statistic is exactly the
// one an insertion sort of the same window gives.
// Binary searches over the window without branches on the data (the comparisons of a
// filter's window are unpredictable): std::lower_bound and std::upper_bound.
double* FirstNotBelow(double* a, double x) {
  // n is the number of candidates left: 255, 128, 64 and so on down to 1, eight rounds whatever
  // the data. The last comparison decides whether the answer is that candidate or the next place,
  // so it can be one past the end.
  double* base = a;
  for (int n = kMedianValues; n > 1;) {
    const int half = n / 2;
    base = base[half] < x ? base + half : base;
    n -= half;
  }
  return base + (*base < x);
}

double* FirstAbove(double* a, double x) {
  double* base = a;
  for (int n = kMedianValues; n > 1;) {
    const int half = n / 2;
    base = base[half] <= x ? base + half : base;
    n -= half;
  }
  return base + (*base <= x);
}

void SlidingMedian(const double* w, int m, double* out) {
  const auto at = [&](long long k) { return w[k < 0 ? 0 : k >= m ? m - 1 : k]; };
  double sorted[kMedianValues];
  for (int parity = 0; parity < 2 && parity < m; ++parity) {
    for (int j = 0; j < kMedianValues; ++j) sorted[j] = at(parity + 2LL * j - 254);
    std::sort(sorted, sorted + kMedianValues);
    for (long long k = parity; k < m; k += 2) {
      out[k] = sorted[kMedianValues - 1 - kMedianIndex];
      if (k + 2 >= m) break;
      const double leaving = at(k - 254);
      const double coming = at(k + 256);
      if (leaving == coming) continue;
      double* gone = FirstNotBelow(sorted, leaving);
      double* place = FirstAbove(sorted, coming);
      // Close the gap and open one where the new value belongs, in one move. The moves
      // are short and overlap by one place; a plain loop beats the library's memmove,
      // whose overlapping backward copy takes its slow path.
      if (place > gone) {
        // Taking 3 out of 1 3 5 7 and putting in 6: 5 moves down one place and 6 goes in front of
        // 7, which gives 1 5 6 7.
        for (double* p = gone; p < place - 1; ++p) p[0] = p[1];
        place[-1] = coming;
      } else {
        for (double* p = gone; p > place; --p) p[0] = p[-1];
        *place = coming;
      }
    }
  }
}

}  // namespace

// Smooths the background of the first camera only, channel by channel, between the first and last
// sample above 0; the black ends stay as they are. It gives the same values as
// MedianFiltrationBySorting with far less work, because the window slides instead of being sorted
// anew for each sample.
void CContScan::MedianFiltration() {
  const int s = RgbCorrection() ? 3 : 1;
  const int n = std::min(m_Pic.m_BiC[0], m_iBackgroundLength);
  double* background = m_ptrBackground;
  if (background == nullptr || n < 1) return;
  std::vector<double> samples, kept;
  for (int c = 0; c < s; ++c) {
    const tChannelRange r = ChannelRange(background, n, s, c);
    if (r.first > r.last) continue;
    const int m = (r.last - r.first) / s + 1;
    samples.resize(static_cast<std::size_t>(m));
    kept.resize(static_cast<std::size_t>(m));
    for (int k = 0; k < m; ++k) samples[static_cast<std::size_t>(k)] = background[r.first + k * s];
    SlidingMedian(samples.data(), m, kept.data());
    // Channels do not share samples, so each is written back as soon as it is done.
    for (int k = 0; k < m; ++k) background[r.first + k * s] = kept[static_cast<std::size_t>(k)];
  }
}

void CContScan::MedianFiltrationBySorting() {
  const int s = RgbCorrection() ? 3 : 1;
  FilterMedian(m_ptrBackground, m_iBackgroundLength, m_Pic.m_BiC[0], s, [](double* window) {
    double sorted[kMedianValues + 1];
    for (int j = 0; j < kMedianValues; ++j) InsertInSortedArray(sorted, window[j], j);
    return sorted[kMedianIndex];
  });
}

// ---- Export and replay --------------------------------------------------------------------

void CContScan::PutExportHeader(COvkFileHeader& header, bool mtf, int width, bool withId, const char* id, int m1,
                                int m2, int m3, int c1, int c2, int c3, const char* text) {
  CScanner& scanner = *m_ptrScanner;
  if (mtf) {
    header.PutMTF();
  } else {
    header.PutOscilloscope();
  }
  if (char* name = scanner.GetScannerName(); name != nullptr) {
    if (name[0] != 0) header.PutScannerName(name);
    delete[] name;
  }
  if (withId) header.PutScannerID(id);
  header.PutColor(m_Pic.IsColor() ? 254 : 4);
  header.PutCameraUsed(255);
  header.PutIsCorrected(m_bCorrected);
  header.PutFirmwareRevision(scanner.GetFirmwareVersion());
  header.PutFirmwareBuild(scanner.GetFirmwareBuild());
  header.PutDate();
  header.PutTime();
  header.PutWidth(width);
  header.PutIsColorScanner(scanner.IsColorScanner());
  header.PutCameraCount(scanner.GetCameraCount());
  header.PutScannerWidth1200(scanner.m_InquiryPages.GetInt32(0xC1, 28, 0));
  header.PutGeneration(scanner.GetGeneration());
  header.PutScannerFamily(scanner.GetSoftwareScannerFamily());
  header.PutCameraAPix(m_Pic.m_BiC[0]);
  header.PutCameraBPix(m_Pic.m_BiC[1]);
  header.PutCameraCPix(m_Pic.m_BiC[2]);
  header.PutCameraDPix(m_Pic.m_BiC[3]);
  header.PutCameraEPix(m_Pic.m_BiC[4]);
  header.PutCameraFPix(m_Pic.m_BiC[5]);
  header.PutCameraGPix(m_Pic.m_BiC[6]);
  header.PutCameraHPix(m_Pic.m_BiC[7]);
  header.PutSelectedCamera(m_iSelectedCamera);
  header.PutMagnification(m1, m2, m3);
  header.PutCenterLines(c1, c2, c3);
  if (text != nullptr) header.PutText(text);
  header.MakeDataPointer();
}

bool CContScan::SaveOscillScan(const char* file, bool withId, const char* id, int m1, int m2, int m3, int c1, int c2,
                               int c3, const char* text) {
  if (file == nullptr || m_ptrScanner == nullptr) return false;
  long long sum = 0;
  for (int k = 0; k < 8; ++k) sum += m_Pic.m_BiC[k];
  // The payload is the buffer's first bytes: never more than the buffer holds.
  const int width = static_cast<int>(std::clamp<long long>(sum, 0, m_iBufferBytes));
  COvkFileHeader header;
  PutExportHeader(header, false, width, withId, id, m1, m2, m3, c1, c2, c3, text);
  File out(qx::calibration::OpenDataFileForWriting(file, false));
  if (!out) return false;
  bool ok = m_Pic.Data() != nullptr;
  const auto headerBytes = static_cast<std::size_t>(header.GetLength());
  if (ok) ok = std::fwrite(header.GetCharPointer(), 1, headerBytes, out.get()) == headerBytes;
  if (ok && width > 0) ok = std::fwrite(m_Pic.Data(), 1, static_cast<std::size_t>(width), out.get()) == static_cast<std::size_t>(width);
  // Closing can bring to light a failed write of buffered data, so its result counts. It stands to
  // the left of && so that the file is closed even when ok is already false; release() keeps the
  // deleter from closing it twice.
  return std::fclose(out.release()) == 0 && ok;
}

int CContScan::Load_MTF_Sheet() {
  if (m_ptrScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& scanner = *m_ptrScanner;
  scanner.EnablePaperMove(true);
  scanner.m_ScannerInterface.Clock().SleepMs(1000);
  const int result = scanObjectPosition(scanner.GetScannerHandle(), 1, 7200);
  scanner.PaperReady(90, false);
  return result;
}

bool CContScan::Save_MTF_Scan(const char* file, bool withId, const char* id, int m1, int m2, int m3, int c1, int c2,
                              int c3, const std::uint8_t* b1, const std::uint8_t* b2, const std::uint8_t* b3,
                              const std::uint8_t* b4, const std::uint8_t* b5, int i1, int i2, int i3, const double* d,
                              const bool* f, const char* text) {
  if (file == nullptr || m_ptrScanner == nullptr || m_Pic.Data() == nullptr) return false;
  const int pixels = std::max(m_Pic.m_iWidth, 0);
  const int width = static_cast<int>(std::min<long long>(static_cast<long long>(pixels) * m_Pic.BytePerPixel(), m_iBufferBytes));
  COvkFileHeader header;
  PutExportHeader(header, true, width, withId, id, m1, m2, m3, c1, c2, c3, text);
  // The payload is put together in full first: picture bytes, five lines, three integers, seven
  // doubles, seven flags. For 5000 gray pixels that is 5000 + 25000 + 12 + 56 + 7 = 30075 bytes. d
  // and f may be null but otherwise need seven entries each, and each line given needs one byte
  // for every pixel.
  std::vector<std::uint8_t> payload(m_Pic.Data(), m_Pic.Data() + width);
  // Each of the five lines holds one byte a pixel; a missing one is written as zeros.
  for (const std::uint8_t* line : {b1, b2, b3, b4, b5}) {
    if (line != nullptr) {
      payload.insert(payload.end(), line, line + pixels);
    } else {
      payload.insert(payload.end(), static_cast<std::size_t>(pixels), 0);
    }
  }
  for (int value : {i1, i2, i3})
    for (int k = 0; k < 4; ++k) payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * k)));
  for (int k = 0; k < 7; ++k) {
    // The bits are written from the lowest byte up, so the file does not depend on the byte order
    // of the machine.
    std::uint64_t bits = 0;
    const double value = d != nullptr ? d[k] : 0.0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int j = 0; j < 8; ++j) payload.push_back(static_cast<std::uint8_t>(bits >> (8 * j)));
  }
  for (int k = 0; k < 7; ++k) payload.push_back(f != nullptr && f[k] ? 1 : 0);
  File out(qx::calibration::OpenDataFileForWriting(file, false));
  if (!out) return false;
  const auto headerBytes = static_cast<std::size_t>(header.GetLength());
  bool ok = std::fwrite(header.GetCharPointer(), 1, headerBytes, out.get()) == headerBytes;
  if (ok) ok = std::fwrite(payload.data(), 1, payload.size(), out.get()) == payload.size();
  return std::fclose(out.release()) == 0 && ok;
}

// Loads a recorded file for ViewLog. The log held so far is replaced only after the new one has
// been read completely, so a failed call leaves the old one in place.
bool CContScan::ReadLog(const char* file) {
  if (file == nullptr) return false;
  File in(qx::calibration::OpenDataFileForReading(file));
  if (!in) return false;
  COvkFileHeader header;
  if (!header.ReadHeader(in.get())) return false;
  const long long length = qx::calibration::DataFileLength(in.get()) - header.GetDataPointerValue();
  int width = 0;
  // The width the file claims must lie inside the bytes that follow.
  if (length < 0 || length > kMaxPictureBytes - 10 || (header.GetWidth(&width) && (width < 0 || width > length)))
    return false;
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[static_cast<std::size_t>(length) + 10]());
  if (std::fread(data.get(), 1, static_cast<std::size_t>(length), in.get()) != static_cast<std::size_t>(length))
    return false;
  delete[] m_pLogData;
  m_pLogData = data.release();
  m_iLogLength = static_cast<int>(length);
  m_iLogIndex = 0;
  return true;
}

// Shows the next frame of the loaded log and starts again after the last. Frames begin m_iLength
// bytes apart, but only the visible width has to be there: with a stride of 1000, a frame of 900
// and 2900 bytes, frames 0 to 2 are shown.
bool CContScan::ViewLog() {
  std::uint8_t* buffer = m_Pic.Data();
  if (m_pLogData == nullptr || buffer == nullptr) return true;
  const long long frame = static_cast<long long>(std::max(m_Pic.m_iWidth, 0)) * m_Pic.BytePerPixel();
  const long long stride = m_Pic.m_iLength;
  const auto whole = [&](long long index) { return index >= 0 && index * stride + frame <= m_iLogLength; };
  if (stride < 1 || frame > m_iBufferBytes || !whole(0)) return true;
  // Width or stride may have changed since the last call, so the index is checked again before the
  // copy.
  if (!whole(m_iLogIndex)) m_iLogIndex = 0;
  std::memcpy(buffer, m_pLogData + m_iLogIndex * stride, static_cast<std::size_t>(frame));
  ++m_iLogIndex;
  if (!whole(m_iLogIndex)) m_iLogIndex = 0;
  SplitBuffer();
  return true;
}

void CContScan::InitializeReccorder() {
  if (m_pRecorder == nullptr) m_pRecorder = new CContScanReccorder(this);
}

void CContScan::RemoveBuffers() {
  for (std::uint8_t** array : {&m_pRed, &m_pGreen, &m_pBlue, &m_bufferMarker, &m_pSpare1, &m_pSpare2, &m_pLogData}) {
    delete[] *array;
    *array = nullptr;
  }
  delete[] m_ptrBackground;
  m_ptrBackground = nullptr;
  m_iBackgroundLength = -1;
  m_iBackgroundCount = -1;
  m_iMarkerLength = 0;
  m_iLogLength = -1;
}

// ---- A picture from the continuous scan ---------------------------------------------------

int CContScanPicture::ScanPicture(CScanner* scanner, CPicture* pic, int lines, PICTURE_DATA kind) {
  if (scanner == nullptr || pic == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  scanner->m_Adjust.Disable(CAdjust::kNoWait);
  pic->ResetVariables();
  CContScan engine(scanner);
  engine.m_bGainTimes4 = false;
  // SetUpScan copies the engine's bits to the scanner, so they are taken over first; otherwise the
  // set-up would change the scanner's own setting.
  engine.m_bWindowBit5 = scanner->m_bWindowBit5;
  engine.m_bWindowBit6 = scanner->m_bWindowBit6;
  int result = engine.InitScan(scanner->IsColorScanner() ? kScanModeColor : kScanModeGray);
  if (result != 0) return result;
  QX::IClock& clock = scanner->m_ScannerInterface.Clock();
  std::int64_t lastProgress = clock.NowMs();
  bool full = false;
  while (!full && pic->m_iHeight < lines) {
    result = engine.DoScan_2();
    if (result != 0) break;
    CPicture& source = engine.m_Pic;
    bool added = false;
    // A read with CIS noise is dropped whole and treated like one that brought nothing.
    if (source.m_iReceived > 0 && source.CalculateHeight() > 0 && engine.BufferWithoutCISNoise()) {
      // The picture can be allocated only now, as its width is known from the first good read.
      // Copying m_BiC below makes this test false for later reads.
      if (pic->m_BiC[0] < 1) {
        if (!pic->Allocate_Pix(source.m_iWidth, lines, scanner->GetPhysicalResolution(), kind))
          return SCAN_RESULT_NOT_SUPPORTED;
        std::copy(source.m_BiC, source.m_BiC + 8, pic->m_BiC);
        pic->m_iHeight = 0;
        pic->m_iReceived = 0;
      }
      const int line = pic->IsColor() ? pic->m_iWidth3 : pic->m_iWidth;
      // Lines of the engine's buffer, never past the bytes it received.
      const int available = line < 1 ? 0 : std::min(source.m_iHeight, source.m_iReceived / line);
      for (int y = 0; y < available && pic->m_iHeight < lines; ++y) {
        // The next line would not fit, so the picture counts as full and the loop ends without an
        // error.
        if (static_cast<long long>(pic->m_iReceived) + line > pic->m_iLength) {
          full = true;
          break;
        }
        std::memcpy(pic->Data() + pic->m_iReceived, source.Data() + static_cast<std::size_t>(y) * line,
                    static_cast<std::size_t>(line));
        pic->m_iReceived += line;
        ++pic->m_iHeight;
        added = true;
      }
    }
    if (added) {
      lastProgress = clock.NowMs();
      continue;
    }
    // Reached only when a read added no line, so the cancel check, the time limit and the pause do
    // not slow a running scan. The limit counts from the last line added, not from the start.
    if (CCancel::IsCancelRequested()) {
      CCancel::SetCancelled();
      return MapOrmTestErrorIDToOrmResult(120);
    }
    if (clock.NowMs() - lastProgress > CScanner::kUnboundedWaitLimitMs) return MapOrmTestErrorIDToOrmResult(1185);
    clock.SleepMs(200);
  }
  return result;
}
