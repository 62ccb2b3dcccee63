#pragma once

// The PNG decoder under the PNG file reader. CPNGReaderBase reads the chunks (CRC
// checked, in the order a small state machine allows), inflates the image data line
// by line through zlib and reverses the filters, pass by pass for interlaced images.
// CPNGReaderEx turns any PNG into lines of one of six output formats.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/port_file.h"

class CPNGReaderBase {
 public:
  enum : int {
    eOk = 0,
    eCannotOpen = 1,
    eFormatError = 2,
    eReadFailed = 3,
    eZlibFailed = 4,
    eUnknownCritical = 5,
    eIccCannotCreate = 6,
    eIccCannotWrite = 7,
  };

  // Adam7 passes: first column, first row, column step, row step.
  struct tPass {
    std::uint32_t xStart, yStart, xStep, yStep;
  };
  static constexpr tPass kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

  CPNGReaderBase();
  virtual ~CPNGReaderBase();
  CPNGReaderBase(const CPNGReaderBase&) = delete;
  CPNGReaderBase& operator=(const CPNGReaderBase&) = delete;

  int Open(const char* path, const char* iccPath);
  // The next stored line (of the current pass when interlaced), unfiltered, into
  // `line`, which holds at least BytesPerLine() bytes.
  int GetScanline(unsigned char* line);
  int Close();

  // Image header.
  std::uint32_t m_width = 0;
  std::uint32_t m_height = 0;
  std::uint8_t m_bitDepth = 0;
  std::uint8_t m_colorType = 0;
  std::uint8_t m_compression = 0;
  std::uint8_t m_filterMethod = 0;
  std::uint8_t m_interlace = 0;

  // Chunk results.
  struct {
    std::uint16_t year = 0;
    std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  } m_time;
  std::uint16_t m_background[3] = {};
  std::uint32_t m_pixelsPerUnitX = 0;
  std::uint32_t m_pixelsPerUnitY = 0;
  std::uint8_t m_unit = 0;
  std::uint8_t m_significantBits[4] = {};
  char m_iccName[80] = {};
  int m_paletteCount = 0;
  struct tPalEntry {
    std::uint8_t red, green, blue;
  };
  std::unique_ptr<tPalEntry[]> m_palette;
  std::uint32_t m_gamma = 100000;

  // Geometry.
  std::uint32_t m_bitsPerPixel = 0;
  std::uint32_t m_bytesPerFullLine = 0;
  std::uint32_t m_bytesPerPixel = 0;
  std::uint32_t m_bytesPerPassLine = 0;
  std::uint32_t m_passWidth = 0;
  int m_pass = 0;
  std::uint32_t m_passRow = 0;

  // Lines of an Adam7 pass and their width; 0 when the pass holds no pixels.
  std::uint32_t PassWidth(int pass) const;
  std::uint32_t PassHeight(int pass) const;
  std::uint32_t BytesPerLine(std::uint32_t width) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(m_bitsPerPixel) * width + 7) / 8);
  }

  // Largest line a file may declare: the image chain's 32-bit line sizes.
  static constexpr std::uint64_t kMaxLineBytes = 0x7FFFFFF0u;
  // The most bytes deflate can make of one byte of input (rounded up).
  static constexpr std::uint64_t kMaxInflateRatio = 1040;

 protected:
  int GetChunk(std::uint32_t* type);
  int ReadHeader();
  int InflateLine();
  int ReadTime();
  int ReadPixelDim();
  int ReadGamma();
  int ReadSignificantBits();
  int ReadEmbeddedIcc();
  int ReadText();
  int ReadPalette();
  int ReadBackground();
  // Moves to the next pass that holds pixels, from `pass` on.
  void StartPass(int pass);

  CPortFile m_file;
  std::int64_t m_fileRemaining = 0;  // bytes of the file not yet read
  std::unique_ptr<unsigned char[]> m_chunk;
  std::uint32_t m_chunkCapacity = 0;
  std::uint32_t m_chunkLength = 0;
  std::unique_ptr<unsigned char[]> m_inflated;  // filter byte + one line
  std::unique_ptr<unsigned char[]> m_previous;
  std::string m_iccPath;
  struct Stream;
  std::unique_ptr<Stream> m_stream;
  bool m_streamReady = false;
  bool m_streamEnded = false;
};

class CPNGReaderEx {
 public:
  enum tColorDepth : std::uint32_t {
    eBW1 = 0,
    eGray8 = 1,
    eRGB24 = 2,
    ePalette8 = 3,
    eGrayAlpha16 = 4,
    eRGBA32 = 5,
  };

  struct TypeImageSize {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t dpi;
    std::uint32_t paletteCount;
    std::uint32_t format;
  };

  enum : int {
    eCannotOpen = 100,
    eFormat = 101,
    eRead = 102,
    eZlib = 103,
    eIccCreate = 104,
    eIccWrite = 105,
    eOther = 106,
    eTempCreate = 107,
    eTempRead = 108,
    eTempSeek = 109,
    ePaletteDepth = 110,
    eTempWrite = 111,
    eInterlaceDepth = 112,
  };

  CPNGReaderEx() = default;
  virtual ~CPNGReaderEx();

  int OpenImage(const char* path, const char* iccPath);
  int GetImageSize(TypeImageSize* size) const;
  int GetPaletteEntry(int index, unsigned char* red, unsigned char* green, unsigned char* blue) const;
  int GetLine(unsigned char* line);
  int CloseImage();
  void StripAlphaChannel(bool strip) { m_stripAlpha = strip; }

  static int MapReaderError(int error);
  // Bits per pixel of an output format.
  static std::uint32_t FormatBits(std::uint32_t format);
  // Converts one native line (the decoder's layout) into the output format.
  int ConvertLine(const unsigned char* source, unsigned char* target) const;

  const CPNGReaderBase& Base() const { return m_base; }

 private:
  // Decodes every pass of an interlaced image into the temporary file, pass after
  // pass; each output line is then gathered from the pass lines that cross it.
  int DeInterlaceImage();
  int ReadInterlacedLine(unsigned char* line);

  std::FILE* m_tempFile = nullptr;
  bool m_deInterlacePending = false;
  bool m_conversionNeeded = false;
  std::unique_ptr<unsigned char[]> m_conversion;  // one native full line
  std::unique_ptr<unsigned char[]> m_passLine;    // one pass line while gathering
  std::uint32_t m_format = 0;
  bool m_stripAlpha = true;
  std::uint32_t m_nextRow = 0;
  std::int64_t m_passOffset[7] = {};  // where each pass's lines start in the temporary file
  CPNGReaderBase m_base;
};
