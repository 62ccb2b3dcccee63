/*
 * Turns raw 16-bit sensor lines into lines whose cameras agree in level, learning the needed
 * differences from the same lines it corrects. Initialisation sizes the tables and loads them from
 * the scanner's folder, and the set-up for a scan then fixes overlap widths, tile size and tile
 * sums, so both must come before the first line. For each line, the samples around a boundary are
 * summed, a finished tile row updates the boundary's table, and only then is the right camera
 * corrected. The line counter drives this rhythm and is shared by the steps. The last line of a
 * scan, and later the destructor, write the tables back to disk.
 */
#include "matching/color_match.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "matching/lut_storage.h"

using namespace qx::matching;

namespace {

// A tile whose bin means spread wider than this (about 14 levels in 8 bits) shows
// structure; cameras whose means differ by more (10 levels) see different things.
constexpr unsigned kMaxTileRange = 3583;
constexpr int kMaxTileDifference = 2560;
// Above 256 x 256 samples a tile's 32-bit sums could overflow.
constexpr int kMaxTileSide = 256;

// The difference is right camera minus reference, so it is subtracted. The arithmetic is done in
// int and limited before narrowing, because 65500 with a difference of -100 gives 65600, which
// would wrap to 64 instead of staying at 65535.
std::uint16_t Corrected(int sample, int difference) {
  return static_cast<std::uint16_t>(std::clamp(sample - difference, 0, 65535));
}

// Integer division: 150 dpi gives 6. Low resolutions give 1 rather than 0, which keeps the
// divisions and modulo operations by the tile side valid; set-up then switches learning off for
// such tiles.
int TileSide(int dpi) { return dpi > 24 ? dpi / 25 : 1; }

}  // namespace

CCalcColorMatch::CCalcColorMatch() { m_Type = eCM; }

CCalcColorMatch::~CCalcColorMatch() {
  // A stage that never completed its initialisation has no loaded tables and must not overwrite
  // the files of an earlier one.
  if (!m_bInitialised) return;
  try {
    WriteToTxt(false);
    WriteToTxt(true);
    WriteToBin();
  } catch (...) {
    // A destructor reports nothing further: the failure is in the engine log already.
  }
}

void CCalcColorMatch::Process(const tBuffer* in) {
  try {
    ++m_LineCounter;
    CCalculation::Process(in);
    // Comes after the base step, so that the saved tables include what that step learned.
    CheckForLastBuffer(in);
  } catch (...) {
    ENGINE_LOG(0) << " Caught ERROR in CCalcColorMatch::Process" << "\n";
    // Callers see this fixed text whatever was thrown inside.
    RAISE_ENGINE_ERROR("Caught ERROR in CCalcColorMatch::Process");
  }
}

// A reinitialisation stops after the mode check and keeps tables, folder and tile sums. In a full
// one the order matters: the tables need their boundary count before loading, since it determines
// the expected file size, and the folder must be known as well. The initialised flag is set last,
// so a failure on the way leaves the destructor with nothing to write.
void CCalcColorMatch::IndividualInit(bool bReinitOnly) {
  IndividualReinit();
  if (bReinitOnly) return;
  m_NrCameras = m_pScannerData->GetNrCam();
  m_Widths = tOverlapWidths{};
  // One table per pair of neighbours: three cameras have two boundaries.
  m_Luts.Allocate(m_NrCameras - 1);
  FindOrCreateStoragePath();
  LoadLuts();
  m_pTileSums.assign(static_cast<std::size_t>(m_Luts.Boundaries()), tTileSums{});
  m_bInitialised = true;
}

void CCalcColorMatch::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcColorMatch");
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

void CCalcColorMatch::FindOrCreateStoragePath() {
  m_StoragePath = FindOrCreateLutFolder(ScannerFolderName(m_FilterPars.szSerialNumber, sizeof m_FilterPars.szSerialNumber));
  // An empty path is not an error here. It is the mark that the loading, saving and logging code
  // tests before touching a file.
  if (m_StoragePath.empty()) {
    ENGINE_LOG(0) << "LCM: no private folder for the LUT files under " << LutStorageRoot()
                  << "; the tables start at 0 and are not kept" << "\n";
  }
}

// Handles both table kinds through one loop, with a member pointer selecting the setter. The
// expected size is the block size times the boundaries: with 4096-byte colour blocks and two
// boundaries it is 8192, so a file of 8184 bytes is ignored, while one of 12293 is used for its
// first 8192.
void CCalcColorMatch::LoadLuts() {
  struct tKind {
    const char* file;
    const char* name;
    std::size_t blockBytes;
    bool (CColorLuts::*set)(const std::uint8_t*, std::size_t);
  };
  const tKind kinds[] = {{kColorLutFile, "rgb", kColorBlockBytes, &CColorLuts::SetColorBytes},
                         {kGrayLutFile, "gray", kGrayBlockBytes, &CColorLuts::SetGrayBytes}};
  for (const tKind& kind : kinds) {
    const std::string path = m_StoragePath + kind.file;
    const std::size_t wanted = kind.blockBytes * static_cast<std::size_t>(m_Luts.Boundaries());
    std::vector<std::uint8_t> bytes;
    bool longer = false;
    const bool opened = !m_StoragePath.empty() && ReadLutFile(path, wanted, bytes, longer);
    if (opened && (m_Luts.*kind.set)(bytes.data(), bytes.size())) {
      ENGINE_LOG(2) << "LCM " << kind.name << " LUTs successfully read from: " << path << "\n";
      if (longer) ENGINE_LOG(0) << "LCM " << kind.name << " LUT file longer than its " << static_cast<int>(wanted)
                                << " bytes; only its first blocks are used: " << path << "\n";
      continue;
    }
    (m_Luts.*kind.set)(nullptr, 0);
    ENGINE_LOG(2) << "LCM " << kind.name << " LUTs not read from: " << path << "\n";
    if (opened) {
      ENGINE_LOG(0) << "LCM " << kind.name << " LUT file of " << static_cast<int>(bytes.size()) << " bytes ignored ("
                    << static_cast<int>(wanted) << " expected): " << path << "\n";
    }
  }
  // The absolute tables are derived from the relative ones, so they are built after both kinds are
  // set, whether from a file or to 0.
  m_Luts.BuildAbsolute();
}

// Prepares everything that depends on resolution and overlap. The tables are left alone, so
// learning continues from the previous scan. A nonzero result from the width check is passed to
// the caller and also disables the tiles.
int CCalcColorMatch::IndividualSetupForScan(CLineMask* mask) {
  static constexpr tOutputTypeErrors kErrors = {
      "Unhandled: m_ImParsInput.outputType == eRealPixels in CCalcColorMatch",
      "Unhandled: m_ImParsInput.outputType == eTotalPixels in CCalcColorMatch"};
  const int result = SetupOverlapWidths(*m_pScannerData, mask, m_ImParsInput, m_NrCameras, kErrors, m_Widths);
  m_iTileWidth = TileSide(ScanPar::DpiX(m_ImParsInput));
  m_iTileHeight = TileSide(ScanPar::DpiY(m_ImParsInput));
  // Every bin of a tile must hold samples, and the sums must not overflow; outside these
  // sizes the tables are applied but not learned. Widths that do not fit learn nothing
  // either, so no pixel outside the line is read.
  m_bTilesUsable = result == 0 && m_iTileWidth >= 2 && m_iTileHeight >= 2 && m_iTileWidth <= kMaxTileSide &&
                   m_iTileHeight <= kMaxTileSide;
  const int channels = ScanPar::ColorsPerPixel(m_ImParsInput) == 3 ? 3 : 1;
  for (int b = 0; b < m_Luts.Boundaries(); ++b) {
    tTileSums& tiles = m_pTileSums[static_cast<std::size_t>(b)];
    // Whole tiles only: an overlap of 15 pixels with tiles of 6 gives 2 tiles, and the last 3
    // pixels are not used for learning.
    tiles.nrTiles = m_bTilesUsable ? m_Widths.Boundary(b + 1) / m_iTileWidth : 0;
    // Eight sums per channel: four bins of the left camera, then four of the right. Assigning also
    // clears the sums left from an unfinished tile row of the previous scan.
    tiles.sums.assign(static_cast<std::size_t>(tiles.nrTiles) * channels * 8, 0u);
  }
  // The setting counts boundaries from 1, so 2 selects the one between cameras 1 and 2, and 0
  // turns the log off.
  m_iLogBoundary = ReadCorvaneIniFile("EXTRAS", "LOG_LIVE_COLORMATCH", 0);
  if (m_iLogBoundary >= 1 && !m_StoragePath.empty()) {
    const std::string path = m_StoragePath + kTileLogFile;
    m_TileLog.Close();
    // A new log is the user's alone; a symbolic link at the path is never followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    m_TileLog.Open(path.c_str(), false);
  }
  m_LineCounter = 0;
  return result;
}

// Restarts the line count alone; widths, tile size and tables stay as the last full set-up left
// them.
int CCalcColorMatch::IndividualQuickSetupForScan() {
  m_LineCounter = 0;
  return 0;
}

bool CCalcColorMatch::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

// Reinitialisation accepts 8 bits when input and output agree, so such a configuration fails here,
// at its first line.
bool CCalcColorMatch::ProcessNormal_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcColorMatch::ProcessNormal_8 is not yet implemented");
}

// Walks the cameras from left to right through one line in which their samples follow each other.
// Without an output buffer the line is still used for learning, but nothing is corrected.
bool CCalcColorMatch::ProcessNormal_16(const unsigned char* line, bool) {
  m_LineCounter = std::max(m_LineCounter, 1);
  const int k = m_LineCounter;
  const int K = ScanPar::ColorsPerPixel(m_ImParsInput);
  const int channels = K == 3 ? 3 : 1;
  const auto* in = reinterpret_cast<const std::uint16_t*>(line);
  auto* out = m_pBufOut != nullptr ? reinterpret_cast<std::uint16_t*>(m_pBufOut->pData) : nullptr;
  std::size_t o = 0;  // samples before the camera
  for (int c = 0; c < m_NrCameras; ++c) {
    const int pixels = m_Widths.pixels[static_cast<std::size_t>(c)];
    if (pixels <= 0) continue;
    const std::size_t samples = static_cast<std::size_t>(pixels) * K;
    if (c == 0) {
      if (out != nullptr) std::memcpy(out + o, in + o, samples * 2);
    } else {
      const int b = c - 1;
      tTileSums& tiles = m_pTileSums[static_cast<std::size_t>(b)];
      if (tiles.nrTiles >= 1) {
        // The left camera's overlap is the end of its samples and so lies directly before the
        // right camera's start. With 40 colour pixels per camera and 6 shared, camera 1 starts at
        // sample 120 and the left part covers samples 102 to 119.
        const std::size_t w = static_cast<std::size_t>(m_Widths.Boundary(c)) * K;
        Accumulate(b, in + o - w, in + o, channels, k);
      }
      if (k % m_iTileHeight == m_iTileHeight - 1) {
        if (tiles.nrTiles >= 1) EvaluateTiles(b, channels, k);
        // Cleared after the evaluation, so that the next row starts from zero.
        std::fill(tiles.sums.begin(), tiles.sums.end(), 0u);
      }
      // Follows the evaluation, so the line that completes a tile row is already corrected with
      // what the row taught.
      if (out != nullptr) CorrectCamera(b, in + o, out + o, pixels, channels);
    }
    o += samples;
  }
  return false;
}

// Bins are numbered 0 and 1 for the left and right half of the early lines, 2 and 3 for the late
// lines. On an odd side the first half is the larger one: a width of 7 puts pixels 0 to 3 left and
// 4 to 6 right. Pixels advance by the real sample count, while only the channels in use are
// summed.
void CCalcColorMatch::Accumulate(int b, const std::uint16_t* left, const std::uint16_t* right, int channels, int k) {
  const int K = ScanPar::ColorsPerPixel(m_ImParsInput);
  const int tw = m_iTileWidth;
  const int phase = ((k % m_iTileHeight) * 2) / m_iTileHeight;
  tTileSums& tiles = m_pTileSums[static_cast<std::size_t>(b)];
  for (int t = 0; t < tiles.nrTiles; ++t) {
    std::uint32_t* sums = &tiles.sums[static_cast<std::size_t>(t) * channels * 8];
    for (int j = 0; j < tw; ++j) {
      const int bin = (j * 2) / tw + 2 * phase;
      const std::size_t p = static_cast<std::size_t>(t * tw + j) * K;
      for (int ch = 0; ch < channels; ++ch) {
        sums[ch * 8 + bin] += left[p + ch];
        sums[ch * 8 + 4 + bin] += right[p + ch];
      }
    }
  }
}

void CCalcColorMatch::EvaluateTiles(int b, int channels, int k) {
  const unsigned tw = static_cast<unsigned>(m_iTileWidth), th = static_cast<unsigned>(m_iTileHeight);
  const unsigned wideHalf = (tw + 1) / 2, narrowHalf = tw / 2, earlyHalf = (th + 1) / 2, lateHalf = th / 2;
  // Must follow the bin numbering and rounding used while summing. A tile 7 wide and 6 high gives
  // 12, 9, 12 and 9 samples, 42 in all. Sides of at least 2 keep these divisors above zero.
  const std::uint32_t binCount[4] = {earlyHalf * wideHalf, earlyHalf * narrowHalf, lateHalf * wideHalf,
                                     lateHalf * narrowHalf};
  const bool logging = m_iLogBoundary >= 1;
  const bool logThis = logging && b + 1 == m_iLogBoundary;
  const tTileSums& tiles = m_pTileSums[static_cast<std::size_t>(b)];
  for (int t = 0; t < tiles.nrTiles; ++t) {
    const std::uint32_t* sums = &tiles.sums[static_cast<std::size_t>(t) * channels * 8];
    unsigned short mean[2][3] = {}, range[2][3] = {};
    int vh[3] = {};
    bool rangeOk = true, meanOk = true;
    for (int ch = 0; ch < channels; ++ch) {
      for (int side = 0; side < 2; ++side) {
        const std::uint32_t* s = sums + ch * 8 + 4 * side;
        unsigned short m[4];
        // An incomplete row betrays itself here: with a constant 25600 and five of six lines, the
        // early bins read 17066 and the late ones 25600. The range of 8534 exceeds the limit, so
        // the tile teaches nothing.
        for (int j = 0; j < 4; ++j) m[j] = static_cast<unsigned short>(s[j] / binCount[j]);
        range[side][ch] = static_cast<unsigned short>(*std::max_element(m, m + 4) - *std::min_element(m, m + 4));
        // Adding the four bins is what needs the limit on the tile side: 256 x 256 samples of
        // 65535 give 4294901760, which just fits 32 bits.
        mean[side][ch] = static_cast<unsigned short>((s[0] + s[1] + s[2] + s[3]) / (tw * th));
        rangeOk = rangeOk && range[side][ch] <= kMaxTileRange;
        if (side == 0) {
          // Largest change from early to late lines minus largest change from left to right half,
          // on the left camera. Positive values mean the level changes more along the scan than
          // across it. The value goes to the log and takes no part in the decisions.
          vh[ch] = std::max(std::abs(m[0] - m[2]), std::abs(m[1] - m[3])) -
                   std::max(std::abs(m[0] - m[1]), std::abs(m[2] - m[3]));
        }
      }
      meanOk = meanOk && std::abs(mean[0][ch] - mean[1][ch]) <= kMaxTileDifference;
    }
    // With the tile log on, rejected tiles must still reach the log, so they are dropped after it
    // instead, and a gray row then continues past a structured tile.
    if (!logging) {
      // A structured gray tile ends the row's evaluation of this boundary; a structured
      // colour tile is only skipped.
      if (!rangeOk && channels == 1) break;
      if (!rangeOk || !meanOk) continue;
    }
    if (logThis) {
      const int row = k / m_iTileHeight;
      if (channels == 3) {
        fLocalLog("%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", row, t, mean[0][0],
                  mean[0][1], mean[0][2], mean[1][0], mean[1][1], mean[1][2], range[0][0], range[0][1], range[0][2],
                  range[1][0], range[1][1], range[1][2], vh[0], vh[1], vh[2]);
      } else {
        fLocalLog("%d\t%d\t%d\t%d\t%d\t%d\n", row, t, mean[0][0], mean[1][0], range[0][0], range[1][0]);
      }
    }
    if (!rangeOk || !meanOk) continue;
    if (channels == 3) {
      m_Luts.UpdateColor(b, mean[0], mean[1]);
    } else {
      m_Luts.UpdateGray(b, mean[0][0], mean[1][0]);
    }
  }
}

// Uses the absolute table, which relates the camera directly to camera 0, so the left neighbour
// need not be corrected first.
void CCalcColorMatch::CorrectCamera(int b, const std::uint16_t* in, std::uint16_t* out, int pixels,
                                    int channels) const {
  const int K = m_ImParsInput.m_iNrColors;
  if (channels == 3) {
    const tColorNode* table = m_Luts.ColorAbs(b);
    for (int p = 0; p < pixels; ++p, in += 3, out += 3) {
      // The node is chosen by the uncorrected sample values, and its difference applies as it
      // stands, without blending between nodes: gray 8191 uses node 0 and 8192 node 1.
      const tColorNode& node = table[ColorNode(in[0], in[1], in[2])];
      for (int ch = 0; ch < 3; ++ch) out[ch] = Corrected(in[ch], node.d[ch]);
    }
    return;
  }
  const tGrayNode* table = m_Luts.GrayAbs(b);
  // Copies whole pixels first, because only the first sample of each is then replaced; further
  // samples pass unchanged.
  std::memcpy(out, in, static_cast<std::size_t>(pixels) * K * 2);
  for (int p = 0; p < pixels; ++p, in += K, out += K) out[0] = Corrected(in[0], table[NodeIndex(in[0])].d);
}

void CCalcColorMatch::CheckForLastBuffer(const tBuffer* in) {
  // A null argument means that the stage's own buffer holds the line to test.
  const tBuffer& source = in != nullptr ? *in : m_Buffer;
  if (!source.bLastBuffer) return;
  // Dumps just the kind of table this scan used, and closes the tile log with it.
  WriteToTxt(ScanPar::ColorsPerPixel(m_ImParsInput) == 3);
  // Saved at the end of every scan too: a process that dies later keeps what was learned.
  WriteToBin();
}

// Writes both kinds whatever the scan was, so the files keep matching the tables in memory. A
// failed save is logged and does not stop the other file.
void CCalcColorMatch::WriteToBin() {
  if (m_MemoryMode != eRegular || !m_bInitialised) return;
  const std::pair<const char*, std::vector<std::uint8_t>> files[] = {{kColorLutFile, m_Luts.ColorBytes()},
                                                                     {kGrayLutFile, m_Luts.GrayBytes()}};
  for (const auto& [file, bytes] : files) {
    const char* name = file == kColorLutFile ? "rgb" : "gray";
    const std::string path = m_StoragePath + file;
    if (!m_StoragePath.empty() && SaveLutFile(path, bytes)) {
      ENGINE_LOG(2) << "LCM " << name << " LUTs written to: " << path << "\n";
    } else {
      ENGINE_LOG(2) << "LCM " << name << " LUTs NOT written to: " << path << "\n";
    }
  }
}

void CCalcColorMatch::WriteToTxt(bool colour) {
  if (m_MemoryMode != eRegular) return;
  // Without a folder the loop does not run, yet the tile log below is still closed.
  for (int b = 0; b < m_Luts.Boundaries() && !m_StoragePath.empty(); ++b) {
    for (bool absolute : {false, true}) {
      char name[64];
      // Letters name the two cameras: boundary 0 gives cm_color_lut_AB.txt, and boundary 1 with
      // absolute values cm_color_lut_BC_abs.txt.
      std::snprintf(name, sizeof name, "%s%c%c%s", colour ? "cm_color_lut_" : "cm_gray_lut_", 'A' + b, 'A' + b + 1,
                    absolute ? "_abs.txt" : ".txt");
      std::string text;
      bool empty = false;
      if (colour) {
        const tColorNode* block = absolute ? m_Luts.ColorAbs(b) : m_Luts.ColorRel(b);
        empty = IsEmpty(block);
        text = ColorDumpText(block);
      } else {
        const tGrayNode* block = absolute ? m_Luts.GrayAbs(b) : m_Luts.GrayRel(b);
        empty = IsEmpty(block);
        text = GrayDumpText(block);
      }
      // An empty table is only reported; its dump is written all the same.
      if (empty) {
        ENGINE_LOG(2) << (colour ? "Color" : "Gray") << (absolute ? "LutAbs" : "LutRel") << " empty!!: " << b << "\n";
      }
      // A dump that cannot be written is skipped; the next one is tried.
      SaveLutFile(m_StoragePath + name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
  }
  if (m_TileLog.IsOpened()) m_TileLog.Close();
}

void CCalcColorMatch::fLocalLog(const char* format, ...) {
  char text[500];
  va_list args;
  va_start(args, format);
  // Longer text would be cut at the buffer size. The longest line logged here has 17 integers of
  // at most 11 characters plus separators, about 204 characters.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_TileLog << static_cast<const char*>(text);
}
