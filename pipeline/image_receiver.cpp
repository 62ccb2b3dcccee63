/*
 * Prepares what passes between an image's sender and the file writers. ImageHeader packs format,
 * size and palette into one transfer header, and WriterResultOf translates a writer's error code
 * through a table for TIFF or BMP into the result numbers that WriterResult turns into codes.
 */
#include "pipeline/image_receiver.h"

#include "formats/file_result_codes.h"

QX::ImageTransferHeader ImageHeader(QX::ColorDepthType depth, int width, int height, int dpi, const RGBQUAD* palette,
                                    int count) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  header.length = height;
  header.dpiX = header.dpiY = dpi;
  // The count is kept even when no entry is copied, so a writer still sees a number above 256 and
  // can refuse it.
  header.paletteCount = count;
  // More than 256 entries are not read: the writers refuse them.
  for (int i = 0; palette != nullptr && count <= 256 && i < count; ++i) {
    header.palette[i] = {palette[i].rgbBlue, palette[i].rgbGreen, palette[i].rgbRed, palette[i].rgbReserved};
  }
  return header;
}

int WriterResult(tWriterResultNumber number) { return QX::FileErrorCode(number); }

int WriterResultOf(int code, bool bmp) {
  if (code == 0) return 0;
  // The TIFF writer gives its size notice as the plain number.
  int number = code == QX::eFileTifSizeExceeded ? code : -1;
  // The low 16 bits are the number only if bits 16 to 24 hold 0x47; the bits above are ignored.
  // For example, 0x80470409 gives 0x409 = 1033, which is eBmpCantOpen for a BMP.
  if (number < 0 && ((static_cast<std::uint32_t>(code) >> 16) & 0x1FF) == 0x47) number = code & 0xFFFF;
  struct Row {
    int from;
    tWriterResultNumber to;
  };
  // Several writer and encoder numbers share one result, so the caller cannot tell them apart
  // afterwards.
  static constexpr Row kTif[] = {
      {QX::eFileTifWriterInvalidFormat, eTifInvalidArguments},
      {QX::eFileTifWriterUnableToOpenIcc, eTifInvalidArguments},
      {QX::eFilePackbitEncoderUnsupportedColorDepth, eTifInvalidArguments},
      {QX::eFileLzwEncoderUnsupportedColorDepth, eTifInvalidArguments},
      {QX::eFileDiffFilterUnsupportedColorDepth, eTifInvalidArguments},
      {QX::eFileHuffmanEncoderUnsupportedColorDepth, eHuffmanInvalidArguments},
      {QX::eFileHuffmanEncoderUnsupportedScheme, eHuffmanInvalidArguments},
      {QX::eFileTifWriterOutOfMemory, eTifOutOfMemory},
      {QX::eFileLzwEncoderOutOfMemory, eTifOutOfMemory},
      {QX::eFileTifWriterCantOpen, eTifCantOpen},
      {QX::eFileTifWriterWriteFailed, eTifCantWrite},
      {QX::eFileHuffmanEncoderWriteFailed, eTifCantWrite},
      {QX::eFilePackbitEncoderWriteFailed, eTifCantWrite},
      {QX::eFileTifWriterSeekFailed, eTifCantSeek},
      {QX::eFileTifSizeExceeded, eFileExceedsFormatLimit},
  };
  // The BMP writer's own numbers.
  static constexpr Row kBmp[] = {
      {1031, eBmpInvalidFormat}, {1033, eBmpCantOpen}, {1034, eBmpCantWrite},
      {1035, eBmpCantSeek},      {1036, eBmpCantRead}, {1037, eFileExceedsFormatLimit},
  };
  if (bmp) {
    for (const Row& r : kBmp) {
      if (r.from == number) return WriterResult(r.to);
    }
  } else {
    for (const Row& r : kTif) {
      if (r.from == number) return WriterResult(r.to);
    }
  }
  // A code without a row goes back unchanged, so callers must expect values outside
  // tWriterResultNumber.
  return code;
}
