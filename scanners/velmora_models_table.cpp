#include <iterator>

#include "scanners/velmora_protocol.h"

namespace QX {

namespace {

// The model code is the word at byte 4 of the inquiry block. Five series of three; the
// last letter is m (gray only), c or e (colour); the number is the width in inches.
constexpr VelmoraModel kModels[] = {
    {55, "Trevane RT 36m", 36, true, 1},  {56, "Trevane RT 36c", 36, false, 1},
    {57, "Trevane RT 36e", 36, false, 1}, {58, "Trevane RT 44m", 44, true, 1},
    {59, "Trevane RT 44c", 44, false, 1}, {60, "Trevane RT 44e", 44, false, 1},
    {61, "Trevane RV 42m", 42, true, 2},  {62, "Trevane RV 42c", 42, false, 2},
    {63, "Trevane RV 42e", 42, false, 2}, {64, "Trevane RV 36m", 36, true, 2},
    {65, "Trevane RV 36c", 36, false, 2}, {66, "Trevane RV 36e", 36, false, 2},
    {67, "Trevane RV 25m", 25, true, 2},  {68, "Trevane RV 25c", 25, false, 2},
    {69, "Trevane RV 25e", 25, false, 2},
};

constexpr bool CodesFollowOneAnother() {
  for (std::size_t i = 1; i < std::size(kModels); ++i)
    if (kModels[i].code != kModels[i - 1].code + 1) return false;
  return true;
}
static_assert(CodesFollowOneAnother(), "model codes run without gaps");

}  // namespace

const VelmoraModel* FindVelmoraModel(std::uint32_t code) {
  if (code < kModels[0].code || code > kModels[std::size(kModels) - 1].code) return nullptr;
  return &kModels[code - kModels[0].code];
}

}  // namespace QX
