#pragma once

// The codes a line buffer carries to the reader of the engine's output ring. The emulated
// READ hands a buffer's ReturnVal to the application as the command's result and, when
// that is not 0, its ErrVal as the additional sense code (ASC). So a buffer that reports a
// failure always carries ReturnVal 2 (CHECK CONDITION) and the cause in ErrVal; every
// stage and the processor mark failures through MarkBufferError only, so the pair cannot
// come out swapped.

#include "engine/engine_unit.h"

namespace qx::pipeline {

// READ result of a buffer that reports a failure.
constexpr int kCheckCondition = 2;

// Additional sense codes (ErrVal) the chain puts on a failed buffer.
constexpr int kAscStageError = 0xE000;       // a stage failed during the scan
constexpr int kAscNoDataInScan = 0xE005;     // the scan ended without any data
constexpr int kAscPatchPreLines = 0xE008;    // the patch pre-lines could not be evaluated
constexpr int kAscKPlateDarkLevel = 0xE009;  // the K-plate dark level is out of range
// The data retriever's end-of-data marker on the scan's last buffer (not a failure of the
// chain; it travels on like every non-zero code).
constexpr int kAscEndOfData = 0x3B09;

// What IndividualSetupForScan answers when the overlap widths do not fit the cameras.
constexpr int kSetupOverlapDoesNotFit = 0xE004;

inline void MarkBufferError(tBuffer& buffer, int asc) {
  buffer.ReturnVal = kCheckCondition;
  buffer.ErrVal = asc;
}

// Non-zero codes travel to the end of the chain, whatever they are.
inline bool CarriesCodes(const tBuffer& buffer) { return buffer.ReturnVal != 0 || buffer.ErrVal != 0; }

}  // namespace qx::pipeline
