#pragma once

// CCalcLineGainOffset: the base of the stages that correct every camera line with the
// reference areas measured in that same line (black correction, and line gain/offset from
// K-plates, side patches or patch pre-lines). It keeps, per camera and patch, where the
// area lies in the input line and what was measured there; the reference value of each
// area from the scanner data; the averaging of one area; the dither tables used when
// 8-bit input is widened to 16 bits; where each camera's image pixels lie in the input
// and go in the output; and the factor tables the stages fill.
//
// A subclass provides Convert (patch index to area type), CalculateAvgs,
// CalculateFactors, GetMaxNrPatches, ProcessOneCamera_SSE2_16 and ProcessSSE2_16, and
// its own IndividualSetupForScan(mask), normally IndividualSetupForScan(mask, true).
//
// Scales: measured averages are on the 8-bit scale (0 … 255), references on the 16-bit
// scale (256 per level); a factor is m_FactorScale × reference difference / measured
// difference, so unit gain is 16384.

#include <array>
#include <cstdint>
#include <list>
#include <vector>

#include "access/models/model_types.h"
#include "pipeline/camera_correction.h"
#include "pipeline/calculation.h"
#include "pipeline/parallel.h"
#include "runtime/process_log.h"

// One measured reference area of one camera.
struct tMeasValues {
  std::int32_t IdxStart = 0;  // absolute index of the first transferred pixel in the line
  std::int32_t IdxEnd = 0;    // absolute index of the last one (inclusive)
  std::int32_t NrPixels = 0;
  double SlowValue[4] = {-1.0, -1.0, -1.0, -1.0};  // 8-bit scale; -1.0: not measured yet
};

class CCalcLineGainOffset : public CCalculation {
 public:
  // The factor tables have rows for this many cameras; a scanner with more is refused.
  static constexpr int kMaxCameras = 8;
  static constexpr int kNoiseSamples = 500;
  // Start indices into the dither table lie in 0 … 489, so a start, a colour offset and
  // seven further entries stay inside the table.
  static constexpr int kNoiseStarts = qx::pipeline::kNoiseStarts;

  CCalcLineGainOffset();
  ~CCalcLineGainOffset() override;

  void Notify(eNotification what) override;
  // The guarded step, then one more line counted.
  void Process(const tBuffer* in) override;

  // Average of one colour of area [cam][patch] on the 8-bit scale (line read as bytes, or
  // as 16-bit samples). The area's last transferred pixel is not summed; with bIgnoreSome
  // m_Start_extra and m_Stop_extra more pixels are left out at its ends. An area that
  // sums no pixel averages to 0.0.
  double AvgPatch_8Bit(int cam, int colourOffset, int patch, const unsigned char* line, bool bIgnoreSome) const;
  double AvgPatch_16Bit(int cam, int colourOffset, int patch, const unsigned char* line, bool bIgnoreSome) const;

  // Fills both dither tables and the start indices from rand() (never seeded here). A
  // must be positive and even; values are in −A/2 … A/2 − 1.
  void CreateNoiseSamples(int amplitude);
  // Dither value of sample i of the current line, one sample at a time, and lane `lane`
  // of the group of eight starting at sample i.
  std::int16_t NoiseOfSample(int i) const;
  std::int16_t NoiseOfGroupLane(int i, int lane) const;

  // The factor of a measured difference: scale × reference / measured, or, when the
  // measured difference is exactly 0.0, 256.0 × scale (unit gain).
  double Factor(double referenceDifference, double measuredDifference) const;

  void DeleteAll();

  // Read by tests and the stages' dumps.
  const tMeasValues& MeasValues(int cam, int patch) const { return m_pMeasValues[Record(cam, patch)]; }
  double DummyPatchRef(int cam, int patch, int colour) const { return m_pDummyPatchRef[Record(cam, patch)][colour]; }
  int FirstColor() const { return m_FirstColor; }
  int LastColor() const { return m_LastColor; }
  const std::int16_t* NoiseSamples() const { return m_pNoiseSamples; }
  const std::array<std::int16_t, kNoiseSamples>& NoiseSamplesGrayScan() const { return m_NoiseSamplesGrayScan; }
  const std::array<std::int16_t, kNoiseSamples>& NoiseSamplesColorScan() const { return m_NoiseSamplesColorScan; }
  const std::array<std::int32_t, kNoiseSamples>& RandomIndices() const { return m_RandomIndices; }
  int StartExtra() const { return m_Start_extra; }
  int StopExtra() const { return m_Stop_extra; }
  int NrPixelsIM(int cam) const { return m_pNrPixelsIM[cam]; }
  int StartIdxAbsIM(int cam) const { return m_pStartIdxAbsIM[cam]; }
  int EndIdxAbsIM(int cam) const { return m_pEndIdxAbsIM[cam]; }
  int FirstPixelIdx(int cam) const { return m_pFirstPixelIdx[cam]; }
  int CamPixOffset(int cam) const { return m_pCamPixOffset[cam]; }

 protected:
  // The stage's own set-up (mask only) stays visible beside the shared one.
  using CCalculation::IndividualSetupForScan;
  virtual int IndividualSetupForScan(CLineMask* mask, bool bAreas);
  virtual eAreaType Convert(int patch) = 0;
  virtual void CalculateAvgs(const unsigned char* line) = 0;
  virtual void CalculateFactors(const unsigned char* line, double (*dFactorTable)[2][4],
                                short (*sFactorTable)[2][4]) = 0;
  virtual int GetMaxNrPatches() = 0;
  virtual void ProcessOneCamera_SSE2_16(int cam) = 0;

  void IndividualInit(bool bReinitOnly) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;

  // The line step's common start: the line under way and this line's dither offset.
  void StartLine(const unsigned char* line);
  // Runs ProcessOneCamera_SSE2_16 for every camera, on the workers when parallel.
  void ProcessAllCameras();
  // Camera `cam`'s run of the current line (its image pixels, written from its output
  // offset into m_pBufOut). Empty when the camera has no image pixels or there is no
  // output buffer; raises when the run does not fit the input line or the output buffer.
  qx::pipeline::tCameraRun CameraRun(int cam) const;
  // Corrects camera `cam` with a stage's formula (camera_correction.h), in 16-bit lanes.
  template <typename Formula>
  void RunCamera(int cam, const Formula& formula) const {
    const qx::pipeline::tCameraRun run = CameraRun(cam);
    if (run.nrSamples > 0) qx::pipeline::RunCameraSSE2(run, formula);
  }
  // The zero-difference report of camera `cam` (condition: the stage's text, filled in).
  void LogZeroDifference(int cam, const std::string& condition, const char* assumption);

  using tAvgPatch = double (CCalcLineGainOffset::*)(int, int, int, const unsigned char*, bool) const;

  tAvgPatch m_pAvgPatch = nullptr;
  int m_NrCameras = 0;
  double m_FactorScale = 64.0;
  std::vector<std::int32_t> m_pNrPixelsIM;
  std::vector<std::int32_t> m_pStartIdxAbsIM;
  std::vector<std::int32_t> m_pEndIdxAbsIM;
  std::vector<std::int32_t> m_pFirstPixelIdx;
  std::vector<tMeasValues> m_pMeasValues;                // [cam × m_NrPatches + patch]
  std::vector<std::array<double, 4>> m_pDummyPatchRef;  // likewise, 16-bit scale
  std::array<std::int16_t, kNoiseSamples> m_NoiseSamplesGrayScan{};
  std::array<std::int16_t, kNoiseSamples> m_NoiseSamplesColorScan{};
  const std::int16_t* m_pNoiseSamples = nullptr;
  std::array<std::int32_t, kNoiseSamples> m_RandomIndices{};
  std::int32_t m_NoiseOffset = 0;
  bool m_bLogGarbageOnce = true;
  bool m_bLogBWPatches = false;
  std::int32_t m_MaxPatchIdx = -1;
  std::int32_t m_NrPatches = -1;
  std::int32_t m_FirstColor = 0;
  std::int32_t m_LastColor = 0;
  CLocalLog m_LocalLog;
  bool m_bIgnoreSomeBlackPixels = false;
  std::int32_t m_Start_extra = 0;
  std::int32_t m_Stop_extra = 0;
  std::vector<std::int32_t> m_pCamPixOffset;
  const unsigned char* m_pLine = nullptr;
  double dFactor[kMaxCameras][2][4] = {};
  short sFactor[kMaxCameras][2][4] = {};
  std::list<CParallel> m_ParallelWorkers;

 protected:
  std::size_t Record(int cam, int patch) const { return static_cast<std::size_t>(cam) * m_NrPatches + patch; }

 private:
  template <typename Sample>
  double AvgPatch(int cam, int colourOffset, int patch, const unsigned char* line, bool bIgnoreSome) const;
  void SetColourRange();
};
