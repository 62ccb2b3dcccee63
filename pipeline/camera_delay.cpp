/*
 * Holds back each camera's part of a line by its own whole number of lines, using one ring of
 * stored lines per camera. Notify leads to Allocate, which sizes the rings from the scanner's
 * figures, or to ApplyModeDelays, which only reads the delays again. IndividualSetupForScan then
 * turns those delays into lines at the scan resolution and refuses what the rings can't hold, so
 * the rings must exist before it runs. During the scan Process counts the lines, and the 8-bit and
 * 16-bit variants both end in Delay, which swaps the new line with the stored one.
 */
#include "pipeline/camera_delay.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "runtime/port_memory.h"

namespace {

// Lines beyond the distance of the camera rows that every ring keeps.
constexpr double kExtraRingLines = 128.0;
// Ring lines of a camera whose delay is below half the lowest optical resolution.
constexpr int kSmallDelayRingLines = 100;

}  // namespace

CCalcCamDelay::CCalcCamDelay(CSharedMemory* sharedMemory) : m_pSharedMemory(sharedMemory) {
  m_Type = eCD;
  m_LineCounter = 0;
}

CCalcCamDelay::~CCalcCamDelay() { DeleteAll(); }

// All line pointers of a camera point into one block, so only the first is freed, and not at all
// if it belongs to the shared memory. A ring without lines, or with null line pointers because its
// block has no bytes, has nothing to free.
void CCalcCamDelay::DeleteAll() {
  for (tCamDelayData& d : m_pCamDelayData) {
    if (!d.m_ppLines.empty() && d.m_ppLines[0] != nullptr &&
        (m_pSharedMemory == nullptr || !m_pSharedMemory->IsSharedMemory(d.m_ppLines[0]))) {
      orm_free(eMemoryTypeDefault, d.m_ppLines[0]);
    }
    d.m_ppLines.clear();
  }
  m_pCamDelayData.clear();
}

void CCalcCamDelay::IndividualReinit() {
  if (m_b16BitInput && !m_b16BitOutput) RAISE_ENGINE_ERROR("No downgrade 16/8 Bit modes done by CCalcCamDelay");
  // Widening would leave half of every output line unwritten; the processor never asks
  // for it, so it is refused rather than guessed at.
  m_bWiden = !m_b16BitInput && m_b16BitOutput;
  if (m_bWiden) RAISE_ENGINE_ERROR("No upgrade 8/16 Bit modes done by CCalcCamDelay");
  // Allocate takes its bytes per sample from this flag, so IndividualInit calls IndividualReinit
  // before it notifies.
  m_b16BitCalc = m_b16BitInput;
  m_CalcMode = eCalcNormal;
  SelectVariant(kStandardVariants);
}

void CCalcCamDelay::IndividualInit(bool reinit) {
  IndividualReinit();
  // A reinit keeps the existing rings. If the samples became wider and a delayed line no longer
  // fits, IndividualSetupForScan refuses it.
  if (reinit) return;
  m_NrCameras = m_pScannerData->GetNrCam();
  Notify(eCameraCoarseDelay);
}

// A changed camera delay rebuilds the rings and loses their lines. A mode change keeps them and
// builds them only if there are none yet.
void CCalcCamDelay::Notify(eNotification what) {
  if (m_pScannerData == nullptr) return;
  if (what == eCameraCoarseDelay || what == eCameraFineDelay) {
    Allocate();
  } else if (what == eMode) {
    if (m_pCamDelayData.empty()) Notify(eCameraFineDelay);
    ApplyModeDelays();
  }
}

void CCalcCamDelay::Allocate() {
  DeleteAll();
  m_pCamDelayData.resize(static_cast<std::size_t>(m_NrCameras > 0 ? m_NrCameras : 0));
  CScannerData& data = *m_pScannerData;
  const int b = m_b16BitCalc ? 2 : 1;
  for (int i = 0; i < m_NrCameras; ++i) {
    tCamDelayData& d = m_pCamDelayData[static_cast<std::size_t>(i)];
    data.GetResultingCamDelay(i, &d.m_DelayOpticalRes);
    ENGINE_LOG(2) << "m_pCamDelayData[iCamNr].m_DelayOpticalRes: " << d.m_DelayOpticalRes << "\n";
    double maxDelay = kSmallDelayRingLines;
    // The distance divided by 2540 and multiplied by the resolution gives lines: 2540 at 600 dpi
    // makes 600 + 0.5 + 128 = 728.5, cut to 728.
    if (d.m_DelayOpticalRes >= static_cast<double>(data.GetMinOpticalResolution() / 2)) {
      maxDelay = static_cast<double>(data.GetCameraDelay_100mm()) / 2540.0 * data.GetRealOpticalResolution() + 0.5 +
                 kExtraRingLines;
    }
    // The row distance is the scanner's own figure: a ring it would size past an int is
    // refused like any other delay too high to keep.
    if (!(maxDelay < static_cast<double>(INT_MAX))) RAISE_ENGINE_ERROR("Camera delay values are too high!");
    long long lines = static_cast<long long>(maxDelay);
    // Checked before the memory mode changes lines, because m_DelayOpticalRes also counts lines at
    // the optical resolution.
    CheckForTooHighDelays(i, static_cast<int>(lines));
    long long lineLength = 0;
    const long long pixels = data.GetMaxNrPixels(i);
    switch (m_MemoryMode) {
      case eRegular:
        // Room for three samples a pixel is kept whatever the scan's colour mode, so a later
        // change between gray and colour needs no new ring.
        lineLength = b * pixels * 3;
        break;
      case eLight: {
        const long long maxDpiY = data.GetMaxDpiY();
        if (maxDpiY <= 0) RAISE_ENGINE_ERROR("Camera delay ring size out of range");
        // Line length and line count both shrink by prescan dpi over maximum dpi. With 75 and 600,
        // 100 lines become 100 * 75 / 600 = 12, and the added one makes 13, covering the fraction
        // that the integer division drops.
        lineLength = 3 * b * pixels * data.GetPrescanDpi() / maxDpiY + 756LL * b * m_NrCameras;
        lines = lines * data.GetPrescanDpi() / maxDpiY + 1;
        break;
      }
      case eZero:
        // Without ring lines only a delay that rounds to zero passes IndividualSetupForScan.
        lines = 0;
        break;
      default:
        RAISE_ENGINE_ERROR("Unhandled memory mode");
    }
    const long long block = lineLength * lines;
    // The sizes are computed in 64 bits and tested here, before the casts to int below could cut
    // them.
    if (lineLength < 0 || lines < 0 || block > INT_MAX) RAISE_ENGINE_ERROR("Camera delay ring size out of range");
    d.m_LengthOfLine = static_cast<int>(lineLength);
    d.m_LengthOfBlock = static_cast<int>(block);
    ENGINE_LOG(2) << "--CamDelay start alloc, iCamNr: " << i << " LengthOfBlock: " << d.m_LengthOfBlock << "\n";
    ENGINE_LOG(2) << "     m_pCamDelayData[iCamNr].m_LengthOfLine: " << d.m_LengthOfLine << "\n";
    ENGINE_LOG(2) << "     MaxDelay: " << lines << "\n";
    if (lines >= 1) {
      d.m_ppLines.assign(static_cast<std::size_t>(lines), nullptr);
      // Zero marks a line whose memory has not been written yet; Delay relies on this to know what
      // to clear.
      d.m_WrittenBytes.assign(static_cast<std::size_t>(lines), 0);
    }
    if (d.m_LengthOfBlock > 0) {
      char name[32];
      // Camera number and memory mode keep the names of the rings apart.
      std::snprintf(name, sizeof name, "CamDelay%d_mm%d", i, static_cast<int>(m_MemoryMode));
      unsigned char* block0 = m_pSharedMemory != nullptr
                                  ? m_pSharedMemory->GetMemory(static_cast<unsigned int>(d.m_LengthOfBlock), name)
                                  : static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault,
                                                                           static_cast<unsigned int>(d.m_LengthOfBlock)));
      if (block0 == nullptr) RAISE_ENGINE_ERROR("No memory for the camera delay");
      // Left as it came: a line is zeroed when it is first read (Delay), so a scan pays
      // only for the lines its delay uses, not for the worst case's ring.
      for (std::size_t k = 0; k < d.m_ppLines.size(); ++k) d.m_ppLines[k] = block0 + k * d.m_LengthOfLine;
    }
    ENGINE_LOG(2) << "--CamDelay ready alloc, iCamNr: " << i << "\n";
    d.m_RingPos = 0;
  }
}

void CCalcCamDelay::CheckForTooHighDelays(int camera, int maxDelay) {
  const tCamDelayData& d = m_pCamDelayData[static_cast<std::size_t>(camera)];
  if (d.m_DelayOpticalRes <= static_cast<double>(maxDelay)) return;
  ENGINE_LOG(0) << "Camera delay values are too high!" << "\n";
  ENGINE_LOG(0) << "  m_pCamDelayData[" << camera << "].m_DelayOpticalRes: " << d.m_DelayOpticalRes << "\n";
  ENGINE_LOG(0) << "  MaxDelay: " << maxDelay << "\n";
  RAISE_ENGINE_ERROR("Camera delay values are too high!");
}

// Only the optical-resolution figures change here; m_DelayCurrentRes keeps its old value until the
// next IndividualSetupForScan.
void CCalcCamDelay::ApplyModeDelays() {
  for (int i = 0; i < static_cast<int>(m_pCamDelayData.size()); ++i) {
    tCamDelayData& d = m_pCamDelayData[static_cast<std::size_t>(i)];
    m_DelayResolution = m_pScannerData->GetOpticalResolution();
    m_pScannerData->GetResultingCamDelay(i, &d.m_DelayOpticalRes);
    d.m_RingPos = 0;
  }
}

int CCalcCamDelay::IndividualSetupForScan(CLineMask*) {
  m_LineCounter = 0;
  m_MaxCurrentDelay = 0;
  const double x = ScanPar::DpiX(m_ImParsInput);
  const double y = ScanPar::DpiY(m_ImParsInput);
  const int sampleBytes = m_b16BitCalc ? 2 : 1;
  for (int i = 0; i < static_cast<int>(m_pCamDelayData.size()); ++i) {
    tCamDelayData& d = m_pCamDelayData[static_cast<std::size_t>(i)];
    double exact = 0.0;
    // The delay scales with the line resolution: 48 lines at 600 dpi become 150 * 48 / 600 = 12 at
    // 150 dpi. When y is finer than x, the scanner is asked instead which resolution and delay go
    // with y. A resolution of zero or less counts as no delay.
    if (y <= x) {
      exact = m_DelayResolution > 0 ? y * d.m_DelayOpticalRes / m_DelayResolution : 0.0;
    } else {
      int chosen = -1;
      double delay = 0.0;
      m_pScannerData->GetCamDelay(i, static_cast<int>(y), &chosen, &delay);
      ENGINE_LOG(2) << "Different resolutions in x and y directions: " << "\n";
      ENGINE_LOG(2) << "  Related dpi y: " << chosen << "\n";
      ENGINE_LOG(2) << "  Related delay: " << delay << "\n";
      exact = chosen > 0 ? y * delay / chosen : 0.0;
    }
    const double rounded = 0.5 + exact;
    // A delay beyond the ring (or beyond an int) would index past it: refused here.
    const int ringLines = static_cast<int>(d.m_ppLines.size());
    // A delay equal to the ring size is still allowed, since Delay uses positions 0 to delay - 1.
    if (!(rounded < static_cast<double>(INT_MAX)) || static_cast<int>(rounded) > ringLines) {
      ENGINE_LOG(0) << "  m_pCamDelayData[" << i << "]: delay " << exact << " lines, ring of " << ringLines
                    << " lines\n";
      RAISE_ENGINE_ERROR("Camera delay values are too high!");
    }
    d.m_DelayCurrentRes = static_cast<int>(rounded);
    // The rounding error, expressed in lines at m_DelayResolution and positive if the camera is
    // held back too long. A delay of 50 at 600 dpi is 16.67 lines at 200 dpi, rounded to 17, which
    // leaves 0.33 * 3 = 1 line.
    d.NotHonouredDelay = y > 0 ? (d.m_DelayCurrentRes - exact) * (m_DelayResolution / y) : 0.0;
    ENGINE_LOG(2) << "  m_pCamDelayData[" << i << "].m_DelayCurrentRes = " << d.m_DelayCurrentRes << "\n";
    ENGINE_LOG(2) << "    m_pCamDelayData[" << i << "].NotHonouredDelay: " << d.NotHonouredDelay << "\n";
    d.m_RingPos = 0;
    if (d.m_DelayCurrentRes > m_MaxCurrentDelay) m_MaxCurrentDelay = d.m_DelayCurrentRes;
  }
  ENGINE_LOG(2) << "  m_MaxCurrentDelay: " << m_MaxCurrentDelay << "\n";
  ENGINE_LOG(2) << "  Camera Delay: " << "\n";
  const long long colours = ScanPar::ColorsPerPixel(m_ImParsInput);
  for (int i = 0; i < static_cast<int>(m_pCamDelayData.size()); ++i) {
    tCamDelayData& d = m_pCamDelayData[static_cast<std::size_t>(i)];
    d.m_NrPixels = m_ImParsInput.GetPixelsPerCamera(i);
    ENGINE_LOG(2) << "    m_pCamDelayData[iCamNr].m_NrPixels: " << d.m_NrPixels << "\n";
    // Delay copies this many bytes into a ring line without checking again. Cameras with no delay
    // don't touch their ring and are exempt.
    if (d.m_DelayCurrentRes >= 1 && static_cast<long long>(d.m_NrPixels) * colours * sampleBytes > d.m_LengthOfLine) {
      RAISE_ENGINE_ERROR("Camera line longer than its delay ring");
    }
  }
  // The first m_MaxCurrentDelay lines only fill the rings, so the output image is shorter by that
  // many.
  if (ScanPar::Height(m_ImParsOutput) >= 1) ScanPar::Height(m_ImParsOutput) -= m_MaxCurrentDelay;
  return 0;
}

// Keeps the delays and m_MaxCurrentDelay of the last full setup and only returns the line count
// and ring positions to the start.
int CCalcCamDelay::IndividualQuickSetupForScan() {
  m_LineCounter = 0;
  for (tCamDelayData& d : m_pCamDelayData) d.m_RingPos = 0;
  return 0;
}

void CCalcCamDelay::Process(const tBuffer* in) {
  try {
    ++m_LineCounter;
    const tBuffer& b = in != nullptr ? *in : m_Buffer;
    GuardedProcess(in, m_LineCounter > m_MaxCurrentDelay || b.bLastBuffer);
  } catch (...) {
    ENGINE_LOG(0) << " Caught ERROR in CCalcCamDelay::Process" << "\n";
    RAISE_ENGINE_ERROR("Caught ERROR in CCalcCamDelay::Process");
  }
}

bool CCalcCamDelay::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

void CCalcCamDelay::Delay(const unsigned char* line, int sampleBytes) {
  const std::size_t colours = static_cast<std::size_t>(ScanPar::ColorsPerPixel(m_ImParsInput));
  std::size_t off = 0;
  for (tCamDelayData& d : m_pCamDelayData) {
    const std::size_t n = static_cast<std::size_t>(d.m_NrPixels > 0 ? d.m_NrPixels : 0) * colours * sampleBytes;
    if (d.m_DelayCurrentRes < 1) {
      if (m_pBufOut != nullptr) std::memcpy(m_pBufOut->pData + off, line + off, n);
    } else {
      unsigned char* stored = d.m_ppLines[static_cast<std::size_t>(d.m_RingPos)];
      // A last buffer that comes while the rings still fill shows their lines: zeros
      // where nothing was written since the ring was made, never stale memory.
      int& written = d.m_WrittenBytes[static_cast<std::size_t>(d.m_RingPos)];
      if (static_cast<std::size_t>(written) < n) {
        std::memset(stored + written, 0, n - static_cast<std::size_t>(written));
        written = static_cast<int>(n);
      }
      // The old line must leave before the new one is stored in its place. Storing goes on without
      // an output buffer, which is how the rings fill.
      if (m_pBufOut != nullptr) std::memcpy(m_pBufOut->pData + off, stored, n);
      std::memcpy(stored, line + off, n);
    }
    ++d.m_RingPos;
    // With no delay the position returns to 0 at once.
    if (d.m_RingPos >= d.m_DelayCurrentRes) d.m_RingPos = 0;
    off += n;
  }
}

bool CCalcCamDelay::ProcessNormal_8(const unsigned char* line, bool) {
  Delay(line, 1);
  return false;
}

bool CCalcCamDelay::ProcessNormal_16(const unsigned char* line, bool) {
  Delay(line, 2);
  return false;
}

bool CCalcCamDelay::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcCamDelay::ProcessSSE2_8 is not yet implemented");
}

bool CCalcCamDelay::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcCamDelay::ProcessSSE2_16 is not yet implemented");
}

// An unknown camera number, negative ones included, makes at() throw std::out_of_range; the two
// getters below do the same.
double CCalcCamDelay::GetNotHonoredDelay(int camera) const {
  return m_pCamDelayData.at(static_cast<std::size_t>(camera)).NotHonouredDelay;
}

int CCalcCamDelay::GetDelayCurrentRes(int camera) const {
  return m_pCamDelayData.at(static_cast<std::size_t>(camera)).m_DelayCurrentRes;
}

int CCalcCamDelay::GetRingLines(int camera) const {
  return static_cast<int>(m_pCamDelayData.at(static_cast<std::size_t>(camera)).m_ppLines.size());
}
