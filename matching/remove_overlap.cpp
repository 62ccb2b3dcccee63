/*
 * Works out at set-up how many pixels each camera loses at its two ends, then copies what remains
 * of every line side by side. IndividualSetupForScan turns the mask or the image areas into m_Plan
 * and Cut applies that plan to each line, so set-up has to come before the first line. The 8-bit
 * and 16-bit paths share Cut and differ only in the bytes per sample.
 */
#include "matching/remove_overlap.h"

#include <algorithm>
#include <cstddef>

#include "engine/engine_log.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

CCalcRemoveOverlap::CCalcRemoveOverlap() { m_Type = eOVLP; }

// The precision check comes first, so a mismatch raises before anything is sized. A reinit keeps
// the camera count and the vectors of the first Init.
void CCalcRemoveOverlap::IndividualInit(bool reinit) {
  IndividualReinit();
  if (reinit) return;
  m_NrCamOverlap = std::max(m_pScannerData->GetNrCam(), 0);
  m_pNrActiveImagePixelsPerCam.assign(static_cast<std::size_t>(m_NrCamOverlap), 0);
  m_pNrPixOverlapLeft.assign(static_cast<std::size_t>(m_NrCamOverlap), 0);
  m_pNrPixOverlapRight.assign(static_cast<std::size_t>(m_NrCamOverlap), 0);
}

void CCalcRemoveOverlap::IndividualReinit() {
  // The cut changes no sample, so input and output samples must be equally wide.
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcRemoveOverlap");
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

int CCalcRemoveOverlap::IndividualSetupForScan(CLineMask* mask) {
  const int type = ScanPar::OutputType(m_ImParsInput);
  if (type == eTotalPixels) {
    RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in CCalcRemoveOverlap");
  }
  if (type == eRealPixels) {
    RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eRealPixels in CCalcRemoveOverlap");
  }
  m_Colours = std::max(ScanPar::ColorsPerPixel(m_ImParsInput), 1);
  if (type == eUnstitched) {
    const int optical = m_pScannerData->GetOpticalResolution();
    if (optical <= 0) RAISE_ENGINE_ERROR("CCalcRemoveOverlap: no optical resolution");
    const double f = static_cast<double>(ScanPar::DpiX(m_ImParsInput)) / optical;
    for (int c = 0; c < m_NrCamOverlap; ++c) {
      int logicalStart = 0, logicalEnd = 0, physicalStart = 0, physicalEnd = 0;
      m_pScannerData->GetLogicalArea(c, eIM, &logicalStart, &logicalEnd);
      m_pScannerData->GetPhysicalArea(c, eIM, &physicalStart, &physicalEnd);
      // A negative result is kept: with f = 0.5, a physical start of 5 and a logical start of 10
      // give -2.5, truncated to -2, and the camera then also takes the 2 pixels before its own.
      m_pNrPixOverlapLeft[c] = static_cast<int>(f * (physicalStart - logicalStart));
      m_pNrPixOverlapRight[c] = static_cast<int>(f * (logicalEnd - physicalEnd));
    }
  } else {
    for (int c = 0; c < m_NrCamOverlap; ++c) {
      m_pNrPixOverlapLeft[c] = mask != nullptr ? mask->GetNrRandomPixels(c, eLeft) : 0;
      m_pNrPixOverlapRight[c] = mask != nullptr ? mask->GetNrRandomPixels(c, eRight) : 0;
    }
  }
  for (int c = 0; c < m_NrCamOverlap; ++c) {
    m_pNrActiveImagePixelsPerCam[c] = m_ImParsInput.GetPixelsPerCamera(c);
    // A negative removal widens the camera in the output: 40 pixels with -2 at the start become
    // 42.
    m_ImParsOutput.ChangesPixelsPerCamera(c, -m_pNrPixOverlapLeft[c]);
    m_ImParsOutput.ChangesPixelsPerCamera(c, -m_pNrPixOverlapRight[c]);
    ENGINE_LOG(2) << "  m_pNrActiveImagePixelsPerCam[" << c << "] = " << m_pNrActiveImagePixelsPerCam[c] << "\n";
    ENGINE_LOG(2) << "    m_pNrPixOverlapLeft[" << c << "]    = " << m_pNrPixOverlapLeft[c] << "\n";
    ENGINE_LOG(2) << "    m_pNrPixOverlapRight[" << c << "]   = " << m_pNrPixOverlapRight[c] << "\n";
  }

  m_Plan.nrPixels = m_pNrActiveImagePixelsPerCam;
  m_Plan.removeLeft = m_pNrPixOverlapLeft;
  m_Plan.removeRight = m_pNrPixOverlapRight;
  // The plan is checked before any line is cut. The two raising cases need no break because
  // RAISE_ENGINE_ERROR does not return.
  switch (qx::matching::CheckCut(m_Plan)) {
    case qx::matching::eCutFault::eWritesBeforeLine:
      RAISE_ENGINE_ERROR("CCalcRemoveOverlap: the removals move the write position before the start of the line");
    case qx::matching::eCutFault::eReadsOutsideLine:
      RAISE_ENGINE_ERROR("CCalcRemoveOverlap: the removals keep pixels outside the input line");
    case qx::matching::eCutFault::eNone:
      break;
  }
  return 0;
}

bool CCalcRemoveOverlap::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  RunVariant(line, repeat);
  return false;
}

void CCalcRemoveOverlap::Cut(const unsigned char* line, int bytesPerSample) {
  // Three colours at 16 bits make a pixel of 6 bytes. When CutOutput gives null, nothing is
  // written for the line.
  const int pixel = m_Colours * bytesPerSample;
  if (unsigned char* out = qx::matching::CutOutput(m_Plan, m_pBufOut, pixel)) {
    qx::matching::CutAndJoin(m_Plan, line, out, pixel);
  }
}

bool CCalcRemoveOverlap::ProcessNormal_8(const unsigned char* line, bool) {
  Cut(line, 1);
  return false;
}

bool CCalcRemoveOverlap::ProcessNormal_16(const unsigned char* line, bool) {
  Cut(line, 2);
  return false;
}
