// Commands the emulation sends straight to the low-level scanner object, past the
// emulated flat interface, with the same lock, reservation checks and trace lines as an
// exported command; and the counted unit reservation.

#include <cstdio>

#include "access/error_texts.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"

using qx::access::CTraceScope;
using qx::access::TraceCall;
using qx::access::TraceDetailDec;
using qx::access::TraceDetailHex;
using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kReservedByOther = 34;

// Counts of a low-level object that is no wrapper (none in the library; a test may
// install one): one per handle.
std::uint32_t g_otherCounts[kScanMaxHandles + 1] = {};

std::uint32_t& CountOf(int h) {
  if (auto* wrapper = dynamic_cast<CScannerWrapper*>(g_pScanner)) return wrapper->ReservationCount(h);
  return g_otherCounts[IsLegalHandle(h) ? (h & 31) : kScanMaxHandles];
}

// The checks of step 3: -151 for a library reserved by another process, 34 when the
// unit check applies and the unit is reserved; 0 otherwise.
int ReservationCheck(int h, bool unitCheck) {
  if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
  if (unitCheck && CheckUnitReserved(h, false)) return kReservedByOther;
  return 0;
}

void TraceBufferArguments(std::uint8_t mode, std::uint8_t id, std::uint32_t offset, std::uint32_t length) {
  TraceDetailHex("  --  mode : 0x", mode);
  TraceDetailHex("  --  bufferId : 0x", id);
  TraceDetailDec("  --  offset :", offset);
  TraceDetailDec("  --  length :", length);
}

}  // namespace

std::uint32_t ReservationCount(int h) {
  CKestrelLock lock;
  return g_pScanner == nullptr ? 0 : CountOf(h);
}

int INTERNAL_scanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier) {
  TraceCall("INTERNAL_scanSend");
  TraceDetailHex("  --  DataType : 0x", type);
  TraceDetailHex("  --  DataTypeQualifier : 0x", qualifier);
  CKestrelLock lock;
  if (const int refused = ReservationCheck(h, true); refused != 0) return refused;
  CTraceScope scope("INTERNAL_scanSend");
  if (g_pScanner == nullptr) return scope.Return(SCAN_RESULT_NOT_REACHABLE);
  if (length < 0 || (buffer == nullptr && length != 0)) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
  return scope.Return(g_pScanner->scanSend(h, buffer, static_cast<std::uint32_t>(length), type, qualifier));
}

int INTERNAL_scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                            std::uint32_t offset, std::uint32_t length) {
  TraceCall("INTERNAL_scanReadBuffer");
  TraceBufferArguments(mode, id, offset, length);
  CKestrelLock lock;
  if (const int refused = ReservationCheck(h, id == 0x14 || id == 0x15 || id == 0x39); refused != 0) {
    return refused;
  }
  CTraceScope scope("INTERNAL_scanReadBuffer");
  if (g_pScanner == nullptr) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
  if (buffer == nullptr && length != 0) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
  return scope.Return(g_pScanner->scanReadBuffer(h, buffer, mode, id, offset, length));
}

int INTERNAL_scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                             std::uint32_t offset, std::uint32_t length) {
  TraceCall("INTERNAL_scanWriteBuffer");
  TraceBufferArguments(mode, id, offset, length);
  CKestrelLock lock;
  if (const int refused = ReservationCheck(h, true); refused != 0) return refused;
  CTraceScope scope("INTERNAL_scanWriteBuffer");
  if (g_pScanner == nullptr) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
  if (buffer == nullptr && length != 0) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
  return scope.Return(g_pScanner->scanWriteBuffer(h, buffer, mode, id, offset, length));
}

int INTERNAL_scanReserveUnit(int h, bool reserve) {
  if (g_pScanner == nullptr || !reserve) return 0;
  CTraceScope scope("INTERNAL_scanReserveUnit");
  std::uint32_t& count = CountOf(h);
  int result = 0;
  if (count == 0) {
    result = g_pScanner->scanReserveUnit(h);
    if (result != 0) TraceLine(1, " Return code from interface scanReserveUnit: %d", result);
    if (result == kReservedByOther) {
      TraceLine(1, " Failed to reserve unit: %d", result);
      result = SCAN_RESULT_NOT_SUPPORTED;
    }
  }
  // Only a reservation the firmware granted, or one already held, is counted: a refusal
  // of any kind leaves the unit unreserved.
  if (result == 0) {
    if (count < kMaxReservations) {
      ++count;
    } else {
      TraceLine(1, " Failed to increment reservation count!!! ");
      g_pScanner->scanReleaseUnit(h);
      count = 0;
      result = SCAN_RESULT_NOT_SUPPORTED;
    }
  }
  LogOrmError(h, nullptr);
  return scope.Return(result);
}

int INTERNAL_scanReleaseUnit(int h, bool keep, std::uint32_t /*processId*/) {
  if (g_pScanner == nullptr || keep) return 0;
  CTraceScope scope("INTERNAL_scanReleaseUnit");
  std::uint32_t& count = CountOf(h);
  if (count == 1) {
    const int result = g_pScanner->scanReleaseUnit(h);
    if (result != 0) {
      TraceLine(1, " Return code from interface scanReleaseUnit: %d", result);
      TraceLine(1, " Failed to release scanner: %d", result);
      return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    }
  }
  if (count > 0) --count;
  return scope.Return(0);
}

int INTERNAL_ReserveUnitIfRequired(int h, bool* reserved) {
  bool local = false;
  bool& flag = reserved != nullptr ? *reserved : local;
  flag = false;
  if (g_pScanner == nullptr) return 0;
  if (CountOf(h) > 0) return 0;
  if (INTERNAL_scanReserveUnit(h, true) != 0) return SCAN_RESULT_NOT_SUPPORTED;
  flag = true;
  return 0;
}

// The transport needs no line length; the simulated scanner does, to hand out whole lines
// and end the page after the window's lines.
int INTERNAL_SetExpectedBytesPerLine(int h, int bytesPerLine) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].iSimulatedModel == 0 || g_pScanner == nullptr) return 0;
  return g_pScanner->SetExpectedBytesPerLine(h, bytesPerLine);
}

}  // namespace qx::emulation
