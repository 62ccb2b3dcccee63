// The alignment of the stitcher: for each neighbouring pair of passes, the rigid
// transform that carries the features of one pass onto those of the other.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "formats/file_result_codes.h"
#include "formats/stitch_matrix.h"
#include "formats/stitch_pages_writer.h"
#include "runtime/file_log.h"

namespace QX {

namespace {

constexpr int eNotAbleToStitch = 1107;

// The features of one pass in a grid of square cells, for the search of a partner near
// a point: cell (row, column) holds entries [start[cell], start[cell + 1]).
class CFeatureGrid {
 public:
  CFeatureGrid(const CStitchPagesWriter::tFeatures& features, int band, int height) {
    // The cell size grows with the area, so the grid stays near 40000 cells: a band of 600 by a
    // height of 6600 gives sqrt(99) + 0.5, truncated to 10, hence 60 columns by 660 rows. The
    // floor of 6 limits Near to three cells in each direction.
    m_cell = std::max(6, static_cast<int>(std::sqrt(static_cast<double>(band) * height / 40000.0) + 0.5));
    m_columns = std::max(0, (band + m_cell - 1) / m_cell);
    m_rows = std::max(0, (height + m_cell - 1) / m_cell);
    m_start.assign(static_cast<std::size_t>(m_columns) * static_cast<std::size_t>(m_rows) + 1, 0);
    std::vector<int> cellOf;
    cellOf.reserve(features.size());
    for (const auto& f : features) {
      const int column = f.x >= 0 ? f.x / m_cell : -1;
      const int row = f.y >= 0 ? f.y / m_cell : -1;
      // Only what lies within the band and the pass can be a partner.
      const bool inside = column >= 0 && column < m_columns && row >= 0 && row < m_rows;
      cellOf.push_back(inside ? row * m_columns + column : -1);
      // Counted one slot late, so that the running sum below turns counts into starts: counts 2,
      // 0, 3 stand as 0, 2, 0, 3 and become 0, 2, 2, 5.
      if (inside) ++m_start[static_cast<std::size_t>(row * m_columns + column) + 1];
    }
    for (std::size_t i = 1; i < m_start.size(); ++i) m_start[i] += m_start[i - 1];
    m_entries.resize(static_cast<std::size_t>(m_start.back()));
    // A copy of the starts serves as the write position of each cell. Features keep their list
    // order within a cell, which later decides between equally near partners.
    std::vector<int> fill(m_start.begin(), m_start.end() - 1);
    for (std::size_t i = 0; i < features.size(); ++i) {
      if (cellOf[i] < 0) continue;
      m_entries[static_cast<std::size_t>(fill[static_cast<std::size_t>(cellOf[i])]++)] = {features[i].x, features[i].y};
    }
  }

  // Calls visit(x, y) for the entries of the cells within 6 pixels of (ix, iy), in cell
  // order, until it returns true.
  template <typename Visit>
  void Near(int ix, int iy, Visit visit) const {
    if (m_columns == 0 || m_rows == 0) return;
    // The cells reach further than 6 pixels, so the visitor must check the distance itself. A
    // point far enough past the last cell gives c0 > c1 or r0 > r1 and visits nothing.
    const int c0 = std::max(0, (ix - 6) / m_cell);
    const int c1 = std::min(m_columns - 1, (ix + 6) / m_cell);
    const int r0 = std::max(0, (iy - 6) / m_cell);
    const int r1 = std::min(m_rows - 1, (iy + 6) / m_cell);
    for (int r = r0; r <= r1; ++r) {
      for (int c = c0; c <= c1; ++c) {
        const std::size_t cell = static_cast<std::size_t>(r * m_columns + c);
        for (int e = m_start[cell]; e < m_start[cell + 1]; ++e) {
          if (visit(m_entries[static_cast<std::size_t>(e)].x, m_entries[static_cast<std::size_t>(e)].y)) return;
        }
      }
    }
  }

 private:
  struct tEntry {
    int x = 0;
    int y = 0;
  };
  int m_cell = 6;
  int m_columns = 0;
  int m_rows = 0;
  std::vector<int> m_start;
  std::vector<tEntry> m_entries;
};

// The length of a difference as the search compares it: squares summed in single
// precision, the root in double, truncated.
int PairLength(int dx, int dy) {
  return static_cast<int>(std::sqrt(static_cast<double>(static_cast<float>(dx * dx + dy * dy))));
}

// Rounds to the nearest only from 0 up, since the cast truncates toward zero: 10.6 gives 11, but
// -1.2 gives 0. Callers therefore drop negative coordinates first.
int Round(float v) { return static_cast<int>(static_cast<double>(v) + 0.5); }

}  // namespace

// Tries long feature pairs of the first image against pairs of similar length in the second, keeps
// the transform that brings the most other features onto partners, and refines it by least
// squares. `out` maps full-size pixels of the first image to the second. With a failure code it
// still holds the unrotated fallback shift, which the caller goes on to use, while `confidence`
// may already be above 0.
std::int32_t CStitchPagesWriter::EstimateAlignment(int pair, CMapper* out, int from, int to, float* confidence) {
  // Savers and feature lists are indexed separately because the center pass has two lists: 2 for
  // its match with the left pass, 3 for its match with the right.
  static const struct {
    const char* name;
    int image0;
    int list0;
    int image1;
    int list1;
  } kPairs[3] = {{"left/right", eLeft, 0, eRight, 1}, {"left/center", eLeft, 0, eCenter, 2}, {"center/right", eCenter, 3, eRight, 1}};
  const auto& p = kPairs[pair];
  const tFeatures& f0 = m_features[p.list0];
  const tFeatures& f1 = m_features[p.list1];
  // Features are in pixels reduced by this factor, image sizes and `out` in full ones, so sizes
  // are divided by r and the offsets found are multiplied by it.
  const int r = std::max(1, m_reduction);
  const int w0 = m_savers[p.image0].OutputWidth();
  const int h0 = m_savers[p.image0].OutputLines();
  const int w1 = m_savers[p.image1].OutputWidth();
  const int h1 = m_savers[p.image1].OutputLines();
  // The fallback lays the passes over each other by the nominal overlap: 300 dpi and 1.5 inches
  // give 450 pixels, and with w0 = 5000 the offset is -4550, so column 4550 of the first image
  // falls on column 0 of the second.
  const float overlapPixels = static_cast<float>(m_dpi) * m_overlapInches;
  *out = CMapper(0.0f, 1.0f, -(static_cast<float>(w0) - overlapPixels), 0.0f);
  *confidence = 0.0f;
  const int n0 = static_cast<int>(f0.size());
  const int n1 = static_cast<int>(f1.size());
  if (n0 < 2 || n1 < 2) {
    FileLogW("Stitcher - too few features %d/%d for %s; skip\n", n0, n1, p.name);
    return FileErrorCode(eNotAbleToStitch);
  }
  const int h = static_cast<int>(static_cast<unsigned>(std::max(0, h1)) / static_cast<unsigned>(r));
  const int band = static_cast<int>(overlapPixels / static_cast<float>(r));
  const CFeatureGrid grid(f1, band, h);
  FileLogW("Find best match %s...\n", p.name);

  int minY = f0[0].y;
  int maxY = f0[0].y;
  for (const auto& f : f0) {
    minY = std::min(minY, f.y);
    maxY = std::max(maxY, f.y);
  }
  // A long baseline fixes the angle best, as a pixel of error turns it least. With y from 100 to
  // 2100 a pair must be at least 1600 apart, counted as |dx| + |dy|.
  const int minDist = static_cast<int>(0.8 * (static_cast<double>(maxY) - minY));

  // The pairs of image 1 by length, so that each pair of image 0 meets only those whose
  // length is within 6 of its own; they are then taken in (k, l) order, as an exhaustive
  // search would meet them, so the earliest of equal candidates still wins.
  struct tPair1 {
    int length;
    int k;
    int l;
  };
  std::vector<tPair1> pairs1;
  pairs1.reserve(static_cast<std::size_t>(n1) * static_cast<std::size_t>(n1 - 1) / 2);
  for (int k = 0; k + 1 < n1; ++k) {
    // Only k < l is kept, so i is tried on k and j on l, not crosswise: a match needs both lists
    // to hold the two features in the same order.
    for (int l = k + 1; l < n1; ++l) pairs1.push_back({PairLength(f1[l].x - f1[k].x, f1[l].y - f1[k].y), k, l});
  }
  std::stable_sort(pairs1.begin(), pairs1.end(), [](const tPair1& a, const tPair1& b) { return a.length < b.length; });
  std::vector<tPair1> matching;

  const auto countInliers = [&](const CMapper& m, int i, int j) {
    int inliers = 0;
    for (int n = 0; n < n0; ++n) {
      if (n == i || n == j) continue;
      float X = 0, Y = 0;
      m.Map(f0[n].x, f0[n].y, &X, &Y);
      if (X < 0 || Y < 0) continue;
      const int ix = Round(X);
      const int iy = Round(Y);
      bool hit = false;
      // Stops at the first partner, so a feature counts once. Mapped to (100, 51), it accepts
      // (103, 49), as 3 + 2 = 5.
      grid.Near(ix, iy, [&](int x, int y) { return hit = std::abs(x - ix) + std::abs(y - iy) <= 5; });
      if (hit) ++inliers;
    }
    return inliers;
  };

  // Starting at 1 means that a candidate must bring two further features into place to be taken;
  // bi stays -1 when none does.
  int best = 1;
  int bi = -1, bj = -1, bk = -1, bl = -1;
  CMapper m;
  for (int i = 0; i + 1 < n0; ++i) {
    m_progress.store(from + (i * (to - from)) / n0, std::memory_order_relaxed);
    for (int j = i + 1; j < n0; ++j) {
      // Polled at every pair and every candidate, so that a cancel ends even the largest
      // search within one candidate's inlier count.
      if (m_cancel.load(std::memory_order_relaxed)) {
        FileLogW("calc stitch canceled\n");
        *out = CMapper(0.0f, 1.0f, -(static_cast<float>(w0) - overlapPixels), 0.0f);
        *confidence = 0.0f;
        // The 0 returned next keeps the caller out of its failure branch, so the flag has to be
        // set here.
        m_fallback = true;
        return 0;
      }
      const int dx = f0[j].x - f0[i].x;
      const int dy = f0[j].y - f0[i].y;
      if (std::abs(dx) + std::abs(dy) < minDist) continue;
      const int len0 = PairLength(dx, dy);
      const auto lo = std::lower_bound(pairs1.begin(), pairs1.end(), len0 - 6, [](const tPair1& a, int v) { return a.length < v; });
      const auto hi = std::upper_bound(lo, pairs1.end(), len0 + 6, [](int v, const tPair1& a) { return v < a.length; });
      if (lo == hi) continue;
      matching.assign(lo, hi);
      std::sort(matching.begin(), matching.end(), [](const tPair1& a, const tPair1& b) { return a.k != b.k ? a.k < b.k : a.l < b.l; });
      for (const tPair1& q : matching) {
        if (m_cancel.load(std::memory_order_relaxed)) break;
        CMapper candidate;
        if (candidate.Set(f0[i].x, f0[i].y, f0[j].x, f0[j].y, f1[q.k].x, f1[q.k].y, f1[q.l].x, f1[q.l].y) != 0) continue;
        m = candidate;
        // Keeps rotations below about 2 degrees. The cosine is checked too, because a half turn
        // also has a small sine.
        if (std::abs(m.m_fSin) > 0.0348f || m.m_fCos < 0.0f) continue;
        const int inliers = countInliers(m, i, j);
        if (inliers > best) {
          best = inliers;
          bi = i, bj = j, bk = q.k, bl = q.l;
        }
      }
    }
  }
  FileLogW("Inliers %d\n", best);
  if (bi < 0) {
    FileLogW("No inliers found\n");
  } else {
    FileLogW("Img0 %d(%d,%d) %d(%d,%d); Img1 %d(%d,%d) %d(%d,%d)\n", bi, f0[bi].x, f0[bi].y, bj, f0[bj].x, f0[bj].y, bk, f1[bk].x,
             f1[bk].y, bl, f1[bl].x, f1[bl].y);
    // After the loops m holds the last candidate tried, so the winner is built again from its
    // saved indices.
    m.Set(f0[bi].x, f0[bi].y, f0[bj].x, f0[bj].y, f1[bk].x, f1[bk].y, f1[bl].x, f1[bl].y);
  }
  FileLogW("a=%.3f\xB0 xo=%.2f yo=%.2f\n", m.AngleDegrees(), static_cast<double>(r * m.m_fOffsetX), static_cast<double>(r * m.m_fOffsetY));

  const auto countInside = [](const tFeatures& list, const CMapper& map, int width, int height) {
    int count = 0;
    for (const auto& f : list) {
      float X = 0, Y = 0;
      map.Map(f.x, f.y, &X, &Y);
      if (X < 0 || Y < 0) continue;
      const int ix = Round(X);
      const int iy = Round(Y);
      if (ix <= width && iy <= height) ++count;
    }
    return count;
  };
  // Features that land inside the other image are those that could have found a partner; the
  // smaller count of the two directions is the base of the confidence. 12 inliers of 40 give 30
  // percent; 3 of 40 give 7.5, truncated to 7, and fail.
  const int c0 = countInside(f0, m, static_cast<int>(static_cast<unsigned>(std::max(0, w1)) / static_cast<unsigned>(r)), h);
  const int c1 = countInside(f1, m.Reverse(), static_cast<int>(static_cast<unsigned>(std::max(0, w0)) / static_cast<unsigned>(r)),
                             static_cast<int>(static_cast<unsigned>(std::max(0, h0)) / static_cast<unsigned>(r)));
  const int common = std::min(c0, c1);
  if (common < 10) {
    FileLogW("too few features %d < 10; skip\n", common);
    return FileErrorCode(eNotAbleToStitch);
  }
  *confidence = static_cast<float>(best) / static_cast<float>(common);
  const int percent = static_cast<int>(*confidence * 100.0f);
  FileLogW("Features common %d/%d confidence %d%%\n", c0, c1, percent);
  if (percent < 8) {
    FileLogW("confidence < 8; skip\n");
    return FileErrorCode(eNotAbleToStitch);
  }

  // Least squares over every feature with a partner within 6 pixels: a similarity
  // transform (c, s, xo, yo) from rows (x, -y, 1, 0) and (y, x, 0, 1).
  std::vector<float> rows;
  std::vector<float> values;
  for (const auto& f : f0) {
    float X = 0, Y = 0;
    m.Map(f.x, f.y, &X, &Y);
    if (X < 0 || Y < 0) continue;
    const int ix = Round(X);
    const int iy = Round(Y);
    // Starts at 6 with a strict comparison, so distances 0 to 5 pass, as in countInliers. Here the
    // visitor returns false to see all entries nearby and keep the nearest; the first of equals
    // stays.
    int bestDistance = 6;
    int bx = 0, by = 0;
    grid.Near(ix, iy, [&](int x, int y) {
      const int d = std::abs(x - ix) + std::abs(y - iy);
      if (d < bestDistance) {
        bestDistance = d;
        bx = x;
        by = y;
      }
      return false;
    });
    if (bestDistance >= 6) continue;
    const float fx = static_cast<float>(f.x);
    const float fy = static_cast<float>(f.y);
    // Each match adds two equations: feature (100, 20) gives (100, -20, 1, 0) for x and (20, 100,
    // 0, 1) for y, with the partner's coordinates as values in the same order.
    rows.insert(rows.end(), {fx, -fy, 1.0f, 0.0f, fy, fx, 0.0f, 1.0f});
    values.insert(values.end(), {static_cast<float>(bx), static_cast<float>(by)});
  }
  CMatrix a(4, static_cast<unsigned long>(values.size()));
  CMatrix b(1, static_cast<unsigned long>(values.size()));
  for (std::size_t row = 0; row < values.size(); ++row) {
    for (std::size_t c = 0; c < 4; ++c) a[row][c] = rows[4 * row + c];
    b[row][0] = values[row];
  }
  float p0 = 0, p1 = 0, p2 = 0, p3 = 0;
  try {
    const CMatrix at = TRANSPOSE(a);
    const CMatrix solution = INVERSE(at * a) * (at * b);
    p0 = solution[0][0];
    p1 = solution[1][0];
    p2 = solution[2][0];
    p3 = solution[3][0];
  } catch (int) {
    // Fewer than two matched features: the normal matrix has no inverse, and the
    // candidate alone is too weak to place a pass by.
    FileLogW("refinement singular with %d matches; skip\n", static_cast<int>(values.size() / 2));
    return FileErrorCode(eNotAbleToStitch);
  }
  // The fit may stretch, but a CMapper only turns and shifts, so the scale is divided out of sine,
  // cosine and offsets: p0 = 1.01, p1 = 0, p2 = -500 with r = 2 give cosine 1 and an x offset of
  // -990.1.
  const float scale = std::sqrt(p0 * p0 + p1 * p1);
  FileLogW("%f %f %f %f scale=%f\n", static_cast<double>(p0), static_cast<double>(p1), static_cast<double>(p2), static_cast<double>(p3),
           static_cast<double>(scale));
  // The negated comparison also catches a NaN, for which every ordering test is false.
  if (!(scale > 0.0f) || !std::isfinite(scale)) {
    FileLogW("refinement without scale; skip\n");
    return FileErrorCode(eNotAbleToStitch);
  }
  *out = CMapper(p1 / scale, p0 / scale, static_cast<float>(r) * p2 / scale, static_cast<float>(r) * p3 / scale);
  FileLogW("refined a=%.3f\xB0 xo=%.2f yo=%.2f\n", out->AngleDegrees(), static_cast<double>(out->m_fOffsetX),
           static_cast<double>(out->m_fOffsetY));
  return 0;
}

// Leaves the left-to-right transform in m_mappers[0] and, in modes above 2, left-to-center in
// m_mappers[1]. A pair that cannot be aligned is no error: a plain placement is used, m_fallback
// is set and 0 returned. A cancel requested before the call is forgotten, as the flag is cleared
// first.
std::int32_t CStitchPagesWriter::CalculateAlignment(float* confidence) {
  m_cancel.store(false);
  m_progress.store(0);
  m_fallback = false;
  *confidence = 0.0f;
  FileLogW("Stitcher - CalculateAlignment\n");
  if (m_mode < 2) return FileErrorCode(eFileStitchWriterInvalidArgument);
  if (m_mode == 2) {
    if (EstimateAlignment(0, &m_mappers[0], 0, 100, confidence) != 0) {
      m_fallback = true;
      FileLogW("Stitcher - left/right not aligned: placed %.2f inches over each other without rotation\n",
               static_cast<double>(m_overlapInches));
    }
  } else {
    const float leftWidth = static_cast<float>(m_savers[eLeft].OutputWidth());
    if (EstimateAlignment(1, &m_mappers[1], 0, 50, confidence) == 0) {
      float c2 = 0.0f;
      if (EstimateAlignment(2, &m_mappers[0], 50, 100, &c2) == 0) {
        // m_mappers[0] first holds center to right; chained behind left to center it becomes left
        // to right.
        m_mappers[0] = m_mappers[1].Combine(m_mappers[0]);
        FileLogW("L->R a=%.3f\xB0 xo=%.2f yo=%.2f\n", m_mappers[0].AngleDegrees(), static_cast<double>(m_mappers[0].m_fOffsetX),
                 static_cast<double>(m_mappers[0].m_fOffsetY));
      } else {
        // Keeps the rotation found for left to center but shifts by the full left width, so the
        // right pass starts where the left one ends, without overlap.
        m_mappers[0] = m_mappers[1];
        m_mappers[0].m_fOffsetX = -leftWidth;
        m_fallback = true;
        FileLogW("Stitcher - center/right not aligned: right pass placed after the left pass\n");
      }
      *confidence = std::min(*confidence, c2);
    } else {
      // The mapper copied here is the unrotated shift. Center to right is not tried, since there
      // is no measured left-to-center transform to chain it to.
      m_mappers[0] = m_mappers[1];
      m_mappers[0].m_fOffsetX = -leftWidth;
      m_fallback = true;
      FileLogW("Stitcher - left/center not aligned: placed without rotation\n");
    }
  }
  m_confidence = *confidence;
  FileLogW("Stitcher - calculate alignment done confi=%.2f\n", static_cast<double>(*confidence));
  return 0;
}

}  // namespace QX
