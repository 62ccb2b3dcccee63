#pragma once

// The horizontal centre of the bright, downward-narrowing triangle mark that lies in a
// camera's black calibration area, measured in a small stack of window lines. The caller
// fills every field, then calls FindCenter; the record owns nothing. FindCenter paints
// marks into the window (the run centre and ends of each line, the final centre) so that
// a debug image of the window shows what was found.

#include <cstdint>

class CTriangleLocator {
 public:
  // True: `centre` holds the mark's centre in pixels from the window's left edge. False:
  // `centre` is unchanged (the caller keeps its previous offset). Never throws.
  bool FindCenter(double& centre);

  unsigned char* m_Buffer = nullptr;  // window lines, one after another; not owned
  int32_t m_BufferBytes = 0;          // valid bytes: lines stored × m_BytesPrLine
  int32_t m_BytesPrLine = 0;
  // Brightness, in 8-bit levels, a pixel must reach to count as part of the mark. With
  // 2-byte samples (256 per level) the comparison is against m_Threshold × 256, so the
  // same threshold means the same brightness at either depth.
  uint8_t m_Threshold = 0;
  int32_t m_ColorsPrPixel = 1;  // 1 gray, 3 colour
  int32_t m_BytesPrColor = 1;   // 1, or 2 (little-endian)
  int32_t m_PixelsPrLine = 0;
};
