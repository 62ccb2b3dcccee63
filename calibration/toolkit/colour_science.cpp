#include "calibration/toolkit/colour_science.h"

#include <cmath>

namespace {

// Degrees to radians with the constant the calibration data were made with.
constexpr double kPi = 3.14159265359;
constexpr double kRadiansPerDegree = kPi / 180.0;
constexpr double kLabEpsilon = 0.008856;
constexpr double kCubeRootOfEpsilon = 0.20689303442296383;
constexpr double k25Pow7 = 6103515625.0;
// Two hues exactly opposite (a half turn apart) are not wrapped; computed in degrees from
// atan2 their difference lands up to about 1e-10 on either side of 180, which would
// decide the wrap by rounding and move the mean hue by 180 degrees.
constexpr double kHalfTurnSlack = 1e-9;

struct Matrices {
  double toXYZ[3][3];
  double white[3];  // each the sum of its row, so equal RGB values have a* = b* = 0
  double toRGB[3][3];
};

// sRGB adapted to the D50 white, but for the X row's blue coefficient, which the
// reference data of the calibration sheets were computed with; the way back is the
// inverse of the unaltered matrix, so a round trip comes back close, not exact.
constexpr Matrices kSRGB = {
    {{0.436079421, 0.385144, 0.14072255},
     {0.222500658, 0.716883968, 0.060615375},
     {0.013926744, 0.097089986, 0.714087872}},
    {0.961945971, 1.0000000009999999, 0.825104602},
    {{3.134021882, -1.617296171, -0.490637888},
     {-0.978796777, 1.916251954, 0.033447331},
     {0.071958434, -0.228998717, 1.405409091}},
};

// The sheets' own RGB space; an exact inverse pair.
constexpr Matrices kOther = {
    {{0.622940517, 0.198187909, 0.14316725},
     {0.304318119, 0.60399271, 0.091689171},
     {-0.001074565, 0.058775164, 0.767404004}},
    {0.964295676, 0.9999999999999999, 0.825104603},
    {{1.895159834, -0.594363107, -0.282547602},
     {-0.966505065, 1.978242175, -0.056048069},
     {0.076677951, -0.152345035, 1.306991641}},
};

double Square(double v) { return v * v; }
double Pow7(double v) { return std::pow(v, 7.0); }

}  // namespace

double Gamma22(double value) { return (1.055 * std::pow(value / 255.0, 1.0 / 2.4) - 0.055) * 255.0; }

double ReverseGamma22(double value) { return std::pow((value / 255.0 + 0.055) / 1.055, 2.4) * 255.0; }

double Qroot(double t) { return t > kLabEpsilon ? std::cbrt(t) : 7.7867 * t + 16.0 / 116.0; }

double Qpow(double f) { return f > kCubeRootOfEpsilon ? f * f * f : (f - 16.0 / 116.0) / 7.7867; }

void RGB2Lab(const TypefRGB* rgb, TypeLab* lab, double white, bool sRGB, bool removeGamma) {
  const Matrices& m = sRGB ? kSRGB : kOther;
  double channel[3] = {rgb->R, rgb->G, rgb->B};
  double n[3];
  for (int i = 0; i < 3; ++i) {
    double c = removeGamma ? ReverseGamma22(channel[i]) : channel[i];
    c = c * white / 255.0;
    // Full scale above, no clamp below.
    n[i] = c > 255.0 ? 1.0 : c / 255.0;
  }
  double ratio[3];
  for (int row = 0; row < 3; ++row) {
    const double v = m.toXYZ[row][0] * n[0] + m.toXYZ[row][1] * n[1] + m.toXYZ[row][2] * n[2];
    ratio[row] = Qroot(v / m.white[row]);
  }
  lab->L = 116.0 * ratio[1] - 16.0;
  lab->a = 500.0 * (ratio[0] - ratio[1]);
  lab->b = 200.0 * (ratio[1] - ratio[2]);
}

void Lab2RGB(const TypeLab* lab, TypefRGB* rgb, double white, bool sRGB, bool applyGamma) {
  const Matrices& m = sRGB ? kSRGB : kOther;
  const double Y = m.white[1] * Qpow((lab->L + 16.0) / 116.0);
  const double fy = Qroot(Y / m.white[1]);
  const double X = m.white[0] * Qpow(fy + lab->a / 500.0);
  const double Z = m.white[2] * Qpow(fy - lab->b / 200.0);
  double out[3];
  for (int row = 0; row < 3; ++row) {
    double c = (m.toRGB[row][0] * X + m.toRGB[row][1] * Y + m.toRGB[row][2] * Z) * 255.0 / white;
    if (applyGamma) {
      c = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
      c = Gamma22(c * 255.0);
    } else {
      c *= 255.0;
    }
    out[row] = c;
  }
  rgb->R = out[0];
  rgb->G = out[1];
  rgb->B = out[2];
}

double CalcHue(double a, double b) {
  if (a == 0.0 && b == 0.0) return 0.0;
  double angle = std::atan2(b, a);
  if (angle < 0.0) angle += 6.28318530718;
  return angle * 180.0 / kPi;
}

double Calc_dE94(const TypeLab* lab1, const TypeLab* lab2) {
  const double dL = lab1->L - lab2->L;
  const double da = lab1->a - lab2->a;
  const double db = lab1->b - lab2->b;
  const double dE2 = dL * dL + da * da + db * db;
  const double C1 = std::sqrt(Square(lab1->a) + Square(lab1->b));
  const double C2 = std::sqrt(Square(lab2->a) + Square(lab2->b));
  const double dC = C1 - C2;
  const double radicand = dE2 - dL * dL - dC * dC;
  const double dH = radicand > 0.0 ? std::sqrt(radicand) : 0.0;
  const double Cm = std::sqrt(C1 * C2);
  const double SC = 1.0 + 0.045 * Cm;
  const double SH = 1.0 + 0.015 * Cm;
  return std::sqrt(dL * dL + Square(dC / SC) + Square(dH / SH));
}

double Calc_dE2000(const TypeLab* lab1, const TypeLab* lab2) {
  const double Ca = (std::sqrt(Square(lab1->a) + Square(lab1->b)) + std::sqrt(Square(lab2->a) + Square(lab2->b))) / 2.0;
  const double G = 0.5 * (1.0 - std::sqrt(Pow7(Ca) / (Pow7(Ca) + k25Pow7)));
  const double a1 = (1.0 + G) * lab1->a;
  const double a2 = (1.0 + G) * lab2->a;
  const double C1 = std::sqrt(a1 * a1 + Square(lab1->b));
  const double C2 = std::sqrt(a2 * a2 + Square(lab2->b));
  const double h1 = CalcHue(a1, lab1->b);
  const double h2 = CalcHue(a2, lab2->b);

  const double dL = lab2->L - lab1->L;
  const double dC = C2 - C1;
  const bool achromatic = C1 * C2 == 0.0;
  double dh = 0.0;
  if (!achromatic) {
    dh = h2 - h1;
    if (dh > 180.0 + kHalfTurnSlack) dh -= 360.0;
    if (dh < -180.0 - kHalfTurnSlack) dh += 360.0;
  }
  const double dH = 2.0 * std::sqrt(C1 * C2) * std::sin(dh / 2.0 * kRadiansPerDegree);

  const double Lm = (lab1->L + lab2->L) / 2.0;
  const double Cm = (C1 + C2) / 2.0;
  double hm = h1 + h2;
  if (!achromatic) {
    if (std::fabs(h1 - h2) > 180.0 + kHalfTurnSlack) hm += hm < 360.0 ? 360.0 : -360.0;
    hm /= 2.0;
  }

  const double T = 1.0 - 0.17 * std::cos((hm - 30.0) * kRadiansPerDegree) + 0.24 * std::cos(2.0 * hm * kRadiansPerDegree) +
                   0.32 * std::cos((3.0 * hm + 6.0) * kRadiansPerDegree) -
                   0.20 * std::cos((4.0 * hm - 63.0) * kRadiansPerDegree);
  const double dTheta = 30.0 * std::exp(-Square((hm - 275.0) / 25.0));
  const double RC = 2.0 * std::sqrt(Pow7(Cm) / (Pow7(Cm) + k25Pow7));
  const double SL = 1.0 + 0.015 * Square(Lm - 50.0) / std::sqrt(20.0 + Square(Lm - 50.0));
  const double SC = 1.0 + 0.045 * Cm;
  const double SH = 1.0 + 0.015 * Cm * T;
  const double RT = -std::sin(2.0 * dTheta * kRadiansPerDegree) * RC;
  const double radicand =
      Square(dL / SL) + Square(dC / SC) + Square(dH / SH) + RT * (dC / SC) * (dH / SH);
  // Never below 0 for real colours; rounding on a pair of equal ones must not make a NaN.
  return radicand > 0.0 ? std::sqrt(radicand) : 0.0;
}
