/*
 * Turns the four corners of the black frame into measured patch colours. The corners first give a
 * provisional patch pitch, enough to tell whether the sheet lies upside down; the fiducial marks
 * then give the final pitch, from which the patch rectangles and their averages follow. The pitch
 * lives in four shared step fields that both stages write, so the order matters: copy the picture,
 * set the corners, settle the direction, find the fiducials, then measure. A separate function at
 * the end gives the scan window for a scanner width.
 */
#include "calibration/colour/find_it8.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "calibration/toolkit/calibration_log.h"

namespace {

// The fiducial marks are found within 6.5 mm squares: the millimetres as a share of an inch.
constexpr double kFiducialInch = 6.5 / 25.4;

}  // namespace

CFindIT8::~CFindIT8() { delete m_pOwnedPic; }

void CFindIT8::CopyPicture() {
  // The new picture exists before the old one is deleted, so a throwing allocation leaves both
  // pointers valid. Without a scanned picture the working copy is a default CPicture, not null.
  auto* copy = new CPicture;
  delete m_pOwnedPic;
  m_pOwnedPic = copy;
  m_ptrPic = copy;
  if (m_ptrPic_Raw != nullptr) copy->MakeCopy(*m_ptrPic_Raw);
}

int CFindIT8::Intensity(int x, int y, int w, int h) const {
  if (m_ptrPic == nullptr) return 255;
  // -1 (outside the picture) is read through its low byte, as white.
  return m_ptrPic->GetIntensityAt(x, y, w, h) & 0xFF;
}

// Compares two small areas that mirror each other just inside the upper corners. With a pitch of
// 60 pixels and a straight frame, one covers 20 to 39 pixels right of corner 0 and the other
// starts 40 pixels left of corner 3. The sheet counts as upside down when the right area is more
// than 100 levels lighter.
void CFindIT8::FindIT8_SheetDirection() {
  if (m_ptrPic == nullptr) return;
  IT8Point* p = m_ptBlackCorners;
  m_dColumnStepX = (p[3].x - p[0].x) / 24.0;
  m_dColumnStepY = (p[3].y - p[0].y) / 24.0;
  m_dRowStepX = (p[1].x - p[0].x) / 16.0;
  m_dRowStepY = (p[1].y - p[0].y) / 16.0;
  const int ox = static_cast<int>((m_dColumnStepX + m_dRowStepX) / 3);
  const int oy = static_cast<int>((m_dColumnStepY + m_dRowStepY) / 3);
  const int a = Intensity(p[0].x + ox, p[0].y + oy, ox, oy);
  const int b = Intensity(p[3].x - static_cast<int>(2 * (m_dColumnStepX + m_dRowStepX) / 3), p[3].y + oy, ox, oy);
  if (b - a <= 100) {
    m_bUpsideDown = false;
    return;
  }
  m_bUpsideDown = true;
  m_ptrPic->RotatePicture(0);
  TheLog().WriteLine(0, eNoTimeStamp, "Upside down");
  const int w = m_ptrPic->m_iWidth - 1;
  const int h = m_ptrPic->m_iHeight - 1;
  // A half turn sends (x, y) to (w - x, h - y) and swaps opposite corners: in a picture 1000 wide,
  // x = 900 becomes 99. The copy is needed because p is overwritten corner by corner. The steps
  // stay as they are, since FindFiducialCorners replaces them before they are next read.
  const IT8Point old[4] = {p[0], p[1], p[2], p[3]};
  p[0] = {w - old[2].x, h - old[2].y};
  p[1] = {w - old[3].x, h - old[3].y};
  p[2] = {w - old[0].x, h - old[0].y};
  p[3] = {w - old[1].x, h - old[1].y};
}

// The last qualifying pixel of a diagonal sweep is the one with the best (key, tie)
// pair, so the square is read once in any order, clipped to the picture: a pixel
// outside it is never light.
template <typename Key, typename Better>
bool CFindIT8::SeekLight(int& x, int& y, int left, int top, int size, int threshold, Key key, Better better) {
  // The callers' start position has already gone by value into left and top, so clearing x and y
  // loses nothing. They stay at (-1, -1) when no pixel exceeds the threshold; the return value is
  // true even then.
  x = y = -1;
  if (size < 1 || m_ptrPic == nullptr) return true;
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{left} + size - 1, m_ptrPic->m_iWidth - 1);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{top} + size - 1, m_ptrPic->m_iHeight - 1);
  bool found = false;
  std::pair<std::int64_t, std::int64_t> best{};
  for (std::int64_t py = y0; py <= y1; ++py)
    for (std::int64_t px = x0; px <= x1; ++px) {
      const int value = m_ptrPic->GetIntensityAt(static_cast<int>(px), static_cast<int>(py), 1, 1);
      if (value < 0 || value <= threshold) continue;
      const auto k = key(px, py);
      if (!found || better(k, best)) {
        found = true;
        best = k;
        x = static_cast<int>(px);
        y = static_cast<int>(py);
      }
    }
  return true;
}

namespace {
using KeyPair = std::pair<std::int64_t, std::int64_t>;
bool Larger(const KeyPair& a, const KeyPair& b) { return a > b; }
}  // namespace

bool CFindIT8::SeekLight_UpLeft_to_LowRight(int& x, int& y, int size, int threshold) {
  // Largest x + y, ties: smallest x.
  return SeekLight(x, y, x, y, size, threshold, [](std::int64_t px, std::int64_t py) { return KeyPair{px + py, -px}; },
                   Larger);
}

// On entry (x, y) is the lower right pixel of the square: x = 100 with size 38 reads columns 63 to
// 100.
bool CFindIT8::SeekLight_LowRight_to_UpLeft(int& x, int& y, int size, int threshold) {
  // Smallest x + y, ties: smallest x.
  return SeekLight(x, y, x - size + 1, y - size + 1, size, threshold,
                   [](std::int64_t px, std::int64_t py) { return KeyPair{-(px + py), -px}; }, Larger);
}

bool CFindIT8::SeekLight_LowLeft_to_UpRight(int& x, int& y, int size, int threshold) {
  // Largest x - y, ties: largest x.
  return SeekLight(x, y, x, y - size + 1, size, threshold,
                   [](std::int64_t px, std::int64_t py) { return KeyPair{px - py, px}; }, Larger);
}

bool CFindIT8::SeekLight_UpRight_to_LowLeft(int& x, int& y, int size, int threshold) {
  // Largest y - x, ties: largest x.
  return SeekLight(x, y, x - size + 1, y, size, threshold,
                   [](std::int64_t px, std::int64_t py) { return KeyPair{py - px, px}; }, Larger);
}

bool CFindIT8::FindFiducialCorners() {
  if (m_ptrPic == nullptr) return true;
  // At 300 dpi s is 76, so the searched square is 38 wide, the probe strip is 9 high and the inset
  // q is 19.
  const std::int64_t s64 = static_cast<std::int64_t>(m_ptrPic->m_iResolution * kFiducialInch);
  // Past any picture's size the squares only reach further outside it; the bound keeps
  // the probe positions (up to 9 s / 4 from a corner) inside the int range.
  const int s = static_cast<int>(std::clamp<std::int64_t>(s64, -(1 << 20), 1 << 20));
  const int n = s / 2;
  const int h = std::max(s / 8, 1);
  const int q = s / 4;
  const IT8Point* p = m_ptBlackCorners;
  struct Probe {
    int index;
    IT8Point probe;
    IT8Point start;
    bool (CFindIT8::*search)(int&, int&, int, int);
    const char* message;
  };
  // The probe is the upper left of the strip that sets the threshold, the start is the corner of
  // the square its sweep is named after. The sweeps keep the light pixel furthest towards the
  // middle of the target: largest x + y at corner 0, smallest at corner 2.
  const Probe probes[4] = {
      {0, {p[0].x + q, p[0].y + q}, {p[0].x + q, p[0].y + q}, &CFindIT8::SeekLight_UpLeft_to_LowRight,
       "Found FiducialCorners 0 %d %d"},
      {3, {p[3].x - 3 * s / 4, p[3].y + q}, {p[3].x - q, p[3].y + q}, &CFindIT8::SeekLight_UpRight_to_LowLeft,
       "Found FiducialCorners 3 %d %d"},
      {1, {p[1].x + q, p[1].y - 9 * s / 4}, {p[1].x + q, p[1].y - 9 * s / 4}, &CFindIT8::SeekLight_LowLeft_to_UpRight,
       "Found FiducialCorners 1 %d %d"},
      {2, {p[2].x - 3 * s / 4, p[2].y - 9 * s / 4}, {p[2].x - q, p[2].y - 9 * s / 4},
       &CFindIT8::SeekLight_LowRight_to_UpLeft, "Found FiducialCorners 2 %d %d"},
  };
  for (const Probe& probe : probes) {
    // The lightest point paints the strip it reads; clipped to the picture it finds the same.
    const int left = std::max(probe.probe.x, 0);
    const int top = std::max(probe.probe.y, 0);
    const int right = std::min<std::int64_t>(std::int64_t{probe.probe.x} + n, m_ptrPic->m_iWidth);
    const int bottom = std::min<std::int64_t>(std::int64_t{probe.probe.y} + h, m_ptrPic->m_iHeight);
    int lx = left, ly = top;
    const int light = m_ptrPic->GetLightestPoint(lx, ly, right - left, bottom - top);
    // The threshold follows the local brightness: a lightest value of 200 asks for pixels above
    // 160.
    const int threshold = (8 * light) / 10;
    int x = probe.start.x, y = probe.start.y;
    (this->*probe.search)(x, y, n, threshold);
    m_ptFiducialCorners[probe.index] = {x, y};
    TheLog().WriteLineFormat(0, probe.message, x, y);
    MarkFiducialCorner(x, y);
  }
  ValidateFiducialCornerPoints();
  MarkPatchGrid();
  return true;
}

void CFindIT8::MarkPatchGrid() {
  for (int column = 1; column <= 22; ++column)
    for (int row = 1; row <= 15; ++row) {
      if (row == 13) continue;
      CRect rect;
      if (Convert_IT8_To_Pixels(column, row, rect)) SetPixels(rect, 255, 0, 0);
    }
}

// Marks 0 and 3 lie 23 column steps apart, marks 0 and 1 lie 13 row steps apart: x values of 100
// and 1480 give a step of 60. This must run before patch positions are computed, as it replaces
// the provisional steps. Mark 2 takes no part.
bool CFindIT8::ValidateFiducialCornerPoints() {
  const IT8Point* f = m_ptFiducialCorners;
  m_dColumnStepX = (f[3].x - f[0].x) / 23.0;
  m_dColumnStepY = (f[3].y - f[0].y) / 23.0;
  m_dRowStepX = (f[1].x - f[0].x) / 13.0;
  m_dRowStepY = (f[1].y - f[0].y) / 13.0;
  return true;
}

namespace {
// Truncation toward zero of a value that may lie far outside the int range.
int ToInt(double value) {
  // The negated comparison also catches NaN, which becomes INT32_MIN; casting NaN or an
  // out-of-range double to int would be undefined.
  if (!(value > INT32_MIN)) return INT32_MIN;
  if (!(value < INT32_MAX)) return INT32_MAX;
  return static_cast<int>(value);
}
}  // namespace

bool CFindIT8::Convert_IT8_To_Pixels(int column, int row, CRect& rect) const {
  rect = {-1, -1, -1, -1};
  if (column < 0 || row < 0 || column > 24 || row > 15) return false;
  // The rectangle spans one pitch around the patch centre. With mark 0 at x = 100, a column step
  // of 60 and no skew, column 1 runs from 130 to 190. Row steps enter x and column steps enter y
  // so that a tilted sheet is followed.
  const double c = column - 1, r = row - 1;
  const double x = m_ptFiducialCorners[0].x + c * m_dColumnStepX + r * m_dRowStepX + 0.5 * m_dColumnStepX +
                   0.5 * m_dRowStepX;
  const double y = m_ptFiducialCorners[0].y + c * m_dColumnStepY + r * m_dRowStepY + 0.5 * m_dColumnStepY +
                   0.5 * m_dRowStepY;
  rect.left = ToInt(x);
  rect.top = ToInt(y);
  rect.right = ToInt(x + m_dColumnStepX + m_dRowStepX);
  rect.bottom = ToInt(y + m_dColumnStepY + m_dRowStepY);
  return true;
}

bool CFindIT8::Get_IT8_RGB() {
  // About half the pitch is averaged, away from the patch borders: a step of 60 gives hw = 15, so
  // a centre at 160 reads 145 to 175.
  const int hw = ToInt((m_dColumnStepX + m_dRowStepX) * 0.25);
  const int hh = ToInt((m_dColumnStepY + m_dRowStepY) * 0.25);
  for (auto& row : m_dRGB)
    for (auto& patch : row) patch[0] = patch[1] = patch[2] = 0.0;
  for (auto& row : m_ptPatchCenter)
    for (auto& centre : row) centre = {};
  // A failed patch clears this flag but does not stop the loops, so the remaining patches are
  // still measured and marked.
  bool all = m_ptrPic != nullptr;
  auto measure = [&](int column, int row) {
    CRect rect;
    Convert_IT8_To_Pixels(column, row, rect);
    const int cx = static_cast<int>((std::int64_t{rect.left} + rect.right) / 2);
    const int cy = static_cast<int>((std::int64_t{rect.top} + rect.bottom) / 2);
    m_ptPatchCenter[row][column] = {cx, cy};
    const CRect area{ToInt(static_cast<double>(cx) - hw), ToInt(static_cast<double>(cy) - hh), ToInt(static_cast<double>(cx) + hw), ToInt(static_cast<double>(cy) + hh)};
    double* rgb = m_dRGB[row][column];
    bool ok = false;
    if (m_ptrPic != nullptr)
      ok = m_bIgnorePossibleDust
               ? m_ptrPic->GetAreaAverageIgnorePossibleDust(area.top, area.left, area.right, area.bottom, rgb[0],
                                                            rgb[1], rgb[2], 10)
               : m_ptrPic->GetAreaAverage(area.top, area.left, area.right, area.bottom, rgb[0], rgb[1], rgb[2]);
    // An empty area (steps of zero or less) has no mean either.
    if (!ok || area.left > area.right || area.top > area.bottom) all = false;
    SetPixels(area, 0, 255, 0);
  };
  for (int column = 1; column <= 22; ++column)
    for (int row = 1; row <= 12; ++row) measure(column, row);
  for (int column = 0; column <= 23; ++column) {
    measure(column, 14);
    measure(column, 15);
  }
  return all;
}

void CFindIT8::SetPixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  // std::clamp needs an upper bound not below the lower one, so an empty picture must be turned
  // away first. Marks beyond the edge then land on border pixels.
  if (m_ptrPic_Raw == nullptr || m_ptrPic_Raw->m_iWidth < 1 || m_ptrPic_Raw->m_iHeight < 1) return;
  x = std::clamp(x, 0, m_ptrPic_Raw->m_iWidth - 1);
  y = std::clamp(y, 0, m_ptrPic_Raw->m_iHeight - 1);
  m_ptrPic_Raw->SetPixel(x, y, red, green, blue);
}

void CFindIT8::SetPixels(const CRect& rect, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  SetPixel(rect.left, rect.top, red, green, blue);
  SetPixel(rect.right, rect.top, red, green, blue);
  SetPixel(rect.left, rect.bottom, red, green, blue);
  SetPixel(rect.right, rect.bottom, red, green, blue);
}

void CFindIT8::MarkFiducialCorner(int x, int y) {
  SetPixel(x - 1, y, 255, 0, 255);
  SetPixel(x + 1, y, 255, 0, 255);
  SetPixel(x, y - 1, 255, 0, 255);
  SetPixel(x, y + 1, 255, 0, 255);
}

// The 8 x 7 inch window starts 1 inch down except for width 18, which overrides y. Widths not
// listed get the default x.
bool GetIT8Position(int scanWidthInch, double& x, double& y, double& width, double& height) {
  width = 8.0;
  height = 7.0;
  y = 1.0;
  switch (scanWidthInch) {
    case 18:
      x = 0.1;
      y = 0.3;
      break;
    case 24: x = 0.1; break;
    case 25:
    case 50: x = 2.1; break;
    case 36: x = 0.67; break;
    case 40: x = 2.67; break;
    case 44: x = 0.33; break;
    case 54: x = 4.1; break;
    default: x = 3.33; break;
  }
  return true;
}
