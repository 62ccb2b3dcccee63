// Arbitrary bytes as what a second-brand scanner answers: the inquiry block, data-status
// blocks (whole or cut short, with any ready count and end flags), image data of any
// length on bulk IN, and paper-status blocks. The driver opens the scanner, scans one page
// at a native or an interpolated resolution through its read thread and runs a
// calibration; it must neither read nor write past what it holds nor wait for ever. When
// the script runs out the scanner is gone, which ends every poll.

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "access/transport/usb_device.h"
#include "runtime/clock.h"
#include "scanners/velmora_protocol.h"
#include "scanners/velmora_rv_scanner.h"

namespace {

using Block = std::vector<std::uint8_t>;

// Time passes only by sleeping.
class ScriptClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_now.load(); }
  void SleepMs(std::int64_t ms) override {
    m_now.fetch_add(ms);
    std::this_thread::yield();
  }

 private:
  std::atomic<std::int64_t> m_now{0};
};

class ScriptedScanner final : public QX::IUsbHost {
 public:
  Block inquiry;
  std::deque<Block> dataStatus;
  std::deque<Block> data;
  std::deque<Block> paperStatus;

  int Init() override { return 0; }
  void Exit() override {}
  int GetDeviceList() override { return 1; }
  void FreeDeviceList() override {}
  int GetDeviceIds(int, QX::UsbDeviceIds& ids) override {
    ids.vendor = QX::kVelmoraVendorId;
    ids.product = QX::kVelmoraProductIds[0];
    return 0;
  }
  int GetEndpointAddresses(int, std::uint8_t* addresses, int capacity) override {
    const std::uint8_t listed[] = {0x83, 0x02};
    const int count = std::min(capacity, 2);
    std::copy_n(listed, count, addresses);
    return count;
  }
  int GetEndpoints(int, QX::UsbEndpointInfo* endpoints, int capacity) override {
    const QX::UsbEndpointInfo listed[] = {{5, 0x83, 2}, {5, 0x02, 2}};
    const int count = std::min(capacity, 2);
    std::copy_n(listed, count, endpoints);
    return count;
  }
  int Open(int) override { return 0; }
  void Close() override {}
  int ClaimInterface(int) override { return 0; }
  int ReleaseInterface(int) override { return 0; }

  int ControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t, std::uint16_t,
                      unsigned char* data, std::uint16_t length, unsigned int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (requestType != 0xC2) return length;  // every command is taken
    Block answer;
    if (request == QX::kVelmoraInquiry) {
      answer = inquiry;
    } else {
      std::deque<Block>& script = request == QX::kVelmoraDataStatus ? dataStatus : paperStatus;
      if (script.empty()) return LIBUSB_ERROR_NO_DEVICE;
      answer = std::move(script.front());
      script.pop_front();
    }
    const int count = std::min<int>(length, static_cast<int>(answer.size()));
    std::copy_n(answer.begin(), count, data);
    return count;
  }

  int BulkTransfer(std::uint8_t endpoint, unsigned char* buffer, int length, int* transferred,
                   unsigned int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    *transferred = 0;
    if ((endpoint & 0x80) == 0) {
      *transferred = length;
      return 0;
    }
    if (data.empty()) return LIBUSB_ERROR_NO_DEVICE;
    const Block chunk = std::move(data.front());
    data.pop_front();
    *transferred = std::min<int>(length, static_cast<int>(chunk.size()));
    std::copy_n(chunk.begin(), *transferred, buffer);
    return chunk.size() % 7 == 3 ? LIBUSB_ERROR_TIMEOUT : 0;  // a time-out with bytes too
  }

  std::unique_ptr<QX::IUsbTransfer> AllocBulkInTransfer(std::uint8_t, QX::UsbTransferCallback,
                                                        void*) override {
    return nullptr;
  }
  int HandleEvents(int) override { return 0; }
  void InterruptEvents() override {}

 private:
  std::mutex m_mutex;
};

// Reads n bytes of the input, fewer at its end.
Block Take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  n = std::min(n, size);
  Block taken(data, data + n);
  data += n;
  size -= n;
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t settings = data[0];
  const long pixels = 8 + data[1] % 120;
  const long lines = 1 + data[2] % 200;
  data += 3;
  size -= 3;

  // The parsers alone, on the first bytes cut at every length.
  for (int length = 0; length <= 48 && static_cast<std::size_t>(length) <= size; length += 4) {
    const Block exact(data, data + length);
    QX::VelmoraInquiry inquiry;
    QX::VelmoraPaperStatus paper;
    QX::VelmoraDataStatus status;
    if (QX::ParseVelmoraInquiry(exact.data(), length, inquiry))
      QX::FindVelmoraModel(inquiry.modelCode);
    QX::ParseVelmoraPaperStatus(exact.data(), length, paper);
    if (QX::ParseVelmoraDataStatus(exact.data(), length, status)) {
      if (status.ready < 0) __builtin_trap();
      const std::int64_t wanted = QX::VelmoraLastDataCount(status.ready, 4096, status.flags % 97);
      if (wanted < 0 || wanted > 4096) __builtin_trap();
    }
  }

  ScriptedScanner scanner;
  scanner.inquiry = Take(data, size, 48);
  while (size >= 2) {
    const std::uint8_t kind = data[0] % 3;
    const std::size_t length = data[1];
    data += 2;
    size -= 2;
    Block record = Take(data, size, length);
    (kind == 0   ? scanner.dataStatus
     : kind == 1 ? scanner.data
                 : scanner.paperStatus)
        .push_back(std::move(record));
  }

  ScriptClock clock;
  QX::SetVelmoraUsbPlatform(&scanner, &clock);
  {
    CVelmoraRVScanner driver;
    if (driver.OpenScanner(0)) {
      static const long kResolutions[] = {300, 600, 800, 1000, 1200, 2400};
      const long resolution = kResolutions[(settings >> 1) % 6];
      const PKF_DATA_TYPE type = (settings & 1) ? ePkfColour : ePkfGray;
      driver.SetCentreJustfy((settings & 0x80) != 0);
      if (driver.SetScanWindow(pixels, lines, 0, 0, resolution, type) && driver.StartScan()) {
        std::vector<unsigned char> line(static_cast<std::size_t>(driver.GetBufferLineBytes()));
        int result = 0;
        while ((result = driver.ReadLine(line.data())) != CVelmoraRVScanner::kEndOfData)
          if (result == CVelmoraRVScanner::kNoLineYet) std::this_thread::yield();
        driver.StopScan();
      }
      bool present = false;
      bool loaded = false;
      bool key = false;
      driver.IsMediaReady(present, loaded, key);
      unsigned width = 0;
      driver.GetMediaWidth(&width);
      driver.NormaliseScanner(nullptr);
    }
  }
  QX::SetVelmoraUsbPlatform(nullptr, nullptr);
  return 0;
}
