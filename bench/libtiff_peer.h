#pragma once

// The peer of the TIFF benchmarks: libtiff writing the document page through its own API
// (TIFFWriteScanline), with strips of about 8 KB (at least 16 rows) and the resolution,
// as our writers make them. Link libtiff to the benchmark that includes this.

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/document_page.h"

namespace qx::bench {

inline int DocumentRowsPerStrip(std::size_t lineBytes) {
  const int rows = static_cast<int>(8192 / lineBytes);
  return rows < 16 ? 16 : rows;
}

// Writes the page with the TIFF Compression value `compression` (the predictor with LZW
// in RGB; CCITT pages WhiteIsZero, as ours).
inline void WriteDocumentWithLibtiff(const DocumentRaster& r, int compression, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  const int depth = r.header.colorDepth;
  const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                   compression == COMPRESSION_CCITTFAX4;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.header.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.header.length);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, depth == QX::eColorDepthBW ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, depth == QX::eColorDepthRGB24 ? 3 : 1);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               depth == QX::eColorDepthRGB24 ? PHOTOMETRIC_RGB : (fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_LZW && depth == QX::eColorDepthRGB24) {
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, DocumentRowsPerStrip(r.lineBytes));
  // The resolution, as our writers always write it.
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(r.header.dpiX));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(r.header.dpiY));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  std::vector<std::uint8_t> line(r.lineBytes);
  for (int y = 0; y < r.header.length; ++y) {
    std::memcpy(line.data(), r.Line(y), r.lineBytes);
    // libtiff's fax coder takes 0 for white; the chain's set bit is white.
    if (fax) {
      for (auto& b : line) b = static_cast<std::uint8_t>(~b);
    }
    TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0);
  }
  TIFFClose(tif);
}

// Whether libtiff reads the page back from `path` as the chain handed it over: the
// size and every row (a fax page's rows inverted back, as written).
inline bool LibtiffReadsDocument(const DocumentRaster& r, const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  std::uint32_t width = 0, length = 0;
  std::uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  bool same = static_cast<int>(width) == r.header.width && static_cast<int>(length) == r.header.length &&
              static_cast<std::size_t>(TIFFScanlineSize(tif)) == r.lineBytes;
  std::vector<std::uint8_t> line(same ? r.lineBytes : 0);
  for (int y = 0; same && y < r.header.length; ++y) {
    same = TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0) == 1;
    if (photometric == PHOTOMETRIC_MINISWHITE && r.header.colorDepth == QX::eColorDepthBW) {
      for (auto& b : line) b = static_cast<std::uint8_t>(~b);
    }
    same = same && std::memcmp(line.data(), r.Line(y), r.lineBytes) == 0;
  }
  TIFFClose(tif);
  return same;
}

}  // namespace qx::bench
