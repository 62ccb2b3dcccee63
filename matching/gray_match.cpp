/*
 * Evens out the brightness step between neighbouring cameras by comparing the pixels they both
 * see. Process decides whether a line is held, replayed or passed on, and the common step then
 * reaches ProcessNormal_16 through IndividualProcessor. There the line is measured into one ring
 * slot, the running sums give the gains, and a ramp writes the output if there is an output
 * buffer. m_LineCounter ties these together: it selects the ring slot, the store for a held line
 * and the end of the warm-up. Init has to come before the setup for a scan, and that setup before
 * the first line.
 */
#include "matching/gray_match.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_unit.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "runtime/port_memory.h"

using namespace qx::matching;

namespace {

// 16-bit full scale: 255 levels of 256.
constexpr double kFullScale = 65280.0;
// A boundary line whose two sides differ by more than this per sample, beyond their mean
// difference, shows structure and is not measured.
constexpr double kMaxDeviation = 7680.0;

}  // namespace

CCalcGrayMatch::CCalcGrayMatch(CSharedMemory* pSharedMemory) : m_pSharedMemory(pSharedMemory) {
  m_Type = eGM;
  // With LOG_GRAYMATCH=1 the dump opens at any log level above 0; with other values it needs a
  // level above 3.
  const int dump = ReadCorvaneIniFile("EXTRAS", "LOG_GRAYMATCH", 0);
  if (dump == 1 ? g_iLogLevel > 0 : g_iLogLevel > 3) OpenLocalLogFile(&m_Dump, "GrayMatching.m");
}

CCalcGrayMatch::~CCalcGrayMatch() { FreeStoredLines(); }

// Frees only blocks that the shared memory does not claim as its own. The list and the byte size
// are cleared too, so a second call frees nothing and a setup without new blocks finds no room to
// hold lines.
void CCalcGrayMatch::FreeStoredLines() {
  for (unsigned char* block : m_pStoredLines) {
    if (m_pSharedMemory == nullptr || !m_pSharedMemory->IsSharedMemory(block)) orm_free(eMemoryTypeDefault, block);
  }
  m_pStoredLines.clear();
  m_StoredLineBytes = 0;
}

void CCalcGrayMatch::IndividualInit(bool bReinitOnly) {
  // The precision check runs first, so a refused mode raises before anything is allocated.
  IndividualReinit();
  if (!bReinitOnly) IndividualInit();
}

void CCalcGrayMatch::IndividualInit() {
  m_NrCameras = m_pScannerData->GetNrCam();
  const auto cameras = Index(std::max(m_NrCameras, 0));
  m_Widths = tOverlapWidths{};
  m_Widths.pixels.assign(cameras, 0);
  m_Widths.left.assign(cameras, 0);
  m_Widths.right.assign(cameras, 0);
  tGainPair unit;
  for (auto& channel : unit) channel = {1.0, 1.0};
  // Gains start at 1, which leaves brightness alone until a boundary has been measured.
  m_pCamGain.assign(cameras, unit);
  m_pRingOverlapLeft.assign(cameras * kMaxInterestingLines, tChannels{});
  m_pRingOverlapRight.assign(cameras * kMaxInterestingLines, tChannels{});
  m_pRingSumLeft.assign(cameras, tChannels{});
  m_pRingSumRight.assign(cameras, tChannels{});
  m_pBoundaryFullScale.assign(cameras > 0 ? cameras - 1 : 0, 0.0);
  FreeStoredLines();
  // Three 16-bit samples per pixel of the widest line.
  long long size = 6LL * m_pScannerData->GetMaxTotalPixels();
  if (m_MemoryMode == eLight) {
    const int maxDpiY = m_pScannerData->GetMaxDpiY();
    // Light mode scales the block down to the prescan's share of the vertical resolution: 60000
    // bytes at 600 dpi with a 150 dpi prescan become 15000. Scans with longer lines are then not
    // held at all, as IndividualSetupForScan checks the size.
    size = maxDpiY > 0 ? size / maxDpiY * m_pScannerData->GetPrescanDpi() : 0;
  } else if (m_MemoryMode == eZero) {
    size = 0;
  }
  const int lines = m_FilterPars.iFilterLines;
  // The upper bound keeps the size valid for the cast to unsigned int below.
  if (size > 0 && size <= 0x7FFFFFFF && lines > 0) {
    m_StoredLineBytes = static_cast<std::size_t>(size);
    for (int i = 0; i < lines; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "GrayMatch-%d", i);
      const auto bytes = static_cast<unsigned int>(size);
      m_pStoredLines.push_back(m_pSharedMemory != nullptr
                                   ? m_pSharedMemory->GetMemory(bytes, name)
                                   : static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault, bytes)));
    }
  }
}

void CCalcGrayMatch::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcGrayMatch");
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

// Prepares ring, sums and warm-up length for one scan. A nonzero result is returned to the caller,
// yet the stage stays usable: lines still pass, only without boundary measurements.
int CCalcGrayMatch::IndividualSetupForScan(CLineMask* mask) {
  static constexpr tOutputTypeErrors kErrors = {
      "Unhandled: m_ImParsInput.outputType == eRealPixels in CCalcGrayMatch",
      "Unhandled: m_ImParsInput.outputType == eTotalPixels in CCalcGrayMatch"};
  const int result = SetupOverlapWidths(*m_pScannerData, mask, m_ImParsInput, m_NrCameras, kErrors, m_Widths);
  // Widths that do not fit are never measured: their pixels would lie outside the cameras.
  m_bWidthsFit = result == 0;
  const int optical = m_pScannerData->GetOpticalResolution();
  const double share = optical > 0 ? static_cast<double>(ScanPar::DpiY(m_ImParsInput)) / optical : 0.0;
  // The ring needs one slot at the least.
  m_CurrentNrInterestingLines = std::clamp(static_cast<int>(share * kMaxInterestingLines), 1, kMaxInterestingLines);
  const int nil = m_CurrentNrInterestingLines;
  for (int b = 1; b < m_NrCameras; ++b) {
    const double full = m_Widths.Boundary(b) * kFullScale;
    m_pBoundaryFullScale[Index(b - 1)] = full;
    for (int s = 0; s < nil; ++s) {
      // Both sides start with half of the full total, which means a gain of 1. Real measurements
      // displace these values line by line, so with 40 slots a steady ratio has a quarter of its
      // effect after 10 lines.
      RingLeft(b, s).fill(full * 0.5);
      RingRight(b - 1, s).fill(full * 0.5);
    }
  }
  // The sums are rebuilt from the slots because ProcessNormal_16 only updates them by differences;
  // they have to match the ring when the first line arrives.
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int ch = 0; ch < 4; ++ch) {
      double left = 0.0, right = 0.0;
      for (int s = 0; s < nil; ++s) {
        left += RingLeft(c, s)[ch];
        right += RingRight(c, s)[ch];
      }
      m_pRingSumLeft[Index(c)][ch] = left;
      m_pRingSumRight[Index(c)][ch] = right;
    }
  }
  m_LineCounter = 0;
  const int lines = m_FilterPars.iFilterLines;
  // The warm-up shortens with the resolution: 8 lines at half the optical resolution become 4. The
  // outer minimum covers a scan resolution above the optical one.
  int held = std::min(static_cast<int>(share * lines), lines);
  // Lines are held back only where they can be kept whole; otherwise they pass at once,
  // measured but not processed again, rather than be lost.
  const bool storable = static_cast<int>(m_pStoredLines.size()) >= held &&
                        m_StoredLineBytes >= static_cast<std::size_t>(std::max(ScanPar::BytesPerLine(m_ImParsOutput), 0));
  m_iCurrentNrLinesForInstantValues = storable ? std::max(held, 0) : 0;
  ENGINE_LOG(2) << "LGM: m_CurrentNrInterestingLines (used in ring buffer) : " << nil << "\n";
  ENGINE_LOG(2) << "     m_iCurrentNrLinesForInstantValues (used in ring buffer) : "
                << m_iCurrentNrLinesForInstantValues << "\n";
  ENGINE_LOG(2) << "     Used LGM low value: " << m_FilterPars.dFilterValue << "\n";
  return result;
}

int CCalcGrayMatch::IndividualQuickSetupForScan() {
  // Only the counter restarts, so a new warm-up begins while ring, sums and gains carry over from
  // the lines before.
  m_LineCounter = 0;
  return 0;
}

void CCalcGrayMatch::Process(const tBuffer* in) {
  const tBuffer& line = in != nullptr ? *in : m_Buffer;
  const bool last = line.bLastBuffer;
  const int n = m_iCurrentNrLinesForInstantValues;
  const int k = m_LineCounter;
  // A buffer without a line (a stage before this one made none) is not held: counting it
  // would release a held line that was never stored.
  if (n > 0 && k < n && !last && (line.lNrUsed == 0 || line.bSkip)) {
    CCalculation::Process(in, false, false);
    return;
  }
  // With n = 5, calls with k = 0 to 4 hold their line, k = 5 releases the held ones, and k above 5
  // passes straight through. A last buffer with k at or below n also goes to the release branch,
  // so a short scan loses no lines.
  if (n <= 0 || k > n || (k < n && !last)) {
    // Raised before the line is processed, since ProcessNormal_16 counts from 1 and takes
    // m_LineCounter - 1 for the slot and the store.
    m_LineCounter = k + 1;
    if (m_LineCounter > n) {
      CCalculation::Process(in);
    } else {
      CCalculation::Process(in, false, false);
    }
  } else {
    ENGINE_LOG(2) << "Start recalculating " << n << " lines (LGM)" << "\n";
    LogCurrentValues();
    // Every held line is measured again into the same slot and corrected with the gains
    // of the whole warm-up.
    for (int i = 0; i < k; ++i) {
      // The copy takes its remaining fields from the current buffer, so everything specific to
      // that buffer is overwritten. In particular bLastBuffer must be false, or the end of the
      // scan would be announced before the current buffer is handed on.
      tBuffer held = line;
      held.pData = m_pStoredLines[Index(i)];
      held.bLastBuffer = false;
      held.ReturnVal = 0;
      held.ErrVal = 0;
      held.dTimeStamp = -1.0;
      held.bSkip = false;
      held.lNrUsed = ScanPar::BytesPerLine(m_ImParsInput);
      CCalculation::Process(&held);
    }
    ENGINE_LOG(2) << "Ready recalculating " << n << " lines (LGM)" << "\n";
    // After a full warm-up this makes the counter n + 1, so later lines take the direct path.
    m_LineCounter = k + 1;
    CCalculation::Process(in);
  }
  if (last) LogCurrentValues();
}

bool CCalcGrayMatch::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

bool CCalcGrayMatch::ProcessNormal_8(const unsigned char*, bool) {
  // Reached when input and output are both 8-bit: IndividualReinit compares the two precisions
  // only with each other, so such a scan is refused at its first line.
  RAISE_ENGINE_ERROR("CCalcGrayMatch::ProcessNormal_8 is not yet implemented");
}

// Measures one line, updates the gains and, if there is an output buffer, writes the corrected
// line. Gray data uses channel index 3 and colour 0 to 2, in the ring as well as in the gains.
bool CCalcGrayMatch::ProcessNormal_16(const unsigned char* line, bool) {
  m_LineCounter = std::max(m_LineCounter, 1);
  const int k = m_LineCounter;
  const int nil = m_CurrentNrInterestingLines;
  const int slot = (k - 1) % nil;
  const int K = ScanPar::ColorsPerPixel(m_ImParsInput);
  const int firstChannel = K == 3 ? 0 : 3, lastChannel = K == 3 ? 2 : 3;
  const auto* in = reinterpret_cast<const std::uint16_t*>(line);
  m_pOutLine = m_pBufOut != nullptr ? reinterpret_cast<std::uint16_t*>(m_pBufOut->pData) : nullptr;
  // No output buffer means the line is being held, so its raw samples are saved for the release.
  // The index stays inside the store because setup holds lines only when there are enough blocks
  // of sufficient size.
  if (m_pOutLine == nullptr && k - 1 < m_iCurrentNrLinesForInstantValues) {
    std::memcpy(m_pStoredLines[Index(k - 1)], line, static_cast<std::size_t>(ScanPar::BytesPerLine(m_ImParsOutput)));
  }
  // The slot's old values leave the sums before the new ones are measured. MeasureBoundary adds
  // into the emptied slot and takes its fallback from these sums, so this loop has to come first.
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int ch = firstChannel; ch <= lastChannel; ++ch) {
      m_pRingSumLeft[Index(c)][ch] -= RingLeft(c, slot)[ch];
      m_pRingSumRight[Index(c)][ch] -= RingRight(c, slot)[ch];
      RingLeft(c, slot)[ch] = 0.0;
      RingRight(c, slot)[ch] = 0.0;
    }
  }
  std::size_t o = 0;  // samples before the camera
  for (int c = 0; c < m_NrCameras; ++c) {
    const int pixels = m_Widths.pixels[Index(c)];
    if (pixels > 0 && c >= 1 && m_bWidthsFit) MeasureBoundary(c, in, o, slot);
    o += static_cast<std::size_t>(pixels) * K;
  }
  for (int b = 1; b < m_NrCameras; ++b) {
    if (m_Widths.pixels[Index(b)] <= 0) continue;
    for (int ch = firstChannel; ch <= lastChannel; ++ch) {
      const double a = m_pRingSumLeft[Index(b)][ch] += RingLeft(b, slot)[ch];
      const double z = m_pRingSumRight[Index(b - 1)][ch] += RingRight(b - 1, slot)[ch];
      // Both sums can be 0, for example with a ring of one slot and a dark line; the previous gain
      // then stays and the division is avoided.
      if (a + z > 0.0) {
        // If camera b reads 1.1 where its neighbour reads 1.0, r is 0.1 / 2.1 = 0.048. The gains
        // become 0.952 and 1.048, and both sides meet at about 1.048. As neither sum is negative,
        // gains stay between 0 and 2.
        const double r = (a - z) / (a + z);
        m_pCamGain[Index(b)][ch][0] = 1.0 - r;
        m_pCamGain[Index(b - 1)][ch][1] = 1.0 + r;
      }
    }
  }
  if (K == 3) {
    for (tGainPair& gains : m_pCamGain) {
      for (int side = 0; side < 2; ++side) {
        const double mean = (0.0 + gains[0][side] + gains[1][side] + gains[2][side]) / 3.0;
        for (int ch = 0; ch < 3; ++ch) gains[ch][side] = mean;
      }
    }
  }
  int first = -1, lastCam = -1;
  for (int c = 0; c < m_NrCameras; ++c) {
    if (m_Widths.pixels[Index(c)] <= 0) continue;
    if (first < 0) first = c;
    lastCam = c;
  }
  if (first >= 0) {
    for (int ch = 0; ch < 4; ++ch) {
      // The outer ends of the line have no neighbour to compare with, so they take the gain of the
      // camera's other side and the ramp there is flat.
      m_pCamGain[Index(first)][ch][0] = m_pCamGain[Index(first)][ch][1];
      m_pCamGain[Index(lastCam)][ch][1] = m_pCamGain[Index(lastCam)][ch][0];
    }
  }
  LogAllValues(slot);
  if (m_pOutLine != nullptr) {
    int p0 = 0;
    for (int c = 0; c < m_NrCameras; ++c) {
      if (m_Widths.pixels[Index(c)] > 0) OneCamera_integer_Mmx_Sse2(in, c, p0);
      p0 += std::max(m_Widths.pixels[Index(c)], 0);
    }
  }
  m_pOutLine = nullptr;
  return false;
}

// Fills the current slot for the boundary between cameras c - 1 and c, with o as the sample index
// where camera c starts. The overlap must fit into both cameras, which the caller ensures through
// m_bWidthsFit.
void CCalcGrayMatch::MeasureBoundary(int c, const std::uint16_t* line, std::size_t o, int slot) {
  const int K = ScanPar::ColorsPerPixel(m_ImParsInput);
  const int w = m_Widths.Boundary(c);
  const int nil = m_CurrentNrInterestingLines;
  tChannels& rl = RingLeft(c, slot);
  tChannels& rr = RingRight(c - 1, slot);
  const std::uint16_t* leftCam = line + o - static_cast<std::size_t>(w) * K;  // end of camera c - 1
  const std::uint16_t* rightCam = line + o;                                  // start of camera c
  auto channel = [K](int j) { return K == 3 ? j : 3; };
  const int used = K == 3 ? 3 : 1;
  for (int i = 0; i < w; ++i) {
    for (int j = 0; j < used; ++j) {
      rl[channel(j)] += rightCam[i * K + j];
      rr[channel(j)] += leftCam[i * K + j];
    }
  }
  // The sums lack the current slot at this point, so the result is slightly below the true
  // average. Both sides shrink by the same factor, and the gain depends only on their ratio.
  auto average = [&](int ch) {
    rl[ch] = m_pRingSumLeft[Index(c)][ch] / nil;
    rr[ch] = m_pRingSumRight[Index(c - 1)][ch] / nil;
  };
  if (w > 0) {
    double mean[4] = {};
    for (int j = 0; j < used; ++j) mean[channel(j)] = (rr[channel(j)] - rl[channel(j)]) / w;
    double deviation = 0.0;
    for (int i = 0; i < w; ++i) {
      for (int j = 0; j < used; ++j) {
        const double a = leftCam[i * K + j], b = rightCam[i * K + j];
        // Subtracting the mean difference keeps a plain brightness step between the cameras from
        // counting as structure.
        deviation += std::fabs((a - b) - mean[channel(j)]);
      }
    }
    if (deviation > w * used * kMaxDeviation) {
      for (int j = 0; j < used; ++j) average(channel(j));
    }
  }
  const double full = m_pBoundaryFullScale[Index(c - 1)];
  // The filter value is a level on the 0 to 255 scale. For 8 overlap pixels and a value of 10 the
  // threshold is 40960, which is 16 samples averaging 2560.
  const double threshold = 2.0 * full * m_FilterPars.dFilterValue / 255.0;
  for (int j = 0; j < used; ++j) {
    const int ch = channel(j);
    const double sum = rr[ch] + rl[ch];
    if (sum > threshold) {
      // Scaling both sides to the same total gives bright and less bright lines equal weight in
      // the ring.
      rl[ch] *= full / sum;
      rr[ch] *= full / sum;
    } else {
      average(ch);
    }
  }
}

namespace {

// The Q14 gain of every group of 8 samples, stepped as a line-drawing error term: from
// the left gain toward the right one by 8 units whenever the error falls below 0. Calls
// `group(first sample, gain)` for each group and answers the samples done.
template <typename Group>
int ForEachGroup(int n, double leftGain, double rightGain, Group&& group) {
  // A gain of 1.0 becomes 16384, so the shift by 14 after the multiplication restores the sample.
  const long long gl = static_cast<long long>(leftGain * 16383.75 + 0.5);
  const long long gr = static_cast<long long>(rightGain * 16383.75 + 0.5);
  long long e = n / 2;
  const long long dy = gr > gl ? gr - gl : gl - gr;
  const long long d = gr > gl ? 8 : -8;
  long long g = gl;
  if (n <= 8) return 0;
  // Leaves 1 to 8 samples for the tail: n = 16 gives one group and a tail of 8, n = 17 two groups
  // and a tail of 1.
  const int groups = (n - 1) / 8;
  for (int i = 0; i < groups; ++i) {
    // For n = 1601 and gains 1.0 to 1.0625, dy is 1024 and the 200 groups take 128 steps of 8,
    // ending exactly at 17408. When dy exceeds n, one step per group is too slow and the groups
    // stop short of the right gain. Equal gains give dy = 0 and no step.
    e -= dy;
    if (e < 0) {
      g += d;
      e += n;
    }
    // The clamp keeps the gain within the signed 16 bits of the SSE2 multiplication, so the groups
    // reach just under 2.0.
    group(i * 8, static_cast<std::int32_t>(std::clamp<long long>(g, -32768, 32767)));
  }
  return groups * 8;
}

// The last samples, in doubles.
void RampTail(const std::uint16_t* in, std::uint16_t* out, int from, int n, double rightGain) {
  for (int i = from; i < n; ++i) {
    const double v = in[i] * rightGain;
    out[i] = v > kFullScale ? 65280 : v < 0.0 ? 0 : static_cast<std::uint16_t>(v);
  }
}

}  // namespace

void CCalcGrayMatch::ApplyGainRamp(const std::uint16_t* in, std::uint16_t* out, int n, double leftGain,
                                   double rightGain) {
  const int done = ForEachGroup(n, leftGain, rightGain, [&](int first, std::int32_t g16) {
    for (int i = first; i < first + 8; ++i) {
      // The product is taken as a signed 32-bit value and shifted as an unsigned one.
      const auto product = static_cast<std::int32_t>((in[i] >> 1) * g16);
      // The unsigned shift turns a negative product into a large number, which the limit then sets
      // to full scale.
      const std::uint32_t scaled = static_cast<std::uint32_t>(product) >> 14;
      out[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(scaled, 32640u) * 2u);
    }
  });
  RampTail(in, out, done, n, rightGain);
}

void CCalcGrayMatch::ApplyGainRampSse2(const std::uint16_t* in, std::uint16_t* out, int n, double leftGain,
                                       double rightGain) {
  const __m128i limit = _mm_set1_epi32(32640);
  const int done = ForEachGroup(n, leftGain, rightGain, [&](int first, std::int32_t g16) {
    // Halving first keeps samples at or below 32767, so the signed multiplication does not read
    // bright ones as negative. Unaligned loads are needed because a camera can start at any
    // sample.
    const __m128i x = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + first)), 1);
    const __m128i g = _mm_set1_epi16(static_cast<short>(g16));
    // 15-bit samples times a signed 16-bit gain: the 32-bit products from their halves.
    const __m128i low = _mm_mullo_epi16(x, g);
    const __m128i high = _mm_mulhi_epi16(x, g);
    __m128i a = _mm_srli_epi32(_mm_unpacklo_epi16(low, high), 14);
    __m128i b = _mm_srli_epi32(_mm_unpackhi_epi16(low, high), 14);
    // At most 2^18 after the shift, so a signed compare limits them.
    const __m128i overA = _mm_cmpgt_epi32(a, limit), overB = _mm_cmpgt_epi32(b, limit);
    a = _mm_or_si128(_mm_and_si128(overA, limit), _mm_andnot_si128(overA, a));
    b = _mm_or_si128(_mm_and_si128(overB, limit), _mm_andnot_si128(overB, b));
    // Values are at most 32640 here, so the signed pack loses nothing and doubling them still fits
    // 16 bits.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + first), _mm_slli_epi16(_mm_packs_epi32(a, b), 1));
  });
  RampTail(in, out, done, n, rightGain);
}

void CCalcGrayMatch::OneCamera_integer_Mmx_Sse2(const std::uint16_t* in, int cam, int firstPixel) {
  const int K = ScanPar::ColorsPerPixel(m_ImParsInput);
  // Channel 0 stands for all three colours, as their gains have been averaged. The ramp counts
  // samples, not pixels, so a colour pixel can straddle two groups.
  const int ch = K == 3 ? 0 : 3;
  const tGainPair& gains = m_pCamGain[Index(cam)];
  const std::size_t first = static_cast<std::size_t>(firstPixel) * K;
  ApplyGainRampSse2(in + first, m_pOutLine + first, m_Widths.pixels[Index(cam)] * K, gains[ch][0], gains[ch][1]);
}

void CCalcGrayMatch::LogAllValues(int slot) {
  if (!m_Dump.IsOpened()) return;
  const int k = m_LineCounter;
  const bool colour = ScanPar::ColorsPerPixel(m_ImParsInput) == 3;
  for (int c = 0; c < m_NrCameras; ++c) {
    if (m_Widths.pixels[Index(c)] <= 0) continue;
    for (int ch = colour ? 0 : 3; ch <= (colour ? 2 : 3); ++ch) {
      const auto& gains = m_pCamGain[Index(c)][ch];
      // C entries are gains and A entries the overlap values of this line's slot; camera, channel
      // and side are written counting from 1.
      const double values[4] = {gains[0], gains[1], RingLeft(c, slot)[ch], RingRight(c, slot)[ch]};
      for (int v = 0; v < 4; ++v) {
        m_Dump << "; " << (v < 2 ? "C(" : "A(") << k << "," << c + 1 << "," << ch + 1 << "," << (v % 2) + 1
               << ")=" << values[v];
      }
    }
  }
  m_Dump << ";" << "\n";
}

void CCalcGrayMatch::LogCurrentValues() {
  if (g_iLogLevel < 3) return;
  // One channel is enough here, because the colour channels share their averaged gain.
  const int ch = ScanPar::ColorsPerPixel(m_ImParsInput) == 3 ? 0 : 3;
  CLog::GetLog() << "Current values Live Gray Matching:" << "\n";
  for (int c = 0; c < m_NrCameras; ++c) {
    if (m_Widths.pixels[Index(c)] <= 0) continue;
    CLog::GetLog() << "     C(" << m_LineCounter << "," << c + 1 << "," << ch + 1 << ",1)="
                   << m_pCamGain[Index(c)][ch][0] << "; C(" << m_LineCounter << "," << c + 1 << "," << ch + 1
                   << ",2)=" << m_pCamGain[Index(c)][ch][1] << "\n";
  }
}
