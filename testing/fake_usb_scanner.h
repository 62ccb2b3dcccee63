#pragma once

// A scanner on USB behind the transport's libusb interface. It models the device: it
// decodes every control request and command block, answers status blocks and data by
// the wire format, splits bulk data into 512-byte packets (short packet or zero-length
// packet at the end of a phase, overflow when a read ends inside a packet), and as a
// stream-mode scanner (product id 0x60) checks request frames, answers with response
// frames and pushes image frames during a scan, honouring pause and resume. Transfers can
// be made to stall, time out (on the clock) or go short, and the device can be unplugged.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "access/transport/usb_device.h"
#include "testing/fake_usb_bus.h"
#include "runtime/clock.h"

namespace qx::testing {

using StatusBlock = std::array<std::uint8_t, 28>;

// A status block as a scanner writes it: "SCSISENSE", status, fixed-format sense data.
StatusBlock MakeStatusBlock(std::uint8_t status = 0, std::uint8_t senseKeyByte = 0,
                            std::uint16_t asc = 0, std::uint32_t information = 0);

// A response frame as the scanner sends it (its own encoder, CRCs by zlib).
std::vector<std::uint8_t> MakeResponseFrame(std::uint32_t counter, std::uint32_t sequence,
                                            const StatusBlock& status,
                                            const std::vector<std::uint8_t>& payload);

class FakeUsbScanner final : public QX::IUsbHost {
 public:
  using Device = FakeUsbDevice;

  // One command as the scanner received it.
  struct Command {
    std::array<std::uint8_t, 16> block{};
    std::vector<std::uint8_t> written;  // data phase or frame payload
    std::uint32_t counter = 0;          // stream mode: the frame's request counter
    bool pause = false;                 // stream mode: the frame's pause request
  };

  // How the scanner answers a command.
  struct Reply {
    StatusBlock preStatus = MakeStatusBlock();
    std::vector<std::uint8_t> data;  // sent to the host
    std::uint32_t expectWrite = 0;   // bytes taken from the host
    StatusBlock finalStatus = MakeStatusBlock();
    bool unplug = false;  // the scanner vanishes instead of answering
  };
  using Handler = std::function<Reply(const Command&)>;

  enum class Failure { kStall, kTimeout, kShort, kUnplug };
  enum class Corruption {
    kFrameId, kHeaderCrc, kPayloadCrc, kLength, kSense, kCounter, kSequence, kTruncate
  };

  // A scanner with the given product id of the given vendor; stream mode for 0x60.
  FakeUsbScanner(QX::IClock& clock, std::uint16_t vendor, std::uint16_t product);
  ~FakeUsbScanner() override;

  // What the device list holds (by default the one scanner). The device opened becomes
  // the scanner, with the ids of its row.
  void SetDevices(std::vector<Device> devices);
  // Replaces the default answers (inquiry, READ from SetReadData, writes taken whole).
  void SetHandler(Handler handler);
  void SetReadData(std::uint8_t dataType, std::vector<std::uint8_t> data);
  // The image a SCAN starts and the payload of each pushed image frame.
  void SetImage(std::vector<std::uint8_t> image, std::size_t frameBytes);
  // Image frames the scanner has in flight when a command arrives during a push.
  void SetPushAhead(int frames);
  // Frames left over from an earlier session, read by the drain at start.
  void QueueStaleFrames(int count);

  // The nth bulk transfer from now (1 = the next) fails so; Short moves half.
  void FailBulk(int nth, Failure failure);
  void FailControl(int nth, Failure failure);
  void FailAsyncSubmit(int nth);
  void Unplug();
  void IgnoreCancel(bool ignore);
  // The next response frame sent is damaged so.
  void CorruptNextFrame(Corruption corruption);
  // The pushed image frame of the given sequence number is damaged so.
  void CorruptImageFrame(std::uint32_t sequence, Corruption corruption);

  // What the scanner saw.
  std::vector<Command> Commands() const { return Read(m_commands); }
  // Stream control commands (0x40..0x42) in order.
  std::vector<std::uint8_t> ControlRequests() const { return Read(m_controls); }
  int BadRequestFrames() const { return Read(m_badFrames); }
  // Length asked by every bulk transfer, in order.
  std::vector<int> BulkLengths() const { return Read(m_bulkLengths); }
  bool Paused() const { return Read(m_paused); }
  bool InterfaceClaimed() const { return Read(m_claimed); }
  bool Open() const { return Read(m_open); }
  int FramesPushed() const { return Read(m_framesPushed); }
  int InitCount() const { return Read(m_initCount); }
  int ExitCount() const { return Read(m_exitCount); }

  // IUsbHost.
  int Init() override;
  void Exit() override;
  int GetDeviceList() override;
  void FreeDeviceList() override;
  int GetDeviceIds(int index, QX::UsbDeviceIds& ids) override;
  int GetEndpointAddresses(int index, std::uint8_t* addresses, int capacity) override;
  int GetEndpoints(int index, QX::UsbEndpointInfo* endpoints, int capacity) override;
  int Open(int index) override;
  void Close() override;
  int ClaimInterface(int number) override;
  int ReleaseInterface(int number) override;
  int ControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, unsigned char* data, std::uint16_t length,
                      unsigned int timeoutMs) override;
  int BulkTransfer(std::uint8_t endpoint, unsigned char* data, int length, int* transferred,
                   unsigned int timeoutMs) override;
  std::unique_ptr<QX::IUsbTransfer> AllocBulkInTransfer(std::uint8_t endpoint,
                                                        QX::UsbTransferCallback callback,
                                                        void* user) override;
  int HandleEvents(int timeoutMs) override;
  void InterruptEvents() override;

  // The clock to hand the host side: its sleeps first let the event handling deliver
  // what the scanner has ready, so that a time-out on a fake clock never overtakes a
  // frame that is on its way, however the threads are scheduled.
  QX::IClock& SettledClock() { return m_settledClock; }

 private:
  class Transfer;
  template <class T>
  T Read(const T& field) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return field;
  }
  class Settled final : public QX::IClock {
   public:
    explicit Settled(FakeUsbScanner& scanner) : m_scanner(scanner) {}
    std::int64_t NowMs() override { return m_scanner.m_clock.NowMs(); }
    void SleepMs(std::int64_t ms) override;

   private:
    FakeUsbScanner& m_scanner;
  };
  enum class Phase { kIdle, kPreStatus, kDataIn, kDataOut, kFinalStatus };

  Reply DefaultReply(const Command& command);
  void StartCommand(const Command& command);
  int BulkIn(unsigned char* data, int length, int* transferred, unsigned int timeoutMs,
             std::unique_lock<std::mutex>& lock);
  int BulkOut(const unsigned char* data, int length, int* transferred);
  void ReceiveFrame(const unsigned char* data, int length);
  void SendFrame(std::uint32_t counter, std::uint32_t sequence, const StatusBlock& status,
                 const std::vector<std::uint8_t>& payload);
  static void Damage(std::vector<std::uint8_t>& frame, Corruption corruption);
  bool PushNextImageFrame();
  // A submitted background transfer has something to end it. Under m_mutex.
  bool Deliverable() const;
  bool TakeFailure(std::deque<std::pair<int, Failure>>& failures, Failure& failure);

  QX::IClock& m_clock;
  std::uint16_t m_vendor;
  std::uint16_t m_product;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;  // anything the event handling waits for
  FakeUsbBus m_bus;
  Handler m_handler;
  std::vector<std::vector<std::uint8_t>> m_readData;

  int m_initCount = 0;
  int m_exitCount = 0;
  bool m_open = false;
  bool m_claimed = false;
  bool m_unplugged = false;

  // Ordinary command exchange.
  Phase m_phase = Phase::kIdle;
  Reply m_reply;
  std::size_t m_cursor = 0;
  bool m_zeroLengthPacketDue = false;
  Command m_current;

  // Stream mode.
  std::deque<std::vector<std::uint8_t>> m_inFrames;
  std::vector<std::uint8_t> m_image;
  std::size_t m_imageFrameBytes = 65536;
  std::size_t m_imageCursor = 0;
  bool m_scanNoPush = false;
  bool m_pushing = false;
  bool m_imageEnded = true;
  bool m_paused = false;
  std::uint32_t m_imageCounter = 0;
  std::uint32_t m_imageSequence = 0;
  int m_pushAhead = 0;
  int m_framesPushed = 0;
  int m_badFrames = 0;
  std::vector<std::uint8_t> m_controls;
  std::deque<Corruption> m_corruptions;
  std::vector<std::pair<std::uint32_t, Corruption>> m_imageCorruptions;

  std::vector<Command> m_commands;
  std::vector<int> m_bulkLengths;
  std::deque<std::pair<int, Failure>> m_bulkFailures;
  std::deque<std::pair<int, Failure>> m_controlFailures;
  int m_submitFailure = 0;
  bool m_ignoreCancel = false;

  Transfer* m_transfer = nullptr;  // the one background transfer, if allocated
  bool m_interrupt = false;
  bool m_inDelivery = false;  // a completion callback runs
  Settled m_settledClock{*this};
};

// Points the USB transport at a fake and a clock for the life of the object; closes any
// device left open before giving libusb and the system clock back.
class ScopedUsbPlatform {
 public:
  ScopedUsbPlatform(QX::IUsbHost& host, QX::IClock& clock);
  ~ScopedUsbPlatform();
  ScopedUsbPlatform(const ScopedUsbPlatform&) = delete;
  ScopedUsbPlatform& operator=(const ScopedUsbPlatform&) = delete;
};

}  // namespace qx::testing
