#pragma once

// Seven single-step converters between neighbouring pixel formats, chained by the
// colour depth converter: 16 to 8 bit and back, black/white to gray, colour to gray,
// colour to indexed colour, gray to colour and indexed colour to colour. Each is an
// own-buffer stage: GetLine hands out the stage's input line, SubmitLine writes the
// converted line into the next receiver's buffer and submits it.

#include <cstdint>
#include <memory>

#include "filters/color_lut.h"
#include "filters/filter_stage.h"

namespace QX {

// What the converters share: the input line, the page's refusal and the hand-over.
class CPixelFormatConverter : public CFilter {
 public:
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_pLine.get(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

 protected:
  // The row that refuses a page this converter cannot take.
  explicit CPixelFormatConverter(int invalidRow) : m_iInvalidRow(invalidRow) {}

  // Checks the incoming header and fills the outgoing one; 0 or a filter-table row.
  virtual int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) = 0;
  // Converts the whole input line into `out`.
  virtual void Convert(const std::uint8_t* in, std::uint8_t* out) = 0;
  void Cleanup() { m_pLine.reset(); }

  ImageTransferHeader m_header;       // the incoming page
  std::int32_t m_iInputLineBytes = 0;

 private:
  int m_iInvalidRow;
  StageBuffer m_pLine;
};

// Gray 16 to gray 8, colour 48 to colour 24: (v + 128) >> 8, at most 255.
class CFilter16To8Bit : public CPixelFormatConverter {
 public:
  CFilter16To8Bit();

 protected:
  int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) override;
  void Convert(const std::uint8_t* in, std::uint8_t* out) override;
};

// Gray 8 to gray 16, colour 24 to colour 48: v << 8.
class CFilter8To16Bit : public CPixelFormatConverter {
 public:
  CFilter8To16Bit();

 protected:
  int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) override;
  void Convert(const std::uint8_t* in, std::uint8_t* out) override;
};

// Black/white to gray 8: a set bit 255, a clear bit 0.
class CFilterBwToGray : public CPixelFormatConverter {
 public:
  CFilterBwToGray();

 protected:
  int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) override;
  void Convert(const std::uint8_t* in, std::uint8_t* out) override;
};

// Colour 24 to gray 8 (luma, simple or SSE) and colour 48 to gray 16 (simple).
class CFilterColorToGray : public CPixelFormatConverter {
 public:
  CFilterColorToGray();

  std::int32_t algorithm = eAlgorithmAutomatic;
  CAlgorithmSelector selector;
  AlgorithmType Chosen() const { return m_chosen; }

 protected:
  int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) override;
  void Convert(const std::uint8_t* in, std::uint8_t* out) override;

 private:
  AlgorithmType m_chosen = eAlgorithmSimple;
};

// Colour 24 to indexed colour through the 64 x 64 x 64 colour look-up table.
class CFilterColorToIndexedColor : public CPixelFormatConverter {
 public:
  CFilterColorToIndexedColor();

  // Set by the owner: the table is built from `matchPalette`, the outgoing header
  // announces `palette`; both hold `paletteCount` (1..256) entries.
  ImageTransferPaletteEntry matchPalette[256];
  ImageTransferPaletteEntry palette[256];
  std::int32_t paletteCount = 0;

  // Builds the table for `matchPalette` unless it was built for the same colours last.
  void CreateLut();
  // Tables built since construction (the kept table is reused otherwise).
  int LutBuilds() const { return m_iLutBuilds; }

 protected:
  int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) override;
  void Convert(const std::uint8_t* in, std::uint8_t* out) override;

 private:
  std::unique_ptr<std::uint8_t[]> m_lut;
  // The colours the table holds (red, green, blue of each entry) and their count;
  // count 0 while there is no table.
  std::uint8_t m_lutColors[256][3] = {};
  std::int32_t m_iLutCount = 0;
  int m_iLutBuilds = 0;
};

// Gray 8 to colour 24, gray 16 to colour 48: the sample in all three channels.
class CFilterGrayToColor : public CPixelFormatConverter {
 public:
  CFilterGrayToColor();

 protected:
  int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) override;
  void Convert(const std::uint8_t* in, std::uint8_t* out) override;
};

// Indexed colour to colour 24 through the page's palette.
class CFilterIndexedColorToColor : public CPixelFormatConverter {
 public:
  CFilterIndexedColorToColor();

 protected:
  int Prepare(const ImageTransferHeader& in, ImageTransferHeader& out) override;
  void Convert(const std::uint8_t* in, std::uint8_t* out) override;
};

}  // namespace QX
