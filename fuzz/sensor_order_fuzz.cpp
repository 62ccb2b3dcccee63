// The sensor-order stages (camera delay, odd/even order, colour line delay, odd/even
// interpolation) over arbitrary scanner data: camera count and mode, coarse, fine and
// colour delays, the row distance, the line mask's list of indices, the odd/even table,
// the scan's pixels per camera, colours, sample size, resolutions and memory mode, then a
// few lines with end flags, rewinds and sub-modes. Whatever the data, a stage either
// refuses at initialisation or set-up or processes every line reading and writing only
// inside its input line, its output line (a block of exactly the announced size) and its
// own stores.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "fuzz/fuzz_records.h"
#include "pipeline/camera_delay.h"
#include "pipeline/interpolation_odd_even.h"
#include "pipeline/line_delay.h"
#include "pipeline/odd_even.h"
#include "testing/design_data.h"
#include "testing/exact_buffer_unit.h"

namespace {


struct tInput {
  int cameras, modeIndex, colours, memory;
  bool sixteen;
  unsigned rowDistance;
  int coarse[3], fine[3], lineDelay[3][3], pixels[3];
  int dpiX, dpiY, height;
  std::vector<int> list;
  std::vector<unsigned char> table;
  struct tLine {
    bool last;
    int rewind, exposures;
  };
  std::vector<tLine> lines;
};

tInput Read(qx::fuzz::Records& r) {
  tInput in{};
  in.cameras = 1 + r.UnsignedByte() % 3;
  in.modeIndex = r.UnsignedByte() % 3;
  in.colours = r.UnsignedByte() % 2 == 0 ? 1 : 3;
  in.sixteen = r.UnsignedByte() % 2 == 1;
  in.memory = r.UnsignedByte() % 4;  // 3: not a memory mode
  in.rowDistance = static_cast<unsigned>(r.UnsignedByte());
  for (int c = 0; c < 3; ++c) {
    in.coarse[c] = r.Byte();
    in.fine[c] = r.Byte();
    for (int k = 0; k < 3; ++k) in.lineDelay[c][k] = r.Byte();
    in.pixels[c] = r.Short() % 3000;
  }
  in.dpiX = r.Short() % 5000;
  in.dpiY = r.Short() % 5000;
  in.height = r.SignedShort();
  const int listSize = r.Short() % 4000;
  for (int i = 0; i < listSize; ++i) in.list.push_back(r.SignedShort());
  const int tableSize = r.UnsignedByte();
  for (int i = 0; i < tableSize; ++i) in.table.push_back(static_cast<unsigned char>(r.UnsignedByte()));
  const int lines = r.UnsignedByte() % 24;
  for (int i = 0; i < lines; ++i) {
    const int flags = r.UnsignedByte();
    in.lines.push_back({(flags & 1) != 0, (flags >> 1) % 8, (flags >> 4) - 1});
  }
  return in;
}

void RunStage(CCalculation& stage, const tInput& in, CScannerData& data, CLineMask& mask) {
  qx::testing::CExactBufferUnit sink(0, true);  // one output line of each set-up
  stage.SetSuccessor(&sink);
  bool ready = false;
  qx::fuzz::TryEngine([&] {
    stage.Init(&data, in.sixteen, in.sixteen, in.sixteen, eCalcSSE2, false, static_cast<eMemoryMode>(in.memory));
    stage.Notify(eMode);
    std::vector<unsigned char> table = in.table;
    stage.SetOddEvenPixels(eOE_PerCamera, table.empty() ? nullptr : table.data(), static_cast<int>(table.size()));
    CImPar p;
    p.m_iNrColors = in.colours;
    p.m_iBytesPerSample = in.sixteen ? 2 : 1;
    p.SetNrCam(in.cameras);
    for (int c = 0; c < in.cameras; ++c) p.SetPixelsPerCamera(c, in.pixels[c]);
    ScanPar::DpiX(p) = in.dpiX;
    ScanPar::DpiY(p) = in.dpiY;
    ScanPar::Height(p) = in.height;
    ready = stage.SetupForScan(&p, &mask) == 0;
  });
  if (!ready) return;
  CImPar p;
  stage.GetInputParameters(&p);
  const int bytes = ScanPar::BytesPerLine(p);
  for (std::size_t i = 0; i < in.lines.size(); ++i) {
    // Each line in a block of exactly its size.
    std::vector<std::uint8_t> line(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
    for (std::size_t b = 0; b < line.size(); ++b) line[b] = static_cast<std::uint8_t>(b * 13 + i);
    tBuffer header;
    header.pData = line.data();
    header.lBufferSize = bytes;
    header.lNrUsed = bytes;
    header.bLastBuffer = in.lines[i].last;
    header.NrLineDelayLinesReset = in.lines[i].rewind;
    header.UsedExposuresPerLine = in.lines[i].exposures;
    bool failed = false;
    qx::fuzz::TryEngine([&] {
      failed = true;
      stage.Process(&header);
      failed = false;
    });
    if (failed) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  qx::fuzz::Records r(bytes, size);
  const tInput in = Read(r);
  qx::testing::tDesignData design;
  design.nrCameras = in.cameras;
  qx::testing::CountingListener listener;
  CScannerData data(&listener);
  qx::testing::FillScannerData(data, design);
  if (!data.ApplyModeByIndex(in.modeIndex)) return 0;
  data.SetCameraDelay_100mm(in.rowDistance);
  for (int c = 0; c < in.cameras; ++c) {
    data.SetCameraCoarseDelay(c, in.coarse[c]);
    data.SetCameraFineDelay(c, in.fine[c]);
    for (int k = 0; k < 3; ++k) data.SetLineDelay(c, k, in.lineDelay[c][k]);
  }
  CLineMask mask;
  mask.SetListOfIndices(in.list);
  CCalcCamDelay cameraDelay(nullptr);
  RunStage(cameraDelay, in, data, mask);
  CCalcOddEven oddEven;
  RunStage(oddEven, in, data, mask);
  CCalcLineDelay lineDelay;
  RunStage(lineDelay, in, data, mask);
  CCalcInterpolationOddEven interpolation;
  RunStage(interpolation, in, data, mask);
  return 0;
}
