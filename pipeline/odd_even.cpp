#include "pipeline/odd_even.h"

#include <cstring>

#include "engine/engine_log.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

CCalcOddEven::CCalcOddEven() { m_Type = eOE; }

void CCalcOddEven::IndividualReinit() {
  m_CalcMode = eCalcNormal;
  SelectVariant(kStandardVariants);
}

void CCalcOddEven::IndividualInit(bool reinit) {
  IndividualReinit();
  if (reinit) return;
  m_NrCamOE = m_pScannerData->GetNrCam();
  m_pNrActiveImagePixelsPerCam.assign(static_cast<std::size_t>(m_NrCamOE > 0 ? m_NrCamOE : 0), 0);
}

int CCalcOddEven::NrInputPixels() const {
  int n = 0;
  for (int pixels : m_pNrActiveImagePixelsPerCam) {
    if (pixels > 0) n += pixels;
  }
  return n;
}

int CCalcOddEven::IndividualSetupForScan(CLineMask* mask) {
  for (int c = 0; c < m_NrCamOE; ++c) {
    m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)] = m_ImParsInput.GetPixelsPerCamera(c);
    ENGINE_LOG(2) << "  m_pNrActiveImagePixelsPerCam[" << c << "] = " << m_ImParsInput.GetPixelsPerCamera(c) << "\n";
  }
  m_pLineMask = mask;
  // The list is checked before the scan's first line, not here: the scan's Control RAM,
  // which makes this scan's list, is worked out after the set-up, so the mask still holds
  // the list of the scan before, which may name places beyond this scan's narrower line.
  m_pCheckedList = nullptr;
  m_CheckedListSize = -1;
  return 0;
}

void CCalcOddEven::CheckListOfIndices(const int* list) {
  const int n = NrInputPixels();
  const int size = m_pLineMask->GetNrListOfIndices();
  const int outputPixels = ScanPar::ActualPixelsPerLine(m_ImParsOutput);
  bool ok = size >= n;
  for (int k = 0; ok && k < n; ++k) ok = list[k] >= 0 && list[k] < outputPixels;
  if (!ok) {
    ENGINE_LOG(0) << "CCalcOddEven: " << n << " pixels, " << size << " indices, " << outputPixels
                  << " output pixels\n";
    RAISE_ENGINE_ERROR("Odd/even list of indices out of range");
  }
  m_pCheckedList = list;
  m_CheckedListSize = size;
  m_Runs.clear();
  for (int k = 0; k < n;) {
    const int step = k + 1 < n ? list[k + 1] - list[k] : 1;
    int len = 1;
    if (step == 1 || step == 2) {
      while (k + len < n && list[k + len] - list[k + len - 1] == step) ++len;
    }
    m_Runs.push_back({k, list[k], len, len > 1 ? step : 1});
    k += len;
  }
}

bool CCalcOddEven::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  m_pListOfIndices = m_pLineMask != nullptr ? m_pLineMask->GetListOfIndices() : nullptr;
  if (m_pListOfIndices == nullptr) RAISE_ENGINE_ERROR("No list of indices in CalcOddEven");
  if (m_pListOfIndices != m_pCheckedList || m_pLineMask->GetNrListOfIndices() != m_CheckedListSize) {
    CheckListOfIndices(m_pListOfIndices);
  }
  return RunVariant(line, repeat);
}

namespace {

// Moves each run's pixels of `bytes` bytes to their places. A run whose places rise by one
// is one copy; in a run rising by two the size and the stride are constants of each
// instance, so a pixel's copy is a move of its bytes, not a library call, and no list entry
// is read per pixel (moving pixel by pixel through the list took an eighth of the host's
// processor time in a whole calibration).
template <std::size_t bytes, typename Run>
void MovePixels(const unsigned char* line, unsigned char* out, const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    const unsigned char* from = line + bytes * static_cast<std::size_t>(run.src);
    unsigned char* to = out + bytes * static_cast<std::size_t>(run.dst);
    const auto len = static_cast<std::size_t>(run.len);
    if (run.step == 1) {
      std::memcpy(to, from, bytes * len);
    } else {
      for (std::size_t i = 0; i < len; ++i) std::memcpy(to + 2 * bytes * i, from + bytes * i, bytes);
    }
  }
}

}  // namespace

template <typename Sample>
void CCalcOddEven::Reorder(const unsigned char* line) {
  if (m_pBufOut == nullptr) return;
  unsigned char* out = m_pBufOut->pData;
  if (ScanPar::ColorsPerPixel(m_ImParsInput) == 1) {
    MovePixels<sizeof(Sample)>(line, out, m_Runs);
  } else {
    MovePixels<3 * sizeof(Sample)>(line, out, m_Runs);
  }
}

bool CCalcOddEven::ProcessNormal_8(const unsigned char* line, bool) {
  Reorder<unsigned char>(line);
  return false;
}

bool CCalcOddEven::ProcessNormal_16(const unsigned char* line, bool) {
  Reorder<unsigned short>(line);
  return false;
}
