// SET WINDOW blocks of any length and content through the host-side processing's SET
// WINDOW (the 256-byte work block, the engine's check and rewrite, the firmware), on a
// simulated scanner whose engine takes any largest block length. The block is handed
// over in an allocation of exactly its length, so a read past it is a finding; a block
// or a largest length above 256 bytes must be refused with -115.
//
// Input: the engine's smallest and largest block lengths (two little-endian shorts),
// then the block (the rest of the input).

#include <cstdint>
#include <vector>

#include "access/scanner_table.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/simulated_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int h = qx::fuzz::SimulatedScanner(12);
  if (h < 0 || size > 0xFFFF + 4) return 0;
  qx::fuzz::Records in(data, size);
  const int smallest = in.Short();
  const int largest = in.Short();
  const std::size_t head = size < 4 ? size : 4;
  std::vector<std::uint8_t> block(data + head, data + size);
  const std::vector<std::uint8_t> original = block;
  CKestrelLock lock;
  CCorvane& engine = *g_ScannerInfo[h].pCorvane;
  qx::fuzz::TryEngine([&] { engine.SetSetWindowSizes(smallest, largest); });
  int shortest = 0;
  int longest = 0;
  const int sizes = engine.GetSetWindowSizes(&shortest, &longest);
  const int result = qx::emulation::Processing().Corvane_scanSetWindow(
      h, block.empty() ? nullptr : block.data(), static_cast<std::uint16_t>(block.size()));
  // The caller's block is only read.
  if (block != original) __builtin_trap();
  const bool tooLong = block.size() > qx::emulation::kSetWindowBlockBytes ||
                       longest > static_cast<int>(qx::emulation::kSetWindowBlockBytes);
  if (sizes == 0 && tooLong && result != -115) __builtin_trap();
  return 0;
}
