#pragma once

// Setting up the network transport for tests against the fake network scanner.

#include <cstdint>
#include <cstring>
#include <string>

#include "access/callbacks.h"
#include "access/transport/linux_scanner.h"
#include "testing/fake_network_scanner.h"

namespace qx::testing {

// A host callback record with the trace folder, logging switch, port and address set.
inline tCallbacks NetworkCallbacks(const std::string& folder, std::uint32_t port,
                                   const char* address, bool logging = false) {
  tCallbacks callbacks{};
  callbacks.psTraceFolderPath = folder.c_str();
  callbacks.bLogging = logging ? 1 : 0;
  callbacks.dwTcpPort = port;
  std::strncpy(callbacks.szScannerAddress, address, sizeof callbacks.szScannerAddress - 1);
  return callbacks;
}

// Bytes of a recognisable pattern.
inline Bytes PatternBytes(std::size_t size, std::uint8_t seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Hands the transport a clock for the life of the object.
class ScopedTransportClock {
 public:
  explicit ScopedTransportClock(QX::IClock* clock) { LinuxScanner::SetClock(clock); }
  ~ScopedTransportClock() { LinuxScanner::SetClock(nullptr); }
  ScopedTransportClock(const ScopedTransportClock&) = delete;
  ScopedTransportClock& operator=(const ScopedTransportClock&) = delete;
};

}  // namespace qx::testing
