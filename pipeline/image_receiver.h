#pragma once

// The row receivers of the pipeline's file writers: an image is opened with its size,
// filled one row at a time into the buffer GetLine hands out, each row handed over with
// SubmitLine, and ended with Close. Results are 0 or a composite code of the file table
// (facility 0x47); the writers never throw.

#include <cstdint>

#include "image/image_transfer.h"

// Pixel formats of a row. Gray 16-bit and colour 48-bit are what a TIFF writer opened with
// 16 bits per sample stores; callers open gray or colour and choose the sample width
// through the writer's options.
enum tColorDepth : int {
  eCDBlackWhite = 0,  // 1 bit a pixel, first pixel in the most significant bit
  eCDGray = 1,
  eCDColor = 2,  // red, green, blue
  eCDIndexed = 3,  // palette indexes
  eCDGray16 = 4,
  eCDColor48 = 5,
};

// A palette entry: blue, green, red, reserved.
struct RGBQUAD {
  std::uint8_t rgbBlue;
  std::uint8_t rgbGreen;
  std::uint8_t rgbRed;
  std::uint8_t rgbReserved;
};

class CImageReceiver {
 public:
  virtual ~CImageReceiver() = default;
  virtual int Open(tColorDepth cd, int width, int height, int dpi, RGBQUAD* pPalette, int paletteSize) = 0;
  // The row to fill; null while no image is open (also after a failed Open).
  virtual unsigned char* GetLine() = 0;
  virtual int SubmitLine() = 0;
  virtual int Close(int) = 0;
};

class CImageWriter : public CImageReceiver {
 public:
  virtual void SetFilePath(const char* pPath) = 0;
};

class CImageWriterMultiPage : public CImageWriter {
 public:
  // true chains the images of later Opens into one file until it is switched off again,
  // which ends the file; the result is 0 or the code of ending it.
  virtual int SetMultipageMode(bool bMultipage) = 0;
  // The keep flag of the page written last: set it to keep that page; the next Open, or
  // the end of multipage mode, otherwise takes the page back.
  virtual bool& AddPreviousPage() = 0;
};

// Numbers of the file table these writers return.
enum tWriterResultNumber : int {
  eBmpCantOpen = 1,
  eBmpCantRead = 2,
  eBmpInvalidFormat = 3,
  eBmpCantSeek = 6,
  eBmpCantWrite = 7,
  eTifInvalidArguments = 20,
  eTifOutOfMemory = 21,
  eTifCantOpen = 22,
  eTifCantWrite = 23,
  eTifCantSeek = 24,
  eHuffmanInvalidArguments = 40,
  eFileExceedsFormatLimit = 60,
  eUnableToWriteFile = 1010,
};

// The page header of the image library's writers for an image of these receivers: the
// `count` palette entries are read when there are at most 256 (from a non-null palette);
// paletteCount is `count` as given.
QX::ImageTransferHeader ImageHeader(QX::ColorDepthType depth, int width, int height, int dpi, const RGBQUAD* palette,
                                    int count);

// The composite code of one of these numbers.
int WriterResult(tWriterResultNumber number);

// Turns a code of the image library's file writers into the code these writers return
// for the same failure; `bmp` picks the BMP rows. Codes without a counterpart stay.
int WriterResultOf(int code, bool bmp);
