/*
 * Implements the USB interface directly on libusb's default context. A caller takes the device
 * list, picks a device by its index, opens it and then transfers; an index holds only until the
 * list is freed or taken again. The shared host and the separately created ones use the same
 * context, so events handled through one can complete transfers started through another, while the
 * list and the open handle belong to the single object. Without an open device, transfers and
 * interface calls answer LIBUSB_ERROR_NO_DEVICE.
 */
#include <libusb-1.0/libusb.h>

#include "access/transport/usb_device.h"

namespace QX {

namespace {

// Wraps one libusb_transfer, allocated once and refilled by Submit for each receive. It borrows
// the device handle, so the host must not close the device while the transfer is in use.
class CLibusbTransfer final : public IUsbTransfer {
 public:
  CLibusbTransfer(libusb_device_handle* handle, std::uint8_t endpoint,
                  UsbTransferCallback callback, void* user)
      : m_handle(handle), m_endpoint(endpoint), m_callback(callback), m_user(user) {
    m_transfer = libusb_alloc_transfer(0);
  }
  ~CLibusbTransfer() override {
    if (m_transfer != nullptr) libusb_free_transfer(m_transfer);
  }
  bool Valid() const { return m_transfer != nullptr; }

  int Submit(unsigned char* buffer, int length) override {
    // Filled in again on each call because the buffer may change; that buffer must stay alive
    // until the callback has run. The final 0 means no time-out.
    libusb_fill_bulk_transfer(m_transfer, m_handle, m_endpoint, buffer, length, &Completed,
                              this, 0);
    return libusb_submit_transfer(m_transfer);
  }
  int Cancel() override { return libusb_cancel_transfer(m_transfer); }

 private:
  // Runs on whichever thread handles events. user_data is the object Submit put there, hence the
  // rule that it outlives a submitted transfer.
  static void LIBUSB_CALL Completed(libusb_transfer* transfer) {
    auto* self = static_cast<CLibusbTransfer*>(transfer->user_data);
    self->m_callback(self->m_user, transfer->status, transfer->actual_length);
  }

  libusb_device_handle* m_handle;
  std::uint8_t m_endpoint;
  UsbTransferCallback m_callback;
  void* m_user;
  libusb_transfer* m_transfer = nullptr;
};

class CLibusbHost final : public IUsbHost {
 public:
  // libusb counts references to the default context, so Init and Exit must pair up when several
  // hosts are in use.
  int Init() override { return libusb_init(nullptr); }
  void Exit() override { libusb_exit(nullptr); }

  int GetDeviceList() override {
    FreeDeviceList();
    const ssize_t count = libusb_get_device_list(nullptr, &m_list);
    if (count < 0) {
      m_list = nullptr;
      m_count = 0;
      return static_cast<int>(count);
    }
    m_count = static_cast<int>(count);
    return m_count;
  }
  void FreeDeviceList() override {
    // The 1 drops the list's references to its devices; an opened device stays valid because its
    // handle holds its own.
    if (m_list != nullptr) libusb_free_device_list(m_list, 1);
    m_list = nullptr;
    m_count = 0;
  }

  int GetDeviceIds(int index, UsbDeviceIds& ids) override {
    libusb_device* device = Device(index);
    if (device == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    libusb_device_descriptor descriptor{};
    const int result = libusb_get_device_descriptor(device, &descriptor);
    if (result < 0) return result;
    ids.vendor = descriptor.idVendor;
    ids.product = descriptor.idProduct;
    return 0;
  }

  int GetEndpointAddresses(int index, std::uint8_t* addresses, int capacity) override {
    return ForEachEndpoint(index, capacity, [&](int i, const libusb_endpoint_descriptor& e) {
      addresses[i] = e.bEndpointAddress;
    });
  }
  int GetEndpoints(int index, UsbEndpointInfo* endpoints, int capacity) override {
    return ForEachEndpoint(index, capacity, [&](int i, const libusb_endpoint_descriptor& e) {
      endpoints[i] = {e.bDescriptorType, e.bEndpointAddress, e.bmAttributes};
    });
  }

  int Open(int index) override {
    libusb_device* device = Device(index);
    if (device == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    // The index is checked first, so a bad one leaves the current device open. Close also resets
    // m_handle, which stays null if libusb_open fails.
    Close();
    return libusb_open(device, &m_handle);
  }
  void Close() override {
    if (m_handle != nullptr) libusb_close(m_handle);
    m_handle = nullptr;
  }

  int ClaimInterface(int number) override {
    return m_handle ? libusb_claim_interface(m_handle, number) : LIBUSB_ERROR_NO_DEVICE;
  }
  int ReleaseInterface(int number) override {
    return m_handle ? libusb_release_interface(m_handle, number) : LIBUSB_ERROR_NO_DEVICE;
  }

  int ControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, unsigned char* data, std::uint16_t length,
                      unsigned int timeoutMs) override {
    if (m_handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return libusb_control_transfer(m_handle, requestType, request, value, index, data, length,
                                   timeoutMs);
  }

  int BulkTransfer(std::uint8_t endpoint, unsigned char* data, int length, int* transferred,
                   unsigned int timeoutMs) override {
    *transferred = 0;
    if (m_handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return libusb_bulk_transfer(m_handle, endpoint, data, length, transferred, timeoutMs);
  }

  std::unique_ptr<IUsbTransfer> AllocBulkInTransfer(std::uint8_t endpoint,
                                                    UsbTransferCallback callback,
                                                    void* user) override {
    if (m_handle == nullptr) return nullptr;
    auto transfer = std::make_unique<CLibusbTransfer>(m_handle, endpoint, callback, user);
    if (!transfer->Valid()) return nullptr;
    return transfer;
  }

  int HandleEvents(int timeoutMs) override {
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 and 500000.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return libusb_handle_events_timeout_completed(nullptr, &timeout, nullptr);
  }
  // Acts on the shared default context, so it can also wake a thread that handles events for
  // another host.
  void InterruptEvents() override { libusb_interrupt_event_handler(nullptr); }

 private:
  // Hands the first capacity endpoints of interface 0, alternate setting 0, of
  // configuration 0 to take; their count or an error.
  template <class Take>
  int ForEachEndpoint(int index, int capacity, Take take) {
    libusb_device* device = Device(index);
    if (device == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    libusb_config_descriptor* config = nullptr;
    // The endpoint descriptors live inside config, which is freed below, so take must copy what it
    // wants. With three endpoints and a capacity of 2 the result is 2.
    const int result = libusb_get_config_descriptor(device, 0, &config);
    if (result < 0) return result;
    int count = 0;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
      for (int i = 0; i < setting.bNumEndpoints && count < capacity; ++i)
        take(count++, setting.endpoint[i]);
    }
    libusb_free_config_descriptor(config);
    return count;
  }

  // Null before a list is taken, after it is freed and for an index out of range. The pointer is
  // borrowed from the list.
  libusb_device* Device(int index) const {
    if (m_list == nullptr || index < 0 || index >= m_count) return nullptr;
    return m_list[index];
  }

  libusb_device** m_list = nullptr;
  int m_count = 0;
  libusb_device_handle* m_handle = nullptr;
};

}  // namespace

IUsbHost& SystemUsbHost() {
  static CLibusbHost host;
  return host;
}

std::unique_ptr<IUsbHost> NewSystemUsbHost() { return std::make_unique<CLibusbHost>(); }

}  // namespace QX
