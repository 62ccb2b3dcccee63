#pragma once

// A pass-through stage that moves the rest of the chain onto a thread of its own. The
// upstream writes each line into one of the stage's line buffers and returns at once;
// the stage's output thread hands the lines, in order, to the receiver. The header
// passes unchanged and line contents are not altered.
//
// The buffers hold at least 256 KB (at least eight lines, at most 4096): thousands of
// short lines, so that a side that ran dry sleeps and is woken once per batch of lines
// rather than once per line. A sleeping side is woken only when a quarter of the ring
// is ready for it (or at a stop, a failure, or after a millisecond with lines queued).
//
// Two threads use a stage during a page: the upstream's (every receiver operation, and
// every page-level call to the receiver) and the output thread (the receiver's
// GetLine/SubmitLine). Buffers travel through two single-producer single-consumer
// rings; one mutex and condition variable carry both wake-ups, a second mutex guards
// the failure the output thread latched. No lock is held while calling the receiver.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "image/filter.h"
#include "image/spsc_queue.h"

namespace QX {

class CFilterThread : public CFilter {
 public:
  CFilterThread() = default;
  ~CFilterThread() override;
  CFilterThread(const CFilterThread&) = delete;
  CFilterThread& operator=(const CFilterThread&) = delete;

  // Refuses a page whose lines have no usable size (depth outside 1 to 6, width 0 or
  // negative, a line beyond 2 GiB) with filter error 1016 before anything is opened;
  // otherwise starts the output thread and returns the receiver's OpenPage result.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  // A free line buffer, waiting while all are queued or being delivered; once a
  // failure is latched, a zero-filled scratch line that goes nowhere. Null when no
  // page is open.
  unsigned char* GetLine() override;
  // Queues the line of the last GetLine, or returns the latched failure.
  ImageTransferResult SubmitLine() override;
  // Stops the output thread, delivers what is still queued, then flushes the receiver.
  // A failure latched by the output thread is returned here too, so a delivery that
  // fails after the upstream's last line never ends as a closed page.
  ImageTransferResult Flush() override;
  // Flush, free the page, then the receiver's ClosePage; when the flush failed the
  // receiver's page is cancelled instead and the failure returned.
  ImageTransferResult ClosePage() override;
  // Stops the output thread, drops undelivered lines, then the receiver's CancelPage.
  ImageTransferResult CancelPage() override;

 // The number of line buffers the stage takes for lines of `lineBytes` bytes.
  static std::int32_t LineBuffersFor(std::int32_t lineBytes);

 private:

  static void OutputLinesThread(void* stage);
  void DoOutputLines();
  ImageTransferResult DoSubmitLine(unsigned char* line);
  void Latch(const ImageTransferResult& failure);
  bool FreeLinesReady() const;
  bool FullLinesReady() const;
  void StopOutputThread();
  void Clear();
  // Wake the other side when it sleeps and `force` is set or a quarter of the ring is
  // ready for it.
  void SignalFreeLines(bool force);
  void SignalFullLines(bool force);
  void WaitForFreeLines();
  void WaitForFullLines();

  // Set once per page, or only on failure, stop and sleep: read by both threads.
  ImageTransferHeader m_header;
  std::int32_t m_iLineBytes = 0;
  unsigned char* m_pScratchLine = nullptr;
  // One block holds the queue buffers and the scratch line, each on its own
  // cache lines so that the two threads never share one. A buffer that leaves the
  // rings without coming back is thus still freed with the page.
  unsigned char* m_pBuffers = nullptr;
  std::thread m_outputThread;
  std::mutex m_signalMutex;
  std::mutex m_resultMutex;
  std::condition_variable m_signal;
  bool m_bFreeSignalled = false;
  bool m_bFullSignalled = false;
  std::atomic<bool> m_bStop{false};
  // Mirrors m_result.Failed() so that the line path tests for a latched failure
  // without the lock; m_result itself is read and written under m_resultMutex.
  std::atomic<bool> m_bFailed{false};
  ImageTransferResult m_result;

  std::size_t m_iWakeLines = 1;  // a quarter of the buffers: the batch that wakes a side
  CSpscQueue<unsigned char*> m_freeLines;  // output thread pushes, upstream pops
  CSpscQueue<unsigned char*> m_fullLines;  // upstream pushes, output thread pops

  // Set by a thread about to sleep for free or full lines. A signal takes the mutex and
  // wakes the condition variable only when the other side announced a sleep, so a line
  // that finds both threads busy costs no lock. Each sits with the fields that the
  // thread signalling through it writes per line, away from the other thread's.
  alignas(64) unsigned char* m_pCurrentLine = nullptr;  // upstream
  std::atomic<int> m_iFullWaiting{0};
  alignas(64) std::int32_t m_iLinesOut = 0;  // output thread
  std::atomic<int> m_iFreeWaiting{0};
};

}  // namespace QX
