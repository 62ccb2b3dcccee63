/*
 * Simulates a USB scanner behind a libusb-like host interface, with two protocols chosen by the
 * opened product id. Product 0x60 takes request frames through BulkOut and answers through a queue
 * of response frames, read by BulkTransfer or by an asynchronous transfer that HandleEvents
 * completes. Other products take a 16-byte command over endpoint 0 and then step through status,
 * data and final status phases. A host lists the devices, opens one and claims interface 0 before
 * bulk traffic works. One mutex guards the shared state; BulkOut, Submit, Cancel and Unplug wake
 * the event loop through a condition variable.
 */
#include "testing/fake_usb_scanner.h"

#include "access/transport/kusb.h"
#include "testing/scanner_status_block.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qx::testing {

namespace {

constexpr std::size_t kPacket = 512;
constexpr std::uint32_t kRequestId = 0xA3C59B71u;
constexpr std::uint32_t kResponseId = 0xB517EA9Cu;
// A request frame has a fixed size however short its payload is: a 64-byte header and room for
// 65536 bytes, 65600 in all.
constexpr std::size_t kRequestFrame = 65600;

// Undoes the final inversion that zlib's crc32 applies. For zero bytes crc32 gives 0, so the
// result is 0xFFFFFFFF, which is the payload checksum of a frame without payload.
std::uint32_t Jam(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size))) ^ 0xFFFFFFFFu;
}

// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not
// fit an int.
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Overwrites four bytes in place and does not grow the vector, so at + 4 must not exceed its size.
// 0x01020304 is stored as 04 03 02 01.
void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

StatusBlock MakeStatusBlock(std::uint8_t status, std::uint8_t senseKeyByte, std::uint16_t asc,
                            std::uint32_t information) {
  StatusBlock block;
  WriteStatusBlock(block.data(), status, senseKeyByte, asc, information);
  return block;
}

// The 64-byte header holds the id at 0, header checksum at 4, payload checksum at 8, counter at
// 12, sequence at 16, payload length at 20 and the status from 24. Sequence 0 marks the answer to
// a command; image frames count from 1.
std::vector<std::uint8_t> MakeResponseFrame(std::uint32_t counter, std::uint32_t sequence,
                                            const StatusBlock& status,
                                            const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(64 + payload.size(), 0);
  PutLe32(frame, 0, kResponseId);
  PutLe32(frame, 12, counter);
  PutLe32(frame, 16, sequence);
  PutLe32(frame, 20, static_cast<std::uint32_t>(payload.size()));
  std::copy(status.begin(), status.end(), frame.begin() + 24);
  std::copy(payload.begin(), payload.end(), frame.begin() + 64);
  PutLe32(frame, 8, Jam(frame.data() + 64, payload.size()));
  // This checksum covers bytes 8 to 63, which include the payload checksum, so it has to be
  // computed last.
  PutLe32(frame, 4, Jam(frame.data() + 8, 56));
  return frame;
}

// The asynchronous bulk read. Submit and Cancel only set flags under the owner's mutex; the data,
// the status and the callback come from HandleEvents. It holds a reference to the scanner, so it
// must be destroyed before the scanner is.
class FakeUsbScanner::Transfer final : public QX::IUsbTransfer {
 public:
  Transfer(FakeUsbScanner& owner, QX::UsbTransferCallback callback, void* user)
      : m_owner(owner), m_callback(callback), m_user(user) {}
  ~Transfer() override {
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    // A later AllocBulkInTransfer may have put another transfer here, so only the own pointer is
    // cleared.
    if (m_owner.m_transfer == this) m_owner.m_transfer = nullptr;
  }
  int Submit(unsigned char* buffer, int length) override {
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    if (m_owner.m_unplugged) return LIBUSB_ERROR_NO_DEVICE;
    // Counts down by one per attempt: with 2, the first submission passes this check and the
    // second fails. At 0 the countdown is skipped, so the failure happens once.
    if (m_owner.m_submitFailure > 0 && --m_owner.m_submitFailure == 0) return LIBUSB_ERROR_IO;
    if (m_submitted) return LIBUSB_ERROR_BUSY;
    m_buffer = buffer;
    m_length = length;
    m_submitted = true;
    // A cancel from the previous round must not end this one.
    m_cancelled = false;
    m_owner.m_changed.notify_all();
    return 0;
  }
  int Cancel() override {
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    if (!m_submitted) return LIBUSB_ERROR_NOT_FOUND;
    // An ignored cancel still reports success, so the host goes on waiting for a callback that
    // only data or an unplug can bring.
    if (!m_owner.m_ignoreCancel) m_cancelled = true;
    m_owner.m_changed.notify_all();
    return 0;
  }

  FakeUsbScanner& m_owner;
  QX::UsbTransferCallback m_callback;
  void* m_user;
  unsigned char* m_buffer = nullptr;
  int m_length = 0;
  bool m_submitted = false;
  bool m_cancelled = false;
};

// m_readData gets 256 slots, one for each value a type byte can have, so indexing it with a byte
// stays in range. One device with the given ids is attached from the start.
FakeUsbScanner::FakeUsbScanner(QX::IClock& clock, std::uint16_t vendor, std::uint16_t product)
    : m_clock(clock), m_vendor(vendor), m_product(product), m_readData(256) {
  m_bus.devices.push_back(Device{vendor, product});
}

FakeUsbScanner::~FakeUsbScanner() = default;

void FakeUsbScanner::SetDevices(std::vector<Device> devices) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bus.devices = std::move(devices);
}
void FakeUsbScanner::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handler = std::move(handler);
}
void FakeUsbScanner::SetReadData(std::uint8_t dataType, std::vector<std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readData[dataType] = std::move(data);
}
void FakeUsbScanner::SetImage(std::vector<std::uint8_t> image, std::size_t frameBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image = std::move(image);
  m_imageFrameBytes = frameBytes;
}
void FakeUsbScanner::SetPushAhead(int frames) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pushAhead = frames;
}
void FakeUsbScanner::QueueStaleFrames(int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // These frames go straight into the queue, past SendFrame, so they use up no scripted
  // corruption.
  for (int i = 0; i < count; ++i)
    m_inFrames.push_back(MakeResponseFrame(777, 0, MakeStatusBlock(), std::vector<std::uint8_t>(100, 0x5A)));
}
void FakeUsbScanner::FailBulk(int nth, Failure failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // nth counts from the next transfer. After five transfers, nth 2 stores index 6, which
  // TakeFailure matches once six lengths are recorded, at the seventh transfer.
  m_bulkFailures.emplace_back(static_cast<int>(m_bulkLengths.size()) + nth - 1, failure);
}
void FakeUsbScanner::FailControl(int nth, Failure failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Stored as a countdown, unlike the absolute index of FailBulk: ControlTransfer lowers it and
  // fires at 0, so 1 means the next transfer.
  m_controlFailures.emplace_back(nth, failure);
}
void FakeUsbScanner::FailAsyncSubmit(int nth) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_submitFailure = nth;
}
void FakeUsbScanner::Unplug() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_unplugged = true;
  // Wakes HandleEvents so that a submitted transfer learns of the loss without waiting out its
  // time.
  m_changed.notify_all();
}
void FakeUsbScanner::IgnoreCancel(bool ignore) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ignoreCancel = ignore;
}
void FakeUsbScanner::CorruptImageFrame(std::uint32_t sequence, Corruption corruption) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_imageCorruptions.emplace_back(sequence, corruption);
}
void FakeUsbScanner::CorruptNextFrame(Corruption corruption) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_corruptions.push_back(corruption);
}

int FakeUsbScanner::Init() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_initCount;
  return 0;
}
void FakeUsbScanner::Exit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_exitCount;
}
int FakeUsbScanner::GetDeviceList() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bus.listTaken = true;
  return static_cast<int>(m_bus.devices.size());
}
void FakeUsbScanner::FreeDeviceList() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bus.listTaken = false;
}
int FakeUsbScanner::GetDeviceIds(int index, QX::UsbDeviceIds& ids) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bus.Ids(index, ids);
}
int FakeUsbScanner::GetEndpointAddresses(int index, std::uint8_t* addresses, int capacity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bus.Addresses(index, addresses, capacity);
}
int FakeUsbScanner::GetEndpoints(int index, QX::UsbEndpointInfo* endpoints, int capacity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bus.Endpoints(index, endpoints, capacity);
}
// Needs a taken list, since Listed answers null without one. The product id copied here selects
// the protocol of later transfers, and both ids fill the device descriptor. Going back to idle
// drops a command that an earlier session left half done.
int FakeUsbScanner::Open(int index) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Device* device = m_bus.Listed(index);
  if (device == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  if (!device->opens || m_unplugged) return LIBUSB_ERROR_ACCESS;
  m_open = true;
  m_vendor = device->vendor;
  m_product = device->product;
  m_phase = Phase::kIdle;
  return 0;
}
void FakeUsbScanner::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_open = false;
  m_claimed = false;
}
int FakeUsbScanner::ClaimInterface(int number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_open || number != 0) return LIBUSB_ERROR_NOT_FOUND;
  if (m_unplugged) return LIBUSB_ERROR_NO_DEVICE;
  m_claimed = true;
  return 0;
}
int FakeUsbScanner::ReleaseInterface(int number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_open || !m_claimed || number != 0) return LIBUSB_ERROR_NOT_FOUND;
  m_claimed = false;
  return 0;
}

// The number of recorded lengths is the index of the transfer now starting, so BulkTransfer must
// call this before it records its own length. The entry is removed, so it fires once.
bool FakeUsbScanner::TakeFailure(std::deque<std::pair<int, Failure>>& failures, Failure& failure) {
  const int now = static_cast<int>(m_bulkLengths.size());
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->first == now) {
      failure = it->second;
      failures.erase(it);
      return true;
    }
  }
  return false;
}

int FakeUsbScanner::ControlTransfer(std::uint8_t requestType, std::uint8_t request,
                                    std::uint16_t value, std::uint16_t index, unsigned char* data,
                                    std::uint16_t length, unsigned int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_unplugged || !m_open) return LIBUSB_ERROR_NO_DEVICE;
  // Every countdown drops with each transfer that gets this far, whatever its request. Transfers
  // refused above, on a closed or unplugged device, do not count.
  for (auto& pending : m_controlFailures) --pending.first;
  for (auto it = m_controlFailures.begin(); it != m_controlFailures.end(); ++it) {
    if (it->first == 0) {
      const Failure failure = it->second;
      m_controlFailures.erase(it);
      switch (failure) {
        case Failure::kStall: return LIBUSB_ERROR_PIPE;
        case Failure::kTimeout:
          // The lock is released for the wait so that other threads can go on using the scanner.
          lock.unlock();
          m_clock.SleepMs(timeoutMs);
          return LIBUSB_ERROR_TIMEOUT;
        // Only the returned count is halved; the buffer stays untouched and no command starts.
        case Failure::kShort: return length / 2;
        case Failure::kUnplug: m_unplugged = true; return LIBUSB_ERROR_NO_DEVICE;
      }
    }
  }
  if (requestType == 0x80 && request == 6 && value == 0x0100 && index == 0) {
    // Standard device descriptor: USB 2.0, vendor class, 64-byte control packets.
    const std::uint8_t descriptor[18] = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
                                         static_cast<std::uint8_t>(m_vendor),
                                         static_cast<std::uint8_t>(m_vendor >> 8),
                                         static_cast<std::uint8_t>(m_product),
                                         static_cast<std::uint8_t>(m_product >> 8),
                                         0x00, 0x01, 1, 2, 3, 1};
    const int n = std::min<int>(length, 18);
    std::memcpy(data, descriptor, static_cast<std::size_t>(n));
    return n;
  }
  // This request hands over a command for the phase protocol. Product 0x60 falls through to the
  // stall, as it takes its commands as frames on the bulk endpoint.
  if (requestType == 0x40 && request == 4 && value == 0 && index == 0 && length == 16 &&
      m_product != 0x60) {
    Command command;
    std::memcpy(command.block.data(), data, 16);
    StartCommand(command);
    return 16;
  }
  return LIBUSB_ERROR_PIPE;  // a request the scanner does not know stalls endpoint 0
}

// Used when no handler is set. In the phase protocol, data makes a data-in phase and expectWrite a
// data-out phase; with neither, the final status directly follows the first one. ReceiveFrame uses
// neither expectWrite nor the first status, as its payload arrives with the command.
FakeUsbScanner::Reply FakeUsbScanner::DefaultReply(const Command& command) {
  Reply reply;
  const auto& b = command.block;
  switch (b[0]) {
    case 0x12: {  // INQUIRY: 255 bytes of identity, as much as asked
      std::vector<std::uint8_t> inquiry(255);
      for (std::size_t i = 0; i < inquiry.size(); ++i) inquiry[i] = static_cast<std::uint8_t>(i);
      // With 36 in byte 4, the bytes 0 to 35 are sent.
      inquiry.resize(std::min<std::size_t>(b[4], inquiry.size()));
      reply.data = std::move(inquiry);
      break;
    }
    case 0x28: {  // READ: type in byte 2, length in bytes 6-8
      // Bytes 00 01 00 ask for 256; if the slot holds 100 bytes, 100 are sent. An empty slot gives
      // no data and so no data-in phase.
      const std::uint32_t length = static_cast<std::uint32_t>(b[6]) << 16 | b[7] << 8 | b[8];
      const auto& source = m_readData[b[2]];
      reply.data.assign(source.begin(),
                        source.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(length, source.size())));
      break;
    }
    case 0x1B:
      reply.expectWrite = b[4];
      break;
    case 0x2A:
    case 0x24:
    case 0x1D:
      reply.expectWrite = static_cast<std::uint32_t>(b[7]) << 8 | b[8];
      // This opcode keeps its length in bytes 3 and 4, so the value from bytes 7 and 8 is
      // replaced.
      if (b[0] == 0x1D) reply.expectWrite = static_cast<std::uint32_t>(b[3]) << 8 | b[4];
      break;
    case 0x3B:
      reply.expectWrite = static_cast<std::uint32_t>(b[6]) << 16 | b[7] << 8 | b[8];
      break;
    default:
      break;
  }
  return reply;
}

void FakeUsbScanner::StartCommand(const Command& command) {
  m_current = command;
  // The handler runs with the mutex held. It must not call scanner methods that lock it, because
  // std::mutex is not recursive.
  m_reply = m_handler ? m_handler(command) : DefaultReply(command);
  // BulkOut appends the host's data to this last entry, so the command has to be listed before the
  // data-out phase begins.
  m_commands.push_back(command);
  m_cursor = 0;
  m_zeroLengthPacketDue = false;
  m_phase = Phase::kPreStatus;
}

// Serves one read. For product 0x60 that is one queued frame; otherwise the phase decides, and a
// completed step moves it on. The caller's lock is passed in so that a read with nothing to
// deliver can release it while it waits.
int FakeUsbScanner::BulkIn(unsigned char* data, int length, int* transferred,
                           unsigned int timeoutMs, std::unique_lock<std::mutex>& lock) {
  auto nothing = [&]() -> int {
    // The scanner has nothing to send: the host's read waits its time-out.
    lock.unlock();
    m_clock.SleepMs(timeoutMs);
    return LIBUSB_ERROR_TIMEOUT;
  };
  if (m_product == 0x60) {
    if (m_inFrames.empty()) return nothing();
    std::vector<std::uint8_t> frame = std::move(m_inFrames.front());
    m_inFrames.pop_front();
    const int n = std::min<int>(length, static_cast<int>(frame.size()));
    std::memcpy(data, frame.data(), static_cast<std::size_t>(n));
    *transferred = n;
    // The frame has already left the queue, so whatever lies beyond the buffer is lost.
    return static_cast<int>(frame.size()) > length ? LIBUSB_ERROR_OVERFLOW : 0;
  }
  auto statusBlock = [&](const StatusBlock& block, Phase next) -> int {
    // A read too small for the block leaves the phase alone, so the status can still be read with
    // a larger buffer.
    if (length < 28) return LIBUSB_ERROR_OVERFLOW;
    std::memcpy(data, block.data(), 28);
    *transferred = 28;
    m_phase = next;
    return 0;
  };
  switch (m_phase) {
    case Phase::kIdle:
    case Phase::kDataOut:
      return nothing();
    case Phase::kPreStatus: {
      // Data to send wins over data to receive: a reply with both goes to data-in and from there
      // to the final status, without a data-out phase.
      const Phase next = !m_reply.data.empty() ? Phase::kDataIn
                         : m_reply.expectWrite > 0 ? Phase::kDataOut : Phase::kFinalStatus;
      return statusBlock(m_reply.preStatus, next);
    }
    case Phase::kFinalStatus:
      return statusBlock(m_reply.finalStatus, Phase::kIdle);
    case Phase::kDataIn: {
      // 512-byte packets; a transfer ends when full or at a short (or zero-length) packet.
      std::size_t moved = 0;
      const std::size_t want = static_cast<std::size_t>(length);
      // With 1024 bytes of data and a 1024-byte read, two full packets move and an empty packet
      // becomes due, but the read is full, so the phase stays. The next read takes the empty
      // packet, returns 0 bytes and moves on to the final status. A 2048-byte read takes the empty
      // packet at once.
      for (;;) {
        const std::size_t left = m_reply.data.size() - m_cursor;
        if (left == 0) {
          if (m_zeroLengthPacketDue && moved < want) {
            m_zeroLengthPacketDue = false;
            m_phase = Phase::kFinalStatus;
          } else if (!m_zeroLengthPacketDue) {
            m_phase = Phase::kFinalStatus;
          }
          break;
        }
        if (moved == want) break;
        const std::size_t packet = std::min(kPacket, left);
        // A packet is not split. With 700 bytes of data and a 600-byte read, the first 512 arrive,
        // the other 188 do not fit the 88 left, and the read overflows.
        if (packet > want - moved) {
          *transferred = static_cast<int>(moved);
          return LIBUSB_ERROR_OVERFLOW;
        }
        std::memcpy(data + moved, m_reply.data.data() + m_cursor, packet);
        moved += packet;
        m_cursor += packet;
        if (packet < kPacket) {
          m_phase = Phase::kFinalStatus;
          break;
        }
        if (m_cursor == m_reply.data.size()) m_zeroLengthPacketDue = true;
      }
      *transferred = static_cast<int>(moved);
      return 0;
    }
  }
  return LIBUSB_ERROR_IO;
}

int FakeUsbScanner::BulkOut(const unsigned char* data, int length, int* transferred) {
  if (m_product == 0x60) {
    ReceiveFrame(data, length);
    *transferred = length;
    m_changed.notify_all();
    return 0;
  }
  if (m_phase != Phase::kDataOut) return LIBUSB_ERROR_PIPE;
  // The scanner keeps what it expects; padding behind it is dropped.
  const std::size_t wanted = m_reply.expectWrite - m_commands.back().written.size();
  const std::size_t keep = std::min<std::size_t>(wanted, static_cast<std::size_t>(length));
  m_commands.back().written.insert(m_commands.back().written.end(), data, data + keep);
  *transferred = length;
  // With 10 bytes expected, a 6-byte write leaves the phase as it is; a second write of 8 adds 4
  // and completes it, though all 8 are reported as sent.
  if (m_commands.back().written.size() >= m_reply.expectWrite) m_phase = Phase::kFinalStatus;
  return 0;
}

int FakeUsbScanner::BulkTransfer(std::uint8_t endpoint, unsigned char* data, int length,
                                 int* transferred, unsigned int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  *transferred = 0;
  Failure failure;
  const bool fails = TakeFailure(m_bulkFailures, failure);
  // Recorded before the checks below, so refused transfers count for FailBulk too.
  m_bulkLengths.push_back(length);
  if (m_unplugged || !m_open) return LIBUSB_ERROR_NO_DEVICE;
  if (!m_claimed) return LIBUSB_ERROR_NOT_FOUND;
  if (fails) {
    switch (failure) {
      case Failure::kStall: return LIBUSB_ERROR_PIPE;
      case Failure::kTimeout:
        lock.unlock();
        m_clock.SleepMs(timeoutMs);
        return LIBUSB_ERROR_TIMEOUT;
      case Failure::kUnplug: m_unplugged = true; return LIBUSB_ERROR_NO_DEVICE;
      case Failure::kShort: {
        // Half of what was asked arrives; for a read, garbage the test can spot.
        const int half = length / 2;
        // Neither the phase nor the frame queue moves, so a later read still finds the real data
        // where it stood.
        if ((endpoint & 0x80) != 0) std::memset(data, 0xEE, static_cast<std::size_t>(half));
        *transferred = half;
        return 0;
      }
    }
  }
  if ((endpoint & 0x80) != 0) {
    if (endpoint != 0x81) return LIBUSB_ERROR_PIPE;
    return BulkIn(data, length, transferred, timeoutMs, lock);
  }
  if (endpoint != 0x02) return LIBUSB_ERROR_PIPE;
  return BulkOut(data, length, transferred);
}

// Checks the header before it uses the payload length stored there. Codes from 0x40 up steer the
// pushing and get no answer; other codes are recorded in m_commands and lead to an answer frame,
// to image frames or, when the reply unplugs the scanner, to nothing.
void FakeUsbScanner::ReceiveFrame(const unsigned char* data, int length) {
  // Anything but a whole, intact request frame is dropped unanswered.
  if (length != static_cast<int>(kRequestFrame) || Le32(data) != kRequestId ||
      Le32(data + 4) != Jam(data + 8, 56)) {
    ++m_badFrames;
    return;
  }
  const std::uint32_t payloadLength = Le32(data + 16);
  // The bound keeps the checksum and the copy inside the frame, as 64 + 65536 is its whole size.
  if (payloadLength > 65536 || payloadLength % 4 != 0 ||
      Le32(data + 8) != Jam(data + 64, payloadLength)) {
    ++m_badFrames;
    return;
  }
  Command command;
  std::memcpy(command.block.data(), data + 28, 16);
  command.counter = Le32(data + 12);
  command.pause = Le32(data + 44) == 1;
  command.written.assign(data + 64, data + 64 + payloadLength);
  const std::uint8_t code = command.block[0];

  if (code >= 0x40) {
    m_controls.push_back(code);
    // 0x40 ends the pushing and any pause, 0x41 lifts a pause and 0x42 sets one. Frames already in
    // m_inFrames stay deliverable in each case.
    if (code == 0x40) {
      m_pushing = false;
      m_paused = false;
    } else if (code == 0x41) {
      m_paused = false;
    } else if (code == 0x42) {
      m_paused = true;
    }
    return;
  }
  if (std::memcmp(data + 20, "SCSICDB:", 8) != 0) {
    ++m_badFrames;
    return;
  }
  // Image frames already on their way arrive before this command's answer.
  if (m_pushing && !m_paused)
    for (int i = 0; i < m_pushAhead && PushNextImageFrame(); ++i) {
    }
  // Set after the loop above, so frames pushed ahead still go out although this command pauses the
  // flow.
  if (command.pause) m_paused = true;
  m_commands.push_back(command);

  // Only a READ whose bytes 1 to 5 are zero addresses the image; other reads get an ordinary
  // reply.
  const bool imageRead = code == 0x28 && command.block[1] == 0 && command.block[2] == 0 &&
                         command.block[3] == 0 && command.block[4] == 0 && command.block[5] == 0;
  // Rewinds the image, so sequences start at 1 again. The first payload byte picks the mode: 0xFC
  // or 0xFD gives one frame per image read, anything else lets a single read start a stream of
  // frames. The command still gets its ordinary answer below.
  if (code == 0x1B) {
    m_imageCursor = 0;
    m_imageSequence = 0;
    m_imageEnded = false;
    m_pushing = false;
    m_scanNoPush = !command.written.empty() && (command.written[0] == 0xFC || command.written[0] == 0xFD);
  }
  // Once the image has ended, an image read falls through to the ordinary reply.
  if (imageRead && !m_imageEnded) {
    // Image frames carry the counter of the read that asked for them, and SendFrame compares
    // against it to recognise them.
    m_imageCounter = command.counter;
    if (m_scanNoPush) {
      const std::uint32_t length = static_cast<std::uint32_t>(command.block[6]) << 16 |
                                   command.block[7] << 8 | command.block[8];
      // With a 1000-byte image, 400-byte frames and reads of at least 400, the payloads are 400,
      // 400 and 200 bytes with sequences 1, 2 and 3; the third ends the image.
      const std::size_t n = std::min<std::size_t>({length, m_imageFrameBytes, m_image.size() - m_imageCursor});
      std::vector<std::uint8_t> payload(m_image.begin() + static_cast<std::ptrdiff_t>(m_imageCursor),
                                        m_image.begin() + static_cast<std::ptrdiff_t>(m_imageCursor + n));
      m_imageCursor += n;
      SendFrame(command.counter, ++m_imageSequence, MakeStatusBlock(), payload);
      ++m_framesPushed;
      if (m_imageCursor == m_image.size()) m_imageEnded = true;
    } else {
      // No frame is made here. HandleEvents makes one when the queue is empty, and a following
      // command makes up to m_pushAhead of them.
      m_pushing = true;
    }
    return;
  }
  Reply reply = m_handler ? m_handler(command) : DefaultReply(command);
  if (reply.unplug) {
    m_unplugged = true;
    m_changed.notify_all();
    return;
  }
  SendFrame(command.counter, 0, reply.finalStatus, reply.data);
}

// Queues the next image frame and returns false when there is none. The pause is not checked here;
// that is left to the callers.
bool FakeUsbScanner::PushNextImageFrame() {
  if (!m_pushing || m_imageEnded) return false;
  const std::size_t n = std::min(m_imageFrameBytes, m_image.size() - m_imageCursor);
  std::vector<std::uint8_t> payload(m_image.begin() + static_cast<std::ptrdiff_t>(m_imageCursor),
                                    m_image.begin() + static_cast<std::ptrdiff_t>(m_imageCursor + n));
  m_imageCursor += n;
  if (m_imageCursor == m_image.size()) {
    m_imageEnded = true;
    m_pushing = false;
  }
  SendFrame(m_imageCounter, ++m_imageSequence, MakeStatusBlock(), payload);
  ++m_framesPushed;
  return true;
}

void FakeUsbScanner::SendFrame(std::uint32_t counter, std::uint32_t sequence,
                               const StatusBlock& status, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame = MakeResponseFrame(counter, sequence, status, payload);
  if (!m_corruptions.empty()) {
    Damage(frame, m_corruptions.front());
    m_corruptions.pop_front();
  }
  // The queue above hits the next frame of any kind, this one a chosen image sequence. Answers to
  // commands have sequence 0 and are left out.
  if (sequence != 0 && counter == m_imageCounter) {
    for (auto it = m_imageCorruptions.begin(); it != m_imageCorruptions.end(); ++it) {
      if (it->first == sequence) {
        Damage(frame, it->second);
        m_imageCorruptions.erase(it);
        break;
      }
    }
  }
  m_inFrames.push_back(std::move(frame));
}

void FakeUsbScanner::Damage(std::vector<std::uint8_t>& frame, Corruption corruption) {
  // Recomputes the header checksum after a field has changed, so the frame passes that check and
  // only a test of the field itself can catch it. The frame id lies before the covered bytes and
  // needs no reseal.
  auto reseal = [&]() { PutLe32(frame, 4, Jam(frame.data() + 8, 56)); };
  switch (corruption) {
    case Corruption::kFrameId: frame[0] ^= 0xFF; break;
    case Corruption::kHeaderCrc: frame[4] ^= 0x01; break;
    case Corruption::kPayloadCrc:
      // Without a payload there is no byte to flip, and the frame stays intact.
      if (frame.size() > 64) frame[64] ^= 0x80;
      break;
    case Corruption::kLength: PutLe32(frame, 20, Le32(&frame[20]) + 1); reseal(); break;
    case Corruption::kSense: frame[24] = 'X'; reseal(); break;
    case Corruption::kCounter: PutLe32(frame, 12, Le32(&frame[12]) + 1); reseal(); break;
    case Corruption::kSequence: PutLe32(frame, 16, Le32(&frame[16]) + 1); reseal(); break;
    // 40 bytes end inside the 64-byte header.
    case Corruption::kTruncate: frame.resize(40); break;
  }
}

std::unique_ptr<QX::IUsbTransfer> FakeUsbScanner::AllocBulkInTransfer(std::uint8_t endpoint,
                                                                      QX::UsbTransferCallback callback,
                                                                      void* user) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (endpoint != 0x81 || !m_open) return nullptr;
  auto transfer = std::make_unique<Transfer>(*this, callback, user);
  // The caller owns the transfer; this pointer only tracks the latest one. An earlier transfer
  // that is still alive gets no more callbacks.
  m_transfer = transfer.get();
  return transfer;
}

int FakeUsbScanner::HandleEvents(int timeoutMs) {
  // Like libusb's, the wait is in real time and ends at once when anything happens; the
  // host's own time-outs run on its clock.
  std::unique_lock<std::mutex> lock(m_mutex);
  // The interrupt is a flag, so an InterruptEvents call made before the wait still ends it. It
  // ends one wait and is then cleared, ahead of any delivery.
  m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&]() { return m_interrupt || Deliverable(); });
  if (m_interrupt) {
    m_interrupt = false;
    return 0;
  }
  if (!Deliverable()) return 0;
  Transfer* transfer = m_transfer;
  int status = LIBUSB_TRANSFER_COMPLETED;
  int length = 0;
  if (m_unplugged) {
    status = LIBUSB_TRANSFER_NO_DEVICE;
  } else if (transfer->m_cancelled) {
    status = LIBUSB_TRANSFER_CANCELLED;
  } else {
    // Queued frames go out first, even while paused; a new image frame is made only when the queue
    // is empty.
    if (m_inFrames.empty()) PushNextImageFrame();
    std::vector<std::uint8_t> frame = std::move(m_inFrames.front());
    m_inFrames.pop_front();
    length = std::min<int>(transfer->m_length, static_cast<int>(frame.size()));
    std::memcpy(transfer->m_buffer, frame.data(), static_cast<std::size_t>(length));
    if (static_cast<int>(frame.size()) > transfer->m_length) status = LIBUSB_TRANSFER_OVERFLOW;
  }
  // Cleared before the callback, so that the callback can submit the transfer again without
  // getting LIBUSB_ERROR_BUSY.
  transfer->m_submitted = false;
  m_inDelivery = true;
  // Both are copied while locked and the transfer is not touched afterwards, so the callback may
  // destroy it. The lock has to be open during the call because Submit, Cancel and the destructor
  // take it.
  const QX::UsbTransferCallback callback = transfer->m_callback;
  void* user = transfer->m_user;
  lock.unlock();
  callback(user, status, length);
  lock.lock();
  m_inDelivery = false;
  m_changed.notify_all();
  return 0;
}

// Tells whether HandleEvents has work. A running callback counts as well, so that Settled::SleepMs
// waits for its return. A pause holds back only image frames not yet made.
bool FakeUsbScanner::Deliverable() const {
  if (m_inDelivery) return true;
  const Transfer* t = m_transfer;
  return t != nullptr && t->m_submitted &&
         (m_unplugged || t->m_cancelled || !m_inFrames.empty() ||
          (!m_paused && m_pushing && !m_imageEnded));
}

// Lets pending deliveries finish before the clock moves, so that a time-out on that clock does not
// overtake data already due. The lock's scope ends before the sleep, which leaves the event thread
// free meanwhile.
void FakeUsbScanner::Settled::SleepMs(std::int64_t ms) {
  {
    std::unique_lock<std::mutex> lock(m_scanner.m_mutex);
    // A real-time cap keeps a test from hanging when no event thread runs.
    m_scanner.m_changed.wait_for(lock, std::chrono::seconds(2),
                                 [&]() { return !m_scanner.Deliverable(); });
  }
  m_scanner.m_clock.SleepMs(ms);
}

void FakeUsbScanner::InterruptEvents() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_interrupt = true;
  m_changed.notify_all();
}

// Host and clock are passed on as pointers, so both must live until the destructor withdraws them.
ScopedUsbPlatform::ScopedUsbPlatform(QX::IUsbHost& host, QX::IClock& clock) {
  QX::SetUsbPlatform(&host, &clock);
}

ScopedUsbPlatform::~ScopedUsbPlatform() {
  // The descriptor is closed while the host and the clock are still set; the other order would
  // leave the close without them.
  kusb_close(kKusbDescriptor);
  QX::SetUsbPlatform(nullptr, nullptr);
}

}  // namespace qx::testing
