#pragma once

// Opening and closing scanner handles: the first open identifies the scanner and, for a
// software scanner, sets up its host-side engine; the last close clears the record.
// Duplicates are second engines on an open software scanner. Also the record helpers the
// open steps share with the host-side processing and the simulated scanners, and the
// commands the open sends straight to the low-level object (no emulation).
//
// The exported entry points (scanOpenScanner, scanCloseScanner, OpenDuplicateScanner,
// CloseDuplicateScanner, ...) are declared in the public header access/scan_api.h.

#include <cstdint>

#include "access/scan_api.h"
#include "engine/engine_vocabulary.h"

// Size of each inquiry-page buffer of the open (the pages are read with 255 bytes).
constexpr int kInquiryPageBufferSize = 256;
constexpr std::uint8_t kInquiryPageLength = 255;

// Boot kinds of scanCloseScannerAndReboot.
enum eBootType : int {
  eBootNone = 0,
  eBoot1 = 1,
  eBoot2 = 2,
  eBoot3 = 3,
};

// The status wait of the first open: at most this many one-byte status reads, this far
// apart (60 s in all); the library lock is left during each pause.
constexpr int kOpenStatusReads = 300;
constexpr std::int64_t kOpenStatusPauseMs = 200;
// A transport that listens for its scanner (relay mode) is looked at again every 100 ms
// for at most 10 s (its accept wait) while the first open waits without the lock.
constexpr std::int64_t kOpenPeerPauseMs = 100;
constexpr std::int64_t kOpenPeerWaitMs = 10000;

// ---- Record helpers (under the library lock) ----
// Copies up to 32 characters of text into the record's time stamp of the data type; null
// text: unset (32 bytes 0xFF). Type 4 sets all four.
void SetLastCalibrationTime(int h, int type, const char* text);
// The time stamp (32 bytes, not terminated when all 32 are used), or null.
const char* GetLastCalibrationTime(int h, int type);
// Keeps an error for the scanning application in the first free reported-error field.
void GenerateErrorInJW(int h, int code);
// The record's special-flash interface: bit 5 of byte 126 of page 0xC1.
void GetSFInterface(int h, const std::uint8_t* pageC1);
// Whether the firmware allows software processing: byte 125 of page 0xC1 non-zero and
// bit 4 of its byte 95 set. Returns 0.
int CheckIfScannerHasCorrectFirmware(int h, const std::uint8_t* pageC1,
                                     const std::uint8_t* pageC7, bool* correct);

// ---- Commands straight to the low-level object (no emulation), with trace lines ----
int INTERNAL_scanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                      std::uint16_t qualifier, int* bytes);
int INTERNAL_scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                             std::uint8_t page);
// Clears 255 bytes of buffer and reads the page with length 255.
int GetInquiryPage(int h, std::uint8_t* buffer, std::uint8_t page);
// Reads every page 0xC0 to 0xC7 whose buffer is not null, in order, stopping at the first
// failure; the last result.
int ReadScanInquiryPages(int h, std::uint8_t* pageC0, std::uint8_t* pageC1,
                         std::uint8_t* pageC2, std::uint8_t* pageC3, std::uint8_t* pageC4,
                         std::uint8_t* pageC5, std::uint8_t* pageC6, std::uint8_t* pageC7);

// Sends the SEND DIAGNOSTIC record of the boot kind to the low-level object (no lock, no
// trace); -115 without library or for an unknown kind.
int Reboot(int h, int bootType);

// Closes every open handle once (sets its count to 1 and closes it).
void ReleaseAnyScannerReservedByCurrentProcess();
