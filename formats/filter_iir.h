#pragma once

// A two-dimensional recursive low-pass of 8-bit gray pages, in integers: a second-order
// filter (100, 200, 100) / 1024 forward and (965, -341) / 1024 back, run left to right
// along each line and then down each column, with a gain of exactly 1 for a constant
// page. It removes noise and fine texture before the stitcher looks for corners.

#include <cstdint>
#include <vector>

#include "image/filter.h"

namespace QX {

class CFilterIIR : public CFilter {
 public:
  CFilterIIR() = default;
  ~CFilterIIR() override = default;

  // 1102 for a page that is not 8-bit gray or has no pixels; the next receiver is then
  // not opened.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_input.empty() ? nullptr : m_input.data(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override { return NextReceiver().Flush(); }
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

 private:
  void Cleanup();
  void FilterHorizontally(unsigned char* h) const;

  std::int32_t m_width = 0;
  std::int32_t m_lineIndex = 0;
  std::vector<unsigned char> m_input;
  std::vector<unsigned char> m_h;  // three horizontally filtered lines, a ring
  std::vector<unsigned char> m_v;  // three output lines, a ring
};

}  // namespace QX
