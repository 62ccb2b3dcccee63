/*
 * Hands out the byte blocks and lines stages work in, picks the routine a page runs with, and
 * finds where two lines differ. A stage line is carved out of a larger block that stays its owner,
 * so the pointer is good only while that block lives. The selector's two methods part ways on
 * unknown values: 9 is not supported when asked about, yet as an option it runs the simple
 * routine.
 */
#include "filters/filter_stage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/system_details.h"

namespace QX {

StageBuffer AllocateStageBuffer(std::int64_t bytes, std::uint8_t fill) {
  StageBuffer block(AllocateLineBuffer(bytes));
  if (bytes > 0) std::memset(block.get(), fill, static_cast<std::size_t>(bytes));
  return block;
}

StageBuffer AllocateStageBuffer(std::int64_t bytes) { return StageBuffer(AllocateLineBuffer(bytes)); }

StageLine AllocateStageLine(std::int64_t bytes, std::uint8_t fill) {
  constexpr std::uintptr_t kCacheLine = 64;
  const std::int64_t lineBytes = std::max<std::int64_t>(bytes, 1);
  StageLine stageLine;
  stageLine.block = AllocateStageBuffer(lineBytes + static_cast<std::int64_t>(kCacheLine) - 1);
  const auto start = reinterpret_cast<std::uintptr_t>(stageLine.block.get());
  // The outer remainder leaves an aligned start alone: 0 past a boundary gives 64 % 64 = 0, while
  // 16 past gives 48. The shift is at most 63, which the extra bytes of the block cover.
  stageLine.line = stageLine.block.get() + ((kCacheLine - start % kCacheLine) % kCacheLine);
  std::memset(stageLine.line, fill, static_cast<std::size_t>(lineBytes));
  return stageLine;
}

CpuFeatures CpuFeatures::Detected() {
  return {CCpuidParser::SupportsSSE2(), CCpuidParser::SupportsSSE3(), CCpuidParser::SupportsSSE3S(),
          CCpuidParser::SupportsSSE41()};
}

bool CAlgorithmSelector::SupportsAlgorithm(std::int32_t type) const {
  switch (type) {
    case eAlgorithmAutomatic:
    case eAlgorithmSimple: return true;
    case eAlgorithmSSE:
    case eAlgorithmCompare: return m_cpu.HasSseRoutines();
    default: return false;
  }
}

bool CAlgorithmSelector::DetermineAlgorithm(std::int32_t option, AlgorithmType& chosen) const {
  switch (option) {
    case eAlgorithmAutomatic:
      chosen = m_cpu.HasSseRoutines() ? eAlgorithmSSE : eAlgorithmSimple;
      return true;
    case eAlgorithmSSE:
    case eAlgorithmCompare:
      if (!m_cpu.HasSseRoutines()) return false;
      chosen = static_cast<AlgorithmType>(option);
      return true;
    case eAlgorithmAVX: return false;
    default:
      chosen = eAlgorithmSimple;
      return true;
  }
}

std::ptrdiff_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t count, int tolerance) {
  for (std::size_t i = 0; i < count; ++i) {
    // A difference equal to the tolerance still agrees: 4 against 6 passes at tolerance 2.
    if (std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])) > tolerance) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

}  // namespace QX
