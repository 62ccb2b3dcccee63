// The special-flash refresh when a scanner opens (read what changed, convert old stores),
// the calibration time stamps of a handle, and the file mirror of the store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "runtime/port_file.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"
#include "emulation/calibration_flash.h"
#include "emulation/calibration_flash_lock.h"
#include "engine/corvane.h"
#include "engine/engine_utilities.h"
#include "runtime/whole_file.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Doubles as the general refusal: a rejected path, a malformed dump and a failed file operation
// return this same code, so a caller cannot tell them apart by the result.
constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
constexpr int kNotifyFineDelay = 6;
constexpr int kNotifyMode = 3;

// The process-wide buffers of the change test (used under the library lock only).
char g_szTimeStamp[kTimeStampBytes];
// Kept apart from g_szTimeStamp because the two are compared with each other when a caller passes
// no text buffer of its own.
char g_szFirmwareTimeStamp[kTimeStampBytes];

// True when all bytes are 0xFF, the fill ReadSpecialFlashTimeStamp uses when the header size
// cannot be read. The cast matters where char is signed: 0xFF would then read as -1 and never
// match.
bool Uninitialised(const char* slot) {
  for (int i = 0; i < kTimeStampBytes; ++i) {
    if (static_cast<unsigned char>(slot[i]) != 0xFF) return false;
  }
  return true;
}

// Looks at the first byte alone, so a zero-filled stamp and one that merely starts with NUL both
// count as empty.
bool Empty(const char* text) { return text[0] == '\0'; }

void Notify(int h, int what) {
  if (CCorvane* engine = g_ScannerInfo[h].pCorvane) engine->Notify(static_cast<eNotification>(what));
}

// The header area as ReadHeadersOnce reads it; `inconsistent` tells a store whose
// header size the firmware reports out of bounds from a transport failure.
int ReadHeaders(int h, std::vector<std::uint8_t>& area, bool* inconsistent) {
  *inconsistent = false;
  // Cleared before the first possible return, so a failure leaves no old bytes behind. An empty
  // area with result 0 means the scanner holds no header area.
  area.clear();
  std::uint32_t stored = 0;
  // The size as reported is fetched first. The bounded call below may refuse it without handing it
  // over, and this value then shows whether the bound was exceeded or something else failed.
  if (const int transport = ReadStoredSize(h, eHeaders, &stored); transport != 0) return transport;
  int size = -1;
  int r = ReadCurrentlyStoredSizeSpecialFlash(h, eHeaders, &size);
  if (r != 0) {
    *inconsistent = stored > static_cast<std::uint32_t>(MaxStoredSize(h, eHeaders));
    return r;
  }
  if (size < 1) {
    TraceLine(1, " Size of eHeaders zero");
    EngineLog(h, false, "Size of eHeaders zero");
    return 0;
  }
  area.assign(static_cast<std::size_t>(size), 0);
  r = ReadSpecialFlash(h, eHeaders, area.data(), size);
  if (r != 0) {
    TraceLine(1, " ReadSpecialFlash failed in ReadSpecialFlashIfRequired");
    TraceLine(1, " ReadHeadersOnce failed");
    // A failed transfer may have filled part of the buffer; clearing it keeps those bytes from
    // being parsed as headers.
    area.clear();
  }
  return r;
}

// Step 8 of the refresh: every data set whose time stamp changed is read.
bool ReadChanged(int h, const std::vector<std::uint8_t>& area) {
  // A null area has two effects further down: ReadSpecialFlashTimeStamp asks the scanner for the
  // header size itself, and HasCalibrationTimestampChanged leaves out the comparison of the
  // firmware's eLPF stamp with the stored one.
  const std::uint8_t* bytes = area.empty() ? nullptr : area.data();
  const int length = static_cast<int>(area.size());
  // The callee fills at most kTimeStampBytes, so the extra byte stays NUL and ends the string even
  // when the stamp uses its full width.
  char text[kTimeStampBytes + 1] = {};
  for (int t = 0; t < 4; ++t) {
    const auto type = static_cast<eDataType>(t);
    // On a change, text already holds the new stamp, and the read below receives it together with
    // the type.
    if (!HasCalibrationTimestampChanged(h, type, text, bytes, length)) continue;
    EngineLog(h, false, "Start reading special flash, because timestamp has changed, or we were uninitialized : ", t);
    const int r = ReadSpecialFlash(h, type, text);
    // The first failure ends the loop: later types are not tried, and data sets read before it are
    // not undone.
    if (r != 0) {
      char line[96];
      std::snprintf(line, sizeof line, "Error: Failed reading special flash, return value: %d, asc: %d", r,
                    g_pScanner != nullptr ? g_pScanner->scanGetLastAsc(h) : 0);
      EngineLog(h, true, line);
      return false;
    }
    EngineLog(h, false, "Finished reading special flash");
    if (type == eRest) Notify(h, kNotifyFineDelay);
    Notify(h, kNotifyMode);
  }
  Notify(h, kNotifyMode);
  return true;
}

}  // namespace

// Hands the header area out as a new array that the caller owns and must release with FreeHeaders.
// Result 0 with a null area and length 0 means an empty header area, so test the pointer as well
// as the result.
int ReadHeadersOnce(int h, std::uint8_t** area, int* length) {
  *area = nullptr;
  *length = 0;
  std::vector<std::uint8_t> bytes;
  bool inconsistent = false;
  const int r = ReadHeaders(h, bytes, &inconsistent);
  if (r != 0 || bytes.empty()) return r;
  *area = new std::uint8_t[bytes.size()];
  std::memcpy(*area, bytes.data(), bytes.size());
  *length = static_cast<int>(bytes.size());
  return 0;
}

void FreeHeaders(std::uint8_t* area) { delete[] area; }

// Fetches the stamp of one data set, from the given header area or, with a null area, by way of
// the scanner. Afterwards text is all 0xFF for an unreadable header size, zeros for an
// uncalibrated set, or the stamp. With a length below 1 or a failed header read, text keeps what
// the caller put there, which is why HasCalibrationTimestampChanged clears it first.
int ReadSpecialFlashTimeStamp(int h, eDataType type, char* text, int capacity, const std::uint8_t* area, int length) {
  int result = 0;
  bool haveLength = area != nullptr;
  if (area == nullptr) {
    int size = -1;
    if (ReadCurrentlyStoredSizeSpecialFlash(h, eHeaders, &size) != 0) {
      std::memset(text, 0xFF, kTimeStampBytes);
      EngineLog(h, false, "Scanner is uninitialized: ", static_cast<int>(type));
      result = kNotSupported;
    } else {
      length = size;
      haveLength = true;
    }
  }
  if (haveLength && length >= 1) {
    tSFHeader header{};
    std::int32_t checksum = -1;
    result = ReadSFHeader(h, type, &header, area, length, &checksum);
    if (result == 0) {
      if (Empty(header.TimeStamp) || capacity < kTimeStampBytes) {
        std::memset(text, 0, kTimeStampBytes);
        EngineLog(h, false, "Scanner is uncalibrated: ", static_cast<int>(type));
      } else {
        std::memcpy(text, header.TimeStamp, kTimeStampBytes);
      }
    }
  }
  // From here on the remembered stamp is used for logging alone; the result is already settled.
  const char* slot = g_ScannerInfo[h].szLastCalibrationTime[type];
  if (std::memcmp(text, slot, kTimeStampBytes) != 0) {
    char line[96];
    if (Empty(text)) {
      std::snprintf(line, sizeof line, "Special flash TIMESTAMP %d NONE", static_cast<int>(type));
    } else if (Uninitialised(text)) {
      std::snprintf(line, sizeof line, "Special flash TIMESTAMP %d Uninitialized", static_cast<int>(type));
    } else {
      // The precision stops the print after 32 characters, as a stamp of full width carries no
      // NUL.
      std::snprintf(line, sizeof line, "Special flash TIMESTAMP %d %.32s", static_cast<int>(type), text);
    }
    EngineLog(h, false, line);
    if (Uninitialised(slot)) {
      EngineLog(h, false, "Last calibrated TIMESTAMP : uninitialized");
    } else {
      std::snprintf(line, sizeof line, "Last calibrated TIMESTAMP %.32s", slot);
      EngineLog(h, false, line);
    }
  }
  return result;
}

// Decides whether a data set must be read again and leaves its current stamp in text. An illegal
// handle, a handle without engine or a type outside eLPF to eFSLP gives false. A stamp that cannot
// be read gives true, so doubt leads to a read rather than to stale calibration.
bool HasCalibrationTimestampChanged(int h, eDataType type, char* text, const std::uint8_t* area, int length) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr || type < eLPF || type > eFSLP) return false;
  if (text == nullptr) text = g_szTimeStamp;
  std::memset(text, 0, kTimeStampBytes);
  if (ReadSpecialFlashTimeStamp(h, type, text, kTimeStampBytes, area, length) != 0) {
    SetLastCalibrationTime(h, type, nullptr);
    return true;
  }
  if (type == eLPF) {
    int bytes = 0;
    std::memset(g_szFirmwareTimeStamp, 0, kTimeStampBytes);
    if (INTERNAL_scanRead(h, reinterpret_cast<std::uint8_t*>(g_szFirmwareTimeStamp), kTimeStampBytes, 0xFD, 5, &bytes) !=
        0) {
      TraceLine(1, " Error in scanRead 0xFD, 0x05");
      EngineLog(h, true, " in scanRead 0xFD, 0x05");
      return true;
    }
    // Any difference counts, as no dates are compared: the firmware's stamp wins over the one in
    // the header area. This needs an area from the caller, so a restore, which passes none, keeps
    // the stamp it has just loaded.
    if (area != nullptr && std::memcmp(g_szFirmwareTimeStamp, text, kTimeStampBytes) != 0) {
      char line[96];
      std::snprintf(line, sizeof line, "Seen a newer timestamp in FW: %.32s", g_szFirmwareTimeStamp);
      EngineLog(h, false, line);
      std::snprintf(line, sizeof line, "   (previous known timestamp: %.32s)", text);
      EngineLog(h, false, line);
      tSFHeader header{};
      std::int32_t checksum = -1;
      // The header is read before it is written so that its size and checksum go back unchanged
      // and the stamp alone is replaced. A failure of either step is logged, and the data set is
      // still reported as changed.
      if (ReadSFHeader(h, eLPF, &header, nullptr, 0, &checksum) != 0) {
        EngineLog(h, true, "Error: ReadSFHeader eLPF in HasCalibrationTimestampChanged: failed");
      } else {
        std::memcpy(header.TimeStamp, g_szFirmwareTimeStamp, kTimeStampBytes);
        if (WriteSFHeader(h, eLPF, header, checksum) != 0) {
          EngineLog(h, true, "Error: WriteSFHeader eLPF in HasCalibrationTimestampChanged: failed");
        }
      }
      // The caller reads the data set under this stamp, so text must carry the firmware's and no
      // longer the header's.
      std::memcpy(text, g_szFirmwareTimeStamp, kTimeStampBytes);
      return true;
    }
  }
  const char* slot = g_ScannerInfo[h].szLastCalibrationTime[type];
  if (std::memcmp(slot, text, kTimeStampBytes) == 0) return false;
  if (!Empty(text)) return true;
  // An uncalibrated set has nothing to read. Remembering the empty stamp makes the next comparison
  // equal, so this branch runs once and not at each refresh.
  SetLastCalibrationTime(h, type, "");
  if (type == eLPF) SetCalibrationStatus(h, false, "Seen that LPFs are uncalibrated");
  return false;
}

// Answers false whatever it is asked and leaves the buffer untouched, so no data ever comes from
// here.
bool ReadCachedFlash(const char*, bool, eDataType, const char*, std::uint8_t*, int) { return false; }

// Brings the engine up to date with the flash: reads the headers, determines the store's version,
// reads the changed data sets, then converts an old store step by step. False means the open must
// fail; a handle without engine, a skipped refresh and a failed conversion to version 2 or 3 all
// return true.
bool ReadSpecialFlashIfRequired(int h, bool skip) {
  if (!IsLegalHandle(h)) return false;
  const tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane == nullptr) return true;
  if (record.iInitMode == 2 || skip || record.iSimulatedModel != 0 || record.bQuickSetup != 0) return true;
  const double start = GetNrSeconds();
  if (record.iSpecialFlashInterface != 1) {
    EngineLog(h, false, "Reading special flash (ReadSpecialFlashIfRequired)");
    CSpecialFlashLock lock(kSpecialFlashLockName, kSpecialFlashLockMs);
    if (!lock.Lock()) {
      TraceLine(1, " WaitForSingleObject on read special flash failed");
      EngineLog(h, true, "Error: WaitForSingleObject on read special flash failed");
      return false;
    }
  }
  std::vector<std::uint8_t> area;
  bool inconsistent = false;
  int r = ReadHeaders(h, area, &inconsistent);
  if (r != 0 && !inconsistent) {
    // The scanner did not answer: the open fails rather than run without calibration.
    EngineLog(h, true, "Error: special-flash headers could not be read", r);
    return false;
  }
  // An empty area is passed as null with length 0, which yields version 0 and so leads to the
  // conversion below.
  if (r == 0) r = DetermineSFVersion(h, area.empty() ? nullptr : area.data(), static_cast<int>(area.size()));
  if (r != 0) {
    TraceLine(1, " DetermineSFVersion failed in ReadSpecialFlashIfRequired");
    EngineLog(h, true, "Error: special-flash header area inconsistent; the scanner opens without its calibration");
  }
  // Taken from the table because DetermineSFVersion stores its finding there. An inconsistent area
  // gives -1, which matches none of the branches below: nothing is read and nothing converted.
  int version = g_ScannerInfo[h].iSpecialFlashVersion;
  if (r == 0 && version != 0) {
    if (!ReadChanged(h, area)) return false;
  } else if (version == 0) {
    const int converted = Convert_SFVersion0_To_SFVersion1(h);
    g_ScannerInfo[h].iSpecialFlashVersion = 1;
    // The headers in hand describe the store before the conversion, so they are fetched again
    // before stamps are compared.
    if (converted == 0 && ReadHeaders(h, area, &inconsistent) == 0) {
      if (!ReadChanged(h, area)) return false;
    }
  }
  area.clear();
  version = g_ScannerInfo[h].iSpecialFlashVersion;
  // The steps chain within one call: a store of version 0 passes 1 and 2 and ends at 3. If the
  // last step fails, the version stays 2 and the refresh still succeeds.
  if (version == 1) {
    if (Convert_SFVersion1_To_SFVersion2(h) == 0) {
      g_ScannerInfo[h].iSpecialFlashVersion = 2;
      version = 2;
    } else {
      g_ScannerInfo[h].iSpecialFlashVersion = 1;
      version = 1;
    }
  }
  if (version == 2) {
    g_ScannerInfo[h].iSpecialFlashVersion = Convert_SFVersion2_To_SFVersion3(h) == 0 ? 3 : 2;
  }
  EngineLog(h, false, "Nr seconds needed for reading SF", static_cast<int>(GetNrSeconds() - start));
  return true;
}

// ---- File mirror -------------------------------------------------------------------------------

namespace {

// The path within length bytes (its NUL among them), not empty, not a symbolic link.
bool PathOf(const char* path, std::uint32_t length, std::string* out) {
  // The search for the NUL stops at length, so an unterminated path is refused. For example, /a is
  // accepted with length 3 and refused with length 2. A path that does not exist yet passes, as a
  // dump creates its file.
  if (path == nullptr || length == 0) return false;
  const void* nul = std::memchr(path, '\0', length);
  if (nul == nullptr || nul == path) return false;
  out->assign(path);
  struct stat st {};
  if (::lstat(out->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  return true;
}

// This order is the file format of an eAll dump. The first four match the type values 0 to 3, so
// CheckSpecialFlashFile can index records by type and find the header area at index 4. The header
// area must stay last, because a restore writes in this order.
constexpr eDataType kDumpOrder[] = {eLPF, eRest, eSF, eFSLP, eHeaders};

// One record into the file: the size, then the bytes.
int DumpType(int h, eDataType type, std::FILE* file) {
  if (type == eAll) {
    EngineLog(h, true, " WriteSpecialFlashToFileType eAll not allowed");
    return kNotSupported;
  }
  int size = -1;
  int r = ReadCurrentlyStoredSizeSpecialFlash(h, type, &size);
  if (r != 0) return r;
  const std::int32_t stored = size;
  if (std::fwrite(&stored, sizeof stored, 1, file) != 1) return kNotSupported;
  // A data set that is not held is still recorded by its size of 0, which a restore later takes as
  // an order to erase.
  if (size < 1) return 0;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
  r = ReadSpecialFlash(h, type, bytes.data(), size);
  if (r != 0) {
    char line[64];
    std::snprintf(line, sizeof line, " ReadSpecialFlash (%d)failed", static_cast<int>(type));
    EngineLog(h, true, line);
    return r;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    EngineLog(h, true, " WriteSpecialFlashToFile: unexpected amount written");
    return kNotSupported;
  }
  return 0;
}

// Points into the dump's buffer without owning it, so the buffer must outlive the records.
struct tRecordView {
  eDataType type;
  const std::uint8_t* bytes;
  int size;
};

// Splits a dump into its records, each within its bound.
bool SplitDump(int h, eDataType type, const std::uint8_t* bytes, std::size_t size, std::vector<tRecordView>& records) {
  records.clear();
  std::size_t at = 0;
  std::vector<eDataType> order;
  if (type == eAll) {
    order.assign(std::begin(kDumpOrder), std::end(kDumpOrder));
  } else {
    order.push_back(type);
  }
  for (eDataType t : order) {
    // The position never passes size, so this subtraction cannot wrap around.
    if (size - at < 4) return false;
    std::int32_t n = 0;
    std::memcpy(&n, bytes + at, sizeof n);
    at += 4;
    if (n < 0) n = 0;
    // Checked against both the model's bound and the bytes left. With 10 bytes and one record, n =
    // 6 fits exactly, n = 7 is refused here, and n = 5 leaves a byte over that the final
    // comparison refuses.
    if (n > MaxStoredSize(h, t) || static_cast<std::size_t>(n) > size - at) return false;
    records.push_back({t, bytes + at, n});
    at += static_cast<std::size_t>(n);
  }
  return at == size;
}

// Erases the scanner's data set of type (or its header area) when it holds one.
int EraseWhenHeld(int h, eDataType type) {
  int held = 0;
  const int r = ReadCurrentlyStoredSizeSpecialFlash(h, type, &held);
  if (r != 0 || held < 1) return r;
  return EraseSpecialFlash(h, type);
}

}  // namespace

int WriteSpecialFlashToFile(int h, eDataType type, const char* path, std::uint32_t length) {
  std::string target;
  if (!PathOf(path, length, &target)) {
    EngineLog(h, true, " WriteSpecialFlashToFile: file could not be created: (path refused)");
    return kNotSupported;
  }
  CWholeFile file;
  if (!file.Create(target, 0600)) {
    TraceLine(1, " WriteSpecialFlashToFile: file could not be created: %s", target.c_str());
    EngineLog(h, true, " WriteSpecialFlashToFile: file could not be created: ");
    return kNotSupported;
  }
  int r = 0;
  if (type == eAll) {
    for (eDataType t : kDumpOrder) {
      r = DumpType(h, t, file.Stream());
      // A record without its bytes could not be read back: the dump ends unfinished.
      if (r != 0) break;
    }
  } else {
    r = DumpType(h, type, file.Stream());
  }
  if (r != 0) {
    file.Discard();
    return r;
  }
  if (!file.Commit(false)) {
    TraceLine(1, " WriteSpecialFlashToFile: file could not be closed: %s", target.c_str());
    return kNotSupported;
  }
  return 0;
}

// Checks a dump without touching the scanner. For eAll it compares sizes and checksums with the
// dump's own header area; a dump of one type carries no header for its data, so there its framing
// is checked, and for eHeaders the entry count too.
int CheckSpecialFlashFile(int h, eDataType type, const std::uint8_t* bytes, std::size_t size) {
  if (type == eAll) {
    std::vector<tRecordView> records;
    if (!SplitDump(h, type, bytes, size, records)) return kNotSupported;
    const tRecordView& headers = records[4];
    if (headers.size > 0) {
      const int entries = headers.bytes[0];
      // The first byte is the number of entries and fixes the length of the whole area: 3 entries
      // take 109 bytes and 4 take 145.
      if (GetHeaderIndex(entries) != headers.size) return kNotSupported;
      for (int t = 0; t < 4; ++t) {
        tSFHeader header{};
        std::int32_t checksum = -1;
        GetSFHeader(static_cast<eDataType>(t), headers.bytes, headers.size, &header, &checksum);
        if (t >= entries) continue;
        if (header.Size != records[static_cast<std::size_t>(t)].size) return kNotSupported;
        // A checksum of -1 marks an entry stored without one; its size has been compared already.
        if (checksum == -1) continue;
        std::uint32_t sum = 0;
        for (int i = 0; i < records[static_cast<std::size_t>(t)].size; ++i) sum += records[static_cast<std::size_t>(t)].bytes[i];
        if (static_cast<std::int32_t>(sum) != checksum) return kNotSupported;
      }
    }
    return 0;
  }
  if (type != eLPF && type != eRest && type != eSF && type != eFSLP && type != eHeaders) return kNotSupported;
  std::vector<tRecordView> records;
  if (!SplitDump(h, type, bytes, size, records)) return kNotSupported;
  if (type == eHeaders && records[0].size > 0 && GetHeaderIndex(records[0].bytes[0]) != records[0].size) {
    return kNotSupported;
  }
  return 0;
}

int RestoreSpecialFlashBytes(int h, eDataType type, const std::uint8_t* bytes, std::size_t size) {
  if (type == eAll) {
    // eAll has its own refusal in the record reader below; the check covers the rest.
  }
  // The whole dump is checked before the first erase or write, so a malformed file leaves the
  // flash as it was.
  if (CheckSpecialFlashFile(h, type, bytes, size) != 0) {
    EngineLog(h, true, " ReadFromFileToSpecialFlashType: unexpected amount read");
    return kNotSupported;
  }
  std::vector<tRecordView> records;
  SplitDump(h, type, bytes, size, records);
  int r = 0;
  // An empty record is a data set the scanner did not hold when the dump was taken. One it
  // holds now was stored since (a calibration run's save): it is erased, or the restore
  // would leave that run's data set in the flash. The erases go first, as each rewrites
  // its header entry; the header area, last in the dump, then puts back the dump's own.
  for (const tRecordView& record : records) {
    if (record.size >= 1) continue;
    r = EraseWhenHeld(h, record.type);
    if (r != 0) return r;
  }
  for (const tRecordView& record : records) {
    if (record.size < 1) continue;
    r = WriteSpecialFlash(h, record.type, record.bytes, record.size);
    if (r != 0) {
      char line[64];
      std::snprintf(line, sizeof line, " WriteSpecialFlash (%d)failed", static_cast<int>(record.type));
      EngineLog(h, true, line);
      return r;
    }
  }
  // Writes through the direct interface are pending until submitted.
  r = SubmitSFWrites(h);
  if (r != 0) return r;
  // The engine follows what was loaded, as when the scanner is opened: left with what it
  // held before, its next save of a data set would put that back over the loaded one.
  for (const tRecordView& record : records) {
    if (record.type != eHeaders) SetLastCalibrationTime(h, record.type, nullptr);
  }
  // The empty area makes the stamps come from the headers just written, and keeps the firmware's
  // eLPF stamp from replacing the loaded one.
  return ReadChanged(h, {}) ? 0 : kNotSupported;
}

int ReadFromFileToSpecialFlash(int h, eDataType type, const char* path, std::uint32_t length) {
  std::string source;
  if (!PathOf(path, length, &source)) {
    EngineLog(h, true, " ReadFromFileToSpecialFlash: file could not be opened: (path refused)");
    return kNotSupported;
  }
  const int fd = OpenRegularFileForReading(source.c_str(), false);
  if (fd < 0) {
    TraceLine(1, " ReadFromFileToSpecialFlash: file could not be opened: %s", source.c_str());
    return kNotSupported;
  }
  struct stat st {};
  // The whole dump is read before anything moves; its size is bounded by the records'.
  long long bound = 4LL * 5;
  for (eDataType t : kDumpOrder) bound += MaxStoredSize(h, t);
  // Asks the open descriptor rather than the path, so the size belongs to the file that is read
  // below. The bound is that of a full dump even for one type; SplitDump applies the tighter one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > bound) {
    ::close(fd);
    EngineLog(h, true, " ReadFromFileToSpecialFlashType: fread failed, ret: ", -1);
    return kNotSupported;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full. An
  // error or an early end leaves got short, and the comparison below refuses the file.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    TraceLine(1, " ReadFromFileToSpecialFlashType: file could not be closed: %s", source.c_str());
    return kNotSupported;
  }
  if (got != bytes.size()) return kNotSupported;
  return RestoreSpecialFlashBytes(h, type, bytes.data(), bytes.size());
}

}  // namespace qx::emulation
