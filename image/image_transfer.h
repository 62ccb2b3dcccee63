#pragma once

// The line-by-line protocol of the image chain. A source pushes the lines of a page
// into a receiver; every filter is a receiver towards its upstream and a connection
// towards the next receiver. Every call but GetLine and SetReceiver answers with an
// ImageTransferResult.

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace QX {

// Pixel format of the lines of a page. The enumeration has a fixed 32-bit underlying
// type, so a header may carry any value a caller wrote into it; stages check it.
enum ColorDepthType : std::int32_t {
  eColorDepthNone = 0,     // options only: no format given, or unchanged
  eColorDepthBW = 1,       // 1 bit, 8 pixels a byte, first pixel in the MSB, set bit white
  eColorDepthGray8 = 2,    // 1 byte a pixel, 0 black
  eColorDepthRGB24 = 3,    // red, green, blue bytes
  eColorDepthIndexed = 4,  // 1 byte a pixel, index into the header's palette
  eColorDepthGray16 = 5,   // one little-endian 16-bit sample a pixel
  eColorDepthRGB48 = 6,    // red, green, blue little-endian 16-bit samples
};

// Processor path of the filters that offer a choice.
enum AlgorithmType : std::int32_t {
  eAlgorithmAutomatic = 0,  // SSE when the processor has SSE2, SSE3, SSSE3 and SSE4.1
  eAlgorithmSimple = 1,     // plain per-pixel code
  eAlgorithmSSE = 2,
  eAlgorithmAVX = 3,        // no filter implements it
  eAlgorithmCompare = 4,    // runs simple and SSE on the same line and compares
};

// Bits per pixel of a page format; 0 for a value that is not a page format.
constexpr int BitsPerPixel(std::int32_t colorDepth) noexcept {
  switch (colorDepth) {
    case eColorDepthBW: return 1;
    case eColorDepthGray8: return 8;
    case eColorDepthRGB24: return 24;
    case eColorDepthIndexed: return 8;
    case eColorDepthGray16: return 16;
    case eColorDepthRGB48: return 48;
    default: return 0;
  }
}

// Bytes per line: (bits per pixel x width + 7) / 8 in 64-bit signed arithmetic with
// truncating division. 0 for a depth that has no line size; a negative width gives
// 0 or a negative size, which every buffering stage must refuse.
constexpr std::int64_t LineBytes(std::int32_t colorDepth, std::int32_t width) noexcept {
  return (static_cast<std::int64_t>(BitsPerPixel(colorDepth)) * width + 7) / 8;
}

// The line size a stage may allocate and copy: LineBytes when it is positive and fits
// the 32-bit size fields of the stages, otherwise 0 (the stage then fails OpenPage with
// its invalid-colour-depth code). A width of 2^31-1 at 48 bits would be 12.9 GB a line
// and would wrap in a 32-bit field.
constexpr std::int32_t UsableLineBytes(std::int32_t colorDepth, std::int32_t width) noexcept {
  const std::int64_t bytes = LineBytes(colorDepth, width);
  if (bytes <= 0 || bytes > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(bytes);
}

// One palette entry of an indexed page; the reverse of a 24-bit pixel's byte order.
struct ImageTransferPaletteEntry {
  std::uint8_t blue = 0xFF;
  std::uint8_t green = 0xFF;
  std::uint8_t red = 0xFF;
  std::uint8_t reserved = 0xFF;  // read by no stage
};

// Describes one page; passed by const reference to OpenPage and copied whole.
struct ImageTransferHeader {
  ColorDepthType colorDepth = eColorDepthRGB24;
  std::int32_t width = 0;   // pixels per line
  std::int32_t length = 0;  // lines of the page; 0 when the source cannot tell in advance
  std::int32_t dpiX = 200;
  std::int32_t dpiY = 200;
  ImageTransferPaletteEntry palette[256];
  std::int32_t paletteCount = 0;  // valid palette entries
};
static_assert(sizeof(ImageTransferHeader) == 1048, "the page header is 1048 bytes");

// Transfer state of a source's SendLine result; 0 in every other result.
enum ImageTransferState : std::int32_t {
  eTransferLineSent = 0,    // one line went to the receiver: call SendLine again
  eTransferNoMoreLines = 1, // the page is complete: flush and close it
  eTransferNoLineYet = 2,   // the device has not delivered a line: ask again later
  eTransferPageStopped = 3, // the source stops the page: cancel it
};

// Result of every transfer call but GetLine and SetReceiver; returned by value and
// passed on unchanged. A stage that fails on its own account returns only a code.
struct ImageTransferResult {
  std::int32_t code = 0;   // 0 on success, else a composite result code
  std::int32_t state = 0;  // ImageTransferState of a SendLine result

  // Any code other than 0 is a failure, whatever the state.
  bool Failed() const noexcept { return code != 0; }
};

class IImageTransferReceiver;

// The part of a stage that has one downstream receiver.
class IImageTransferConnection {
 public:
  virtual ~IImageTransferConnection() = default;

  // Stores the next receiver (not owned); it gets the next call.
  virtual void SetReceiver(IImageTransferReceiver* receiver) { m_pReceiver = receiver; }

 protected:
  // The next receiver; a stage driven before it was connected is a programming error,
  // reported by an exception instead of a null dereference.
  IImageTransferReceiver& NextReceiver() const {
    if (m_pReceiver == nullptr) {
      throw std::logic_error("Image transfer stage has no receiver");
    }
    return *m_pReceiver;
  }

  IImageTransferReceiver* m_pReceiver = nullptr;
};

// A line sink. Calls of one page: OpenPage, GetLine/SubmitLine pairs and Flush calls
// (Flush may come more than once and must be harmless when repeated), then ClosePage
// or CancelPage. A stage is called by one thread at a time.
class IImageTransferReceiver {
 public:
  virtual ~IImageTransferReceiver() = default;

  virtual ImageTransferResult OpenDocument() = 0;
  virtual ImageTransferResult OpenPage(const ImageTransferHeader& header) = 0;
  // The buffer into which the upstream writes the next line, holding at least the line
  // size of the open page; owned by the receiver, valid until the next SubmitLine.
  // Null when the receiver has no buffer.
  virtual unsigned char* GetLine() = 0;
  // The line in the buffer of the last GetLine is complete.
  virtual ImageTransferResult SubmitLine() = 0;
  virtual ImageTransferResult Flush() = 0;
  virtual ImageTransferResult ClosePage() = 0;
  virtual ImageTransferResult CancelPage() = 0;
  virtual ImageTransferResult CloseDocument() = 0;
  virtual ImageTransferResult CancelDocument() = 0;
};

// A line source, driven by the line pump: OpenDocument, per page OpenPage, SendLine
// until the state says the page ends, SendFlush, ClosePage; CloseDocument at the end.
// Any failure (and state 3) cancels the page and the document.
class IImageTransferSource : public IImageTransferConnection {
 public:
  ~IImageTransferSource() override = default;

  virtual ImageTransferResult OpenDocument() { return NextReceiver().OpenDocument(); }
  // Prepares page number `page` (0 the first) and opens the receiver's page.
  virtual ImageTransferResult OpenPage(int page) = 0;
  // Pushes at most one line into the receiver.
  virtual ImageTransferResult SendLine() = 0;
  virtual ImageTransferResult SendFlush() = 0;
  virtual ImageTransferResult ClosePage() = 0;
  virtual ImageTransferResult CancelPage() = 0;
  virtual ImageTransferResult CloseDocument() { return NextReceiver().CloseDocument(); }
  virtual ImageTransferResult CancelDocument() { return NextReceiver().CancelDocument(); }
};

}  // namespace QX
