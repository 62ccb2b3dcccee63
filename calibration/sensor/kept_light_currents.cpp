/*
 * Packs a scanner's serial and lamp currents into one checksummed file and writes them back to the
 * scanner later. Save runs Encode and puts the bytes at the path. GiveBackLeftBehind runs Load,
 * which hands the file's bytes to Decode, then compares serials; only on a match does it call
 * GiveBack, and Remove once that returns 0. No state is held between calls except the file itself.
 * Encode and Decode spell out the same layout separately, so a change to one needs the same change
 * in the other.
 */
#include "calibration/sensor/kept_light_currents.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "calibration/sensor/light_buffers.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/toolkit_files.h"
#include "runtime/port_file.h"
#include "runtime/private_path.h"
#include "runtime/whole_file.h"

namespace KeptLightCurrents {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'X', 'L', 'C'};
constexpr std::uint8_t kVersion = 1;

std::uint32_t Crc(const std::uint8_t* bytes, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(0L, bytes, size));
}

}  // namespace

std::vector<std::uint8_t> Encode(const Record& record) {
  // A serial over 12 bytes is cut to 12, which keeps the length byte within what Decode accepts.
  // The fixed 123 bytes are 6 of header, 64 of light, 1 flag, 48 panchromatic and 4 of CRC, so
  // "SN12" gives 127.
  const std::size_t n = std::min(record.serial.size(), kMaxSerial);
  std::vector<std::uint8_t> bytes(123 + n, 0);
  std::uint8_t* at = bytes.data();
  std::memcpy(at, kMagic, 4);
  at[4] = kVersion;
  at[5] = static_cast<std::uint8_t>(n);
  at += 6;
  std::memcpy(at, record.serial.data(), n);
  at += n;
  std::memcpy(at, record.light, kLightSize);
  at += kLightSize;
  *at++ = record.panchromaticKept ? 1 : 0;
  // When not kept, these 48 bytes stay at the zeros the vector was filled with, whatever the
  // record's array holds; Decode refuses anything else there.
  if (record.panchromaticKept) std::memcpy(at, record.panchromatic, kPanchromaticSize);
  at += kPanchromaticSize;
  const std::uint32_t crc = Crc(bytes.data(), bytes.size() - 4);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return bytes;
}

std::optional<Record> Decode(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size < 6 || std::memcmp(bytes, kMagic, 4) != 0 || bytes[4] != kVersion) return std::nullopt;
  const std::size_t n = bytes[5];
  // Once the size is known to be exactly 123 + n, the fixed-length copies below stay inside the
  // buffer without checks of their own.
  if (n > kMaxSerial || size != 123 + n) return std::nullopt;
  const std::size_t body = size - 4;
  std::uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc |= static_cast<std::uint32_t>(bytes[body + static_cast<std::size_t>(i)]) << (8 * i);
  if (crc != Crc(bytes, body)) return std::nullopt;
  Record record;
  const std::uint8_t* at = bytes + 6;
  record.serial.assign(reinterpret_cast<const char*>(at), n);
  at += n;
  std::memcpy(record.light, at, kLightSize);
  at += kLightSize;
  // A matching CRC shows only that the bytes agree with each other, so a flag other than 0 or 1
  // still has to be refused here.
  if (*at > 1) return std::nullopt;
  record.panchromaticKept = *at++ == 1;
  if (record.panchromaticKept) {
    std::memcpy(record.panchromatic, at, kPanchromaticSize);
  } else if (std::any_of(at, at + kPanchromaticSize, [](std::uint8_t b) { return b != 0; })) {
    return std::nullopt;  // not a file Encode wrote
  }
  return record;
}

bool Save(const std::string& path, const Record& record) {
  if (path.empty() || !QX::MayWriteFileIn(qx::calibration::FolderOf(path).c_str(), path.c_str())) return false;
  const std::vector<std::uint8_t> bytes = Encode(record);
  CWholeFile file;
  if (!file.Create(path, 0600)) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.Stream()) != bytes.size()) return false;
  return file.Commit(true);
}

std::optional<Record> Load(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = OpenRegularFileForReading(path.c_str(), false);
  if (fd < 0) return std::nullopt;
  // A file someone else could have put in a shared folder is not trusted with a scanner.
  if (!QX::MayRemoveFileIn(qx::calibration::FolderOf(path).c_str(), path.c_str())) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the largest record, 136 against 135: an overlong file then fails Decode's
  // size check instead of being cut to a length that could pass.
  std::uint8_t bytes[kMaxFileSize + 1];
  std::size_t size = 0;
  while (size < sizeof bytes) {
    const ssize_t got = ::read(fd, bytes + size, sizeof bytes - size);
    // A read error ends the loop just as the end of the file does; a record cut short by it is
    // refused by its size.
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return Decode(bytes, size);
}

void Remove(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

int GiveBack(CScanner& scanner, const Record& record) {
  int first = 0;
  const auto note = [&first](const char* what, int code) {
    if (code == 0) return;
    Log_Msg_Hex(what, code);
    if (first == 0) first = code;
  };
  note("Restore SetLightCurrents: failed", scanner.SetLightCurrent(record.light, true));
  // The live buffer holds each camera's three words packed (6 bytes a camera), the light
  // buffer a fourth word after them (8 bytes a camera).
  unsigned char live[kPanchromaticSize] = {};
  // Camera 1's words, for example, move from light bytes 8 to 13 to live bytes 6 to 11; light
  // bytes 14 and 15 are left out.
  for (int c = 0; c < LightBuffers::kCameras; ++c)
    std::memcpy(live + 6 * c, record.light + 8 * c, 6);
  note("Restore SetLiveLightCurrents_RGB: failed", scanner.SetLiveLightCurrents_RGB(live, false));
  if (record.panchromaticKept)
    note("Restore SetPanchromaticLightCurrents: failed", scanner.SetPanchromaticLightCurrents(record.panchromatic, true));
  return first;
}

int GiveBackLeftBehind(CScanner& scanner, const std::string& path) {
  // Load gives none both for a missing file and for an unusable one, so existence is asked first
  // to keep the ordinary start without a file out of the log.
  if (path.empty() || !CPortFile::Exists(path)) return 0;
  const std::optional<Record> record = Load(path);
  if (!record) {
    Log_Msg_Txt("Kept light currents: not a record of this library, left alone", path.c_str());
    return 0;
  }
  if (record->serial != scanner.GetSerialNumberEx()) {
    Log_Msg_Txt("Kept light currents: another scanner's, left alone", path.c_str());
    return 0;
  }
  Log_Msg("Kept light currents: a light-current search that never ended left them; given back", true);
  const int result = GiveBack(scanner, *record);
  if (result == 0) Remove(path);
  return result;
}

}  // namespace KeptLightCurrents
