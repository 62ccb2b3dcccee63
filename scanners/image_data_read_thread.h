#pragma once

// The producer of a main-brand page: a thread that issues image READs as fast as the
// scanner answers and stores each answer in an element of the driver's ring.

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/clock.h"
#include "scanners/scan_data_queue.h"

namespace QX {

// Where the read thread gets image data: one READ of at most `length` bytes; 0 and the
// bytes delivered in `count`, or the composite code that ended the data (the end of the
// medium among them).
class IScanDataSource {
 public:
  virtual ~IScanDataSource() = default;
  virtual int GetImageData(std::uint8_t* buffer, int length, int& count) = 0;
};

class CImageDataReadThread {
 public:
  // Pause between two READs that brought nothing.
  static constexpr std::int64_t kPollMs = 10;
  // Pause between two looks at a full ring: the consumer empties an element of a
  // scanner's buffer size in well under a millisecond, and a ring left waiting a longer
  // pause could run dry before the worker looks again.
  static constexpr std::int64_t kFullPollMs = 1;
  // How long the worker goes on without delivering an element (READs that bring
  // nothing, or a ring nobody empties) before it gives up with the time-out code.
  static constexpr std::int64_t kDefaultStallLimitMs = 60'000;

  CImageDataReadThread() = default;
  virtual ~CImageDataReadThread();
  CImageDataReadThread(const CImageDataReadThread&) = delete;
  CImageDataReadThread& operator=(const CImageDataReadThread&) = delete;

  void SetRing(CLockFreeScanDataQueue* ring) { m_pRing = ring; }
  void SetSource(IScanDataSource* source) { m_pSource = source; }
  void SetClock(IClock* clock) { m_pClock = clock; }
  void SetStallLimitMs(std::int64_t ms) { m_stallLimitMs = ms; }

  // Starts the worker with READs of min(size, element size) bytes. The previous worker
  // must have been stopped.
  void StartReadingData(int size);
  // Asks the worker to end and joins it: it returns after the READ in progress and at
  // most one pause.
  void StopReadingData();

  // Asks the worker to end without joining it; safe from any thread. The consumer then
  // finds the stop code once the ring is empty.
  void RequestStop() { m_bStop.store(true); }

  // After the worker ended without publishing its last result (a ring full past the
  // limit, or a stop request): that code; else 0. Read by the consumer once the ring is empty.
  int UnpublishedResult() const { return m_iUnpublished.load(); }

 private:
  static void WorkerThread(void* self);
  static void DoWork(CImageDataReadThread* self);
  // Fills one element: 0 with at least one byte, or the code that ends the data; a stop
  // request during READs that bring nothing sets `stopped` instead.
  static int ReadBuffer(CImageDataReadThread* self, ScanDataElem* element, bool& stopped);
  int ReadDataFromScanner(std::uint8_t* buffer, int& received);

  std::thread m_thread;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_iUnpublished{0};
  int m_iReadSize = 0;
  std::int64_t m_stallLimitMs = kDefaultStallLimitMs;
  CLockFreeScanDataQueue* m_pRing = nullptr;  // not owned
  IScanDataSource* m_pSource = nullptr;       // not owned
  IClock* m_pClock = nullptr;                 // null: the system clock
};

}  // namespace QX
