#pragma once

// A fixture for the calibration layer's scanner objects: the fake network scanner opened
// through the flat interface on its handle, and the command blocks it received written
// as hexadecimal text, so a test compares whole commands byte for byte.

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "testing/calibration_reservation.h"
#include "testing/fake_clock.h"
#include "testing/flat_interface.h"

namespace qx::testing {

// Ten bytes of a command block, then " | " and its data phase, as hexadecimal text.
inline std::string HexCommand(const ReceivedCommand& c) {
  std::ostringstream s;
  s << std::hex << std::setfill('0');
  for (int i = 0; i < 10; ++i) s << std::setw(2) << int{c.cdb[static_cast<std::size_t>(i)]} << ' ';
  s << '|';
  for (std::uint8_t b : c.data) s << ' ' << std::setw(2) << int{b};
  return s.str();
}

inline std::string HexBytes(std::initializer_list<int> cdb, const Bytes& data = {}) {
  ReceivedCommand c;
  std::size_t i = 0;
  for (int b : cdb) c.cdb[i++] = static_cast<std::uint8_t>(b);
  c.data = data;
  return HexCommand(c);
}

// READ (0x28), SEND (0x2A), READ BUFFER (0x3C), WRITE BUFFER (0x3B), SEND and RECEIVE
// DIAGNOSTIC (0x1D, 0x1C), INQUIRY (0x12) and OBJECT POSITION (0x31) blocks.
inline std::string ReadCommand(int type, int q, int n) {
  return HexBytes({0x28, 0, type, 0, q >> 8 & 0xFF, q & 0xFF, n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF, 0});
}
inline std::string SendCommand(int type, int q, const Bytes& data = {}) {
  const int n = static_cast<int>(data.size());
  return HexBytes({0x2A, 0, type, 0, q >> 8 & 0xFF, q & 0xFF, 0, n >> 8 & 0xFF, n & 0xFF, 0}, data);
}
inline std::string BufferCommand(int op, int id, int offset, int n, const Bytes& data = {}) {
  return HexBytes({op, 1, id, offset >> 16 & 0xFF, offset >> 8 & 0xFF, offset & 0xFF, n >> 16 & 0xFF,
                   n >> 8 & 0xFF, n & 0xFF, 0},
                  data);
}
inline std::string ReadBufferCommand(int id, int offset, int n) { return BufferCommand(0x3C, id, offset, n); }
inline std::string WriteBufferCommand(int id, int offset, const Bytes& data) {
  return BufferCommand(0x3B, id, offset, static_cast<int>(data.size()), data);
}
inline std::string SendDiagnosticCommand(const Bytes& data) {
  const int n = static_cast<int>(data.size());
  return HexBytes({0x1D, 0, 0, n >> 8 & 0xFF, n & 0xFF, 0, 0, 0, 0, 0}, data);
}
inline std::string ReceiveDiagnosticCommand(int n) {
  return HexBytes({0x1C, 0, 0, n >> 8 & 0xFF, n & 0xFF, 0, 0, 0, 0, 0});
}
inline std::string ObjectPositionCommand(int function, int position) {
  return HexBytes({0x31, function, position >> 16 & 0xFF, position >> 8 & 0xFF, position & 0xFF, 0, 0, 0, 0, 0});
}

// Replies: a data-in answer, and a refusal with a check condition whose sense is `asc`.
inline FakeReply DataReply(Bytes data) { return DataInReply(StatusBlock(), std::move(data)); }
inline FakeReply Refused(std::uint16_t asc = 0x2400) { return {Send(StatusBlock(2, 5, asc))}; }

class CalibrationScannerTest : public FlatInterfaceTest {
 protected:
  void SetUp() override {
    FlatInterfaceTest::SetUp();
    OpenLibraryAndScanner();
  }
  void TearDown() override {
    // The calibration's reservation flag outlives the test (see calibration_reservation.h).
    EXPECT_FALSE(CScanner::IsReserved()) << "the test leaves the scanner reserved";
    FlatInterfaceTest::TearDown();
  }
  // The command blocks received from the n-th on, as HexCommand text.
  std::vector<std::string> SentFrom(std::size_t n) const {
    std::vector<std::string> out;
    for (const auto& c : CommandsFrom(n)) out.push_back(HexCommand(c));
    return out;
  }
  // The commands a call issued, with the number received before it.
  template <typename Call>
  std::vector<std::string> Issued(Call&& call) {
    const std::size_t mark = CommandCount();
    call();
    return SentFrom(mark);
  }

  int handle = kHandle;
  FakeClock clock;
};

}  // namespace qx::testing
