/*
 * Turns page lines from one sample layout into another, one line at a time, carrying no pixels
 * over between lines. OpenPage has the derived Prepare check the header and rewrite a copy of it,
 * sizes the input line, and only then opens the next receiver. SubmitLine then lets Convert write
 * straight into the receiver's buffer. Convert depends on what OpenPage left behind: the incoming
 * header, the byte count and Prepare's choices, such as the gray routine or the colour table. A
 * page must therefore be open before a line is submitted, and ClosePage and CancelPage give the
 * line buffer up.
 */
#include "filters/pixel_format_converters.h"

#include <algorithm>
#include <cstring>

#include "filters/color_to_gray_kernels.h"

namespace QX {

namespace {

// Prepare returns these rows as plain ints with 0 meaning accepted, so no row may ever be 0.
enum ConverterRow : int {
  eIndexedToColorInvalidDepth = 1008,  // "IndexedColorToColor Filter: Invalid color depth"
  eGrayToColorInvalidDepth = 1009,     // "GrayToColor Filter: Invalid color depth"
  eColorToIndexedInvalidDepth = 1010,  // "ColorToIndexedColor Filter: Invalid color depth"
  eBwToGrayInvalidDepth = 1011,        // "BwToGray Filter: Invalid color depth"
  eColorToGrayInvalidDepth = 1050,     // "GrayToColor Filter: Out of memory": the row the
                                       // colour-to-gray converter has always answered
  eColorToIndexedInvalidPalette = 1066,  // "ColorToIndexedColor Filter: Invalid palette"
  e16To8InvalidDepth = 1102,           // "16 to 8 bit Filter: Invalid color depth"
  e8To16InvalidDepth = 1103,           // "8 to 16 bit Filter: Invalid color depth"
};

// Copying the bytes avoids an aligned 16-bit read through a byte pointer; samples are in the
// machine's own byte order.
std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

ImageTransferResult CPixelFormatConverter::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    ImageTransferHeader out = header;
    const int row = Prepare(header, out);
    if (row != 0) return FilterError(row);
    // Sized from the incoming depth: this buffer holds the line before conversion, while the
    // receiver supplies the one after it.
    m_iInputLineBytes = UsableLineBytes(header.colorDepth, header.width);
    // A width of 0 or below ends here, under the same row as a wrong depth.
    if (m_iInputLineBytes == 0) return FilterError(m_iInvalidRow);
    Cleanup();
    // Convert receives no header, so width, depth and palette of the incoming page are kept for
    // it.
    m_header = header;
    m_pLine = AllocateStageBuffer(m_iInputLineBytes, 0);
    return NextReceiver().OpenPage(out);
  });
}

ImageTransferResult CPixelFormatConverter::SubmitLine() {
  return GuardStage([&] {
    unsigned char* out = nullptr;
    const ImageTransferResult taken = TakeNextLine(NextReceiver(), out);
    // Without a line from the receiver there is nowhere to write, so Convert must not run.
    if (taken.Failed()) return taken;
    Convert(m_pLine.get(), out);
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CPixelFormatConverter::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CPixelFormatConverter::ClosePage() {
  // The line is released first, so it is gone even if the receiver's ClosePage fails.
  Cleanup();
  return GuardStage([&] { return NextReceiver().ClosePage(); });
}

ImageTransferResult CPixelFormatConverter::CancelPage() {
  Cleanup();
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

// 16 to 8 bit.

CFilter16To8Bit::CFilter16To8Bit() : CPixelFormatConverter(e16To8InvalidDepth) {}

int CFilter16To8Bit::Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) {
  if (in.colorDepth == eColorDepthGray16) {
    out.colorDepth = eColorDepthGray8;
  } else if (in.colorDepth == eColorDepthRGB48) {
    out.colorDepth = eColorDepthRGB24;
  } else {
    return e16To8InvalidDepth;
  }
  return 0;
}

void CFilter16To8Bit::Convert(const std::uint8_t* in, std::uint8_t* out) {
  // Counting samples instead of pixels lets one loop serve gray and colour.
  const int samples = m_iInputLineBytes / 2;
  for (int i = 0; i < samples; ++i) {
    // Adding 128 rounds to nearest: 127 gives 0, 128 gives 1. The sum is an int, so 65535 becomes
    // 65663 without wrapping; its shift gives 256, which the cap brings back to 255.
    out[i] = static_cast<std::uint8_t>(std::min(255, (Load16(in + 2 * i) + 128) >> 8));
  }
}

// 8 to 16 bit.

CFilter8To16Bit::CFilter8To16Bit() : CPixelFormatConverter(e8To16InvalidDepth) {}

int CFilter8To16Bit::Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) {
  if (in.colorDepth == eColorDepthGray8) {
    out.colorDepth = eColorDepthGray16;
  } else if (in.colorDepth == eColorDepthRGB24) {
    out.colorDepth = eColorDepthRGB48;
  } else {
    return e8To16InvalidDepth;
  }
  // The output line is twice the input line; it must fit the chain's sizes too.
  return UsableLineBytes(out.colorDepth, in.width) == 0 ? e8To16InvalidDepth : 0;
}

void CFilter8To16Bit::Convert(const std::uint8_t* in, std::uint8_t* out) {
  // 255 becomes 65280, not 65535. CFilter16To8Bit undoes this exactly, since (256 x v + 128) >> 8
  // is v again.
  for (int i = 0; i < m_iInputLineBytes; ++i) Store16(out + 2 * i, static_cast<std::uint16_t>(in[i] << 8));
}

// Black/white to gray.

CFilterBwToGray::CFilterBwToGray() : CPixelFormatConverter(eBwToGrayInvalidDepth) {}

int CFilterBwToGray::Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) {
  if (in.colorDepth != eColorDepthBW) return eBwToGrayInvalidDepth;
  out.colorDepth = eColorDepthGray8;
  return 0;
}

void CFilterBwToGray::Convert(const std::uint8_t* in, std::uint8_t* out) {
  // Counts pixels, not bytes, because the last byte may be only partly used.
  for (int i = 0; i < m_header.width; ++i) {
    // The leftmost pixel is the top bit: pixel 9 is read from byte 1, shifted right by 6.
    out[i] = ((in[i >> 3] >> (7 - (i & 7))) & 1) != 0 ? 255 : 0;
  }
}

// Colour to gray.

CFilterColorToGray::CFilterColorToGray() : CPixelFormatConverter(eColorToGrayInvalidDepth) {}

int CFilterColorToGray::Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) {
  if (in.colorDepth == eColorDepthRGB24) {
    out.colorDepth = eColorDepthGray8;
  } else if (in.colorDepth == eColorDepthRGB48) {
    out.colorDepth = eColorDepthGray16;
  } else {
    return eColorToGrayInvalidDepth;
  }
  // Asked for both depths, so a request that cannot run refuses a 48-bit page too, although
  // Convert uses the simple routine there.
  if (!selector.DetermineAlgorithm(algorithm, m_chosen)) return eColorToGrayInvalidDepth;
  return 0;
}

void CFilterColorToGray::Convert(const std::uint8_t* in, std::uint8_t* out) {
  const int n = m_header.width;
  if (m_header.colorDepth == eColorDepthRGB48) {
    ColorToGraySimple16(in, out, n);
    return;
  }
  switch (m_chosen) {
    case eAlgorithmSSE: ColorToGraySSE(in, out, n); break;
    case eAlgorithmCompare:
      // The routines give the same bytes (the tests hold them to it), so nothing
      // depends on a comparison: both run and the simple result is delivered.
      ColorToGraySSE(in, out, n);
      // Has to come second: it overwrites the SSE result in the same buffer.
      ColorToGraySimple(in, out, n);
      break;
    default: ColorToGraySimple(in, out, n); break;
  }
}

// Colour to indexed colour.

CFilterColorToIndexedColor::CFilterColorToIndexedColor()
    : CPixelFormatConverter(eColorToIndexedInvalidDepth), m_lut(std::make_unique<std::uint8_t[]>(kColorLutSize)) {}

int CFilterColorToIndexedColor::Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) {
  if (in.colorDepth != eColorDepthRGB24) return eColorToIndexedInvalidDepth;
  // The palettes hold 256 entries: a count beyond them names colours that do not exist.
  if (paletteCount <= 0 || paletteCount > 256) return eColorToIndexedInvalidPalette;
  out.colorDepth = eColorDepthIndexed;
  // Replaces only the first paletteCount entries; later ones keep what the incoming header held.
  std::copy(palette, palette + paletteCount, out.palette);
  out.paletteCount = paletteCount;
  // Comes after the count check, because CreateLut indexes arrays of 256 entries with that count.
  CreateLut();
  return 0;
}

void CFilterColorToIndexedColor::CreateLut() {
  // A different count skips the loop and forces a build; otherwise the first differing colour ends
  // the comparison. The reserved byte is not compared.
  bool same = m_iLutCount == paletteCount;
  for (int i = 0; same && i < paletteCount; ++i) {
    same = m_lutColors[i][0] == matchPalette[i].red && m_lutColors[i][1] == matchPalette[i].green &&
           m_lutColors[i][2] == matchPalette[i].blue;
  }
  if (same) return;
  // Should the build throw, a count of 0 matches no accepted palette, so the next page builds
  // again instead of using a half-filled table.
  m_iLutCount = 0;  // no table while it is being built
  BuildColorLut(matchPalette, paletteCount, m_lut.get());
  for (int i = 0; i < paletteCount; ++i) {
    m_lutColors[i][0] = matchPalette[i].red;
    m_lutColors[i][1] = matchPalette[i].green;
    m_lutColors[i][2] = matchPalette[i].blue;
  }
  m_iLutCount = paletteCount;
  ++m_iLutBuilds;
}

void CFilterColorToIndexedColor::Convert(const std::uint8_t* in, std::uint8_t* out) {
  const std::uint8_t* lut = m_lut.get();
  // The index comes from matchPalette but is announced with palette, so both must list
  // corresponding colours at the same positions.
  for (int i = 0; i < m_header.width; ++i) out[i] = ColorLutLookup(lut, in + 3 * i);
}

// Gray to colour.

CFilterGrayToColor::CFilterGrayToColor() : CPixelFormatConverter(eGrayToColorInvalidDepth) {}

int CFilterGrayToColor::Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) {
  if (in.colorDepth == eColorDepthGray8) {
    out.colorDepth = eColorDepthRGB24;
  } else if (in.colorDepth == eColorDepthGray16) {
    out.colorDepth = eColorDepthRGB48;
  } else {
    return eGrayToColorInvalidDepth;
  }
  // The output line has three samples for each one read, so a width that fits on the way in may
  // not fit on the way out.
  return UsableLineBytes(out.colorDepth, in.width) == 0 ? eGrayToColorInvalidDepth : 0;
}

void CFilterGrayToColor::Convert(const std::uint8_t* in, std::uint8_t* out) {
  const int n = m_header.width;
  if (m_header.colorDepth == eColorDepthGray8) {
    for (int i = 0; i < n; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
  } else {
    for (int i = 0; i < n; ++i) {
      // Copies the two bytes unchanged, so byte order plays no part; pixel 1 goes from bytes 2-3
      // to bytes 6-11.
      for (int c = 0; c < 3; ++c) std::memcpy(out + 6 * i + 2 * c, in + 2 * i, 2);
    }
  }
}

// Indexed colour to colour.

CFilterIndexedColorToColor::CFilterIndexedColorToColor() : CPixelFormatConverter(eIndexedToColorInvalidDepth) {}

int CFilterIndexedColorToColor::Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) {
  if (in.colorDepth != eColorDepthIndexed) return eIndexedToColorInvalidDepth;
  out.colorDepth = eColorDepthRGB24;
  // The outgoing pixels carry their own colours, so no palette is announced any more.
  out.paletteCount = 0;
  return UsableLineBytes(out.colorDepth, in.width) == 0 ? eIndexedToColorInvalidDepth : 0;
}

void CFilterIndexedColorToColor::Convert(const std::uint8_t* in, std::uint8_t* out) {
  for (int i = 0; i < m_header.width; ++i, out += 3) {
    const ImageTransferPaletteEntry& e = m_header.palette[in[i]];
    out[0] = e.red;
    out[1] = e.green;
    out[2] = e.blue;
  }
}

}  // namespace QX
