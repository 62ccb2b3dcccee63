#pragma once

// Row alignment: turns the filtered boundary measurements into output rows. For every
// output row and camera it adds up the displacements along the camera's path to the
// reference camera, resamples the camera's bytes at that fractional row position out of
// the ring (Lanczos-3 in fixed point) and assembles the cameras into the ring's output
// row. At the start of a scan (catch-up) and at its end (flush), where no measurement
// exists, the displacement ramps linearly from and to 0.
//
// The output row lies at the centre of a window of ALIGNMENT_WINDOW rows that ends at
// the matcher's output (low-pass) row; every row from 0 to the newest row of a scan is
// produced exactly once: rows 0..catch-up end by CatchUp, one per input row by
// ProcessRow, the rest by Flush.

#include <list>
#include <vector>

#include "matching/live_alignment/alignment_stage.h"
#include "matching/live_alignment/lanczos_interpolation.h"
#include "matching/live_alignment/row_ring.h"
#include "pipeline/parallel.h"

namespace LiveAlignment {

class RowAlignment {
 public:
  static constexpr int ALIGNMENT_WINDOW = 35;

  RowAlignment() = default;
  RowAlignment(const RowAlignment&) = delete;
  RowAlignment& operator=(const RowAlignment&) = delete;

  // Full set-up per scan; the first time also sizes the per-camera state and, with the
  // stage's parallel switch, creates the "SWS.LA.Align" workers.
  void Initialize(AlignmentStage* stage, const CircularIterator& matcherOutput);
  void Reset(const CircularIterator& matcherOutput);
  void InitializeParallelProcessing();

  bool ReadyForFirstOutputRow(int firstFilteredRow) const {
    return firstFilteredRow >= 0 && firstFilteredRow == m_WindowEnd.Row();
  }
  bool CaughtUp() const { return m_CatchUpEnd == m_OutputRow.Row(); }
  void IncrementIterators();
  void IncrementCatchUpIterator() { ++m_OutputRow; }
  const CircularIterator& GetOutputRow() const { return m_OutputRow; }
  void SetInterpolationMethod(InterpolationType method) { m_Method = method; }
  int CatchUpEnd() const { return m_CatchUpEnd; }
  const std::vector<float>& Alignment() const { return m_Alignment; }

  // The output row of the normal, catch-up and flush phase into out (the row's bytes at
  // the cameras' offsets; nothing is copied when out is null).
  void ProcessRow(unsigned char* out);
  void CatchUp(unsigned char* out);
  void Flush(unsigned char* out);

  float CalculateAccumulatedAlignment(const Camera& camera, const CircularIterator& it) const;
  void GenerateOutputRow();
  void GenerateOutputFromSingleCamera(unsigned char camera);

 private:
  static void ProcessOneCamera(void* alignment, int camera);
  void CheckStage() const;
  // Every camera's accumulated displacement at the output row.
  std::vector<float> Targets() const;
  // alignment[c] = ramp(targets[c]) for every active camera.
  template <typename Ramp>
  void SetAlignments(const std::vector<float>& targets, Ramp ramp);
  void Emit(unsigned char* out);

  InterpolationType m_Method = eInterpolationInteger;
  AlignmentStage* m_pStage = nullptr;
  bool m_bInitialised = false;
  bool m_bParallel = false;
  std::list<CParallel> m_Workers;
  CircularIterator m_OutputRow;
  CircularIterator m_WindowBegin;
  CircularIterator m_WindowEnd;
  int m_CatchUpEnd = -1;
  std::vector<float> m_CatchUpTargets;
  std::vector<float> m_Alignment;
  int m_FlushStart = -1;
  int m_FlushEnd = -1;
  std::vector<float> m_FlushTargets;
};

}  // namespace LiveAlignment
