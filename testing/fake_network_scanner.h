#pragma once

// A network scanner on 127.0.0.1 that speaks the transport's wire format byte for byte:
// a command connection that takes 16-byte command blocks and answers with 28-byte
// status blocks ("SCSISENSE", status, fixed-format sense data) around the data phase,
// and an image connection that, after the host's 16-byte start command, pushes image
// bytes and ends with the 20-byte "SENSEFROMSCANNER" trailer.
//
// It listens on an ephemeral port P (image on P + 1), or, as a relay does, connects in
// to a host listening on a given port. It serves one host at a time: while a host holds
// the command connection, a second host that connects is answered, as a scanner in use
// answers it, with RESERVATION CONFLICT (status 0x18, no data phase) to every command
// block until it closes. Each command is answered by the next scripted
// reply when one is queued, else by a small device model: inquiry pages, READ data by
// type and qualifier, READ BUFFER data by buffer id, data-out commands taken whole.
// A READ that asks more than the model holds is answered with the incorrect-length
// flag and the residue, as a device does. Everything received is recorded.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qx::testing {

using Bytes = std::vector<std::uint8_t>;

// A status block: status, sense key byte (0x20 adds the incorrect-length flag), ASC in
// bits 8-15 and ASCQ in bits 0-7, information field.
Bytes StatusBlock(std::uint8_t status = 0, std::uint8_t senseKey = 0, std::uint16_t asc = 0,
                  std::uint32_t information = 0);
// The image stream's trailer.
Bytes ImageTrailer(std::uint8_t status = 2, std::uint8_t senseKey = 0, std::uint16_t asc = 0);

// One step of the fake's answer to a command block.
struct FakeStep {
  enum Kind { kSend, kReceive, kStall, kClose, kDribble, kHold } kind = kSend;
  Bytes bytes;             // kSend: sent whole; kDribble: sent a byte at a time
  std::size_t count = 0;   // kReceive: bytes taken from the host (recorded as its data)
  // kReceive: when set, called with the data taken; what it returns is sent after it.
  std::function<Bytes(const Bytes&)> then;
};
using FakeReply = std::vector<FakeStep>;

FakeStep Send(Bytes bytes);
FakeStep Receive(std::size_t count);
FakeStep Stall();   // answers nothing more on this connection until the host closes it
FakeStep Close();   // closes the command connection
// Sends the bytes one at a time, each when the test releases it (ReleaseDribbleByte).
FakeStep Dribble(Bytes bytes);
// Takes count bytes and sends what `then` makes of them (a device's status after data-out).
FakeStep ReceiveThen(std::size_t count, std::function<Bytes(const Bytes&)> then);
// Stops reading from the host (its sends fill the sockets' buffers) until the fake stops.
FakeStep Hold();
// The big-endian number of n bytes (a command block's length or offset field).
std::uint32_t CdbNumber(const std::uint8_t* p, int n);
// A device's answer to a data-in command: the status, the data, the status again.
FakeReply DataInReply(const Bytes& status, Bytes data);
// A device's answer to a data-in command: good status, the bytes padded with zeros (or
// cut) to the asked length, good status; good status alone when nothing is asked.
FakeReply PaddedDataIn(Bytes data, std::uint32_t asked);

struct ReceivedCommand {
  std::array<std::uint8_t, 16> cdb{};
  Bytes data;  // the data phase the host sent
};

// A device model behind the image READs (type 0x00): it sees every command once its data
// phase is in, and answers each READ with the bytes it asks for (fewer or none make a short
// read with the incorrect-length flag) or nothing at all, which ends the scan with the
// end-of-medium sense. Read runs under the fake's lock: it must not call the fake.
class FakeScanSource {
 public:
  virtual ~FakeScanSource() = default;
  virtual void Observe(const ReceivedCommand& command) = 0;
  virtual std::optional<Bytes> Read(std::size_t asked) = 0;
};

// The inquiry page of a push-capable scanner (page 0xC1, bit 2 of byte 93).
Bytes PushSupportPage(bool push);

// A second host's connection to 127.0.0.1:port (no delay on small blocks); -1 when none.
int ConnectToLoopback(std::uint16_t port);

class FakeNetworkScanner {
 public:
  // Listens on 127.0.0.1 at an ephemeral port pair.
  FakeNetworkScanner();
  // Connects in to a host listening on 127.0.0.1:port (command) and port + 1 (image).
  explicit FakeNetworkScanner(std::uint16_t hostPort);
  ~FakeNetworkScanner();
  FakeNetworkScanner(const FakeNetworkScanner&) = delete;
  FakeNetworkScanner& operator=(const FakeNetworkScanner&) = delete;

  // A port P whose P and P + 1 were free on 127.0.0.1 a moment ago.
  static std::uint16_t FreePortPair();
  // The names of the threads serving the two ports (the scanner's side of a test process).
  static constexpr const char* kCommandThreadName = "fake.command";
  static constexpr const char* kImageThreadName = "fake.image";
  static constexpr const char* kBusyThreadName = "fake.busy";

  std::uint16_t Port() const { return m_port; }

  // Scripted replies for the next command blocks, in order, before the model answers.
  void Queue(FakeReply reply);
  void SetInquiry(Bytes data);
  void SetInquiryPage(std::uint8_t page, Bytes data);
  // The page is no longer there: inquiries of it fail with a check condition.
  void RemoveInquiryPage(std::uint8_t page);
  void SetReadData(std::uint8_t type, std::uint16_t qualifier, Bytes data);
  void SetReadBufferData(std::uint8_t id, Bytes data);
  // WRITE BUFFER of the id is kept, as a firmware keeps its settings: later READ BUFFERs
  // of it answer what was written, at the write's offset, or from byte 0 when the offset
  // field is a flag of the id's own (store to flash) rather than a position.
  void KeepWrittenBuffer(std::uint8_t id, bool offsetIsPosition);
  // SEND of type/qualifier with data is kept, as a firmware keeps a text it stores: later
  // READs of type/readQualifier answer it, padded with zeros to `bytes`.
  void KeepSentData(std::uint8_t type, std::uint16_t qualifier, std::uint16_t readQualifier, std::size_t bytes);
  // A scanned page: READs of image data (type 0x00) hand it out in order, at most the
  // asked length and at most `perRead` bytes each (0: no cap), a short one with the
  // incorrect-length flag; after its last byte they answer CHECK CONDITION with the
  // end-of-medium sense `endSense` (0x3B/0x09 "read past end of medium", or 0x3B/0x0A
  // "read past beginning of medium", which some firmware sends at the end of a page), as
  // a scanner does. Each SCAN starts it again.
  void SetScanPage(Bytes page, std::size_t perRead = 0, std::uint16_t endSense = 0x3B09);
  // The scanned page pauses once when `at` bytes of it were read: that READ answers
  // CHECK CONDITION 0x3A/0x89 (scan paused), and the next SCAN resumes where it paused
  // instead of starting again; with `resumeAsc` not 0 that SCAN fails with it instead.
  void SetScanPause(std::size_t at, std::uint16_t resumeAsc = 0);
  // The results RECEIVE DIAGNOSTIC answers (a header of two big-endian words, then 64-byte
  // error records); none set: a header without records, zeros as long as asked.
  void SetDiagnostics(Bytes results);
  // Image READs come from the source (null: back to the scan page); it takes precedence.
  void SetScanSource(std::shared_ptr<FakeScanSource> source);
  // The special flash: sixteen files. READ of type 0xB0 answers them one after the other,
  // each as its 32-bit little-endian length and its bytes; READ BUFFER 0xA0 at offset i
  // answers the big-endian length of file i, READ BUFFER 0xB0 + k the bytes of file k.
  void SetSpecialFlash(const std::vector<Bytes>& files);
  // What the push stream sends after each start command: the image bytes in pieces of
  // the given sizes (the rest in one piece), then the trailer (none when empty); with
  // `closeAfter` the connection closes after it, else it stays open.
  void SetImage(Bytes image, std::vector<std::size_t> pieces, Bytes trailer,
                bool closeAfter = false);
  // The image bytes go out `repeats` times back to back before the trailer (default 1):
  // one very long scan on one connection, without holding all of it.
  void SetImageRepeats(std::size_t repeats);

  // With gating on, each piece after the first waits until the test releases it.
  void SetImageGated(bool gated) { m_gated = gated; }
  void ReleasePiece() { ++m_released; }
  // While held, the image connection is neither made nor accepted.
  void HoldImageConnection(bool held) { m_holdImage = held; }
  // Lets the next byte of a dribbled reply go and returns once it is sent (false when
  // none is waiting to go within a second).
  bool ReleaseDribbleByte();

  // A device model of a test's own, asked first (after the scripted replies) with each
  // command block, outside the fake's lock: its reply, or none for the built-in model.
  using Handler = std::function<std::optional<FakeReply>(const std::array<std::uint8_t, 16>&)>;
  void SetHandler(Handler handler);

  std::vector<ReceivedCommand> Commands() const;
  std::vector<Bytes> ImageStartCommands() const;
  int CommandConnections() const;
  // Whether a host holds the command connection (it has not closed it).
  bool ServingAHost() const { return ServedHostConnected(); }
  // Connections of further hosts that were refused a command block because another host
  // held the scanner, and the command blocks they were refused.
  int RefusedConnections() const { return m_refusedConnections.load(); }
  int RefusedCommands() const { return m_refusedCommands.load(); }
  // Stops the threads and closes every socket.
  void Stop();

 private:
  void CommandThread();
  void ImageThread();
  void BusyThread();
  void NameThreads();
  bool ServedHostConnected() const;
  static bool PeerConnected(int fd);
  bool HandOver(int fd);
  int NextConnection(int listenSocket, std::uint16_t port);
  FakeReply ModelReply(const std::array<std::uint8_t, 16>& cdb);
  bool ReadAll(int fd, std::uint8_t* data, std::size_t size);
  bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);
  void WaitForClose(int fd);

  std::uint16_t m_port = 0;
  bool m_connectIn = false;
  int m_listen = -1;
  int m_listenImage = -1;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<FakeReply> m_queue;
  Handler m_handler;
  Bytes m_inquiry;
  std::map<std::uint8_t, Bytes> m_pages;
  std::map<std::uint32_t, Bytes> m_readData;
  std::map<std::uint8_t, Bytes> m_bufferData;
  std::map<std::uint8_t, bool> m_keptBuffers;  // id: offset is a position
  std::map<std::uint32_t, std::pair<std::uint16_t, std::size_t>> m_keptSends;  // type << 16 | qualifier
  bool m_hasScanPage = false;
  std::uint16_t m_scanEndSense = 0x3B09;
  Bytes m_scanPage;
  std::size_t m_scanPerRead = 0;
  std::size_t m_scanAt = 0;
  std::size_t m_pauseAt = static_cast<std::size_t>(-1);
  std::uint16_t m_resumeAsc = 0;
  bool m_paused = false;
  Bytes m_diagnostics;
  std::shared_ptr<FakeScanSource> m_scanSource;
  std::vector<std::uint32_t> m_flashLengths;
  std::shared_ptr<const Bytes> m_image = std::make_shared<const Bytes>();
  std::size_t m_imageRepeats = 1;
  std::vector<std::size_t> m_pieces;
  Bytes m_trailer = ImageTrailer();
  bool m_closeAfterImage = false;
  std::atomic<bool> m_gated{false};
  std::atomic<int> m_released{0};
  std::atomic<bool> m_holdImage{false};
  std::atomic<int> m_dribbleReleased{0};
  std::atomic<int> m_dribbleSent{0};
  std::vector<ReceivedCommand> m_commands;
  std::vector<Bytes> m_imageStarts;
  int m_connections = 0;
  // The command connection being served (-1 none), and those further hosts made as the
  // served one ended, handed from the busy thread to the command thread in order.
  std::atomic<int> m_served{-1};
  std::mutex m_handOverMutex;
  std::deque<int> m_handedOver;
  std::atomic<int> m_refusedConnections{0};
  std::atomic<int> m_refusedCommands{0};
  std::thread m_commandThread;
  std::thread m_imageThread;
  std::thread m_busyThread;
};

}  // namespace qx::testing
