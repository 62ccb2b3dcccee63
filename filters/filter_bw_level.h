#pragma once

// Stretches the tone range of 8-bit gray or 24-bit lines so that the black level
// becomes 0 and the white level 255; an RGB pixel gets its luma's offset on all three
// channels, so colours keep their balance. Own-buffer stage; the SSE routines may come
// out one level below the simple ones.

#include <cstdint>
#include <vector>

#include "filters/bw_level_kernels.h"
#include "filters/filter_stage.h"

namespace QX {

struct FilterBWLevelOptions {
  std::uint8_t blackLevel = 0;    // input level that becomes 0
  std::uint8_t whiteLevel = 255;  // input level that becomes 255
};

class CFilterBWLevel : public CFilter {
 public:
  FilterBWLevelOptions options;
  std::int32_t algorithm = eAlgorithmAutomatic;
  CAlgorithmSelector selector;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.empty() ? nullptr : m_line.data(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Success, or code -1 when the compare mode finds the routines more than 1 apart.
  ImageTransferResult Calculate_Gray(const std::uint8_t* in, std::uint8_t* out, int n);
  ImageTransferResult Calculate_RGB(const std::uint8_t* in, std::uint8_t* out, int n);
  AlgorithmType Chosen() const { return m_chosen; }

 protected:
  // The SSE routines; tests put faulty ones here for the compare mode to catch.
  using SseRoutine = void (*)(const std::int32_t*, std::uint8_t, std::uint8_t, const std::uint8_t*, std::uint8_t*,
                              int);
  SseRoutine m_sseGray = BWLevelGraySSE;
  SseRoutine m_sseRgb = BWLevelRgbSSE;

 private:
  using SimpleRoutine = void (*)(const std::int32_t*, const std::uint8_t*, std::uint8_t*, int);
  ImageTransferResult Calculate(SimpleRoutine simple, SseRoutine sse, const std::uint8_t* in, std::uint8_t* out,
                                int n, int bytes);
  void CleanUp();

  std::vector<std::uint8_t> m_line;
  std::vector<std::uint8_t> m_scratch;  // compare mode
  std::int32_t m_iDepth = 0;
  std::int32_t m_iWidth = 0;
  std::uint8_t m_black = 0;  // the levels of the open page
  std::uint8_t m_white = 255;
  std::int32_t m_offsets[256] = {};
  AlgorithmType m_chosen = eAlgorithmSimple;
};

}  // namespace QX
