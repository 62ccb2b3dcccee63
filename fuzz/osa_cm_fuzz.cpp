// Arbitrary gray pictures through the centimetre-pattern measurement of the continuous-
// scan stitch and alignment test: the line searches at both ends of every camera, the
// centres, the tilts, the spread and the steps handed to the engine. Nothing may be read
// outside the picture, no arithmetic may divide by zero into the results that are used,
// and every search must end.
//
// Input: a family byte (bit 0: a newer family, which checks the spread), the camera count
// byte (0 to 8 used), per camera its pixel count byte, the height byte, the resolution
// (unsigned short), then the pixels, repeating the rest of the input.

#include <cstdint>
#include <vector>

#include "calibration/stitching/osa_alignment.h"
#include "fuzz/fuzz_records.h"

namespace {

class FamilyOnly : public COsaScanner {
 public:
  explicit FamilyOnly(bool newer) : m_newer(newer) {}
  bool IsHarloOrNewer(CScanner&) override { return m_newer; }
  bool IsSorrelOrHarlo(CScanner&) override { return m_newer; }

 private:
  bool m_newer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records r(data, size);
  const bool newer = (r.UnsignedByte() & 1) != 0;
  const int cameras = r.UnsignedByte() % 9;
  std::vector<int> pixels;
  int width = 0;
  for (int c = 0; c < cameras; ++c) {
    pixels.push_back(r.UnsignedByte());
    width += pixels.back();
  }
  const int height = r.UnsignedByte();
  const int dpi = r.Short();
  CScanner scanner;
  FamilyOnly ops(newer);
  COSA osa;
  osa.m_pScanner = &scanner;
  osa.SetOsaScanner(ops);
  CPicture& pic = osa.m_Picture;
  if (width > 0 && height > 0 && pic.Allocate_Pix(width, height, dpi, PIC_GRAY)) {
    for (int c = 0; c < 8; ++c) pic.SetPixCamera(c, c < cameras ? pixels[static_cast<std::size_t>(c)] : 0);
    const std::size_t header = 5 + static_cast<std::size_t>(cameras);
    const std::size_t rest = size > header ? size - header : 0;
    std::uint8_t* out = pic.Data();
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i)
      out[i] = rest > 0 ? data[header + i % rest] : 0;
    pic.m_iReceived = width * height;
    pic.CalculateWidth();
    pic.CalculateHeight();
  }
  osa.Reset();
  osa.DoCalculationCM();
  return 0;
}
