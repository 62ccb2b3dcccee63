#pragma once

// The JPEG 2000 adapter under the JPEG 2000 file reader: opens a JP2 file, checks that
// it holds 1 or 3 unsigned 8-bit components of one size, reports size, layout and
// capture resolution, extracts an embedded colour profile and delivers the image line
// by line, decoding one row of tiles at a time. The decoding is OpenJPEG's; its
// messages go to the hook given at Open, and its failures come back as result codes
// of the file table (2000 to 2014). Every reader object has its own decoder and
// handlers, so readers on different threads do not meet.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct Jpeg2000KitOptions {
  std::string filePath;
  std::string iccPath;  // where an embedded profile is written; empty: not extracted
};

struct Jpeg2000KitInfo {
  std::int32_t dpi = 0;     // capture (else display) resolution; 0 when the file gives none
  std::int32_t format = 0;  // 0 RGB (3 components), 1 gray (1 component)
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class CJpeg2000KitImplementation;

class CJpeg2000KitReader {
 public:
  // Numbers of the file table this adapter raises.
  enum : int {
    eUnsupportedColorDepth = 2000,
    eCannotOpenSource = 2001,
    eNoLayer = 2002,
    eCannotOpenIcc = 2003,
    eCannotWriteIcc = 2004,
    eDecoderError = 2014,
  };

  // The most memory, in bytes, a file may make the adapter hold while it decodes: a
  // tile as OpenJPEG holds it (32-bit samples; a tile of a tiled image a second time in
  // the image record it is copied into) plus the row of tiles as bytes. A file whose
  // header asks for more (a few hundred bytes can announce a 16384 x 16384 tile) is
  // refused at Open. 256 MiB still reads an A3 page at 300 dpi in colour as one tile.
  static constexpr std::uint64_t kDefaultMaxDecodeBytes = 256ull << 20;

  CJpeg2000KitReader();
  ~CJpeg2000KitReader();
  CJpeg2000KitReader(const CJpeg2000KitReader&) = delete;
  CJpeg2000KitReader& operator=(const CJpeg2000KitReader&) = delete;

  // Closes an earlier file, then opens this one: 0 or a composite file code.
  std::int32_t Open(const Jpeg2000KitOptions& options, std::function<void(const std::string&)> onMessage);
  Jpeg2000KitInfo GetInfo() const;
  // The next row: 3 bytes a pixel (R, G, B) or 1; after the last row 0 and nothing
  // written.
  std::int32_t ReadLine(unsigned char* line);
  std::int32_t Close();

  // Lowers (or raises) the decode limit, for fuzzing.
  void SetMaxDecodeBytes(std::uint64_t bytes) { m_maxDecodeBytes = bytes; }

 private:
  std::unique_ptr<CJpeg2000KitImplementation> m_impl;
  std::uint64_t m_maxDecodeBytes = kDefaultMaxDecodeBytes;
};
