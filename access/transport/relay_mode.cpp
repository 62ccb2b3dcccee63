// Relay mode: caches that answer some reads without an exchange through the relay. All
// of their content comes from the peer, so every position and length taken from it is
// checked against the cache before it is used.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "access/transport/linux_scanner.h"
#include "access/transport/stream_frame.h"
#include "access/transport/transport_log.h"
#include "runtime/private_path.h"

// The caches are static: all LinuxScanner objects share one set, which is filled on opening and
// dropped by ReleaseRelayCaches.
std::unique_ptr<std::uint8_t[]> LinuxScanner::bInquiryDataBuffer;
// Set only after a complete read, so a failed one is tried again at the next use.
bool LinuxScanner::fInquiryDataRead = false;
std::unique_ptr<std::uint8_t[]> LinuxScanner::bSpecialFlashDataBuffer;
// Zero means nothing is held, -1 that reading failed, and a positive value is the number of bytes
// in the cache including the 32-byte stamp in front.
int LinuxScanner::iSpecialFlashDataSize = 0;
// The file lengths the scanner reports for id 0xA0, kept apart from the length fields inside the
// cached data.
std::uint32_t LinuxScanner::dwSFFileLen[16] = {};
std::unique_ptr<std::uint8_t[]> LinuxScanner::bScannerStatusDataBuffer;
// Zero marks the status as missing, whatever the buffer and the refresh time say.
int LinuxScanner::iScannerStatusDataBytes = 0;
std::int64_t LinuxScanner::iStatusRefreshMs = 0;

namespace {

// Twenty blocks of 256 bytes: the standard inquiry data in block 0, the pages from block 1 on.
constexpr std::uint32_t kInquiryCacheSize = 5120;
constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kSpecialFlashCacheSize = 4 * 1024 * 1024;
constexpr std::uint32_t kStampSize = 32;
// With the stamp of 32 bytes in front, the largest read ends at 4,194,272 and so stays inside the
// cache.
constexpr std::uint32_t kSpecialFlashReadMax = kSpecialFlashCacheSize - 64;  // 4,194,240
constexpr std::uint32_t kStatusCacheSize = 256;
// Enough to cover bytes 68 and 69, which the freshness test looks at.
constexpr std::uint32_t kStatusReadMin = 78;
constexpr std::int64_t kStatusFreshMs = 1000;  // less than 1,000,001 microseconds
constexpr int kSpecialFlashFiles = 16;

// Up to `count` characters of inquiry bytes for a file name: they end at a zero byte,
// and anything but letters, digits, '.', '-' and '_' becomes '_', so the name can
// neither leave the folder nor hold a separator.
std::string NamePart(const std::uint8_t* bytes, std::size_t count) {
  std::string part;
  // Inquiry fields need not end with a zero byte, so the count is the real limit.
  for (std::size_t i = 0; i < count && bytes[i] != 0; ++i) {
    const char c = static_cast<char>(bytes[i]);
    // Plain ranges do not depend on the locale, and bytes from 0x80 up fall outside them. "A/B 1"
    // becomes "A_B_1".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    part += plain ? c : '_';
  }
  return part;
}

// One write may take only part of the data, so the loop goes on with the remainder. An interrupted
// call is repeated, while a result of zero counts as failure so that the loop cannot spin.
bool WriteWhole(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// End of file and a read error both just stop the loop; the caller has to compare the returned
// count with what it needs.
std::size_t ReadUpTo(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Special-flash cache files kept in the trace folder. The name comes from the serial
// number the scanner (or a relay) announces: a relay that announces a new one at every
// open would add a file of up to 4 MiB each time. The oldest of our own files go first,
// so the folder holds at most this many (about 32 MiB).
constexpr std::size_t kMaxSpecialFlashFiles = 8;
constexpr char kSpecialFlashExtension[] = ".spcflsh";

// Removes the oldest of our own cache files in `folder` until a new one (other than
// `keep`) fits within kMaxSpecialFlashFiles.
void PruneSpecialFlashFiles(const char* folder, const std::string& keep) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return;
  std::vector<std::pair<std::int64_t, std::string>> files;  // modification time, path
  // Less the terminating zero, which sizeof counts as well.
  const std::size_t extension = sizeof kSpecialFlashExtension - 1;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= extension ||
        name.compare(name.size() - extension, extension, kSpecialFlashExtension) != 0) {
      continue;
    }
    const std::string path = std::string(folder) + "/" + name;
    struct stat info {};
    // The file to be written replaces itself and adds nothing to the count. Because lstat does not
    // follow links, a symbolic link is not a regular file here and is left alone.
    if (path == keep || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // Nanoseconds order files written within the same second; equal times fall back to the path.
    files.emplace_back(std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
                       path);
  }
  ::closedir(dir);
  if (files.size() < kMaxSpecialFlashFiles) return;
  std::sort(files.begin(), files.end());
  // Leaves seven so that the new file makes eight: of ten files the three oldest are chosen.
  const std::size_t excess = files.size() - (kMaxSpecialFlashFiles - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    if (QX::MayRemoveFileIn(folder, files[i].second.c_str())) {
      LNX_LOG(0, "Removing old special flash file: %s", files[i].second.c_str());
      ::unlink(files[i].second.c_str());
    }
  }
}

}  // namespace

// Results of the device reads are not passed on, so an open does not fail for want of a cache. The
// file is tried before the scanner because the special flash can be up to 4 MiB. The status buffer
// is only allocated here and filled at its first use.
void LinuxScanner::OpenRelayCaches(int h) {
  if (!bInquiryDataBuffer) {
    bInquiryDataBuffer = std::make_unique<std::uint8_t[]>(kInquiryCacheSize);
  }
  ReadInquiryData(h);
  if (!bSpecialFlashDataBuffer) {
    bSpecialFlashDataBuffer = std::make_unique<std::uint8_t[]>(kSpecialFlashCacheSize);
  }
  if (ReadSpecialFlashDataFromFile(h) < 0) {
    ReadSpecialFlashData(h);
  }
  if (!bScannerStatusDataBuffer) {
    bScannerStatusDataBuffer = std::make_unique<std::uint8_t[]>(kStatusCacheSize);
  }
}

// Sizes and flags have to go together with the buffers: ReadSpecialFlashData takes any nonzero
// size as done and would let ReadBufferFromCache use a null buffer.
void LinuxScanner::ReleaseRelayCaches() {
  bInquiryDataBuffer.reset();
  fInquiryDataRead = false;
  bSpecialFlashDataBuffer.reset();
  iSpecialFlashDataSize = 0;
  std::fill(std::begin(dwSFFileLen), std::end(dwSFFileLen), 0u);
  bScannerStatusDataBuffer.reset();
  iScannerStatusDataBytes = 0;
}

int LinuxScanner::ReadInquiryData(int h) {
  if (fInquiryDataRead) return 0;
  if (!bInquiryDataBuffer) return kOrmNotReachable;
  // Clears the previous content, so bytes a short answer does not reach read as zero.
  std::memset(bInquiryDataBuffer.get(), 0, kInquiryCacheSize);
  if (scanReadBuffer(h, bInquiryDataBuffer.get(), 1, 0x11, 0, kInquiryCacheSize) != 0) {
    LNX_LOG(0, "Failed to read inquiry data");
    return kOrmNotReachable;
  }
  fInquiryDataRead = true;
  return 0;
}

// False means the cache gave no answer and the buffer is untouched. The length is at most 255, so
// the copy cannot run out of block 0.
bool LinuxScanner::InquiryFromCache(std::uint8_t* buffer, std::uint8_t length) {
  if (buffer == nullptr || ReadInquiryData(hScannerCurrent) != 0) return false;
  std::memcpy(buffer, bInquiryDataBuffer.get(), length);
  LNX_LOG(1, "Inquiry %d", length);
  return true;
}

bool LinuxScanner::InquiryPageFromCache(std::uint8_t* buffer, std::uint8_t length,
                                        std::uint8_t page) {
  if (buffer == nullptr || ReadInquiryData(hScannerCurrent) != 0) return false;
  const std::uint8_t* cache = bInquiryDataBuffer.get();
  // The count is one byte, so the list ends at position 514 at the latest and scanning it stays
  // inside the cache.
  const int pages = cache[kBlock + 3];
  LNX_LOG(1, "InquiryPage %d, %02Xh", length, page);
  LNX_LOG(1, "bNumOfPages = %d", pages);
  for (int i = 0; i < pages; ++i) {
    const std::uint8_t listed = cache[kBlock + 4 + i];
    LNX_LOG(2, "Check page %02X / %02X", listed, page);
    if (listed != page) continue;
    // Block i + 1 must lie inside the cache (positions up to the 19th).
    const std::uint32_t start = kBlock * static_cast<std::uint32_t>(i + 1);
    // The page found at index 2 starts at 768. Index 18 starts at 4864 and ends exactly at 5120,
    // while index 19 is refused.
    if (start + kBlock > kInquiryCacheSize) return false;
    std::memcpy(buffer, cache + start, length);
    LNX_LOG(1, "Copied page %d %d", i, length);
    return true;
  }
  return false;
}

int LinuxScanner::ReadSpecialFlashData(int h) {
  // This also holds for -1: a failed read is not repeated until the caches are released. The
  // result is then 0 although nothing is held, so users must look at the size too.
  if (iSpecialFlashDataSize != 0) return 0;
  if (!bSpecialFlashDataBuffer) return -1;
  LNX_LOG(1, "Reading special flash data");
  std::uint8_t page[255] = {};
  if (scanInquiryPage(h, page, sizeof page, 0xC6) != 0) {
    LNX_LOG(0, "Failed to read inquiry page 0xC6");
    return -1;
  }
  std::uint8_t* cache = bSpecialFlashDataBuffer.get();
  // The stamp from bytes 52 to 83 of the page goes in front of the data, so a file written from
  // the cache can later be matched against the scanner.
  std::memcpy(cache, page + 52, kStampSize);
  std::uint32_t received = 0;
  const int result = scanRead(h, cache + kStampSize, kSpecialFlashReadMax, 0xB0, 0, &received);
  if (result != 0 || received == 0) {
    LNX_LOG(0, "Failed to read special flash data");
    iSpecialFlashDataSize = -1;
    return -1;
  }
  // The reported count comes from the peer, so it is cut to what was asked before it becomes a
  // size.
  iSpecialFlashDataSize = static_cast<int>(std::min(received, kSpecialFlashReadMax) + kStampSize);
  LNX_LOG(1, "Read %d special flash bytes", iSpecialFlashDataSize);
  // Each file in the cache is a 4-byte little-endian length followed by its data, the first one
  // right after the stamp. This walk only feeds the log line. Sixteen lengths of up to 32 bits
  // cannot overflow the 64-bit position.
  std::uint64_t position = kStampSize;
  for (int i = 0; i < kSpecialFlashFiles; ++i) {
    std::uint8_t length[4] = {};
    if (RawReadBuffer(length, 1, 0xA0, static_cast<std::uint32_t>(i), 4) != 0) {
      LNX_LOG(0, "Failed to read special flash data");
      // One missing length gives up the whole cache, since id 0xA0 is answered from these values.
      iSpecialFlashDataSize = -1;
      return -1;
    }
    // The scanner sends the length high byte first, unlike the fields inside the cache: 00 00 12
    // 34 is 4660.
    dwSFFileLen[i] = static_cast<std::uint32_t>(length[0]) << 24 |
                     static_cast<std::uint32_t>(length[1]) << 16 |
                     static_cast<std::uint32_t>(length[2]) << 8 | length[3];
    // A position past the end reads as length 0 instead of touching memory outside the data.
    const std::uint32_t cached = position + 4 <= static_cast<std::uint64_t>(iSpecialFlashDataSize)
                                     ? QX::LoadLe32(cache + position)
                                     : 0;
    LNX_LOG(1, "File %d @ %d: %d (%d) bytes", i, static_cast<int>(position), dwSFFileLen[i],
            cached);
    position += 4 + std::uint64_t{cached};
  }
  // The result is ignored: the cache in memory is usable even when no file can be written.
  WriteSpecialFlashDataToFile(h);
  return 0;
}

bool LinuxScanner::SpecialFlashPath(int h, char* path, std::size_t size) {
  // Just long enough for the field used below: 129 + 12 is 141, and likewise 100 + 18 is 118 for
  // the other page.
  std::uint8_t c0[141] = {};
  if (scanInquiryPage(h, c0, sizeof c0, 0xC0) != 0) {
    LNX_LOG(0, "\nFailed to read inquiry page 0xC0");
    return false;
  }
  std::uint8_t c7[118] = {};
  if (scanInquiryPage(h, c7, sizeof c7, 0xC7) != 0) {
    LNX_LOG(0, "\nFailed to read inquiry page 0xC7");
    return false;
  }
  // Without a trace folder there is no place for the file (not the root folder).
  if (sLogPath[0] == '\0') return false;
  const int n = std::snprintf(path, size, "%s/%s-%s.spcflsh", sLogPath,
                              NamePart(c0 + 129, 12).c_str(), NamePart(c7 + 100, 18).c_str());
  // snprintf returns the length the full text would have, so a path that was cut off is refused
  // rather than used.
  return n > 0 && static_cast<std::size_t>(n) < size;
}

// The file holds sixteen little-endian lengths, 64 bytes in all, and then the cache as it was in
// memory, stamp first. It counts only if that stamp equals the one the scanner reports now;
// otherwise -1 sends the caller to the scanner.
int LinuxScanner::ReadSpecialFlashDataFromFile(int h) {
  char path[256];
  if (!bSpecialFlashDataBuffer || !SpecialFlashPath(h, path, sizeof path)) return -1;
  // In a folder others can write to, only our own file is trusted.
  if (!QX::MayRemoveFileIn(sLogPath, path)) {
    LNX_LOG(0, "\nFailed to open special flash file %s to read: %d ", path, EPERM);
    return -1;
  }
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    LNX_LOG(0, "\nFailed to open special flash file %s to read: %d ", path, errno);
    return -1;
  }
  std::uint8_t header[64];
  const std::size_t headerBytes = ReadUpTo(fd, header, sizeof header);
  std::size_t dataBytes = 0;
  if (headerBytes == sizeof header) {
    for (int i = 0; i < kSpecialFlashFiles; ++i) dwSFFileLen[i] = QX::LoadLe32(header + 4 * i);
    // The whole cache, so that the largest special flash written comes back whole.
    dataBytes = ReadUpTo(fd, bSpecialFlashDataBuffer.get(), kSpecialFlashCacheSize);
  }
  ::close(fd);
  if (headerBytes != sizeof header || dataBytes == 0) {
    iSpecialFlashDataSize = 0;
    LNX_LOG(0, "\nFailed to read special flash file: %d ", static_cast<int>(dataBytes));
    return -1;
  }
  std::uint8_t page[255] = {};
  if (scanInquiryPage(h, page, sizeof page, 0xC6) != 0) {
    LNX_LOG(0, "\nFailed to read inquiry page 0xC6");
    return -1;
  }
  if (dataBytes < kStampSize ||
      std::memcmp(bSpecialFlashDataBuffer.get(), page + 52, kStampSize) != 0) {
    LNX_LOG(0, "\nSpecial flash time stamp does not match");
    return -1;
  }
  // Set only after the stamp has matched, because a positive size is what declares the cache
  // valid.
  iSpecialFlashDataSize = static_cast<int>(dataBytes);
  LNX_LOG(0, "\nRead %d bytes special flash from file: %s", iSpecialFlashDataSize, path);
  return iSpecialFlashDataSize;
}

int LinuxScanner::WriteSpecialFlashDataToFile(int h) {
  char path[256];
  if (!bSpecialFlashDataBuffer || iSpecialFlashDataSize <= 0 ||
      !SpecialFlashPath(h, path, sizeof path)) {
    return -1;
  }
  int fd = -1;
  if (QX::MayWriteFileIn(sLogPath, path)) {
    // Old files go before the new one is created; the path itself is passed along so that it is
    // not counted or removed.
    PruneSpecialFlashFiles(sLogPath, path);
    // Mode 0600 keeps a newly created file readable and writable for its owner alone.
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    LNX_LOG(0, "Failed to open special flash file %s to write: %d ", path, errno);
    return -1;
  }
  std::uint8_t header[64];
  for (int i = 0; i < kSpecialFlashFiles; ++i) QX::StoreLe32(header + 4 * i, dwSFFileLen[i]);
  // The data is written only if the header went out whole.
  const bool written =
      WriteWhole(fd, header, sizeof header) &&
      WriteWhole(fd, bSpecialFlashDataBuffer.get(), static_cast<std::size_t>(iSpecialFlashDataSize));
  ::close(fd);
  if (!written) {
    LNX_LOG(0, "Failed to write special flash file: %d ", errno);
    return -1;
  }
  LNX_LOG(0, "Wrote %d bytes special flash to file: %s", iSpecialFlashDataSize, path);
  return iSpecialFlashDataSize;
}

bool LinuxScanner::ReadBufferFromCache(int h, std::uint8_t* buffer, std::uint8_t id,
                                       std::uint32_t offset, std::uint32_t length) {
  // False leaves the request unanswered. After an earlier failure the size is -1, and the range
  // test below then turns down every request.
  if (buffer == nullptr || ReadSpecialFlashData(h) != 0) return false;
  const auto size = static_cast<std::int64_t>(iSpecialFlashDataSize);
  // The sum is formed in 64 bits, so a large offset cannot wrap round and pass.
  if (static_cast<std::int64_t>(offset) + length - 1 >= size) return false;
  LNX_LOG(1, "ReadBuffer SF %02Xh, %02Xh, %d, %d", 1, id, offset, length);
  const std::uint8_t* cache = bSpecialFlashDataBuffer.get();
  if (id == 0xA0) {
    if (length >= 4) {
      // For this id the offset is a file number, not a byte position; the mask keeps it within the
      // sixteen entries. The value goes out high byte first, as the scanner sends it.
      const std::uint32_t value = dwSFFileLen[offset & 15];
      buffer[0] = static_cast<std::uint8_t>(value >> 24);
      buffer[1] = static_cast<std::uint8_t>(value >> 16);
      buffer[2] = static_cast<std::uint8_t>(value >> 8);
      buffer[3] = static_cast<std::uint8_t>(value);
    }
  } else {
    // The id selects the file: 0xB2 is file 2, so two files are skipped to reach it.
    const int file = id - 0xB0;
    // Positions and lengths come from the device: 64-bit sums, checked at every step.
    std::int64_t position = kStampSize;
    for (int k = 0; k < file; ++k) {
      if (position + 4 > size) return false;
      position += 4 + static_cast<std::int64_t>(QX::LoadLe32(cache + position));
    }
    // If file 0 is 100 bytes long, file 1 has its length field at 32 + 4 + 100 = 136 and its data
    // from 140, so offset 10 reads from 150.
    const std::int64_t from = position + 4 + offset;
    if (position + 4 > size || from + length > size) return false;
    std::memcpy(buffer, cache + from, length);
    LNX_LOG(1, "Reading %d bytes from file %d (%02Xh) @ %d: %d bytes", length, file, id,
            static_cast<int>(from), length);
  }
  if (length >= 4) {
    LNX_LOG(2, "%02X %02X %02X %02X ", buffer[0], buffer[1], buffer[2], buffer[3]);
  }
  return true;
}

// Makes sure that at least the status is recent, reading it from the scanner only when the held
// copy is too short, has unexpected leading bytes or is older than a second. A minimum above 256
// can never be held, so such a call reads each time.
int LinuxScanner::UpdateScannerStatusData(int h, std::uint32_t minimum) {
  std::uint8_t* status = bScannerStatusDataBuffer.get();
  if (status == nullptr) return kOrmNotReachable;
  const std::int64_t now = Clock().NowMs();
  const auto held = static_cast<std::uint32_t>(std::max(iScannerStatusDataBytes, 0));
  // Freshness on the monotonic clock: an idle process must not be served old status.
  if (held >= 2 && held >= minimum && status[0] == 4 && (status[1] >> 4) == 3 &&
      (status[68] != 0 || status[69] != 0) && now - iStatusRefreshMs <= kStatusFreshMs) {
    return 0;
  }
  (void)h;
  std::memset(status, 0, kStatusCacheSize);
  // Cleared before the read, so a failure leaves nothing that a later call could take for valid
  // status.
  iScannerStatusDataBytes = 0;
  // The cache holds 256 bytes: a longer request is never read into it.
  const std::uint32_t asked = std::min(std::max(minimum, kStatusReadMin), kStatusCacheSize);
  std::uint32_t received = 0;
  // At least 78 and at most 256 bytes are asked: a minimum of 4 becomes 78, one of 1000 becomes
  // 256.
  const int result = RawRead(status, asked, 0x80, 0, &received);
  if (result != 0) return result;
  iScannerStatusDataBytes = static_cast<int>(std::min(received, kStatusCacheSize));
  iStatusRefreshMs = Clock().NowMs();  // when the status arrived
  return 0;
}

// True means the request is settled and the result pointer holds its outcome, which may be an
// error. False means the cache has no answer and the result is not set.
bool LinuxScanner::ReadFromCache(int h, std::uint8_t* buffer, std::uint32_t length,
                                 std::uint8_t type, std::uint16_t qualifier,
                                 std::uint32_t* received, int* result) {
  if (buffer == nullptr || !bScannerStatusDataBuffer) return false;
  const std::uint8_t* status = bScannerStatusDataBuffer.get();
  if (type == 0x80 || type == 0x92) {
    // Status larger than the cache is read from the scanner as it is.
    if (type == 0x80 && length > kStatusCacheSize) return false;
    const int update = UpdateScannerStatusData(h, length);
    if (update != 0) {
      *result = update;
      // A failed refresh is handed on as the outcome of the read itself.
      return true;
    }
    if (qualifier != 0) return false;
    if (type == 0x80) {
      // The scanner may have sent less than was asked: with 78 bytes held, a request for 200
      // copies and reports 78.
      const std::uint32_t count =
          std::min(length, static_cast<std::uint32_t>(iScannerStatusDataBytes));
      std::memcpy(buffer, status, count);
      if (received != nullptr) *received = count;
      *result = 0;
      return true;
    }
    if (status[0] != 4) return false;
    std::memset(buffer, 0, std::min<std::uint32_t>(length, 4));
    if (received != nullptr) *received = length;
    *result = 0;
    return true;
  }
  if (type == 0xFD) {
    // The outcome is ignored here, because the answer below does not use the status.
    UpdateScannerStatusData(h, std::min(length, kStatusCacheSize));
    if (qualifier != 5) return false;
    // 84 bytes reach exactly to the end of the stamp, 52 + 32.
    std::uint8_t page[84] = {};
    if (scanInquiryPage(h, page, sizeof page, 0xC6) != 0) return false;
    std::memcpy(buffer, page + 52, std::min<std::uint32_t>(length, kStampSize));
    if (received != nullptr) *received = length;
    *result = 0;
    return true;
  }
  return false;
}

bool LinuxScanner::ReceiveDiagnosticFromCache(int h, std::uint8_t* buffer,
                                              std::uint16_t length) {
  if (buffer == nullptr || !bScannerStatusDataBuffer) return false;
  // The first status byte is looked at only after a successful refresh. Anything but 4 there
  // leaves the request unanswered; otherwise the answer is all zeros.
  if (UpdateScannerStatusData(h, 4) != 0 || bScannerStatusDataBuffer[0] != 4) return false;
  std::memset(buffer, 0, length);
  return true;
}
