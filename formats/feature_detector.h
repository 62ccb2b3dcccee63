#pragma once

// A corner detector for the stitcher. Every pixel of a vertical band at the left or right
// edge of an 8-bit gray page is scored by how much its 3 x 3 window differs from the eight
// copies shifted by one pixel; the local maxima of the smallest difference (a strong
// change in every direction) become features. Lines pass on as a diagnostic RGB image
// four lines shorter than the input (red the page, green and blue the largest and the
// smallest score). Only five lines and nine score rows are kept, whatever the page length.

#include <cstdint>
#include <vector>

#include "image/filter.h"

namespace QX {

class CFeatureDetector : public CFilter {
 public:
  struct tFeatureInfo {
    std::int32_t x = 0;  // column in the whole page
    std::int32_t y = 0;  // line
    std::uint8_t strength = 0;
    std::uint8_t reserved[3] = {0, 0, 0};
    std::int32_t count = 1;
  };
  static_assert(sizeof(tFeatureInfo) == 16, "a feature is 16 bytes");

  CFeatureDetector() = default;
  ~CFeatureDetector() override = default;

  // The band width in inches (negative: the whole page) and its side; read at OpenPage.
  void SetLimits(float limit, bool leftEdge) {
    m_limit = limit;
    m_leftEdge = leftEdge;
  }

  // 1102 for a page that is not 8-bit gray, that has no pixels, or whose band is less than
  // one pixel wide (the band width is also the height of the cells ReduceToBest spreads the
  // features over); the next receiver is then not opened. Otherwise it gets an RGB header
  // four lines shorter.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override { return NextReceiver().Flush(); }
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Keeps at most about `count` features, spread over the page height (small cells keep
  // all theirs and pass their share on), and sorts them by y.
  void ReduceToBest(unsigned long count);

  static bool LessThanPredictor(const tFeatureInfo& a, const tFeatureInfo& b) { return b.strength < a.strength; }
  static bool YLessThanPredictor(const tFeatureInfo& a, const tFeatureInfo& b) { return a.y < b.y; }

  std::vector<tFeatureInfo> features;  // since the last OpenPage; kept after the page

  std::int32_t BandStart() const { return m_bandStart; }
  std::int32_t BandEnd() const { return m_bandEnd; }
  std::int32_t BandWidth() const { return m_bandWidth; }

 private:
  struct tScore {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
  };

  void ScoreCentreLine(std::int32_t n);
  void FindFeatures(std::int32_t n);
  tScore* ScoreRow(std::int32_t centreLine) {
    return m_scores.data() + static_cast<std::size_t>((centreLine + 6) % 9) * static_cast<std::size_t>(m_rowLength);
  }
  void EmptyRings();

  bool m_leftEdge = false;
  float m_limit = 0.04f;
  std::vector<unsigned char> m_lines;  // the last five input lines; line n in slot n mod 5
  std::int32_t m_width = 0;
  std::int32_t m_length = 0;
  std::int32_t m_lineIndex = 0;
  std::int32_t m_bandStart = 0;
  std::int32_t m_bandEnd = 0;
  std::int32_t m_bandWidth = 0;  // trunc(resolution x limit): the cell height and the search limit
  std::int32_t m_rowLength = 0;  // score entries kept a row: the band's columns actually on the page
  std::int32_t m_cellCount = 1;
  std::vector<tScore> m_scores;  // nine rows; centre line c in row (c + 6) mod 9
};

}  // namespace QX
