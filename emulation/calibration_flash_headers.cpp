// The header area of the special-flash store (one entry per data set: time stamp, size,
// checksum), the store's version and the conversions of old stores.

#include <cstdio>
#include <cstring>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "emulation/calibration_flash.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Keeps a small table in the special flash, a count byte followed by one entry per data set, and
// judges from it which layout version the store has. Writers read the whole table into memory,
// patch entries and write it all back; readers check the count byte against the stored size before
// trusting an entry. Version detection compares the sizes in the entries with those the scanner's
// configuration expects, and leaves its result in g_ScannerInfo. The conversions raise an older
// store one version at a time, holding a unit reservation while they rewrite data sets.
constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
// The checksum shares the 32 stamp bytes: text in 0 to 26, the flag at 27, the sum in 28 to 31.
// The size follows the stamp at 32.
constexpr int kChecksumFlagAt = 27;
constexpr int kChecksumAt = 28;
constexpr int kSizeAt = 32;
// A checksum fits behind a time stamp shorter than this.
constexpr std::size_t kShortStamp = 27;

// Copied bytewise because an entry can start at an unaligned address. The value is in the host's
// byte order, unlike the scanner replies that ReadBe32 decodes.
std::int32_t GetI32(const std::uint8_t* p) {
  std::int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void PutI32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, sizeof v); }

// Reads the whole header area of H entries from the scanner.
int ReadArea(int h, int entries, std::vector<std::uint8_t>& area) {
  // GetHeaderIndex(n) serves both as the offset of entry n and as the length of an area with n
  // entries, so this buffer ends right behind the last entry.
  area.assign(static_cast<std::size_t>(GetHeaderIndex(entries)), 0);
  return ReadSpecialFlash(h, eHeaders, area.data(), static_cast<int>(area.size()));
}

// Fills one entry of an area: time stamp (zero-padded over all 32 bytes), size, and the
// checksum when one fits (-1: none, and a short stamp's flag is cleared).
void PutEntry(int h, eDataType type, std::uint8_t* entry, const tSFHeader& header, std::int32_t checksum, bool list) {
  // strnlen because a stamp may fill all its bytes and then has no terminator.
  const std::size_t length = strnlen(header.TimeStamp, kTimeStampBytes);
  // Clearing first also wipes the flag and sum of an earlier write, so an entry rewritten without
  // a checksum cannot be read back with the old one.
  std::memset(entry, 0, kTimeStampBytes);
  std::memcpy(entry, header.TimeStamp, length);
  PutI32(entry + kSizeAt, header.Size);
  if (checksum == -1) {
    if (!list) {
      EngineLog(h, false, "No checksum added: DONT_WRITE_CHECKSUM");
    } else if (length < kShortStamp) {
      EngineLog(h, false, "No checksum added: remove possible old checksum");
    } else {
      EngineLog(h, false, "No remove possible old checksum done, since timestamp is too long");
    }
    return;
  }
  // A stamp of 26 characters still leaves byte 26 as its terminator and byte 27 free for the flag.
  // One of 27 or more would be overwritten by the flag, so the text wins and the checksum is
  // dropped.
  if (length < kShortStamp) {
    entry[kChecksumFlagAt] = 0xFF;
    PutI32(entry + kChecksumAt, checksum);
    EngineLogFormat(h, false, "Checksum %s written: %d", DataTypeText(type), checksum);
  } else {
    EngineLog(h, false, "No checksum added, since timestamp is too long");
  }
}

// Steps 1 to 3 of a header write: the area with at least four entries, the stored ones
// read into it.
int AreaForWrite(int h, bool list, std::vector<std::uint8_t>& area) {
  int entries = 0;
  if (DetermineNrSF(h, &entries) != 0) {
    EngineLogFormat(h, true, "%s", list ? "Error: DetermineNrSF in WriteListOfSFHeader: failed" : "Error: DetermineNrSF in WriteSFHeader: failed");
    return kNotSupported;
  }
  // The area grows to the host's minimum but never shrinks, so entries beyond those this code
  // knows survive the rewrite.
  const int wanted = entries >= kHostHeaderEntries ? entries : kHostHeaderEntries;
  area.assign(static_cast<std::size_t>(GetHeaderIndex(wanted)), 0);
  // Only the stored length is read. With 2 entries stored and 4 wanted, entries 2 and 3 stay zero,
  // which reads back as an empty stamp and size 0.
  if (entries >= 1) {
    const int r = ReadSpecialFlash(h, eHeaders, area.data(), GetHeaderIndex(entries));
    if (r != 0) {
      EngineLogFormat(h, true, "%s",
          list ? "Error: ReadSpecialFlash eHeaders in WriteListOfSFHeader: failed"
               : "Error: ReadSpecialFlash eHeaders in WriteSFHeader: failed");
      return r;
    }
  }
  // Must follow the read, which puts the old count into byte 0. Left at the old value, the count
  // would no longer match the written length and DetermineNrSF would reject the store.
  area[0] = static_cast<std::uint8_t>(wanted);
  return 0;
}

}  // namespace

const char* DataTypeText(int type) {
  switch (type) {
    case eLPF: return "eLPF";
    case eRest: return "eRest";
    case eSF: return "eSF";
    case eFSLP: return "eFSLP";
    case eAll: return "eAll";
    case eHeaders: return "eHeaders";
    default: return "unknown";
  }
}


// Never fails: a missing area, a type beyond the count byte or an entry reaching past length gives
// a zeroed header and checksum -1. With a count of 2, type 3 ends that way even if the buffer is
// longer.
void GetSFHeader(eDataType type, const std::uint8_t* area, int length, tSFHeader* header, std::int32_t* checksum) {
  std::memset(header, 0, sizeof *header);
  *checksum = -1;
  const int t = static_cast<int>(type);
  if (area == nullptr || length < 1 || t < 0 || t >= area[0] || GetHeaderIndex(t + 1) > length) return;
  const std::uint8_t* entry = area + GetHeaderIndex(t);
  std::memcpy(header->TimeStamp, entry, kTimeStampBytes);
  header->Size = GetI32(entry + kSizeAt);
  // Both conditions are needed, since in a long stamp byte 27 is text and may not be taken for the
  // flag.
  if (strnlen(header->TimeStamp, kTimeStampBytes) < kShortStamp && entry[kChecksumFlagAt] == 0xFF) {
    *checksum = GetI32(entry + kChecksumAt);
    // The checksum's bytes are not part of the text.
    std::memset(header->TimeStamp + kChecksumFlagAt, 0, kTimeStampBytes - kChecksumFlagAt);
  }
}

int ReadSFHeader(int h, eDataType type, tSFHeader* header, const std::uint8_t* area, int length,
                 std::int32_t* checksum) {
  // Owns the bytes that area points to when the caller gave none, so it has to live until
  // GetSFHeader has run.
  std::vector<std::uint8_t> own;
  if (area == nullptr) {
    int entries = 0;
    const int r = DetermineNrSF(h, &entries);
    if (r != 0) return r;
    // With no entries stored, area stays null and the caller gets an empty header with result 0.
    // Success therefore doesn't prove that the entry exists. On an error return, header and
    // checksum are left untouched.
    if (entries > 0) {
      const int read = ReadArea(h, entries, own);
      if (read != 0) return read;
      area = own.data();
      length = static_cast<int>(own.size());
    }
  }
  GetSFHeader(type, area, length, header, checksum);
  EngineLogFormat(h, false, "Checksum %s read: %d", DataTypeText(type), *checksum);
  EngineLogFormat(h, false, "Read SF Header: %s, timestamp: %s, size: %d", DataTypeText(type), StampText(header->TimeStamp).text,
      header->Size);
  return 0;
}

int WriteSFHeader(int h, eDataType type, const tSFHeader& header, std::int32_t checksum) {
  // The type becomes an index into an area that is only sure to hold the host's entries, so eAll
  // and eHeaders must not get through.
  if (type < eLPF || type > eFSLP) return kNotSupported;
  std::vector<std::uint8_t> area;
  int r = AreaForWrite(h, false, area);
  if (r != 0) return r;
  PutEntry(h, type, area.data() + GetHeaderIndex(type), header, checksum, false);
  r = WriteSpecialFlash(h, eHeaders, area.data(), static_cast<int>(area.size()));
  if (r != 0) {
    EngineLog(h, true, "Error: WriteSpecialFlash eHeaders in WriteSFHeader: failed");
    return r;
  }
  // The header write is followed by a submit here, and its failure is the caller's result.
  // WriteListOfSFHeader makes no such call.
  r = SubmitSFWrites(h);
  if (r != 0) return r;
  EngineLogFormat(h, false, "Write SF Header: %s, timestamp: %s, size: %d", DataTypeText(type), StampText(header.TimeStamp).text,
      header.Size);
  return 0;
}

// Patches several entries with a single read and a single write of the area. Entries not selected
// go back as they were read.
int WriteListOfSFHeader(int h, const bool (&selection)[16], const tSFHeader (&headers)[4],
                        const std::int32_t (&checksums)[4]) {
  EngineLog(h, false, "WriteListOfSFHeader start");
  std::vector<std::uint8_t> area;
  int r = AreaForWrite(h, true, area);
  if (r != 0) return r;
  // Only the first four flags are looked at, because headers and checksums have four elements.
  for (int t = 0; t < 4; ++t) {
    if (selection[t]) PutEntry(h, static_cast<eDataType>(t), area.data() + GetHeaderIndex(t), headers[t], checksums[t], true);
  }
  r = WriteSpecialFlash(h, eHeaders, area.data(), static_cast<int>(area.size()));
  if (r != 0) {
    EngineLog(h, true, "Error: WriteSpecialFlash eHeaders in WriteListOfSFHeader: failed");
    return r;
  }
  EngineLog(h, false, "WriteListOfSFHeader end");
  return 0;
}

void InitSFDT(bool (&selection)[16], bool value) {
  for (bool& b : selection) b = value;
}

// Gives the entry count only if the store is consistent; on every error *entries stays 0. An empty
// store is no error and gives 0 entries with result 0.
int DetermineNrSF(int h, int* entries) {
  *entries = 0;
  int size = -1;
  int r = ReadCurrentlyStoredSizeSpecialFlash(h, eHeaders, &size);
  if (r != 0) {
    EngineLog(h, true, "Error: ReadCurrentlyStoredSizeSpecialFlash failed");
    EngineLog(h, false, " Error in DetermineNrSF");
    return r;
  }
  if (size < 1) return 0;
  std::uint8_t first = 0;
  r = ReadSpecialFlash(h, eHeaders, &first, 1);
  if (r != 0) {
    EngineLog(h, false, "ReadSpecialFlash bufNrSF failed");
    EngineLog(h, true, "Error: ReadSpecialFlash bufNrSF failed");
    return r;
  }
  // The stored size must be exactly the length that the count byte implies. This check lets the
  // other methods size their buffers from the count alone.
  if (GetHeaderIndex(first) != size) {
    EngineLog(h, true, "Error: GetHeaderIndex((int)(*pNrSF))) != CurrentSize");
    EngineLog(h, false, "   GetHeaderIndex((int)(*pNrSF)): ", GetHeaderIndex(first));
    EngineLog(h, false, "   CurrentSize: ", size);
    return kNotSupported;
  }
  *entries = first;
  return 0;
}

// Tests for a minimum, not an exact match: the eSF size in the header must reach the size expected
// for this version. Too few entries or no configuration gives false.
bool IsIt_SF_Version(int h, int version, const std::uint8_t* area, int entries) {
  CConfMgr* conf = IsLegalHandle(h) ? g_ScannerInfo[h].pConfMgr : nullptr;
  if (conf == nullptr || conf->GetExpectedNrSF() > entries) return false;
  tSFHeader header{};
  std::int32_t checksum = -1;
  GetSFHeader(eSF, area, GetHeaderIndex(entries), &header, &checksum);
  return header.Size >= conf->GetExpectedSFSize(eSF, static_cast<eSFVersion>(version));
}

int WhatVersionSFIsIt(int h, const std::uint8_t* area, int entries) {
  // Newest first, because a size large enough for one version also passes for any version that
  // expects less. The first hit is thus the highest version that fits, and 0 means that none did.
  for (int v = kNewestSFVersion; v >= 1; --v) {
    if (IsIt_SF_Version(h, v, area, entries)) return v;
  }
  return 0;
}

bool ItMayBeANewerVersionSF(int h, const std::uint8_t* area, int entries) {
  CConfMgr* conf = IsLegalHandle(h) ? g_ScannerInfo[h].pConfMgr : nullptr;
  if (conf == nullptr) return false;
  // Any difference from the expected count answers true, fewer entries as well as more.
  if (entries != conf->GetExpectedNrSF()) return true;
  bool newer = false;
  // Runs through all four sets without stopping at the first hit, so that each oversized one is
  // logged.
  for (int t = 0; t < 4; ++t) {
    tSFHeader header{};
    std::int32_t checksum = -1;
    GetSFHeader(static_cast<eDataType>(t), area, GetHeaderIndex(entries), &header, &checksum);
    const int expected = conf->GetExpectedSFSize(static_cast<eDataType>(t), eSFVersion5);
    if (header.Size > expected) {
      EngineLogFormat(h, false, "ItMayBeANewerVersionSF, %s, Header.Size: %d, ExpectedSFSize: %d", DataTypeText(t), header.Size,
          expected);
      newer = true;
    }
  }
  return newer;
}

int DetermineSFVersion(int h, const std::uint8_t* area, int length) {
  if (!IsLegalHandle(h)) return kNotSupported;
  // Reset before anything can fail, so after a read error or a rejected area the field holds -1,
  // distinct from 0 for a store without headers.
  g_ScannerInfo[h].iSpecialFlashVersion = -1;
  std::vector<std::uint8_t> own;
  int entries = 0;
  if (area == nullptr) {
    const int r = DetermineNrSF(h, &entries);
    if (r != 0) return r;
    if (entries == 0) {
      g_ScannerInfo[h].iSpecialFlashVersion = 0;
      EngineLog(h, false, "Found special flash version", 0);
      return 0;
    }
    const int read = ReadArea(h, entries, own);
    if (read != 0) return read;
    area = own.data();
    length = static_cast<int>(own.size());
  } else {
    // A given area must hold the entries its first byte counts.
    if (length < 1 || GetHeaderIndex(area[0]) != length) return kNotSupported;
    entries = area[0];
  }
  const int version = WhatVersionSFIsIt(h, area, entries);
  g_ScannerInfo[h].iSpecialFlashVersion = version;
  g_ScannerInfo[h].bNewerSpecialFlashVersion = ItMayBeANewerVersionSF(h, area, entries) ? 1 : 0;
  EngineLog(h, false, "Found special flash version", version);
  return 0;
}

// sums must hold kSFVersions values, indexed by version. If two versions share the same sum, the
// higher one is reported; without a match *version is -1.
bool HasCorrectCheckSum(std::int32_t stored, const std::int32_t* sums, int* version) {
  *version = -1;
  for (int v = kSFVersions - 1; v >= 0; --v) {
    if (sums[v] == stored) {
      *version = v;
      return true;
    }
  }
  return false;
}

namespace {

// Releases a reservation this conversion made, on every path.
class CReservation {
 public:
  // m_reserved has its initial false before this body runs, so nothing is released unless the call
  // sets it. The call's error is kept for Result(), as a constructor can't return it.
  explicit CReservation(int h) : m_h(h) { m_result = INTERNAL_ReserveUnitIfRequired(h, &m_reserved); }
  ~CReservation() { Release(); }
  int Release() {
    if (!m_reserved) return 0;
    // Cleared before the call, so an explicit Release followed by the destructor releases once,
    // even when the release reports an error.
    m_reserved = false;
    return INTERNAL_scanReleaseUnit(m_h, false, g_dwMyProcessId);
  }
  int Result() const { return m_result; }

 private:
  int m_h;
  bool m_reserved = false;
  int m_result = 0;
};

// Most significant byte first: 00 01 86 A0 gives 100000. The casts come before the shifts because
// a byte of 0x80 or more, promoted to int, would be shifted into the sign bit.
int ReadBe32(const std::uint8_t* p) {
  return static_cast<int>(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                          static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
}

}  // namespace

// h must already be a legal handle, since it indexes g_ScannerInfo unchecked. Unlike the later
// conversions, this one doesn't set iSpecialFlashVersion itself.
int Convert_SFVersion0_To_SFVersion1(int h) {
  EngineLog(h, false, "Start Convert_SFVersion0_To_SFVersion1");
  CScannerData* data = g_ScannerInfo[h].pScannerData;
  if (data == nullptr) return kNotSupported;
  CReservation reservation(h);
  std::uint8_t stamp[kTimeStampBytes + 1] = {};
  int bytes = 0;
  int r = reservation.Result();
  if (r == 0) r = INTERNAL_scanRead(h, stamp, kTimeStampBytes, 0xFD, 5, &bytes);
  if (r != 0) {
    EngineLog(h, true, " Error in INTERNAL_scanRead(0xFD, 0x05)");
    EngineLog(h, false, "Introducing SF: eSF for the first time");
    EngineLog(h, false, "Introducing SF: eHeaders for the first time");
    return r;
  }
  tSFHeader firmware{};
  // A short read is not an error; the stamp then stays empty in the headers written below.
  if (bytes == kTimeStampBytes) std::memcpy(firmware.TimeStamp, stamp, kTimeStampBytes);
  EngineLog(h, false, "Introducing SF: eSF for the first time");
  EngineLog(h, false, "Scanner uncalibrated, so setting x and y scaling to defaults");
  std::uint8_t y[16] = {};
  // Without per-mode support the reply is one 4-byte factor. With it there are 16 bytes: the
  // general factor at 0, then those of modes 0 to 2 at 4, 8 and 12. A failed read is only logged
  // and the conversion goes on with the factors as they are.
  if (!data->GetDpiModeDependentYScalingSupport()) {
    if (INTERNAL_scanReadBuffer(h, y, 1, 0x00, 0, 4) == 0) {
      data->SetYScalCalib(ReadBe32(y));
    } else {
      EngineLog(h, false, "YScaling calibration Factor could not be read from scanner");
    }
  } else if (INTERNAL_scanReadBuffer(h, y, 1, 0x00, 0, 16) == 0) {
    data->SetYScalCalib(ReadBe32(y));
    for (int mode = 0; mode < 3; ++mode) data->SetDpiModeYScalCalib(mode, ReadBe32(y + 4 + 4 * mode));
  } else {
    EngineLog(h, false, "Y Scaling calibration Factors could not be read from scanner");
  }
  data->ApplyEHA(true);
  char now[kTimeStampBytes + 1] = {};
  CreateTimeStamp(now);
  r = WriteSpecialFlash(h, eSF, now);
  if (r != 0) {
    EngineLog(h, true, "Error: WriteSpecialFlash eSF in Convert_SFVersion0_To_SFVersion1: failed");
    return r;
  }
  EngineLog(h, false, "Introducing SF: eHeaders for the first time");
  int size = 0;
  // Only the result counts here; the loop below overwrites size.
  r = ReadCurrentlyStoredSizeSpecialFlash(h, eSF, &size);
  if (r != 0) return r;
  // These three data sets are already on the scanner, so they just get a header with the stamp
  // read above and their stored size. eSF is left out, having been written above with a fresh
  // stamp.
  for (const eDataType type : {eLPF, eRest, eFSLP}) {
    r = ReadCurrentlyStoredSizeSpecialFlash(h, type, &size);
    if (r == 0) {
      tSFHeader header = firmware;
      header.Size = size;
      // -1 stores the entry without a checksum.
      r = WriteSFHeader(h, type, header, -1);
    }
    if (r != 0) {
      EngineLogFormat(h, true, "%s",
          type == eLPF    ? "Error: WriteSFHeader eLPF in Convert_SFVersion0_To_SFVersion1: failed"
          : type == eRest ? "Error: WriteSFHeader eRest in Convert_SFVersion0_To_SFVersion1: failed"
                          : "Error: WriteSFHeader eFSLP in Convert_SFVersion0_To_SFVersion1: failed");
      return r;
    }
  }
  // Released by hand on the success path so that a failing release becomes the result. The early
  // returns leave it to the destructor, which drops that error.
  r = reservation.Release();
  EngineLog(h, false, "Finished Convert_SFVersion0_To_SFVersion1");
  return r;
}

namespace {

// The lines a conversion of the rest calibration logs.
struct tConversionTexts {
  const char* start;
  const char* introducing;
  const char* failed;
  const char* finished;
};

// Shared body of the conversions that only rewrite eRest; from is the version being left, and the
// texts differ just in the log.
int ConvertRest(int h, int from, const tConversionTexts& texts) {
  EngineLogFormat(h, false, "%s", texts.start);
  CReservation reservation(h);
  // Raised before the write, so the field already names the new version while eRest is written.
  // From 1 it is 2 during the write and goes back to 1 if the write fails.
  g_ScannerInfo[h].iSpecialFlashVersion = from + 1;
  EngineLog(h, false, texts.introducing);
  char now[kTimeStampBytes + 1] = {};
  CreateTimeStamp(now);
  int r = WriteSpecialFlash(h, eRest, now);
  if (r == 0) {
    // A failing release is returned, but the version stays raised because the data set has been
    // written.
    r = reservation.Release();
  } else {
    g_ScannerInfo[h].iSpecialFlashVersion = from;
    EngineLogFormat(h, true, "%s", texts.failed);
  }
  EngineLogFormat(h, false, "%s", texts.finished);
  return r;
}

}  // namespace

// The steps don't check that the store really has the version they start from; the caller has to
// run them in order.
int Convert_SFVersion1_To_SFVersion2(int h) {
  return ConvertRest(h, 1, {"Start Convert_SFVersion1_To_SFVersion2", "Introducing White Patch Left for the first time",
                            "Error: WriteSpecialFlash eRest in Convert_SFVersion1_To_SFVersion2: failed",
                            "Finished Convert_SFVersion1_To_SFVersion2"});
}

int Convert_SFVersion2_To_SFVersion3(int h) {
  return ConvertRest(h, 2, {"Start Convert_SFVersion2_To_SFVersion3", "Introducing Live Stitch/Align for the first time",
                            "Error: WriteSpecialFlash eRest in Convert_SFVersion2_To_SFVersion3: failed",
                            "Finished Convert_SFVersion2_To_SFVersion3"});
}

}  // namespace qx::emulation
