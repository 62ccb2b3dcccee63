#pragma once

// A rendered IT8 colour target with a known truth, drawn into an RGB picture: the black
// frame, the four fiducial marks, the 264 colour patches and the two gray rows, each
// patch made from a chosen L*a*b* value and passed through a chosen 3 x 3 colour
// distortion. The grid of 24 x 16 pitches (6.5 mm each) starts at the frame's outer
// upper-left corner; the frame band lies inside the grid's margin. The frame needs at
// least 400 dpi: below that its band cannot be both wide enough to be entered from the
// side and narrow enough to leave the fiducial marks free.
//
// The defaults draw a dim scan: paper 110 and patches through a distortion that keeps
// them below 150. The frame walks paint their sideways corrections green (intensity 85)
// into the picture they walk, and read that paint again, so a walk only ends where its
// threshold lies below 85: half way from the frame's black to the lightest patch nearby,
// and seven tenths of the paper beside the frame.

#include <string>

#include "calibration/toolkit/colour_science.h"
#include "calibration/toolkit/picture.h"

namespace qx::testing {

struct IT8TargetLayout {
  int dpi = 400;
  double pageWidth = 7.2, pageHeight = 5.2;  // inches
  double left = 0.5, top = 0.5;              // the frame's outer upper-left corner, inches
  int paper = 110;                           // page, frame inside and fiducial marks
  int black = 10;                            // frame and fiducial cells
  bool upsideDown = false;                   // the page turned by 180 degrees after drawing
  // Applied to the linear RGB (0..255) of each patch, row-major.
  double distortion[9] = {0.50, 0.04, 0.02, 0.03, 0.50, 0.03, 0.02, 0.05, 0.48};
  // colour[row - 1][column - 1] for rows 1..12 and columns 1..22; gray[column].
  TypeLab colour[12][22];
  TypeLab gray[24];

  // A spread of colours over the gamut and a gray scale from L* 95 to 5.
  IT8TargetLayout();
};

struct IT8TargetTruth {
  double rgb[16][24][3] = {};  // the bytes drawn for each patch (unturned grid)
  double centreX[16][24] = {};
  double centreY[16][24] = {};
  double pitch = 0;  // pixels
  int band = 0;      // frame band, pixels
};

// The patch bytes of a L*a*b* value through the distortion: linear RGB, matrix, clipped
// and rounded.
void IT8PatchBytes(const TypeLab& lab, const double* distortion, double* rgb);

// The layout's L*a*b* values as an IT8.7 reference file: samples A1 .. L22 and GS0 ..
// GS23, each number printed so that it reads back as the same float.
std::string IT8ReferenceText(const IT8TargetLayout& layout);

// The L*a*b* value of a linear RGB colour (0..255).
TypeLab IT8LabOfLinear(double r, double g, double b);

// A layout through `distortion` whose patches are linear RGB 20..140 (gray 13.5..140):
// through a distortion whose rows sum to 1 none clips, so the least-squares matrix of a
// scan of it is the distortion's inverse.
IT8TargetLayout IT8InGamutLayout(const double* distortion);

// The inverse of a row-major 3 x 3 matrix by its cofactors: the oracle the calibration's
// own inverse is not.
void IT8InverseMatrix(const double* m, double* inverse);

// False when the picture cannot be made.
bool RenderIT8Target(const IT8TargetLayout& layout, CPicture& picture, IT8TargetTruth* truth = nullptr);

}  // namespace qx::testing
