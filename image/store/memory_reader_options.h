#pragma once

// The records of the memory reader: its options, its type, and the request it hands
// the stored page for one output line. Kept apart from the reader so the page image
// can name the request without seeing the reader.

#include <cstdint>

namespace QX {

// The reader's options. The caller writes them between pages; OpenPage fills in the
// page's own width and length where they are 0, normalises the angle and grows a crop
// that is a point or a line, and those values stay for the next page.
struct MemoryReaderOptions {
  double m_dOffsetX = 0.0;   // left edge of the crop in the canvas, page pixels
  double m_dOffsetY = 0.0;   // top edge of the crop in the canvas, page lines
  double m_dWidth = 0.0;     // crop width; 0 means the stored page's width
  double m_dLength = 0.0;    // crop length; 0 means the stored page's length
  double m_dScale = 1.0;     // output pixels per page pixel, both directions; above 0
  double m_dAngle = 0.0;     // radians; positive turns the page clockwise on display
  bool m_bMirror = false;    // mirror left to right before the page is turned
  std::int32_t m_iSpineRadius = 0;  // half width of the band cut from each line; 0: none
};

// Given to the reader's constructor and kept; no behaviour depends on it.
enum MemoryReaderType : std::int32_t {
  eMemoryReaderTypeNone = 0,
  eMemoryReaderTypeSdk = 1,  // the SDK session's reader
};

// Which read path a request takes.
enum MemoryReaderLineType : std::int32_t {
  eLineSimple = 0,    // whole start, one page pixel per output pixel, left to right: a copy
  eLineNormal = 1,    // horizontal or vertical, reversed or scaled: nearest pixel
  eLineSlanted = 2,   // the page turned by a residual angle: bilinear
};

// The request for one output line: pixelCount output pixels, pixel i at
// (startX + i * stepX, startY + i * stepY) of the page, where the steps are
// (end - start) / pixelCount.
struct MemoryReaderFillLineOptions {
  std::int32_t lineType = eLineNormal;
  std::int32_t pixelCount = 0;
  double startX = 0.0;
  double startY = 0.0;
  double endX = 0.0;     // one step past the last output pixel
  double endY = 0.0;
  double pixelSize = 1.0;  // page pixels per output pixel: 1 / scale
};

// One line of a band the reader has the page fill at once: where its pixels go and the
// request that names them.
struct FillBandLine {
  unsigned char* out = nullptr;
  MemoryReaderFillLineOptions request;
};

}  // namespace QX
