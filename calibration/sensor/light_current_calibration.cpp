#include "calibration/sensor/light_current_calibration.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture_scan.h"

namespace {

constexpr unsigned kCancelled = 120;
constexpr unsigned kMaxLoopExceeded = 1042;
constexpr unsigned kNoDataInLastScan = 993;
constexpr int kFacilityCalibration = 0x37;

std::uint32_t Code(unsigned id) { return static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(id)); }

}  // namespace

CLightCurrentCalibration::CLightCurrentCalibration(CScanner* scanner) : m_pScanner(scanner), m_ContScan(scanner) {
  m_pContScan = &m_ContScan;
  int cameras = 0;
  // The count comes from the device and sizes every per-camera loop over tables of eight:
  // a count outside 1 to 8 leaves no camera, and DoCalibration refuses to run.
  if (scanner != nullptr && scanner->CheckedCameraCount(cameras) == 0) m_iCameraCount = cameras;
  for (int c = 0; c < kCameras; ++c) {
    for (int k = 0; k < kChannels; ++k) {
      m_dAvgIntensity[c][k] = m_dMax[c][k] = m_dMaxDiff[c][k] = -1.0;
      m_dMin[c][k] = m_dMinDiff[c][k] = 9999.0;
      m_iNrMinDiff[c][k] = 0;
    }
  }
  m_pGainOffset = new CGainOffset(std::max(m_iCameraCount, 1));
  Reset();
}

CLightCurrentCalibration::~CLightCurrentCalibration() {
  if (m_bOwnContScan) delete m_pContScan;
  delete m_pGainOffset;
  DeleteRingBuffer();
}

void CLightCurrentCalibration::Reset() {
  m_bBlackDone = m_bMaximized = m_bCoarseDone = m_bFineDone = false;
  m_bBlackInitialized = m_bWhiteInitialized = false;
  DeleteRingBuffer();
  std::memset(m_iLightCurrent, 0, sizeof m_iLightCurrent);
  std::memset(m_iCurrentStep, 0, sizeof m_iCurrentStep);
  std::memset(m_bChannelDone, 0, sizeof m_bChannelDone);
}

// ---- The two searches -------------------------------------------------------------------

int CLightCurrentCalibration::DoCalibration() {
  if (m_pScanner == nullptr) return static_cast<int>(m_iResult);
  if (m_iCameraCount < 1) return static_cast<int>(m_iResult = static_cast<std::uint32_t>(CScanner::kBadCameraCount));
  m_pScanner->WriteTextToLog("CLightCurrentCalibration");
  m_iResult = 0;
  m_bBlackInitialized = m_bWhiteInitialized = false;
  // The black search first stores zero currents: the light buffer as it stands is kept so
  // that a failed or cancelled run leaves the scanner lit as it found it, and, where the
  // host keeps the run's files, in a file too, which the next initialisation gives back
  // when this process dies before the scanner holds currents again.
  m_Saved = KeptLightCurrents::Record{};
  const int read = m_pScanner->GetLightCurrent(m_Saved.light);
  if (read != 0) {
    Log_Msg_Hex("GetLightCurrents: failed", read);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(read));
  }
  m_bLightSaved = true;
  // The zero currents are a final write, so the panchromatic currents go to zero too: they
  // are kept alike where the scanner has them.
  m_Saved.panchromaticKept = m_pScanner->GetPanchromaticLightCurrents(m_Saved.panchromatic) == 0;
  const std::string& kept = m_pScanner->m_sKeptLightCurrentsPath;
  bool keeping = false;  // the file at `kept` holds m_Saved
  if (!kept.empty()) {
    m_Saved.serial = m_pScanner->GetSerialNumberEx();
    // Currents an earlier search of this scanner left there were never given back (the
    // scanner's own are its zeros): those are the ones to give back.
    const std::optional<KeptLightCurrents::Record> left = KeptLightCurrents::Load(kept);
    // Another scanner's stays for that scanner: this search then keeps nothing.
    if (left && left->serial == m_Saved.serial) {
      m_Saved = *left;
      keeping = true;
    } else if (left) {
      Log_Msg_Txt("Kept light currents: another scanner's, left alone", kept.c_str());
    } else if (KeptLightCurrents::Save(kept, m_Saved)) {
      keeping = true;
    } else {
      Log_Msg_Txt("Kept light currents: not written", kept.c_str());
    }
  }
  // The black search also sets the analogue gain/offset (green and blue to 0), which the
  // scanner keeps: a run that stops before its own values are found gives it back too, or
  // the next scan of the sheet (the next run's bar code) sees black.
  m_pSavedGainOffset = std::make_unique<CGainOffset>(m_pGainOffset->Count());
  if (m_pScanner->CIS_GetGainOffset(m_pSavedGainOffset.get()) != 0) m_pSavedGainOffset.reset();
  int result = FindBlackLevels();
  if (result != 0) {
    Log_Msg_Hex("FindBlackLevel: failed", result);
  } else {
    result = FindWhiteLevels();
    if (result != 0) Log_Msg_Hex("FindWhiteLevel: failed", result);
  }
  // The scanner holds currents again once its own were stored or the saved ones given
  // back; a give-back that failed leaves the file for the next initialisation.
  const bool lit = (result != 0 || m_bCancelled) ? RestoreLightBuffer() : true;
  if (lit && keeping) KeptLightCurrents::Remove(kept);
  m_bLightSaved = false;
  m_pSavedGainOffset.reset();
  return result;
}

bool CLightCurrentCalibration::RestoreLightBuffer() {
  if (!m_bLightSaved || m_pScanner == nullptr) return false;
  if (m_pSavedGainOffset != nullptr) {
    const int gains = m_pScanner->CIS_SetGainOffset(m_pSavedGainOffset.get());
    if (gains != 0) Log_Msg_Hex("Restore CIS_SetGainOffset: failed", gains);
  }
  return KeptLightCurrents::GiveBack(*m_pScanner, m_Saved) == 0;
}

// A search still unsettled after its last iteration: the run fails and every camera not
// settled is marked failed.
void CLightCurrentCalibration::FailAtIterationLimit() {
  Log_Msg("ERROR_LIGHT_LEVEL_CALIBRATION_MAX_LOOP_EXCEEDED", true);
  m_iResult = Code(kMaxLoopExceeded);
  for (int c = 0; c < m_iCameraCount; ++c)
    if (!m_bCameraOK[c]) CCamera::SetGlobalCameraFailed(c);
}

int CLightCurrentCalibration::FindBlackLevels() {
  if (m_iResult != 0) {
    Log_Msg_Hex("InitializeBlackLevels: failed", static_cast<int>(m_iResult));
    return static_cast<int>(m_iResult);
  }
  int count = 0;
  do {
    ++count;
    DoTestBlackLevels();
  } while (!m_bBlackDone && m_iResult == 0 && count < m_iMaxIterations && !m_bCancelled);
  // Only the 100th iteration that left the search unsettled is a failure: one that
  // settled the search in that iteration succeeded.
  if (count == m_iMaxIterations && !m_bBlackDone && m_iResult == 0) {
    FailAtIterationLimit();
  }
  m_pScanner->StopScanning();
  if (m_bUseContScan) m_pScanner->EnablePaperMove(true);
  return static_cast<int>(m_iResult);
}

int CLightCurrentCalibration::DoTestBlackLevels() {
  if (!m_bBlackInitialized) {
    m_iResult = static_cast<std::uint32_t>(InitializeBlackLevels());
    m_bBlackInitialized = true;
  }
  m_iResult = static_cast<std::uint32_t>(m_bUseContScan ? DoScan(true) : DoScan_E0(true));
  if (m_iResult != 0) {
    Log_Msg_Hex("DoScan_E0: failed", static_cast<int>(m_iResult));
    return static_cast<int>(m_iResult);
  }
  AnalyzeBlackLevels(m_pContScan);
  if (m_iResult != 0) {
    Log_Msg_Hex("AnalyzeBlackLevels: failed", static_cast<int>(m_iResult));
    return static_cast<int>(m_iResult);
  }
  m_pScanner->StopScanning();
  if (!m_bBlackDone) {
    m_pContScan = &m_ContScan;
    if (SendGainOffset() != 0) {
      Log_Msg_Hex("SendGainOffset: failed", static_cast<int>(m_iResult));
      return static_cast<int>(m_iResult);
    }
  }
  m_bLevelsOK = m_bMaximized && m_bCoarseDone && m_bFineDone && m_bBlackDone;
  if (m_pContScan->m_ptrScanner != nullptr) m_pGainOffset->LogValues(m_pContScan->m_ptrScanner->IsCISScanner());
  CheckForCancel();
  return static_cast<int>(m_iResult);
}

int CLightCurrentCalibration::FindWhiteLevels() {
  int count = 0;
  do {
    ++count;
    DoTestWhiteLevels();
  } while (!m_bLevelsOK && m_iResult == 0 && count < m_iMaxIterations && !m_bCancelled);
  if (count == m_iMaxIterations && !m_bLevelsOK && m_iResult == 0) {
    FailAtIterationLimit();
    m_pScanner->StopScanning();
    if (m_bUseContScan) m_pScanner->EnablePaperMove(true);
    return static_cast<int>(m_iResult);
  }
  m_pScanner->StopScanning();
  if (m_bLevelsOK && m_iResult == 0 && !m_bCancelled) SendLightLevels(&m_ContScan);
  if (m_bUseContScan) m_pScanner->EnablePaperMove(true);
  return static_cast<int>(m_iResult);
}

int CLightCurrentCalibration::DoTestWhiteLevels() {
  if (!m_bWhiteInitialized) {
    m_iResult = static_cast<std::uint32_t>(InitializeWhiteLevels(m_pContScan));
    m_bWhiteInitialized = true;
  }
  m_iResult = static_cast<std::uint32_t>(m_bUseContScan ? DoScan(false) : DoScan_E0(false));
  if (m_iResult != 0) {
    Log_Msg_Hex("DoScan_E0: failed", static_cast<int>(m_iResult));
    return static_cast<int>(m_iResult);
  }
  m_iResult = static_cast<std::uint32_t>(AverageRingBuffer());
  if (m_iResult != 0) {
    Log_Msg_Hex("AverageRingBuffer: failed", static_cast<int>(m_iResult));
    return static_cast<int>(m_iResult);
  }
  if (AnalyzeWhiteLevels() != 0) {
    Log_Msg_Hex("AnalyzeWhiteLevels: failed", static_cast<int>(m_iResult));
    return static_cast<int>(m_iResult);
  }
  if (!m_bMaximized) {
    for (int k = 0; k < kChannels; ++k)
      std::memcpy(m_pPrevAverage[k], m_pAverage[k], sizeof(double) * static_cast<std::size_t>(m_iPixelCount));
  }
  m_pScanner->StopScanning();
  Log_OneVar("Light Current", m_iLightCurrent);
  Log_OneVar("Avg intensity", m_dAvgIntensity);
  if (!m_bMaximized) {
    Log_OneVar("Avg diff", m_dAvgDiff);
    Log_OneVar("Min diff", m_dMinDiff);
    Log_OneVar("Nr Min diff", m_iNrMinDiff);
    Log_OneVar("Max diff", m_dMaxDiff);
  }
  m_pContScan = &m_ContScan;
  if (SendLightLevels(&m_ContScan) != 0) {
    Log_Msg_Hex("SendLightLevelToScanner: failed", static_cast<int>(m_iResult));
    return static_cast<int>(m_iResult);
  }
  m_bLevelsOK = m_bMaximized && m_bCoarseDone && m_bFineDone && m_bBlackDone;
  CheckForCancel();
  return static_cast<int>(m_iResult);
}

// ---- Scans --------------------------------------------------------------------------------

void CLightCurrentCalibration::SetCalculations(bool secondOn) {
  if (!m_pScanner->m_InquiryPages.GetFlag(0xC1, 124, 0, false)) return;
  const bool five[5] = {false, false, secondOn, false, false};
  m_pScanner->EnableCalculations(five);
}

std::uint32_t CLightCurrentCalibration::MapScanResult(int result) {
  if (result == 0) return 0;
  const auto code = static_cast<std::uint32_t>(result);
  if ((code >> 16 & 0x1FF) == kFacilityCalibration) return code;
  return static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(code));
}

int CLightCurrentCalibration::CancelInScan() {
  CCancel::SetCancelled();
  Log_Msg("CCancel::IsCancelRequested() PCABC 3", true);
  m_bCancelled = true;
  return static_cast<int>(m_iResult = Code(kCancelled));
}

void CLightCurrentCalibration::FinishScan() {
  m_pScanner->StopScanning();
  SetCalculations(true);
  m_pScanner->m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
}

int CLightCurrentCalibration::DoScan(bool lampOff) {
  CContScan& scan = *m_pContScan;
  scan.SetScanner(m_pScanner);
  m_pScanner->m_Adjust.Disable(CAdjust::kNoWait);
  SetCalculations(false);
  if (m_bFirstScan) {
    m_bFirstScan = false;
    double inches = m_Sheet.bWhitePatchValid ? m_Sheet.dWhitePatchTop + m_Sheet.dWhitePatchHeight / 2.0 : 10.0;
    if (m_pScanner->IsCISScanner()) inches += m_pScanner->m_InquiryPages.GetUInt16(0xC4, 58, 0) / 2540.0 / 2.0;
    m_pScanner->MovePaperAbsolute(static_cast<int>(inches * 1200.0));
    m_pScanner->PaperReady(90, false);
  }
  scan.m_bWindowBit5 = scan.m_bWindowBit6 = lampOff;
  scan.m_bGainTimes4 = false;
  m_iResult = MapScanResult(scan.InitScan(kScanModeColor));
  for (int i = 0; i < kWarmUpReads; ++i) {
    if (m_iResult != 0) return static_cast<int>(m_iResult);
    const int read = scan.DoScan_2();
    if (read != 0) return static_cast<int>(m_iResult = static_cast<std::uint32_t>(read));
    if (CCancel::IsCancelRequested()) return CancelInScan();
  }
  int index = 0;
  int noisy = 0;
  while (m_iResult == 0) {
    const int read = scan.DoScan_2();
    if (read != 0) return static_cast<int>(m_iResult = static_cast<std::uint32_t>(read));
    const int allocated = AllocateRingBuffer();
    if (allocated != 0) return static_cast<int>(m_iResult = static_cast<std::uint32_t>(allocated));
    if (scan.BufferWithoutCISNoise()) {
      noisy = 0;
      // A short read leaves the rest of the entry as the buffer was cleared before it.
      const int bytes = std::min(m_iRingEntrySize, std::max(scan.BufferBytes(), 0));
      std::memset(m_ppRing[index], 0, static_cast<std::size_t>(m_iRingEntrySize));
      if (scan.m_Pic.Data() != nullptr) std::memcpy(m_ppRing[index], scan.m_Pic.Data(), static_cast<std::size_t>(bytes));
      ++index;
    } else if (++noisy > kNoiseRetries) {
      m_iResult = Code(kNoDataInLastScan);
      break;
    }
    if (CCancel::IsCancelRequested()) {
      CancelInScan();
      break;
    }
    if (index >= kRingEntries) break;
  }
  FinishScan();
  return static_cast<int>(m_iResult);
}

int CLightCurrentCalibration::DoScan_E0(bool lampOff) {
  CScan scan(m_pScanner->m_ScannerInterface.Clock());
  scan.m_pScanner = m_pScanner;
  scan.m_ptrPic = &m_ContScan.m_Pic;
  const double y = m_Sheet.bWhitePatchValid ? m_Sheet.dWhitePatchTop + m_Sheet.dWhitePatchHeight / 2.0 : 10.0;
  const double width = m_pScanner->m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  const int resolution = m_pScanner->GetPhysicalResolution();
  m_pScanner->m_Adjust.Disable(CAdjust::kNoWait);
  SetCalculations(false);
  if (m_bFirstScan) {
    m_bFirstScan = false;
  } else {
    m_pScanner->m_bNoPaperAllowed = true;
  }
  m_pScanner->m_bWindowBit5 = m_pScanner->m_bWindowBit6 = lampOff;
  m_ContScan.m_bGainTimes4 = false;
  m_iResult = static_cast<std::uint32_t>(scan.Scan(0.0, y, width, 0.2, resolution, kScanModeColor, READ_SCAN_WHOLE,
                                                   255, 0, 255, 0xE0, 1.0, false, false, -1));
  SetCalculations(true);
  m_pScanner->m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
  m_ContScan.SetScanner(m_pScanner);
  m_ContScan.SplitBuffer();
  return static_cast<int>(m_iResult);
}

// ---- The ring of scan copies --------------------------------------------------------------

int CLightCurrentCalibration::AllocateRingBuffer() {
  if (m_ppRing != nullptr || m_iPixelCount != 0 || m_iRingEntrySize != 0) return 0;
  return AllocateRing(m_pContScan->m_Pic.PixSumCameras(7));
}

int CLightCurrentCalibration::AllocateRing(int pixels) {
  DeleteRingBuffer();
  // The width comes from the scanner's camera pixel counts: at most what one picture
  // line of three bytes a pixel may hold.
  if (pixels < 0 || 3LL * pixels > kMaxPictureBytes / kRingEntries) return 1;
  m_iPixelCount = pixels;
  m_iRingEntrySize = 3 * pixels;
  const std::size_t n = static_cast<std::size_t>(pixels);
  m_ppRing = new std::uint8_t*[kRingEntries];
  for (int i = 0; i < kRingEntries; ++i) m_ppRing[i] = new std::uint8_t[std::max<std::size_t>(3 * n, 1)]();
  for (int k = 0; k < kChannels; ++k) {
    m_pAverage[k] = new double[std::max<std::size_t>(n, 1)]();
    m_pPrevAverage[k] = new double[std::max<std::size_t>(n, 1)]();
  }
  m_pSums = new std::uint16_t[std::max<std::size_t>(3 * n, 1)];
  m_bAveraged = false;
  return 0;
}

void CLightCurrentCalibration::DeleteRingBuffer() {
  if (m_ppRing != nullptr) {
    for (int i = 0; i < kRingEntries; ++i) delete[] m_ppRing[i];
    delete[] m_ppRing;
  }
  m_ppRing = nullptr;
  for (int k = 0; k < kChannels; ++k) {
    delete[] m_pAverage[k];
    delete[] m_pPrevAverage[k];
    m_pAverage[k] = m_pPrevAverage[k] = nullptr;
  }
  delete[] m_pSums;
  m_pSums = nullptr;
  m_iPixelCount = 0;
  m_iRingEntrySize = 0;
}

void CLightCurrentCalibration::AverageRing(std::uint8_t* const* ring, int entries, int pixels, std::uint16_t* sums,
                                           double* const* average) {
  const std::size_t bytes = 3 * static_cast<std::size_t>(std::max(pixels, 0));
  // Sums of at most 30 bytes fit 16 bits; whole entries at a time keep the loop a plain
  // stream over memory that the compiler widens to vector adds.
  std::memset(sums, 0, bytes * sizeof *sums);
  for (int e = 0; e < entries; ++e) {
    const std::uint8_t* entry = ring[e];
    for (std::size_t i = 0; i < bytes; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + entry[i]);
  }
  const double scale = 1.0 / static_cast<double>(entries);
  double* red = average[0];
  double* green = average[1];
  double* blue = average[2];
  for (int p = 0; p < pixels; ++p) {
    red[p] = sums[3 * p] * scale;
    green[p] = sums[3 * p + 1] * scale;
    blue[p] = sums[3 * p + 2] * scale;
  }
}

int CLightCurrentCalibration::AverageRingBuffer() {
  if (m_ppRing == nullptr) return static_cast<int>(m_iResult = 1);
  AverageRing(m_ppRing, kRingEntries, m_iPixelCount, m_pSums, m_pAverage);
  // The means go back into the scan's lines as bytes: the picture's line the overlays and
  // logs show is the averaged one. The lines may be shorter than the ring's line.
  const int line = std::min(m_iPixelCount, std::max(m_pContScan->RawLength(), 0));
  for (int k = 0; k < kChannels; ++k) {
    std::uint8_t* out = m_pContScan->GetBuffer(k);
    if (out == nullptr) continue;
    for (int p = 0; p < line; ++p) out[p] = static_cast<std::uint8_t>(static_cast<int>(m_pAverage[k][p]));
  }
  m_bAveraged = true;
  return 0;
}

void CLightCurrentCalibration::ReadCameraRanges(int limit) {
  limit = std::max(limit, 0);
  const CPicture& picture = m_pContScan->m_Pic;
  for (int c = 0; c < kCameras; ++c) {
    m_iFirstPixel[c] = m_iEndPixel[c] = 0;
    if (c >= m_iCameraCount || m_pScanner == nullptr) continue;
    const int base = c == 0 ? 0 : picture.PixSumCameras(c - 1);
    const long long first = static_cast<long long>(base) + m_pScanner->CIS_GetStart(c);
    const long long end = static_cast<long long>(base) + m_pScanner->CIS_GetStop(c);
    m_iFirstPixel[c] = static_cast<int>(std::clamp<long long>(first, 0, limit));
    m_iEndPixel[c] = static_cast<int>(std::clamp<long long>(end, m_iFirstPixel[c], limit));
  }
}

void CLightCurrentCalibration::CheckForCancel() {
  if (!CCancel::IsCancelRequested()) return;
  m_bCancelled = true;
  CCancel::SetCancelled();
  m_iResult = Code(kCancelled);
  Log_Msg("CANCEL:: CCancel::IsCancelRequested() detected in CLightCurrentCalibration.", true);
}
