// Throughput of the geometry stages. Copy stages (mirror, crop, border, fit, snap
// length) and rotate in MB/s of input lines beside a memcpy of the same lines in the
// same run: 216,000-byte colour lines (a 60-inch line at 1200 dpi) and 75-byte 1-bit
// lines (600 pixels). Scaling 600 to 300 dpi and 300 to 200 dpi, nearest and
// interpolating, in MPix/s of input pixels beside libvips reduce and resize on one
// thread on the same pixels.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "filters/filter_border.h"
#include "filters/filter_crop.h"
#include "filters/filter_fit.h"
#include "filters/filter_mirror.h"
#include "filters/filter_rotate.h"
#include "filters/filter_scale.h"
#include "filters/filter_snap_length.h"

#ifdef QX_HAVE_VIPS
#include "bench/vips_peer.h"
#endif

#include "bench/null_receiver.h"

namespace {

constexpr int kLongWidth = 72000;  // RGB 24: 216,000 bytes
constexpr int kShortWidth = 600;   // 1 bit: 75 bytes

using qx::bench::NullReceiver;

QX::ImageTransferHeader Header(bool longLines, int lines) {
  QX::ImageTransferHeader header;
  header.colorDepth = longLines ? QX::eColorDepthRGB24 : QX::eColorDepthBW;
  header.width = longLines ? kLongWidth : kShortWidth;
  header.length = lines;
  return header;
}

int Lines(bool longLines) { return longLines ? 400 : 200000; }

// Process CPU time: the machine may be shared, and a peer's worker thread (libvips
// runs one even on one thread) counts as well as the calling thread.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};

double Seconds(double a, double b) { return b - a; }

// A value the compiler cannot see through: the bare loops take their offsets and widths
// at run time, as the stages do from their options, instead of as constants.
std::int64_t RunTime(std::int64_t value) {
  benchmark::DoNotOptimize(value);
  return value;
}

// The source's pattern line: what every line of a page holds.
std::vector<unsigned char> Pattern(std::size_t lineBytes) {
  std::vector<unsigned char> pattern(lineBytes);
  for (std::size_t i = 0; i < lineBytes; ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 3);
  return pattern;
}

// The source's write of one line, one out-of-line call for every side of a comparison:
// where the compiler inlined one side's write with the size folded in (16-byte stores)
// and sent another's through the C library (wider stores), a stage reading the line
// just written paid a different store-to-load hand-over than its bare loop, and which
// side got which moved with unrelated changes.
[[gnu::noinline]] void WriteSourceLine(unsigned char* line, const std::vector<unsigned char>& pattern) {
  std::memcpy(line, pattern.data(), pattern.size());
}

// One page through `stage`, the source writing every line as a scanner would; false when
// the page was refused or a line or the close failed. Always inline, as the loop it
// replaced was: where the stage's type is known the compiler calls it directly, as the
// figures before it were measured.
[[gnu::always_inline]] inline bool PlayPage(QX::CFilter& stage, const QX::ImageTransferHeader& header, const std::vector<unsigned char>& pattern) {
  if (stage.OpenPage(header).Failed()) return false;
  int codes = 0;
  for (int y = 0; y < header.length; ++y) {
    WriteSourceLine(stage.GetLine(), pattern);
    codes |= stage.SubmitLine().code;
  }
  codes |= stage.ClosePage().code;
  return codes == 0;
}

// The floor of the line protocol for a stage whose line work is `bare`: an own-buffer
// stage with nothing but the hand-over around the copy (its GetLine and SubmitLine called
// by the source, out of line as a library stage's are; the next receiver's GetLine and
// SubmitLine through the interface); no guard, no checks, no bookkeeping. Measured beside
// each stage, it splits what the stage spends beyond its bare loop into the protocol's
// four calls and the stage's own work.
template <class Bare>
class ProtocolFloor final : public QX::CFilter {
 public:
  explicit ProtocolFloor(Bare bare) : m_bare(bare) {}
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_line.assign(static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width)), 0);
    return m_pReceiver->OpenPage(header);
  }
  [[gnu::noinline]] unsigned char* GetLine() override { return m_line.data(); }
  [[gnu::noinline]] QX::ImageTransferResult SubmitLine() override {
    m_bare(m_line.data(), m_pReceiver->GetLine());
    return m_pReceiver->SubmitLine();
  }
  QX::ImageTransferResult Flush() override { return m_pReceiver->Flush(); }
  QX::ImageTransferResult ClosePage() override { return m_pReceiver->ClosePage(); }
  QX::ImageTransferResult CancelPage() override { return m_pReceiver->CancelPage(); }

 private:
  Bare m_bare;
  qx::bench::AlignedLine m_line;
};

// Per iteration one page of lines goes through `stage` into a null receiver, the source
// writing every line (a memcpy from a pattern line) as a scanner would; then the same
// lines go through the peer: the source's write and one memcpy into the next buffer;
// then, where given, through `bare`: the source's write and a plain loop doing the
// stage's own line work (`bare(in, out)`) with no stage around it, and the same work
// through the protocol floor (ratio_floor). The figures: the stage's MB/s of input
// lines, the peers', and the ratios peer / stage.
// `last` is the stage that feeds the null receiver (`stage` itself, or the end of a
// chain starting at `stage`).
template <class Bare>
void RunChain(benchmark::State& state, QX::CFilter& stage, QX::CFilter& last, bool longLines, Bare&& bare) {
  const int lines = Lines(longLines);
  const QX::ImageTransferHeader header = Header(longLines, lines);
  const std::size_t lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width));
  const std::vector<unsigned char> pattern = Pattern(lineBytes);
  qx::bench::AlignedLine in(lineBytes), out(lineBytes);
  NullReceiver receiver;
  last.SetReceiver(&receiver);
  double ours = 0, peer = 0, barePeer = 0, floorPeer = 0;
  NullReceiver floorReceiver;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!PlayPage(stage, header, pattern)) {
      state.SkipWithError("a page failed");
      return;
    }
    const Clock::time_point t1 = Clock::now();
    for (int y = 0; y < lines; ++y) {
      WriteSourceLine(in.data(), pattern);
      benchmark::ClobberMemory();
      std::memcpy(out.data(), in.data(), lineBytes);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    const Clock::time_point t2 = Clock::now();
    if constexpr (!std::is_same_v<std::decay_t<Bare>, std::nullptr_t>) {
      for (int y = 0; y < lines; ++y) {
        WriteSourceLine(in.data(), pattern);
        benchmark::ClobberMemory();
        bare(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
      }
      const Clock::time_point t3 = Clock::now();
      barePeer += Seconds(t2, t3);
      ProtocolFloor<std::decay_t<Bare>> floor(bare);
      floor.SetReceiver(&floorReceiver);
      if (!PlayPage(floor, header, pattern)) {
        state.SkipWithError("a page failed");
        return;
      }
      floorPeer += Seconds(t3, Clock::now());
    }
    ours += Seconds(t0, t1);
    peer += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  const double bytes = static_cast<double>(state.iterations()) * lines * static_cast<double>(lineBytes) / 1e6;
  state.counters["MB/s"] = bytes / ours;
  state.counters["memcpy_MB/s"] = bytes / peer;
  state.counters["ratio"] = peer / ours;
  if (barePeer > 0) {
    state.counters["bare_MB/s"] = bytes / barePeer;
    state.counters["ratio_bare"] = barePeer / ours;
    state.counters["ratio_floor"] = floorPeer / ours;
  }
}

template <class Bare>
void RunPages(benchmark::State& state, QX::CFilter& stage, bool longLines, Bare&& bare) {
  RunChain(state, stage, stage, longLines, bare);
}

void RunPages(benchmark::State& state, QX::CFilter& stage, bool longLines) {
  RunChain(state, stage, stage, longLines, nullptr);
}

void BM_Mirror(benchmark::State& state) {
  QX::CFilterMirror stage;
  stage.mirror = true;
  RunPages(state, stage, true);
}

void BM_Crop(benchmark::State& state) {
  const bool longLines = state.range(0) != 0;
  QX::CFilterCrop stage;
  stage.m_options = {100, 10, 100, 10};
  if (longLines) {
    RunPages(state, stage, true);
    return;
  }
  // The bare peer: the same bit-shifted copy of 400 of the 600 pixels from pixel 100,
  // planned once per page from run-time values as the stage plans it.
  const QX::BitCopyPlan plan = QX::PlanBitCopy(kShortWidth / 8, RunTime(100), RunTime(kShortWidth - 200));
  RunPages(state, stage, false, [plan](const unsigned char* in, unsigned char* out) {
    QX::CopyBits(out, in, plan);
  });
}

void BM_Border(benchmark::State& state) {
  QX::CFilterBorder stage;
  stage.m_options = {100, 10, 100, 10, false};
  RunPages(state, stage, true);
}

void BM_Fit(benchmark::State& state) {
  const bool longLines = state.range(0) != 0;
  QX::CFilterFit stage;
  stage.m_options = {3, 0, longLines ? kLongWidth - 3 : kShortWidth - 3, 0};
  if (longLines) {
    RunPages(state, stage, true);
    return;
  }
  // The bare peer: the same bit-shifted copy of 597 pixels from pixel 3 and the white
  // bits past them in the last byte, planned once per page from run-time values as the
  // stage plans it.
  const std::int64_t kept = RunTime(kShortWidth - 3);
  QX::BitCopyPlan plan = QX::PlanBitCopy(kShortWidth / 8, RunTime(3), kept);
  plan.lastFill = static_cast<unsigned char>(~plan.lastMask);
  RunPages(state, stage, false, [plan](const unsigned char* in, unsigned char* out) {
    QX::CopyBits(out, in, plan);
  });
}

// The page ends within the tolerance after the first length and is cut back to it:
// the stage passes lines through and sends the held ones, padding nothing.
void BM_SnapLength(benchmark::State& state) {
  const bool longLines = state.range(0) != 0;
  QX::CFilterSnapLength stage;
  stage.m_options.bufferLines = Lines(longLines) / 20;
  stage.m_options.lengths[0] = Lines(longLines) * 99 / 100;
  stage.m_options.lengths[1] = Lines(longLines) * 2;
  RunPages(state, stage, longLines);
}

// Five stages in a row on short 1-bit lines (crop, fit, snap length, crop, fit: the
// stages that take 1-bit lines), each line's width after each stage.
constexpr int kChainWidths[5] = {kShortWidth - 16, kShortWidth - 16 - 3, kShortWidth - 16 - 3,
                                 kShortWidth - 16 - 3 - 8, kShortWidth - 16 - 3 - 8 - 1};

struct Chain5 {
  Chain5() {
    crop.m_options = {8, 0, 8, 0};
    fit.m_options = {3, 0, kChainWidths[1], 0};
    snap.m_options.bufferLines = Lines(false) / 20;
    snap.m_options.lengths[0] = Lines(false) * 99 / 100;
    crop2.m_options = {5, 0, 3, 0};
    fit2.m_options = {1, 0, kChainWidths[4], 0};
    crop.SetReceiver(&fit);
    fit.SetReceiver(&snap);
    snap.SetReceiver(&crop2);
    crop2.SetReceiver(&fit2);
  }
  QX::CFilterCrop crop;
  QX::CFilterFit fit;
  QX::CFilterSnapLength snap;
  QX::CFilterCrop crop2;
  QX::CFilterFit fit2;
};

// The chain beside the two-copy peer: the cost of a line's trip through a chain.
void BM_Chain5(benchmark::State& state) {
  Chain5 chain;
  RunChain(state, chain.crop, chain.fit2, false, nullptr);
}

// ---- A hand-over of several lines per call: a prototype for measurement only (the
// stages' protocol stays one line per call). The five stages of BM_Chain5 rebuilt on a
// block protocol: GetLines(n) hands out room for n input lines one after the other,
// SubmitLines(n) transforms them into the next receiver's block and passes it on, both
// virtual as today's calls. The line work is the stages' own (the same planned bit
// copies); the snap length stage passes the next receiver's block through, as it passes
// the lines before its length (the 1 % of lines past the length that it holds and
// copies are passed through here too). ----

class BlockReceiver {
 public:
  virtual ~BlockReceiver() = default;
  virtual unsigned char* GetLines(int count) = 0;
  virtual void SubmitLines(int count) = 0;
};

class BlockNull : public BlockReceiver {
 public:
  BlockNull(std::size_t lineBytes, int maxLines) : m_lines(lineBytes * static_cast<std::size_t>(maxLines)) {}
  unsigned char* GetLines(int) override { return m_lines.data(); }
  void SubmitLines(int) override {
    benchmark::DoNotOptimize(m_lines.data());
    benchmark::ClobberMemory();
  }

 private:
  std::vector<unsigned char> m_lines;
};

// Crop or fit of 1-bit lines: `left` pixels skipped, `width` kept (fit pads with white
// bits, crop clears them).
class BlockBitCopy : public BlockReceiver {
 public:
  BlockBitCopy(int inWidth, int left, int width, bool white, int maxLines, BlockReceiver& next)
      : m_inBytes((inWidth + 7) / 8), m_outBytes((width + 7) / 8), m_next(next),
        m_in(static_cast<std::size_t>(m_inBytes) * static_cast<std::size_t>(maxLines)) {
    m_plan = QX::PlanBitCopy(m_inBytes, RunTime(left), RunTime(width));
    if (white) m_plan.lastFill = static_cast<unsigned char>(~m_plan.lastMask);
  }
  unsigned char* GetLines(int) override { return m_in.data(); }
  void SubmitLines(int count) override {
    unsigned char* out = m_next.GetLines(count);
    for (int i = 0; i < count; ++i) {
      QX::CopyBits(out + static_cast<std::ptrdiff_t>(i) * m_outBytes, m_in.data() + static_cast<std::ptrdiff_t>(i) * m_inBytes,
                   m_plan);
    }
    m_next.SubmitLines(count);
  }

 private:
  std::int64_t m_inBytes;
  std::int64_t m_outBytes;
  BlockReceiver& m_next;
  std::vector<unsigned char> m_in;
  QX::BitCopyPlan m_plan;
};

class BlockPassOn : public BlockReceiver {
 public:
  explicit BlockPassOn(BlockReceiver& next) : m_next(next) {}
  unsigned char* GetLines(int count) override { return m_next.GetLines(count); }
  void SubmitLines(int count) override {
    m_received += count;
    m_next.SubmitLines(count);
  }

 private:
  BlockReceiver& m_next;
  std::int64_t m_received = 0;
};

// Today's chain (a page through the five stages, line by line) beside the block chain
// with `state.range(0)` lines per call, alternately in every iteration; the figures in
// MB/s of input lines, ns per line, and the ratio of today's time over the block chain's.
void BM_Chain5Block(benchmark::State& state) {
  const int block = static_cast<int>(state.range(0));
  Chain5 chain;
  NullReceiver receiver;
  chain.fit2.SetReceiver(&receiver);

  const int* w = kChainWidths;
  BlockNull end((w[4] + 7) / 8, block);
  BlockBitCopy bFit2(w[3], 1, w[4], true, block, end);
  BlockBitCopy bCrop2(w[2], 5, w[3], false, block, bFit2);
  BlockPassOn bSnap(bCrop2);
  BlockBitCopy bFit(w[0], 3, w[1], true, block, bSnap);
  BlockBitCopy bCrop(kShortWidth, 8, w[0], false, block, bFit);

  const int lines = Lines(false);
  const QX::ImageTransferHeader header = Header(false, lines);
  const std::size_t lineBytes = kShortWidth / 8;
  const std::vector<unsigned char> pattern = Pattern(lineBytes);
  double today = 0, blocks = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!PlayPage(chain.crop, header, pattern)) {
      state.SkipWithError("a page failed");
      return;
    }
    const Clock::time_point t1 = Clock::now();
    for (int y = 0; y < lines; y += block) {
      const int n = std::min(block, lines - y);
      unsigned char* in = bCrop.GetLines(n);
      for (int i = 0; i < n; ++i) WriteSourceLine(in + static_cast<std::size_t>(i) * lineBytes, pattern);
      bCrop.SubmitLines(n);
    }
    const Clock::time_point t2 = Clock::now();
    today += Seconds(t0, t1);
    blocks += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
  }
  const double bytes = static_cast<double>(state.iterations()) * lines * static_cast<double>(lineBytes) / 1e6;
  state.counters["block_MB/s"] = bytes / blocks;
  state.counters["today_MB/s"] = bytes / today;
  state.counters["ratio_today"] = today / blocks;
  state.counters["block_ns_per_line"] = blocks * 1e9 / (static_cast<double>(state.iterations()) * lines);
  state.counters["today_ns_per_line"] = today * 1e9 / (static_cast<double>(state.iterations()) * lines);
}

void BM_Rotate(benchmark::State& state) {
  QX::CFilterRotate stage;
  stage.m_options.angle = 0.002f;  // a deskew of a tenth of a degree
  RunPages(state, stage, true);
}

BENCHMARK(BM_Mirror)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crop)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Border)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapLength)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chain5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chain5Block)->ArgName("lines")->Arg(1)->Arg(8)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Scaling: an A4 colour page at 600 dpi (4960 x 7016) to 300 dpi, and one at 300
// dpi (2480 x 3508) to 200 dpi. ----

struct ScaleCase {
  int width, length;
  double factor;
};
constexpr ScaleCase kScaleCases[] = {{4960, 7016, 0.5}, {2480, 3508, 2.0 / 3.0}};

std::vector<unsigned char> ColourPage(int width, int length) {
  std::vector<unsigned char> page(static_cast<std::size_t>(width) * length * 3);
  std::uint32_t state = 1;
  for (auto& b : page) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  return page;
}

#ifdef QX_HAVE_VIPS
// libvips on one thread on the same pixels: 0 reduce nearest, 1 reduce linear, 2 resize
// linear. False when it fails.
bool RunVips(const std::vector<unsigned char>& page, const ScaleCase& c, int kind) {
  VipsImage* in = vips_image_new_from_memory(page.data(), page.size(), c.width, c.length, 3, VIPS_FORMAT_UCHAR);
  VipsImage* out = nullptr;
  const double shrink = 1.0 / c.factor;
  const int failed = kind == 2 ? vips_resize(in, &out, c.factor, "kernel", VIPS_KERNEL_LINEAR, nullptr)
                               : vips_reduce(in, &out, shrink, shrink, "kernel",
                                             kind == 0 ? VIPS_KERNEL_NEAREST : VIPS_KERNEL_LINEAR, nullptr);
  return qx::bench::VipsRunAndRelease(in, out, failed);
}

const qx::bench::VipsOneThread g_vipsStart("filters_bench");
#endif

// Our scale stage on the page, then (with libvips) the peer on the same pixels: reduce
// with the nearest or the linear kernel, and for the interpolating case resize too.
void BM_Scale(benchmark::State& state) {
  const ScaleCase c = kScaleCases[state.range(0)];
  const int sampling = static_cast<int>(state.range(1));
  const std::vector<unsigned char> page = ColourPage(c.width, c.length);
  QX::CFilterScale stage;
  stage.m_options = {c.factor, c.factor, 1, sampling, sampling};
  NullReceiver receiver;
  stage.SetReceiver(&receiver);
  QX::ImageTransferHeader header;
  header.colorDepth = QX::eColorDepthRGB24;
  header.width = c.width;
  header.length = c.length;
  const std::size_t lineBytes = static_cast<std::size_t>(c.width) * 3;
  double ours = 0, reduce = 0, resize = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    int codes = stage.OpenPage(header).code;
    for (int y = 0; y < c.length; ++y) {
      std::memcpy(stage.GetLine(), page.data() + y * lineBytes, lineBytes);
      codes |= stage.SubmitLine().code;
    }
    codes |= stage.ClosePage().code;
    const Clock::time_point t1 = Clock::now();
    if (codes != 0) {
      state.SkipWithError("the scale stage failed a page");
      return;
    }
    ours += Seconds(t0, t1);
    state.SetIterationTime(Seconds(t0, t1));
#ifdef QX_HAVE_VIPS
    if (!RunVips(page, c, sampling)) state.SkipWithError("vips reduce failed");
    const Clock::time_point t2 = Clock::now();
    reduce += Seconds(t1, t2);
    if (sampling == 1) {
      if (!RunVips(page, c, 2)) state.SkipWithError("vips resize failed");
      resize += Seconds(t2, Clock::now());
    }
#endif
  }
  const double mpix = static_cast<double>(state.iterations()) * c.width * c.length / 1e6;
  state.counters["MPix/s"] = mpix / ours;
  if (reduce > 0) {
    state.counters["vips_reduce_MPix/s"] = mpix / reduce;
    state.counters["ratio_reduce"] = reduce / ours;
  }
  if (resize > 0) {
    state.counters["vips_resize_MPix/s"] = mpix / resize;
    state.counters["ratio_resize"] = resize / ours;
  }
}

BENCHMARK(BM_Scale)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"case", "sampling"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
