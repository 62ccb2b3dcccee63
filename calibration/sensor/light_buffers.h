#pragma once

// The three light buffers the light-current and light-level calibrations write, and the
// panchromatic values both derive from the light buffer. Camera c, channel k (red, green,
// blue); big-endian 16-bit words: light (id 24) 64 bytes, word at 8c + 2k, the fourth word
// of each group kept as read; live (ids 27 and 28) and panchromatic (id 25) 48 bytes, word
// at 6c + 2k.

namespace LightBuffers {

constexpr int kCameras = 8;
constexpr int kChannels = 3;
constexpr int kLightSize = 64;
constexpr int kLiveSize = 48;

inline void PutWord(unsigned char* at, int value) {
  at[0] = static_cast<unsigned char>(value >> 8 & 0xFF);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}
inline int Word(const unsigned char* at) { return at[0] << 8 | at[1]; }

// The weights of each engine's mix (numerator / denominator per channel), its cap on a
// weighted value and its final factor.
struct PanchromaticMix {
  int numerator[kChannels];
  int denominator[kChannels];
  double cap;
  double factor;
};

// Per camera below `cameras`: v(k) = word(c, k) x weight(k); all three scaled by cap / v
// for the largest v above the cap; then x factor, rounded half away from zero, into
// values[c][k] and the 48-byte buffer. The other cameras stay 0 in both.
void Panchromatic(const unsigned char* light, int cameras, const PanchromaticMix& mix, int (*values)[kChannels],
                  unsigned char* buffer);

}  // namespace LightBuffers
