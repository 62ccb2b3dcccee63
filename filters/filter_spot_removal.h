#pragma once

// Despeckle and hole fill of black-and-white pages. CFilterDespeckle turns white every
// 4-connected group of black pixels that fits in `size` x `size` pixels and is closed
// off by white; CFilterHolefill is its twin for white holes inside black. Both work
// while the page streams, on a window of the last `size` + 1 lines (buffering: a line
// leaves once `size` + 1 newer lines are in, and the rest leave at Flush): each group is
// found from its lowest line by walking along its outline, and a walk stops as soon as
// the group is higher or wider than `size`.

#include <cstdint>
#include <vector>

#include "filters/filter_stage.h"

namespace QX {

// What both stages share; they differ in the pixels they erase and in their row.
class CFilterSpeckleBase : public CFilter {
 public:
  std::int32_t size = 0;  // largest width and height of an erased group, in pixels; 1 or more

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();

 protected:
  // `target` is the bit of the pixels a group is made of (0 black, 1 white); `row` the
  // filter-table row of a refused page.
  CFilterSpeckleBase(int target, int row) : m_iTarget(target), m_iRefusedRow(row) {}

  // Searches row 0 of the window and erases the groups that end there; `incoming` is
  // the line below row 0, or null at the end of the page.
  void EraseGroups(const std::uint8_t* incoming);

 private:
  struct Span {
    std::int32_t first;
    std::int32_t last;
  };
  enum class Walk { Erase, Keep };

  // Advances the window by one line (`line`, or null at the end of the page): searches,
  // sends the oldest line when the window is full and takes `line` in.
  ImageTransferResult ProcessLine(const std::uint8_t* line);
  ImageTransferResult SendOldest();
  Walk WalkOutline(std::int32_t x0, const std::uint8_t* incoming);
  bool IsTarget(const std::uint8_t* line, std::int32_t x) const {
    return ((line[x >> 3] >> (7 - (x & 7))) & 1) == m_iTarget;
  }
  // The first pixel from `x` on whose bit is `bit`, or the width.
  std::int32_t Find(const std::uint8_t* line, std::int32_t x, int bit) const;
  std::uint8_t* Window(std::int64_t line) { return m_window.get() + std::int64_t{line} * m_iLineBytes; }

  const int m_iTarget;
  const int m_iRefusedRow;
  ImageTransferHeader m_header;
  std::int32_t m_iWidth = 0;
  std::int32_t m_iLineBytes = 0;
  std::int32_t m_iSize = 0;  // the size of the open page
  std::int64_t m_iStart = 0;
  std::int64_t m_iFill = 0;
  std::int64_t m_iWindowSize = 0;  // W = size + 1
  StageBuffer m_input;             // released at Flush: no line may follow
  StageBuffer m_window;
  std::vector<std::uint8_t*> m_rows;  // row i = the i-th newest window line
  std::vector<Span> m_spans;
  std::int32_t m_iSpanCount = 0;  // rows of the current walk
};

class CFilterDespeckle : public CFilterSpeckleBase {
 public:
  CFilterDespeckle();
};

class CFilterHolefill : public CFilterSpeckleBase {
 public:
  CFilterHolefill();
};

}  // namespace QX
