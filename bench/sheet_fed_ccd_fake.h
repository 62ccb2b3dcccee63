#pragma once

// The fake network scanner described as a sheet-fed CCD scanner in test mode without a
// motor (paper waits end at once), holding grey profiles of 180: what the basic
// calibration and the lens correction benches both open. A bench amends the pages (the
// lens correction's flag, the optics) before Install, and adds its own replies after.

#include <cstdint>
#include <utility>

#include "bench/fake_scanner_session.h"
#include "runtime/byte_order.h"

namespace qx::bench {

struct SheetFedCcdPages {
  SheetFedCcdPages(int cameras, int cameraPixels, int dpi) {
    c0[3] = c1[3] = c3[3] = c6[3] = 250;
    QX::PutBe32(&c0[60], 5);
    QX::PutBe32(&c0[191], 0x80000000u);  // no motor: paper waits end at once
    QX::PutBe32(&c1[4], 1);              // sheet-fed CCD
    c1[8] = 1;
    c1[19] = static_cast<std::uint8_t>(cameras);
    c1[66] = 80;
    c1[128] = 255;
    QX::PutBe32(&c3[8], static_cast<std::uint32_t>(dpi));
    for (int i = 0; i < 4; ++i) QX::PutBe16(&c6[15 + 2 * i], static_cast<std::uint16_t>(cameraPixels));
  }

  // Sets the pages, the test-mode status and the profiles the scanner holds.
  void Install(qx::testing::FakeNetworkScanner& fake) const {
    for (auto [page, data] : {std::pair{0xC0, &c0}, std::pair{0xC1, &c1}, std::pair{0xC3, &c3}, std::pair{0xC6, &c6}})
      fake.SetInquiryPage(static_cast<std::uint8_t>(page), *data);
    qx::testing::Bytes status(32, 0);
    status[0] = 6;  // test mode
    status[1] = 0x30;
    fake.SetReadData(0x80, 0, status);
    fake.SetReadData(0xFD, 5, qx::testing::Bytes(32, '1'));
    fake.SetReadBufferData(0x3A, qx::testing::Bytes(7000, 180));  // the profiles the scanner holds
  }

  qx::testing::Bytes c0 = qx::testing::Bytes(255, 0), c1 = qx::testing::Bytes(255, 0),
                     c3 = qx::testing::Bytes(255, 0), c6 = qx::testing::Bytes(255, 0);
};

}  // namespace qx::bench
