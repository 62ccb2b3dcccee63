#include "image/filter_thread.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "image/helper_functions.h"
#include "image/image_result_codes.h"

namespace QX {
namespace {

constexpr std::size_t kCacheLine = 64;

std::size_t BufferStride(std::int32_t lineBytes) {
  return (static_cast<std::size_t>(lineBytes) + kCacheLine - 1) / kCacheLine * kCacheLine;
}

}  // namespace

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
  m_pBuffers = new (std::align_val_t{kCacheLine}) unsigned char[stride * (kLineBuffers + 1)];
  for (int i = 0; i < kLineBuffers; ++i) {
    m_freeLines.Push(m_pBuffers + stride * static_cast<std::size_t>(i));
  }
  m_pScratchLine = m_pBuffers + stride * kLineBuffers;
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
    if (FailureLatched()) {
      // Zeroed again each time: the upstream writes into it and nothing reads it.
      std::memset(m_pScratchLine, 0, static_cast<std::size_t>(m_iLineBytes));
      return m_pScratchLine;
    }
    unsigned char* line = nullptr;
    if (m_freeLines.Pop(line)) {
      m_pCurrentLine = line;
      return line;
    }
    WaitForFreeLines();
  }
}

ImageTransferResult CFilterThread::SubmitLine() {
  {
    std::lock_guard<std::mutex> lock(m_resultMutex);
    if (m_result.Failed()) {
      return m_result;
    }
  }
  if (m_pCurrentLine == nullptr) {
    throw std::logic_error("CFilterThread::SubmitLine without a line from GetLine");
  }
  m_fullLines.Push(m_pCurrentLine);
  m_pCurrentLine = nullptr;
  SignalFullLines();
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
    self->SignalFreeLines();  // an upstream waiting in GetLine must see the failure
  }
}

void CFilterThread::DoOutputLines() {
  if (m_bStop.load()) {
    return;
  }
  for (;;) {
    unsigned char* line = nullptr;
    while (m_fullLines.Pop(line)) {
      const ImageTransferResult result = DoSubmitLine(line);
      if (result.Failed()) {
        Latch(result);
      }
      m_freeLines.Push(line);
      SignalFreeLines();
      if (result.Failed()) {
        return;
      }
    }
    WaitForFullLines();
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
  m_bStop.store(true);
}

bool CFilterThread::FailureLatched() {
  std::lock_guard<std::mutex> lock(m_resultMutex);
  return m_result.Failed();
}

void CFilterThread::StopOutputThread() {
  m_bStop.store(true);
  SignalFullLines();
  if (m_outputThread.joinable()) {
    m_outputThread.join();
  }
}

void CFilterThread::Clear() {
  m_bStop.store(false);
  m_result = {};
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
  ::operator delete[](m_pBuffers, std::align_val_t{kCacheLine});
  m_pBuffers = nullptr;
}

void CFilterThread::SignalFreeLines() {
  {
    std::lock_guard<std::mutex> lock(m_signalMutex);
    m_bFreeSignalled = true;
  }
  m_signal.notify_one();
}

void CFilterThread::SignalFullLines() {
  {
    std::lock_guard<std::mutex> lock(m_signalMutex);
    m_bFullSignalled = true;
  }
  m_signal.notify_one();
}

void CFilterThread::WaitForFreeLines() {
  std::unique_lock<std::mutex> lock(m_signalMutex);
  m_signal.wait(lock, [this] { return m_bFreeSignalled; });
  m_bFreeSignalled = false;
}

void CFilterThread::WaitForFullLines() {
  std::unique_lock<std::mutex> lock(m_signalMutex);
  m_signal.wait(lock, [this] { return m_bFullSignalled; });
  m_bFullSignalled = false;
}

}  // namespace QX
