#pragma once

// The raw byte stream a fake data retriever hands to the processing chain, and one raw
// buffer's header values. A byte's value depends on its place in the stream with period
// 251, so no line length lines up with it and a byte taken from the wrong place shows.

#include <cstdint>

namespace qx::testing {

inline std::uint8_t RawStreamByte(std::int64_t position) { return static_cast<std::uint8_t>(position % 251); }

struct tRawBuffer {
  int bytes = 0;
  bool last = false;
  int returnVal = 0;
  int errVal = 0;
  int rewind = 0;      // NrLineDelayLinesReset
  int exposures = -1;  // UsedExposuresPerLine
};

}  // namespace qx::testing
