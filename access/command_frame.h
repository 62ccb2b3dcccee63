#pragma once

// The frame every framed command entry point shares: take the library lock, check the
// library and unit reservations, trace the entry, route the command, write the last-ASC
// log, trace the return and leave the lock. The call line and the detail lines come
// before, from the entry point itself, because they are written before the lock.

#include "access/library.h"
#include "access/scanner_table.h"
#include "access/trace.h"

namespace qx::access {

enum class eUnitCheck { kNone, kRead, kWrite };

struct CommandFrame {
  const char* name;         // the entry point's name, for the entry and return lines
  int handle;
  eUnitCheck unitCheck = eUnitCheck::kNone;
  const char* ascText = nullptr;  // the last-ASC log's text, or none
};

// Runs route() inside the frame; route returns the command's result.
template <typename Route>
int RunFramed(const CommandFrame& frame, Route&& route) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    if (frame.unitCheck != eUnitCheck::kNone &&
        CheckUnitReserved(frame.handle, frame.unitCheck == eUnitCheck::kWrite)) {
      return SCAN_RESULT_RESERVATION_CONFLICT;
    }
    CTraceScope scope(frame.name);
    const int result = route();
    if (frame.ascText != nullptr) WriteAscLogging(frame.handle, result, frame.ascText);
    return scope.Return(result);
  });
}

// Whether the record of h holds an engine (a software scanner): HasEngine takes the
// library lock, HasEngineLocked is for a caller that holds it.
inline bool HasEngineLocked(int h) { return IsLegalHandle(h) && g_ScannerInfo[h].pCorvane != nullptr; }
bool HasEngine(int h);

}  // namespace qx::access
