/*
 * Lays the kept pixels of each camera side by side in one output line. CheckCut turns the removals
 * into start positions and totals, which CutCamera, CutAndJoin and CutOutput then rely on without
 * checking again, so it has to run first and again whenever the plan's counts or removals change.
 */
#include "matching/cut_and_join.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/session_log.h"

namespace qx::matching {

eCutFault CheckCut(tCutPlan& plan) {
  const int n = plan.NrCam();
  plan.firstIn.assign(static_cast<std::size_t>(n), 0);
  plan.firstOut.assign(static_cast<std::size_t>(n), 0);
  long in = 0, out = 0, widest = 0;
  eCutFault fault = eCutFault::eNone;
  for (int c = 0; c < n; ++c) {
    plan.firstIn[c] = static_cast<int>(in);
    plan.firstOut[c] = static_cast<int>(out);
    const long kept = static_cast<long>(plan.nrPixels[c]) - plan.removeLeft[c] - plan.removeRight[c];
    if (kept > 0) {
      // A negative removeLeft reaches back into the previous camera; for the first camera it would
      // read before the line.
      if (fault == eCutFault::eNone && in + plan.removeLeft[c] < 0) fault = eCutFault::eReadsOutsideLine;
      // The furthest write can lie beyond the final length: keeping 10 and then -2 pixels gives
      // outputPixels 8 but widestWrite 10.
      widest = std::max(widest, out + kept);
    }
    in += plan.nrPixels[c];
    out += kept;
    // The running write position is checked after every camera, so a copy never starts
    // before the line and the line never ends up shorter than nothing.
    if (out < 0) fault = eCutFault::eWritesBeforeLine;
  }
  // Reads past the end are known only once the whole input line is summed.
  for (int c = 0; c < n && fault == eCutFault::eNone; ++c) {
    const long kept = plan.Kept(c);
    if (kept > 0 && static_cast<long>(plan.firstIn[c]) + plan.removeLeft[c] + kept > in) {
      fault = eCutFault::eReadsOutsideLine;
    }
  }
  plan.inputPixels = static_cast<int>(in);
  plan.outputPixels = static_cast<int>(out);
  plan.widestWrite = static_cast<int>(widest);
  return fault;
}

void CutCamera(const tCutPlan& plan, int c, const unsigned char* in, unsigned char* out, int bytesPerPixel) {
  const int kept = plan.Kept(c);
  // A count of 0 or less must stop here, because cast to size_t a negative one would become a huge
  // copy.
  if (kept <= 0) return;
  const std::size_t b = static_cast<std::size_t>(bytesPerPixel);
  std::memcpy(out + static_cast<std::size_t>(plan.firstOut[c]) * b,
              in + static_cast<std::size_t>(plan.firstIn[c] + plan.removeLeft[c]) * b, static_cast<std::size_t>(kept) * b);
}

void CutAndJoin(const tCutPlan& plan, const unsigned char* in, unsigned char* out, int bytesPerPixel) {
  for (int c = 0; c < plan.NrCam(); ++c) CutCamera(plan, c, in, out, bytesPerPixel);
}

unsigned char* CutOutput(const tCutPlan& plan, tBuffer* out, int bytesPerPixel) {
  if (out == nullptr) return nullptr;
  // Compares with widestWrite, not outputPixels, since a later camera may move the end back after
  // the copy.
  if (static_cast<long>(plan.widestWrite) * bytesPerPixel > out->lBufferSize) {
    RAISE_ENGINE_ERROR("Line longer than the output buffer");
  }
  return out->pData;
}

}  // namespace qx::matching
