// The colour and format stages of the raw-line chain on a 16-bit RGB image of 6,000 x
// 1,500 pixels, one thread, each beside its libvips peer on the same pixels, the two run
// alternately in every iteration on process CPU time (libvips on one thread, no cache):
//   scaling 600 -> 300 and 600 -> 400 dpi   beside vips reduce (linear kernel, 2 and 1.5);
//   colour-space conversion (SSE4.1 kernel) beside vips recomb (3 x 3 matrix);
//   gamma (16-bit in, 8-bit out)           beside vips maplut (a 65536-entry table);
//   chroma filter (median over 5 lines)    beside vips rank (1 x 5 median of each band).
// Figures are MPix/s of input pixels; "ratio" is the peer's time over ours.

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/vips_peer.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "matching/calc_cfc.h"
#include "matching/calc_csc.h"
#include "matching/calc_gamma.h"
#include "matching/calc_scale.h"
#include "testing/colour_lines.h"
#include "testing/design_data.h"

namespace {

using qx::bench::ProcessSeconds;

constexpr int kWidth = 6000;
constexpr int kLines = 1500;

// The end of the chain: one buffer, every line dropped.
class CNullUnit : public CUnit {
 public:
  CNullUnit() : m_block(1 << 17) {
    m_buffer.pData = m_block.data();
    m_buffer.lBufferSize = static_cast<int>(m_block.size());
  }
  tBuffer* AllocateWriteBuffer() override {
    m_buffer.lNrUsed = 0;
    m_buffer.ErrVal = m_buffer.ReturnVal = 0;
    return &m_buffer;
  }
  void SubmitWriteBuffer() override {
    if (m_buffer.lNrUsed > 0) ++m_lines;
    m_clean = m_clean && m_buffer.ErrVal == 0 && m_buffer.ReturnVal == 0;
  }
  int SetupForScan(CImPar*, CLineMask*) override { return 0; }
  // Lines came out and none carried an error.
  bool Delivered() const { return m_lines > 0 && m_clean; }

 private:
  std::vector<unsigned char> m_block;
  tBuffer m_buffer;
  long long m_lines = 0;
  bool m_clean = true;
};

struct Image {
  std::vector<std::uint16_t> samples;  // kLines x kWidth x 3
  Image() : samples(qx::testing::RandomSamples(static_cast<std::size_t>(kWidth) * kLines * 3, 7u, 65280)) {}
  const std::uint16_t* Line(int y) const { return samples.data() + static_cast<std::size_t>(y) * kWidth * 3; }
};

const Image& TheImage() {
  static const Image image;
  return image;
}

CScannerData& ScannerData() {
  static CScannerData* data = [] {
    auto* d = new CScannerData(nullptr);
    qx::testing::FillScannerData(*d, qx::testing::tDesignData{});
    d->ApplyMode(600);
    return d;
  }();
  return *data;
}

// All lines of the image through a set-up stage, then the last buffer.
double RunStage(CCalculation& stage) {
  const std::size_t bytes = static_cast<std::size_t>(kWidth) * 6;
  const double t0 = ProcessSeconds();
  for (int y = 0; y < kLines; ++y) {
    tBuffer* slot = stage.AllocateWriteBuffer();
    std::memcpy(slot->pData, TheImage().Line(y), bytes);
    slot->lNrUsed = static_cast<int>(bytes);
    stage.Process(nullptr);
  }
  tBuffer* last = stage.AllocateWriteBuffer();
  last->bLastBuffer = true;
  stage.Process(nullptr);
  return ProcessSeconds() - t0;
}

bool SetUp(CCalculation& stage, CNullUnit& end, bool out16, int requestedDpi) {
  TheImage();  // made before any timing
  stage.SetSuccessor(&end);
  stage.Init(&ScannerData(), true, true, out16, eCalcSSE41, false, eRegular);
  CImPar in = qx::testing::LineParameters(kWidth, 3, 2, 600);
  ScanPar::RequestedDpiX(in) = ScanPar::RequestedDpiY(in) = requestedDpi;
  ScanPar::ColorSpace(in) = esRGB;
  return stage.SetupForScan(&in, nullptr) == 0;
}

const qx::bench::VipsOneThread g_vipsStart("colour_format_stages_bench");

using tVipsOperation = std::function<int(VipsImage* in, VipsImage** out)>;

// One libvips operation on the image, into memory; false when it failed.
bool VipsRun(const tVipsOperation& operation) {
  const auto& s = TheImage().samples;
  VipsImage* in = vips_image_new_from_memory(s.data(), s.size() * 2, kWidth, kLines, 3, VIPS_FORMAT_USHORT);
  VipsImage* out = nullptr;
  const int failed = operation(in, &out);
  return qx::bench::VipsRunAndRelease(in, out, failed);
}

// The stage (a fresh scan each time) and the peer alternately, `state` iterations;
// counters in MPix/s of input pixels.
void Report(benchmark::State& state, CCalculation& stage, const CNullUnit& end, const tVipsOperation& peer) {
  double our = 0, their = 0;
  for (auto _ : state) {
    stage.QuickSetupForScan();
    const double t = RunStage(stage);
    our += t;
    state.SetIterationTime(t);
    const double t1 = ProcessSeconds();
    if (!VipsRun(peer)) state.SkipWithError("libvips failed");
    their += ProcessSeconds() - t1;
  }
  if (!end.Delivered()) {
    state.SkipWithError("the stage handed no line on, or an error");
    return;
  }
  const double mpix = static_cast<double>(state.iterations()) * kWidth * kLines / 1e6;
  state.counters["MPix/s"] = mpix / our;
  state.counters["vips_MPix/s"] = mpix / their;
  state.counters["ratio"] = their / our;
}

void BM_Scale(benchmark::State& state) {
  const int requested = static_cast<int>(state.range(0));
  CCalcScale stage(eSCA1);
  CNullUnit end;
  if (!SetUp(stage, end, true, requested)) {
    state.SkipWithError("the stage's set-up failed");
    return;
  }
  const double shrink = 600.0 / requested;
  Report(state, stage, end, [&](VipsImage* in, VipsImage** out) {
    return vips_reduce(in, out, shrink, shrink, "kernel", VIPS_KERNEL_LINEAR, nullptr);
  });
}

// The colour-space conversion on the processor's thread alone.
class COneThreadCSC : public CCalcCSC {
 public:
  COneThreadCSC() { m_bParallel = false; }
};

void BM_CSC(benchmark::State& state) {
  const short m[3][3] = {{300, -30, -14}, {-20, 290, -14}, {-10, -40, 306}};
  ScannerData().SetCSC(esRGB, m);
  COneThreadCSC stage;
  CNullUnit end;
  if (!SetUp(stage, end, true, 600)) {
    state.SkipWithError("the stage's set-up failed");
    return;
  }
  double coefficients[9];
  for (int i = 0; i < 9; ++i) coefficients[i] = m[i / 3][i % 3] / 256.0;
  VipsImage* matrix = vips_image_new_matrix_from_array(3, 3, coefficients, 9);
  Report(state, stage, end, [&](VipsImage* in, VipsImage** out) { return vips_recomb(in, out, matrix, nullptr); });
  g_object_unref(matrix);
}

void BM_Gamma(benchmark::State& state) {
  std::vector<unsigned char> table(3 * CCalcGamma::kEntries);
  for (int i = 0; i < 3 * CCalcGamma::kEntries; ++i) {
    table[static_cast<std::size_t>(i)] = static_cast<unsigned char>(255 - ((i % 4096) >> 4));
  }
  CCalcGamma stage;
  CNullUnit end;
  if (!SetUp(stage, end, false, 600)) {
    state.SkipWithError("the stage's set-up failed");
    return;
  }
  stage.SetGammaBuffer(table.data(), static_cast<int>(table.size()), ePrecision12Bit);
  // The peer's table: every 16-bit value maps as its top 12 bits do here.
  std::vector<unsigned char> lut(65536 * 3);
  for (int i = 0; i < 65536; ++i) {
    for (int c = 0; c < 3; ++c) {
      lut[static_cast<std::size_t>(3 * i + c)] = table[static_cast<std::size_t>(c * 4096 + (i >> 4))];
    }
  }
  VipsImage* map = vips_image_new_from_memory(lut.data(), lut.size(), 65536, 1, 3, VIPS_FORMAT_UCHAR);
  Report(state, stage, end, [&](VipsImage* in, VipsImage** out) { return vips_maplut(in, out, map, nullptr); });
  g_object_unref(map);
}

void BM_ChromaFilter(benchmark::State& state) {
  CSharedMemory memory(0, "bench");
  CFC::CCalcCFC stage(&memory, 0, 1);
  CNullUnit end;
  if (!SetUp(stage, end, true, 600)) {
    state.SkipWithError("the stage's set-up failed");
    return;
  }
  Report(state, stage, end, [](VipsImage* in, VipsImage** out) { return vips_rank(in, out, 1, 5, 2, nullptr); });
}

BENCHMARK(BM_Scale)->Arg(300)->Arg(400)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CSC)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Gamma)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChromaFilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
