#pragma once

// A second-brand scanner on USB behind the libusb interface. It models the device: it
// decodes every vendor request by the wire format (request type, value and index 0, the
// block length of each request), answers the inquiry block of its model, the paper,
// media and data status, takes the window and the tone curve (checking the CRC-32/BZIP2
// that follows the table), runs a calibration for a number of status requests, and during
// a scan makes a scripted page ready in steps, hands it out on bulk IN 0x83 as announced
// by request 0x70, and marks the last data and the end of the page in the data flags.
// Any request or bulk transfer can be made to stall, time out (on the clock), go short or
// unplug the scanner.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "access/transport/usb_device.h"
#include "runtime/clock.h"
#include "testing/fake_usb_bus.h"

namespace qx::testing {

// CRC-32/BZIP2 bit by bit, as the scanner checks it.
std::uint32_t VelmoraCrc(const std::uint8_t* data, std::size_t length);

// A page of `lines` lines of `lineBytes` bytes in which no two neighbouring lines and no
// two neighbouring bytes are alike, so a lost, doubled or shifted byte shows.
std::vector<std::uint8_t> MakeVelmoraPage(int lineBytes, int lines);

class FakeVelmoraScanner final : public QX::IUsbHost {
 public:
  using Device = FakeUsbDevice;
  // A second-brand scanner with bulk IN 0x83 and bulk OUT 0x02.
  static Device ScannerDevice();

  // One vendor request as the scanner received it; words of a host-to-device block.
  struct Request {
    std::uint8_t type = 0;
    std::uint8_t request = 0;
    std::vector<std::uint32_t> words;
  };

  enum class Failure { kStall, kTimeout, kShort, kUnplug };
  // How the scanner tells the end of a page: the last-data flag with the last bytes and
  // the page-ended flag once they are read, or the page-ended flag alone.
  enum class PageEnd { kLastDataThenEnded, kEndedOnly };

  FakeVelmoraScanner(QX::IClock& clock, std::uint32_t modelCode = 62,
                     std::uint32_t firmware = 0x0203);
  ~FakeVelmoraScanner() override;

  void SetDevices(std::vector<Device> devices);
  void SetModel(std::uint32_t modelCode, std::uint32_t firmware);
  void SetClaimFails(bool fails);
  void SetPaper(std::uint32_t paperFlags, bool startKey, std::uint32_t state = 3);
  void SetMedia(std::uint32_t width, std::uint32_t offset);
  // The image data the next scan delivers, in the scanner's line format.
  void SetPage(std::vector<std::uint8_t> data);
  // Bytes made ready per data-status request (0: the whole page at once).
  void SetReadyStep(std::size_t bytes);
  void SetPageEnd(PageEnd end);
  // The data of the page never become ready.
  void SetDataStalled(bool stalled);
  // Paper-status requests during which a calibration reports itself running.
  void SetCalibrationPolls(int polls);
  // A calibration under way completes: the next paper status shows it ended.
  void FinishCalibration();

  // The nth request of that code (1 = the next), or the nth bulk transfer, fails so; a
  // short one moves half the bytes and one more.
  void FailRequest(std::uint8_t request, int nth, Failure failure);
  void FailBulk(int nth, Failure failure);
  void Unplug();

  // What the scanner saw.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsOf(std::uint8_t request) const;
  std::vector<std::uint32_t> Window() const;
  std::vector<std::uint8_t> ToneCurveBlock() const;
  bool ToneCurveCrcGood() const;
  std::vector<int> BulkInLengths() const;
  std::vector<std::uint32_t> Calibrations() const;
  bool Scanning() const;
  bool InterfaceClaimed() const;
  bool IsOpen() const;
  int InitCount() const;
  int ExitCount() const;
  std::size_t PageBytesSent() const;

  // IUsbHost.
  int Init() override;
  void Exit() override;
  int GetDeviceList() override;
  void FreeDeviceList() override;
  int GetDeviceIds(int index, QX::UsbDeviceIds& ids) override;
  int GetEndpointAddresses(int index, std::uint8_t* addresses, int capacity) override;
  int GetEndpoints(int index, QX::UsbEndpointInfo* endpoints, int capacity) override;
  int Open(int index) override;
  void Close() override;
  int ClaimInterface(int number) override;
  int ReleaseInterface(int number) override;
  int ControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, unsigned char* data, std::uint16_t length,
                      unsigned int timeoutMs) override;
  int BulkTransfer(std::uint8_t endpoint, unsigned char* data, int length, int* transferred,
                   unsigned int timeoutMs) override;
  // The scanner has no background transfers.
  std::unique_ptr<QX::IUsbTransfer> AllocBulkInTransfer(std::uint8_t endpoint,
                                                        QX::UsbTransferCallback callback,
                                                        void* user) override;
  int HandleEvents(int timeoutMs) override;
  void InterruptEvents() override {}

 private:
  // Counts a transfer under key and plays a failure set for it: 0 to go on (shortened
  // tells whether to move fewer bytes), else the libusb error to answer. A time-out waits
  // on the clock without the lock.
  int PlayFailure(int key, std::unique_lock<std::mutex>& lock, unsigned int timeoutMs,
                  bool& shortened);
  // Answers a device-to-host request into block; its length, or a libusb error.
  int Answer(std::uint8_t request, std::uint8_t* block, int length);
  int Take(std::uint8_t request, const std::vector<std::uint32_t>& words, int length);
  // The open device, or null.
  const Device* OpenDevice() const { return m_deviceOpen ? &m_openDevice : nullptr; }

  QX::IClock& m_clock;
  mutable std::mutex m_mutex;
  FakeUsbBus m_bus;
  std::uint32_t m_modelCode;
  std::uint32_t m_firmware;
  bool m_claimFails = false;
  std::uint32_t m_paperFlags = 3;
  bool m_startKey = false;
  std::uint32_t m_state = 3;
  std::uint32_t m_mediaWidth = 0;
  std::uint32_t m_mediaOffset = 0;
  std::vector<std::uint8_t> m_page;
  std::size_t m_readyStep = 0;
  PageEnd m_pageEnd = PageEnd::kLastDataThenEnded;
  bool m_dataStalled = false;
  int m_calibrationPolls = 3;

  // Failures by request code; bulk transfers under the key -1.
  std::map<int, std::vector<std::pair<int, Failure>>> m_failures;
  std::map<int, int> m_counts;

  int m_initCount = 0;
  int m_exitCount = 0;
  bool m_deviceOpen = false;
  Device m_openDevice;
  bool m_claimed = false;
  bool m_unplugged = false;

  std::vector<Request> m_requests;
  std::vector<std::uint32_t> m_window;
  std::vector<std::uint8_t> m_toneCurve;
  bool m_toneCurveDue = false;
  std::vector<int> m_bulkInLengths;
  std::vector<std::uint32_t> m_calibrations;
  int m_calibrationLeft = 0;

  bool m_scanning = false;
  std::size_t m_available = 0;  // bytes of the page made ready so far
  std::size_t m_cursor = 0;     // bytes of the page sent
  std::size_t m_announced = 0;  // bytes the host announced it reads next
};

// Points the second brand's driver at a fake and a clock for one scope.
class ScopedVelmoraUsbPlatform {
 public:
  ScopedVelmoraUsbPlatform(QX::IUsbHost& host, QX::IClock& clock);
  ~ScopedVelmoraUsbPlatform();
  ScopedVelmoraUsbPlatform(const ScopedVelmoraUsbPlatform&) = delete;
  ScopedVelmoraUsbPlatform& operator=(const ScopedVelmoraUsbPlatform&) = delete;
};

}  // namespace qx::testing
