/*
 * Holds the colour conversions and colour differences against figures that do not come from the
 * C++ code: constants worked out by hand, python3 arithmetic and the published CIEDE2000 pairs.
 * For the conversions, RunConversions turns a list of jobs into python arguments and gives back
 * one flat list of numbers. The test walks that list in the same job order with a running index,
 * so the order of jobs and triples must match on both sides. The comparison with an installed
 * python package is skipped where that package is missing.
 */
#include "calibration/toolkit/colour_science.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/python_oracle.h"

namespace {

// The conversions written out afresh in python3: the forward matrices typed in again,
// the way back as the inverse of a matrix, computed there. The sRGB way back inverts the
// published D50 matrix (X row blue 0.1430804); the other space inverts its own forward
// matrix. Each argument is one job, comma-separated: direction, sRGB flag, white, gamma
// flag, then triples; the results of all jobs follow one another.
const char* kConversionScript = R"(
import sys, math
SRGB = [[0.436079421, 0.385144, 0.14072255], [0.222500658, 0.716883968, 0.060615375], [0.013926744, 0.097089986, 0.714087872]]
OTHER = [[0.622940517, 0.198187909, 0.14316725], [0.304318119, 0.60399271, 0.091689171], [-0.001074565, 0.058775164, 0.767404004]]
def inverse(m):
    a, b, c = m[0]; d, e, f = m[1]; g, h, i = m[2]
    det = a*(e*i - f*h) - b*(d*i - f*g) + c*(d*h - e*g)
    return [[(e*i - f*h)/det, (c*h - b*i)/det, (b*f - c*e)/det],
            [(f*g - d*i)/det, (a*i - c*g)/det, (c*d - a*f)/det],
            [(d*h - e*g)/det, (b*g - a*h)/det, (a*e - b*d)/det]]
f = lambda t: t ** (1.0/3.0) if t > 0.008856 else 7.7867*t + 16.0/116.0
finv = lambda v: v ** 3 if v > 0.008856 ** (1.0/3.0) else (v - 16.0/116.0) / 7.7867
out = []
for job in sys.argv[1:]:
  words = job.split(',')
  direction, srgb, white, gamma = words[0], words[1] == '1', float(words[2]), words[3] == '1'
  forward = SRGB if srgb else OTHER
  published = [row[:] for row in forward]
  if srgb: published[0][2] = 0.1430804
  back = inverse(published)
  wp = [sum(row) for row in forward]
  values = [float(v) for v in words[4:]]
  for k in range(0, len(values), 3):
      p = values[k:k+3]
      if direction == 'rgb2lab':
          if gamma: p = [((c/255 + 0.055)/1.055) ** 2.4 * 255 for c in p]
          n = [min(c * white / 255, 255) / 255 for c in p]
          xyz = [sum(forward[r][j] * n[j] for j in range(3)) / wp[r] for r in range(3)]
          fx, fy, fz = [f(t) for t in xyz]
          out.append((116*fy - 16, 500*(fx - fy), 200*(fy - fz)))
      else:
          L, a, b = p
          fy = (L + 16) / 116
          xyz = [wp[0]*finv(fy + a/500), wp[1]*finv(fy), wp[2]*finv(fy - b/200)]
          lin = [sum(back[r][j] * xyz[j] for j in range(3)) * 255 / white for r in range(3)]
          if gamma:
              lin = [min(max(c, 0.0), 1.0) for c in lin]
              out.append(tuple((1.055 * c ** (1/2.4) - 0.055) * 255 for c in lin))
          else:
              out.append(tuple(c * 255 for c in lin))
for t in out: print('%.12f %.12f %.12f' % t)
)";

// One conversion setting, given alike to the script and to the C++ functions. toLab also picks the
// input list, RGB triples or Lab triples; gamma stands for removeGamma on the way to Lab and for
// applyGamma on the way back.
struct Job {
  bool toLab;
  bool sRGB;
  double white;
  bool gamma;
};

// Every job's results, one triple per input triple, in job order.
std::vector<double> RunConversions(const std::vector<Job>& jobs, const std::vector<double>& rgb,
                                   const std::vector<double>& lab) {
  std::vector<std::string> args;
  for (const Job& job : jobs) {
    std::ostringstream text;
    text.precision(17);
    // A bool streams as 0 or 1, which is what the script compares with '1'. A job reads, for
    // example, rgb2lab,1,255,0,12.5,80,200.
    text << (job.toLab ? "rgb2lab" : "lab2rgb") << ',' << job.sRGB << ',' << job.white << ',' << job.gamma;
    for (double v : job.toLab ? rgb : lab) text << ',' << v;
    args.push_back(text.str());
  }
  bool ok = false;
  const std::string out = qx::testing::RunPython(kConversionScript, args, ok);
  // A function that returns a value cannot use ASSERT, so a failed run is only recorded here. If
  // the list then comes back short, the caller's check of its size stops the test.
  EXPECT_TRUE(ok) << "python3 conversion failed";
  std::istringstream in(out);
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

// The offset 0.055 is applied down to 0: Gamma22(0) is -0.055 x 255 = -14.025, and
// ReverseGamma22(0) is (0.055 / 1.055) ^ 2.4 x 255, about 0.2126. An added linear segment would
// make both 0 and fail here.
TEST(ColourScience, TransferCurveHasNoLinearSegment) {
  EXPECT_DOUBLE_EQ(Gamma22(0.0), -14.025);
  EXPECT_NEAR(ReverseGamma22(0.0), 0.2126, 5e-5);
  EXPECT_NEAR(Gamma22(255.0), 255.0, 1e-9);
  EXPECT_NEAR(ReverseGamma22(255.0), 255.0, 1e-9);
  for (double v : {0.5, 10.0, 64.0, 128.0, 200.0}) EXPECT_NEAR(ReverseGamma22(Gamma22(v)), v, 1e-9) << v;
}

TEST(ColourScience, CompandingIsContinuousAndInverted) {
  EXPECT_NEAR(Qroot(0.008856), 7.7867 * 0.008856 + 16.0 / 116.0, 1e-12);
  EXPECT_NEAR(Qroot(0.008857), std::cbrt(0.008857), 1e-12);
  EXPECT_NEAR(Qroot(0.008856), Qroot(0.0088561), 1e-4) << "the two pieces meet";
  for (double t : {0.0, 0.004, 0.008856, 0.01, 0.5, 1.0}) EXPECT_NEAR(Qpow(Qroot(t)), t, 1e-4) << t;
  EXPECT_DOUBLE_EQ(Qpow(0.5), 0.125);
}

TEST(ColourScience, WhiteIsNeutralAndFullScaleCountsAsWhite) {
  struct Case {
    TypefRGB rgb;
    double white;
  };
  const Case cases[] = {
      {{255.0, 255.0, 255.0}, 255.0},
      {{300.0, 256.0, 1000.0}, 255.0},  // above full scale counts as 255
      {{204.0, 204.0, 204.0}, 318.75},  // 204 x 318.75 / 255 = 255
  };
  for (const Case& c : cases) {
    for (bool sRGB : {false, true}) {
      for (bool gamma : {false, true}) {
        // The curve is undone before the white scaling, so level 204 becomes about 154 and, times
        // 318.75 / 255, about 192 instead of 255. It would no longer be white, hence gamma runs
        // only with white 255.
        if (gamma && c.white != 255.0) continue;
        TypeLab lab{};
        RGB2Lab(&c.rgb, &lab, c.white, sRGB, gamma);
        EXPECT_NEAR(lab.L, 100.0, 1e-6) << c.rgb.R << " sRGB " << sRGB;
        EXPECT_NEAR(lab.a, 0.0, 1e-6);
        EXPECT_NEAR(lab.b, 0.0, 1e-6);
      }
    }
  }
  TypefRGB gray{100.0, 100.0, 100.0};
  TypeLab lab{};
  RGB2Lab(&gray, &lab, 255.0, true, false);
  EXPECT_NEAR(lab.a, 0.0, 1e-6) << "equal channels are neutral";
  EXPECT_NEAR(lab.b, 0.0, 1e-6);
}

TEST(ColourScience, LabWhiteBackToRGB) {
  const TypeLab white{100.0, 0.0, 0.0};
  TypefRGB rgb{};
  Lab2RGB(&white, &rgb, 255.0, false, false);
  EXPECT_NEAR(rgb.R, 255.0, 1e-4);
  EXPECT_NEAR(rgb.G, 255.0, 1e-4);
  EXPECT_NEAR(rgb.B, 255.0, 1e-4);
  // The sRGB way back inverts a matrix with another blue coefficient in the X row, so white
  // returns slightly off: red 0.99264 x 255 = 253.1 and green 1.0023 x 255 = 255.6. Without gamma
  // nothing is clamped, which lets green pass 255.
  Lab2RGB(&white, &rgb, 255.0, true, false);
  EXPECT_NEAR(rgb.R, 253.1, 0.05);
  EXPECT_NEAR(rgb.G, 255.6, 0.05);
  EXPECT_NEAR(rgb.B, 255.0, 0.05);
  Lab2RGB(&white, &rgb, 255.0, true, true);
  EXPECT_NEAR(rgb.G, 255.0, 1e-9) << "clamped before the curve";
  const TypeLab black{0.0, 0.0, 0.0};
  Lab2RGB(&black, &rgb, 255.0, false, true);
  EXPECT_DOUBLE_EQ(rgb.R, -14.025) << "the curve of 0 without a linear segment";
}

TEST(ColourScience, ConversionsAgreeWithPythonArithmetic) {
  const std::vector<double> rgb = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 12.5, 80, 200,
                                   128, 128, 128, 250, 240, 10, 3, 2, 1, 270, 100, 50};
  const std::vector<double> lab = {100, 0, 0, 50, 0, 0, 50, 60, -40, 30, -20, 45, 80, 5, 70, 8, -2, 3, 65, 40, 40};
  const Job settings[] = {{true, false, 255.0, false}, {true, true, 255.0, false}, {true, false, 255.0, true},
                          {true, true, 240.0, true}, {true, false, 280.0, false}};
  std::vector<Job> jobs;
  for (const Job& job : settings) {
    jobs.push_back(job);
    jobs.push_back({false, job.sRGB, job.white, job.gamma});
  }
  const std::vector<double> expected = RunConversions(jobs, rgb, lab);
  // Five settings times 27 RGB values plus 21 Lab values make 240 numbers. The check has to stop
  // the test, because the loop below indexes the list without a bound of its own.
  ASSERT_EQ(expected.size(), std::size(settings) * (rgb.size() + lab.size()));
  std::size_t at = 0;
  for (const Job& c : jobs) {
    const std::string what = std::string(c.toLab ? "to Lab" : "to RGB") + " sRGB " + std::to_string(c.sRGB) +
                             " white " + std::to_string(c.white) + " gamma " + std::to_string(c.gamma) + " triple ";
    // The sRGB way back is a published matrix, not our forward one inverted afresh; the
    // other space's pair is exact.
    const double tolerance = c.toLab ? 1e-6 : (c.sRGB ? 0.02 : 1e-5);
    const std::vector<double>& in = c.toLab ? rgb : lab;
    // The index at runs on through all jobs while k starts again with each one; both move by a
    // whole triple, so expected[at + i] belongs to the result out[i].
    for (std::size_t k = 0; k < in.size(); k += 3, at += 3) {
      double out[3];
      if (c.toLab) {
        const TypefRGB from{in[k], in[k + 1], in[k + 2]};
        TypeLab to{};
        RGB2Lab(&from, &to, c.white, c.sRGB, c.gamma);
        out[0] = to.L;
        out[1] = to.a;
        out[2] = to.b;
      } else {
        const TypeLab from{in[k], in[k + 1], in[k + 2]};
        TypefRGB to{};
        Lab2RGB(&from, &to, c.white, c.sRGB, c.gamma);
        out[0] = to.R;
        out[1] = to.G;
        out[2] = to.B;
      }
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], expected[at + i], tolerance) << what << k / 3 << " [" << i << "]";
    }
  }
}

TEST(ColourScience, RoundTripIsExactInTheSheetSpaceAndCloseInSRGB) {
  for (const TypefRGB& in : {TypefRGB{10, 20, 30}, TypefRGB{200, 100, 50}, TypefRGB{128, 128, 128}}) {
    for (bool sRGB : {false, true}) {
      TypeLab lab{};
      TypefRGB back{};
      RGB2Lab(&in, &lab, 255.0, sRGB, true);
      Lab2RGB(&lab, &back, 255.0, sRGB, true);
      // A trip through the sheets' space returns within the rounding of its matrix digits. The
      // sRGB trip goes out and back through matrices that are not inverses of each other, and one
      // level of 255 is the room given for that.
      const double tolerance = sRGB ? 1.0 : 1e-5;
      EXPECT_NEAR(back.R, in.R, tolerance) << sRGB;
      EXPECT_NEAR(back.G, in.G, tolerance) << sRGB;
      EXPECT_NEAR(back.B, in.B, tolerance) << sRGB;
    }
  }
}

TEST(ColourScience, HueAngles) {
  struct Case {
    double a;
    double b;
    double hue;
  };
  // The origin has no angle and is defined as 0. Negative results of atan2 gain a full turn: (0,
  // -1) gives -90 and becomes 270, (-3, -3) gives -135 and becomes 225.
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 90}, {-1, 0, 180}, {0, -1, 270}, {1, -1, 315}, {-3, -3, 225}};
  for (const Case& c : cases) EXPECT_NEAR(CalcHue(c.a, c.b), c.hue, 1e-9) << c.a << ", " << c.b;
}

// The published CIEDE2000 test pairs with their differences to four decimals.
struct Pair {
  TypeLab first;
  TypeLab second;
  double dE;
};
// Pairs 7 and 8 are the same colours in both orders, one of them without chroma. Pairs 9 to 12
// differ only in the last digit of one b, yet the result steps from 7.1792 to 7.2195 between pairs
// 10 and 11, because there the hue difference passes 180 degrees and the mean hue jumps by half a
// turn. Pairs 13 to 15 show the same kind of step on the other axis.
const Pair kPublishedPairs[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

TEST(ColourScience, Cie2000ReproducesThePublishedPairs) {
  // Pairs 10 and 14 hold hues exactly a half turn apart, the boundary of the wrap.
  int row = 0;
  for (const Pair& p : kPublishedPairs) {
    ++row;
    EXPECT_NEAR(Calc_dE2000(&p.first, &p.second), p.dE, 0.00005) << "pair " << row;
    // Swapping turns the signs of the lightness, chroma and hue differences together. They enter
    // the sum squared or as the product of two, so the result must not change.
    EXPECT_NEAR(Calc_dE2000(&p.second, &p.first), p.dE, 0.00005) << "pair " << row << " swapped";
    EXPECT_EQ(Calc_dE2000(&p.first, &p.first), 0.0) << "pair " << row;
  }
}

TEST(ColourScience, Cie94IsSymmetricWithTheMeanChroma) {
  // Both colours on one hue line: chromas 5 and 10, dE^2 = 9 + 9 + 16, no hue difference.
  const TypeLab first{50.0, 3.0, 4.0};
  const TypeLab second{47.0, 6.0, 8.0};
  const double C1 = 5.0;
  const double C2 = 10.0;
  const double dL = 3.0;
  const double dE2 = 9.0 + 9.0 + 16.0;
  const double dC = C1 - C2;
  const double dH2 = dE2 - dL * dL - dC * dC;  // 0: both on one hue line
  const double Cm = std::sqrt(C1 * C2);
  // Worked through: Cm = sqrt(50) = 7.071, the chroma weight is 1.3182 and -5 / 1.3182 = -3.793,
  // so the difference is sqrt(9 + 14.39) = 4.836.
  const double expected = std::sqrt(dL * dL + std::pow(dC / (1 + 0.045 * Cm), 2) + dH2 / std::pow(1 + 0.015 * Cm, 2));
  EXPECT_NEAR(Calc_dE94(&first, &second), expected, 1e-12);
  EXPECT_EQ(Calc_dE94(&first, &second), Calc_dE94(&second, &first));
  EXPECT_EQ(Calc_dE94(&first, &first), 0.0);

  // Opposite hues: the whole chroma difference is hue difference.
  const TypeLab red{50.0, 20.0, 0.0};
  const TypeLab green{50.0, -20.0, 0.0};
  // Both chromas are 20, so dC is 0 and dH is 40. The hue weight 1 + 0.015 x 20 = 1.3 brings that
  // to 30.77.
  EXPECT_NEAR(Calc_dE94(&red, &green), 40.0 / (1 + 0.015 * 20.0), 1e-9);
}

// Where Debian's colour-math package for python3 is installed, its CIEDE2000 agrees with
// ours on random pairs. Its package module path is added because the python3 in use may
// not be the system's; its matrix form is used because its scalar wrapper calls a numpy
// function newer numpy no longer has.
TEST(ColourScience, Cie2000AgreesWithTheColourMathPackage) {
  // The script prints the word missing and exits with success when either import fails, so an
  // absent package can be told from a script that broke.
  static const char* kScript = R"(
import sys
sys.path.append('/usr/lib/python3/dist-packages')
try:
    import numpy
    from colormath.color_diff_matrix import delta_e_cie2000
except Exception:
    print('missing'); sys.exit(0)
v = [float(x) for x in sys.argv[1:]]
for k in range(0, len(v), 6):
    print('%.10f' % delta_e_cie2000(numpy.array(v[k:k+3]), numpy.array([v[k+3:k+6]]))[0])
)";
  // The fixed seed repeats the same pairs in each run with one standard library, so a failing pair
  // can be looked into. The values are drawn in the order written, as a braced list is evaluated
  // from left to right.
  std::mt19937 random(20261215);
  std::uniform_real_distribution<double> lightness(0.0, 100.0);
  std::uniform_real_distribution<double> axis(-110.0, 110.0);
  std::vector<Pair> pairs;
  std::vector<std::string> args;
  for (int i = 0; i < 200; ++i) {
    Pair p{{lightness(random), axis(random), axis(random)}, {lightness(random), axis(random), axis(random)}, 0.0};
    // Every fourth pair is replaced by close neighbours, since independent random colours are
    // mostly far apart and would hardly test small differences.
    if (i % 4 == 0) p.second = {p.first.L + 1.0, p.first.a * 0.9, p.first.b + 2.0};  // near pairs too
    pairs.push_back(p);
    for (double v : {p.first.L, p.first.a, p.first.b, p.second.L, p.second.a, p.second.b}) {
      std::ostringstream text;
      text.precision(17);
      text << v;
      args.push_back(text.str());
    }
  }
  bool ok = false;
  const std::string out = qx::testing::RunPython(kScript, args, ok);
  ASSERT_TRUE(ok) << out;
  if (out.rfind("missing", 0) == 0) GTEST_SKIP() << "python3 colour-math package not installed";
  std::istringstream in(out);
  for (const Pair& p : pairs) {
    double theirs = -1.0;
    ASSERT_TRUE(in >> theirs);
    // 1e-4: for hues whose sum is 360 or more across the wrap, the package takes the
    // mean hue 360 degrees too high, which moves only the rotation term, by about 1e-5.
    EXPECT_NEAR(Calc_dE2000(&p.first, &p.second), theirs, 1e-4)
        << p.first.L << " " << p.first.a << " " << p.first.b << " / " << p.second.L << " " << p.second.a << " "
        << p.second.b;
  }
}

}  // namespace
