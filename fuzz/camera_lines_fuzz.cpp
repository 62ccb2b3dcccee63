// Arbitrary camera lines and reference-area placements through the black correction and
// the K-plate line gain/offset stage, as a scanner's lines and its calibrated areas might
// come: every area anywhere inside its camera (possibly one pixel, possibly overlapping),
// 8 or 16-bit samples, gray or colour, the filter flags either way, and four lines of
// arbitrary samples. Nothing may be read or written outside the line and the output, no
// arithmetic may overflow, and no output sample may exceed 65280.
//
// Input: cameras (byte, 1 … 3), pixels per camera (byte, 16 … 79), switches (byte: bit 0
// colour, bit 1 16-bit input, bit 2 ignore black ends, bit 3 no K-plate correction, bit 4
// the K-plate stage), per camera four areas ("CCD BL", "KP L", "KP R", image) as start
// and length bytes, then the line samples (the input repeated as far as needed).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "fuzz/fuzz_records.h"
#include "pipeline/black_correction.h"
#include "pipeline/lgo_kplates.h"
#include "testing/design_data.h"
#include "testing/reference_lines.h"

namespace {

// The stages run their cameras on the calling thread here.
template <typename Stage>
class CSerial : public Stage {
 public:
  CSerial() { this->m_bParallel = false; }
};

// The unit after the stage: one output block, checked after every line.
class CSink : public CUnit {
 public:
  CSink() : m_block(1 << 16) { m_buffer.pData = m_block.data(); }
  tBuffer* AllocateWriteBuffer() override {
    std::memset(m_block.data(), 0, m_block.size());
    m_buffer.lBufferSize = static_cast<std::int32_t>(m_block.size());
    m_buffer.lNrUsed = 0;
    return &m_buffer;
  }
  void SubmitWriteBuffer() override {
    if (m_buffer.lNrUsed < 0 || m_buffer.lNrUsed > static_cast<int>(m_block.size())) std::abort();
    for (int i = 0; i + 1 < m_buffer.lNrUsed; i += 2) {
      std::uint16_t v;
      std::memcpy(&v, m_block.data() + i, 2);
      if (v > 65280) std::abort();
    }
  }

 private:
  std::vector<std::uint8_t> m_block;
  tBuffer m_buffer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records in(data, size);
  const int cameras = 1 + in.UnsignedByte() % 3;
  const int pixels = 16 + in.UnsignedByte() % 64;
  const int switches = in.UnsignedByte();
  const bool colour = (switches & 1) != 0;
  const bool input16 = (switches & 2) != 0;
  const int colours = colour ? 3 : 1;

  qx::testing::tDesignData design;
  design.nrCameras = cameras;
  CScannerData scanner(nullptr);
  CLineMask mask;
  try {
    qx::testing::FillScannerData(scanner, design);
    scanner.ApplyModeByIndex(0);
    tFilterPars f{};
    f.bLineGainOffsetOption = (switches & 4) != 0;
    f.bNoKplateCorrection = (switches & 8) != 0;
    scanner.SetFilterPars(&f);
    qx::testing::MakeAllPixelsMask(mask, cameras, pixels, [&](CLineMask& m, int c) {
      for (eAreaType a : {eCCD_BL, eKP_L, eKP_R, eIM}) {
        const int start = in.UnsignedByte() % pixels;
        const int length = 1 + in.UnsignedByte() % (pixels - start);
        m.SetArea(c, a, start, start + length - 1);
      }
    });
  } catch (const char*) {
    return 0;
  }

  std::unique_ptr<CCalculation> stage;
  if ((switches & 16) != 0) {
    stage = std::make_unique<CSerial<CCalcLGO_KPlates>>();
  } else {
    stage = std::make_unique<CSerial<CCalcBlackCorrection>>();
  }
  CSink sink;
  stage->SetSuccessor(&sink);
  CImPar p;
  p.m_iNrColors = colours;
  p.m_iBytesPerSample = input16 ? 2 : 1;
  p.SetNrCam(cameras);
  for (int c = 0; c < cameras; ++c) p.SetPixelsPerCamera(c, pixels);
  ScanPar::OutputType(p) = eStitched;
  ScanPar::DpiY(p) = 300;

  const std::size_t header = 3 + 8 * static_cast<std::size_t>(cameras);
  const std::size_t lineBytes = static_cast<std::size_t>(p.m_iBytesPerLine);
  try {
    stage->Init(&scanner, input16, true, true, eCalcSSE2, false, eRegular);
    if (stage->SetupForScan(&p, &mask) != 0) return 0;
    for (int l = 0; l < 4; ++l) {
      // An exact-size line, so the sanitizer sees any byte read past it.
      std::vector<std::uint8_t> line(lineBytes);
      for (std::size_t i = 0; i < lineBytes; ++i)
        line[i] = size > header ? data[header + (l * lineBytes + i) % (size - header)] : 0;
      tBuffer b;
      b.pData = line.empty() ? nullptr : line.data();
      b.lBufferSize = static_cast<std::int32_t>(lineBytes);
      b.lNrUsed = b.lBufferSize;
      stage->Process(&b);
    }
  } catch (const char*) {
  }
  return 0;
}
