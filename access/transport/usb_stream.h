#pragma once

// The stream protocol of stream-mode USB scanners: every command goes out as one request
// frame, answers come back as response frames through one background receive, and
// image data the scanner pushes during a scan is queued until an image read takes it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "access/transport/usb_device.h"
#include "runtime/clock.h"

namespace QX {

struct ReceiveBufferFree {
  void operator()(unsigned char* block) const noexcept;
};
using ReceiveBuffer = std::unique_ptr<unsigned char, ReceiveBufferFree>;

class CUsbStream {
 public:
  static constexpr int kFreeBuffers = 10;
  static constexpr int kSendTimeoutMs = 2000;
  static constexpr int kReceiveTimeoutMs = 5000;
  // Yields of the processor before the wait for an answer sleeps.
  static constexpr int kReceiveYields = 200;
  static constexpr int kEventWaitMs = 100;
  static constexpr int kDrainTimeoutMs = 100;
  // How long stop waits for a cancelled receive to be reported.
  static constexpr int kCancelWaitMs = 1000;
  // Pause pushed images above this many queued, resume at ResumeQueue or fewer.
  static constexpr std::size_t kPauseQueue = 4;
  static constexpr std::size_t kResumeQueue = 1;

  CUsbStream(IUsbHost& host, IClock& clock, std::uint8_t endpointIn, std::uint8_t endpointOut);
  ~CUsbStream();
  CUsbStream(const CUsbStream&) = delete;
  CUsbStream& operator=(const CUsbStream&) = delete;

  // Sends the start request, drains what the scanner still holds, starts the event thread
  // and the background receive. False when the stream cannot run.
  bool Start();
  // Releases interface 0, ends the receive and the event thread, frees every buffer.
  void Stop();

  int Request(const unsigned char* commandBlock, bool toScanner, unsigned char* status,
              int statusSize, unsigned char* data, int dataSize);

  // For tests.
  std::uint32_t RequestCounter() const { return m_requestCounter; }
  void SetRequestCounter(std::uint32_t counter) { m_requestCounter = counter; }
  std::size_t ImageQueueSize() const { return m_imageQueue.size(); }
  std::size_t FreeQueueSize() const { return m_freeQueue.size(); }
  bool Paused() const { return m_paused; }
  bool EventThreadRunning() const { return m_eventThread.joinable(); }

 private:
  static void TransferDone(void* self, int status, int actualLength);
  void EventLoop();
  bool SendFrame(const unsigned char* commandBlock, const unsigned char* payload,
                 std::size_t payloadSize, bool pause);
  // A control request whose counter is given back when restoreCounter.
  bool SendControl(std::uint8_t command, bool restoreCounter);
  // Waits for the background receive, resubmits it on the next free buffer and returns the
  // received buffer with its length; null on failure.
  ReceiveBuffer Receive(int& received, int& status);
  int Answer(ReceiveBuffer buffer, int received, bool pushedImage, bool toScanner,
             unsigned char* status, int statusSize, unsigned char* data, int dataSize);
  int Fail(ReceiveBuffer buffer);

  IUsbHost& m_host;
  IClock& m_clock;
  std::uint8_t m_endpointIn;
  std::uint8_t m_endpointOut;

  std::unique_ptr<unsigned char[]> m_requestFrame;
  std::uint32_t m_requestCounter = 0;
  std::uint32_t m_imageRequestCounter = 0;
  std::uint32_t m_expectedSequence = 0;
  bool m_pushRequestSent = false;
  bool m_noPush = false;
  bool m_paused = false;
  bool m_receivePending = false;

  std::unique_ptr<IUsbTransfer> m_transfer;
  std::deque<ReceiveBuffer> m_freeQueue;
  std::deque<ReceiveBuffer> m_imageQueue;

  // The hand-over from the event thread: the receive's outcome, published by m_received.
  std::atomic<bool> m_received{false};
  std::atomic<int> m_receivedStatus{0};
  std::atomic<int> m_receivedLength{0};

  std::atomic<bool> m_stop{true};
  std::thread m_eventThread;
};

}  // namespace QX
