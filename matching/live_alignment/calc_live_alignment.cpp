/*
 * Turns a stream of camera rows into rows whose cameras line up in the transport direction,
 * holding rows back until enough are there to measure. Set-up derives camera positions, boundaries
 * and each camera's path from a reference camera, then hands the matcher and the row aligner their
 * starting iterators. During the scan, Process remembers the input, the selected variant leads to
 * ProcessRow or PassUnchanged, and a state machine moves from filling through catching up and
 * aligning to flushing and the end. The ring is shared by matcher and aligner, so a row must enter
 * it before either of them works on it.
 */
#include "matching/live_alignment/calc_live_alignment.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/session_log.h"

namespace LiveAlignment {

CalcLiveAlignment::CalcLiveAlignment(CCalcCamDelay*, bool useV2) : m_bV2(useV2) {
  m_Type = eLA;
  m_bProcessEmptyBuffers = true;
  m_bParallel = ReadCorvaneIniFile("PARALLEL", "PARALLEL_LA", 1) == 1;
  LogParallel();
}

CalcLiveAlignment::~CalcLiveAlignment() = default;

// Returns whatever the step returns. Only exceptions derived from std::exception are translated
// here; others travel on to the catch-all in Process. The texts given as `what` end in an open
// parenthesis, which the log line closes after the exception's message.
template <typename Step>
auto CalcLiveAlignment::Guarded(const char* what, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    ENGINE_LOG(0) << what << e.what() << ")\n";
    RAISE_ENGINE_ERROR(what);
  }
}

int CalcLiveAlignment::GetCurrentDpi() const { return ScanPar::DpiX(const_cast<CImPar&>(m_ImParsInput)); }

int CalcLiveAlignment::RowBytes() const { return ScanPar::BytesPerLine(const_cast<CImPar&>(m_ImParsOutput)); }

// A null result means there is no output buffer and is allowed, so callers must test for it or
// pass it on; a buffer without data or shorter than one output row throws instead.
unsigned char* CalcLiveAlignment::OutData() const {
  if (m_pBufOut == nullptr) return nullptr;
  if (m_pBufOut->pData == nullptr || m_pBufOut->lBufferSize < RowBytes()) throw Failure("output buffer too short");
  return m_pBufOut->pData;
}

// ---- Initialisation and set-up ------------------------------------------------------------

void CalcLiveAlignment::IndividualInit(bool reinit) {
  Guarded("LA: Initialization of Live Alignment module failed! (Exc.message:", [&] {
    m_NrCameras = std::max(m_pScannerData->GetNrCam(), 1);
    m_NrBoundaries = m_NrCameras - 1;
    if (!reinit) {
      CCalcStitch::IndividualInit(false);
      m_Ring.Initialize(kRingRows, m_pScannerData->GetMaxTotalPixels(), 3, m_NrCameras);
    }
    IndividualReinit();
  });
}

void CalcLiveAlignment::IndividualReinit() { SelectVariant(kStandardVariants); }

int CalcLiveAlignment::IndividualSetupForScan(CLineMask* mask) {
  return Guarded("LA: Individual setup for scan failed! (Exc.message:", [&] {
    m_State = eFilling;
    m_bEnding = false;
    m_Ring.Reset();
    // This returns before the ring's row length, the cameras and the boundaries are set for the
    // scan, so the 16-bit path must not depend on them; PassUnchanged copies the row whole.
    if (m_b16BitCalc) {
      // 16-bit rows pass through unchanged, from the first row on.
      m_bPassOn = true;
      return 0;
    }
    const int channels = ScanPar::ColorsPerPixel(m_ImParsInput);
    const int pixels = ScanPar::ActualPixelsPerLine(m_ImParsInput);
    m_Ring.SetCurrentNumberOfChannels(channels);
    m_Ring.SetCurrentRowLength(pixels);

    const int n = m_NrCameras;
    m_LeftRandomPixels.assign(static_cast<std::size_t>(n), 0);
    m_RightRandomPixels.assign(static_cast<std::size_t>(n), 0);
    m_PixelsPerCamera.assign(static_cast<std::size_t>(n), 0);
    for (int c = 0; c < n; ++c) {
      // The outer ends of the row have no neighbour, so their counts stay 0. With three cameras
      // the left count is read for cameras 1 and 2, the right count for 0 and 1. A single camera
      // still gets its right count.
      if (c > 0) m_LeftRandomPixels[c] = mask != nullptr ? mask->GetNrRandomPixels(c, eLeft) : 0;
      if (c < n - 1 || n == 1) m_RightRandomPixels[c] = mask != nullptr ? mask->GetNrRandomPixels(c, eRight) : 0;
      m_PixelsPerCamera[c] = m_ImParsInput.GetPixelsPerCamera(c);
    }
    m_Boundaries.clear();
    for (int b = 0; b < m_NrBoundaries; ++b) {
      m_Boundaries.emplace_back(b, m_PixelsPerCamera, m_LeftRandomPixels, m_RightRandomPixels);
    }
    m_Matching.Initialize(this, &m_Ring, m_CalcMode == eCalcSSE41, m_bV2);
    m_Cameras.clear();
    std::int64_t start = 0;
    for (int c = 0; c < n; ++c) {
      // Each camera starts where the previous one ends: widths 100, 60 and 100 give starts 0, 100
      // and 160, and 260 pixels to check against the row. A negative width adds nothing to the
      // next start.
      m_Cameras.emplace_back(static_cast<int>(start), static_cast<int>(m_PixelsPerCamera[c]), channels);
      start += std::max<std::int64_t>(m_PixelsPerCamera[c], 0);
    }
    // Cameras reaching past the row would be copied and resampled past it.
    if (start > pixels) throw Failure("cameras exceed the row");
    // Must run before the trial copy and the bypass test below, since it sets the cameras' overlap
    // flags and switches boundaries off.
    AnalyseForSpecialScanEdgeConditions();
    // A camera filled from a neighbour whose bytes lie outside the row is refused here,
    // not in the middle of the scan.
    m_Ring.CopyFromNeighbor(m_Ring.GetOutputBuffer(), m_Cameras, m_Boundaries);
    GenerateCameraPath();
    // With a single camera the boundary list is empty and none_of answers true, so that scan is
    // bypassed as well.
    m_bBypass = std::none_of(m_Boundaries.begin(), m_Boundaries.end(), [](const BoundaryInfo& b) { return b.IsActive(); });
    m_RowAlignment.Initialize(this, m_Matching.GetOutputIterator());
    return IndividualQuickSetupForScan();
  });
}

// Restarts the stream on the geometry of the last full set-up. The matcher is reset before the
// aligner because the aligner takes its start from the matcher's output iterator.
int CalcLiveAlignment::IndividualQuickSetupForScan() {
  return Guarded("LA: Individual quick setup for scan failed! (Exc.message:", [&] {
    m_Ring.Reset();
    m_State = eFilling;
    m_bEnding = false;
    if (!m_b16BitCalc) {
      m_Matching.Reset();
      m_RowAlignment.Reset(m_Matching.GetOutputIterator());
    }
    // A bypassed scan passes its first row on too.
    if (m_bBypass || m_b16BitCalc) m_bPassOn = true;
    return 0;
  });
}

// Finds cameras that consist of nothing but overlap and switches off the boundary concerned. With
// widths 100, 60, 100 and 30 random pixels at each inner end, both overlaps are 60 pixels: camera
// 1 equals the overlap on either side, gets both flags, and neither boundary stays active.
void CalcLiveAlignment::AnalyseForSpecialScanEdgeConditions() {
  if (m_NrCameras == 1) return;
  for (int b = 0; b + 1 < m_NrCameras; ++b) {
    Camera& left = m_Cameras[static_cast<std::size_t>(b)];
    Camera& right = m_Cameras[static_cast<std::size_t>(b) + 1];
    if (!left.IsActive() || !right.IsActive()) continue;
    BoundaryInfo& boundary = m_Boundaries[static_cast<std::size_t>(b)];
    const int overlap = boundary.GetNumberOfOverlapPixels();
    if (left.GetNumberOfPixels() == overlap) {
      left.SetAllPixelsInRightOverlapRegion(true);
      boundary.SetActive(false);
    }
    if (right.GetNumberOfPixels() == overlap) {
      right.SetAllPixelsInLeftOverlapRegion(true);
      boundary.SetActive(false);
    }
  }
}

// Lists for each camera the boundaries crossed on the way out from the reference, with -1 for
// steps to the left and +1 to the right. Four active cameras give reference (0 + 3) / 2 = 1, so
// camera 3 gets (1, +1), (2, +1) and camera 0 gets (0, -1). The reference's own path is empty, as
// are all paths when no camera is active.
void CalcLiveAlignment::GenerateCameraPath() {
  int first = -1, last = -1;
  for (int c = 0; c < m_NrCameras; ++c) {
    if (!m_Cameras[static_cast<std::size_t>(c)].IsActive()) continue;
    if (first < 0) first = c;
    last = c;
  }
  const int reference = first < 0 ? -1 : (first + last) / 2;
  for (int c = 0; c < m_NrCameras; ++c) {
    Camera::Path path;
    if (reference >= 0 && c < reference) {
      for (int b = reference - 1; b >= c; --b) path.emplace_back(b, -1);
    } else if (reference >= 0 && c > reference) {
      for (int b = reference; b <= c - 1; ++b) path.emplace_back(b, +1);
    }
    m_Cameras[static_cast<std::size_t>(c)].SetCameraPath(path);
  }
}

// ---- The step -----------------------------------------------------------------------------

void CalcLiveAlignment::Process(const tBuffer* in) {
  try {
    const tBuffer& source = in != nullptr ? *in : m_Buffer;
    m_pInput = &source;
    // The end of the scan always gets an output buffer, so the rows held come out before
    // the end is passed on.
    CCalculation::Process(in, m_bPassOn || source.bLastBuffer, false);
    m_pInput = nullptr;
  } catch (...) {
    // Cleared on failure too, because the pointer may refer to the caller's buffer, which need not
    // outlive this call.
    m_pInput = nullptr;
    ENGINE_LOG(0) << " Caught ERROR in CalcLiveAlignmentDev::Process\n";
    RAISE_ENGINE_ERROR("Caught ERROR in CalcLiveAlignmentDev::Process");
  }
}

bool CalcLiveAlignment::IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) {
  // The variant has to run first: it updates m_bPassOn, which is reported afterwards.
  const bool more = RunVariant(line, repeat);
  *passOn = m_bPassOn;
  return more;
}

bool CalcLiveAlignment::ProcessNormal_8(const unsigned char* line, bool repeat) {
  m_RowAlignment.SetInterpolationMethod(eInterpolationInteger);
  return ProcessRow(line, repeat);
}

bool CalcLiveAlignment::ProcessSSE2_8(const unsigned char* line, bool repeat) {
  m_RowAlignment.SetInterpolationMethod(eInterpolationVector);
  return ProcessRow(line, repeat);
}

bool CalcLiveAlignment::ProcessNormal_16(const unsigned char* line, bool) {
  return Guarded("LA: Process row failed! (Exc.message:", [&] { return PassUnchanged(line); });
}

bool CalcLiveAlignment::ProcessSSE2_16(const unsigned char* line, bool repeat) { return ProcessNormal_16(line, repeat); }

bool CalcLiveAlignment::PassUnchanged(const unsigned char* data) {
  const tBuffer& source = m_pInput != nullptr ? *m_pInput : m_Buffer;
  unsigned char* out = OutData();
  // Set before the early return, so that an end buffer without a row is still passed on.
  m_bPassOn = true;
  if (out == nullptr || data == nullptr || source.lNrUsed <= 0) return false;
  const int bytes = RowBytes();
  if (source.lNrUsed < bytes) throw Failure("input row too short");
  if (m_b16BitCalc) {
    std::memcpy(out, data, static_cast<std::size_t>(bytes));
    return false;
  }
  // The input is read-only, so the overlapped cameras are filled from their neighbours in the
  // ring's output row, which is then copied out.
  unsigned char* row = m_Ring.GetOutputBuffer();
  Camera::CameraWiseCopy(m_Cameras, row, data);
  m_Ring.CopyFromNeighbor(row, m_Cameras, m_Boundaries);
  Camera::CameraWiseCopy(m_Cameras, out, row);
  return false;
}

// Matcher and aligner move together, once for each input row, which keeps the distance between
// their iterators constant.
void CalcLiveAlignment::AdvanceAll() {
  m_Matching.IncrementIterators();
  m_RowAlignment.IncrementIterators();
}

// Returning true asks for another call with the same input, which is how one input row can yield
// many output rows; false ends the work on it. A bypassed scan never enters the state machine, so
// its state stays at filling.
bool CalcLiveAlignment::ProcessRow(const unsigned char* data, bool) {
  return Guarded("LA: Process row failed! (Exc.message:", [&]() -> bool {
    if (m_bBypass) return PassUnchanged(data);
    const tBuffer& source = m_pInput != nullptr ? *m_pInput : m_Buffer;
    tBuffer* out = m_pBufOut;
    const bool hasRow = source.lNrUsed > 0 && data != nullptr;
    if (hasRow && source.lNrUsed < RowBytes()) throw Failure("input row too short");

    // The repeated calls of the flush see the same end buffer again; m_bEnding keeps this block
    // from running a second time.
    if (!m_bEnding && source.bLastBuffer && m_State != eFinished) {
      // The end of the scan: keep its header for the final buffer, take a row it carries,
      // then flush every row held.
      m_bEnding = true;
      // Saved now because flushing sets the return and error codes of its output to 0, while the
      // final buffer must carry the original ones.
      m_SavedHeader = out != nullptr ? *out : source;
      m_SavedHeader.lNrUsed = 0;  // the final buffer carries no row
      if (hasRow && m_State == eAligning) {
        m_Ring.AddRow(m_Cameras, m_Boundaries, data);
        m_Matching.ProcessRow();
        m_RowAlignment.ProcessRow(OutData());
        AdvanceAll();
        if (out != nullptr) {
          out->bLastBuffer = false;
          out->lNrUsed = RowBytes();
        }
        m_bPassOn = true;
        m_State = eFlushing;
        return true;
      }
      if (m_State == eFilling) {
        if (hasRow) m_Ring.AddRow(m_Cameras, m_Boundaries, data);
        // Nothing measured yet: the rows go out as they are, from row 0.
        m_RowAlignment.Reset(CircularIterator(&m_Ring, (RowAlignment::ALIGNMENT_WINDOW - 1) / 2));
        // A negative row number means the ring holds no row, so an empty scan goes straight to its
        // end.
        m_State = m_Ring.GetStartRowNumber() < 0 ? eFinished : eFlushing;
      } else {
        m_State = eFlushing;
      }
    }

    switch (m_State) {
      case eFilling:
        if (out != nullptr) out->lNrUsed = 0;
        if (!hasRow) return false;
        m_Ring.AddRow(m_Cameras, m_Boundaries, data);
        m_Matching.ProcessRow();
        m_bPassOn = false;
        if (m_RowAlignment.ReadyForFirstOutputRow(m_Matching.FirstLowPassRow())) {
          m_State = eCatchingUp;
          // The row that ends the filling yields no output itself. Passing on is enabled for the
          // repeat, which writes the first row; AdvanceAll is left until the catch-up is done.
          m_bPassOn = true;
          return true;
        }
        AdvanceAll();
        return false;
      case eCatchingUp:
        m_RowAlignment.CatchUp(OutData());
        m_bPassOn = true;
        if (m_RowAlignment.CaughtUp()) {
          m_State = eAligning;
          // Makes up the advance skipped when the filling ended, so the iterators have still moved
          // once for that input row.
          AdvanceAll();
          return false;
        }
        m_RowAlignment.IncrementCatchUpIterator();
        return true;
      case eAligning:
        if (!hasRow) {
          if (out != nullptr) out->lNrUsed = 0;
          return false;
        }
        m_Ring.AddRow(m_Cameras, m_Boundaries, data);
        m_bPassOn = true;
        m_Matching.ProcessRow();
        m_RowAlignment.ProcessRow(OutData());
        AdvanceAll();
        return false;
      case eFlushing: {
        const int outputRow = m_RowAlignment.GetOutputRow().Row();
        // Read before the flush moves the iterator. After a scan of 50 rows the newest is row 49:
        // output rows 0 to 48 leave more to come, and row 49 is still written but makes the state
        // finished.
        const bool more = m_Ring.GetStartRowNumber() > outputRow;
        m_RowAlignment.Flush(OutData());
        if (out != nullptr) {
          out->bLastBuffer = false;
          out->lNrUsed = RowBytes();
          out->ReturnVal = 0;
          out->ErrVal = 0;
        }
        // Every flushed row is passed on, the newest one too.
        m_bPassOn = true;
        m_RowAlignment.IncrementIterators();
        if (!more) m_State = eFinished;
        // True even after the last row, since one more call is needed to send the end of the scan
        // in a buffer of its own.
        return true;
      }
      case eFinished:
      default:
        if (m_bEnding) {
          if (out != nullptr) {
            out->lNrUsed = m_SavedHeader.lNrUsed;
            out->ReturnVal = m_SavedHeader.ReturnVal;
            out->ErrVal = m_SavedHeader.ErrVal;
            out->dTimeStamp = m_SavedHeader.dTimeStamp;
            out->NrLineDelayLinesReset = m_SavedHeader.NrLineDelayLinesReset;
            out->UsedExposuresPerLine = m_SavedHeader.UsedExposuresPerLine;
            out->bLastBuffer = true;
          }
          m_Matching.Close();
          // With this cleared, later input in the finished state takes the branch below and does
          // not produce the saved end again.
          m_bEnding = false;
        } else if (out != nullptr) {
          out->lNrUsed = 0;  // rows after the end of the scan, before the next set-up
        }
        m_bPassOn = false;
        return false;
    }
  });
}

}  // namespace LiveAlignment
