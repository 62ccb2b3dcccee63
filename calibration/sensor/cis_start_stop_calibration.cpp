/*
 * Measures, camera by camera, where the usable pixels and reference patches of a CIS scanner lie,
 * and writes those positions and the patch intensities into the scanner. A run prepares the
 * scanner, then takes one resolution mode after another with a colour pass, a gray pass or both,
 * each filling its own record. Lines arrive either through raw 0xE0 reads or through the
 * continuous scan, and both paths feed the record in m_pCISStartStop until it reports itself done.
 * The current pass is described by shared members such as m_bGray and m_bDarkPass, which must be
 * set before scanning starts. Saving comes last, because it reads the finished records and the
 * errors gathered on the way.
 */
#include "calibration/sensor/cis_start_stop_calibration.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/light_profiles.h"
#include "runtime/byte_order.h"

namespace {

// Lines summed per record in an ordinary run; InitRecord asks for far more in a raw-signal run.
constexpr int kLinesToCollect = 100;
// Window positions are counted in 1/1200 inch, so a top of 7.5 inches becomes 9000.
constexpr unsigned kInch = 1200;

char Letter(int camera) { return static_cast<char>('A' + camera); }

// The code is a by-value copy here, so callers must take the return value, as in rc = RealError(s,
// rc).
int RealError(CScanner& scanner, int code) {
  scanner.GetRealError(code);
  return code;
}


// The high-resolution start/stop tables, one per scanner serial number, so two scanners
// calibrated in one process never take each other's values.
std::mutex g_tablesLock;
// Returns the map without locking it: a caller must hold g_tablesLock for as long as it uses the
// reference. The local static is built on first use.
std::map<std::string, CCISStartStopCalibration::HighDpiTable>& Tables() {
  static std::map<std::string, CCISStartStopCalibration::HighDpiTable> tables;
  return tables;
}

}  // namespace

// Hands out a copy, so the caller can read and change it after the lock is released. An unknown
// serial number gives a default table, and changes count only once SaveResultInScanner stores them
// back.
CCISStartStopCalibration::HighDpiTable CCISStartStopCalibration::GetHighDpiTable(const std::string& serial) {
  std::lock_guard<std::mutex> lock(g_tablesLock);
  const auto it = Tables().find(serial);
  return it != Tables().end() ? it->second : HighDpiTable{};
}

// Drops the tables of every scanner in the process. Until a highest mode is saved again,
// GetHighDpiTable returns default tables.
void CCISStartStopCalibration::ForgetHighDpiTables() {
  std::lock_guard<std::mutex> lock(g_tablesLock);
  Tables().clear();
}

CCISStartStopCalibration::CCISStartStopCalibration(QX::IClock& clock) : m_clock(clock) {
  m_Pic.m_PicData = PIC_GRAY;  // camera counts in pixels
}

CCISStartStopCalibration::~CCISStartStopCalibration() { Reset(); }

void CCISStartStopCalibration::Reset() {
  // Swapping with an empty vector gives the memory back at once, whereas clear() would keep the
  // capacity.
  std::vector<std::uint8_t>().swap(m_pRed);
  std::vector<std::uint8_t>().swap(m_pGreen);
  std::vector<std::uint8_t>().swap(m_pBlue);
  m_pRecords.reset();
  m_iRecordCount = 0;
  // This pointer may point into the record array freed above, so it must not outlive it.
  m_pCISStartStop = nullptr;
  std::vector<std::uint8_t>().swap(m_buffer);
  m_ContScan.RemoveBuffers();
}

// Each mode owns two neighbouring records, colour at pass 0 and gray at pass 1, so mode 1 gray is
// index 3. The separate test on pass matters: without it mode 0 with pass 2 would give index 2,
// the colour record of mode 1. Anything out of range gives null.
CCISStartStop* CCISStartStopCalibration::Record(int mode, int pass) {
  const int i = mode * 2 + pass;
  return m_pRecords && i >= 0 && i < m_iRecordCount && (pass == 0 || pass == 1) ? &m_pRecords[i] : nullptr;
}

// ---- Patch and saturation checks ----

bool CCISStartStopCalibration::PatchCheck(CCISStartStop* record, int colour, int camera, int which) {
  // A null record counts as a failed check, but sets no error and marks no camera.
  if (record == nullptr) return false;
  struct Check {
    const char* value;
    const char* min;
    const char* max;
    int error;
    const char* camera;
  };
  // Indexed by which: 0 is the white patch, 1 the black patch, 2 the second white patch. Both
  // white patches report error 6, so only the log text tells them apart.
  static const Check kChecks[3] = {
      {"ERROR::CIS_SSC_ERROR_WHITE_PATCH_MISSING::dWhitePatch", "ERROR::CIS_SSC_ERROR_WHITE_PATCH_MISSING::WhitePatch_MinLimit",
       "ERROR::CIS_SSC_ERROR_WHITE_PATCH_MISSING::WhitePatch_MaxLimit", 6, "White Patch not present Camera"},
      {"ERROR::CIS_SSC_ERROR_BLACK_PATCH_MISSING::dBlackPatch", "ERROR::CIS_SSC_ERROR_BLACK_PATCH_MISSING::BlackPatch_MinLimit",
       "ERROR::CIS_SSC_ERROR_BLACK_PATCH_MISSING::BlackPatch_MaxLimit", 7, "Black Patch not present Camera"},
      {"ERROR::CIS_SSC_ERROR_WHITE_PATCH_MISSING::dWhitePatch_2", "ERROR::CIS_SSC_ERROR_WHITE_PATCH_MISSING::WhitePatch_MinLimit",
       "ERROR::CIS_SSC_ERROR_WHITE_PATCH_MISSING::WhitePatch_MaxLimit", 6, "White Patch 2 not present Camera"}};
  double v = 0.0, lo = 0.0, hi = 0.0;
  bool bad = false;
  if (which == 0) {
    v = record->GetWhitePatchIntensity(colour, camera);
    lo = m_dWhiteMinLimit;
    hi = m_dWhiteMaxLimit;
    bad = v < lo || (v > hi && colour == 1);  // the maximum holds for green only
  } else if (which == 1) {
    v = record->GetBlackPatchIntensity(colour, camera);
    lo = m_dBlackMinLimit;
    hi = m_dBlackMaxLimit;
    bad = v < lo || v > hi;
  } else {
    v = record->GetWhite_2_PatchIntensity(colour, camera);
    lo = m_dWhite_2_MinLimit;
    hi = m_dWhite_2_MaxLimit;
    // As for the first white patch, only green (colour 1) is held to the maximum; red, blue and
    // gray fail only when below the minimum.
    bad = v < lo || (v > hi && colour == 1);
  }
  if (!bad) {
    if (which == 2) {
      // One passing colour of one camera is enough to set this flag. SaveResultInScanner then
      // writes measured windows for the second white patch instead of 0xFFFF.
      m_bWhitePatch2Present = true;
      Log_Msg_Int("White Patch 2 present Camera", camera);
    }
    return true;
  }
  const Check& c = kChecks[which];
  Log_Msg_Double(c.value, v);
  Log_Msg_Double(c.min, lo);
  Log_Msg_Double(c.max, hi);
  Log_Msg_Int(c.camera, camera);
  // A later failure overwrites an earlier one, so m_iError names the last bad patch, while the
  // failed mark is set for each camera concerned.
  m_iError = c.error;
  CCamera::SetGlobalCameraFailed(camera);
  m_iResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1111));
  return false;
}

bool CCISStartStopCalibration::CheckWhitePatch(CCISStartStop* record, int colour, int camera) {
  return PatchCheck(record, colour, camera, 0);
}
bool CCISStartStopCalibration::CheckBlackPatch(CCISStartStop* record, int colour, int camera) {
  return PatchCheck(record, colour, camera, 1);
}
bool CCISStartStopCalibration::CheckWhitePatch_2(CCISStartStop* record, int colour, int camera) {
  // A scanner that does not use the second white patch passes without being measured, and
  // m_bWhitePatch2Present stays as it was.
  if (m_pScanner == nullptr || !m_bUseWhitePatch_2) return true;
  return PatchCheck(record, colour, camera, 2);
}

void CCISStartStopCalibration::CheckForSaturatedPixels(int cameras) {
  if (m_pScanner == nullptr || m_pCISStartStop == nullptr || m_pScanner->IsMiravoScanner()) return;
  // The tolerance is 100 pixels per camera: with eight cameras 800 saturated pixels still pass and
  // 801 fail. When both counts are too high, the full-pixel error 9 replaces the zero-pixel error
  // 8.
  const int limit = cameras * 100;
  if (m_pCISStartStop->ZeroPixels() > limit) {
    Log_Msg_Format(true, "CCISStartStopCalibration  m_BlackSaturatedPixelCount = %d ", m_pCISStartStop->ZeroPixels());
    m_iError = 8;
    m_iResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(305));
  }
  if (m_pCISStartStop->FullPixels() > limit) {
    Log_Msg_Format(true, "CCISStartStopCalibration  m_WhiteSaturatedPixelCount = %d ", m_pCISStartStop->FullPixels());
    m_iError = 9;
    m_iResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(305));
  }
}

// ---- Raw 0xE0 scan ----

int CCISStartStopCalibration::InitScan_E0() {
  CScanner& s = *m_pScanner;
  m_iResolution = s.GetPhysicalResolution();
  m_iScanMode = m_bGray != 0 ? 1 : 2;
  const std::int32_t bufferSize = s.m_InquiryPages.GetInt32(0xC1, 24, 0);
  // The buffer is allocated on the first pass and kept for later ones until Reset. A refused size
  // returns here, before any scanner setting has been touched.
  if (m_buffer.empty()) {
    // The scanner's own buffer size sizes ours: refused unless positive and bounded.
    if (bufferSize <= 0 || bufferSize > kMaxRawBuffer / 2) {
      Log_Msg_Int("m_Pic.m_iLength", bufferSize);
      return static_cast<int>(kBadRawBuffer);
    }
    // Twice the scanner's buffer size; the check against half of kMaxRawBuffer keeps the doubled
    // length within that limit.
    m_Pic.m_iLength = 2 * bufferSize;
    Log_Msg_Int("------------------->LPF_SCAN m_Pic.m_iLength", m_Pic.m_iLength);
    m_buffer.assign(static_cast<std::size_t>(m_Pic.m_iLength), 0);
  }
  // Length of the scanned strip in inches. The strip is centred on the patch: with y = 5, height =
  // 4 and L = 2 the top is 5 + 2 - 1 = 6 inches, which gives y = 7200. Without a valid patch the
  // fixed tops 5.0 and 7.5 apply.
  const double L = s.IsCISScanner() ? 2.0 : 1.0;
  double top = 7.5;
  if (m_bAtBlackPatch) {
    top = m_BlackPatch.valid ? m_BlackPatch.y + m_BlackPatch.height / 2 - L / 2 : 5.0;
  } else if (m_WhitePatch.valid) {
    top = m_WhitePatch.y + m_WhitePatch.height / 2 - L / 2;
  }
  // A strip longer than a patch near the start of the sheet can give a negative top; it is raised
  // to 0 first, because converting a negative double to unsigned is undefined.
  const unsigned y = static_cast<unsigned>(std::max(0.0, top * kInch));
  // A raw-signal run takes 2520 units, or 2.1 inches, whatever the scanner type; otherwise a CIS
  // scanner gets 2400 units.
  const unsigned length = m_bRawSignalRun ? 2520u : static_cast<unsigned>(L * kInch);
  // The bits must be set before SetWindow is called below. They are cleared again when the pass
  // ends, and ScanPass clears them even if this setup fails.
  if (m_bDarkPass) s.m_bWindowBit5 = s.m_bWindowBit6 = true;
  // The later tests override the earlier ones, so a flatbed without CIS ends with 5 even when its
  // hardware type had chosen 100.
  int byte68 = s.IsColorScanner() ? 25 : 20;
  if (scanGetHardwareType(s.GetScannerHandle()) == 1) byte68 = 100;
  if (s.IsFlatBedScanner() && !s.IsCISScanner()) byte68 = 5;
  // With the identity matrix the colour channels are not mixed, so each record sum belongs to one
  // channel.
  if (m_bGray == 0) {
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    s.m_ColorMatrix.Set(0, identity, false, "Identity");
  }
  s.SetAdjustedWhitePoint_RAW(304, 304, 304, 0, 0, 0);
  int rc = s.MakeGammaCurve(1.0, 0, 0);
  if (rc != 0) return rc;
  const std::uint32_t width = static_cast<std::uint32_t>(s.m_InquiryPages.GetInt32(0xC1, 28, 0));
  rc = s.SetWindow(m_bGray == 0 ? kScanModeColor : kScanModeGray, m_iResolution, 0, y, width, length, 0, 1000, 0, 0,
                   0, bufferSize, byte68);
  // Each step runs only if the one before it returned 0. The text remembers which step stopped the
  // chain, and the final code goes through RealError before it is logged and returned.
  const char* failed = nullptr;
  if (rc != 0) {
    failed = "CCISStartStopCalibration::InitScan_E0()::Error SetWindow()";
  } else if ((rc = s.MovePaperToWindow()) != 0) {
    failed = "CCISStartStopCalibration::InitScan_E0()::Error MovePaperToWindow()";
  } else if ((rc = s.SendScanCommand(0xE0)) != 0) {
    failed = "CCISStartStopCalibration::InitScan_E0()::Error SendScanCommand()";
  }
  if (failed != nullptr) {
    rc = RealError(s, rc);
    Log_Msg_Hex(failed, rc);
  }
  return rc;
}

// Called with every block of data but does work only at two moments: the full setup while the
// record is not yet initialised, and the hand-over of picture and raw flag while it holds no
// lines. Once lines are counted, neither changes within the pass.
void CCISStartStopCalibration::InitRecord(CCISStartStop* record, CPicture* picture) {
  if (!record->Initialized()) {
    record->SetCameraCount(m_pScanner->GetCameraCount());
    record->SetResolution(m_pScanner->GetPhysicalResolution());
    record->SetWidth(m_pScanner->m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0);
    record->SetPicture(picture);
    // The line count at which the record is full: 100 normally, or twice the physical resolution
    // for a raw-signal run, for example 2400 lines at 1200 dpi.
    record->SetCountBufferMax(m_bRawSignalRun ? 2 * m_pScanner->GetPhysicalResolution() : kLinesToCollect);
    record->SetScanner(m_pScanner);
    record->SetRawSignal(m_bDarkPass);
  }
  // A record reused for the lit pass after the dark one lost its picture when the dark
  // pass was calculated: each pass hands it over again.
  if (record->Count() < 1) {
    record->SetRawSignal(m_bDarkPass);
    record->SetPicture(picture);
  }
}

bool CCISStartStopCalibration::FeedLine(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                                        const std::uint8_t* gray, int width) {
  // Returns false when the record is already full, which the scan loops use to tell a useful read
  // from an empty one. Channels passed as null are not part of this pass.
  CCISStartStop* r = m_pCISStartStop;
  if (r->Done()) return false;
  r->SetGray(m_bGray != 0);
  r->SetBuffer(red, green, blue, gray, width);
  return true;
}

int CCISStartStopCalibration::DoScan_E0() {
  // Reads blocks until the record is done, the run is aborted or cancelled, a read fails, or too
  // many reads in a row bring no line. A block usually holds several lines, unlike the continuous
  // scan, which feeds one line per read.
  CScanner& s = *m_pScanner;
  m_bScanning = true;
  m_bStop = false;
  int code = 0;
  int emptyReads = 0;
  // Every way out of the loop goes through this, so neither the scanning flags nor the window bits
  // of a dark pass stay set for the next pass.
  auto finish = [&](int rc) {
    m_bStop = m_bScanning = false;
    if (m_bDarkPass) s.m_bWindowBit5 = s.m_bWindowBit6 = false;
    return rc;
  };
  while (!m_bStop) {
    int got = 0;
    int rc = s.m_ScannerInterface.ScanRead(m_buffer.data(), m_Pic.m_iLength, 0, 0, got);
    // The loop below trusts this count to walk the buffer, so a reported size below 0 or above the
    // buffer length is cut to the valid range.
    got = std::clamp(got, 0, m_Pic.m_iLength);
    if (got > 0) {
      unsigned char status = 0;
      int position = 0;
      s.GetPaperStatusAndPosition(status, position);
      Log_Msg_Format(true, "CCISStartStopCalibration::DoScan_E0 received %d bytes @ paper status %02Xh, position %d", got, status,
           position);
    }
    // An abort is tested only after the read has come back, so it takes effect at the next block.
    // The code is still 0 then; callers recognise the abort by m_bAbort.
    if (m_bAbort) return finish(code);
    if (rc != 0) {
      rc = RealError(s, rc);
      char where[] = "CCISStartStopCalibration::DoScan_E0 scanRead m_buffer";
      GetErrorText(rc, s.GetScannerHandle(), where);
      Log_Msg_Hex(where, rc);
      return finish(rc);
    }
    if (CCancel::IsCancelRequested()) {
      m_bAbort = true;
      CCancel::SetCancelled();
      return finish(MapOrmTestErrorIDToOrmResult(120));
    }
    // The camera widths are fetched while the first one is still below 10. After that the stored
    // width is reused for the following blocks and passes.
    if (m_Pic.m_BiC[0] < 10) {
      s.GetCameraPixels(m_Pic.m_BiC, 8);
      m_Pic.m_iWidth = m_Pic.PixSumCameras(7);
      m_Pic.m_iResolution = m_iResolution;
    }
    const int width = std::max(m_Pic.m_iWidth, 0);
    // The planes are freed after each pass; every pass sizes them again.
    if (m_pRed.size() != static_cast<std::size_t>(width)) {
      m_pRed.assign(static_cast<std::size_t>(width), 0);
      m_pGreen.assign(static_cast<std::size_t>(width), 0);
      m_pBlue.assign(static_cast<std::size_t>(width), 0);
    }
    // Colour data is interleaved with three bytes per pixel; gray has one.
    const int lineBytes = width * (m_bGray != 0 ? 1 : 3);
    bool fed = false;
    if (got > 0 && lineBytes > 0) {
      // Only whole lines count: 10000 bytes at 3000 per line give three lines, and the last 1000
      // bytes are not used. A block shorter than one line gives height 0 and counts as an empty
      // read.
      m_Pic.m_iHeight = got / lineBytes;
      Log_Msg_Int("Pic Height", m_Pic.m_iHeight);
      InitRecord(m_pCISStartStop, &m_Pic);
      // The record can fill up in the middle of a block; the remaining lines are then left out.
      for (int l = 0; l < m_Pic.m_iHeight && !m_pCISStartStop->Done(); ++l) {
        const std::uint8_t* line = m_buffer.data() + static_cast<std::size_t>(l) * static_cast<std::size_t>(lineBytes);
        if (m_bGray != 0) {
          fed |= FeedLine(nullptr, nullptr, nullptr, line, width);
        } else {
          // Splits the interleaved line into the three planes that FeedLine takes. Pixel 2, for
          // example, has red at byte 6, green at 7 and blue at 8.
          for (int i = 0; i < width; ++i) {
            m_pRed[static_cast<std::size_t>(i)] = line[3 * i];
            m_pGreen[static_cast<std::size_t>(i)] = line[3 * i + 1];
            m_pBlue[static_cast<std::size_t>(i)] = line[3 * i + 2];
          }
          fed |= FeedLine(m_pRed.data(), m_pGreen.data(), m_pBlue.data(), nullptr, width);
        }
      }
      if (m_pCISStartStop->Done()) m_bStop = true;
    }
    // A scanner that keeps answering without lines must not hold the run for ever.
    emptyReads = fed ? 0 : emptyReads + 1;
    // The count restarts with each line fed, so only an unbroken run of kMaxEmptyReads reads
    // without a line ends the scan with an error.
    if (!m_bStop && emptyReads >= kMaxEmptyReads) {
      Log_Msg("CCISStartStopCalibration::DoScan_E0 no lines", true);
      code = MapOrmTestErrorIDToOrmResult(993);
      break;
    }
  }
  finish(code);
  s.StopScanning();
  std::vector<std::uint8_t>().swap(m_pRed);
  std::vector<std::uint8_t>().swap(m_pGreen);
  std::vector<std::uint8_t>().swap(m_pBlue);
  return code;
}

// ---- Continuous scan ----

int CCISStartStopCalibration::InitScan() {
  CScanner& s = *m_pScanner;
  const int v = s.IsColorScanner() ? 193 : 214;
  s.SetAdjustedWhitePoint_255(v, v, v, 0, 0, 0, false);
  m_ContScan.SetScanner(m_pScanner);
  // A failure only adds the error text here; ScanPass sees the non-zero code and does not start
  // reading.
  const int rc = m_ContScan.InitScan(m_bGray != 0 ? kScanModeGray : kScanModeColor);
  if (rc != 0) {
    char where[] = "Cont Scan SetUpScan()";
    GetErrorText(rc, s.GetScannerHandle(), where);
  }
  return rc;
}

int CCISStartStopCalibration::DoScan_2() { return m_ContScan.DoScan_2(); }

int CCISStartStopCalibration::DoScan() {
  // All exits leave the loop by break or by its condition, so the flags are cleared and the
  // continuous scan is stopped after an error or a cancel too.
  CScanner& s = *m_pScanner;
  m_bScanning = true;
  m_bStop = false;
  int emptyReads = 0;
  int code = 0;
  while (!m_bStop) {
    const int rc = DoScan_2();
    if (m_bAbort) break;
    if (rc != 0) {
      char where[] = "Cont Scan Readm_buffer()";
      GetErrorText(rc, s.GetScannerHandle(), where);
      code = rc;
      break;
    }
    if (CCancel::IsCancelRequested()) {
      m_bAbort = true;
      CCancel::SetCancelled();
      code = MapOrmTestErrorIDToOrmResult(120);
      break;
    }
    const int width = m_ContScan.m_Pic.m_iWidth;
    bool fed = false;
    // A read without a width or without received data is not fed and counts towards the empty-read
    // limit.
    if (width > 0 && m_ContScan.m_Pic.m_iReceived > 0) {
      InitRecord(m_pCISStartStop, &m_ContScan.m_Pic);
      // Buffers 0 to 2 hold red, green and blue, buffer 3 gray, matching the colour order of the
      // record.
      fed = m_bGray != 0 ? FeedLine(nullptr, nullptr, nullptr, m_ContScan.GetBuffer(3), width)
                         : FeedLine(m_ContScan.GetBuffer(0), m_ContScan.GetBuffer(1), m_ContScan.GetBuffer(2), nullptr,
                                    width);
      if (m_pCISStartStop->Done()) m_bStop = true;
    }
    emptyReads = fed ? 0 : emptyReads + 1;
    if (!m_bStop && emptyReads >= kMaxEmptyReads) {
      code = MapOrmTestErrorIDToOrmResult(993);
      break;
    }
  }
  m_bStop = m_bScanning = false;
  m_ContScan.StopScanning();
  return code;
}

// ---- The run ----

int CCISStartStopCalibration::ScanPass() {
  // Reading starts only after a successful setup, and the same flag selects both steps so that
  // setup and reading match.
  int rc = m_bScanUsing_E0 ? InitScan_E0() : InitScan();
  if (rc == 0) rc = m_bScanUsing_E0 ? DoScan_E0() : DoScan();
  // Repeated here because a failed setup never reaches the reading loop, which would otherwise
  // clear the bits.
  if (m_bDarkPass) m_pScanner->m_bWindowBit5 = m_pScanner->m_bWindowBit6 = false;
  return rc;
}

// Gives an inclusive range. Coming from the basic calibration with two or more modes, only the
// current mode is handled; otherwise all of them, so 3 modes give 0 to 2. A count of 0 still gives
// the single mode 0. RunModes and SaveResultInScanner both call this so that they cover the same
// modes.
void CCISStartStopCalibration::ModeRange(int& first, int& last) {
  const int n = m_pScanner->Cis_Support_Multible_Modes_Count();
  if (m_bFromBasicCalibration && n >= 2) {
    first = last = std::clamp(m_pScanner->Cis_GetCurrentUseModeIndex(), 0, kMaxModes - 1);
  } else {
    first = 0;
    last = std::clamp(n, 1, kMaxModes) - 1;
  }
}

// Translates the record's error 1, 2 or 3 into m_iError 1, 4 or 5. A record without an error
// leaves an earlier m_iError standing, and a dead sub-CIS is remembered separately because it
// blocks saving.
void CCISStartStopCalibration::MapRecordError(const CCISStartStop* record) {
  if (record->DeadSubCis()) m_bDeadSubCISSeen = true;
  switch (record->GetError()) {
    case CCISStartStop::kDeadSubCis:
      m_iError = 4;
      break;
    case CCISStartStop::kValueOutsideCamera:
      m_iError = 5;
      break;
    case CCISStartStop::kNotEnoughLight:
      m_iError = 1;
      break;
    default:
      break;
  }
}

void CCISStartStopCalibration::CopyAndCheck(CCISStartStop* record, int mode, int resolution, bool checks) {
  // The count is -1 until the record has been set up, and the result arrays are indexed by at most
  // eight cameras.
  const int cameras = std::clamp(record->CameraCount(), 0, 8);
  if (checks) {
    CFactoryAddOn_Mode factory(0);
    if (factory.HasFactoryMode()) CheckForSaturatedPixels(cameras);
    // The channels checked: the gray one (3) alone, or the three colours.
    const bool gray = record->Gray();
    // Gray uses only index 3 and colour only 0 to 2, so the two passes of one mode fill the same
    // ModeResults entry without overwriting each other.
    const int n = gray ? 1 : 3;
    const auto channel = [gray](int a) { return gray ? 3 : a; };
    // The measured values are copied before the checks, so a caller gets the numbers even when a
    // patch then fails.
    if (m_pResults != nullptr && mode >= 0 && mode < kMaxModes) {
      if (m_pResults->size() <= static_cast<std::size_t>(mode)) m_pResults->resize(static_cast<std::size_t>(mode) + 1);
      ModeResults& out = (*m_pResults)[static_cast<std::size_t>(mode)];
      out.resolution = resolution;
      for (int c = 0; c < cameras; ++c) {
        for (int a = 0; a < n; ++a) {
          const int k = channel(a);
          out.white[k][c] = record->GetWhitePatchIntensity(k, c);
          out.black[k][c] = record->GetBlackPatchIntensity(k, c);
          out.white2[k][c] = record->GetWhite_2_PatchIntensity(k, c);
        }
      }
    }
    for (int c = 0; c < cameras; ++c) {
      for (int a = 0; a < n; ++a) {
        // The return values are not needed: failures are kept in m_iError, m_iResult and the
        // camera marks, and the loop goes on so that every camera and channel is checked and
        // logged.
        CheckBlackPatch(record, channel(a), c);
        CheckWhitePatch(record, channel(a), c);
        CheckWhitePatch_2(record, channel(a), c);
      }
    }
  }
  // Runs last and also when checks is false, so an error of the record itself takes precedence
  // over a patch error from above.
  MapRecordError(record);
}

int CCISStartStopCalibration::RunModes(bool checks) {
  CScanner& s = *m_pScanner;
  const int n = std::clamp(s.Cis_Support_Multible_Modes_Count(), 1, kMaxModes);
  // Two records per mode, in the layout that Record() expects. Replacing the array frees the
  // records of an earlier run.
  m_iRecordCount = 2 * n;
  m_pRecords = std::make_unique<CCISStartStop[]>(static_cast<std::size_t>(m_iRecordCount));
  int first = 0, last = 0;
  ModeRange(first, last);
  const bool colourScanner = s.IsColorScanner();
  // Pass 0 is colour and pass 1 gray. A scanner without colour does gray only; a colour scanner
  // does both unless byte 8 of page 0xC1 is 2. SaveResultInScanner tests the same byte to decide
  // which record holds the windows.
  std::vector<int> passes;
  if (!colourScanner) {
    passes = {1};
  } else {
    passes = {0};
    if (s.m_InquiryPages.GetUInt8(0xC1, 8, 0) != 2) passes.push_back(1);
  }
  const bool blackPatch = s.CIS_Has_BlackPatch();
  for (int mode = first; mode <= last && !m_bAbort; ++mode) {
    for (int pass : passes) {
      if (m_bAbort) break;
      m_pCISStartStop = Record(mode, pass);
      m_pCISStartStop->Reset();
      m_bGray = pass;
      m_pCISStartStop->SetGray(pass != 0);
      const int resolution = s.Cis_Support_Multible_Modes_Count() >= 1 ? s.Get_Multible_Modes_Indexed(mode)
                                                                         : s.GetPhysicalResolution();
      // In a run started by the basic calibration the mode is not switched here, since ModeRange
      // follows the mode in use.
      if (!m_bFromBasicCalibration) s.Cis_SelectMode(resolution);
      m_pCISStartStop->Allocate();
      int rc = 0;
      // Without a black patch the dark level needs a scan of its own, made into the same record
      // before the lit one. A raw-signal run can leave it out through m_bSkipDarkPass.
      if (!blackPatch && !(m_bRawSignalRun && m_bSkipDarkPass)) {
        m_bDarkPass = true;
        rc = ScanPass();
        m_bDarkPass = false;
      }
      // The lit pass needs a dark pass that succeeded, or one that was not required.
      if (rc == 0 && !m_bAbort) {
        m_pCISStartStop->Allocate();
        rc = ScanPass();
      }
      if (rc != 0) {
        // Remembered so that SaveResultInScanner writes nothing, since the callers run it even
        // after a failed scan.
        m_iScanError = rc;
        return rc;
      }
      // An aborted pass may hold too few lines, so its values are neither copied nor checked.
      if (!m_bAbort) CopyAndCheck(m_pCISStartStop, mode, resolution, checks);
    }
  }
  return 0;
}

int CCISStartStopCalibration::DoCalibration() {
  if (m_pScanner == nullptr) return static_cast<int>(kBadRawBuffer);
  CScanner& s = *m_pScanner;
  // Results of an earlier run must go first: a leftover scan error would make SaveResultInScanner
  // skip this run.
  m_iResult = 0;
  m_bAbort = false;
  m_bSavedToScanner = false;
  m_iScanError = 0;
  m_bScanUsing_E0 = Use_E0_Scan();
  Log_Msg_Txt("m_bScanUsing_E0", m_bScanUsing_E0 ? "TRUE" : "FALSE");
  // Read once before scanning, because the pre-check, the patch checks and the size of the saved
  // table all depend on it.
  m_bUseWhitePatch_2 = s.CIS_Use_WhitePatch_2();
  if (!m_bFromBasicCalibration) {
    const int status = s.GetPaperStatus();
    // Bit 0x10 alone does not cause a move. Status 0x30 gives 0x20 after masking, so the paper
    // goes to the start first and then, by the next test on the same status value, on to 12000.
    if ((status & ~0x10) != 0) {
      s.MovePaperToStart(false);
      s.PaperReady(90, false);
    }
    if (status == 0x30) {
      s.MovePaperAbsolute(12000);
      s.PaperReady(90, false);
    }
  }
  s.m_Adjust.Disable(CAdjust::kNoWait);
  s.EnableAllCalculations(false);
  const int modes = s.Cis_Support_Multible_Modes_Count();
  if (!m_bFromBasicCalibration && modes > 1) s.CIS_SelectModeForDPI(s.GetPhysicalResolution());

  // Undoes the two switches above. Every return from here on must call it first, or the adjustment
  // and the calculations would stay disabled.
  auto restore = [&] {
    s.m_Adjust.Enable(CAdjust::kWaitForEnd);
    s.EnableAllCalculations(true);
  };
  if (m_bUseWhitePatch_2) {
    // Pre-check of the patches on one scan before the modes are measured.
    CCISStartStop check;
    m_pCISStartStop = &check;
    m_bGray = s.IsColorScanner() ? 0 : 1;
    check.SetGray(m_bGray != 0);
    int rc = 0;
    if (!s.CIS_Has_BlackPatch()) {
      m_bDarkPass = true;
      rc = ScanPass();
      m_bDarkPass = false;
      check.Allocate();
    } else {
      // Makes InitScan_E0 centre the strip on the black patch instead of the white one; it is
      // reset right after the scan.
      m_bAtBlackPatch = true;
    }
    if (rc == 0) rc = ScanPass();
    m_bAtBlackPatch = false;
    m_pCISStartStop = nullptr;
    if (rc != 0) {
      restore();
      return rc;
    }
    // One channel is enough for the pre-check: gray on a gray scanner, green on a colour scanner,
    // since green is also held to the white maximum.
    const int colour = m_bGray != 0 ? 3 : 1;
    const int mode = std::max(s.Cis_GetCurrentUseModeIndex(), 0);
    bool ok = true;
    if (m_pResults != nullptr && mode < kMaxModes) {
      if (m_pResults->size() <= static_cast<std::size_t>(mode)) m_pResults->resize(static_cast<std::size_t>(mode) + 1);
    }
    for (int c = 0; c < std::clamp(check.CameraCount(), 0, 8); ++c) {
      if (m_pResults != nullptr && mode < kMaxModes) {
        ModeResults& out = (*m_pResults)[static_cast<std::size_t>(mode)];
        out.white[colour][c] = check.GetWhitePatchIntensity(colour, c);
        out.black[colour][c] = check.GetBlackPatchIntensity(colour, c);
        out.white2[colour][c] = check.GetWhite_2_PatchIntensity(colour, c);
      }
      // With &= every check is carried out, even after one has failed, so each bad patch is logged
      // and its camera marked.
      ok &= CheckWhitePatch(&check, colour, c);
      ok &= CheckBlackPatch(&check, colour, c);
      ok &= CheckWhitePatch_2(&check, colour, c);
    }
    // The scan itself worked, so the return value is 0. The failure shows in m_iError and
    // m_iResult, and m_bSavedToScanner stays false.
    if (!ok) {
      restore();
      return 0;
    }
  }
  const int rc = RunModes(true);
  if (m_bAbort) s.StopScanning();
  restore();
  // Decides for itself whether anything may be written; after an abort, a scan error or a dead
  // sub-CIS it leaves the scanner's tables alone. Whether they were written is read from
  // m_bSavedToScanner.
  SaveResultInScanner();
  s.EnablePaperMove(!m_bFromBasicCalibration);
  m_clock.SleepMs(1000);
  return rc;
}

int CCISStartStopCalibration::DoRawSignalScan() {
  // Follows the order of DoCalibration, but without the paper moves and the patch pre-check.
  if (m_pScanner == nullptr) return static_cast<int>(kBadRawBuffer);
  CScanner& s = *m_pScanner;
  m_iResult = 0;
  m_bAbort = false;
  m_bSavedToScanner = false;
  m_iScanError = 0;
  m_bScanUsing_E0 = Use_E0_Scan();
  Log_Msg_Txt("m_bScanUsing_E0", m_bScanUsing_E0 ? "TRUE" : "FALSE");
  m_bUseWhitePatch_2 = s.CIS_Use_WhitePatch_2();
  s.m_Adjust.Disable(CAdjust::kNoWait);
  s.EnableAllCalculations(false);
  const int modes = s.Cis_Support_Multible_Modes_Count();
  if (!m_bFromBasicCalibration && modes > 1) s.CIS_SelectModeForDPI(s.GetPhysicalResolution());
  // Without checks only the errors of the records are mapped; patch limits and saturation are not
  // tested and m_pResults is not filled.
  const int rc = RunModes(false);
  if (m_bAbort) s.StopScanning();
  s.m_Adjust.Enable(CAdjust::kWaitForEnd);
  s.EnableAllCalculations(true);
  SaveResultInScanner();
  s.EnablePaperMove(!m_bFromBasicCalibration);
  m_clock.SleepMs(1000);
  return rc;
}

// ---- The result in the scanner ----

void CCISStartStopCalibration::Save_LPF(CCISStartStop* record, bool colour, int dpi) {
  if (record == nullptr || m_pScanner == nullptr) return;
  int n = 0;
  record->GetLength(n);
  // A record that never received a line has length -1, so a pass that was not scanned writes no
  // file.
  if (n <= 0) return;
  std::vector<std::uint8_t> lines[4];
  // All four lines are allocated, whatever the record holds, so that GetBuffer can be given a
  // target for each colour.
  for (auto& l : lines) l.assign(static_cast<std::size_t>(n), 0);
  record->GetBuffer(lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(), n);
  // A folder name shorter than five characters is treated as not set and replaced for the rest of
  // this object's use.
  if (m_szFolder.size() < 5) {
    char program[4096] = {};
    GetProgramPath(program);
    // The fallback folder ends in the platform's separator, as every other folder does.
    m_szFolder = std::string(program) + "BasicCalibration/";
  }
  CScanner& s = *m_pScanner;
  const int cameras = s.m_InquiryPages.GetUInt8(0xC1, 19, 0);
  const int width1200 = s.m_InquiryPages.GetInt32(0xC1, 28, 0);
  const bool colourScanner = s.IsColorScanner();
  const int generation = s.GetGeneration();
  struct File {
    const char* name;
    int line;
    int colourIndex;
  };
  // Each row gives the file name pattern, the index of the line to save and the colour index of
  // the profile. At 600 dpi the red file ends in CISStartStop_600_Red.ovk.
  static const File kGray[] = {{"%sCISStartStop_%d_Gray.ovk", 3, 4}};
  static const File kColour[] = {{"%sCISStartStop_%d_Red.ovk", 0, 0}, {"%sCISStartStop_%d_Green.ovk", 1, 1},
                                 {"%sCISStartStop_%d_Blue.ovk", 2, 2}};
  const File* files = colour ? kColour : kGray;
  const int count = colour ? 3 : 1;
  for (int f = 0; f < count; ++f) {
    char path[4600];
    std::snprintf(path, sizeof path, files[f].name, m_szFolder.c_str(), dpi);
    CLightProfile profile;
    // 255 in the camera field: the profile covers every camera.
    profile.SaveLightProfile(lines[files[f].line].data(), n, path, m_pScanner, false, nullptr, files[f].colourIndex,
                             255, false, colourScanner, cameras, width1200, generation, "Default", "Default", false);
  }
}

int CCISStartStopCalibration::SaveResultInScanner() {
  if (m_bAbort || m_pScanner == nullptr || !m_pRecords) return 0;
  // Cleared first so that bytes of a previous run cannot remain in either table.
  std::memset(m_aStartStopBuffer, 0, sizeof m_aStartStopBuffer);
  std::memset(m_aWhiteBlackBuffer, 0, sizeof m_aWhiteBlackBuffer);
  if (m_bDeadSubCISSeen) {
    m_iError = 4;
    return 0;
  }
  // A scan error leaves the records half filled: nothing of them goes to the scanner.
  if (m_iScanError != 0) {
    Log_Msg_Hex("CCISStartStopCalibration::SaveResultInScanner skipped after scan error", m_iScanError);
    return 0;
  }
  CScanner& s = *m_pScanner;
  int first = 0, last = 0;
  ModeRange(first, last);
  const int modeCount = std::max(s.Cis_Support_Multible_Modes_Count(), 1);
  // The last mode in the scanner's list is taken as the highest; its start and end values are the
  // base for the others.
  const int highest = s.Cis_Support_Multible_Modes_Count() >= 1 ? s.Get_Multible_Modes_Indexed(modeCount - 1)
                                                                 : s.GetPhysicalResolution();
  const std::string serial = s.GetSerialNumberEx();
  const bool colourType2 = s.m_InquiryPages.GetUInt8(0xC1, 8, 0) == 2;
  const bool blackPatch = s.CIS_Has_BlackPatch();
  char program[4096] = {};
  GetProgramPath(program);
  const std::string sprintOff = std::string(program) + "Sprint.Off";
  bool cameraFailed = false;
  bool wroteAll = true;
  bool wroteAny = false;
  int result = 0;
  for (int mode = first; mode <= last; ++mode) {
    const int dpi = s.Cis_Support_Multible_Modes_Count() >= 1 ? s.Get_Multible_Modes_Indexed(mode)
                                                               : s.GetPhysicalResolution();
    const bool highestMode = dpi == highest;
    HighDpiTable table = GetHighDpiTable(serial);
    // If Sprint.Off lies beside the program, dpi is not entered in the table. A table whose dpi is
    // not positive is ignored below, so lower modes then keep their own measured start and end.
    if (highestMode && !std::filesystem::exists(sprintOff)) table.dpi = dpi;
    s.Cis_SelectMode(dpi);
    CCISStartStop* colourRecord = Record(mode, 0);
    CCISStartStop* grayRecord = Record(mode, 1);
    // The record the windows are read from: gray normally, colour when the scanner makes no gray
    // pass.
    CCISStartStop* rec = colourType2 ? colourRecord : grayRecord;
    if (rec == nullptr) continue;
    rec->SetScanner(m_pScanner);
    Save_LPF(rec, false, dpi);
    Save_LPF(colourRecord, true, dpi);
    const int cameras = std::clamp(rec->CameraCount(), 0, 8);
    // Turns a line position into one relative to its camera: 5300 with a first pixel of 5184 gives
    // 116. If camera 0 has no value, it borrows the relative value of camera 1. If that is missing
    // too, the result is -1, the camera is marked failed and the caller's flag keeps this mode out
    // of the scanner.
    auto pair = [&](int (CCISStartStop::*get)(int) const, int c, int failCode, bool& failed) {
      int v = (rec->*get)(c) >= 0 ? (rec->*get)(c) - rec->CamFirstPix(c) : -1;
      if (v < 0 && c == 0 && cameras > 1 && (rec->*get)(1) >= 0) v = (rec->*get)(1) - rec->CamFirstPix(1);
      if (v < 0) {
        m_iError = failCode;
        CCamera::SetGlobalCameraFailed(c);
        failed = true;
      }
      return v;
    };
    // One block per patch kind with 12 bytes per camera: with eight cameras white starts at 0,
    // black at 96 and the second white at 192.
    const int whiteBase = 0, blackBase = cameras * 12, white2Base = cameras * 24;
    for (int c = 0; c < cameras; ++c) {
      bool failed = false;
      int start = pair(&CCISStartStop::GetStart, c, 2, failed);
      int end = pair(&CCISStartStop::GetEnd, c, 2, failed);
      // The start is rounded up and the end down to even pixels, so the range never grows: 117 to
      // 1203 becomes 118 to 1202.
      start = (start + 1) & ~1;
      end = end & ~1;
      if (highestMode) {
        // Starts are kept in entries 0 to 7 and ends in 8 to 15.
        table.startStop[c] = start;
        table.startStop[8 + c] = end;
      } else if (table.dpi > 0 && highest > 0 && dpi > 0) {
        // The exact ratio: 508 dpi of 1200 scales as well as 600 does, and no mode
        // divides by zero.
        start = static_cast<int>(static_cast<long long>(table.startStop[c]) * dpi / highest);
        end = static_cast<int>(static_cast<long long>(table.startStop[8 + c]) * dpi / highest);
      }
      // Six bytes per camera: start as a big-endian 16-bit value, a 1, end in the same form, and
      // another 1.
      std::uint8_t* e = m_aStartStopBuffer + 6 * c;
      QX::PutBe16(e, start);
      e[2] = 1;
      QX::PutBe16(e + 3, end);
      e[5] = 1;
      const int camWidth = rec->CamEndPix(c) - rec->CamFirstPix(c);
      Log_Msg_Format(true, "Camera = %c  DPI %d Start = %5d   End =%5d  VisibleWidth %d   CameraWidth %5d (%5d %5d)", Letter(c), dpi,
           start, end, end - start, camWidth, rec->CamFirstPix(c), rec->CamEndPix(c));
      // Writes one 12-byte entry: window start and end, then red, green, blue and gray intensity,
      // all big-endian. Intensities are stored in 1/256 steps, so 200.5 becomes 51328. A channel
      // whose record is not available is written as 0.
      auto entry = [&](std::uint8_t* p, int ws, int we, double (CCISStartStop::*get)(int, int) const) {
        QX::PutBe16(p, ws);
        QX::PutBe16(p + 2, we);
        for (int k = 0; k < 3; ++k) {
          const double v = colourRecord != nullptr ? (colourRecord->*get)(k, c) : 0.0;
          QX::PutBe16(p + 4 + 2 * k, static_cast<int>(v * 256));
        }
        const double g = !colourType2 && grayRecord != nullptr ? (grayRecord->*get)(3, c) : 0.0;
        QX::PutBe16(p + 10, static_cast<int>(g * 256));
      };
      const int ws = pair(&CCISStartStop::GetWhiteStart, c, 3, failed);
      const int we = pair(&CCISStartStop::GetWhiteEnd, c, 3, failed);
      entry(m_aWhiteBlackBuffer + whiteBase + 12 * c, ws, we, &CCISStartStop::GetWhitePatchIntensity);
      static const char* const kRows[4] = {"  Camera:%c DPI:%4d red    intensity %6.2f (%3d,%3d)",
                                           "  Camera:%c DPI:%4d Green  intensity %6.2f (%3d,%3d)",
                                           "  Camera:%c DPI:%4d blue   intensity %6.2f (%3d,%3d)",
                                           "  Camera:%c DPI:%4d gray   intensity %6.2f (%3d,%3d)"};
      for (int k = 0; k < 4; ++k) {
        CCISStartStop* from = k < 3 ? colourRecord : grayRecord;
        const double v = from != nullptr ? from->GetWhitePatchIntensity(k, c) : 0.0;
        Log_Msg_Format(true, kRows[k], Letter(c), dpi, v, ws, we);
      }
      Log_Msg_Format(true, "  Camera = %c   StartWhite = %5d   EndWhite =%5d   CameraWidth %5d (%5d %5d)", Letter(c), ws, we, camWidth,
           rec->CamFirstPix(c), rec->CamEndPix(c));
      // 0xFFFF marks a window that does not exist, the same value as kNoWindow in the record.
      int bs = 0xFFFF, be = 0xFFFF;
      if (blackPatch) {
        bs = pair(&CCISStartStop::GetBlackStart, c, 3, failed);
        be = pair(&CCISStartStop::GetBlackEnd, c, 3, failed);
      }
      entry(m_aWhiteBlackBuffer + blackBase + 12 * c, bs, be, &CCISStartStop::GetBlackPatchIntensity);
      Log_Msg_Format(true, "  Camera = %c   StartBlack = %5d   EndBlack =%5d   CameraWidth %5d (%5d %5d)", Letter(c), bs, be, camWidth,
           rec->CamFirstPix(c), rec->CamEndPix(c));
      if (m_bUseWhitePatch_2) {
        int w2s = 0xFFFF, w2e = 0xFFFF;
        // If no camera passed the check for the second white patch, its windows stay 0xFFFF and do
        // not count as a failure.
        if (m_bWhitePatch2Present) {
          w2s = pair(&CCISStartStop::GetWhite_2_Start, c, 3, failed);
          w2e = pair(&CCISStartStop::GetWhite_2_End, c, 3, failed);
        }
        entry(m_aWhiteBlackBuffer + white2Base + 12 * c, w2s, w2e, &CCISStartStop::GetWhite_2_PatchIntensity);
        Log_Msg_Format(true, "  Camera = %c   StartWhite_2 = %5d   EndWhite_2 =%5d   CameraWidth %5d (%5d %5d)", Letter(c), w2s, w2e,
             camWidth, rec->CamFirstPix(c), rec->CamEndPix(c));
      }
      cameraFailed |= failed;
    }
    if (highestMode) {
      std::lock_guard<std::mutex> lock(g_tablesLock);
      // Stored only after the camera loop, so other users of the map never see a half-filled
      // table. The lock is released before the scanner is written.
      Tables()[serial] = table;
    }
    // A failed camera in this or an earlier mode keeps every later mode out of the scanner.
    if (cameraFailed || cameras == 0) continue;
    int rc = s.CIS_SaveStartStop(m_aStartStopBuffer, cameras * 6);
    // 24 bytes per camera cover white and black, 36 also the second white patch, so eight cameras
    // need 192 or 288. It is sent only if the start/stop table was accepted.
    if (rc == 0) rc = s.CIS_SaveStartStopWhiteBlack(m_aWhiteBlackBuffer, cameras * (m_bUseWhitePatch_2 ? 36 : 24));
    if (rc != 0) {
      Log_Msg_Hex("CCISStartStopCalibration::SaveResultInScanner write failed", rc);
      wroteAll = false;
      result = rc;
      break;  // the first failed write keeps the later modes out
    }
    wroteAny = true;
  }
  // True only if at least one mode was written, no write failed and no camera failed in any mode.
  m_bSavedToScanner = wroteAny && wroteAll && !cameraFailed;
  return result;
}

// ---- Thread bodies ----

extern "C" unsigned long Thread_CISStartStopCalibration(void* start) {
  auto* t = static_cast<CISStartStopThreadStart*>(start);
  if (t == nullptr) return 0;
  // The result is stored before running is cleared, because running turning false signals that the
  // result is ready.
  t->result = t->engine != nullptr ? t->engine->DoCalibration() : 0;
  t->running = false;
  return 0;
}

extern "C" unsigned long Thread_RawSignalScan(void* start) {
  auto* t = static_cast<CISStartStopThreadStart*>(start);
  if (t == nullptr) return 0;
  if (t->engine != nullptr) {
    // This flag selects the longer strip and the larger line count, so it must be set before the
    // scan and cleared after it. m_bSkipDarkPass may stay set, since RunModes heeds it only
    // together with this flag.
    t->engine->m_bRawSignalRun = true;
    t->engine->m_bSkipDarkPass = true;
    t->result = t->engine->DoRawSignalScan();
    t->engine->m_bRawSignalRun = false;
  }
  t->running = false;
  return 0;
}
