#include "pipeline/odd_even.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <immintrin.h>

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
  MakeMoves(list, n);
}

void CCalcOddEven::MakeMoves(const int* list, int n) {
  struct tRun {
    int src;
    int dst;
    int len;
    int step;
  };
  std::vector<tRun> runs;
  for (int k = 0; k < n;) {
    const int step = k + 1 < n ? list[k + 1] - list[k] : 1;
    int len = 1;
    if (step == 1 || step == 2) {
      while (k + len < n && list[k + len] - list[k + len - 1] == step) ++len;
    }
    runs.push_back({k, list[k], len, len > 1 ? step : 1});
    k += len;
  }
  // Two runs are woven only when no place is named twice: then no move writes where
  // another does, and their order does not matter.
  const std::size_t places = static_cast<std::size_t>(n > 0 ? *std::max_element(list, list + n) + 1 : 0);
  bool distinct = true;
  std::vector<bool> named(places, false);
  for (int k = 0; k < n && distinct; ++k) {
    distinct = !named[static_cast<std::size_t>(list[k])];
    named[static_cast<std::size_t>(list[k])] = true;
  }
  // The run rising by two that starts at each place, to find a run's partner at once.
  std::vector<int> startsAt(distinct ? places : 0, -1);
  if (distinct) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].step == 2) startsAt[static_cast<std::size_t>(runs[r].dst)] = static_cast<int>(r);
    }
  }
  std::vector<bool> used(runs.size(), false);
  // `a` and the unused run rising by two whose places lie between a's, the one at the lower
  // places first (the other has as many pixels or one fewer), that run then marked used;
  // {nullptr, nullptr} if none.
  const auto pairOf = [&](const tRun& a) -> std::pair<const tRun*, const tRun*> {
    for (const int place : {a.dst + 1, a.dst - 1}) {
      if (place < 0 || static_cast<std::size_t>(place) >= startsAt.size()) continue;
      const int q = startsAt[static_cast<std::size_t>(place)];
      if (q < 0 || used[static_cast<std::size_t>(q)]) continue;
      const tRun& b = runs[static_cast<std::size_t>(q)];
      const tRun& even = a.dst < b.dst ? a : b;
      const tRun& odd = a.dst < b.dst ? b : a;
      if (odd.len == even.len || odd.len + 1 == even.len) {
        used[static_cast<std::size_t>(q)] = true;
        return {&even, &odd};
      }
    }
    return {nullptr, nullptr};
  };
  m_Moves.clear();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (used[r]) continue;
    used[r] = true;
    const tRun& a = runs[r];
    if (a.step == 1) {
      m_Moves.push_back({eMove::Copy, a.src, 0, a.dst, a.len, 0});
      continue;
    }
    const auto [even, odd] = pairOf(a);
    if (even == nullptr) {
      m_Moves.push_back({eMove::Stride2, a.src, 0, a.dst, a.len, 0});
    } else {
      m_Moves.push_back({eMove::Weave, even->src, odd->src, even->dst, even->len, odd->len});
    }
  }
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

// Carries out the moves for pixels of `bytes` bytes. Moving pixel by pixel through the
// list took an eighth of the host's processor time in a whole calibration: a camera in
// image order is one copy, an odd/even camera one pass of the weave.
template <std::size_t bytes, typename Move>
void MovePixels(const unsigned char* line, unsigned char* out, const std::vector<Move>& moves) {
  using Kind = decltype(Move::kind);
  for (const Move& move : moves) {
    const unsigned char* from = line + bytes * static_cast<std::size_t>(move.src);
    unsigned char* to = out + bytes * static_cast<std::size_t>(move.dst);
    const auto len = static_cast<std::size_t>(move.len);
    switch (move.kind) {
      case Kind::Copy:
        std::memcpy(to, from, bytes * len);
        break;
      case Kind::Stride2:
        for (std::size_t i = 0; i < len; ++i) std::memcpy(to + 2 * bytes * i, from + bytes * i, bytes);
        break;
      case Kind::Weave: {
        const auto pairs = static_cast<std::size_t>(move.len2);
        qx::pipeline::WeavePixels(from, line + bytes * static_cast<std::size_t>(move.src2), to, pairs, bytes);
        if (len > pairs) std::memcpy(to + 2 * bytes * pairs, from + bytes * pairs, bytes);
        break;
      }
    }
  }
}

}  // namespace

template <typename Sample>
void CCalcOddEven::Reorder(const unsigned char* line) {
  if (m_pBufOut == nullptr) return;
  unsigned char* out = m_pBufOut->pData;
  if (ScanPar::ColorsPerPixel(m_ImParsInput) == 1) {
    MovePixels<sizeof(Sample)>(line, out, m_Moves);
  } else {
    MovePixels<3 * sizeof(Sample)>(line, out, m_Moves);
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

namespace qx::pipeline {

void WeavePixelsNormal(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n,
                       std::size_t bytes) {
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out + 2 * bytes * i, a + bytes * i, bytes);
    std::memcpy(out + 2 * bytes * i + bytes, b + bytes * i, bytes);
  }
}

namespace {

// The shuffles that weave 12 bytes of a and 12 of b into 24 bytes of pixels of `bytes`
// bytes: mask[0] and mask[1] pick the first 16 from a and b, mask[2] and mask[3] the last
// 8 (a lane of -1 picks nothing).
std::array<std::array<signed char, 16>, 4> WeaveMasks(std::size_t bytes) {
  std::array<std::array<signed char, 16>, 4> mask{};
  for (auto& m : mask) m.fill(-1);
  for (std::size_t p = 0; p < 24; ++p) {
    const std::size_t slot = p / bytes;
    const auto from = static_cast<signed char>(slot / 2 * bytes + p % bytes);
    mask[(p < 16 ? 0 : 2) + slot % 2][p % 16] = from;
  }
  return mask;
}

__attribute__((target("ssse3"))) std::size_t WeaveTwelves(const unsigned char* a, const unsigned char* b,
                                                           unsigned char* out, std::size_t n, std::size_t bytes) {
  static const std::array<std::array<signed char, 16>, 4> masks3 = WeaveMasks(3);
  static const std::array<std::array<signed char, 16>, 4> masks6 = WeaveMasks(6);
  const auto& masks = bytes == 3 ? masks3 : masks6;
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[0].data()));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[1].data()));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[2].data()));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[3].data()));
  const std::size_t per = 12 / bytes;  // pixels of each run in 12 bytes
  std::size_t i = 0;
  // A load takes 16 bytes, 4 beyond the 12 used: the last pixels go the plain way.
  for (; (i + per) * bytes + 4 <= n * bytes; i += per) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + bytes * i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + bytes * i));
    unsigned char* o = out + 2 * bytes * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(_mm_shuffle_epi8(x, a0), _mm_shuffle_epi8(y, b0)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm_or_si128(_mm_shuffle_epi8(x, a1), _mm_shuffle_epi8(y, b1)));
  }
  return i;
}

std::size_t WeaveSixteens(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n,
                          std::size_t bytes) {
  const std::size_t per = 16 / bytes;
  std::size_t i = 0;
  for (; i + per <= n; i += per) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + bytes * i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + bytes * i));
    unsigned char* o = out + 2 * bytes * i;
    const __m128i lo = bytes == 1 ? _mm_unpacklo_epi8(x, y) : _mm_unpacklo_epi16(x, y);
    const __m128i hi = bytes == 1 ? _mm_unpackhi_epi8(x, y) : _mm_unpackhi_epi16(x, y);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), hi);
  }
  return i;
}

}  // namespace

void WeavePixelsSsse3(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n,
                      std::size_t bytes) {
  std::size_t done = 0;
  if (bytes == 1 || bytes == 2) {
    done = WeaveSixteens(a, b, out, n, bytes);
  } else if (bytes == 3 || bytes == 6) {
    done = WeaveTwelves(a, b, out, n, bytes);
  }
  WeavePixelsNormal(a + bytes * done, b + bytes * done, out + 2 * bytes * done, n - done, bytes);
}

void WeavePixels(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n, std::size_t bytes) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3") != 0;
  if (ssse3) {
    WeavePixelsSsse3(a, b, out, n, bytes);
  } else {
    WeavePixelsNormal(a, b, out, n, bytes);
  }
}

}  // namespace qx::pipeline
