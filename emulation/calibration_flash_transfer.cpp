// Moving special-flash data sets between the host and the scanner (through the scanner's
// RAM or directly), reading and writing whole calibration data sets of the data model
// with their header, size and checksum checks, the locked entry points and the erase.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "access/access_clock.h"
#include "access/models/conf_mgr.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"
#include "emulation/calibration_flash.h"
#include "emulation/calibration_flash_lock.h"
#include "engine/corvane.h"
#include "engine/scanner_data.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
// With this interface the data passes through a buffer in the scanner's RAM, so a transfer is a
// sequence: prepare, move the chunks, then copy to flash or free the RAM.
constexpr int kRamInterface = 0;
// With this interface a read addresses the data set by its own buffer id and needs no prepare
// command. A write is prepared for one type and committed later by SubmitSFWrites.
constexpr int kDirectInterface = 1;
// The first data byte sent to this buffer selects the action: 1 prepares a write, 2 copies the RAM
// to flash or submits direct writes, 3 prepares a read, 4 frees the RAM, 5 erases one data set and
// 6 erases a list. Reading the buffer with a type as the offset gives that data set's stored size.
constexpr std::uint8_t kCommandBuffer = 0xA0;
constexpr std::uint8_t kRamBuffer = 0xA1;
constexpr std::uint8_t kStatusBuffer = 0xA2;
// The type is added to this id, so type 2 is read from buffer 0xB2.
constexpr std::uint8_t kDirectReadBuffer = 0xB0;
constexpr int kStatusPollMs = 200;
// Stored sizes of the data sets are never below this bound (small models).
constexpr int kSmallestBound = 0x10000;

// An illegal handle gives -1, which equals neither interface constant. Callers that compare
// against both constants then return 0 without sending a command.
int Interface(int h) { return IsLegalHandle(h) ? g_ScannerInfo[h].iSpecialFlashInterface : -1; }

// Sends one command of at most four bytes, the size of the local array; the transfer length is the
// number of bytes given. The offset field doubles as an argument: the prepare commands carry the
// size of the data set in it.
int Command(int h, std::initializer_list<std::uint8_t> bytes, std::uint32_t offset) {
  std::uint8_t data[4] = {};
  std::size_t n = 0;
  for (std::uint8_t b : bytes) data[n++] = b;
  return INTERNAL_scanWriteBuffer(h, data, 1, kCommandBuffer, offset, static_cast<std::uint32_t>(n));
}

int LastAsc(int h) { return g_pScanner != nullptr ? g_pScanner->scanGetLastAsc(h) : 0; }
void SetLastAsc(int h, int asc) {
  if (g_pScanner != nullptr) g_pScanner->scanSetLastAsc(h, static_cast<std::uint32_t>(asc));
}

// A reservation of the unit made here, released on every path; the last ASC survives the
// release.
class CReservation {
 public:
  // The reserve call fills m_reserved, and that flag alone decides whether anything is released
  // later. With take false nothing is sent and Result() stays 0. Callers must check Result()
  // before they touch the scanner.
  explicit CReservation(int h, bool take = true) : m_h(h) {
    if (take) m_result = INTERNAL_ReserveUnitIfRequired(h, &m_reserved);
  }
  // The result of a release made here is lost. Success paths therefore call Release() themselves
  // and return what it gives, while error paths leave it to the destructor and return their own
  // error.
  ~CReservation() { Release(); }
  // A copy would carry the flag along and release the same reservation a second time.
  CReservation(const CReservation&) = delete;
  CReservation& operator=(const CReservation&) = delete;
  int Release() {
    if (!m_reserved) return 0;
    // Cleared before the command is sent, so the destructor does not release again after an
    // explicit call, even one that failed.
    m_reserved = false;
    // The release is a scanner command of its own, so the ASC of the failure that led here is
    // saved first and put back afterwards.
    const int asc = LastAsc(m_h);
    const int r = INTERNAL_scanReleaseUnit(m_h, false, g_dwMyProcessId);
    SetLastAsc(m_h, asc);
    return r;
  }
  bool Reserved() const { return m_reserved; }
  int Result() const { return m_result; }

 private:
  int m_h;
  bool m_reserved = false;
  int m_result = 0;
};

// The data set functions below use the configuration manager and the data model without further
// null checks, so ReadWriteSpecialFlash has to pass this test first.
bool NeedsDataModel(int h) {
  return IsLegalHandle(h) && g_ScannerInfo[h].pScannerData != nullptr && g_ScannerInfo[h].pCorvane != nullptr &&
         g_ScannerInfo[h].pConfMgr != nullptr;
}

}  // namespace

// Gives the largest stored size accepted for a type. The expected size of the data set is
// multiplied by a margin in 64 bits, then kept between 65536 and the largest int: a product of
// 40000 gives 65536, and one of 3000000000 gives 2147483647. Without a configuration manager, or
// for a type outside eLPF to eFSLP other than eHeaders, the lower bound is used.
int MaxStoredSize(int h, eDataType type) {
  if (type == eHeaders) return GetHeaderIndex(kMaxHeaderEntries);
  CConfMgr* conf = IsLegalHandle(h) ? g_ScannerInfo[h].pConfMgr : nullptr;
  if (conf == nullptr || type < eLPF || type > eFSLP) return kSmallestBound;
  const long long expected = conf->GetExpectedSFSize(type, eSFVersion5);
  const long long bound = expected * kStoredSizeMargin;
  if (bound < kSmallestBound) return kSmallestBound;
  return bound > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bound);
}

int ReadStoredSize(int h, eDataType type, std::uint32_t* stored) {
  *stored = 0;
  // The reply is big-endian: the bytes 00 01 02 03 give 0x00010203, which is 66051. The shifts
  // assemble it the same way on hosts of either byte order.
  std::uint8_t reply[4] = {};
  const int r = INTERNAL_scanReadBuffer(h, reply, 1, kCommandBuffer, static_cast<std::uint32_t>(type), 4);
  if (r != 0) {
    EngineLog(h, true, "Error: in ReadCurrentlyStoredSizeSpecialFlash");
    return r;
  }
  *stored = static_cast<std::uint32_t>(reply[0]) << 24 | static_cast<std::uint32_t>(reply[1]) << 16 |
            static_cast<std::uint32_t>(reply[2]) << 8 | reply[3];
  return 0;
}

// Leaves -1 in size on every failure, so a caller can tell "unknown" from a data set that is
// really empty (0). ReadDataSet relies on the bound checked here, because the accepted value is
// later compared with the header and then sizes a buffer.
int ReadCurrentlyStoredSizeSpecialFlash(int h, eDataType type, int* size) {
  *size = -1;
  std::uint32_t stored = 0;
  const int r = ReadStoredSize(h, type, &stored);
  if (r != 0) return r;
  // The firmware's number sizes an allocation: it must keep the model's bound.
  if (stored > static_cast<std::uint32_t>(MaxStoredSize(h, type))) {
    EngineLogAndTrace(h, true, "Error: stored size of %s (%u) above its bound (%d)", DataTypeText(type), stored, MaxStoredSize(h, type));
    return kNotSupported;
  }
  *size = static_cast<int>(stored);
  EngineLogAndTrace(h, false, "ReadCurrentlyStoredSizeSpecialFlash (%s): %d", DataTypeText(type), *size);
  return 0;
}

// The position is used twice, as the index into the host buffer and as the offset in the scanner's
// buffer, so both sides must hold the whole data set from offset 0. The buffer must have room for
// position + length bytes.
int ReadSpecialFlashChunk(int h, std::uint8_t* buffer, int position, int length, std::uint8_t id) {
  if (length < 0 || length > kMaxChunk) {
    EngineLogAndTrace(h, true, "length (%d) > MAX_BYTES_TO_READ_WRITE_IN_SPECIAL_FLASH (%d)", length, kMaxChunk);
    EngineLog(h, true, "Error: in ReadSpecialFlashChunk");
    return kNotSupported;
  }
  const int r = INTERNAL_scanReadBuffer(h, buffer + position, 1, id, static_cast<std::uint32_t>(position),
                                        static_cast<std::uint32_t>(length));
  if (r == 0) return 0;
  EngineLog(h, false, "scanReadBuffer 0xA1 (Read data from RAM) failed");
  EngineLog(h, true, "Error: in ReadSpecialFlashChunk");
  // A refusal without sense is still a refusal: the bytes did not come.
  const int asc = LastAsc(h);
  // The ASC takes precedence over the scan result, so a caller may get a sense code here instead
  // of a SCAN_RESULT value.
  return asc != 0 ? asc : (r != 0 ? r : kNotSupported);
}

// Both interfaces write through buffer 0xA1; the data set is named by the prepare or copy command,
// not here. Unlike the read, a failure returns the plain scan result and the ASC has to be fetched
// separately.
int WriteSpecialFlashChunk(int h, const std::uint8_t* buffer, int position, int length) {
  if (length < 0 || length > kMaxChunk) {
    EngineLog(h, true, "WriteSpecialFlashChunk length error");
    return kNotSupported;
  }
  // The transport only reads the data of a data-out command.
  auto* data = const_cast<std::uint8_t*>(buffer + position);
  const int r = INTERNAL_scanWriteBuffer(h, data, 1, kRamBuffer, static_cast<std::uint32_t>(position),
                                         static_cast<std::uint32_t>(length));
  if (r != 0) {
    EngineLog(h, false, "scanWriteBuffer 0xA1 (Write data into RAM) failed");
    EngineLog(h, true, "Error: scanWriteBuffer 0xA1 (Write data into RAM) failed");
    EngineLog(h, true, " Error in WriteSpecialFlashChunk");
  }
  return r;
}

namespace {

// Splits the transfer into pieces of kMaxChunk and stops at the first failure. A size of 2 *
// kMaxChunk + 10 gives three reads, the last one of 10 bytes; a size of 0 sends nothing and
// returns 0. After a failure the buffer holds only the chunks read so far.
int ReadChunks(int h, std::uint8_t* buffer, int size, std::uint8_t id) {
  for (int at = 0; at < size; at += kMaxChunk) {
    const int n = size - at < kMaxChunk ? size - at : kMaxChunk;
    const int r = ReadSpecialFlashChunk(h, buffer, at, n, id);
    if (r != 0) return r;
  }
  return 0;
}

int WriteChunks(int h, const std::uint8_t* buffer, int size) {
  for (int at = 0; at < size; at += kMaxChunk) {
    const int n = size - at < kMaxChunk ? size - at : kMaxChunk;
    const int r = WriteSpecialFlashChunk(h, buffer, at, n);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

int ReadSpecialFlashTryOnce(int h, eDataType type, std::uint8_t* buffer, int size) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return kNotSupported;
  const int face = Interface(h);
  // The direct read needs neither a prepare command nor a reservation made here.
  if (face == kDirectInterface) return ReadChunks(h, buffer, size, static_cast<std::uint8_t>(kDirectReadBuffer + type));
  if (face != kRamInterface) return 0;
  CReservation reservation(h);
  EngineLogAndTrace(h, false, "ReadSpecialFlash %s. Scanner reserved %s (%d)", DataTypeText(type), reservation.Reserved() ? "Auto" : "Ok",
      reservation.Result());
  if (reservation.Result() != 0) return reservation.Result();
  // The scanner copies the data set from flash into its RAM, and the offset field tells it how
  // many bytes. The chunks below read that copy, so this command must come first.
  int r = Command(h, {3, static_cast<std::uint8_t>(type)}, static_cast<std::uint32_t>(size));
  if (r != 0) EngineLog(h, false, "scanWriteBuffer 0xA0 (Prepare for read & copy Flash->RAM) failed");
  if (r == 0 && size >= 1) r = ReadChunks(h, buffer, size, kRamBuffer);
  // The RAM is freed whatever happened; a read that failed keeps its own result and ASC.
  const int asc = LastAsc(h);
  // Sent even when the prepare command failed. This command can change the ASC itself, which is
  // why the earlier one is saved before it and restored on the error path.
  const int end = Command(h, {4}, 0);
  if (r != 0) {
    SetLastAsc(h, asc);
    EngineLog(h, true, "Error in ReadSpecialFlash");
    return r;
  }
  // A failure to free the RAM is reported although the data has arrived, so the caller treats the
  // read as failed.
  if (end != 0) return end;
  return reservation.Release();
}

// Makes one attempt to write a data set. The RAM interface ends with the copy to flash, so the
// data is handed to the flash when this returns 0. The direct interface only transfers the bytes;
// SubmitSFWrites must follow to commit them.
int WriteSpecialFlashTryOnce(int h, eDataType type, const std::uint8_t* buffer, int size) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return kNotSupported;
  const int face = Interface(h);
  if (face != kRamInterface && face != kDirectInterface) return 0;
  CReservation reservation(h);
  EngineLogAndTrace(h, false, "WriteSpecialFlash %s. Scanner reserved %s (%d)", DataTypeText(type), reservation.Reserved() ? "Auto" : "Ok",
      reservation.Result());
  if (reservation.Result() != 0) return reservation.Result();
  if (face == kDirectInterface) {
    // The direct interface has to know the type before the data arrives, while the RAM interface
    // learns it only with the copy command after the last chunk.
    int r = Command(h, {1, static_cast<std::uint8_t>(type)}, static_cast<std::uint32_t>(size));
    if (r != 0) EngineLog(h, true, "Error: scanWriteBuffer 0xA0 (Prepare for write i.e. pre alloc memory) failed");
    if (r == 0) r = WriteChunks(h, buffer, size);
    if (r != 0) return r;
    return reservation.Release();
  }
  int r = Command(h, {1}, static_cast<std::uint32_t>(size));
  if (r != 0) EngineLog(h, true, "Error: scanWriteBuffer 0xA0 (Prepare for write i.e. prealloc memory) failed");
  if (r == 0) r = WriteChunks(h, buffer, size);
  if (r == 0) {
    // This command also frees the RAM, so the success path does not send command 4.
    r = Command(h, {2, static_cast<std::uint8_t>(type)}, 0);
    if (r != 0) EngineLog(h, true, "Error: scanWriteBuffer 0xA0 (Copy RAM->Flash & free RAM) failed");
  }
  if (r != 0) {
    EngineLog(h, true, " in WriteSpecialFlash");
    // Freeing the RAM must not hide why the write failed, so the ASC is kept across the command.
    const int asc = LastAsc(h);
    Command(h, {4}, 0);
    SetLastAsc(h, asc);
    return r;
  }
  return reservation.Release();
}

// Makes a second and last attempt after waiting. The whole sequence starts again from the prepare
// command, since the first attempt may have stopped at any chunk. If the scanner does not become
// ready within the wait, no second attempt is made and the earlier error is returned.
int ReadSpecialFlash(int h, eDataType type, std::uint8_t* buffer, int size) {
  int r = ReadSpecialFlashTryOnce(h, type, buffer, size);
  if (r == 0) return 0;
  if (Interface(h) == kDirectInterface) {
    EngineLog(h, false, "--> ReadSpecialFlash: has failed, we will wait for possible SF writes to finish first");
    // A failed wait replaces the error of the first attempt but does not prevent the retry below,
    // whose result then replaces it in turn.
    const int waited = WaitForSFWritesToFinish(h, 60);
    if (waited != 0) r = waited;
  }
  EngineLog(h, false, "--> ReadSpecialFlash: has failed, we will also wait for scanner/paper ready and try again");
  if (CheckForScannerReady(h, 60)) {
    EngineLog(h, false, "--> ReadSpecialFlash: scanner/paper ready is ready now, we try again");
    r = ReadSpecialFlashTryOnce(h, type, buffer, size);
    if (r == 0) {
      EngineLog(h, false, "--> ReadSpecialFlash: succeeded after wait for scanner/paper ready");
      return 0;
    }
  }
  EngineLog(h, true, "--> Error: ReadSpecialFlash: failed even after we wait for scanner/paper ready, ret", r);
  if (r == 2) {
    EngineLog(h, true, "--> Error: ReadSpecialFlash: failed even after we wait for scanner/paper ready, asc",
              LastAsc(h));
  }
  return r;
}

// Retries once, like the read, but without waiting for pending flash writes. A retry sends all
// chunks again from position 0.
int WriteSpecialFlash(int h, eDataType type, const std::uint8_t* buffer, int size) {
  int r = WriteSpecialFlashTryOnce(h, type, buffer, size);
  if (r == 0) return 0;
  EngineLog(h, false, "--> WriteSpecialFlash: has failed, we will wait for scanner/paper ready and try again");
  if (CheckForScannerReady(h, 60)) {
    EngineLog(h, false, "--> WriteSpecialFlash: scanner/paper ready is ready now, we try again");
    r = WriteSpecialFlashTryOnce(h, type, buffer, size);
    if (r == 0) {
      EngineLog(h, false, "--> WriteSpecialFlash: succeeded after wait for scanner/paper ready");
      return 0;
    }
  }
  EngineLog(h, true, "--> Error: WriteSpecialFlash: failed even after we wait for scanner/paper ready", r);
  return r;
}

// Polls the status buffer until the scanner reports an end. Five polls per second at 200 ms each
// make up the time: 60 seconds give 300 polls, to which the duration of the reads is added. A
// value of 0 or less still polls once.
int WaitForSFWritesToFinish(int h, int seconds) {
  if (Interface(h) != kDirectInterface) return 0;
  const int polls = seconds > 0 ? 5 * seconds : 1;
  for (int i = 0; i < polls; ++i) {
    std::uint8_t status = 0;
    const int r = INTERNAL_scanReadBuffer(h, &status, 1, kStatusBuffer, 0, 1);
    if (r != 0) {
      EngineLog(h, true, "Error in WaitForSFWritesToFinish, return value", r);
      return r;
    }
    if (status == 1) {
      EngineLog(h, false, "WaitForSFWritesToFinish: special flash writes successfully submitted");
      return 0;
    }
    if (status == 2) {
      EngineLog(h, true, "Error in WaitForSFWritesToFinish, status value", 2);
      return kNotSupported;
    }
    // Only status 0 means busy and keeps the loop going. Any value other than 0, 1 and 2 ends the
    // wait with success.
    if (status != 0) return 0;
    AccessClock().SleepMs(kStatusPollMs);
  }
  // Writes still busy after the wait did not finish: that is no success.
  EngineLog(h, true, "Error in WaitForSFWritesToFinish, still busy after seconds", seconds);
  return kNotSupported;
}

// Commits what earlier direct writes transferred and waits up to 60 seconds for the result. The
// RAM interface has nothing to submit, because each of its writes already ends with the copy to
// flash.
int SubmitSFWrites(int h) {
  if (Interface(h) != kDirectInterface) return 0;
  int r = Command(h, {2}, 0);
  if (r == 0) r = WaitForSFWritesToFinish(h, 60);
  if (r != 0) {
    EngineLog(h, false, " Error in SubmitSFWrites");
    EngineLog(h, true, "Error: in SubmitSFWrites", r);
    if (r == 2) EngineLog(h, true, "Error: in SubmitSFWrites, asc", LastAsc(h));
    return r;
  }
  EngineLog(h, false, "Finished SubmitSFWrites");
  return 0;
}

// ---- Data sets of the data model ---------------------------------------------------------------

namespace {

// Serialises the data set in two passes over the same function: the first only counts bytes, the
// second fills a buffer of exactly that size and computes the checksums. The reservation spans the
// data and the header, so both are written under one hold of the unit. It is released by the
// destructor on any early return.
int WriteDataSet(int h, eDataType type, const char* timeStamp) {
  CReservation reservation(h);
  if (reservation.Result() != 0) return reservation.Result();
  EngineLogAndTrace(h, false, "Start ReadWriteSpecialFlash: %s %s", "write", DataTypeText(type));
  // With no buffer the cursor only advances, and the limit is the largest int so that it does not
  // cut the count short.
  tRecordCursor measure{nullptr, 0, 0x7FFFFFFF};
  int r = ReadWriteData(h, false, type, true, measure, nullptr);
  if (r != 0) {
    EngineLog(h, true, "Error: ReadWriteData in ReadWriteSpecialFlash: failed");
    return r;
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(measure.position), 0);
  std::int32_t sums[kSFVersions] = {};
  tRecordCursor fill{buffer.data(), 0, measure.position};
  r = ReadWriteData(h, false, type, false, fill, sums);
  if (r == 0) r = WriteSpecialFlash(h, type, buffer.data(), static_cast<int>(buffer.size()));
  if (r != 0) return r;
  SetLastCalibrationTime(h, type, timeStamp);
  tSFHeader header{};
  // A stamp that uses all kTimeStampBytes is stored without a terminator; a shorter one is padded
  // by the zeros of the header. ReadDataSet adds the terminator again.
  if (timeStamp != nullptr) std::memcpy(header.TimeStamp, timeStamp, strnlen(timeStamp, kTimeStampBytes));
  header.Size = static_cast<std::int32_t>(buffer.size());
  // The header goes last, after the data was accepted. If this write fails, the old header stays
  // with the new data, and a later read compares its size and checksum with what is stored.
  r = WriteSFHeader(h, type, header, sums[kNewestSFVersion]);
  if (r != 0) {
    EngineLog(h, true, "Error: WriteSFHeader in ReadWriteSpecialFlash: failed");
    return r;
  }
  r = reservation.Release();
  EngineLog(h, false, "Ready ReadWriteSpecialFlash");
  return r;
}

// The newest version whose layers of the type fit in the stored bytes; the store's own
// version when none newer does (-1 stays -1: nothing is restored then).
int StoredLayout(int h, eDataType type, int storedBytes) {
  const int stored = g_ScannerInfo[h].iSpecialFlashVersion;
  if (stored < 0) return stored;
  // Tries the newest layout first and stops above the store's own version. If versions 5 and 4
  // need 900 and 700 bytes and 800 are stored, version 4 is chosen. A version whose measuring
  // fails is passed over.
  for (int v = kNewestSFVersion; v > stored; --v) {
    tRecordCursor measure{nullptr, 0, 0x7FFFFFFF};
    if (ReadWriteDataVersion(h, true, type, true, measure, nullptr, v) == 0 && measure.position <= storedBytes) return v;
  }
  return stored;
}

// Steps 3 to 5 of a read that refuses: the slot is not initialised, eLPF tells the status.
int Refuse(int h, eDataType type, const char* status) {
  // A null time stamp marks the data set as not calibrated.
  SetLastCalibrationTime(h, type, nullptr);
  if (type == eLPF) return SetCalibrationStatus(h, false, status);
  // A refusal is not a transfer error. Returning 0 lets a read of eAll go on to the next data set
  // instead of stopping here.
  return 0;
}

// Loads a data set into the data model only after it has passed its checks. The stored size must
// equal the size in the header, the current layout must fit in it, and the checksum must match
// unless none was written or the store has a newer format. Until the last step the bytes stay in a
// local buffer, so a refusal leaves the model's data as it was.
int ReadDataSet(int h, eDataType type) {
  EngineLogAndTrace(h, false, "Start ReadWriteSpecialFlash: %s %s", "Read", DataTypeText(type));
  int stored = -1;
  int r = ReadCurrentlyStoredSizeSpecialFlash(h, type, &stored);
  if (r != 0) return r;
  if (type == eLPF && stored == 0) SetCalibrationStatus(h, false, "ReadCurrentlyStoredSizeSpecialFlash: LPFs ActualSize = 0");
  tSFHeader header{};
  std::int32_t checksum = -1;
  r = ReadSFHeader(h, type, &header, nullptr, 0, &checksum);
  if (r != 0) return r;
  EngineLogAndTrace(h, false, "Read SF: %s, timestamp: %s, size: %d", DataTypeText(type), StampText(header.TimeStamp).text,
      header.Size);
  if (stored < 1) {
    EngineLog(h, false, "Reading special flash, actual size <= 0. Nothing to read.");
    return Refuse(h, type, "eLPF: Reading special flash, actual size <= 0.");
  }
  if (stored != header.Size) {
    EngineLog(h, true, "Reading special flash, expected size does not match actual size. We don't read.");
    EngineLogAndTrace(h, true, "  Header.Size: %d, ActualSize: %d", header.Size, stored);
    return Refuse(h, type, "eLPF: Reading special flash, expected size does not match actual size.");
  }
  tRecordCursor measure{nullptr, 0, 0x7FFFFFFF};
  r = ReadWriteData(h, true, type, true, measure, nullptr);
  if (r != 0) return r;
  // Fewer bytes needed than stored is accepted, more is not: with a header size of 1000, a layout
  // of 900 bytes is read and one of 1100 is refused.
  if (measure.position > header.Size) {
    EngineLog(h, false, "Reading special flash, to be read size is smaller than expected size. We don't read.");
    EngineLogAndTrace(h, false, "  Header.Size: %d, ToBeReadSize: %d", header.Size, measure.position);
    return Refuse(h, type, "eLPF: Reading special flash, to be read size is smaller than expected size.");
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(header.Size), 0);
  CConfMgr* conf = g_ScannerInfo[h].pConfMgr;
  // The cache is looked up by serial number, type and the time stamp of the header, so a newer
  // calibration does not match an old copy. A hit saves the slow transfer, and the bytes still go
  // through the checksum test below.
  if (!ReadCachedFlash(conf->GetSerialNumber(), true, type, header.TimeStamp, buffer.data(), header.Size)) {
    r = ReadSpecialFlash(h, type, buffer.data(), header.Size);
    if (r != 0) {
      SetLastCalibrationTime(h, type, nullptr);
      return r;
    }
  }
  // A save writes the newest layout whatever version the store was found in, so a data set
  // is read in the newest layout its stored bytes hold, never in fewer layers than the store's.
  const int layout = StoredLayout(h, type, header.Size);
  std::int32_t sums[kSFVersions] = {};
  // This pass runs over the real bytes with the measure flag set: it computes one checksum per
  // version without restoring anything. The restore needs a fresh cursor, because this one has
  // moved to the end.
  tRecordCursor count{buffer.data(), 0, header.Size};
  r = ReadWriteDataVersion(h, true, type, true, count, sums, layout);
  if (r != 0) return r;
  int version = -1;
  // A stored value of -1 stands for "no checksum"; the erase functions write it into the empty
  // headers.
  if (checksum == -1) {
    EngineLog(h, false, "There is no checksum written. We assume everything is ok.");
  } else if (HasCorrectCheckSum(checksum, sums, &version)) {
    EngineLogAndTrace(h, false, "Checksum %s is consistent, currently: %d, stored: %d, sf version: %d", DataTypeText(type),
        sums[version], checksum, version);
  } else if (g_ScannerInfo[h].bNewerSpecialFlashVersion != 0) {
    EngineLog(h, false, "Can not do checksum check, since we have detected a newer special flash format");
  } else {
    EngineLogAndTrace(h, true, "There is a checksum mismatch in %s when reading. We don't read", DataTypeText(type));
    char line[256];
    int used = std::snprintf(line, sizeof line, "  Checksum %s is NOT consistent, at save time: %d, possible values:",
                             DataTypeText(type), checksum);
    // snprintf returns the length the full text would have had, so used can exceed the array. The
    // test stops the loop before the remaining size, computed by subtraction, would wrap around.
    for (int v = 0; v < kSFVersions && used > 0 && used < static_cast<int>(sizeof line); ++v) {
      used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "%s %d", v ? "," : "", sums[v]);
    }
    EngineLog(h, true, line);
    SetLastCalibrationTime(h, type, nullptr);
    // No scanner command failed at this point, so the ASC is set by hand; callers that look at it
    // after the error find this value instead of a stale one.
    SetLastAsc(h, 0x9150);
    return kNotSupported;
  }
  // Layers past the version whose checksum matched are not trusted.
  tRecordCursor restore{buffer.data(), 0, header.Size};
  // The lower of the two versions wins: a checksum matching version 3 with layout 5 restores
  // version 3, and one matching 5 with layout 4 restores 4. Without a match the layout alone
  // decides.
  r = ReadWriteDataVersion(h, true, type, false, restore, nullptr, version >= 0 ? std::min(version, layout) : layout);
  if (r != 0) {
    // The restore may have stopped half way, so the data set must not keep a valid calibration
    // time.
    SetLastCalibrationTime(h, type, nullptr);
    return r;
  }
  // One byte more than the header field, so the stamp is terminated even when it fills the field.
  char stamp[kTimeStampBytes + 1] = {};
  std::memcpy(stamp, header.TimeStamp, kTimeStampBytes);
  SetLastCalibrationTime(h, type, stamp);
  EngineLog(h, false, "Ready ReadWriteSpecialFlash");
  return 0;
}

}  // namespace

// Common gate for both directions: the helpers index and dereference without checks of their own.
// eAll and eHeaders are refused, so callers must split eAll into single types. The time stamp
// matters only for a write, since a read takes it from the stored header.
int ReadWriteSpecialFlash(int h, bool read, eDataType type, const char* timeStamp) {
  if (!NeedsDataModel(h) || !g_ScannerInfo[h].pConfMgr->SupportsSpecialFlash()) {
    EngineLog(h, true, " Error in ReadWriteSpecialFlash: Scanner does not support special flash");
    return kNotSupported;
  }
  if (type < eLPF || type > eFSLP) {
    EngineLog(h, true, " Error in ReadWriteSpecialFlash: (SFDT != eRest) && (SFDT != eLPF) && (SFDT != eSF)");
    return kNotSupported;
  }
  const int r = read ? ReadDataSet(h, type) : WriteDataSet(h, type, timeStamp);
  if (r != 0) {
    EngineLog(h, false, "Ready ReadWriteSpecialFlash");
    TraceLine(1, " Error in ReadWriteSpecialFlash");
    EngineLog(h, true, "Error in ReadWriteSpecialFlash");
  }
  return r;
}

namespace {

// The line that names the data set a read or write of the data model moves.
const char* DataSetLine(bool read, eDataType type) {
  // Indexed directly by the enum value, so the order must follow eLPF, eRest, eSF, eFSLP counting
  // from 0, and the caller must have checked the type.
  static const char* const kRead[] = {"ReadSpecialFlash: eLPF", "ReadSpecialFlash: eRest", "ReadSpecialFlash: eSF",
                                      "ReadSpecialFlash: eFSLP"};
  static const char* const kWrite[] = {"WriteSpecialFlash: eLPF", "WriteSpecialFlash: eRest",
                                       "WriteSpecialFlash: eSF", "WriteSpecialFlash: eFSLP"};
  return read ? kRead[type] : kWrite[type];
}

}  // namespace

// This overload works on the data model, while the one with a byte buffer and size moves raw
// bytes. eAll reads eLPF, eRest and eSF in turn and stops at the first error, leaving the sets
// before it loaded; eFSLP is read only when asked for by name.
int ReadSpecialFlash(int h, eDataType type, const char* timeStamp) {
  if (type >= eLPF && type <= eFSLP) {
    EngineLogAndTrace(h, false, "%s", DataSetLine(true, type));
    return ReadWriteSpecialFlash(h, true, type, timeStamp);
  }
  if (type == eAll) {
    for (const eDataType t : {eLPF, eRest, eSF}) {
      const int r = ReadSpecialFlash(h, t, timeStamp);
      if (r != 0) return r;
    }
    return 0;
  }
  EngineLog(h, true, " Error in ReadSpecialFlash");
  return kNotSupported;
}

int WriteSpecialFlash(int h, eDataType type, const char* timeStamp) {
  if (type == eLPF || type == eSF || type == eFSLP) {
    EngineLogAndTrace(h, false, "%s", DataSetLine(false, type));
    return ReadWriteSpecialFlash(h, false, type, timeStamp);
  }
  // Writing eRest also writes eFSLP, but only after eRest succeeded. Both get the same time stamp.
  if (type == eRest) {
    EngineLogAndTrace(h, false, "%s", DataSetLine(false, type));
    const int r = ReadWriteSpecialFlash(h, false, eRest, timeStamp);
    if (r != 0) return r;
    EngineLogAndTrace(h, false, "%s", DataSetLine(false, eFSLP));
    return ReadWriteSpecialFlash(h, false, eFSLP, timeStamp);
  }
  if (type == eAll) {
    for (const eDataType t : {eLPF, eRest, eSF}) {
      // eAll stores eLPF, eRest and eSF alone: eFSLP goes with eRest only when asked for.
      EngineLogAndTrace(h, false, "%s", DataSetLine(false, t));
      // Calls the single-type function directly, because going through WriteSpecialFlash with
      // eRest would write eFSLP as well.
      const int r = ReadWriteSpecialFlash(h, false, t, timeStamp);
      if (r != 0) return r;
    }
    return 0;
  }
  EngineLog(h, true, " Error in WriteSpecialFlash");
  return kNotSupported;
}

// ---- Locked entry points -----------------------------------------------------------------------

namespace {

// What a lock that cannot be taken logs: the trace line (after a blank) and the error.
struct tLockTexts {
  // Must begin with a blank: Locked skips the first character when it logs the same text to the
  // engine log.
  const char* trace;
  const char* error;
};

template <class Operation>
int Locked(int h, const tLockTexts& failure, Operation operation) {
  // Taken before the unit is reserved and declared before the reservation, so it is destroyed
  // after it. The scanner is therefore given back while the lock object still exists, on the early
  // returns too.
  CSpecialFlashLock lock(kSpecialFlashLockName, kSpecialFlashLockMs);
  if (!lock.Lock()) {
    TraceLine(1, "%s", failure.trace);
    EngineLogAndTrace(h, true, "%s", failure.error);
    EngineLog(h, false, failure.trace + 1);
    return kNotSupported;
  }
  CReservation reservation(h);
  if (reservation.Result() != 0) return reservation.Result();
  const int r = operation();
  const int released = reservation.Release();
  // The error of the operation comes first; a failed release is reported only when the operation
  // itself succeeded.
  return r != 0 ? r : released;
}

constexpr tLockTexts kReadLockFailed = {" WaitForSingleObject on read special flash failed",
                                         "Error: WaitForSingleObject on read special flash failed"};

}  // namespace

// Only the RAM interface takes the lock and the reservation, since all transfers there share one
// buffer in the scanner. Direct reads go straight to the data set.
int ReadLockedSpecialFlash(int h, eDataType type, const char* timeStamp) {
  const int face = Interface(h);
  if (face == kDirectInterface) return ReadSpecialFlash(h, type, timeStamp);
  if (face != kRamInterface) return 0;
  return Locked(h, kReadLockFailed, [&] { return ReadSpecialFlash(h, type, timeStamp); });
}

int WriteLockedToSpecialFlash(int h, eDataType type, const char* timeStamp) {
  char now[kTimeStampBytes + 1] = {};
  if (timeStamp == nullptr) {
    // The stamp is made once, before the lock is taken, so all data sets of one eAll write carry
    // the same time. The local buffer stays valid because the operation runs before this function
    // returns.
    CreateTimeStamp(now);
    timeStamp = now;
  }
  return Locked(h, kReadLockFailed, [&] { return WriteSpecialFlash(h, type, timeStamp); });
}

int EraseLockedSpecialFlash(int h, eDataType type) {
  const tLockTexts failure = {" WaitForSingleObject on erase special flash failed",
                              "Error: WaitForSingleObject on erase special flash failed"};
  const int r = Locked(h, failure, [&] { return EraseSpecialFlash(h, type); });
  if (r != 0) EngineLog(h, true, " Error: EraseLockedSpecialFlash failed");
  return r;
}

int EraseLockedListOfSpecialFlash(int h, const bool (&selection)[16]) {
  const tLockTexts failure = {" WaitForSingleObject on erase list of special flash failed",
                              "Error: WaitForSingleObject on erase list of special flash failed"};
  const int r = Locked(h, failure, [&] { return EraseListOfSpecialFlash(h, selection); });
  if (r != 0) EngineLog(h, true, " Error: EraseLockedListOfSpecialFlash failed");
  return r;
}

// ---- Erase -------------------------------------------------------------------------------------

int ActuallyEraseSpecialFlash(int h, eDataType type) {
  const int r = Command(h, {5, static_cast<std::uint8_t>(type)}, 0);
  if (r != 0) EngineLog(h, true, " Error in ActuallyEraseSpecialFlash, SFDT: ", static_cast<int>(type));
  return r;
}

// Builds one command from the selection: the code 6, the number of types, then the types in rising
// order. Selecting 0 and 2 sends 06 02 00 02, four bytes long. With all 16 selected the array of
// 18 bytes is exactly full.
int ActuallyEraseListOfSpecialFlash(int h, const bool (&selection)[16]) {
  std::uint8_t data[2 + 16] = {6, 0};
  for (int t = 0; t < 16; ++t) {
    // The count in the second byte is also the write index: its old value places the type, then it
    // grows by one.
    if (selection[t]) data[2 + data[1]++] = static_cast<std::uint8_t>(t);
  }
  const int r = INTERNAL_scanWriteBuffer(h, data, 1, kCommandBuffer, 0, static_cast<std::uint32_t>(2 + data[1]));
  if (r != 0) EngineLog(h, true, " Error in ActuallyEraseListOfSpecialFlash");
  return r;
}

namespace {

// Resets the data in the model, not in the flash, for every mode. It stops at the first failure,
// so the modes before it already hold defaults.
int SetDefaults(int h, eDataType type) {
  CScannerData* data = g_ScannerInfo[h].pScannerData;
  if (data == nullptr) return kNotSupported;
  for (int m = 0; m < data->GetNrModes(); ++m) {
    const int r = data->SetDefaults(m, type);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

// Keeps model, flash and header in step for one type: defaults first, then the erase, then an
// empty header, each step only if the one before succeeded. eAll erases the headers first and then
// eLPF, eRest and eSF, each of which writes its own empty header again; eFSLP is not part of it.
int EraseSpecialFlash(int h, eDataType type) {
  if (type == eAll) {
    for (const eDataType t : {eHeaders, eLPF, eRest, eSF}) {
      const int r = EraseSpecialFlash(h, t);
      if (r != 0) return r;
    }
    return 0;
  }
  if (type == eHeaders) {
    EngineLog(h, false, "Start Erased special flash:", static_cast<int>(type));
    const int r = ActuallyEraseSpecialFlash(h, eHeaders);
    // Without headers no data set has a time stamp any more, so the times of all types are
    // cleared, not just one.
    SetLastCalibrationTime(h, eAll, nullptr);
    EngineLog(h, false, "Finished Erased special flash:", static_cast<int>(type));
    return r;
  }
  if (type < eLPF || type > eFSLP) {
    EngineLog(h, true, " Error in EraseSpecialFlash, SFDT: ", static_cast<int>(type));
    return kNotSupported;
  }
  EngineLog(h, false, "Start Erased special flash:", static_cast<int>(type));
  int r = SetDefaults(h, type);
  if (r == 0) r = ActuallyEraseSpecialFlash(h, type);
  if (r == 0) {
    SetLastCalibrationTime(h, type, nullptr);
    EngineLogAndTrace(h, false, "Size: %d, timestamp: %s", 0, "");
    const tSFHeader empty{};
    // The empty header has size 0 and checksum -1, so a later read finds no checksum to compare.
    r = WriteSFHeader(h, type, empty, -1);
    if (r != 0) EngineLogAndTrace(h, true, "Error: WriteSFHeader %s in EraseSpecialFlash: failed", DataTypeText(type));
  }
  EngineLog(h, false, "Finished Erased special flash:", static_cast<int>(type));
  return r;
}

int EraseListOfSpecialFlash(int h, const bool (&selection)[16]) {
  EngineLog(h, false, "Start Erased list of special flash");
  // Only types 0 to 3 have data in the model and a header handled here; selected types from 4 to
  // 15 take part in the flash erase alone. A failure in this loop returns before anything in the
  // flash was erased.
  for (int t = 0; t < 4; ++t) {
    if (!selection[t]) continue;
    const int r = SetDefaults(h, static_cast<eDataType>(t));
    if (r != 0) return r;
  }
  EngineLog(h, false, "Actual erase list of special flash");
  int r = ActuallyEraseListOfSpecialFlash(h, selection);
  if (r != 0) return r;
  for (int t = 0; t < 4; ++t) {
    if (selection[t]) SetLastCalibrationTime(h, t, nullptr);
  }
  const tSFHeader headers[4] = {};
  const std::int32_t checksums[4] = {-1, -1, -1, -1};
  // All headers are passed in one call, and the selection tells which of the four entries apply.
  return WriteListOfSFHeader(h, selection, headers, checksums);
}

}  // namespace qx::emulation
