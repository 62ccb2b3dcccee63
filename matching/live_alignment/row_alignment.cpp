/*
 * Produces aligned output rows in three phases, catch-up, normal and flush, which differ only in
 * how they fill the per-camera displacements. Each phase then goes through Emit, which resamples
 * the cameras at the output row plus their displacement and copies the result out. The output row
 * and the displacement list are shared with the workers, so both must be final before generation
 * starts. Initialize must come first, and the caller advances the iterators between rows.
 */
#include "matching/live_alignment/row_alignment.h"

namespace LiveAlignment {

void RowAlignment::Initialize(AlignmentStage* stage, const CircularIterator& matcherOutput) {
  m_CatchUpEnd = -1;
  m_FlushStart = -1;
  m_pStage = stage;
  CheckStage();
  Reset(matcherOutput);
  // Workers are created once per object, since a second InitializeParallelProcessing throws; later
  // scans reuse them.
  if (!m_bInitialised) {
    m_bInitialised = true;
    m_Alignment.assign(static_cast<std::size_t>(stage->GetNumberOfCameras()), 0.0f);
    if (stage->IsParallelProcessingEnabled()) InitializeParallelProcessing();
  }
  // A scan with more cameras than the first one never indexes past the list.
  if (m_Alignment.size() < static_cast<std::size_t>(stage->GetNumberOfCameras())) {
    m_Alignment.resize(static_cast<std::size_t>(stage->GetNumberOfCameras()), 0.0f);
  }
}

void RowAlignment::Reset(const CircularIterator& matcherOutput) {
  m_WindowBegin = matcherOutput;
  // With a window of 35 the output row trails the matcher by 17 rows and the window end by 34:
  // matcher row 100 gives output row 83 and window end 66.
  m_OutputRow = matcherOutput - (ALIGNMENT_WINDOW - 1) / 2;
  m_WindowEnd = m_WindowBegin - (ALIGNMENT_WINDOW - 1);
  // -1 marks a phase as not started, so the next CatchUp or Flush captures its limits and targets
  // afresh.
  m_CatchUpEnd = -1;
  m_FlushStart = -1;
}

void RowAlignment::InitializeParallelProcessing() {
  if (m_pStage == nullptr || m_bParallel) throw Failure("alignment workers cannot be set up");
  m_bParallel = true;
  // The workers are handed this object's address, so it must stay in place while they exist.
  CParallel::Setup(m_Workers, &RowAlignment::ProcessOneCamera, this, "SWS.LA.Align",
                   m_pStage->GetNumberOfCameras());
}

void RowAlignment::ProcessOneCamera(void* alignment, int camera) {
  static_cast<RowAlignment*>(alignment)->GenerateOutputFromSingleCamera(static_cast<unsigned char>(camera));
}

void RowAlignment::CheckStage() const {
  if (m_pStage == nullptr) throw Failure("row alignment without a stage");
}

void RowAlignment::IncrementIterators() {
  ++m_OutputRow;
  ++m_WindowBegin;
  ++m_WindowEnd;
}

float RowAlignment::CalculateAccumulatedAlignment(const Camera& camera, const CircularIterator& it) const {
  float a = 0.0f;
  const int nb = m_pStage->GetNumberOfBoundaries();
  for (const auto& [boundary, sign] : camera.GetCameraPath()) {
    // Each step reads the next boundary at the row where the previous camera's content
    // lies; a row no longer (or not yet) held has no measurement.
    const CircularIterator at(it.Row() + static_cast<int>(a), it);
    // A skipped step adds nothing, and the path continues with the sum reached so far.
    if (boundary < 0 || boundary >= nb || !at.Valid()) continue;
    a = a + static_cast<float>(sign) * at[boundary]->filtered;
  }
  return a;
}

void RowAlignment::ProcessRow(unsigned char* out) {
  CheckStage();
  if (!m_OutputRow.Valid()) return;
  const std::vector<Camera>& cameras = m_pStage->GetCameras();
  for (std::size_t c = 0; c < cameras.size() && c < m_Alignment.size(); ++c) {
    // An inactive camera keeps the displacement it had before.
    if (cameras[c].IsActive()) m_Alignment[c] = CalculateAccumulatedAlignment(cameras[c], m_OutputRow);
  }
  Emit(out);
}

template <typename Ramp>
void RowAlignment::SetAlignments(const std::vector<float>& targets, Ramp ramp) {
  const std::vector<Camera>& cameras = m_pStage->GetCameras();
  for (std::size_t c = 0; c < cameras.size() && c < m_Alignment.size() && c < targets.size(); ++c) {
    if (cameras[c].IsActive()) m_Alignment[c] = ramp(targets[c]);
  }
}

// Replays the rows from 0 up to the row where output stood at the first call. With an end of 40
// and a target of 2.0, row 10 gets 10 * 2.0 / 40 = 0.5.
void RowAlignment::CatchUp(unsigned char* out) {
  CheckStage();
  if (m_CatchUpEnd == -1) {
    // The end and the targets must be taken before the rewind to row 0, because both are read at
    // the current output row.
    m_CatchUpEnd = m_OutputRow.Row();
    m_CatchUpTargets = Targets();
    m_OutputRow = 0;
  }
  // Ramps from 0 at row 0 to the target at the catch-up end (a catch-up that ends at row
  // 0 has no ramp).
  SetAlignments(m_CatchUpTargets, [&](float target) {
    return m_CatchUpEnd <= 0 ? target
                             : static_cast<float>(m_OutputRow.Row()) * target / static_cast<float>(m_CatchUpEnd);
  });
  Emit(out);
}

// The end row and targets are fixed at the first call, so the ramp keeps its slope. From row 100
// to 117 with a target of 3.4, row 105 gets 12 / 17 * 3.4 = 2.4.
void RowAlignment::Flush(unsigned char* out) {
  CheckStage();
  if (m_FlushStart == -1) {
    m_FlushStart = m_OutputRow.Row();
    m_FlushEnd = m_pStage->GetImageBuffer().GetStartRowNumber();
    m_FlushTargets = Targets();
  }
  // Ramps from the target at the flush start to 0 at the newest row (a flush of one row
  // ends at 0 at once).
  const int span = m_FlushEnd - m_FlushStart;
  SetAlignments(m_FlushTargets, [&](float target) {
    return span <= 0 ? 0.0f
                     : static_cast<float>(m_FlushEnd - m_OutputRow.Row()) / static_cast<float>(span) * target;
  });
  Emit(out);
}

std::vector<float> RowAlignment::Targets() const {
  std::vector<float> targets;
  for (const Camera& camera : m_pStage->GetCameras()) targets.push_back(CalculateAccumulatedAlignment(camera, m_OutputRow));
  return targets;
}


void RowAlignment::Emit(unsigned char* out) {
  // The row must be generated first, as the copy reads the output buffer it fills.
  GenerateOutputRow();
  Camera::CameraWiseCopy(m_pStage->GetCameras(), out, m_OutputRow.GetOutputBuffer());
}

void RowAlignment::GenerateOutputRow() {
  CheckStage();
  if (!m_Workers.empty()) {
    CParallel::Process(m_Workers);
    return;
  }
  const int n = static_cast<int>(m_pStage->GetCameras().size());
  for (int c = 0; c < n; ++c) GenerateOutputFromSingleCamera(static_cast<unsigned char>(c));
}

// May run on several workers at once: it only reads this object's members, and each call handles
// one camera. An index beyond either list is ignored.
void RowAlignment::GenerateOutputFromSingleCamera(unsigned char c) {
  const std::vector<Camera>& cameras = m_pStage->GetCameras();
  if (c >= cameras.size() || c >= m_Alignment.size()) return;
  // The position is fractional and absolute: output row 83 with a displacement of -1.25 samples
  // around row 81.75.
  const float position = static_cast<float>(m_OutputRow.Row()) + m_Alignment[c];
  if (m_Method == eInterpolationVector) {
    LanczosInterpolation::CalculateRow(cameras[c], position, m_OutputRow);
  } else {
    LanczosInterpolation::CalculateRowIntegerOptimization(cameras[c], position, m_OutputRow);
  }
}

}  // namespace LiveAlignment
