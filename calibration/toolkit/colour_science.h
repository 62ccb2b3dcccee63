#pragma once

// Conversions between RGB on a 0 to 255 scale and CIE 1976 L*a*b*, and colour
// differences. Plain functions of their arguments, without state.

struct TypefRGB {
  double R;
  double G;
  double B;
};

struct TypeLab {
  double L;
  double a;
  double b;
};

// The sRGB transfer curve without its linear segment near black: the power law holds
// down to 0, so 0 does not map to 0.
double Gamma22(double value);
double ReverseGamma22(double value);

// The Lab companding function and its inverse.
double Qroot(double t);
double Qpow(double f);

// `white` is the RGB level that counts as full scale. `sRGB` chooses the sRGB matrices
// adapted to the D50 white, otherwise the sheet's own pair. `removeGamma` undoes the
// transfer curve before converting; `applyGamma` clamps to 0..255 and applies it after.
void RGB2Lab(const TypefRGB* rgb, TypeLab* lab, double white, bool sRGB, bool removeGamma);
void Lab2RGB(const TypeLab* lab, TypefRGB* rgb, double white, bool sRGB, bool applyGamma);

// CIE94 with the graphic-arts weights, symmetric in its arguments: the chroma weights
// take the geometric mean of both chromas rather than a reference's.
double Calc_dE94(const TypeLab* lab1, const TypeLab* lab2);
// CIEDE2000 with kL = kC = kH = 1.
double Calc_dE2000(const TypeLab* lab1, const TypeLab* lab2);
// Hue angle in degrees, 0 to 360; 0 for a = b = 0.
double CalcHue(double a, double b);
