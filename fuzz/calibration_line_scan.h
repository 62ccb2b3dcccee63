#pragma once

// The calibration scanner and continuous scan of the line harnesses: a scanner whose
// inquiry pages, CCD black and K-plate positions come from the fuzz input (commands it
// would send find no open scanner and fail at once), and a scan whose current buffer is
// an arbitrary line over an arbitrary camera layout.
//
// Input (fuzz_records.h): camera count (byte, as is), 8 camera widths (short, modulo
// 4,096), resolution (short), family (byte), CIS mode bits (byte), 8 mode resolutions
// (short), switches (byte: bit 0 colour), selected camera (signed byte), 8 CCD black
// starts and stops (signed shorts), the K-plates' starts and stops (signed shorts); the
// harness's own settings follow, and the line takes what is left (repeated as needed).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "calibration/toolkit/cont_scan.h"
#include "fuzz/fuzz_records.h"
#include "runtime/byte_order.h"
#include "testing/layout_scanner.h"

namespace qx::fuzz {

class LineScan {
 public:
  explicit LineScan(Records& r) {
    std::vector<std::uint8_t> c1(255, 0), c3(255, 0);
    c1[3] = c3[3] = 250;
    QX::PutBe32(&c1[4], 7);
    const int cameras = r.UnsignedByte();
    c1[19] = static_cast<std::uint8_t>(cameras);
    for (int& w : m_widths) w = r.Short() % 4096;
    m_dpi = r.Short();
    QX::PutBe32(&c3[8], m_dpi);
    c1[128] = static_cast<std::uint8_t>(r.UnsignedByte());
    c1[125] = static_cast<std::uint8_t>(r.UnsignedByte());
    for (int bit = 0; bit < 8; ++bit) QX::PutBe16(&c1[static_cast<std::size_t>(135 + 2 * bit)], static_cast<std::uint16_t>(r.Short()));
    const int switches = r.UnsignedByte();
    m_rgb = (switches & 1) != 0;
    c1[8] = 1;
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scan.m_iSelectedCamera = r.Byte();
    for (int c = 0; c < 8; ++c) {
      scanner.blackStart[c] = r.SignedShort();
      scanner.blackStop[c] = r.SignedShort();
    }
    for (int s = 0; s < 2; ++s) {
      scanner.kPlateStart[s] = r.SignedShort();
      scanner.kPlateStop[s] = r.SignedShort();
    }
  }

  // Makes the line the scan's current buffer, as a read splits it.
  void Feed(const std::uint8_t* bytes, std::size_t size, int received) {
    CPicture& pic = scan.m_Pic;
    int width = 0;
    for (int w : m_widths) width += w;
    const int bpp = m_rgb ? 3 : 1;
    const int length = std::max(width * bpp, 1);
    pic.m_PicData = m_rgb ? PIC_RGB : PIC_GRAY;
    pic.m_iResolution = m_dpi;
    if (!scan.TakePictureBuffer(length)) return;
    pic.m_PicData = m_rgb ? PIC_RGB : PIC_GRAY;
    for (int i = 0; i < length; ++i) pic.Data()[i] = size > 0 ? bytes[static_cast<std::size_t>(i) % size] : 0;
    pic.m_iReceived = received;
    for (int c = 0; c < 8; ++c) pic.SetPixCamera(c, m_widths[c]);
    pic.m_iWidth = width;
    scan.m_eColor = m_rgb ? ORM_COLOR_GREEN : ORM_COLOR_GRAY;
    scan.SplitBuffer();
  }

  bool Rgb() const { return m_rgb; }

  qx::testing::LayoutScanner scanner;
  CContScan scan{&scanner};

 private:
  int m_widths[8] = {};
  int m_dpi = 0;
  bool m_rgb = false;
};

}  // namespace qx::fuzz
