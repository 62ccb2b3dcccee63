#pragma once

// The USB side of the transport. The device is known to the rest of the transport by the
// pseudo-descriptor 999; every function that takes a descriptor rejects any other value
// (-22). Results of transfers are the bytes moved or a negative code.

#include <cstdint>

constexpr int kKusbDescriptor = 999;

// Finds and opens the scanner; 999 or -2. The name is not used.
int kusb_open(const char* name);
// Closes the device and leaves libusb; 0, or -22 for another descriptor.
int kusb_close(int fd);
// Whether the open device speaks the framed stream protocol.
int kusb_stream();
int kusb_control_msg(int fd, int requestType, int request, int value, int index,
                     std::uint8_t* data, int length, int timeoutMs);
// Bulk transfers in pieces of at most 4 MiB: bytes moved or a libusb error.
int kusb_bulk_write(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs);
int kusb_bulk_read(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs);
int kusb_bulk_transfer(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs);
// One command exchange of a stream-mode device: data bytes moved, or -1. The status
// block of the answer is copied into status (statusSize bytes, none below 10).
int kusb_stream_request(int fd, const std::uint8_t* commandBlock, bool toScanner,
                        std::uint8_t* status, int statusSize, std::uint8_t* data,
                        std::uint32_t dataSize);

namespace QX {

class IClock;
class IUsbHost;

// The main brand's USB vendor id and the scanners it answers for; 0x60 speaks the stream
// protocol.
constexpr std::uint16_t kScannerVendorId = 0x2E1A;
constexpr std::uint16_t kScannerProductIds[] = {0x50, 0x55, 0x60, 0x61};
constexpr std::uint16_t kStreamProductId = 0x60;

// Time-out of control requests and of the bulk transfers of a command exchange.
constexpr int kUsbTimeoutMs = 60000;

// Where the transport reaches USB and time; null restores libusb and the system clock.
// Set while no device is open.
void SetUsbPlatform(IUsbHost* host, IClock* clock);
IUsbHost& UsbHost();
IClock& UsbClock();

}  // namespace QX
