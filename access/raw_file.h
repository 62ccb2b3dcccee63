#pragma once

// A raw scan file: the unprocessed camera lines of a software scanner together with the
// scan settings and the scanner's calibration data sets, so that a scan can be processed
// again later. Layout (little-endian):
//
//   0   version (0)               4   length S of the settings (88)
//   8   length L of calibration  12   reserved (0)
//   16  S bytes of settings      16 + S   L bytes of calibration data, the data sets of
//                                         the types 0 to 3 one after the other
//   16 + S + L to the end: raw image data as the scanner delivered it
//
// The file is outside input: its readers refuse another version, another settings length
// and a calibration block larger than kMaxCalibDataLength or than the data present, and
// allocate nothing sized by the file before the data has arrived.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "access/scan_api.h"
#include "engine/engine_vocabulary.h"
#include "runtime/port_file.h"
#include "runtime/whole_file.h"

static_assert(sizeof(tScanSettings) == 88);

// Stores (load false) one calibration data set of `type` into buffer at position, or
// loads it (load true) from there; advances position past the set. `size` is the number
// of bytes the buffer holds (a loader reads nothing at or past it). Returns 0 or an error.
using tRawDataSetCallback = int (*)(int handle, bool load, eDataType type, int index,
                                    std::uint8_t* buffer, std::uint32_t size,
                                    std::uint32_t& position, std::uint32_t& scratch);
class OrmRawFile {
 public:
  static constexpr std::uint32_t kVersion = 0;
  static constexpr std::uint32_t kSettingsLength = sizeof(tScanSettings);
  static constexpr std::uint32_t kFixedHeaderLength = 16;
  // Larger than any scanner's calibration data sets together.
  static constexpr std::uint32_t kMaxCalibDataLength = 64u << 20;
  static constexpr std::size_t kMaxFileName = 200;

  OrmRawFile();
  ~OrmRawFile();
  OrmRawFile(const OrmRawFile&) = delete;
  OrmRawFile& operator=(const OrmRawFile&) = delete;

  void SetFileName(const char* name);
  void SetRef(tRawDataSetCallback callback, int handle);

  // Opens for writing (writes the header fields and the settings) or for reading (reads
  // and checks them). An open file in another mode is reopened. A recording is saved
  // whole: written into a private file of its own beside the name and put in its place
  // by Close, so that nothing at the name (a link, another's file) is written through or
  // truncated. A file to read is opened without waiting: only a regular file is read.
  bool Open(bool write);
  // Puts a recording in its place; false when that or the close failed.
  bool Close();
  bool IsOpen() const { return Stream() != nullptr; }

  // Whole blocks: true only when all `size` bytes moved (Write of 0 bytes is false).
  bool Read(void* buffer, std::size_t size);
  bool Write(const void* buffer, std::size_t size);
  // Up to n bytes at the current position; the bytes moved.
  std::size_t ReadImageData(void* buffer, std::size_t n);
  std::size_t WriteImageData(const void* buffer, std::size_t n);

  std::uint32_t GetHeaderLength() const { return kFixedHeaderLength + m_uiS + m_uiL; }
  std::uint32_t GetCalibDataLength() const { return m_uiL; }
  const tScanSettings* GetScanSettings() const { return &m_Settings; }
  // Copies the settings; with an open file, rewrites the header fields and settings at
  // the start of the file (the position is then 104). False when that write fails.
  bool SetScanSettings(const tScanSettings* settings);
  // L = length; rewrites the header and writes the data behind it.
  bool SetCalibData(const std::uint8_t* data, std::uint32_t length);
  // Reads the L calibration bytes at the current position into data (resized to L);
  // false when L exceeds the bound or the data left in the file.
  bool GetCalibData(std::vector<std::uint8_t>& data, std::uint32_t* length);
  // S, L, the reserved field and the settings into / out of 100 header bytes.
  void SetScanSettings(std::uint8_t* bytes) const;
  bool GetScanSettings(const std::uint8_t* bytes);

  // Position 0 is the start of the file; other positions are not supported (false).
  bool Seek(int position);

  bool HeaderWriter(tRawHeaderAllocate allocate, tRawHeaderCommit commit);
  bool HeaderReader(tRawHeaderRead read);

 private:
  bool WriteHeaderFields();
  bool ReadHeaderFields();

  std::FILE* Stream() const { return m_bWrite ? m_recording.Stream() : m_file.m_pFile; }

  CPortFile m_file;
  CWholeFile m_recording;
  char m_szFileName[kMaxFileName] = {};
  bool m_bWrite = false;
  alignas(4) tScanSettings m_Settings{};
  std::uint32_t m_uiVersion = kVersion;
  std::uint32_t m_uiS = kSettingsLength;
  std::uint32_t m_uiL = 0;
  std::uint32_t m_uiReserved = 0;
  tRawDataSetCallback m_pCallback = nullptr;
  int m_iHandle = -1;
};

// Deletes the raw files attached to the record of h (recording and replay).
void ReleaseRawFiles(int h);
