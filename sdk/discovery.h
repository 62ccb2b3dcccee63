#pragma once

// Network discovery's workings: the reply parser (outside input from any host on the
// network) and the discovery run with its port, target, reply window and clock
// injectable, so tests talk to a peer on loopback and end the window on a fake clock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/clock.h"
#include "sdk/qx_sdk.h"
#include "sdk/qx_sdk_discovery.h"

namespace QxSdkImplementation {

inline constexpr std::uint16_t kDiscoveryPort = 58169;
// The request, sent without a terminating zero.
inline constexpr char kDiscoveryRequest[] = "0;QX_SDK;List Shared scanners;";
// The largest reply text read; a longer datagram is cut.
inline constexpr std::size_t kDiscoveryReplyLimit = 4095;
// How long after the window replies already queued are still read: the collection ends
// then however many more keep arriving.
inline constexpr std::int64_t kDiscoveryDrainMs = 50;
// The session log gets at most this many characters of a reply, and at most this many
// replies per run (then one line with the count of the others): a flood of long replies
// would otherwise grow the log by megabytes.
inline constexpr std::size_t kDiscoveryLoggedText = 256;
inline constexpr int kDiscoveryLoggedReplies = 64;

enum class DiscoveryReplyKind {
  kIgnored,      // no reply of a sharing computer (or the SDK's own request)
  kAddressOnly,  // a reply that names no shared scanner: only its sender's address is kept
  kScanner,      // a shared scanner: the name is set
};

// Fields are separated by ";", tab or line feed, a run of them counting as one; the text
// ends at its first zero byte. Field 1 is the reply type (a decimal number; 0 or no
// number ignores the reply), field 2 the sender's tag (missing or "QX_SDK" ignores it),
// fields 3 and 4 must be present, field 5 is the connection kind ("eth" or "lic" in any
// case) and field 6 the scanner's name. A reply of type 1 with such a kind and a name is
// a scanner; any other that is not ignored keeps only the address.
DiscoveryReplyKind ParseDiscoveryReply(const char* text, std::size_t length, std::string& name);

// The text with every control character (below 0x20, and 0x7F) replaced by '?', cut at
// its first zero byte and to at most `limit` bytes: what goes into the session log or a
// list entry from a reply.
std::string SanitiseDiscoveryText(const char* text, std::size_t length, std::size_t limit);

// The line the session log gets for a reply: its text as above, cut to
// kDiscoveryLoggedText characters; a text cut there ends with " ... (N bytes)", N being
// the text's whole length.
std::string DiscoveryLogLine(const char* text, std::size_t length);

struct DiscoveryOptions {
  std::uint16_t port = kDiscoveryPort;        // the receive socket's port
  std::uint32_t bindAddress = 0;              // host order; 0: all local addresses
  std::uint32_t targetAddress = 0xFFFFFFFFu;  // host order; the limited broadcast address
  std::uint16_t targetPort = kDiscoveryPort;
  std::int64_t windowMs = 1000;  // how long replies are collected (then kDiscoveryDrainMs at most)
  QX::IClock* clock = nullptr;   // null: the system clock
};

int RunDiscovery(Setup* setup, QxSdk::ScannerList& list, const DiscoveryOptions& options);

}  // namespace QxSdkImplementation
