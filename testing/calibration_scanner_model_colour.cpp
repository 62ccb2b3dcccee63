#include "testing/calibration_scanner_model_colour.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/sheet_layout.h"
#include "runtime/port_functions.h"
#include "runtime/whole_file.h"
#include "testing/it8_target.h"

namespace qx::testing {
namespace {

// Fine enough for the target's frame and fiducials at every resolution the colour task
// scans with; the model samples it at the scan's.
constexpr int kTargetDpi = 400;
// The target's page within the colour task's window (8 x 7 inches from the window's
// corner): clear of the window's edges, as the printed sheet has it.
constexpr double kPageInWindowX = 0.3, kPageInWindowY = 0.6;
// Inside its frame the target is printed on a dark gray, as the patches of a printed
// target lie on no white: the frame search takes its gray threshold half way from the
// frame's black to the lightest it sees just inside, and its edge walks need that
// threshold below the intensity they paint their own track with (85).
constexpr std::uint8_t kTargetGround = 50;

// Fills what the drawing left paper inside the frame, but for the four fiducial cells
// (their light quadrants are paper), with the target's ground.
void PrintGround(const IT8TargetLayout& layout, const IT8TargetTruth& truth, CPicture& picture) {
  const double s = truth.pitch;
  const double ox = layout.left * layout.dpi, oy = layout.top * layout.dpi;
  const int left = static_cast<int>(ox) + truth.band, top = static_cast<int>(oy) + truth.band;
  const int right = static_cast<int>(ox + 24 * s) - truth.band, bottom = static_cast<int>(oy + 16 * s) - truth.band;
  std::uint8_t* data = picture.Data();
  for (int y = std::max(top, 0); y < std::min(bottom, picture.m_iHeight); ++y)
    for (int x = std::max(left, 0); x < std::min(right, picture.m_iWidth); ++x) {
      const int column = static_cast<int>((x - ox) / s), row = static_cast<int>((y - oy) / s);
      if ((column == 0 || column == 23) && (row == 0 || row == 13)) continue;
      std::uint8_t* p = data + (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.m_iWidth) + x) * 3;
      if (p[0] == layout.paper && p[1] == layout.paper && p[2] == layout.paper) p[0] = p[1] = p[2] = kTargetGround;
    }
}

// The colours printed: undistorted, the distortion is the cameras'.
IT8TargetLayout PrintedColours() {
  constexpr double kUnit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return IT8InGamutLayout(kUnit);
}

// The family's colour window (its upper-left corner, inches); false for a sheet layout
// without an IT8 patch.
bool ColourWindow(int family, double& left, double& top) {
  SheetSetup layout;
  if (!layout.SelectFamily(family) || !layout.m_IT8.m_bValid) return false;
  left = layout.m_IT8.m_dX;
  top = layout.m_IT8.m_dY;
  return true;
}

// A scanner's optics spread each point over its neighbours: every edge of the drawing
// becomes a ramp a few pixels wide (a 3 x 3 box), so the frame search's edge walks meet a
// gradient beside the frame rather than paper whose noise decides which row they end on.
void Soften(CPicture& picture) {
  const int w = picture.m_iWidth, h = picture.m_iHeight;
  if (w < 3 || h < 3) return;
  std::uint8_t* data = picture.Data();
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  // Across, into sums of three; then down, each a sum of nine.
  std::vector<std::uint16_t> across(row * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < across.size(); ++i) {
    const std::size_t x = i % row / 3;
    const bool edge = x == 0 || x + 1 == static_cast<std::size_t>(w);
    across[i] = static_cast<std::uint16_t>(edge ? 3 * data[i] : data[i - 3] + data[i] + data[i + 3]);
  }
  for (std::size_t i = row; i + row < across.size(); ++i)
    data[i] = static_cast<std::uint8_t>((across[i - row] + across[i] + across[i + row] + 4) / 9);
}

}  // namespace

ModelColourTarget::ModelColourTarget(double windowLeft, double windowTop, int paper, int black) {
  IT8TargetLayout layout = PrintedColours();
  layout.dpi = kTargetDpi;
  layout.paper = paper;
  layout.black = black;
  m_left = windowLeft + kPageInWindowX;
  m_top = windowTop + kPageInWindowY;
  CPicture picture;
  IT8TargetTruth truth;
  if (!RenderIT8Target(layout, picture, &truth)) return;
  PrintGround(layout, truth, picture);
  Soften(picture);
  m_dpi = kTargetDpi;
  m_width = picture.m_iWidth;
  m_height = picture.m_iHeight;
  m_rgb.assign(picture.Data(), picture.Data() + static_cast<std::size_t>(m_width) * m_height * 3);
  // The gray scale's first row (the target draws it twice, rows 14 and 15).
  m_pitch = truth.pitch;
  for (int column = 0; column < 24; ++column)
    m_gray.push_back({m_left + truth.centreX[14][column] / m_dpi, m_top + truth.centreY[14][column] / m_dpi});
}

std::shared_ptr<const ModelColourTarget> ModelColourTarget::For(int family, int paper, int black) {
  static std::mutex lock;
  static std::map<std::array<int, 3>, std::shared_ptr<const ModelColourTarget>> targets;
  std::lock_guard<std::mutex> hold(lock);
  const std::array<int, 3> key{family, paper, black};
  const auto it = targets.find(key);
  if (it != targets.end()) return it->second;
  double left = 0.0, top = 0.0;
  std::shared_ptr<const ModelColourTarget> target;
  if (ColourWindow(family, left, top)) target = std::make_shared<const ModelColourTarget>(left, top, paper, black);
  targets[key] = target;
  return target;
}

// Appended piece by piece: g++ 12's release build warns falsely (-Wrestrict) about the
// copy that "R" + std::string makes to put the number behind the letter.
std::string ModelIT8Name(int family) {
  std::string name = "R";
  name += std::to_string(family);
  name += "SHEET.it8";
  return name;
}

bool ModelHasColourTarget(int family) {
  double left = 0.0, top = 0.0;
  return ColourWindow(family, left, top);
}

std::string WriteModelIT8Reference(int family, const std::string& folder) {
  if (!ModelHasColourTarget(family) || folder.empty()) return "";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::string path = folder + ModelIT8Name(family);
  const std::string text = IT8ReferenceText(PrintedColours());
  CWholeFile file;
  if (!file.Create(path) || std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size() ||
      !file.Commit(false))
    return "";
  return path;
}

std::string ModelIT8ReferencePath(int family) { return PortGetProgramPath() + "IT8/" + ModelIT8Name(family); }

}  // namespace qx::testing
