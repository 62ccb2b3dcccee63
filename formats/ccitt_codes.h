#pragma once

// The code words of CCITT (ITU-T T.4) coding shared by the encoder and the decoder:
// terminating codes for runs 0-63, make-up codes for 64-2560 in steps of 64 (entries
// 27-39 are the extended make-up codes white and black share), the two-dimensional mode
// codes and the line framing codes. Codes are right-aligned.

#include <cstdint>

namespace QX::ccitt {

struct tCodeWord {
  std::uint16_t code;
  std::uint16_t length;  // bits
};

extern const tCodeWord kTermWhite[64];
extern const tCodeWord kTermBlack[64];
extern const tCodeWord kMakeupWhite[40];
extern const tCodeWord kMakeupBlack[40];

// Two-dimensional modes, numbered as the decoder reports them.
enum Mode : int {
  eModePass = 0,
  eModeHorizontal = 1,
  eModeVL3 = 2,
  eModeVL2 = 3,
  eModeVL1 = 4,
  eModeV0 = 5,
  eModeVR1 = 6,
  eModeVR2 = 7,
  eModeVR3 = 8,
  eModeExtension = 9,
};
// Mode codes indexed by Mode (the extension's 7-bit prefix last).
extern const tCodeWord kModeCodes[10];

inline constexpr tCodeWord kEol1D = {0x003, 13};  // EOL, tag bit 1: a one-dimensional line
inline constexpr tCodeWord kEol2D = {0x002, 13};  // EOL, tag bit 0: a two-dimensional line
inline constexpr std::uint32_t kEofb = 0x001001;  // two EOLs, 24 bits
inline constexpr int kEofbBits = 24;

// Runs longer than this are cut in one-dimensional lines.
inline constexpr int kLongestMakeup1D = 1728;

}  // namespace QX::ccitt
