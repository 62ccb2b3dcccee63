/*
 * Stores a scan's settings, calibration block and image data behind a 16-byte header, and reads
 * them back either from a disk file or through host callbacks. Open picks the direction, and
 * m_bWrite then decides which of the two file members Stream returns, so reads, writes and Close
 * all follow it. On disk the order is header, calibration, image data, each step leaving the
 * position where the next begins. HeaderWriter and HeaderReader need no open file: they move the
 * same bytes through the host's buffer and hand each calibration set to the callback given to
 * SetRef.
 */
#include "access/raw_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Calibration bytes arrive through the host's read callback in pieces of at most this
// size, so a header claiming a large L allocates only as much as was delivered.
constexpr std::uint32_t kReadPiece = 64 * 1024;
constexpr std::uint32_t kHeaderFieldsLength = 12;  // S, L, reserved

// memcpy lets the field sit at any address, but it keeps the host's byte order, so the
// little-endian layout relies on a little-endian host.
void PutU32(std::uint8_t* bytes, std::uint32_t value) { std::memcpy(bytes, &value, 4); }
std::uint32_t GetU32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

// The sets are stored without tags and found only by running position, so writing and loading must
// use this same order.
constexpr eDataType kDataSets[] = {eLPF, eRest, eSF, eFSLP};

// Whether the fixed header fields (version, S, L) are ones a reader accepts: version 0, the
// settings length of this build and a calibration length within the limit.
bool AcceptedHeaderFields(const std::uint8_t* fields) {
  return GetU32(fields) == OrmRawFile::kVersion &&
         GetU32(fields + 4) == OrmRawFile::kSettingsLength &&
         GetU32(fields + 8) <= OrmRawFile::kMaxCalibDataLength;
}

}  // namespace

OrmRawFile::OrmRawFile() = default;

OrmRawFile::~OrmRawFile() {
  // Destroying an object that still has an open recording commits it, just as an explicit Close
  // does.
  Close();
  m_Settings = tScanSettings{};
  m_szFileName[0] = '\0';
}

void OrmRawFile::SetFileName(const char* name) {
  std::snprintf(m_szFileName, sizeof m_szFileName, "%s", name != nullptr ? name : "");
}

void OrmRawFile::SetRef(tRawDataSetCallback callback, int handle) {
  m_pCallback = callback;
  m_iHandle = handle;
}

bool OrmRawFile::Open(bool write) {
  if (IsOpen()) {
    if (write == m_bWrite) return true;
    // Close has to run before m_bWrite changes, because both it and Stream use the flag to find
    // the file that is open.
    Close();
  }
  m_bWrite = write;
  if (write) {
    if (!m_recording.Create(m_szFileName)) return false;
  } else {
    const int fd = OpenRegularFileForReading(m_szFileName, true);
    if (fd < 0) return false;
    m_file.m_pFile = ::fdopen(fd, "rb");
    // A successful fdopen hands the descriptor to the stream; after a failure it is still ours and
    // must be closed here.
    if (m_file.m_pFile == nullptr) {
      ::close(fd);
      return false;
    }
  }
  const bool ok = write ? WriteHeaderFields() : ReadHeaderFields();
  // A recording whose header could not be written is dropped, so a later Close finds nothing to
  // commit.
  if (!ok && write) m_recording.Discard();
  if (!ok && !write) m_file.Close();
  return ok;
}

bool OrmRawFile::Close() {
  if (!IsOpen()) return false;
  return m_bWrite ? m_recording.Commit(false) : m_file.Close();
}

bool OrmRawFile::WriteHeaderFields() {
  std::uint8_t header[kFixedHeaderLength + kSettingsLength];
  PutU32(header, m_uiVersion);
  SetScanSettings(header + 4);
  return Write(header, sizeof header);
}

bool OrmRawFile::ReadHeaderFields() {
  std::uint8_t header[kFixedHeaderLength + kSettingsLength];
  // The 16 fixed bytes are checked before the settings are read, so a refused header leaves the
  // members unchanged.
  if (!Read(header, kFixedHeaderLength) || !AcceptedHeaderFields(header)) return false;
  if (!Read(header + kFixedHeaderLength, kSettingsLength)) return false;
  m_uiVersion = GetU32(header);
  return GetScanSettings(header + 4);
}

bool OrmRawFile::Read(void* buffer, std::size_t size) {
  // A zero-size read succeeds on an open file, which lets GetCalibData succeed when L is 0.
  if (!IsOpen() || size == 0) return IsOpen();
  // The whole block counts as one element, so a partial transfer returns 0; ReadImageData uses
  // one-byte elements to get the partial count instead.
  return std::fread(buffer, size, 1, Stream()) == 1;
}

bool OrmRawFile::Write(const void* buffer, std::size_t size) {
  if (!IsOpen() || size == 0) return false;
  return std::fwrite(buffer, size, 1, Stream()) == 1;
}

std::size_t OrmRawFile::ReadImageData(void* buffer, std::size_t n) {
  if (!IsOpen() || n == 0) return 0;
  return std::fread(buffer, 1, n, Stream());
}

std::size_t OrmRawFile::WriteImageData(const void* buffer, std::size_t n) {
  if (!IsOpen() || n == 0) return 0;
  return std::fwrite(buffer, 1, n, Stream());
}

bool OrmRawFile::SetScanSettings(const tScanSettings* settings) {
  // SetCalibData passes m_Settings itself, and memcpy must not be given overlapping ranges.
  if (settings != &m_Settings) std::memcpy(&m_Settings, settings, sizeof m_Settings);
  if (!IsOpen()) return true;
  return Seek(0) && WriteHeaderFields();
}

bool OrmRawFile::SetCalibData(const std::uint8_t* data, std::uint32_t length) {
  // L is set first because the header rewrite stores it. That rewrite leaves the position at 104,
  // where the data goes, so call this before writing image data.
  m_uiL = length;
  if (!SetScanSettings(&m_Settings)) return false;
  return length == 0 || Write(data, length);
}

bool OrmRawFile::GetCalibData(std::vector<std::uint8_t>& data, std::uint32_t* length) {
  if (length != nullptr) *length = m_uiL;
  data.clear();
  if (!IsOpen() || m_uiL > kMaxCalibDataLength) return false;
  // The block must be present in the file before room is made for it.
  std::FILE* file = Stream();
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  // Returns to where the block starts after measuring the file. With L = 2150 and the position at
  // 104, a file of 2254 bytes passes and one of 2253 is refused.
  if (std::fseek(file, here, SEEK_SET) != 0 || end < here) return false;
  if (static_cast<unsigned long>(end - here) < m_uiL) return false;
  data.resize(m_uiL);
  return Read(data.data(), m_uiL);
}

void OrmRawFile::SetScanSettings(std::uint8_t* bytes) const {
  PutU32(bytes, m_uiS);
  PutU32(bytes + 4, m_uiL);
  PutU32(bytes + 8, m_uiReserved);
  std::memcpy(bytes + kHeaderFieldsLength, &m_Settings, kSettingsLength);
}

bool OrmRawFile::GetScanSettings(const std::uint8_t* bytes) {
  // The settings record holds 88 bytes: another length is another format.
  if (GetU32(bytes) != kSettingsLength) return false;
  m_uiS = kSettingsLength;
  m_uiL = GetU32(bytes + 4);
  m_uiReserved = GetU32(bytes + 8);
  std::memcpy(&m_Settings, bytes + kHeaderFieldsLength, kSettingsLength);
  return true;
}

bool OrmRawFile::Seek(int position) {
  if (!IsOpen() || position != 0) return false;
  return std::fseek(Stream(), 0, SEEK_SET) == 0;
}

bool OrmRawFile::HeaderWriter(tRawHeaderAllocate allocate, tRawHeaderCommit commit) {
  if (allocate == nullptr || commit == nullptr) return false;
  try {
    std::uint8_t* buffer = nullptr;
    allocate(&buffer);
    if (buffer == nullptr) return false;
    PutU32(buffer, kVersion);
    // m_uiS stays 88, so the first data set is stored at offset 104 of the host's buffer.
    const std::uint32_t start = kFixedHeaderLength + m_uiS;
    std::uint32_t position = start;
    std::uint32_t scratch = 0;
    // The host sized the buffer for the whole header; the writer cannot know its end.
    for (const eDataType type : kDataSets) {
      if (m_pCallback == nullptr) break;
      if (m_pCallback(m_iHandle, false, type, 0, buffer, UINT32_MAX, position, scratch) != 0) {
        return false;
      }
    }
    // The callbacks advance position past each set: sizes 100, 0, 2000 and 50 move it from 104 to
    // 2254, giving L = 2150. L must be known before the fields are stored and GetHeaderLength is
    // called.
    m_uiL = position - start;
    SetScanSettings(buffer + 4);
    commit(buffer, GetHeaderLength());
    return true;
  } catch (...) {
    return false;
  }
}

bool OrmRawFile::HeaderReader(tRawHeaderRead read) {
  if (read == nullptr) return false;
  try {
    std::uint8_t fields[kFixedHeaderLength + kSettingsLength];
    if (read(fields, kFixedHeaderLength) != kFixedHeaderLength || !AcceptedHeaderFields(fields)) {
      return false;
    }
    const std::uint32_t length = GetU32(fields + 8);
    if (read(fields + kFixedHeaderLength, kSettingsLength) != kSettingsLength) return false;
    std::vector<std::uint8_t> calib;
    while (calib.size() < length) {
      // An L of 100000 is fetched as 65536 and then 34464 bytes; a short delivery ends the read
      // before any member or data set changes.
      const std::uint32_t piece =
          std::min<std::uint32_t>(kReadPiece, length - static_cast<std::uint32_t>(calib.size()));
      const std::size_t old = calib.size();
      calib.resize(old + piece);
      if (read(calib.data() + old, piece) != piece) return false;
    }
    m_uiVersion = kVersion;
    GetScanSettings(fields + 4);
    // Loading counts from 0, since calib holds the block alone, while HeaderWriter counts from the
    // start of the header.
    std::uint32_t position = 0;
    std::uint32_t scratch = 0;
    for (const eDataType type : kDataSets) {
      if (m_pCallback == nullptr) break;
      if (m_pCallback(m_iHandle, true, type, 0, calib.data(), length, position, scratch) != 0) {
        return false;
      }
    }
    return true;
  } catch (...) {
    // Exceptions, such as a failed allocation in resize, become a plain failure and do not reach
    // the C interface.
    return false;
  }
}
