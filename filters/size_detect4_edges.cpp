// The edge finding of the version 4 size detector: spans of the high range at 27
// thresholds, a consensus of their starts and stops by clustering, and a refinement of
// both edges on the last lines of the page.

#include <algorithm>
#include <cmath>
#include <sstream>

#include "filters/filter_size_detect4.h"

namespace QX {

namespace {

constexpr int kThresholds = 27;
constexpr float kFirstThreshold = 1.5f;
// The 27 thresholds run from 1.5 to 1.5 + 26 x 0.25 = 8.0. All of them are multiples of a quarter
// and so exact in float: adding the step again and again in ProcessData gathers no rounding error.
constexpr float kThresholdStep = 0.25f;
constexpr double kRunFactor = 0.8;
constexpr int kMinRunLength = 30;
constexpr int kCoarseGap = 300;
constexpr int kFineGap = 15;
constexpr float kOutlierBound = 25.0f;
constexpr int kFineMinSize = 6;
constexpr int kCoarseMinSize = 5;
constexpr int kMargin = 20;    // half band, expected edge position in a band, border guard
constexpr int kLocalHalf = 2;  // local deviation over x - 2 .. x + 2
constexpr int kProfileAverage = 5;
constexpr float kFlatness = 1.0f;
constexpr int kFlatNeighbours = 3;
constexpr int kShift = 2;

// The population deviation of every element's 5-column neighbourhood within its line.
template <class T>
void LocalDeviation(const CLineArray<T>& in, CLineArray<float>& out) {
  const std::int32_t width = in.Width();
  for (std::int32_t r = 0; r < in.LineCount(); ++r) {
    const T* v = in.Line(r).Data();
    float* o = out.Line(r).Data();
    for (std::int32_t x = 0; x < width; ++x) {
      // At the ends of a line the window shrinks, and c counts the columns really used: 3 at
      // column 0, 4 at column 1, 5 further in. For a line starting 0, 1, 2 the first mean is 1 and
      // the first result sqrt(2 / 3), about 0.82.
      const std::int32_t a = std::max(x - kLocalHalf, 0), b = std::min(x + kLocalHalf, width - 1);
      const float c = static_cast<float>(b - a + 1);
      float mean = 0.0f;
      for (std::int32_t k = a; k <= b; ++k) mean += static_cast<float>(v[k]);
      mean /= c;
      float sum = 0.0f;
      for (std::int32_t k = a; k <= b; ++k) {
        const float d = static_cast<float>(v[k]) - mean;
        sum += d * d;
      }
      o[x] = std::sqrt(sum / c);
    }
  }
}

}  // namespace

// Every threshold contributes one start and one stop, and the clustering then picks the edge that
// enough thresholds agree on. Needs m_pMaximum and m_pMinimum filled for the whole width; of
// m_result it sets left and right, nothing else.
int CFilterSizeDetect4Deviation2016Impl::ProcessData() {
  const std::int32_t w = m_header.width;
  float* range = m_pRange->Data();
  for (std::int32_t x = 0; x < w; ++x) range[x] = m_pMaximum->Data()[x] - m_pMinimum->Data()[x];
  List starts, stops;
  float t = kFirstThreshold;
  for (int i = 0; i < kThresholds; ++i, t += kThresholdStep) {
    int start = 0, stop = 0, count = 0;
    FindLargestArea2(t, m_pRange.get(), &start, &stop, &count);
    starts.push_back(start);
    stops.push_back(stop);
  }
  const std::int32_t l = DetermineStart(starts, w, kCoarseGap, kFineGap);
  const std::int32_t r = DetermineStop(stops, w, kCoarseGap, kFineGap);
  int refinedLeft = l, refinedRight = r;
  FindPositionsMoreAccurate(&refinedLeft, &refinedRight);
  // A refined edge close to its border gives way to the coarse one, each side on its own: with w =
  // 850 a refined right edge of 829 is kept, while 830 is replaced by r. Each test looks at one
  // border, so the clamp has to catch a left edge beyond the last column.
  const std::int32_t left = refinedLeft >= kMargin ? refinedLeft : l;
  const std::int32_t right = refinedRight < w - kMargin ? refinedRight : r;
  m_result.left = std::clamp(left, 0, w - 1);
  m_result.right = std::clamp(right, 0, w - 1);
  return 0;
}

// Returns the number of runs of at least 30 columns. Start and stop enclose all of these, gaps
// included: runs from 100 to 400 and from 450 to 900 give 100 and 900. A stop in the list is the
// first column after its run, or w - 1 for a run still open at the end of the line.
int CFilterSizeDetect4Deviation2016Impl::FindLargestArea2(float threshold, const CLine<float>* line, int* start,
                                                          int* stop, int* count) {
  const std::int32_t w = line->Width();
  const float* v = line->Data();
  const double u = kRunFactor * threshold;
  *count = 0;
  List starts, stops, lengths;
  int best = 0, bestStart = 0, bestStop = 0;
  bool inside = false;
  // Column 0 is not read. Column 1 decides for it and has to reach the full threshold, while a run
  // elsewhere only has to exceed 0.8 of it. With threshold 2, u is 1.6: a value of 1.8 in column 1
  // opens a run at column 1, a value of 2 opens it at column 0.
  if (w >= 2 && v[1] >= threshold) {
    *count = 1;
    starts.push_back(0);
    inside = true;
  }
  int length = 0;
  for (std::int32_t i = 1; i < w; ++i) {
    if (static_cast<double>(v[i]) > u) {
      if (!inside) {
        ++*count;
        starts.push_back(i);
      }
      ++length;
      inside = true;
    } else {
      if (inside) {
        stops.push_back(i);
        lengths.push_back(length);
        // The strict comparison keeps the leftmost of equally long runs.
        if (length > best) {
          best = length;
          bestStart = starts.back();
          bestStop = i;
        }
      }
      length = 0;
      inside = false;
    }
  }
  if (inside) {
    stops.push_back(w - 1);
    lengths.push_back(length);
    if (length > best) {
      bestStart = starts.back();
      bestStop = bestStart + length;
    }
  }
  // The three lists hold one entry per run and must lose the same index together. Going backwards
  // keeps the indexes still to be visited valid after an erase.
  for (std::size_t k = lengths.size(); k-- > 0;) {
    if (lengths[k] < kMinRunLength) {
      starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(k));
      stops.erase(stops.begin() + static_cast<std::ptrdiff_t>(k));
      lengths.erase(lengths.begin() + static_cast<std::ptrdiff_t>(k));
      --*count;
    }
  }
  // Without a run of 30 columns the longest short one supplies the edges, although the returned
  // count is 0. If no column exceeded u, both are 0.
  if (lengths.empty()) {
    *start = bestStart;
    *stop = bestStop;
  } else {
    *start = *std::min_element(starts.begin(), starts.end());
    *stop = *std::max_element(stops.begin(), stops.end());
  }
  return *count;
}

namespace {

std::int32_t RoundToColumn(float m, int width) {
  return std::clamp(static_cast<std::int32_t>(std::round(m)), 0, std::max(width - 1, 0));
}

}  // namespace

// Coarse clustering first picks the region, fine clustering then the edge inside it. If either
// finds no cluster, the median of all values decides, not that of the coarse cluster. The answer
// for an empty list is width, one past the last column, so a caller has to clamp it.
std::int32_t CFilterSizeDetect4Deviation2016Impl::DetermineStart(List values, int width, int coarseGap, int fineGap) {
  if (values.empty()) return width;
  List cluster, cluster2;
  bool found = false, found2 = false;
  Group3(values, coarseGap, width, true, &cluster, &found);
  float m = 0.0f;
  if (found) {
    Group2(cluster, fineGap, width, true, &cluster2, &found2);
    m = found2 ? GetMedian(cluster2) : GetMedian(values);
  } else {
    m = GetMedian(values);
  }
  return RoundToColumn(m, width);
}

// Mirrors DetermineStart: the clustering prefers high columns instead of low ones, and an empty
// list gives 0.
std::int32_t CFilterSizeDetect4Deviation2016Impl::DetermineStop(List values, int width, int coarseGap, int fineGap) {
  if (values.empty()) return 0;
  List cluster, cluster2;
  bool found = false, found2 = false;
  Group3(values, coarseGap, width, false, &cluster, &found);
  float m = 0.0f;
  if (found) {
    Group2(cluster, fineGap, width, false, &cluster2, &found2);
    m = found2 ? GetMedian(cluster2) : GetMedian(values);
  } else {
    m = GetMedian(values);
  }
  return RoundToColumn(m, width);
}

// Sorts the values, cuts them into clusters wherever neighbours differ by more than gap, and lets
// FindLocalArray choose one. The walk goes from the inside of the page outwards: from high to low
// columns for a start, from low to high for a stop. Found is set only if at least two values
// survive the outlier removal.
void CFilterSizeDetect4Deviation2016Impl::GroupOf(GroupKind kind, List values, int gap, int width, bool startSide,
                                                  List* out, bool* found) {
  *found = false;
  out->clear();
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  while (!values.empty() && values.back() == width - 1) values.pop_back();
  // Values at the last column were dropped above. If there was nothing else, found stays false and
  // DetermineStop falls back to the median of its full list, which is then width - 1.
  if (values.empty()) return;
  List sizes;
  DetermineSubgroups(values, &sizes, gap);
  // Cluster bounds in ascending value order.
  std::vector<std::pair<std::size_t, std::size_t>> clusters;
  std::size_t offset = 0;
  for (std::int32_t size : sizes) {
    clusters.emplace_back(offset, offset + static_cast<std::size_t>(size));
    offset += static_cast<std::size_t>(size);
  }
  const std::int32_t initialSize = kind == eGroupPlain ? 0 : kind == eGroupFine ? kFineMinSize : kCoarseMinSize;
  std::int32_t minimumSize = initialSize;
  // The reference lies outside the range of columns, so the first cluster that is large enough is
  // accepted whatever its mean.
  float referenceMean = startSide ? static_cast<float>(width + 1.0) : -1.0f;
  List accepted;
  const auto visit = [&](std::size_t c) {
    List cluster(values.begin() + static_cast<std::ptrdiff_t>(clusters[c].first),
                 values.begin() + static_cast<std::ptrdiff_t>(clusters[c].second));
    if (startSide) std::reverse(cluster.begin(), cluster.end());
    FindLocalArray(cluster, &accepted, &minimumSize, &startSide, &referenceMean);
    // FindLocalArray raises the minimum to the size of the cluster it accepted; the fine kind
    // takes that back. Take start clusters of 4, 10 and 13 values in ascending column order. The
    // coarse kind accepts the 13 and then refuses the 10; the fine kind goes on to the 10 and
    // refuses only the 4, as it is below 6.
    if (kind == eGroupFine) minimumSize = kFineMinSize;
  };
  if (startSide) {
    for (std::size_t c = clusters.size(); c-- > 0;) visit(c);
  } else {
    for (std::size_t c = 0; c < clusters.size(); ++c) visit(c);
  }
  // Only neighbouring values limit a cluster, so it can be much wider than gap. At gap 300, the
  // values 100, 380, 660, 660, 660 form one cluster with median 660; the bound of 150 removes 100
  // and 380. The median is taken once, before the loop, so erasing does not move it.
  const float bound = kind == eGroupCoarse ? static_cast<float>(gap / 2) : kOutlierBound;
  const float median = GetMedian(accepted);
  for (std::size_t k = accepted.size(); k-- > 0;) {
    if (std::fabs(static_cast<float>(accepted[k]) - median) > bound) {
      accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  *found = accepted.size() >= 2;
  // The order of the result does not affect the edges: GroupOf and GetMedian both sort their own
  // copy.
  out->assign(accepted.rbegin(), accepted.rend());
}

void CFilterSizeDetect4Deviation2016Impl::Group(List values, int gap, int width, bool startSide, List* out,
                                                bool* found) {
  GroupOf(eGroupPlain, std::move(values), gap, width, startSide, out, found);
}

void CFilterSizeDetect4Deviation2016Impl::Group2(List values, int gap, int width, bool startSide, List* out,
                                                 bool* found) {
  GroupOf(eGroupFine, std::move(values), gap, width, startSide, out, found);
}

void CFilterSizeDetect4Deviation2016Impl::Group3(List values, int gap, int width, bool startSide, List* out,
                                                 bool* found) {
  GroupOf(eGroupCoarse, std::move(values), gap, width, startSide, out, found);
}

// Accepts a cluster that has at least minimumSize values and lies further out than the last
// accepted one, then makes its mean and size the new marks to beat. The caller therefore has to
// keep all three states from one visit to the next.
void CFilterSizeDetect4Deviation2016Impl::FindLocalArray(const List& cluster, List* accepted, std::int32_t* minimumSize,
                                                         bool* startSide, float* referenceMean) {
  if (static_cast<std::int64_t>(cluster.size()) < *minimumSize) return;
  const float m = GetMean(cluster);
  if (*startSide ? m < *referenceMean : m > *referenceMean) {
    *accepted = cluster;
    *referenceMean = GetMean(*accepted);
    *minimumSize = static_cast<std::int32_t>(accepted->size());
  }
}

// Turns gaps into cluster sizes. For 10, 12, 14, 50, 52 and gap 15 the differences 2, 2, 36, 2
// give the flags 0, 0, 1, 0. With a 1 added at both ends the ones stand at 0, 3 and 5, so the
// sizes are 3 and 2. The sizes add up to the number of values, which GroupOf relies on for its
// offsets.
void CFilterSizeDetect4Deviation2016Impl::DetermineSubgroups(const List& sorted, List* sizes, int gap) {
  List d, flags, breaks;
  Diff(sorted, &d);
  Distinguish(d, &flags, gap);
  flags.insert(flags.begin(), 1);
  flags.push_back(1);
  FindIndicesWhere(flags, &breaks, 0);
  Diff(breaks, sizes);
}

// Appends without clearing, as Distinguish and FindIndicesWhere do, so out has to arrive empty.
void CFilterSizeDetect4Deviation2016Impl::Diff(const List& values, List* out) {
  for (std::size_t i = 1; i < values.size(); ++i) out->push_back(values[i] - values[i - 1]);
}

void CFilterSizeDetect4Deviation2016Impl::Distinguish(const List& values, List* out, int threshold) {
  for (std::int32_t v : values) out->push_back(v > threshold ? 1 : 0);
}

void CFilterSizeDetect4Deviation2016Impl::FindIndicesWhere(const List& values, List* out, int threshold) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > threshold) out->push_back(static_cast<std::int32_t>(i));
  }
}

float CFilterSizeDetect4Deviation2016Impl::GetMean(const List& values) {
  if (values.empty()) return 0.0f;
  float sum = 0.0f;
  for (std::int32_t v : values) sum += static_cast<float>(v);
  return sum / static_cast<float>(values.size());
}

// Takes the list by value because it sorts it. An even count gives the mean of the middle two,
// which can end in .5; RoundToColumn then rounds 12.5 up to 13.
float CFilterSizeDetect4Deviation2016Impl::GetMedian(List values) {
  if (values.empty()) return -1.0f;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return static_cast<float>(values[n / 2]);
  return (static_cast<float>(values[n / 2 - 1]) + static_cast<float>(values[n / 2])) * 0.5f;
}

// Both bands are cut out around the coarse edges before DetermineMax overwrites left and right.
// The bands are narrowed where they would pass column 0 on the left or column w - 1 on the right.
int CFilterSizeDetect4Deviation2016Impl::FindPositionsMoreAccurate(int* left, int* right) const {
  const std::int32_t w = m_header.width;
  const int l = *left, r = *right;
  const int leftFrom = std::max(l - kMargin, 0);
  CLineArray<unsigned char> leftBand((l - leftFrom) + kMargin + 1, m_iRefinementLines);
  m_pRefinement->GetROI(&leftBand, 0, -1, leftFrom, l + kMargin);
  const int rightTo = std::min(r + kMargin, w - 1);
  CLineArray<unsigned char> rightBand((rightTo - r) + kMargin + 1, m_iRefinementLines);
  m_pRefinement->GetROI(&rightBand, 0, -1, r - kMargin, rightTo);
  DetermineMax(&leftBand, l, kMargin, left);
  DetermineMax(&rightBand, r, kMargin, right);
  return 0;
}

// Reduces the band to one smoothed value per column, the mean local deviation, and takes the peak
// nearest to the expected position. For position 500 and margin 20 the band starts at column 480:
// a peak at 22 is column 502, and less the shift of 2 the result is 500.
int CFilterSizeDetect4Deviation2016Impl::DetermineMax(const CLineArray<unsigned char>* band, int position, int margin,
                                                      int* out) {
  const std::int32_t b = band->Width();
  CLineArray<float> local(b, band->LineCount());
  LocalDeviation(*band, local);
  CLine<float> m(b);
  local.CalcMean(&m, 0, -1);
  m.MvgAvgFilt1(kProfileAverage);
  std::vector<float> values;
  std::vector<std::int32_t> peaks;
  m.FindPeaks(&values, &peaks);
  // Peaks that rise less than the flatness above their neighbours on one side are dropped.
  for (int direction : {-1, 1}) {
    // Each direction needs a difference of at least 1 within three columns. A peak of 4.0 with
    // 3.5, 3.2 and 3.1 on one side reaches only 0.9 and goes. Neighbours outside the band do not
    // count, so a peak in the first or last column is dropped as well.
    for (std::size_t i = peaks.size(); i-- > 0;) {
      const std::int32_t k = peaks[i];
      float largest = 0.0f;
      for (int j = 0; j <= kFlatNeighbours; ++j) {
        const std::int32_t at = k + direction * j;
        if (at >= 0 && at < b) largest = std::max(largest, std::fabs(m[at] - m[k]));
      }
      if (largest < kFlatness) peaks.erase(peaks.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // When no peak is left, the highest point of the profile stands in, the first one if several are
  // equal.
  if (peaks.empty() && b > 0) {
    peaks.push_back(static_cast<std::int32_t>(std::max_element(m.Data(), m.Data() + b) - m.Data()));
  }
  // The start value exceeds any distance in a band of at most 41 columns, so the first peak is
  // always taken. On a tie the peak earlier in the list stays.
  int best = 5000, c = 0;
  for (std::int32_t p : peaks) {
    const int distance = std::abs(p - margin);
    if (distance < best) {
      best = distance;
      c = p;
    }
  }
  *out = c - kShift + (position - margin);
  return 0;
}

namespace {

template <class T>
std::string ListText(const std::vector<T>& values) {
  std::ostringstream text;
  // Going through double prints whole numbers without a decimal point, but the stream's default of
  // six significant digits turns 1234567 into 1.23457e+06.
  for (const T& v : values) text << static_cast<double>(v) << '\n';
  return text.str();
}

}  // namespace

void CFilterSizeDetect4Deviation2016Impl::LogData(float value, const std::string& name,
                                                  const CSizeDetectIni& settings) {
  LogData(std::vector<float>{value}, name, settings);
}

void CFilterSizeDetect4Deviation2016Impl::LogData(const std::vector<int>& values, const std::string& name,
                                                  const CSizeDetectIni& settings) {
  // The text is built only when dumps are on, and a failed write is ignored, so logging cannot
  // change the detection.
  if (settings.DataDumps()) settings.WriteCppDump(name, ".txt", ListText(values));
}

void CFilterSizeDetect4Deviation2016Impl::LogData(const std::vector<float>& values, const std::string& name,
                                                  const CSizeDetectIni& settings) {
  if (settings.DataDumps()) settings.WriteCppDump(name, ".txt", ListText(values));
}

// Writes its input and both deviations as files for comparison by eye or tool; it checks nothing
// itself. Line r rises by r per column, so the local deviation is r x sqrt(2) inside the line and
// r x sqrt(2 / 3) in its first and last column.
void CFilterSizeDetect4Deviation2016Impl::Test(const CSizeDetectIni& settings) {
  constexpr std::int32_t kColumns = 10, kLines = 5;
  CLineArray<float> input(kColumns, kLines);
  for (std::int32_t r = 0; r < kLines; ++r) {
    for (std::int32_t x = 0; x < kColumns; ++x) input.Line(r)[x] = static_cast<float>(x * r);
  }
  input.WriteDataToTextFile("Test_input", settings);
  CLine<float> deviation(kColumns);
  input.CalcSTD(&deviation, 0, kLines - 1);
  deviation.WriteDataToTextFile("Test_std", settings);
  CLineArray<float> local(kColumns, kLines);
  LocalDeviation(input, local);
  local.WriteDataToTextFile("Test_movstd", settings);
}

}  // namespace QX
