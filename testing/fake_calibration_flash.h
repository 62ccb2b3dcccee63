#pragma once

// The special-flash store of a software scanner's firmware, served by the fake network
// scanner: data sets by type (0 to 3 and the header area 15), moved through the scanner's
// RAM (WRITE BUFFER 0xA0 commands 1 to 4, buffer 0xA1) or directly (0xA0 {1, type},
// chunks into 0xA1, submit {2}, READ BUFFER 0xB0 + type, status READ BUFFER 0xA2), erased
// one at a time ({5, type}) or by list ({6, n, types}); READ BUFFER 0xA0 at offset t
// answers the stored size of type t (big-endian). Commands out of order (a chunk without
// a prepare, a chunk past the prepared size, a second prepare, a copy before every byte
// came) are refused with CHECK CONDITION, ASC 0x2C00, and counted.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "testing/fake_network_scanner.h"

namespace qx::testing {

class FakeSpecialFlash {
 public:
  // Installs itself as the fake's handler; the store outlives the fake's use of it.
  explicit FakeSpecialFlash(FakeNetworkScanner& fake);
  ~FakeSpecialFlash();
  FakeSpecialFlash(const FakeSpecialFlash&) = delete;
  FakeSpecialFlash& operator=(const FakeSpecialFlash&) = delete;

  void Set(int type, Bytes bytes);
  Bytes Get(int type) const;
  bool Has(int type) const;
  void Clear();
  // Refusals of out-of-order commands so far.
  int Refusals() const;
  // Data-set writes committed (RAM copy or direct submit), by type, in order.
  std::vector<int> Writes() const;
  // The next `count` commands on buffer `id` (READ or WRITE BUFFER) are refused with the
  // given ASC (0: check condition without sense data).
  void FailNext(std::uint8_t id, int count, std::uint16_t asc);
  // The status buffer 0xA2 answers 0 (busy) this many times after a submit, then `final`.
  void SetSubmitStatus(int busyPolls, std::uint8_t final);
  // Stored sizes above this are reported as they are, the data being absent (a lying
  // firmware); 0: off.
  void SetReportedSize(int type, std::uint32_t size);
  // The store's answer to a command block (none: not the store's); for a device model
  // that installs its own handler and hands the store its commands.
  std::optional<FakeReply> Answer(const std::array<std::uint8_t, 16>& cdb) { return Handle(cdb); }

 private:
  std::optional<FakeReply> Handle(const std::array<std::uint8_t, 16>& cdb);
  Bytes Command(const Bytes& data, std::uint32_t offset);
  Bytes Refuse(std::uint16_t asc = 0x2C00);
  bool Failing(std::uint8_t id, std::uint32_t length, Bytes* status);

  FakeNetworkScanner& m_fake;
  mutable std::mutex m_mutex;
  std::map<int, Bytes> m_sets;
  std::map<int, std::uint32_t> m_reported;
  enum State { kIdle, kRamWrite, kRamRead, kDirectWrite } m_state = kIdle;
  Bytes m_ram;
  std::size_t m_written = 0;
  int m_directType = -1;
  std::map<int, Bytes> m_pending;
  int m_refusals = 0;
  std::vector<int> m_writes;
  std::uint8_t m_failId = 0;
  int m_failCount = 0;
  std::uint16_t m_failAsc = 0;
  int m_busyPolls = 0;
  int m_busyLeft = 0;
  std::uint8_t m_finalStatus = 1;
};

}  // namespace qx::testing
