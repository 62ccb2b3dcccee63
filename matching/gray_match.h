#pragma once

// CCalcGrayMatch: live gray matching. For every camera boundary it measures, on each line,
// the overlap pixels of both cameras, keeps these measurements for the last few hundred
// lines in a ring (as shares of a fixed total, so the ring follows the cameras' ratio,
// not the document's brightness), and derives one gain per side of each boundary. Each
// camera is multiplied by a gain running from the gain of its left boundary to that of
// its right one. In colour the three channels' gains are averaged: brightness is
// corrected, never hue.
//
// Warm-up: the first N lines of a scan are measured and held back; when line N + 1
// arrives (or the scan ends earlier) the held lines are processed again with the gains of
// the whole warm-up and released, followed by the current line.
//
// Lines are 16-bit, one per buffer, 65280 (255 x 256) full scale; the line format stays.

#include <array>
#include <cstdint>
#include <vector>

#include "matching/overlap_widths.h"
#include "pipeline/calculation.h"
#include "runtime/process_log.h"

class CSharedMemory;

class CCalcGrayMatch : public CCalculation {
 public:
  // The ring holds at most this many lines.
  static constexpr int kMaxInterestingLines = 400;

  explicit CCalcGrayMatch(CSharedMemory* pSharedMemory);
  ~CCalcGrayMatch() override;

  std::string GetClassName() const override { return "CCalcGrayMatch:"; }
  void Notify(eNotification) override {}
  // The warm-up and hand-over around the common step.
  void Process(const tBuffer* in) override;
  using CCalculation::Process;

  // Gain of camera `cam`, channel `ch` (0 … 2 colour, 3 gray) at its left or right end.
  double Gain(int cam, int ch, bool right) const { return m_pCamGain[Index(cam)][ch][right ? 1 : 0]; }
  int NrInterestingLines() const { return m_CurrentNrInterestingLines; }
  int NrLinesForInstantValues() const { return m_iCurrentNrLinesForInstantValues; }

  // Writes n samples of `in` to `out` (the same place or another) multiplied by a gain
  // running from leftGain to about rightGain: Q14 gains stepped by at most 8 units per
  // group of 8 samples (the samples halved to 15 bits for one 32-bit product, then doubled
  // back, so results are even and at most 65280), and the last 1 to 8 samples (all of
  // them when n <= 8) by rightGain in doubles. The SSE2 form gives the same samples.
  static void ApplyGainRamp(const std::uint16_t* in, std::uint16_t* out, int n, double leftGain, double rightGain);
  static void ApplyGainRampSse2(const std::uint16_t* in, std::uint16_t* out, int n, double leftGain,
                                double rightGain);

 protected:
  void IndividualInit(bool bReinitOnly) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;

 private:
  using tChannels = std::array<double, 4>;
  using tGainPair = std::array<std::array<double, 2>, 4>;  // [channel][left, right]

  static std::size_t Index(int cam) { return static_cast<std::size_t>(cam); }
  tChannels& RingLeft(int cam, int slot) { return m_pRingOverlapLeft[Index(cam) * kMaxInterestingLines + slot]; }
  tChannels& RingRight(int cam, int slot) { return m_pRingOverlapRight[Index(cam) * kMaxInterestingLines + slot]; }
  void IndividualInit();
  void FreeStoredLines();
  void MeasureBoundary(int c, const std::uint16_t* line, std::size_t o, int slot);
  // Camera `cam` of the input line into the output line with its gain ramp.
  void OneCamera_integer_Mmx_Sse2(const std::uint16_t* in, int cam, int firstPixel);
  void LogAllValues(int slot);
  void LogCurrentValues();

  int m_NrCameras = 0;
  qx::matching::tOverlapWidths m_Widths;
  bool m_bWidthsFit = false;
  std::vector<tGainPair> m_pCamGain;
  int m_CurrentNrInterestingLines = kMaxInterestingLines;
  std::vector<tChannels> m_pRingOverlapLeft;
  std::vector<tChannels> m_pRingOverlapRight;
  std::vector<tChannels> m_pRingSumLeft;
  std::vector<tChannels> m_pRingSumRight;
  std::vector<unsigned char*> m_pStoredLines;
  std::size_t m_StoredLineBytes = 0;
  CSharedMemory* m_pSharedMemory;
  std::vector<double> m_pBoundaryFullScale;
  int m_iCurrentNrLinesForInstantValues = 0;
  std::uint16_t* m_pOutLine = nullptr;  // the output line of the step under way
  CLocalLog m_Dump;
};
