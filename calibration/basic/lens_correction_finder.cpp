// The centimetre-line finder of the lens correction: in one camera's part of the ruler
// picture it finds the dark reference line running across the sheet, then, a fifth of
// an inch above it, the centre of every short vertical centimetre mark, leaving out the
// stitch wires over the camera overlaps and marks too close to the visible edges.
// Columns it has dealt with are painted white, so the picture shows what was found.

#include <algorithm>
#include <cstdio>

#include "calibration/basic/lens_correction.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

// The picture's byte at (x, y), or -1 outside it or the data held.
int ByteAt(const CPicture& pic, int x, int y) {
  if (x < 0 || y < 0 || x >= pic.m_iWidth || y >= pic.m_iHeight) return -1;
  const std::int64_t index = std::int64_t{y} * pic.m_iWidth + x;
  if (index >= pic.m_iReceived || pic.Data() == nullptr) return -1;
  return pic.Data()[index];
}

}  // namespace

bool CLensCorrection::Analyze_Camera(int camera) {
  if (camera < 0 || camera >= kCameras) return false;
  CLensCorrection_Data& d = m_Data[camera];
  CPicture& pic = d.m_Pic;
  const char letter = static_cast<char>('A' + camera);
  const int W = pic.m_iWidth;
  const int H = pic.m_iHeight;
  const int r = pic.m_iResolution;
  // The finder reads one byte a pixel; anything else is not a ruler picture.
  if (H < 100) {
    Log_Msg("LensCorr Not enough lines in scanned picture", true);
    return false;
  }
  if (!pic.IsGrayTone() || W < 1 || r < 1 || pic.Data() == nullptr || std::int64_t{W} * H > pic.m_iReceived)
    return false;
  const int R = m_Facts.physicalResolution > 0 ? m_Facts.physicalResolution : r;
  const bool flag124 = m_Facts.flag124;

  const int g = std::clamp(pic.FindGrayPivot(W / 2 - r / 2, W / 2 + r / 2, 75, 5), 0, 255);
  m_iGrayPivot = static_cast<std::uint8_t>(g);
  const auto dark = [&](int x, int y) {
    const int v = ByteAt(pic, x, y);
    return v >= 0 && v < g;
  };

  // Visible range.
  if (m_Facts.sorrelOrHarlo) {
    d.m_iFirstVisiblePix = 0;
    d.m_iLastVisiblePix = W - 1;
  } else {
    const int row = H / 2;
    for (int x = 0; x < W / 2; ++x)
      if (ByteAt(pic, x, row) > 1) {
        pic.SetCollumn(x, 255);
        d.m_iFirstVisiblePix = x + 1;
        break;
      }
    for (int x = W - 1; x > W / 2; --x)
      if (ByteAt(pic, x, row) > 1) {
        pic.SetCollumn(x, 255);
        d.m_iLastVisiblePix = x - 1;
        break;
      }
    // Masked camera pixels must not pass for lines.
    pic.RemoveBlackColumns(1, 255);
  }

  // Picture edges: the first and last columns with any light in the top 100 rows.
  const auto lit = [&](int x) {
    for (int y = 0; y < 100; ++y)
      if (ByteAt(pic, x, y) > 0) return true;
    return false;
  };
  int eL = -1;
  for (int x = 0; x < W && eL < 0; ++x)
    if (lit(x)) eL = x;
  if (eL < 0) {
    Log_Msg("LensCorr  Black picture1", true);
    return false;
  }
  int eR = -1;
  for (int x = W - 1; x >= 1 && eR < 0; --x)
    if (lit(x)) eR = x;
  if (eR < 0) {
    Log_Msg("LensCorr  Black picture2", true);
    return false;
  }

  // Stitch wires: dark vertical wires over the camera overlaps.
  if (m_Facts.cameras >= 2 && !flag124 && g != 255) {
    int t = g;
    int lastFound = -1;
    while (t <= 254) {
      int column = -1;
      if (!pic.FindVerticalLineAtPixelRow(10, 10, 20, t, column, 0)) {
        t += 5;
        continue;
      }
      lastFound = column;
      if (!(column > d.m_iFirstVisiblePix && column < d.m_iLastVisiblePix)) {
        // Outside the visible range it is the camera's edge, not a wire.
        pic.SetCollumn(column, 255);
        continue;
      }
      d.m_iStitchWire[d.m_iStitchWireCount++] = column;
      Log_Msg_Format(true, "LensCorr StitchWire Camera %c   %d", letter, column);
      break;
    }
    if (camera > 0 && camera < m_Facts.cameras - 1) {
      const int from = lastFound >= 0 ? lastFound + 100 : 100;
      for (int t2 = g; t2 <= 254; t2 += 5) {
        int column = -1;
        if (pic.FindVerticalLineAtPixelRow(10, from, 20, t2, column, 0)) {
          if (d.m_iStitchWireCount < 2) d.m_iStitchWire[d.m_iStitchWireCount++] = column;
          Log_Msg_Format(true, "LensCorr StitchWire Camera %c   %d", letter, column);
          break;
        }
      }
    }
  }

  // Start row: the first row, in steps of ten, whose intensity beside the search column
  // is above the limit.
  const int limit = g * 12 / 10;
  int y = 0;
  const auto seekBright = [&](int xs) {
    for (;;) {
      const int intensity = static_cast<std::uint8_t>(pic.GetIntensityAt(xs, y, 200, 1));
      Log_Msg_Format(true, "iIntensity  = %d > iIntensityLimit = %d", intensity, limit);
      y += 10;
      if (y >= H) return false;
      if (intensity > limit) return true;
    }
  };
  const int xs = W / 4;
  if (!seekBright(xs)) {
    Log_Msg_Format(true, "LensCorr Seek Left failed. Camera = %d   Pic->m_iHeight = %d iStartRow = %d", camera, H, y);
    return false;
  }
  const int y0 = y;

  // Reference line, left part.
  const int n = 2 * R / 5;
  int x = flag124 ? 100 : xs;
  int line = -1;
  bool found = false;
  for (;;) {
    found = pic.FindHorizontalLineAtPixelColumn(x, y0, n, g, line, true);
    if (found) break;
    if (!flag124 && x > 4 * r / 5) {
      x -= 2 * r / 5;
    } else if (flag124 && x < W / 2) {
      x += 100;
    } else {
      break;
    }
  }
  if (!found || line < 0) {
    Log_Msg_Format(true,
                   "LensCorr Seek Left failed. Camera = %d   iSearchColumn = %d iStartRow = %d iSearchWidth = %d m_iGrayPivot = %d",
                   camera, x, y0, n, g);
    return false;
  }

  // Trace to the left; a gap of up to r/100 columns in the line is bridged.
  y = line;
  for (;;) {
    int dy = 0;
    if (dark(x - 1, y)) {
      dy = 0;
    } else if (dark(x - 1, y - 1)) {
      dy = -1;
    } else if (dark(x - 1, y + 1)) {
      dy = 1;
    } else {
      const int xb = x - r / 100;
      bool bridged = false;
      if (xb > 0 && xb < x) {
        for (const int t : {0, -1, 1})
          if (dark(xb - 1, y + t)) {
            x = xb;
            y += t;
            bridged = true;
            break;
          }
      }
      if (!bridged) break;
      if (x <= eL) {
        x = eL;
        break;
      }
      if (y <= 10) {
        Log_Msg("LensCorr  faulty picture (y<=10)", true);
        return false;
      }
      continue;
    }
    x -= 1;
    y += dy;
    if (x <= eL) {
      x = eL;
      break;
    }
    if (y <= 10) {
      Log_Msg("LensCorr  faulty picture (y<=10)", true);
      return false;
    }
  }
  if (y <= 10) {
    Log_Msg("LensCorr  faulty picture (y<=10)", true);
    return false;
  }
  const int xL = x;
  const int yL = y;
  Log_Msg_Format(true, "iXleft = %d  iYleft = %d", xL, yL);

  // Reference line, right part: the intensity search goes on from where it stopped.
  y = y0;
  if (!seekBright(3 * W / 4)) Log_Msg("LensCorr Seek right: intensity search reached the picture height", true);
  const int y1 = std::min(y, H - 1);
  x = 3 * W / 4;
  found = false;
  for (;;) {
    found = pic.FindHorizontalLineAtPixelColumn(x, y1, n, g, line, true);
    if (found || x + n > W + 49) break;
    x += std::max(2 * r / 5, 1);
  }
  if (!found || line < 0) {
    Log_Msg("LensCorr Seek right horizontal line failed", true);
    return false;
  }

  // Trace to the right; no gap is bridged. Only logged: the marks are measured along the
  // row of the left end.
  y = line;
  for (;;) {
    bool stepped = true;
    if (dark(x + 1, y)) {
      x += 1;
    } else if (dark(x + 1, y - 1)) {
      x += 1;
      y -= 1;
    } else if (dark(x + 1, y + 1)) {
      x += 1;
      y += 1;
    } else {
      stepped = false;
    }
    if (x >= eR) {
      Log_Msg("LensCorr Picture Fault 0", true);
      stepped = false;
    }
    if (y <= 10) {
      Log_Msg("LensCorr Picture Fault 1", true);
      return false;
    }
    if (y >= H - 10) {
      Log_Msg("LensCorr Picture Fault 2", true);
      return false;
    }
    if (!stepped) break;
  }
  Log_Msg_Format(true, "iXrigth = %d  iYright = %d", x, y);

  // Measuring row and start column.
  int x0 = std::max(xL - R / 100, eL);
  const int ym = yL - R / 5;
  if (x0 < 0) {
    Log_Msg("LensCorr Picture Fault 3   Found Horzontal line too far left in picture", true);
    return false;
  }
  if (ym < 0) {
    Log_Msg("LensCorr Picture Fault 4   Found Horzontal line too high in picture", true);
    return false;
  }
  if (dark(x0, ym)) {
    while (x0 < W && dark(x0, ym)) ++x0;
    x0 += 3;
  }
  int xe = x0 + R;

  // Marks, one after another.
  const int d100 = R / 100;
  const int d50 = R / 50;
  while (x0 < W) {
    double sum = 0.0;
    int taken = 0;
    bool lastRowFound = false;
    for (int row = ym - 5; row <= ym + 4; ++row) {
      double centre = 0.0;
      const bool hit = pic.FindCenterOfVerticalLine(row, x0, xe, static_cast<std::uint8_t>(g), centre, 0, -1, -1);
      if (row == ym + 4) lastRowFound = hit;
      if (!hit) continue;
      if (taken == 0) {
        sum = centre;
        taken = 1;
      } else {
        const double mean = sum / taken;
        if ((centre - mean) * (centre - mean) < 100.0) {
          sum += centre;
          ++taken;
        }
      }
    }
    // Without a new mark the window would not move on: the search ends.
    if (taken == 0 || sum <= 0.1) break;
    if (d.m_iCountCenter >= CLensCorrection_Data::kMaxCenters) {
      Log_Msg_Format(true, "LensCorr more than %d cm lines Camera %c", CLensCorrection_Data::kMaxCenters, letter);
      return false;
    }
    const double centre = sum / taken;
    d.ptr_dCenter[static_cast<std::size_t>(d.m_iCountCenter++)] = centre;
    const int xc = static_cast<int>(centre);

    int ex = 0, yt = 0, yb = 0;
    if (!pic.SeekBlackUp(xc, ym, ex, yt, g) || !pic.SeekBlackDown(xc, ym, ex, yb, g)) {
      yt = 0;
      yb = H;
    }
    bool reject = yb < 3 * d100 || yb - yt >= 10 * d100;
    if (!reject) {
      pic.MarkColumn(xc, yt + 10, yb - 10, 255, 255, 255, 255);
      Log_Msg_Format(true, "LensCorr  iYbottom %6d   iYtop %6d   dCenter = %6.2f", yb, yt, centre);
      bool near = false;
      for (int w = 0; w < d.m_iStitchWireCount; ++w) {
        const int wire = d.m_iStitchWire[w];
        if (wire - d100 < xc && xc < wire + d100) {
          Log_Msg("Near stitch wire", true);
          near = true;
        }
        Log_Msg_Format(true, "LensCorr %d  iStitchWire = %4d  iLine_X = %4d   iDiff = %d   bRemove %d", d.m_iCountCenter,
                       wire, xc, d100, near ? 1 : 0);
      }
      reject = near;
    }
    if (!reject) {
      if (d.m_iCountCenter == 1) {
        const int bound = d.m_iFirstVisiblePix + d50;
        if (xc < bound) {
          Log_Msg_Format(true, "iCenter1 = %d   iStart_and_half_mm = %d", xc, bound);
          Log_Msg("Remove first cm line, as it is under 1/2 mm from start of visible area", true);
          reject = true;
        }
      } else {
        const int bound = d.m_iLastVisiblePix - d50;
        if (xc > bound) {
          Log_Msg_Format(true, "iCenter1 = %d   iEnd_and_half_mm = %d", xc, bound);
          Log_Msg("Remove Last cm line, as it is under 1/2 mm from end of visible area", true);
          reject = true;
        }
      }
    }
    if (reject) --d.m_iCountCenter;

    // The next window; it always moves right, so the search ends.
    int next = std::max(xc + d50, x0 + 1);
    while (next < W && dark(next, ym)) ++next;
    x0 = next;
    xe = std::min(x0 + R, W - 1);
    if (!lastRowFound) break;
  }

  if (m_bSaveDebugPictures) {
    char name[1100];
    std::snprintf(name, sizeof name, "%s~LastPic_here4_%c_%s.tif", m_szSavePath, 'A' + m_iCurrentCamera, m_szName);
    CSavePicAsTiff().SavePictureWhole(&pic, name);
  }

  if (!flag124) return true;
  if (d.m_iCountCenter < 1) {
    Log_Msg("ERROR::No CM lines found", true);
    Log_Msg_Int("Camera", camera);
    return false;
  }
  const int cm15 = 3 * pic.PixFromMM(10) / 2;
  if (DoubleToInt(d.ptr_dCenter[0]) > cm15) {
    Log_Msg("ERROR::First line found too late", true);
    Log_Msg_Int("Camera", camera);
    return false;
  }
  if (d.ptr_dCenter[static_cast<std::size_t>(d.m_iCountCenter - 1)] + cm15 < W) {
    Log_Msg("ERROR::Last line found too soon", true);
    Log_Msg_Int("Camera", camera);
    return false;
  }
  return true;
}
