// The SCSI-style command entry points of the flat interface with plain routing: a
// software scanner's command goes to the host-side processing first where it must,
// every other one straight to the low-level scanner object.

#include <cstring>

#include "access/command_frame.h"
#include "access/error_texts.h"
#include "access/host_processing.h"
#include "access/transport/low_level_scanner.h"

using qx::access::CommandFrame;
using qx::access::eUnitCheck;
using qx::access::HasEngineLocked;
using qx::access::RunFramed;
using qx::access::TraceCall;
using qx::access::TraceDetailHex;
using qx::access::TraceLine;

namespace qx::access {

bool HasEngine(int h) {
  CKestrelLock lock;
  return HasEngineLocked(h);
}

}  // namespace qx::access

// Passes the handle on unchecked. Without a low-level scanner object the answer is
// SCAN_RESULT_NOT_SUPPORTED, and no last-ASC line is written because the frame gets no text.
extern "C" QX_EXPORT int scanTestUnitReady(int h) {
  TraceCall("scanTestUnitReady");
  return RunFramed({"scanTestUnitReady", h}, [&] {
    return g_pScanner != nullptr ? g_pScanner->scanTestUnitReady(h) : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanInquiry(int h, unsigned char* buffer, unsigned char length) {
  TraceCall("scanInquiry");
  return RunFramed({"scanInquiry", h}, [&] {
    return g_pScanner != nullptr ? g_pScanner->scanInquiry(h, buffer, length)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanInquiryPage(int h, unsigned char* buffer, unsigned char length,
                                         unsigned char page) {
  TraceCall("scanInquiryPage");
  TraceDetailHex("  --  page : 0x", page);
  return RunFramed({"scanInquiryPage", h, eUnitCheck::kNone, "scanInquiryPage()"}, [&] {
    if (!IsLegalHandle(h)) return SCAN_RESULT_ILLEGAL_HANDLE;
    if (g_pScanner == nullptr) return SCAN_RESULT_NOT_REACHABLE;
    // The firmware page is read first even for a software scanner. The host-side processing then
    // works on the same buffer, and its result replaces the firmware's: a failed firmware read
    // followed by an emulation result of 0 returns 0.
    int result = g_pScanner->scanInquiryPage(h, buffer, length, page);
    if (HasEngineLocked(h)) result = HostProcessing().Corvane_scanInquiryPage(h, buffer, length, page);
    return result;
  });
}

extern "C" QX_EXPORT int scanScan(int h, unsigned char* windowIds, unsigned char length) {
  return GuardedEntry([&] {
    TraceCall("scanScan");
    if (windowIds != nullptr && length == 1) {
      TraceDetailHex("  --  Buffer value : 0x", windowIds[0]);
    } else if (windowIds != nullptr && length == 2) {
      // Copied rather than cast because the caller's bytes need not be aligned. The value is in
      // host byte order, so bytes 01 02 read as 0x0201 on a little-endian machine.
      std::uint16_t value = 0;
      std::memcpy(&value, windowIds, sizeof value);
      TraceDetailHex("  --  Buffer value : 0x", value);
    } else {
      TraceLine(3, "  -- Unexpected buffer length in scanScan");
    }
    // The engine must have stopped before a scan starts; the wait runs before the lock.
    const int stopResult =
        qx::access::HasEngine(h) ? HostProcessing().CheckForCorvaneStopped(h, nullptr) : 0;
    // The frame's own refusals come before stopResult is looked at, so a reservation conflict wins
    // over a failed stop wait.
    return RunFramed({"scanScan", h, eUnitCheck::kWrite, "scanScan()"}, [&] {
      int result = 0;
      if (!IsLegalHandle(h)) {
        result = SCAN_RESULT_ILLEGAL_HANDLE;
      } else if (g_pScanner == nullptr) {
        result = SCAN_RESULT_NOT_REACHABLE;
      } else if (HasEngineLocked(h)) {
        // Each step runs only while the previous one gave 0: a stop result of 57344 is returned as
        // it is, without the ready check and without a scan.
        result = stopResult;
        if (result == 0) result = HostProcessing().CheckForStatusReady(h, "scanScan");
        if (result == 0) result = HostProcessing().Corvane_scanScan(h, windowIds, length);
      } else {
        result = g_pScanner->scanScan(h, windowIds, length);
      }
      // Restarts the numbering that scanRead puts into image buffers through TagImageBuffer. It
      // happens whatever the scan returned, even for an illegal handle.
      if (g_iTraceLevel.load() >= 2 && g_SrbTagImageBuffers != 0) g_ImageBuffersNo = 0;
      return result;
    });
  });
}

extern "C" QX_EXPORT int scanSetWindow(int h, unsigned char* block, unsigned short length) {
  return GuardedEntry([&] {
    TraceCall("scanSetWindow");
    // Waits before the frame takes the lock, and passes no lock holder. The result is not used:
    // the command goes on whatever the wait reports.
    if (qx::access::HasEngine(h)) HostProcessing().CheckForCorvaneStopped(h, nullptr);
    return RunFramed({"scanSetWindow", h, eUnitCheck::kNone, "scanSetWindow()"}, [&] {
      if (!IsLegalHandle(h)) return SCAN_RESULT_ILLEGAL_HANDLE;
      if (g_dwMyProcessId != 0) return SCAN_RESULT_RESERVATION_CONFLICT;
      int result = 0;
      if (g_pScanner == nullptr) {
        result = SCAN_RESULT_NOT_REACHABLE;
      } else if (HasEngineLocked(h)) {
        result = HostProcessing().Corvane_scanSetWindow(h, block, length);
      } else {
        result = g_pScanner->scanSetWindow(h, block, length);
      }
      if (result != 0) LogOrmError(h, nullptr);
      // The account data is taken from the window block even when the command failed. The flag
      // tells scanReleaseUnit that something is waiting to be submitted; scanRead clears it when
      // it submits at the end of a scan.
      SetAccountInfo(h, block);
      bScanSetWindowAccountInfo = 1;
      return result;
    });
  });
}

extern "C" QX_EXPORT int scanGetBufferStatus(int h, unsigned char* buffer, unsigned short length) {
  TraceCall("scanGetBufferStatus");
  return RunFramed({"scanGetBufferStatus", h, eUnitCheck::kRead}, [&] {
    return g_pScanner != nullptr ? g_pScanner->scanGetBufferStatus(h, buffer, length)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanReadImageData(int h, unsigned char** buffer, unsigned int length,
                                           unsigned char dataType, unsigned short qualifier,
                                           unsigned int* count) {
  TraceCall("scanReadImageData");
  return RunFramed({"scanReadImageData", h, eUnitCheck::kRead}, [&] {
    return g_pScanner != nullptr
               ? g_pScanner->scanReadImageData(h, buffer, length, dataType, qualifier, count)
               : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanUseLargeBuffers(int h) {
  TraceCall("scanUseLargeBuffers");
  return RunFramed({"scanUseLargeBuffers", h}, [&] {
    return g_pScanner != nullptr ? g_pScanner->scanUseLargeBuffers(h) : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanSetTiledThr(int h, unsigned char* buffer, unsigned short length) {
  TraceCall("scanSetTiledThr");
  return RunFramed({"scanSetTiledThr", h}, [&] {
    return g_pScanner != nullptr ? g_pScanner->scanSetTiledThr(h, buffer, length)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanSendDiagnostic(int h, unsigned char* buffer, unsigned short length) {
  TraceCall("scanSendDiagnostic");
  return RunFramed({"scanSendDiagnostic", h, eUnitCheck::kRead}, [&] {
    // The length test comes first so that the two bytes read here exist. A block such as 00 00 04
    // with g_dwMyProcessId at 0 calls scanReleaseLib before the command goes out, while this
    // thread already holds the lock.
    if (length >= 3 && buffer != nullptr && buffer[0] == 0 && buffer[1] == 0 && g_dwMyProcessId == 0) {
      scanReleaseLib();
    }
    return g_pScanner != nullptr ? g_pScanner->scanSendDiagnostic(h, buffer, length)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanReleaseUnit(int h) {
  TraceCall("scanReleaseUnit");
  return RunFramed({"scanReleaseUnit", h, eUnitCheck::kWrite, "scanReleaseUnit()"}, [&] {
    // Submits what scanSetWindow recorded, before the unit is given up. Clearing the flag keeps a
    // second release from submitting the same scan again, and a scan that scanRead already
    // submitted is skipped here.
    if (bScanSetWindowAccountInfo != 0) {
      SubmitAccountInfo(h, false, 0);
      bScanSetWindowAccountInfo = 0;
    }
    const int result = HostProcessing().INTERNAL_scanReleaseUnit(h, false, g_dwMyProcessId);
    if (result == 0) LogOrmError(h, nullptr);
    // Runs even when the release failed, whereas scanReserveUnit switches the state on only after
    // a successful reservation.
    SetPowerState(false);
    return result;
  });
}

extern "C" QX_EXPORT int scanReserveUnit(int h) {
  TraceCall("scanReserveUnit");
  TraceLine(3, "scanReserveUnit   - local: %d global: %d", h, ConvertLocal2GlobalScannerHandle(h));
  return RunFramed({"scanReserveUnit", h, eUnitCheck::kNone, "scanReserveUnit()"}, [&] {
    const int result = HostProcessing().INTERNAL_scanReserveUnit(h, true);
    if (result == 0) SetPowerState(true);
    return result;
  });
}

extern "C" QX_EXPORT int scanGetLineLength(const unsigned char* list, int length, int* lineLength,
                                           unsigned char mode) {
  TraceCall("scanGetLineLength");
  // This call has no scanner handle, so it passes -1. That works because the frame uses the handle
  // only for the unit check and the last-ASC line, and neither is asked for.
  return RunFramed({"scanGetLineLength", -1}, [&] {
    return g_pScanner != nullptr ? g_pScanner->scanGetLineLength(list, length, lineLength, mode)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanGetScsiInfo(int h, int* info1, int* info2) {
  TraceCall("scanGetScsiInfo");
  return RunFramed({"scanGetScsiInfo", h}, [&] {
    return g_pScanner != nullptr ? g_pScanner->scanGetScsiInfo(h, info1, info2)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

// Keeps the lock and the library check but leaves out the frame's entry, return and last-ASC
// lines. Returns 0 once the transport has been called; nothing from that call is passed on.
extern "C" QX_EXPORT int scanUseSafeUSBTransfer(int h, int on) {
  return GuardedEntry([&] {
    TraceCall("scanUseSafeUSBTransfer");
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    if (g_pScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
    g_pScanner->scanUseSafeUSBTransfer(h, on);
    return 0;
  });
}

// Takes the library lock around reserve, test and release together. The nested entry points take
// it again on the same thread, so the lock has to stay re-entrant.
extern "C" QX_EXPORT int scanSpeedTest(int h) {
  return GuardedEntry([&] {
    TraceCall("scanSpeedTest");
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    qx::access::TraceEntry("scanSpeedTest");
    // This stays the answer when the reservation fails or no low-level object exists. The codes of
    // a refused reservation and of the release are not returned.
    int result = SCAN_RESULT_SPEED_TEST_FAILED;
    if (scanReserveUnit(h) == 0) {
      if (g_pScanner != nullptr) result = g_pScanner->scanSpeedTest(h);
      scanReleaseUnit(h);
    }
    // The speed test writes no return line; its indentation is undone all the same.
    g_iIndentLevel.fetch_sub(1);
    return result;
  });
}

// ---- Transport queries without the frame ---------------------------------------------------
// They take the library lock all the same: the low-level object may be closing on another
// thread, and the transport is not safe to call from two threads.

extern "C" QX_EXPORT int scanGetLastAsc(int h) {
  return GuardedEntry([&] {
    TraceCall("scanGetLastAsc");
    CKestrelLock lock;
    qx::access::CTraceScope scope("scanGetLastAsc");
    return scope.Return(g_pScanner != nullptr ? g_pScanner->scanGetLastAsc(h)
                                              : SCAN_RESULT_NOT_SUPPORTED);
  });
}

// Has no trace lines and no guard of its own. AfterBufferCommand calls it with the lock already
// held, which again relies on a re-entrant lock.
int scanSetLastAsc(int h, std::uint32_t asc) {
  CKestrelLock lock;
  return g_pScanner != nullptr ? g_pScanner->scanSetLastAsc(h, asc) : SCAN_RESULT_NOT_SUPPORTED;
}

extern "C" QX_EXPORT int scanGetError(unsigned short* code) {
  return GuardedEntry([&] {
    TraceCall("scanGetError");
    CKestrelLock lock;
    if (g_pScanner == nullptr || code == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
    return g_pScanner->scanGetError(code);
  });
}

extern "C" QX_EXPORT int scanGetNextId(int n, unsigned char* id) {
  return GuardedEntry([&] {
    TraceCall("scanGetNextId");
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->scanGetNextId(n, id) : SCAN_RESULT_NOT_SUPPORTED;
  });
}

// Answers 0 whether or not the library is open, and ignores the value; the closed-library test
// expects this.
extern "C" QX_EXPORT int scanSetScsiParameters(unsigned int /*value*/) {
  TraceCall("scanSetScsiParameters");
  return 0;
}

extern "C" QX_EXPORT int scanGetScsiParameters(unsigned int* /*value*/) {
  TraceCall("scanGetScsiParameters");
  return 0;
}

// Without a scanner object the answer is 1 rather than SCAN_RESULT_NOT_SUPPORTED.
extern "C" QX_EXPORT int scanSupportStatus(const char* text) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->scanSupportStatus(text) : 1;
  });
}
