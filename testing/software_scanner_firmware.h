#pragma once

// The firmware of a scanner that leaves its image processing to the host, served by the
// fake network scanner: vendor inquiry pages 0xC0 to 0xC7 and the design buffers 0x01,
// 0x08, 0x92, 0x93, 0x95, 0x96, 0x9C and 0x9D, all taken from the simulation answers of
// a model configuration (the same answers the simulated scanner gives), marked as a
// software scanner of a family code with firmware that supports host processing. The
// status block is scripted; reservations are counted from the commands the fake
// recorded (every command is recorded).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_network_scanner.h"
#include "testing/fake_calibration_flash.h"

class CConfMgr;

namespace qx::testing {

class SoftwareScannerFirmware {
 public:
  // Bytes of each design buffer served: enough for the largest request the design data
  // makes (20 modes of 8 cameras).
  static constexpr std::size_t kBufferBytes = 1024;
  static constexpr std::size_t kPageBytes = 255;

  // Serves the model (owned) as a scanner of the family code on the fake.
  SoftwareScannerFirmware(FakeNetworkScanner& fake, std::unique_ptr<CConfMgr> model, int familyCode);
  ~SoftwareScannerFirmware();

  // The page as served; Change* serve a changed copy.
  const Bytes& Page(std::uint8_t page) const { return m_pages[page - 0xC0]; }
  void SetPageByte(std::uint8_t page, std::size_t at, std::uint8_t value);
  void SetPageBe32(std::uint8_t page, std::size_t at, std::uint32_t value);
  void SetPageBe16(std::uint8_t page, std::size_t at, std::uint16_t value);
  const Bytes& Buffer(std::uint8_t id) const;
  bool HasBuffer(std::uint8_t id) const;
  void SetBuffer(std::uint8_t id, Bytes bytes);
  void SetBufferBe32(std::uint8_t id, std::size_t at, std::uint32_t value);
  // The status block (READ 0x80/0) the scanner answers; 39 bytes, ready and not in boot
  // mode unless changed.
  void SetStatus(Bytes status);

  // RESERVE UNIT and RELEASE UNIT commands the fake received.
  int Reserves() const;
  int Releases() const;
  // READ BUFFER commands of a buffer id.
  int BufferReads(std::uint8_t id) const;
  // The scan commands the fake received, in order: SET WINDOW (0x24), SCAN (0x1B), SEND
  // (0x2A) and WRITE BUFFER (0x3B) of the camera mode (0xA2) and the Control RAM (0x95).
  std::vector<ReceivedCommand> ScanCommands() const;

  CConfMgr& Model() { return *m_model; }

  // ---- Raw camera lines: what image READs hand out after each SCAN ----
  // `lines` lines of `bytesPerLine` bytes of a pattern that differs per line and per byte.
  static Bytes PatternLines(int lines, int bytesPerLine, std::uint32_t seed = 1);
  // Serves the bytes (a pattern or a recorded raw file's data), at most perRead a READ
  // (0: as asked), then the end of the medium (2/0x3B09).
  // The answer to the READ 0xFF/2 that follows every SCAN is served as well.
  void ServeRawLines(Bytes raw, std::size_t perRead = 0) {
    m_fake.SetReadData(0xFF, 2, Bytes(16, 0));
    m_fake.SetScanPage(std::move(raw), perRead);
  }
  // One pause (2/0x3A89) after `at` bytes; the resume SCAN goes on, or fails with resumeAsc.
  void PauseAt(std::size_t at, std::uint16_t resumeAsc = 0) { m_fake.SetScanPause(at, resumeAsc); }
  // The special-flash store (empty at first) and the firmware's own calibration time
  // stamp (READ 0xFD/5, 32 bytes); the interface bit is page 0xC1 byte 126 bit 5.
  FakeSpecialFlash& Flash() { return *m_flash; }
  void SetFirmwareTimeStamp(const std::string& stamp);
  void SetDirectFlashInterface(bool direct);

 private:
  int CountOpcode(std::uint8_t opcode, int byte2 = -1) const;

  FakeNetworkScanner& m_fake;
  std::unique_ptr<CConfMgr> m_model;
  std::vector<Bytes> m_pages;
  std::vector<std::pair<std::uint8_t, Bytes>> m_buffers;
  std::unique_ptr<FakeSpecialFlash> m_flash;
};

}  // namespace qx::testing
