#pragma once

// A fixture for the basic calibration: the calibration scanner fixture with a scanner
// described by its inquiry pages (kind, colour, cameras and their pixel counts, family,
// generation, CIS modes), its status block and start/stop values, the calibration log
// in the test's folder, and the texts the object showed through its UI callback.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"

namespace qx::testing {

struct BasicScannerDescription {
  int kind = 7;  // page 0xC1 int32 at 4: 7 CIS, 8 CIS flat-bed, 3 flat-bed, 1 sheet-fed CCD
  bool colour = true;
  std::vector<int> pixels = {100, 100};  // per camera (at most four: page 0xC6)
  int family = 255;
  int generation = 5;
  int resolution = 300;
  int bufferSize = 4096;  // page 0xC1 int32 at 24
  int width1200 = 2400;   // page 0xC1 int32 at 28
  bool multiModeFirmware = false;  // page 0xC1 byte 124 bit 0
  std::vector<int> modeDpi;  // CIS modes, lowest first (page 0xC1 byte 125 and the table)
  bool lightLevelSupport = false;  // page 0xC1 byte 95 bit 7
  bool lightCurrentSupport = false;  // page 0xC1 byte 151 bit 0
  bool blackReferenceProfile = false;  // page 0xC6 byte 46 bit 0
  bool displacement = false;  // page 0xC6 byte 43 bit 0
  int startStopC6 = 0;  // page 0xC6 int32 at 84
  bool motor = false;  // page 0xC0 word at 191: without a motor the paper waits end at once
};

class BasicCalibrationTest : public CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    CScanner::ResetProcessCaches();
    CCancel::Reset();
    CCamera::ResetGlobalCameraFailed();
    log = folder + "/calibration.log";
    SetLogFile(log);
    Shown().clear();
    Describe(BasicScannerDescription{});
    Status(0, 0x30);  // paper ready
  }
  void TearDown() override {
    CCancel::Reset();
    CCamera::ResetGlobalCameraFailed();
    SetLogFile("");
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }

  void Describe(const BasicScannerDescription& d) {
    description = d;
    Bytes c0(255, 0), c1(255, 0), c3(255, 0), c4(255, 0), c6(255, 0);
    c0[3] = c1[3] = c3[3] = c4[3] = c6[3] = 250;
    QX::PutBe32(&c0[60], static_cast<std::uint32_t>(d.generation));
    QX::PutBe32(&c0[191], d.motor ? 0u : 0x80000000u);
    QX::PutBe32(&c1[4], static_cast<std::uint32_t>(d.kind));
    c1[8] = d.colour ? 1 : 0;
    c1[19] = static_cast<std::uint8_t>(d.pixels.size());
    QX::PutBe32(&c1[24], static_cast<std::uint32_t>(d.bufferSize));
    QX::PutBe32(&c1[28], static_cast<std::uint32_t>(d.width1200));
    c1[66] = 80;
    if (d.lightLevelSupport) c1[95] |= 0x80;
    if (d.multiModeFirmware) c1[124] |= 1;
    for (std::size_t i = 0; i < d.modeDpi.size(); ++i) {
      c1[125] |= static_cast<std::uint8_t>(1u << i);
      QX::PutBe16(&c1[135 + 2 * i], static_cast<std::uint16_t>(d.modeDpi[i]));
    }
    c1[128] = static_cast<std::uint8_t>(d.family);
    if (d.lightCurrentSupport) c1[151] |= 1;
    QX::PutBe32(&c3[8], static_cast<std::uint32_t>(d.resolution));
    QX::PutBe32(&c4[36], 256);
    for (std::size_t i = 0; i < d.pixels.size() && i < 4; ++i)
      QX::PutBe16(&c6[15 + 2 * i], static_cast<std::uint16_t>(d.pixels[i]));
    if (d.displacement) c6[43] |= 1;
    if (d.blackReferenceProfile) c6[46] |= 1;
    QX::PutBe32(&c6[84], static_cast<std::uint32_t>(d.startStopC6));
    // The byte counts per camera that a scan start asks for (three bytes a pixel).
    Bytes counts;
    for (int n : d.pixels) counts.insert(counts.end(), {static_cast<std::uint8_t>(3 * n >> 8), static_cast<std::uint8_t>(3 * n)});
    counts.resize(16, 0);
    fake.SetReadData(0xFF, 2, counts);
    // Scanners of the newer firmware give one pixel count for all cameras (buffer 0x9C).
    const int first = d.pixels.empty() ? 0 : d.pixels[0];
    fake.SetReadBufferData(0x9C, {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first)});
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
    scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  }
  // The scanner's status block (READ 0x80): byte 0 the mode, byte 1 the state.
  void Status(int mode, int state = 0) {
    Bytes s(32, 0);
    s[0] = static_cast<std::uint8_t>(mode);
    s[1] = static_cast<std::uint8_t>(state);
    fake.SetReadData(0x80, 0, s);
  }
  // The usable start and stop pixel of every camera (camera-relative).
  void StartStop(int start, int stop) {
    Bytes b;
    for (std::size_t c = 0; c < 12; ++c)
      b.insert(b.end(), {static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                         static_cast<std::uint8_t>(stop >> 8), static_cast<std::uint8_t>(stop)});
    fake.SetReadBufferData(0x92, b);
    fake.SetReadBufferData(0x98, b);
  }
  std::string LogText() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }
  // The commands of one operation code (and data type or buffer id in byte 2, -1: any).
  std::vector<ReceivedCommand> CommandsOf(int op, int byte2 = -1) const {
    std::vector<ReceivedCommand> out;
    for (const auto& c : fake.Commands())
      if (c.cdb[0] == op && (byte2 < 0 || c.cdb[2] == byte2)) out.push_back(c);
    return out;
  }

  static std::vector<std::string>& Shown() {
    static std::vector<std::string> texts;
    return texts;
  }
  static void Show(const char* text) { Shown().emplace_back(text); }

  CScanner scanner{clock};
  BasicScannerDescription description;
  std::string log;
};

}  // namespace qx::testing
