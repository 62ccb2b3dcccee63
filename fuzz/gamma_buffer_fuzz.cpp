// Arbitrary gamma buffers as an application sends them, through the table builder of the
// gamma stage: the slope limit comes from the input, the rest is the buffer, copied to a
// block of exactly its size so the sanitizer sees any byte read past it. A buffer is
// either refused or gives tables whose neutral mark matches their entries; with a slope
// limit, consecutive entries never move by more than the limit allows.
//
// Input (little-endian): slope limit (int16), then the buffer.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_records.h"
#include "matching/calc_gamma.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 2;
  qx::fuzz::Records in(data, size);
  const int slopeLimit = in.SignedShort();
  std::vector<unsigned char> buffer(size > kHeader ? data + kHeader : data + size, data + size);
  CCalcGamma::tTables tables{};
  if (!CCalcGamma::BuildTables(buffer.empty() ? nullptr : buffer.data(), static_cast<int>(buffer.size()), slopeLimit,
                               tables)) {
    return 0;
  }
  if (tables.neutral != CCalcGamma::IsNeutral(tables)) std::abort();
  if (slopeLimit > 0) {
    // Each step moves the running value by at most step thousandths, so the rounded
    // entries differ by at most step / 1000 + 1.
    const int limit = ((slopeLimit + 8) >> 4) / 1000 + 1;
    for (const auto& channel : tables.lut) {
      for (int i = 1; i < CCalcGamma::kEntries; ++i) {
        if (std::abs(channel[i] - channel[i - 1]) > limit) std::abort();
      }
    }
  }
  return 0;
}
