// The search for the black frame around the IT8 target and the recognition sequence.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calibration/colour/find_it8.h"
#include "calibration/toolkit/calibration_log.h"

namespace {

enum class Walk { Up, Down, Left, Right };

const char* WalkMessage(Walk walk) {
  switch (walk) {
    case Walk::Up: return "FindBlackCornerPoints::m_ptrPic_Raw->LineSeek_FindDarkUp";
    case Walk::Down: return "FindBlackCornerPoints::m_ptrPic_Raw->LineSeek_FindDarkDown";
    case Walk::Left: return "FindBlackCornerPoints::m_ptrPic_Raw->LineSeek_FindDarkLeft";
    case Walk::Right: return "FindBlackCornerPoints::m_ptrPic_Raw->LineSeek_FindDarkRight";
  }
  return "";
}

// One edge walk on the working picture; a failure is logged unless the walk is ignored.
bool Seek(CPicture& picture, Walk walk, IT8Point& p, std::uint8_t& gray, bool logFailure = true) {
  // On success p is the end of the walk, so callers chain walks by passing the same point on.
  bool ok = false;
  switch (walk) {
    case Walk::Up: ok = picture.LineSeek_FindDarkUp(p.x, p.y, gray); break;
    case Walk::Down: ok = picture.LineSeek_FindDarkDown(p.x, p.y, gray); break;
    case Walk::Left: ok = picture.LineSeek_FindDarkLeft(p.x, p.y, gray); break;
    case Walk::Right: ok = picture.LineSeek_FindDarkRight(p.x, p.y, gray); break;
  }
  if (!ok && logFailure) TheLog().WriteLine(0, eNoTimeStamp, WalkMessage(walk));
  return ok;
}

bool Unset(const IT8Point& p) { return p.x == -1 && p.y == -1; }

}  // namespace

// The second search makes its own fresh copy but keeps corners 0 and 1 as the first left them, so
// the two must run in this order on the same object.
bool CFindIT8::DoRecognize() {
  CopyPicture();
  if (FindBlackCornerPoints()) return true;
  return FindBlackCornerPoints_LeftRight();
}

int CFindIT8::BorderLimit() const {
  // The top right corner of the scan is taken as paper white.
  const int width = m_ptrPic != nullptr ? m_ptrPic->m_iWidth : 0;
  // A paper value of 240 gives a limit of 160. Without a picture the reading is 255 and the limit
  // 170.
  return (2 * Intensity(width - 51, 0, 50, 50)) / 3;
}

// Shared end of both searches. The corners are checked first because the direction test derives
// its steps from them, and the direction must be settled before the fiducials are sought, since it
// may turn the picture and renumber the corners.
bool CFindIT8::CommonEnd() {
  if (!ValidateBlackCornerPoints()) {
    TheLog().WriteLine(0, eNoTimeStamp, "Black corners not found");
    return false;
  }
  FindIT8_SheetDirection();
  if (!FindFiducialCorners()) {
    TheLog().WriteLine(0, eNoTimeStamp, "Fiducial corners not found");
    return false;
  }
  return Get_IT8_RGB();
}

// Goes right along the middle row until it meets the left side of the frame, then follows the
// frame clockwise from corner 0 to 3, 2 and 1. A side that is too short leaves its corner unset,
// and the corners are then tried the other way round, from 0 to 1, 2 and 3. A walk that fails
// outright, unless its result is ignored, ends the search.
bool CFindIT8::FindBlackCornerPoints() {
  TheLog().WriteLine(0, eNoTimeStamp, "FindBlackCornerPoints");
  if (m_ptrPic == nullptr) return false;
  CPicture& picture = *m_ptrPic;
  const int width = picture.m_iWidth;
  const int height = picture.m_iHeight;
  const std::int64_t r = picture.m_iResolution;
  int y = height / 2;
  std::uint8_t gray = 0;
  const int limit = BorderLimit();
  TheLog().WriteLineFormat(0, "iGrayBorderLimit = %d", limit);

  // The brightest pixel of the first inch of the row; a pixel outside the picture reads
  // as white, so an inch wider than the picture ends on its first outside pixel when
  // nothing inside is fully white.
  int x = 0;
  if (r >= 1) {
    // Starting at the brightest pixel lets the frame be met as a change from light to dark. The
    // strict comparison keeps the leftmost of equal pixels.
    int brightest = -1;
    const std::int64_t inside = std::min<std::int64_t>(r, std::max(width, 0));
    for (int i = 0; i < inside; ++i) {
      const int value = Intensity(i, y, 1, 1);
      if (value > brightest) {
        brightest = value;
        x = i;
      }
    }
    if (r > inside && brightest < 255) x = static_cast<int>(inside);
  }
  TheLog().WriteLineFormat(0, "Found new x init = %d", x);

  for (;;) {
    if (x >= width - 14 || y >= height - 14) return false;
    const int intensity = Intensity(x, y, 1, 20);
    // gray is 0 until a threshold has been set, and no intensity is below 0, so the loop cannot
    // break before this block has run. The second area, 10 pixels right and down, must be dark
    // too, which passes over specks and thin lines.
    if (gray == 0 && intensity < limit && Intensity(x + 10, y + 10, 8, 8) < limit) {
      TheLog().WriteLineFormat(0, "Find Black Border: iGray = %d ( OLD function )", Intensity(x + 10, y + 10, 8, 8) / 2);
      // Below 19 dpi no column would be left to sample: 15 * 18 / 25 is 10, and the sampling
      // starts at x + 10. At 300 dpi it covers x + 10 to x + 179.
      if (15 * r < 275) {
        gray = 127;
      } else {
        const std::int64_t end = x + (15 * r) / 25;
        int lowest = 255, highest = 0;
        std::int64_t x2 = x + 10;
        // Columns past the right edge all read white: one of them stands for the rest.
        for (; x2 < end && x2 < width; ++x2) {
          const int value = Intensity(static_cast<int>(x2), y + 10, 1, 20);
          lowest = std::min(lowest, value);
          highest = std::max(highest, value);
        }
        if (x2 < end || x + 10 >= end) {
          const int value = Intensity(static_cast<int>(std::min<std::int64_t>(x2, INT32_MAX)), y + 10, 1, 20);
          lowest = std::min(lowest, value);
          highest = std::max(highest, value);
        }
        // Midway between the extremes: 30 and 220 give 125.
        gray = static_cast<std::uint8_t>((lowest + highest) / 2);
      }
      TheLog().WriteLineFormat(0, "Find Black Border: iGray = %d", gray);
    }
    if (intensity < gray) break;
    // Yellow marks the pixels passed before the threshold was set, red those after it. They go
    // into the scanned picture, so the readings from the working copy are not disturbed.
    SetPixel(x, y, 255, gray == 0 ? 255 : 0, 0);
    ++x;
  }

  IT8Point* c = m_ptBlackCorners;
  // Here -1 stands for not found. The steps below test x > 0 and x < 0, so a corner in column 0 is
  // neither used as a start nor searched again, and the final test rejects it.
  for (int i = 0; i < 4; ++i) c[i] = {-1, -1};
  IT8Point p{x, y};
  if (!Seek(picture, Walk::Up, p, gray) || !Seek(picture, Walk::Left, p, gray)) return false;
  c[0] = p;
  TheLog().WriteLineFormat(0, "Found LeftUp %d %d", p.x, p.y);

  if (c[0].x > 0) {
    p = {c[0].x + 5, c[0].y + 5};
    Seek(picture, Walk::Up, p, gray, false);
    if (!Seek(picture, Walk::Right, p, gray) || !Seek(picture, Walk::Up, p, gray)) return false;
    // At 300 dpi the side must be 1500 pixels long. A shorter one is logged and leaves corner 3 at
    // -1, which the step from corner 2 further down may still fill.
    if (p.x - std::int64_t{c[0].x} < 5 * r) {
      TheLog().WriteLineFormat(0, "Right Up under 5.0 inch limit %d %d", p.x, p.y);
    } else {
      c[3] = p;
      TheLog().WriteLineFormat(0, "Found RightUp %d %d", p.x, p.y);
    }
  }
  if (c[3].x > 0) {
    p = c[3];
    Seek(picture, Walk::Right, p, gray, false);
    if (!Seek(picture, Walk::Down, p, gray) || !Seek(picture, Walk::Right, p, gray)) return false;
    if (p.y - c[3].y < 3.8 * r) {
      TheLog().WriteLineFormat(0, "Right Down under 3.8 inch limit %d %d", p.x, p.y);
    } else {
      c[2] = p;
      TheLog().WriteLineFormat(0, "Found RightDown %d %d", p.x, p.y);
    }
  }
  if (c[2].x > 0) {
    p = c[2];
    Seek(picture, Walk::Down, p, gray, false);
    if (!Seek(picture, Walk::Left, p, gray) || !Seek(picture, Walk::Down, p, gray)) return false;
    // The walk along the bottom edge ends at its lower-left end: taken as corner 1 when
    // it lies as far from corner 2 as the frame is wide.
    if (c[2].x - std::int64_t{p.x} >= 5 * r) {
      c[1] = p;
      TheLog().WriteLineFormat(0, "Found LeftDown %d %d", p.x, p.y);
    }
  }
  // The other way round, for when the clockwise chain did not reach corner 1. If the left side
  // comes out too short as well, corner 1 can still be computed from the other three.
  if (c[1].x < 0 && c[0].x > 0) {
    p = c[0];
    Seek(picture, Walk::Left, p, gray, false);
    if (!Seek(picture, Walk::Down, p, gray) || !Seek(picture, Walk::Left, p, gray)) return false;
    if (p.y - c[0].y >= 3.8 * r) {
      c[1] = p;
      TheLog().WriteLineFormat(0, "Found LeftDown %d %d", p.x, p.y);
    } else {
      TheLog().WriteLineFormat(0, "Left Down under 3.8 inch limit %d %d", p.x, p.y);
      ApproximateLeftDown();
    }
  }
  if (c[2].x < 0 && c[1].x > 0) {
    p = c[1];
    Seek(picture, Walk::Down, p, gray, false);
    if (!Seek(picture, Walk::Right, p, gray) || !Seek(picture, Walk::Down, p, gray)) return false;
    if (p.x - std::int64_t{c[1].x} < 5 * r) {
      TheLog().WriteLineFormat(0, "Left Down under 5.0 inch limit %d %d", p.x, p.y);
      TheLog().WriteLineFormat(
          0, "x - m_ptBlackCorners[1].x = %d\nx = %d\nm_ptBlackCorners[1].x = %d\nm_ptrPic_Raw->m_iResolution*5 = %d",
          p.x - c[1].x, p.x, c[1].x, static_cast<int>(5 * r));
    } else {
      c[2] = p;
      TheLog().WriteLineFormat(0, "Found RightDown %d %d", p.x, p.y);
    }
  }
  if (c[3].x < 0 && c[2].x > 0) {
    p = c[2];
    Seek(picture, Walk::Left, p, gray, false);
    if (!Seek(picture, Walk::Up, p, gray) || !Seek(picture, Walk::Right, p, gray)) return false;
    if (c[2].y - p.y >= 3.8 * r) {
      c[3] = p;
      TheLog().WriteLineFormat(0, "Found UpRight %d %d", p.x, p.y);
    } else {
      TheLog().WriteLineFormat(0, "Right Up under 3.8 inch limit %d %d", p.x, p.y);
    }
  }

  bool all = true;
  for (int i = 0; i < 4; ++i) {
    if (c[i].x > 0 && c[i].y > 0)
      SetPixel(c[i].x, c[i].y, 255, 0, 0);
    else
      all = false;
  }
  if (!all) return false;
  return CommonEnd();
}

void CFindIT8::ApproximateLeftDown() {
  const IT8Point* c = m_ptBlackCorners;
  const double r = m_ptrPic != nullptr ? m_ptrPic->m_iResolution : 0;
  double h = 0;
  IT8Point q{};
  if (c[3].x > 0 && c[3].y > 0 && c[2].x > 0 && c[2].y > 0) {
    // Completes the parallelogram: corners 0 (100, 100), 3 (2100, 110) and 2 (2090, 1310) give
    // (90, 1300).
    q = {c[0].x + c[2].x - c[3].x, c[0].y + c[2].y - c[3].y};
    h = c[2].y - c[3].y;
  }
  // A missing corner 2 or 3 leaves h at 0, which ends here just as a right side of 3.8 inches or
  // less does.
  if (h <= 3.8 * r) return;
  const double ax = c[3].x - c[0].x, ay = c[3].y - c[0].y;
  const double bx = c[3].x - c[2].x, by = c[3].y - c[2].y;
  const double la = std::sqrt(ax * ax + ay * ay), lb = std::sqrt(bx * bx + by * by);
  const double ux = ax / la, uy = ay / la, vx = bx / lb, vy = by / lb;
  // The scalar product of the unit vectors along the top and right sides is the cosine of the
  // angle at corner 3, 0 for a right angle. The corners (100, 100), (2100, 110) and (2090, 1310)
  // give about 0.003, which passes.
  const double d = ux * vx + uy * vy;
  constexpr double kLimit = 0.03125;
  TheLog().WriteLineFormat(0, "Approximation Left Down  dP0P3_X %6.2f dP2P3_X %6.2f dP0P3_Y %6.2f dP2P3_Y %6.2f", ux, vx,
                           uy, vy);
  TheLog().WriteLineFormat(0, "Approximation Left Down  dPrikProdukt %6.2f dLimit %6.2f", d, kLimit);
  if (d < kLimit) {
    m_ptBlackCorners[1] = q;
    TheLog().WriteLineFormat(0, "Found LeftDown %d %d Approximation from points 0,3,2", q.x, q.y);
  } else {
    TheLog().WriteLine(0, eNoTimeStamp, "Approximation Failed");
  }
}

// Looks for the right side of the frame instead, going left along the middle row, then seeks
// corners 3 and 2 from one point on that side. It needs a new copy because the first search may
// have turned the old one. Corners 0 and 1 are taken over as they stand, and an unset corner is
// sought from its horizontal neighbour.
bool CFindIT8::FindBlackCornerPoints_LeftRight() {
  CopyPicture();
  TheLog().WriteLine(0, eNoTimeStamp, "FindBlackCornerPoints_LeftRight-----------------------");
  CPicture& picture = *m_ptrPic;
  const int width = picture.m_iWidth;
  const int height = picture.m_iHeight;
  const std::int64_t r = picture.m_iResolution;
  const int limit = BorderLimit();
  TheLog().WriteLineFormat(0, "iGrayBorderLimit = %d", limit);
  IT8Point* c = m_ptBlackCorners;
  c[2] = c[3] = {-1, -1};

  const int y = height / 2;
  std::uint8_t gray = 0;
  // With corner 0 at x = 100 and 300 dpi the search starts at 2500, or at 2390 in a picture 2400
  // wide.
  std::int64_t start = std::min<std::int64_t>(c[0].x + 8 * r, std::int64_t{width} - 10);
  if (start <= 9) return false;
  int x = static_cast<int>(start);
  for (;;) {
    if (y >= height - 14) return false;
    const int intensity = Intensity(x, y, 1, 1);
    if (gray == 0 && intensity < limit && Intensity(x - 18, y + 10, 8, 8) < limit) {
      TheLog().WriteLineFormat(0, "Find Black Border: iGray = %d ( OLD function )", Intensity(x - 18, y + 10, 8, 8) / 2);
      const std::int64_t m = (15 * r) / 25;
      if (m <= 10) {
        gray = 192;
      } else {
        int lowest = 255, highest = 0;
        std::int64_t x2 = x - 10;
        for (; x2 > x - m && x2 >= 0; --x2) {
          const int value = Intensity(static_cast<int>(x2), y + 10, 1, 20);
          lowest = std::min(lowest, value);
          highest = std::max(highest, value);
        }
        // Columns left of the picture all read white: one of them stands for the rest.
        if (x2 > x - m) {
          lowest = std::min(lowest, 255);
          highest = 255;
        }
        // A quarter of the way up, not halfway: 30 and 220 give 77, so the edge pixel must be
        // darker than in the left-edge search, where they give 125.
        gray = static_cast<std::uint8_t>(lowest + (highest - lowest) / 4);
      }
      TheLog().WriteLineFormat(0, "Find Black Border: iGray = %d", gray);
    }
    if (intensity < gray) break;
    SetPixel(x, y, 255, gray == 0 ? 255 : 0, 0);
    --x;
    if (x <= 9) return false;
  }
  // The paper just right of the frame sets the walks' threshold.
  gray = static_cast<std::uint8_t>((7 * Intensity(x + 10, y, 8, 8)) / 10);
  const IT8Point s{x, y};

  IT8Point p = s;
  // A failed walk here leaves the corner unset for the recovery table below instead of ending the
  // search.
  if (Seek(picture, Walk::Up, p, gray) && Seek(picture, Walk::Right, p, gray)) {
    c[3] = p;
    TheLog().WriteLineFormat(0, "Found RightUp %d %d", p.x, p.y);
  }
  p = s;
  if (Seek(picture, Walk::Down, p, gray) && Seek(picture, Walk::Right, p, gray)) {
    c[2] = p;
    TheLog().WriteLineFormat(0, "Found RightDown %d %d", p.x, p.y);
  }

  struct Recovery {
    int corner;
    const char* message;
    int from;
    int dx, dy;
    Walk first, second;
    const char* found;
  };
  // The offsets move the start 2 pixels diagonally into the frame: right and down from corner 0,
  // left and up from corner 2. The horizontal walk comes first, and the vertical one then settles
  // the corner.
  static constexpr Recovery kRecoveries[4] = {
      {3, "Find 3 from 0", 0, 2, 2, Walk::Right, Walk::Up, "Found RightUp %d %d"},
      {2, "Find 2 from 1", 1, 2, -2, Walk::Right, Walk::Down, "Found RightDown %d %d"},
      {0, "Find 0 from 3", 3, -2, 2, Walk::Left, Walk::Up, "Found LeftUp %d %d"},
      {1, "Find 1 from 2", 2, -2, -2, Walk::Left, Walk::Down, "Found LeftDown %d %d"},
  };
  for (const Recovery& recovery : kRecoveries) {
    if (!Unset(c[recovery.corner])) continue;
    TheLog().WriteLine(0, eNoTimeStamp, recovery.message);
    p = {c[recovery.from].x + recovery.dx, c[recovery.from].y + recovery.dy};
    if (Seek(picture, recovery.first, p, gray)) {
      if (Seek(picture, recovery.second, p, gray)) {
        c[recovery.corner] = p;
        TheLog().WriteLineFormat(0, recovery.found, p.x, p.y);
      }
    } else {
      Seek(picture, recovery.second, p, gray, false);
    }
  }

  bool all = true;
  for (int i = 0; i < 4; ++i) {
    if (Unset(c[i]))
      all = false;
    else
      SetPixel(c[i].x, c[i].y, 255, 0, 0);
  }
  if (!all) return false;
  const std::int64_t horizontal = static_cast<std::int64_t>(5.0 * r);
  const std::int64_t vertical = static_cast<std::int64_t>(3.8 * r);
  TheLog().WriteLineFormat(0, "iDistLimit_Hor = %d\niDistLimit_Vert = %d", static_cast<int>(horizontal),
                           static_cast<int>(vertical));
  // The distances keep their sign, so corners in swapped order come out negative and fail like a
  // frame that is too small. The check stands here because this search does not test side lengths
  // on the way.
  struct Limit {
    std::int64_t distance, limit;
    const char* message;
  } limits[4] = {
      {std::int64_t{c[3].x} - c[0].x, horizontal, "Up left/right under 5.0 inch limit %d"},
      {std::int64_t{c[2].x} - c[1].x, horizontal, "Down left/right under 5.0 inch limit %d"},
      {std::int64_t{c[1].y} - c[0].y, vertical, "Left Up/Down under 3.8 inch limit %d"},
      {std::int64_t{c[2].y} - c[3].y, vertical, "Right Up/Down under 3.8 inch limit %d"},
  };
  for (const Limit& l : limits)
    if (l.distance < l.limit) {
      TheLog().WriteLineFormat(0, l.message, static_cast<int>(l.distance));
      return false;
    }
  return CommonEnd();
}

// Last size check of both searches, in inches and with sign. Its horizontal minimum is stricter
// than the 5 inches used while searching: sides of 1600 pixels at 300 dpi, 5.33 inches, pass there
// and fail here. The first failure is logged and ends the test.
bool CFindIT8::ValidateBlackCornerPoints() {
  const double r = m_ptrPic != nullptr ? m_ptrPic->m_iResolution : 0;
  const IT8Point* c = m_ptBlackCorners;
  struct Test {
    double distance, minimum;
    const char* first;
    const char* second;
    int a, b;
  } tests[4] = {
      {(c[3].x - static_cast<double>(c[0].x)) / r, 6.0, "Error: IT8 Black Corner 0,3. x-dist < 6 inch",
       "m_ptBlackCorners[3].x = %d\nm_ptBlackCorners[0].x = %d", c[3].x, c[0].x},
      {(c[2].x - static_cast<double>(c[1].x)) / r, 6.0, "Error: IT8 Black Corner 1,2. x-dist < 6 inch",
       "m_ptBlackCorners[2].x = %d\nm_ptBlackCorners[1].x = %d", c[2].x, c[1].x},
      {(c[1].y - static_cast<double>(c[0].y)) / r, 3.8, "Error: IT8 Black Corner 0,1. y-dist < 4 inch",
       "m_ptBlackCorners[1].x = %d\nm_ptBlackCorners[0].x = %d", c[1].x, c[0].x},
      {(c[2].y - static_cast<double>(c[3].y)) / r, 3.8, "Error: IT8 Black Corner 2,3. y-dist < 4 inch",
       "m_ptBlackCorners[2].x = %d\nm_ptBlackCorners[3].x = %d", c[2].x, c[3].x},
  };
  for (const Test& t : tests)
    if (t.distance < t.minimum) {
      TheLog().WriteLine(0, eTimeStamp, t.first);
      TheLog().WriteLineFormat(0, t.second, t.a, t.b);
      return false;
    }
  return true;
}
