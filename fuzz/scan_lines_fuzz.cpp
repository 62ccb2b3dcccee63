// The main-brand driver's line cutting over arbitrary READ answers: the input gives the
// line size the scanner reports (2 bytes), the largest answer asked for (1 byte), then
// one byte per READ with the count the scanner claims, which may exceed what was asked.
// Whatever the counts, every line handed out must be the next bytes of the stream and
// nothing may be lost but what exceeds an answer.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scanners/scan_line_cutter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t bytesPerLine = ((static_cast<std::size_t>(data[0]) << 8 | data[1]) % 2048) + 1;
  const std::size_t maxAnswer = data[2] * 4u;
  QX::CScanLineCutter cutter;
  cutter.Reset(maxAnswer, bytesPerLine);
  std::vector<std::uint8_t> answer(1024);
  std::uint64_t produced = 0;  // bytes taken into the stream
  std::uint64_t delivered = 0;
  for (std::size_t i = 3; i < size; ++i) {
    const std::size_t claimed = data[i] * 4u;
    const std::size_t taken = claimed < maxAnswer ? claimed : maxAnswer;
    for (std::size_t k = 0; k < claimed; ++k) answer[k] = static_cast<std::uint8_t>((produced + k) * 31 + 7);
    produced += taken;
    const std::size_t lines = cutter.Append(answer.data(), claimed);
    if (lines != cutter.Lines()) std::abort();
    for (std::size_t l = 0; l < lines; ++l) {
      const std::uint8_t* line = cutter.Line(l);
      for (std::size_t b = 0; b < bytesPerLine; ++b) {
        if (line[b] != static_cast<std::uint8_t>((delivered + b) * 31 + 7)) std::abort();
      }
      delivered += bytesPerLine;
    }
    if (delivered + cutter.PartLineBytes() != produced) std::abort();
    if (cutter.PartLineBytes() >= bytesPerLine) std::abort();
  }
  return 0;
}
