#include "matching/calc_gamma.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan_parameters.h"
#include "testing/colour_lines.h"
#include "testing/engine_error.h"
#include "testing/line_sink.h"
#include "testing/sws_fixture.h"

namespace {

constexpr int kEntries = CCalcGamma::kEntries;

class Gamma : public qx::testing::SwsFixture {
 protected:
  void SetUp() override {
    SwsFixture::SetUp();
    MakeScannerData(qx::testing::tDesignData{}, 600);
  }

  // A stage on a line of `pixels` pixels with `colors` samples, 16-bit input unless b8.
  void Start(CCalcGamma& stage, int slopeLimit, int pixels, int colors, bool b16) {
    m_data->SetSlopeLimit(slopeLimit);
    stage.SetSuccessor(&m_sink);
    stage.Init(m_data.get(), b16, b16, false, eCalcSSE41, false, eRegular);
    CImPar in = qx::testing::LineParameters(pixels, colors, b16 ? 2 : 1);
    ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
  }
  std::vector<std::uint8_t> Map(CCalcGamma& stage, const std::vector<std::uint8_t>& line) {
    const std::size_t before = m_sink.Buffers().size();
    qx::testing::FeedLine(stage, line);
    EXPECT_EQ(m_sink.Buffers().size(), before + 1);
    return m_sink.Buffers().back().data;
  }
  qx::testing::CLineSink m_sink{1 << 18};
};

TEST_F(Gamma, WithoutTablesSixteenBitsKeepTheHighByteAndEightBitsPass) {
  CCalcGamma wide;
  Start(wide, 0, 2, 1, true);
  EXPECT_FALSE(wide.Tables()->neutral);  // identity tables, yet not marked neutral
  EXPECT_EQ(Map(wide, qx::testing::LineBytes({0x1234, 0xFFFF})), (std::vector<std::uint8_t>{0x12, 0xFF}));
  CCalcGamma narrow;
  Start(narrow, 0, 3, 3, false);
  EXPECT_EQ(Map(narrow, {0, 77, 255, 1, 2, 3, 200, 100, 50}),
            (std::vector<std::uint8_t>{0, 77, 255, 1, 2, 3, 200, 100, 50}));
}

TEST_F(Gamma, GivenTablesMapEachChannelAndGrayUsesTheFirst) {
  // Channel c: entry i = 255 - (i >> 4) for R, i >> 5 for G, 7 for B.
  std::vector<unsigned char> given(3 * kEntries);
  for (int i = 0; i < kEntries; ++i) {
    given[static_cast<std::size_t>(i)] = static_cast<unsigned char>(255 - (i >> 4));
    given[static_cast<std::size_t>(kEntries + i)] = static_cast<unsigned char>(i >> 5);
    given[static_cast<std::size_t>(2 * kEntries + i)] = 7;
  }
  CCalcGamma colour;
  Start(colour, 0, 2, 3, true);
  colour.SetGammaBuffer(given.data(), static_cast<int>(given.size()), ePrecision12Bit);
  EXPECT_FALSE(colour.IsNeutral());
  EXPECT_EQ(Map(colour, qx::testing::LineBytes({0x1234, 0x1234, 0x1234, 0xFFF0, 0, 0})),
            (std::vector<std::uint8_t>{255 - 0x12, 0x123 >> 5, 7, 0, 0, 7}));
  CCalcGamma gray;
  Start(gray, 0, 3, 1, false);
  gray.SetGammaBuffer(given.data(), static_cast<int>(given.size()), ePrecision12Bit);
  EXPECT_EQ(Map(gray, {0, 100, 255}), (std::vector<std::uint8_t>{255, 155, 0}));
}

TEST_F(Gamma, NearIdentityTablesOnlyCopyOrNarrow) {
  std::vector<unsigned char> given(3 * kEntries);
  for (int i = 0; i < 3 * kEntries; ++i) {
    const int e = i % kEntries;
    given[static_cast<std::size_t>(i)] = static_cast<unsigned char>(std::min(255, (e >> 4) + (e % 3 == 0 ? 1 : 0)));
  }
  CCalcGamma stage;
  Start(stage, 0, 3, 1, true);
  stage.SetGammaBuffer(given.data(), static_cast<int>(given.size()), ePrecision12Bit);
  EXPECT_TRUE(stage.IsNeutral());
  // Neutral: the high byte, not the table entry (0x0000 maps to table 1 but gives 0).
  EXPECT_EQ(Map(stage, qx::testing::LineBytes({0x0000, 0x12FF, 0xFFFF})),
            (std::vector<std::uint8_t>{0x00, 0x12, 0xFF}));
  given[100] = 200;
  stage.SetGammaBuffer(given.data(), static_cast<int>(given.size()), ePrecision12Bit);
  EXPECT_FALSE(stage.IsNeutral());
  // One entry of the last channel off the identity by one is still neutral; by two it is
  // not, and then the table maps.
  for (const int off : {-2, -1, 1, 2}) {
    SCOPED_TRACE(off);
    std::vector<unsigned char> near(3 * kEntries);
    for (int i = 0; i < 3 * kEntries; ++i) {
      near[static_cast<std::size_t>(i)] = static_cast<unsigned char>((i % kEntries) >> 4);
    }
    near[2 * kEntries + 0x800] = static_cast<unsigned char>((0x800 >> 4) + off);
    CCalcGamma c;
    Start(c, 0, 1, 3, true);
    c.SetGammaBuffer(near.data(), static_cast<int>(near.size()), ePrecision12Bit);
    const bool neutral = off == 1 || off == -1;
    EXPECT_EQ(c.IsNeutral(), neutral);
    EXPECT_EQ(Map(c, qx::testing::LineBytes({0x8000, 0x8000, 0x8000})),
              (std::vector<std::uint8_t>{0x80, 0x80, static_cast<std::uint8_t>(neutral ? 0x80 : 0x80 + off)}));
  }
}

TEST_F(Gamma, SlopeLimitSmoothsAStep) {
  // 0 up to entry 2047, 255 from 2048; the step is the limit in sixteenths, rounded to
  // the nearest: thousandths of a level an entry.
  std::vector<unsigned char> given(3 * kEntries, 0);
  for (int c = 0; c < 3; ++c) {
    std::fill(given.begin() + c * kEntries + 2048, given.begin() + (c + 1) * kEntries, 255);
  }
  struct Case {
    int slopeLimit, step, last;
  };
  for (const Case t : {Case{160, 10, 20}, Case{168, 11, 23}, Case{24, 2, 4}, Case{7, 0, 0}}) {
    SCOPED_TRACE(t.slopeLimit);
    CCalcGamma stage;
    Start(stage, t.slopeLimit, 1, 3, true);
    stage.SetGammaBuffer(given.data(), static_cast<int>(given.size()), ePrecision12Bit);
    const auto tables = stage.Tables();
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(tables->lut[c][2047], 0);
      for (int k = 0; k < 2048; ++k) ASSERT_EQ(tables->lut[c][2048 + k], (t.step * (k + 1) + 500) / 1000) << k;
      EXPECT_EQ(tables->lut[c][4095], t.last);
    }
  }
  CCalcGamma stage;
  Start(stage, 160, 1, 3, true);
  // A falling table is limited the same way.
  std::vector<unsigned char> falling(3 * kEntries, 255);
  std::fill(falling.begin() + 1, falling.begin() + kEntries, 0);
  stage.SetGammaBuffer(falling.data(), static_cast<int>(falling.size()), ePrecision12Bit);
  EXPECT_EQ(stage.Tables()->lut[0][4095], (255000 - 4095 * 10 + 500) / 1000);
}

TEST_F(Gamma, BufferIsReadOnlyWithinItsLength) {
  CCalcGamma limited;
  Start(limited, 160, 1, 3, true);
  std::vector<unsigned char> shortBuffer(3 * kEntries - 1, 9);
  const auto before = limited.Tables();
  EXPECT_EQ(qx::testing::RaisedEngineError([&] {
              limited.SetGammaBuffer(shortBuffer.data(), static_cast<int>(shortBuffer.size()), ePrecision12Bit);
            }),
            "Gamma buffer too short");
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { limited.SetGammaBuffer(nullptr, 3 * kEntries, ePrecision12Bit); }),
            "Gamma buffer too short");
  EXPECT_EQ(
      qx::testing::RaisedEngineError([&] { limited.SetGammaBuffer(shortBuffer.data(), 3 * kEntries, ePrecision8Bit); }),
      "Unexpected gamma ram precision");
  EXPECT_EQ(limited.Tables(), before);

  // Without a slope limit each third's first length / 3 bytes (at most 4096) replace the
  // start of a table; the buffer is exactly as long as given, so ASan sees any overread.
  CCalcGamma plain;
  Start(plain, 0, 1, 3, true);
  for (int length : {300, 3 * kEntries + 3000}) {
    std::vector<unsigned char> given(static_cast<std::size_t>(length));
    const int third = length / 3;
    for (int c = 0; c < 3; ++c) std::fill(given.begin() + c * third, given.begin() + (c + 1) * third, 50 * (c + 1));
    plain.SetGammaBuffer(given.data(), length, ePrecision12Bit);
    const auto t = plain.Tables();
    const int copied = std::min(third, kEntries);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(t->lut[c][copied - 1], 50 * (c + 1)) << length;
      if (copied < kEntries) {
        EXPECT_EQ(t->lut[c][copied], copied >> 4) << length;
      }
    }
  }
}

// The application's thread replaces the tables while the processor thread maps lines:
// every line comes out of one table set, never a mix.
TEST_F(Gamma, TablesReplacedWhileLinesFlowChangeOnlyBetweenLines) {
  CCalcGamma stage;
  constexpr int kPixels = 64;
  Start(stage, 0, kPixels, 3, true);
  std::vector<unsigned char> a(3 * kEntries, 11), b(3 * kEntries, 22);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; !done.load(); ++i) {
      auto& t = i % 2 == 0 ? a : b;
      stage.SetGammaBuffer(t.data(), static_cast<int>(t.size()), ePrecision12Bit);
    }
  });
  const auto line = qx::testing::LineBytes(std::vector<std::uint16_t>(3 * kPixels, 0x8000));
  int mixed = 0;
  for (int n = 0; n < 200; ++n) {
    const auto out = Map(stage, line);
    for (std::uint8_t v : out) mixed += v != out[0] ? 1 : 0;
  }
  done = true;
  sender.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
