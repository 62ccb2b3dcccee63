#pragma once

// The strip coders of TIFF files. An encoder is a receiver of one page's lines that
// writes the coded bytes into the staging area of an output stream; it holds no state
// of the file it writes into beyond that stream, so any TIFF writer can drive it:
// OpenPage, GetLine/SubmitLine per line, ClearRef at the first line of every strip after
// the first, ClosePage at the end (CancelPage drops the page).

#include <cstdint>

#include "image/image_transfer.h"

namespace QX {

class CofStream;

// CCITT schemes of the Huffman coders.
enum HuffmanCompressionType : std::int32_t {
  eHuffmanModified = 0,  // modified Huffman, TIFF compression 2
  eHuffmanT4 = 1,        // T.4 two-dimensional, K = 4, TIFF compression 3
  eHuffmanT6 = 2,        // T.6, TIFF compression 4
};

class IFileEncoder : public IImageTransferReceiver {
 public:
  ImageTransferResult OpenDocument() override { return {}; }
  ImageTransferResult Flush() override { return {}; }
  ImageTransferResult CloseDocument() override { return {}; }
  ImageTransferResult CancelDocument() override { return {}; }
};

// A stage in front of an encoder: a receiver towards the writer and a connection to the
// encoder behind it.
class CFileFilter : public IImageTransferReceiver, public IImageTransferConnection {
 public:
  ImageTransferResult Flush() override { return {}; }
  ImageTransferResult CloseDocument() override { return {}; }
  ImageTransferResult CancelDocument() override { return {}; }
};

}  // namespace QX
