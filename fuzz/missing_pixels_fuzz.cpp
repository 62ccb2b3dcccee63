// The missing-pixel stage over arbitrary gap descriptions from the scanner data: the
// input gives the line (colours, sample size, pixels of three cameras), then one record
// per gap (camera, right border index, missing pixels, border actions, included pixels,
// pixels to add, which need not agree). Set-up may refuse them; a line the stage accepts
// is processed into a buffer of exactly one output line, so any read or write outside the
// input or output line shows.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "fuzz/fuzz_records.h"
#include "pipeline/missing_pixels.h"
#include "testing/exact_buffer_unit.h"

namespace {

constexpr int kCameras = 3;

CScannerData& ScannerData() {
  static CScannerData* data = [] {
    auto* sd = new CScannerData(nullptr);
    sd->SetNrModes(1);
    sd->AddMode(0, 300, 1);
    sd->SetNrCam(kCameras);
    sd->ApplyModeByIndex(0);
    for (int c = 0; c < kCameras; ++c) sd->SetCameraLayout(c, 0, 2048, 0, 2048);
    return sd;
  }();
  return *data;
}

tAction Action(int bits) {
  switch (bits & 3) {
    case 0:
      return eRemove;
    case 1:
      return eKeep;
    default:
      return eNotUsed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records in(data, size);
  const int colours = (in.UnsignedByte() & 1) != 0 ? 3 : 1;
  const int sampleBytes = (in.UnsignedByte() & 1) != 0 ? 2 : 1;
  int pixels[kCameras];
  for (int& p : pixels) p = in.UnsignedByte() % 65;

  CLineMask mask;
  mask.SetNrModes(1);
  mask.SetNrCam(kCameras);
  mask.ApplyModeByIndex(0);
  for (int gap = 0; gap < 6 && !in.Done(); ++gap) {
    const int cam = in.UnsignedByte() % kCameras;
    tMissingPixelSet s{};
    s.Pixel2.Index = in.SignedShort() % 80;
    s.Pixel1.Index = s.Pixel2.Index - 1;
    const int actions = in.UnsignedByte();
    s.Pixel1.Action = Action(actions);
    s.Pixel2.Action = Action(actions >> 2);
    s.NrMissingPixels = in.UnsignedByte() % 24;
    const int included = in.Int();
    for (int i = 0; i < s.NrMissingPixels; ++i) {
      s.IncludedInImage[i] = ((included >> (i % 32)) & 1) != 0;
      s.NrPixelsToBeAdded += s.IncludedInImage[i] ? 1 : 0;
    }
    // Sometimes a count that does not agree with the included pixels.
    if ((actions & 0x80) != 0) s.NrPixelsToBeAdded = in.Byte();
    qx::fuzz::TryEngine([&] { mask.AddMissingPixelSet(cam, s); });
  }

  CCalcAddPixels stage;
  qx::testing::CExactBufferUnit sink(0, true);  // one output line of each set-up
  stage.SetSuccessor(&sink);
  const bool b16 = sampleBytes == 2;
  stage.Init(&ScannerData(), b16, b16, b16, eCalcNormal, false, eRegular);
  CImPar p;
  p.m_iNrColors = colours;
  p.m_iBytesPerSample = sampleBytes;
  p.SetNrCam(kCameras);
  for (int c = 0; c < kCameras; ++c) p.SetPixelsPerCamera(c, pixels[c]);
  bool accepted = false;
  qx::fuzz::TryEngine([&] { accepted = stage.SetupForScan(&p, &mask) == 0; });
  if (!accepted) return 0;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(ScanPar::BytesPerLine(p)));
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<std::uint8_t>(i * 29 + 7);
  tBuffer b;
  b.pData = line.data();
  b.lBufferSize = static_cast<int>(line.size());
  b.lNrUsed = b.lBufferSize;
  if (b.lNrUsed == 0) return 0;
  qx::fuzz::TryEngine([&] { stage.Process(&b); });
  return 0;
}
