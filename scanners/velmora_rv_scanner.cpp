#include "scanners/velmora_rv_scanner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "access/transport/usb_device.h"
#include "scanners/velmora_protocol.h"

namespace QX {

namespace {

// The one second-brand device of the process.
struct VelmoraUsb {
  std::mutex mutex;          // opening and releasing
  IUsbHost* host = nullptr;  // null: libusb
  IClock* clock = nullptr;   // null: the system clock
  bool open = false;
  // The object that opened the device; only it closes it. Its identity fields are
  // written only under the mutex, so another object may copy them under it.
  const CVelmoraRVScanner* owner = nullptr;
};

VelmoraUsb& Usb() {
  static VelmoraUsb usb;
  return usb;
}

IUsbHost& Host() {
  // An instance of its own: the main brand's transport keeps its device list and open
  // device in the other one.
  static const std::unique_ptr<IUsbHost> libusb = NewSystemUsbHost();
  return Usb().host != nullptr ? *Usb().host : *libusb;
}

IClock& Clock() { return Usb().clock != nullptr ? *Usb().clock : SystemClock(); }

bool IsScannerProduct(std::uint16_t product) {
  return std::find(std::begin(kVelmoraProductIds), std::end(kVelmoraProductIds), product) !=
         std::end(kVelmoraProductIds);
}

// A vendor control transfer on the open device: bytes moved or a libusb error.
int linux_control_msg(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                      unsigned int timeoutMs) {
  return Host().ControlTransfer(requestType, request, value, index, data, length, timeoutMs);
}

int ReadBlock(std::uint8_t request, std::uint8_t* block, int length) {
  return linux_control_msg(kVelmoraToHost, request, 0, 0, block, static_cast<std::uint16_t>(length),
                           kVelmoraTimeoutMs);
}

// The widest window the driver takes: more than 44 inches at 9600 dpi, and small enough
// that no line length, buffer size or interpolated width overflows.
constexpr long kMaxWindowPixels = 1L << 20;
constexpr long kMaxWindowLines = INT_MAX / 4;

}  // namespace

void SetVelmoraUsbPlatform(IUsbHost* host, IClock* clock) {
  std::lock_guard<std::mutex> lock(Usb().mutex);
  Usb().host = host;
  Usb().clock = clock;
}

}  // namespace QX

using namespace QX;

// ---- Construction and device -----------------------------------------------------------

CVelmoraRVScanner::CVelmoraRVScanner() = default;

CVelmoraRVScanner::~CVelmoraRVScanner() {
  // A scan still running would fill buffers that go with this object.
  if (m_readThread.joinable()) StopScan();
  m_pInterpolator.reset();
  Release();
}

bool CVelmoraRVScanner::OpenScanner(int) {
  Release();
  m_bAttached = false;
  if (OpenLinuxUsbScanner() != 0) return false;
  m_bAttached = true;
  return true;
}

int CVelmoraRVScanner::OpenLinuxUsbScanner() {
  VelmoraUsb& usb = Usb();
  std::lock_guard<std::mutex> lock(usb.mutex);
  if (usb.open && usb.owner != this) {
    // Listing while a scan or calibration runs on the open device: reopening it would
    // close the handle under that object.
    AdoptOpenScanner(*usb.owner);
    return 0;
  }
  IUsbHost& host = Host();
  m_iBulkInEndpoint = 0;
  m_iBulkOutEndpoint = 0;
  if (host.Init() < 0) return -2;
  const int count = host.GetDeviceList();
  if (count < 0) {
    host.Exit();
    return -2;
  }
  for (int i = 0; i < count; ++i) {
    UsbDeviceIds ids;
    if (host.GetDeviceIds(i, ids) < 0) continue;
    if (ids.vendor != kVelmoraVendorId || !IsScannerProduct(ids.product)) continue;
    UsbEndpointInfo endpoints[32];
    const int found = host.GetEndpoints(i, endpoints, static_cast<int>(std::size(endpoints)));
    if (found < 2) continue;
    // The first two endpoints must be one of each direction.
    if ((endpoints[0].address & 0x80) == (endpoints[1].address & 0x80)) continue;
    bool haveIn = false;
    bool haveOut = false;
    for (int e = 0; e < found; ++e) {
      if (endpoints[e].descriptorType != LIBUSB_DT_ENDPOINT) continue;
      if ((endpoints[e].attributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      const bool in = (endpoints[e].address & 0x80) != 0;
      if (in && !haveIn) {
        m_iBulkInEndpoint = endpoints[e].address & 0x0F;
        haveIn = true;
      } else if (!in && !haveOut) {
        m_iBulkOutEndpoint = endpoints[e].address & 0x0F;
        haveOut = true;
      }
    }
    if (host.Open(i) != 0) continue;
    if (CheckForVelmoraScanner() && host.ClaimInterface(0) == 0) {
      usb.open = true;  // the device list stays until Release
      usb.owner = this;
      return 0;
    }
    // A device that is not one of ours, or that another program holds: no other is tried.
    host.Close();
    host.FreeDeviceList();
    host.Exit();
    return -2;
  }
  host.FreeDeviceList();
  host.Exit();
  return -2;
}

bool CVelmoraRVScanner::CheckForVelmoraScanner() {
  std::uint8_t block[kVelmoraInquiryBytes] = {};
  const int received = ReadBlock(kVelmoraInquiry, block, kVelmoraInquiryBytes);
  VelmoraInquiry inquiry;
  if (!ParseVelmoraInquiry(block, received, inquiry)) return false;
  const VelmoraModel* model = FindVelmoraModel(inquiry.modelCode);
  if (model == nullptr) return false;

  std::memset(m_szModelName, 0, sizeof m_szModelName);
  std::snprintf(m_szModelName, sizeof m_szModelName, "%s", model->name);
  m_dWidthInches = model->widthInches;
  m_bMono = model->mono;
  m_iJustification = model->justification;
  ListModel();
  std::snprintf(m_szFirmwareVersion, sizeof m_szFirmwareVersion, "v%d:%d", inquiry.firmwareMajor,
                inquiry.firmwareMinor);
  return true;
}

void CVelmoraRVScanner::ListModel() {
  // "%s USB" cut to the 39 characters the entry holds before its terminator.
  ScannerListItemInfo item{};
  const std::string entry = std::string(m_szModelName) + " USB";
  entry.copy(item.name, sizeof item.name - 1);
  m_ScannerList.push_back(item);
}

void CVelmoraRVScanner::AdoptOpenScanner(const CVelmoraRVScanner& owner) {
  std::memcpy(m_szModelName, owner.m_szModelName, sizeof m_szModelName);
  std::memcpy(m_szFirmwareVersion, owner.m_szFirmwareVersion, sizeof m_szFirmwareVersion);
  m_dWidthInches = owner.m_dWidthInches;
  m_bMono = owner.m_bMono;
  m_iJustification = owner.m_iJustification;
  m_iBulkInEndpoint = owner.m_iBulkInEndpoint;
  m_iBulkOutEndpoint = owner.m_iBulkOutEndpoint;
  ListModel();
}

bool CVelmoraRVScanner::UpdateScannerList() {
  m_ScannerList.clear();
  OpenScanner(0);
  return true;
}

std::vector<std::string> CVelmoraRVScanner::GetScannerList() const {
  std::vector<std::string> names;
  for (const ScannerListItemInfo& item : m_ScannerList)
    names.emplace_back(item.name, strnlen(item.name, sizeof item.name));
  return names;
}

void CVelmoraRVScanner::Release() {
  VelmoraUsb& usb = Usb();
  std::lock_guard<std::mutex> lock(usb.mutex);
  if (!usb.open || usb.owner != this) return;
  IUsbHost& host = Host();
  host.ReleaseInterface(0);
  host.Close();
  host.FreeDeviceList();
  // Every open took libusb once; leaving it here keeps repeated list refreshes from
  // piling up.
  host.Exit();
  usb.open = false;
  usb.owner = nullptr;
}

const char* CVelmoraRVScanner::GetScannerName() const {
  return m_bAttached ? m_szModelName : nullptr;
}

const char* CVelmoraRVScanner::GetFirmwareVersion() const {
  return m_bAttached ? m_szFirmwareVersion : nullptr;
}

double CVelmoraRVScanner::GetScannerWidthInches() const {
  return m_bAttached ? m_dWidthInches : 0.0;
}

bool CVelmoraRVScanner::SetCentreJustfy(bool on) {
  m_bCentreJustification = on;
  return true;
}

bool CVelmoraRVScanner::SendWords(std::uint8_t request, const std::uint32_t* words, int count) {
  return SendRequest(request, words, count) == 4 * count;
}

int CVelmoraRVScanner::SendRequest(std::uint8_t request, const std::uint32_t* words, int count) {
  // The window is the longest block.
  std::uint8_t block[kVelmoraWindowBytes] = {};
  count = std::clamp(count, 0, kVelmoraWindowBytes / 4);
  for (int i = 0; i < count; ++i) PutVelmoraWord(block, i, words[i]);
  return linux_control_msg(kVelmoraToDevice, request, 0, 0, block,
                           static_cast<std::uint16_t>(4 * count), kVelmoraTimeoutMs);
}

// ---- Paper -----------------------------------------------------------------------------

int CVelmoraRVScanner::ReadPaperStatus(VelmoraPaperStatus& status) {
  std::uint8_t block[kVelmoraStatusBytes] = {};
  const int received = ReadBlock(kVelmoraPaperStatus, block, kVelmoraStatusBytes);
  if (received < 0) return received;
  return ParseVelmoraPaperStatus(block, received, status) ? 0 : LIBUSB_ERROR_IO;
}

bool CVelmoraRVScanner::GetPaperStatus(long& paperFlags, long& startKey, long& state) {
  VelmoraPaperStatus status;
  if (ReadPaperStatus(status) != 0) return false;
  paperFlags = static_cast<long>(status.paperFlags);
  startKey = status.startKey ? 1 : 0;
  state = static_cast<long>(status.state);
  return true;
}

bool CVelmoraRVScanner::IsMediaReady(bool& present, bool& loaded, bool& startKey) {
  present = false;
  loaded = false;
  startKey = false;
  long paperFlags = 0;
  long key = 0;
  long state = 0;
  if (!GetPaperStatus(paperFlags, key, state)) return false;
  present = (paperFlags & 1) != 0;
  if ((paperFlags & 2) != 0 && state == 3) {
    loaded = true;
    if (key != 0) startKey = true;
  }
  return true;
}

bool CVelmoraRVScanner::ReadMediaWord(int word, unsigned* value) {
  std::uint8_t block[kVelmoraStatusBytes] = {};
  const int received = ReadBlock(kVelmoraMedia, block, kVelmoraStatusBytes);
  // Only a word that arrived whole is handed out.
  if (value != nullptr && received >= 4 * (word + 1)) *value = GetVelmoraWord(block, word);
  return received == kVelmoraStatusBytes;
}

bool CVelmoraRVScanner::GetMediaWidth(unsigned* value) { return ReadMediaWord(1, value); }

bool CVelmoraRVScanner::GetMediaOffset(unsigned* value) { return ReadMediaWord(2, value); }

// ---- Scan settings ---------------------------------------------------------------------

bool CVelmoraRVScanner::IsInterpolated() const {
  return m_iDataType == kColourInterpolated || m_iDataType == kGrayInterpolated;
}

bool CVelmoraRVScanner::SetScanWindow(long pixels, long lines, long xOffset, long yOffset,
                                      long resolution, PKF_DATA_TYPE type) {
  // The line buffers and the interpolator belong to the scan in progress.
  if (m_bThreadRunning.load()) return false;
  // Nothing below divides by a resolution of 0 or sizes anything by a width or length
  // that no scanner has.
  if (resolution <= 0 || pixels <= 0 || pixels > kMaxWindowPixels || lines < 0 ||
      lines > kMaxWindowLines || (type != ePkfColour && type != ePkfGray))
    return false;
  const bool colour = type == ePkfColour;
  const bool native = resolution <= 600 || resolution == 1200;
  long off = xOffset;
  long windowPixels = pixels;
  long windowLines = lines;
  long windowResolution = resolution;

  if (native) {
    if (xOffset == 0 && m_bCentreJustification) {
      const float half = static_cast<float>(m_dWidthInches * 0.5);
      off =
          static_cast<long>(half * static_cast<float>(resolution) - static_cast<float>(pixels / 2));
    }
  } else {
    long devicePixels = static_cast<long>(pixels * 600.0 / resolution);
    devicePixels -= devicePixels % 8;
    long deviceLines = static_cast<long>(lines * 600.0 / resolution);
    if (!colour) deviceLines += 20;
    deviceLines -= deviceLines % 4;
    // A band narrower than 8 device pixels, or shorter than 4 device lines, has no
    // scale to interpolate with.
    if (devicePixels <= 0 || deviceLines <= 0) return false;
    if (xOffset != 0) {
      off = static_cast<long>(xOffset * 600.0 / resolution);
    } else if (m_bCentreJustification) {
      const float a = static_cast<float>(m_dWidthInches * 0.5) * 600.0f;
      const float b = static_cast<float>(pixels) / static_cast<float>(resolution);
      off = static_cast<long>(static_cast<double>(a) - static_cast<double>(b) * 600.0 * 0.5);
    }
    m_iDevicePixels = static_cast<int>(devicePixels);
    m_iDeviceLines = static_cast<int>(deviceLines);
    m_pInterpolator = std::make_unique<CInterpolateData>(
        m_iDevicePixels, static_cast<double>(pixels) / m_iDevicePixels,
        static_cast<double>(lines) / m_iDeviceLines, colour ? 24 : 8);
    m_iResume = 0;
    windowPixels = devicePixels;
    windowLines = deviceLines;
    windowResolution = 600;
  }
  m_iRequestedPixels = static_cast<int>(pixels);
  m_iRequestedLines = static_cast<int>(lines);
  m_iDataType = native ? (colour ? kColourNative : kGrayNative)
                       : (colour ? kColourInterpolated : kGrayInterpolated);
  if (off < 0) off = 0;
  m_bFirstRead = true;
  m_ulSourceBytesPerLine = GetSourceBytesPerLine(type, static_cast<unsigned long>(pixels));
  const std::uint32_t words[7] = {static_cast<std::uint32_t>(windowPixels),
                                  static_cast<std::uint32_t>(windowLines),
                                  static_cast<std::uint32_t>(off),
                                  static_cast<std::uint32_t>(yOffset),
                                  static_cast<std::uint32_t>(windowResolution),
                                  static_cast<std::uint32_t>(windowResolution),
                                  static_cast<std::uint32_t>(type)};
  m_iWindowPixels = static_cast<int>(windowPixels);
  return SendWords(kVelmoraSetWindow, words, 7);
}

bool CVelmoraRVScanner::SetFractionalSpeed(long divisor) {
  if (divisor <= 0)
    divisor = 1;
  else if (divisor != 9 && divisor > 4)
    divisor = 4;
  const std::uint32_t word = static_cast<std::uint32_t>(divisor);
  return SendWords(kVelmoraSetSpeed, &word, 1);
}

bool CVelmoraRVScanner::SetPaperEndCondition(long value) {
  const std::uint32_t word = static_cast<std::uint32_t>(value);
  return SendWords(kVelmoraPaperEnd, &word, 1);
}

bool CVelmoraRVScanner::SetBrightnessGammaBWPoints(int, long brightness, long black, long white,
                                                   float gamma) {
  // Written so that a gamma that is not a number is refused too.
  if (black >= white || !(gamma >= 1.0f && gamma <= 3.0f)) return false;
  const float e = 1.0f / gamma;
  const float lo = 16.0f * static_cast<float>(black);
  const float hi = white == 255 ? 4096.0f : 16.0f * static_cast<float>(white);
  const float s = 255.0f / std::pow(hi - lo, e);
  unsigned char curve[kVelmoraCurveEntries];
  for (int i = 0; i < kVelmoraCurveEntries; ++i) {
    const float x = static_cast<float>(i) - lo;
    if (x <= 0.0f) {
      curve[i] = 0;
      continue;
    }
    const double v =
        std::trunc(static_cast<double>(std::pow(x, e) * s) + 0.5) + static_cast<double>(brightness);
    curve[i] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
  }
  return SetTRCTable(0, curve);
}

bool CVelmoraRVScanner::SetTRCTable(int table, unsigned char* curve) {
  curve[0] = 0;
  if (table != 0) return false;
  std::uint8_t block[kVelmoraCurveBlockBytes];
  for (int channel = 0; channel < 3; ++channel)
    std::memcpy(block + channel * kVelmoraCurveEntries, curve, kVelmoraCurveEntries);
  const int tableBytes = 3 * kVelmoraCurveEntries;
  PutLe32(block + tableBytes, static_cast<std::uint32_t>(toluCRC::CalcCrc(
                                  reinterpret_cast<const char*>(block), tableBytes)));
  const std::uint32_t words[2] = {kVelmoraCurveBlockBytes, 10};
  if (!SendWords(kVelmoraToneCurve, words, 2)) return false;
  int moved = 0;
  const int result = Host().BulkTransfer(static_cast<std::uint8_t>(m_iBulkOutEndpoint), block,
                                         kVelmoraCurveBlockBytes, &moved, kVelmoraTimeoutMs);
  return result == 0 && moved == kVelmoraCurveBlockBytes;
}

// ---- Scan ------------------------------------------------------------------------------

unsigned long CVelmoraRVScanner::GetSourceBytesPerLine(PKF_DATA_TYPE type, unsigned long pixels) {
  return (type == ePkfColour ? 24 : 8) * pixels / 8;
}

long CVelmoraRVScanner::GetBufferSize() {
  long lineBytes = 0;
  int maxLines = 0;
  switch (m_iDataType) {
    case kColourNative:
      lineBytes = 3L * m_iRequestedPixels;
      maxLines = 96;
      break;
    case kColourInterpolated:
      lineBytes = 3L * m_iRequestedPixels;
      maxLines = 1;
      break;
    case kGrayNative:
      lineBytes = m_iRequestedPixels;
      maxLines = 96;
      break;
    case kGrayInterpolated:
      lineBytes = m_iRequestedPixels;
      maxLines = 1;
      break;
    default:
      return 0;
  }
  m_iBufferLineBytes = static_cast<int>(lineBytes);
  if (lineBytes <= 0) return 0;
  long count = std::min<long>(maxLines, 1048576 / lineBytes);
  count -= count % 4;
  if (count == 0) count = 1;
  return count * lineBytes;
}

bool CVelmoraRVScanner::StartScan() {
  // One scan at a time: a second start would leave the first thread without an owner.
  if (m_readThread.joinable()) return false;
  m_bFirstRead = true;
  m_bScanning.store(true);
  m_bMoreData.store(true);
  m_bReaderOnBuffer1 = true;
  m_iReadError.store(0);
  const std::uint32_t word = 1;
  const bool started = SendWords(kVelmoraStartScan, &word, 1);
  if (started) {
    Clock().SleepMs(1);
    if (m_bThreaded) StartReadThread();
  }
  return started;
}

bool CVelmoraRVScanner::StartReadThread() {
  FreeBuffers();
  const long size = GetBufferSize();
  if (size == 0) return false;
  if (IsInterpolated() &&
      (m_pInterpolator == nullptr || m_pInterpolator->getOutputLineLen() != m_iBufferLineBytes))
    return false;
  // An interpolated buffer holds one output line; the interpolator may write a second.
  const long allocated = IsInterpolated() ? 2 * size : size;
  for (LineBuffer* buffer : {&m_buffer1, &m_buffer2}) {
    buffer->data =
        std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(allocated));
    buffer->size = size;
  }
  m_pCarry =
      std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(m_iBufferLineBytes));
  m_iCarryBytes = 0;
  m_bThreadRunning.store(true);
  m_readThread = std::thread(&CVelmoraRVScanner::ReadFromScannerThreadFunction, this);
  return true;
}

void CVelmoraRVScanner::NotifyHandOver() {
  // Taking the lock orders the change before a waiter's look at it, so no wake-up is lost.
  { std::lock_guard<std::mutex> lock(m_handOverMutex); }
  m_handOverChanged.notify_all();
}

void CVelmoraRVScanner::ReadFromScannerThreadFunction() {
  IClock& clock = Clock();
  LineBuffer* target = &m_buffer1;
  std::int64_t failingSinceMs = -1;
  for (;;) {
    if (target->linesFilled.load(std::memory_order_acquire) != 0) {
      if (!m_bScanning.load()) break;
      std::unique_lock<std::mutex> lock(m_handOverMutex);
      m_handOverChanged.wait(lock, [&] {
        return target->linesFilled.load(std::memory_order_acquire) == 0 || !m_bScanning.load();
      });
      continue;
    }
    // After the scanner's last data, lines still owed for its last device line follow.
    const bool linesOwed = IsInterpolated() && m_iResume != 0;
    if (!m_bScanning.load() || (!m_bMoreData.load() && !linesOwed)) break;

    // A line cut by a short transfer goes first, so the rest of it joins it.
    unsigned char* data = target->data.get();
    const int carried = m_iCarryBytes;
    if (carried > 0) std::memcpy(data, m_pCarry.get(), static_cast<std::size_t>(carried));
    std::int64_t got = 0;
    const int result = ReadScanBlock(data + carried, target->size - carried, got);
    if (!m_bScanning.load()) break;
    const std::int64_t total = carried + got;
    const int lines = static_cast<int>(total / m_iBufferLineBytes);
    m_iCarryBytes = static_cast<int>(total - static_cast<std::int64_t>(lines) * m_iBufferLineBytes);
    if (m_iCarryBytes > 0)
      std::memcpy(m_pCarry.get(), data + static_cast<std::ptrdiff_t>(lines) * m_iBufferLineBytes,
                  static_cast<std::size_t>(m_iCarryBytes));
    if (lines > 0) {
      target->linesFilled.store(lines, std::memory_order_release);
      NotifyHandOver();
      target = target == &m_buffer1 ? &m_buffer2 : &m_buffer1;
    }
    if (result == 0) {
      failingSinceMs = -1;
      continue;
    }
    // A scanner that went away, or one that delivered nothing within the limit, ends the
    // page; other failures are tried again, within the same limit.
    if (result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_TIMEOUT) {
      m_iReadError.store(result);
      break;
    }
    const std::int64_t now = clock.NowMs();
    if (failingSinceMs < 0) failingSinceMs = now;
    if (now - failingSinceMs >= m_dataStallLimitMs) {
      m_iReadError.store(result);
      break;
    }
    clock.SleepMs(kPollMs);
  }
  m_bThreadRunning.store(false);
  NotifyHandOver();
}

int CVelmoraRVScanner::PollDataStatus(std::int64_t needed, std::int64_t& ready,
                                      std::uint32_t& flags) {
  IClock& clock = Clock();
  std::uint8_t block[kVelmoraDataStatusBytes] = {};
  VelmoraDataStatus status;
  std::int64_t lastReady = -1;
  std::int64_t lastChangeMs = clock.NowMs();
  for (;;) {
    if (!m_bScanning.load()) return LIBUSB_ERROR_INTERRUPTED;
    const int received = ReadBlock(kVelmoraDataStatus, block, kVelmoraDataStatusBytes);
    if (received == LIBUSB_ERROR_NO_DEVICE) return received;
    // A status that did not arrive whole leaves the last one in place.
    ParseVelmoraDataStatus(block, received, status);
    if (status.ready >= needed || (status.flags & (kVelmoraLastData | kVelmoraPageEnded)) != 0) {
      ready = status.ready;
      flags = status.flags;
      return 0;
    }
    const std::int64_t now = clock.NowMs();
    if (status.ready != lastReady) {
      lastReady = status.ready;
      lastChangeMs = now;
    } else if (now - lastChangeMs >= m_dataStallLimitMs) {
      return LIBUSB_ERROR_TIMEOUT;
    }
    clock.SleepMs(kPollMs);
  }
}

int CVelmoraRVScanner::ReadDeviceLine(unsigned char* line) {
  const int length = m_pInterpolator->getInputLineLen();
  const std::uint32_t words[2] = {static_cast<std::uint32_t>(length), 1};
  const int announced = SendRequest(kVelmoraReadData, words, 2);
  if (announced != 8) return announced < 0 ? announced : LIBUSB_ERROR_IO;
  int moved = 0;
  const int result = Host().BulkTransfer(kVelmoraBulkIn, line, length, &moved, kVelmoraTimeoutMs);
  // A line that came short keeps the rest of what the buffer held.
  return result == LIBUSB_ERROR_NO_DEVICE ? result : 0;
}

int CVelmoraRVScanner::ReadScanBlock(unsigned char* buffer, std::int64_t size, std::int64_t& got) {
  got = 0;
  if (size <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  buffer[0] = 0;
  const bool interpolated = IsInterpolated();
  CInterpolateData* interpolator = m_pInterpolator.get();
  const int lineBytes = interpolated ? interpolator->getOutputLineLen() : 0;
  std::int64_t produced = 0;
  // Lines still owed for the current device line need nothing of the scanner: they come
  // first, and a buffer they fill asks the scanner for nothing (at the end of the page
  // there is nothing left to ask for).
  if (interpolated && m_iResume != 0) {
    const int owed = static_cast<int>(size / lineBytes);
    produced += interpolator->interpolateData(buffer, &m_iResume, m_iResume + owed);
    if (produced >= size) {
      got = produced;
      return 0;
    }
  }

  const std::int64_t needed = interpolated ? interpolator->getInputLineLen() : size;
  std::int64_t ready = 0;
  std::uint32_t flags = 0;
  const int polled = PollDataStatus(needed, ready, flags);
  got = produced;
  if (polled != 0) return polled;
  if ((flags & kVelmoraPageEnded) != 0) {
    m_bMoreData.store(false);
    return 0;
  }
  // The last data of the page: more data ends once they are read, so a refused read is
  // tried again.
  const bool lastData = ready <= needed && (flags & kVelmoraLastData) != 0;
  std::int64_t wanted = size;
  if (lastData) {
    // Counted with the start of a line carried from a short transfer, which the bytes
    // read now complete.
    const std::int64_t windowLineBytes =
        static_cast<std::int64_t>(m_iWindowPixels) *
        ((m_iDataType == kColourNative || m_iDataType == kColourInterpolated) ? 3 : 1);
    wanted = std::max<std::int64_t>(
        VelmoraLastDataCount(ready + m_iCarryBytes, size + m_iCarryBytes, windowLineBytes) -
            m_iCarryBytes,
        0);
  }

  if (!interpolated) {
    if (wanted == 0) {
      if (lastData) m_bMoreData.store(false);
      return 0;
    }
    const std::uint32_t words[2] = {static_cast<std::uint32_t>(wanted), 1};
    const int announced = SendRequest(kVelmoraReadData, words, 2);
    if (announced != 8) return announced < 0 ? announced : LIBUSB_ERROR_IO;
    if (lastData) m_bMoreData.store(false);
    int moved = 0;
    const int result = Host().BulkTransfer(kVelmoraBulkIn, buffer, static_cast<int>(wanted), &moved,
                                           kVelmoraTimeoutMs);
    // What arrived is delivered, whatever ended the transfer.
    got = std::clamp<std::int64_t>(moved, 0, wanted);
    return result == LIBUSB_ERROR_NO_DEVICE ? result : 0;
  }

  // Interpolated: the buffer takes one output line at its start.
  if (m_bFirstRead) {
    const int result = ReadDeviceLine(interpolator->getCurrentDataBuffer());
    m_bFirstRead = false;
    if (result != 0) return result;
  }
  while (produced < size) {
    const int result = ReadDeviceLine(interpolator->getCurrentDataBuffer());
    if (result != 0) {
      got = produced;
      return result;
    }
    if (lastData) m_bMoreData.store(false);
    const int wantedLines = static_cast<int>((size - produced) / lineBytes);
    produced += interpolator->interpolateData(buffer + produced, &m_iResume, wantedLines);
    if (!m_bMoreData.load()) break;
  }
  got = produced;
  return 0;
}

bool CVelmoraRVScanner::ReadScanData(void* buffer, long size, long* got) {
  std::int64_t received = 0;
  const int result = ReadScanBlock(static_cast<unsigned char*>(buffer), size, received);
  *got = static_cast<long>(received);
  return result == 0;
}

bool CVelmoraRVScanner::IsBufferDataAvailable(bool& available, bool& ended) const {
  available = false;
  ended = true;
  const int lines = m_buffer1.linesFilled.load(std::memory_order_acquire) +
                    m_buffer2.linesFilled.load(std::memory_order_acquire);
  if (m_bThreaded && lines > 0 && m_bScanning.load()) {
    available = true;
    ended = false;
  }
  return available;
}

int CVelmoraRVScanner::ReadLine(unsigned char* line) {
  if (!m_bThreadRunning.load() && m_buffer1.linesFilled.load(std::memory_order_acquire) == 0 &&
      m_buffer2.linesFilled.load(std::memory_order_acquire) == 0)
    return kEndOfData;
  bool available = false;
  bool ended = true;
  IsBufferDataAvailable(available, ended);
  if (!available) return kNoLineYet;
  return ReadLineIntoBuffer(line, m_iBufferLineBytes);
}

CVelmoraRVScanner::LineBuffer* CVelmoraRVScanner::GetReadBufferInfo() {
  LineBuffer* current = m_bReaderOnBuffer1 ? &m_buffer1 : &m_buffer2;
  if (current->nextLine < current->linesFilled.load(std::memory_order_acquire)) return current;
  // Hand the used buffer back and wait for the other one.
  m_bReaderOnBuffer1 = !m_bReaderOnBuffer1;
  current->nextLine = 0;
  current->linesFilled.store(0, std::memory_order_release);
  NotifyHandOver();
  {
    std::unique_lock<std::mutex> lock(m_handOverMutex);
    m_handOverChanged.wait(lock, [&] {
      return m_buffer1.linesFilled.load(std::memory_order_acquire) != 0 ||
             m_buffer2.linesFilled.load(std::memory_order_acquire) != 0 || !m_bThreadRunning.load();
    });
  }
  return m_bReaderOnBuffer1 ? &m_buffer1 : &m_buffer2;
}

int CVelmoraRVScanner::ReadLineIntoBuffer(unsigned char* line, int lineBytes) {
  LineBuffer* buffer = GetReadBufferInfo();
  const int filled = buffer->linesFilled.load(std::memory_order_acquire);
  if (filled == 0 || buffer->nextLine >= filled) return kPageEnded;
  std::memcpy(line, buffer->data.get() + static_cast<std::ptrdiff_t>(buffer->nextLine) * lineBytes,
              static_cast<std::size_t>(lineBytes));
  ++buffer->nextLine;
  return kLineRead;
}

void CVelmoraRVScanner::JoinReadThread() {
  if (m_readThread.joinable()) m_readThread.join();
  m_bThreadRunning.store(false);
}

void CVelmoraRVScanner::FreeBuffers() {
  for (LineBuffer* buffer : {&m_buffer1, &m_buffer2}) {
    buffer->data.reset();
    buffer->size = 0;
    buffer->linesFilled.store(0);
    buffer->nextLine = 0;
  }
  m_pCarry.reset();
  m_iCarryBytes = 0;
}

bool CVelmoraRVScanner::StopScan() {
  m_bScanning.store(false);
  // Wakes a read thread that waits for a buffer; its polls see the flag within a step.
  NotifyHandOver();
  JoinReadThread();
  const std::uint32_t words[2] = {1, 0};
  const bool stopped = SendWords(kVelmoraStopScan, words, 2);
  m_bMoreData.store(false);
  FreeBuffers();
  m_pInterpolator.reset();
  return stopped;
}

// ---- Calibration -----------------------------------------------------------------------

bool CVelmoraRVScanner::NormaliseScanner(int (*progress)(int), const std::function<bool()>& cancelled) {
  return Calibrate(kVelmoraNormalise, progress, cancelled);
}

bool CVelmoraRVScanner::StitchScanner(int (*progress)(int), const std::function<bool()>& cancelled) {
  return Calibrate(kVelmoraStitch, progress, cancelled);
}

bool CVelmoraRVScanner::Calibrate(std::uint32_t command, int (*progress)(int),
                                  const std::function<bool()>& cancelled) {
  const auto stop = [&cancelled] { return cancelled && cancelled(); };
  IClock& clock = Clock();
  clock.SleepMs(5);
  if (stop()) return false;
  const std::uint32_t words[3] = {1, command, 0};
  if (!SendWords(kVelmoraCalibrate, words, 3)) return false;
  clock.SleepMs(5);
  const std::int64_t startMs = clock.NowMs();
  std::uint32_t state = 4;
  do {
    clock.SleepMs(5);
    VelmoraPaperStatus status;
    const int result = ReadPaperStatus(status);
    if (result == LIBUSB_ERROR_NO_DEVICE) return false;
    if (result == 0) state = status.state;
    if (clock.NowMs() - startMs >= m_calibrationLimitMs) return false;
    // The host no longer waits; the scanner finishes its calibration on its own.
    if ((state & 4) != 0 && stop()) return false;
  } while ((state & 4) != 0);
  clock.SleepMs(5);
  if (progress != nullptr) progress(1);
  return true;
}

// ---- CRC -------------------------------------------------------------------------------

namespace {

struct CrcTable {
  std::uint32_t entries[256];
  CrcTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      entries[i] = r;
    }
  }
};

const CrcTable& Table() {
  // Built once per process, on first use, safely from any thread.
  static const CrcTable table;
  return table;
}

}  // namespace

void toluCRC::gen_crc_table() { (void)Table(); }

unsigned long toluCRC::update_crc(unsigned long crc, const char* data, int length) {
  const CrcTable& table = Table();
  auto r = static_cast<std::uint32_t>(crc);
  for (int i = 0; i < length; ++i)
    r = (r << 8) ^ table.entries[((r >> 24) ^ static_cast<std::uint8_t>(data[i])) & 0xFF];
  return r;
}

unsigned long toluCRC::CalcCrc(const char* data, int length) {
  const auto crc = static_cast<std::uint32_t>(~update_crc(0xFFFFFFFFu, data, length));
  return __builtin_bswap32(crc);
}
