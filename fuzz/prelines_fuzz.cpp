// Arbitrary patch pre-line scans through the pre-line stage (and with it the triangle
// locator): the camera geometry, the reference areas, the resolutions, the pre-line
// distance, calibration mode and the line data come from the input. Set-up may refuse a
// geometry; after that no line may be read or written outside its buffers, every buffer
// leaves empty or with one whole output line, the only error is the pre-line error, and
// the centre offset stays within its clamp (or is the stored one).
//
// Input: cameras, colours, bytes per sample, pixels per camera (bytes), then per area
// ("DW L", "IM", "DB R", "DW R") a start and a length (bytes), dpi_x and dpi_y (int16),
// the pre-line distance (int16) and the stored black-area distance (int32), calibration mode,
// light-off value (bytes), the number of lines (int16), then the line data, repeated.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/corvane_ini.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "fuzz/fuzz_records.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/lgo_patch_prelines.h"
#include "testing/design_data.h"
#include "testing/line_sink.h"

namespace {

// Settings of the harness's own: the cameras run serially, no dumps.
void UsePrivateSettings() {
  static const bool done = [] {
    char name[] = "/tmp/qx_prelines_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    const std::string folder = name;
    std::FILE* file = std::fopen((folder + "/Corvane.ini").c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fputs("[PARALLEL]\nPARALLEL_LGO=0\n", file);
    std::fclose(file);
    qx::engine::SetSettingsFolders(folder.c_str(), (folder + "/none").c_str());
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UsePrivateSettings();
  qx::fuzz::Records in(data, size);
  const int cameras = 1 + in.UnsignedByte() % 4;
  const int colours = in.UnsignedByte() % 2 == 0 ? 1 : 3;
  const int bytes = in.UnsignedByte() % 2 == 0 ? 1 : 2;
  const int pixels = 16 + in.UnsignedByte() % 112;
  int areas[4][2];
  for (auto& a : areas) {
    a[0] = in.UnsignedByte() % pixels;
    a[1] = in.UnsignedByte() % (pixels + 1);
  }
  // Resolutions and distances stay small: the stores grow with them.
  const int dpiX = in.SignedShort() % 601;
  const int dpiY = in.SignedShort() % 601;
  const int distance = in.SignedShort() % 2401;
  // Only a length in lines comes from it: any value.
  const int blackDistance = in.Int();
  const bool calibrate = in.UnsignedByte() % 2 == 1;
  tCalcPars pars;
  pars.LightOff = static_cast<unsigned char>(in.UnsignedByte());
  const int lines = in.Short() % 400;
  constexpr std::size_t kHeader = 4 + 8 + 6 + 4 + 1 + 1 + 2;
  const std::vector<std::uint8_t> body(size > kHeader ? data + kHeader : data + size, data + size);

  qx::testing::CountingListener listener;
  CScannerData scanner(&listener);
  qx::testing::tDesignData design;
  design.nrCameras = cameras;
  design.dpis = {150};
  design.binnings = {1};
  qx::testing::FillScannerData(scanner, design);
  scanner.ApplyMode(150);
  scanner.SetPatchPreLinesDistance(distance);
  scanner.SetCalibratePreLinesPatches(calibrate);
  for (int c = 0; c < cameras; ++c) {
    for (eAreaType a : {eDW_L, eDW_R, eDB_R}) {
      scanner.SetBlackAreaDistance(c, a, blackDistance);
      for (int k = 0; k < 4; ++k) scanner.SetDummyPatchRef(c, a, k, a == eDB_R ? 2560 : 51200);
    }
  }
  CLineMask mask;
  qx::testing::CLineSink sink(1 << 16);
  CCalcLGO_PatchPreLines stage;
  stage.SetSuccessor(&sink);
  bool ready = false;
  qx::fuzz::TryEngine([&] {
    mask.SetNrModes(1);
    mask.SetNrCam(cameras);
    mask.ApplyModeByIndex(0);
    mask.SetOpticalResolution(150);
    const eAreaType kinds[4] = {eDW_L, eIM, eDB_R, eDW_R};
    for (int c = 0; c < cameras; ++c) {
      mask.SetNrPixels(c, pixels);
      mask.SetNrTotalPixels(c, pixels);
      mask.MaskAll(c);
      for (int a = 0; a < 4; ++a) mask.SetArea(c, kinds[a], areas[a][0], std::min(areas[a][0] + areas[a][1], pixels) - 1);
    }
    mask.AllPixelsRequested(true);
    mask.IndexAreas(0);
    stage.Init(&scanner, bytes == 2, true, true, eCalcSSE2, false, eRegular);
    stage.SetCalcPars(&pars);
    CImPar p;
    p.m_iNrColors = colours;
    p.m_iBytesPerSample = bytes;
    p.SetNrCam(cameras);
    for (int c = 0; c < cameras; ++c) p.SetPixelsPerCamera(c, pixels);
    ScanPar::OutputType(p) = eStitched;
    ScanPar::DpiX(p) = dpiX;
    ScanPar::DpiY(p) = dpiY;
    ScanPar::Height(p) = lines;
    ready = stage.SetupForScan(&p, &mask) == 0;
  });
  if (!ready) return 0;
  CImPar out;
  stage.GetOutputParameters(&out);
  const int outBytes = ScanPar::BytesPerLine(out);
  const std::size_t lineBytes = static_cast<std::size_t>(cameras) * pixels * colours * bytes;
  std::vector<std::uint8_t> line(lineBytes);
  std::size_t from = 0;
  for (int y = 0; y < lines; ++y) {
    for (std::size_t i = 0; i < lineBytes; ++i) line[i] = body.empty() ? 0 : body[(from + i) % body.size()];
    from += lineBytes;
    // An exact-size copy, so the sanitizer sees any byte read past the line.
    std::vector<std::uint8_t> copy(line);
    tBuffer b{};
    b.pData = copy.data();
    b.lBufferSize = static_cast<std::int32_t>(copy.size());
    b.lNrUsed = static_cast<std::int32_t>(copy.size());
    b.UsedExposuresPerLine = -1;
    bool failed = false;
    qx::fuzz::TryEngine([&] {
      failed = true;
      stage.Process(&b);
      failed = false;
    });
    if (failed) break;
  }
  for (const auto& o : sink.Buffers()) {
    if (o.lNrUsed != 0 && o.lNrUsed != outBytes) std::abort();
    if (o.ErrVal != 0 && o.ErrVal != qx::pipeline::kAscPatchPreLines) std::abort();
  }
  const int offset = stage.CenterOffsetCalibration();
  if ((offset < -240 || offset > 240) && offset != scanner.GetCenterOffsetCalibration()) std::abort();
  return 0;
}
