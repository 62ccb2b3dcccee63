/*
 * Passes a gray page on as RGB and collects feature points from a band at its left or right edge
 * or from its whole width. SubmitLine keeps five lines in a ring; from the fifth on, each new line
 * lets the line two above it be scored and sent on with its scores in the second and third
 * channels. FindFeatures then looks for peaks in the last nine rows of scores. m_lineIndex selects
 * the slots of the line ring and the score rows, so it advances only at the end of a line.
 * ReduceToBest thins the collected features once the lines are in.
 */
#include "formats/feature_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "formats/file_result_codes.h"

namespace QX {

ImageTransferResult CFeatureDetector::OpenPage(const ImageTransferHeader& header) {
  if (header.colorDepth != eColorDepthGray8 || header.width <= 0) return FileError(eFileStitchWriterInvalidArgument);
  // The band is the resolution times the limit: 300 dpi and 0.5 give 150 columns. A negative limit
  // selects the whole width.
  const float product = static_cast<float>(header.dpiX) * m_limit;
  // A band wider than any page is the whole page; the clamp keeps the float-to-int
  // conversion defined.
  const std::int32_t d = product >= static_cast<float>(std::numeric_limits<std::int32_t>::max())
                             ? std::numeric_limits<std::int32_t>::max()
                             : static_cast<std::int32_t>(product);
  std::int32_t start = 0;
  std::int32_t end = header.width;
  std::int32_t bandWidth = d;
  if (m_limit < 0.0f) {
    bandWidth = header.width;
  } else if (m_leftEdge) {
    end = d <= header.width ? d : header.width;
  } else {
    // For a page 2400 wide and a band of 150 this is column 2250.
    start = std::max(0, header.width - d);
  }
  // A band under one pixel has no cells to spread features over.
  if (bandWidth <= 0) return FileError(eFileStitchWriterInvalidArgument);
  m_width = header.width;
  m_length = header.length;
  m_lineIndex = 0;
  m_bandStart = start;
  m_bandEnd = end;
  m_bandWidth = bandWidth;
  // Scores are kept only for columns on the page, so a row can be shorter than the band is wide.
  m_rowLength = std::max(1, std::min(bandWidth, end - start));
  // The page length divided by the band width, rounded to nearest, gives roughly square cells:
  // 1100 lines and a band of 300 make (150 + 1100) / 300 = 4. A page of unknown length gets one
  // cell.
  m_cellCount = std::max<std::int64_t>(1, (bandWidth / 2 + static_cast<std::int64_t>(std::max(0, header.length))) / bandWidth);
  m_lines.assign(5 * static_cast<std::size_t>(m_width), 0);
  m_scores.assign(9 * static_cast<std::size_t>(m_rowLength), tScore{});
  features.clear();
  ImageTransferHeader out = header;
  out.colorDepth = eColorDepthRGB24;
  // The first two and last two lines are never the centre of a five-line window and are not sent
  // on.
  out.length = header.length - 4;
  return NextReceiver().OpenPage(out);
}

unsigned char* CFeatureDetector::GetLine() {
  if (m_lines.empty()) return nullptr;
  // The same slot is returned until SubmitLine advances the index; it replaces the line five
  // earlier.
  return m_lines.data() + static_cast<std::size_t>(m_lineIndex % 5) * static_cast<std::size_t>(m_width);
}

// Compares the 3x3 patch around each pixel with the patch moved one pixel in each of eight
// directions and keeps the smallest and largest sum of squared differences. A flat area gives 0
// for both; along a straight edge the smallest stays low, so a high minimum marks a corner or
// spot. Needs n >= 4; rows[2] is line n - 2.
void CFeatureDetector::ScoreCentreLine(std::int32_t n) {
  const unsigned char* rows[5];
  for (int r = 0; r < 5; ++r) rows[r] = m_lines.data() + static_cast<std::size_t>((n - 4 + r) % 5) * static_cast<std::size_t>(m_width);
  tScore* row = ScoreRow(n - 2);
  const std::int32_t last = m_width - 1;
  // The band's first two columns and its last one are not scored.
  const std::int32_t xEnd = std::min(m_bandEnd - 2, m_bandStart + m_rowLength - 2);
  for (std::int32_t x = m_bandStart + 2; x <= xEnd; ++x) {
    // The window of the last scored column reaches one column past the band; at the
    // page's right edge that column is the line's last pixel again.
    std::int32_t columns[5];
    for (int c = 0; c < 5; ++c) columns[c] = std::clamp(x - 2 + c, 0, last);
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t hi = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (dy == 0 && dx == 0) continue;
        std::uint32_t e = 0;
        for (int r = -1; r <= 1; ++r) {
          const unsigned char* shifted = rows[2 + r + dy];
          const unsigned char* centre = rows[2 + r];
          for (int c = -1; c <= 1; ++c) {
            const std::int32_t diff = static_cast<std::int32_t>(shifted[columns[2 + c + dx]]) - centre[columns[2 + c]];
            // Nine squares of at most 255 * 255 add up to 585225, well within 32 bits.
            e += static_cast<std::uint32_t>(diff * diff);
          }
        }
        lo = std::min(lo, e);
        hi = std::max(hi, e);
      }
    }
    row[x - m_bandStart] = {lo, hi};
  }
}

// Examines the row n - 6, the middle of the nine rows n - 10 to n - 2, and takes a score as a
// feature when nothing in the 9x9 window around it is larger.
void CFeatureDetector::FindFeatures(std::int32_t n) {
  const std::int32_t iEnd = std::min(m_bandWidth - 5, m_rowLength - 1);
  tScore* middle = ScoreRow(n - 6);
  for (std::int32_t i = 4; i <= iEnd; ++i) {
    const std::uint32_t v = middle[i].min;
    if (v <= 48) continue;
    const std::int32_t lo = i - 4;
    // Cuts the window off only where the band is wider than the page.
    const std::int32_t hi = std::min(i + 4, m_rowLength - 1);
    bool larger = false;
    for (std::int32_t line = n - 10; line <= n - 2 && !larger; ++line) {
      const tScore* row = ScoreRow(line);
      for (std::int32_t k = lo; k <= hi; ++k) {
        if (row[k].min > v) {
          larger = true;
          break;
        }
      }
    }
    if (larger) continue;
    tFeatureInfo feature;
    feature.x = m_bandStart + i;
    feature.y = n - 7;
    feature.strength = static_cast<std::uint8_t>(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(v))) & 0xFF);
    features.push_back(feature);
    // Equal scores do not rule each other out above, so the whole window is zeroed once a feature
    // is taken. The zeros stay for the following lines, which keeps features more than four
    // columns or four rows apart.
    for (std::int32_t line = n - 10; line <= n - 2; ++line) {
      tScore* row = ScoreRow(line);
      for (std::int32_t k = lo; k <= hi; ++k) row[k].min = 0;
    }
  }
}

ImageTransferResult CFeatureDetector::SubmitLine() {
  const std::int32_t n = m_lineIndex;
  // Until five lines are there nothing can be scored, so these lines are only stored.
  if (n < 4) {
    ++m_lineIndex;
    return {};
  }
  ScoreCentreLine(n);
  unsigned char* out = NextReceiver().GetLine();
  if (out == nullptr) return FileError(eFileNextBufferNull);
  const unsigned char* centre = m_lines.data() + static_cast<std::size_t>((n - 2) % 5) * static_cast<std::size_t>(m_width);
  const tScore* row = ScoreRow(n - 2);
  for (std::int32_t x = 0; x < m_width; ++x) {
    unsigned char* pixel = out + 3 * static_cast<std::size_t>(x);
    pixel[0] = centre[x];
    pixel[1] = 0;
    pixel[2] = 0;
    const std::int32_t i = x - m_bandStart;
    // Outside the band both score channels stay 0.
    if (x >= m_bandStart && x < m_bandEnd && i < m_rowLength) {
      pixel[1] = static_cast<unsigned char>(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(row[i].max))) & 0xFF);
      pixel[2] = static_cast<unsigned char>(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(row[i].min))) & 0xFF);
    }
  }
  const ImageTransferResult result = NextReceiver().SubmitLine();
  // Has to follow the output loop, because it may zero scores in row n - 2, which that loop has
  // just shown. A band under nine columns cannot hold a window.
  if (n > 12 && m_bandWidth > 8) FindFeatures(n);
  ++m_lineIndex;
  return result;
}

// Leaves features, the cell count and the line index alone, so ReduceToBest still works after the
// page is closed. GetLine returns null from here on.
void CFeatureDetector::EmptyRings() {
  m_lines = {};
  m_scores = {};
}

ImageTransferResult CFeatureDetector::ClosePage() {
  EmptyRings();
  return NextReceiver().ClosePage();
}

ImageTransferResult CFeatureDetector::CancelPage() {
  EmptyRings();
  return NextReceiver().CancelPage();
}

// Keeps at most `count` features, spread over the length of the page instead of crowded where the
// scores are highest.
void CFeatureDetector::ReduceToBest(unsigned long count) {
  if (features.size() > count) {
    const std::int64_t cells = m_cellCount;
    // A page of unknown length is spread over the lines it really had.
    const std::int64_t length = std::max<std::int64_t>({m_length, m_lineIndex, 1});
    std::vector<std::vector<tFeatureInfo>> buckets(static_cast<std::size_t>(cells));
    for (const tFeatureInfo& f : features) {
      // With 4 cells and 1100 lines, y = 600 falls into cell 2. The clamp takes in a y at or past
      // the length.
      const std::int64_t bucket = std::clamp<std::int64_t>(cells * std::max(0, f.y) / length, 0, cells - 1);
      buckets[static_cast<std::size_t>(bucket)].push_back(f);
    }
    features.clear();
    std::vector<std::size_t> order(buckets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Orders the cells by size, fewest features first, so what a sparse cell leaves unused goes to
    // the fuller ones.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        if (buckets[order[j]].size() < buckets[order[i]].size()) std::swap(order[i], order[j]);
      }
    }
    unsigned long budget = count;
    for (std::size_t k = 0; k < order.size(); ++k) {
      std::vector<tFeatureInfo>& bucket = buckets[order[k]];
      if (bucket.empty()) continue;
      // The remaining budget is shared among the cells not yet visited. With count 10 and cells of
      // 1, 4 and 20 features, the quotas are 3, 4 and 5, and 1 + 4 + 5 = 10 are kept. Empty cells
      // come first and use up nothing.
      const unsigned long quota = budget / static_cast<unsigned long>(order.size() - k);
      if (bucket.size() > quota) {
        // The resize keeps the front of the bucket, so this order decides which features survive.
        std::sort(bucket.begin(), bucket.end(), LessThanPredictor);
        bucket.resize(quota);
      }
      budget -= static_cast<unsigned long>(bucket.size());
      features.insert(features.end(), bucket.begin(), bucket.end());
    }
  }
  // Runs even when nothing was dropped, so the order of the result does not depend on `count`.
  std::sort(features.begin(), features.end(), YLessThanPredictor);
}

}  // namespace QX
