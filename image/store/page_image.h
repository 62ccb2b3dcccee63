#pragma once

// The stored page: CAbstractImage, which holds one page behind the page lock, and the
// per-depth page images it creates for every page (1-bit, gray 8, RGB 24, indexed).
// Gray 16 and RGB 48 pages cannot be stored.

#include <cstdint>
#include <memory>
#include <mutex>

#include "image/image_transfer.h"
#include "image/store/image_data.h"
#include "image/store/image_data_storage.h"

namespace QX {

// A page image over pixel type T: its tiles live in the tile store m_storage.
template <class T>
class CImageDataT : public CImageData {
 public:
  // Empty store, options copied, budget computed; when `load` is set the cache file is
  // opened for reading (std::runtime_error "Unable to open Memory cache file.").
  CImageDataT(const MemoryWriterOptions& options, bool load);
  ~CImageDataT() override;

  unsigned char* GetLine() override { return m_pLine.get(); }
  // Stores the line buffer as the next line of the page.
  void SubmitLine() override;
  // The page has no more lines: completes the last row and queues every complete tile.
  void Flush() override;
  // Flush, then frees the line buffer.
  void ClosePage() override;
  void FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) override;
  // Lines that all take the nearest-pixel path are read tile row by tile row; any other
  // band is filled line by line.
  void FillBand(const FillBandLine* lines, std::int32_t count) override;
  bool WritesEveryPixel() const override;
  bool HoldsEveryTile() override;
  std::int32_t SaveCacheFile() override;
  std::int32_t LoadCacheFile() override;

  // One output pixel from four samples and four weights that add up to 65536.
  virtual void SetAverage(T* out, T* samples, int* weights) = 0;

  // The read-back paths: a horizontal copy from whole coordinates, nearest-pixel
  // stepping, and bilinear interpolation for slanted lines.
  void FillLineSimple(T* out, const MemoryReaderFillLineOptions& request);
  void FillLineNormal(T* out, const MemoryReaderFillLineOptions& request);
  void FillLineInterpolated(T* out, const MemoryReaderFillLineOptions& request);

  CImageDataStorage<T> m_storage;  // the tile store

 protected:
  // The per-depth OpenPage after CImageData's: a fresh tile list with the geometry of
  // `header` and a new zero-filled line buffer of the header's line size.
  std::int32_t OpenPageOfTiles(const ImageTransferHeader& header, bool load);

 private:
  // Calls TileUnCached for every complete tile that holds pixels only in memory, in slot
  // order.
  void QueueCompleteTiles();
  // Completes every tile of the last row.
  void CompleteLastRow();
};

// Black-and-white pages: eight pixels a byte.
class CImage1 : public CImageDataT<Pixel1> {
 public:
  CImage1(const MemoryWriterOptions& options, bool load);
  ~CImage1() override;

  std::int64_t GetBytes(int pixels, int lines) const override;  // one byte a pixel read back
  std::int32_t OpenPage(const ImageTransferHeader& header, bool load) override;
  void FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) override;
  void FillBand(const FillBandLine* lines, std::int32_t count) override;
  // The 1-bit read-back never interpolates: std::runtime_error.
  void SetAverage(Pixel1* out, Pixel1* samples, int* weights) override;

  // Entry [d][k] = 255 x k / d for 1 <= d <= 255, 0 <= k <= d; the rest 0. Turns a count
  // of k white pixels out of d into a gray value.
  std::uint8_t m_averageTable[256][256];
};

// Gray 8 pages.
class CImage8 : public CImageDataT<Pixel8> {
 public:
  CImage8(const MemoryWriterOptions& options, bool load);
  ~CImage8() override;

  std::int64_t GetBytes(int pixels, int lines) const override;
  std::int32_t OpenPage(const ImageTransferHeader& header, bool load) override;
  void SetAverage(Pixel8* out, Pixel8* samples, int* weights) override;
};

// RGB 24 pages.
class CImage24 : public CImageDataT<Pixel24> {
 public:
  CImage24(const MemoryWriterOptions& options, bool load);
  ~CImage24() override;

  std::int64_t GetBytes(int pixels, int lines) const override;
  std::int32_t OpenPage(const ImageTransferHeader& header, bool load) override;
  // Each of the three bytes separately, with the same weights.
  void SetAverage(Pixel24* out, Pixel24* samples, int* weights) override;
};

// Indexed pages: palette indices kept like gray 8, never blended when read back.
class CImageIndexed : public CImage8 {
 public:
  CImageIndexed(const MemoryWriterOptions& options, bool load);
  ~CImageIndexed() override;

  void FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) override;
  void FillBand(const FillBandLine* lines, std::int32_t count) override;
};

// The stored page as the rest of the system sees it. The page lock m_mutex is taken by
// the callers (the page store front-end and the memory reader) around opening, loading,
// saving, clearing and replaying a page; no operation here takes it.
class CAbstractImage {
 public:
  CAbstractImage() = default;
  // Cleanup, then frees the own line buffer.
  ~CAbstractImage();
  CAbstractImage(const CAbstractImage&) = delete;
  CAbstractImage& operator=(const CAbstractImage&) = delete;

  // Starts a new page for writing (load false) or for loading from the cache file named
  // in options (load true): the previous page is discarded first. Returns 0, or memory
  // error 9 (0x844C0009) for a colour depth other than 1 to 4. An exception of the page
  // image's constructor passes, with no page left.
  std::int32_t OpenPage(const MemoryWriterOptions& options, const ImageTransferHeader& header, bool load);
  // The page image's line buffer, or without a page the own one (null if never made).
  unsigned char* GetLine();
  void SubmitLine();
  void Flush();
  // Frees the own line buffer, then ends the writing of the page (which stays stored).
  void ClosePage();
  // Discards the page and advances the generation, so a replay of it stops.
  void Cleanup() noexcept;
  // The per-depth page image of the stored page; null when there is none.
  CImageData* GetImage() const noexcept { return m_pImage.get(); }

  std::mutex m_mutex;             // the page lock
  std::int64_t m_iGeneration = 0; // +1 at every discard; a replay stops when it changed
  std::unique_ptr<CImageData> m_pImage;  // the per-depth page image; null: no page
  StoreBuffer m_pLine;            // own line buffer, handed out only while there is no page
};

}  // namespace QX
