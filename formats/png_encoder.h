#pragma once

// The PNG encoder under the PNG file writer: chunk writer, per-line filter choice,
// deflate through zlib into IDAT chunks of 8,192 bytes, and a final fix of the height
// for pages that end early. CPNGWriterEx is the thin layer the file writer drives: it
// holds the options, checks the arguments and maps the encoder's codes.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/whole_file.h"

struct tagRGBTRIPLE {
  std::uint8_t rgbtBlue;
  std::uint8_t rgbtGreen;
  std::uint8_t rgbtRed;
};

class CPNGWriter {
 public:
  struct tPalEntry {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
  };

  // Result codes.
  enum : int {
    eOk = 0,
    eCannotOpen = 1,
    eWriteFailed = 2,
    eZlibFailed = 3,
    eCannotOpenIcc = 4,
  };

  // Size of the compressor's output buffer and so of every IDAT chunk but the last.
  static constexpr unsigned int kIdatSize = 8192;

  CPNGWriter();
  ~CPNGWriter();
  CPNGWriter(const CPNGWriter&) = delete;
  CPNGWriter& operator=(const CPNGWriter&) = delete;

  // The caller (CPNGWriterEx) has checked the geometry: width above 0, height 0 or
  // more, a bit depth and colour type PNG allows, and a line that fits 32-bit sizes.
  int Open(const char* path, int width, int height, unsigned char bitDepth, unsigned char colorType,
           unsigned char interlace, int dpi, int level, const char* iccPath, const tPalEntry* palette, int count);
  int PutScanline(const unsigned char* line);
  // Finishes the file and saves it whole in place of the path (forced to the disk first
  // with `forceToDisk`); after any failure of the page (kept from Open and PutScanline)
  // the file is dropped and the path keeps what it had. The first failure, or 0.
  int Close(bool forceToDisk = false);
  // Drops the file under way; the path keeps what it had.
  void Cancel();

  int PutChunk(std::uint32_t type, std::uint32_t length, const unsigned char* data);
  int WriteIHDR(std::uint32_t width, std::uint32_t height, unsigned char bitDepth, unsigned char colorType,
                unsigned char interlace);
  int WritepHYs(unsigned int xDpi, unsigned int yDpi);
  int WritePLTE(const tPalEntry* palette, int count);
  int WriteiCCP(const char* iccPath);
  int WriteIDAT(unsigned int length, const unsigned char* data);
  int WriteIEND();

  // Filter type chosen for the last line (0 None .. 4 Paeth); for tests.
  int LastFilter() const { return m_lastFilter; }

  // Pixels per metre of a resolution in dots per inch, rounded to nearest.
  static std::uint32_t PixelsPerMetre(unsigned int dpi) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(dpi) * 10000 + 127) / 254);
  }

 private:
  // Feeds `length` bytes to deflate with `flush`, writing every full output buffer as
  // one IDAT. Returns 0, 2 or 3.
  int Deflate(const unsigned char* data, unsigned int length, int flush);
  void FreeBuffers();

  CWholeFile m_file;
  struct Stream;
  std::unique_ptr<Stream> m_stream;
  std::unique_ptr<unsigned char[]> m_filter[5];
  std::unique_ptr<unsigned char[]> m_previous;
  std::unique_ptr<unsigned char[]> m_output;
  std::uint32_t m_bytesPerLine = 0;
  std::uint32_t m_bytesPerPixel = 0;
  bool m_filtering = false;
  bool m_streamReady = false;
  std::uint32_t m_width = 0;
  std::uint32_t m_declaredHeight = 0;
  std::uint32_t m_linesWritten = 0;
  unsigned char m_bitDepth = 0;
  unsigned char m_colorType = 0;
  unsigned char m_interlace = 0;
  int m_lastFilter = 0;
  int m_firstError = 0;  // the page's first failure (Open, PutScanline) kept for Close
};

class CPNGWriterEx {
 public:
  enum tColorDepth : int {
    eBW1 = 0,       // 1-bit gray
    eGray8 = 1,     // 8-bit gray
    eRGB24 = 2,     // 8-bit RGB
    ePalette8 = 3,  // 8-bit palette index
  };

  enum : int {
    eInvalidArguments = 200,
  };

  CPNGWriterEx() = default;
  virtual ~CPNGWriterEx() = default;

  int SetOptions(const char* path, int level, const char* iccPath);
  // Depths 0-2 without palette (count 0), depth 3 with one of 1..256 entries; a width
  // above 0, a height of 0 or more and a line of at most 2^31 - 2 bytes. Else 200 and
  // nothing is written.
  int Open(tColorDepth depth, int width, int height, int dpi, const tagRGBTRIPLE* palette, int count);
  int PutLine(const unsigned char* line) { return m_writer.PutScanline(line); }
  int Close(bool forceToDisk = false) { return m_writer.Close(forceToDisk); }
  void Cancel() { m_writer.Cancel(); }

  // 1 → 201, 2 → 202, 3 → 203, 4 → 204, anything else → 205.
  static int MapWriterError(int error);

  CPNGWriter& Writer() { return m_writer; }

 private:
  CPNGWriter m_writer;
  std::string m_path;
  std::string m_iccPath;
  int m_level = -1;
};
