/*
 * Turns the light buffer's words into weighted, capped panchromatic values, written both as
 * integers and as big-endian words.
 */
#include "calibration/sensor/light_buffers.h"

#include <algorithm>
#include <cstring>

#include "calibration/toolkit/calibration_scanner.h"

namespace LightBuffers {

void Panchromatic(const unsigned char* light, int cameras, const PanchromaticMix& mix, int (*values)[kChannels],
                  unsigned char* buffer) {
  std::memset(values, 0, sizeof(int[kCameras][kChannels]));
  std::memset(buffer, 0, kLiveSize);
  for (int c = 0; c < std::clamp(cameras, 0, kCameras); ++c) {
    double v[kChannels];
    double scale = 1.0;
    for (int k = 0; k < kChannels; ++k) {
      v[k] = static_cast<double>(Word(light + 8 * c + 2 * k)) * mix.numerator[k] / mix.denominator[k];
      // The smallest ratio wins and applies to all three channels, which keeps their proportions:
      // with a cap of 1000, 2000, 500 and 800 become 1000, 250 and 400.
      if (v[k] > mix.cap) scale = std::min(scale, mix.cap / v[k]);
    }
    for (int k = 0; k < kChannels; ++k) {
      const int p = DoubleToInt(scale * v[k] * mix.factor);
      values[c][k] = p;
      PutWord(buffer + 6 * c + 2 * k, p);
    }
  }
}

}  // namespace LightBuffers
