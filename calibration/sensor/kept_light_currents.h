#pragma once

// The lamp currents a light-current search gives back, kept in a file of the host while
// the scanner does not hold them. The search's black phase stores zero currents in the
// scanner before it measures; until the search stores its own currents or gives these
// back, a scanner whose host was killed keeps zero currents and scans black (its next
// bar code cannot be read). The search keeps them here before the zero write and removes
// the file once the scanner holds currents again; the next initialisation of the same
// scanner gives back what a file left behind holds.
//
// File: "QXLC", version 1, serial length n (0 to 12), the serial, the 64-byte light buffer,
// a byte 1 when the 48-byte panchromatic buffer that follows was read (else 0 and zeros),
// then the CRC-32 of everything before it (little-endian): 123 + n bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calibration/sensor/light_buffers.h"

class CScanner;

namespace KeptLightCurrents {

// The file's name in the folder the host keeps the run's files in.
inline constexpr char kFileName[] = "light_currents.kept";
inline constexpr std::size_t kMaxSerial = 12;
inline constexpr std::size_t kLightSize = LightBuffers::kLightSize;
inline constexpr std::size_t kPanchromaticSize = LightBuffers::kLiveSize;
inline constexpr std::size_t kMaxFileSize = 123 + kMaxSerial;

struct Record {
  std::string serial;  // the scanner's serial number (READ BUFFER 0x28)
  std::uint8_t light[kLightSize] = {};
  bool panchromaticKept = false;
  std::uint8_t panchromatic[kPanchromaticSize] = {};
};

std::vector<std::uint8_t> Encode(const Record& record);
// The record the bytes hold; none for anything but a whole, unchanged file.
std::optional<Record> Decode(const std::uint8_t* bytes, std::size_t size);

// Saves the record whole (a temporary renamed over `path` once forced to disk), private
// to the user; false when it could not be, or when `path` lies in a folder others may
// write to where the rules for the library's files refuse it.
bool Save(const std::string& path, const Record& record);
// The record at `path`: none when no file is there or it is not a whole record of ours
// (a link, a file of another user in a shared folder, another size or content).
std::optional<Record> Load(const std::string& path);
void Remove(const std::string& path);

// Writes the record's currents back: stored, live, and the panchromatic currents when
// kept. Every write is tried; the first failure's code, else 0. Each failure is a line of
// the calibration log ("Restore SetLightCurrents: failed" ...).
int GiveBack(CScanner& scanner, const Record& record);

// At the start of a run (the scanner initialised): when a file at `path` holds this
// scanner's currents, gives them back and removes the file. 0 when nothing was to be
// given back (no path, no file, another scanner's file, which stays) or it was; else the
// first failed write's code, the file kept for the next start.
int GiveBackLeftBehind(CScanner& scanner, const std::string& path);

}  // namespace KeptLightCurrents
