// Arbitrary scan lines and camera layouts through the CIS start/stop record, as a scanner
// and its picture might hand them over: any camera count (also none or more than eight),
// cameras of any width that need not add up to the line, lines of any length (also longer
// or shorter than the first), any resolution and width, gray or colour, raw-signal mode,
// and lines to collect from one up. Nothing may be read or written outside the record's
// lines or the caller's buffers, and no arithmetic may overflow.
//
// Input: camera count (byte, used as is), 8 camera widths (2 bytes each, big-endian,
// modulo 4,096), resolution (2 bytes), width in hundredths of an inch (2 bytes), switches
// (byte: bit 0 gray, bit 1 raw signal), lines to collect (byte, 1 … 8), then lines of the
// length in their first two bytes (modulo 9,000) taken from the rest, repeated as needed.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "calibration/sensor/cis_start_stop.h"
#include "calibration/toolkit/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 1 + 16 + 2 + 2 + 1 + 1;
  if (size < kHeader + 2) return 0;
  CPicture picture;
  const int cameras = data[0];
  for (int c = 0; c < 8; ++c) picture.m_BiC[c] = (data[1 + 2 * c] << 8 | data[2 + 2 * c]) % 4096;
  const int dpi = data[17] << 8 | data[18];
  const double width = (data[19] << 8 | data[20]) / 100.0;
  const std::uint8_t switches = data[21];
  const int lines = data[22] % 8 + 1;
  picture.m_iResolution = dpi;
  picture.m_iWidth = picture.PixSumCameras(7);

  CCISStartStop record;
  record.SetCameraCount(cameras);
  record.SetResolution(dpi);
  record.SetWidth(width);
  record.SetPicture(&picture);
  record.SetGray((switches & 1) != 0);
  record.SetRawSignal((switches & 2) != 0);
  record.SetCountBufferMax(lines);

  const std::uint8_t* payload = data + kHeader;
  const std::size_t payloadSize = size - kHeader;
  std::size_t at = 0;
  std::vector<std::uint8_t> line;
  for (int n = 0; n < lines; ++n) {
    const int length = (payload[at % payloadSize] << 8 | payload[(at + 1) % payloadSize]) % 9000;
    at += 2;
    line.resize(static_cast<std::size_t>(length) + 1);
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = payload[(at + static_cast<std::size_t>(i)) % payloadSize];
    at += static_cast<std::size_t>(length);
    const std::uint8_t* l = line.data();
    if ((switches & 1) != 0) {
      record.SetBuffer(nullptr, nullptr, nullptr, l, length);
    } else {
      record.SetBuffer(l, l, l, nullptr, length);
    }
  }
  int length = 0;
  record.GetLength(length);
  if (length > CCISStartStop::kMaxLength) std::abort();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length > 0 ? length : 0) + 16, 0xA5);
  record.GetBuffer(out.data(), nullptr, nullptr, out.data(), static_cast<int>(out.size()));
  for (std::size_t i = static_cast<std::size_t>(length > 0 ? length : 0); i < out.size(); ++i) {
    if (out[i] != 0xA5) std::abort();  // written past the record's length
  }
  for (int c = -1; c <= 8; ++c) {
    for (int k = -1; k <= 4; ++k) {
      record.CalculateWhitePatchIntensity(k, c);
      record.CalculateBlackPatchIntensity(k, c);
      record.CalculateWhite_2_PatchIntensity(k, c);
    }
  }
  return 0;
}
