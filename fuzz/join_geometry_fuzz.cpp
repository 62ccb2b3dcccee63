// The joining stages (plain stitch, blurred stitch with the cross-fade and seam marks,
// overlap removal) over arbitrary line geometry: the input gives the cameras (1 to 6),
// each camera's pixels and random stitch pixels at either end, each boundary's
// live-stitch width (from calibration values, so anything), the sample format and the
// stage; then one line's samples. Whatever the geometry, a stage either refuses it at
// set-up or cuts the line without touching a byte outside the input line or the output
// buffer, which holds exactly the output line; every output sample of a plain cut is one
// of the input's.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "fuzz/fuzz_records.h"
#include "matching/remove_overlap.h"
#include "matching/stitch.h"
#include "testing/design_data.h"
#include "testing/exact_buffer_unit.h"
#include "testing/settings_folders.h"

namespace {

constexpr int kDpi = 150;
constexpr int kMaxCameras = 6;

// One output buffer of exactly `capacity` bytes, so any write past it shows.
class Sink : public qx::testing::CExactBufferUnit {
 public:
  explicit Sink(int capacity) : CExactBufferUnit(capacity) {}
  std::vector<std::uint8_t> line;

 protected:
  void Submitted(const tBuffer& buffer) override { line.assign(Block().begin(), Block().begin() + buffer.lNrUsed); }
};

// The synthetic scanner of n cameras with its line mask, made once per camera count.
struct tScanner {
  explicit tScanner(int n) : data(nullptr) {
    qx::testing::tDesignData design;
    design.nrCameras = n;
    qx::testing::FillScannerData(data, design);
    data.ApplyMode(kDpi);
    qx::testing::FillLineMask(mask, data);
    mask.ApplyMode(kDpi);
  }
  CScannerData data;
  CLineMask mask;
};

tScanner& Scanner(int n) {
  static std::unique_ptr<tScanner> scanners[kMaxCameras + 1];
  if (!scanners[n]) scanners[n] = std::make_unique<tScanner>(n);
  return *scanners[n];
}

// The seam marks are switched on by the settings file, read when a stage is made.
void MarksOn() {
  static qx::testing::ScopedSettingsFolders* settings = [] {
    auto* s = new qx::testing::ScopedSettingsFolders;
    s->WriteFixedIni("[EXTRAS]\nMARK_STITCH_AREA=1\n");
    return s;
  }();
  (void)settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  MarksOn();
  qx::fuzz::Records in(bytes, size);
  const int n = 1 + in.UnsignedByte() % kMaxCameras;
  const int flags = in.UnsignedByte();
  const int colours = (flags & 1) != 0 ? 3 : 1;
  const bool b16 = (flags & 2) != 0;
  const int kind = (flags >> 2) % 3;  // plain stitch, blurred stitch, overlap removal
  const bool blur = (flags & 32) != 0;
  tScanner& scanner = Scanner(n);
  CImPar p;
  ScanPar::ColorsPerPixel(p) = colours;
  ScanPar::BytesPerSample(p) = b16 ? 2 : 1;
  ScanPar::DpiX(p) = kDpi;
  ScanPar::OutputType(p) = eStitched;
  p.SetNrCam(n);
  for (int c = 0; c < n; ++c) {
    p.SetPixelsPerCamera(c, in.UnsignedByte() % 64);
    for (eSide side : {eLeft, eRight}) {
      scanner.mask.SetZeroNrRandomPixels(c, side);
      for (int i = in.UnsignedByte() % 24; i > 0; --i) scanner.mask.IncrNrRandomPixels(c, side);
    }
  }
  // Widths of a few pixels, or (flag 64) anything a calibration value could give.
  const double scale = (flags & 64) != 0 ? 1e6 : 1.0;
  for (int b = 0; b + 1 < n; ++b) scanner.data.SetBoundaryLiveStitch(b, in.Byte() * scale);

  std::unique_ptr<CCalculation> stage;
  if (kind == 0) stage = std::make_unique<CCalcStitch>();
  if (kind == 1) stage = std::make_unique<CCalcBlurredStitch>();
  if (kind == 2) stage = std::make_unique<CCalcRemoveOverlap>();
  stage->DoBlur(blur);
  stage->Init(&scanner.data, b16, b16, b16, eCalcSSE2, false, eRegular);
  try {
    stage->SetupForScan(&p, &scanner.mask);
  } catch (const char*) {
    return 0;  // refused at set-up
  }
  CImPar out;
  stage->GetOutputParameters(&out);
  const int outBytes = ScanPar::BytesPerLine(out);
  if (outBytes < 0) std::abort();  // a plan that shortens the line below nothing is refused
  Sink sink(std::max(outBytes, 1));
  stage->SetSuccessor(&sink);

  const int inBytes = ScanPar::BytesPerLine(p);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(inBytes));
  for (int i = 0; i < inBytes; ++i) line[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(in.UnsignedByte() | 1);
  tBuffer b;
  b.pData = line.data();
  b.lBufferSize = inBytes;
  b.lNrUsed = inBytes;
  qx::fuzz::TryEngine([&] { stage->Process(&b); });
  // The plain cut copies samples only: no sample of its output may be one it never had
  // (every input byte is odd).
  if (kind != 1 && inBytes > 0) {
    for (std::uint8_t v : sink.line) {
      if ((v & 1) == 0) std::abort();
    }
  }
  return 0;
}
