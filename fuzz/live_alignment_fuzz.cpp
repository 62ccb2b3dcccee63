// The live alignment stage over arbitrary scan geometry and rows: the input gives the
// cameras (1 to 5, each 0 to 99 pixels), the random stitch pixels at both camera ends,
// the resolution, colours, sample size, algorithm version and variant, then the rows of
// up to two scans (a full and a quick set-up), each ending with or without error codes.
// Whatever the geometry, the stage must stay inside its rows and buffers, pass every row
// of a scan on exactly once (or refuse the set-up), and end every scan with exactly one
// last buffer, after its rows.

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/corvane_ini.h"
#include "engine/scan_parameters.h"
#include "fuzz/fuzz_records.h"
#include "matching/live_alignment/calc_live_alignment.h"
#include "testing/slipping_cameras.h"

namespace {

constexpr int kMaxCameras = 5;
constexpr int kMaxPixelsPerCamera = 99;
constexpr int kMaxRows = 300;

// Takes one buffer of the row's size, so any write past a row shows; checks the order
// of what it is handed.
class Sink : public CUnit {
 public:
  explicit Sink(int capacity) : m_block(static_cast<std::size_t>(capacity) + 1) {}
  tBuffer* AllocateWriteBuffer() override {
    m_buffer = tBuffer{};
    m_buffer.pData = m_block.data();
    m_buffer.lBufferSize = static_cast<int>(m_block.size()) - 1;
    return &m_buffer;
  }
  void SubmitWriteBuffer() override {
    if (m_buffer.lNrUsed < 0 || m_buffer.lNrUsed > m_buffer.lBufferSize) std::abort();
    if (ended) std::abort();  // nothing after the end of the scan
    if (m_buffer.lNrUsed > 0) ++rows;
    if (m_buffer.bLastBuffer) {
      if (m_buffer.lNrUsed != 0 && rows == 0) std::abort();
      ended = true;
    }
  }
  void Process(const tBuffer*) override {}
  int rows = 0;
  bool ended = false;

 private:
  std::vector<std::uint8_t> m_block;
  tBuffer m_buffer;
};

// A settings folder of the harness's own: the stage runs without workers (as a host
// without a thread callback must).
void PrivateSettings() {
  static const bool done = [] {
    char folder[] = "/tmp/qx_la_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    const std::string ini = std::string(folder) + "/Corvane.ini";
    FILE* f = std::fopen(ini.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs("[PARALLEL]\nPARALLEL_LA=0\nPARALLEL_LA_MATCH=0\n", f);
    std::fclose(f);
    qx::engine::SetSettingsFolders(folder, folder);
    return true;
  }();
  (void)done;
}

qx::testing::tSlippingScanner& ScannerOf(int cameras) {
  static std::array<std::unique_ptr<qx::testing::tSlippingScanner>, kMaxCameras + 1> scanners;
  if (!scanners[cameras]) scanners[cameras] = std::make_unique<qx::testing::tSlippingScanner>(cameras, 600);
  return *scanners[cameras];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PrivateSettings();
  qx::fuzz::Records in(data, size);
  const int cameras = 1 + in.UnsignedByte() % kMaxCameras;
  static const int kDpis[] = {60, 100, 150, 300, 600, 1200};
  const int dpi = kDpis[in.UnsignedByte() % 6];
  const int flags = in.UnsignedByte();
  const int colours = (flags & 1) != 0 ? 3 : 1;
  const int sampleBytes = (flags & 2) != 0 ? 2 : 1;
  const bool v2 = (flags & 4) != 0;
  const eCalcMode mode = (flags & 8) != 0 ? eCalcSSE41 : eCalcNormal;
  const bool reinit = (flags & 16) != 0;  // a repeated initialisation selects the mode

  qx::testing::tSlippingScanner& scanner = ScannerOf(cameras);
  CImPar p;
  ScanPar::ColorsPerPixel(p) = colours;
  ScanPar::BytesPerSample(p) = sampleBytes;
  ScanPar::DpiX(p) = dpi;
  ScanPar::DpiY(p) = dpi;
  p.SetNrCam(cameras);
  int pixels = 0;
  for (int c = 0; c < cameras; ++c) {
    const int n = in.UnsignedByte() % (kMaxPixelsPerCamera + 1);
    p.SetPixelsPerCamera(c, n);
    pixels += n;
    for (eSide side : {eLeft, eRight}) {
      scanner.mask.SetZeroNrRandomPixels(c, side);
      const int random = in.UnsignedByte() % 64;
      for (int i = 0; i < random; ++i) scanner.mask.IncrNrRandomPixels(c, side);
    }
  }
  ScanPar::ActualPixelsPerLine(p) = pixels;
  const int rowBytes = pixels * colours * sampleBytes;
  ScanPar::BytesPerLine(p) = rowBytes;

  Sink sink(rowBytes);
  LiveAlignment::CalcLiveAlignment stage(nullptr, v2);
  stage.SetSuccessor(&sink);
  const bool b16 = sampleBytes == 2;
  bool ready = true;
  qx::fuzz::TryEngine([&] {
    stage.Init(&scanner.data, b16, b16, b16, mode, false, eRegular);
    if (reinit) stage.Init(&scanner.data, b16, b16, b16, mode, true, eRegular);
  });
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes) + 1);
  for (int scan = 0; scan < 2 && !in.Done(); ++scan) {
    ready = false;
    qx::fuzz::TryEngine([&] {
      if (scan == 0) {
        ready = stage.SetupForScan(&p, &scanner.mask) == 0;
      } else {
        ready = stage.QuickSetupForScan() == 0;
      }
    });
    if (!ready) return 0;
    sink.rows = 0;
    sink.ended = false;
    const int rows = in.Short() % (kMaxRows + 1);
    const int seed = in.UnsignedByte();
    const int step = in.UnsignedByte();
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < rowBytes; ++k) row[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(seed + k * step + r * 3);
      tBuffer b;
      b.pData = row.data();
      b.lBufferSize = rowBytes;
      b.lNrUsed = rowBytes;
      stage.Process(&b);
    }
    tBuffer end;
    end.bLastBuffer = true;
    end.lNrUsed = 0;
    const int endFlags = in.UnsignedByte();
    if ((endFlags & 1) != 0) {
      end.ReturnVal = 2;
      end.ErrVal = 0xE000;
    }
    stage.Process(&end);
    if (!sink.ended) std::abort();
    if (rowBytes > 0 && sink.rows != rows) std::abort();
  }
  return 0;
}
