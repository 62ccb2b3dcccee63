/*
 * Runs the framed stream protocol: a request goes out as a fixed-size frame, and answers arrive
 * through one background receive that is submitted again after a completion. An event thread runs
 * the completions and passes status and length on through atomics. The buffer queues and counters
 * belong to the requesting thread and have no lock, so Start, Request and Stop must not overlap.
 * Image frames that arrive during another command wait in a queue. The front buffer of m_freeQueue
 * is the one the pending receive writes into, so used buffers go back at the rear.
 */
#include "access/transport/usb_stream.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "access/transport/kusb.h"
#include "access/transport/transport_log.h"
#include "access/transport/stream_frame.h"
#include "runtime/port_memory.h"

namespace QX {

// Pairs with orm_malloc in NewReceiveBuffer; both must name the same memory type.
void ReceiveBufferFree::operator()(unsigned char* block) const noexcept {
  orm_free(eMemoryTypeDefault, block);
}

namespace {

ReceiveBuffer NewReceiveBuffer() {
  return ReceiveBuffer(
      static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault, kResponseBufferSize)));
}

// An image read: READ of data type 0 with qualifier 0.
bool IsImageRequest(const unsigned char* block) {
  static constexpr unsigned char kImageRead[6] = {0x28, 0, 0, 0, 0, 0};
  return std::memcmp(block, kImageRead, sizeof kImageRead) == 0;
}

// The counter never takes the value 0: after 0xFFFFFFFF comes 1.
std::uint32_t NextCounter(std::uint32_t counter) { return counter == 0xFFFFFFFFu ? 1 : counter + 1; }

}  // namespace

// Keeps references only: host and clock must outlive the stream, whose destructor may still use
// both. The request frame buffer is allocated once and reused by SendFrame.
CUsbStream::CUsbStream(IUsbHost& host, IClock& clock, std::uint8_t endpointIn,
                       std::uint8_t endpointOut)
    : m_host(host),
      m_clock(clock),
      m_endpointIn(endpointIn),
      m_endpointOut(endpointOut),
      m_requestFrame(new unsigned char[kRequestFrameSize]()) {}

// A joinable thread means that Start got at least that far, even if it failed later, so there is
// something to undo. After an explicit Stop the thread is joined and nothing is repeated.
CUsbStream::~CUsbStream() {
  if (m_eventThread.joinable()) Stop();
}

// Order matters: the drain reads the endpoint itself and must finish before the background receive
// is submitted, and the event thread must run for that receive to complete. A false return after
// the thread has started leaves it running until Stop or the destructor.
bool CUsbStream::Start() {
  if (!SendControl(kStreamStart, false)) return false;

  // Frames the scanner still held from an earlier session would answer nothing we ask.
  // A scanner that keeps sending is left after the usual time-out.
  std::vector<unsigned char> scratch(kRequestFrameSize);
  const std::int64_t drainEnd = m_clock.NowMs() + kUsbTimeoutMs;
  for (;;) {
    int moved = 0;
    const int result = m_host.BulkTransfer(m_endpointIn, scratch.data(),
                                           static_cast<int>(scratch.size()), &moved,
                                           kDrainTimeoutMs);
    if (result < 0 || moved <= 0 || m_clock.NowMs() >= drainEnd) break;
  }

  m_received.store(false, std::memory_order_relaxed);
  m_stop.store(false, std::memory_order_release);
  try {
    m_eventThread = std::thread(&CUsbStream::EventLoop, this);
  } catch (const std::system_error&) {
    m_stop.store(true, std::memory_order_release);
    LNX_LOG(0, "kusb_stream_init: event thread not started!\n");
    return false;
  }

  for (int i = 0; i < kFreeBuffers; ++i) m_freeQueue.push_back(NewReceiveBuffer());

  m_transfer = m_host.AllocBulkInTransfer(m_endpointIn, &CUsbStream::TransferDone, this);
  if (!m_transfer) {
    LNX_LOG(0, "kusb_stream_init: transfer alloc failed!\n");
    return false;
  }
  const int submitted = m_transfer->Submit(m_freeQueue.front().get(),
                                           static_cast<int>(kResponseBufferSize));
  if (submitted < 0) {
    LNX_LOG(0, "kusb_stream_init: stream_response tx submit failed (%d)!\n", submitted);
    return false;
  }
  m_receivePending = true;
  return true;
}

// Ends the pending receive while the event thread still runs, since the cancelled completion is
// delivered there; only then is the thread stopped and joined.
void CUsbStream::Stop() {
  m_host.ReleaseInterface(0);
  if (m_receivePending) {
    m_transfer->Cancel();
    if (!SleepUntilOrStopped(m_clock, m_clock.NowMs() + kCancelWaitMs, m_received, 1)) {
      // libusb still owns the transfer and its buffer: giving them back would let a late
      // completion write into freed memory. Keep both for the life of the process.
      LNX_LOG(0, "kusb_stream_exit: receive not cancelled, transfer kept\n");
      static auto* kept = new std::vector<void*>;
      kept->push_back(m_transfer.release());
      if (!m_freeQueue.empty()) {
        kept->push_back(m_freeQueue.front().release());
        m_freeQueue.pop_front();
      }
    }
    m_receivePending = false;
  }
  m_transfer.reset();
  m_freeQueue.clear();
  m_imageQueue.clear();
  // Waking the thread lets the join return without waiting out kEventWaitMs; the exchange skips
  // this when the flag was already set.
  if (!m_stop.exchange(true, std::memory_order_acq_rel)) m_host.InterruptEvents();
  if (m_eventThread.joinable()) m_eventThread.join();
  m_received.store(false, std::memory_order_relaxed);
}

// Runs on the event thread. Status and length are stored before the flag, whose release store
// publishes them to the acquire load in Receive.
void CUsbStream::TransferDone(void* self, int status, int actualLength) {
  auto* stream = static_cast<CUsbStream*>(self);
  LNX_LOG(2, "kusb_stream_transfer_cb_fn: %d %d\n", status, actualLength);
  stream->m_receivedStatus.store(status, std::memory_order_relaxed);
  stream->m_receivedLength.store(actualLength, std::memory_order_relaxed);
  stream->m_received.store(true, std::memory_order_release);
}

// An interrupted wait just leads back to the check of m_stop. Another error ends the thread, and
// Receive then gets no more completions from it.
void CUsbStream::EventLoop() {
  LNX_LOG(0, "kusb_stream_event_thread_func started\n");
  int result = 0;
  while (!m_stop.load(std::memory_order_acquire)) {
    result = m_host.HandleEvents(kEventWaitMs);
    if (result == LIBUSB_ERROR_INTERRUPTED) {
      LNX_LOG(1, "kusb_stream_event_thread_func warning %d\n", result);
      continue;
    }
    if (result < 0) break;
  }
  LNX_LOG(0, "kusb_stream_event_thread_func ended %d\n", result);
}

bool CUsbStream::SendFrame(const unsigned char* commandBlock, const unsigned char* payload,
                           std::size_t payloadSize, bool pause) {
  unsigned char block[16];
  std::memcpy(block, commandBlock, sizeof block);
  // Scanners answer an inquiry of any allocation length in full.
  if (block[0] == 0x12) block[4] = 255;
  m_requestCounter = NextCounter(m_requestCounter);
  LNX_LOG(2, "kusb_stream_request: m_RequstCounter %d\n", static_cast<int>(m_requestCounter));
  if (!BuildRequestFrame(m_requestFrame.get(), block, m_requestCounter, pause, payload,
                         payloadSize))
    return false;
  int moved = 0;
  const int result = m_host.BulkTransfer(m_endpointOut, m_requestFrame.get(),
                                         static_cast<int>(kRequestFrameSize), &moved,
                                         kSendTimeoutMs);
  if (result < 0 || moved != static_cast<int>(kRequestFrameSize)) {
    LNX_LOG(0, "stream_request error (%d,%d)!\n", result, moved);
    return false;
  }
  return true;
}

// Sends a frame whose answer is not awaited. With restoreCounter the number of the request still
// waiting is put back: request 7 is pending, the control frame goes out as 8, and the answer to 7
// still matches. The next request then uses 8 again.
bool CUsbStream::SendControl(std::uint8_t command, bool restoreCounter) {
  const unsigned char block[16] = {command};
  const std::uint32_t counter = m_requestCounter;
  if (!SendFrame(block, nullptr, 0, false)) return false;
  if (restoreCounter) m_requestCounter = counter;
  return true;
}

// Waits for the pending receive, takes its buffer from the front of the free queue and submits the
// next one. The caller owns the result and must return it to a queue, or the stream runs out of
// buffers. Null means failure: after a time-out the receive stays pending, so a late answer meets
// the next call; in the other cases m_receivePending is false and receiving is over until Stop and
// a new Start.
ReceiveBuffer CUsbStream::Receive(int& received, int& status) {
  LNX_LOG(2, "kusb_stream_request: wait for response\n");
  // An answer usually follows within microseconds: yield a while before sleeping in
  // millisecond steps, which would cap small frames at one per millisecond.
  for (int i = 0; i < kReceiveYields && m_receivePending &&
                  !m_received.load(std::memory_order_acquire);
       ++i)
    m_clock.SleepMs(0);
  if (!m_receivePending ||
      !SleepUntilOrStopped(m_clock, m_clock.NowMs() + kReceiveTimeoutMs, m_received, 1)) {
    LNX_LOG(0, "kusb_stream_request: rx timeout or error (%d)!\n", 0);
    return nullptr;
  }
  // Cleared before the next Submit: a fast completion could otherwise set the flag first and have
  // it erased here.
  m_received.store(false, std::memory_order_relaxed);
  status = m_receivedStatus.load(std::memory_order_relaxed);
  received = m_receivedLength.load(std::memory_order_relaxed);

  ReceiveBuffer buffer = std::move(m_freeQueue.front());
  m_freeQueue.pop_front();
  // A spare must be left for the next receive before this buffer may be handed out.
  if (m_freeQueue.empty()) {
    LNX_LOG(0, "kusb_stream_request: no more stream response buffers!\n");
    m_freeQueue.push_back(std::move(buffer));
    m_receivePending = false;
    return nullptr;
  }
  const int submitted = m_transfer->Submit(m_freeQueue.front().get(),
                                           static_cast<int>(kResponseBufferSize));
  if (submitted < 0) {
    LNX_LOG(0, "kusb_stream_request: tx submit failed (%d)!\n", submitted);
    m_freeQueue.push_back(std::move(buffer));
    m_receivePending = false;
    return nullptr;
  }
  return buffer;
}

int CUsbStream::Fail(ReceiveBuffer buffer) {
  if (buffer) m_freeQueue.push_back(std::move(buffer));
  return -1;
}

// Sends one command and waits for its answer, returning the byte count or -1. Commands from 0x40
// up return 0 once sent, and an image read sends nothing while push is active. Image frames met on
// the way to another command's answer are set aside in m_imageQueue.
int CUsbStream::Request(const unsigned char* commandBlock, bool toScanner, unsigned char* status,
                        int statusSize, unsigned char* data, int dataSize) {
  if (commandBlock == nullptr || dataSize < 0 || (data == nullptr && dataSize > 0)) return -1;
  const std::uint8_t command = commandBlock[0];
  LNX_LOG(1, "kusb_stream_request: %d %d %02X\n", toScanner ? 1 : 0, dataSize, command);

  // Command 0x1B begins a new scan: image frames left from the previous one are recycled and
  // sequence numbers start at 1 again.
  if (command == 0x1B) {
    while (!m_imageQueue.empty()) {
      m_freeQueue.push_back(std::move(m_imageQueue.front()));
      m_imageQueue.pop_front();
    }
    m_pushRequestSent = false;
    m_paused = false;
    m_imageRequestCounter = 0;
    m_expectedSequence = 1;
    // A first data byte of 0xFC or 0xFD turns push off: m_pushRequestSent then stays false, and
    // each image read sends its own request.
    m_noPush = dataSize > 0 && (data[0] == 0xFC || data[0] == 0xFD);
    LNX_LOG(2, "kusb_stream_request: SCAN start (wid 0x%02X, push %d)\n",
            dataSize > 0 ? data[0] : 0, m_noPush ? 0 : 1);
  }

  const bool imageRequest = IsImageRequest(commandBlock);
  if (imageRequest) LNX_LOG(1, "kusb_stream_request: image request\n");
  if (imageRequest && m_pushRequestSent) {
    LNX_LOG(1, "kusb_stream_request: image read\n");
  } else {
    const bool withPayload = toScanner && dataSize > 0;
    if (withPayload && static_cast<std::size_t>(dataSize) > kMaxRequestPayload) {
      LNX_LOG(0, "stream_request error (%d,%d)!\n", dataSize, static_cast<int>(kMaxRequestPayload));
      return -1;
    }
    // With two or more image frames waiting, the command frame itself asks for the pause.
    const bool pause = command < 0x40 && m_imageQueue.size() > 1;
    if (!SendFrame(commandBlock, withPayload ? data : nullptr,
                   withPayload ? static_cast<std::size_t>(dataSize) : 0, pause))
      return -1;
    if (imageRequest) {
      m_imageRequestCounter = m_requestCounter;
      if (!m_noPush) {
        m_pushRequestSent = true;
        LNX_LOG(1, "kusb_stream_request: image push request sent\n");
      }
    }
    if (pause) {
      m_paused = true;
      LNX_LOG(1, "kusb_stream_request: image transfer paused\n");
    }
    if (command >= 0x40) {
      LNX_LOG(1, "kusb_stream_request: exit %d\n", 0);
      return 0;
    }
  }

  for (;;) {
    if (imageRequest) {
      if (!m_imageQueue.empty()) {
        ReceiveBuffer buffer = std::move(m_imageQueue.front());
        m_imageQueue.pop_front();
        // This call is answered from the queue, so no reply is awaited and the counter needs no
        // restoring after the resume.
        if (m_paused && m_imageQueue.size() <= kResumeQueue) {
          if (!SendControl(kStreamResume, false)) {
            LNX_LOG(0, "kusb_stream_request: internal request failed!\n");
            return Fail(std::move(buffer));
          }
          m_paused = false;
        }
        LNX_LOG(2, "stream_response pop from image queue (%d, %d)!\n",
                static_cast<int>(m_imageQueue.size()), static_cast<int>(m_freeQueue.size()));
        // The queue keeps no length, so it is rebuilt from the payload length at byte 20, which
        // was checked before the frame was queued.
        const int received = static_cast<int>(kFrameHeaderSize + LoadLe32(buffer.get() + 20));
        return Answer(std::move(buffer), received, true, toScanner, status, statusSize, data,
                      dataSize);
      }
      // The queue is empty here: without the resume, Receive would wait for frames that a paused
      // scanner holds back.
      if (m_paused) {
        LNX_LOG(1, "kusb_stream_request: image transfer resume\n");
        if (!SendControl(kStreamResume, true)) {
          LNX_LOG(0, "kusb_stream_request: internal request failed!\n");
          return -1;
        }
        m_paused = false;
      }
    }

    int received = 0;
    int transferStatus = 0;
    ReceiveBuffer buffer = Receive(received, transferStatus);
    if (!buffer) return -1;
    if (transferStatus != LIBUSB_TRANSFER_COMPLETED ||
        received < static_cast<int>(kFrameHeaderSize)) {
      LNX_LOG(0, "stream_response error (%d,%d)!\n", transferStatus, received);
      return Fail(std::move(buffer));
    }
    LNX_LOG(1, "stream_response received (%d,%d)\n", transferStatus, received);
    ResponseFrame frame;
    switch (ParseResponseFrame(buffer.get(), static_cast<std::size_t>(received), frame)) {
      case FrameError::kNone:
        break;
      case FrameError::kTooShort:
        LNX_LOG(0, "stream_response error (%d,%d)!\n", transferStatus, received);
        return Fail(std::move(buffer));
      case FrameError::kBadId:
        LNX_LOG(0, "stream_response invalid startid!\n");
        return Fail(std::move(buffer));
      case FrameError::kBadHeaderCrc:
        LNX_LOG(0, "stream_response invalid header crc!\n");
        return Fail(std::move(buffer));
      case FrameError::kBadLength:
        LNX_LOG(0, "stream_response invalid length (%d<%d)!\n", received,
                static_cast<int>(kFrameHeaderSize + LoadLe32(buffer.get() + 20)));
        return Fail(std::move(buffer));
      case FrameError::kBadSense:
        LNX_LOG(0, "stream_response invalid sense!\n");
        return Fail(std::move(buffer));
    }

    // Say command 9 waits while image request 5 is being pushed: frames with counter 5 and
    // sequence 12 and 13 are queued, and the one with counter 9 ends the loop. A frame with
    // sequence 0 goes through the ordinary counter check instead.
    if (frame.counter == m_imageRequestCounter && frame.sequence != 0) {
      // A gap fails without moving m_expectedSequence, so later image frames fail as well until
      // command 0x1B resets it.
      if (frame.sequence != m_expectedSequence) {
        LNX_LOG(0, "stream_response invalid image sequence (%d<>%d)!\n",
                static_cast<int>(frame.sequence), static_cast<int>(m_expectedSequence));
        return Fail(std::move(buffer));
      }
      m_expectedSequence = frame.sequence + 1;
      // The queue was empty at the top of this pass, so this frame is the oldest and may go
      // straight out.
      if (imageRequest)
        return Answer(std::move(buffer), received, true, toScanner, status, statusSize, data,
                      dataSize);
      if (!m_paused && m_imageQueue.size() > kPauseQueue) {
        // The counter is restored because the answer to the current command is still to come.
        if (!SendControl(kStreamPause, true)) {
          LNX_LOG(0, "kusb_stream_request: internal request failed!\n");
          return Fail(std::move(buffer));
        }
        m_paused = true;
        LNX_LOG(1, "kusb_stream_request: image transfer paused (queue limit)\n");
      }
      m_imageQueue.push_back(std::move(buffer));
      LNX_LOG(2, "stream_response push on image queue (%d, %d, %d)!\n",
              static_cast<int>(frame.sequence), static_cast<int>(m_imageQueue.size()),
              static_cast<int>(m_freeQueue.size()));
      continue;
    }
    // A late answer to a request that timed out ends up here and fails the current request; it is
    // not skipped.
    if (frame.counter != m_requestCounter) {
      LNX_LOG(0, "stream_response invalid counter (%d<>%d)!\n", static_cast<int>(frame.counter),
              static_cast<int>(m_requestCounter));
      return Fail(std::move(buffer));
    }
    return Answer(std::move(buffer), received, false, toScanner, status, statusSize, data,
                  dataSize);
  }
}

// Copies payload and status out of the frame, then recycles the buffer. The frame is parsed again
// because queued frames keep only their raw bytes. A write returns dataSize, a read the bytes
// copied: a 1000-byte payload for a dataSize of 600 gives 600, and the rest is dropped.
int CUsbStream::Answer(ReceiveBuffer buffer, int received, bool pushedImage, bool toScanner,
                       unsigned char* status, int statusSize, unsigned char* data, int dataSize) {
  LNX_LOG(2, "kusb_stream_response: m_RequstCounter %d, push %d\n",
          static_cast<int>(m_requestCounter), pushedImage ? 1 : 0);
  ResponseFrame frame;
  if (ParseResponseFrame(buffer.get(), static_cast<std::size_t>(received), frame) !=
      FrameError::kNone)
    return Fail(std::move(buffer));
  int result = 0;
  if (toScanner) {
    result = dataSize;
  } else if (frame.payloadSize > 0) {
    // Pushed image data is checked as well: a damaged frame must not reach the caller.
    if (!ResponsePayloadIntact(frame)) {
      LNX_LOG(0, "stream_response invalid data crc!\n");
      return Fail(std::move(buffer));
    }
    result = static_cast<int>(std::min<std::uint32_t>(frame.payloadSize,
                                                      static_cast<std::uint32_t>(dataSize)));
    if (data != nullptr && result > 0) std::memcpy(data, frame.payload, static_cast<std::size_t>(result));
    if (!pushedImage && frame.payloadSize < static_cast<std::uint32_t>(dataSize))
      LNX_LOG(0, "stream_response not all data received (%d<>%d)!\n",
              static_cast<int>(frame.payloadSize), dataSize);
  }
  // The status block and the two header bytes behind it, as far as the buffer holds.
  if (status != nullptr && statusSize >= 10)
    std::memcpy(status, frame.statusBlock, static_cast<std::size_t>(std::min(statusSize, 30)));
  m_freeQueue.push_back(std::move(buffer));
  LNX_LOG(1, "kusb_stream_request: exit %d\n", result);
  return result;
}

}  // namespace QX
