#pragma once

// Replays the page held by the page store as an image source: crops a rectangle,
// scales, mirrors, turns by quarter turns plus a residual angle and, when asked, cuts
// the book spine out of each line. For every output line it works out the straight
// path the line takes through the stored page, clips it to the page and asks the page
// image to fill the line from its tiles.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image_transfer.h"
#include "image/line_buffer.h"
#include "image/store/memory_reader_options.h"
#include "image/store/spine_removal.h"

namespace QX {

class CAbstractImage;

// The angle brought into [0, 2 pi]; 2 pi itself stays 2 pi.
double NormalizeRadians(double angle);

struct RotationSplit {
  int quarterTurns = 0;  // 0 to 4 (4 only for exactly 2 pi)
  double residual = 0.0;  // in [0, pi/2)
};

class CMemoryReader : public IImageTransferSource {
 public:
  CMemoryReader(CAbstractImage& image, MemoryReaderType type);
  ~CMemoryReader() override = default;
  CMemoryReader(const CMemoryReader&) = delete;
  CMemoryReader& operator=(const CMemoryReader&) = delete;

  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  static RotationSplit SplitRotationAndAlignment(double angle);
  // The canvas of a page turned by an angle, and the page's offsets inside it.
  static void GetDimensions(const ImageTransferHeader& header, double angle, double& offsetX,
                            double& offsetY, double& width, double& height);
  // The canvas of the stored page turned by an angle (0 x 0 when the store is empty);
  // reads the stored header under the page lock. Returns 0.
  int GetDimensions(double angle, double& width, double& height);

  // The three steps from an output line to a request for the page image, with the
  // geometry fixed by the last OpenPage.
  void TransformImagePoint(double x, double y, double& pageX, double& pageY) const;
  MemoryReaderFillLineOptions TransformLine(const MemoryReaderFillLineOptions& request) const;
  MemoryReaderFillLineOptions CropLine(const MemoryReaderFillLineOptions& request, int& first) const;
  std::int32_t GetLineType(const MemoryReaderFillLineOptions& request) const;

  // Steps of OpenPage.
  void ExtendPointsAndLines();
  void SetupChain();

  MemoryReaderOptions m_options;

  const ImageTransferHeader& GetOutputHeader() const { return m_outHeader; }
  std::uint8_t GetBackground() const { return m_nBackground; }
  MemoryReaderType GetType() const { return m_type; }

 private:
  // The head of the reader's chain.
  IImageTransferReceiver& Next() const;
  // The page request of the output line at canvas y, and its first output pixel.
  MemoryReaderFillLineOptions RequestAt(double y, int& first) const;
  // Whether a request is read in a band: any line with pixels read at full resolution.
  // Coarser reads answer from reduced tiles, whose pixels the order of reading could
  // change, and keep the one-line path.
  static bool ReadsInBand(const MemoryReaderFillLineOptions& request);
  // Fills the band from output line `index`, whose canvas y is `y`, with that line and
  // the following ones that run down the page; under the page lock.
  void FillBand(std::int32_t index, double y);
  // Frees the band; the replay goes on line by line should it go on.
  void ReleaseBand() noexcept;

  CAbstractImage& m_image;
  std::int64_t m_iPageGeneration = 0;
  ImageTransferHeader m_pageHeader;
  ImageTransferHeader m_outHeader;
  IImageTransferReceiver* m_pNext = nullptr;  // the spine stage or the receiver
  std::int32_t m_iPixelBytes = 0;
  std::int32_t m_iLineBytes = 0;
  std::int32_t m_iLinesLeft = 0;
  double m_dY = 0.0;      // canvas y of the next output line
  double m_dYStep = 0.0;  // canvas y from one output line to the next
  std::uint8_t m_nBackground = 0;
  MemoryReaderType m_type;
  CFilterSpineRemoval m_spineRemoval;
  double m_dCanvasOffsetX = 0.0;
  double m_dCanvasOffsetY = 0.0;
  double m_dCanvasWidth = 0.0;
  double m_dCanvasHeight = 0.0;
  double m_dCos = 0.0;
  double m_dSin = 0.0;
  // Where the page position falls as the output moves down by one line (a half turn,
  // three quarter turns, a mirrored quarter turn), a line is read at the low end of
  // its band of page pixels, as the read-back does along the line: page-space shift
  // added to both ends of every unslanted line; 0 otherwise.
  double m_dBandShiftX = 0.0;
  double m_dBandShiftY = 0.0;

  // Lines that run down the page each cross a whole column of tiles; read one at a
  // time, a column larger than the page's memory budget would reload every tile for
  // every line. They are read instead a band at a time, tile row by tile row, and sent
  // from the band.
  std::unique_ptr<unsigned char[], LineBufferFree> m_pBand;  // m_iBandCapacity lines
  std::vector<FillBandLine> m_bandLines;
  std::int32_t m_iBandCapacity = 0;  // 0: no band for this page
  std::int32_t m_iBandFirst = 0;     // output line of the band's first line
  std::int32_t m_iBandCount = 0;     // lines the band holds
};

}  // namespace QX
