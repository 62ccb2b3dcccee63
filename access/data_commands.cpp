// The data and buffer commands of the flat interface: READ (image lines, status, the
// error page), SEND (with the stop requests), OBJECT POSITION, READ and WRITE BUFFER and
// RECEIVE DIAGNOSTIC, with what each adds to the common frame.

#include "access/data_commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "access/access_clock.h"
#include "access/command_frame.h"
#include "access/error_texts.h"
#include "access/host_processing.h"
#include "access/transport/low_level_scanner.h"
#include "engine/engine_utilities.h"
#include "runtime/byte_order.h"
#include "runtime/message_tables.h"
#include "runtime/result_codes.h"

using qx::access::CommandFrame;
using qx::access::eUnitCheck;
using qx::access::HasEngineLocked;
using qx::access::RunFramed;
using qx::access::TraceCall;
using qx::access::TraceDetailDec;
using qx::access::TraceDetailHex;
using qx::access::TraceLine;

namespace {

constexpr std::uint8_t kTypeImage = 0x00;
constexpr std::uint8_t kTypeStatus = 0x80;
constexpr std::uint8_t kTypeReservationKey = 0x85;
constexpr std::uint8_t kTypeErrorPage = 0x92;
constexpr std::uint8_t kTypeUnitChecked = 0xFE;
// With qualifier 16, a SEND of this type passes even when the unit check refuses.
constexpr std::uint8_t kTypeUnitExempt = 0xF0;
constexpr std::uint16_t kQualifierUnitExempt = 16;
// The transport's code for a device that does not function, and the last ASC that
// names it for the error texts.
constexpr int kDeviceFailure = 31;
constexpr std::uint32_t kAscDeviceFailure = 0x8007001F;
constexpr std::uint32_t kAscScanPastEnd1 = 0x3B09;
constexpr std::uint32_t kAscScanPastEnd2 = 0x3B0A;
constexpr int kDiagnosticsHeaderSize = 4;
constexpr std::size_t kDiagnosticsRecordSize = 64;
// How often, and how far apart, a stop request waits while the retriever reads.
constexpr int kStopBusyChecks = 5;
constexpr std::int64_t kStopBusyWaitMs = 200;

// The format must hold exactly one int conversion such as %d, because one value is passed with it.
// Text beyond 159 characters is cut off.
void EngineLog(bool error, const char* format, int value) {
  char line[160];
  std::snprintf(line, sizeof line, format, value);
  HostProcessing().Log(error, line);
}

// The processing flags of byte 6 of a software scanner's status block, as the engine
// applies them. Returns the read's new result.
int SetStatusProcessingFlags(int h, std::uint8_t* status, int result) {
  eEnableCalc list[NR_CALCULATIONS];
  InitEnableCalc(list, static_cast<eEnableCalc>(0));
  const int permanent = HostProcessing().GetPermanent(h, list);
  if (permanent != 0) {
    TraceLine(1, " Error getting enabling pixel gain/offset in Corvane");
    return permanent;
  }
  // Only bit 5 tells the two settings apart; bits 1, 2 and 4 are set in both. From 0x20, setting 1
  // gives 0x36 and setting 3 gives 0x16. Another value fails the READ with byte 6 untouched.
  switch (static_cast<int>(list[ePGO])) {
    case 1:
      status[6] |= 0x36;
      break;
    case 3:
      status[6] = static_cast<std::uint8_t>((status[6] & 0xDF) | 0x16);
      break;
    default:
      TraceLine(1, "Unexpected value in Corvane, EnableList[ePGO]: %d", static_cast<int>(list[ePGO]));
      return SCAN_RESULT_NOT_SUPPORTED;
  }
  bool stitched = true;
  const int request = HostProcessing().GetStitchedImageRequested(h, &stitched);
  if (request != 0) {
    TraceLine(1, " Error getting enabling stitching in Corvane");
    return request;
  }
  // Bit 6 follows the stitching, and bit 5 from the step above is kept: 0x36 becomes 0x76 when
  // stitched and stays 0x36 when not.
  if (stitched) {
    status[6] |= 0x56;
  } else {
    status[6] = static_cast<std::uint8_t>((status[6] & 0xBF) | 0x16);
  }
  return result;
}

}  // namespace

// Appends the entries of iReportedErrors to an error page in place. The page starts with a
// four-byte count of the bytes after it; each record is a two-byte code, a two-byte text length
// and the text with its zero byte, numbers high byte first. The length is the room in the whole
// buffer, not the amount filled.
void AppendReportedErrors(int h, std::uint8_t* page, std::uint32_t length) {
  if (!IsLegalHandle(h) || page == nullptr) return;
  const tScannerEntry& record = g_ScannerInfo[h];
  // The first slot decides whether there is anything to add, so errors have to be stored from slot
  // 0 on. Below four bytes the count itself would not fit.
  if (record.iReportedErrors[0] <= 0 || length <= 3) return;
  for (int i = 0; i < kReportedErrors; ++i) {
    const std::int32_t code = record.iReportedErrors[i];
    if (code <= 0) continue;
    const ormErrorNS::ormErrorStruct* row =
        ormErrorNS::FindErrorRow(ormErrorNS::ScannerErrorTable, static_cast<unsigned>(code) & 0xFFFF);
    if (row == nullptr) {
      EngineLog(true, "Error code: %d not found in scannerErrors", code);
      continue;
    }
    // 64-bit sums: the byte count in the page comes from the scanner.
    const std::uint64_t cur = QX::GetBe32(page);
    const std::uint64_t textLength = std::strlen(row->m_szMessage) + 1;
    // The 8 is the count field plus the record's own header. With an empty page and a three-letter
    // message, textLength is 4 and 12 bytes are needed. A message that does not fit is skipped
    // whole, so a shorter one later can still go in.
    if (textLength > 0xFFFF || cur + textLength + 8 > length) continue;
    std::uint8_t* at = page + cur + 4;
    QX::PutBe16(at, static_cast<std::uint16_t>(code));
    QX::PutBe16(at + 2, static_cast<std::uint16_t>(textLength));
    std::memcpy(at + 4, row->m_szMessage, textLength);
    // Written once the record is complete, and read back by the next pass to find the new end: the
    // empty page with a three-letter message goes from 0 to 8.
    QX::PutBe32(page, static_cast<std::uint32_t>(cur + 4 + textLength));
  }
}

// Numbers image buffers for tracing. The count rises before the size check, so a buffer too short
// to be tagged still uses up a number. The marked number wraps: buffer 300 carries 44.
void TagImageBuffer(std::uint8_t* buffer, int bytes) {
  ++g_ImageBuffersNo;
  if (bytes <= 24) return;
  static const std::uint8_t kTag[24] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0,
                                        0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  std::memcpy(buffer, kTag, sizeof kTag);
  buffer[10] = static_cast<std::uint8_t>(g_ImageBuffersNo % 256);
}

// The comparison is strict, so of two records with equal priority neither comes before the other;
// std::stable_sort needs that. The code is turned into a result value first, and that value has
// the priority.
bool DiagnosticsRecordFirst(const std::uint8_t* a, const std::uint8_t* b) {
  auto priority = [](const std::uint8_t* record) {
    const int code = (record[0] << 8) | record[1];
    return OrmResultKestrelNS::GetPriority(OrmResultKestrelNS::DiagnosticsErrorCode2OrmResult(code));
  };
  return priority(a) > priority(b);
}

// The pointer must cover count times 64 bytes. The sort works on copies and writes them back, so a
// record moves as a whole; a count of 0 changes nothing.
void SortDiagnosticsRecords(std::uint8_t* records, std::size_t count) {
  std::vector<std::array<std::uint8_t, kDiagnosticsRecordSize>> list(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(list[i].data(), records + i * kDiagnosticsRecordSize, kDiagnosticsRecordSize);
  }
  // Highest priority first; records of equal priority keep the scanner's order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return DiagnosticsRecordFirst(a.data(), b.data());
  });
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(records + i * kDiagnosticsRecordSize, list[i].data(), kDiagnosticsRecordSize);
  }
}

// Follows the frame's order by hand, because a status read (type 0x80, qualifier 0) leaves no
// entry or return lines and the unit check depends on the data type. The emulation is asked first,
// the firmware second; then the answer is completed and counted.
extern "C" QX_EXPORT int scanRead(int h, unsigned char* buffer, int length, unsigned char dataType,
                                  unsigned short qualifier, int* bytes) {
  return GuardedEntry([&] {
    const bool statusRead = dataType == kTypeStatus && qualifier == 0;
    const bool imageRead = dataType == kTypeImage && qualifier == 0;
    if (!statusRead) {
      TraceCall("scanRead");
      TraceDetailHex("  --  DataType : 0x", dataType);
      TraceDetailHex("  --  DataTypeQualifier : 0x", qualifier);
    }
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    if ((imageRead || dataType == kTypeUnitChecked) && CheckUnitReserved(h, false)) {
      return SCAN_RESULT_RESERVATION_CONFLICT;
    }
    // Comes after the refusals above: the entry line needs its return line at the end, or the
    // indentation would stay raised.
    if (!statusRead) qx::access::TraceEntry("scanRead");
    int received = 0;
    int result = 0;
    if (!IsLegalHandle(h)) {
      result = SCAN_RESULT_ILLEGAL_HANDLE;
    } else if (length < 0) {
      result = SCAN_RESULT_NOT_SUPPORTED;
    } else {
      const bool engine = HasEngineLocked(h);
      bool forward = true;
      if (engine) {
        // Gives the emulation a hold on the lock taken above. It clears forward when it has
        // answered the READ itself; a result other than 0 also keeps the firmware out.
        TAKE_CRIT_SECT holder{&g_csOrmKestrel};
        result = HostProcessing().Corvane_scanRead(h, buffer, length, dataType, qualifier, &received,
                                                   &forward, &holder);
      }
      if (!engine || (result == 0 && forward)) {
        if (g_pScanner == nullptr) {
          result = SCAN_RESULT_NOT_REACHABLE;
        } else {
          std::uint32_t count = 0;
          result = g_pScanner->scanRead(h, buffer, static_cast<std::uint32_t>(length), dataType,
                                        qualifier, &count);
          // Never more than the caller asked for: a count of 20 for a length of 16 is reported as
          // 16. The limit also keeps the cast to int in range, as length is not negative here.
          received = static_cast<int>(std::min<std::uint32_t>(count, static_cast<std::uint32_t>(length)));
        }
      }
      if (HasEngineLocked(h) && result == 0 && buffer != nullptr) {
        if (statusRead) {
          if (g_ScannerInfo[h].iReportedErrors[0] > 0 && length > 0) buffer[0] = 5;
          // Byte 6 exists only from seven received bytes on. A failure while setting the flags
          // becomes the result of the READ.
          if (received > 6) result = SetStatusProcessingFlags(h, buffer, result);
        } else if (dataType == kTypeErrorPage && qualifier == 0) {
          // Passes the full buffer length, not the received count, because the new records go
          // behind what the scanner sent.
          AppendReportedErrors(h, buffer, static_cast<std::uint32_t>(length));
        }
      }
      if (imageRead && received > 0) {
        if (g_iTraceLevel.load() >= 1 && g_SrbTagImageBuffers != 0 && buffer != nullptr) {
          TagImageBuffer(buffer, received);
        }
        UpdateScanLines(h, buffer, received);
      }
      if (result == SCAN_RESULT_CHECK_CONDITION && g_pScanner != nullptr) {
        const std::uint32_t asc = static_cast<std::uint32_t>(g_pScanner->scanGetLastAsc(h));
        // Either code ends the scan, so its account data is submitted now and the flag is cleared,
        // which keeps scanReleaseUnit from submitting it again. The ASC is put back afterwards so
        // that the log line and the host's scanGetLastAsc still get it, whatever the submission
        // did.
        if (asc == kAscScanPastEnd1 || asc == kAscScanPastEnd2) {
          SubmitAccountInfo(h, true, 0);
          bScanSetWindowAccountInfo = 0;
          g_pScanner->scanSetLastAsc(h, asc);
        }
      }
    }
    if (bytes != nullptr) *bytes = received;
    WriteAscLogging(h, result, "scanRead()");
    if (!statusRead) qx::access::TraceReturn("scanRead", result);
    return result;
  });
}

// Works in two stages: a stop request first stops the retriever, outside the normal checks, and
// then the SEND itself is checked, emulated or sent. The first stage's lock ends with its block,
// so the second looks at the record afresh.
extern "C" QX_EXPORT int scanSend(int h, unsigned char* buffer, int length, unsigned char dataType,
                                  unsigned short qualifier) {
  return GuardedEntry([&] {
    TraceCall("scanSend");
    TraceDetailHex("  --  DataType : 0x", dataType);
    TraceDetailHex("  --  DataTypeQualifier : 0x", qualifier);
    const bool stopRequest = dataType == kTypeStatus && (qualifier == 1 || qualifier == 2);
    int stopResult = 0;
    if (stopRequest && IsLegalHandle(h)) {
      // The running flag is cleared before the lock is taken: an emulated READ may hold
      // it while it waits for data. The lines and the stop wait then take the lock, which
      // the wait leaves during its pauses.
      tScannerEntry& record = g_ScannerInfo[h];
      IHostProcessing& processing = HostProcessing();
      const bool wasRunning = LoadFlag(record.bRetrieverRunning) != 0;
      if (wasRunning) StoreFlag(record.bRetrieverRunning, 0);
      CKestrelLock lock;
      TAKE_CRIT_SECT holder{&g_csOrmKestrel};
      if (wasRunning) EngineLog(false, "Possible stop event received (scanSend 0x80, 0x01 or 0x02), hScanner %d", h);
      if (LoadFlag(record.bLastBufferRead) != 0) {
        processing.Log(false, "Not trying to unlock, last buffer already read");
      } else {
        processing.Log(false, "Stop requested, CheckForCorvaneStopped 2");
        stopResult = processing.CheckForCorvaneStopped(h, &holder);
        processing.Log(false, "Finished CheckForCorvaneStopped");
        processing.Log(false, "Stop effective now, forward to fw");
      }
      EngineLog(false, "Now passing on possible stop event, hScanner %d", h);
    }
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    const bool exempt = dataType == kTypeUnitExempt && qualifier == kQualifierUnitExempt;
    // The read check lets only type 0xF0 with qualifier 16 past a conflict. A stop request must
    // also pass the write check, unless g_bCalledBy_WM_WT_RV is set.
    if (CheckUnitReserved(h, false)) {
      if (!exempt) return SCAN_RESULT_RESERVATION_CONFLICT;
    } else if (stopRequest && !g_bCalledBy_WM_WT_RV && CheckUnitReserved(h, true)) {
      return SCAN_RESULT_RESERVATION_CONFLICT;
    }
    qx::access::CTraceScope scope("scanSend");
    int result = 0;
    bool toFirmware = true;
    if (!IsLegalHandle(h)) {
      result = SCAN_RESULT_ILLEGAL_HANDLE;
      toFirmware = false;
    } else if (length < 0) {
      result = SCAN_RESULT_NOT_SUPPORTED;
      toFirmware = false;
    } else if (HasEngineLocked(h)) {
      bool forward = true;
      TAKE_CRIT_SECT holder{&g_csOrmKestrel};
      result = HostProcessing().Corvane_scanSend(h, buffer, length, dataType, qualifier, &forward, &holder);
      toFirmware = result == 0 && forward;
    } else if (stopResult != 0) {
      // Reached only without an engine: a stop wait that failed then ends the SEND with its own
      // result.
      result = stopResult;
      toFirmware = false;
    }
    if (toFirmware) {
      if (g_pScanner == nullptr) {
        result = SCAN_RESULT_NOT_REACHABLE;
      } else if (dataType == kTypeReservationKey && (qualifier == 7 || qualifier == 8)) {
        // The reservation key goes out in reversed byte order; with no key held (always
        // on this platform) there is nothing to send, and the SEND is not supported.
        const unsigned char* key = GetReservationKey();
        if (key == nullptr) {
          result = SCAN_RESULT_NOT_SUPPORTED;
        } else {
          // Six bytes, last one first: 1 2 3 4 5 6 goes out as 6 5 4 3 2 1. The caller's buffer
          // and length play no part.
          std::uint8_t reversed[6];
          for (int i = 0; i < 6; ++i) reversed[i] = key[5 - i];
          result = g_pScanner->scanSend(h, reversed, sizeof reversed, dataType, qualifier);
        }
      } else {
        result = g_pScanner->scanSend(h, buffer, static_cast<std::uint32_t>(length), dataType, qualifier);
      }
    }
    WriteAscLogging(h, result, "scanSend()");
    return scope.Return(result);
  });
}

// Treats the positioning as a possible stop: the running flag is cleared and the retriever gets
// time to finish its read before the command enters the frame. The wait itself takes no lock.
extern "C" QX_EXPORT int scanObjectPosition(int h, unsigned char function, unsigned int position) {
  return GuardedEntry([&] {
    TraceCall("scanObjectPosition");
    if (IsLegalHandle(h)) {
      tScannerEntry& record = g_ScannerInfo[h];
      IHostProcessing& processing = HostProcessing();
      if (qx::access::HasEngine(h)) {
        char line[kLogTextSize];
        std::snprintf(line, sizeof line, "scanObjectPosition(hScanner=%d), function: %d, pos: %d", h,
                      function, static_cast<int>(position));
        processing.Log(false, line);
      }
      if (LoadFlag(record.bRetrieverRunning) != 0) {
        StoreFlag(record.bRetrieverRunning, 0);
        EngineLog(false, "Possible stop event received (scanObjectPosition), hScanner %d", h);
        // Pauses at most 5 times 200 ms, one second in all, and goes on even if the retriever is
        // still busy. An idle retriever costs no pause.
        for (int i = 0; i < kStopBusyChecks && LoadFlag(record.bRetrieverBusy) == 1; ++i) {
          AccessClock().SleepMs(kStopBusyWaitMs);
          EngineLog(false, "Waiting with passing on possible stop event, hScanner %d", h);
        }
        EngineLog(false, "Now passing on possible stop event, hScanner %d", h);
      }
    }
    return RunFramed({"scanObjectPosition", h, eUnitCheck::kRead, "scanObjectPosition()"}, [&] {
      if (g_pScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
      const int result = g_pScanner->scanObjectPosition(h, function, position);
      LogOrmError(h, nullptr);
      return result;
    });
  });
}

namespace {

// The transport's device failure becomes the last ASC that names it, and the scanner's
// pending errors are reported.
int AfterBufferCommand(int h, int result) {
  // The result itself is returned unchanged; only the last ASC is replaced. This runs inside the
  // frame, so scanSetLastAsc takes the library lock a second time on the same thread.
  if (result == kDeviceFailure) {
    scanSetLastAsc(h, kAscDeviceFailure);
    LogOrmError(h, nullptr);
  }
  return result;
}

void TraceBufferDetails(unsigned char mode, unsigned char bufferId, unsigned int offset, unsigned int length) {
  TraceDetailHex("  --  mode : 0x", mode);
  TraceDetailHex("  --  bufferId : 0x", bufferId);
  TraceDetailDec("  --  offset :", offset);
  TraceDetailDec("  --  length :", length);
}

}  // namespace

extern "C" QX_EXPORT int scanReadBuffer(int h, unsigned char* buffer, unsigned char mode,
                                        unsigned char bufferId, unsigned int offset, unsigned int length) {
  TraceCall("scanReadBuffer");
  TraceBufferDetails(mode, bufferId, offset, length);
  // Reading these three buffers needs the unit check; other ids are readable without it.
  const bool unitChecked = bufferId == 0x14 || bufferId == 0x15 || bufferId == 0x39;
  return RunFramed({"scanReadBuffer", h, unitChecked ? eUnitCheck::kRead : eUnitCheck::kNone,
                    "scanReadBuffer()"},
                   [&] {
                     if (!IsLegalHandle(h)) return SCAN_RESULT_ILLEGAL_HANDLE;
                     const bool engine = HasEngineLocked(h);
                     int result = 0;
                     bool forward = true;
                     if (engine) {
                       result = HostProcessing().Corvane_scanReadBuffer(h, buffer, mode, bufferId,
                                                                        offset, length, &forward);
                     }
                     if (!engine || (result == 0 && forward)) {
                       result = g_pScanner == nullptr
                                    ? SCAN_RESULT_NOT_REACHABLE
                                    : AfterBufferCommand(h, g_pScanner->scanReadBuffer(
                                                                h, buffer, mode, bufferId, offset, length));
                     }
                     if (engine) LogRetrievedBuffer(h, buffer, bufferId, offset, length);
                     return result;
                   });
}

// Writes the contents of a few known buffers to the processing log; other ids return without a
// line.
void LogRetrievedBuffer(int h, unsigned char* buffer, unsigned char bufferId, unsigned int offset,
                        unsigned int length) {
  IHostProcessing& processing = HostProcessing();
  const char* heading = nullptr;
  switch (bufferId) {
    case 0x38:
      processing.Log(false, "Retrieved analog gain offset values");
      processing.LogAnalogGainOffsetValues(h, buffer, length);
      return;
    case 0x18:
      heading = "0x18, light levels time/current, store to flash/PMB %d";
      break;
    case 0x19:
      heading = "0x19, panchromatic light levels time/current, store to flash/PMB %d";
      break;
    case 0x1B:
      heading = "0x1B, ??? light levels time/current, store to flash/PMB %d";
      break;
    case 0x1C:
      heading = "0x1C, live light levels time/current, store to flash/PMB %d";
      break;
    default:
      return;
  }
  char text[kLogTextSize];
  // The heading is used as the format, so each one above must keep exactly one %d. It shows 1 for
  // offset 1 and 0 for any other offset.
  std::snprintf(text, sizeof text, heading, offset == 1 ? 1 : 0);
  processing.Log(false, "Retrieved light level values");
  processing.LogLightLevelValues(h, bufferId, buffer, length, text);
}

extern "C" QX_EXPORT int scanWriteBuffer(int h, unsigned char* buffer, unsigned char mode,
                                         unsigned char bufferId, unsigned int offset, unsigned int length) {
  TraceCall("scanWriteBuffer");
  TraceBufferDetails(mode, bufferId, offset, length);
  return RunFramed({"scanWriteBuffer", h, eUnitCheck::kRead, "scanWriteBuffer()"}, [&] {
    if (!IsLegalHandle(h)) return SCAN_RESULT_ILLEGAL_HANDLE;
    const bool engine = HasEngineLocked(h);
    IHostProcessing& processing = HostProcessing();
    int result = 0;
    bool forward = true;
    if (engine) {
      result = processing.Corvane_scanWriteBuffer(h, buffer, mode, bufferId, offset, length, &forward);
    }
    if (!engine || (result == 0 && forward)) {
      result = g_pScanner == nullptr
                   ? SCAN_RESULT_NOT_REACHABLE
                   : AfterBufferCommand(h, g_pScanner->scanWriteBuffer(h, buffer, mode, bufferId, offset,
                                                                      length));
    }
    if (!engine) return result;
    if ((bufferId == 0x01 || bufferId == 0x92) && mode == 1 && forward) {
      processing.Log(false, bufferId == 0x01 ? "ScanWriteBuffer 0x01" : "ScanWriteBuffer 0x92");
      result = processing.GetAreaLayout(h);
      if (result != 0) TraceLine(1, " Error in GetAreaLayout");
    }
    if (bufferId == 0x3F) {
      // Backup (0), restore (1) or neither (2) of the firmware's settings.
      const int what = buffer != nullptr && length > 0 ? buffer[0] : -1;
      if (what == 0 || what == 1) {
        // Both rewrites depend on success so far: a failed write or a failed first rewrite leaves
        // the rest undone and is returned.
        if (result == 0) result = processing.RewriteScaling(h);
        if (result == 0) result = processing.RewriteCCDAndKPLateStopStart(h);
      } else if (what != 2) {
        TraceLine(1, " Error: unknown value in scanWriteBuffer 0x3F: %d", what);
        result = SCAN_RESULT_NOT_SUPPORTED;
      }
    }
    return result;
  });
}

// Reads the header first to learn the size, then the full list, sorts its records by priority and
// copies out as much as the caller has room for. Answers that are not a list of 64-byte records
// are passed through unsorted. Each exit after TraceEntry writes a return line.
extern "C" QX_EXPORT int scanReceiveDiagnostic(int h, unsigned char* buffer, unsigned short length) {
  return GuardedEntry([&] {
    TraceCall("scanReceiveDiagnostic");
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    qx::access::TraceEntry("scanReceiveDiagnostic");
    if (g_pScanner == nullptr) {
      qx::access::TraceReturn("scanReceiveDiagnostic", SCAN_RESULT_NOT_SUPPORTED);
      return SCAN_RESULT_NOT_SUPPORTED;
    }
    // A header alone has nothing to sort. This branch also ends the recursion below, whose length
    // is 4.
    if (length <= kDiagnosticsHeaderSize) {
      const int result = g_pScanner->scanReceiveDiagnostic(h, buffer, length);
      qx::access::TraceReturnText("scanReceiveDiagnostic() returned header only", result);
      return result;
    }
    std::uint8_t header[kDiagnosticsHeaderSize] = {};
    // Calls itself with a four-byte buffer. The lock is taken again on the same thread, and the
    // trace lines nest one level deeper.
    const int headerResult = scanReceiveDiagnostic(h, header, sizeof header);
    // A check condition does not count as a failure here: the header is still evaluated.
    if (headerResult != 0 && headerResult != SCAN_RESULT_CHECK_CONDITION) {
      qx::access::TraceReturn("scanReceiveDiagnostic", headerResult);
      return headerResult;
    }
    const unsigned word = (unsigned{header[0]} << 8) | header[1];
    const unsigned recordBytes = (unsigned{header[2]} << 8) | header[3];
    // A header 00 00 00 80 gives word 0 and 128 bytes, two records. With a nonzero first word, or
    // a size such as 100, the data is not split into records and a plain read goes straight to the
    // caller's buffer.
    if (word != 0 || recordBytes % kDiagnosticsRecordSize != 0) {
      const int result = g_pScanner->scanReceiveDiagnostic(h, buffer, length);
      qx::access::TraceReturnText(
          "scanReceiveDiagnostic() returned all data only since we may be in test mode", result);
      return result;
    }
    // Header and whole records, within the command's 16-bit length.
    std::size_t records = recordBytes / kDiagnosticsRecordSize;
    // The limit is 65531 / 64 = 1023 records; with the header that makes 65476 bytes, which fits
    // the 16-bit cast below.
    records = std::min<std::size_t>(records, (0xFFFF - kDiagnosticsHeaderSize) / kDiagnosticsRecordSize);
    std::vector<std::uint8_t> work(records * kDiagnosticsRecordSize + kDiagnosticsHeaderSize, 0);
    const int result =
        g_pScanner->scanReceiveDiagnostic(h, work.data(), static_cast<std::uint16_t>(work.size()));
    if ((result == 0 || result == SCAN_RESULT_CHECK_CONDITION) && records > 0) {
      const unsigned again = (unsigned{work[2]} << 8) | work[3];
      // The second answer may differ from the first, so its own header is checked before sorting;
      // if it no longer fits, the bytes are copied in the scanner's order.
      if (work[0] == 0 && work[1] == 0 && again % kDiagnosticsRecordSize == 0) {
        SortDiagnosticsRecords(work.data() + kDiagnosticsHeaderSize, records);
      }
      // The whole list was read and sorted before this cut, so a short buffer keeps the most
      // urgent records: with length 68 and two records, 68 of 132 bytes are copied, the header and
      // the record of highest priority.
      if (buffer != nullptr) std::memcpy(buffer, work.data(), std::min<std::size_t>(length, work.size()));
    }
    qx::access::TraceReturn("scanReceiveDiagnostic", result);
    return result;
  });
}
