#pragma once

// The USB transport: a scanner of the main brand on USB through libusb-1.0. The open
// device is known to the rest of the transport by the pseudo-descriptor 999; every
// function taking a descriptor rejects another with -22 (-1 for a stream request).

#include <cstdint>

namespace QX {
class IClock;
class IUsbHost;
}  // namespace QX

// 999, or -2 when no scanner could be opened. The name is not used.
int kusb_open(const char* name);
// Closes the device, frees the device list and ends libusb; 0, or -22.
int kusb_close(int fd);
// 1 when the open device speaks the stream protocol (product id 0x60), else 0.
int kusb_stream();
// One control transfer on the open device: bytes moved or a libusb error.
int kusb_control_msg(int fd, int requestType, int request, int value, int index,
                     unsigned char* data, int length, int timeoutMs);
// Bulk transfers in pieces of at most 4 MiB: bytes moved or a libusb error.
int kusb_bulk_write(int fd, int endpoint, const unsigned char* data, int length, int timeoutMs);
int kusb_bulk_read(int fd, int endpoint, unsigned char* data, int length, int timeoutMs);
int kusb_bulk_transfer(int fd, int endpoint, unsigned char* data, int length, int timeoutMs);
// One command on a stream-mode device: the data bytes moved (0 for control requests) or
// -1. The status block of the answer is copied into status (statusSize bytes, at least 10).
int kusb_stream_request(int fd, const unsigned char* commandBlock, bool toScanner,
                        unsigned char* status, int statusSize, unsigned char* data,
                        int dataSize);

namespace QX {

constexpr int kUsbDescriptor = 999;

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

// The transport's log lines; level 1 and 2 are the detailed levels.
void KusbLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace QX
