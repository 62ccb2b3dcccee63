#pragma once

// The calibration of a software scanner outside the data model: the records that carry it
// (converters, checksums, the data sets by type and layer), the scanner's special-flash
// store (header area, versions, conversions, raw transfers, data sets, erase, the lock
// between processes), the refresh at the open and the file mirror.
//
// Everything runs under the library lock; the special-flash lock orders processes.
// Results: 0 good, -115 refused or failed, the firmware's code or the ASC of a failed
// transfer.

#include <cstdint>

#include "access/models/model_types.h"
#include "access/scanner_table.h"
#include "engine/engine_vocabulary.h"

namespace qx::emulation {

// ---- Records and data sets ---------------------------------------------------------------------

constexpr int kSFVersions = 6;
constexpr int kNewestSFVersion = 5;

// The byte window the converters move records through. `end` is the number of bytes the
// buffer holds: no converter reads or writes at or past it (the record is refused).
struct tRecordCursor {
  std::uint8_t* buffer = nullptr;
  int position = 0;
  int end = 0;
};

// The form every converter shares: advances position by the record's size in every case;
// with sizeOnly nothing moves; toModel takes the record from the buffer into the data model.
int ReadWriteCamFineDelay(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteGrayMatchingValues(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteCSC(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteStitchLimits(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteStitchValues(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras, int set);
int ReadWritePatchStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras, eAreaType area);
int ReadWritePatchRef(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras, eAreaType area);
int ReadWriteBlackAreaDistance(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras, eAreaType area);
int ReadWriteCenterOffsetCalibration(int h, tRecordCursor& c, bool sizeOnly, bool toModel);
int ReadWriteKPlateStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel);
int ReadWriteKPlateIntensities(int h, tRecordCursor& c, bool sizeOnly, bool toModel);
int ReadWriteCCDBlackStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteCCDBlackRef(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteScalingFactors(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteXYScalCalib(int h, tRecordCursor& c, bool sizeOnly, bool toModel);
int ReadWriteXYScalGUI(int h, tRecordCursor& c, bool sizeOnly, bool toModel);
int ReadWriteCalibrationStatusAndTimeStamp(int h, tRecordCursor& c, bool sizeOnly, bool toModel);
int ReadWriteBlackWhiteRefValues(int h, tRecordCursor& c, bool sizeOnly, bool toModel);
int ReadWriteLiveAlignment(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteLiveStitch(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
int ReadWriteLightProfiles(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);
// Buffer 0x38 of the firmware (32 x cameras bytes), moved with READ / WRITE BUFFER.
int ReadWriteAnalogGainOffset(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int cameras);

// The byte sum of the first length bytes into sums[version] (nothing without a buffer).
void CalcCheckSum(int h, int version, std::int32_t* sums, const std::uint8_t* buffer, int length);

// One data set of `type` (0 to 3; others move nothing) at c.position: from the data model
// into the buffer (toModel false: always the newest layout, all six sums), or from the
// buffer into the data model (the layers of `version`; -1 touches nothing). A restore
// first measures the layers of `version` and refuses (-115, model untouched) a buffer
// that holds fewer bytes. sums may be null.
int ReadWriteDataVersion(int h, bool toModel, eDataType type, bool sizeOnly, tRecordCursor& c, std::int32_t* sums,
                         int version);
// The same with the handle's stored version.
int ReadWriteData(int h, bool toModel, eDataType type, bool sizeOnly, tRecordCursor& c, std::int32_t* sums);

// ---- Header area and versions ------------------------------------------------------------------

constexpr int kHeaderEntryBytes = 36;
constexpr int kTimeStampBytes = 32;
constexpr int kHostHeaderEntries = 4;
constexpr int kMaxHeaderEntries = 255;

// A 32-byte time stamp field as a terminated text, for the log lines that show it.
struct tStampText {
  char text[kTimeStampBytes + 1];
};
inline tStampText StampText(const char* stamp) {
  tStampText t{};
  for (int i = 0; i < kTimeStampBytes && stamp[i] != 0; ++i) t.text[i] = stamp[i];
  return t;
}

struct tSFHeader {
  char TimeStamp[kTimeStampBytes];
  std::int32_t Size;
};

inline int GetHeaderIndex(int t) { return 1 + kHeaderEntryBytes * t; }
// The entry of type from the area (length bytes); empty (size 0, checksum -1) when the
// area holds none.
void GetSFHeader(eDataType type, const std::uint8_t* area, int length, tSFHeader* header, std::int32_t* checksum);
int ReadSFHeader(int h, eDataType type, tSFHeader* header, const std::uint8_t* area, int length,
                 std::int32_t* checksum);
int WriteSFHeader(int h, eDataType type, const tSFHeader& header, std::int32_t checksum);
int WriteListOfSFHeader(int h, const bool (&selection)[16], const tSFHeader (&headers)[4],
                        const std::int32_t (&checksums)[4]);
void InitSFDT(bool (&selection)[16], bool value);
int DetermineNrSF(int h, int* entries);
int DetermineSFVersion(int h, const std::uint8_t* area, int length);
int WhatVersionSFIsIt(int h, const std::uint8_t* area, int entries);
bool IsIt_SF_Version(int h, int version, const std::uint8_t* area, int entries);
bool ItMayBeANewerVersionSF(int h, const std::uint8_t* area, int entries);
bool HasCorrectCheckSum(std::int32_t stored, const std::int32_t* sums, int* version);
int Convert_SFVersion0_To_SFVersion1(int h);
int Convert_SFVersion1_To_SFVersion2(int h);
int Convert_SFVersion2_To_SFVersion3(int h);

// ---- Transfer, data sets, erase ----------------------------------------------------------------

// A transfer moves at most this much per command.
constexpr int kMaxChunk = 0xFFFF;
// The largest stored size taken from the firmware: the model's expected size of the
// newest layout times this margin (stores written by newer hosts may be larger).
constexpr int kStoredSizeMargin = 4;
// The special-flash lock's wait (ms).
constexpr int kSpecialFlashLockMs = 120000;

int ReadCurrentlyStoredSizeSpecialFlash(int h, eDataType type, int* size);
// The stored size as the firmware answers it, unbounded: the transport's result only.
int ReadStoredSize(int h, eDataType type, std::uint32_t* stored);
// The bound a stored size of type must keep (see kStoredSizeMargin); the header area's
// is 1 + 36 x 255.
int MaxStoredSize(int h, eDataType type);
int ReadSpecialFlashChunk(int h, std::uint8_t* buffer, int position, int length, std::uint8_t id);
int WriteSpecialFlashChunk(int h, const std::uint8_t* buffer, int position, int length);
int ReadSpecialFlashTryOnce(int h, eDataType type, std::uint8_t* buffer, int size);
int WriteSpecialFlashTryOnce(int h, eDataType type, const std::uint8_t* buffer, int size);
// The name of a data type in log lines ("eLPF", …, "unknown").
const char* DataTypeText(int type);
int ReadSpecialFlash(int h, eDataType type, std::uint8_t* buffer, int size);
int WriteSpecialFlash(int h, eDataType type, const std::uint8_t* buffer, int size);
int WaitForSFWritesToFinish(int h, int seconds);
int SubmitSFWrites(int h);
int ReadWriteSpecialFlash(int h, bool read, eDataType type, const char* timeStamp);
int ReadSpecialFlash(int h, eDataType type, const char* timeStamp);
int WriteSpecialFlash(int h, eDataType type, const char* timeStamp);
int ReadLockedSpecialFlash(int h, eDataType type, const char* timeStamp);
int WriteLockedToSpecialFlash(int h, eDataType type, const char* timeStamp);
int EraseLockedSpecialFlash(int h, eDataType type);
int EraseLockedListOfSpecialFlash(int h, const bool (&selection)[16]);
int EraseSpecialFlash(int h, eDataType type);
int EraseListOfSpecialFlash(int h, const bool (&selection)[16]);
int ActuallyEraseSpecialFlash(int h, eDataType type);
int ActuallyEraseListOfSpecialFlash(int h, const bool (&selection)[16]);

// ---- Refresh, time stamps, file mirror ---------------------------------------------------------

// The handle's calibration time stamps: SetLastCalibrationTime / GetLastCalibrationTime of
// the access library (access/open_close.h).
int ReadHeadersOnce(int h, std::uint8_t** area, int* length);
void FreeHeaders(std::uint8_t* area);
int ReadSpecialFlashTimeStamp(int h, eDataType type, char* text, int capacity, const std::uint8_t* area, int length);
bool HasCalibrationTimestampChanged(int h, eDataType type, char* text, const std::uint8_t* area, int length);
bool ReadCachedFlash(const char* serial, bool read, eDataType type, const char* timeStamp, std::uint8_t* buffer,
                     int size);
// The dump path counts only within `length` bytes (NUL included); -115 without a NUL
// there, for an empty path and for a symbolic link.
int WriteSpecialFlashToFile(int h, eDataType type, const char* path, std::uint32_t length);
int ReadFromFileToSpecialFlash(int h, eDataType type, const char* path, std::uint32_t length);
// A dump held in memory, checked whole as the restore does: 0 or -115.
int CheckSpecialFlashFile(int h, eDataType type, const std::uint8_t* bytes, std::size_t size);
// Writes a checked dump (CheckSpecialFlashFile first) into the scanner.
int RestoreSpecialFlashBytes(int h, eDataType type, const std::uint8_t* bytes, std::size_t size);

}  // namespace qx::emulation
