#pragma once

// CCalcLineDelay: reassembles true colour lines. The red, green and blue rows of a camera
// are spaced along the paper, so the colours of one paper line arrive some lines apart.
// The stage keeps the recent lines of each camera in a ring and builds every output
// sample of colour c from the two stored lines that bracket that colour's delay, mixed
// with weights in 32nds. The delays (scanner data, lines at the optical resolution) are
// scaled to the transport resolution and shifted so that green is a whole number of lines
// and never interpolated. The first (largest whole-line delay) lines of a scan only fill
// the rings and the output is that much shorter; a buffer that carries a rewind count n
// (the scanner stopped and repeats n lines) suppresses output again for n lines. Colour
// input only.
//
// Normal: (A x w + B x (32 - w)) >> 5 on the samples (16-bit lines in vector form, the
// same samples to the bit). The 8-bit SSE2 variant (also for
// SSE4.1) works on the halved samples in groups of eight pixels that leave at least one
// pixel after them, 2 x (((A >> 1) x w + (B >> 1) x (32 - w)) >> 5), an even value at
// most 2 below Normal; 16-bit lines always use Normal. With "PARALLEL_LD" 1 (section
// PARALLEL) 16-bit lines run one worker per camera ("SWS.LD.<n>").
//
// The rings are sized once for the scanner's worst case. Each camera's ring is used over
// at least two lines more than its largest whole-line colour delay, so both bracketing
// lines are always inside it; a delay or camera line that does not fit the allocated ring
// is refused at set-up ("Line delay exceeds its ring").

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "pipeline/calculation.h"
#include "pipeline/parallel.h"

class CCalcLineDelay : public CCalculation {
 public:
  struct tLineDelayData {
    int m_NrPixels = 0;
    int m_RingPos = 0;
    int m_RingLength = 0;
    int m_LineDelay[3] = {0, 0, 0};
    float m_LineDelayCurrentRes[3] = {0, 0, 0};
    int m_WeightingFactor[3] = {32, 32, 32};
    int m_OneMinusWeightingFactor[3] = {0, 0, 0};
    std::vector<unsigned char*> m_ppLines;
    std::vector<unsigned char> m_Block;
    int m_LengthOfLine = 0;
    int m_LengthOfBlock = 0;
  };

  CCalcLineDelay();
  ~CCalcLineDelay() override;

  std::string GetClassName() const override { return "CCalcLineDelay:"; }
  void Notify(eNotification what) override;
  void Process(const tBuffer* in) override;
  using CCalculation::Process;

  void DeleteAll();
  void ResetLineDelayBarrelRamIfNeeded();

  int GetMaxLineDelay() const { return m_MaxLineDelay; }
  const tLineDelayData& LineDelayData(int camera) const { return m_pLineDelayData.at(static_cast<std::size_t>(camera)); }
  std::size_t NrWorkers() const { return m_ParallelWorkers.size(); }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  void InitParallel(int nrWorkers) override;

 private:
  void Allocate();
  void ApplyModeDelays();
  static void ThreadProcessOneCamera_16(void* stage, int camera);
  void ProcessOneCamera_16(int camera);
  template <typename Sample>
  void ProcessOneCamera(tLineDelayData& d, std::size_t off, bool halvedGroups);
  void AdvanceRings();
  // The 8-bit line, camera by camera on this thread.
  void ProcessSerial_8(const unsigned char* line, bool halvedGroups);

  int m_NrCameras = 0;
  std::vector<tLineDelayData> m_pLineDelayData;
  int m_OpticalResolution = -1;
  int m_OpticalResolutionY = -1;
  int m_MaxLineDelay = 0;
  int m_WeightScale = 32;
  int m_NrLinesReset = 0;
  bool m_bSwitchToHigherModeY = false;
  const unsigned char* m_pInputLine = nullptr;
  std::list<CParallel> m_ParallelWorkers;
};

namespace qx::pipeline {

// Samples [0, n) of an 8-bit colour line (colour of sample s: s % 3) in the halved
// arithmetic of the SSE2 variant: out[s] = 2 x (((a[c][s] >> 1) x w[c] + (b[c][s] >> 1) x
// v[c]) >> 5). Plain code, and its SSE2 twin.
void LineDelayHalvedScalar(const unsigned char* const a[3], const unsigned char* const b[3], unsigned char* out,
                           int n, const int w[3], const int v[3]);
void LineDelayHalvedSse2(const unsigned char* const a[3], const unsigned char* const b[3], unsigned char* out,
                         int n, const int w[3], const int v[3]);

// Samples [0, n) of a 16-bit colour line: out[s] = (a[c][s] x w[c] + b[c][s] x v[c]) >> 5,
// c = s % 3; weights 0 to 32 with w[c] + v[c] = 32, as the stage's are. The scalar form,
// its SSE2 and AVX2 twins (same samples to the bit), on ring lines held as they come
// (interleaved).
// With keep set, samples [0, n) of `in` are first copied to keep (the ring's line of this
// moment, which a[c] may name). `out` may be `in`.
struct tLineDelay16 {
  const std::uint16_t* a[3];
  const std::uint16_t* b[3];
  std::uint16_t* out;
  int n;
  int w[3];
  int v[3];
  const std::uint16_t* in = nullptr;
  std::uint16_t* keep = nullptr;
};
void LineDelay16Scalar(const tLineDelay16& d);
void LineDelay16Sse2(const tLineDelay16& d);
void LineDelay16Avx2(const tLineDelay16& d);
// The same blend with ring lines held colour by colour: a[c], b[c] and keep are planar
// lines of n / 3 pixels (red of every pixel, then green, then blue); `in` and `out` stay
// interleaved. The plain form and its AVX-512 twin (AVX-512F and BW), 32 pixels a step.
void LineDelay16PlanarScalar(const tLineDelay16& d);
void LineDelay16PlanarAvx512(const tLineDelay16& d);
// Whether LineDelay16 keeps and reads its ring lines colour by colour: where the processor
// has the AVX-512 twin. Decided once; a stage's ring holds one layout throughout.
bool LineDelay16RingIsPlanar();
// The widest form for this processor, on a ring of LineDelay16RingIsPlanar's layout.
void LineDelay16(const tLineDelay16& d);
// Stores samples [0, n) of `in` as a ring line of that layout, for a line without output.
void LineDelay16Keep(const std::uint16_t* in, std::uint16_t* keep, int n);

}  // namespace qx::pipeline
