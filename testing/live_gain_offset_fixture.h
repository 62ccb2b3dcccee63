#pragma once

// A fixture for the live gain/offset and K-plate tests: a calibration scanner on the fake
// network scanner whose CCD black and K-plate positions are the test's (a scanner class
// may answer these reads itself), a continuous scan fed with lines the test draws, and
// the analogue gain/offset blocks (buffer 0x38) the fake received.

#include <cstring>
#include <functional>
#include <vector>

#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/cont_scan.h"
#include "command/gain_offset_record.h"
#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/cont_scan_line.h"
#include "testing/layout_scanner.h"

namespace qx::testing {

class LineScanTest : public CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    CScanner::ResetProcessCaches();
    CCamera::ResetGlobalCameraFailed();
    Describe(2, 12, {{1, 600}}, 600);
  }
  void TearDown() override {
    CCamera::ResetGlobalCameraFailed();
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }
  // Cameras, software family, CIS modes as (bit, dpi), the physical resolution.
  void Describe(int cameras, int family, std::vector<std::pair<int, int>> modes, int dpi) {
    Bytes c1(255, 0), c3(255, 0);
    c1[3] = c3[3] = 250;
    QX::PutBe32(&c1[4], 7);  // CIS
    c1[8] = 1;               // colour
    c1[19] = static_cast<std::uint8_t>(cameras);
    c1[128] = static_cast<std::uint8_t>(family);
    for (const auto& [bit, modeDpi] : modes) {
      c1[125] = static_cast<std::uint8_t>(c1[125] | 1 << bit);
      QX::PutBe16(&c1[static_cast<std::size_t>(135 + 2 * bit)], static_cast<std::uint16_t>(modeDpi));
    }
    QX::PutBe32(&c3[8], dpi);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  }
  // One buffer into the scan: `pixels` per camera, levels from `level(camera, pixel,
  // colour)` (colour 3 on a gray line), as the scan splits a read. `received` overrides
  // the byte count of the read.
  void Feed(bool rgb, int dpi, const std::vector<int>& pixels,
            const std::function<int(int camera, int pixel, int colour)>& level, int received = -1) {
    int width = 0;
    for (int p : pixels) width += p;
    const int bpp = rgb ? 3 : 1;
    Bytes line;
    line.reserve(static_cast<std::size_t>(width * bpp));
    for (std::size_t c = 0; c < pixels.size(); ++c)
      for (int x = 0; x < pixels[c]; ++x)
        for (int k = 0; k < bpp; ++k) line.push_back(static_cast<std::uint8_t>(level(static_cast<int>(c), x, rgb ? k : 3)));
    scan.m_eColor = rgb ? ORM_COLOR_GREEN : ORM_COLOR_GRAY;
    ASSERT_TRUE(LoadContScanLine(scan, line, rgb, dpi, pixels, received));
  }
  // The analogue gain/offset blocks the fake received.
  std::vector<Bytes> GainOffsetWrites() const {
    std::vector<Bytes> out;
    for (const auto& c : fake.Commands())
      if (c.cdb[0] == 0x3B && c.cdb[2] == nsTAVI::kBufferAnalogGainOffset) out.push_back(c.data);
    return out;
  }
  static nsTAVI::GainOffsetRecord Record(const Bytes& block, int cameras, int camera, int colour) {
    return nsTAVI::ReadGainOffsetRecord(block.data() + nsTAVI::GainOffsetRecordAt(cameras, camera, colour));
  }

  LayoutScanner scanner{clock};
  CContScan scan{&scanner};
};

}  // namespace qx::testing
