#include "filters/filter_bilateral.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filters/bilateral_kernels.h"
#include "runtime/port_thread.h"
#include "testing/bounded_wait.h"
#include "testing/capture_receiver.h"
#include "testing/fake_clock.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/page_pattern.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::Lines;
using qx::testing::PageHeader;

// The library's session installs a create-thread callback before any page runs; these
// tests run as such a host does, and a test that wants another host sets its own.
class HostThreads : public ::testing::Environment {
 public:
  void SetUp() override { CPortThread::SetCallBacks(&qx::testing::StartStdThread); }
  void TearDown() override { CPortThread::SetCallBacks(nullptr); }
};
::testing::Environment* const g_hostThreads = ::testing::AddGlobalTestEnvironment(new HostThreads);

class ScopedCreateThread {
 public:
  explicit ScopedCreateThread(tCreateThreadCallback callback) { CPortThread::SetCallBacks(callback); }
  ~ScopedCreateThread() { CPortThread::SetCallBacks(&qx::testing::StartStdThread); }
};

// A host that starts each thread as asked and keeps it, so a test can tell whether every
// thread it started has ended. One at a time (the callback has no context).
class ThreadHost {
 public:
  ThreadHost() : m_callback(&Create) { s_host = this; }
  ~ThreadHost() {
    CPortThread::SetCallBacks(&qx::testing::StartStdThread);
    for (std::thread& t : m_threads) t.join();
    s_host = nullptr;
  }

  int Started() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_threads.size());
  }
  // True once every thread started so far has returned from its entry, within a
  // bound that only a thread that never ends reaches.
  ::testing::AssertionResult AllEnded() {
    return qx::testing::WaitUntil("every started thread to end", [this] { return m_ended.load() == Started(); });
  }

 private:
  static void* Create(const char*, int, unsigned int, void (*entry)(void*), void* argument) {
    ThreadHost* host = s_host;
    std::lock_guard<std::mutex> lock(host->m_mutex);
    host->m_threads.emplace_back([host, entry, argument] {
      entry(argument);
      ++host->m_ended;
    });
    return nullptr;
  }

  static inline ThreadHost* s_host = nullptr;
  ScopedCreateThread m_callback;
  std::mutex m_mutex;
  std::vector<std::thread> m_threads;
  std::atomic<int> m_ended{0};
};

QX::FilterBilateralOptions Options(float rangeSigma, float spatialSigma, int radius) {
  QX::FilterBilateralOptions o;
  o.rangeSigma = rangeSigma;
  o.spatialSigma = spatialSigma;
  o.radius = radius;
  return o;
}

// A page with structure for the range weights: two flat areas split by a slanted step,
// a gradient band, and noise of a few levels everywhere.
Lines TestPage(int width, int height, int channels, std::uint32_t seed) {
  std::mt19937 random(seed);
  Lines lines;
  for (int y = 0; y < height; ++y) {
    std::vector<std::uint8_t> line(static_cast<std::size_t>(width * channels));
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        int v = x + y / 2 < width / 2 ? 40 + 30 * c : 200 - 20 * c;
        if (y % 11 < 3) v = (x * 255) / std::max(1, width - 1);
        v += static_cast<int>(random() % 9) - 4;
        line[static_cast<std::size_t>(x * channels + c)] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The filter computed directly in double precision, neighbours beyond the page being
// the repeated edge pixels: what the composite stage promises for every pixel.
Lines Reference(const Lines& page, int width, int channels, const QX::FilterBilateralOptions& o) {
  const int height = static_cast<int>(page.size());
  const double r = o.radius >= 1 ? o.radius : 1.5 * o.spatialSigma;
  const int R = static_cast<int>(r);
  const double rangeCoefficient = -0.5 / (double{o.rangeSigma} * o.rangeSigma) / (channels == 3 ? 9.0 : 1.0);
  Lines out = page;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = &page[static_cast<std::size_t>(y)][static_cast<std::size_t>(x * channels)];
      double sumW = 0, sum[3] = {0, 0, 0};
      for (int dy = -R; dy <= R; ++dy) {
        const int h = std::min(R, static_cast<int>(std::sqrt(r * r - dy * dy)));
        const auto& line = page[static_cast<std::size_t>(std::clamp(y + dy, 0, height - 1))];
        for (int dx = -h; dx <= h; ++dx) {
          const std::uint8_t* q = &line[static_cast<std::size_t>(std::clamp(x + dx, 0, width - 1) * channels)];
          int d = 0;
          for (int c = 0; c < channels; ++c) d += std::abs(p[c] - q[c]);
          const double spatial =
              o.spatialSigma > 0 ? std::exp(-(dx * dx + dy * dy) / (2.0 * o.spatialSigma * o.spatialSigma)) : 1.0;
          const double w = std::exp(d * d * rangeCoefficient) * spatial;
          sumW += w;
          for (int c = 0; c < channels; ++c) sum[c] += w * q[c];
        }
      }
      for (int c = 0; c < channels; ++c) {
        out[static_cast<std::size_t>(y)][static_cast<std::size_t>(x * channels + c)] =
            static_cast<std::uint8_t>(std::lround(sum[c] / sumW));
      }
    }
  }
  return out;
}

// Plays `page` through `stage` into a capture receiver; the lines it delivered.
Lines Play(QX::CFilter& stage, QX::ColorDepthType depth, int width, const Lines& page,
           QX::ImageTransferResult* result = nullptr) {
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  const QX::ImageTransferResult r =
      qx::testing::FeedPage(stage, PageHeader(depth, width, static_cast<int>(page.size())), page);
  if (result != nullptr) *result = r;
  EXPECT_EQ(r.code, 0);
  Lines out;
  for (int i = 0; i < receiver.LineCount(); ++i) out.push_back(receiver.Line(i));
  return out;
}

QX::CpuFeatures Sse() { return QX::CpuFeatures::Detected(); }
bool HaveSse() { return QX::CpuFeatures::Detected().HasSseRoutines(); }

// Every sample within 1 level of the double-precision filter (float sums, and the
// ties of the gray rounding against the reference's), and at most 1% of them off at
// all, so a bias of a level shows.
TEST(CFilterBilateral, MatchesADoublePrecisionReferenceOnEveryPixel) {
  struct Row {
    float rangeSigma, spatialSigma;
    int radius;
  };
  const Row rows[] = {
      {20, 0, 1}, {20, 0, 3}, {35, 0, 10},  // what the scan passes: a radius and no spatial sigma
      {15, 2, 4}, {50, 6, 10},              // both Gaussians
      {25, 3, 0}, {25, 1.2f, 0},            // the radius from the spatial sigma: 4 and 1
      {255, 0, 5}, {1, 0, 2},               // nearly flat and very steep range weights
  };
  for (const int channels : {1, 3}) {
    const QX::ColorDepthType depth = channels == 3 ? QX::eColorDepthRGB24 : QX::eColorDepthGray8;
    for (const bool sse : {false, true}) {
      if (sse && !HaveSse()) continue;
      for (const Row& row : rows) {
        const int width = 37, height = 26;
        const Lines page = TestPage(width, height, channels, 7);
        QX::CFilterBilateral stage;
        stage.Options() = Options(row.rangeSigma, row.spatialSigma, row.radius);
        stage.Core().SetCpuFeatures(sse ? Sse() : QX::CpuFeatures::None());
        const Lines out = Play(stage, depth, width, page);
        const Lines expected = Reference(page, width, channels, stage.Options());
        ASSERT_EQ(out.size(), expected.size());
        int off = 0, samples = 0, worst = 0;
        for (std::size_t y = 0; y < out.size(); ++y) {
          for (std::size_t i = 0; i < out[y].size(); ++i, ++samples) {
            const int d = std::abs(out[y][i] - expected[y][i]);
            worst = std::max(worst, d);
            off += d != 0;
          }
        }
        EXPECT_LE(worst, 1) << channels << " sse " << sse << " sigma " << row.rangeSigma << "/" << row.spatialSigma
                            << " radius " << row.radius;
        EXPECT_LE(off * 100, samples) << channels << " sse " << sse << " radius " << row.radius;
      }
    }
  }
}

TEST(BilateralKernels, SseAndSimpleRoutinesGiveTheSameBytes) {
  if (!HaveSse()) GTEST_SKIP() << "the processor lacks SSE4.1";
  std::mt19937 random(5);
  for (const int radius : {1, 2, 5, 10}) {
    const int n = 2 * radius + 1;
    std::vector<std::int32_t> halfWidths(static_cast<std::size_t>(n));
    std::vector<float> spatial(static_cast<std::size_t>(n * n));
    std::vector<float> range(QX::kBilateralRangeEntries);
    for (int dy = -radius; dy <= radius; ++dy) {
      halfWidths[static_cast<std::size_t>(dy + radius)] =
          std::min(radius, static_cast<int>(std::sqrt(double(radius * radius - dy * dy))));
    }
    for (float& s : spatial) s = static_cast<float>(random() % 1000) / 999.0f;
    for (std::size_t i = 0; i < range.size(); ++i) range[i] = std::exp(-static_cast<float>(i * i) / 5000.0f);
    std::vector<float> signedRange(QX::kBilateralSignedRangeEntries);
    QX::FillSignedRange(range.data(), signedRange.data());
    const QX::BilateralTables tables{radius, halfWidths.data(), spatial.data(), range.data(), signedRange.data()};
    for (const int channels : {1, 3}) {
      const int width = 2 * radius + 70;
      std::vector<std::vector<std::uint8_t>> lines(
          static_cast<std::size_t>(n),
          std::vector<std::uint8_t>(static_cast<std::size_t>(width * channels + QX::kBilateralLineSlack)));
      std::vector<const std::uint8_t*> window;
      for (auto& line : lines) {
        for (auto& b : line) b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() : 128 + random() % 16);
        window.push_back(line.data());
      }
      // Every start and every length up to past two groups of the SSE routine, so each
      // tail length follows each group.
      for (int first = radius; first < radius + 8; ++first) {
        for (int end = first; end <= std::min(width - radius, first + 20); ++end) {
          std::vector<std::uint8_t> simple(static_cast<std::size_t>(width * channels), 0xAB), sse = simple;
          if (channels == 1) {
            QX::BilateralGrayScalar(tables, window.data(), simple.data(), first, end);
            QX::BilateralGraySSE(tables, window.data(), sse.data(), first, end);
          } else {
            QX::BilateralRgbScalar(tables, window.data(), simple.data(), first, end);
            QX::BilateralRgbSSE(tables, window.data(), sse.data(), first, end);
          }
          ASSERT_EQ(sse, simple) << channels << " radius " << radius << " " << first << ".." << end;
        }
      }
    }
  }
}

// The scan passes a radius with spatial sigma 0: the plain range filter over the disc.
TEST(CFilterBilateral, KeepsAUniformPageAndASharpStepWithoutSpatialSigma) {
  for (const int channels : {1, 3}) {
    const QX::ColorDepthType depth = channels == 3 ? QX::eColorDepthRGB24 : QX::eColorDepthGray8;
    for (int radius = 1; radius <= 10; ++radius) {
      const int width = 31, height = 24;
      Lines uniform(height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * channels), 173));
      Lines step = uniform;
      for (auto& line : step) {
        for (int x = 0; x < width * channels; ++x) line[static_cast<std::size_t>(x)] = x < 13 * channels ? 30 : 220;
      }
      for (const Lines* page : {&uniform, &step}) {
        QX::CFilterBilateral stage;
        stage.Options() = Options(10, 0, radius);
        EXPECT_EQ(Play(stage, depth, width, *page), *page) << channels << " radius " << radius;
      }
    }
  }
}

TEST(CFilterBilateral, AveragesNoiseWithinAFlatArea) {
  const int width = 40, height = 30;
  Lines page(height, std::vector<std::uint8_t>(width));
  std::mt19937 random(11);
  for (auto& line : page) {
    for (auto& b : line) b = static_cast<std::uint8_t>(120 + static_cast<int>(random() % 21) - 10);
  }
  QX::CFilterBilateral stage;
  stage.Options() = Options(40, 0, 4);
  const Lines out = Play(stage, QX::eColorDepthGray8, width, page);
  auto deviation = [](const Lines& lines) {
    double sum = 0, squares = 0, count = 0;
    for (const auto& line : lines) {
      for (int v : line) sum += v, squares += double(v) * v, ++count;
    }
    return std::sqrt(squares / count - (sum / count) * (sum / count));
  };
  // Uniform noise of +-10 levels has a deviation of about 6; the mean of some 50 pixels
  // of it about 1.
  EXPECT_GT(deviation(page), 5.5);
  EXPECT_LT(deviation(out), 1.5);
}

// The core alone: lines and pixels without a whole window leave unchanged.
TEST(CFilterBilateralX, PassesWhatHasNoWholeWindowUnchanged) {
  struct Row {
    const char* what;
    QX::FilterBilateralOptions options;
    int width, height;
  };
  const Row rows[] = {
      {"a page shorter than the window", Options(5, 0, 3), 30, 6},
      {"a page of one line", Options(5, 0, 3), 30, 1},
      {"a line narrower than the window", Options(5, 0, 4), 8, 20},
      {"radius 0: a window of one pixel", Options(5, 0.6f, 0), 30, 9},
  };
  for (const Row& row : rows) {
    const Lines page = TestPage(row.width, row.height, 1, 3);
    QX::CFilterBilateralX core;
    core.m_options = row.options;
    EXPECT_EQ(Play(core, QX::eColorDepthGray8, row.width, page), page) << row.what;
  }
  // A page of 2R + 1 lines: only the middle line is filtered, and only between its
  // margins.
  const Lines page = TestPage(30, 7, 3, 4);
  QX::CFilterBilateralX core;
  core.m_options = Options(40, 0, 3);
  const Lines out = Play(core, QX::eColorDepthRGB24, 30, page);
  ASSERT_EQ(out.size(), page.size());
  for (int y = 0; y < 7; ++y) {
    if (y != 3) {
      EXPECT_EQ(out[static_cast<std::size_t>(y)], page[static_cast<std::size_t>(y)]) << y;
    }
  }
  EXPECT_TRUE(std::equal(out[3].begin(), out[3].begin() + 9, page[3].begin()));
  EXPECT_TRUE(std::equal(out[3].end() - 9, out[3].end(), page[3].end() - 9));
  EXPECT_NE(out[3], page[3]);
}

TEST(CFilterBilateralX, RefusesOtherDepthsAndOptionsItCannotServe) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* what;
    QX::ColorDepthType depth;
    int width;
    QX::FilterBilateralOptions options;
  };
  const Row rows[] = {
      {"1 bit", QX::eColorDepthBW, 40, Options(10, 0, 2)},
      {"indexed", QX::eColorDepthIndexed, 40, Options(10, 0, 2)},
      {"gray 16", QX::eColorDepthGray16, 40, Options(10, 0, 2)},
      {"RGB 48", QX::eColorDepthRGB48, 40, Options(10, 0, 2)},
      {"width 0", QX::eColorDepthGray8, 0, Options(10, 0, 2)},
      {"range sigma 0", QX::eColorDepthGray8, 40, Options(0, 0, 2)},
      {"negative range sigma", QX::eColorDepthGray8, 40, Options(-3, 0, 2)},
      {"range sigma NaN", QX::eColorDepthGray8, 40, Options(nan, 0, 2)},
      {"range sigma too small to square", QX::eColorDepthGray8, 40, Options(1e-30f, 0, 2)},
      {"negative spatial sigma", QX::eColorDepthGray8, 40, Options(10, -1, 2)},
      {"infinite spatial sigma", QX::eColorDepthGray8, 40, Options(10, inf, 0)},
      {"radius beyond 100", QX::eColorDepthGray8, 40, Options(10, 0, 101)},
      {"a spatial sigma giving radius 150", QX::eColorDepthGray8, 40, Options(10, 100, 0)},
  };
  for (const Row& row : rows) {
    QX::CFilterBilateralX core;
    core.m_options = row.options;
    CaptureReceiver receiver;
    core.SetReceiver(&receiver);
    EXPECT_EQ(core.OpenPage(PageHeader(row.depth, row.width, 10)).code, QX::FilterErrorCode(1092)) << row.what;
    EXPECT_EQ(receiver.Count(Call::OpenPage), 0) << row.what;
    EXPECT_EQ(core.GetLine(), nullptr) << row.what;
    EXPECT_EQ(core.RunningWorkers(), 0) << row.what;
  }
  QX::CFilterBilateralX core;
  core.m_options.reduction = 2;
  CaptureReceiver receiver;
  core.SetReceiver(&receiver);
  EXPECT_EQ(core.OpenPage(PageHeader(QX::eColorDepthGray8, 40, 10)).code, QX::FilterErrorCode(1092));
}

// A radius beyond the 10-pixel frame widens the frame: the page edges are filtered too.
TEST(CFilterBilateral, FiltersThePageEdgesAlsoBeyondRadius10) {
  const int width = 30, height = 28;
  const Lines page = TestPage(width, height, 1, 9);
  QX::CFilterBilateral stage;
  stage.Options() = Options(30, 0, 12);
  const Lines out = Play(stage, QX::eColorDepthGray8, width, page);
  const Lines expected = Reference(page, width, 1, stage.Options());
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t y = 0; y < out.size(); ++y) {
    for (std::size_t x = 0; x < out[y].size(); ++x) {
      ASSERT_LE(std::abs(out[y][x] - expected[y][x]), 1) << x << "," << y;
    }
  }
}

// ---- Workers ----

// Feeds `lines` lines of `page` into an open core.
void Feed(QX::CFilterBilateralX& core, const Lines& page, int lines) {
  for (int y = 0; y < lines; ++y) {
    std::copy(page[static_cast<std::size_t>(y)].begin(), page[static_cast<std::size_t>(y)].end(), core.GetLine());
    ASSERT_EQ(core.SubmitLine().code, 0);
  }
}

TEST(CFilterBilateralX, StartsFourWorkersPerPageAndEndsThemOnCloseCancelAndDestruction) {
  const int width = 64, height = 40;
  const Lines page = TestPage(width, height, 3, 13);
  const QX::ImageTransferHeader header = PageHeader(QX::eColorDepthRGB24, width, height);
  // The lines computed on the calling thread alone, without host threads.
  Lines alone;
  {
    ScopedCreateThread none(nullptr);
    QX::CFilterBilateralX core;
    core.m_options = Options(30, 3, 5);
    alone = Play(core, QX::eColorDepthRGB24, width, page);
    EXPECT_EQ(core.RunningWorkers(), 0);
  }
  enum class End { Close, CancelMidPage, DestroyMidPage, DestroyAfterRefusal };
  for (const End end : {End::Close, End::CancelMidPage, End::DestroyMidPage, End::DestroyAfterRefusal}) {
    ThreadHost host;
    CaptureReceiver receiver;
    {
      QX::CFilterBilateralX core;
      core.m_options = Options(30, 3, 5);
      core.SetReceiver(&receiver);
      for (int pageNumber = 0; pageNumber < 2; ++pageNumber) {
        ASSERT_EQ(core.OpenPage(header).code, 0);
        EXPECT_EQ(core.RunningWorkers(), 4);
        EXPECT_EQ(host.Started(), 4 * (pageNumber + 1));
        if (end == End::Close) {
          Feed(core, page, height);
          ASSERT_EQ(core.ClosePage().code, 0);
          EXPECT_EQ(host.Started(), 4 * (pageNumber + 1));  // once per page, not per line
          EXPECT_EQ(receiver.Bytes().size(), height * width * 3u);
          for (int y = 0; y < height; ++y) EXPECT_EQ(receiver.Line(y), alone[static_cast<std::size_t>(y)]) << y;
        } else if (end == End::CancelMidPage) {
          Feed(core, page, 17);
          ASSERT_EQ(core.CancelPage().code, 0);
        } else if (end == End::DestroyMidPage) {
          Feed(core, page, 17);
          break;
        } else {
          Feed(core, page, 17);
          // The next page is refused: the open one's workers end all the same.
          EXPECT_EQ(core.OpenPage(PageHeader(QX::eColorDepthGray16, width, height)).code,
                    QX::FilterErrorCode(1092));
          break;
        }
        EXPECT_EQ(core.RunningWorkers(), 0);
        EXPECT_TRUE(host.AllEnded());
      }
    }
    EXPECT_TRUE(host.AllEnded()) << static_cast<int>(end);
  }
}

// A host whose callback starts no thread: the calling thread computes the page, and
// the end of the page gives the workers up after a bounded wait instead of waiting for
// ever. The threads the host runs late end at once.
TEST(CFilterBilateralX, ComputesThePageItselfWhenTheHostNeverRunsItsWorkers) {
  const int width = 50, height = 30;
  const Lines page = TestPage(width, height, 1, 17);
  Lines alone;
  {
    ScopedCreateThread none(nullptr);
    QX::CFilterBilateralX core;
    core.m_options = Options(20, 0, 4);
    alone = Play(core, QX::eColorDepthGray8, width, page);
  }
  struct Held {
    void (*entry)(void*);
    void* argument;
  };
  static std::vector<Held> held;
  held.clear();
  ScopedCreateThread never([](const char*, int, unsigned int, void (*entry)(void*), void* argument) -> void* {
    held.push_back({entry, argument});
    return nullptr;
  });
  qx::testing::FakeClock clock;
  const int abandoned = QX::CFilterBilateralX::AbandonedWorkerBlocks();
  QX::CFilterBilateralX core;
  core.SetClock(clock);
  core.m_options = Options(20, 0, 4);
  EXPECT_EQ(Play(core, QX::eColorDepthGray8, width, page), alone);
  EXPECT_EQ(held.size(), 4u);
  EXPECT_GE(clock.SleptMs(), 5000);
  EXPECT_EQ(QX::CFilterBilateralX::AbandonedWorkerBlocks(), abandoned + 1);
  for (const Held& h : held) h.entry(h.argument);  // each finds the stop request and ends
}

qx::testing::FilterContractCase CompositeCase() {
  return {"Composite",
          [] {
            auto stage = std::make_unique<QX::CFilterBilateral>();
            stage->Options() = Options(30, 2, 3);
            return std::unique_ptr<QX::CFilter>(std::move(stage));
          },
          PageHeader(QX::eColorDepthRGB24, 40, 12),
          12,
          PageHeader(QX::eColorDepthGray16, 40, 12),
          1092};
}

qx::testing::FilterContractCase CoreCase() {
  return {"Core",
          [] {
            auto stage = std::make_unique<QX::CFilterBilateralX>();
            stage->m_options = Options(30, 0, 2);
            return std::unique_ptr<QX::CFilter>(std::move(stage));
          },
          PageHeader(QX::eColorDepthGray8, 40, 12),
          12,
          PageHeader(QX::eColorDepthBW, 40, 12),
          1092};
}

INSTANTIATE_TEST_SUITE_P(Bilateral, FilterContract, ::testing::Values(CompositeCase(), CoreCase()),
                         qx::testing::FilterContractName);

}  // namespace
