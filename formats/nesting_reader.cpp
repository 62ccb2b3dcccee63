#include "formats/nesting_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "filters/filter_color_depth.h"
#include "filters/filter_scale.h"
#include "formats/auto_reader.h"
#include "formats/file_result_codes.h"
#include "formats/set_reader.h"
#include "runtime/file_log.h"

namespace QX {

namespace {

enum : int {
  eNestingReaderInvalidArgument = 1100,
  eNestingReaderImageTooWide = 1101,
};

constexpr std::int32_t kRgbBytes = 3;

}  // namespace

// The reader and stages of an open image, in data order: reader -> colour depth
// converter (unless the file is 24-bit colour) -> scale (unless at the page's
// resolution) -> ring.
struct CNestingReader::COpenImage {
  CAutoReader reader;
  CFilterColorDepth colorDepthFilter;
  CFilterScale scaleFilter;
  CCirBuf ring;
  std::int64_t charge = 0;  // its share of the reader's m_openBytes
};

CNestingReader::CImageFileInfo::CImageFileInfo() = default;
CNestingReader::CImageFileInfo::CImageFileInfo(CImageFileInfo&&) noexcept = default;
CNestingReader::CImageFileInfo& CNestingReader::CImageFileInfo::operator=(CImageFileInfo&&) noexcept = default;
CNestingReader::CImageFileInfo::~CImageFileInfo() = default;

// --- ring ---

ImageTransferResult CNestingReader::CCirBuf::OpenPage(const ImageTransferHeader& header) {
  ClosePage();
  const std::int64_t rowBytes = LineBytes(header.colorDepth, header.width);
  const std::int64_t chargedRows = std::int64_t{capacity} + kStageRows;
  if (header.colorDepth != eColorDepthRGB24 || header.width < 0 || capacity <= 0 || byteLimit < 0 ||
      rowBytes > byteLimit / chargedRows) {
    FileLogW("CNestingReader\tring of %d rows of %d pixels refused (%lld bytes left)\n", capacity, header.width,
             static_cast<long long>(byteLimit));
    return FileError(eNestingReaderInvalidArgument);
  }
  charged = rowBytes * chargedRows;
  m_block.reset(AllocateLineBuffer(std::max<std::int64_t>(1, rowBytes * capacity)));
  m_rows.resize(static_cast<std::size_t>(capacity));
  for (std::int32_t i = 0; i < capacity; ++i) m_rows[static_cast<std::size_t>(i)] = m_block.get() + i * rowBytes;
  readIndex = 0;
  available = 0;
  width = header.width;
  return {};
}

unsigned char* CNestingReader::CCirBuf::GetLine() {
  if (m_rows.empty() || available >= capacity) return nullptr;
  return m_rows[static_cast<std::size_t>((readIndex + available) % capacity)];
}

ImageTransferResult CNestingReader::CCirBuf::SubmitLine() {
  if (m_rows.empty() || available >= capacity) return FileError(eNestingReaderInvalidArgument);
  ++available;
  return {};
}

void CNestingReader::CCirBuf::PopFront() {
  readIndex = (readIndex + 1) % capacity;
  --available;
}

ImageTransferResult CNestingReader::CCirBuf::ClosePage() {
  m_rows.clear();
  m_block.reset();
  available = 0;
  charged = 0;
  return {};
}

// --- reader ---

CNestingReader::CNestingReader() { FileLogW("CNestingReader\tCNestingReader\n"); }

CNestingReader::~CNestingReader() { FileLogW("CNestingReader\t~CNestingReader\n"); }

std::int32_t CNestingReader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  return Layout(info, path);
}

std::int32_t CNestingReader::Layout(FileDocumentInfo& info, const std::string& path) {
  // The records go, and with them whatever of a page was still open.
  m_openImages.clear();
  m_openBytes = 0;
  m_nextIndex = 0;
  m_images.clear();
  m_resolution = 0;
  // A negative gap would place images left of or above the page's origin.
  if (!std::isfinite(nestingWidth) || !std::isfinite(nestingGap) || nestingGap < 0.0f) {
    FileLogW("CNestingReader\tinvalid width %f or gap %f\n", static_cast<double>(nestingWidth),
             static_cast<double>(nestingGap));
    return FileErrorCode(eNestingReaderInvalidArgument);
  }
  std::vector<std::string> paths;
  const std::int32_t list = CSetReader::GetFiles(paths, path);
  // A list that cannot be opened lays out an empty page; one that cannot be read whole
  // would lose images.
  if (list != 0 && list != FileErrorCode(1115)) {
    FileLogW("CNestingReader\tcannot read the list %s\n", path.c_str());
    return FileErrorCode(eNestingReaderInvalidArgument);
  }
  if (list != 0) paths.clear();

  float rowX = 0.0f, rowY = 0.0f, rowH = 0.0f, pageW = 0.0f;
  for (const std::string& file : paths) {
    FileDocumentInfo fileInfo;
    fileInfo.formatType = eFileFormatByExtension;
    CAutoReader probe;
    const std::int32_t rc = probe.GetDocumentInfo(fileInfo, file);
    if (rc != 0) return rc;
    const FilePageInfo& page = fileInfo.pages[0];
    // An image without a resolution has no size in inches to lay out (nor does a set
    // file, which reports no page).
    if (fileInfo.pageCount < 1 || page.resolution <= 0 || page.width < 0 || page.length < 0) {
      FileLogW("CNestingReader\tno size in inches for %s (%d dpi)\n", file.c_str(), page.resolution);
      return FileErrorCode(eNestingReaderInvalidArgument);
    }
    const float w = static_cast<float>(page.width) / static_cast<float>(page.resolution);
    const float h = static_cast<float>(page.length) / static_cast<float>(page.resolution);
    if (w > nestingWidth) return FileErrorCode(eNestingReaderImageTooWide);
    m_resolution = std::max(m_resolution, page.resolution);
    const float gap = rowX != 0.0f ? nestingGap : 0.0f;
    float x = rowX + gap;
    if (x + w <= nestingWidth) {
      rowH = std::max(rowH, h);
      rowX = x + w;
    } else {
      rowY = rowY + rowH + nestingGap;
      x = 0.0f;
      rowH = h;
      rowX = w;
    }
    pageW = std::max(pageW, rowX);
    CImageFileInfo image;
    image.width = page.width;
    image.length = page.length;
    image.resolution = page.resolution;
    image.colorDepth = page.colorDepth;
    image.path = file;
    image.x = x;
    image.y = rowY;
    m_images.push_back(std::move(image));
  }
  const float pageH = rowY + rowH;
  const float resolution = static_cast<float>(m_resolution);
  // Every top and left lies within the page's size, so bounding the page bounds them.
  const double pageWidth = static_cast<double>(resolution * pageW) + 0.5;
  const double pageLength = static_cast<double>(resolution * pageH) + 0.5;
  if (!(pageWidth < kMaxPageWidth + 1.0) || !(pageLength < 2147483647.0)) {
    FileLogW("CNestingReader\tpage of %.0f x %.0f pixels refused\n", pageWidth, pageLength);
    return FileErrorCode(eNestingReaderInvalidArgument);
  }
  for (CImageFileInfo& image : m_images) {
    image.top = static_cast<std::int32_t>(static_cast<double>(resolution * image.y) + 0.5);
    image.left = static_cast<std::int32_t>(static_cast<double>(resolution * image.x) + 0.5);
  }
  m_pageWidth = static_cast<std::int32_t>(pageWidth);
  m_pageLength = static_cast<std::int32_t>(pageLength);
  info.pageCount = 1;
  info.pages[0].colorDepth = eColorDepthRGB24;
  info.pages[0].width = m_pageWidth;
  info.pages[0].length = m_pageLength;
  return 0;
}

ImageTransferResult CNestingReader::OpenPage(int /*page*/) {
  FileLogW("CNestingReader\tOpenPage\tENTER\n");
  m_row = 0;
  m_nextIndex = 0;
  FileDocumentInfo info;
  info.formatType = eFileFormatByExtension;
  const std::int32_t r = Layout(info, m_pathOptions.filePath);
  ImageTransferHeader header;
  header.colorDepth = eColorDepthRGB24;
  header.width = m_pageWidth;
  header.length = m_pageLength;
  header.dpiX = m_resolution;
  header.dpiY = m_resolution;
  header.paletteCount = 0;  // every entry stays 0xFF
  const ImageTransferResult opened = NextReceiver().OpenPage(header);
  FileLogW("CNestingReader\tOpenPage\tEXIT\n");
  return r != 0 ? ImageTransferResult{r, 0} : opened;
}

ImageTransferResult CNestingReader::OpenImage(std::size_t index) {
  CImageFileInfo& image = m_images[index];
  const float factor = static_cast<float>(m_resolution) / static_cast<float>(image.resolution);
  // The images of a row are open at once: what this one may still hold is what the
  // others left of the bound. A ring of more rows than that could not hold a row of a
  // single pixel.
  const std::int64_t room = kMaxOpenBytes - m_openBytes - kOpenImageBytes;
  if (room < 0 || !(std::ceil(factor) + kStageRows <= static_cast<float>(room / kRgbBytes))) {
    FileLogW("CNestingReader\t%s refused: %zu images open hold %lld bytes\n", image.path.c_str(),
             m_openImages.size(), static_cast<long long>(m_openBytes));
    return FileError(eNestingReaderInvalidArgument);
  }
  image.open = std::make_unique<COpenImage>();
  COpenImage& open = *image.open;
  open.ring.capacity = static_cast<std::int32_t>(std::ceil(factor));
  open.ring.byteLimit = room;
  IImageTransferReceiver* head = &open.ring;
  if (factor != 1.0f) {
    open.scaleFilter.m_options = FilterScaleOptions{factor, factor, 1, 1, 1};
    open.scaleFilter.SetReceiver(head);
    head = &open.scaleFilter;
  }
  if (image.colorDepth != eColorDepthRGB24) {
    open.colorDepthFilter.options = FilterColorDepthOptions{};
    open.colorDepthFilter.options.colorDepth = eColorDepthRGB24;
    open.colorDepthFilter.SetReceiver(head);
    head = &open.colorDepthFilter;
  }
  FileReaderPathOptions options;
  std::memcpy(options.filePath, image.path.c_str(), image.path.size() + 1);  // GetFiles keeps paths within the field
  open.reader.SetPathOptions(options);
  open.reader.SetReceiver(head);
  image.linesRead = 0;
  ImageTransferResult r = open.reader.OpenDocument();
  if (r.Failed()) {
    image.open.reset();
    return r;
  }
  r = open.reader.OpenPage(0);
  if (r.Failed()) {
    // Not left half open: a page that did not open is never read or closed.
    open.reader.CancelDocument();
    image.open.reset();
    return r;
  }
  open.charge = kOpenImageBytes + open.ring.charged;
  m_openBytes += open.charge;
  m_openImages.push_back(index);
  ++m_nextIndex;
  return {};
}

ImageTransferResult CNestingReader::SendLine() {
  if (m_row >= m_pageLength) return {0, eTransferNoMoreLines};
  while (m_nextIndex < m_images.size() && m_images[m_nextIndex].top == m_row) {
    const ImageTransferResult r = OpenImage(m_nextIndex);
    if (r.Failed()) return r;
  }
  // Pull until every open image has a row or has none left.
  for (const std::uint64_t index : m_openImages) {
    CImageFileInfo& image = m_images[index];
    while (image.linesRead < image.length && image.open->ring.available == 0) {
      const ImageTransferResult r = image.open->reader.SendLine();
      if (r.Failed()) return r;
      ++image.linesRead;
    }
  }
  unsigned char* out = NextReceiver().GetLine();
  if (out == nullptr) return FileError(eFileNextBufferNull);
  const std::int64_t lineBytes = std::int64_t{m_pageWidth} * kRgbBytes;
  std::memset(out, 0xFF, static_cast<std::size_t>(lineBytes));
  for (std::size_t k = 0; k < m_openImages.size();) {
    CImageFileInfo& image = m_images[m_openImages[k]];
    CCirBuf& ring = image.open->ring;
    if (ring.available > 0) {
      // Rounding may make a scaled image a pixel wider than its place: it is cut at the
      // page's edge.
      const std::int64_t at = std::int64_t{image.left} * kRgbBytes;
      const std::int64_t bytes = std::min<std::int64_t>(std::int64_t{ring.width} * kRgbBytes, lineBytes - at);
      if (bytes > 0) std::memcpy(out + at, ring.Front(), static_cast<std::size_t>(bytes));
      ring.PopFront();
      ++k;
      continue;
    }
    // Used up: it closes, and the images after it move up.
    const std::unique_ptr<COpenImage> open = std::move(image.open);
    m_openImages.erase(m_openImages.begin() + static_cast<std::ptrdiff_t>(k));
    m_openBytes -= open->charge;
    ImageTransferResult r = open->reader.ClosePage();
    if (r.Failed()) return r;
    r = open->reader.CloseDocument();
    if (r.Failed()) return r;
  }
  const ImageTransferResult r = NextReceiver().SubmitLine();
  if (!r.Failed()) ++m_row;
  return r;
}

ImageTransferResult CNestingReader::SendFlush() { return NextReceiver().Flush(); }

ImageTransferResult CNestingReader::CloseOpenImages() {
  FileLogW("CNestingReader\tCloseOpenImages\tENTER\n");
  ImageTransferResult first;
  for (const std::uint64_t index : m_openImages) {
    const std::unique_ptr<COpenImage> open = std::move(m_images[index].open);
    if (!open) continue;
    const ImageTransferResult closed = open->reader.ClosePage();
    const ImageTransferResult ended = closed.Failed() ? open->reader.CancelDocument() : open->reader.CloseDocument();
    if (!first.Failed()) first = closed.Failed() ? closed : ended;
  }
  m_openImages.clear();
  m_openBytes = 0;
  FileLogW("CNestingReader\tCloseOpenImages\tEXIT\n");
  return first;
}

ImageTransferResult CNestingReader::ClosePage() { return EndPage(false); }

// The open images are closed, not cancelled, either way.
ImageTransferResult CNestingReader::CancelPage() { return EndPage(true); }

ImageTransferResult CNestingReader::EndPage(bool cancel) {
  const char* call = cancel ? "CancelPage" : "ClosePage";
  FileLogW("CNestingReader\t%s\tENTER\n", call);
  const ImageTransferResult r1 = CloseOpenImages();
  const ImageTransferResult r2 = cancel ? NextReceiver().CancelPage() : NextReceiver().ClosePage();
  FileLogW("CNestingReader\t%s\tEXIT\n", call);
  return r1.Failed() ? r1 : r2;
}

}  // namespace QX
