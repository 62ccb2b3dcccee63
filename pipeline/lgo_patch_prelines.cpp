/*
 * Calibrates each camera's gain from black and white patches that pass under the sensor before the
 * image starts. Setup works out how many pre-lines to expect and sizes two stores. Until the first
 * valid line, each line's patch blocks are stored and watched for the change from bright to dark,
 * which locates the black patch and with it the start of the image. On the first valid line the
 * stored lines are averaged into measured levels and the factors follow; later lines are corrected
 * with these. Pre-lines leave as empty skipped buffers, and an error leaves as a last buffer with
 * an error code.
 */
#include "pipeline/lgo_patch_prelines.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/tif_writer.h"
#include "pipeline/triangle_locator.h"

namespace {

// x rounded to the nearest integer, halves away from zero.
int Near(double x) { return static_cast<int>(x < 0.0 ? std::ceil(x - 0.5) : std::floor(x + 0.5)); }

// The centre offset the locator may move the scan line by, in 1/1200 inch.
constexpr int kMaxCenterOffset = 240;
// Debug images in the settings folder are for the user running the library only.
constexpr unsigned int kDebugFileMode = 0600;
// A measured patch level is plausible strictly between 0 and 255 (8-bit scale): at
// either end the sensor clipped and the level says nothing of the patch.
constexpr double kMaxLevel = 255.0;

}  // namespace

CCalcLGO_PatchPreLines::CCalcLGO_PatchPreLines() : CCalcLGO_Patches("CIS_Patches.csv", 0) {
  // With this setting m_bError is raised on every line, so the error path can be exercised without
  // a faulty scan.
  m_bGeneratePreScanLinesError = ReadCorvaneIniFile("EXTRAS", "GENERATE_PRESCANLINES_ERROR", 0) == 1;
  m_bWritePatchPreLines = ReadCorvaneIniFile("PROCESSOR", "WRITER_PATCH_PRELINES", 0) == 1 ||
                          ReadCorvaneIniFile("PROCESSOR", "WRITER_ALL", 0) == 1;
  if (m_bWritePatchPreLines) {
    char folder[512] = {};
    int size = sizeof folder;
    // No folder that can be written safely: no debug images.
    if (FindPathOfIniFile("Corvane.ini", folder, &size)) m_IniFileFolder = folder;
  }
  if (m_LocalLog.IsOpened()) m_LocalLog << "Patch, Camera, Red, Green, Blue" << "\n";
  // −1 stands for "not known" in both tables; 0 would be a valid line number or length.
  for (auto& side : m_BlackPatchLines) side[0] = side[1] = -1;
  for (auto& side : m_FirstBlackLine) side[0] = side[1] = -1;
}

CCalcLGO_PatchPreLines::~CCalcLGO_PatchPreLines() = default;

// A null pointer leaves the earlier value in place. A value of 3 lets a scan go on even though its
// patch values could not be determined.
void CCalcLGO_PatchPreLines::SetCalcPars(tCalcPars* pars) {
  if (pars == nullptr) return;
  m_LightOff = pars->LightOff;
  ENGINE_LOG(1) << "m_LightOff: " << static_cast<int>(m_LightOff) << "\n";
}

void CCalcLGO_PatchPreLines::InitParallel(int nrWorkers) {
  CParallel::Setup(m_ParallelWorkers, &ThreadProcessOneCamera_SSE2_16, this, "SWS.LGO_PL", nrWorkers);
}

// The pointer is the stage that InitParallel handed over as this; the index is the camera to
// process.
void CCalcLGO_PatchPreLines::ThreadProcessOneCamera_SSE2_16(void* stage, int cam) {
  static_cast<CCalcLGO_PatchPreLines*>(stage)->ProcessOneCamera_SSE2_16(cam);
}

// Maps patches 0, 1, 2 to area types 1, 2, 3. WriteBackCalibration uses the same p + 1 when it
// stores references, so the two must change together. Another index raises m_bError, which ends
// the scan with an error buffer.
eAreaType CCalcLGO_PatchPreLines::Convert(int patch) {
  if (patch < 0 || patch > 2) {
    ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Unhandled patch" << "\n";
    m_bError = true;
    return static_cast<eAreaType>(0);
  }
  return static_cast<eAreaType>(patch + 1);
}

// The base setup has to come first: the block check and the store sizes both use the patch
// positions it leaves in the measured values.
int CCalcLGO_PatchPreLines::IndividualSetupForScan(CLineMask* mask) {
  const int r = CCalcLGO_Patches::IndividualSetupForScan(mask);
  if (r != 0) return r;
  // The blocks are copied from the input line: a mask that places them outside it is
  // refused here rather than read past the line.
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int side = 0; side < 2; ++side) {
      // The end of the block is summed in 64 bits, so a huge start index cannot wrap round and
      // pass the check.
      const tBlock b = Block(c, side);
      if (b.nrPixels > 0 && (b.firstPixel < 0 || static_cast<long long>(b.firstPixel) + b.nrPixels >
                                                     static_cast<long long>(m_ImParsInput.m_iTotalPixels)))
        RAISE_ENGINE_ERROR("Patch area outside the line");
    }
  }
  InitPreLinesScanning();
  m_LineCounter = 0;
  // Pre-lines are not delivered as image, so they come off the output height: 7100 lines with 100
  // pre-lines leave 7000. A height that does not exceed the pre-lines stays as it is rather than
  // reaching zero or below.
  int& height = ScanPar::Height(m_ImParsOutput);
  if (height > m_LinesBeforeFirstValidLineInScan) height -= m_LinesBeforeFirstValidLineInScan;
  return 0;
}

// The stores and the detection state are reset whatever the base returned; its result is only
// passed on.
int CCalcLGO_PatchPreLines::IndividualQuickSetupForScan() {
  const int r = CCalcLGO_Patches::IndividualQuickSetupForScan();
  InitPreLinesScanning();
  return r;
}

// Gives the pixel range to store for one side of a camera. The left side has a white patch only,
// the right side a black and a white one that are treated as one block. Zero pixels means that the
// side has no patch.
CCalcLGO_PatchPreLines::tBlock CCalcLGO_PatchPreLines::Block(int cam, int side) const {
  tBlock b;
  if (side == 0) {
    if (m_MaxPatchIdx < kWhiteLeft) return b;
    const tMeasValues& w = MeasValues(cam, kWhiteLeft);
    if (w.NrPixels > 0) b = {w.IdxStart, w.NrPixels};
    return b;
  }
  // The right block runs from the first of the two right patches over both.
  const tMeasValues& black = MeasValues(cam, kBlackRight);
  const tMeasValues& white = MeasValues(cam, kWhiteRight);
  const int nb = std::max(black.NrPixels, 0);
  const int nw = std::max(white.NrPixels, 0);
  if (nb + nw == 0) return b;
  // An unlocated patch must not contribute its start index, so the minimum is taken only when both
  // are there.
  b.firstPixel = nb == 0 ? white.IdxStart : nw == 0 ? black.IdxStart : std::min(black.IdxStart, white.IdxStart);
  // Adding the widths assumes that the two patches touch: 50 pixels from 100 and 50 from 150 give
  // 100 pixels from 100.
  b.nrPixels = nb + nw;
  return b;
}

// Resets everything that belongs to one scan and sizes the stores. All sizes are computed in 64
// bits or double and checked before they are narrowed to int.
void CCalcLGO_PatchPreLines::InitPreLinesScanning() {
  const long long dpiY = ScanPar::DpiY(m_ImParsInput);
  const long long dpiX = ScanPar::DpiX(m_ImParsInput);
  const long long d = m_pScannerData->GetPatchPreLinesDistance();
  // A sixth of an inch, plus the distance when it is zero or negative, given in 1/1200 inch. At
  // 600 dpi a distance of −240 gives 100 + 120 = 220 lines.
  const long long lines = dpiY / 6 + (d <= 0 ? (-d * dpiY) / 1200 : 0);
  const int s = m_ImParsInput.m_iNrColors;
  const int bytes = BytesPerSample();
  long long pixels = 0;
  for (int c = 0; c < m_NrCameras; ++c)
    for (int p = 0; p < m_NrPatches; ++p) pixels += std::max(MeasValues(c, p).NrPixels, 0);
  // Ten pixels of room follow each block in a stored line. The first of them holds the marker
  // pixel, so markers never overwrite patch samples.
  const long long gap = static_cast<long long>(s) * bytes * 10;
  const long long perLine = static_cast<long long>(s) * bytes * pixels + m_NrCameras * gap * 2;
  // The centre window is one inch wide, which is dpiX pixels.
  const long long centrePerLine = s * dpiX * bytes;
  // Both stores hold 1.2 × the expected pre-lines; the scanner's distance and the scan's
  // resolutions size them, so they are bounded.
  const double store = static_cast<double>(perLine) * 1.2 * static_cast<double>(lines);
  const double centre = static_cast<double>(centrePerLine) * 1.2 * static_cast<double>(lines);
  if (lines < 0 || lines > INT_MAX / 2 || perLine > INT_MAX || centrePerLine < 0 || centrePerLine > INT_MAX ||
      store > static_cast<double>(kMaxStoreBytes) || centre > static_cast<double>(kMaxStoreBytes))
    RAISE_ENGINE_ERROR("Patch pre-line store out of range");
  m_LinesBeforeFirstValidLineInScan = static_cast<int>(lines);
  ENGINE_LOG(0) << "  m_LinesBeforeFirstValidLineInScan: " << m_LinesBeforeFirstValidLineInScan << "\n";
  // A fifth of an inch, 120 lines at 600 dpi. A dark run must be longer than this to count as the
  // black patch.
  m_DarkLinesNeeded = static_cast<int>(dpiY / 5);
  // When calibrating, the stored patch lengths are not used: they start as unknown and are
  // measured from the scan.
  const bool calibrate = m_pScannerData->GetCalibratePreLinesPatches();
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int side = 0; side < 2; ++side) {
      m_PatchBlockOffset[c][side] = -1;
      m_PatchBlockBytes[c][side] = -1;
      m_PivotSum[c][side] = 0;
      m_PivotLines[c][side] = 0;
      m_DarkLines[c][side] = 0;
      m_FirstBlackLine[c][side] = -1;
      const long long distance = m_pScannerData->GetBlackAreaDistance(c, side == 0 ? eDW_L : eDW_R);
      // Converts 1/1200 inch to lines, so 800 at 600 dpi becomes 400. The clamp keeps the cast in
      // range and lets a negative distance end no lower than −1, the mark for unknown.
      const int computed = static_cast<int>(std::clamp(distance * dpiY / 1200, -1LL, static_cast<long long>(INT_MAX)));
      m_BlackPatchLines[c][side] = calibrate ? -1 : computed;
      ENGINE_LOG(0) << "Initializing black patch length value for camera " << c << ", SideNr " << side << ": "
                    << m_BlackPatchLines[c][side] << " (" << computed << ")" << "\n";
    }
  }
  m_PatchGapBytes = static_cast<int>(gap);
  m_PatchPreLinesBytesPrLine = static_cast<int>(perLine);
  const auto needed = static_cast<std::size_t>(store);
  // The store only grows and keeps old content between scans, which is why each line is cleared
  // before it is filled.
  if (m_PatchPreLinesBuffer.size() < needed) m_PatchPreLinesBuffer.assign(needed, 0);
  // The scan's own vertical offset in lines. That many lines after the first valid one are still
  // passed on empty.
  m_ScanOffsetLines = static_cast<int>(static_cast<long long>(ScanPar::OffsetY(m_ImParsInput)) * dpiY / 1200);
  m_PatchPreLinesStored = 0;
  m_CenterTriangleLinesStored = 0;
  m_CenterTriangleBytesPrLine = static_cast<int>(centrePerLine);
  m_CenterOffsetCalibration = m_pScannerData->GetCenterOffsetCalibration();
  const auto centreNeeded = static_cast<std::size_t>(centre);
  if (m_CenterTriangleBuffer.size() < centreNeeded) m_CenterTriangleBuffer.assign(centreNeeded, 0);
  m_bError = false;
  m_bFactorsFresh = false;
  m_MiddleCamera = m_NrCameras / 2;
}

// An empty buffer with bSkip set keeps the line sequence going without delivering image data.
void CCalcLGO_PatchPreLines::PassPreLine() {
  if (m_pBufOut == nullptr) return;
  m_pBufOut->lNrUsed = 0;
  m_pBufOut->bSkip = true;
}

// bSkip is cleared so that the error is not skipped over, and bLastBuffer ends the scan with this
// buffer.
void CCalcLGO_PatchPreLines::SendErrorBuffer() {
  ENGINE_LOG(0) << "CCalcLGO_PatchPreLines sending buffer with CHK_CONDITION and error code" << "\n";
  if (m_pBufOut == nullptr) return;
  m_pBufOut->lNrUsed = 0;
  m_pBufOut->bSkip = false;
  m_pBufOut->bLastBuffer = true;
  qx::pipeline::MarkBufferError(*m_pBufOut, qx::pipeline::kAscPatchPreLines);
}

// A line falls into one of three phases: no pre-lines expected (n below 1), still collecting (n
// above lineNr), or at or past the first valid line. Every path raises m_LineCounter by exactly
// one, and line numbers are half that counter.
bool CCalcLGO_PatchPreLines::ProcessSSE2_16(const unsigned char* line, bool) {
  // A reference, because the start found while collecting replaces the expected one in the member.
  int& n = m_LinesBeforeFirstValidLineInScan;
  const int lineNr = m_LineCounter / 2;
  StartLine(line);
  bool pre = false;
  // Without pre-lines there is no store to average, so each line is measured and its factors are
  // recalculated.
  if (n < 1) {
    m_bFactorsFresh = true;
    CalculateAvgs(line);
    CalculateFactors(line, dFactor, sFactor);
  } else if (n > lineNr) {
    const int first = SeekAndStorePatchPreLines(line);
    if (first >= 1) {
      // A first valid line found late is this line: it is never one already passed.
      n = std::max(first, lineNr);
      ENGINE_LOG(0) << "First scan line number: " << n << "\n";
    }
    pre = true;
  } else {
    pre = m_ScanOffsetLines > lineNr - n;
  }
  if (m_bGeneratePreScanLinesError) m_bError = true;
  // n is tested again because the search may just have moved it to this very line; the line then
  // goes on to the patch calculation below.
  if (n > lineNr) {
    if (m_bError) {
      SendErrorBuffer();
    } else if (pre) {
      PassPreLine();
    }
    ++m_LineCounter;
    return false;
  }
  // The first valid line (only a scan with pre-lines has one).
  if (n >= 1 && n == lineNr) {
    // The calculation stands left of the || on purpose: it must run, and fill the measured levels,
    // even when its failure is tolerated.
    const bool ok = CalculatePatchValues() || m_LightOff == 3;
    if (m_bWritePatchPreLines) WriteDebugImages();
    // Comes before CalculateFactors because a calibration scan replaces the references here, and
    // the factors have to be derived from the new ones.
    LogAndStorePatchValues();
    m_bFactorsFresh = true;
    CalculateFactors(line, dFactor, sFactor);
    LogCalculatedFactors();
    if (!ok) {
      ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Calculating patch values failed" << "\n";
      m_bError = true;
      SendErrorBuffer();
      ++m_LineCounter;
      return false;
    }
  }
  if (pre) {
    if (m_bError) {
      SendErrorBuffer();
    } else {
      PassPreLine();
    }
  } else if (m_bError) {
    SendErrorBuffer();
  } else {
    m_bPositionsDue = m_bFactorsFresh;
    ProcessAllCameras();
    m_bFactorsFresh = false;
    // Processing the cameras can raise the error itself; the finished line is then replaced by the
    // error buffer.
    if (m_bError) SendErrorBuffer();
  }
  ++m_LineCounter;
  return false;
}

// The first argument is a byte offset into the patch store, not a pixel index. Each byte of a
// sample is set to the value, so 255 becomes 0xFFFF in a 16-bit store.
void CCalcLGO_PatchPreLines::SetPixel(std::size_t pixel, unsigned char r, unsigned char g, unsigned char b,
                                      unsigned char gray) {
  const std::size_t bytes = static_cast<std::size_t>(BytesPerSample());
  unsigned char* at = m_PatchPreLinesBuffer.data() + pixel;
  if (m_ImParsInput.m_iNrColors != 3) {
    std::memset(at, gray, bytes);
    return;
  }
  std::memset(at, r, bytes);
  std::memset(at + bytes, g, bytes);
  std::memset(at + 2 * bytes, b, bytes);
}

// Stores one pre-line, follows bright and dark runs in each block and returns the first valid
// line, or −1 while it is undecided or after an error. Line k is the index within the store,
// counted from 0.
int CCalcLGO_PatchPreLines::SeekAndStorePatchPreLines(const unsigned char* line) {
  const long long bpl = m_PatchPreLinesBytesPrLine;
  if ((m_PatchPreLinesStored + 1LL) * bpl >= static_cast<long long>(m_PatchPreLinesBuffer.size())) {
    ENGINE_LOG(0) << "m_PatchPreLinesStored = " << static_cast<long long>(m_PatchPreLinesStored) * bpl
                  << ", m_PatchPreLinesBufferBytesAllocated = " << static_cast<long long>(m_PatchPreLinesBuffer.size())
                  << "\n";
    ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Not enough space in patch preline buffer" << "\n";
    m_bError = true;
    return -1;
  }
  const int k = m_PatchPreLinesStored;
  const std::size_t lineStart = static_cast<std::size_t>(k) * static_cast<std::size_t>(bpl);
  unsigned char* stored = m_PatchPreLinesBuffer.data() + lineStart;
  // The gaps and unused ends are not written below, so without this they would show remains of an
  // earlier scan.
  std::memset(stored, 0, static_cast<std::size_t>(bpl));
  const int s = m_ImParsInput.m_iNrColors;
  const int bytes = BytesPerSample();
  // Unsigned like the dark line counter it is compared with; the maximum keeps a negative count
  // from becoming a huge one.
  const std::uint32_t x = static_cast<std::uint32_t>(std::max(m_DarkLinesNeeded, 0));
  int p = 0;
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int side = 0; side < 2; ++side) {
      const tBlock b = Block(c, side);
      const int blockBytes = b.nrPixels * s * bytes;
      // Remembered for the averaging later, which has to find the block in each stored line.
      m_PatchBlockOffset[c][side] = p;
      m_PatchBlockBytes[c][side] = blockBytes;
      if (blockBytes > 0) {
        const unsigned char* from = line + static_cast<std::size_t>(b.firstPixel) * s * bytes;
        std::memcpy(stored + p, from, static_cast<std::size_t>(blockBytes));
        // The block's mean level on the 8-bit scale: 16-bit samples are read whole, not as
        // bytes, whose low halves would lift a dark block over half a bright one.
        std::uint64_t sum = 0;
        for (int i = 0; i < b.nrPixels * s; ++i) {
          if (bytes == 2) {
            std::uint16_t v;
            std::memcpy(&v, from + 2 * static_cast<std::size_t>(i), sizeof v);
            sum += v;
          } else {
            sum += from[i];
          }
        }
        // The extra 256 brings 16-bit samples to the 8-bit scale: four samples summing to 102400
        // give 102400 / 1024 = 100.
        const auto m = static_cast<std::uint32_t>(sum / (static_cast<std::uint64_t>(b.nrPixels) * s * (bytes == 2 ? 256 : 1)));
        const std::size_t marker = static_cast<std::size_t>(p) + static_cast<std::size_t>(blockBytes);
        std::uint32_t& ps = m_PivotSum[c][side];
        std::uint32_t& pl = m_PivotLines[c][side];
        std::uint32_t& dl = m_DarkLines[c][side];
        int& first = m_FirstBlackLine[c][side];
        int& length = m_BlackPatchLines[c][side];
        // The first line is counted as bright without a test, since there is no mean to compare
        // with. After that a line is bright when its level is at least half the mean of the bright
        // lines so far: with a mean of 200, from 100 upwards.
        if (k == 0) {
          ps += m;
          pl += 1;
        } else if (pl == 0 || (ps / pl) / 2 <= m) {
          // A bright line after a long enough dark run ends the black patch. With first = 299 and
          // k = 700 the run measures 401 lines. A length already known is only ever shortened by
          // this; an unknown one is set.
          if (dl > x && first > 0) {
            const int measured = k - first;
            length = length >= 0 ? std::min(length, measured) : measured;
          }
          ps += m;
          pl += 1;
          // A dark run that was too short, such as a speck or a scratch, is forgotten here and has
          // to start again.
          dl = 0;
          SetPixel(lineStart + marker, 0, 255, 0, 254);
        } else {
          dl += 1;
          if (dl == x + 1) {
            first = k - static_cast<int>(dl);
            // The lines of the run were stored before it was known to be the patch, so their
            // markers are added afterwards.
            for (int l = first; l < k; ++l)
              SetPixel(static_cast<std::size_t>(l) * static_cast<std::size_t>(bpl) + marker, 0, 0, 255, 100);
            ENGINE_LOG(0) << "Patch first black line camera " << c << " side " << side << ": " << first
                          << " (current line " << k << ", MeanGrayPivotValue " << m << ", AllLinesMeanGrayPivotValue "
                          << (pl == 0 ? 0u : ps / pl) << ")" << "\n";
          }
          if (dl > x) SetPixel(lineStart + marker, 0, 255, 255, 101);
        }
      }
      // The gap is added for an empty block as well, matching the two gaps per camera that the
      // line size was computed with.
      p += blockBytes + m_PatchGapBytes;
    }
  }
  // From here on the count includes the current line, so it is k + 1 in the decisions below.
  m_PatchPreLinesStored += 1;

  const long long cbpl = m_CenterTriangleBytesPrLine;
  if ((m_CenterTriangleLinesStored + 1LL) * cbpl >= static_cast<long long>(m_CenterTriangleBuffer.size())) {
    ENGINE_LOG(0) << "m_CenterTriangleLinesStored = " << m_CenterTriangleLinesStored
                  << ", m_CenterTriangleBytesPrLine = " << m_CenterTriangleBytesPrLine
                  << ", m_CenterTriangleBufferBytesAllocated = " << static_cast<long long>(m_CenterTriangleBuffer.size())
                  << "\n";
    ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Not enough space in center triangle buffer" << "\n";
    m_bError = true;
    return -1;
  }
  // The window starts once both sides of the middle camera have found black. The first part of the
  // condition then keeps it going line after line without a break.
  if (m_NrCameras > 0 && (m_CenterTriangleLinesStored > 0 || (m_FirstBlackLine[m_MiddleCamera][0] >= 1 &&
                                                               m_FirstBlackLine[m_MiddleCamera][1] >= 1)))
    StoreCentreLine(line);

  // Half a millimetre in lines: 600 × 0.5 / 25.4 = 11.8, rounded to 12. It is added as a margin
  // behind the patch.
  const int half = Near(ScanPar::DpiY(m_ImParsInput) * 0.5 / 25.4);
  if (m_NrCameras < 2) {
    // No inner side decides: the line half a millimetre after the start.
    const int r = half - 1;
    return r <= m_PatchPreLinesStored ? r : -1;
  }
  long long end = LLONG_MIN;
  for (int c = 0; c + 1 < m_NrCameras; ++c) {
    // Only the sides facing a neighbouring camera decide. With three cameras these are 0 right, 1
    // left, 1 right and 2 left; the two outer sides may stay undetected.
    const int inner[2][2] = {{c, 1}, {c + 1, 0}};
    for (const auto& is : inner) {
      const int length = m_BlackPatchLines[is[0]][is[1]];
      const int first = m_FirstBlackLine[is[0]][is[1]];
      // Without a length the end of the patch cannot be told. In a calibration scan this waits
      // until bright lines follow the black ones.
      if (length < 0) return -1;
      if (first < 0) {
        // Waits until less than half a patch length remains to the expected start. With 220
        // expected and a length of 60 the search goes on up to 190 stored lines and gives up at
        // 191.
        if (static_cast<long long>(m_LinesBeforeFirstValidLineInScan) >= m_PatchPreLinesStored + length / 2LL) return -1;
        ENGINE_LOG(0) << "WARNING: Giving up on detecting first black line; camera " << is[0] << " side " << is[1]
                      << "\n";
        return m_PatchPreLinesStored;
      }
      // The side whose patch ends last decides, so no camera is still over black when the image
      // starts.
      end = std::max(end, static_cast<long long>(first) + length);
    }
  }
  const long long e = end + half;
  if (e > m_PatchPreLinesStored) return -1;
  for (int c = 0; c < m_NrCameras; ++c)
    for (int side = 0; side < 2; ++side)
      ENGINE_LOG(0) << "Patch number of black lines camera " << c << " side " << side << ": "
                    << m_FirstBlackLine[c][side] << ", ending line "
                    << static_cast<long long>(m_FirstBlackLine[c][side]) + m_BlackPatchLines[c][side] << "\n";
  return static_cast<int>(e);
}

// Stores a one-inch strip round the middle of the line for the centre search. The caller has
// already checked that there is room for one more line.
void CCalcLGO_PatchPreLines::StoreCentreLine(const unsigned char* line) {
  const int s = m_ImParsInput.m_iNrColors;
  const long long pixelBytes = static_cast<long long>(s) * BytesPerSample();
  const tBlock right = Block(m_MiddleCamera, 1);
  const tBlock left = Block(m_MiddleCamera, 0);
  // The middle between the start of the left block and the end of the right one: 1000 and 6000
  // give 3500.
  const long long centre = (static_cast<long long>(right.firstPixel) + right.nrPixels + left.firstPixel) / 2;
  const long long window = m_CenterTriangleBytesPrLine;
  const long long lineBytes = m_ImParsInput.m_iBytesPerLine;
  // The window starts on a whole pixel half an inch before the centre and stays inside
  // the line; a line narrower than the window fills its start and leaves the rest dark.
  long long from = pixelBytes * (centre - ScanPar::DpiX(m_ImParsInput) / 2);
  from = std::clamp(from, 0LL, std::max(lineBytes - window, 0LL));
  // The clamp may leave a position inside a pixel, which would shift colours and bytes in the
  // stored strip. The maximum avoids a division by zero.
  from -= from % std::max(pixelBytes, 1LL);
  const long long count = std::min(window, lineBytes - from);
  unsigned char* to = m_CenterTriangleBuffer.data() + static_cast<std::size_t>(m_CenterTriangleLinesStored) * window;
  std::memset(to, 0, static_cast<std::size_t>(window));
  if (count > 0) std::memcpy(to, line + from, static_cast<std::size_t>(count));
  m_CenterTriangleLinesStored += 1;
}

// Averages one colour of a block over the stored lines first to last, both included, in the
// input's own sample scale. Returns NaN when there is nothing to average, so callers have to test
// for it.
double CCalcLGO_PatchPreLines::CalculateAvgPatchArea(int first, int last, int cam, int side, int colour) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  if (first > last) return none;
  // Lines beyond those stored are never read.
  first = std::max(first, 0);
  last = std::min(last, m_PatchPreLinesStored - 1);
  const int offset = m_PatchBlockOffset[cam][side];
  const int blockBytes = m_PatchBlockBytes[cam][side];
  if (offset < 0 || blockBytes <= 0) return none;
  const int bytes = BytesPerSample();
  // Colours 0 to 2 are interleaved, so the walk starts at the colour's sample and steps three
  // samples. Index 3 takes every sample of the block.
  const int start = offset + (colour == 3 ? 0 : colour * bytes);
  const int step = colour == 3 ? bytes : 3 * bytes;
  const std::size_t bpl = static_cast<std::size_t>(m_PatchPreLinesBytesPrLine);
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  for (int l = first; l <= last; ++l) {
    unsigned char* stored = m_PatchPreLinesBuffer.data() + static_cast<std::size_t>(l) * bpl;
    // Stops at the end of the block, so the marker in the gap never enters the sum.
    for (int at = start; at < offset + blockBytes; at += step) {
      if (bytes == 2) {
        std::uint16_t v;
        std::memcpy(&v, stored + at, sizeof v);
        sum += v;
      } else {
        sum += stored[at];
      }
      ++count;
    }
    // The debug image shows which lines entered an average.
    unsigned char* marker = stored + offset + blockBytes;
    if (bytes == 2) {
      std::uint16_t v;
      std::memcpy(&v, marker, sizeof v);
      v = static_cast<std::uint16_t>(v - 1);
      std::memcpy(marker, &v, sizeof v);
    } else {
      marker[0] = static_cast<unsigned char>(marker[0] - 1);
    }
  }
  if (count == 0) return none;
  return static_cast<double>(sum) / static_cast<double>(count);
}

// Turns the stored pre-lines into measured levels. A failure is noted in ok but does not stop the
// loop, so the log names every camera and side concerned and the other levels are still filled in.
bool CCalcLGO_PatchPreLines::CalculatePatchValues() {
  bool ok = true;
  for (int c = 0; c < m_NrCameras; ++c) {
    // A side without a patch has zero pixels and is excused from having a black line.
    if (Block(c, 0).nrPixels > 0 && m_FirstBlackLine[c][0] == -1) {
      ok = false;
      ENGINE_LOG(0) << "CalculatePatchValues failed: First black line was not detected for camera " << c
                    << " left side " << "\n";
    }
    if (Block(c, 1).nrPixels > 0 && m_FirstBlackLine[c][1] == -1) {
      ok = false;
      ENGINE_LOG(0) << "CalculatePatchValues failed: First black line was not detected for camera " << c
                    << " right side " << "\n";
    }
  }
  const int dpiY = ScanPar::DpiY(m_ImParsInput);
  // Store averages are in the input's sample scale; measured levels are on the 8-bit one.
  const double toLevel = BytesPerSample() == 2 ? 0.00390625 : 1.0;
  const int firstColour = m_ImParsInput.m_iNrColors == 3 ? 0 : 3;
  const int lastColour = m_ImParsInput.m_iNrColors == 3 ? 2 : 3;
  for (int side = 0; side < 2; ++side) {
    for (int c = 0; c < m_NrCameras; ++c) {
      const std::uint32_t pl = m_PivotLines[c][side];
      ENGINE_LOG(0) << "Patch pivot ending average camera " << c << " side " << side << ": "
                    << (pl == 0 ? 0.0 : static_cast<double>(m_PivotSum[c][side]) / pl) << "\n";
      const int f = m_FirstBlackLine[c][side];
      // Both windows keep clear of the edge between white and black. At 600 dpi the white one
      // covers f − 30 to f − 10 and the black one f + 20 to f + 60.
      const int pivotFirst = f - dpiY / 60 - dpiY / 30;
      const int pivotLast = f - dpiY / 60;
      // Also catches f = −1, where no black line was found: the windows would start before the
      // store, and the old levels stay.
      if (pivotFirst <= 0 || pivotLast <= 0) continue;
      const int blackFirst = f + dpiY / 30;
      const int blackLast = blackFirst + dpiY / 15;
      for (int k = firstColour; k <= lastColour; ++k) {
        const double white = CalculateAvgPatchArea(pivotFirst, pivotLast, c, side, k);
        tMeasValues& w = m_pMeasValues[static_cast<std::size_t>(c) * m_NrPatches + (side == 0 ? kWhiteLeft : kWhiteRight)];
        // An area that sums nothing keeps its old value: no NaN reaches a factor.
        if (!std::isnan(white)) w.SlowValue[k] = white * toLevel;
        // The black level comes from the right block only. White and black are told apart by line,
        // not by column: the full width of the block is averaged, before the edge for white and
        // after it for black.
        if (side == 0) continue;
        const double black = CalculateAvgPatchArea(blackFirst, blackLast, c, side, k);
        if (!std::isnan(black)) m_pMeasValues[static_cast<std::size_t>(c) * m_NrPatches + kBlackRight].SlowValue[k] = black * toLevel;
        if (m_PatchPreLinesStored <= blackLast) {
          ok = false;
          ENGINE_LOG(0) << "CalculatePatchValues failed: Camera " << c << " side " << 1 << " color " << k
                        << ": m_PatchPreLinesStored = " << m_PatchPreLinesStored << ", EndLine = " << blackLast << "\n";
        }
      }
    }
  }
  // Runs even after a failure, so m_CenterOffsetCalibration holds either a new or the stored value
  // in any case.
  FindCentre();
  return ok;
}

// Looks for the centre mark in the stored strip and turns its position into an offset from the
// middle of the strip, in 1/1200 inch.
void CCalcLGO_PatchPreLines::FindCentre() {
  const int m = m_MiddleCamera;
  const std::uint64_t lines = static_cast<std::uint64_t>(m_PivotLines[m][0]) + m_PivotLines[m][1];
  // Half the middle camera's mean pivot level; 30 at least, also when it had no pivot line.
  std::uint32_t threshold = 30;
  if (lines > 0) {
    const std::uint64_t sum = static_cast<std::uint64_t>(m_PivotSum[m][0]) + m_PivotSum[m][1];
    // A mean level of 200 gives 100. The mean is at most 255, so half of it fits the mask.
    threshold = static_cast<std::uint32_t>(sum / lines / 2) & 0xFF;
    if (threshold <= 29) threshold = 30;
  }
  const int pixelBytes = m_ImParsInput.m_iNrColors * BytesPerSample();
  CTriangleLocator locator;
  locator.m_Buffer = m_CenterTriangleBuffer.empty() ? nullptr : m_CenterTriangleBuffer.data();
  locator.m_BufferBytes = m_CenterTriangleLinesStored * m_CenterTriangleBytesPrLine;
  locator.m_BytesPrLine = m_CenterTriangleBytesPrLine;
  locator.m_Threshold = static_cast<std::uint8_t>(threshold);
  locator.m_ColorsPrPixel = m_ImParsInput.m_iNrColors;
  locator.m_BytesPrColor = BytesPerSample();
  locator.m_PixelsPrLine = pixelBytes > 0 ? m_CenterTriangleBytesPrLine / pixelBytes : 0;
  double x = 0.0;
  const int dpiX = ScanPar::DpiX(m_ImParsInput);
  if (dpiX > 0 && locator.FindCenter(x)) {
    ENGINE_LOG(0) << "Scan line center: " << x << "\n";
    // At 600 dpi the strip is 600 pixels wide, so x = 310 is 10 pixels off the middle and gives
    // 1200 × 10 / 600 = 20.
    const int offset = Near(1200.0 * (x - locator.m_PixelsPrLine * 0.5) / dpiX);
    m_CenterOffsetCalibration = std::clamp(offset, -kMaxCenterOffset, kMaxCenterOffset);
    ENGINE_LOG(0) << "Scan line center offset calibration [1/1200inch]: " << m_CenterOffsetCalibration << "\n";
  } else {
    // A failed search falls back to the stored offset, so a later write-back does not replace it
    // with a wrong one.
    m_CenterOffsetCalibration = m_pScannerData->GetCenterOffsetCalibration();
    ENGINE_LOG(0) << "Scan line center: Error: Find failed! Current value [1/1200inch]: " << m_CenterOffsetCalibration
                  << "\n";
  }
}

// The line serves only as a null check; the factors come from the measured levels and references.
// The right side is always calculated, the left one unless its patch is ignored.
void CCalcLGO_PatchPreLines::CalculateFactors(const unsigned char* line, double (*dF)[2][4], short (*sF)[2][4]) {
  if (line == nullptr) return;
  SideFactors(kWhiteRight, kSideRight, dF, sF);
  if (!m_bIgnoreWhitePatchLeft) SideFactors(kWhiteLeft, kSideLeft, dF, sF);
}

// Measures the patches in the current line itself, for scans without pre-lines. In scans with
// pre-lines the levels come from CalculatePatchValues instead.
void CCalcLGO_PatchPreLines::CalculateAvgs(const unsigned char* line) {
  const int lineNr = m_LineCounter / 2;
  for (int p = 0; p <= m_MaxPatchIdx; ++p) {
    for (int c = 0; c < m_NrCameras; ++c) {
      tMeasValues& r = m_pMeasValues[static_cast<std::size_t>(c) * m_NrPatches + p];
      for (int k = 0; k < ColourOffsets(); ++k) {
        const int kk = ColourIndex(k);
        if (m_bIgnoreBlackPatches && p == kBlackRight) {
          // The stored reference stands in for the measurement; the factor takes it from 256 per
          // level to the 8-bit scale.
          r.SlowValue[kk] = DummyPatchRef(c, kBlackRight, kk) * 0.00390625;
          continue;
        }
        // A stored level of −1 means none yet, and the fresh one is then taken whole. After that
        // 100 followed by 110 gives 103.
        const double fresh = (this->*m_pAvgPatch)(c, k, p, line, false);
        // Smoothed over the lines: 0.7 of the old level and 0.3 of the new one.
        r.SlowValue[kk] = r.SlowValue[kk] == -1.0 ? fresh : 0.7 * r.SlowValue[kk] + 0.30000000000000004 * fresh;
        ENGINE_LOG(0) << ", line, " << lineNr << ", camera, " << c << ", patch, " << p << ", color, " << kk
                      << ", pixel " << r.IdxStart << ".." << r.IdxEnd << " (" << r.NrPixels << "), Avg, " << fresh
                      << ", Slow, " << r.SlowValue[kk] << "\n";
      }
    }
  }
}

// Makes the measured levels, patch lengths and centre offset the stored calibration. Everything is
// checked first and written only if all of it is valid, so a bad scan cannot leave a mixture of
// old and new values.
bool CCalcLGO_PatchPreLines::WriteBackCalibration() {
  const int firstColour = m_ImParsInput.m_iNrColors == 3 ? 0 : 3;
  const int lastColour = m_ImParsInput.m_iNrColors == 3 ? 2 : 3;
  const int dpiY = ScanPar::DpiY(m_ImParsInput);
  // The resolution divides the lengths further down, so zero has to be refused before that.
  bool valid = dpiY > 0;
  // Every located patch needs a level inside the sample range, and a white patch must be
  // brighter than the black one: a scan of the wrong strip, a lamp that was off or a
  // misplaced area would otherwise become the stored calibration.
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int p = 0; p <= m_MaxPatchIdx; ++p) {
      if (MeasValues(c, p).NrPixels <= 0) continue;
      for (int k = firstColour; k <= lastColour; ++k) {
        const double v = MeasValues(c, p).SlowValue[k];
        // Written as a negated range so that a NaN, which fails every comparison, is rejected too.
        if (!(v > 0.0 && v < kMaxLevel)) {
          ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Measured value out of range for camera " << c << " patch "
                        << p << " color " << k << ": " << v << "\n";
          valid = false;
        }
        const double black = MeasValues(c, kBlackRight).SlowValue[k];
        if (p != kBlackRight && MeasValues(c, kBlackRight).NrPixels > 0 && !(v > black)) {
          ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: White not above black for camera " << c << " patch " << p
                        << " color " << k << ": " << v << ", " << black << "\n";
          valid = false;
        }
      }
    }
  }
  int lengths[kMaxCameras][2] = {};
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int side = 0; side < 2; ++side) {
      int length = m_BlackPatchLines[c][side];
      // The outer side of the first and of the last camera may be missing, because the search for
      // the start does not wait for them. They borrow the length from the other side of the same
      // camera; an inner side without a length rejects the calibration.
      if (length < 0 && c == 0 && side == 0) {
        ENGINE_LOG(0) << "WARNING in CCalcLGO_PatchPreLines: Missing black area number of lines for camera " << c
                      << " side " << side << ": Using right side value" << "\n";
        length = m_BlackPatchLines[c][1];
      } else if (length < 0 && c == m_NrCameras - 1 && side == 1) {
        ENGINE_LOG(0) << "WARNING in CCalcLGO_PatchPreLines: Missing black area number of lines for camera " << c
                      << " side " << side << ": Using left side value" << "\n";
        length = m_BlackPatchLines[c][0];
      }
      if (length < 0) {
        ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Missing black area number of lines for camera " << c
                      << " side " << side << "\n";
        valid = false;
      }
      lengths[c][side] = length;
    }
  }
  if (!valid) {
    ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Calibration rejected, nothing stored" << "\n";
    return false;
  }
  for (int p = 0; p <= m_MaxPatchIdx; ++p) {
    const eAreaType area = static_cast<eAreaType>(p + 1);
    for (int c = 0; c < m_NrCameras; ++c) {
      if (MeasValues(c, p).NrPixels <= 0) {
        for (int k = firstColour; k <= lastColour; ++k)
          ENGINE_LOG(0) << "WARNING in CCalcLGO_PatchPreLines: Missing measured value for camera " << c << " patch "
                        << p << " color " << k << "\n";
        continue;
      }
      for (int k = firstColour; k <= lastColour; ++k) {
        // References are kept at 256 per level, so 200.5 becomes 51328. The stage keeps the
        // fraction, while the scanner data gets a truncated integer.
        const double reference = 256.0 * MeasValues(c, p).SlowValue[k];
        // Updated here as well as in the scanner data, so this very scan is already corrected with
        // the new references.
        m_pDummyPatchRef[static_cast<std::size_t>(c) * m_NrPatches + p][k] = reference;
        m_pScannerData->SetDummyPatchRef(c, area, k, static_cast<int>(reference));
        ENGINE_LOG(0) << "Storing measured value as reference value for camera " << c << " patch " << p << " color "
                      << k << "\n";
      }
    }
  }
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int side = 0; side < 2; ++side) {
      // The added 1 makes up for truncation when the value is turned back into lines. At 900 dpi
      // 401 lines give 534 + 1 = 535, which reads back as 401; 534 would read back as 400.
      const int distance = static_cast<int>(static_cast<long long>(lengths[c][side]) * 1200 / dpiY + 1);
      const char* const names[] = {", eDW_L: ", ", eDW_R: ", ", eDB_R: "};
      const eAreaType areas[] = {eDW_L, eDW_R, eDB_R};
      // The left side writes one area, the right side two, since its block covers both the white
      // and the black patch.
      for (int a = side == 0 ? 0 : 1; a <= (side == 0 ? 0 : 2); ++a) {
        m_pScannerData->SetBlackAreaDistance(c, areas[a], distance);
        ENGINE_LOG(0) << "Storing black area distance [1/1200inch] value for camera " << c << names[a] << distance
                      << "\n";
      }
    }
  }
  m_pScannerData->SetCenterOffsetCalibration(m_CenterOffsetCalibration);
  m_pScannerData->ActivateCurrentStitchValues();
  ENGINE_LOG(0) << "Storing center offset calibration [1/1200inch]: " << m_CenterOffsetCalibration << "\n";
  return true;
}

// Either stores the measured levels as a new calibration or checks them against the references of
// the old one, then logs what the factors will be based on.
void CCalcLGO_PatchPreLines::LogAndStorePatchValues() {
  ENGINE_LOG(0) << "Patch positions in image file:" << "\n";
  if (g_iLogLevel > 0) {
    for (int c = 0; c < m_NrCameras; ++c)
      for (int side = 0; side < 2; ++side)
        CLog::GetLogNoTime() << "Camera " << c << " Side " << side << ": " << m_PatchBlockOffset[c][side] << ", "
                             << m_PatchBlockBytes[c][side] << " bytes " << "\n";
  }
  const int firstColour = m_ImParsInput.m_iNrColors == 3 ? 0 : 3;
  const int lastColour = m_ImParsInput.m_iNrColors == 3 ? 2 : 3;
  if (m_pScannerData->GetCalibratePreLinesPatches()) {
    // A rejected calibration fails the scan instead of quietly going on with the old references.
    if (!WriteBackCalibration()) m_bError = true;
  } else {
    for (int p = 0; p <= m_MaxPatchIdx; ++p) {
      for (int c = 0; c < m_NrCameras; ++c) {
        for (int k = firstColour; k <= lastColour; ++k) {
          const double measured = MeasValues(c, p).SlowValue[k];
          double& reference = m_pDummyPatchRef[static_cast<std::size_t>(c) * m_NrPatches + p][k];
          // A level without a reference is an error, but the reference is still filled in from the
          // measurement, so the factor calculation that follows has a value above zero. A missing
          // measurement is only a warning.
          if (measured > 0.0 && reference <= 0.0) {
            reference = measured * 256.0;
            ENGINE_LOG(0) << "ERROR in CCalcLGO_PatchPreLines: Missing reference value for camera " << c << " patch "
                          << p << " color " << k << "\n";
            m_bError = true;
          } else if (!(measured > 0.0)) {
            ENGINE_LOG(0) << "WARNING in CCalcLGO_PatchPreLines: Missing measured value for camera " << c << " patch "
                          << p << " color " << k << "\n";
          }
        }
      }
    }
  }
  // The request is dropped whether the calibration succeeded or not, so one request covers one
  // scan.
  m_pScannerData->SetCalibratePreLinesPatches(false);
  if (g_iLogLevel > 0) {
    // Both tables are built in a single pass and logged one after the other, so their lines do not
    // mix.
    std::ostringstream refs;
    std::ostringstream meas;
    refs << "Using Patch Reference Values:" << "\n";
    meas << "Using Patch Measured Values : " << "\n";
    for (int p = 0; p <= m_MaxPatchIdx; ++p) {
      for (int c = 0; c < m_NrCameras; ++c) {
        refs << "Patch " << p << ", Camera " << c << ": ";
        meas << "Patch " << p << ", Camera " << c << ": ";
        for (int k = firstColour; k <= lastColour; ++k) {
          refs << DummyPatchRef(c, p, k) << ", ";
          meas << MeasValues(c, p).SlowValue[k] << ", ";
        }
        refs << "\n";
        meas << "\n";
      }
    }
    CLog::GetLog() << refs.str();
    CLog::GetLog() << meas.str();
  }
  if (m_LocalLog.IsOpened()) {
    for (int p = 0; p <= m_MaxPatchIdx; ++p) {
      for (int c = 0; c < m_NrCameras; ++c) {
        m_LocalLog << p << ", " << c;
        for (int k = firstColour; k <= lastColour; ++k) m_LocalLog << ", " << MeasValues(c, p).SlowValue[k];
        m_LocalLog << "\n";
      }
    }
  }
}

void CCalcLGO_PatchPreLines::LogCalculatedFactors() {
  if (g_iLogLevel <= 0) return;
  const int firstColour = m_ImParsInput.m_iNrColors == 3 ? 0 : 3;
  const int lastColour = m_ImParsInput.m_iNrColors == 3 ? 2 : 3;
  CLog::GetLog() << "Using Patch Calculated Factors:" << "\n";
  // The right side comes first, as in CalculateFactors, so "Patch 1" in this log is the right side
  // and "Patch 2" the left one.
  const int sides[2] = {kSideRight, kSideLeft};
  for (int number = 1; number <= (m_bIgnoreWhitePatchLeft ? 1 : 2); ++number) {
    const int side = sides[number - 1];
    for (int c = 0; c < m_NrCameras; ++c) {
      CLog& log = CLog::GetLog() << "Patch " << number << ", Camera " << c << ": ";
      for (int k = firstColour; k <= lastColour; ++k)
        log << dFactor[c][side][k] << "(" << sFactor[c][side][k] << "), ";
      log << "\n";
    }
  }
}

// Returns false only when the writer hands out no row. A file that cannot be opened is logged and
// counts as success, so a debug image that cannot be created does not stop the scan.
bool CCalcLGO_PatchPreLines::WriteDebugImage(const std::string& path, const std::vector<unsigned char>& lines,
                                             int nrLines, int bytesPerLine, const char* nullLineMessage) {
  const int bytes = BytesPerSample();
  const int s = m_ImParsInput.m_iNrColors;
  const int width = bytesPerLine / s / bytes;
  if (nrLines < 1 || width < 1) return true;
  CTIFWriter writer;
  // Set before Open so that it already applies when the file is created.
  writer.SetFileMode(kDebugFileMode);
  writer.SetOptions(CTIFWriter::eNone, true, nullptr, false, 8 * bytes);
  writer.SetFilePath(path.c_str());
  if (writer.Open(s == 1 ? eCDGray : eCDColor, width, nrLines, ScanPar::DpiX(m_ImParsInput), nullptr, 0) != 0) {
    ENGINE_LOG(0) << "Patch pre-line image not written: " << path << "\n";
    return true;
  }
  bool ok = true;
  for (int l = 0; l < nrLines; ++l) {
    unsigned char* row = writer.GetLine();
    if (row == nullptr) {
      ENGINE_LOG(0) << nullLineMessage << "\n";
      ok = false;
      // Goes on with the next row, so one missing row does not cost the rest of the image.
      continue;
    }
    std::memcpy(row, lines.data() + static_cast<std::size_t>(l) * bytesPerLine, static_cast<std::size_t>(bytesPerLine));
    writer.SubmitLine();
  }
  writer.Close(0);
  return ok;
}

// Writes the patch store under the first free number and the centre strip under the next one, for
// example 1_PatchPreLines.tif and 2_PatchPreLinesCenter.tif. Called after the averaging, so the
// markers also show which lines were used.
void CCalcLGO_PatchPreLines::WriteDebugImages() {
  // Only into a settings folder that can be written safely.
  if (m_IniFileFolder.empty()) return;
  std::string first;
  int k = 1;
  for (; k <= kMaxDebugFileNumber; ++k) {
    char path[1024];
    const int n = std::snprintf(path, sizeof path, "%s/%d_%s%s", m_IniFileFolder.c_str(), k, "PatchPreLines", ".tif");
    // A path that does not fit would be cut short and name a different file, so nothing is
    // written.
    if (n < 0 || n >= static_cast<int>(sizeof path)) return;
    struct stat info;
    // lstat does not follow links, so a link that points nowhere still counts as taken. Only "does
    // not exist" makes a number free; any other failure moves on to the next one.
    if (::lstat(path, &info) != 0 && errno == ENOENT) {
      first = path;
      break;
    }
  }
  if (first.empty()) {
    ENGINE_LOG(0) << "No free number for the patch pre-line images" << "\n";
    return;
  }
  char centre[1024];
  const int n =
      std::snprintf(centre, sizeof centre, "%s/%d_%s%s%s", m_IniFileFolder.c_str(), k + 1, "PatchPreLines", "Center", ".tif");
  if (!WriteDebugImage(first, m_PatchPreLinesBuffer, m_PatchPreLinesStored, m_PatchPreLinesBytesPrLine,
                       "ERROR in CCalcLGO_PatchPreLines: NULL buffer received from m_pFileWriter 1"))
    m_bError = true;
  // Checked only here, so a centre path that is too long does not prevent the first image.
  if (n < 0 || n >= static_cast<int>(sizeof centre)) return;
  if (!WriteDebugImage(centre, m_CenterTriangleBuffer, m_CenterTriangleLinesStored, m_CenterTriangleBytesPrLine,
                       "ERROR in CCalcLGO_PatchPreLines: NULL buffer received from m_pFileWriter 2"))
    m_bError = true;
}
