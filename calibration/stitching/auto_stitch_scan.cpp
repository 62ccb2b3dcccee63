// The automatic stitch's own scan: command by command, reading the raw image itself so that
// it can follow the transfer, guess a camera layout the scanner does not report and stop
// cleanly on an abort.

#include <algorithm>
#include <cstdint>

#include "access/scan_api.h"
#include "calibration/stitching/auto_stitch.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/picture_scan.h"

namespace {

// Codes as GetLastAsc returns them. Scan repeats the paper move once on 0x3A00; ReadLoop takes the
// other two as the normal end of a page.
constexpr int kMediumNotPresent = 0x3A00;
constexpr int kEndOfMedium = 0x3B09;
constexpr int kBeginningOfMedium = 0x3B0A;
constexpr unsigned kNoDataInLastScan = 993;
// Inquiry page 0xC1: the scanner's transfer size (bytes), page 0xC0: the generation.
constexpr unsigned char kTransferAt = 24;
constexpr unsigned char kGenerationAt = 60;
// Pause between reads that bring nothing.
constexpr std::int64_t kEmptyReadPauseMs = 10;

}  // namespace

// Writes to the log only when a flag is set, so an undisturbed scan adds no lines. The step number
// tells between which two commands the request arrived.
void CAutoStitch::check_bools(int step, bool& abort, bool& stop) {
  if (!abort && !stop) return;
  Log_Msg_Int("No", step);
  Log_Msg_Int("Abort", abort);
  Log_Msg_Int("Stop", stop);
}

// Runs the whole scan through CScan, which fills m_Pic directly. The buffer given to Scan is not
// used on this path.
int CAutoStitch::SorrelScan(double dX, double dY, double dW, double dH, int resolution, _eAutoStitch_Scan type) {
  CScan scan(m_clock);
  scan.m_pScanner = &m_Scanner;
  scan.m_ptrPic = &m_Pic;
  // These scanners are always read in gray; a colour picture from one becomes gray.
  const int result = scan.Scan(dX, dY, dW, dH, resolution, kScanModeGray, READ_SCAN_WHOLE, 255, 0, 50, 0, 1.0,
                               false, false, -1);
  if (type == eAutoStitch_Scan_Stitching && m_Pic.m_PicData == PIC_RGB) m_Pic.MakeGrayFromRGB(1);
  return result;
}

// Returns 0 for a finished scan and also for an abort or stop, so the caller has to look at
// m_bAbort and m_bStop to tell them apart. Any other value is an error code, after
// SendSetWindowCommand, MovePaperToWindow and SendScanCommand the sense code where the status was
// 2.
int CAutoStitch::Scan(unsigned char* buffer, double dX, double dY, double dW, double dH, int resolution,
                      ScanModeType mode, _eAutoStitch_Scan type) {
  if (m_Scanner.IsSorrelOrHarlo()) return SorrelScan(dX, dY, dW, dH, resolution, type);
  bool abort = false, stop = false;
  const auto trace = [&](int step) {
    abort = m_bAbort;
    stop = m_bStop;
    check_bools(step, abort, stop);
  };
  // Left-over requests from an earlier scan must not end this one. A request made before this
  // point is therefore dropped; one made later is noticed at the next check.
  m_bAbort = false;
  m_bStop = false;
  trace(1);
  const bool cis = m_Scanner.IsCISScanner();
  if (cis) {
    if (mode != kScanModeColor && m_Scanner.Cis_Support_Multible_Modes_Count() > 1)
      m_Scanner.CIS_SelectModeForDPI(resolution);
    m_Scanner.EnableAllCalculations(true);
  }
  trace(2);
  const int pageTransfer = m_Scanner.m_InquiryPages.GetInt32(0xC1, kTransferAt, 0);
  trace(3);
  // Generation 5 gets the page's figure whole, the others four fifths of it: 30000 becomes 24000.
  // This goes into the window only; ReadLoop limits its requests by the unscaled figure.
  const int transfer =
      m_Scanner.m_InquiryPages.GetInt32(0xC0, kGenerationAt, 0) == 5 ? pageTransfer : pageTransfer * 4 / 5;
  trace(4);
  if (m_bAbort || m_bStop) {
    Log_Msg(m_bAbort ? "Abort" : "Stop", false);
    m_Scanner.StopScanning();
    return 0;
  }

  // The 2.2 curve is asked for one scan at a time. The flag is cleared before the result is looked
  // at, so a failed call uses it up as well.
  int code = m_Scanner.MakeGammaCurve(m_bGamma22Once ? 2.2 : 1.0, 0, 0);
  m_bGamma22Once = false;
  if (code != 0) {
    Log_Msg("Error Gamma", false);
    return code;
  }
  trace(5);
  if (mode != kScanModeColor) m_Scanner.SetAdjustedWhitePoint_255(214, 214, 214, 0, 0, 0, true);

  CScanner& s = m_Scanner;
  // The scanner object outlives a scan, so its window fields still hold the previous values. They
  // are cleared first, and what this scan needs is filled in before SendSetWindowCommand.
  s.m_bWindowBit5 = s.m_bWindowBit6 = false;
  s.m_ScanMode = ScanModeType{0};
  s.m_uiXResolution = s.m_uiYResolution = 0;
  s.m_uiWindowX = s.m_uiWindowY = s.m_uiWindowWidth = s.m_uiWindowHeight = 0;
  s.m_ucThreshold = 0;
  s.m_uiWindowWord52 = 0;
  s.m_iWindowWord56 = 0;
  s.m_ucWindowByte68 = s.m_ucWindowByte76 = s.m_ucWindowByte82 = 0;
  // Inches to 1/1200 inch, cut off rather than rounded: 1.5 becomes 1800. Going through a signed
  // 64-bit value keeps the conversion of a negative position defined.
  const auto inch1200 = [](double v) { return static_cast<unsigned>(static_cast<std::int64_t>(v * 1200.0)); };
  s.SetWindow(inch1200(dX), inch1200(dY), inch1200(dW), inch1200(dH));
  trace(6);
  s.m_ScanMode = mode;
  s.SetWindow_Resolution(static_cast<unsigned>(resolution));
  trace(7);
  s.m_ucThreshold = 0;
  s.m_uiWindowWord52 = 1000;
  s.m_iWindowWord56 = transfer;
  trace(8);
  scanGetHardwareType(s.GetScannerHandle());
  s.m_ucWindowByte68 = 50;
  trace(9);

  code = s.SendSetWindowCommand();
  // Status 2 is a check condition and says only that something went wrong; the sense code replaces
  // it as the reason. The same pattern follows each command below.
  if (code == 2) code = s.GetLastAsc();
  if (code != 0) {
    Log_Msg("m_Scanner.SendSetWindowCommand();", false);
    return code;
  }
  trace(10);

  code = s.MovePaperToWindow();
  if (code == 2) code = s.GetLastAsc();
  if (code != 0) {
    if (code != kMediumNotPresent) {
      Log_Msg("ERROR_MEDIA_NOT_PRESENT false", false);
      return code;
    }
    // Medium not present earns exactly one more attempt after GetErrorText. A second refusal is
    // returned, whatever its code.
    char where[] = "AutoStitch::Scan 2";
    GetErrorText(kMediumNotPresent, s.GetScannerHandle(), where);
    code = s.MovePaperToWindow();
    if (code == 2) code = s.GetLastAsc();
    if (code != 0) {
      Log_Msg("m_Scanner.MovePaperToWindow();", false);
      return code;
    }
  }
  if (!s.m_InquiryPages.GetFlag(0xC1, 124, 0, false)) Pause(1000);
  s.PaperReady(90, false);
  trace(11);

  code = s.SendScanCommand(0);
  if (code == 2) code = s.GetLastAsc();
  if (code != 0) {
    Log_Msg("SendScanCommand();", false);
    return code;
  }
  trace(12);
  return ReadLoop(buffer, dW, resolution);
}

// Appends block after block to buffer at m_iReceived, which must stay within m_iLength. It ends on
// a full buffer, on less than one row of room, on the end of the page, on an error, on silence or
// on an abort.
int CAutoStitch::ReadLoop(unsigned char* buffer, double dW, int resolution) {
  CScanner& s = m_Scanner;
  CPicture& pic = m_Pic;
  const bool cis = s.IsCISScanner();
  m_bScanFinished = false;
  pic.m_iReceived = 0;
  // Width 0 means not known yet and switches off the row check in the loop until the first block
  // has settled the layout.
  pic.m_iWidth = 0;
  const int readLimit = s.m_InquiryPages.GetInt32(0xC1, kTransferAt, 0);
  if (cis) Pause(2000);
  bool abort = m_bAbort, stop = m_bStop;
  check_bools(13, abort, stop);
  const int bpp = pic.BytePerPixel();
  bool first = true;
  std::int64_t lastData = m_clock.NowMs();
  int code = 0;
  for (;;) {
    const int remaining = std::max(pic.m_iLength - pic.m_iReceived, 0);
    const int size = readLimit > 0 ? std::min(remaining, readLimit) : remaining;
    // Room for less than a row ends the scan before another request. With length 1150, width 200
    // and 1000 bytes in, 150 are left, and the picture keeps its 5 full rows.
    if (pic.m_iWidth > 0 && size < pic.m_iWidth * bpp) {
      pic.CalculateWidth();
      pic.CalculateHeight();
      return 0;
    }
    int received = 0;
    abort = m_bAbort, stop = m_bStop;
    check_bools(14, abort, stop);
    code = scanRead(s.GetScannerHandle(), buffer + pic.m_iReceived, size, 0, 0, &received);
    check_bools(15, abort, stop);
    if (code != 0) {
      // The dimensions are worked out before the code is judged, because the end of the page also
      // arrives as an error and the rows received so far are to be usable.
      pic.CalculateWidth();
      pic.CalculateHeight();
      if (cis) pic.RemoveBlackColumns(0, -1);
      if (code == 2) {
        const int asc = s.GetLastAsc();
        if (asc == kEndOfMedium || asc == kBeginningOfMedium) return 0;
        Log_Msg("scanRead 1", false);
        return asc;
      }
      Log_Msg("scanRead 2", false);
      return code;
    }
    received = std::max(received, 0);
    if (received == 0) {
      // Measures silence, not the length of the scan: lastData moves on with each block that
      // brings bytes.
      if (m_clock.NowMs() - lastData > kNoDataLimitMs) {
        // A scanner that answers without data and without error would hold the caller.
        s.StopScanning();
        pic.CalculateHeight();
        Log_Msg_Format(false, "CAutoStitch::Scan: no data for %lld ms", static_cast<long long>(kNoDataLimitMs));
        return MapOrmTestErrorIDToOrmResult(kNoDataInLastScan);
      }
      Pause(kEmptyReadPauseMs);
    } else {
      lastData = m_clock.NowMs();
      if (first) {
        first = false;
        check_bools(16, abort, stop);
        s.GetCameraPixels(pic.m_BiC, 8);
        pic.m_bNoCameraPixelInfo = false;
        // CalculateWidth is given the block's size as the received count for the moment. The count
        // goes back to 0 because the block is added properly further down and would otherwise
        // count twice.
        pic.m_iReceived = std::min(received, size);
        pic.CalculateWidth();
        pic.m_iReceived = 0;
        Log_Msg_Format(false, "iA = %d; iB = %d; iC =%d; iD = %d; iE = %d; iF = %d; iG =%d; iH = %d;", pic.m_BiC[0],
                       pic.m_BiC[1], pic.m_BiC[2], pic.m_BiC[3], pic.m_BiC[4], pic.m_BiC[5], pic.m_BiC[6],
                       pic.m_BiC[7]);
        if (pic.m_iWidth == 0) GuessLayout(std::min(received, size), dW, resolution);
      }
      check_bools(17, abort, stop);
      // Tested with the size the transport claims, before it is cut to the request, and in 64 bits
      // so that the sum cannot overflow. The count is left as it was.
      if (std::int64_t{pic.m_iReceived} + received > pic.m_iLength) {
        s.StopScanning();
        Log_Msg_Format(false,
                       "Buffer overrun\n\nLength = %d\nm_Pic.m_iReceived = %d\nm_Pic.m_iLength = %d\nReceived = %d",
                       size, pic.m_iReceived, pic.m_iLength, received);
        return 0;
      }
      check_bools(18, abort, stop);
      // A transport that claims more than the request wrote no more than the request.
      pic.m_iReceived += std::min(received, size);
      // The page may be longer than the picture, so the scanner is stopped here instead of being
      // read to its end.
      if (pic.m_iReceived == pic.m_iLength) {
        s.StopScanning();
        Log_Msg("m_Pic.m_iReceived == m_Pic.m_iLength", false);
        Log_Msg("if( m_Pic.m_iReceived == m_Pic.m_iLength )", false);
        return 0;
      }
      check_bools(19, abort, stop);
    }
    abort = m_bAbort, stop = m_bStop;
    check_bools(20, abort, stop);
    // Looked at after the block has been counted, so data that arrived together with the abort
    // stays in m_iReceived. The code returned is 0 here.
    if (abort || stop) {
      // The scanner is still scanning: it is stopped before the caller goes on.
      s.StopScanning();
      Log_Msg("Abort 2", false);
      return code;
    }
    check_bools(21, abort, stop);
  }
}

// Takes the first block to hold whole rows and looks for a width near resolution times dW that
// divides it. At 600 dpi and 24 inches the nominal width is 14400; a block of 28800 bytes confirms
// it. The largest divisor from 30 below to 29 above wins, and none leaves width 0.
void CAutoStitch::GuessLayout(int received, double dW, int resolution) {
  CPicture& pic = m_Pic;
  const int nominal = static_cast<int>(resolution * dW);
  int width = 0;
  for (int w = nominal - 30; w < nominal + 30; ++w)
    if (w > 0 && received % w == 0) width = w;
  Log_Msg("Guess iA iB iC iD", false);
  pic.m_iWidth = width;
  pic.m_iWidth3 = 3 * width;
  const int p = m_Scanner.GetPhysicalResolution();
  const int cameras = m_Scanner.GetCameraCount();
  // Start from the current counts, so that for other numbers of cameras the log shows them and
  // nothing is changed.
  int a = pic.PixCameraA(), b = pic.PixCameraB(), c = pic.PixCameraC(), d = pic.PixCameraD();
  if (cameras == 2) {
    a = 2 * p;
    b = width - 2 * p;
    c = d = 0;
  } else if (cameras == 3) {
    a = 2 * p;
    c = 2 * p;
    d = 0;
    b = width - a - 2 * p;
  } else if (cameras == 4) {
    a = 2 * p;
    d = 2 * p;
    // The outer cameras get twice the physical resolution and the inner two share the rest: 14400
    // at 600 gives 1200, 6000, 6000, 1200. C is computed as the remainder, so an odd pixel goes to
    // it and the sum still equals the width.
    b = (width - a - 2 * p) / 2;
    c = width - a - b - 2 * p;
  }
  if (cameras >= 2 && cameras <= 4) {
    // A width too small for the outer cameras leaves no camera negative.
    pic.SetPixCamera(0, std::max(a, 0));
    pic.SetPixCamera(1, std::max(b, 0));
    pic.SetPixCamera(2, std::max(c, 0));
    pic.SetPixCamera(3, std::max(d, 0));
  }
  Log_Msg("Error::Width == 0", false);
  Log_Msg_Format(false, "Aprox: A = %d B = %d C = %d D = %d\niOrgWidth = %d\nReceived =%d", a, b, c, d, width,
                 received);
}
