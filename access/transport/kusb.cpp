/*
 * Opens one USB scanner and moves control, bulk and stream data to and from it through an
 * IUsbHost, which is libusb unless SetUsbPlatform has set another. The functions share a single
 * UsbState. kusb_open lists the devices, takes the endpoints of a matching one, reads its
 * descriptor and claims interface 0, and it undoes these steps when one fails. The transfer
 * functions refuse to work until that has succeeded. A device with the stream product id also gets
 * a CUsbStream, which carries the requests of kusb_stream_request until kusb_close stops it.
 */
#include "access/transport/kusb.h"

#include <algorithm>
#include <cstdarg>
#include <memory>

#include "access/transport/transport_log.h"
#include "access/transport/usb_device.h"
#include "access/transport/usb_stream.h"
#include "runtime/clock.h"

namespace QX {

namespace {

// Largest piece of one libusb bulk transfer.
constexpr int kBulkPiece = 4194304;

// The one USB device of the process. Callers hold the library lock.
struct UsbState {
  IUsbHost* host = nullptr;  // null: libusb
  IClock* clock = nullptr;   // null: the system clock
  // True between a successful Init and its Exit, so that each Init is matched by one Exit.
  bool initialised = false;
  bool open = false;
  bool stream = false;
  // -1 until a configuration has been read; bulk reads then use the caller's endpoint number and
  // the stream uses 0x81 and 0x02.
  int endpointIn = -1;
  int endpointOut = -1;
  std::unique_ptr<CUsbStream> streamer;
};

UsbState& State() {
  static UsbState state;
  return state;
}

bool IsScannerProduct(std::uint16_t product) {
  return std::find(std::begin(kScannerProductIds), std::end(kScannerProductIds), product) !=
         std::end(kScannerProductIds);
}

void EndLibusb(UsbState& state) {
  // The list goes before Exit, because libusb's devices belong to the context that Exit ends.
  // Clearing the flag makes a second call skip Exit.
  UsbHost().FreeDeviceList();
  if (state.initialised) UsbHost().Exit();
  state.initialised = false;
}

// Takes the endpoints of a qualifying device: false (endpoints untouched) when it lacks
// one direction. A configuration that cannot be read leaves the endpoints as they were.
bool TakeEndpoints(UsbState& state, int index) {
  std::uint8_t addresses[2] = {};
  const int count = UsbHost().GetEndpointAddresses(index, addresses, 2);
  if (count < 0) return true;
  // Bit 0x80 of a USB endpoint address marks the IN direction. Both orders are accepted: {0x81,
  // 0x02} and {0x02, 0x81} each give IN 0x81 and OUT 0x02, while {0x81, 0x82} has no OUT and
  // {0x02, 0x03} no IN.
  const bool firstIn = count >= 1 && (addresses[0] & 0x80) != 0;
  if (count < 1 || !firstIn) {
    if (count < 2 || (addresses[1] & 0x80) == 0) {
      LNX_LOG(0, "No USB in-endpoint available!");
      return false;
    }
    state.endpointOut = addresses[0];
    state.endpointIn = addresses[1];
    return true;
  }
  if (count < 2 || (addresses[1] & 0x80) != 0) {
    LNX_LOG(0, "No USB out-endpoint available!");
    return false;
  }
  state.endpointIn = addresses[0];
  state.endpointOut = addresses[1];
  return true;
}

}  // namespace

void SetUsbPlatform(IUsbHost* host, IClock* clock) {
  State().host = host;
  State().clock = clock;
}

// The pointer is looked up on each call, so a platform set or reset between two opens takes effect
// at once. The state does not own it.
IUsbHost& UsbHost() { return State().host ? *State().host : SystemUsbHost(); }
IClock& UsbClock() { return State().clock ? *State().clock : SystemClock(); }

}  // namespace QX

using namespace QX;

int kusb_open(const char*) {
  UsbState& state = State();
  IUsbHost& host = UsbHost();
  // A second open replaces the first instead of leaking its device and event thread.
  if (state.initialised) kusb_close(kKusbDescriptor);

  if (host.Init() < 0) return -2;
  state.initialised = true;
  const int count = host.GetDeviceList();
  if (count <= 0) {
    if (count == 0) LNX_LOG(0, "Did not found any Ormand scanner!");
    EndLibusb(state);
    return -2;
  }

  int opened = -1;
  std::uint16_t product = 0;
  // The loop ends at the first device that really opens; one that matches but refuses to open is
  // passed over for the next.
  for (int i = 0; i < count && opened < 0; ++i) {
    UsbDeviceIds ids;
    if (host.GetDeviceIds(i, ids) < 0) continue;
    if (ids.vendor != kScannerVendorId || !IsScannerProduct(ids.product)) continue;
    if (!TakeEndpoints(state, i)) continue;
    LNX_LOG(0,
            "LIBUSB: Found Ormand scanner, vendor 0x%X, productid 0x%X, stream %d, iEpIn 0x%02X, "
            "iEpOut 0x%02X",
            ids.vendor, ids.product, ids.product == kStreamProductId ? 1 : 0,
            state.endpointIn & 0xFF, state.endpointOut & 0xFF);
    if (host.Open(i) == 0) {
      opened = i;
      product = ids.product;
    }
  }
  if (opened < 0) {
    LNX_LOG(0, "Did not found any Ormand scanner!");
    EndLibusb(state);
    return -2;
  }
  state.stream = product == kStreamProductId;

  bool ok = false;
  unsigned char descriptor[18] = {};
  // The standard GET_DESCRIPTOR request for the 18-byte device descriptor. It shows that the
  // device answers, which being listed and opened does not prove.
  const int got = host.ControlTransfer(0x80, 6, 0x0100, 0, descriptor, sizeof descriptor,
                                       kUsbTimeoutMs);
  // Descriptor fields are little-endian: the bytes 0x1A, 0x2E at 8 and 9 give vendor 0x2E1A. After
  // a short answer these bytes may still be zero, so the length is checked as well.
  const std::uint16_t vendor = static_cast<std::uint16_t>(descriptor[8] | descriptor[9] << 8);
  if (got == static_cast<int>(sizeof descriptor) && vendor == kScannerVendorId) {
    LNX_LOG(0, "Ormand device OK: Vendor: %04X, ProductId: %d", vendor,
            descriptor[10] | descriptor[11] << 8);
    if (host.ClaimInterface(0) == 0) {
      ok = true;
      if (state.stream) {
        // Without endpoints from the configuration the stream uses the usual pair.
        const auto in = static_cast<std::uint8_t>(state.endpointIn >= 0 ? state.endpointIn : 0x81);
        const auto out =
            static_cast<std::uint8_t>(state.endpointOut >= 0 ? state.endpointOut : 0x02);
        state.streamer = std::make_unique<CUsbStream>(host, UsbClock(), in, out);
        if (!state.streamer->Start()) {
          // The streamer works through the host, so it is stopped and destroyed before the device
          // is closed below.
          state.streamer->Stop();
          state.streamer.reset();
          ok = false;
        }
      }
    }
  }
  if (!ok) {
    host.Close();
    LNX_LOG(0, "Did not found any Ormand scanner!");
    EndLibusb(state);
    state.stream = false;
    return -2;
  }
  // Set last, so transfers through the public functions are refused until the whole open has
  // succeeded.
  state.open = true;
  return kKusbDescriptor;
}

int kusb_close(int fd) {
  if (fd != kKusbDescriptor) return -22;
  UsbState& state = State();
  IUsbHost& host = UsbHost();
  if (state.open) {
    // The streamer has to be gone before Close takes the device away from under it.
    if (state.streamer) {
      state.streamer->Stop();
      state.streamer.reset();
    } else {
      host.ReleaseInterface(0);
    }
    host.Close();
  }
  state.open = false;
  state.stream = false;
  // Also runs when nothing is open, so closing 999 after a failed open returns 0 and does no
  // second Exit.
  EndLibusb(state);
  return 0;
}

int kusb_stream() { return State().stream ? 1 : 0; }

int kusb_control_msg(int fd, int requestType, int request, int value, int index,
                     std::uint8_t* data, int length, int timeoutMs) {
  if (fd != kKusbDescriptor) return -22;
  if (!State().open) return LIBUSB_ERROR_NO_DEVICE;
  // The length field of a control transfer has 16 bits; a larger length would be cut by the cast
  // below.
  if (length < 0 || length > 0xFFFF || (data == nullptr && length > 0))
    return LIBUSB_ERROR_INVALID_PARAM;
  // A negative time-out becomes 0, which libusb takes as no limit; cast directly it would turn
  // into a huge number.
  return UsbHost().ControlTransfer(static_cast<std::uint8_t>(requestType),
                                   static_cast<std::uint8_t>(request),
                                   static_cast<std::uint16_t>(value),
                                   static_cast<std::uint16_t>(index), data,
                                   static_cast<std::uint16_t>(length),
                                   static_cast<unsigned int>(std::max(timeoutMs, 0)));
}

int kusb_bulk_write(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs) {
  if (fd < 0) return -22;
  // Clearing bit 0x80 forces the OUT direction whatever the caller passed. A positive but wrong
  // descriptor is refused in kusb_bulk_transfer with the same -22.
  const int result = kusb_bulk_transfer(fd, endpoint & 0x7F, data, length, timeoutMs);
  LNX_LOG(2, "bulk write %d returned %d", length, result);
  return result;
}

int kusb_bulk_read(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs) {
  if (fd < 0) return -22;
  // The endpoint found in the configuration wins over the caller's number; without one, endpoint 1
  // becomes 0x81.
  const int in = State().endpointIn >= 0 ? State().endpointIn : (endpoint | 0x80);
  const int result = kusb_bulk_transfer(fd, in, data, length, timeoutMs);
  LNX_LOG(2, "bulk read %d returned %d", length, result);
  return result;
}

int kusb_bulk_transfer(int fd, int endpoint, std::uint8_t* data, int length, int timeoutMs) {
  if (fd != kKusbDescriptor) return -22;
  LNX_LOG(2, "kusb_bulk_transfer: %d", length);
  if (!State().open) return LIBUSB_ERROR_NO_DEVICE;
  if (length < 0 || (data == nullptr && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
  int moved = 0;
  while (moved < length) {
    // For example, 10485760 bytes go as 4194304, 4194304 and 2097152. A length of 0 never enters
    // the loop and returns 0.
    const int piece = std::min(length - moved, kBulkPiece);
    int transferred = 0;
    const int result = UsbHost().BulkTransfer(static_cast<std::uint8_t>(endpoint), data + moved,
                                              piece, &transferred,
                                              static_cast<unsigned int>(std::max(timeoutMs, 0)));
    if (result < 0) {
      LNX_LOG(0, "Error doing bulk transfer:");
      LNX_LOG(0, "  iRet = %d", result);
      LNX_LOG(0, "  iBytesXferred = %d", transferred);
      LNX_LOG(0, "  bulk.ep = %d", endpoint);
      LNX_LOG(0, "  bulk.len = %d", piece);
      LNX_LOG(0, "  bulk.timeout = %d", timeoutMs);
      LNX_LOG(0, "  bulk.data = %x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(data)));
      // The bytes of earlier pieces are not reported: a caller sees either the full count or the
      // error.
      return result;
    }
    moved += transferred;
    LNX_LOG(1, "bulk_transfer, size %d", transferred);
    // A short piece means the other side has finished; asking for more would wait until the
    // time-out.
    if (transferred < piece) break;
  }
  return moved;
}

int kusb_stream_request(int fd, const std::uint8_t* commandBlock, bool toScanner,
                        std::uint8_t* status, int statusSize, std::uint8_t* data,
                        std::uint32_t dataSize) {
  // Request takes the size as an int, so anything above 0x7FFFFFFF is refused before the cast.
  if (fd != kKusbDescriptor || !State().streamer || dataSize > 0x7FFFFFFFu) return -1;
  return State().streamer->Request(commandBlock, toScanner, status, statusSize, data,
                                   static_cast<int>(dataSize));
}
