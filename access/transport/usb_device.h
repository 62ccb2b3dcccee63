#pragma once

// The few libusb calls the USB transport makes, behind one small interface. Production
// uses libusb itself (SystemUsbHost); tests hand in a fake scanner that speaks the same
// wire format. Results are libusb's codes (0 or a count on success, LIBUSB_ERROR_* below
// zero) and transfer states are libusb_transfer_status values, whoever answers.

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>

namespace QX {

// The two fields of a device descriptor that pick a scanner.
struct UsbDeviceIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

// One endpoint descriptor as the device lists it.
struct UsbEndpointInfo {
  std::uint8_t descriptorType = 0;  // 5 for an endpoint
  std::uint8_t address = 0;         // bit 7 set for IN
  std::uint8_t attributes = 0;      // bits 0-1 the transfer type, 2 for bulk
};

// Called on the event-handling thread when a background transfer ends: its
// libusb_transfer_status and the bytes it received.
using UsbTransferCallback = void (*)(void* user, int status, int actualLength);

// One background bulk IN transfer without time-out, reused from one receive to the next.
// It must not be destroyed while submitted.
class IUsbTransfer {
 public:
  virtual ~IUsbTransfer() = default;
  // Starts receiving at most length bytes into buffer; 0 or a libusb error.
  virtual int Submit(unsigned char* buffer, int length) = 0;
  // Asks for a submitted transfer to end; its callback still follows (as cancelled).
  virtual int Cancel() = 0;
};

// libusb's default context with at most one device list and one open device.
class IUsbHost {
 public:
  virtual ~IUsbHost() = default;
  virtual int Init() = 0;
  virtual void Exit() = 0;
  // Takes the list of attached devices, kept until FreeDeviceList; the count or an error.
  virtual int GetDeviceList() = 0;
  virtual void FreeDeviceList() = 0;
  virtual int GetDeviceIds(int index, UsbDeviceIds& ids) = 0;
  // Endpoint addresses of interface 0, alternate setting 0, of configuration 0, at most
  // capacity of them; their count or an error.
  virtual int GetEndpointAddresses(int index, std::uint8_t* addresses, int capacity) = 0;
  // The same endpoints with their type and attributes.
  virtual int GetEndpoints(int index, UsbEndpointInfo* endpoints, int capacity) = 0;
  virtual int Open(int index) = 0;
  virtual void Close() = 0;
  virtual int ClaimInterface(int number) = 0;
  virtual int ReleaseInterface(int number) = 0;
  // Bytes moved or an error.
  virtual int ControlTransfer(std::uint8_t requestType, std::uint8_t request,
                              std::uint16_t value, std::uint16_t index, unsigned char* data,
                              std::uint16_t length, unsigned int timeoutMs) = 0;
  // 0 or an error; transferred holds the bytes moved in both cases.
  virtual int BulkTransfer(std::uint8_t endpoint, unsigned char* data, int length,
                           int* transferred, unsigned int timeoutMs) = 0;
  // Null when none can be had.
  virtual std::unique_ptr<IUsbTransfer> AllocBulkInTransfer(std::uint8_t endpoint,
                                                            UsbTransferCallback callback,
                                                            void* user) = 0;
  // Runs completions for up to timeoutMs; 0 or an error (LIBUSB_ERROR_INTERRUPTED goes on).
  virtual int HandleEvents(int timeoutMs) = 0;
  // Makes a running HandleEvents return at once.
  virtual void InterruptEvents() = 0;
};

// libusb itself, for the main brand's transport.
IUsbHost& SystemUsbHost();
// Another libusb host with a device list and an open device of its own, for a driver
// that opens its scanner apart from the main brand's transport.
std::unique_ptr<IUsbHost> NewSystemUsbHost();

}  // namespace QX
