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

// Moves each of n pixels of `bytes` bytes to its place in the list. The size is a constant
// of each instance, so the copy of a pixel is a move of its bytes, not a library call (a
// call per pixel took a fifth of the host's processor time in a whole calibration).
template <std::size_t bytes>
void MovePixels(const unsigned char* line, unsigned char* out, const int* list, int n) {
  for (int k = 0; k < n; ++k) {
    std::memcpy(out + bytes * static_cast<std::size_t>(list[k]), line + bytes * static_cast<std::size_t>(k), bytes);
  }
}

}  // namespace

template <typename Sample>
void CCalcOddEven::Reorder(const unsigned char* line) {
  if (m_pBufOut == nullptr) return;
  const int n = NrInputPixels();
  unsigned char* out = m_pBufOut->pData;
  if (ScanPar::ColorsPerPixel(m_ImParsInput) == 1) {
    MovePixels<sizeof(Sample)>(line, out, m_pListOfIndices, n);
  } else {
    MovePixels<3 * sizeof(Sample)>(line, out, m_pListOfIndices, n);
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
