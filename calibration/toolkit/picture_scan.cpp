/*
 * Drives a scan from the window settings to a filled picture. CScan::Scan selects the sensor mode
 * and calls Scan_Do, which sizes the buffer, sends the window, brings in the paper and starts the
 * scanner; ReadLoop then appends buffer after buffer until the medium ends, the room runs out,
 * data stays away or a stop is requested. Reads are timed in CScaningSpeed, which can be saved,
 * loaded and searched for stalls. Scan_Do works on m_pScanner and m_ptrPic directly, so both must
 * be set before a scan. Thread_Scan runs the same path on a thread and reports through its record.
 */
#include "calibration/toolkit/picture_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "runtime/whole_file.h"

namespace {

// The constructor points m_pSettings here, so CScan objects share this one unless they are given
// another.
CScannerScanSettings g_scannerSettings;

// With more than 100 bytes in the same read either medium code ends a scan normally; with less,
// kEndOfMedium still does but kBeginningOfMedium is returned as an error.
constexpr int kEndOfMedium = 0x3B09;
constexpr int kBeginningOfMedium = 0x3B0A;
constexpr int kNoPaper = 0x3A00;
constexpr int kGammaNotSupported = 0xB007;

// A buffer size from inches and dots per inch, with 10 per cent head-room; -1 above the
// picture's limit.
std::int64_t WindowBytes(double width, double height, int resolution, double bytesPerPixel) {
  // Computed in double, so large windows cannot overflow: 1 x 1 inch at 100 dpi in gray gives
  // about 11000 bytes.
  const double bytes = width * height * resolution * static_cast<double>(resolution) * 1.1 * bytesPerPixel;
  // Written as a negated comparison so that NaN is refused as well.
  if (!(bytes < static_cast<double>(kMaxPictureBytes) + 1.0)) return -1;
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

// This and the members after it hand the call to the scanner and return its answer; CScan reaches
// these functions through m_pSettings.
int CScannerScanSettings::Cis_Support_Multible_Modes_Count(CScanner& scanner) {
  return scanner.Cis_Support_Multible_Modes_Count();
}
int CScannerScanSettings::CIS_SelectModeForDPI(CScanner& scanner, int dpi) { return scanner.CIS_SelectModeForDPI(dpi); }
int CScannerScanSettings::Use_CFC(CScanner& scanner, bool on, int mode) { return scanner.Use_CFC(on, mode); }
int CScannerScanSettings::SetAdjustedWhitePoint_255(CScanner& scanner, int r, int g, int b, int br, int bg, int bb,
                                                    bool waitForPaper) {
  return scanner.SetAdjustedWhitePoint_255(r, g, b, br, bg, bb, waitForPaper);
}
int CScannerScanSettings::GetCameraPixels(CScanner& scanner, int* counts, int count) {
  return scanner.GetCameraPixels(counts, count);
}
int CScannerScanSettings::GetPhysicalResolution(CScanner& scanner) { return scanner.GetPhysicalResolution(); }

// ---- CScaningSpeed ----

void CScaningSpeed::Reset() {
  m_Entries.clear();
  m_Entries.shrink_to_fit();
  // A reset turns recording back on, even if it had been switched off.
  m_bRecording = true;
  Length = Index = Width = BytePerPix = -1;
}

// A length out of range leaves the reset state, with Length -1 and no entries. Index also stays
// -1, so the caller must set it to 0 before StoreScanSpeed accepts anything.
void CScaningSpeed::Allocate(int length) {
  Reset();
  if (length < 0 || length > kMaxEntries) return;
  Length = length;
  m_Entries.assign(static_cast<std::size_t>(length), tScanSpeedEntry{});
}

// The smallest of the three bounds, so neither the -1 of a reset nor an Index read from a file
// leads beyond the entries.
int CScaningSpeed::Used() const {
  return std::max(0, std::min({Index, Length, static_cast<int>(m_Entries.size())}));
}

// Writes the header and the used entries as text and commits after the last successful write; a
// failed write discards the file. The lines field is not saved, since Calculate derives it again.
int CScaningSpeed::Save(const char* path) const {
  if (path == nullptr) return -1;
  CWholeFile file;
  if (!file.Create(path)) return -1;
  std::FILE* out = file.Stream();
  bool ok = std::fprintf(out, "[ScanSpeed]\nVersion = %d\nLength = %d\nIndex = %d\nWidth = %d\nBytePerPix = %d\nBEGIN_DATA\n",
                         1, Length, Index, Width, BytePerPix) > 0;
  for (int i = 0; ok && i < Used(); ++i) {
    const tScanSpeedEntry& e = m_Entries[static_cast<std::size_t>(i)];
    // The tick goes out as a signed number and Load casts it back, so large values survive the
    // round trip.
    ok = std::fprintf(out, "%d\t%d\t%d\n", i, static_cast<int>(e.tick), e.bytes) > 0;
  }
  if (!ok) {
    file.Discard();
    return -1;
  }
  return file.Commit(false) ? 0 : -1;
}

// True means the line begins with key, even when no number follows; value then keeps what the
// caller put in.
bool CScaningSpeed::SeekIntValue(const char* line, const char* key, int& value) {
  if (line == nullptr || key == nullptr) return false;
  const std::size_t n = std::strlen(key);
  if (std::strncmp(line, key, n) != 0) return false;
  std::sscanf(line + n, " = %d", &value);
  return true;
}

void CScaningSpeed::Load(const char* path) {
  Reset();
  if (path == nullptr) return;
  std::ifstream in(path);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int version = -1;
  bool data = false;
  std::size_t start = 0;
  // Handles lines that end in a newline, as Save writes them; text after the last newline is not
  // looked at.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (!data) {
      if (line.compare(0, 10, "BEGIN_DATA") == 0) {
        data = true;
        continue;
      }
      int value = 0;
      if (SeekIntValue(line.c_str(), "Version", value)) {
        version = value;
      } else if (SeekIntValue(line.c_str(), "Length", value)) {
        // Allocate resets the other header fields, so Length has to come before Index, Width and
        // BytePerPix in the file.
        if (value > 0) Allocate(value);
      } else if (SeekIntValue(line.c_str(), "Index", value)) {
        Index = value;
      } else if (SeekIntValue(line.c_str(), "Width", value)) {
        Width = value;
      } else if (SeekIntValue(line.c_str(), "BytePerPix", value)) {
        BytePerPix = value;
      }
    } else if (version == 1) {
      int n = -1, tick = 0, bytes = 0;
      // An entry must lie below Index as well as inside the allocated range; other lines are
      // passed over.
      if (std::sscanf(line.c_str(), "%d %d %d", &n, &tick, &bytes) == 3 && n >= 0 && n < Index && n < Length &&
          n < static_cast<int>(m_Entries.size())) {
        m_Entries[static_cast<std::size_t>(n)] = {static_cast<std::uint32_t>(tick), bytes, -1};
      }
    }
  }
}

// Gives each entry the running total of lines up to and including its read. At 300 bytes a line,
// reads of 900 and 650 bytes give 3 and then 5; the remainder of each read is dropped. With an
// unknown line length the totals are 0.
void CScaningSpeed::Calculate() {
  // Width and BytePerPix stay -1 until a scan or a file sets them.
  const std::int64_t lineBytes = Width < 1 || BytePerPix < 1 ? 0 : std::int64_t{Width} * BytePerPix;
  std::int64_t lines = 0;
  for (int i = 0; i < Used(); ++i) {
    tScanSpeedEntry& e = m_Entries[static_cast<std::size_t>(i)];
    if (lineBytes > 0) lines += e.bytes / lineBytes;
    e.lines = static_cast<int>(std::min<std::int64_t>(lines, 0x7FFFFFFF));
  }
}

// Counts the gaps between reads that are longer than twice the mean gap and longer than 1000 ms.
// Gaps of 100, 100, 100 and 3000 have the mean 825 and the limit 1650, so one stop is found.
int CScaningSpeed::GetStopStartDetectedCount() const {
  const int used = Used();
  if (used < 2) return 0;
  std::int64_t sum = 0, positive = 0;
  for (int i = 0; i + 1 < used; ++i) {
    const std::int64_t d = std::int64_t{m_Entries[static_cast<std::size_t>(i + 1)].tick} - m_Entries[static_cast<std::size_t>(i)].tick;
    // Ticks are 32 bits wide and can wrap round, which shows as a negative gap; such gaps stay out
    // of the mean.
    if (d > 0) {
      sum += d;
      ++positive;
    }
  }
  const std::int64_t mean = positive == 0 ? 0 : sum / positive;
  const std::int64_t limit = std::max<std::int64_t>(2 * mean, 1000);
  int count = 0;
  for (int i = 0; i + 1 < used; ++i) {
    const std::int64_t d = std::int64_t{m_Entries[static_cast<std::size_t>(i + 1)].tick} - m_Entries[static_cast<std::size_t>(i)].tick;
    if (d > limit) ++count;
  }
  return count;
}

// ---- CScan ----

CScan::CScan(QX::IClock& clock) : m_pSettings(&g_scannerSettings), m_clock(clock) {}

CScan::~CScan() { m_ScanSpeed.Reset(); }

// Uses m_pScanner without a test, so a scanner must be set.
bool CScan::IsSoftwareScanner() { return m_pScanner->m_InquiryPages.GetFlag(0xC1, 124, 0, false); }

// Records the time and size of a read while there is a free slot; empty reads and a full table add
// nothing.
void CScan::StoreScanSpeed(int bytes) {
  CScaningSpeed& s = m_ScanSpeed;
  if (!s.m_bRecording || s.m_Entries.empty()) return;
  if (s.Index >= 0 && s.Index < s.Length && s.Index < static_cast<int>(s.m_Entries.size()) && bytes > 0) {
    s.m_Entries[static_cast<std::size_t>(s.Index)] = {static_cast<std::uint32_t>(m_clock.NowMs()), bytes, -1};
    ++s.Index;
  }
  // Pauses whenever the number of entries stands at a multiple of five; without recording the
  // function has returned before this.
  if (m_bSlowDown && s.Index > 0 && s.Index % 5 == 0) Pause(m_iSlowDownMs);
}

// Sets both this object's flag and the shared one, so code watching either sees the stop, and
// returns the mapped cancel code.
int CScan::CancelEnd() {
  m_bAbort = true;
  CCancel::SetCancelled();
  Log_Msg("CCancel::IsCancelRequested()", false);
  return MapOrmTestErrorIDToOrmResult(120);
}

int CScan::Scan(double x, double y, double width, double height, int resolution, ScanModeType mode, _eReadScan read,
                int white, int black, int windowByte, unsigned char scanByte, double gamma, bool windowFlag, bool cfc,
                int cfcMode) {
  // A flag left by an earlier scan, for example by CancelEnd, would end this one after its first
  // read. An abort therefore has to be set while the scan is running.
  if (m_bAbort) {
    Log_Msg("m_bAbort==true at start CScan::Scan. Set to false", true);
    m_bAbort = false;
  }
  if (m_pScanner != nullptr && IsSoftwareScanner() && m_pSettings->Cis_Support_Multible_Modes_Count(*m_pScanner) > 1) {
    // The keep flag serves one scan: it is used up here and the next scan selects a mode again.
    if (m_bKeepCisMode) {
      m_bKeepCisMode = false;
    } else {
      m_pSettings->CIS_SelectModeForDPI(*m_pScanner, resolution);
    }
  }
  int result = Scan_Do(x, y, width, height, resolution, mode, read, white, black, windowByte, scanByte, gamma,
                       windowFlag, cfc, cfcMode);
  if (m_bRemoveBlackColumns) m_ptrPic->RemoveBlackColumns(0, -1);
  // Running out of medium is how a scan of a whole sheet ends, so callers see success.
  if (result == kEndOfMedium) result = 0;
  // A streaming scan has returned after its first data and is still running, so it must not be
  // stopped here.
  if (read != READ_SCAN_STREAMING) {
    m_pScanner->StopScanning();
    Pause(1000);
  }
  Log_Msg("CScan::Scan Pic", false);
  Log_Msg_Int("Pic dpi", m_ptrPic->m_iResolution);
  Log_Msg_Int("Pic Width", m_ptrPic->m_iWidth);
  Log_Msg_Int("Pic Height", m_ptrPic->m_iHeight);
  Log_Msg_Int("Pic Received", m_ptrPic->m_iReceived);
  Log_Msg_Hex("ErrorNo", result);
  return result;
}

int CScan::Scan_Do(double x, double y, double width, double height, int resolution, ScanModeType mode,
                   _eReadScan read, int white, int black, int windowByte, unsigned char scanByte, double gamma,
                   bool windowFlag, bool cfc, int cfcMode) {
  CScanner& scanner = *m_pScanner;
  CPicture& pic = *m_ptrPic;
  Log_Msg("CScan::Scan_Do", false);
  m_bCFC = cfc;
  m_iCFCMode = cfcMode;
  m_pSettings->Use_CFC(scanner, cfc, cfcMode);

  const int transfer = scanner.m_InquiryPages.GetInt32(0xC1, 24, 0);
  // Other modes keep -2 and use the picture's buffer as it stands, while -1 from WindowBytes means
  // too large.
  std::int64_t size = -2;  // no sizing
  if (read == READ_SCAN_STREAMING) {
    size = transfer;
  } else if (mode == kScanModeColor) {
    size = WindowBytes(width, height, resolution, 3.0);
  } else if (mode == kScanModeBlackWhite || mode == kScanModeGray) {
    size = WindowBytes(width, height, resolution, 1.0);
  }
  if (size != -2) {
    if (size == -1) {
      Log_Msg("CScan::Scan_Do : window larger than a picture can hold", false);
      return kNoBufferSize;
    }
    // A buffer that is large enough is used again; a smaller or absent one is replaced.
    if (pic.m_iLength < size || pic.Data() == nullptr) {
      pic.ResetVariables();
      if (size <= 0) {
        Log_Msg("CScan::Scan_Do : m_ptrPic->m_iLength <= 0", false);
        return kNoBufferSize;
      }
      std::uint8_t* buffer = AllocatePictureBuffer(size);
      // Touch the pages once before the scan, so the first reads do not wait for them.
      for (std::int64_t i = 0; i < size; i += 1000) buffer[i] = 0;
      pic.AdoptBuffer(buffer, static_cast<int>(size));
    }
    Log_Msg("CScan::Scan_Do : Picture buffer allocated", false);
  }
  // Catches the modes that were not sized above and came without a buffer.
  if (pic.Data() == nullptr || pic.m_iLength < 1) {
    Log_Msg("CScan::Scan_Do : m_ptrPic->m_Buffer == NULL", false);
    return kNoBuffer;
  }
  // Nothing of this scan has arrived yet: a scan refused before its first read must not
  // count the bytes of a fresh buffer, or of the last scan into it, as received.
  pic.m_iReceived = 0;
  // Black-and-white data is held as gray during the read; ReadLoop sets PIC_BW when the scan ends.
  pic.m_PicData = mode == kScanModeColor ? PIC_RGB : PIC_GRAY;
  if (m_bOwnResolution) resolution = std::max(m_iResolutionX, m_iResolutionY);
  if (m_ScanSpeed.m_bRecording) {
    m_ScanSpeed.Reset();
    // One entry per expected line plus 10 per cent: 10 inches at 300 dpi give about 3300. The cap
    // is one above kMaxEntries, which Allocate refuses, so a huge scan runs without recording.
    const double lines = resolution * height * 1.1;
    int length = lines < 1.0 ? 10 : static_cast<int>(std::min(lines, static_cast<double>(CScaningSpeed::kMaxEntries) + 1));
    if (length < 1) length = 10;
    m_ScanSpeed.Allocate(length);
    // Has to follow Allocate, which leaves Index at -1, where StoreScanSpeed would store nothing.
    m_ScanSpeed.Index = 0;
    m_ScanSpeed.BytePerPix = pic.BytePerPixel();
  }
  pic.m_iResolution = resolution;

  // The window normally carries four fifths of the transfer size; generations 6 and 7 get the full
  // size in gray and colour.
  int limit = transfer * 4 / 5;
  const int generation = scanner.GetGeneration();
  if ((generation == 6 || generation == 7) && (mode == kScanModeGray || mode == kScanModeColor)) limit = transfer;

  m_pSettings->SetAdjustedWhitePoint_255(scanner, white, white, white, black, black, black, true);
  int result = scanner.MakeGammaCurve(gamma, 0, 0);
  if (result != 0) {
    // Replaces result with the underlying error, which may turn out to be 0; a scanner without
    // gamma support goes on without a curve.
    scanner.GetRealError(result);
    if (result != kGammaNotSupported && result != 0) {
      Log_Msg_Hex("CScan::Scan_Do : MakeGammaCurve ", result);
      return result;
    }
  }

  // The window record is cleared; the caller's one-shot window bits (the lamp-off scans
  // of the calibrations) are not part of it and go out with this window.
  scanner.m_ScanMode = ScanModeType{0};
  scanner.m_uiXResolution = scanner.m_uiYResolution = 0;
  scanner.m_uiWindowX = scanner.m_uiWindowY = scanner.m_uiWindowWidth = scanner.m_uiWindowHeight = 0;
  scanner.m_ucThreshold = 0;
  scanner.m_uiWindowWord52 = 0;
  scanner.m_iWindowWord56 = 0;
  scanner.m_ucWindowByte68 = scanner.m_ucWindowByte76 = scanner.m_ucWindowByte82 = 0;
  // Inches to units of 1/1200 inch: 8.5 becomes 10200. The step through a signed 64-bit value
  // keeps a negative offset from being an undefined conversion.
  const auto inch1200 = [](double v) { return static_cast<unsigned>(static_cast<std::int64_t>(1200 * v)); };
  scanner.SetWindow(inch1200(x), inch1200(y), inch1200(width), inch1200(height));
  // A scanner without colour gets gray for everything except black and white.
  scanner.m_ScanMode = (!scanner.IsColorScanner() && mode != kScanModeBlackWhite) ? kScanModeGray : mode;
  scanner.SetWindow_Resolution(static_cast<unsigned>(resolution));
  // Must come after SetWindow_Resolution, which was given the larger of the two values, to set
  // each axis on its own.
  if (m_bOwnResolution) {
    scanner.m_uiXResolution = static_cast<std::uint32_t>(m_iResolutionX);
    scanner.m_uiYResolution = static_cast<std::uint32_t>(m_iResolutionY);
  }
  // In black and white the white argument doubles as the threshold.
  scanner.m_ucThreshold = mode == kScanModeBlackWhite ? static_cast<std::uint8_t>(white & 0xFF) : 0;
  scanner.m_uiWindowWord52 = inch1200(height) == 0 ? 1 : 1000;
  scanner.m_iWindowWord56 = limit;
  int byte68 = windowByte;
  if (scanGetHardwareType(scanner.GetScannerHandle()) == 1 && m_bRaiseWindowByte && byte68 <= 99) byte68 = 100;
  scanner.m_ucWindowByte68 = static_cast<std::uint8_t>(byte68);
  scanner.m_ucWindowByte76 = windowFlag ? 1 : 0;
  scanner.m_ucWindowByte82 = m_bExtraWindowFlag ? 1 : 0;

  result = scanner.SendSetWindowCommand();
  // A 2 does not name the cause, so it is exchanged for the last ASC; the paper and scan commands
  // do the same.
  if (result == 2) result = scanner.GetLastAsc();
  if (result != 0) {
    Log_Msg_Hex("CScan::Scan_Do : SendSetWindowCommand ", result);
    return result;
  }
  Log_Msg("CScan::Scan_Do : Set window done", false);
  // Last look at the cancel flag before the paper moves.
  if (CCancel::IsCancelRequested()) return CancelEnd();
  if (!scanner.m_bNoPaperHandling) {
    result = MoveToWindow(windowByte);
    if (result != 0) return result;
  }
  unsigned char status = 0;
  int position = 0;
  scanner.GetPaperStatusAndPosition(status, position);
  Log_Msg_Format(false, "CScan::Scan_Do: Move to window done, status %02Xh, position %d", status, position);

  result = scanner.SendScanCommand(scanByte);
  // This one error gets a second try: stop, wait, bring the paper to the window again and start
  // once more. The test against 0 keeps a mapped code of 0 from being taken for it.
  if (result != 0 && result == MapOrmTestErrorIDToOrmResult(1199)) {
    Log_Msg_Hex("CScan::Scan_Do : EOM - MovePaperToWindow", result);
    scanner.StopScanning();
    Pause(2000);
    result = scanner.MovePaperToWindow();
    if (result == 0) result = scanner.SendScanCommand(scanByte);
  }
  if (result != 0) {
    if (result == 2) result = scanner.GetLastAsc();
    Log_Msg_Hex("CScan::Scan_Do : SendScanCommand ", result);
    return result;
  }
  return ReadLoop(mode, read, resolution, width, transfer);
}

// Each pass asks for what fits, reads, sorts out errors, finds the line width on the first data,
// appends the bytes and then looks at the stop flags. The buffer must be allocated and m_PicData
// set beforehand.
int CScan::ReadLoop(ScanModeType mode, _eReadScan read, int resolution, double width, int transfer) {
  CScanner& scanner = *m_pScanner;
  CPicture& pic = *m_ptrPic;
  const int handle = scanner.GetScannerHandle();
  const int bpp = pic.BytePerPixel();
  const bool bw = mode == kScanModeBlackWhite;
  pic.m_iReceived = 0;
  pic.m_iWidth = 0;
  // The exits that return this count as success: full buffer, streaming and m_bAbort.
  const int result = 0;
  std::int64_t lastData = m_clock.NowMs();
  int lastCode = 0;

  const auto finish = [&] {
    if (bw) pic.m_PicData = PIC_BW;
    pic.CalculateHeight();
    Log_Msg("SCAN::Scan(end)", false);
    return 0;
  };
  // After the last buffer, a read error that ends the scan normally, or a stop flag.
  const auto endChecks = [&]() -> int {
    if (m_bAbort) {
      Log_Msg("m_bAbort==true", false);
      return result;
    }
    if (CCancel::IsCancelRequested()) return CancelEnd();
    return finish();
  };

  for (;;) {
    const int room = pic.m_iLength - pic.m_iReceived;
    // Without a known transfer size the whole remaining room is requested.
    const int request = transfer > 0 ? std::min(room, transfer) : room;
    const bool sized = pic.m_PicData != PIC_BW && pic.m_iWidth > 0;
    // Less than one line fits, so the buffer is full. Before the first data no width is known and
    // only an empty room ends the loop.
    if (request < 1 || (sized && request < pic.m_iWidth * bpp)) {
      scanner.StopScanning();
      pic.CalculateHeight();
      Log_Msg(("Stop Scanning iLength < m_ptrPic->m_iWidth " + std::string(54, '-')).c_str(), false);
      return result;
    }
    int received = 0;
    int code = scanRead(handle, pic.Data() + pic.m_iReceived, request, 0, 0, &received);
    // Keeps the reported count inside the request, since it moves the write position for the next
    // read.
    received = std::clamp(received, 0, request);
    // The sense of a failed read is taken before the paper status is read, which would
    // replace it.
    int real = code;
    if (code != 0) scanner.GetRealError(real);
    if (m_ScanSpeed.m_bRecording) StoreScanSpeed(received);
    if (received > 0) {
      unsigned char status = 0;
      int position = 0;
      scanner.GetPaperStatusAndPosition(status, position);
      Log_Msg_Format(false, "CScan::Scan_Do received %d bytes @ paper status %02Xh, position %d", received, status, position);
      lastData = m_clock.NowMs();
    } else {
      // Spaces out the polling while the scanner has nothing to give.
      Pause(100);
    }

    bool last = false;
    if (code != 0) {
      Log_Msg_Format(false, "ErrorNo: %d (0x%X), RealError: %d (0x%X)", code, static_cast<unsigned>(code), real, static_cast<unsigned>(real));
      lastCode = real;
      // An error code with no real error behind it marks the last buffer; its bytes are still
      // appended below.
      if (real == 0) {
        Log_Msg("Stop flag set", false);
        last = true;
      } else if ((real == kEndOfMedium || real == kBeginningOfMedium) && received > 100) {
        last = true;
      } else {
        // Read-error end; the bytes of this read are not added.
        pic.CalculateHeight();
        scanner.StopScanning();
        // End of medium without usable data is still a normal end, unless a stop was requested.
        if (real == kEndOfMedium) return endChecks();
        if (bw) pic.m_PicData = PIC_BW;
        Log_Msg_Hex(code == 2 ? "CScan::Scan_Do : scanRead 1 " : "CScan::Scan_Do : scanRead 2 ", real);
        return real;
      }
    } else if (received == 0 && m_clock.NowMs() - lastData > kNoDataLimitMs) {
      // A scanner that answers without data and without error forever would hold the
      // calibration: after the limit the scan ends with its last error.
      pic.CalculateHeight();
      scanner.StopScanning();
      Log_Msg_Format(false, "CScan::Scan_Do : no data for %lld ms", static_cast<long long>(kNoDataLimitMs));
      return lastCode != 0 ? lastCode : kNoData;
    }

    if (received > 0) {
      // The width is settled once, on the first data, from the camera counts, then the scanner
      // status, then a search for a width that divides the read. If all fail it stays 0.
      if (pic.m_iWidth == 0) {
        m_pSettings->GetCameraPixels(scanner, pic.m_BiC, 8);
        pic.CalculateWidth();
        if (pic.m_iWidth == 0) {
          unsigned char status[25] = {};
          int got = 0;
          scanner.GetScannerStatus(status, got, 25);
          if (got == 25) {
            // Bytes 21 to 24 hold the width, highest byte first: 0, 0, 0x1E, 0x60 is 7776. The
            // mask keeps it from going negative.
            pic.m_iWidth = static_cast<int>((std::uint32_t{status[21]} << 24 | status[22] << 16 | status[23] << 8 | status[24]) & 0x7FFFFFFF);
            // A width whose three bytes a pixel would exceed the largest picture cannot be right;
            // 0 sends it on to the search.
            if (pic.m_iWidth > kMaxPictureBytes / 3) pic.m_iWidth = 0;
            pic.m_iWidth3 = 3 * pic.m_iWidth;
            pic.m_BiC[0] = pic.IsColor() ? pic.m_iWidth3 : pic.m_iWidth;
          }
        }
        if (pic.m_iWidth == 0) {
          const std::int64_t nominal = static_cast<std::int64_t>(resolution * width);
          // Tries widths around the nominal one. 8 inches at 300 dpi give 2400, so 2370 to 2429
          // are tried, and 24240 bytes fit 2424. There is no break, so the largest divisor wins.
          for (std::int64_t w = nominal - 30; w <= nominal + 29; ++w) {
            if (w > 0 && received % w == 0) pic.m_iWidth = static_cast<int>(w);
          }
          pic.m_iWidth3 = 3 * pic.m_iWidth;
          const int cameras = scanner.GetCameraCount();
          const int edge = 2 * m_pSettings->GetPhysicalResolution(scanner);
          const int w = pic.m_iWidth;
          // The outer cameras get a fixed share and the inner ones the rest; the last condition
          // keeps that rest from going negative.
          if (w > 0 && cameras >= 2 && cameras <= 4 && edge > 0 && w - (cameras == 2 ? 1 : 2) * edge >= 0) {
            for (int i = 0; i < 8; ++i) pic.SetPixCamera(i, 0);
            if (cameras == 2) {
              pic.SetPixCamera(0, edge);
              pic.SetPixCamera(1, w - edge);
            } else if (cameras == 3) {
              pic.SetPixCamera(0, edge);
              pic.SetPixCamera(1, w - 2 * edge);
              pic.SetPixCamera(2, edge);
            } else {
              // An odd rest puts the extra pixel in the third camera: 2601 splits into 1300 and
              // 1301.
              const int rest = w - 2 * edge;
              pic.SetPixCamera(0, edge);
              pic.SetPixCamera(1, rest / 2);
              pic.SetPixCamera(2, rest - rest / 2);
              pic.SetPixCamera(3, edge);
            }
          } else if (w > 0) {
            // With an unusual number of cameras or too narrow a line, the first entry carries the
            // whole width.
            pic.SetPixCamera(0, w);
          }
        }
        // Calculate needs this to turn the recorded bytes into lines.
        m_ScanSpeed.Width = pic.m_iWidth;
      }

      if (std::int64_t{pic.m_iReceived} + received > pic.m_iLength) {
        // A buffer that does not fit is dropped whole and ends the scan.
        scanner.StopScanning();
        last = true;
      } else {
        pic.m_iReceived += received;
      }
      if (!bw) pic.CalculateHeight();

      if (!m_bNoLineCheck && !bw) {
        const int cameras = scanner.GetCameraCount();
        const int p = pic.PixSumCameras(std::min(cameras, 8) - 1);
        if (p > 0 && received % p != 0) {
          int lines = received / p;
          int diff = received % p;
          // A remainder over half a line is read as a shortfall of one more line: 9990 bytes at p
          // = 1000 are 10 lines with diff -10, not 9 with 990.
          if (diff > p / 2) {
            diff -= p;
            lines += 1;
          }
          // A difference that spreads evenly over the lines is taken as a wrong line length and
          // corrected in m_BiC; -10 over 10 lines passes, -5 does not. The zero test protects the
          // modulo.
          if (lines != 0 && diff % lines == 0) {
            if (cameras >= 0 && cameras < 8) pic.m_BiC[cameras] += diff;
          } else {
            Log_Msg("MISSING PIXELS", false);
            char text[160];
            std::snprintf(text, sizeof text, "Received = %d\n\nm_ptrPic->PixCameras() = %d\n\nLines = %d\n\nDiff = %d",
                          received, p, lines, diff);
            Log_Msg(text, false);
            scanner.StopScanning();
            // Only the whole lines this buffer brought stay.
            const int lineBytes = p * bpp;
            // For 9995 bytes at 1000 a line, 9 lines are whole and 995 bytes are taken back. The
            // scan still returns 0, so the loss shows in the height.
            const int whole = received / lineBytes;
            if (!last) pic.m_iReceived += whole * lineBytes - received;
            pic.CalculateHeight();
            return 0;
          }
        }
      }
      // One buffer with data is all a streaming call takes, and the scanner is left running.
      if (read == READ_SCAN_STREAMING) {
        pic.CalculateHeight();
        Log_Msg("READ_SCAN_STREAMING", false);
        return result;
      }
      // Ends here while whole lines still fit, rather than asking for a read the buffer cannot
      // hold.
      if (pic.m_iWidth > 0 && std::int64_t{pic.m_iReceived} + std::int64_t{pic.m_iWidth} * bpp > pic.m_iLength) {
        pic.CalculateHeight();
        scanner.StopScanning();
        Log_Msg_Hex("CScan::Scan_Do : No room for another line ", result);
        return result;
      }
    }
    if (m_bAbort) {
      Log_Msg("m_bAbort==true", false);
      return result;
    }
    // Tested before last, so a cancel during the final buffer is reported as a cancel and not as a
    // finished scan.
    if (CCancel::IsCancelRequested()) return CancelEnd();
    if (last) return finish();
  }
}

int CScan::MoveToWindow(int windowByte) {
  CScanner& scanner = *m_pScanner;
  // Generations above 8 skip the separate paper move unless windowByte is 255.
  if (windowByte != 255 && scanner.GetGeneration() > 8) return 0;
  // After a successful move, hardware gets a second to settle and PaperReady is called; its answer
  // does not change the result.
  const auto ready = [&] {
    if (!IsSoftwareScanner()) Pause(1000);
    scanner.PaperReady(90, false);
    return 0;
  };
  int result = scanner.MovePaperToWindow();
  if (result == 0) return ready();
  if (result == 2) result = scanner.GetLastAsc();
  // Errors other than missing paper end the attempt at once; missing paper gets one more try
  // below.
  if (result != kNoPaper) {
    scanner.GetRealError(result);
    Log_Msg_Hex("CScan::Scan_Do : MovePaperToWindow ", result);
    return result;
  }
  if (!m_bQuietPaperError) {
    char location[] = "CScan::Scan 2";
    GetErrorText(kNoPaper, scanner.GetScannerHandle(), location);
  }
  result = scanner.MovePaperToWindow();
  if (result == 0) return ready();
  if (result == 2) result = scanner.GetLastAsc();
  Log_Msg_Hex("CScan::Scan_Do : MovePaperToWindow ", result);
  return result;
}

// Reads one buffer to the start of the picture, replacing what was there instead of appending. The
// bytes that arrived are kept even when the read reports an error.
int CScan::ScanOneBuffer() {
  CPicture& pic = *m_ptrPic;
  pic.m_iReceived = 0;
  if (pic.Data() == nullptr || pic.m_iLength < 1) return kNoBuffer;
  int received = 0;
  int result = scanRead(m_pScanner->GetScannerHandle(), pic.Data(), pic.m_iLength, 0, 0, &received);
  pic.m_iReceived = std::clamp(received, 0, pic.m_iLength);
  if (m_ScanSpeed.m_bRecording && pic.m_iReceived > 0) StoreScanSpeed(pic.m_iReceived);
  m_pScanner->GetRealError(result);
  pic.CalculateHeight();
  return result;
}

// Runs a whole-page scan with fixed white, black and gamma settings. For a non-null record the
// busy flag is cleared also when the parameters are missing, in which case result is left as it
// was.
void Thread_Scan(void* record) {
  auto* data = static_cast<tScanThreadData*>(record);
  if (data == nullptr) return;
  const tScanThreadParameters* p = data->parameters;
  try {
    if (p != nullptr && p->scan != nullptr) {
      data->result = p->scan->Scan(p->x, p->y, p->width, p->height, p->resolution, p->mode, READ_SCAN_WHOLE, 255, 0,
                                   50, 0, 1.0, false, false, -1);
    }
  } catch (const std::exception& e) {
    // A thread entry passes nothing on; the caller still waits for the flag.
    Log_Msg((std::string("Thread_Scan: ") + e.what()).c_str(), true);
    data->result = CScan::kNoBuffer;
  }
  // Stored last and with release order, so a waiter that loads the flag with acquire order also
  // sees the result.
  data->busy.store(false, std::memory_order_release);
}
