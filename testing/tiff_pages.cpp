/*
 * Makes reproducible pages, writes them as one document through the TIFF writer, and decodes a
 * file with libtiff into the same TiffPage form, so that tests can compare the two. Making and
 * reading both clear the pad bits of bilevel lines, so whole lines compare byte by byte. During a
 * read, libtiff's messages reach the caller's string through a global pointer, so two reads must
 * not run at the same time.
 */
#include "testing/tiff_pages.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <random>

namespace qx::testing {
namespace {

// Where Collect appends, since libtiff's handler signature has no argument to carry a target. It
// is null outside ReadTiffWithLibtiff, and messages are then dropped.
std::string* g_warnings = nullptr;

void Collect(const char* module, const char* format, va_list arguments) {
  if (g_warnings == nullptr) return;
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  *g_warnings += std::string(module != nullptr ? module : "") + ": " + text + "\n";
}

}  // namespace

TiffPage MakeTiffPage(QX::ColorDepthType depth, int width, int length, std::uint32_t seed) {
  TiffPage page;
  page.header.colorDepth = depth;
  page.header.width = width;
  page.header.length = length;
  page.header.dpiX = page.header.dpiY = 300;
  if (depth == QX::eColorDepthIndexed) {
    page.header.paletteCount = 16;
    for (int i = 0; i < 16; ++i) {
      page.header.palette[i] = {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 8),
                                static_cast<std::uint8_t>(i * 5), 0xFF};
    }
  }
  const std::size_t bytes = static_cast<std::size_t>(QX::LineBytes(depth, width));
  std::mt19937 random(seed);
  for (int y = 0; y < length; ++y) {
    // Lines with y % 5 == 0 keep this plain fill; the other kinds draw over it.
    std::vector<std::uint8_t> line(bytes, depth == QX::eColorDepthIndexed ? 3 : 0xFF);
    const int kind = y % 5;
    if (kind == 1 || kind == 3) {
      // A bar, some text-like strokes and noise.
      for (std::size_t i = 0; i < bytes; ++i) {
        // random() is drawn for the 1 in 17 test only outside the bars (bytes 0 to 6, 35 to 41 and
        // so on). Changing this condition shifts the sequence and so alters the later random lines
        // for the same seed.
        if ((i / 7) % 5 == 0 || (random() % 17) == 0) line[i] = static_cast<std::uint8_t>(random());
      }
    } else if (kind == 2) {
      for (std::size_t i = bytes / 3; i < bytes / 2; ++i) line[i] = static_cast<std::uint8_t>(random() % 4);
    } else if (kind == 4) {
      for (auto& b : line) b = static_cast<std::uint8_t>(random());
    }
    if (depth == QX::eColorDepthIndexed) {
      // The palette has 16 entries, so the indices are cut to 0 to 15.
      for (auto& b : line) b &= 15;
    }
    // Clears the unused low bits of the last byte: a width of 10 leaves two pixels there, and the
    // mask is 0xC0.
    if (depth == QX::eColorDepthBW && (width % 8) != 0) line.back() &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
    page.lines.push_back(std::move(line));
  }
  return page;
}

QX::ImageTransferResult WriteTiff(const std::string& path, const QX::TIFWriterOptions& options,
                                  const std::vector<TiffPage>& pages, QX::CTIFWriter* external) {
  QX::CTIFWriter own;
  QX::CTIFWriter& writer = external != nullptr ? *external : own;
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", path.c_str());
  writer.options = options;
  QX::ImageTransferResult r = writer.OpenDocument();
  if (r.Failed()) return r;
  for (const TiffPage& page : pages) {
    r = writer.OpenPage(page.header);
    if (r.Failed()) {
      writer.CancelPage();
      writer.CancelDocument();
      return r;
    }
    for (const auto& line : page.lines) {
      unsigned char* buffer = writer.GetLine();
      // The line's own size decides how much is copied, so a page built by hand must keep its
      // lines at the length its header implies.
      std::memcpy(buffer, line.data(), line.size());
      r = writer.SubmitLine();
      if (r.Failed()) {
        writer.CancelPage();
        writer.CancelDocument();
        return r;
      }
    }
    r = writer.ClosePage();
    if (r.Failed()) {
      // ClosePage has already been called here, so only the document is cancelled, unlike the
      // failures above.
      writer.CancelDocument();
      return r;
    }
  }
  return writer.CloseDocument();
}

std::vector<TiffPage> ReadTiffWithLibtiff(const std::string& path, std::string* warnings) {
  std::string ignored;
  // The local string stands in when the caller wants no messages, because the scanline check below
  // writes through g_warnings without a null test.
  g_warnings = warnings != nullptr ? warnings : &ignored;
  const TIFFErrorHandler oldWarning = TIFFSetWarningHandler(Collect);
  const TIFFErrorHandler oldError = TIFFSetErrorHandler(Collect);
  std::vector<TiffPage> pages;
  if (TIFF* tif = TIFFOpen(path.c_str(), "r")) {
    do {
      TiffPage page;
      std::uint32_t width = 0, length = 0;
      std::uint16_t bits = 1, samples = 1, photometric = 1;
      TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
      TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
      TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
      QX::ColorDepthType depth = QX::eColorDepthBW;
      // Three samples mean RGB; a single 8-bit sample is indexed when photometric is 3 (palette)
      // and gray otherwise. Depths other than 8 and 16 bits stay bilevel.
      if (bits == 8) depth = samples == 3 ? QX::eColorDepthRGB24 : (photometric == 3 ? QX::eColorDepthIndexed : QX::eColorDepthGray8);
      if (bits == 16) depth = samples == 3 ? QX::eColorDepthRGB48 : QX::eColorDepthGray16;
      page.header.colorDepth = depth;
      page.header.width = static_cast<int>(width);
      page.header.length = static_cast<int>(length);
      float x = 0;
      if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x)) page.header.dpiX = page.header.dpiY = static_cast<int>(x + 0.5f);
      std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
      if (photometric == 3 && TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        page.header.paletteCount = 256;
        for (int i = 0; i < 256; ++i) {
          // TIFF colour maps hold 16-bit values, and dividing by 257 maps 65535 to 255 exactly.
          // Blue goes first in the palette entry.
          page.header.palette[i] = {static_cast<std::uint8_t>(blue[i] / 257), static_cast<std::uint8_t>(green[i] / 257),
                                    static_cast<std::uint8_t>(red[i] / 257), 0xFF};
        }
      }
      const tmsize_t size = TIFFScanlineSize(tif);
      for (std::uint32_t y = 0; y < length; ++y) {
        std::vector<std::uint8_t> line(static_cast<std::size_t>(size));
        // A line that fails is noted but still added below, so the page keeps as many lines as its
        // header says.
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
          *g_warnings += "scanline " + std::to_string(y) + " failed\n";
        }
        if (depth == QX::eColorDepthBW && photometric == 0) {
          for (auto& b : line) b = static_cast<std::uint8_t>(~b);
        }
        // Has to follow the inversion, which turns zero pad bits into ones.
        if (depth == QX::eColorDepthBW && (width % 8) != 0) line.back() &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
        page.lines.push_back(std::move(line));
      }
      pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
  }
  // The handlers are process-wide, so the previous ones go back before g_warnings is cleared and
  // the local string goes away.
  TIFFSetWarningHandler(oldWarning);
  TIFFSetErrorHandler(oldError);
  g_warnings = nullptr;
  return pages;
}

}  // namespace qx::testing
