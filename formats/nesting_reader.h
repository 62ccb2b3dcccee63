#pragma once

// Lays the images of a nesting list (the syntax of a set file) out in rows on one page
// `nestingWidth` inches wide and sends that page: every image is brought to the highest
// resolution among them and to 24-bit colour, placed left to right in list order with
// `nestingGap` between neighbours and between rows, wrapping to a new row when the next
// one does not fit; each output row is composed on white from the rows of the images
// that cross it. Images are streamed: one opens when the output reaches its top row and
// closes when its rows are used up, holding at most ceil(factor) converted rows; the
// images open at once hold at most kMaxOpenBytes together.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/file_reader.h"
#include "image/line_buffer.h"

namespace QX {

class CNestingReader : public CFileReader {
 public:
  // The widest page laid out (as wide as the TIFF reader reads and the page store
  // keeps), and the most the images open at once may hold together: every open image is
  // charged its ring (ceil(factor) rows of its scaled width), kStageRows rows more of that
  // width for the scale and colour stages ahead of the ring, and kOpenImageBytes for its
  // reader and the stages' fixed parts (the colour converter's tables alone take some
  // 270 KB). Both are sized by the listed files' widths and resolutions and by
  // how many images share a row, so a list cannot make them grow without a bound; an
  // image that would pass kMaxOpenBytes is refused when it opens, before it is sized.
  static constexpr std::int32_t kMaxPageWidth = 1048576;
  static constexpr std::int64_t kMaxOpenBytes = std::int64_t{256} << 20;
  static constexpr std::int64_t kOpenImageBytes = std::int64_t{512} << 10;
  static constexpr std::int32_t kStageRows = 4;

  // Keeps the converted and scaled rows of one image until the page takes them.
  // Unlike the stitcher's line ring it is read from the front and refuses a row it has
  // no room for.
  class CCirBuf : public IImageTransferReceiver {
   public:
    ImageTransferResult OpenDocument() override { return {}; }
    // 1100 for a depth other than 24-bit colour or rows beyond `byteLimit`.
    ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
    // The next free row; null when the ring is full or not open.
    unsigned char* GetLine() override;
    ImageTransferResult SubmitLine() override;
    ImageTransferResult Flush() override { return {}; }
    ImageTransferResult ClosePage() override;
    ImageTransferResult CancelPage() override { return ClosePage(); }
    ImageTransferResult CloseDocument() override { return {}; }
    ImageTransferResult CancelDocument() override { return {}; }

    // The row at the front, and taking it.
    const unsigned char* Front() const { return m_rows[static_cast<std::size_t>(readIndex)]; }
    void PopFront();

    std::int32_t readIndex = 0;
    std::int32_t available = 0;  // rows held
    std::int32_t capacity = 0;   // rows; set by the owner before the page opens
    std::int32_t width = 0;      // pixels
    // The most it may be charged, its rows and kStageRows more, set by the owner like
    // `capacity`; what it was charged while the page is open.
    std::int64_t byteLimit = 0;
    std::int64_t charged = 0;

   private:
    std::unique_ptr<unsigned char, LineBufferFree> m_block;
    std::vector<unsigned char*> m_rows;
  };

  struct COpenImage;

  // One listed image as laid out. The reader and stages that read it exist only while
  // the image is open, so a long list costs a record of numbers and a path per image.
  struct CImageFileInfo {
    CImageFileInfo();
    CImageFileInfo(CImageFileInfo&&) noexcept;
    CImageFileInfo& operator=(CImageFileInfo&&) noexcept;
    ~CImageFileInfo();

    std::int32_t width = 0;  // of the file's first page
    std::int32_t length = 0;
    std::int32_t resolution = 0;
    std::int32_t linesRead = 0;  // input rows pulled so far
    std::int32_t colorDepth = 0;
    float x = 0.0f;  // top-left corner on the page, inches
    float y = 0.0f;
    std::int32_t left = 0;  // the same in page pixels
    std::int32_t top = 0;
    std::string path;
    std::unique_ptr<COpenImage> open;
  };

  CNestingReader();
  ~CNestingReader() override;

  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  // Lays out the list at `path` and reports one 24-bit page of its size.
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

  float nestingWidth = 36.0f;       // page width, inches
  float nestingGap = 0.3937008f;    // one centimetre, inches

  // The layout of the last GetDocumentInfo or OpenPage.
  const std::vector<CImageFileInfo>& Images() const { return m_images; }
  std::int32_t PageWidth() const { return m_pageWidth; }
  std::int32_t PageLength() const { return m_pageLength; }
  std::int32_t Resolution() const { return m_resolution; }

 private:
  std::int32_t Layout(FileDocumentInfo& info, const std::string& path);
  ImageTransferResult OpenImage(std::size_t index);
  ImageTransferResult CloseOpenImages();
  ImageTransferResult EndPage(bool cancel);

  std::vector<CImageFileInfo> m_images;
  std::vector<std::uint64_t> m_openImages;  // indices into m_images, in opening order
  std::uint64_t m_nextIndex = 0;
  std::int32_t m_row = 0;
  std::int32_t m_resolution = 0;
  std::int32_t m_pageWidth = 0;
  std::int32_t m_pageLength = 0;
  std::int64_t m_openBytes = 0;  // charged to the open images, against kMaxOpenBytes
};

}  // namespace QX
