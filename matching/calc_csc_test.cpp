/*
 * Checks the colour matrix step of a scan pipeline at two levels. The CscKernels tests call the
 * static kernels directly and compare them with Exact, an independent calculation, which pins down
 * the variants that must match bit for bit and how far the SSE2 ones may drift. The CscStage tests
 * run the whole stage: the fixture stores two matrices in the scanner data, and Run connects a
 * sink, calls Init, then SetupForScan, and feeds one line. Init takes in the matrices, so a matrix
 * has to be stored before it or announced later through Notify.
 */
#include "matching/calc_csc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/scan_parameters.h"
#include "runtime/port_thread.h"
#include "testing/colour_lines.h"
#include "testing/engine_error.h"
#include "testing/line_sink.h"
#include "testing/sws_fixture.h"
#include "testing/thread_callback.h"

namespace {

using Matrix = CCalcCSC::tMatrix;
using qx::testing::LineBytes;
using qx::testing::LineSamples;
using qx::testing::RandomBytes;
using qx::testing::RandomSamples;

// Coefficients are in 256ths, so 256 is a factor of 1 and this matrix returns its input: (256 x 77
// + 128) / 256 floors to 77.
constexpr Matrix kIdentity = {{256, 0, 0}, {0, 256, 0}, {0, 0, 256}};
// Rows with positive, negative and mixed sums and the extreme coefficients.
constexpr Matrix kMixed = {{300, -30, -14}, {-512, 512, 100}, {-100, -200, 40}};

// The exact form, independently: rounding by +128 then a floor division by 256.
int Exact(const Matrix& m, int r, int R, int G, int B, int max) {
  const long long s = static_cast<long long>(m[r][0]) * R + m[r][1] * G + m[r][2] * B + 128;
  // Integer division cuts towards zero, so a negative sum needs its own branch to get the floor: s
  // = -1 gives -(256 / 256) = -1, as an arithmetic shift by 8 would.
  const long long q = s >= 0 ? s / 256 : -((-s + 255) / 256);
  return static_cast<int>(std::clamp<long long>(q, 0, max));
}

TEST(CscKernels, SaturationPullsCoefficientsTowardsTheRowMean) {
  const Matrix stored = {{300, -30, -14}, {0, 256, 0}, {10, 20, 30}};
  Matrix working{};
  CCalcCSC::Saturate(stored, 50, working);
  // Row 0 sums to 256 and each entry c becomes (256 x 50 + 150 + 50 x 3 x c) / 300: 57950 / 300 =
  // 193, 8450 / 300 = 28 and 10850 / 300 = 36. Entries are rounded one by one, so the new row sums
  // to 257, not 256.
  EXPECT_EQ(working[0][0], 193);
  EXPECT_EQ(working[0][1], 28);
  EXPECT_EQ(working[0][2], 36);
  // Level 0 leaves the matrix as stored, just like 100; it does not pull the rows all the way to
  // their mean.
  for (int sat : {0, 100}) {
    CCalcCSC::Saturate(stored, sat, working);
    EXPECT_EQ(std::memcmp(working, stored, sizeof(Matrix)), 0) << sat;
  }
  // Above 100 the coefficients move apart: (256 x -50 + 150 + 150 x 300 x 3) / 300.
  CCalcCSC::Saturate(stored, 150, working);
  // This is 122350 / 300, cut to 407.
  EXPECT_EQ(working[0][0], (256 * -50 + 150 + 150 * 300 * 3) / 300);
}

TEST(CscKernels, ExactKernelsClampAndRound) {
  const Matrix dark = {{-256, 0, 0}, {512, 0, 0}, {128, 0, 0}};
  // R 1: -256 -> 0 (no wrap), 512 -> 2, 128 -> (128 + 128) >> 8 = 1.
  const std::vector<std::uint16_t> in16 = {1, 9, 9, 65535, 0, 0};
  std::vector<std::uint16_t> out16(6);
  for (auto kernel : {&CCalcCSC::ApplyNormal_16, &CCalcCSC::ApplySSE41_16}) {
    kernel(dark, in16.data(), out16.data(), 2);
    // For R 65535 the rows give a negative sum clamped to 0, 131070 clamped to 65535, and (128 x
    // 65535 + 128) / 256 = 32768.
    EXPECT_EQ(out16, (std::vector<std::uint16_t>{0, 2, 1, 0, 65535, 32768}));
  }
  const std::vector<std::uint8_t> in8 = {1, 9, 9, 255, 0, 0};
  std::vector<std::uint8_t> out8(6);
  CCalcCSC::ApplyNormal_8(dark, in8.data(), out8.data(), 2);
  EXPECT_EQ(out8, (std::vector<std::uint8_t>{0, 2, 1, 0, 255, 128}));
}

// Every width 1 … 64, each line in a block of exactly its size, so a read or write past
// the range shows under the address sanitizer.
TEST(CscKernels, VariantsAgreeWithTheExactFormAsStated) {
  for (const Matrix* m : {&kIdentity, &kMixed}) {
    for (int n = 1; n <= 64; ++n) {
      const auto in16 = RandomSamples(static_cast<std::size_t>(3 * n), static_cast<unsigned>(n));
      const auto in8 = RandomBytes(static_cast<std::size_t>(3 * n), static_cast<unsigned>(n));
      std::vector<std::uint16_t> exact(in16.size()), sse41(in16.size()), sse2(in16.size());
      CCalcCSC::ApplyNormal_16(*m, in16.data(), exact.data(), n);
      CCalcCSC::ApplySSE41_16(*m, in16.data(), sse41.data(), n);
      CCalcCSC::ApplySSE2_16(*m, in16.data(), sse2.data(), n);
      std::vector<std::uint8_t> exact8(in8.size()), sse2_8(in8.size());
      CCalcCSC::ApplyNormal_8(*m, in8.data(), exact8.data(), n);
      CCalcCSC::ApplySSE2_8(*m, in8.data(), sse2_8.data(), n);
      // The 16-bit SSE2 kernel approximates whole groups of 8 pixels and computes the rest
      // exactly. For n = 20 this is 8 x (12 / 8 + 1) = 16, so pixels 16 to 19 must equal the exact
      // form; below 8 pixels everything is exact.
      const int grouped = n >= 8 ? 8 * ((n - 8) / 8 + 1) : 0;
      for (int i = 0; i < n; ++i) {
        for (int r = 0; r < 3; ++r) {
          const std::size_t k = static_cast<std::size_t>(3 * i + r);
          const auto* p16 = &in16[static_cast<std::size_t>(3 * i)];
          const auto* p8 = &in8[static_cast<std::size_t>(3 * i)];
          ASSERT_EQ(exact[k], Exact(*m, r, p16[0], p16[1], p16[2], 65535)) << n << " " << i;
          ASSERT_EQ(sse41[k], exact[k]) << n << " " << i;
          ASSERT_EQ(exact8[k], Exact(*m, r, p8[0], p8[1], p8[2], 255)) << n << " " << i;
          if (i < grouped) {
            EXPECT_EQ(sse2[k] % 2, 0);
            EXPECT_LE(std::abs(sse2[k] - exact[k]), 8) << n << " " << i;
            // With the identity the only error is the cleared lowest bit: 0x1235 comes out as
            // 0x1234.
            if (m == &kIdentity) {
              EXPECT_EQ(sse2[k], in16[k] & 0xFFFE);
            }
          } else {
            EXPECT_EQ(sse2[k], exact[k]) << n << " " << i;
          }
          // The 8-bit SSE2 kernel is held to the exact result for the last three pixels; earlier
          // ones may be one too low but never too high. Lines of up to three pixels are therefore
          // exact throughout.
          if (i >= n - 3) {
            EXPECT_EQ(sse2_8[k], exact8[k]) << n << " " << i;
          } else {
            EXPECT_TRUE(sse2_8[k] == exact8[k] || sse2_8[k] + 1 == exact8[k]) << n << " " << i;
          }
        }
      }
    }
  }
}

class CscStage : public qx::testing::SwsFixture {
 protected:
  void SetUp() override {
    SwsFixture::SetUp();
    // Stages with workers need a way to start threads, so the callback is in place before a test
    // calls Init; TearDown takes it away again.
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    MakeScannerData(qx::testing::tDesignData{}, 600);
    m_data->SetCSC(eNTSC, kIdentity);
    m_data->SetCSC(esRGB, kMixed);
  }
  void TearDown() override {
    CPortThread::SetCallBacks(nullptr);
    SwsFixture::TearDown();
  }

  // A stage that may run its 16-bit lines without workers.
  class CSerialCSC : public CCalcCSC {
   public:
    // Set at construction, the flag is fixed before Run calls Init. False leads to 0 workers and
    // true to 2, as the first stage test checks.
    explicit CSerialCSC(bool parallel) { m_bParallel = parallel; }
  };

  // Feeds one line through a stage whose input, calculation and output share one precision, since
  // Init refuses a mixture. The parameters come by value, so nothing SetupForScan writes to them
  // reaches the caller.
  std::vector<std::uint8_t> Run(CCalcCSC& stage, bool b16, eCalcMode mode, CImPar in,
                                const std::vector<std::uint8_t>& line) {
    qx::testing::CLineSink sink;
    stage.SetSuccessor(&sink);
    stage.Init(m_data.get(), b16, b16, b16, mode, false, eRegular);
    EXPECT_EQ(stage.SetupForScan(&in, nullptr), 0);
    qx::testing::FeedLine(stage, line);
    EXPECT_EQ(sink.Buffers().size(), 1u);
    // The EXPECT above does not stop the function, so a missing buffer must not be indexed here.
    return sink.Buffers().empty() ? std::vector<std::uint8_t>{} : sink.Buffers()[0].data;
  }
};

TEST_F(CscStage, TwoWorkersGiveTheLineOfOne) {
  for (eCalcMode mode : {eCalcNormal, eCalcSSE2, eCalcSSE41}) {
    // One pixel leaves the first of the two areas empty, 9 splits into 4 and 5, and 201 into 100
    // and 101.
    for (int pixels : {1, 9, 201}) {
      CImPar in = qx::testing::LineParameters(pixels, 3, 2);
      ScanPar::ColorSpace(in) = 1;
      ScanPar::SaturationLevel(in) = 70;
      const auto line = LineBytes(RandomSamples(static_cast<std::size_t>(3 * pixels), 5u));
      CSerialCSC one(false), two(true);
      const auto a = Run(one, true, mode, in, line);
      const auto b = Run(two, true, mode, in, line);
      EXPECT_EQ(one.NrWorkers(), 0u);
      EXPECT_EQ(two.NrWorkers(), 2u);
      if (mode != eCalcSSE2) {
        EXPECT_EQ(a, b) << "mode " << mode << ", " << pixels << " pixels";
      } else {
        // The approximation's groups of 8 are counted per area.
        Matrix m{};
        // At level 70 the coefficient 300 of row 0 becomes (256 x 30 + 150 + 70 x 300 x 3) / 300 =
        // 236.
        CCalcCSC::Saturate(kMixed, 70, m);
        const auto samples = LineSamples(line);
        std::vector<std::uint16_t> areas(samples.size());
        // Each worker starts its own groups, so results depend on the split: 201 pixels give 96
        // approximated and 4 exact, then 96 and 5, while a single pass would approximate 200. That
        // is why the SSE2 lines of one and two workers are not compared.
        const int half = pixels / 2;
        CCalcCSC::ApplySSE2_16(m, samples.data(), areas.data(), half);
        CCalcCSC::ApplySSE2_16(m, samples.data() + 3 * half, areas.data() + 3 * half, pixels - half);
        EXPECT_EQ(LineSamples(b), areas) << pixels << " pixels";
      }
      // The stage used the saturated sRGB matrix.
      Matrix want{};
      CCalcCSC::Saturate(kMixed, 70, want);
      std::vector<std::uint16_t> expected(static_cast<std::size_t>(3 * pixels));
      if (mode == eCalcNormal) {
        CCalcCSC::ApplyNormal_16(want, LineSamples(line).data(), expected.data(), pixels);
        EXPECT_EQ(LineSamples(a), expected);
      }
    }
  }
}

TEST_F(CscStage, AreasSplitTheLineInTwo) {
  // End positions are exclusive, and the second area takes the odd pixel.
  for (auto [pixels, secondBegin, secondEnd] : {std::tuple{200, 100, 200}, std::tuple{201, 100, 201}}) {
    CCalcCSC stage;
    CImPar in = qx::testing::LineParameters(pixels, 3, 2);
    ScanPar::ColorSpace(in) = eNTSC;
    Run(stage, true, eCalcNormal, in, std::vector<std::uint8_t>(static_cast<std::size_t>(6 * pixels)));
    EXPECT_EQ(stage.BeginPixels(), (std::vector<int>{0, secondBegin}));
    EXPECT_EQ(stage.EndPixels(), (std::vector<int>{100, secondEnd}));
  }
}

TEST_F(CscStage, EightBitLinesUseTheModesKernel) {
  const auto line = RandomBytes(3 * 40, 8u);
  CImPar in = qx::testing::LineParameters(40, 3, 1);
  ScanPar::ColorSpace(in) = 1;
  for (eCalcMode mode : {eCalcNormal, eCalcSSE2}) {
    CCalcCSC stage;
    // No saturation level is set here, and the expected line uses kMixed as stored.
    const auto out = Run(stage, false, mode, in, line);
    std::vector<std::uint8_t> want(line.size());
    (mode == eCalcNormal ? CCalcCSC::ApplyNormal_8 : CCalcCSC::ApplySSE2_8)(kMixed, line.data(), want.data(), 40);
    EXPECT_EQ(out, want) << mode;
  }
}

TEST_F(CscStage, RefusesBadMatricesPrecisionsAndGrayLines) {
  // The limits are inclusive: kMixed holds both 512 and -512 and is accepted, while one step
  // further on either side is refused.
  const Matrix tooLarge = {{256, 0, 0}, {0, 513, 0}, {0, 0, 256}};
  const Matrix tooSmall = {{256, 0, 0}, {0, 256, 0}, {0, 0, -513}};
  struct Case {
    const Matrix* srgb;
    const char* message;
  };
  for (const Case& c : {Case{&tooLarge, "csc coefficient too large"}, Case{&tooSmall, "csc coefficient too small"}}) {
    m_data->SetCSC(esRGB, *c.srgb);
    CCalcCSC stage;
    EXPECT_EQ(qx::testing::RaisedEngineError(
                  [&] { stage.Init(m_data.get(), true, true, true, eCalcNormal, false, eRegular); }),
              c.message);
  }
  // The loop leaves a refused matrix behind; with a valid one back in place, the Init calls below
  // are not stopped by a coefficient error.
  m_data->SetCSC(esRGB, kMixed);
  CCalcCSC mixed;
  EXPECT_EQ(qx::testing::RaisedEngineError(
                [&] { mixed.Init(m_data.get(), true, true, false, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcCSC");
  // Init does not know the line format yet, so it succeeds here, and both the colour count and the
  // colour space are refused in SetupForScan.
  CCalcCSC gray;
  gray.Init(m_data.get(), false, false, false, eCalcNormal, false, eRegular);
  CImPar in = qx::testing::LineParameters(10, 1, 1);
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { gray.SetupForScan(&in, nullptr); }), "CSC not for gray tone images");
  CImPar unknown = qx::testing::LineParameters(10, 3, 1);
  ScanPar::ColorSpace(unknown) = 2;
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { gray.SetupForScan(&unknown, nullptr); }),
            "Unknown color space for CSC");
}

TEST_F(CscStage, NewMatrixNotificationReloads) {
  CCalcCSC stage;
  stage.Init(m_data.get(), false, false, false, eCalcNormal, false, eRegular);
  EXPECT_EQ(stage.StoredMatrix(1)[1][0], -512);
  const Matrix other = {{100, 0, 0}, {0, 100, 0}, {0, 0, 100}};
  m_data->SetCSC(esRGB, other);
  stage.Notify(eAreas);
  // The stage works on its own copy: neither storing a new matrix nor an unrelated notification
  // changes it, only eCSCMatrix does.
  EXPECT_EQ(stage.StoredMatrix(1)[1][0], -512);
  stage.Notify(eCSCMatrix);
  EXPECT_EQ(stage.StoredMatrix(1)[0][0], 100);
}

}  // namespace
