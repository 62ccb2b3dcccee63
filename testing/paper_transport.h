#pragma once

// The paper path of a sheet-fed or flat-bed scanner behind the fake network scanner: the
// status block (READ 0x80) reports where the sheet is, byte 0 the scanner's mode and
// byte 1 the sheet's state. OBJECT POSITION function 0 moves the sheet to its end (it
// reports "ejected", 0x10), function 1 loads it (ready, 0x30); a stop while scanning
// (0x24) leaves it ready. Every other command goes to the fake's own model.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/clock.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/fake_network_scanner.h"

namespace qx::testing {

class PaperTransport {
 public:
  static constexpr std::uint8_t kEjected = 0x10;
  static constexpr std::uint8_t kScanning = 0x24;
  static constexpr std::uint8_t kReady = 0x30;

  PaperTransport(FakeNetworkScanner& fake, std::uint8_t mode, std::uint8_t state)
      : m_fake(fake), m_mode(mode), m_state(state) {
    fake.SetHandler([this](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
      if (cdb[0] == 0x31 && cdb[1] == 0) {
        m_state = kEjected;
        ++m_ejects;
        if (onEject) onEject(m_ejects);
      } else if (cdb[0] == 0x31 && cdb[1] == 1) {
        m_state = kReady;
        ++m_loads;
      } else if (cdb[0] == 0x2A && cdb[2] == 0x80 && m_state == kScanning) {
        m_state = kReady;
        if (clock != nullptr) m_stopMs = clock->NowMs();
      } else if (cdb[0] == 0x24 && clock != nullptr && m_stopMs >= 0 && m_windowAfterStopMs < 0) {
        m_windowAfterStopMs = clock->NowMs();
      }
      if (cdb[0] != 0x28 || cdb[2] != 0x80) return std::nullopt;
      Bytes status(cdb[8] > 0 ? cdb[8] : 32, 0);
      status[0] = m_mode;
      if (status.size() > 1) status[1] = m_state;
      return DataReply(status);
    });
  }
  ~PaperTransport() { m_fake.SetHandler(nullptr); }
  PaperTransport(const PaperTransport&) = delete;
  PaperTransport& operator=(const PaperTransport&) = delete;

  // Called with the number of ejects so far when the sheet reaches its end (the next
  // pass may see another sheet).
  std::function<void(int)> onEject;
  // With a clock: when a scanning sheet was stopped and when the next window was set.
  QX::IClock* clock = nullptr;
  std::int64_t StopMs() const { return m_stopMs; }
  std::int64_t WindowAfterStopMs() const { return m_windowAfterStopMs; }

  std::uint8_t State() const { return m_state; }
  int Ejects() const { return m_ejects; }
  int Loads() const { return m_loads; }

 private:
  FakeNetworkScanner& m_fake;
  std::atomic<std::uint8_t> m_mode, m_state;
  std::atomic<int> m_ejects{0}, m_loads{0};
  std::atomic<std::int64_t> m_stopMs{-1}, m_windowAfterStopMs{-1};
};

}  // namespace qx::testing
