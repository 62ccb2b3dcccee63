#pragma once

// What every filter stage shares beyond the CFilter base.
//
// Hand-over kinds. A stage hands lines over in one of three ways, and says which in
// its header comment:
//  - in place: GetLine returns the next receiver's buffer; SubmitLine transforms it
//    there and submits it (the mirror);
//  - own buffer: GetLine returns the stage's buffer; SubmitLine takes the next
//    receiver's buffer (TakeNextLine: none is filter error 1035), writes the output
//    line into it and submits it;
//  - buffering: SubmitLine keeps the line and answers success; kept lines go
//    downstream once enough have arrived, or when the page closes.
//
// Failures. A stage answers its own failures with a row of the filter table (the code
// alone, FilterError) and passes a downstream failure on unchanged, stopping the call
// there. Options are read at OpenPage (never written by the stage); a bad header or a
// bad option refuses the page before anything is allocated or opened downstream.
//
// Exceptions. No exception leaves a stage: every page operation runs inside
// GuardStage, which turns an exception (an allocation that fails, a receiver that
// throws, a stage driven without a receiver) into filter error 1017, the code the
// same failure gets from the thread stage that runs a stage in the filter collection.
// GetLine answers null instead.
//
// Processor path. Stages with a vectorised routine carry an `algorithm` option
// (AlgorithmType) and a CAlgorithmSelector; OpenPage asks the selector for the type to
// run and refuses the page with the stage's invalid-argument row when it answers false.
// The SSE routines are compiled with a target attribute ("sse4.1"), never with a
// global -m flag, so the library still loads and runs its simple routines on a
// processor without them. Tests inject the processor features (SetCpuFeatures), so the
// simple path and the refusals run on any machine.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "image/filter.h"
#include "image/image_result_codes.h"
#include "image/image_transfer.h"
#include "image/line_buffer.h"

namespace QX {

// Filter-table row of an exception caught at a stage's boundary.
inline constexpr int kFilterStageExceptionRow = eFilterThreadExceptionCaught;

// Runs one page operation of a stage; an exception becomes filter error 1017.
template <class Operation>
ImageTransferResult GuardStage(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return FilterError(kFilterStageExceptionRow);
  }
}

// Runs a stage's GetLine; an exception gives no buffer (the upstream then fails with
// 1035 "Next buffer is nullptr").
template <class Operation>
unsigned char* GuardGetLine(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return nullptr;
  }
}

// The next receiver's buffer for one output line of an own-buffer stage; `line` is set
// and the result is success, or the result is filter error 1035 when it has none.
inline ImageTransferResult TakeNextLine(IImageTransferReceiver& next, unsigned char*& line) {
  line = next.GetLine();
  return line != nullptr ? ImageTransferResult{} : FilterError(eFilterNextBufferNull);
}

// Ends the page of a stage that sends lines of its own at the end (white or held lines):
// the next receiver's ClosePage when they went out (`sent` succeeded), else its
// CancelPage, whose result is ignored, and the failure.
inline ImageTransferResult ClosePageAfter(IImageTransferReceiver& next, const ImageTransferResult& sent) {
  if (sent.Failed()) {
    next.CancelPage();
    return sent;
  }
  return next.ClosePage();
}

// A stage's per-page buffer, from the host's memory hooks like the chain's other lines.
using StageBuffer = std::unique_ptr<unsigned char[], LineBufferFree>;

// A block of `bytes` bytes (at least one), every byte `fill`; std::bad_alloc when it
// cannot be had (GuardStage turns that into 1017).
StageBuffer AllocateStageBuffer(std::int64_t bytes, std::uint8_t fill);
// The same without filling, for buffers whose bytes are always written before they are
// read (a ring of input lines).
StageBuffer AllocateStageBuffer(std::int64_t bytes);

// A stage's input line whose first byte starts a cache line: a short line written
// upstream and read back at once cost up to a quarter more where it started late in
// a cache line, and where the allocator put it moved with unrelated changes.
struct StageLine {
  StageBuffer block;              // the allocation, up to 63 bytes more than the line
  unsigned char* line = nullptr;  // the line's first byte inside `block`; null: none
};

// A line of `bytes` bytes (at least one), every byte `fill`; std::bad_alloc when it
// cannot be had (GuardStage turns that into 1017).
StageLine AllocateStageLine(std::int64_t bytes, std::uint8_t fill);

// The instruction sets the vectorised routines need.
struct CpuFeatures {
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;

  // What this processor has (CCpuidParser, read once when the library loads).
  static CpuFeatures Detected();
  // Every set the routines need, for tests that force the SSE path's checks.
  static constexpr CpuFeatures All() { return {true, true, true, true}; }
  // None of them: a processor on which only the simple routines may run.
  static constexpr CpuFeatures None() { return {}; }

  // The SSE routines may run: SSE2, SSE3, SSSE3 and SSE4.1 all present.
  constexpr bool HasSseRoutines() const { return sse2 && sse3 && ssse3 && sse41; }
};

// The choice between a stage's simple and SSE routines, made once per page.
class CAlgorithmSelector {
 public:
  CAlgorithmSelector() : m_cpu(CpuFeatures::Detected()) {}
  explicit CAlgorithmSelector(CpuFeatures cpu) : m_cpu(cpu) {}

  // Processor features the choice is made for; tests set them.
  void SetCpuFeatures(CpuFeatures cpu) { m_cpu = cpu; }
  CpuFeatures GetCpuFeatures() const { return m_cpu; }

  // Types 0 (automatic) and 1 (simple) always; 2 (SSE) and 4 (compare, which runs
  // the SSE routine too) when the processor has the SSE sets; 3 (AVX) never, no stage
  // implements it; any other value not.
  bool SupportsAlgorithm(std::int32_t type) const;

  // The type a stage runs for its `algorithm` option: 0 chooses SSE where the
  // processor has it, else simple; 1, 2 and 4 run as given; values outside 0..4 run
  // the simple routine. False (nothing chosen) for 2 or 4 on a processor without the
  // SSE sets, where the SSE routine would fault, and for 3: the stage refuses the page.
  bool DetermineAlgorithm(std::int32_t option, AlgorithmType& chosen) const;

 private:
  CpuFeatures m_cpu;
};

// Index of the first element of two lines that differ by more than `tolerance`, or -1
// when they agree: the comparison of the compare mode.
std::ptrdiff_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t count, int tolerance = 0);

}  // namespace QX
