#pragma once

// Joins the two or three partial scans (passes) of a sheet wider than the scanner into
// one page. On its receiver side it is the multi-page writer of format 11: the passes
// arrive as the pages of one document, left, right, centre; each is spooled to a private
// working file and, once complete, read back reduced to about 300 dpi through a low-pass
// into a corner detector that keeps the features of the band where it overlaps its
// neighbour. Closing the document estimates, for each neighbouring pair, the rotation and
// shift that carry one pass onto the other. On its source side it then sends the stitched
// page (the union of the passes, resampled and cross-faded, white where no pass lies),
// driven through CStitchPagesReader.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/buf_receiver.h"
#include "formats/feature_detector.h"
#include "formats/file_reader.h"
#include "formats/file_writer.h"
#include "formats/image_saver.h"
#include "formats/stitch_mapper.h"

namespace QX {

class CStitchPagesWriter : public CFileWriter, public CFileReader {
 public:
  using tFeatures = std::vector<CFeatureDetector::tFeatureInfo>;

  // A non-left pass and what the read-out needs of it.
  struct tOverlap {
    CMapper* mapper = nullptr;
    std::int32_t* minX = nullptr;
    std::int32_t* maxX = nullptr;
    CImageSaver* saver = nullptr;
    CBufReceiver* buffer = nullptr;
  };

  enum ePass : int { eLeft = 0, eRight = 1, eCenter = 2 };

  CStitchPagesWriter();
  // Removes the working files this object created.
  ~CStitchPagesWriter() override;
  CStitchPagesWriter(const CStitchPagesWriter&) = delete;
  CStitchPagesWriter& operator=(const CStitchPagesWriter&) = delete;

  // Receiver side: the passes. One override of each document and page call serves both
  // sides; the read-out ends through ClosePageRead and CancelPageRead.
  ImageTransferResult OpenDocument() override;
  // 1102 for a depth other than gray 8 or RGB 24, a later pass whose depth or horizontal
  // resolution differs from the first, or a fourth pass; 1103 for a working folder that is
  // a symbolic link or whose file names would not fit 4095 characters; the spool's codes.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override { return {}; }
  // The spool's result; when the pass is spooled, the code of its feature detection
  // (the pass is then not recorded and is expected again as the next page).
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  // The code of CalculateAlignment.
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;

  // Source side: the stitched page.
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;
  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePageRead();
  ImageTransferResult CancelPageRead();

  std::int32_t DetectFeatures();
  // 0, or 1102 with fewer than two passes recorded. A pair that cannot be aligned is
  // placed by the fallback (no rotation, the passes overlapping by m_overlapInches) and
  // still answers 0; UsedFallback tells, and the log says why.
  std::int32_t CalculateAlignment(float* confidence);
  std::int32_t EstimateAlignment(int pair, CMapper* out, int progressFrom, int progressTo, float* confidence);
  std::int32_t InitOverlapInfo(FileDocumentInfo& info, bool open);
  // Resamples one pass into `dst` for row m_y; 0 or the failure of a pulled pass line.
  std::int32_t ResampleLine(const tOverlap& overlap, unsigned char* dst, std::int32_t& lo, std::int32_t& hi);
  void Cleanup();

  // The confidence of the last alignment and whether a pair was placed by the fallback
  // (a failed estimate or a cancel) instead of by its features.
  float Confidence() const { return m_confidence; }
  bool UsedFallback() const { return m_fallback; }

  // Polled and set by a host on another thread while CloseDocument runs.
  std::atomic<std::int32_t> m_progress{0};
  std::atomic<bool> m_cancel{false};

  std::int32_t m_y = 0;
  std::int32_t m_top = 0;
  std::int32_t m_bottom = 0;
  std::int32_t m_width = 0;
  std::int32_t m_rightMinX = 0;
  std::int32_t m_rightMaxX = 0;
  std::int32_t m_centerMinX = 0;
  std::int32_t m_centerMaxX = 0;
  std::vector<unsigned char> m_lineBuffer;
  bool m_rotateRight = false;
  CBufReceiver m_buffers[3];
  std::int32_t m_mode = 0;
  CImageSaver m_savers[3];
  float m_overlapInches = 2.0f;
  // 0: left pass, right-edge band; 1: right pass, left-edge band; 2 and 3: centre pass,
  // left-edge and right-edge band. In pixels of the reduced pass.
  tFeatures m_features[4];
  std::int32_t m_reduction = 0;
  CImageSaver* m_saver = nullptr;
  CMapper m_mappers[2];  // 0: left to right; 1: left to centre
  tOverlap m_overlaps[2];
  std::int32_t m_depth = 3;
  std::int32_t m_dpi = 0;

  static const char* const s_StitchFileNames[3];

 private:
  // The working file of a pass: the folder text, a separator when it has none, the name.
  // 0 or 1103 (a folder that is a symbolic link, or a name that would not fit).
  std::int32_t WorkingFile(int pass, std::string& path) const;
  std::int32_t DetectionRun(const char* side, bool leftEdge, tFeatures& list);
  void RemoveWorkingFiles();
  ImageTransferResult CloseReadBacks(bool cancel);

  std::vector<std::string> m_created;  // working files this object created
  float m_confidence = 0.0f;
  bool m_fallback = false;
};

}  // namespace QX
