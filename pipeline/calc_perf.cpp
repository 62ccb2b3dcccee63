/*
 * Puts an adjustable amount of arithmetic on each line to load the chain. Run copies the line to
 * the output buffer, then PerfLoad overwrites part of that copy with doubled words, always
 * computed from the untouched input. The normal variants and DoCalc take the scalar block, the
 * SSE2 variants the vector one, and both share PerfLoad's walk over the line. The load is held in
 * m_NrPixels from construction on.
 */
#include "pipeline/calc_perf.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace qx::pipeline {

namespace {

constexpr int kBlockBytes = 16;
// The first load value that changes anything: loads up to 8 only copy.
constexpr int kCopyOnlyLoad = 8;

// Doubles the `count` bytes at `in` + offset as little-endian 32-bit words that start at
// offset (the last word may be cut short; its bytes are the low bytes of the doubled
// word).
inline void DoubleWords(const unsigned char* in, unsigned char* out, int count) {
  for (int j = 0; j < count; ++j) {
    // The carry is the top bit of the byte below, dropped at each word's first byte. Input bytes
    // 0x80, 0x01 at the start of a word become 0x00, 0x03.
    const unsigned carry = (j % 4) != 0 ? in[j - 1] >> 7 : 0u;
    out[j] = static_cast<unsigned char>((in[j] << 1) | carry);
  }
}

template <typename Block>
void PerfLoad(const unsigned char* in, unsigned char* out, int bytes, int load, Block block) {
  if (load <= kCopyOnlyLoad || bytes <= 0) return;
  const int rounds = load - kCopyOnlyLoad;
  int offset = 0;
  // Successive blocks overlap by 15 bytes and the later one wins, so the order of the rounds
  // decides the output. With load 10 on a long line, round 0 writes bytes 0 to 15 and round 1
  // rewrites 1 to 16 with words that start one byte later; only byte 0 keeps its first result.
  for (int i = 0; i < rounds; ++i) {
    if (offset + kBlockBytes <= bytes) {
      block(in + offset, out + offset);
    } else {
      DoubleWords(in + offset, out + offset, bytes - offset);
    }
    // For a 17-byte line, offsets 0 and 1 take whole blocks, 2 to 16 shortened ones, and then the
    // walk starts again at 0.
    if (++offset == bytes) offset = 0;
  }
}

}  // namespace

void PerfLoadScalar(const unsigned char* in, unsigned char* out, int bytes, int load) {
  PerfLoad(in, out, bytes, load, [](const unsigned char* from, unsigned char* to) {
    std::uint32_t words[4];
    // Offsets advance by single bytes, so the words are usually unaligned and have to go through
    // memcpy.
    std::memcpy(words, from, sizeof words);
    for (std::uint32_t& w : words) w = static_cast<std::uint32_t>(w << 1);
    std::memcpy(to, words, sizeof words);
  });
}

void PerfLoadSse2(const unsigned char* in, unsigned char* out, int bytes, int load) {
  PerfLoad(in, out, bytes, load, [](const unsigned char* from, unsigned char* to) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // Adding a lane to itself equals the scalar shift by one; the carry out of bit 31 is lost in
    // both.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_add_epi32(v, v));
  });
}

}  // namespace qx::pipeline

CCalcPerf::CCalcPerf(int load) : m_NrPixels(load) { m_Type = ePERF; }

void CCalcPerf::IndividualInit(bool reinit) {
  IndividualReinit();
  // A reinit keeps the camera count and the vector sized for it.
  if (!reinit) {
    m_NrCamPerf = m_pScannerData->GetNrCam();
    m_pNrActiveImagePixelsPerCam.assign(static_cast<std::size_t>(m_NrCamPerf > 0 ? m_NrCamPerf : 0), 0);
  }
}

void CCalcPerf::IndividualReinit() { SelectVariant(kStandardVariants); }

int CCalcPerf::IndividualSetupForScan(CLineMask*) {
  for (int c = 0; c < m_NrCamPerf; ++c) {
    m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)] = m_ImParsInput.GetPixelsPerCamera(c);
    ENGINE_LOG(2) << "  m_pNrActiveImagePixelsPerCam[" << c << "] = " << m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)]
                  << "\n";
  }
  ENGINE_LOG(2) << "  m_NrPixels: " << m_NrPixels << "\n";
  m_LineCounter = 0;
  return 0;
}

int CCalcPerf::IndividualQuickSetupForScan() {
  m_LineCounter = 0;
  return 0;
}

bool CCalcPerf::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  RunVariant(line, repeat);
  return false;
}

bool CCalcPerf::ProcessNormal_8(const unsigned char* line, bool) {
  Run(line, false);
  return false;
}
bool CCalcPerf::ProcessNormal_16(const unsigned char* line, bool) {
  Run(line, false);
  return false;
}
bool CCalcPerf::ProcessSSE2_8(const unsigned char* line, bool) {
  Run(line, true);
  return false;
}
bool CCalcPerf::ProcessSSE2_16(const unsigned char* line, bool) {
  Run(line, true);
  return false;
}

void CCalcPerf::DoCalc(const unsigned char* line) { Run(line, false); }

void CCalcPerf::Run(const unsigned char* line, bool vector) {
  ++m_LineCounter;
  if (m_pBufOut == nullptr || line == nullptr) return;
  const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
  if (bytes <= 0) return;
  if (bytes > m_pBufOut->lBufferSize) RAISE_ENGINE_ERROR("Line longer than the output buffer");
  unsigned char* out = m_pBufOut->pData;
  // The copy has to come first: made after the load, it would wipe out the doubled words.
  std::memcpy(out, line, static_cast<std::size_t>(bytes));
  if (vector) {
    qx::pipeline::PerfLoadSse2(line, out, bytes, m_NrPixels);
  } else {
    qx::pipeline::PerfLoadScalar(line, out, bytes, m_NrPixels);
  }
}
