// The network discovery's reply parser over any datagram: the kind it gives must agree
// with the name it returns, and the text that goes into the log or a list entry must hold
// no control character and keep its bound (the log line its own, with the length note).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace QxSdkImplementation;
  // As the discovery reads it: at most the reply limit, terminated behind the bytes.
  const std::size_t length = size < kDiscoveryReplyLimit ? size : kDiscoveryReplyLimit;
  std::string text(reinterpret_cast<const char*>(data), length);
  std::string name = "stale";
  const DiscoveryReplyKind kind = ParseDiscoveryReply(text.c_str(), text.size(), name);
  if (kind != DiscoveryReplyKind::kScanner && !name.empty()) std::abort();
  if (kind == DiscoveryReplyKind::kScanner && name.empty()) std::abort();
  // The log line: the text cut to its bound, then " ... (N bytes)" (17 characters for
  // the four digits of the longest reply).
  const std::size_t lineBound = kDiscoveryLoggedText + 17;
  const std::string line = DiscoveryLogLine(text.c_str(), text.size());
  if (line.size() > lineBound) std::abort();
  for (const std::string& shown : {SanitiseDiscoveryText(text.c_str(), text.size(), kDiscoveryReplyLimit),
                                   SanitiseDiscoveryText(name.data(), name.size(), 63), line}) {
    if (shown.size() > kDiscoveryReplyLimit) std::abort();
    for (char c : shown) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) std::abort();
    }
  }
  return 0;
}
