// The automatic-stitch object, its sheet scan, the colour-chart window and the readiness
// check.

#include "calibration/stitching/auto_stitch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/file_helpers.h"

namespace {

// Inquiry page 0xC1: camera count, maximum width (1/1200 inch).
constexpr unsigned char kWidthAt = 28;
// The status READ: 21 bytes, state in byte 0, paper status in byte 1, flags in byte 6,
// seconds since the last adjustment at bytes 9..12.
constexpr int kStatusLength = 21;
constexpr int kStatusState = 0;
constexpr int kStatusPaper = 1;
constexpr int kStatusFlags = 6;
constexpr int kStatusSeconds = 9;
// Records of 64 bytes follow the 4-byte header; each holds its text in its bytes 2..63,
// bytes 6..67 of the reply for the first.
constexpr int kDiagnosticRecord = 64;
constexpr int kDiagnosticTextAt = 2;
constexpr int kDiagnosticTextLength = 62;
// An adjustment older than two hours with the "adjust wanted" flag (bit 3) is due.
constexpr int kAdjustDueSeconds = 7200;

// ScanSheet keeps polling while the status is one of these four codes; every other code ends its
// wait.
bool IsPaperMoving(int status) { return status >= 0x20 && status <= 0x23; }

// Inches truncated to tenths. The small lift keeps a value such as 5.2, held as
// 5.19999..., at 5.2.
double TruncateTenth(double inch) { return std::trunc(inch * 10.0 + 1e-9) / 10.0; }

}  // namespace

// The scanner object gets the same clock as this object, so the waits of both run on one time
// source.
CAutoStitch::CAutoStitch(QX::IClock& clock) : m_Scanner(clock), m_clock(clock) {
  GetProgramPath(m_szProgramPath);
}

// A scanner handed over by handle stays open, since its owner closes it. The save buffers are
// arrays owned by this object, hence delete[].
CAutoStitch::~CAutoStitch() {
  if (!m_bOpenedByHandle && m_Scanner.IsOpen()) m_Scanner.CloseScanner(true);
  for (unsigned char*& buffer : m_pSaveBuffer) {
    delete[] buffer;
    buffer = nullptr;
  }
}

void CAutoStitch::OpenScannerByHandle(int handle) {
  m_Scanner.SetScannerHandle(handle);
  m_bOpenedByHandle = true;
}

bool CAutoStitch::Initialize() {
  InitAutoStitch();
  return true;
}

// The limit arrays have three entries, which is the count passed. Only the first three corrections
// are reset here; the others keep what they held.
void CAutoStitch::InitAutoStitch() {
  m_Scanner.GetStitchLimits(3, m_iStitchLimitMin, m_iStitchLimitMax);
  for (int i = 0; i < 3; ++i) m_dStitchCorrection[i] = -1000.0;
  GetStitchValues();
}

void CAutoStitch::GetStitchValues() {
  // Up to four cameras have at most three seams, so three pointers are enough. From five cameras
  // on, the array overload receives the whole per-seam array.
  if (CameraCount() < 5) {
    m_Scanner.GetStitchValues(&m_iStitchValue[0], &m_iStitchValue[1], &m_iStitchValue[2]);
  } else {
    m_Scanner.GetStitchValues(m_iStitchValue);
  }
}

int CAutoStitch::CameraCount() { return m_Scanner.GetCameraCount(); }

// With m_bCMPattern set the sheet is not ejected: LoadPaper runs instead and its code is returned.
int CAutoStitch::EjectPaper() { return MayEjectPaper() ? m_Scanner.EjectPaperFront() : m_Scanner.LoadPaper(); }

// The window is always 8 by 7 inches, 1 inch down the sheet; only its left edge depends on the
// scanner width. A width not listed, such as 42, gets 3.33.
bool CAutoStitch::GetIT8Position(int widthInch, double& dX, double& dY, double& dW, double& dH) {
  dW = 8.0;
  dH = 7.0;
  dY = 1.0;
  switch (widthInch) {
    case 18:
    case 24: dX = 0.1; break;
    case 25:
    case 50: dX = 2.1; break;
    case 36: dX = 0.67; break;
    case 40: dX = 2.67; break;
    case 44: dX = 0.33; break;
    case 54: dX = 4.1; break;
    default: dX = 3.33; break;
  }
  return true;
}

// Works out the window in inches, sizes the picture buffer for it, waits for the paper, scans,
// then trims and, for the stitching type, analyses the picture. False means a refused buffer or a
// failed scan, with the reason in m_iScanResult.
bool CAutoStitch::ScanSheet(_eAutoStitch_Scan type) {
  ++m_iScanCount;
  m_iScanResult = 0;
  const bool colour = type == eAutoStitch_Scan_Color;
  const bool stitching = type == eAutoStitch_Scan_Stitching;
  const bool cis = m_Scanner.IsCISScanner();
  const double W = m_Scanner.m_InquiryPages.GetInt32(0xC1, kWidthAt, 0) / 1200.0;
  const int N = CameraCount();
  int R = m_Scanner.GetPhysicalResolution();
  Log_Msg_Format(false,
                 "\n\n----\nScanSheet::eAutoStitch_Scan ScanType  = %d\nPhys Res = %d\nMaxWidth Inch = %6.1f\nCamera Count %d\nm_dCameraB_HorizontalLine_Correction_Inch = %6.1f\n----\n",
                 static_cast<int>(type), R, W, N, m_dCameraB_HorizontalLine_Correction_Inch);
  m_Pic.ResetVariables();
  // Integer arithmetic: 1200 becomes 412. The buffer size, the picture's resolution and the scan
  // command all use this value from here on.
  if (colour && cis) R = R / 100 + 400;

  // P is the width one camera covers. The default window runs from 2 inches before the first seam
  // to 2 inches after the last: 40 inches with 4 cameras gives P = 10, dX = 8 and dW = 24, so it
  // ends at 32 with the last seam at 30. A camera count of 0 gives P = 0 instead of a division by
  // zero.
  const double P = N > 0 ? W / N : 0.0;
  double dX = P - 2.0, dY = 4.2, dW = (N - 2) * P + 4.0, dH = 4.0;
  if (colour) {
    if (m_bCMPattern) GetIT8Position(m_Scanner.GetScanWidthInch(), dX, dY, dW, dH);
    if (cis) {
      dW += 1.0;
      dX = static_cast<int>(W) == 36 && N == 5 ? 4.0 : 0.0;
    }
  } else {
    const CPatchPosition& band = m_SheetLayout.m_AlignmentArea;
    // A valid band from the layout takes precedence over the fixed positions. The window is
    // centred on it and one inch taller: a band at 4.0 of height 2.0 gives dH = 3.0 and dY = 3.5.
    // The lower bound of 0 keeps the window from starting above the sheet.
    if (band.m_bValid) {
      dH = band.m_dHeight + 1.0;
      dY = std::max(band.m_dY + band.m_dHeight / 2.0 - dH / 2.0, 0.0);
    } else {
      if (m_bCMPattern) {
        dY = 19.5;
        dH = 2.5;
      }
      // Tested after the pattern case, so the second sheet's position wins when both flags are
      // set.
      if (m_bSecondSheet) {
        dY = 11.5;
        dH = 3.0;
      }
    }
  }
  // The correction comes from AnalysePicture and moves the window along with the horizontal line.
  // It must come before the rotation case, which replaces dY altogether.
  if (stitching) dY += m_dCameraB_HorizontalLine_Correction_Inch;
  if (m_bRotatePicture) dY = 1.5;
  if (m_bFullWidthOnce || (stitching && cis)) {
    dX = 0.0;
    dW = W;
    m_bFullWidthOnce = false;
  }
  Log_Msg_Format(false, "dX = %3.2f\ndY = %3.2f\ndW = %3.2f\ndH = %3.2f", dX, dY, dW, dH);

  ScanModeType mode = kScanModeGray;
  PICTURE_DATA kind = PIC_GRAY;
  if (colour) {
    mode = kScanModeColor;
    kind = PIC_RGB;
  } else if (stitching) {
    if (cis) {
      // Half an inch is added at both the top and the bottom of the window.
      dY -= 0.5;
      dH += 1.0;
    }
    if (m_Scanner.IsSorrelOrHarlo()) {
      dY -= 2.0;
      dH += 1.0;
    }
  }
  // Worked out in 64 bits and bounded: the width and resolution come from the scanner's
  // pages, and a misreported one must not size an allocation.
  const double rows = (dH * R + 100.0) * R * dW;
  // A NaN, infinite or huge size must not reach the cast, whose result would be undefined; it
  // becomes -1 and is refused below. Otherwise the size is rows plus 100 spare ones, times the
  // pixels per row: dH = 4, dW = 24 at 600 dpi gives 2500 * 14400 = 36,000,000 bytes in gray, and
  // 109,000,000 in colour.
  const std::int64_t f = std::isfinite(rows) && rows < 1e15 ? static_cast<std::int64_t>(rows) : -1;
  const std::int64_t L = f < 0 ? -1 : colour ? 3 * f + 1000000 : f;
  Log_Msg_Int("iNewLength", static_cast<int>(std::clamp<std::int64_t>(L, -1, 0x7FFFFFFF)));
  Log_Msg_Int("m_Pic.m_iLength", m_Pic.m_iLength);
  // The upper limit of 2^30 also guarantees that the later casts of L to int lose nothing.
  if (L < 1 || L > kMaxSheetBytes) {
    Log_Msg_Format(false, "ScanSheet: sheet buffer of %lld bytes refused (limit %lld)", static_cast<long long>(L),
                   static_cast<long long>(kMaxSheetBytes));
    std::snprintf(m_szError, sizeof m_szError, "%s", "ScanSheet: sheet buffer too large");
    m_iScanResult = -1;
    return false;
  }
  m_Pic.m_iResolution = R;
  m_Pic.m_PicData = kind;
  if (m_Pic.m_iLength < L) {
    Log_Msg("m_Pic.m_iLength < iNewLength", false);
    Log_Msg_Int("Allocating new length", static_cast<int>(L));
    // The reset comes first, so resolution, kind and length have to be set again after it.
    m_Pic.ResetVariables();
    m_Pic.m_iResolution = R;
    m_Pic.m_PicData = kind;
    m_Pic.m_iLength = static_cast<int>(L);
  }
  if (m_Pic.Data() == nullptr) {
    std::uint8_t* buffer = AllocatePictureBuffer(m_Pic.m_iLength);
    // Bytes the scan never delivers keep this middle gray instead of random memory.
    std::memset(buffer, 0x7F, static_cast<std::size_t>(m_Pic.m_iLength));
    const int length = m_Pic.m_iLength;
    m_Pic.AdoptBuffer(buffer, length);
    m_Pic.m_iLength = length;
  }

  if (m_Scanner.IsFlatBedScanner()) Pause(1000);
  // The paper still moving: wait for it to settle, within the scanner object's bound.
  const std::int64_t waitStart = m_clock.NowMs();
  for (;;) {
    const int status = m_Scanner.G5_GetPaperStatus();
    // This status asks for one load and ends the wait without another poll. The moving codes are
    // polled every 200 ms until they clear or the time limit passes.
    if (status == 0x12) {
      m_Scanner.LoadPaper();
      Pause(200);
      break;
    }
    if (!IsPaperMoving(status) || m_clock.NowMs() - waitStart > CScanner::kUnboundedWaitLimitMs) break;
    Pause(200);
  }

  m_bScanning = true;
  dX = TruncateTenth(dX);
  dW = TruncateTenth(dW);
  if (m_bFixedYH) {
    dY = m_dFixedY;
    dH = m_dFixedH;
  }
  int error = Scan(m_Pic.Data(), dX, dY, dW, dH, R, mode, type);
  if (error != 0) m_Scanner.GetRealError(error);
  Log_Msg_Int("CAutoStitch::Scan ErrorNo", error);
  Log_Msg_Hex("CAutoStitch::Scan ErrorNo", error);
  Log_Msg_Int("CAutoStitch::Scan Pic.m_iHeight", m_Pic.m_iHeight);

  m_Scanner.StopScanning();
  m_bScanFinished = true;
  m_bScanning = false;
  if (!colour) {
    m_Scanner.StopScanning();
    if (!m_bCMPattern) m_Scanner.LoadPaperIfNeeded();
  }
  m_Scanner.GetRealError(error);
  if (error == kPaperBeingLoaded) error = 0;
  // Without a width there is no row length to derive a height from. The -1 also fails the height
  // test before the seam marks are written.
  if (m_Pic.m_iWidth == 0) {
    m_Pic.m_iHeight = -1;
  } else {
    m_Pic.CalculateHeight();
  }

  if (error != 0) {
    // Code 2 is exchanged for GetLastAsc's value, so both the error text and m_iScanResult carry
    // that value.
    if (error == 2) error = m_Scanner.GetLastAsc();
    char where[] = "ScanSheet::Scan";
    GetErrorText(error, m_Scanner.GetScannerHandle(), where);
    m_iScanResult = error;
    return false;
  }
  m_iScanResult = 0;
  // A scan that was aborted or stopped without an error still returns true, but its picture stays
  // untrimmed and unanalysed.
  if (!m_bAbort && !m_bStop) {
    if (!cis) {
      m_Pic.RemoveBlackColumns(0, 255);
    } else {
      m_Pic.RemoveBlackColumns(10, -1);
      if (m_Pic.m_iHeight > 0) {
        const int last = m_Pic.m_iHeight - 1;
        // Writes the seam number as gray value into two neighbouring pixels per seam in the last
        // row: 5 cameras give the marks 0 to 3.
        for (int i = 0; i + 2 <= N && i < kSeams; ++i) {
          const auto mark = static_cast<std::uint8_t>(i);
          const int x = m_Pic.PixSumCameras(i);
          m_Pic.SetPixel(x - 1, last, mark, mark, mark);
          m_Pic.SetPixel(x, last, mark, mark, mark);
        }
      }
    }
    if (m_bRotatePicture) m_Pic.RotatePicture(N);
    if (stitching) AnalyzeStitchPicture();
  }
  return true;
}

// Reads the status once and turns it into ready or not ready, with the reason in m_iReadyState.
// That field is written only for the cases that set it below; a failed read, state 5 and the final
// true leave its old value.
bool CAutoStitch::IsScannerReady() {
  unsigned char status[kStatusLength] = {};
  int received = 0;
  const int result = scanRead(m_Scanner.GetScannerHandle(), status, kStatusLength, 0x80, 0, &received);
  Log_Msg_Hex("CAutoStitch::IsScannerReady()::scanRead::ErrorNo", result);
  // Only what arrived is read: a failed or short status answers "not ready".
  if (result != 0 || received < kStatusSeconds + 4) return false;
  const int state = status[kStatusState];
  if (state == 2 || state == 3) {
    m_iReadyState = state;
    return false;
  }
  if (state == 9) {
    m_iReadyState = 4;
    return true;
  }
  if (state == 5) {
    // Two requests are needed: the first fetches only the header, whose bytes 2 and 3 give the
    // length, high byte first, and the second fetches the records. Bytes 0x00 0x80 mean 128, which
    // is two records.
    unsigned char header[4] = {};
    scanReceiveDiagnostic(m_Scanner.GetScannerHandle(), header, sizeof header);
    const int length = header[2] * 256 + header[3];
    Log_Msg_Format(false, "scanReceiveDiagnostic::Length = %d", length);
    if (length >= kDiagnosticRecord) {
      // The request carries its length in 16 bits: a header of at most 65,531 record bytes.
      const int asked = std::min(length + 4, 0xFFFF);
      std::vector<unsigned char> reply(static_cast<std::size_t>(asked), 0);
      scanReceiveDiagnostic(m_Scanner.GetScannerHandle(), reply.data(), static_cast<unsigned short>(asked));
      // Only whole records are read, so a cut-off one at the end is skipped. The text array has
      // one byte more than is copied, which stays zero and ends the string.
      for (int at = 4; at + kDiagnosticRecord <= asked; at += kDiagnosticRecord) {
        char text[kDiagnosticTextLength + 1] = {};
        std::memcpy(text, &reply[static_cast<std::size_t>(at + kDiagnosticTextAt)], kDiagnosticTextLength);
        Log_Msg(text, false);
      }
    }
    return false;
  }
  if (status[kStatusPaper] == 20) {
    m_iReadyState = 5;
    return false;
  }
  // High byte first: 00 00 1C 21 is 7201 seconds, just over the limit, while 7200 is not yet due.
  // The bytes are widened to unsigned before the shift so that a high first byte cannot run into
  // an int's sign bit.
  const auto seconds = static_cast<std::uint32_t>(status[kStatusSeconds]) << 24 |
                       static_cast<std::uint32_t>(status[kStatusSeconds + 1]) << 16 |
                       static_cast<std::uint32_t>(status[kStatusSeconds + 2]) << 8 | status[kStatusSeconds + 3];
  Log_Msg_Format(false, "Sec since last adjust = %d", static_cast<int>(seconds));
  if (static_cast<int>(seconds) > kAdjustDueSeconds && (status[kStatusFlags] & 0x08) != 0) {
    m_iReadyState = 6;
    return false;
  }
  return true;
}
