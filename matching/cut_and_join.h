#pragma once

// The cut-and-join shared by the stages that put the cameras of a line side by side:
// camera c holds P[c] pixels of the input line, drops L[c] at its start and R[c] at its
// end and keeps K[c] = P[c] - L[c] - R[c], written right after what the cameras before it
// kept. A negative removal keeps pixels of the neighbour beyond the camera's own end; a
// K[c] of 0 or less copies nothing and moves the write position back by -K[c].
//
// The removals come from calibration values and the line mask, so they are checked once
// per scan (CheckCut) before any line is cut: a plan that would move the write position
// before the start of the line, or read outside the input line, is refused there rather
// than cut into memory that is not the line's.

#include <vector>

#include "engine/engine_unit.h"

namespace qx::matching {

struct tCutPlan {
  std::vector<int> nrPixels;     // P[c]
  std::vector<int> removeLeft;   // L[c]
  std::vector<int> removeRight;  // R[c]
  std::vector<int> firstIn;      // input pixel where camera c starts (sum of P before c)
  std::vector<int> firstOut;     // output pixel where camera c's kept part starts
  int inputPixels = 0;           // sum of P
  int outputPixels = 0;          // sum of K: the output line
  int widestWrite = 0;           // the furthest pixel any camera's copy reaches

  int Kept(int c) const { return nrPixels[c] - removeLeft[c] - removeRight[c]; }
  int NrCam() const { return static_cast<int>(nrPixels.size()); }
};

enum class eCutFault {
  eNone,
  eWritesBeforeLine,  // the write position would move before the start of the line
  eReadsOutsideLine,  // a camera's kept pixels would lie outside the input line
};

// Fills the positions of `plan` from its P, L and R and tells whether the plan stays
// inside the line.
eCutFault CheckCut(tCutPlan& plan);

// Copies every camera's kept pixels of `in` to `out` (pixels of `bytesPerPixel` bytes);
// the plan must have passed CheckCut and `out` must hold plan.widestWrite pixels.
void CutCamera(const tCutPlan& plan, int c, const unsigned char* in, unsigned char* out, int bytesPerPixel);
void CutAndJoin(const tCutPlan& plan, const unsigned char* in, unsigned char* out, int bytesPerPixel);

// The data of a stage's output buffer once it is known to hold every pixel the plan
// writes (raises "Line longer than the output buffer" otherwise); null for no buffer.
unsigned char* CutOutput(const tCutPlan& plan, tBuffer* out, int bytesPerPixel);

}  // namespace qx::matching
