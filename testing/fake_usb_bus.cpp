/*
 * Answers a USB host's listing questions from a plain vector of devices. Listed is the gate for
 * the index-based queries, so before the list is taken, or with an index outside it, they give
 * LIBUSB_ERROR_NOT_FOUND. Addresses builds on Endpoints and passes its error codes on.
 */
#include "testing/fake_usb_bus.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>

namespace qx::testing {

std::uint8_t FakeUsbDevice::AttributesOf(std::size_t endpoint) const {
  return endpoint < attributes.size() ? attributes[endpoint]
                                      : static_cast<std::uint8_t>(LIBUSB_TRANSFER_TYPE_BULK);
}

bool FakeUsbDevice::HasBulkEndpoint(std::uint8_t address) const {
  // The low two bits of the attributes hold the transfer type: 2 is bulk, 3 is interrupt.
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    if (endpoints[i] == address && (AttributesOf(i) & 3) == LIBUSB_TRANSFER_TYPE_BULK) return true;
  return false;
}

const FakeUsbDevice* FakeUsbBus::Listed(int index) const {
  if (!listTaken || index < 0 || index >= static_cast<int>(devices.size())) return nullptr;
  return &devices[static_cast<std::size_t>(index)];
}

int FakeUsbBus::Ids(int index, QX::UsbDeviceIds& ids) const {
  const FakeUsbDevice* device = Listed(index);
  if (device == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  ids.vendor = device->vendor;
  ids.product = device->product;
  return 0;
}

int FakeUsbBus::Endpoints(int index, QX::UsbEndpointInfo* endpoints, int capacity) const {
  const FakeUsbDevice* device = Listed(index);
  if (device == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  // Only the endpoint queries fail here; Ids still answers for such a device.
  if (!device->configReadable) return LIBUSB_ERROR_IO;
  const int count = std::min(capacity, static_cast<int>(device->endpoints.size()));
  for (int i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    endpoints[i] = {LIBUSB_DT_ENDPOINT, device->endpoints[at], device->AttributesOf(at)};
  }
  return count;
}

int FakeUsbBus::Addresses(int index, std::uint8_t* addresses, int capacity) const {
  QX::UsbEndpointInfo endpoints[32];
  const int count = Endpoints(index, endpoints, std::min(capacity, 32));
  // A negative count is an error code: the loop copies nothing and the code is returned.
  for (int i = 0; i < count; ++i) addresses[i] = endpoints[i].address;
  return count;
}

}  // namespace qx::testing
