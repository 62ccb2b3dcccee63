#pragma once

// The version 4 size detector, for prescans: it finds the left and right edge of a
// sheet. CFilterSizeDetect4Deviation2016 reduces the page to 8-bit gray at 100 dpi and
// feeds its core, CFilterSizeDetect4Deviation2016Impl, which measures per line and
// column how much the last three lines differ (a sample deviation, capped at 8 and
// smoothed by a running median of 39 columns) and keeps per column the smallest and the
// largest value over the page. At ClosePage the columns where the range between the two
// is large give the edges: spans at 27 thresholds, clustered to a consensus, refined on
// the last 51 lines of the page. The core passes the page on and adds one marker line,
// white at the two edges on black.
//
// Result: pixels of the 100-dpi page; left the left edge (0 when the sheet is side
// loaded), right the right edge plus 1, top 0, bottom the last line. Pages narrower than
// 39 pixels at 100 dpi (the running median's window) are refused at OpenPage.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/filter_stage.h"
#include "filters/line_statistics.h"
#include "filters/size_detect_base.h"
#include "filters/size_detect_chain.h"

namespace QX {

class CFilterSizeDetect4Deviation2016Impl : public CFilterSizeDetectBase {
 public:
  CFilterSizeDetect4Deviation2016Impl();
  ~CFilterSizeDetect4Deviation2016Impl() override;

  bool m_bSideLoad = false;  // copied from the front end at every page

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  SizeDetectResult GetResult() const override { return m_result; }

  void DeleteAll();
  void UpdateMargins();

  // ---- Edge finding, once per page at ClosePage ----
  using List = std::vector<std::int32_t>;

  // Result left and right from the minimum and maximum lines and the refinement window.
  int ProcessData();
  // The span of the part of `line` above `threshold`: runs above 0.8 x threshold, those
  // shorter than 30 columns dropped. Returns the number of runs kept.
  static int FindLargestArea2(float threshold, const CLine<float>* line, int* start, int* stop, int* count);
  static std::int32_t DetermineStart(List values, int width, int coarseGap, int fineGap);
  static std::int32_t DetermineStop(List values, int width, int coarseGap, int fineGap);
  // Cluster selection with three settings (minimum cluster size, its reset, the
  // outlier bound); `out` gets the cluster kept, `found` whether it has 2 members.
  static void Group(List values, int gap, int width, bool startSide, List* out, bool* found);
  static void Group2(List values, int gap, int width, bool startSide, List* out, bool* found);
  static void Group3(List values, int gap, int width, bool startSide, List* out, bool* found);
  static void FindLocalArray(const List& cluster, List* accepted, std::int32_t* minimumSize, bool* startSide,
                             float* referenceMean);
  static void DetermineSubgroups(const List& sorted, List* sizes, int gap);
  static void Diff(const List& values, List* out);
  static void Distinguish(const List& values, List* out, int threshold);
  static void FindIndicesWhere(const List& values, List* out, int threshold);
  static float GetMean(const List& values);
  static float GetMedian(List values);
  int FindPositionsMoreAccurate(int* left, int* right) const;
  // The refined position in a band of columns around position `position`.
  static int DetermineMax(const CLineArray<unsigned char>* band, int position, int margin, int* out);

  // Debug dumps (text files named by the size-detection settings; none while their
  // switch is off). Nothing in the library calls them.
  static void LogData(float value, const std::string& name,
                      const CSizeDetectIni& settings = CSizeDetectIni::Instance());
  static void LogData(const std::vector<int>& values, const std::string& name,
                      const CSizeDetectIni& settings = CSizeDetectIni::Instance());
  static void LogData(const std::vector<float>& values, const std::string& name,
                      const CSizeDetectIni& settings = CSizeDetectIni::Instance());
  // Dumps a 10 x 5 test array, its column deviations and its local deviations.
  static void Test(const CSizeDetectIni& settings = CSizeDetectIni::Instance());

 private:
  enum GroupKind { eGroupPlain, eGroupFine, eGroupCoarse };
  static void GroupOf(GroupKind kind, List values, int gap, int width, bool startSide, List* out, bool* found);

  SizeDetectResult m_result;
  ImageTransferHeader m_header;
  std::unique_ptr<CLineArray<unsigned char>> m_pStatistics;  // the last 3 lines
  std::unique_ptr<CLineArray<unsigned char>> m_pRefinement;  // the last 51 lines
  unsigned char* m_pCurrent = nullptr;
  std::unique_ptr<CLine<float>> m_pDeviation;
  std::unique_ptr<CLine<float>> m_pMinimum;
  std::unique_ptr<CLine<float>> m_pMaximum;
  std::unique_ptr<CLine<float>> m_pRange;
  std::int32_t m_iLines = 0;
  const std::int32_t m_iStatisticsDepth = 2;
  const std::int32_t m_iRefinementLines = 51;
};

class CFilterSizeDetect4Deviation2016 : public CFilterSizeDetectChain {
 public:
  // Side loading: the sheet lies against the left border, whose edge is then 0.
  bool m_bSideLoad = false;  // read at OpenPage

  // The chain: colour depth, scale, the core, the next receiver.
  void SetupChain() override;
  void AddDetection();
  void DetermineResult() override { m_result = m_detect.GetResult(); }

 private:
  int InvalidArgRow() const override;

  CFilterSizeDetect4Deviation2016Impl m_detect;
};

}  // namespace QX
