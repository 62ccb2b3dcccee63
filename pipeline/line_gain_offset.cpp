/*
 * Holds what line-by-line gain and offset correction needs around its arithmetic: patch averages,
 * reference values, dither tables and the place of each camera in the input and output lines. The
 * constructor draws the dither, IndividualInit sizes the tables per camera and patch, and
 * IndividualSetupForScan fills in the areas from the mask. For each line, StartLine records the
 * input and a dither offset, after which ProcessAllCameras runs the cameras serially or on
 * workers. CameraRun turns the stored positions into bounds-checked pointers, so it depends on
 * both the setup and StartLine.
 */
#include "pipeline/line_gain_offset.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

CCalcLineGainOffset::CCalcLineGainOffset() {
  m_Type = eLGO;
  // An amplitude of 64 gives dither values from -32 to 31.
  CreateNoiseSamples(64);
  m_bLogBWPatches = ReadCorvaneIniFile("EXTRAS", "LOG_BW_PATCHES", 0) == 1 && g_iLogLevel > 0;
  m_bParallel = ReadCorvaneIniFile("PARALLEL", "PARALLEL_LGO", 1) == 1;
  LogParallel();
}

CCalcLineGainOffset::~CCalcLineGainOffset() { DeleteAll(); }

void CCalcLineGainOffset::DeleteAll() {
  m_pNrPixelsIM.clear();
  m_pStartIdxAbsIM.clear();
  m_pEndIdxAbsIM.clear();
  m_pFirstPixelIdx.clear();
  m_pMeasValues.clear();
  m_pDummyPatchRef.clear();
  // m_pLine only points at the line handed to StartLine, so it is reset and nothing is freed.
  m_pLine = nullptr;
  m_pCamPixOffset.clear();
}

void CCalcLineGainOffset::Process(const tBuffer* in) {
  CCalculation::Process(in);
  // Counted after the base class has handled the buffer, so a log entry written during processing
  // shows the index of the current line, starting at 0 after setup.
  ++m_LineCounter;
}

bool CCalcLineGainOffset::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

bool CCalcLineGainOffset::ProcessNormal_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcLineGainOffset::ProcessNormal_8 is not yet implemented");
}

bool CCalcLineGainOffset::ProcessNormal_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcLineGainOffset::ProcessNormal_16 is not yet implemented");
}

bool CCalcLineGainOffset::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcLineGainOffset::ProcessSSE2_8 is not yet implemented");
}

// Fills the tables with rand(), so their content depends on the seed and on the order of the
// draws: first the colour table, then one gray value and one start index in turn. Changing that
// order changes the dither for a given seed. The amplitude must be even because half of it serves
// as a whole-number limit.
void CCalcLineGainOffset::CreateNoiseSamples(int amplitude) {
  if (amplitude <= 0 || amplitude % 2 != 0) RAISE_ENGINE_ERROR("Invalid amplitude value in CreateNoiseSamples");
  const int h = amplitude / 2;
  // Truncation toward zero makes 0 twice as likely as any other value; harmless for a
  // dither and kept, so a seeded generator reproduces the tables exactly.
  auto draw = [&]() {
    const double x = static_cast<double>(std::rand()) * amplitude / 2147483647.0 - h;
    auto t = static_cast<std::int16_t>(static_cast<int>(x));
    // Only the largest possible draw reaches h; it is lowered by one so the range stays -h to h -
    // 1.
    if (t > h - 1) t = static_cast<std::int16_t>(h - 1);
    return t;
  };
  for (int d = 0; d < 167; ++d) {
    const std::int16_t v = draw();
    // Three neighbouring entries share one value, so the colours of a pixel are shifted alike and
    // the dither adds no tint. The second condition keeps the last triple inside the table.
    for (int e = 3 * d; e < 3 * d + 3 && e < kNoiseSamples; ++e) m_NoiseSamplesColorScan[e] = v;
  }
  for (int i = 0; i < kNoiseSamples; ++i) {
    m_NoiseSamplesGrayScan[i] = draw();
    // Rounding down to a multiple of 3, for example 100 to 99, keeps every start at the beginning
    // of a triple in the colour table.
    m_RandomIndices[i] = 3 * ((std::rand() % kNoiseStarts) / 3);
  }
  // The table is chosen in IndividualSetupForScan, once the number of colours is known. The noise
  // lookups must not be used before that.
  m_pNoiseSamples = nullptr;
  if (g_iLogLevel > 3) {
    for (int i = 0; i < kNoiseSamples; ++i)
      CLog::GetLog() << "m_NoiseSamplesColorScan[" << i << "]: " << m_NoiseSamplesColorScan[i] << "\n";
    for (int i = 0; i < kNoiseSamples; ++i)
      CLog::GetLog() << "m_NoiseSamplesGrayScan[" << i << "]: " << m_NoiseSamplesGrayScan[i] << "\n";
    for (int i = 0; i < kNoiseSamples; ++i)
      CLog::GetLog() << "m_RandomIndices[" << i << "]: " << m_RandomIndices[i] << "\n";
  }
}

std::int16_t CCalcLineGainOffset::NoiseOfSample(int i) const {
  return *qx::pipeline::DitherOf(m_pNoiseSamples, m_RandomIndices.data(), m_NoiseOffset, i);
}

std::int16_t CCalcLineGainOffset::NoiseOfGroupLane(int i, int lane) const {
  // Reads further along from the same start that NoiseOfSample uses, so lane 0 gives the same
  // value as NoiseOfSample(i).
  return qx::pipeline::DitherOf(m_pNoiseSamples, m_RandomIndices.data(), m_NoiseOffset, i)[lane];
}

double CCalcLineGainOffset::Factor(double referenceDifference, double measuredDifference) const {
  // Equal measurements leave no slope to divide by, so the factor is set as if the ratio were 256.
  // With the scale of 64, a ratio of 2 gives 128 and this case gives 16384.
  if (measuredDifference == 0.0) return 256.0 * m_FactorScale;
  return m_FactorScale * referenceDifference / measuredDifference;
}

void CCalcLineGainOffset::IndividualReinit() {
  SelectVariant(kStandardVariants);
  m_pAvgPatch = m_b16BitInput ? &CCalcLineGainOffset::AvgPatch_16Bit : &CCalcLineGainOffset::AvgPatch_8Bit;
}

void CCalcLineGainOffset::IndividualInit(bool bReinitOnly) {
  IndividualReinit();
  // A reinit only chooses the functions for the current sample width again; tables, areas and
  // reference values stay as they are.
  if (bReinitOnly) return;
  const int n = m_pScannerData->GetNrCam();
  // The factor tables hold rows for kMaxCameras cameras only.
  if (n > kMaxCameras) RAISE_ENGINE_ERROR("Too many cameras for line gain/offset");
  // Loops over patches include m_MaxPatchIdx, while the tables have m_NrPatches entries per
  // camera, so the index must stay below the count.
  if (m_NrPatches < 1 || m_MaxPatchIdx >= m_NrPatches) RAISE_ENGINE_ERROR("Unhandled patch");
  m_NrCameras = n;
  DeleteAll();
  const auto cams = static_cast<std::size_t>(n);
  m_pDummyPatchRef.assign(cams * m_NrPatches, {0.0, 0.0, 0.0, 0.0});
  m_pMeasValues.assign(cams * m_NrPatches, tMeasValues{});
  m_pNrPixelsIM.assign(cams, 0);
  m_pStartIdxAbsIM.assign(cams, 0);
  m_pEndIdxAbsIM.assign(cams, 0);
  m_pFirstPixelIdx.assign(cams, 0);
  m_pCamPixOffset.assign(cams, 0);
  if (m_bParallel) InitParallel(n);
  // Has to come last: Notify writes into the tables sized above and returns at once while
  // m_NrCameras is 0.
  Notify(eDummyPatchRef);
}

void CCalcLineGainOffset::Notify(eNotification what) {
  if (what != eMode && what != eDummyPatchRef) return;
  // A notification can arrive before initialisation, when there are no tables to fill.
  if (m_pScannerData == nullptr || m_NrCameras <= 0) return;
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int p = 0; p <= m_MaxPatchIdx; ++p) {
      const eAreaType area = Convert(p);
      for (int k = 0; k < 4; ++k) {
        m_pDummyPatchRef[Record(c, p)][k] = m_pScannerData->GetDummyPatchRef(c, area, k);
        // An average of unsigned samples is never negative, so -1.0 cannot be taken for a measured
        // value. A changed mode or reference thus discards the earlier slow values.
        m_pMeasValues[Record(c, p)].SlowValue[k] = -1.0;
      }
    }
  }
}

// Three-colour lines use entries 0 to 2 and others only entry 3, which is why the reference table
// has four values per patch. Both limits are inclusive.
void CCalcLineGainOffset::SetColourRange() {
  const int s = m_ImParsInput.m_iNrColors;
  m_FirstColor = s == 3 ? 0 : 3;
  m_LastColor = s == 3 ? 2 : 3;
}

// With bAreas false the mask is not touched and the camera positions of the previous setup stay
// valid; counters, scale, dither table and colour range are set in either case.
int CCalcLineGainOffset::IndividualSetupForScan(CLineMask* mask, bool bAreas) {
  m_bLogGarbageOnce = true;
  m_pScannerData->GetFilterPars(&m_FilterPars);
  // The flag after "no K-plate correction" in the filter parameters: leave some pixels at
  // both ends of a black area out of its average.
  m_bIgnoreSomeBlackPixels = m_FilterPars.bLineGainOffsetOption;
  if (m_bIgnoreSomeBlackPixels) {
    const bool dpi285 = m_pScannerData->GetAppliedMode() == 285;
    m_Start_extra = dpi285 ? 4 : 8;
    m_Stop_extra = dpi285 ? 2 : 4;
  } else {
    m_Start_extra = 0;
    m_Stop_extra = 0;
  }
  ENGINE_LOG(2) << "m_bIgnoreSomeBlackPixels: " << m_bIgnoreSomeBlackPixels << "\n";
  ENGINE_LOG(2) << "  m_Start_extra: " << m_Start_extra << "\n";
  ENGINE_LOG(2) << "  m_Stop_extra: " << m_Stop_extra << "\n";
  if (bAreas) {
    for (int c = 0; c < m_NrCameras; ++c) {
      if (ScanPar::OutputType(m_ImParsInput) == eTotalPixels)
        RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in LGO");
      for (int p = 0; p <= m_MaxPatchIdx; ++p) {
        const eAreaType area = Convert(p);
        tMeasValues& r = m_pMeasValues[Record(c, p)];
        mask->GetAreaAbs(c, area, &r.NrPixels, &r.IdxStart, &r.IdxEnd);
        ENGINE_LOG(2) << "  GetAreaAbs(" << ConvertToAreaString(area) << "), iCamNr: " << c
                      << ", NrPixels: " << r.NrPixels << ", IdxStart: " << r.IdxStart << ", IdxEnd: " << r.IdxEnd
                      << "\n";
      }
      if (ScanPar::OutputType(m_ImParsInput) == eRealPixels) {
        m_pNrPixelsIM[c] = m_ImParsInput.GetPixelsPerCamera(c);
        // Real-pixel lines hold equal camera counts: camera c starts c counts in.
        m_pStartIdxAbsIM[c] = c == 0 ? 0 : m_pNrPixelsIM[c - 1] * c;
        // The end index is inclusive: with 100 pixels per camera, camera 2 covers 200 to 299.
        m_pEndIdxAbsIM[c] = m_pStartIdxAbsIM[c] + m_pNrPixelsIM[c] - 1;
      } else {
        mask->GetAreaAbs(c, eIM, &m_pNrPixelsIM[c], &m_pStartIdxAbsIM[c], &m_pEndIdxAbsIM[c]);
      }
      m_pFirstPixelIdx[c] = mask->GetFirstMaskedPixel(c, eIM);
      m_ImParsOutput.SetPixelsPerCamera(c, m_pNrPixelsIM[c]);
      ENGINE_LOG(2) << "  GetAreaAbs(IM), iCamNr: " << c << ", NrPixels: " << m_pNrPixelsIM[c]
                    << ", StartIdxAbs: " << m_pStartIdxAbsIM[c] << ", EndIdxAbs: " << m_pEndIdxAbsIM[c] << "\n";
      ENGINE_LOG(2) << "    m_pFirstPixelIdx[" << c << "]: " << m_pFirstPixelIdx[c] << "\n";
    }
  }
  m_LineCounter = 0;
  m_FactorScale = 64.0;
  // Colour scans need the table with equal triples; a single-colour line can use independent
  // values.
  m_pNoiseSamples =
      m_ImParsInput.m_iNrColors == 1 ? m_NoiseSamplesGrayScan.data() : m_NoiseSamplesColorScan.data();
  SetColourRange();
  if (bAreas) {
    for (int c = 0; c < m_NrCameras; ++c) {
      // The output places the camera areas one after another without the gaps of the input. Counts
      // of 100 and 120 give the offsets 0, 100 and 220.
      m_pCamPixOffset[c] = c == 0 ? 0 : m_pCamPixOffset[c - 1] + m_pNrPixelsIM[c - 1];
      CLog::GetLog() << "m_pCamPixOffset[" << c << "]: " << m_pCamPixOffset[c] << "\n";
    }
  }
  return 0;
}

// Keeps the areas, factor scale and dither table, so a full setup must have run before.
int CCalcLineGainOffset::IndividualQuickSetupForScan() {
  m_bLogGarbageOnce = true;
  m_LineCounter = 0;
  SetColourRange();
  return 0;
}

// Averages one colour of a patch over the half-open range from start to end, leaving out the pixel
// at IdxEnd. An area from 100 to 119 has 20 pixels: 19 are summed and divided by 19. With 8 and 4
// pixels dropped at the ends, 108 to 114 remain and the divisor is 7.
template <typename Sample>
double CCalcLineGainOffset::AvgPatch(int cam, int colourOffset, int patch, const unsigned char* line,
                                     bool bIgnoreSome) const {
  const tMeasValues& r = m_pMeasValues[Record(cam, patch)];
  int a = r.IdxStart;
  int b = r.IdxEnd;
  int q = r.NrPixels - 1;
  if (bIgnoreSome) {
    a += m_Start_extra;
    b -= m_Stop_extra;
    q = r.NrPixels - 1 - m_Start_extra - m_Stop_extra;
  }
  // An area of one pixel, or one that the dropped ends leave empty, sums nothing: it
  // averages to 0 rather than to a division by zero.
  if (r.NrPixels <= 0 || a >= b || q <= 0) return 0.0;
  const int s = m_ImParsInput.m_iNrColors;
  const auto* samples = reinterpret_cast<const Sample*>(line);
  long long sum = 0;
  for (int x = a; x < b; ++x) {
    Sample v;
    // Copying the bytes reads a 16-bit sample correctly even if the line does not begin on an even
    // address.
    std::memcpy(&v, samples + static_cast<long long>(s) * x + colourOffset, sizeof v);
    sum += v;
  }
  return static_cast<double>(sum) / q;
}

double CCalcLineGainOffset::AvgPatch_8Bit(int cam, int colourOffset, int patch, const unsigned char* line,
                                          bool bIgnoreSome) const {
  return AvgPatch<std::uint8_t>(cam, colourOffset, patch, line, bIgnoreSome);
}

double CCalcLineGainOffset::AvgPatch_16Bit(int cam, int colourOffset, int patch, const unsigned char* line,
                                           bool bIgnoreSome) const {
  // The factor is 1/256, which brings 16-bit averages onto the 8-bit scale, so both widths can be
  // compared with the same reference values.
  return AvgPatch<std::uint16_t>(cam, colourOffset, patch, line, bIgnoreSome) * 0.00390625;
}

void CCalcLineGainOffset::StartLine(const unsigned char* line) {
  const int r = std::rand();
  m_pLine = line;
  // A multiple of 3 keeps the colour dither aligned to whole pixels. The offset is drawn once per
  // line and shared by all cameras.
  m_NoiseOffset = (r % 65535) * 3;
}

qx::pipeline::tCameraRun CCalcLineGainOffset::CameraRun(int cam) const {
  qx::pipeline::tCameraRun run;
  // A camera without pixels, or a call without input line or output buffer, gets the run as
  // constructed; no bounds are checked for it.
  if (m_pNrPixelsIM[cam] < 1 || m_pBufOut == nullptr || m_pBufOut->pData == nullptr || m_pLine == nullptr) return run;
  const long long s = m_ImParsInput.m_iNrColors;
  const long long first = m_pStartIdxAbsIM[cam] * s;
  // Counts in samples, not pixels. In colour, an area from 100 to 199 starts at sample 300 and has
  // 300 samples; an output offset of 100 pixels is then 600 bytes, since output samples take two
  // bytes.
  const long long n = (static_cast<long long>(m_pEndIdxAbsIM[cam]) + 1) * s - first;
  const long long outFirst = m_pCamPixOffset[cam] * s;
  const long long inBytes = m_b16BitInput ? 2 : 1;
  // The mask places the areas; a mask that does not fit the line must not move a read or
  // a write outside it.
  if (first < 0 || n < 0 || (first + n) * inBytes > m_ImParsInput.m_iBytesPerLine || outFirst < 0 ||
      (outFirst + n) * 2 > m_pBufOut->lBufferSize)
    RAISE_ENGINE_ERROR("Camera run outside the line");
  run.line = m_pLine;
  run.input16 = m_b16BitInput;
  run.colour = s == 3;
  run.firstSample = static_cast<int>(first);
  run.nrSamples = static_cast<int>(n);
  run.out = m_pBufOut->pData + 2 * outFirst;
  run.noise = m_pNoiseSamples;
  run.starts = m_RandomIndices.data();
  run.noiseOffset = m_NoiseOffset;
  return run;
}

void CCalcLineGainOffset::ProcessAllCameras() {
  // The serial loop also serves when parallel work is switched on but no workers exist.
  if (m_bParallel && !m_ParallelWorkers.empty()) {
    CParallel::Process(m_ParallelWorkers);
    return;
  }
  for (int c = 0; c < m_NrCameras; ++c) ProcessOneCamera_SSE2_16(c);
}

void CCalcLineGainOffset::LogZeroDifference(int cam, const std::string& condition, const char* assumption) {
  if (g_iLogLevel <= 0) return;
  CLog::GetLog() << "m_LineCounter of garbage buffer: " << m_LineCounter << " (iCamNr: " << cam << ")\n";
  // The flag is set again by both setups, so the full line is written at most once per scan and
  // later cases leave only a short note.
  if (!m_bLogGarbageOnce) {
    CLog::GetLog() << "Garbage buffer again" << " (iCamNr: " << cam << ")\n";
    return;
  }
  m_bLogGarbageOnce = false;
  CLog::GetLog() << "Logging of this error buffer only done once !\n";
  CLog::GetLog() << condition << "\n";
  CLog& log = CLog::GetLog() << "Input line: ";
  // Prints raw bytes, so a 16-bit sample appears as two numbers.
  for (int i = 0; m_pLine != nullptr && i < m_ImParsInput.m_iBytesPerLine; ++i) log << static_cast<int>(m_pLine[i]) << ", ";
  log << "\n";
  CLog::GetLog() << assumption << "\n";
}
