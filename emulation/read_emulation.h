#pragma once

// READ of a software scanner, the wait for its engine and retriever to come to rest, the
// stop handshake of SEND 0x80, and the black and white reference record.
//
// Called under the library lock (the image READ and the stop wait leave it through the
// holder while they wait), except CheckForCorvaneStopped with a null holder, which the
// flat interface calls before it takes the lock.

#include <cstdint>

#include "access/scanner_table.h"

namespace qx::emulation {

// Corvane_scanRead: *forward stays true for what the firmware answers.
int ScanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier, int* bytes,
             bool* forward, TAKE_CRIT_SECT* lock);
// The stop handshake of SEND 0x80/1 and 0x80/2, which the SEND table hands here; any other
// pair is the table's and answers -115 here.
int ScanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier, bool* forward,
             TAKE_CRIT_SECT* lock);
// Drains the engine of h, then waits (5 x 100 ms, keeping whatever lock the caller holds)
// until the engine is idle and the data retriever ended: the idle query's result, or -115
// when they did not come to rest.
int CheckForCorvaneStopped(int h, TAKE_CRIT_SECT* lock);
// The sum of the engine's bytes per camera at the scanner's end (0 without cameras).
int GetNrExpectedBytesPerLineFromScanner(int h);
// The same of an engine, for the data retriever that owns it for its run (no library
// lock taken).
int ExpectedBytesPerLineOf(CCorvane* engine);
// The six-byte black and white reference record (white, then black, channels 0 to 2) into
// the data model and back: what was sent is read back.
int SetBWRefValues(int h, const std::uint8_t* buffer);
int GetBWRefValues(int h, std::uint8_t* buffer);

// The waits' rounds and pause.
constexpr int kStoppedRounds = 5;
constexpr int kStoppedPauseMs = 100;

}  // namespace qx::emulation
