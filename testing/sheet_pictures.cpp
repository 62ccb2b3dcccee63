#include "testing/sheet_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <sstream>

#include "access/scan_api.h"
#include "calibration/toolkit/sheet_layout.h"
#include "command/set_window_parms.h"
#include "testing/calibration_scanner_model.h"
#include "testing/calibration_scanner_model_alignment.h"
#include "testing/calibration_scanner_model_motors.h"
#include "testing/calibration_scanner_model_ruler.h"

namespace qx::testing {
namespace {

constexpr int kUnitsPerInch = 1200;  // the window's offsets and sizes
constexpr int kEndOfMedium = 0x3B09;
constexpr std::size_t kReadBytes = 1 << 20;
// Inquiry page 0xC1: the largest window block the scanner takes, and its scan width
// (1/1200 inch, big-endian).
constexpr int kPageBytes = 255;
constexpr int kWindowBlockByte = 66;
constexpr int kWidthByte = 28;
// The marks are followed from this far either side of a join to kJoinReachInch: the
// picture there is one camera's alone wherever the stitch puts the join (the model's
// cameras overlap by at most 19 pixels at 600 dpi), and a camera's misregistration
// against its neighbour is the same along it. In inches.
constexpr double kJoinGuardInch = 0.12;
constexpr double kJoinReachInch = 0.35;

double Green(const Raster& p, int x, int y) { return p.Row(y)[3 * x + 1]; }

// The mean of channel `c` over columns [x0, x1) and rows [y0, y1), clipped to the picture.
double Mean(const Raster& p, int c, int x0, int x1, int y0, int y1) {
  x0 = std::max(x0, 0), x1 = std::min(x1, p.width), y0 = std::max(y0, 0), y1 = std::min(y1, p.height);
  double sum = 0.0;
  long n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n) sum += p.Row(y)[3 * x + c];
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// The centres of the dark runs of a profile of darkness (paper 0), each the darkness-
// weighted mean of its run; a run is where the darkness passes half the profile's largest.
std::vector<double> DarkCentres(const std::vector<double>& dark) {
  std::vector<double> centres;
  const double top = dark.empty() ? 0.0 : *std::max_element(dark.begin(), dark.end());
  if (top <= 0.0) return centres;
  const double half = top / 2;
  for (std::size_t i = 0; i < dark.size();) {
    if (dark[i] < half) {
      ++i;
      continue;
    }
    // The run and a pixel either side, where its edges' partial pixels lie.
    std::size_t end = i;
    while (end < dark.size() && dark[end] >= half) ++end;
    const std::size_t from = i > 0 ? i - 1 : i, to = std::min(end + 1, dark.size());
    double sum = 0.0, weight = 0.0;
    for (std::size_t k = from; k < to; ++k) {
      sum += static_cast<double>(k) * dark[k];
      weight += dark[k];
    }
    // A run at the profile's end may be cut: it is no centre.
    if (from > 0 && to < dark.size()) centres.push_back(sum / weight);
    i = end;
  }
  return centres;
}

// The paper's green level of a band: the brightest tenth of its pixels' mean.
double PaperLevel(const Raster& p) {
  std::vector<int> count(256, 0);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) ++count[static_cast<std::size_t>(Green(p, x, y))];
  const long want = static_cast<long>(p.width) * p.height / 10;
  long n = 0;
  double sum = 0.0;
  for (int v = 255; v >= 0 && n < want; --v) {
    const long take = std::min<long>(count[static_cast<std::size_t>(v)], want - n);
    n += take;
    sum += static_cast<double>(take) * v;
  }
  return n > 0 ? sum / static_cast<double>(n) : 255.0;
}

// The columns of camera k's own picture (away from its joins and the page's edges).
std::pair<int, int> CameraColumns(const SheetPictureFigures& f, int width, std::size_t k) {
  const double left = k == 0 ? 0.0 : f.joinsPx[k - 1], right = k < f.joinsPx.size() ? f.joinsPx[k] : width;
  const double margin = (right - left) / 10;
  return {static_cast<int>(left + margin), static_cast<int>(right - margin)};
}

void LevelsPerCamera(const Raster& p, SheetPictureFigures& f, std::vector<std::array<double, 3>>& levels,
                     double& cameras, double& cast) {
  levels.clear();
  for (std::size_t k = 0; k <= f.joinsPx.size(); ++k) {
    const auto [x0, x1] = CameraColumns(f, p.width, k);
    std::array<double, 3> level{};
    for (int c = 0; c < 3; ++c) level[static_cast<std::size_t>(c)] = Mean(p, c, x0, x1, 0, p.height);
    levels.push_back(level);
  }
  cameras = cast = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    double low = 1e9, high = -1e9;
    for (const auto& level : levels) low = std::min(low, level[c]), high = std::max(high, level[c]);
    cameras = std::max(cameras, high - low);
  }
  for (const auto& level : levels) {
    const double mean = (level[0] + level[1] + level[2]) / 3;
    for (const double v : level) cast = std::max(cast, std::fabs(v - mean));
  }
}

// The horizontal line's centre row, per join: the darkness-weighted mean row of the
// columns on each side of it.
std::vector<double> LineSteps(const Raster& p, const SheetPictureFigures& f, double lineRow, double reach) {
  const double paper = PaperLevel(p);
  const int guard = static_cast<int>(kJoinGuardInch * f.dpi);
  const int along = static_cast<int>(kJoinReachInch * f.dpi);
  const int y0 = std::max(0, static_cast<int>(lineRow - reach)), y1 = std::min(p.height, static_cast<int>(lineRow + reach));
  const auto centre = [&](int x0, int x1) {
    double sum = 0.0, weight = 0.0;
    for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x)
      for (int y = y0; y < y1; ++y) {
        const double d = std::max(0.0, paper - Green(p, x, y));
        sum += y * d;
        weight += d;
      }
    return weight > 0.0 ? sum / weight : 0.0;
  };
  std::vector<double> steps;
  for (const double join : f.joinsPx) {
    const int j = static_cast<int>(join);
    steps.push_back(centre(j + guard, j + along) - centre(j - along, j - guard));
  }
  return steps;
}

// The marks across rows [y0, y1) as a profile of darkness along the band.
std::vector<double> ColumnDarkness(const Raster& p, int y0, int y1, double paper) {
  std::vector<double> dark(static_cast<std::size_t>(p.width), 0.0);
  y0 = std::max(y0, 0), y1 = std::min(y1, p.height);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < p.width; ++x) dark[static_cast<std::size_t>(x)] += std::max(0.0, paper - Green(p, x, y));
  return dark;
}

}  // namespace

std::vector<double> MarkStepsAcrossJoins(const std::vector<double>& centres, const std::vector<double>& joinsPx,
                                         int dpi) {
  const double reach = kJoinReachInch * dpi;
  const double guard = kJoinGuardInch * dpi;
  const auto clear = [&](std::size_t from, std::size_t to) {
    return std::none_of(joinsPx.begin(), joinsPx.end(),
                        [&](double j) { return centres[to] > j - reach && centres[from] < j + reach; });
  };
  std::vector<double> steps;
  for (const double join : joinsPx) {
    const auto right = std::lower_bound(centres.begin(), centres.end(), join + guard);
    const auto left = std::upper_bound(centres.begin(), centres.end(), join - guard);
    steps.push_back(NAN);
    if (right == centres.end() || left == centres.begin()) continue;
    const auto from = static_cast<std::size_t>(left - 1 - centres.begin());
    const auto marks = static_cast<std::size_t>(right - centres.begin()) - from;
    std::vector<double> spans;
    for (std::size_t i = from % 2; i + marks < centres.size(); i += 2)
      if (clear(i, i + marks)) spans.push_back(centres[i + marks] - centres[i]);
    if (spans.empty()) continue;
    std::nth_element(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(spans.size() / 2), spans.end());
    steps.back() = *right - *(left - 1) - spans[spans.size() / 2];
  }
  return steps;
}

namespace {

// The 45° lines: per join, their place right of it against left of it (the spacing of the
// nearest lines either side outside its guard less whole pitches), averaged over the
// band's rows.
std::vector<double> SlantSteps(const Raster& p, const SheetPictureFigures& f, double pitchPx) {
  const double paper = PaperLevel(p);
  const int guard = static_cast<int>(kJoinGuardInch * f.dpi);
  std::vector<double> sums(f.joinsPx.size(), 0.0);
  std::vector<int> counts(f.joinsPx.size(), 0);
  for (int y = 0; y < p.height; ++y) {
    const std::vector<double> centres = DarkCentres(ColumnDarkness(p, y, y + 1, paper));
    for (std::size_t j = 0; j < f.joinsPx.size(); ++j) {
      const double join = f.joinsPx[j];
      const auto right = std::lower_bound(centres.begin(), centres.end(), join + guard);
      if (right == centres.begin() || right == centres.end()) continue;
      const auto left = std::upper_bound(centres.begin(), centres.end(), join - guard);
      if (left == centres.begin()) continue;
      const double spacing = *right - *(left - 1);
      sums[j] += spacing - pitchPx * std::round(spacing / pitchPx);
      ++counts[j];
    }
  }
  std::vector<double> steps;
  for (std::size_t j = 0; j < sums.size(); ++j) steps.push_back(counts[j] > 0 ? sums[j] / counts[j] : NAN);
  return steps;
}

// The columns where the 45° lines jump by a whole pixel (their spacing off the pitch by
// half a pixel or more in nearly every row), away from the joins.
std::vector<double> Jumps(const Raster& p, const std::vector<double>& joinsPx, double pitchPx, int dpi) {
  const double paper = PaperLevel(p);
  std::vector<int> flagged(static_cast<std::size_t>(p.width), 0);
  for (int y = 0; y < p.height; ++y) {
    const std::vector<double> centres = DarkCentres(ColumnDarkness(p, y, y + 1, paper));
    for (std::size_t i = 1; i < centres.size(); ++i) {
      const double spacing = centres[i] - centres[i - 1];
      if (std::fabs(spacing - pitchPx) < 0.5 || std::fabs(spacing - pitchPx) > pitchPx / 4) continue;
      for (int x = static_cast<int>(std::ceil(centres[i - 1])); x <= static_cast<int>(centres[i]); ++x)
        ++flagged[static_cast<std::size_t>(x)];
    }
  }
  const int guard = static_cast<int>(kJoinGuardInch * dpi);
  std::vector<double> jumps;
  for (int x = 0; x < p.width;) {
    if (flagged[static_cast<std::size_t>(x)] < p.height * 9 / 10) {
      ++x;
      continue;
    }
    int end = x;
    while (end < p.width && flagged[static_cast<std::size_t>(end)] >= p.height * 9 / 10) ++end;
    const double at = (x + end - 1) / 2.0;
    const bool nearJoin =
        std::any_of(joinsPx.begin(), joinsPx.end(), [&](double j) { return std::fabs(j - at) < guard + pitchPx / 2; });
    // The page's edges, where the sheet or the outer cameras end, are no joins' business.
    const int edge = static_cast<int>(kJoinReachInch * dpi);
    if (!nearJoin && at > edge && at < p.width - edge) jumps.push_back(at);
    x = end;
  }
  return jumps;
}

// The joins of an uncalibrated scanner's picture: near each of the model's, within a
// third of an inch, the column where the white's mean across a few columns steps most (its
// cameras' levels differ).
std::vector<double> FindJoins(const Raster& white, const std::vector<double>& estimates, int dpi) {
  constexpr int kSide = 6;
  std::vector<double> column(static_cast<std::size_t>(white.width), 0.0);
  for (int x = 0; x < white.width; ++x) column[static_cast<std::size_t>(x)] = Mean(white, 1, x, x + 1, 0, white.height);
  const auto side = [&](int from) {
    double sum = 0.0;
    for (int k = 0; k < kSide; ++k) sum += column[static_cast<std::size_t>(from + k)];
    return sum / kSide;
  };
  std::vector<double> joins;
  for (const double estimate : estimates) {
    const int reach = dpi / 3;
    double best = -1.0, at = estimate;
    for (int x = std::max(static_cast<int>(estimate) - reach, kSide);
         x < std::min(static_cast<int>(estimate) + reach, white.width - kSide); ++x) {
      const double step = std::fabs(side(x) - side(x - kSide));
      if (step > best) best = step, at = x;
    }
    joins.push_back(at);
  }
  return joins;
}

bool Keep(const SheetBand& band, const std::string& folder, const std::string& name) {
  return folder.empty() || WriteNetpbm(folder + "/" + name + ".ppm", band.picture);
}

}  // namespace

SheetBand ScanSheetBand(int handle, int dpi, double topInch, double heightInch, std::string& error) {
  SheetBand band;
  band.dpi = dpi;
  band.topInch = topInch;
  unsigned char page[kPageBytes] = {};
  if (const int r = scanInquiryPage(handle, page, kPageBytes, 0xC1); r != 0) {
    error = "scanInquiryPage 0xC1: " + std::to_string(r);
    return band;
  }
  const int length = page[kWindowBlockByte];
  const int widthUnits = page[kWidthByte] << 24 | page[kWidthByte + 1] << 16 | page[kWidthByte + 2] << 8 | page[kWidthByte + 3];
  if (length <= nsTAVI::CSetWindowParms::kHeaderSize || widthUnits <= 0) {
    error = "inquiry page 0xC1 gives no window block length or width";
    return band;
  }
  nsTAVI::CSetWindowParms parms(static_cast<std::uint16_t>(length));
  parms.SetParm(nsTAVI::kWinResolutionX, dpi);
  parms.SetParm(nsTAVI::kWinResolutionY, dpi);
  parms.SetParm(nsTAVI::kWinOffsetX, 0);
  parms.SetParm(nsTAVI::kWinOffsetY, static_cast<std::int32_t>(std::lround(topInch * kUnitsPerInch)));
  parms.SetParm(nsTAVI::kWinWidth, widthUnits);
  parms.SetParm(nsTAVI::kWinLength, static_cast<std::int32_t>(std::lround(heightInch * kUnitsPerInch)));
  parms.SetParm(nsTAVI::kWinImageComposition, 5);
  parms.SetParm(nsTAVI::kWinBitsPerPixel, 24);
  std::vector<unsigned char> block(parms.GetWindowBuffer(), parms.GetWindowBuffer() + length);
  if (const int r = scanSetWindow(handle, block.data(), static_cast<unsigned short>(length)); r != 0) {
    error = "scanSetWindow: " + std::to_string(r) + ", sense " + std::to_string(scanGetLastAsc(handle));
    return band;
  }
  const int width = static_cast<int>(static_cast<long long>(widthUnits) * dpi / kUnitsPerInch);
  unsigned char list[1] = {0};
  if (const int r = scanScan(handle, list, 1); r != 0) {
    error = "scanScan: " + std::to_string(r) + ", sense " + std::to_string(scanGetLastAsc(handle));
    return band;
  }
  std::vector<std::uint8_t> bytes;
  std::vector<unsigned char> chunk(kReadBytes);
  for (;;) {
    int got = 0;
    const int r = scanRead(handle, chunk.data(), static_cast<int>(chunk.size()), 0, 0, &got);
    if (got > 0) bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    if (r == 0) continue;
    if (r == SCAN_RESULT_CHECK_CONDITION && scanGetLastAsc(handle) == kEndOfMedium) break;
    error = "scanRead: " + std::to_string(r) + ", sense " + std::to_string(scanGetLastAsc(handle));
    return band;
  }
  const std::size_t line = static_cast<std::size_t>(width) * 3;
  if (width <= 0 || bytes.size() < line) {
    error = "the scan brought " + std::to_string(bytes.size()) + " bytes for lines of " + std::to_string(line);
    return band;
  }
  band.picture.width = width;
  band.picture.height = static_cast<int>(bytes.size() / line);
  band.picture.channels = 3;
  bytes.resize(line * static_cast<std::size_t>(band.picture.height));
  band.picture.pixels = std::move(bytes);
  return band;
}

std::vector<double> MarkCentres(const Raster& picture, int y0, int y1) {
  return DarkCentres(ColumnDarkness(picture, y0, y1, PaperLevel(picture)));
}

bool MeasureSheetPictures(int handle, const CalibrationScannerModel& model, int dpi, int slantDpi,
                          const std::vector<double>& joinsPx, SheetPictureFigures& f, std::string& error,
                          const std::string& folder, const std::string& prefix) {
  f = SheetPictureFigures{};
  f.dpi = dpi;
  SheetSetup layout;
  if (!layout.SelectFamily(model.Family())) {
    error = "no sheet layout";
    return false;
  }
  // White and black: a third of an inch in the middle of each patch.
  const auto middle = [](const CPatchPosition& patch) { return patch.m_dY + patch.m_dHeight / 2 - 1.0 / 6; };
  SheetBand white = ScanSheetBand(handle, dpi, middle(layout.m_WhitePatch), 1.0 / 3, error);
  if (white.picture.width == 0 || !Keep(white, folder, prefix + "white")) return false;
  if (joinsPx.empty()) {
    std::vector<double> estimates;
    for (const double join : model.JoinsInch()) estimates.push_back(join * dpi);
    f.joinsPx = FindJoins(white.picture, estimates, dpi);
  } else {
    f.joinsPx = joinsPx;
  }
  LevelsPerCamera(white.picture, f, f.white, f.whiteCameras, f.whiteCast);
  {
    const int block = std::max(dpi / 8, 1);
    double low = 1e9, high = -1e9;
    for (int x = block; x + 2 * block <= white.picture.width; x += block) {
      const double v = Mean(white.picture, 1, x, x + block, 0, white.picture.height);
      low = std::min(low, v), high = std::max(high, v);
    }
    f.whiteFlatness = high - low;
  }
  SheetBand black = ScanSheetBand(handle, dpi, middle(layout.m_BlackPatch), 1.0 / 3, error);
  if (black.picture.width == 0 || !Keep(black, folder, prefix + "black")) return false;
  LevelsPerCamera(black.picture, f, f.black, f.blackCameras, f.blackCast);
  for (int c = 0; c < 3; ++c)
    f.meanBlack[static_cast<std::size_t>(c)] = Mean(black.picture, c, 0, black.picture.width, 0, black.picture.height);

  // The marks' band: the ruler's ticks above the horizontal line, and the line. A CIS
  // sheet's line is its alignment marks' line, whose ticks (every centimetre) stand above
  // it beside the ruler's; a Harlo sheet's is its mechanical marks' line.
  const ModelAlignmentMarks alignment = ModelAlignmentMarks::For(model.Family());
  const ModelMechanicalMarks mechanical = ModelMechanicalMarks::For(model.Family());
  const ModelRuler ruler = ModelRuler::For(model.Family());
  const double lineTop = alignment.Has() ? alignment.lineTop : mechanical.lineTop;
  const double lineBottom = alignment.Has() ? alignment.lineBottom : mechanical.lineTop + mechanical.lineHeight;
  if (lineBottom > lineTop && ruler.markBottom > ruler.markTop) {
    const double top = std::min(ruler.markTop, alignment.Has() ? alignment.tickTop : ruler.markTop) - 0.05;
    SheetBand marks = ScanSheetBand(handle, dpi, top, lineBottom + 0.05 - top, error);
    if (marks.picture.width == 0 || !Keep(marks, folder, prefix + "marks")) return false;
    const double row = ((lineTop + lineBottom) / 2 - top) * dpi;
    f.lineStep = LineSteps(marks.picture, f, row, (lineBottom - lineTop) * dpi / 2 + 0.04 * dpi);
    const int y0 = static_cast<int>((ruler.markTop - top) * dpi) + 1, y1 = static_cast<int>((ruler.markBottom - top) * dpi) - 1;
    f.tickStep = MarkStepsAcrossJoins(MarkCentres(marks.picture, y0, y1), f.joinsPx, dpi);
  }
  // The 45° lines of a CIS sheet, a fifth of an inch of them.
  if (alignment.Has()) {
    constexpr double kPitchInch = 0.1;
    SheetBand slant = ScanSheetBand(handle, dpi, alignment.slantTop + 0.2, 0.2, error);
    if (slant.picture.width == 0 || !Keep(slant, folder, prefix + "slant")) return false;
    f.slantStep = SlantSteps(slant.picture, f, kPitchInch * dpi);
    if (slantDpi > 0) {
      SheetBand fine = ScanSheetBand(handle, slantDpi, alignment.slantTop + 0.2, 0.2, error);
      if (fine.picture.width == 0 || !Keep(fine, folder, prefix + "slant" + std::to_string(slantDpi))) return false;
      std::vector<double> joins;
      for (const double join : f.joinsPx) joins.push_back(join * slantDpi / dpi);
      f.slantDpi = slantDpi;
      f.jumpsAwayPx = Jumps(fine.picture, joins, kPitchInch * slantDpi, slantDpi);
    }
  }
  // The colour target's gray scale.
  double half = 0.0;
  const std::vector<std::array<double, 2>> gray = model.GrayPatchesInch(half);
  if (!gray.empty()) {
    const double top = gray.front()[1] - half / 2;
    SheetBand patches = ScanSheetBand(handle, dpi, top, half, error);
    if (patches.picture.width == 0 || !Keep(patches, folder, prefix + "gray")) return false;
    f.grayTint = 0.0;
    for (const auto& centre : gray) {
      const int x0 = static_cast<int>((centre[0] - half / 2) * dpi), x1 = static_cast<int>((centre[0] + half / 2) * dpi);
      double low = 1e9, high = -1e9;
      for (int c = 0; c < 3; ++c) {
        const double v = Mean(patches.picture, c, x0, x1, 0, patches.picture.height);
        low = std::min(low, v), high = std::max(high, v);
      }
      f.grayTint = std::max(f.grayTint, high - low);
      ++f.grayPatches;
    }
  }
  return true;
}

std::string DescribeSheetPictures(const SheetPictureFigures& f) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(2);
  const auto list = [&](const char* name, const std::vector<double>& values) {
    out << name;
    for (const double v : values) out << " " << v;
    out << "\n";
  };
  const auto levels = [&](const char* name, const std::vector<std::array<double, 3>>& values) {
    out << name;
    for (const auto& v : values) out << " " << v[0] << "/" << v[1] << "/" << v[2];
    out << "\n";
  };
  out << f.dpi << " dpi\n";
  list("joins px", f.joinsPx);
  levels("white per camera", f.white);
  levels("black per camera", f.black);
  out << "black " << f.meanBlack[0] << "/" << f.meanBlack[1] << "/" << f.meanBlack[2] << "\n";
  out << "white flatness " << f.whiteFlatness << ", cameras apart: white " << f.whiteCameras << " black "
      << f.blackCameras << ", cast: white " << f.whiteCast << " black " << f.blackCast << "\n";
  list("line steps", f.lineStep);
  list("tick steps", f.tickStep);
  list("45° steps", f.slantStep);
  if (f.slantDpi > 0) {
    out << f.slantDpi << " dpi ";
    list("jumps away from the joins at", f.jumpsAwayPx);
  }
  if (f.grayPatches > 0) out << "gray patches " << f.grayPatches << ", largest tint " << f.grayTint << "\n";
  return out.str();
}

}  // namespace qx::testing
