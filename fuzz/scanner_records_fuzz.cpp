// The scanner's status and statistics records over arbitrary device answers: the input is
// one status answer (cut or zero-padded to the 256-byte status image); its first 60 bytes
// are also read as a status record and its first 121 bytes as a statistics record. Every
// record must turn back into the same wire bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "command/scanner_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t image[nsTAVI::kStatusImageSize] = {};
  std::memcpy(image, data, size < sizeof image ? size : sizeof image);

  std::uint8_t wire[sizeof(nsTAVI::SCANNER_STATISTICS)];
  nsTAVI::StatusToWire(nsTAVI::StatusFromWire(image), wire);
  if (std::memcmp(wire, image, sizeof(nsTAVI::SCANNER_STATUS)) != 0) std::abort();
  nsTAVI::StatisticsToWire(nsTAVI::StatisticsFromWire(image), wire);
  if (std::memcmp(wire, image, sizeof(nsTAVI::SCANNER_STATISTICS)) != 0) std::abort();

  if (nsTAVI::PaperSensorsFromStatus(image).size() != 4) std::abort();
  return 0;
}
