#pragma once

// A fixture for the sensor calibrations on the fake network scanner: a CIS colour scanner
// of a few cameras of `kPixels` pixels at 300 dpi, its start/stop values, the calibration
// log in a private file, and helpers for scan pages and the buffers written.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_scanner_fixture.h"

namespace qx::testing {

class SensorCalibrationTest : public CalibrationScannerTest {
 protected:
  static constexpr int kPixels = 400;  // per camera
  static constexpr int kStart = 10;    // usable pixels 10 .. 389 of each camera
  static constexpr int kStop = 390;
  static constexpr int kDpi = 300;

  // A line value per camera, channel and pixel (within the camera); `line` counts the
  // lines of a page.
  using LineFn = std::function<int(int camera, int channel, int pixel, int line)>;

  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    CScanner::ResetProcessCaches();
    CCancel::Reset();
    CCamera::ResetGlobalCameraFailed();
    Describe(2, 255, 1);
  }
  void TearDown() override {
    CCancel::Reset();
    CCamera::ResetGlobalCameraFailed();
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }
  // Page 0xC1: CIS, colour byte 8, camera count, 2 inches wide, the software family, the
  // raw buffer size at 24; page 0xC3 the resolution.
  void Describe(int cameras, int family, int colour, std::int32_t rawBuffer = 1 << 20, CScanner* target = nullptr) {
    CScanner& s = target != nullptr ? *target : scanner;
    Bytes c1(255, 0), c3(255, 0), c4(255, 0);
    c1[3] = c3[3] = c4[3] = 250;
    QX::PutBe32(&c1[4], m_type);
    c1[8] = static_cast<std::uint8_t>(colour);
    c1[66] = 80;  // SET WINDOW block length
    c1[19] = static_cast<std::uint8_t>(cameras);
    QX::PutBe32(&c1[24], static_cast<std::uint32_t>(rawBuffer));
    QX::PutBe32(&c1[28], 2400);
    c1[128] = static_cast<std::uint8_t>(family);
    QX::PutBe32(&c3[8], kDpi);
    QX::PutBe32(&c4[36], 256);
    s.m_InquiryPages.SetBuffer(0xC1, c1);
    s.m_InquiryPages.SetBuffer(0xC3, c3);
    s.m_InquiryPages.SetBuffer(0xC4, c4);
    Bytes counts, startStop;
    for (int c = 0; c < cameras; ++c) {
      counts.insert(counts.end(), {static_cast<std::uint8_t>(3 * kPixels >> 8), static_cast<std::uint8_t>(3 * kPixels)});
      startStop.insert(startStop.end(), {0, kStart, kStop >> 8, kStop & 0xFF});
    }
    fake.SetReadData(0xFF, 2, counts);
    fake.SetReadBufferData(146, startStop);
    fake.SetReadBufferData(0xE0, {0x01, 0x2C});
    m_cameras = cameras;
  }
  // A scan page of `lines` lines, one line per read; gray lines when !rgb.
  void ScanLines(const LineFn& value, int lines, bool rgb = true) {
    const int channels = rgb ? 3 : 1;
    Bytes page;
    for (int l = 0; l < lines; ++l)
      for (int c = 0; c < m_cameras; ++c)
        for (int p = 0; p < kPixels; ++p)
          for (int k = 0; k < channels; ++k) page.push_back(static_cast<std::uint8_t>(value(c, k, p, l)));
    fake.SetScanPage(page, static_cast<std::size_t>(m_cameras * kPixels * channels));
  }
  std::vector<ReceivedCommand> Writes(int id) const {
    std::vector<ReceivedCommand> out;
    for (const auto& c : fake.Commands())
      if (c.cdb[0] == 0x3B && c.cdb[2] == id) out.push_back(c);
    return out;
  }
  int ImageReads() const {
    int n = 0;
    for (const auto& c : fake.Commands()) n += c.cdb[0] == 0x28 && c.cdb[2] == 0x00;
    return n;
  }
  // A 64-byte light buffer: up to four words per camera group.
  static Bytes LightBuffer(std::initializer_list<std::initializer_list<int>> groups) {
    Bytes b(64, 0);
    int c = 0;
    for (const auto& g : groups) {
      int w = 0;
      for (int v : g) QX::PutBe16(&b[static_cast<std::size_t>(8 * c + 2 * w++)], static_cast<std::uint16_t>(v));
      ++c;
    }
    return b;
  }

  CScanner scanner{clock};
  CalibrationLogCapture log;
  int m_cameras = 2;
  int m_type = 7;  // page 0xC1 bytes 4-7: 7 and 8 are CIS scanners
};

}  // namespace qx::testing
