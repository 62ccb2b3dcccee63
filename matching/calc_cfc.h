#pragma once

// CFC::CCalcCFC: the chroma filter. Every pixel of a colour line is split into a
// luminance v and two chroma values x, y; each chroma value is replaced by the median of
// the same pixel's chroma over the 2d + 1 lines around it, the luminance is kept, and the
// pixel goes back to RGB. d (the correction depth, 0 … 2) is also the stage's delay in
// lines; the last buffer flushes the d lines held back.
//
// The engine puts several of these stages one after another, stage i filtering area i of
// the line (aligned to 4 pixels) and passing the other pixels on unchanged.
//
// Lines before the first and after the last line of a scan count as black: the rings
// are cleared at every scan set-up and the flush converts cleared rows, so neither an
// earlier scan nor memory never written reaches the edge lines. The rings are sized for
// the largest depth at the first initialisation, so a later, larger depth still fits.

#include <cstdint>
#include <vector>

#include "engine/engine_unit.h"
#include "matching/cfc_kernels.h"
#include "pipeline/calculation.h"
#include "pipeline/parallel.h"

namespace CFC {

class CCalcCFC : public CDivideCalc, public CCalculation {
 public:
  static constexpr int kMaxDepth = 2;

  CCalcCFC(CSharedMemory* memory, int area, int areas);
  ~CCalcCFC() override;
  CCalcCFC(const CCalcCFC&) = delete;
  CCalcCFC& operator=(const CCalcCFC&) = delete;

  std::string GetClassName() const override { return "CCalcCFC:"; }
  // eMode re-reads the filter parameters: d = the correction depth, 0 … 2 (3 or more
  // gives 2, a negative depth 0).
  void Notify(eNotification what) override;
  // Takes a line into the rings and emits the line d lines back; the last buffer
  // flushes.
  void Process(const tBuffer* in) override;
  using CCalculation::Process;

  int Depth() const { return m_d; }
  int Window() const { return m_w; }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;

 private:
  template <typename Pixel, typename XY, typename V>
  void Step(std::vector<XY>* ring, std::vector<XY>& median);
  unsigned char* RgbRow(int row) { return m_RGB.data() + static_cast<std::size_t>(row) * m_RgbRowBytes; }
  void ClearRings();
  void DeleteAll();

  CSharedMemory* m_pSharedMemory;
  int m_NrCamCFC = 0;
  std::vector<int> m_pNrActiveImagePixelsPerCam;
  int m_r = 0;
  int m_Width = 0;  // elements of a chroma row
  std::vector<txy_16> m_xy16[2 * kMaxDepth + 1];
  std::vector<txy_32> m_xy32[2 * kMaxDepth + 1];
  std::vector<txy_16> m_Median16;
  std::vector<txy_32> m_Median32;
  int m_d = 2;
  int m_w = 5;
  std::vector<unsigned char> m_RGB;  // 2 kMaxDepth + 1 rows of m_RgbRowBytes
  std::size_t m_RgbRowBytes = 0;
  unsigned char* m_v = nullptr;  // kMaxDepth + 1 rows of m_Width luminance values
  int m_vSize = 0;
};

}  // namespace CFC
