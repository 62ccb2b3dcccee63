// Throughput of the stages that put sensor pixels in image order and in time, on lines of
// 216,000 bytes (5 cameras at 4,800 dpi; colour 16-bit lines of 7,200 pixels a camera,
// colour 8-bit of 14,400).
//
// - Odd/even interpolation, the blend of a line with the previous one: the SSE2 variant
//   beside the Normal one (same lines, same weights, odd/even table alternating).
// - Colour line delay, 8-bit: the SSE2 variant beside the Normal one, through the stage
//   (delays R 0, G 4, B 8 at a third of the optical resolution, so red and blue are
//   interpolated).
// - Odd/even reorder, 8-bit colour (each camera's odd pixels, then its even ones): the
//   weave of the two halves beside moving each pixel to its place through the list, as
//   the stage did before; and the weave's SSSE3 form beside its plain form.
// - Camera delay (16-bit colour, delays 0, 3, 6, 9, 12) through the stage, beside memcpy
//   of the same line into a ring of 20 blocks.
// - Colour line delay (16-bit, serial; at a third of the optical resolution, and at the
//   optical resolution where every colour delay is whole) through the stage, beside
//   memcpy of the same copies the stage makes: each line into a ring as deep as the
//   stage's (10 lines, sized by the mode: its delays 0, 4 and 8 lines, plus two) and a
//   stored line out to the successor's buffer.
//
// Each side runs 3 rounds of 400 lines, alternately, in one benchmark; the figures are
// each side's best MB/s and the ratio of the best times (peer time / our time; for the
// SIMD rows Normal time / SSE2 time). No goal is set for these stages; the denoise and
// pixel gain/offset stages carry the 3x goal of the SIMD rows.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/bench_clock.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/camera_delay.h"
#include "pipeline/interpolation_odd_even.h"
#include "pipeline/line_delay.h"
#include "pipeline/odd_even.h"
#include "testing/design_data.h"

namespace {

constexpr int kCameras = 5;
constexpr int kLineBytes = 216000;
constexpr int kLines = 400;
constexpr int kRounds = 3;

// The stages' successor: one line buffer, only the lines and their codes counted.
class CNullSink : public CUnit {
 public:
  CNullSink() : m_block(kLineBytes) {}
  tBuffer* AllocateWriteBuffer() override {
    m_buffer = tBuffer{};
    m_buffer.pData = m_block.data();
    m_buffer.lBufferSize = kLineBytes;
    return &m_buffer;
  }
  void SubmitWriteBuffer() override {
    if (m_buffer.lNrUsed > 0) ++m_lines;
    m_clean = m_clean && m_buffer.ErrVal == 0 && m_buffer.ReturnVal == 0;
  }
  void Process(const tBuffer*) override {}
  int SetupForScan(CImPar*, CLineMask*) override { return 0; }
  // Lines came out and none carried an error.
  bool Delivered() const { return m_lines > 0 && m_clean; }

 private:
  std::vector<unsigned char> m_block;
  tBuffer m_buffer;
  long long m_lines = 0;
  bool m_clean = true;
};

struct Scanner {
  Scanner() : data(&listener) {
    qx::testing::tDesignData design;
    design.nrCameras = kCameras;
    design.dpis = {4800};
    design.binnings = {1};
    qx::testing::FillScannerData(data, design);
    data.ApplyMode(4800);
    data.SetMaxDpiY(4800);
    for (int c = 0; c < kCameras; ++c) {
      data.SetCameraCoarseDelay(c, 3 * c);
      data.SetCameraFineDelay(c, 0);
      for (int k = 0; k < 3; ++k) data.SetLineDelay(c, k, 4 * k);
    }
  }
  qx::testing::CountingListener listener;
  CScannerData data;
};

CImPar Parameters(int colours, bool sixteen, int dpiY) {
  CImPar p;
  p.m_iNrColors = colours;
  p.m_iBytesPerSample = sixteen ? 2 : 1;
  p.SetNrCam(kCameras);
  for (int c = 0; c < kCameras; ++c) p.SetPixelsPerCamera(c, kLineBytes / kCameras / colours / (sixteen ? 2 : 1));
  ScanPar::DpiX(p) = 4800;
  ScanPar::DpiY(p) = dpiY;
  ScanPar::Height(p) = 100000;
  return p;
}

std::vector<std::uint8_t> Line(int seed) {
  std::vector<std::uint8_t> line(kLineBytes);
  for (int i = 0; i < kLineBytes; ++i) line[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + seed);
  return line;
}

// Runs both sides kRounds times alternately; reports best MB/s of each and the ratio.
// `delivered`, when given, tells afterwards whether the stage handed lines on cleanly.
void Compare(benchmark::State& state, const char* ours, const char* peer, const std::function<void()>& oursRun,
             const std::function<void()>& peerRun, const std::function<bool()>& delivered = nullptr) {
  double bestOurs = 1e30, bestPeer = 1e30;
  bool peerFirst = false;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      qx::bench::InTurn(
          peerFirst, [&] { bestOurs = std::min(bestOurs, qx::bench::Seconds(oursRun)); },
          [&] { bestPeer = std::min(bestPeer, qx::bench::Seconds(peerRun)); });
    }
  }
  if (delivered && !delivered()) {
    state.SkipWithError("the stage handed no line on, or an error");
    return;
  }
  const double megabytes = static_cast<double>(kLineBytes) * kLines / 1e6;
  state.counters[std::string(ours) + "_MB_s"] = megabytes / bestOurs;
  state.counters[std::string(peer) + "_MB_s"] = megabytes / bestPeer;
  state.counters["ratio"] = bestPeer / bestOurs;
}

void BM_OddEvenBlendSse2BesideNormal(benchmark::State& state) {
  const int n = kLineBytes / 2;
  std::vector<std::uint16_t> cur(static_cast<std::size_t>(n)), prev(cur.size()), out(cur.size());
  for (int i = 0; i < n; ++i) {
    cur[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i * 31);
    prev[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i * 17);
  }
  const std::vector<unsigned char> table(static_cast<std::size_t>((n + 7) / 8), 0xAA);
  const int bytes = static_cast<int>(table.size());
  auto run = [&](auto blend) {
    return [&, blend] {
      for (int l = 0; l < kLines; ++l) {
        blend(cur.data(), prev.data(), out.data(), n, table.data(), bytes, 24, 8, 8, 24);
        benchmark::DoNotOptimize(out.data());
      }
    };
  };
  // The plain blend, and the SSE2 form's halved samples at most two below it.
  {
    std::vector<std::uint16_t> normal(out.size()), sse2(out.size());
    qx::pipeline::OddEvenBlendNormal(cur.data(), prev.data(), normal.data(), n, table.data(), bytes, 24, 8, 8, 24);
    qx::pipeline::OddEvenBlendSse2(cur.data(), prev.data(), sse2.data(), n, table.data(), bytes, 24, 8, 8, 24);
    for (int i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      const int w = (table[at / 8] >> (i % 8)) & 1 ? 24 : 8;
      const int plain = (cur[at] * w + prev[at] * (32 - w)) >> 5;
      if (normal[at] != plain || normal[at] - sse2[at] < 0 || normal[at] - sse2[at] > 2) {
        state.SkipWithError("the blend differs from the plain one");
        return;
      }
    }
  }
  // Normal time / SSE2 time is the SSE2 variant's speed-up.
  Compare(state, "sse2", "normal", run(&qx::pipeline::OddEvenBlendSse2), run(&qx::pipeline::OddEvenBlendNormal));
}

// A line of 8-bit colour pixels of 5 cameras as an odd/even scanner sends it: each camera's
// odd pixels, then its even ones; `list` gives each input pixel's place.
struct tOddEvenLine {
  static constexpr std::size_t kBytes = 3;
  static constexpr int kPerCamera = kLineBytes / 3 / kCameras;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kLineBytes);
  std::vector<int> list;
  tOddEvenLine() {
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
    for (int c = 0; c < kCameras; ++c) {
      for (int p = 1; p < kPerCamera; p += 2) list.push_back(c * kPerCamera + p);
      for (int p = 0; p < kPerCamera; p += 2) list.push_back(c * kPerCamera + p);
    }
  }
  template <typename Weave>
  void Weaved(std::uint8_t* out, Weave weave) const {
    for (int c = 0; c < kCameras; ++c) {
      const std::uint8_t* odd = in.data() + kBytes * static_cast<std::size_t>(c * kPerCamera);
      const std::uint8_t* even = odd + kBytes * (kPerCamera / 2);
      weave(even, odd, out + kBytes * static_cast<std::size_t>(c * kPerCamera), kPerCamera / 2, kBytes);
    }
  }
  void Listed(std::uint8_t* out) const {
    for (std::size_t k = 0; k < list.size(); ++k) {
      std::memcpy(out + kBytes * static_cast<std::size_t>(list[k]), in.data() + kBytes * k, kBytes);
    }
  }
};

void BM_OddEvenWeaveBesideListMove(benchmark::State& state) {
  const tOddEvenLine line;
  std::vector<std::uint8_t> weaved(kLineBytes), listed(kLineBytes);
  line.Weaved(weaved.data(), &qx::pipeline::WeavePixels);
  line.Listed(listed.data());
  if (weaved != listed) {
    state.SkipWithError("the weave differs from the move through the list");
    return;
  }
  Compare(state, "weave", "list_move",
          [&] {
            for (int l = 0; l < kLines; ++l) {
              line.Weaved(weaved.data(), &qx::pipeline::WeavePixels);
              benchmark::DoNotOptimize(weaved.data());
            }
          },
          [&] {
            for (int l = 0; l < kLines; ++l) {
              line.Listed(listed.data());
              benchmark::DoNotOptimize(listed.data());
            }
          });
}

void BM_WeavePixelsSsse3BesideNormal(benchmark::State& state) {
  const tOddEvenLine line;
  std::vector<std::uint8_t> wide(kLineBytes), plain(kLineBytes);
  line.Weaved(wide.data(), &qx::pipeline::WeavePixelsSsse3);
  line.Weaved(plain.data(), &qx::pipeline::WeavePixelsNormal);
  if (wide != plain) {
    state.SkipWithError("the SSSE3 weave differs from the plain one");
    return;
  }
  auto run = [&](auto weave, std::vector<std::uint8_t>& out) {
    return [&, weave] {
      for (int l = 0; l < kLines; ++l) {
        line.Weaved(out.data(), weave);
        benchmark::DoNotOptimize(out.data());
      }
    };
  };
  // Normal time / SSSE3 time is the SSSE3 form's speed-up.
  Compare(state, "ssse3", "normal", run(&qx::pipeline::WeavePixelsSsse3, wide), run(&qx::pipeline::WeavePixelsNormal, plain));
}

// `lines` 216 KB lines through a stage set up with the parameters.
template <typename Stage>
void Feed(Stage& stage, std::vector<std::uint8_t>& line) {
  for (int l = 0; l < kLines; ++l) {
    tBuffer b;
    b.pData = line.data();
    b.lBufferSize = kLineBytes;
    b.lNrUsed = kLineBytes;
    stage.Process(&b);
  }
}

void BM_LineDelay8BitSse2BesideNormal(benchmark::State& state) {
  Scanner scanner;
  CNullSink sinkA, sinkB;
  CCalcLineDelay normal, sse2;
  normal.SetSuccessor(&sinkA);
  sse2.SetSuccessor(&sinkB);
  normal.Init(&scanner.data, false, false, false, eCalcNormal, false, eRegular);
  sse2.Init(&scanner.data, false, false, false, eCalcSSE2, false, eRegular);
  CImPar in = Parameters(3, false, 1600);
  CImPar in2 = in;
  if (normal.SetupForScan(&in, nullptr) != 0 || sse2.SetupForScan(&in2, nullptr) != 0) {
    state.SkipWithError("the line delay's set-up failed");
    return;
  }
  std::vector<std::uint8_t> line = Line(1);
  Compare(state, "sse2", "normal", [&] { Feed(sse2, line); }, [&] { Feed(normal, line); },
          [&] { return sinkA.Delivered() && sinkB.Delivered(); });
}

// A line copied into a ring of 20 blocks, as a stage copies into its successor's ring.
std::function<void()> MemcpyPeer(std::vector<std::uint8_t>& line, std::vector<std::vector<std::uint8_t>>& ring) {
  ring.assign(20, std::vector<std::uint8_t>(kLineBytes));
  return [&] {
    for (int l = 0; l < kLines; ++l) {
      std::memcpy(ring[static_cast<std::size_t>(l % 20)].data(), line.data(), kLineBytes);
      benchmark::DoNotOptimize(ring[static_cast<std::size_t>(l % 20)].data());
    }
  };
}

// The line delay's two copies: the line into a ring of `depth` lines, the line stored
// depth - 1 lines ago out to one output line.
std::function<void()> DelayCopyPeer(std::vector<std::uint8_t>& line, std::vector<std::vector<std::uint8_t>>& ring,
                                    std::vector<std::uint8_t>& out, int depth) {
  ring.assign(static_cast<std::size_t>(depth), std::vector<std::uint8_t>(kLineBytes));
  out.assign(kLineBytes, 0);
  return [&, depth] {
    for (int l = 0; l < kLines; ++l) {
      std::memcpy(ring[static_cast<std::size_t>(l % depth)].data(), line.data(), kLineBytes);
      std::memcpy(out.data(), ring[static_cast<std::size_t>((l + 1) % depth)].data(), kLineBytes);
      benchmark::DoNotOptimize(out.data());
    }
  };
}

void BM_CameraDelayBesideMemcpy(benchmark::State& state) {
  Scanner scanner;
  CSharedMemory memory(0, "bench");
  CNullSink sink;
  CCalcCamDelay stage(&memory);
  stage.SetSuccessor(&sink);
  stage.Init(&scanner.data, true, true, true, eCalcNormal, false, eRegular);
  stage.Notify(eMode);
  CImPar in = Parameters(3, true, 4800);
  if (stage.SetupForScan(&in, nullptr) != 0) {
    state.SkipWithError("the camera delay's set-up failed");
    return;
  }
  std::vector<std::uint8_t> line = Line(2);
  std::vector<std::vector<std::uint8_t>> ring;
  Compare(state, "camera_delay", "memcpy", [&] { Feed(stage, line); }, MemcpyPeer(line, ring),
          [&] { return sink.Delivered(); });
}

void BM_LineDelay16BitBesideMemcpy(benchmark::State& state) {
  Scanner scanner;
  CNullSink sink;
  CCalcLineDelay stage;
  stage.SetSuccessor(&sink);
  stage.Init(&scanner.data, true, true, true, eCalcNormal, false, eRegular);
  CImPar in = Parameters(3, true, 1600);
  if (stage.SetupForScan(&in, nullptr) != 0) {
    state.SkipWithError("the line delay's set-up failed");
    return;
  }
  std::vector<std::uint8_t> line = Line(3), out;
  std::vector<std::vector<std::uint8_t>> ring;
  Compare(state, "line_delay", "memcpy", [&] { Feed(stage, line); }, DelayCopyPeer(line, ring, out, 10),
          [&] { return sink.Delivered(); });
}

// The same at the optical resolution: every colour delay a whole number of lines, each
// output sample a sample of its colour's stored line.
void BM_LineDelay16BitWholeLinesBesideMemcpy(benchmark::State& state) {
  Scanner scanner;
  CNullSink sink;
  CCalcLineDelay stage;
  stage.SetSuccessor(&sink);
  stage.Init(&scanner.data, true, true, true, eCalcNormal, false, eRegular);
  CImPar in = Parameters(3, true, 4800);
  if (stage.SetupForScan(&in, nullptr) != 0) {
    state.SkipWithError("the line delay's set-up failed");
    return;
  }
  std::vector<std::uint8_t> line = Line(3), out;
  std::vector<std::vector<std::uint8_t>> ring;
  Compare(state, "line_delay", "memcpy", [&] { Feed(stage, line); }, DelayCopyPeer(line, ring, out, 10),
          [&] { return sink.Delivered(); });
}

}  // namespace

BENCHMARK(BM_OddEvenBlendSse2BesideNormal)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OddEvenWeaveBesideListMove)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeavePixelsSsse3BesideNormal)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDelay8BitSse2BesideNormal)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraDelayBesideMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDelay16BitBesideMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDelay16BitWholeLinesBesideMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);
