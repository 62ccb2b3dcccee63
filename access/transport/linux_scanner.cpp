/*
 * Turns scanner calls into 16-byte command blocks, runs them over USB or the network and reduces
 * the answers to a result code, a byte count and a last ASC. scanOpenScanner binds one handle, and
 * the command methods check theirs against it. A command is laid out by PrepareCommand, completed
 * by its method and run by ExecuteCommand, which picks the USB or the network exchange. The
 * descriptors, the bound handle and the mode flags are static, so the objects share one
 * connection. In relay mode some reads are first tried against caches.
 */
#include "access/transport/linux_scanner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "access/transport/kusb.h"
#include "access/transport/status_block.h"
#include "access/transport/transport_log.h"

namespace {

constexpr char kRelayAddress[] = "CLOUD";
constexpr char kRelayTag[] = "KCLOUD";      // bytes 10-15 of every block in relay mode

// Process-wide transport settings.
std::uint8_t g_cdbTemplate[LinuxScanner::kCommandBlockSize] = {};
// Room for the longest dotted IPv4 address, 15 characters, and its end mark.
char g_scannerAddress[16] = {};
std::uint32_t g_scannerPort = LinuxScanner::kDefaultPort;

// Stores the low 16 bits, high byte first: 0x1234 becomes 12 34. Higher bits are dropped without
// notice, so callers check or mask larger values themselves.
void PutBE16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void PutBE24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  PutBE16(p + 1, v);
}

// WRITE BUFFER and READ BUFFER: mode, buffer id, 24-bit offset, 24-bit length.
void PutBufferFields(std::uint8_t* cdb, std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                     std::uint32_t length) {
  cdb[1] = mode & 0x07;
  cdb[2] = id;
  PutBE24(cdb + 3, offset);
  PutBE24(cdb + 6, length);
}

}  // namespace

char LinuxScanner::sLogPath[256] = {};
// Counts the living objects; the last one to go closes a connection that is still open.
int LinuxScanner::iScannerCnt = 0;
// -1 while no scanner is bound, which is why handle checks must refuse negative handles
// separately.
int LinuxScanner::hScannerCurrent = -1;
int LinuxScanner::fdScanner = -1;
int LinuxScanner::fdListenSocket = -1;
int LinuxScanner::fdImageData = -1;
int LinuxScanner::fdListenImageData = -1;
bool LinuxScanner::fUSBScanner = false;
bool LinuxScanner::fCloudScanner = false;
bool LinuxScanner::fEthPushSupport = false;
// -1 outside an open. OpenConnection sets it to 0 or kAcceptMs around connecting and to 0 around
// the identifying inquiry.
std::int64_t LinuxScanner::iOpenAcceptMs = -1;
bool LinuxScanner::fCallerWaitsForPeer = false;
bool LinuxScanner::fWaitingForPeer = false;
std::int64_t LinuxScanner::iSilentMs = 0;
bool LinuxScanner::fScannerSilent = false;
bool LinuxScanner::fPeerAddressKnown = false;
in_addr LinuxScanner::sPeerAddress = {};
std::uint8_t LinuxScanner::sStatusBlock[kStatusBlockSize] = {};

const char* LinuxScanner::ScannerAddress() { return g_scannerAddress; }
std::uint32_t LinuxScanner::ScannerPort() { return g_scannerPort; }

LinuxScanner::LinuxScanner() {
  ++iScannerCnt;
  if (LnxDrvLogLevel >= 0) {
    lnxdrv_open_log(sLogPath);
  } else {
    lnxdrv_remove_log(sLogPath);
  }
  LNX_LOG(0, "iScannerCnt=%d, fdScanner=%d", iScannerCnt, fdScanner);
}

LinuxScanner::~LinuxScanner() {
  --iScannerCnt;
  if (iScannerCnt <= 0) {
    // The library closed with a scanner still open: its table entry is gone, so nothing
    // could close the connection later, and the next transport would find it still open.
    if (hScannerCurrent != -1) {
      LNX_LOG(0, "Closing the open scanner with the last transport object");
      close_scanner_fd();
      ReleaseRelayCaches();
      hScannerCurrent = -1;
    }
    // The log closes last, so that closing the connection can still be recorded.
    lnxdrv_close_log();
  }
}

int LinuxScanner::setCallBacks(tCallbacks callbacks) {
  // A null path, or one that does not fit with its end mark, leaves the earlier path in force.
  if (callbacks.psTraceFolderPath != nullptr &&
      std::strlen(callbacks.psTraceFolderPath) < sizeof sLogPath) {
    std::strcpy(sLogPath, callbacks.psTraceFolderPath);
  }
  // -1 silences even the level 0 messages and makes the next constructor remove the log instead of
  // opening it.
  LnxDrvLogLevel = callbacks.bLogging ? 2 : -1;
  const std::uint32_t port = callbacks.dwTcpPort;  // a packed field: read it by value
  g_scannerPort = port == 0 ? kDefaultPort : port;
  // The field may be filled to its end without a zero byte, so its length is taken with a bound
  // and the copy is ended here.
  const std::size_t n = strnlen(callbacks.szScannerAddress, sizeof callbacks.szScannerAddress);
  const std::size_t kept = std::min<std::size_t>(n, sizeof g_scannerAddress - 1);
  std::memcpy(g_scannerAddress, callbacks.szScannerAddress, kept);
  g_scannerAddress[kept] = '\0';
  return 0;
}

// Tells a handle that could be valid but is not open from one outside 0 to kHostHandles - 1.
int LinuxScanner::NotOpenResult(int h) {
  return h >= 0 && h < kHostHandles ? kOrmNotOpen : kOrmBadHandle;
}

bool LinuxScanner::CheckHandle(int h, const char* badHandleText) const {
  // Without the second test, handle -1 would match the unbound state and pass as open.
  if (h != hScannerCurrent || h < 0) {
    LNX_LOG(0, "%s", badHandleText);
    return false;
  }
  return true;
}

int LinuxScanner::scanGetNextScanner(int* h, int* second, int first) {
  // The outputs are reset first, so a failure leaves handle -1. The configuration alone decides
  // the handle, and no scanner is contacted here.
  if (h != nullptr) *h = -1;
  if (second != nullptr) *second = 0;
  if (first == 0) {
    LNX_LOG(0, "GetNextScanner (%d) no more scanners", first);
    return kOrmNotReachable;
  }
  int found = kUsbHandle;
  if (g_scannerAddress[0] != '\0') {
    in_addr address{};
    // "CLOUD" is relay mode: a network scanner that connects in through the relay.
    const bool relay = std::strcmp(g_scannerAddress, kRelayAddress) == 0;
    // Only the form of the address is checked; the parsed value is not used.
    if (!relay && inet_aton(g_scannerAddress, &address) == 0) {
      LNX_LOG(0, "GetNextScanner (%d) invalid IP address", first);
      return kOrmNotReachable;
    }
    found = kNetworkHandle;
  }
  if (h != nullptr) *h = found;
  LNX_LOG(0, "GetNextScanner OK");
  return 0;
}

// A failure unbinds the handle. In relay mode kOrmNotReachable can also mean that no peer has
// arrived yet: OpenWaitsForPeer tells the two apart, and the caller then either calls again or
// gives up with AbandonOpen.
int LinuxScanner::scanOpenScanner(int h) {
  if (h != kUsbHandle && h != kNetworkHandle) {
    LNX_LOG(0, "OpenScanner bad handle");
    return kOrmBadHandle;
  }
  // A second open replaces the scanner in use: its connections go first, so that no
  // socket or device is left open behind the new one.
  if (hScannerCurrent != -1) {
    // An open still waiting for its peer has left the handle at -1, so its listening socket does
    // not get closed here by the next attempt.
    close_scanner_fd();
    ReleaseRelayCaches();
  }
  // The handle is bound only by an open that succeeds: the commands of the open itself
  // use it, and a failure unbinds it and closes what the open made.
  hScannerCurrent = h;
  fWaitingForPeer = false;
  // An open asks the scanner afresh, also one given up as silent.
  iSilentMs = 0;
  fScannerSilent = false;
  // A new open takes whichever relay reaches it first.
  fPeerAddressKnown = false;
  const int result = OpenConnection(h);
  if (result != 0) {
    hScannerCurrent = -1;
    // Only a listening socket that no peer reached yet stays, for the next look of the
    // same open (nothing else was opened then).
    if (!fWaitingForPeer) {
      close_scanner_fd();
      ReleaseRelayCaches();
    }
    return result;
  }
  fWaitingForPeer = false;
  LNX_LOG(0, "OpenScanner OK");
  return 0;
}

bool LinuxScanner::OpenWaitsForPeer() { return fWaitingForPeer && fdListenSocket >= 0; }

void LinuxScanner::AbandonOpen() {
  // With a scanner bound this does nothing, so a late call cannot close a connection in use.
  if (hScannerCurrent != -1 || !fWaitingForPeer) return;
  fWaitingForPeer = false;
  close_scanner_fd();
  ReleaseRelayCaches();
}

int LinuxScanner::OpenConnection(int h) {
  if (h == kUsbHandle) {
    LNX_LOG(0, "OpenScanner: USB");
    if (open_scanner_fd_usb() < 1) {
      LNX_LOG(0, "OpenScanner no scanner fd");
      return kOrmBadHandle;
    }
    // Clears the relay tag that an earlier network open may have left in bytes 10 to 15.
    std::memset(g_cdbTemplate, 0, sizeof g_cdbTemplate);
    fUSBScanner = true;
  } else {
    LNX_LOG(0, "OpenScanner: ipaddr %s, port %d", g_scannerAddress,
            static_cast<int>(g_scannerPort));
    fUSBScanner = false;
    std::memset(g_cdbTemplate, 0, sizeof g_cdbTemplate);
    // Relay mode listens instead of connecting; the address stays "CLOUD", so that a
    // later open of the same configuration is in relay mode again.
    fCloudScanner = std::strcmp(g_scannerAddress, kRelayAddress) == 0;
    if (fCloudScanner) {
      // Six bytes copy "KCLOUD" without its end mark and fill the block exactly to byte 15.
      std::memcpy(g_cdbTemplate + 10, kRelayTag, 6);
    }
    // A caller that waits by itself gets an immediate answer and calls again; otherwise the open
    // waits up to kAcceptMs for the peer.
    iOpenAcceptMs = fCallerWaitsForPeer ? 0 : kAcceptMs;
    const int fd = open_scanner_fd_eth();
    iOpenAcceptMs = -1;
    if (fd < 0) {
      if (!fWaitingForPeer) LNX_LOG(0, "OpenScanner no scanner fd");
      return kOrmNotReachable;
    }
    // What was kept from an earlier connection must not answer for this one.
    fInquiryDataRead = false;
    iSpecialFlashDataSize = 0;
    iScannerStatusDataBytes = 0;
    iOpenAcceptMs = 0;
    if (fCloudScanner) {
      OpenRelayCaches(h);
    }
    // 94 bytes just reach byte 93, which is tested below. The zero fill turns push support off
    // when the answer is shorter.
    std::uint8_t page[94] = {};
    // This goes through the normal handle check, so scanOpenScanner has to bind the handle before
    // it calls this method.
    const int pageResult = scanInquiryPage(h, page, sizeof page, 0xC1);
    iOpenAcceptMs = -1;
    if (pageResult != 0) {
      LNX_LOG(0, "\nFailed to read inquiry page 0xC1");
      // A peer did arrive, so the wait is over; with the flag cleared, scanOpenScanner closes the
      // connection instead of keeping the socket.
      fWaitingForPeer = false;
      // A scanner that another host holds answers every command with a reservation
      // conflict: the host is told that, not that no scanner is there. Any other scanner
      // that cannot be identified is not reachable as a scanner.
      return pageResult == kOrmReservationConflict ? kOrmReservationConflict : kOrmNotReachable;
    }
    fEthPushSupport = (page[93] & 0x04) != 0;
  }
  return 0;
}

int LinuxScanner::scanCloseScanner(int h) {
  if (h != hScannerCurrent || h < 0) {
    LNX_LOG(0, "CloseScanner bad handle");
    return NotOpenResult(h);
  }
  if (iScannerCnt < 2) {
    close_scanner_fd();
    ReleaseRelayCaches();
  }
  hScannerCurrent = -1;
  LNX_LOG(0, "CloseScanner OK");
  return 0;
}

// Answers from memory without asking the scanner. ExecuteCommand clears the value at the start of
// the next command, so it must be fetched right after the failure.
int LinuxScanner::scanGetLastAsc(int h) {
  if (!CheckHandle(h, "GetLastAsc bad handle")) return NotOpenResult(h);
  LNX_LOG(1, "GetLastAsc %Xh", m_dwLastAsc);
  return static_cast<int>(m_dwLastAsc);
}

int LinuxScanner::scanSetLastAsc(int h, std::uint32_t asc) {
  if (!CheckHandle(h, "SetLastAsc bad handle")) return NotOpenResult(h);
  m_dwLastAsc = asc;
  LNX_LOG(1, "SetLastAsc %Xh", asc);
  return 0;
}

int LinuxScanner::scanGetScannerId(int h, int* id) {
  // The bound handle is written even when the call then fails for an h below 1.
  if (id != nullptr) *id = hScannerCurrent;
  if (h < 1) {
    LNX_LOG(0, "GetScannerId no scanner");
    return kOrmNotReachable;
  }
  LNX_LOG(1, "GetScannerId %d", hScannerCurrent);
  return 0;
}

// 0x3B09 and 0x3B0A give 2; any other code, and a null pointer, give 1.
int LinuxScanner::scanGetError(const std::uint16_t* code) {
  if (code != nullptr && (*code == 0x3B09 || *code == 0x3B0A)) {
    LNX_LOG(1, "GetError past");
    return 2;
  }
  LNX_LOG(1, "GetError not fatal");
  return 1;
}

int LinuxScanner::scanGetLineLength(const std::uint8_t* list, int length, int* lineLength,
                                    int mode) {
  if (lineLength == nullptr) return 0;
  LNX_LOG(1, "GetLineLength %d, %d, %d", length, *lineLength, mode);
  if (mode == 1 || mode == 5) {
    const int line = *lineLength;
    if (line > 0 && length % line != 0) {
      int lines = length / line;
      // Rounds to the nearest number of lines and then spreads the length over them. 1000 bytes at
      // 300 a line leave 100, so 3 lines of 333; at 350 they leave 300, which rounds 2 up to 3 and
      // again gives 333.
      if (length % line > line / 2) ++lines;
      // A length of at most half a line rounds to 0 lines; the caller's value then stays and no
      // division by zero happens.
      if (lines > 0) *lineLength = length / lines;
    }
  } else if (mode == 0 && list != nullptr) {
    int sum = 0;
    // The list ends at its first zero byte; a byte at or past `length` makes it invalid.
    for (int i = 0; list[i] != 0; ++i) {
      if (i >= length) {
        sum = 0;
        break;
      }
      // The top bit is not part of the count: the list 0x81, 0x02, 0 gives 1 + 2 = 3.
      sum += list[i] & 0x7F;
    }
    *lineLength = sum;
  }
  return 0;
}

// Copies the whole template over the block, so a method must set its own fields after this call.
// The buffer is kept as a pointer and has to stay valid until ExecuteCommand returns.
void LinuxScanner::PrepareCommand(std::uint8_t opcode, eDirection dir, std::uint32_t size,
                                  std::uint8_t* buffer) {
  std::memcpy(m_cdb, g_cdbTemplate, sizeof m_cdb);
  m_cdb[0] = opcode;
  m_eDir = dir;
  m_dwDataSize = dir == eDirNone ? 0 : size;
  m_pData = buffer;
}

int LinuxScanner::scanTestUnitReady(int h) {
  if (!CheckHandle(h, "TestUnitReady bad handle")) return NotOpenResult(h);
  PrepareCommand(0x00, eDirNone, 0, nullptr);
  LNX_LOG(1, "TestUnitReady");
  return ExecuteCommand();
}

int LinuxScanner::scanInquiry(int h, std::uint8_t* buffer, std::uint8_t length) {
  if (!CheckHandle(h, "Inquiry bad handle")) return NotOpenResult(h);
  if (fCloudScanner && InquiryFromCache(buffer, length)) return 0;
  PrepareCommand(0x12, eDirIn, length, buffer);
  m_cdb[4] = length;
  LNX_LOG(1, "Inquiry %d", length);
  return ExecuteCommand();
}

int LinuxScanner::scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                                  std::uint8_t page) {
  if (!CheckHandle(h, "InquiryPage bad handle")) return NotOpenResult(h);
  if (fCloudScanner && InquiryPageFromCache(buffer, length, page)) return 0;
  PrepareCommand(0x12, eDirIn, length, buffer);
  // In an INQUIRY block this bit asks for the page named in byte 2 instead of the standard data.
  m_cdb[1] = 1;
  m_cdb[2] = page;
  m_cdb[4] = length;
  LNX_LOG(1, "InquiryPage %d, %02Xh", length, page);
  return ExecuteCommand();
}

int LinuxScanner::scanScan(int h, std::uint8_t* windowIds, std::uint8_t length) {
  if (!CheckHandle(h, "Scan bad handle")) return NotOpenResult(h);
  if (!fUSBScanner) {
    // Image data still waiting on the last scan's connection must not be read as part of the new
    // scan.
    if (fdImageData >= 0) {
      LNX_LOG(0, "Closing image data fd");
      ::close(fdImageData);
      fdImageData = -1;
    }
    m_fEndOfImage = 0;
  }
  PrepareCommand(0x1B, eDirOut, length, windowIds);
  m_cdb[4] = length;
  LNX_LOG(1, "scanScan %d %d", length, fdImageData);
  if (fUSBScanner) LNX_LOG(1, "Scan %d", length);
  int result = ExecuteCommand();
  if (result != 0 || fUSBScanner) return result;
  // The image connection is opened only once the scanner has accepted the scan. If that fails, the
  // scan itself is reported as not reachable.
  if (fEthPushSupport && open_scanner_image_fd() < 0) return kOrmNotReachable;
  m_iLeftover = 0;
  m_iImageBytesPerLine = 0;
  m_iReceivedKB = 0;
  m_fImageStreamStarted = false;
  std::uint8_t answer[16] = {};
  std::uint32_t received = 0;
  // Type 0xFF keeps this read off the image path in scanRead. Its result becomes the result of the
  // scan, and the line size stays 0 when it fails.
  result = scanRead(h, answer, sizeof answer, 0xFF, 2, &received);
  if (result == 0) {
    m_iImageBytesPerLine = LineBytesFromAnswer(answer, received);
    LNX_LOG(0, "Pixels pr line read: %d", m_iImageBytesPerLine);
  }
  return result;
}

int LinuxScanner::LineBytesFromAnswer(const std::uint8_t* answer, std::uint32_t count) {
  int sum = 0;
  // The answer buffer holds eight 16-bit values, and a single odd byte at the end is ignored. Four
  // bytes 09 F6 00 0A give 2550 + 10 = 2560.
  const std::uint32_t values = std::min<std::uint32_t>(count / 2, 8);
  for (std::uint32_t i = 0; i < values; ++i) {
    sum += answer[2 * i] << 8 | answer[2 * i + 1];
  }
  return sum;
}

int LinuxScanner::scanGetBufferStatus(int h, std::uint8_t* buffer, std::uint16_t length) {
  if (!CheckHandle(h, "GetBufferStatus bad handle")) return NotOpenResult(h);
  PrepareCommand(0x34, eDirIn, length, buffer);
  PutBE16(m_cdb + 7, length);
  LNX_LOG(1, "GetBufferStatus %d", length);
  return ExecuteCommand();
}

int LinuxScanner::scanRead(int h, std::uint8_t* buffer, std::uint32_t length,
                           std::uint8_t type, std::uint16_t qualifier, std::uint32_t* received) {
  // Cleared before any check, so the early returns report 0 bytes.
  if (received != nullptr) *received = 0;
  if (!CheckHandle(h, "Read bad handle")) return NotOpenResult(h);
  if (!fUSBScanner) {
    if (fEthPushSupport && type == 0 && qualifier < 2) {
      return ReadImage(buffer, length, received);
    }
    LNX_LOG(1, "scanRead %d, %02Xh, %02Xh", length, type, qualifier);
    // A cache answer may come without a run of ExecuteCommand, which otherwise clears the last
    // ASC, so an old value would seem to belong to this read.
    m_dwLastAsc = 0;
    int cached = 0;
    // The cache can also answer with a failure, so its own result is passed on rather than a plain
    // 0.
    if (fCloudScanner && ReadFromCache(h, buffer, length, type, qualifier, received, &cached)) {
      return cached;
    }
  }
  return RawRead(buffer, length, type, qualifier, received);
}

int LinuxScanner::RawRead(std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
                          std::uint16_t qualifier, std::uint32_t* received) {
  // The data size is cut to the same 24 bits as the length in the block, so both announce the same
  // amount: 0x1000010 becomes 0x10 in each.
  PrepareCommand(0x28, eDirIn, length & 0xFFFFFF, buffer);
  m_cdb[2] = type;
  PutBE16(m_cdb + 4, qualifier);
  PutBE24(m_cdb + 6, length);
  LNX_LOG(1, "rawRead %d, %02Xh, %02Xh", length, type, qualifier);
  const int result = ExecuteCommand();
  // Set on failure too, so a caller learns how much arrived before the command ended.
  if (received != nullptr) *received = m_dwBytesTransferred;
  LNX_LOG(1, "Read received: %d", m_dwBytesTransferred);
  return result;
}

int LinuxScanner::scanSend(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
                           std::uint16_t qualifier) {
  if (!CheckHandle(h, "Send bad handle")) return NotOpenResult(h);
  // The block carries 16 bits of length. A longer SEND is refused before anything goes
  // out: cut to 16 bits it would announce and send only part of the data, and a SEND
  // cannot be split, as each one is a whole item of its data type for the scanner.
  if (length > kMaxSendLength) {
    LNX_LOG(0, "Send %u bytes refused: the block carries at most %u", length, kMaxSendLength);
    return kOrmNotSupported;
  }
  // This item can change what the scanner reports about itself, so the kept inquiry data no longer
  // counts, even if the send fails.
  if (type == 0x8B && qualifier == 0) fInquiryDataRead = false;
  PrepareCommand(0x2A, eDirOut, length, buffer);
  m_cdb[2] = type;
  PutBE16(m_cdb + 4, qualifier);
  PutBE16(m_cdb + 7, length);
  LNX_LOG(1, "Send %d, %d, %d", length, type, qualifier);
  return ExecuteCommand();
}

int LinuxScanner::scanSetWindow(int h, std::uint8_t* buffer, std::uint16_t length) {
  if (!CheckHandle(h, "SetWindow bad handle")) return NotOpenResult(h);
  PrepareCommand(0x24, eDirOut, length, buffer);
  PutBE16(m_cdb + 7, length);
  LNX_LOG(1, "SetWindow %d", length);
  return ExecuteCommand();
}

int LinuxScanner::scanObjectPosition(int h, std::uint8_t action, std::uint32_t count) {
  if (!CheckHandle(h, "ObjectPosition bad handle")) return NotOpenResult(h);
  iScannerStatusDataBytes = 0;
  PrepareCommand(0x31, eDirNone, 0, nullptr);
  m_cdb[1] = action;
  PutBE24(m_cdb + 2, count);
  LNX_LOG(1, "ObjectPosition %d, %d", action, count);
  return ExecuteCommand();
}

int LinuxScanner::scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode,
                                  std::uint8_t id, std::uint32_t offset, std::uint32_t length) {
  if (!CheckHandle(h, "WriteBuffer bad handle")) return NotOpenResult(h);
  // The range covers the buffers that scanReadBuffer may take from the cache, so a write drops the
  // kept state before it goes out.
  if (mode == 1 && id >= 0xA0 && id <= 0xBF) {
    LNX_LOG(1, "scanWriteBuffer reset iSpecialFlashDataSize");
    iSpecialFlashDataSize = 0;
    fInquiryDataRead = false;
  }
  PrepareCommand(0x3B, eDirOut, length & 0xFFFFFF, buffer);
  PutBufferFields(m_cdb, mode, id, offset, length);
  LNX_LOG(1, "WriteBuffer %02Xh, %02Xh, %d, %d", mode, id, offset, length);
  return ExecuteCommand();
}

int LinuxScanner::scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode,
                                 std::uint8_t id, std::uint32_t offset, std::uint32_t length) {
  if (!CheckHandle(h, "ReadBuffer bad handle")) return NotOpenResult(h);
  // An empty read is left to the scanner, as are the ids 0xA1 to 0xAF.
  if (fCloudScanner && mode == 1 && (id == 0xA0 || (id >= 0xB0 && id <= 0xBF)) && length > 0 &&
      ReadBufferFromCache(h, buffer, id, offset, length)) {
    return 0;
  }
  return RawReadBuffer(buffer, mode, id, offset, length);
}

int LinuxScanner::RawReadBuffer(std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                                std::uint32_t offset, std::uint32_t length) {
  PrepareCommand(0x3C, eDirIn, length & 0xFFFFFF, buffer);
  PutBufferFields(m_cdb, mode, id, offset, length);
  LNX_LOG(1, "ReadBuffer %02Xh, %02Xh, %d, %d", mode, id, offset, length);
  const int result = ExecuteCommand();
  // With fewer than four bytes received, the buffer would still show the caller's old content.
  if (buffer != nullptr && m_dwBytesTransferred >= 4) {
    LNX_LOG(2, "%02X %02X %02X %02X", buffer[0], buffer[1], buffer[2], buffer[3]);
  }
  return result;
}

int LinuxScanner::scanReceiveDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) {
  if (!CheckHandle(h, "ReceiveDiagnostic bad handle")) return NotOpenResult(h);
  if (fCloudScanner && ReceiveDiagnosticFromCache(h, buffer, length)) return 0;
  PrepareCommand(0x1C, eDirIn, length, buffer);
  // The diagnostic commands carry their length in bytes 3 and 4, not in 7 and 8 like the SEND and
  // window commands.
  PutBE16(m_cdb + 3, length);
  LNX_LOG(1, "ReceiveDiagnostic %d", length);
  return ExecuteCommand();
}

int LinuxScanner::scanSendDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) {
  if (!CheckHandle(h, "SendDiagnostic bad handle")) return NotOpenResult(h);
  PrepareCommand(0x1D, eDirOut, length, buffer);
  PutBE16(m_cdb + 3, length);
  LNX_LOG(1, "SendDiagnostic %d", length);
  return ExecuteCommand();
}

int LinuxScanner::scanReleaseUnit(int h) {
  if (!CheckHandle(h, "ReleaseUnit bad handle")) return NotOpenResult(h);
  PrepareCommand(0x17, eDirNone, 0, nullptr);
  LNX_LOG(1, "ReleaseUnit");
  return ExecuteCommand();
}

int LinuxScanner::scanReserveUnit(int h) {
  if (!CheckHandle(h, "ReserveUnit bad handle")) return NotOpenResult(h);
  PrepareCommand(0x16, eDirNone, 0, nullptr);
  LNX_LOG(1, "ReserveUnit");
  return ExecuteCommand();
}

bool LinuxScanner::SetStatusFromBlock(const std::uint8_t* block) {
  QX::StatusOutcome outcome;
  // A block that cannot be decoded changes nothing: the status, sense and ASC keep their values
  // and the caller gets false.
  if (!QX::DecodeStatusBlock(block, kStatusBlockSize, outcome)) return false;
  m_bStatus = outcome.status;
  m_bSenseKey = outcome.senseKey;
  m_dwLastAsc = outcome.lastAsc;
  m_dwInformation = outcome.information;
  LNX_LOG(2, "Set status: %d, sense: %02Xh, asc: %04Xh, info: %Xh", m_bStatus, m_bSenseKey,
          m_dwLastAsc, m_dwInformation);
  return true;
}

// Gives the bytes the data phase should move. Bit 0x20 of the sense key marks a length that
// differs from the request, with the difference in the information field: size 1000 and residue
// 200 give 800, residue -5 gives 1000, residue 1200 gives 0.
std::uint32_t LinuxScanner::DataPhaseCount() const {
  if ((m_bSenseKey & 0x20) == 0) return m_dwDataSize;
  // The residue is a device's number: a negative one (more data than asked) moves the
  // whole size, one above the size moves nothing, never a wrapped count.
  const auto residue = static_cast<std::int32_t>(m_dwInformation);
  if (residue <= 0) return m_dwDataSize;
  const auto r = static_cast<std::uint32_t>(residue);
  return r >= m_dwDataSize ? 0 : m_dwDataSize - r;
}

int LinuxScanner::ConnectionLost(int n, int result) {
  LNX_LOG(0, "Connection lost (%d, %d)", n, result);
  close_scanner_fd();
  // No status block came to explain the failure, so a check condition and an ASC are set by hand
  // for scanGetLastAsc to report.
  m_bStatus = 2;
  m_dwLastAsc = 0x4A00;
  return kOrmNotReachable;
}

// Decides after the first status whether data still has to move: kDataPhase says go on, any other
// value is the result of the command.
int LinuxScanner::EvaluatePreStatus() {
  if (m_bStatus == kOrmReservationConflict) {
    LNX_LOG(0, "Pre-status: %d, sense: %02Xh, asc: %04Xh, info: %Xh", m_bStatus, m_bSenseKey,
            m_dwLastAsc, m_dwInformation);
    return m_bStatus;
  }
  const int senseKey = m_bSenseKey & 0x0F;
  // An error with sense data ends the command here. Sense key 4 is excepted and goes on to the
  // checks below, and so does a zero ASC.
  if (m_bStatus != 0 && m_dwLastAsc != 0 && senseKey != 4) {
    // Sense key 0 reports no real error, so outgoing data is still sent.
    if (senseKey == 0 && m_eDir == eDirOut) return kDataPhase;
    return m_bStatus;
  }
  // Without a data phase the pre-status is the outcome: a check condition without sense
  // data is still a check condition, not a success.
  if (m_eDir == eDirNone) {
    LNX_LOG(1, "No data phase: iDateSize=%d, eDir=%d", m_dwDataSize, m_eDir);
    return m_bStatus;
  }
  const auto information = std::max<std::int64_t>(static_cast<std::int32_t>(m_dwInformation), 0);
  // Nothing will come when the residue covers the whole request, such as 512 of 512 bytes. A read
  // of 0 bytes also ends here, since 0 >= 0.
  if (m_eDir == eDirIn && information >= static_cast<std::int64_t>(m_dwDataSize)) {
    LNX_LOG(1, "No data phase: iDateSize=%d, eDir=%d", m_dwDataSize, m_eDir);
    return m_bStatus;
  }
  return kDataPhase;
}

int LinuxScanner::ExecuteCommand() {
  // The outcome of the last command is wiped first, so an exchange that breaks off early cannot
  // report old sense data or an old byte count.
  std::memset(sStatusBlock, 0, sizeof sStatusBlock);
  m_bStatus = 0;
  m_bSenseKey = 0;
  m_dwLastAsc = 0;
  m_dwInformation = 0;
  m_dwBytesTransferred = 0;
  const int result = fUSBScanner ? ExchangeUsb() : ExchangeNetwork();
  // Any other value is already the final result, for example from the pre-status or a lost
  // connection; only a completed exchange is evaluated below.
  if (result != kFinalStatusRead) return result;
  // Final evaluation.
  if ((m_bSenseKey & 0x20) != 0 && m_dwLastAsc == 0) {
    // A short transfer that moved exactly the announced amount counts as a success even with a
    // non-zero status: size 1000, residue 200 and 800 bytes moved give 0. Any other count returns
    // the status.
    if (m_dwBytesTransferred == DataPhaseCount()) {
      LNX_LOG(1, "Done status: %d, sense: %02Xh, asc: %04Xh, info: %Xh", 0, m_bSenseKey,
              m_dwLastAsc, m_dwInformation);
      return 0;
    }
    LNX_LOG(0, "iBytesTransferred(%d)!=iDataSize(%d)-dwInformation(%d)", m_dwBytesTransferred,
            m_dwDataSize, m_dwInformation);
    return m_bStatus;
  }
  LNX_LOG(1, "Done status: %d, sense: %02Xh, asc: %04Xh, info: %Xh", m_bStatus, m_bSenseKey,
          m_dwLastAsc, m_dwInformation);
  return m_bStatus;
}
