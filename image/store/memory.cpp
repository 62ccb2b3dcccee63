/*
 * Forwards a page's lines into the shared page image and saves, reloads or clears that image;
 * opening, loading, saving and clearing take the image's mutex, which the reader also holds while
 * it copies a line.
 */
#include "image/store/memory.h"

#include <mutex>

namespace QX {

CMemoryWriter::CMemoryWriter(CAbstractImage& image) : m_image(image) {}

CMemoryWriter::~CMemoryWriter() = default;

ImageTransferResult CMemoryWriter::OpenDocument() { return {}; }

ImageTransferResult CMemoryWriter::OpenPage(const ImageTransferHeader& header) {
  std::lock_guard<std::mutex> lock(m_image.m_mutex);
  return {m_image.OpenPage(m_options, header, false), 0};
}

unsigned char* CMemoryWriter::GetLine() { return m_image.GetLine(); }

ImageTransferResult CMemoryWriter::SubmitLine() {
  m_image.SubmitLine();
  return {};
}

ImageTransferResult CMemoryWriter::Flush() {
  m_image.Flush();
  return {};
}

ImageTransferResult CMemoryWriter::ClosePage() {
  m_image.ClosePage();
  return {};
}

ImageTransferResult CMemoryWriter::CancelPage() {
  m_image.ClosePage();
  return {};
}

ImageTransferResult CMemoryWriter::CloseDocument() { return {}; }

ImageTransferResult CMemoryWriter::CancelDocument() { return {}; }

std::int32_t CMemoryWriter::LoadCacheFile(const MemoryWriterOptions& options) {
  std::lock_guard<std::mutex> lock(m_image.m_mutex);
  ImageTransferHeader header;
  // The header comes first because OpenPage needs it; a failure here returns before the stored
  // page is touched.
  std::int32_t code = CImageDataStorage<Pixel8>::ReadCacheProperties(options.CachePath(), header);
  if (code == 0) {
    code = m_image.OpenPage(options, header, true);
  }
  if (code == 0) {
    // Reached only after OpenPage returned 0, since m_pImage is used without a null check.
    code = m_image.m_pImage->LoadCacheFile();
  }
  return code;
}

// The writer keeps a reference to m_image, so m_image must stay declared before m_writer.
CMemory::CMemory() : m_writer(m_image) {}

CMemory::~CMemory() = default;

std::int32_t CMemory::SaveCacheFile() {
  std::lock_guard<std::mutex> lock(m_image.m_mutex);
  return m_image.m_pImage != nullptr ? m_image.m_pImage->SaveCacheFile() : 0;
}

std::int32_t CMemory::Clear() {
  std::lock_guard<std::mutex> lock(m_image.m_mutex);
  // The mutex keeps Cleanup from running while SendLine reads the page.
  m_image.Cleanup();
  return 0;
}

}  // namespace QX
