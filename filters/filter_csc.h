#pragma once

// Colour-space matrix on 24-bit lines: a saturation change followed by an optional 3x3
// matrix, applied in 8.8 fixed point. Own-buffer stage; the simple and SSE routines
// give the same bytes.

#include <cstdint>
#include <memory>

#include "filters/csc_kernels.h"
#include "filters/filter_stage.h"

namespace QX {

struct FilterCSCOptions {
  std::int32_t saturation = 0;  // percent: +100 doubles the distance from gray, -100 makes gray
  float matrix[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // row = output byte, column = input byte
  std::int32_t matrixMode = 255;  // 1 applies the matrix; any other value ignores it
};

class CFilterCSC : public CFilter {
 public:
  FilterCSCOptions options;
  std::int32_t algorithm = eAlgorithmAutomatic;
  CAlgorithmSelector selector;

  CFilterCSC();

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_pLine.get(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // The fixed-point coefficients of the options (signed 16-bit values, widened).
  void GenerateCSC();
  const CscCoefficients& Coefficients() const { return m_coefficients; }
  AlgorithmType Chosen() const { return m_chosen; }

  // `n` pixels; false only when the compare mode finds the routines differ.
  bool Calculate(const std::uint8_t* in, std::uint8_t* out, int n);
  void CalculateSimple(const std::uint8_t* in, std::uint8_t* out, int n) const { CscSimple(m_coefficients, in, out, n); }
  void CalculateSSE(const std::uint8_t* in, std::uint8_t* out, int n) const { (*m_sse)(m_coefficients, in, out, n); }
  bool CompareAlgorithms(const std::uint8_t* in, std::uint8_t* out, int n);

  // Code of a compare-mode mismatch on the first line of a page, when no lines have
  // been passed on: the negated count would read as success.
  static constexpr std::int32_t kFirstLineMismatch = INT32_MIN;

 protected:
  // The SSE routine; tests put a faulty one here for the compare mode to catch.
  using SseRoutine = void (*)(const CscCoefficients&, const std::uint8_t*, std::uint8_t*, int);
  SseRoutine m_sse = CscSSE;

 private:
  void Cleanup();

  ImageTransferHeader m_header;
  StageBuffer m_pLine;
  StageBuffer m_pScratch;  // compare mode
  CscCoefficients m_coefficients = {{256, 0, 0}, {0, 256, 0}, {0, 0, 256}};
  AlgorithmType m_chosen = eAlgorithmSimple;
  std::int32_t m_iLineCount = 0;
};

}  // namespace QX
