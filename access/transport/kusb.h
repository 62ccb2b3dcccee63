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
int kusb_bulk_write(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs);
int kusb_bulk_read(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs);
int kusb_bulk_transfer(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs);
// One command exchange of a stream-mode device: data bytes moved, or -1.
int kusb_stream_request(int fd, const std::uint8_t* commandBlock, bool toScanner,
                        std::uint8_t* status, int statusSize, std::uint8_t* data,
                        std::uint32_t dataSize);
