#pragma once

// CCalcPixelGainOffset: corrects every sample with the calibrated offset and gain of the
// sensor pixel behind it: output = (input − offset / 2^s) × gain / 4096 on the 16-bit
// scale, limited to 0 … 65280, where s is the mode's pixel shift (offsets are stored
// times 2^s) and 4096 is unit gain. A braille scan doubles every gain (the calculation
// parameters' first field, f: gains × 2^f). The line keeps its layout.
//
// At set-up the stage gathers, per sample of the line it will receive (the transferred
// image pixels of every camera, in camera order), the four calibration bytes of that
// pixel and colour into tables laid out by sample index. Positions taken from the line
// mask and the input parameters are checked against the calibration arrays and the
// tables, so a mask that does not fit the scanner data fails the set-up rather than read
// outside them.
//
// The 16-bit correction works on groups of eight samples in 16-bit lanes (SSE2, with a
// scalar twin of the same arithmetic): it halves the sample and the offset first and
// doubles the result, so it drops the lowest bit, and it truncates the product. The end
// of the line is done pixel by pixel in double precision.

#include <cstdint>
#include <vector>

#include "pipeline/calculation.h"

namespace qx::pipeline {

// The per-sample calibration tables and the scale of the correction.
struct tPixelGainOffsetTables {
  const std::uint8_t* gainHigh = nullptr;
  const std::uint8_t* gainLow = nullptr;
  const std::uint8_t* offsetHigh = nullptr;
  const std::uint8_t* offsetLow = nullptr;
  int shift = 0;    // s: offsets are stored times 2^s
  int braille = 0;  // f: gains times 2^f
};

// Groups of eight samples from sample `first` on (`groups` of them): `line` holds 16-bit
// samples when input16Bit, else bytes; `out` receives 16-bit samples at the same index.
// Scalar twin and SSE2 form, equal in every output.
void PixelGainOffsetGroupsScalar(const unsigned char* line, bool input16Bit, std::uint16_t* out, int first,
                                 int groups, const tPixelGainOffsetTables& t);
void PixelGainOffsetGroupsSse2(const unsigned char* line, bool input16Bit, std::uint16_t* out, int first,
                               int groups, const tPixelGainOffsetTables& t);
// Samples first … end − 1 one at a time in double precision, rounded to the nearest.
void PixelGainOffsetSamplesDouble(const unsigned char* line, bool input16Bit, std::uint16_t* out, int first,
                                  int end, const tPixelGainOffsetTables& t);

}  // namespace qx::pipeline

class CCalcPixelGainOffset : public CCalculation {
 public:
  explicit CCalcPixelGainOffset(CSharedMemory* sharedMemory = nullptr);

  std::string GetClassName() const override { return "CCalcPixelGainOffset:"; }
  void Notify(eNotification) override {}
  void SetCalcPars(tCalcPars* pars) override;

  // Read by tests: the gathered tables and the camera ranges.
  int GainOfSample(int i) const { return m_pGainHigh[static_cast<std::size_t>(i)] * 256 + m_pGainLow[static_cast<std::size_t>(i)]; }
  int OffsetOfSample(int i) const {
    return m_pOffsetHigh[static_cast<std::size_t>(i)] * 256 + m_pOffsetLow[static_cast<std::size_t>(i)];
  }
  int StartIdx(int cam) const { return m_pStartIdx[static_cast<std::size_t>(cam)]; }
  int EndIdx(int cam) const { return m_pEndIdx[static_cast<std::size_t>(cam)]; }
  int BrailleFactor() const { return m_iGainBrailleFactor; }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override { return 0; }
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;

 private:
  // Copies the calibration bytes of camera pixel q (all colours) into the next table
  // entries; refuses a pixel outside the camera's calibration arrays or the tables.
  void CopyPixel(int q, int colours, int& active);
  void TakeSources(int cam, int colours);
  qx::pipeline::tPixelGainOffsetTables Tables() const;

  std::vector<std::uint8_t> m_pGainHigh, m_pGainLow, m_pOffsetHigh, m_pOffsetLow;
  const std::uint8_t* m_pSrcGainHigh[3] = {};
  const std::uint8_t* m_pSrcGainLow[3] = {};
  const std::uint8_t* m_pSrcOffsetHigh[3] = {};
  const std::uint8_t* m_pSrcOffsetLow[3] = {};
  int m_SrcCount = 0;  // calibration entries of the camera being gathered
  std::vector<std::int32_t> m_pNrPixels, m_pStartIdx, m_pEndIdx;
  std::int32_t m_NrCameras = 0;
  std::int32_t m_PixelShiftOffset = 0;
  double m_PixelShiftFactor = 1.0;
  double m_PixelShiftDivisor = 256.0;
  std::int32_t m_iGainBrailleFactor = 0;
};
