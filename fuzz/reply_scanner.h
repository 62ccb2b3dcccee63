/*
 * Feeds canned scanner replies and simulated time to the access code under test. An Input is one
 * cursor over the fuzz bytes; ReplyScanner holds a pointer to it, so the order in which the caller
 * issues commands decides which bytes answer which command. Methods that return a constant take
 * nothing from the input, and making one of them consume bytes would shift every later reply of a
 * stored input.
 */
#pragma once

// A low-level scanner for the harnesses that answers every command from the fuzz input,
// and an access clock whose sleeps return at once.
//
// Replies: per command a result byte (0 success, else a failure), a byte count (16 bits,
// little-endian) and that many reply bytes. Once the input is used up every command
// fails, so no input makes a caller wait long.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "access/transport/low_level_scanner.h"
#include "runtime/clock.h"

namespace qx::fuzz {

// A view that does not own its bytes. The harnesses fill it as {data, size}, so the member order
// matters. A copy would advance on its own, which is why users share it by pointer.
struct Input {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  // Past the end this gives 0 and leaves the position alone, so at never exceeds size and size -
  // at in Reply cannot wrap.
  std::uint8_t U8() { return at < size ? data[at++] : 0; }

  // The next reply: its result, and its bytes copied into buffer (at most length);
  // received gets the count.
  int Reply(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* received) {
    // Cleared before the early return, so a caller sees a count of 0 when the input is used up.
    if (received != nullptr) *received = 0;
    if (at >= size) return -1;
    const int result = U8();
    std::size_t n = U8() | static_cast<std::size_t>(U8()) << 8;
    // A count larger than what is left is cut to the rest of the input; a reply cut off inside its
    // count reads the absent bytes as 0.
    n = std::min(n, size - at);
    if (buffer != nullptr) std::memcpy(buffer, data + at, std::min<std::size_t>(n, length));
    if (received != nullptr) *received = static_cast<std::uint32_t>(n);  // may claim more
    // Skips the whole reply, including bytes that did not fit: with a count of 5 and a length of
    // 3, three bytes are copied, received gets 5 and the position moves by 5.
    at += n;
    return result;
  }
};

// Time moves only through SleepMs, so a 5000 ms wait polled with 100 ms sleeps ends after 50
// rounds, while a loop that never sleeps sees time stand still.
class NoWaitClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_now; }
  void SleepMs(std::int64_t ms) override { m_now += ms; }

 private:
  std::int64_t m_now = 0;
};

// Answers every command from the input.
class ReplyScanner : public OrmLowLevelScannerInterface {
 public:
  explicit ReplyScanner(Input* input) : m_in(input) {}
  int scanOpenLib() override { return 0; }
  int scanCloseLib() override { return 0; }
  int scanRescanScsiBus() override { return 0; }
  int scanOpenScanner(int) override { return 0; }
  int scanCloseScanner(int) override { return 0; }
  int scanGetLastAsc(int) override { return 0; }
  int scanSetLastAsc(int, std::uint32_t) override { return 0; }
  int scanGetNextScanner(int*, int*, int) override { return kOrmNotReachable; }
  int scanGetScannerInfo(int, int*, int*, int*) override { return 0; }
  int scanGetScannerId(int, int*) override { return 0; }
  int scanSetScsiParameters(std::uint32_t) override { return 0; }
  int scanGetScsiParameters(std::uint32_t*) override { return 0; }
  int scanInit(int*) override { return 0; }
  int scanGetNextId(int, std::uint8_t*) override { return 0; }
  int scanGetScsiInfo(int, int*, int*) override { return 0; }
  // Without a buffer the reply's count and data bytes are still consumed, which keeps the next
  // command aligned.
  int scanTestUnitReady(int) override { return m_in->Reply(nullptr, 0, nullptr); }
  // The count is not passed on, so a short reply shows only as buffer bytes left as the caller had
  // them.
  int scanInquiry(int, std::uint8_t* buffer, std::uint8_t length) override {
    return m_in->Reply(buffer, length, nullptr);
  }
  int scanInquiryPage(int, std::uint8_t* buffer, std::uint8_t length, std::uint8_t) override {
    return m_in->Reply(buffer, length, nullptr);
  }
  int scanScan(int, std::uint8_t*, std::uint8_t) override { return 0; }
  int scanGetBufferStatus(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanUseLargeBuffers(int) override { return 0; }
  int scanRead(int, std::uint8_t* buffer, std::uint32_t length, std::uint8_t, std::uint16_t,
               std::uint32_t* received) override {
    return m_in->Reply(buffer, length, received);
  }
  int scanReadImageData(int, std::uint8_t**, std::uint32_t, std::uint8_t, std::uint16_t,
                        std::uint32_t*) override {
    return 0;
  }
  int scanSend(int, std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override { return 0; }
  int scanSetWindow(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanSetTiledThr(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanGetError(const std::uint16_t*) override { return 0; }
  int scanObjectPosition(int, std::uint8_t, std::uint32_t) override { return 0; }
  int scanWriteBuffer(int, std::uint8_t*, std::uint8_t, std::uint8_t, std::uint32_t,
                      std::uint32_t) override {
    return 0;
  }
  // The unnamed arguments have no effect: reading the same place twice gives two successive
  // replies.
  int scanReadBuffer(int, std::uint8_t* buffer, std::uint8_t, std::uint8_t, std::uint32_t,
                     std::uint32_t length) override {
    return m_in->Reply(buffer, length, nullptr);
  }
  int scanReceiveDiagnostic(int, std::uint8_t* buffer, std::uint16_t length) override {
    return m_in->Reply(buffer, length, nullptr);
  }
  int scanSendDiagnostic(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanClose() override { return 0; }
  int scanReleaseUnit(int) override { return 0; }
  int scanReserveUnit(int) override { return 0; }
  int scanGetLineLength(const std::uint8_t*, int, int*, int) override { return 0; }
  // Takes a single byte with no result or count, giving 0 to 5 (13 gives 1), and 0 once the input
  // is used up.
  int getHardWareType(int) override { return m_in->U8() % 6; }
  int scanGetHostIp(int, char*, int) override { return -1; }
  int scanGetHostName(int, char* text, int size) override {
    // Must come before size - 1 is cast to unsigned, where a size of 0 would become a huge length.
    if (size <= 0) return -1;
    std::uint32_t n = 0;
    const int result = m_in->Reply(reinterpret_cast<std::uint8_t*>(text),
                                   static_cast<std::uint32_t>(size - 1), &n);
    // The count may exceed the room, so it is clamped again: with size 8 and a count of 20, seven
    // bytes are copied and the terminator goes to text[7]. A failed reply with no input left gives
    // an empty name.
    text[std::min<std::uint32_t>(n, static_cast<std::uint32_t>(size - 1))] = '\0';
    return result;
  }
  int scanUseSafeUSBTransfer(int, int) override { return 0; }
  int SetExpectedBytesPerLine(int, int) override { return 0; }
  int GetPcIpAndMask(int, std::uint32_t*, std::uint32_t*) override { return 0; }
  void SetGigabitScanner(int, int) override {}
  void scanToRawFile(int, OrmRawFile*) override {}
  void scanFromRawFile(int, OrmRawFile*) override {}
  int HasNoOfSTIscannersChanged() override { return 0; }
  void SetOneTouchReservationKey(int, const std::uint8_t*) override {}
  int TestScannerStillReserved(int) override { return 0; }
  int scanSupportStatus(const char*) override { return 1; }
  int scanSpeedTest(int) override { return 0; }
  int IsScannerUsb3Connected(int) override { return 0; }
  int IsAutoConfigured(int) override { return 0; }

 private:
  // Not owned; the Input must outlive the scanner.
  Input* m_in;
};

}  // namespace qx::fuzz
