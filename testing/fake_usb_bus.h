#pragma once

// What a fake USB host lists: the attached devices with their ids and endpoint
// descriptors, and whether the list has been taken. Shared by the fake scanners of both
// brands; not thread-safe, each fake guards it with its own lock.

#include <cstdint>
#include <vector>

#include "access/transport/usb_device.h"

namespace qx::testing {

struct FakeUsbDevice {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  // Endpoint addresses of interface 0, in descriptor order.
  std::vector<std::uint8_t> endpoints{0x81, 0x02};
  bool configReadable = true;
  bool opens = true;
  // Their attributes in the same order; an endpoint without one is a bulk endpoint.
  std::vector<std::uint8_t> attributes{};

  std::uint8_t AttributesOf(std::size_t endpoint) const;
  bool HasBulkEndpoint(std::uint8_t address) const;
};

class FakeUsbBus {
 public:
  std::vector<FakeUsbDevice> devices;
  bool listTaken = false;

  // The device at index of a taken list, else null.
  const FakeUsbDevice* Listed(int index) const;
  // The IUsbHost answers, libusb's codes included.
  int Ids(int index, QX::UsbDeviceIds& ids) const;
  int Endpoints(int index, QX::UsbEndpointInfo* endpoints, int capacity) const;
  int Addresses(int index, std::uint8_t* addresses, int capacity) const;
};

}  // namespace qx::testing
