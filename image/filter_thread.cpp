#include "image/filter_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "image/helper_functions.h"
#include "image/image_result_codes.h"
#include "image/line_buffer.h"
#include "runtime/spin_wait.h"

namespace QX {
namespace {

constexpr std::size_t kCacheLine = 64;

std::size_t BufferStride(std::int32_t lineBytes) {
  return (static_cast<std::size_t>(lineBytes) + kCacheLine - 1) / kCacheLine * kCacheLine;
}

// The ring: at least 256 KB of buffers, between 8 and 4096 of them.
constexpr std::size_t kRingBytes = 256 * 1024;
constexpr std::size_t kMinLineBuffers = 8;
constexpr std::size_t kMaxLineBuffers = 4096;

// An output thread asleep on an empty ring is woken once a quarter of the ring is
// queued; should the upstream slow down before that, it looks again after this long,
// so a line never waits longer for delivery.
constexpr auto kFullLinesPatience = std::chrono::milliseconds(1);

}  // namespace

std::int32_t CFilterThread::LineBuffersFor(std::int32_t lineBytes) {
  const std::size_t stride = BufferStride(std::max(lineBytes, 1));
  std::size_t count = kMinLineBuffers;
  while (count < kMaxLineBuffers && count * stride < kRingBytes) {
    count *= 2;
  }
  return static_cast<std::int32_t>(count);
}

CFilterThread::~CFilterThread() {
  StopOutputThread();
  Clear();
}

ImageTransferResult CFilterThread::OpenPage(const ImageTransferHeader& header) {
  // A negative width would give a negative or zero size; it is refused like width 0.
  // The refusal leaves the stage as it was: a thread of an earlier page may still be
  // reading the line size.
  const std::int32_t lineBytes = UsableLineBytes(header.colorDepth, header.width);
  if (lineBytes == 0) {
    return FilterError(eFilterThreadInvalidColorDepth);
  }

  StopOutputThread();
  Clear();
  m_header = header;
  m_iLinesOut = 0;
  m_iLineBytes = lineBytes;

  const std::size_t stride = BufferStride(m_iLineBytes);
  const std::size_t buffers = static_cast<std::size_t>(LineBuffersFor(m_iLineBytes));
  m_pBuffers = AllocateLineBuffer(static_cast<std::int64_t>(stride * (buffers + 1) + kCacheLine - 1));
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(m_pBuffers) % kCacheLine;
  unsigned char* const first = m_pBuffers + (misalignment == 0 ? 0 : kCacheLine - misalignment);
  m_freeLines.SetCapacity(buffers);
  m_fullLines.SetCapacity(buffers);
  m_iWakeLines = std::max<std::size_t>(buffers / 4, 1);
  for (std::size_t i = 0; i < buffers; ++i) {
    m_freeLines.Push(first + stride * i);
  }
  m_pScratchLine = first + stride * buffers;
  std::memset(m_pScratchLine, 0, static_cast<std::size_t>(m_iLineBytes));

  m_outputThread = std::thread(&CFilterThread::OutputLinesThread, this);
  return NextReceiver().OpenPage(header);
}

unsigned char* CFilterThread::GetLine() {
  m_pCurrentLine = nullptr;
  if (m_pBuffers == nullptr) {
    return nullptr;  // no page open: nothing would ever free a buffer
  }
  for (;;) {
    if (m_bFailed.load(std::memory_order_acquire)) {
      // Zeroed again each time: the upstream writes into it and nothing reads it.
      std::memset(m_pScratchLine, 0, static_cast<std::size_t>(m_iLineBytes));
      return m_pScratchLine;
    }
    unsigned char* line = nullptr;
    if (m_freeLines.Pop(line)) {
      m_pCurrentLine = line;
      return line;
    }
    // With short lines the other side is usually about to push: watch the ring first.
    if (!SpinUntil([this] { return FreeLinesReady(); })) {
      WaitForFreeLines();
    }
  }
}

ImageTransferResult CFilterThread::SubmitLine() {
  if (m_bFailed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(m_resultMutex);
    return m_result;
  }
  if (m_pCurrentLine == nullptr) {
    throw std::logic_error("CFilterThread::SubmitLine without a line from GetLine");
  }
  m_fullLines.Push(m_pCurrentLine);
  m_pCurrentLine = nullptr;
  SignalFullLines(false);
  return {};
}

ImageTransferResult CFilterThread::Flush() {
  StopOutputThread();
  {
    std::lock_guard<std::mutex> lock(m_resultMutex);
    if (m_result.Failed()) {
      return m_result;
    }
  }
  // Lines the thread did not get to: it was asked to stop before it first looked, or
  // it woke to the stop request with a line just queued.
  unsigned char* line = nullptr;
  while (m_fullLines.Pop(line)) {
    ImageTransferResult result;
    try {
      result = DoSubmitLine(line);
    } catch (...) {
      result = FilterError(eFilterThreadExceptionCaught);
    }
    if (result.Failed()) {
      Latch(result);
      return result;
    }
    m_freeLines.Push(line);
  }
  CHelperFunctions::CheckOutputLength(m_header.length, m_iLinesOut, "CFilterThread");
  return NextReceiver().Flush();
}

ImageTransferResult CFilterThread::ClosePage() {
  const ImageTransferResult result = Flush();
  Clear();
  if (result.Failed()) {
    NextReceiver().CancelPage();
    return result;
  }
  return NextReceiver().ClosePage();
}

ImageTransferResult CFilterThread::CancelPage() {
  StopOutputThread();
  Clear();
  return NextReceiver().CancelPage();
}

void CFilterThread::OutputLinesThread(void* stage) {
  CFilterThread* self = static_cast<CFilterThread*>(stage);
  try {
    self->DoOutputLines();
  } catch (...) {
    self->Latch(FilterError(eFilterThreadExceptionCaught));
    self->SignalFreeLines(true);  // an upstream waiting in GetLine must see the failure
  }
}

void CFilterThread::DoOutputLines() {
  if (m_bStop.load()) {
    return;
  }
  for (;;) {
    // Once started, the thread looks at the stop request only when the ring is empty,
    // so it delivers what was queued before the request.
    unsigned char* line = nullptr;
    while (m_fullLines.Pop(line)) {
      const ImageTransferResult result = DoSubmitLine(line);
      if (result.Failed()) {
        Latch(result);
      }
      m_freeLines.Push(line);
      SignalFreeLines(result.Failed());
      if (result.Failed()) {
        return;
      }
    }
    if (!SpinUntil([this] { return FullLinesReady(); })) {
      WaitForFullLines();
    }
    if (m_bStop.load()) {
      return;
    }
  }
}

ImageTransferResult CFilterThread::DoSubmitLine(unsigned char* line) {
  ++m_iLinesOut;
  unsigned char* buffer = NextReceiver().GetLine();
  if (buffer == nullptr) {
    return FilterError(eFilterNextBufferNull);
  }
  std::memcpy(buffer, line, static_cast<std::size_t>(m_iLineBytes));
  return NextReceiver().SubmitLine();
}

void CFilterThread::Latch(const ImageTransferResult& failure) {
  std::lock_guard<std::mutex> lock(m_resultMutex);
  m_result = failure;
  m_bFailed.store(true, std::memory_order_release);
  m_bStop.store(true);
}

void CFilterThread::StopOutputThread() {
  m_bStop.store(true);
  SignalFullLines(true);
  if (m_outputThread.joinable()) {
    m_outputThread.join();
  }
}

void CFilterThread::Clear() {
  // Only while no output thread runs.
  m_bStop.store(false);
  {
    std::lock_guard<std::mutex> lock(m_resultMutex);
    m_result = {};
    m_bFailed.store(false, std::memory_order_release);
  }
  {
    std::lock_guard<std::mutex> lock(m_signalMutex);
    m_bFreeSignalled = true;
    m_bFullSignalled = true;
  }
  unsigned char* line = nullptr;
  while (m_freeLines.Pop(line)) {
  }
  while (m_fullLines.Pop(line)) {
  }
  m_pCurrentLine = nullptr;
  m_pScratchLine = nullptr;
  FreeLineBuffer(m_pBuffers);
  m_pBuffers = nullptr;
}

bool CFilterThread::FreeLinesReady() const {
  return !m_freeLines.Empty() || m_bFailed.load(std::memory_order_acquire);
}

bool CFilterThread::FullLinesReady() const { return !m_fullLines.Empty() || m_bStop.load(); }

// A signal and a wait meet on the waiting flag: the signalling thread changes the
// ring (or the stop or failure flag) and then reads the waiting flag with a
// read-modify-write; the waiting thread sets the flag with a read-modify-write and then
// looks at the ring again. Both operations are on the same atomic, so either the
// signal sees the announced wait, or the waiter sees the change and does not sleep.
// Both sides share one condition variable, so a signal wakes every waiter: each
// goes back to sleep unless its own flag was set.

void CFilterThread::SignalFreeLines(bool force) {
  if (!m_iFreeWaiting.fetch_or(0)) {
    return;
  }
  if (!force && m_freeLines.Size() < m_iWakeLines) {
    return;  // the upstream sleeps on until a batch of buffers is free
  }
  {
    std::lock_guard<std::mutex> lock(m_signalMutex);
    m_bFreeSignalled = true;
  }
  m_signal.notify_all();
}

void CFilterThread::SignalFullLines(bool force) {
  if (!m_iFullWaiting.fetch_or(0)) {
    return;
  }
  if (!force && m_fullLines.Size() < m_iWakeLines) {
    return;  // the output thread sleeps on until a batch of lines is queued
  }
  {
    std::lock_guard<std::mutex> lock(m_signalMutex);
    m_bFullSignalled = true;
  }
  m_signal.notify_all();
}

void CFilterThread::WaitForFreeLines() {
  std::unique_lock<std::mutex> lock(m_signalMutex);
  m_iFreeWaiting.exchange(1);
  if (!FreeLinesReady()) {
    m_signal.wait(lock, [this] { return m_bFreeSignalled; });
  }
  m_bFreeSignalled = false;
  m_iFreeWaiting.store(0);
}

void CFilterThread::WaitForFullLines() {
  std::unique_lock<std::mutex> lock(m_signalMutex);
  m_iFullWaiting.exchange(1);
  if (!FullLinesReady()) {
    m_signal.wait_for(lock, kFullLinesPatience, [this] { return m_bFullSignalled; });
  }
  m_bFullSignalled = false;
  m_iFullWaiting.store(0);
}

}  // namespace QX
