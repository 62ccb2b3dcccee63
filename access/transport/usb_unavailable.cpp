// Until the library carries its USB driver, no scanner is found on USB: every entry
// answers the failure its callers expect from an absent device, never a success.

#include "access/transport/kusb.h"

int kusb_open(const char* /*name*/) { return -2; }

int kusb_close(int fd) { return fd == kKusbDescriptor ? 0 : -22; }

int kusb_stream() { return 0; }

int kusb_control_msg(int /*fd*/, int, int, int, int, std::uint8_t*, int, int) { return -22; }

int kusb_bulk_write(int /*fd*/, int, std::uint8_t*, int, int) { return -22; }

int kusb_bulk_read(int /*fd*/, int, std::uint8_t*, int, int) { return -22; }

int kusb_bulk_transfer(int /*fd*/, int, std::uint8_t*, int, int) { return -22; }

int kusb_stream_request(int /*fd*/, const std::uint8_t*, bool, std::uint8_t*, int,
                        std::uint8_t*, std::uint32_t) {
  return -1;
}
