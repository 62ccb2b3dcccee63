/*
 * Filters the chroma of colour lines with a vertical median and delays them by m_d lines. Process
 * copies each line into the RGB ring and hands over to CCalculation::Process; the selected variant
 * then runs Step, which converts the newest line, takes the medians over the window and writes the
 * delayed line. The RGB, chroma and luminance rings are all indexed by the line counter m_r, so it
 * is reset together with them. Initialisation must come first, as it allocates the RGB and
 * luminance memory, then a scan set-up, which sizes the chroma rows.
 */
#include "matching/calc_cfc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "runtime/port_memory.h"

namespace CFC {

namespace {

std::atomic<int> g_NrCFCBlocks{0};  // names the luminance blocks in the log

constexpr int kRingRows = 2 * CCalcCFC::kMaxDepth + 1;

}  // namespace

CCalcCFC::CCalcCFC(CSharedMemory* memory, int area, int areas) : CDivideCalc(area, areas, 4), m_pSharedMemory(memory) {
  m_Type = eCFC;
}

CCalcCFC::~CCalcCFC() { DeleteAll(); }

void CCalcCFC::DeleteAll() {
  // A block that belongs to the shared memory is not freed here; any other goes back through
  // orm_free.
  if (m_v != nullptr && (m_pSharedMemory == nullptr || !m_pSharedMemory->IsSharedMemory(m_v))) {
    orm_free(eMemoryTypeDefault, m_v);
  }
  m_v = nullptr;
  m_vSize = 0;
}

void CCalcCFC::IndividualReinit() { SelectVariant(kNormalOnlyVariants); }

void CCalcCFC::Notify(eNotification what) {
  if (what != eMode || m_pScannerData == nullptr) return;
  m_pScannerData->GetFilterPars(&m_FilterPars);
  const int depth = m_FilterPars.iCFCCorrectionDepth;
  // The clamp bounds m_w by kRingRows, so a slot taken modulo m_w stays inside the arrays: depth 7
  // gives m_d 2 and m_w 5, depth -4 gives 0 and 1.
  m_d = depth < 3 ? std::max(depth, 0) : 2;
  m_w = 2 * m_d + 1;
  ENGINE_LOG(2) << "iCFCCorrectionDepth set to: " << depth << "\n";
}

void CCalcCFC::IndividualInit(bool reinit) {
  IndividualReinit();
  // A re-initialisation only selects the variant again; depth and memory stay as they are.
  if (reinit) return;
  m_NrCamCFC = m_pScannerData->GetNrCam();
  m_pNrActiveImagePixelsPerCam.assign(static_cast<std::size_t>(std::max(m_NrCamCFC, 0)), 0);
  Notify(eMode);
  ENGINE_LOG(2) << "Used CFC Correction Depth: " << m_FilterPars.iCFCCorrectionDepth << "\n";
  // The rows are allocated once and kept by later initialisations. In mode eZero none are made,
  // and Process then raises an error instead of taking a line.
  if (!m_RGB.empty() || m_MemoryMode == eZero) return;
  if (m_v != nullptr) RAISE_ENGINE_ERROR("m_v != nullptr, should never happen");
  const int widest = m_pScannerData->GetMaxTotalPixels();
  // Rounding down to a multiple of 16 and adding 16 leaves spare elements after the widest line:
  // 100 pixels give 112, and so do 96.
  m_Width = (std::max(widest, 0) / 16) * 16 + 16;
  // The chroma rings and medians are sized by the first scan's set-up, which clears them
  // anyway: zero-filling them here as well took most of the open of the largest models.
  // Rows hold 16-bit samples whatever the precision, so that a re-initialisation to
  // 16 bits still fits.
  m_RgbRowBytes = (static_cast<std::size_t>(3 * m_Width * 2) / 16) * 16 + 16;
  m_RGB.assign(m_RgbRowBytes * kRingRows, 0);
  m_vSize = (kMaxDepth + 1) * m_Width * static_cast<int>(sizeof(std::int32_t));
  char name[32];
  std::snprintf(name, sizeof name, "CFC%d", ++g_NrCFCBlocks);
  CSharedMemory fallback(0, "CFC");
  // Without shared memory the block comes through the local fallback; DeleteAll then finds
  // m_pSharedMemory null and releases it with orm_free.
  CSharedMemory* memory = m_pSharedMemory != nullptr ? m_pSharedMemory : &fallback;
  m_v = memory->GetMemory(static_cast<unsigned int>(m_vSize), name);
  std::memset(m_v, 0, static_cast<std::size_t>(m_vSize));
}

namespace {

// A ring row of `width` zero elements: made at its first use, cleared at every later one.
template <typename XY>
void ClearRow(std::vector<XY>& row, std::size_t width) {
  if (row.size() != width) {
    row.assign(width, XY{});
  } else {
    std::fill(row.begin(), row.end(), XY{});
  }
}

}  // namespace

void CCalcCFC::ClearRings() {
  const auto width = static_cast<std::size_t>(std::max(m_Width, 0));
  for (int r = 0; r < kRingRows; ++r) {
    ClearRow(m_xy16[r], width);
    ClearRow(m_xy32[r], width);
  }
  // Every median element is written before it is read; they only need their size.
  if (m_Median16.size() != width) m_Median16.assign(width, txy_16{});
  if (m_Median32.size() != width) m_Median32.assign(width, txy_32{});
  std::fill(m_RGB.begin(), m_RGB.end(), 0);
  if (m_v != nullptr) std::memset(m_v, 0, static_cast<std::size_t>(m_vSize));
}

int CCalcCFC::IndividualSetupForScan(CLineMask*) {
  for (int c = 0; c < m_NrCamCFC; ++c) {
    m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)] = m_ImParsInput.GetPixelsPerCamera(c);
    ENGINE_LOG(2) << "  m_pNrActiveImagePixelsPerCam[" << c
                  << "] = " << m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)] << "\n";
  }
  // Process counts up before it stores a line, so the first line of a scan is number 1.
  m_r = 0;
  ENGINE_LOG(2) << "iCFCCorrectionDepth used: " << m_FilterPars.iCFCCorrectionDepth << "\n";
  const int pixels = ScanPar::ActualPixelsPerLine(m_ImParsInput);
  SetStartEndPixel(pixels);
  if (m_MemoryMode != eZero && pixels > m_Width) RAISE_ENGINE_ERROR("Line wider than the chroma filter's rows");
  ClearRings();
  return 0;
}

int CCalcCFC::IndividualQuickSetupForScan() {
  m_r = 0;
  ClearRings();
  return 0;
}

void CCalcCFC::Process(const tBuffer* in) {
  try {
    if (ScanPar::ColorsPerPixel(m_ImParsInput) == 1) RAISE_ENGINE_ERROR("m_ImParsInput.colorsPerPixel == 1");
    tBuffer buffer = in != nullptr ? *in : m_Buffer;  // the header; the data stays where it is
    // An empty buffer that is not the last is dropped before m_r advances, so it does not count as
    // a black line.
    if (buffer.lNrUsed <= 0 && !buffer.bLastBuffer) return;
    if (m_RGB.empty() || m_Median16.empty()) RAISE_ENGINE_ERROR("No chroma filter rings");
    const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
    ++m_r;
    // Only what the buffer holds is taken; an empty last buffer leaves a cleared row.
    const int used = buffer.lNrUsed;
    const int taken = std::clamp(used, 0, bytes);
    unsigned char* row = RgbRow(m_r % m_w);
    if (taken > 0) std::memcpy(row, buffer.pData, static_cast<std::size_t>(taken));
    std::memset(row + taken, 0, static_cast<std::size_t>(bytes - taken));
    if (buffer.bLastBuffer) {
      tBuffer step = buffer;
      step.bLastBuffer = false;
      step.lNrUsed = bytes;
      for (int i = 0; i < m_d; ++i) {
        // This slot still holds the line taken m_w steps earlier, which would otherwise enter the
        // medians again. The row for the first step was filled above.
        if (i > 0) std::memset(RgbRow(m_r % m_w), 0, static_cast<std::size_t>(bytes));
        // A scan shorter than d lines has no line r - d to emit yet.
        CCalculation::Process(&step, m_r > m_d, false);
        ++m_r;
      }
      buffer.lNrUsed = 0;
      CCalculation::Process(&buffer, true, false);
      return;
    }
    CCalculation::Process(&buffer, m_r > m_d, false);
  } catch (...) {
    ENGINE_LOG(0) << " Caught ERROR in CCalcCFC::Process"
                  << "\n";
    RAISE_ENGINE_ERROR("Caught ERROR in CCalcCFC::Process");
  }
}

bool CCalcCFC::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  RunVariant(line, repeat);
  return false;
}

bool CCalcCFC::ProcessNormal_8(const unsigned char*, bool) {
  Step<tpix_8, txy_16, short>(m_xy16, m_Median16);
  return false;
}

bool CCalcCFC::ProcessNormal_16(const unsigned char*, bool) {
  Step<tpix_16, txy_32, int>(m_xy32, m_Median32);
  return false;
}

// Serves both precisions: the size of V, short or int, picks the kernels. The block behind m_v is
// sized for 32-bit values, so shorts use only part of it.
template <typename Pixel, typename XY, typename V>
void CCalcCFC::Step(std::vector<XY>* ring, std::vector<XY>& median) {
  const int s = GetStartPixel(), n = GetEndPixel() - GetStartPixel();
  // The new chroma replaces that of the line m_w earlier. Its slot is shifted against the RGB
  // slot, which does not matter because a median is independent of the row order.
  const int chromaRow = (m_r + m_w - m_d) % m_w;
  V* v = reinterpret_cast<V*>(m_v);
  const auto* rgb = reinterpret_cast<const Pixel*>(RgbRow(m_r % m_w));
  V* vIn = v + static_cast<std::size_t>(m_r % (m_d + 1)) * static_cast<std::size_t>(m_Width);
  if constexpr (sizeof(V) == 2) {
    CRgb2Xyv::Apply_8(rgb + s, ring[chromaRow].data() + s, vIn, n, m_CalcMode);
  } else {
    CRgb2Xyv::Apply_16(rgb + s, ring[chromaRow].data() + s, vIn, n, m_CalcMode);
  }
  // This test has to follow the conversion: the first m_d lines give no output, but their chroma
  // and luminance are needed later.
  if (m_pBufOut == nullptr) return;
  const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
  if (bytes > m_pBufOut->lBufferSize) RAISE_ENGINE_ERROR("Line longer than the output buffer");
  if (GetNrAreas() > 1) std::memcpy(m_pBufOut->pData, RgbRow((m_r + m_w - m_d) % m_w), static_cast<std::size_t>(bytes));
  const XY* rows[kRingRows];
  for (int r = 0; r < m_w; ++r) rows[r] = ring[r].data();
  const V* vOut = v + static_cast<std::size_t>((m_r + 1) % (m_d + 1)) * static_cast<std::size_t>(m_Width);
  auto* out = reinterpret_cast<Pixel*>(m_pBufOut->pData);
  if constexpr (sizeof(V) == 2) {
    CMedian::Apply_8(rows, s, m_w, median.data(), n, m_CalcMode);
    CXyv2Rgb::Apply_8(median.data(), vOut, out + s, n, m_CalcMode);
  } else {
    CMedian::Apply_16(rows, s, m_w, median.data(), n, m_CalcMode);
    CXyv2Rgb::Apply_16(median.data(), vOut, out + s, n, m_CalcMode);
  }
}

}  // namespace CFC
