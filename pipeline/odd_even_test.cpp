#include "pipeline/odd_even.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/line_mask.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/staggered_cameras.h"

namespace {

using qx::testing::CStaggeredCameras;
using qx::testing::FeedLine;
using qx::testing::LineBytes;
using qx::testing::tStaggerLayout;

class OddEven : public qx::testing::EngineLogFile {
 protected:
  // The stage on a line of `layout`, with the mask's list; its output goes to m_sink.
  void SetUp(CCalcOddEven& stage, const tStaggerLayout& layout, bool sixteen) { SetUp(stage, layout, sixteen, m_sink); }
  void SetUp(CCalcOddEven& stage, const tStaggerLayout& layout, bool sixteen, qx::testing::CLineSink& sink) {
    stage.SetSuccessor(&sink);
    stage.Init(&m_scanner.data, sixteen, sixteen, sixteen, eCalcNormal, false, eRegular);
    CImPar in = qx::testing::StaggeredScanParameters(layout, 600, 600, 10, sixteen);
    ASSERT_EQ(stage.SetupForScan(&in, &m_scanner.mask), 0);
  }
  qx::testing::tSyntheticScanner m_scanner;
  qx::testing::CLineSink m_sink;
};

TEST_F(OddEven, GrayPixelsGoToTheirListPlaces) {
  // One camera's worth of list on the first camera; the other cameras have no pixels.
  m_scanner.mask.SetListOfIndices({1, 0, 3, 2});
  CCalcOddEven stage;
  SetUp(stage, qx::testing::CameraLayout({4, 0, 0}, 1), false);
  FeedLine(stage, {'a', 'b', 'c', 'd'});
  ASSERT_EQ(m_sink.Buffers().size(), 1u);
  EXPECT_EQ(m_sink.Buffers()[0].data, (std::vector<std::uint8_t>{'b', 'a', 'd', 'c'}));
}

TEST_F(OddEven, ColourPixelMovesItsThreeSamplesTogether) {
  m_scanner.mask.SetListOfIndices({1, 0});
  CCalcOddEven stage;
  SetUp(stage, qx::testing::CameraLayout({2, 0, 0}, 3), true);
  const std::vector<std::uint16_t> in = {1, 2, 3, 4, 5, 6};
  FeedLine(stage, LineBytes(in, true));
  ASSERT_EQ(m_sink.Buffers().size(), 1u);
  EXPECT_EQ(m_sink.Buffers()[0].data, LineBytes({4, 5, 6, 1, 2, 3}, true));
}

TEST_F(OddEven, InterleavedCamerasComeOutInImageOrderAndTheIdentityListChangesNothing) {
  for (bool interleaved : {false, true}) {
    for (bool sixteen : {false, true}) {
      for (int colours : {1, 3}) {
        SCOPED_TRACE(testing::Message() << interleaved << sixteen << colours);
        tStaggerLayout layout = qx::testing::CameraLayout({7, 12, 9}, colours);
        layout.oddEven = interleaved;
        const CStaggeredCameras scanner(layout);
        m_scanner.mask.SetListOfIndices(scanner.ListOfIndices());
        CCalcOddEven stage;
        qx::testing::CLineSink sink;
        SetUp(stage, layout, sixteen, sink);
        for (int t = 0; t < 3; ++t) FeedLine(stage, LineBytes(scanner.RawLine(t), sixteen));
        ASSERT_EQ(sink.Buffers().size(), 3u);
        for (int t = 0; t < 3; ++t) EXPECT_EQ(sink.Buffers()[t].data, LineBytes(scanner.TruthLine(t), sixteen));
      }
    }
  }
}

// Lists of every shape the stage meets or might: places rising by one (one copy), by two
// (an odd/even camera), falling, scattered, a run broken in its middle, and two pixels on
// one place (the later one stays). Each pixel must land where a move pixel by pixel puts it.
TEST_F(OddEven, EveryShapeOfListPutsEachPixelWhereItsEntrySays) {
  std::vector<std::vector<int>> lists = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      {1, 3, 5, 7, 9, 11, 0, 2, 4, 6, 8, 10},
      {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {7, 2, 11, 0, 5, 9, 1, 10, 3, 8, 4, 6},
      {4, 5, 6, 0, 1, 2, 3, 9, 11, 7, 8, 10},
      {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 9, 11},
      {0, 1, 2, 2, 3, 4, 6, 8, 8, 10, 11, 11},
      {0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11},
      {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11},
      {1, 3, 5, 7, 9, 11, 0, 2, 4, 6, 8, 10, 1, 3},
      {4, 0, 2, 1, 3, 5},
  };
  // Cameras as an odd/even scanner sends them: each camera's odd places, then its even
  // ones; long enough for the wide moves, with an odd count in one camera.
  for (const std::vector<int>& cameras : {std::vector<int>{64}, std::vector<int>{37, 40}, std::vector<int>{17, 6, 33}}) {
    std::vector<int> list;
    int first = 0;
    for (int pixels : cameras) {
      for (int place = first + 1; place < first + pixels; place += 2) list.push_back(place);
      for (int place = first; place < first + pixels; place += 2) list.push_back(place);
      first += pixels;
    }
    lists.push_back(list);
  }
  for (const std::vector<int>& list : lists) {
    for (bool sixteen : {false, true}) {
      for (int colours : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "list starting " << list[0] << "," << list[1] << "," << list[2]
                                        << " sixteen " << sixteen << " colours " << colours);
        const int n = static_cast<int>(list.size());
        const int places = *std::max_element(list.begin(), list.end()) + 1;
        ASSERT_LE(places, n);
        std::vector<std::uint16_t> in(static_cast<std::size_t>(n * colours));
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint16_t>(sixteen ? 1000 + 7 * i : 1 + i);
        std::vector<std::uint16_t> want(in.size(), 0);
        for (int k = 0; k < n; ++k) {
          for (int c = 0; c < colours; ++c) want[static_cast<std::size_t>(list[k] * colours + c)] = in[static_cast<std::size_t>(k * colours + c)];
        }
        m_scanner.mask.SetListOfIndices(list);
        CCalcOddEven stage;
        qx::testing::CLineSink sink;
        SetUp(stage, qx::testing::CameraLayout({n, 0, 0}, colours), sixteen, sink);
        FeedLine(stage, LineBytes(in, sixteen));
        FeedLine(stage, LineBytes(in, sixteen));
        ASSERT_EQ(sink.Buffers().size(), 2u);
        // The place nothing is moved to keeps what the buffer held; compare the others.
        for (std::size_t b = 0; b < 2; ++b) {
          std::vector<std::uint8_t> got = sink.Buffers()[b].data;
          std::vector<std::uint8_t> expected = LineBytes(want, sixteen);
          const std::size_t sample = sixteen ? 2 : 1;
          ASSERT_EQ(got.size(), expected.size());
          for (int place = 0; place < n; ++place) {
            if (std::find(list.begin(), list.end(), place) != list.end()) continue;
            for (std::size_t i = 0; i < colours * sample; ++i) got[place * colours * sample + i] = 0;
          }
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
}

// The wide weave against the plain one, for every pixel size and counts around its block
// sizes; the runs lie in buffers of exactly their size, so a read past a run is seen by the
// address checker.
TEST(WeavePixels, TheWideFormPutsOutWhatThePlainFormDoes) {
  for (std::size_t bytes : {1u, 2u, 3u, 6u}) {
    for (std::size_t n = 0; n <= 41; ++n) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes, " << n << " pixels");
      std::vector<std::uint8_t> a(n * bytes);
      std::vector<std::uint8_t> b(n * bytes);
      for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(3 * i + 1);
        b[i] = static_cast<std::uint8_t>(200 - 5 * i);
      }
      std::vector<std::uint8_t> plain(2 * n * bytes, 0xEE);
      std::vector<std::uint8_t> wide(2 * n * bytes, 0xEE);
      qx::pipeline::WeavePixelsNormal(a.data(), b.data(), plain.data(), n, bytes);
      qx::pipeline::WeavePixelsSsse3(a.data(), b.data(), wide.data(), n, bytes);
      EXPECT_EQ(wide, plain);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(std::equal(a.begin() + i * bytes, a.begin() + (i + 1) * bytes, plain.begin() + 2 * i * bytes));
        ASSERT_TRUE(std::equal(b.begin() + i * bytes, b.begin() + (i + 1) * bytes, plain.begin() + (2 * i + 1) * bytes));
      }
    }
  }
}

TEST_F(OddEven, MaskWithoutListFailsOnTheFirstLine) {
  CCalcOddEven stage;
  SetUp(stage, qx::testing::CameraLayout({4, 0, 0}, 1), false);
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { FeedLine(stage, {1, 2, 3, 4}); }),
            "Caught ERROR in CCalculation::Process");
  EXPECT_NE(Text().find("No list of indices in CalcOddEven"), std::string::npos);
}

TEST_F(OddEven, ListThatNamesAPlaceOutsideTheLineIsRefusedBeforeTheFirstLine) {
  struct tCase {
    const char* name;
    std::vector<int> list;
  };
  const tCase cases[] = {
      {"beyond the line", {1, 0, 4, 2}},
      {"negative", {1, 0, -1, 2}},
      {"unset entry", {1, 0, 3}},  // shorter than the line's pixels
  };
  for (const tCase& c : cases) {
    m_scanner.mask.SetListOfIndices(c.list);
    CCalcOddEven stage;
    qx::testing::CLineSink sink;
    SetUp(stage, qx::testing::CameraLayout({4, 0, 0}, 1), false, sink);
    EXPECT_EQ(qx::testing::RaisedEngineError([&] { FeedLine(stage, {1, 2, 3, 4}); }),
              "Caught ERROR in CCalculation::Process")
        << c.name;
  }
  EXPECT_NE(Text().find("Odd/even list of indices out of range"), std::string::npos);
}

// The scan's list is made with its Control RAM after the set-up: the list a wider scan
// before left in the mask does not refuse the set-up, and the scan's own list is used.
TEST_F(OddEven, AListLeftByAWiderScanBeforeDoesNotRefuseTheSetUp) {
  std::vector<int> wider(13);
  for (int i = 0; i < 13; ++i) wider[static_cast<std::size_t>(i)] = 12 - i;
  m_scanner.mask.SetListOfIndices(wider);
  CCalcOddEven stage;
  SetUp(stage, qx::testing::CameraLayout({4, 0, 0}, 1), false);
  m_scanner.mask.SetListOfIndices({1, 0, 3, 2});
  FeedLine(stage, {'a', 'b', 'c', 'd'});
  ASSERT_EQ(m_sink.Buffers().size(), 1u);
  EXPECT_EQ(m_sink.Buffers()[0].data, (std::vector<std::uint8_t>{'b', 'a', 'd', 'c'}));
}

TEST_F(OddEven, ListChangedAfterSetUpIsCheckedBeforeUse) {
  m_scanner.mask.SetListOfIndices({1, 0, 3, 2});
  CCalcOddEven stage;
  SetUp(stage, qx::testing::CameraLayout({4, 0, 0}, 1), false);
  m_scanner.mask.SetListOfIndices({1, 0, 3, 2000});
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { FeedLine(stage, {1, 2, 3, 4}); }),
            "Caught ERROR in CCalculation::Process");
  EXPECT_NE(Text().find("Odd/even list of indices out of range"), std::string::npos);
}

}  // namespace
