#include "scanners/image_data_read_thread.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "command/scanner_result_codes.h"

namespace QX {

namespace {

constexpr int kNullBuffer = 57;        // "NULL buffer in data reader thread."
constexpr int kReaderException = 58;   // "Exception in data reader thread."
constexpr int kTransferTimeOut = 79;   // "USB Timeout occured when transfering data."
constexpr int kStoppedCode = 48;       // "Scan. Error occured during ScanCmd."

}  // namespace

CImageDataReadThread::~CImageDataReadThread() {
  // A driver stops its page before it goes; should it not have, the worker must not
  // outlive the ring it fills.
  if (m_thread.joinable()) StopReadingData();
}

void CImageDataReadThread::StartReadingData(int size) {
  if (m_thread.joinable()) throw std::logic_error("read thread already running");
  m_bStop.store(false);
  m_iUnpublished.store(0);
  m_iReadSize = std::min(size, m_pRing != nullptr ? m_pRing->ElementSize() : 0);
  m_thread = std::thread(&CImageDataReadThread::WorkerThread, this);
}

void CImageDataReadThread::StopReadingData() {
  m_bStop.store(true);
  if (m_thread.joinable()) m_thread.join();
}

void CImageDataReadThread::WorkerThread(void* self) {
  auto* me = static_cast<CImageDataReadThread*>(self);
  try {
    DoWork(me);
  } catch (...) {
    // Nothing may leave a thread; the consumer learns of it from the unpublished result.
    std::fputs("Exception caught in CImageDataReadThread::WorkerThread\n", stderr);
    me->m_iUnpublished.store(nsTAVI::ScannerComponentErrorCode(kReaderException));
  }
}

void CImageDataReadThread::DoWork(CImageDataReadThread* self) {
  IClock& clock = self->m_pClock != nullptr ? *self->m_pClock : SystemClock();
  std::int64_t fullSince = -1;
  while (!self->m_bStop.load()) {
    ScanDataElem* element = self->m_pRing->BeginProduce();
    if (element == nullptr) {
      const std::int64_t now = clock.NowMs();
      if (fullSince < 0) fullSince = now;
      if (now - fullSince >= self->m_stallLimitMs) {
        self->m_iUnpublished.store(nsTAVI::ScannerComponentErrorCode(kTransferTimeOut));
        return;
      }
      clock.SleepMs(kFullPollMs);
      continue;
    }
    fullSince = -1;
    bool stopped = false;
    const int r = ReadBuffer(self, element, stopped);
    if (stopped) break;
    if (r != 0) element->result = r;
    self->m_pRing->EndProduce();
    if (r != 0) return;
  }
  self->m_iUnpublished.store(nsTAVI::ScannerComponentErrorCode(kStoppedCode));
}

int CImageDataReadThread::ReadBuffer(CImageDataReadThread* self, ScanDataElem* element, bool& stopped) {
  if (element->data == nullptr) return nsTAVI::ScannerComponentErrorCode(kNullBuffer);
  try {
    IClock& clock = self->m_pClock != nullptr ? *self->m_pClock : SystemClock();
    const std::int64_t deadline = clock.NowMs() + self->m_stallLimitMs;
    element->filled = 0;
    for (;;) {
      int received = 0;
      const int r = self->ReadDataFromScanner(element->data, received);
      // The count is the device's word: never more than was asked for.
      element->filled = std::clamp(received, 0, self->m_iReadSize);
      if (r != 0) return r;
      if (element->filled > 0) return 0;
      // Nothing yet: the scanner is still moving the original to the first line.
      if (self->m_bStop.load()) {
        stopped = true;
        return 0;
      }
      if (clock.NowMs() >= deadline) return nsTAVI::ScannerComponentErrorCode(kTransferTimeOut);
      clock.SleepMs(kPollMs);
    }
  } catch (...) {
    return nsTAVI::ScannerComponentErrorCode(kReaderException);
  }
}

int CImageDataReadThread::ReadDataFromScanner(std::uint8_t* buffer, int& received) {
  if (m_pSource == nullptr) return nsTAVI::ScannerComponentErrorCode(kNullBuffer);
  return m_pSource->GetImageData(buffer, m_iReadSize, received);
}

}  // namespace QX
