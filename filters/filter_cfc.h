#pragma once

// Chroma colour filter of 24-bit pages: suppresses colour fringes along the scan
// direction and leaves each pixel's lightness alone. Every line becomes a lightness
// plane V and two colour-difference planes X and Y (cfc_kernels.h); each column's X and
// Y are replaced by their median over the 2 x radius + 1 lines around it, and the line
// is rebuilt from the two medians and its own V. The first radius lines pass unchanged,
// the last radius lines are only converted there and back; a page always keeps its
// line count. In place: upstream writes into the next receiver's buffer, which carries
// the filtered line radius lines back; radius lines are held and sent at Flush.

#include <cstdint>
#include <vector>

#include "filters/cfc_kernels.h"
#include "filters/filter_stage.h"

namespace QX {

struct FilterCFCOptions {
  std::int32_t radius = 0;                    // lines above and below the centre line: 0..4
  std::int32_t algorithm = eAlgorithmAutomatic;  // AlgorithmType
};

class CFilterCFC : public CFilter {
 public:
  // Result code of a line whose SSE and simple routines disagree in compare mode.
  static constexpr std::int32_t kCompareMismatch = -1;
  static constexpr std::int32_t kMaxRadius = 4;

  FilterCFCOptions options;  // read at OpenPage; not to be changed while a page is open
  CAlgorithmSelector selector;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();
  AlgorithmType Chosen() const { return m_chosen; }

 protected:
  // The routines of a line; tests put a failing comparison here.
  bool (*m_median)(const std::int16_t* const*, int, std::int16_t*, AlgorithmType, int, int) = &CMedian::Apply;

 private:
  ImageTransferResult DoSubmitLine();
  // Rebuilds line `n` into the current line from chroma planes `x`, `y` and its own V;
  // false on a compare mismatch.
  bool Rebuild(std::int64_t n, const std::int16_t* x, const std::int16_t* y);
  std::int16_t* Row(std::vector<std::int16_t>& plane, std::int64_t n) {
    return plane.data() + (n % m_iWindow) * m_iWidth;
  }

  ImageTransferHeader m_header;
  unsigned char* m_pCurrent = nullptr;  // the next receiver's buffer, until the line is passed on
  std::int32_t m_iRadius = 0;
  std::int32_t m_iWindow = 0;
  std::int32_t m_iWidth = 0;
  std::int64_t m_iReceived = 0;
  std::int64_t m_iPassed = 0;
  bool m_bFlushed = false;
  bool m_bOpen = false;
  AlgorithmType m_chosen = eAlgorithmSimple;
  // Rings of converted lines: row k holds the line n with n mod window = k.
  std::vector<std::int16_t> m_x, m_y, m_v;
  std::vector<const std::int16_t*> m_xRows, m_yRows;
  std::vector<std::int16_t> m_medianX, m_medianY;
};

}  // namespace QX
