// The collectors of the service dump that scan: the oscilloscope series (continuous scans,
// or raw scans on the scanners that need them), the light profiles and the switch of the
// scanner's own correction they need.

#include <cstdio>
#include <memory>
#include <string>

#include "calibration/stitching/fendrix.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/light_profiles.h"
#include "calibration/toolkit/ovk_file.h"
#include "calibration/toolkit/picture_scan.h"
#include "calibration/toolkit/toolkit_files.h"

namespace {

// A failed try is repeated at once on the scan that InitScan already started; after twenty
// failures the pass ends without a file.
constexpr int kOscilloscopeTries = 20;
// Lines a continuous oscilloscope scan gathers before it is saved (older scanners: 1).
constexpr int kOscilloscopeLines = 100;
constexpr std::int64_t kSettleMs = 500;
constexpr int kEmptyReads = 100;
constexpr int kMaxReads = 2000;
constexpr int kStatusBytes = 21;
constexpr unsigned char kStatusDataType = 0x80;
constexpr int kNoMedium = 0x3A81;  // the status read answers it while no sheet is in: read
// Compared with >, so an idle answer ends the wait from the fifth busy poll on: busy four times
// and then idle goes on polling, busy five times and then idle is done.
constexpr int kBusyPollsBeforeDone = 4;

}  // namespace

// A colour scanner without the 0xC4 flag and without CIS gets one pass, in colour. The flag or CIS
// adds a second pass, which the callers run in grey because they use colour for pass 0 alone. With
// firstGray set, both passes are grey.
int CFendrix::OscilloscopePasses(bool& firstGray) {
  CInquiryPages& pages = m_pScanner->m_InquiryPages;
  int passes = pages.GetFlag(0xC4, 11, 0, false) || m_pScanner->IsCISScanner() ? 2 : 1;
  firstGray = !m_pScanner->IsColorScanner() && !pages.GetFlag(0xC1, 85, 0, false);
  if (firstGray) passes = 2;
  return passes;
}

// Runs the unadjusted series before the adjusted one in each CIS mode and stops at the first
// series that fails. Files registered up to then stay registered.
bool CFendrix::MakeOscilloscope() {
  if (m_pScanner == nullptr) return false;
  const int modes = m_pScanner->Cis_Support_Multible_Modes_Count();
  for (int mode = 0; mode < modes; ++mode) {
    // With a single mode nothing is selected, and the file names then carry no resolution either.
    if (modes > 1) {
      m_pScanner->m_iSelectedCisDpi = m_pScanner->Get_Multible_Modes_Indexed(mode);
      m_pScanner->Cis_SelectMode(m_pScanner->m_iSelectedCisDpi);
    }
    m_clock.SleepMs(kSettleMs);
    if (!MakeOscilloscope_Unadjusted()) return false;
    m_clock.SleepMs(kSettleMs);
    if (!MakeOscilloscope_Adjusted()) return false;
    m_clock.SleepMs(kSettleMs);
  }
  return true;
}

// Sets the correction once for the whole series, then makes one file per pass. A scan that cannot
// be started ends the series at once, while a failed read costs one try.
bool CFendrix::OscilloscopeSeries(bool adjusted) {
  if (IsCanceled() || m_pScanner == nullptr) return false;
  if (m_bE0Oscilloscope) return Make_E0_Oscilloscope(adjusted);
  CContScan scan(m_pScanner);
  if (adjusted) {
    // The adjusted series has to wait until the correction is finished, or its first lines would
    // show the scanner half way through it; switching it off needs no such wait.
    m_pScanner->m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
  } else {
    m_pScanner->m_Adjust.Disable(CAdjust::kNoWait);
  }
  bool firstGray = false;
  const int passes = OscilloscopePasses(firstGray);
  bool result = false;
  for (int pass = 0; pass < passes; ++pass) {
    const bool colour = pass == 0 && !firstGray;
    if (scan.InitScan(colour ? kScanModeColor : kScanModeGray) != 0) return false;
    for (int attempt = 0; attempt < kOscilloscopeTries; ++attempt) {
      if (!DoOscilScan(&scan)) continue;
      // The unadjusted scan is stopped before its file is written, the adjusted one after it.
      // Saving therefore relies on scan->m_Pic keeping its data through StopScanning.
      if (!adjusted) scan.StopScanning();
      // A cancel that arrives during the save makes the result false, although the file is already
      // written and registered.
      result = SaveOscilloscopeScan(adjusted, &scan) && !IsCanceled();
      break;
    }
    scan.StopScanning();
    m_clock.SleepMs(kSettleMs);
  }
  return result;
}

// Adds up the heights of the buffers until enough lines have passed: with 40 lines a buffer, a
// newer scanner is done at 120 after the third read. What gets saved is the buffer left in m_Pic,
// so the last read has to hold data.
bool CFendrix::DoOscilScan(CContScan* scan) {
  const int wanted = m_pScanner->IsHarloOrNewer() ? kOscilloscopeLines : 1;
  int lines = 0;
  bool lastHeldData = false;
  // A scanner that stops delivering (reads that succeed without data) ends the try after
  // kEmptyReads of them in a row, and no try reads more than kMaxReads buffers.
  int empty = 0;
  for (int reads = 0; lines < wanted && reads < kMaxReads && empty < kEmptyReads; ++reads) {
    scan->m_Pic.m_iWidth = -1;  // the camera pixel counts are read again with the buffer
    if (scan->ReadBuffer() != 0) return false;
    lastHeldData = scan->m_Pic.m_iReceived > 0;
    if (lastHeldData) {
      lines += scan->m_Pic.CalculateHeight();
      empty = 0;
    } else {
      ++empty;
    }
  }
  return lastHeldData && lines >= wanted;
}

bool CFendrix::SaveOscilloscopeScan(bool adjusted, CContScan* scan) {
  const int modes = m_pScanner->Cis_Support_Multible_Modes_Count();
  const bool colour = scan->m_Pic.IsColor();
  const std::string path =
      FendrixOscilloscopePath(m_szTempDir, adjusted, colour, modes, m_pScanner->GetPhysicalResolution());
  const int bytesPerPixel = scan->m_Pic.BytePerPixel();
  // Half the number of pixels received: 1800 bytes at 3 bytes a pixel give 1800 / 6 = 300. A
  // picture without data gives 0.
  const int lines = scan->m_Pic.m_iReceived > 0 ? scan->m_Pic.m_iReceived / (2 * bytesPerPixel) : 0;
  scan->SaveOscillScan(path.c_str(), false, "", 1, 1, 1, lines, lines, lines, nullptr);
  Reg_FileName(path.c_str());
  return true;
}

// Replaces the continuous scan by a raw scan that writes into a CContScan's picture, so
// SaveOscilloscopeScan can name, write and register it like the others. The correction is set
// again before each pass.
bool CFendrix::Make_E0_Oscilloscope(bool adjusted) {
  bool firstGray = false;
  const int passes = OscilloscopePasses(firstGray);
  // The inquiry page gives the width in 1/1200 inch, so 10200 becomes 8.5 inches.
  const double widthInch = m_pScanner->m_InquiryPages.GetUInt32(0xC1, 28, 0) / 1200.0;
  bool result = false;
  for (int pass = 0; pass < passes; ++pass) {
    if (adjusted) {
      m_pScanner->m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
    } else {
      m_pScanner->m_Adjust.Disable(CAdjust::kNoWait);
    }
    CContScan scan(m_pScanner);
    CScan raw(m_clock);
    raw.m_pScanner = m_pScanner;
    // The file holds the raw scan's own picture: the continuous scan takes no part in it.
    raw.m_ptrPic = &scan.m_Pic;
    const bool colour = pass == 0 && !firstGray;
    // A strip half an inch high, ten inches down, over the full scan width. Between the two series
    // only the 0xE0 argument differs, and it is sent for the unadjusted one.
    raw.Scan(0.0, 10.0, widthInch, 0.5, m_pScanner->GetPhysicalResolution(), colour ? kScanModeColor : kScanModeGray,
             READ_SCAN_WHOLE, 0xFF, 0, 0xFF, adjusted ? 0x00 : 0xE0, 1.0, false, false, -1);
    scan.StopScanning();
    m_clock.SleepMs(kSettleMs);
    result = SaveOscilloscopeScan(adjusted, &scan);
  }
  return result;
}

// A missing sheet counts as a good read, since the correction can be polled without paper. The
// caller clears the buffer before each poll, so bytes that are not filled in read as idle.
int CFendrix::ReadScannerStatus(unsigned char* status) {
  int got = 0;
  const int error = m_pScanner->m_ScannerInterface.ScanRead(status, kStatusBytes, kStatusDataType, 0, got);
  return error == kNoMedium ? 0 : error;
}

int CFendrix::SwitchCorrection(bool on) {
  return on ? m_pScanner->m_Adjust.OnlyAdjust(CAdjust::kNoWait) : m_pScanner->m_Adjust.Disable(CAdjust::kNoWait);
}

// Switching off returns at once. Switching on polls until the scanner has been busy and is idle
// again, a read fails or the time limit passes; the caller is not told which of these ended the
// wait.
void CFendrix::ExecuteCorrection(bool on) {
  if (m_pScanner == nullptr) return;
  if (!on) {
    SwitchCorrection(false);
    return;
  }
  if (SwitchCorrection(true) != 0) return;
  m_clock.SleepMs(1000);
  // The scanner shows the correction as busy for a few polls; one that never does (or
  // never ends) is released after the limit, and every poll is a second apart.
  const std::int64_t deadline = m_clock.NowMs() + kCorrectionWaitLimitMs;
  int busyPolls = 0;
  while (m_clock.NowMs() < deadline) {
    unsigned char status[kStatusBytes] = {};
    if (ReadScannerStatus(status) != 0) return;
    const bool busy = (status[2] & 1) != 0;
    if (!busy && busyPolls > kBusyPollsBeforeDone) return;
    // Busy polls are counted in total and need not follow one another; an idle answer in between
    // does not reset the count.
    if (busy) ++busyPolls;
    m_clock.SleepMs(1000);
  }
}

// Takes the uncorrected profiles first, then the corrected ones, with one file per colour, and
// leaves the correction switched on.
bool CFendrix::MakeLightProfiles() {
  if (IsCanceled() || m_pScanner == nullptr) return false;
  static const char* const kSets[2] = {"_UNCOR", "_COR"};
  static const char* const kLetters[4] = {"R", "G", "B", "BW"};
  for (const char* set : kSets) {
    for (const char* letters : kLetters) {
      // Old files go first, so a profile that cannot be read this time leaves no earlier one under
      // its name. The prefix and the set both bring an underscore, which gives names such as
      // LP__UNCORR_ALL.ovk.
      const std::string old = std::string(m_szTempDir) + "LP_" + set + letters + "_ALL.ovk";
      std::remove(old.c_str());
    }
  }
  const bool colourScanner = m_pScanner->IsColorScanner();
  CInquiryPages& pages = m_pScanner->m_InquiryPages;
  CLightProfile profile;
  profile.SetScanner(m_pScanner);
  ExecuteCorrection(false);
  for (int corrected = 0; corrected < 2; ++corrected) {
    if (corrected == 1) ExecuteCorrection(true);
    const int colours = colourScanner ? 3 : 1;
    for (int i = 0; i < colours; ++i) {
      const int colour = colourScanner ? i : 4;
      const char* letters = colourScanner ? kLetters[i] : "BW";
      unsigned char* data = nullptr;
      int length = 0;
      profile.GetLightProfile(255, corrected == 1, colour, &data, &length, eLPF_SOURCE_0);
      // The array belongs to the caller. It is taken over before the check below, so skipping a
      // profile frees it too.
      std::unique_ptr<unsigned char[]> owned(data);
      if (data == nullptr || length <= 0) continue;
      COvkFileHeader header;
      header.PutLightProfile();
      header.PutScannerName(m_strScannerName.c_str());
      if (m_bHasScannerID) header.PutScannerID(m_szScannerID);
      header.PutColor(colourScanner ? colour : 3);
      header.PutCameraUsed(255);
      header.PutIsCorrected(corrected == 1);
      header.PutFirmwareRevision(m_pScanner->GetFirmwareVersion());
      // The build text is at most ten characters of an inquiry page.
      char build[64];
      std::snprintf(build, sizeof build, "Firmware Build=%s", m_pScanner->GetFirmwareBuildText().c_str());
      header.PutEntryDirect(build);
      header.PutDate();
      header.PutTime();
      header.PutWidth(length);
      header.PutIsColorScanner(colourScanner);
      header.PutCameraCount(pages.GetUInt8(0xC1, 19, 0));
      header.PutScannerWidth1200(static_cast<int>(pages.GetUInt32(0xC1, 28, 0)));
      header.PutGeneration(m_pScanner->GetGeneration());
      header.PutScannerFamily(m_pScanner->GetGeneration());
      // Comes after the last entry: the profile bytes are appended right behind the header, so an
      // entry added later would move them away from the stated position.
      header.MakeDataPointer();
      const std::string path = std::string(m_szTempDir) + "LP_" + kSets[corrected] + letters + "_ALL.ovk";
      std::string bytes(header.GetCharPointer(), static_cast<std::size_t>(header.GetLength()));
      bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      if (qx::calibration::SaveWholeFile(path, bytes)) Reg_FileName(path.c_str());
    }
  }
  ExecuteCorrection(true);
  return true;
}
