/*
 * Measures how many rows each camera is displaced against its left neighbour and stores the raw,
 * smoothed and low-pass filtered values in the ring's records. Initialize sizes the state of each
 * boundary, and Reset places nine iterators at fixed distances behind the newest row. From then on
 * each row added to the ring needs one ProcessRow followed by one IncrementIterators. ProcessRow
 * settles which steps can run; an active boundary then goes from tiles to difference profile, best
 * match, smoothing and low-pass. The filtered value lags behind the newest row, by 92 rows at 600
 * dpi in V1.
 */
#include "matching/live_alignment/matching.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/session_log.h"
#include "matching/live_alignment/lanczos_interpolation.h"

namespace LiveAlignment {

namespace {

constexpr float kBlackmanAlpha = 0.16f;
constexpr int kStripExtra = 9;  // confidence pixel and eight step flags

int Nearest(double v) { return static_cast<int>(std::lround(v)); }  // halves away from zero

}  // namespace

// ---- Constants and windows ----------------------------------------------------------------

int Matching::CalculateLength(int n, unsigned dpi) {
  // Above 600 dpi lengths stay at their 600 dpi value. The conversion to int truncates: 11 at 300
  // dpi is 5.5 and becomes 5.
  const unsigned d = std::min(dpi, 600u);
  return static_cast<int>((static_cast<float>(n) / 600.0f) * static_cast<float>(d));
}

// An odd length has a centre with (length - 1) / 2 rows on either side, which the distances in
// Reset rely on. 25 at 300 dpi truncates to 12 and becomes 13. The result is at least 1, so
// TILE_HEIGHT - 1 cannot go negative.
int Matching::CalculateOddLength(int n, unsigned dpi) {
  const int length = CalculateLength(n, dpi);
  return length % 2 != 0 ? length : length + 1;
}

// Reads m_bV2, so the version must be set first. At 600 dpi V1 searches 12 rows either way and V2
// 26. The threshold also differs in meaning: V1 applies it to the depth of a minimum below the
// mean, V2 to the spread between the profile's largest and smallest sample.
void Matching::SetupUpDpiDependentParameters(unsigned dpi) {
  m_Dpi = dpi;
  tConstants& c = m_Constants;
  c.TILE_HEIGHT = CalculateOddLength(11, dpi);
  c.TILE_WIDTH = CalculateLength(50, dpi);
  c.MATCH_THRESHOLD = m_bV2 ? 20.0f : 5.0f;
  c.SEARCH_RANGE = CalculateOddLength(m_bV2 ? 53 : 25, dpi);
  c.WEIGHTED_SMOOTHING_WINDOW = CalculateOddLength(m_bV2 ? 47 : 51, dpi);
  c.LOWPASS_FILTER_WINDOW = CalculateOddLength(m_bV2 ? 73 : 101, dpi);
  c.UP_SAMPLE_FACTOR = 8;
}

// With alpha 0.16, k0 is 0.42 and k2 is 0.08, so the ends come to 0.42 - 0.5 + 0.08 = 0 and the
// centre to 0.42 + 0.5 + 0.08 = 1. A zero or negative n leaves an empty window.
void Matching::GenerateBlackmanWindow(std::vector<float>& window, int n, float alpha) {
  window.assign(static_cast<std::size_t>(std::max(n, 0)), 0.0f);
  const float k0 = (1.0f - alpha) * 0.5f;
  const float k2 = alpha * 0.5f;
  const float twoPi = 6.28318530717958647692f;
  const float fourPi = 12.5663706143591729538f;
  const double last = static_cast<double>(static_cast<float>(n - 1));
  for (int i = 0; i < n; ++i) {
    // A one-point window would divide by zero: it is the window's centre value, 1.
    if (n == 1) {
      window[0] = 1.0f;
      break;
    }
    window[static_cast<std::size_t>(i)] = static_cast<float>(
        static_cast<double>(k0) - 0.5 * std::cos(static_cast<double>(twoPi) * i / last) +
        static_cast<double>(k2) * std::cos(static_cast<double>(fourPi) * i / last));
  }
}

// Weights that sum to 1 let a constant input pass a filter unchanged. A window summing to zero
// stays as it is, since dividing would fill it with NaN or infinity.
void Matching::NormalizeSum(std::vector<float>& window) {
  float sum = 0.0f;
  for (float w : window) sum += w;
  if (sum == 0.0f) return;
  for (float& w : window) w /= sum;
}

// ---- Set-up -------------------------------------------------------------------------------

void Matching::Initialize(AlignmentStage* stage, CircularImageBuffer* ring, bool sse, bool useV2) {
  if (stage == nullptr || ring == nullptr) throw Failure("matching without a stage");
  m_bV2 = useV2;
  m_pRing = ring;
  m_pStage = stage;
  SetupUpDpiDependentParameters(static_cast<unsigned>(std::max(stage->GetCurrentDpi(), 0)));
  const int nb = std::max(stage->GetNumberOfBoundaries(), 0);
  const int th = m_Constants.TILE_HEIGHT;
  const int sr = m_Constants.SEARCH_RANGE;
  // resize keeps boundaries that already exist, so whatever must start afresh is reset by hand
  // below. matchCount 0 makes the next V1 match fill its caches completely. The hold count is
  // zeroed at a boundary's first V2 set-up and kept at later ones.
  m_Boundaries.resize(static_cast<std::size_t>(nb));
  for (tBoundaryState& s : m_Boundaries) {
    s.caches.assign(static_cast<std::size_t>(sr), Roi::Differences(static_cast<std::size_t>(th - 1), 0));
    s.matchCount = 0;
    if (m_bV2) {
      s.lastMatch = tLastMatchInfo{};
      s.hold.window = m_Constants.WEIGHTED_SMOOTHING_WINDOW;
      if (s.holdNew) s.hold.count = 0;
      s.holdNew = false;
    }
    s.profile.assign(static_cast<std::size_t>(sr), 0.0f);
    s.accumulator.assign(static_cast<std::size_t>(th), 0);
    s.list.assign(static_cast<std::size_t>(th), 0);
  }
  Reset();
  m_bSse = sse;
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "Live Alignment matching algorithm: " << (sse ? "SSE" : "Normal") << "\n";
  }
  // InitializeParallelProcessing throws on a second call, so the attempt is limited to the first
  // set-up. It has to follow the sizing of m_Boundaries, whose size it passes on as the number of
  // workers.
  if (!m_bParallelTried) {
    m_bParallelTried = true;
    if (ReadCorvaneIniFile("PARALLEL", "PARALLEL_LA_MATCH", 1) == 1) InitializeParallelProcessing();
  }
  m_bLog = ReadCorvaneIniFile("LOGGING", "LOG_LIVE_ALIGNMENT", 0) != 0;
  if (m_bLog) OpenDebugOutput();
}

void Matching::Reset() {
  if (m_pRing == nullptr) throw Failure("matching not set up");
  const int th = m_Constants.TILE_HEIGHT;
  const int s = m_Constants.SEARCH_RANGE + th - 1;
  const int wsw = m_Constants.WEIGHTED_SMOOTHING_WINDOW;
  const int lpw = m_Constants.LOWPASS_FILTER_WINDOW;
  m_SearchBegin = CircularIterator(m_pRing, 0);
  // At 600 dpi in V1, s is 25 + 11 - 1 = 35. With the newest row at 0 the match row is -17 and the
  // search ends at -34; smoothing is centred on -42 and ends at -67; low-pass is centred on -92
  // and ends at -142. Each stage begins at the row the stage before it writes, so the low-pass
  // step needs 143 rows held in the ring.
  m_CurrentMatchRow = m_SearchBegin - (s - 1) / 2;
  m_SearchEnd = m_SearchBegin - (s - 1);
  m_SmoothingBegin = m_CurrentMatchRow;
  m_SmoothingCurrent = m_SmoothingBegin - (wsw - 1) / 2;
  m_SmoothingEnd = m_SmoothingBegin - (wsw - 1);
  m_LowPassBegin = m_SmoothingCurrent;
  m_LowPassCurrent = m_LowPassBegin - (lpw - 1) / 2;
  m_LowPassEnd = m_LowPassBegin - (lpw - 1);
  m_FirstMatchRow = m_FirstSmoothingRow = m_FirstLowPassRow = -1;
  for (tBoundaryState& b : m_Boundaries) {
    b.movingAverage.position = 0;
    b.movingAverage.entries.assign(static_cast<std::size_t>(wsw), AlignmentData{});
  }
  // One weight per up-sampled position, 25 * 8 = 200 at 600 dpi in V1. These weights only rank
  // minima against each other, so they need no normalising, unlike the low-pass weights.
  GenerateBlackmanWindow(m_BlackmanWindow, m_Constants.SEARCH_RANGE * m_Constants.UP_SAMPLE_FACTOR, kBlackmanAlpha);
  GenerateBlackmanWindow(m_LowPassWindow, lpw, kBlackmanAlpha);
  NormalizeSum(m_LowPassWindow);
}

void Matching::InitializeParallelProcessing() {
  if (m_pStage == nullptr || m_bParallelSetUp) throw Failure("matching workers cannot be set up");
  m_bParallelSetUp = true;
  CParallel::Setup(m_Workers, &Matching::ParallelBoundaryMatching, this, "SWS.LA.Match",
                   static_cast<int>(m_Boundaries.size()));
}

void Matching::ParallelBoundaryMatching(void* matching, int b) {
  static_cast<Matching*>(matching)->IndividualBoundaryMatching(b);
}

void Matching::OpenDebugOutput() {
  if (m_bTifOpen) m_TifWriter.Close(1);
  m_bTifOpen = false;
  m_TextLog.Close();
  // The debug files go to the settings folder only when it can be written safely; they
  // are the user's alone.
  char folder[512];
  int size = sizeof folder;
  char path[600];
  const int nb = static_cast<int>(m_Boundaries.size());
  const int sr = m_Constants.SEARCH_RANGE;
  // snprintf returns the full length it needed, so a result that reaches the buffer size means a
  // truncated path. Each failure here ends the debug output alone; matching goes on.
  if (nb < 1 || !FindPathOfIniFile("Corvane.ini", folder, &size) ||
      std::snprintf(path, sizeof path, "%s/LA.tif", folder) >= static_cast<int>(sizeof path)) {
    m_bLog = false;
    return;
  }
  m_TifWriter.SetFileMode(0600);
  m_TifWriter.SetFilePath(path);
  // Either both files open or neither stays open: when the text log fails, the image is closed
  // again. At 600 dpi in V1 a line has 2 * 25 + 9 = 59 pixels per boundary.
  if (m_TifWriter.Open(static_cast<tColorDepth>(2), (2 * sr + kStripExtra) * nb, 0, static_cast<int>(m_Dpi), nullptr,
                       0) != 0 ||
      !OpenLocalLogFile(&m_TextLog, "LA.txt")) {
    m_TifWriter.Close(1);
    m_TextLog.Close();
    m_bLog = false;
    return;
  }
  m_bTifOpen = true;
  // A non-empty logProfile is also the signal for CalculateMatch to keep a copy of the profile for
  // the text log.
  for (tBoundaryState& s : m_Boundaries) s.logProfile.assign(static_cast<std::size_t>(sr), 0.0f);
}

void Matching::Close() {
  if (m_bLog) {
    if (m_bTifOpen) m_TifWriter.Close(0);
    m_bTifOpen = false;
    m_TextLog.Close();
    for (tBoundaryState& s : m_Boundaries) s.logProfile.clear();
  }
  // A scan after a quick set-up has no debug files to write to.
  m_bLog = false;
}

// ---- Per row ------------------------------------------------------------------------------

void Matching::IncrementIterators() {
  // All nine move together, which preserves the distances set in Reset. Without this step the next
  // ProcessRow would work on the same rows again.
  for (CircularIterator* it : {&m_SearchBegin, &m_CurrentMatchRow, &m_SearchEnd, &m_SmoothingBegin,
                               &m_SmoothingCurrent, &m_SmoothingEnd, &m_LowPassBegin, &m_LowPassCurrent,
                               &m_LowPassEnd}) {
    ++*it;
  }
}

void Matching::ProcessRow() {
  if (m_pStage == nullptr) throw Failure("matching without a stage");
  const int nb = static_cast<int>(m_Boundaries.size());
  bool anyActive = false;
  // While no boundary is active the first-row markers stay at -1, which holds back smoothing and
  // low-pass.
  for (int b = 0; b < nb; ++b) anyActive = anyActive || m_pStage->GetBoundaryMetrics(b).IsActive();

  // The steps and first-row markers are the same for every boundary: settle them here so
  // the workers only read them.
  m_Steps = tSteps{};
  m_Steps.match = m_CurrentMatchRow.Valid() && m_SearchEnd.Valid() && m_SearchBegin.Valid();
  if (anyActive && m_Steps.match && m_FirstMatchRow == -1) m_FirstMatchRow = m_CurrentMatchRow.Row();
  // Smoothing waits until its whole window lies on rows from the first match row on, and low-pass
  // waits likewise for smoothed rows. At 600 dpi in V1 the first match row is 17, reached by
  // m_SmoothingEnd when the newest row is 84. The first smoothed row is then 42, reached by
  // m_LowPassEnd at newest row 184, and the first filtered row is 92.
  m_Steps.smoothing = m_SmoothingCurrent.Valid() && m_SmoothingEnd.Valid() && m_SmoothingBegin.Valid() &&
                      m_FirstMatchRow != -1 && m_FirstMatchRow <= m_SmoothingEnd.Row();
  if (anyActive && m_Steps.smoothing && m_FirstSmoothingRow == -1) m_FirstSmoothingRow = m_SmoothingCurrent.Row();
  m_Steps.lowPass = m_LowPassCurrent.Valid() && m_LowPassEnd.Valid() && m_LowPassBegin.Valid() &&
                    m_FirstSmoothingRow != -1 && m_FirstSmoothingRow <= m_LowPassEnd.Row();
  if (anyActive && m_Steps.lowPass && m_FirstLowPassRow == -1) m_FirstLowPassRow = m_LowPassCurrent.Row();

  m_pLogLine = nullptr;
  // The line is fetched before the boundaries run because they all write into it. It is zeroed
  // first, since an inactive boundary leaves its strip untouched.
  if (m_bLog && m_bTifOpen && m_Steps.match) {
    m_pLogLine = m_TifWriter.GetLine();
    if (m_pLogLine != nullptr) {
      std::memset(m_pLogLine, 0,
                  static_cast<std::size_t>((2 * m_Constants.SEARCH_RANGE + kStripExtra) * nb * 3));
    }
  }
  if (!m_Workers.empty()) {
    CParallel::Process(m_Workers);
  } else {
    for (int b = 0; b < nb; ++b) IndividualBoundaryMatching(b);
  }
  if (m_pLogLine != nullptr) {
    m_pLogLine = nullptr;
    if (m_TifWriter.SubmitLine() != 0) Close();  // a failed debug file ends the debug output only
    // The condition tests m_bLog because the Close just above may have ended the output. Tabs
    // separate the values, a bar separates the boundaries, and the last boundary ends the line.
    for (int b = 0; m_bLog && b < nb; ++b) {
      const std::vector<float>& p = m_Boundaries[static_cast<std::size_t>(b)].logProfile;
      for (std::size_t s = 0; s < p.size(); ++s) {
        const bool lastValue = s + 1 == p.size();
        char text[64];
        std::snprintf(text, sizeof text, "%f%s", static_cast<double>(p[s]),
                      !lastValue ? "\t" : (b + 1 < nb ? "\t|\t" : "\n"));
        m_TextLog << text;
      }
    }
  }
}

void Matching::IndividualBoundaryMatching(int b) {
  const BoundaryInfo& boundary = m_pStage->GetBoundaryMetrics(b);
  if (!boundary.IsActive()) return;
  tMatch match;
  bool matched = false;
  if (m_Steps.match) {
    Roi reference, search, area;
    CreateSearchTiles2(boundary, reference, search, area);
    tBoundaryState& s = m_Boundaries[static_cast<std::size_t>(b)];
    CalculateMatch(reference, search, area, b);
    match = LocateBestMatchSubPixelVersion(s.profile, b);
    // Counted after the match, because CalculateMatch takes 0 to mean that the caches are still
    // empty. The row is marked as matched even when its profile was rejected.
    ++s.matchCount;
    m_CurrentMatchRow[b]->matched = true;
    matched = true;
  }
  // The order matters: the moving average already includes the match stored above, and the newest
  // row of the low-pass window is the one smoothed here, as m_LowPassBegin and m_SmoothingCurrent
  // are the same row.
  if (m_Steps.smoothing) {
    WeightedSmoothing(b);
    m_SmoothingCurrent[b]->smoothedDone = true;
  }
  if (m_Steps.lowPass) {
    LowPassFiltering(b);
    m_LowPassCurrent[b]->filteredDone = true;
  }
  if (matched && m_pLogLine != nullptr) {
    WriteDebugStrip(b, match, m_Steps.lowPass, m_Steps.lowPass ? m_LowPassCurrent[b]->filtered : 0.0f);
  }
}

void Matching::CreateSearchTiles2(const BoundaryInfo& boundary, Roi& reference, Roi& search, Roi& area) const {
  const int hw = (m_Constants.TILE_WIDTH - 1) / 2;
  const int hh = (m_Constants.TILE_HEIGHT - 1) / 2;
  const int th = m_Constants.TILE_HEIGHT;
  // Tiles 2 hw wide around the overlap midpoints, kept inside the row: near the line's
  // ends, or with an overlap narrower than the tile, they move inwards (and narrow only
  // when the row itself is narrower).
  const int rowLength = m_pRing->GetCurrentRowLength();
  // A TILE_WIDTH of 50 gives hw 24 and tiles 48 wide; in a row of 40 both tiles cover columns 0 to
  // 39. Limiting the width first keeps the upper bound of std::clamp from falling below its lower
  // bound, which would be undefined.
  const int width = std::min(2 * hw, rowLength);
  const int left = std::clamp(boundary.GetLeftOverlapMindpoint() - hw, 0, rowLength - width);
  const int right = std::clamp(boundary.GetRightOverlapMidpoint() - hw, 0, rowLength - width);
  // The reference starts h = (SEARCH_RANGE - 1) / 2 rows after m_SearchEnd, while the search tile
  // for profile position p starts p rows after it. Position p therefore stands for a displacement
  // of p - h rows.
  reference = Roi(m_CurrentMatchRow - hh, m_CurrentMatchRow + hh, left, left + width);
  search = Roi(m_SearchEnd, m_SearchEnd + (th - 1), right, right + width);
  area = Roi(m_SearchEnd, m_SearchEnd + (m_Constants.SEARCH_RANGE + th - 1), right, right + width);
}

void Matching::CalculateMatch(Roi& reference, Roi& search, Roi& area, int b) {
  tBoundaryState& s = m_Boundaries[static_cast<std::size_t>(b)];
  const int th = m_Constants.TILE_HEIGHT;
  const int sr = m_Constants.SEARCH_RANGE;
  const int h = (sr - 1) / 2;
  s.profile.assign(static_cast<std::size_t>(sr), 0.0f);
  // Returning here also keeps the V1 slot index below from taking a remainder by zero when th is
  // 1.
  if (th < 2 || reference.Width() <= 0) {
    // Tiles without rows or columns measure nothing: a flat profile, which no version
    // accepts (instead of 0 / 0 in every position).
    if (!s.logProfile.empty()) std::fill(s.logProfile.begin(), s.logProfile.end(), 0.0f);
    return;
  }
  auto tileAt = [&](int firstRow, const Roi& columns) {
    return Roi(CircularIterator(firstRow, search.FirstRow()), CircularIterator(firstRow + th - 1, search.FirstRow()),
               columns.FirstColumn(), columns.EndColumn());
  };
  if (!m_bV2) {
    // Both tiles move down one row per match, so position p keeps its displacement and its cached
    // row differences stay usable. After the first match only one slot per position is renewed:
    // with th 11 there are 10 slots, and counts 1 and 11 both write slot 0.
    const int c = s.matchCount;
    for (int p = 0; p < sr; ++p) {
      const Roi tile = tileAt(search.FirstRow().Row() + p, search);
      Roi::Differences& cache = s.caches[static_cast<std::size_t>(p)];
      cache.resize(static_cast<std::size_t>(th - 1));
      if (c == 0) {
        Roi::CalculateRowDifferences(reference, tile, cache, m_bSse);
      } else {
        cache[static_cast<std::size_t>((c - 1) % (th - 1))] = Roi::CalculateLastRowDifference(reference, tile, m_bSse);
      }
    }
  } else {
    const int r = area.EndRow().Row();
    // V2 averages each displacement over several tile placements, moving up one row at a time
    // until a tile would start before lim. That gives h - |d| + 1 placements: with h 26, 27 for no
    // displacement and 1 for 26 rows. Taking max(d, 0) off top keeps both tiles from reaching past
    // row r - 1. Dividing by the number of placements makes the displacements comparable.
    const int lim = r - h - th;
    for (int p = 0; p < sr; ++p) {
      const int d = p - h;
      const int top = r - th - std::max(d, 0);
      std::fill(s.accumulator.begin(), s.accumulator.end(), 0);
      std::int64_t positions = 0;
      for (int q = 0;; ++q) {
        const Roi ref = tileAt(top - q, reference);
        const Roi tile = tileAt(top + d - q, search);
        Roi::CalculateRowDifferences(ref, tile, s.list, m_bSse);
        for (int k = 0; k < th; ++k) s.accumulator[static_cast<std::size_t>(k)] += s.list[static_cast<std::size_t>(k)];
        ++positions;
        if (std::min(top - q - 1, top + d - q - 1) < lim) break;
      }
      Roi::Differences& cache = s.caches[static_cast<std::size_t>(p)];
      cache.resize(static_cast<std::size_t>(th));
      for (int k = 0; k < th; ++k) cache[static_cast<std::size_t>(k)] = s.accumulator[static_cast<std::size_t>(k)] / positions;
    }
  }
  for (int p = 0; p < sr; ++p) {
    s.profile[static_cast<std::size_t>(p)] = Roi::AverageDifferences(reference, s.caches[static_cast<std::size_t>(p)]);
  }
  if (!s.logProfile.empty()) std::copy(s.profile.begin(), s.profile.end(), s.logProfile.begin());
}

// Both versions end in the same bookkeeping. A rejected profile returns before it, so it neither
// pushes an older match out of the moving average nor writes the row's record.
Matching::tMatch Matching::LocateBestMatchSubPixelVersion(const std::vector<float>& profile, int b) {
  tBoundaryState& s = m_Boundaries[static_cast<std::size_t>(b)];
  const int u = m_Constants.UP_SAMPLE_FACTOR;
  const int sr = static_cast<int>(profile.size());
  const float half = static_cast<float>((m_Constants.SEARCH_RANGE - 1) / 2);
  tMatch result;
  for (float v : profile) {
    if (!std::isfinite(v)) return result;  // a profile of empty tiles measures nothing
  }
  LanczosInterpolation::UpsampleFloatVector(profile, s.upsampled, u);
  const std::vector<float>& q = s.upsampled;
  const int n = static_cast<int>(q.size());

  if (!m_bV2) {
    if (n <= 2) return result;
    float sum = 0.0f;
    for (float v : q) sum += v;
    const float mean = sum / static_cast<float>(n);
    SortTuple best{-1, 0.0f};
    // The end points lack a neighbour and cannot be minima; of a flat bottom the last point
    // counts. Equally deep dips at samples 6 and 16 of 25 lie at 48 and 128 of 200. The window's
    // centre is 99.5, so 128 scores higher and gives 128 / 8 - 12 = 4 rows.
    for (int j = 1; j <= n - 2; ++j) {
      const float depth = mean - q[static_cast<std::size_t>(j)];
      if (q[j] - q[j - 1] <= 0.0f && q[j + 1] - q[j] > 0.0f && depth >= m_Constants.MATCH_THRESHOLD) {
        const float window = static_cast<std::size_t>(j) < m_BlackmanWindow.size() ? m_BlackmanWindow[j] : 0.0f;
        const float score = depth * window;
        // Highest score wins; among equal scores the lower index.
        if (best.index < 0 || score > best.score) best = SortTuple{j, score};
      }
    }
    if (best.index < 0) return result;
    result.accepted = true;
    result.offset = static_cast<float>(best.index) / static_cast<float>(u) - half;
    result.confidence = mean - q[static_cast<std::size_t>(best.index)];
    // A fixed value for the debug image: 12.8 * 10 + 127 = 255, full brightness.
    result.score = 12.8f;
  } else {
    if (sr == 0) return result;
    float sum = 0.0f, minimum = 100000.0f, maximum = 0.0f;
    for (float v : profile) {
      sum += v;
      minimum = std::min(minimum, v);
      maximum = std::max(maximum, v);
    }
    if (maximum - minimum <= m_Constants.MATCH_THRESHOLD) return result;
    const float mean = sum / static_cast<float>(sr);
    // Ends one past the first sample above the mean, so a valley that is already open at the first
    // sample is skipped.
    int i = 1;
    while (i < sr && !(profile[static_cast<std::size_t>(i - 1)] > mean)) ++i;
    if (i >= sr) return result;
    float bestScore = 0.0f;
    int bestIndex = -1;
    for (int j = i; j < sr;) {
      if (profile[j] >= mean) {
        ++j;
        continue;
      }
      // A valley runs from the first sample below the mean up to the next one above it. Dividing
      // depth by width favours narrow valleys: samples 50, 30, 50 under a mean of 93.6 score 63.6
      // / 3 = 21.2.
      const int open = j;
      int minIndex = j;
      float minValue = profile[j];
      ++j;
      while (j < sr && profile[j] <= mean) {
        if (profile[j] < minValue) {
          minValue = profile[j];
          minIndex = j;
        }
        ++j;
      }
      if (j >= sr) break;  // still open at the last sample: dropped
      const int width = j - open;
      float score = (mean - minValue) / static_cast<float>(width);
      // The penalty depends on samples moved per match since the last accepted one. Moving one
      // sample in one match gives x = 2 and a factor of 0.5^4 = 1/16; the same move after four
      // matches gives x = 0.5 and about 0.84. Rejections leave lastMatch alone, so the tolerance
      // widens until a match is accepted. The test for differing counts prevents a division by
      // zero.
      if (s.lastMatch.matchCount >= 0 && s.matchCount != s.lastMatch.matchCount) {
        const float x = 2.0f * static_cast<float>(minIndex - s.lastMatch.profileIndex) /
                        static_cast<float>(s.matchCount - s.lastMatch.matchCount);
        score *= std::pow(0.5f, x * x);
      }
      if (score > bestScore) {
        bestScore = score;
        bestIndex = minIndex;
      }
      ++j;  // scanning resumes after the closing sample
    }
    if (bestIndex < 0 || !(bestScore > 1.0f)) return result;
    float smallest = 10000.0f;
    int at = -1;
    // The fine position is sought within one sample either side of the chosen minimum, so a deeper
    // dip elsewhere cannot take over.
    for (int j = std::max((bestIndex - 1) * u, 0); j < std::min((bestIndex + 1) * u, n - 1); ++j) {
      if (q[static_cast<std::size_t>(j)] < smallest) {
        smallest = q[static_cast<std::size_t>(j)];
        at = j;
      }
    }
    const float p = at < 0 ? 0.0f : static_cast<float>(at) / static_cast<float>(u);
    s.lastMatch = tLastMatchInfo{s.matchCount, bestIndex};
    result.accepted = true;
    result.offset = p - half;
    result.confidence = mean - smallest;
    result.score = bestScore;
  }
  SpecialMovingAverage& average = s.movingAverage;
  if (!average.entries.empty()) {
    average.entries[static_cast<std::size_t>(average.position)] = AlignmentData{result.offset, result.confidence};
    average.position = (average.position + 1) % static_cast<int>(average.entries.size());
  }
  // Lets the method run on a bare profile while the ring holds no match row.
  if (m_CurrentMatchRow.Ring() != nullptr && m_CurrentMatchRow.Valid()) {
    m_CurrentMatchRow[b]->offset = result.offset;
    m_CurrentMatchRow[b]->confidence = result.confidence;
  }
  return result;
}

void Matching::WeightedSmoothing(int b) {
  tBoundaryState& s = m_Boundaries[static_cast<std::size_t>(b)];
  float weighted = 0.0f, confidence = 0.0f;
  // Entries not yet filled have confidence 0 and add nothing. Offsets 2 and 3 with confidences 30
  // and 10 average to 90 / 40 = 2.25.
  for (const AlignmentData& e : s.movingAverage.entries) {
    weighted += e.offset * e.confidence;
    confidence += e.confidence;
  }
  if (confidence == 0.0f) {
    // No accepted match yet. V2 holds the previous row's value of this boundary (the
    // neighbouring boundary's is another worker's); V1 writes 0.
    float held = 0.0f;
    const CircularIterator previous = m_SmoothingCurrent - 1;
    if (m_bV2 && previous.Valid()) held = previous[b]->smoothed;
    m_SmoothingCurrent[b]->smoothed = held;
    return;
  }
  const float value = weighted / confidence;
  m_SmoothingCurrent[b]->smoothed = value;
  if (m_bV2 && s.hold.count < s.hold.window) {
    // The low-pass window starts with held values instead of zeros.
    auto fill = [&](int from, int to) {  // [from, to)
      for (int row = from; row < to; ++row) {
        const CircularIterator it(row, m_LowPassCurrent);
        if (it.Valid()) it[b]->smoothed = value;
      }
    };
    // The older part of the low-pass window is filled once, at the first smoothed value; the newer
    // part is overwritten on each call until the count reaches the window, 47 at 600 dpi. Rows
    // outside the ring are skipped.
    if (s.hold.count == 0) fill(m_LowPassEnd.Row(), m_LowPassCurrent.Row());
    fill(m_LowPassCurrent.Row() + 1, m_LowPassBegin.Row() + 1);
    ++s.hold.count;
  }
}

// Both ends of the row range are included, which gives one row per weight. The window is symmetric
// about m_LowPassCurrent, so the result is not shifted along the rows.
void Matching::LowPassFiltering(int b) {
  float filtered = 0.0f;
  std::size_t i = 0;
  for (CircularIterator it = m_LowPassEnd; it <= m_LowPassBegin && i < m_LowPassWindow.size(); ++it, ++i) {
    filtered += m_LowPassWindow[i] * it[b]->smoothed;
  }
  m_LowPassCurrent[b]->filtered = filtered;
}

// ---- Debug image --------------------------------------------------------------------------

unsigned char* Matching::StripPixel(int b, int pixel) const {
  // Strips do not overlap, so workers can write to the same line at once. With 59 pixels per
  // strip, boundary 1 starts at byte 177.
  return m_pLogLine + static_cast<std::size_t>((b * (2 * m_Constants.SEARCH_RANGE + kStripExtra) + pixel) * 3);
}

void Matching::WriteDebugStrip(int b, const tMatch& match, bool lowPassed, float filtered) {
  const tBoundaryState& s = m_Boundaries[static_cast<std::size_t>(b)];
  const int sr = m_Constants.SEARCH_RANGE;
  const int h = (sr - 1) / 2;
  for (int p = 0; p < sr && static_cast<std::size_t>(p) < s.profile.size(); ++p) {
    // The power of 0.4 brightens small differences: 30 becomes 108. The negated comparison also
    // sends NaN and infinity to 255, ahead of a conversion that could not represent them.
    const double v = std::pow(static_cast<double>(s.profile[static_cast<std::size_t>(p)]) / 255.0, 0.4) * 255.0;
    const unsigned char gray = !(v <= 255.0) ? 255 : static_cast<unsigned char>(Nearest(v));
    std::memset(StripPixel(b, p), gray, 3);
  }
  if (match.accepted) {
    StripPixel(b, sr)[0] = static_cast<unsigned char>(std::clamp(Nearest(match.confidence), 0, 255));
  }
  // The grey mark for no displacement comes first, so that the match in red and the filtered value
  // in green can overwrite their channel of the same pixel.
  std::memset(StripPixel(b, sr + 1 + h), 128, 3);
  if (match.accepted) {
    const int at = std::clamp(Nearest(static_cast<double>(match.offset) + h), 0, sr - 1);
    StripPixel(b, sr + 1 + at)[0] = static_cast<unsigned char>(std::min(match.score * 10.0f + 127.0f, 255.0f));
  }
  if (lowPassed && std::isfinite(filtered)) {
    const int at = std::clamp(Nearest(static_cast<double>(h) + filtered), 0, sr - 1);
    StripPixel(b, sr + 1 + at)[1] = 255;
  }
  const bool flags[8] = {m_SmoothingCurrent.Valid(), m_SmoothingEnd.Valid(), m_SmoothingBegin.Valid(),
                         m_FirstMatchRow <= m_SmoothingEnd.Row(), m_LowPassCurrent.Valid(), m_LowPassEnd.Valid(),
                         m_LowPassBegin.Valid(), m_FirstSmoothingRow <= m_LowPassEnd.Row()};
  // The flags take the strip's last eight pixels, after sr profile pixels, one for confidence and
  // sr for displacement.
  for (int k = 0; k < 8; ++k) {
    if (flags[k]) std::memset(StripPixel(b, 2 * sr + 1 + k), 255, 3);
  }
}

}  // namespace LiveAlignment
