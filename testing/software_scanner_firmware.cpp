#include "testing/software_scanner_firmware.h"

#include <algorithm>

#include "access/models/conf_mgr.h"

namespace qx::testing {
namespace {

constexpr std::uint8_t kDesignBuffers[] = {0x01, 0x08, 0x92, 0x93, 0x95, 0x96, 0x9C, 0x9D};
constexpr std::size_t kStatusBytes = 39;

}  // namespace

SoftwareScannerFirmware::SoftwareScannerFirmware(FakeNetworkScanner& fake, std::unique_ptr<CConfMgr> model,
                                                 int familyCode)
    : m_fake(fake), m_model(std::move(model)) {
  for (int i = 0; i < 8; ++i) {
    Bytes page(kPageBytes, 0);
    const auto code = static_cast<std::uint8_t>(0xC0 + i);
    m_model->SIM_InquiryPage(page.data(), static_cast<unsigned char>(kPageBytes), code);
    m_pages.push_back(std::move(page));
  }
  // What the simulation leaves out: the page lengths, the software-scanner mark, the
  // family code, the firmware's support of host processing and the binning modes' dpi.
  // A firmware's page says how many of its bytes follow byte 3; a reader takes no field
  // past that, so a page of length 0 would read as all defaults (no optical resolution).
  for (Bytes& page : m_pages) {
    if (page[3] == 0) page[3] = static_cast<std::uint8_t>(kPageBytes - 4);
  }
  Bytes& c1 = m_pages[1];
  c1[124] = 1;
  c1[128] = static_cast<std::uint8_t>(familyCode);
  c1[95] |= 0x10;
  if (c1[125] == 0) c1[125] = 0x01;
  // A page this long carries the dpi of each binning mode at byte 135 + 2 x bit, which
  // the calibration reads (a mode without one counts as 600); without the table the
  // design data takes binning bits 0 to 2 as 300, 600 and 1200, as written here.
  constexpr std::size_t kModeTable = 135;
  constexpr std::uint16_t kBinningDpi[3] = {300, 600, 1200};
  const bool table = std::any_of(c1.begin() + kModeTable, c1.begin() + kModeTable + 16, [](std::uint8_t b) { return b != 0; });
  if (c1[3] > kModeTable && !table) {
    for (std::size_t bit = 0; bit < 3; ++bit) {
      if ((c1[125] >> bit & 1) == 0) continue;
      c1[kModeTable + 2 * bit] = static_cast<std::uint8_t>(kBinningDpi[bit] >> 8);
      c1[kModeTable + 2 * bit + 1] = static_cast<std::uint8_t>(kBinningDpi[bit]);
    }
  }
  for (int i = 0; i < 8; ++i) m_fake.SetInquiryPage(static_cast<std::uint8_t>(0xC0 + i), m_pages[i]);
  for (std::uint8_t id : kDesignBuffers) {
    Bytes buffer(kBufferBytes, 0);
    m_model->SIM_ScanReadBuffer(buffer.data(), 1, id, 0, static_cast<unsigned>(buffer.size()));
    SetBuffer(id, std::move(buffer));
  }
  Bytes status(kStatusBytes, 0);
  int bytes = 0;
  m_model->SIM_ScanRead(status.data(), static_cast<int>(status.size()), 0x80, 0, &bytes);
  status[kStatusBytes - 1] = 1;  // not in boot mode
  SetStatus(std::move(status));
  // The line size the network transport asks after SCAN: this firmware reports none.
  m_fake.SetReadData(0xFF, 2, Bytes(16, 0));
  m_flash = std::make_unique<FakeSpecialFlash>(m_fake);
  SetFirmwareTimeStamp("1/1-2026 00:00:00");
  // The light profiles' store (SEND 0xFD/0x22) carries the calibration time stamp, which
  // the firmware answers from then on (READ 0xFD/5), as the emulation's reopen expects.
  m_fake.KeepSentData(0xFD, 0x22, 5, 32);
}

void SoftwareScannerFirmware::SetFirmwareTimeStamp(const std::string& stamp) {
  Bytes bytes(32, 0);
  std::copy(stamp.begin(), stamp.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(stamp.size(), 32)),
            bytes.begin());
  m_fake.SetReadData(0xFD, 5, std::move(bytes));
}

void SoftwareScannerFirmware::SetDirectFlashInterface(bool direct) {
  const std::uint8_t byte = Page(0xC1)[126];
  SetPageByte(0xC1, 126, static_cast<std::uint8_t>(direct ? (byte | 0x20) : (byte & ~0x20)));
}

SoftwareScannerFirmware::~SoftwareScannerFirmware() = default;

void SoftwareScannerFirmware::SetPageByte(std::uint8_t page, std::size_t at, std::uint8_t value) {
  Bytes& bytes = m_pages[page - 0xC0];
  bytes.at(at) = value;
  m_fake.SetInquiryPage(page, bytes);
}

void SoftwareScannerFirmware::SetPageBe32(std::uint8_t page, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) SetPageByte(page, at + static_cast<std::size_t>(i), static_cast<std::uint8_t>(value >> (24 - 8 * i)));
}

void SoftwareScannerFirmware::SetPageBe16(std::uint8_t page, std::size_t at, std::uint16_t value) {
  SetPageByte(page, at, static_cast<std::uint8_t>(value >> 8));
  SetPageByte(page, at + 1, static_cast<std::uint8_t>(value));
}

const Bytes& SoftwareScannerFirmware::Buffer(std::uint8_t id) const {
  for (const auto& [key, bytes] : m_buffers) {
    if (key == id) return bytes;
  }
  static const Bytes kNone;
  return kNone;
}

bool SoftwareScannerFirmware::HasBuffer(std::uint8_t id) const {
  return std::any_of(m_buffers.begin(), m_buffers.end(), [id](const auto& buffer) { return buffer.first == id; });
}

void SoftwareScannerFirmware::SetBuffer(std::uint8_t id, Bytes bytes) {
  m_fake.SetReadBufferData(id, bytes);
  for (auto& [key, held] : m_buffers) {
    if (key == id) {
      held = std::move(bytes);
      return;
    }
  }
  m_buffers.emplace_back(id, std::move(bytes));
}

void SoftwareScannerFirmware::SetBufferBe32(std::uint8_t id, std::size_t at, std::uint32_t value) {
  Bytes bytes = Buffer(id);
  for (int i = 0; i < 4; ++i) bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  SetBuffer(id, std::move(bytes));
}

void SoftwareScannerFirmware::SetStatus(Bytes status) { m_fake.SetReadData(0x80, 0, std::move(status)); }

int SoftwareScannerFirmware::CountOpcode(std::uint8_t opcode, int byte2) const {
  int n = 0;
  for (const ReceivedCommand& command : m_fake.Commands()) {
    if (command.cdb[0] == opcode && (byte2 < 0 || command.cdb[2] == byte2)) ++n;
  }
  return n;
}

int SoftwareScannerFirmware::Reserves() const { return CountOpcode(0x16); }
int SoftwareScannerFirmware::Releases() const { return CountOpcode(0x17); }
int SoftwareScannerFirmware::BufferReads(std::uint8_t id) const { return CountOpcode(0x3C, id); }

Bytes SoftwareScannerFirmware::PatternLines(int lines, int bytesPerLine, std::uint32_t seed) {
  Bytes raw(static_cast<std::size_t>(lines) * static_cast<std::size_t>(bytesPerLine));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t line = i / static_cast<std::size_t>(bytesPerLine);
    raw[i] = static_cast<std::uint8_t>((i * 7 + line * 13 + seed * 101) >> 1);
  }
  return raw;
}

std::vector<ReceivedCommand> SoftwareScannerFirmware::ScanCommands() const {
  std::vector<ReceivedCommand> scan;
  for (const ReceivedCommand& c : m_fake.Commands()) {
    const std::uint8_t op = c.cdb[0];
    if (op == 0x24 || op == 0x1B || op == 0x2A || (op == 0x3B && (c.cdb[2] == 0xA2 || c.cdb[2] == 0x95))) {
      scan.push_back(c);
    }
  }
  return scan;
}

}  // namespace qx::testing
