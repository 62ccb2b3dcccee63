/*
 * Widens each camera's part of a line by the pixels missing in its gaps and fills them by linear
 * interpolation. Set-up fetches the gap sets per camera from the line mask, checks them and adds
 * their change to the output width; each line then goes through Run, for 8-bit or 16-bit samples.
 * CheckSets repeats the position arithmetic of Run without touching samples, so the two must be
 * changed together. Both rely on InsertedBehindWrite for where a gap's first inserted pixel lies.
 */
#include "pipeline/missing_pixels.h"

#include <cstdint>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace {

constexpr const char* kSetOutsideCamera = "Missing pixel set outside the camera line";

// For the log only; any value other than keep or remove is shown as eNotUsed.
const char* ActionText(tAction a) {
  switch (a) {
    case eKeep:
      return "eKeep";
    case eRemove:
      return "eRemove";
    default:
      return "eNotUsed";
  }
}

// How many inserted pixels a gap's slots count behind the write position, by what happens
// to its border pixels; -1 for a combination the line mask never makes.
int InsertedBehindWrite(const tMissingPixelSet& s) {
  // The first inserted pixel goes to w - (k + 1), where w is the write position behind the gap and
  // k this result. With 3 added pixels and Pixel2 kept, k = 3: slots w - 4 to w - 2, with Pixel2
  // at w - 1. With Pixel2 removed, k = 2 and the slots reach w - 1.
  const bool keep1 = s.Pixel1.Action == eKeep;
  const bool keep2 = s.Pixel2.Action == eKeep;
  if ((!keep1 && s.Pixel1.Action != eRemove) || (!keep2 && s.Pixel2.Action != eRemove)) return -1;
  return keep2 ? s.NrPixelsToBeAdded : s.NrPixelsToBeAdded - 1;
}

// Reads as many flags as the set claims missing pixels, so the caller must have checked that count
// against kMaxMissingPixels first.
int NrIncluded(const tMissingPixelSet& s) {
  int n = 0;
  for (int i = 0; i < s.NrMissingPixels; ++i) n += s.IncludedInImage[i] ? 1 : 0;
  return n;
}

}  // namespace

CCalcAddPixels::CCalcAddPixels() {
  m_Type = eSSTC;
  // Only the value 1 turns marking on. It is read once per stage, so a changed setting applies to
  // stages constructed later.
  m_bMarkInterpolatedPixels = ReadCorvaneIniFile("EXTRAS", "MARK_INTERPOLATED_PIXELS", 0) == 1;
}

// Overrides the mode given to Init, so a scan asking for an SSE mode runs the same scalar code and
// gives the same samples.
void CCalcAddPixels::IndividualReinit() {
  // One arithmetic for every mode.
  m_CalcMode = eCalcNormal;
  SelectVariant(kStandardVariants);
}

void CCalcAddPixels::IndividualInit(bool reinit) {
  IndividualReinit();
  // A reinit keeps the camera count and the sets. A full init expects the list to be empty, so a
  // second one on a stage that already has cameras raises.
  if (reinit) return;
  m_NrCameras = m_pScannerData->GetNrCam();
  if (!m_pMissingPixelsData.empty()) RAISE_ENGINE_ERROR("m_pMissingPixelsData != NULL");
  m_pMissingPixelsData.assign(static_cast<std::size_t>(m_NrCameras > 0 ? m_NrCameras : 0), {});
}

int CCalcAddPixels::IndividualSetupForScan(CLineMask* mask) {
  if (ScanPar::OutputType(m_ImParsInput) == eTotalPixels)
    RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in CCalcAddPixels");
  const int nc = ScanPar::ColorsPerPixel(m_ImParsInput);
  // Run keeps the two border pixels in arrays of three samples, so more colours would overrun
  // them.
  if (nc < 1 || nc > 3) RAISE_ENGINE_ERROR("Unhandled number of colours in CCalcAddPixels");
  if (mask == nullptr) RAISE_ENGINE_ERROR("No line mask for CCalcAddPixels");
  for (int c = 0; c < m_NrCameras; ++c) {
    auto& sets = m_pMissingPixelsData[static_cast<std::size_t>(c)];
    mask->GetPixelsToAdd(c, &sets);
    // Logged before the check, so that the log shows the values of a refused set.
    LogSets(c);
    try {
      CheckSets(c);
    } catch (...) {
      // A refused camera keeps no sets: nothing of them can be used by a later line.
      sets.clear();
      throw;
    }
    // Runs only after the check, so a refused camera does not change its output width.
    for (const tMissingPixelSet& s : sets) m_ImParsOutput.ChangesPixelsPerCamera(c, s.ChangeInPixels);
  }
  if (m_bMarkInterpolatedPixels) {
    const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
    // Run copies exactly this many bytes per line; sizing the buffer here avoids an allocation for
    // every line.
    m_MarkedInput.assign(static_cast<std::size_t>(bytes > 0 ? bytes : 0), 0);
  }
  return 0;
}

void CCalcAddPixels::LogSets(int cam) const {
  if (g_iLogLevel <= 2) return;
  const auto& sets = m_pMissingPixelsData[static_cast<std::size_t>(cam)];
  if (sets.empty()) {
    CLog::GetLog() << "  GetPixelsToAdd (iCamNr: " << cam << ") : None" << "\n";
    return;
  }
  CLog::GetLog() << "  GetPixelsToAdd (iCamNr: " << cam << "), size: " << sets.size() << ":" << "\n";
  for (const tMissingPixelSet& s : sets) {
    CLog::GetLog() << "  P1: " << s.Pixel1.Index << ", " << ActionText(s.Pixel1.Action) << ", P2: " << s.Pixel2.Index
                   << ", " << ActionText(s.Pixel2.Action) << ", NrMisPxs: " << s.NrMissingPixels
                   << ", NrPxsAdd: " << s.NrPixelsToBeAdded;
    CLog::GetLogNoTime() << ", ChngInPxs: " << s.ChangeInPixels << "\n";
  }
}

void CCalcAddPixels::CheckSets(int cam) const {
  const auto& sets = m_pMissingPixelsData[static_cast<std::size_t>(cam)];
  // Wide arithmetic, so that extreme indices or counts from the mask cannot overflow before they
  // are compared.
  const long long p = m_ImParsInput.GetPixelsPerCamera(cam);
  long long q = p;  // the camera's output pixels
  for (const tMissingPixelSet& s : sets) q += s.ChangeInPixels;
  if (q < 0) RAISE_ENGINE_ERROR(kSetOutsideCamera);
  // The step's walk over the camera, with every read and write position checked.
  auto inside = [&](long long first, long long last) { return first >= 0 && last < q; };
  // Positions count from the camera's own start, unlike in Run, so the bound q also keeps a camera
  // out of its neighbour's pixels.
  long long w = 0;
  int previous = -1;
  for (const tMissingPixelSet& s : sets) {
    // The pixel before Pixel2 is read as the gap's left border: it must be the camera's.
    if (s.NrMissingPixels < 0 || s.NrMissingPixels > kMaxMissingPixels || s.Pixel2.Index < 1 ||
        s.Pixel2.Index >= p || s.Pixel2.Index <= previous) {
      RAISE_ENGINE_ERROR(kSetOutsideCamera);
    }
    // The first set copies from pixel 0 up to and including Pixel2, later ones from just behind
    // the previous Pixel2. Indices 5 and 9 give 6 and then 4 pixels.
    const long long n = previous < 0 ? s.Pixel2.Index + 1LL : s.Pixel2.Index - previous;
    previous = s.Pixel2.Index;
    w += n;
    // Checked before ChangeInPixels is added, because Run copies these pixels before it moves the
    // write position.
    if (!inside(w - n, w - 1)) RAISE_ENGINE_ERROR(kSetOutsideCamera);
    w += s.ChangeInPixels;
    const int k = InsertedBehindWrite(s);
    if (k < 0) continue;  // the step refuses the combination before it writes
    if (s.Pixel1.Action == eKeep && s.Pixel2.Action == eKeep && !inside(w - 1 - s.ChangeInPixels, w - 1))
      RAISE_ENGINE_ERROR(kSetOutsideCamera);
    if (s.Pixel1.Action == eRemove && s.Pixel2.Action == eKeep && !inside(w - 1, w - 1))
      RAISE_ENGINE_ERROR(kSetOutsideCamera);
    const int included = NrIncluded(s);
    // Included pixels fill consecutive slots. Take 10 input pixels, Pixel2 at 9, no change,
    // nothing to be added, yet 3 included: w = 10 and k = 0 give slots 9 to 11, beyond the last
    // output pixel 9, so the set is refused.
    if (included > 0 && !inside(w - (k + 1), w - (k + 1) + included - 1)) RAISE_ENGINE_ERROR(kSetOutsideCamera);
  }
}

bool CCalcAddPixels::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

bool CCalcAddPixels::ProcessNormal_8(const unsigned char* line, bool) {
  Run<std::uint8_t>(line);
  return false;
}

bool CCalcAddPixels::ProcessNormal_16(const unsigned char* line, bool) {
  Run<std::uint16_t>(line);
  return false;
}

// Raises rather than handing on an unwritten line, should this variant be selected although
// IndividualReinit sets the normal mode.
bool CCalcAddPixels::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcAddPixels::ProcessSSE2_8 is not yet implemented");
}

bool CCalcAddPixels::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcAddPixels::ProcessSSE2_16 is not yet implemented");
}

// Walks the line with a read position r and a write position w, both in pixels. Each gap is
// handled in a fixed order: copy up to Pixel2, open the gap, place Pixel2, then fill the slots.
template <typename Sample>
void CCalcAddPixels::Run(const unsigned char* line) {
  if (m_pBufOut == nullptr || line == nullptr) return;
  const int nc = ScanPar::ColorsPerPixel(m_ImParsInput);
  const int inPixels = ScanPar::ActualPixelsPerLine(m_ImParsInput);
  const int outPixels = ScanPar::ActualPixelsPerLine(m_ImParsOutput);
  if (m_bMarkInterpolatedPixels) {
    // Marking blackens input pixels that are copied later, so it works on a private copy and
    // leaves the predecessor's line unchanged.
    std::memcpy(m_MarkedInput.data(), line, m_MarkedInput.size());
    line = m_MarkedInput.data();
  }
  auto* in = reinterpret_cast<Sample*>(const_cast<unsigned char*>(line));
  auto* out = reinterpret_cast<Sample*>(m_pBufOut->pData);
  auto copy = [&](int r, int w, int n) {
    std::memcpy(out + static_cast<std::ptrdiff_t>(w) * nc, in + static_cast<std::ptrdiff_t>(r) * nc,
                static_cast<std::size_t>(n) * nc * sizeof(Sample));
  };
  auto pixel = [nc](Sample* samples, int at) { return samples + static_cast<std::ptrdiff_t>(at) * nc; };
  // The marked output pixel lies one place further back in 16-bit lines.
  constexpr int kMarkBack = sizeof(Sample) == 2 ? 5 : 4;

  // Both positions run on across the cameras; w differs from r by the sum of the changes so far.
  int r = 0;
  int w = 0;
  for (int c = 0; c < m_NrCameras; ++c) {
    const int p = m_ImParsInput.GetPixelsPerCamera(c);
    const auto& sets = m_pMissingPixelsData[static_cast<std::size_t>(c)];
    if (sets.empty()) {
      copy(r, w, p);
      r += p;
      w += p;
      continue;
    }
    int previous = -1;
    for (const tMissingPixelSet& s : sets) {
      const int n = previous < 0 ? s.Pixel2.Index + 1 : s.Pixel2.Index - previous;
      previous = s.Pixel2.Index;
      // Pixel2 is copied even if it is to be removed; an inserted pixel overwrites it afterwards.
      copy(r, w, n);
      r += n;
      w += n;
      w += s.ChangeInPixels;
      float a[3];
      float b[3];
      for (int k = 0; k < nc; ++k) {
        // The borders are taken from the input, at r - 2 and r - 1, because their places in the
        // output may be overwritten below. Pixel1.Index is not used: the pixel before Pixel2
        // counts as the left border.
        a[k] = static_cast<float>(pixel(in, r - 2)[k]);
        b[k] = static_cast<float>(pixel(in, r - 1)[k]);
      }
      const int k = InsertedBehindWrite(s);
      if (k < 0) RAISE_ENGINE_ERROR("Combination may not occur");
      if (s.Pixel1.Action == eKeep && s.Pixel2.Action == eKeep) {
        // Moves Pixel2 behind the opened gap. This must precede the filling, which overwrites its
        // old place: with 6 pixels copied and a change of 3, it goes from 5 to 8 and slots 5 to 7
        // are filled.
        std::memcpy(pixel(out, w - 1), pixel(out, w - 1 - s.ChangeInPixels), static_cast<std::size_t>(nc) * sizeof(Sample));
      } else if (s.Pixel1.Action == eRemove && s.Pixel2.Action == eKeep) {
        for (int x = 0; x < nc; ++x) pixel(out, w - 1)[x] = static_cast<Sample>(static_cast<int>(b[x]));
      }
      const int nm = s.NrMissingPixels;
      int j = 0;
      for (int i = 0; i < nm; ++i) {
        // A pixel left out takes no slot, but i still counts it, so the others keep the weight of
        // their true position.
        if (!s.IncludedInImage[i]) continue;
        Sample* o = pixel(out, w - (k + 1 - j));
        for (int x = 0; x < nc; ++x) {
          // Borders 100 and 200 with 3 missing pixels give (3 * 100 + 200) / 4 = 125, then 150 and
          // 175. If only the middle one is included, it still gets 150.
          const float v = (static_cast<float>(nm - i) * a[x] + static_cast<float>(i + 1) * b[x]) /
                          static_cast<float>(nm + 1);
          // Adding 0.5 before the cut rounds to nearest, so 100.5 becomes 101.
          o[x] = static_cast<Sample>(static_cast<int>(static_cast<double>(v) + 0.5));
        }
        ++j;
      }
      if (m_bMarkInterpolatedPixels) {
        // With 2 missing pixels this is w - 7 in 16-bit lines and w - 6 in 8-bit lines. Near the
        // start of the line it can be negative, hence the range test.
        const int marked = w - (nm + kMarkBack);
        if (marked >= 0 && marked < outPixels) std::memset(pixel(out, marked), 0, static_cast<std::size_t>(nc) * sizeof(Sample));
        // This pixel has not been copied yet, so the black reaches the output with a later copy.
        // Past the end of the line nothing is marked.
        if (r + 3 < inPixels) std::memset(pixel(in, r + 3), 0, static_cast<std::size_t>(nc) * sizeof(Sample));
      }
    }
    // The pixels behind the last gap. They bring w to the camera's input width plus all its
    // changes, where the next camera starts.
    const int d = p - 1 - previous;
    copy(r, w, d);
    r += d;
    w += d;
  }
}
