// Resampling checked against a plain reference written from the rules (sizes and every
// pixel), against libvips within a stated tolerance on smooth pages, and the front
// ends' wiring.

#include "filters/filter_scale.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/page_pattern.h"
#include "testing/scripted_source.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::PlayThrough;

// ---- The reference: a whole page in memory, one sample (or bit) at a time. ----

struct Page {
  QX::ColorDepthType depth;
  int width = 0, length = 0;
  std::vector<std::uint8_t> bytes;
  int LineBytes() const { return static_cast<int>(QX::LineBytes(depth, width)); }
  int Channels() const { return depth == QX::eColorDepthRGB24 ? 3 : 1; }
  int Get(int x, int y, int c) const {
    const std::uint8_t* line = bytes.data() + static_cast<std::size_t>(y) * LineBytes();
    // The leftmost pixel of a byte is its highest bit, so x = 0 shifts by 7 and x = 7 by 0.
    if (depth == QX::eColorDepthBW) return (line[x / 8] >> (7 - x % 8)) & 1;
    return line[x * Channels() + c];
  }
  void Set(int x, int y, int c, int v) {
    std::uint8_t* line = bytes.data() + static_cast<std::size_t>(y) * LineBytes();
    if (depth == QX::eColorDepthBW) {
      if (v) {
        line[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      } else {
        line[x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
      }
    } else {
      line[x * Channels() + c] = static_cast<std::uint8_t>(v);
    }
  }
};

// Input samples averaged into one bin: 1 / s rounded to the nearest whole number, at least 1. A
// factor of 0.3 gives 3.33 and so 3, 0.7 gives 1.43 and so 1, and enlarging always gives 1.
int BinSize(float s) { return std::max(1, static_cast<int>(std::trunc(static_cast<double>(1.0f / s) + 0.5))); }

// One line of `count` samples resampled to `out` samples by the walk of the horizontal
// rule; `bw` compares with half the scale instead of averaging.
std::vector<int> ResampleRow(const std::vector<int>& in, int out, float s, int sampling, bool bw) {
  const int W = static_cast<int>(in.size());
  std::vector<int> r(out, 0);
  if (sampling == 0) {
    // The position is truncated, not rounded: at factor 2 outputs 0 and 1 both read input 0. The
    // minimum keeps the last outputs inside the line.
    for (int o = 0; o < out; ++o) r[o] = in[std::min(W - 1, static_cast<int>(static_cast<float>(o) / s))];
    return r;
  }
  const int n = BinSize(s);
  // With bins of one sample, each output blends two neighbours in sixteenths. At factor 2, output
  // 1 stands at 0.5, so w is 8 and both count equally.
  if (n == 1) {
    for (int o = 0; o < out; ++o) {
      const float p = static_cast<float>(o) / s;
      int i = static_cast<int>(p);
      int w = static_cast<int>((p - static_cast<float>(i)) * 16);
      // The last sample has no right neighbour, so it is taken whole; otherwise in[i + 1] would be
      // read past the end.
      if (i >= W - 1) i = W - 1, w = 0;
      const int v = in[i] * (16 - w) + (w ? in[i + 1] * w : 0);
      r[o] = bw ? (v >= 8) : (v >> 4);
    }
    return r;
  }
  // The factor left over after binning: 0.3 with bins of 3 leaves 0.9, while 0.5 with bins of 2
  // leaves 1, so each bin then yields one output.
  const float nf = static_cast<float>(n) * s;
  int S = 0, P = 0, o = 0;
  // S gathers the current bin and P holds the sum of the one before. When bin b is full, the
  // outputs standing at or before it can be blended from the two.
  for (int x = 0; x < W; ++x) {
    S += in[x];
    if (x % n == n - 1) {
      const int b = x / n;
      const int last = static_cast<int>(static_cast<float>(b) * nf);
      for (; o <= last && o < out; ++o) {
        // w is the share of the newer bin. For bin 0 it comes to 16, so the zero that P starts
        // with has no weight. With 0.9 left over, output 1 stands at 1.11 between bins 1 and 2 and
        // gives bin 2 a weight of 1.
        const int w = static_cast<int>((static_cast<float>(o) / nf - static_cast<float>(b - 1)) * 16);
        const int v = (16 - w) * P + w * S;
        r[o] = bw ? (v >= 8 * n) : v / (16 * n);
      }
      P = S;
      S = 0;
    }
  }
  // Outputs past the last full bin use that bin, or the unfinished one filled up with copies of
  // the last sample. With 100 samples in bins of 3, sample 99 is alone and counts three times.
  int T = P;
  if (W % n != 0) T = S + (n - W % n) * in[W - 1];
  for (; o < out; ++o) r[o] = bw ? (16 * T >= 8 * n) : (16 * T) / (16 * n);
  return r;
}

// Nearest rounds the span and interpolating truncates it and adds 1, so the lengths can differ:
// 100 lines at factor 2 give 198 and 199. At least one line always remains.
int ReferenceLength(int L, float s, int sampling) {
  const float span = static_cast<float>(L - 1) * s;
  const int len = sampling == 0 ? static_cast<int>(span + 0.5f) : static_cast<int>(span) + 1;
  return std::max(1, len);
}

// The vertical rule: output line o stands at o / s (bins: o / nf); interpolating puts
// the weight trunc((i - q) x 16) on the line (bin) before the first one at or past it.
std::vector<int> ResampleColumn(const std::vector<int>& in, int out, float s, int sampling, bool bw) {
  const int L = static_cast<int>(in.size());
  std::vector<int> r(out, 0);
  if (sampling == 0) {
    for (int o = 0; o < out; ++o) r[o] = in[std::min(L - 1, static_cast<int>(static_cast<float>(o) / s))];
    return r;
  }
  const int n = BinSize(s);
  const float nf = static_cast<float>(n) * s;
  // Bin sums, the unfinished last bin completed with copies of the last line.
  std::vector<int> bins;
  // Clamping y + k to the last line supplies the copies: 5 lines in bins of 3 give 0+1+2 and
  // 3+4+4.
  for (int y = 0; y < L; y += n) {
    int sum = 0;
    for (int k = 0; k < n; ++k) sum += in[std::min(y + k, L - 1)];
    bins.push_back(sum);
  }
  if (n == 1) bins = in;
  const int B = static_cast<int>(bins.size());
  for (int o = 0; o < out; ++o) {
    // Finds the first bin at or past the output position; b reaches B when the output lies beyond
    // them all.
    int b = 0;
    while (b < B && !(static_cast<float>(o) <= static_cast<float>(b) * nf)) ++b;
    int v, scale;
    if (b < B) {
      const float q = std::max(static_cast<float>(b) - 1.0f, static_cast<float>(o) / nf);
      // The truncated weight belongs to the earlier bin here, but to the later one in ResampleRow.
      // Output 1 at factor 0.3 thus weighs bins 1 and 2 as 14 to 2 here and as 15 to 1 there, so
      // the two functions cannot be merged.
      const int w = std::clamp(static_cast<int>((static_cast<float>(b) - q) * 16), 0, 16);
      v = (b > 0 ? bins[b - 1] : 0) * w + bins[b] * (16 - w);
    } else {
      // The last bin is taken with the full weight of 16, so the division below suits both
      // branches.
      v = bins[B - 1] * 16;
    }
    scale = 16 * n;
    r[o] = bw ? (v >= scale / 2) : (n == 1 ? v >> 4 : v / scale);
  }
  return r;
}

Page Reference(const Page& in, float sx, int samplingX, float sy, int samplingY) {
  // An index is a number in a colour table, and the mean of two indexes would name an unrelated
  // colour, so both axes fall back to nearest.
  if (in.depth == QX::eColorDepthIndexed) samplingX = samplingY = 0;
  const bool bw = in.depth == QX::eColorDepthBW;
  // The width follows one formula for both samplings: 100 pixels at factor 0.3 give trunc(29.7) +
  // 1 = 30.
  const int wOut = static_cast<int>(static_cast<float>(in.width - 1) * sx) + 1;
  const int lOut = ReferenceLength(in.length, sy, samplingY);
  // The horizontal pass comes first and its results are stored as whole bytes or bits. That order
  // matters, because each pass truncates and swapping them could change pixels.
  Page mid{in.depth, wOut, in.length, {}};
  mid.bytes.assign(static_cast<std::size_t>(mid.LineBytes()) * in.length, 0);
  for (int y = 0; y < in.length; ++y) {
    for (int c = 0; c < in.Channels(); ++c) {
      std::vector<int> row(in.width);
      for (int x = 0; x < in.width; ++x) row[x] = in.Get(x, y, c);
      const auto r = ResampleRow(row, wOut, sx, samplingX, bw);
      for (int x = 0; x < wOut; ++x) mid.Set(x, y, c, r[x]);
    }
  }
  Page out{in.depth, wOut, lOut, {}};
  out.bytes.assign(static_cast<std::size_t>(out.LineBytes()) * lOut, 0);
  for (int x = 0; x < wOut; ++x) {
    for (int c = 0; c < in.Channels(); ++c) {
      std::vector<int> column(in.length);
      for (int y = 0; y < in.length; ++y) column[y] = mid.Get(x, y, c);
      const auto r = ResampleColumn(column, lOut, sy, samplingY, bw);
      for (int y = 0; y < lOut; ++y) out.Set(x, y, c, r[y]);
    }
  }
  return out;
}

// The bits of a 1-bit line past the width are not pixels.
std::vector<std::uint8_t> PixelsOnly(const Page& page) {
  // A full last byte has to return early: the mask below would be 0 for it and erase eight real
  // pixels.
  if (page.depth != QX::eColorDepthBW || page.width % 8 == 0) return page.bytes;
  std::vector<std::uint8_t> bytes = page.bytes;
  const int lb = page.LineBytes();
  // Keeps the upper width % 8 bits of each line's last byte: for a remainder of 3, 0xFF00 >> 3 is
  // 0x1FE0, whose low byte is 0xE0.
  for (int y = 0; y < page.length; ++y) bytes[static_cast<std::size_t>(y) * lb + lb - 1] &= static_cast<std::uint8_t>(0xFF00 >> (page.width % 8));
  return bytes;
}

TEST(CFilterScale, MatchesTheReferenceForEveryFactorSamplingAndDepth) {
  // The factors cover enlarging, shrinking with bins of one sample (0.7), bins that map one to one
  // onto outputs (0.5 and a third) and bins that are blended again (0.3).
  const float factors[] = {2.0f, 0.5f, 0.3f, 1.0f / 3.0f, 1.37f, 0.7f};
  const QX::ColorDepthType depths[] = {QX::eColorDepthBW, QX::eColorDepthGray8, QX::eColorDepthRGB24,
                                       QX::eColorDepthIndexed};
  for (QX::ColorDepthType depth : depths) {
    for (float s : factors) {
      for (int sampling : {0, 1}) {
        for (auto [w, l] : {std::pair{100, 100}, {37, 23}, {9, 5}}) {
          for (bool openLength : {false, true}) {
            QX::CFilterScale stage;
            stage.m_options = {s, s, 0, sampling, sampling};
            const auto run = PlayThrough(stage, PageHeader(depth, w, openLength ? 0 : l), l, 7u + w);
            ASSERT_EQ(run.result.code, 0);
            const Page expected = Reference(Page{depth, w, l, run.input}, s, sampling, s, sampling);
            const std::string what = "depth " + std::to_string(depth) + " factor " + std::to_string(s) +
                                     " sampling " + std::to_string(sampling) + " " + std::to_string(w) + "x" +
                                     std::to_string(l) + (openLength ? " open" : "");
            ASSERT_EQ(run.output.width, expected.width) << what;
            // An open length is passed on as 0, because the stage cannot know the line count when
            // the page starts.
            EXPECT_EQ(run.output.length, openLength ? 0 : expected.length) << what;
            // A page of open length sampled nearest gets every output line whose position
            // falls on it; with an announced length it stops at that length.
            int lines = expected.length;
            // Counts the outputs whose truncated position is still an input line. 100 lines at
            // factor 2 give 200, two more than the 198 of an announced page.
            if (openLength && (sampling == 0 || depth == QX::eColorDepthIndexed)) {
              lines = 0;
              while (static_cast<int>(static_cast<float>(lines) / s) <= l - 1) ++lines;
            }
            ASSERT_EQ(run.lineCount, lines) << what;
            // With a different line count the reference page has another size, so just the count
            // is checked.
            if (lines != expected.length) continue;
            EXPECT_EQ(PixelsOnly(Page{depth, expected.width, expected.length, run.lines}), PixelsOnly(expected)) << what;
          }
        }
      }
    }
  }
}

TEST(CFilterScaleY, NearestSendsTheFirstLineAndRepeatsLinesWhenEnlarging) {
  QX::CFilterScaleY stage;
  // The three options are factor, type and sampling.
  stage.m_options = {2.0f, 0, 0};
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 4, 100), 100);
  // The span is 99 x 2 = 198, which nearest sampling takes as the length without adding 1.
  ASSERT_EQ(run.lineCount, 198);
  EXPECT_TRUE(std::equal(run.lines.begin(), run.lines.begin() + 4, run.input.begin()));      // line 0
  EXPECT_TRUE(std::equal(run.lines.begin() + 4, run.lines.begin() + 8, run.input.begin()));  // and again
  EXPECT_TRUE(std::equal(run.lines.begin() + 8, run.lines.begin() + 12, run.input.begin() + 4));
}

TEST(CFilterScaleY, BinnedHalvingKeepsTheLastBinAndCompletesAPartialOne) {
  // 100 lines fill 50 bins exactly; with 101 the length is trunc(100 x 0.5) + 1 = 51 and the last
  // bin has a single line.
  for (auto [lines, expected] : {std::pair{100, 50}, {101, 51}}) {
    QX::CFilterScaleY stage;
    stage.m_options = {0.5f, 0, 1};
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 1, lines), lines);
    ASSERT_EQ(run.lineCount, expected);
    EXPECT_EQ(run.output.length, expected);
    EXPECT_EQ(run.lines[49], (run.input[98] + run.input[99]) / 2);
    if (lines == 101) {
      EXPECT_EQ(run.lines[50], run.input[100]);  // line 100 counted twice
    }
  }
}

TEST(CFilterScaleX, KnownSizesAndAverages) {
  struct Row {
    float s;
    int sampling, width, out;
  };
  for (const Row& r : {Row{2.0f, 1, 100, 199}, Row{0.5f, 1, 100, 50}, Row{0.3f, 1, 100, 30}, Row{2.0f, 0, 100, 199}}) {
    QX::CFilterScaleX stage;
    stage.m_options = {r.s, 0, r.sampling};
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, r.width, 1), 1);
    ASSERT_EQ(run.output.width, r.out) << r.s;
    if (r.s == 0.5f) {
      // Bins of 2 map one to one onto outputs, so output 7 is the truncated mean of pixels 14 and
      // 15.
      EXPECT_EQ(run.lines[7], (run.input[14] + run.input[15]) / 2);
    }
    if (r.s == 0.3f) {
      EXPECT_EQ(run.lines[29], run.input[99]);  // the unfinished bin: pixel 99 counted three times
    }
  }
}

TEST(CFilterScaleX, HalvesOneBitLinesSettingABitWhenEitherInputBitIsSet) {
  QX::CFilterScaleX stage;
  stage.m_options = {0.5f, 0, 1};
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthBW, 8, 1)).code, 0);
  // Each pair of input bits becomes one output bit. The threshold is half the scale, which one set
  // bit of two already reaches, so the pairs 10, 01, 00 and 11 give 1, 1, 0 and 1.
  stage.GetLine()[0] = 0b10'01'00'11;
  ASSERT_EQ(stage.SubmitLine().code, 0);
  // Eight pixels halve to four, so the lower half of the byte holds no pixels and is masked off.
  EXPECT_EQ(receiver.Line(0)[0] & 0xF0, 0b1101'0000);
}

TEST(CFilterScale, ResolutionFollowsTheFactorWithTypeOne) {
  QX::CFilterScale stage;
  stage.m_options = {0.5, 1.0 / 3.0, 1, 1, 1};
  QX::ImageTransferHeader header = PageHeader(QX::eColorDepthGray8, 10, 9);
  // Different resolutions across and along, so each axis shows which one it scaled.
  header.dpiX = 600;
  header.dpiY = 300;
  const auto run = PlayThrough(stage, header, 9);
  EXPECT_EQ(run.output.dpiX, 300);
  EXPECT_EQ(run.output.dpiY, 100);
  // The same stage is used again, which also shows that the type is read anew when a page opens.
  stage.m_options.type = 0;
  const auto kept = PlayThrough(stage, header, 9);
  EXPECT_EQ(kept.output.dpiX, 600);
  EXPECT_EQ(kept.output.dpiY, 300);
}

TEST(CFilterScale, RefusesDepthsFactorsAndSamplingsItCannotRun) {
  struct Row {
    QX::ColorDepthType depth;
    double s;
    int sampling;
  };
  // Each row has one reason to fail: two depths that cannot be resampled, a negative factor
  // (active, since its absolute value is tested), bins of 300 samples, an unknown sampling, and a
  // width that would not fit 32 bits.
  const Row rows[] = {{QX::eColorDepthGray16, 0.5, 0}, {QX::eColorDepthRGB48, 2.0, 1}, {QX::eColorDepthGray8, -0.5, 0},
                      {QX::eColorDepthGray8, 1.0 / 300, 1}, {QX::eColorDepthGray8, 0.5, 2},
                      {QX::eColorDepthGray8, 1e12, 0}};
  for (const Row& r : rows) {
    QX::CFilterScale stage;
    stage.m_options = {r.s, r.s, 0, r.sampling, r.sampling};
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(PageHeader(r.depth, 1000, 10)).code, QX::FilterErrorCode(1043)) << r.s;
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

TEST(CFilterScale, WiresOnlyTheActiveAxes) {
  struct Row {
    double sx, sy;
    int width, length;
  };
  // A 16-bit page passes when no axis is active; an active one refuses it.
  for (const Row& r : {Row{1.0, 1.0, 100, 50}, Row{0.0, 0.5, 100, 25}, Row{1.0000005, 1.0, 100, 50},
                       Row{0.5, 0.0, 50, 50}, Row{1e-7, 1.0, 100, 50}}) {
    const bool active = r.width != 100 || r.length != 50;
    QX::CFilterScale stage;
    stage.m_options = {r.sx, r.sy, 0, 0, 0};
    const auto wide = PlayThrough(stage, PageHeader(QX::eColorDepthGray16, 100, 50), 50);
    // The 16-bit page serves as a probe: a resampling stage refuses that depth, so a page that
    // gets through proves none was wired in.
    EXPECT_EQ(wide.result.code, active ? QX::FilterErrorCode(1043) : 0) << r.sx << " " << r.sy;
    if (!active) {
      EXPECT_EQ(wide.lines, wide.input);
    }
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 100, 50), 50);
    EXPECT_EQ(run.output.width, r.width);
    EXPECT_EQ(run.output.length, r.length);
  }
}

TEST(CFilterScale, HandsOutTheNextReceiversBufferWhenNothingIsScaled) {
  QX::CFilterScale stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 4, 1)).code, 0);
  unsigned char* line = stage.GetLine();
  std::fill_n(line, 4, 0x11);
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.Line(0), std::vector<std::uint8_t>(4, 0x11));
}

TEST(CFilterScaleToSize, DerivesOneFactorForBothAxes) {
  struct Row {
    int width, length;
    double minScale, maxScale;
    int pageWidth, pageLength;
    double factor;
  };
  // In order: the width limit alone, a limit above the page size that does not enlarge, a lower
  // bound that does, a length limit ignored because the page length is open, the smaller of two
  // factors, and no limits at all.
  const Row rows[] = {
      {1000, 0, 0.0, 1.0, 2000, 100, 0.5},  {3000, 0, 0.0, 1.0, 2000, 100, 1.0},
      {3000, 0, 1.5, 2.0, 2000, 100, 1.5},  {0, 500, 0.0, 1.0, 2000, 0, 1.0},
      {1000, 25, 0.0, 1.0, 2000, 100, 0.25}, {0, 0, 0.0, 1.0, 2000, 100, 1.0},
  };
  for (const Row& r : rows) {
    QX::FilterScaleToSizeOptions o;
    o.width = r.width;
    o.length = r.length;
    o.minScale = r.minScale;
    o.maxScale = r.maxScale;
    EXPECT_DOUBLE_EQ(QX::CFilterScaleToSize::Factor(o, PageHeader(QX::eColorDepthGray8, r.pageWidth, r.pageLength)),
                     r.factor);
  }
  QX::CFilterScaleToSize stage;
  stage.m_options.width = 50;
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 100, 40), 40);
  EXPECT_EQ(run.output.width, 50);
  // Nearest is the default sampling, so 40 lines give trunc(39 x 0.5 + 0.5) = 20.
  EXPECT_EQ(run.output.length, 20);
  EXPECT_EQ(run.output.dpiX, 200);  // the resolution stays
}

TEST(CFilterScale, OptionsTakeEffectAtTheNextPage) {
  QX::CFilterScale stage;
  stage.m_options.scaleX = 0.5;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 10, 1)).code, 0);
  // The open page keeps its path through the X stage, so its line still arrives with trunc(9 x
  // 0.5) + 1 = 5 bytes; the next page passes at full width.
  stage.m_options.scaleX = 1.0;
  stage.GetLine();
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.LineBytes(), 5u);
  ASSERT_EQ(stage.ClosePage().code, 0);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 10, 1)).code, 0);
  EXPECT_EQ(receiver.Headers().back().width, 10);
}

// ---- libvips on smooth pages: the geometry agrees to a small tolerance. ----

qx::testing::Raster SmoothPage(int width, int height, int channels) {
  // Each channel has a wave of its own length across the page, so mixed-up channels would not pass
  // as equal.
  qx::testing::Raster r{width, height, channels, {}};
  r.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        r.Row(y)[x * channels + c] = static_cast<std::uint8_t>(
            127.5 + 120 * std::sin(x / (9.0 + 3 * c)) * std::cos(y / 11.0));
  return r;
}

// Cuts both results to the area they share, from the top left corner, since libvips rounds output
// sizes differently.
qx::testing::Raster CommonArea(const qx::testing::Raster& r, int width, int height) {
  qx::testing::Raster out{width, height, r.channels, {}};
  for (int y = 0; y < height; ++y)
    out.pixels.insert(out.pixels.end(), r.Row(y), r.Row(y) + static_cast<std::size_t>(width) * r.channels);
  return out;
}

TEST(CFilterScale, AgreesWithLibvipsOnSmoothPages) {
  if (!qx::testing::HaveProgram("vips")) GTEST_SKIP() << "libvips is not installed";
  struct Row {
    double s;
    int sampling;
    const char* operation;
    std::string arguments;
    int tolerance;
  };
  // Enlarging maps output o to input o / s, as vips affine does; an integer shrink
  // averages whole bins, as vips shrink does, which rounds once where the stage
  // truncates once per axis (2 levels at most). A shrink by 0.3 interpolates between
  // bins of three, where vips reduces with a triangle over 3.3 pixels: 6 levels.
  const Row rows[] = {
      {2.0, 1, "affine", "'2 0 0 2' --interpolate bilinear", 2},
      {2.0, 0, "affine", "'2 0 0 2' --interpolate nearest", 0},
      {0.5, 1, "shrink", "2 2", 2},
      {1.0 / 3.0, 1, "shrink", "3 3", 2},
      {0.3, 1, "reduce", "3.3333333 3.3333333 --kernel linear", 6},
  };
  for (int channels : {1, 3}) {
    const QX::ColorDepthType depth = channels == 3 ? QX::eColorDepthRGB24 : QX::eColorDepthGray8;
    const qx::testing::Raster page = SmoothPage(120, 90, channels);
    for (const Row& r : rows) {
      QX::CFilterScale stage;
      stage.m_options = {r.s, r.s, 0, r.sampling, r.sampling};
      CaptureReceiver receiver;
      stage.SetReceiver(&receiver);
      ASSERT_EQ(stage.OpenPage(PageHeader(depth, page.width, page.height)).code, 0);
      for (int y = 0; y < page.height; ++y) {
        // The buffer is requested again for each line, as a pointer need not stay valid once its
        // line is submitted.
        std::copy_n(page.Row(y), page.width * channels, stage.GetLine());
        ASSERT_EQ(stage.SubmitLine().code, 0);
      }
      ASSERT_EQ(stage.ClosePage().code, 0);
      const QX::ImageTransferHeader out = receiver.Headers().back();
      const auto ours = qx::testing::LinesToRaster(depth, out.width, receiver.Bytes());
      const auto theirs = qx::testing::Vips(page, r.operation, r.arguments);
      ASSERT_GT(theirs.width, 0) << r.operation;
      EXPECT_LE(std::abs(theirs.width - ours.width), 1) << r.operation;
      // The height may differ by 2 because nearest sampling at factor 2 turns 90 lines into 89 x 2
      // = 178, not 180.
      EXPECT_LE(std::abs(theirs.height - ours.height), 2) << r.operation;
      const int w = std::min(theirs.width, ours.width), h = std::min(theirs.height, ours.height);
      EXPECT_EQ(qx::testing::CompareRasters(CommonArea(ours, w, h), CommonArea(theirs, w, h), r.tolerance), "")
          << r.operation << " " << r.s << " channels " << channels;
    }
  }
}

qx::testing::FilterContractCase ScaleCase(double s, int sampling, QX::ColorDepthType depth, const char* name) {
  qx::testing::FilterContractCase c;
  c.name = name;
  // Captured by value, because the suite calls this after ScaleCase has returned and its
  // parameters are gone.
  c.make = [=] {
    auto stage = std::make_unique<QX::CFilterScale>();
    stage->m_options = {s, s, 0, sampling, sampling};
    return stage;
  };
  // The page has an open length and 7 lines, so the contract also covers a stage that learns where
  // the page ends from the flush.
  c.page = PageHeader(depth, 19, 0);
  c.lines = 7;
  c.refused = PageHeader(QX::eColorDepthGray16, 19, 7);
  c.refusedRow = 1043;
  return c;
}

// The four cases take different paths: blending neighbours, averaging bins, picking the nearest
// bit and thresholding bins of bits.
INSTANTIATE_TEST_SUITE_P(Scale, FilterContract,
                         ::testing::Values(ScaleCase(2.0, 1, QX::eColorDepthRGB24, "Enlarge"),
                                           ScaleCase(0.5, 1, QX::eColorDepthGray8, "Bins"),
                                           ScaleCase(0.3, 0, QX::eColorDepthBW, "NearestBW"),
                                           ScaleCase(1.0 / 3.0, 1, QX::eColorDepthBW, "BinsBW")),
                         qx::testing::FilterContractName);

}  // namespace
