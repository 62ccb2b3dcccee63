/*
 * Plays the device side of a USB scanner in memory, so that host code can run against scripted
 * pages, paper states and failures. Control requests change or report the device state, and bulk
 * transfers carry the tone curve in and the page out. A scan runs in a fixed order: 0x68 starts
 * it, 0x71 makes bytes ready and reports them, 0x70 announces a read, and one bulk IN read uses
 * that announcement up. Both transfer paths first pass through PlayFailure, which counts them and
 * injects the failures set by a test. One mutex guards the state, and it is released before a
 * simulated time-out sleeps on the clock.
 */
#include "testing/fake_velmora_scanner.h"

#include <algorithm>

#include "runtime/byte_order.h"
#include "scanners/velmora_protocol.h"
#include "scanners/velmora_rv_scanner.h"

namespace qx::testing {

namespace {

// Request codes are 0 to 255, so -1 lets bulk transfers share m_counts and m_failures with them
// without a clash.
constexpr int kBulkKey = -1;

// Control blocks are runs of 32-bit little-endian words; word 2, for example, starts at byte 8.
std::uint32_t Word(const std::uint8_t* block, int word) { return QX::GetLe32(block + 4 * word); }
void PutWord(std::uint8_t* block, int word, std::uint32_t value) {
  QX::PutLe32(block + 4 * word, value);
}

// The block length of each host-to-device request.
int OutBlockLength(std::uint8_t request) {
  switch (request) {
    case 0x64:
      return 28;
    case 0x65:
      return 8;
    case 0x67:
      return 4;
    case 0x68:
      return 4;
    case 0x6F:
      return 8;
    case 0x70:
      return 8;
    case 0x87:
      return 12;
    case 0x88:
      return 4;
    default:
      // No 16-bit transfer length equals -1, so the length test in ControlTransfer also refuses
      // unknown request codes.
      return -1;
  }
}

// A short transfer moves half and one byte, so it ends inside a word or a line.
int ShortCount(int count) { return count > 1 ? count / 2 + 1 : 0; }

// The device-to-host counterpart of OutBlockLength. A length listed here needs a matching case in
// Answer, which writes words by index and relies on the block being this long.
int InBlockLength(std::uint8_t request) {
  switch (request) {
    case 0x78:
      return 48;
    case 0x7E:
      return 12;
    case 0x7D:
      return 12;
    case 0x71:
      return 8;
    default:
      return -1;
  }
}

}  // namespace

// Works from the top bit down: start with all ones, shift left, fold in the polynomial when a one
// falls out, and complement at the end. The nine ASCII digits "123456789" give 0xFC891918, and
// empty input gives 0.
std::uint32_t VelmoraCrc(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= std::uint32_t{data[i]} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

std::vector<std::uint8_t> MakeVelmoraPage(int lineBytes, int lines) {
  std::vector<std::uint8_t> page(static_cast<std::size_t>(lineBytes) * lines);
  for (int k = 0; k < lines; ++k)
    for (int j = 0; j < lineBytes; ++j)
      page[static_cast<std::size_t>(k) * lineBytes + j] =
          static_cast<std::uint8_t>(k * 31 + (k >> 8) * 7 + j * 13 + (j >> 8));
  return page;
}

FakeVelmoraScanner::Device FakeVelmoraScanner::ScannerDevice() {
  return {QX::kVelmoraVendorId, 0x0060, {0x83, 0x02}};
}

FakeVelmoraScanner::FakeVelmoraScanner(QX::IClock& clock, std::uint32_t modelCode,
                                       std::uint32_t firmware)
    : m_clock(clock), m_bus{{ScannerDevice()}}, m_modelCode(modelCode), m_firmware(firmware) {}

FakeVelmoraScanner::~FakeVelmoraScanner() = default;

void FakeVelmoraScanner::SetDevices(std::vector<Device> devices) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bus.devices = std::move(devices);
}
void FakeVelmoraScanner::SetModel(std::uint32_t modelCode, std::uint32_t firmware) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_modelCode = modelCode;
  m_firmware = firmware;
}
void FakeVelmoraScanner::SetClaimFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_claimFails = fails;
}
void FakeVelmoraScanner::SetPaper(std::uint32_t paperFlags, bool startKey, std::uint32_t state) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_paperFlags = paperFlags;
  m_startKey = startKey;
  m_state = state;
}
void FakeVelmoraScanner::SetMedia(std::uint32_t width, std::uint32_t offset) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mediaWidth = width;
  m_mediaOffset = offset;
}
// Call this between scans. The cursor is not reset here but by request 0x68, and the transfer code
// relies on m_cursor not exceeding m_page.size().
void FakeVelmoraScanner::SetPage(std::vector<std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_page = std::move(data);
}
void FakeVelmoraScanner::SetReadyStep(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readyStep = bytes;
}
void FakeVelmoraScanner::SetPageEnd(PageEnd end) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pageEnd = end;
}
void FakeVelmoraScanner::SetDataStalled(bool stalled) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dataStalled = stalled;
}
// Takes effect at the next 0x87 request, which copies the number into m_calibrationLeft; a
// calibration already running keeps its own count.
void FakeVelmoraScanner::SetCalibrationPolls(int polls) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calibrationPolls = polls;
}
void FakeVelmoraScanner::FinishCalibration() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calibrationLeft = 0;
}
// Turns the relative nth into an absolute count. After five requests of this code, nth = 1 is
// stored as 6, which PlayFailure meets on the next one. Several failures may be queued for one
// code, and an nth below 1 never fires.
void FakeVelmoraScanner::FailRequest(std::uint8_t request, int nth, Failure failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failures[request].push_back({m_counts[request] + nth, failure});
}
void FakeVelmoraScanner::FailBulk(int nth, Failure failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failures[kBulkKey].push_back({m_counts[kBulkKey] + nth, failure});
}
// Nothing sets the flag back, so the scanner stays gone for the life of the object.
void FakeVelmoraScanner::Unplug() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_unplugged = true;
}

// The accessors return copies made under the lock, so a test can look at them while another thread
// is running transfers.
std::vector<FakeVelmoraScanner::Request> FakeVelmoraScanner::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}
std::vector<FakeVelmoraScanner::Request> FakeVelmoraScanner::RequestsOf(
    std::uint8_t request) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Request> found;
  for (const Request& r : m_requests)
    if (r.request == request) found.push_back(r);
  return found;
}
std::vector<std::uint32_t> FakeVelmoraScanner::Window() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_window;
}
std::vector<std::uint8_t> FakeVelmoraScanner::ToneCurveBlock() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_toneCurve;
}
bool FakeVelmoraScanner::ToneCurveCrcGood() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The size is tested first because the CRC is read from behind the table; a curve cut short ends
  // here as not good.
  if (m_toneCurve.size() != static_cast<std::size_t>(QX::kVelmoraCurveBlockBytes)) return false;
  const std::size_t table = 3 * QX::kVelmoraCurveEntries;
  const std::uint8_t* sent = m_toneCurve.data() + table;
  // The CRC travels with its highest byte first, unlike the little-endian words of the control
  // blocks: bytes 12 34 56 78 in hex read as 0x12345678.
  const std::uint32_t stored = std::uint32_t{sent[0]} << 24 | std::uint32_t{sent[1]} << 16 |
                               std::uint32_t{sent[2]} << 8 | sent[3];
  return stored == VelmoraCrc(m_toneCurve.data(), table);
}
std::vector<int> FakeVelmoraScanner::BulkInLengths() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bulkInLengths;
}
std::vector<std::uint32_t> FakeVelmoraScanner::Calibrations() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calibrations;
}
bool FakeVelmoraScanner::Scanning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_scanning;
}
bool FakeVelmoraScanner::InterfaceClaimed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_claimed;
}
bool FakeVelmoraScanner::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deviceOpen;
}
int FakeVelmoraScanner::InitCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_initCount;
}
int FakeVelmoraScanner::ExitCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_exitCount;
}
// The count stays readable after a scan is stopped, until the next 0x68 clears it.
std::size_t FakeVelmoraScanner::PageBytesSent() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cursor;
}

int FakeVelmoraScanner::PlayFailure(int key, std::unique_lock<std::mutex>& lock,
                                    unsigned int timeoutMs, bool& shortened) {
  shortened = false;
  // The transfer is counted before the caller checks its arguments, so a request that is refused
  // later still uses up a number.
  const int count = ++m_counts[key];
  auto& list = m_failures[key];
  const auto entry =
      std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == count; });
  if (entry == list.end()) return 0;
  const Failure failure = entry->second;
  // Each entry fires once; a retry gets the next count and goes through unless a failure is set
  // for that one too.
  list.erase(entry);
  switch (failure) {
    case Failure::kStall:
      return LIBUSB_ERROR_PIPE;
    case Failure::kUnplug:
      m_unplugged = true;
      return LIBUSB_ERROR_NO_DEVICE;
    case Failure::kTimeout:
      // Sleeping with the mutex held would block every other call. The lock is not taken again, so
      // callers must return the error at once without touching any member.
      lock.unlock();
      m_clock.SleepMs(timeoutMs);
      return LIBUSB_ERROR_TIMEOUT;
    case Failure::kShort:
      shortened = true;
      return 0;
  }
  return 0;
}

int FakeVelmoraScanner::Init() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_initCount;
  return 0;
}
void FakeVelmoraScanner::Exit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_exitCount;
}
int FakeVelmoraScanner::GetDeviceList() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Listing needs an Init not yet matched by an Exit, so a host that lists too early or after its
  // last Exit gets an error. An unplugged scanner, in contrast, gives an empty list.
  if (m_initCount <= m_exitCount) return LIBUSB_ERROR_OTHER;
  m_bus.listTaken = true;
  return m_unplugged ? 0 : static_cast<int>(m_bus.devices.size());
}
void FakeVelmoraScanner::FreeDeviceList() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bus.listTaken = false;
}
int FakeVelmoraScanner::GetDeviceIds(int index, QX::UsbDeviceIds& ids) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bus.Ids(index, ids);
}
int FakeVelmoraScanner::GetEndpoints(int index, QX::UsbEndpointInfo* endpoints, int capacity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bus.Endpoints(index, endpoints, capacity);
}
int FakeVelmoraScanner::GetEndpointAddresses(int index, std::uint8_t* addresses, int capacity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bus.Addresses(index, addresses, capacity);
}
int FakeVelmoraScanner::Open(int index) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Device* device = m_bus.Listed(index);
  if (device == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  if (m_unplugged) return LIBUSB_ERROR_NO_DEVICE;
  if (!device->opens) return LIBUSB_ERROR_ACCESS;
  // Keeps a copy of the row, so a later SetDevices neither changes the open device nor leaves
  // OpenDevice pointing into a replaced list.
  m_openDevice = *device;
  m_deviceOpen = true;
  return 0;
}
void FakeVelmoraScanner::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_deviceOpen = false;
  // Closing also drops the claim, so after reopening the host must claim again before any bulk
  // transfer. Scan state is left as it is.
  m_claimed = false;
}
int FakeVelmoraScanner::ClaimInterface(int number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_deviceOpen) return LIBUSB_ERROR_NO_DEVICE;
  if (number != 0) return LIBUSB_ERROR_NOT_FOUND;
  if (m_claimFails) return LIBUSB_ERROR_BUSY;
  m_claimed = true;
  return 0;
}
int FakeVelmoraScanner::ReleaseInterface(int number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_deviceOpen) return LIBUSB_ERROR_NO_DEVICE;
  if (number != 0 || !m_claimed) return LIBUSB_ERROR_NOT_FOUND;
  m_claimed = false;
  return 0;
}

// Runs under m_mutex on a zeroed block of the length InBlockLength gives, so words not written
// here reach the host as 0.
int FakeVelmoraScanner::Answer(std::uint8_t request, std::uint8_t* block, int length) {
  switch (request) {
    case 0x78:
      PutWord(block, 1, m_modelCode);
      PutWord(block, 3, m_firmware);
      return length;
    case 0x7E: {
      std::uint32_t state = m_state;
      // Each paper status uses up one poll. With three polls and state 3, three answers carry 7
      // and the fourth carries 3 again.
      if (m_calibrationLeft > 0) {
        --m_calibrationLeft;
        state |= 4;
      }
      PutWord(block, 0, m_paperFlags);
      PutWord(block, 1, m_startKey ? 0x10 : 0);
      PutWord(block, 2, state);
      return length;
    }
    case 0x7D:
      PutWord(block, 0, 0);
      PutWord(block, 1, m_mediaWidth);
      PutWord(block, 2, m_mediaOffset);
      return length;
    case 0x71: {
      std::uint32_t flags = 0;
      if (m_scanning && !m_dataStalled) {
        // Each status adds one step, capped at the page size: a page of 1000 bytes with step 400
        // has 400, 800 and then 1000 bytes available. If the host reads everything between polls,
        // the reported amounts are 400, 400 and 200.
        m_available =
            m_readyStep == 0 ? m_page.size() : std::min(m_page.size(), m_available + m_readyStep);
        const bool allReady = m_available == m_page.size();
        // This flag comes up while the last bytes may still wait to be read, whereas 0x10 needs
        // the cursor at the end. Once all is read the flags are therefore 0x11, or 0x10 alone
        // under kEndedOnly.
        if (allReady && m_pageEnd == PageEnd::kLastDataThenEnded) flags |= 0x01;
        if (allReady && m_cursor == m_page.size()) flags |= 0x10;
      }
      const std::size_t ready = m_scanning && !m_dataStalled ? m_available - m_cursor : 0;
      PutWord(block, 0, static_cast<std::uint32_t>(ready));
      PutWord(block, 1, flags);
      return length;
    }
    default:
      return LIBUSB_ERROR_PIPE;
  }
}

// The caller has matched the block length already, so each case may index the words its request
// carries. A refused block changes no state.
int FakeVelmoraScanner::Take(std::uint8_t request, const std::vector<std::uint32_t>& words,
                             int length) {
  switch (request) {
    case 0x64:
      m_window = words;
      return length;
    case 0x65:
      if (words[0] != 1) return LIBUSB_ERROR_PIPE;
      m_scanning = false;
      return length;
    case 0x67:
    case 0x88:
      return length;
    case 0x68:
      if (words[0] != 1) return LIBUSB_ERROR_PIPE;
      m_scanning = true;
      // A new scan sends the page from its start again, and an announcement left from the previous
      // scan must not serve its first read.
      m_available = 0;
      m_cursor = 0;
      m_announced = 0;
      return length;
    case 0x6F:
      if (words[0] != static_cast<std::uint32_t>(QX::kVelmoraCurveBlockBytes) || words[1] != 10)
        return LIBUSB_ERROR_PIPE;
      // Opens the way for exactly one bulk OUT transfer, which clears the flag again.
      m_toneCurveDue = true;
      return length;
    case 0x70:
      if (!m_scanning || words[1] != 1) return LIBUSB_ERROR_PIPE;
      // A second announcement before the read replaces the first; the amounts do not add up.
      m_announced = words[0];
      return length;
    case 0x87:
      if (words[0] != 1 || (words[1] != 0x10 && words[1] != 0x11)) return LIBUSB_ERROR_PIPE;
      m_calibrations.push_back(words[1]);
      m_calibrationLeft = m_calibrationPolls;
      return length;
    default:
      return LIBUSB_ERROR_PIPE;
  }
}

int FakeVelmoraScanner::ControlTransfer(std::uint8_t requestType, std::uint8_t request,
                                        std::uint16_t value, std::uint16_t index,
                                        unsigned char* data, std::uint16_t length,
                                        unsigned int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_unplugged || OpenDevice() == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  bool shortened = false;
  // Stalled, timed-out and unplugged requests leave here and never show in Requests(). A shortened
  // one goes on with result 0.
  if (const int failed = PlayFailure(request, lock, timeoutMs, shortened)) return failed;
  if (value != 0 || index != 0) return LIBUSB_ERROR_PIPE;
  Request received{requestType, request, {}};
  int result = LIBUSB_ERROR_PIPE;
  if (requestType == 0xC2) {
    if (InBlockLength(request) != length) return LIBUSB_ERROR_PIPE;
    std::vector<std::uint8_t> block(length, 0);
    result = Answer(request, block.data(), length);
    if (result > 0) {
      // Answer has run in full by now, so a shortened paper status still uses up a calibration
      // poll. Of 12 bytes 7 are copied: word 0 and three bytes of word 1. The rest of the host's
      // buffer stays untouched.
      if (shortened) result = ShortCount(result);
      std::copy_n(block.begin(), result, data);
    }
  } else if (requestType == 0x42) {
    if (OutBlockLength(request) != length) return LIBUSB_ERROR_PIPE;
    // A block cut short reaches the scanner as far as it came, and it refuses it.
    for (int w = 0; w < length / 4; ++w) received.words.push_back(Word(data, w));
    // Recorded before Take judges it, so a test also sees blocks that were refused for their
    // values.
    m_requests.push_back(received);
    // Take is skipped, so the request has no effect on the device; a 28-byte block reports 15
    // bytes moved.
    if (shortened) return ShortCount(length);
    return Take(request, received.words, length);
  }
  m_requests.push_back(received);
  return result;
}

int FakeVelmoraScanner::BulkTransfer(std::uint8_t endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeoutMs) {
  *transferred = 0;
  std::unique_lock<std::mutex> lock(m_mutex);
  const Device* device = OpenDevice();
  if (m_unplugged || device == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  if (!m_claimed) return LIBUSB_ERROR_NOT_FOUND;
  if (!device->HasBulkEndpoint(endpoint)) return LIBUSB_ERROR_PIPE;
  bool shortened = false;
  // Both directions share one counter, so a tone curve upload also counts towards the nth of
  // FailBulk.
  if (const int failed = PlayFailure(kBulkKey, lock, timeoutMs, shortened)) return failed;

  if ((endpoint & 0x80) == 0) {
    if (!m_toneCurveDue) return LIBUSB_ERROR_PIPE;
    // Cleared even when the transfer is shortened, so sending the curve again needs a new 0x6F
    // first.
    m_toneCurveDue = false;
    const int taken = shortened ? ShortCount(length) : length;
    m_toneCurve.assign(data, data + taken);
    *transferred = taken;
    return 0;
  }
  // Logged ahead of the announcement test, so reads that run out for want of one are listed too,
  // but those ended by an injected error are not.
  m_bulkInLengths.push_back(length);
  if (m_announced == 0) {
    // Nothing announced: the scanner has nothing to send and the read runs out.
    lock.unlock();
    m_clock.SleepMs(timeoutMs);
    return LIBUSB_ERROR_TIMEOUT;
  }
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(length), m_announced);
  // At the end of the page this leaves 0, and the read succeeds with no bytes.
  count = std::min(count, m_page.size() - m_cursor);
  if (shortened) count = static_cast<std::size_t>(ShortCount(static_cast<int>(count)));
  std::copy_n(m_page.begin() + static_cast<std::ptrdiff_t>(m_cursor), count, data);
  m_cursor += count;
  // The read is limited by the announcement and the page, not by what a status has made ready.
  // Raising m_available to the cursor keeps the unsigned difference in request 0x71 from wrapping.
  m_available = std::max(m_available, m_cursor);
  // One announcement covers one read, even a short one: of 1000 announced bytes a shortened read
  // moves 501, and the other 499 need a new 0x70.
  m_announced = 0;
  *transferred = static_cast<int>(count);
  return 0;
}

std::unique_ptr<QX::IUsbTransfer> FakeVelmoraScanner::AllocBulkInTransfer(std::uint8_t,
                                                                          QX::UsbTransferCallback,
                                                                          void*) {
  return nullptr;
}

// There are no events to deliver, so the whole time-out passes on the clock, without the lock.
int FakeVelmoraScanner::HandleEvents(int timeoutMs) {
  m_clock.SleepMs(timeoutMs);
  return 0;
}

// Host and clock are handed over as plain pointers, so both must outlive this object.
ScopedVelmoraUsbPlatform::ScopedVelmoraUsbPlatform(QX::IUsbHost& host, QX::IClock& clock) {
  QX::SetVelmoraUsbPlatform(&host, &clock);
}

// The previous pair is not remembered, so scopes must not be nested: the end of an inner one would
// not bring back the outer one's fake.
ScopedVelmoraUsbPlatform::~ScopedVelmoraUsbPlatform() {
  QX::SetVelmoraUsbPlatform(nullptr, nullptr);
}

}  // namespace qx::testing
