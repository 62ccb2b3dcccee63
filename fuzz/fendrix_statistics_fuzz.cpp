// Arbitrary statistics blocks through the service dump's statistics text, as a scanner
// might answer the statistics read: any length byte (also one pointing past what was
// received), any size (also empty or longer than a block), any bytes in the time stamp.
// Nothing may be read outside the block, and the text holds the three header lines and
// the time-stamp line, every line ending in a newline.
//
// Input: the scanner name, serial number, firmware version and build as four
// NUL-terminated pieces, then the block.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "calibration/stitching/fendrix.h"
#include "fuzz_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  const std::string name = qx::fuzz::Piece(at, end);
  const std::string serial = qx::fuzz::Piece(at, end);
  const std::string version = qx::fuzz::Piece(at, end);
  const std::string build = qx::fuzz::Piece(at, end);
  const std::string text =
      FendrixStatisticsText(name, serial, version, build, at, static_cast<std::size_t>(end - at));
  if (text.empty() || text.back() != '\n') std::abort();
  if (text.find(" : Time stamp of last calibration\n") == std::string::npos) std::abort();
  return 0;
}
