#pragma once

// Tile matching: measures, row by row, how far each camera is displaced in the transport
// direction against its left neighbour. For every active boundary a reference tile in
// the left camera's overlap part is compared with search tiles in the right camera's
// overlap part displaced by whole rows; the profile of mean differences over the
// displacements is up-sampled and its best match taken with sub-row precision (V1: the
// best Blackman-weighted local minimum; V2: the deepest-per-width valley below the mean,
// weighted by its distance from the last match). The matches then pass a
// confidence-weighted moving average and a low-pass filter along the rows; the results
// land in the ring's records, where the row aligner reads the low-passed value.
//
// The per-scan constants depend on the resolution (min(dpi, 600)) and the version; they
// belong to the matcher, so matchers of two engines at different resolutions never share
// them. Below 110 dpi the tiles have no rows: the profiles are flat zeros and no match is
// ever accepted.
//
// With parallel workers ("SWS.LA.Match"), each boundary runs on its own worker; a worker
// touches only its boundary's state, records and debug strip. What all boundaries share
// (the first-row markers) is settled on the stage thread before the workers run.

#include <cstdint>
#include <list>
#include <vector>

#include "matching/live_alignment/alignment_stage.h"
#include "matching/live_alignment/roi.h"
#include "matching/live_alignment/row_ring.h"
#include "pipeline/parallel.h"
#include "pipeline/tif_writer.h"
#include "runtime/process_log.h"

namespace LiveAlignment {

struct AlignmentData {
  float offset = 0.0f;
  float confidence = 0.0f;
};

// The last WSW accepted matches of a boundary, as a ring.
struct SpecialMovingAverage {
  int position = 0;
  std::vector<AlignmentData> entries;
};

class Matching {
 public:
  struct tLastMatchInfo {
    int matchCount = -1;  // match count at the last accepted match; -1 none yet
    int profileIndex = 0;
  };
  struct tSmoothAndHoldInfo {
    int window = 0;
    int count = 0;
  };
  struct SortTuple {
    int index;
    float score;
  };
  struct tConstants {
    int TILE_HEIGHT = 0;
    int TILE_WIDTH = 0;
    float MATCH_THRESHOLD = 0.0f;
    int SEARCH_RANGE = 0;
    int WEIGHTED_SMOOTHING_WINDOW = 0;
    int LOWPASS_FILTER_WINDOW = 0;
    int UP_SAMPLE_FACTOR = 8;
  };
  // The result of one profile: accepted or not, offset (rows), confidence, and the
  // score the debug image shows.
  struct tMatch {
    bool accepted = false;
    float offset = 0.0f;
    float confidence = 0.0f;
    float score = 0.0f;
  };

  Matching() = default;
  ~Matching() = default;
  Matching(const Matching&) = delete;
  Matching& operator=(const Matching&) = delete;

  // Full set-up per scan.
  void Initialize(AlignmentStage* stage, CircularImageBuffer* ring, bool sse, bool useV2);
  // Iterators, first-row markers, moving averages and windows back to the start of a
  // scan; match counts, caches and the V2 match and hold state carry over.
  void Reset();
  // Match, smoothing and low-pass steps of every boundary for the row just added.
  void ProcessRow();
  void IncrementIterators();
  CircularIterator GetOutputIterator() const { return m_LowPassCurrent; }
  // Ends the debug output of the scan; a later scan writes none until a full set-up.
  void Close();
  void InitializeParallelProcessing();

  void IndividualBoundaryMatching(int b);
  void CreateSearchTiles2(const BoundaryInfo& boundary, Roi& reference, Roi& search, Roi& area) const;
  void CalculateMatch(Roi& reference, Roi& search, Roi& area, int b);
  tMatch LocateBestMatchSubPixelVersion(const std::vector<float>& profile, int b);
  void WeightedSmoothing(int b);
  void LowPassFiltering(int b);

  // Sets the constants for the resolution and version (a full set-up does this).
  void SetupUpDpiDependentParameters(unsigned dpi);
  static int CalculateLength(int n, unsigned dpi);
  static int CalculateOddLength(int n, unsigned dpi);
  static void GenerateBlackmanWindow(std::vector<float>& window, int n, float alpha);
  static void NormalizeSum(std::vector<float>& window);

  const tConstants& Constants() const { return m_Constants; }
  bool UsesV2() const { return m_bV2; }
  int FirstMatchRow() const { return m_FirstMatchRow; }
  int FirstSmoothingRow() const { return m_FirstSmoothingRow; }
  int FirstLowPassRow() const { return m_FirstLowPassRow; }
  int MatchCount(int b) const { return m_Boundaries.at(static_cast<std::size_t>(b)).matchCount; }
  bool IsLogging() const { return m_bLog; }
  const std::list<CParallel>& Workers() const { return m_Workers; }

 private:
  // Everything one boundary's worker touches.
  struct tBoundaryState {
    std::vector<Roi::Differences> caches;  // per search position
    int matchCount = 0;
    tLastMatchInfo lastMatch;
    tSmoothAndHoldInfo hold;
    bool holdNew = true;
    SpecialMovingAverage movingAverage;
    std::vector<float> profile;
    std::vector<float> upsampled;
    Roi::Differences accumulator;
    Roi::Differences list;
    std::vector<float> logProfile;
  };
  // Which steps run for the current row; settled before the boundaries run.
  struct tSteps {
    bool match = false;
    bool smoothing = false;
    bool lowPass = false;
  };

  static void ParallelBoundaryMatching(void* matching, int b);
  void OpenDebugOutput();
  void WriteDebugStrip(int b, const tMatch& match, bool lowPassed, float filtered);
  unsigned char* StripPixel(int b, int pixel) const;

  AlignmentStage* m_pStage = nullptr;
  CircularImageBuffer* m_pRing = nullptr;
  std::list<CParallel> m_Workers;
  bool m_bParallelSetUp = false;
  bool m_bParallelTried = false;
  tConstants m_Constants;
  bool m_bV2 = false;
  unsigned m_Dpi = 0;
  bool m_bSse = false;

  CircularIterator m_SearchBegin, m_CurrentMatchRow, m_SearchEnd;
  CircularIterator m_SmoothingBegin, m_SmoothingCurrent, m_SmoothingEnd;
  CircularIterator m_LowPassBegin, m_LowPassCurrent, m_LowPassEnd;
  int m_FirstMatchRow = -1;
  int m_FirstSmoothingRow = -1;
  int m_FirstLowPassRow = -1;
  tSteps m_Steps;

  std::vector<float> m_BlackmanWindow;  // SR x U points
  std::vector<float> m_LowPassWindow;   // LPW points summing to 1
  std::vector<tBoundaryState> m_Boundaries;

  // Debug output: "LA.tif" (a strip of 2 SR + 9 RGB pixels per boundary and row) and
  // "LA.txt" (the profiles as text), in the settings folder.
  bool m_bLog = false;
  CTIFWriter m_TifWriter;
  bool m_bTifOpen = false;
  unsigned char* m_pLogLine = nullptr;
  CLocalLog m_TextLog;
};

}  // namespace LiveAlignment
