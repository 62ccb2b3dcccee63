#pragma once

// The page store front-end: CMemory holds one stored page and CMemoryWriter, the
// receiver at the end of a chain that writes a page into it. The memory reader replays
// the same page image.

#include <cstdint>

#include "image/image_transfer.h"
#include "image/store/page_image.h"

namespace QX {

// Writes the pages it receives into a page image. Lines are taken without the page lock:
// writing a page and replaying it must not overlap.
class CMemoryWriter : public IImageTransferReceiver {
 public:
  // Binds to `image` (not owned) with the default options: no cache path, 50 % of the
  // memory, cache file removed with the page.
  explicit CMemoryWriter(CAbstractImage& image);
  ~CMemoryWriter() override;

  ImageTransferResult OpenDocument() override;
  // Under the page lock, a new page for writing; a code of the page image is returned.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  // A cancelled page stays stored as far as it was written.
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;

  // Under the page lock, takes over the page saved in the cache file of
  // options.cachePath; 0 or the first failing step's code. The options given are those
  // of the loaded page.
  std::int32_t LoadCacheFile(const MemoryWriterOptions& options);

  MemoryWriterOptions m_options;  // used by OpenPage; the owner may change it before

 private:
  CAbstractImage& m_image;
};

// The page store a scan session owns: one stored page and the writer bound to it.
class CMemory {
 public:
  CMemory();
  ~CMemory();
  CMemory(const CMemory&) = delete;
  CMemory& operator=(const CMemory&) = delete;

  // Under the page lock, completes the stored page's cache file so that it can be
  // loaded; 0 when there is no page.
  std::int32_t SaveCacheFile();
  // Under the page lock, discards the stored page (a replay of it stops); returns 0.
  std::int32_t Clear();

  CAbstractImage m_image;
  CMemoryWriter m_writer;
};

}  // namespace QX
