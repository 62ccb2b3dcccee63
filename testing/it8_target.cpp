/*
 * Produces a synthetic colour target whose right answers are known. A layout holds the Lab values
 * of the patches and a 3x3 distortion. Rendering turns each value into linear RGB, applies the
 * distortion, paints the patch and records its bytes and centre in the truth. The reference text
 * lists the same Lab values undistorted, so picture and text differ by the distortion that a
 * calibration has to find.
 */
#include "testing/it8_target.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qx::testing {

IT8TargetLayout::IT8TargetLayout() {
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 22; ++c) {
      const int i = r * 22 + c;
      // The multipliers share no factor with their moduli, so neighbouring patches differ while L
      // stays in 25 to 85 and a and b in -50 to 50.
      colour[r][c] = TypeLab{25.0 + 60.0 * ((i * 7) % 13) / 12.0, -50.0 + 100.0 * ((i * 5) % 11) / 10.0,
                             -50.0 + 100.0 * ((i * 3) % 17) / 16.0};
    }
  for (int c = 0; c < 24; ++c) gray[c] = TypeLab{95.0 - 90.0 * c / 23.0, 0.0, 0.0};
}

void IT8PatchBytes(const TypeLab& lab, const double* distortion, double* rgb) {
  TypefRGB linear{};
  Lab2RGB(&lab, &linear, 255.0, true, false);
  const double in[3] = {linear.R, linear.G, linear.B};
  for (int i = 0; i < 3; ++i) {
    // The matrix is stored row by row: entries 0 to 2 make red from the three linear inputs.
    const double v = distortion[3 * i] * in[0] + distortion[3 * i + 1] * in[1] + distortion[3 * i + 2] * in[2];
    // Rounding here makes the recorded truth equal the painted byte, since the later cast to a
    // byte then loses nothing.
    rgb[i] = std::round(std::clamp(v, 0.0, 255.0));
  }
}

TypeLab IT8LabOfLinear(double r, double g, double b) {
  const TypefRGB rgb{r, g, b};
  TypeLab lab{};
  RGB2Lab(&rgb, &lab, 255.0, true, false);
  return lab;
}

IT8TargetLayout IT8InGamutLayout(const double* distortion) {
  IT8TargetLayout layout;
  std::copy(distortion, distortion + 9, layout.distortion);
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 22; ++c) {
      const int i = r * 22 + c;
      // Starts from linear levels of 20 to 140 instead of Lab, so every patch is a real RGB colour
      // with headroom below 255 for the distortion.
      layout.colour[r][c] = IT8LabOfLinear(20 + (i * 7 % 13) * 10, 20 + (i * 5 % 11) * 12, 20 + (i * 3 % 17) * 7);
    }
  for (int c = 0; c < 24; ++c) layout.gray[c] = IT8LabOfLinear(140 - 5.5 * c, 140 - 5.5 * c, 140 - 5.5 * c);
  return layout;
}

// Divides the cofactors by the determinant. The matrix must not be singular, and `out` must not be
// `m`, whose entries are still read after the first results are written.
void IT8InverseMatrix(const double* m, double* out) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
  out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
  out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
  out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

bool RenderIT8Target(const IT8TargetLayout& layout, CPicture& picture, IT8TargetTruth* truth) {
  const int width = static_cast<int>(layout.pageWidth * layout.dpi);
  const int height = static_cast<int>(layout.pageHeight * layout.dpi);
  // On this failure the caller's truth is left as it was.
  if (!picture.MakePic(layout.dpi, width, height, PIC_RGB, layout.paper, layout.paper, layout.paper)) return false;
  // The grid pitch is 6.5 mm in pixels, about 76.8 at 300 dpi, and is kept fractional so that
  // rounding does not add up across the 24 columns.
  const double s = layout.dpi * 6.5 / 25.4;
  const double ox = layout.left * layout.dpi, oy = layout.top * layout.dpi;
  // At 300 dpi 0.05 inch is 15 pixels, so the minimum of 20 applies; at 600 dpi it is 30.
  const int band = std::max(20, static_cast<int>(std::lround(0.05 * layout.dpi)));
  std::uint8_t* data = picture.Data();
  auto fill = [&](double x0, double y0, double x1, double y1, const double* rgb) {
    // Rounding both edges up covers the pixels with x0 <= x < x1, so rectangles that share an edge
    // neither overlap nor leave a gap. The limits clip to the page.
    const int l = std::max(0, static_cast<int>(std::ceil(x0))), r = std::min(width, static_cast<int>(std::ceil(x1)));
    const int t = std::max(0, static_cast<int>(std::ceil(y0))), b = std::min(height, static_cast<int>(std::ceil(y1)));
    for (int y = t; y < b; ++y)
      for (int x = l; x < r; ++x)
        for (int k = 0; k < 3; ++k) data[(static_cast<std::int64_t>(y) * width + x) * 3 + k] = static_cast<std::uint8_t>(rgb[k]);
  };
  const double black[3] = {double(layout.black), double(layout.black), double(layout.black)};
  const double paper[3] = {double(layout.paper), double(layout.paper), double(layout.paper)};
  const double gw = 24 * s, gh = 16 * s;
  // The frame band, inside the grid's margin.
  fill(ox, oy, ox + gw, oy + band, black);
  fill(ox, oy + gh - band, ox + gw, oy + gh, black);
  fill(ox, oy, ox + band, oy + gh, black);
  fill(ox + gw - band, oy, ox + gw, oy + gh, black);
  // Fiducial cells: black, with a light quadrant whose inner corner is the cell centre,
  // turned toward the frame corner.
  struct Fiducial {
    // The signs pick the light quadrant: -1, -1 is the upper left one, 1, 1 the lower right one.
    int column, row, sx, sy;
  } fiducials[4] = {{0, 0, -1, -1}, {0, 13, -1, 1}, {23, 13, 1, 1}, {23, 0, 1, -1}};
  for (const Fiducial& f : fiducials) {
    const double x0 = ox + f.column * s, y0 = oy + f.row * s;
    const double cx = x0 + 0.5 * s, cy = y0 + 0.5 * s;
    fill(x0 + (f.column == 0 ? band : 0), y0 + (f.row == 0 ? band : 0), x0 + s - (f.column == 23 ? band : 0), y0 + s,
         black);
    fill(f.sx < 0 ? x0 + band : cx, f.sy < 0 ? y0 + (f.row == 0 ? band : 0) : cy, f.sx < 0 ? cx : x0 + s - band,
         f.sy < 0 ? cy : y0 + s, paper);
  }
  IT8TargetTruth local;
  // Lets the code below record into the truth even when the caller wants none.
  IT8TargetTruth& t = truth != nullptr ? *truth : local;
  t = IT8TargetTruth{};
  t.pitch = s;
  t.band = band;
  auto patch = [&](int column, int row, const TypeLab& lab) {
    double* rgb = t.rgb[row][column];
    IT8PatchBytes(lab, layout.distortion, rgb);
    const double cx = ox + (column + 0.5) * s, cy = oy + (row + 0.5) * s;
    t.centreX[row][column] = cx;
    t.centreY[row][column] = cy;
    // A patch covers 0.6 of the pitch, which leaves 0.4 of it as a gap between neighbours.
    fill(cx - 0.3 * s, cy - 0.3 * s, cx + 0.3 * s, cy + 0.3 * s, rgb);
  };
  // Grid row 0 and columns 0 and 23 belong to the frame and fiducials, so layout entry [0][0]
  // lands in grid cell 1, 1.
  for (int row = 1; row <= 12; ++row)
    for (int column = 1; column <= 22; ++column) patch(column, row, layout.colour[row - 1][column - 1]);
  for (int column = 0; column < 24; ++column) {
    // Both bottom rows show the same gray scale, and the truth holds it twice.
    patch(column, 14, layout.gray[column]);
    patch(column, 15, layout.gray[column]);
  }
  // The truth is not turned along: its centres remain those of the upright page.
  if (layout.upsideDown) picture.RotatePicture(0);
  return true;
}

std::string IT8ReferenceText(const IT8TargetLayout& layout) {
  // The 288 sets are 12 x 22 colour patches plus 24 grays, and must follow any change to the loops
  // below.
  std::string text =
      "IT8.7/2\nNUMBER_OF_FIELDS 9\nBEGIN_DATA_FORMAT\nSAMPLE_ID XYZ_X XYZ_Y XYZ_Z LAB_L LAB_A LAB_B\n"
      "END_DATA_FORMAT\nNUMBER_OF_SETS 288\nBEGIN_DATA\n";
  char line[200];
  auto add = [&](const char* name, const TypeLab& lab) {
    // Nine significant digits let a reader get back exactly the same float. The XYZ columns are
    // constants; only the Lab columns carry the layout.
    std::snprintf(line, sizeof line, "%s\t1.0\t1.0\t1.0\t%.9g\t%.9g\t%.9g\t0.0\t0.0\n", name, static_cast<float>(lab.L),
                  static_cast<float>(lab.a), static_cast<float>(lab.b));
    text += line;
  };
  char name[16];
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 22; ++c) {
      // Row 2, column 4 is named C5.
      std::snprintf(name, sizeof name, "%c%d", 'A' + r, c + 1);
      add(name, layout.colour[r][c]);
    }
  for (int g = 0; g < 24; ++g) {
    std::snprintf(name, sizeof name, "GS%d", g);
    add(name, layout.gray[g]);
  }
  return text + "END_DATA\n";
}

}  // namespace qx::testing
