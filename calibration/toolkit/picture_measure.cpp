// Statistics over rectangles of a picture: means, brightest parts, noise, profiles and
// the pivot levels that later serve as the threshold of the line searches.

#include <algorithm>
#include <cmath>
#include <limits>

#include "calibration/toolkit/picture.h"

namespace {

// Marks an empty rectangle in the means and deviations, apart from the values that mark a refused
// one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Running sums of a histogram walk. Level() is the whole-number mean of the samples taken, cut
// down, not rounded, and 0 when nothing was taken: one sample of 250 and 19 of 10 give 440 / 20 =
// 22.
struct Walk {
  std::int64_t count = 0;
  std::int64_t weighted = 0;
  int lastLevel = 0;
  int Level() const { return count > 0 ? static_cast<int>(weighted / count) : 0; }
};

// Adds whole bins from the bright end (or the dark end) until `target` samples are in,
// never beyond the histogram; `lowest` is the last level a downward walk may add.
Walk WalkDown(const std::int64_t* bins, std::int64_t target, int lowest) {
  Walk walk;
  for (int level = 255; level >= lowest; --level) {
    walk.count += bins[level];
    walk.weighted += bins[level] * level;
    walk.lastLevel = level;
    // Tested after the bin is added, so a bin goes in whole and count may pass the target; even a
    // target of 0 takes the first level.
    if (walk.count >= target) break;
  }
  return walk;
}

// Mirror of WalkDown from level 0. Black samples count towards the target but add nothing to
// weighted, so they pull the mean down. A target larger than the sample count ends with lastLevel
// 255.
Walk WalkUp(const std::int64_t* bins, std::int64_t target) {
  Walk walk;
  for (int level = 0; level <= 255; ++level) {
    walk.count += bins[level];
    walk.weighted += bins[level] * level;
    walk.lastLevel = level;
    if (walk.count >= target) break;
  }
  return walk;
}

}  // namespace

// Guard for the raw reads below. Right and bottom are inclusive, so right == m_iWidth is already
// outside.
bool CPicture::RectangleInside(int top, int left, int right, int bottom) const {
  if (top < 0 || left < 0 || m_Buffer == nullptr || right >= m_iWidth || bottom >= m_iHeight) return false;
  // An empty rectangle passes without the data check; callers must handle it themselves before
  // they divide by its size.
  if (top > bottom || left > right) return true;
  // The last pixel has the highest offset, so it alone is compared with the bytes received: 10 x
  // 10 gray needs (9 * 10 + 9 + 1) * 1 = 100. The 64-bit product keeps large pictures from
  // overflowing.
  return (std::int64_t{bottom} * m_iWidth + right + 1) * BytePerPixel() <= m_iReceived;
}

// Checks no bounds: the rectangle must have passed RectangleInside and channel must be below
// BytePerPixel(). Clears all 256 bins first, so an inverted rectangle leaves them at zero.
void CPicture::Histogram(int top, int left, int right, int bottom, int channel, std::int64_t* bins) const {
  std::fill(bins, bins + 256, 0);
  const int bpp = BytePerPixel();
  for (int y = top; y <= bottom; ++y) {
    const std::uint8_t* line = m_Buffer + (std::int64_t{y} * m_iWidth) * bpp + channel;
    for (int x = left; x <= right; ++x) ++bins[line[x * bpp]];
  }
}

// Three outcomes: false with -1 for a refused rectangle, true with NaN for an empty one, true with
// the means otherwise. Gray pictures return their one mean in all three channels.
bool CPicture::GetAreaAverage(int top, int left, int right, int bottom, double& red, double& green,
                              double& blue) const {
  red = green = blue = -1.0;
  if (!RectangleInside(top, left, right, bottom)) return false;
  if (top > bottom || left > right) {
    red = green = blue = kNaN;
    return true;
  }
  const int bpp = BytePerPixel();
  std::int64_t sums[3] = {};
  for (int y = top; y <= bottom; ++y) {
    const std::uint8_t* pixel = m_Buffer + (std::int64_t{y} * m_iWidth + left) * bpp;
    for (int x = left; x <= right; ++x, pixel += bpp)
      for (int c = 0; c < bpp; ++c) sums[c] += pixel[c];
  }
  // Converted to double before the multiplication, so the pixel count cannot overflow an int.
  const double pixels = static_cast<double>(bottom - top + 1) * (right - left + 1);
  red = sums[0] / pixels;
  green = bpp == 3 ? sums[1] / pixels : red;
  blue = bpp == 3 ? sums[2] / pixels : red;
  return true;
}

// RGB intensity is the unweighted mean of the channel means: 30, 60, 90 give 60. An empty
// rectangle returns true with NaN.
bool CPicture::GetAreaAverage(int top, int left, int right, int bottom, double& intensity) const {
  if (m_PicData != PIC_RGB) return GetGrayAreaAverage(top, left, right, bottom, intensity);
  double red = 0, green = 0, blue = 0;
  const bool ok = GetAreaAverage(top, left, right, bottom, red, green, blue);
  intensity = ok ? (red + green + blue) / 3.0 : -1.0;
  return ok;
}

bool CPicture::GetGrayAreaAverage(int top, int left, int right, int bottom, double& mean) const {
  mean = -1.0;
  if (m_PicData == PIC_RGB) {
    // One byte a pixel over RGB data would walk the wrong layout; the channel means do not.
    double red = 0, green = 0, blue = 0;
    if (!GetAreaAverage(top, left, right, bottom, red, green, blue)) return false;
    mean = (red + green + blue) / 3.0;
    return true;
  }
  // The mean arrives through the red slot; the two copies in green and blue are dropped.
  double green = 0, blue = 0;
  return GetAreaAverage(top, left, right, bottom, mean, green, blue);
}

// Works in two passes: the plain mean first, then a mean per channel of the samples strictly
// closer to it than limit. With 0, nine 100s and ten 101s the plain mean is 95.5; at limit 20 the
// 0 drops out and 1910 / 19 remains.
bool CPicture::GetAreaAverageIgnorePossibleDust(int top, int left, int right, int bottom, double& red,
                                                double& green, double& blue, int limit) const {
  double plain[3] = {};
  if (!GetAreaAverage(top, left, right, bottom, plain[0], plain[1], plain[2])) {
    red = green = blue = -1.0;
    return false;
  }
  const int bpp = BytePerPixel();
  // For an empty gray rectangle only green turns NaN while red and blue stay -1, so a caller has
  // to test green.
  if (top > bottom || left > right) {
    red = green = blue = -1.0;
    green = kNaN;
    if (bpp == 3) red = blue = kNaN;
    return true;
  }
  double sums[3] = {};
  std::int64_t counts[3] = {};
  for (int y = top; y <= bottom; ++y) {
    const std::uint8_t* pixel = m_Buffer + (std::int64_t{y} * m_iWidth + left) * bpp;
    for (int x = left; x <= right; ++x, pixel += bpp)
      for (int c = 0; c < bpp; ++c)
        if (std::fabs(pixel[c] - plain[c]) < limit) {
          sums[c] += pixel[c];
          ++counts[c];
        }
  }
  double result[3];
  // When no sample lies within the limit, say half 0 and half 200 with limit 20, the plain mean
  // stands in and nothing divides by zero.
  for (int c = 0; c < 3; ++c) result[c] = counts[c] > 0 ? sums[c] / counts[c] : plain[c];
  red = result[0];
  green = bpp == 3 ? result[1] : result[0];
  blue = bpp == 3 ? result[2] : result[0];
  return true;
}

// Mean of the brightest percent of the samples. Each channel walks its own histogram, so the three
// results need not come from the same pixels.
bool CPicture::GetAreaTopAverage(int percent, int top, int left, int right, int bottom, double& red,
                                 double& green, double& blue) const {
  red = green = blue = -1.0;
  if (!RectangleInside(top, left, right, bottom)) return false;
  const int bpp = BytePerPixel();
  const std::int64_t pixels =
      top > bottom || left > right ? 0 : std::int64_t{bottom - top + 1} * (right - left + 1);
  // Less than one whole pixel asked for: 10 per cent of 9 pixels is 90, which gives 0.0 with
  // success. An empty rectangle ends here too.
  if (std::int64_t{percent} * pixels <= 99) {
    red = green = blue = 0.0;
    return true;
  }
  const std::int64_t target = std::int64_t{percent} * pixels / 100;
  double result[3] = {};
  for (int c = 0; c < bpp; ++c) {
    std::int64_t bins[256];
    Histogram(top, left, right, bottom, c, bins);
    // The walk stops at level 1, so black samples stay out even if the target is not reached; an
    // all-black channel has count 0, hence the divisor of at least 1.
    const Walk walk = WalkDown(bins, target, 1);
    result[c] = static_cast<double>(walk.weighted) / static_cast<double>(std::max<std::int64_t>(walk.count, 1));
  }
  red = result[0];
  green = bpp == 3 ? result[1] : result[0];
  blue = bpp == 3 ? result[2] : result[0];
  return true;
}

// Refuses RGB with -1 instead of returning one channel as if it were gray.
bool CPicture::GetAreaTopAverage_Gray(int percent, int top, int left, int right, int bottom, double& mean) const {
  if (m_PicData == PIC_RGB) {
    mean = -1.0;
    return false;
  }
  double green = 0, blue = 0;
  return GetAreaTopAverage(percent, top, left, right, bottom, mean, green, blue);
}

// Turns a corner and a size into inclusive corners; note that y goes first, as top. The mean is
// cut to a whole number, -1 stands for a refused or empty area, and formats other than RGB and
// gray give 0.
int CPicture::GetIntensityAt(int x, int y, int width, int height) const {
  double value = 0.0;
  if (m_PicData == PIC_RGB) {
    double red = 0, green = 0, blue = 0;
    if (!GetAreaAverage(y, x, x + width - 1, y + height - 1, red, green, blue)) return -1;
    value = (red + green + blue) / 3.0;
  } else if (m_PicData == PIC_GRAY) {
    if (!GetGrayAreaAverage(y, x, x + width - 1, y + height - 1, value)) return -1;
  } else {
    return 0;
  }
  // NaN is sorted out before the cast, because converting it to int is undefined.
  return std::isnan(value) ? -1 : static_cast<int>(value);
}

// Averages 20 * log10(deviation / value) over the pixels and flips the sign, so a larger result
// means less noise. A refused or empty rectangle returns true with 0.0; false is kept for formats
// other than RGB and gray.
bool CPicture::Get_dB(int top, int left, int right, int bottom, double& decibels) const {
  decibels = 0.0;
  if (m_PicData == PIC_RGB) {
    double mean[3] = {};
    if (!GetAreaAverage(top, left, right, bottom, mean[0], mean[1], mean[2]) || top > bottom || left > right)
      return true;
    double sum = 0.0;
    std::int64_t count = 0;
    for (int y = top; y <= bottom; ++y) {
      const std::uint8_t* pixel = m_Buffer + (std::int64_t{y} * m_iWidth + left) * 3;
      for (int x = left; x <= right; ++x, pixel += 3) {
        // A colour pixel is treated as a vector: d is its distance from the mean colour, m its own
        // length.
        double d2 = 0.0, m2 = 0.0;
        for (int c = 0; c < 3; ++c) {
          d2 += (pixel[c] - mean[c]) * (pixel[c] - mean[c]);
          m2 += static_cast<double>(pixel[c]) * pixel[c];
        }
        const double d = std::sqrt(d2);
        const double m = std::sqrt(m2);
        // Leaves out pixels equal to the mean, whose logarithm would be minus infinity, and black
        // ones, which would divide by zero.
        if (d > 1e-7 && m > 1e-7) {
          sum += 20.0 * std::log10(d / m);
          ++count;
        }
      }
    }
    if (count > 0) decibels = -(sum / count);
    return true;
  }
  if (m_PicData != PIC_GRAY) return false;
  double mean = 0.0;
  if (!GetGrayAreaAverage(top, left, right, bottom, mean) || top > bottom || left > right) return true;
  // Moves a whole-number mean off the pixel levels, so a flat area still gets a finite result: at
  // 100 the deviation is 0.001 and the answer 100 dB.
  if (mean == std::floor(mean)) mean += 0.001;
  double sum = 0.0;
  std::int64_t count = 0;
  for (int y = top; y <= bottom; ++y) {
    const std::uint8_t* pixel = m_Buffer + std::int64_t{y} * m_iWidth + left;
    for (int x = left; x <= right; ++x, ++pixel) {
      // A black pixel would be the divisor in the ratio below.
      if (*pixel == 0) continue;
      const double d = std::max(std::fabs(*pixel - mean), 1e-7);
      sum += 20.0 * std::log10(d / *pixel);
      ++count;
    }
  }
  if (count > 0) decibels = -(sum / count);
  return true;
}

// Sample deviation with n - 1, from count, sum and sum of squares in one pass: 10 and 20 give (2 *
// 500 - 30 * 30) / (1 * 2) = 50, so the root of 50. A refusal leaves 0.0, not -1.
bool CPicture::GetStandardDeviation(int top, int left, int right, int bottom, double& red, double& green,
                                    double& blue) const {
  red = green = blue = 0.0;
  if (m_PicData != PIC_RGB || !RectangleInside(top, left, right, bottom)) return false;
  double result[3];
  for (int c = 0; c < 3; ++c) {
    double n = 0.0, s = 0.0, q = 0.0;
    for (int y = top; y <= bottom; ++y) {
      const std::uint8_t* line = m_Buffer + std::int64_t{y} * m_iWidth3 + c;
      for (int x = left; x <= right; ++x) {
        const double v = line[3 * x];
        n += 1.0;
        s += v;
        q += v * v;
      }
    }
    result[c] = n > 0.0 ? std::sqrt((n * q - s * s) / ((n - 1.0) * n)) : kNaN;
  }
  red = result[0];
  green = result[1];
  blue = result[2];
  return true;
}

// The same formula for one byte a pixel. Here too a refusal leaves 0.0 and an empty rectangle
// gives NaN.
bool CPicture::GetStandardDeviation_Gray(int top, int left, int right, int bottom, double& deviation) const {
  deviation = 0.0;
  if (m_PicData != PIC_GRAY || !RectangleInside(top, left, right, bottom)) return false;
  double n = 0.0, s = 0.0, q = 0.0;
  for (int y = top; y <= bottom; ++y) {
    const std::uint8_t* line = m_Buffer + std::int64_t{y} * m_iWidth;
    for (int x = left; x <= right; ++x) {
      const double v = line[x];
      n += 1.0;
      s += v;
      q += v * v;
    }
  }
  deviation = n > 0.0 ? std::sqrt((n * q - s * s) / ((n - 1.0) * n)) : kNaN;
  return true;
}

// Counts bytes, not pixels, strictly below level and cuts the percentage down: RGB pixels of 1, 2,
// 3 at level 2 have one byte in three under it, so 33.
int CPicture::PercentUnder(int level) const {
  if ((m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || m_iReceived < 1 || m_Buffer == nullptr) return 0;
  std::int64_t under = 0;
  for (int i = 0; i < m_iReceived; ++i) under += m_Buffer[i] < level ? 1 : 0;
  return static_cast<int>(under * 100.0 / m_iReceived);
}

bool CPicture::AverageCollums_RGB(float* red, float* green, float* blue, int x, int y, int columns,
                                  int lines) const {
  if (m_PicData != PIC_RGB || red == nullptr || green == nullptr || blue == nullptr || columns < 0) return false;
  // Cleared before the geometry test, so a window outside the picture leaves zeros, while a wrong
  // format or null array leaves the outputs untouched. Each array must hold columns floats.
  std::fill(red, red + columns, 0.0f);
  std::fill(green, green + columns, 0.0f);
  std::fill(blue, blue + columns, 0.0f);
  // The 64-bit sums run first, so the int corners handed to RectangleInside cannot overflow.
  if (x < 0 || y < 0 || std::int64_t{x} + columns > m_iWidth || std::int64_t{y} + lines > m_iHeight || lines < 1 ||
      columns < 1 || !RectangleInside(y, x, x + columns - 1, y + lines - 1))
    return false;
  float* out[3] = {red, green, blue};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < columns; ++i) {
      std::int64_t sum = 0;
      for (int line = y; line < y + lines; ++line) sum += m_Buffer[std::int64_t{line} * m_iWidth3 + 3 * (x + i) + c];
      out[c][i] = static_cast<float>(sum) / static_cast<float>(lines);
    }
  return true;
}

// One-channel form of the column profile, with the same rule on when the output is zeroed.
bool CPicture::AverageCollums_Gray(float* means, int x, int y, int columns, int lines) const {
  if (m_PicData != PIC_GRAY || means == nullptr || columns < 0) return false;
  std::fill(means, means + columns, 0.0f);
  if (x < 0 || y < 0 || std::int64_t{x} + columns > m_iWidth || std::int64_t{y} + lines > m_iHeight || lines < 1 ||
      columns < 1 || !RectangleInside(y, x, x + columns - 1, y + lines - 1))
    return false;
  for (int i = 0; i < columns; ++i) {
    std::int64_t sum = 0;
    for (int line = y; line < y + lines; ++line) sum += m_Buffer[std::int64_t{line} * m_iWidth + x + i];
    means[i] = static_cast<float>(sum) / static_cast<float>(lines);
  }
  return true;
}

// Threshold for a full-height band of columns, halfway between the mean of its lightest and
// darkest samples. 100 is the answer for what cannot be measured. The light percentage comes first
// here, the dark one first in the rectangle overload.
int CPicture::FindGrayPivot(int left, int right, int lightPercent, int darkPercent) const {
  if ((m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || m_iHeight < 1) return 100;
  if (left > right || !RectangleInside(0, left, right, m_iHeight - 1)) return 100;
  const std::int64_t pixels = std::int64_t{m_iHeight} * (right - left + 1);
  if (pixels < 10) return 100;
  std::int64_t bins[256] = {};
  const int bpp = BytePerPixel();
  for (int y = 0; y < m_iHeight; ++y) {
    const std::uint8_t* pixel = m_Buffer + (std::int64_t{y} * m_iWidth + left) * bpp;
    // An RGB pixel enters the single histogram as the whole-number mean of its channels.
    for (int x = left; x <= right; ++x, pixel += bpp)
      ++bins[bpp == 3 ? (pixel[0] + pixel[1] + pixel[2]) / 3 : pixel[0]];
  }
  // At least 10 samples go into each level, so a few stray pixels do not set it alone. Targets
  // beyond the band end with the histogram.
  const int light = WalkDown(bins, std::max<std::int64_t>(10, lightPercent * pixels / 100), 0).Level();
  const int dark = WalkUp(bins, std::max<std::int64_t>(10, darkPercent * pixels / 100)).Level();
  // Clear contrast takes the midpoint: 20 and 200 give 110. With little contrast and a light level
  // above 150 both ends count as light, so 150 and 200 give 200 / 2 = 100. Otherwise the midpoint
  // again: 100 and 140 give 120.
  if (light - dark > 74) return (dark + light) / 2;
  if (light > 150) return light / 2;
  return (dark + light) / 2;
}

// Rectangle and single-channel form. An early 100 leaves lightLevel and darkLevel unwritten.
// Bottom is limited to the picture, right is not, and an unknown channel falls back to 0.
int CPicture::FindGrayPivot(int left, int right, int top, int bottom, int darkPercent, int lightPercent,
                            int channel, int& lightLevel, int& darkLevel) const {
  if (m_iHeight < 1) return 100;
  bottom = std::min(bottom, m_iHeight - 1);
  const int bpp = BytePerPixel();
  if (channel < 0 || channel >= bpp) channel = 0;
  if (left > right || top > bottom || !RectangleInside(top, left, right, bottom)) return 100;
  const std::int64_t pixels = std::int64_t{right - left + 1} * (bottom - top + 1);
  std::int64_t bins[256];
  Histogram(top, left, right, bottom, channel, bins);
  int light = 0;
  int dark = 0;
  // A share of less than one sample is not walked, and its level stays 0.
  if (lightPercent * pixels > 99) light = WalkDown(bins, lightPercent * pixels / 100, 0).Level();
  if (darkPercent * pixels > 99) dark = WalkUp(bins, darkPercent * pixels / 100).Level();
  lightLevel = light;
  darkLevel = dark;
  // Little contrast in a light area reports dark as 0 and halves the light level: 200 and 202 give
  // 101.
  if (dark + 4 < light || light < 151) return (dark + light) / 2;
  darkLevel = 0;
  return light / 2;
}

// Writes one threshold per channel, so levels needs BytePerPixel() bytes. It uses the levels at
// which the walks stop, not the means of the samples taken.
bool CPicture::FindPivot(std::uint8_t* levels, int left, int right, int top, int bottom, double darkFraction,
                         double lightFraction, double weight) const {
  if ((m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || levels == nullptr) return false;
  right = std::min(right, m_iWidth - 1);
  bottom = std::min(bottom, m_iHeight - 1);
  if (left > right || top > bottom || !RectangleInside(top, left, right, bottom)) return false;
  const double pixels = static_cast<double>(bottom - top + 1) * (right - left + 1);
  const std::int64_t darkCount = std::max<std::int64_t>(1, static_cast<std::int64_t>(darkFraction * pixels));
  const std::int64_t lightCount = std::max<std::int64_t>(1, static_cast<std::int64_t>(lightFraction * pixels));
  for (int c = 0; c < BytePerPixel(); ++c) {
    std::int64_t bins[256];
    Histogram(top, left, right, bottom, c, bins);
    const int lo = WalkUp(bins, darkCount).lastLevel;
    const int hi = WalkDown(bins, lightCount, 0).lastLevel;
    // Weight 1 gives the light level, 0 the dark one, and 0.5 is added for rounding: 255 * 0.5 + 0
    // + 0.5 = 128. The clamp comes before the cast, since 255.5 or an outlying weight would not
    // fit a byte.
    const double level = hi * weight + lo * (1.0 - weight) + 0.5;
    levels[c] = static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0));
  }
  return true;
}

// Root of the summed squared channel differences between two square neighbourhoods, divided by the
// number of positions. A negative size counts as no difference.
bool CPicture::DiffSquars(int size, int x1, int y1, int x2, int y2, double& difference) const {
  if (size < 0) {
    difference = 0.0;
    return true;
  }
  // An even size grows to the next odd one: 2 and 3 both give h = 1, a 3 x 3 square.
  const int h = size / 2;
  double sum = 0.0;
  for (int dy = -h; dy <= h; ++dy)
    for (int dx = -h; dx <= h; ++dx) {
      std::uint8_t a[3] = {}, b[3] = {};
      // A position is skipped when either pixel cannot be had, yet n below still counts the full
      // square.
      if (!GetPixel(x1 + dx, y1 + dy, a[0], a[1], a[2]) || !GetPixel(x2 + dx, y2 + dy, b[0], b[1], b[2])) continue;
      for (int c = 0; c < 3; ++c) sum += double(a[c] - b[c]) * (a[c] - b[c]);
    }
  const double n = std::max(1.0, double(2 * h + 1) * (2 * h + 1));
  difference = std::sqrt(sum) / n;
  return true;
}
