/*
 * Turns scanner error codes into message texts and collects the diagnostics that belong to a
 * failed command. ASC values and diagnostics codes are first converted to result codes, and
 * scanGetErrorMessageFromOrmResult then looks up the text and has it cut to the caller's buffer.
 * LogOrmError reads the scanner's diagnostics records and passes them on with product name and
 * serial number. Its queries are scanner commands themselves, so it saves the last ASC before them
 * and sets it back afterwards.
 */
#include "access/error_texts.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "access/library.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "runtime/port_functions.h"
#include "runtime/result_codes.h"

using qx::access::TraceCall;
using qx::access::TraceLine;

namespace {

constexpr int kMessageSize = 1024;
// 10053, the Winsock code WSAECONNABORTED.
constexpr std::uint32_t kAscConnectionAborted = 0x2745;
// The HRESULT form of Win32 error 31 (0x1F), a device that is not functioning.
constexpr std::uint32_t kAscDeviceFailure = 0x8007001F;
constexpr int kDiagnosticsRecordSize = 64;
constexpr int kDiagnosticsHeaderSize = 4;

// The lock covers only this query and is released on return, so it is not held while LogOrmError
// sends its commands.
int HardwareType(int h) {
  CKestrelLock lock;
  return g_pScanner != nullptr ? g_pScanner->getHardWareType(h) : SCAN_RESULT_NOT_SUPPORTED;
}

unsigned BigEndian16(const unsigned char* bytes) { return (unsigned{bytes[0]} << 8) | bytes[1]; }

}  // namespace

// Copies at most size - 1 characters and always terminates: "abcdef" with size 4 gives "abc", and
// size 1 gives an empty string. The message must not be null; only the target is checked.
void CopyErrorMessage(const char* message, char* text, int size) {
  if (size < 1 || text == nullptr) return;
  const std::size_t room = static_cast<std::size_t>(size) - 1;
  const std::size_t length = strnlen(message, room);
  std::memcpy(text, message, length);
  text[length] = '\0';
}

// Returns 0 with the text copied, or -1 for code 0 and for codes without a message. On -1 the
// caller's buffer is left as it was.
extern "C" QX_EXPORT int scanGetErrorMessageFromOrmResult(int code, char* text, int size, int flag) {
  return GuardedEntry([&] {
    TraceCall("scanGetErrorMessageFromOrmResult");
    if (code == 0) return -1;
    char* message = nullptr;
    if (!OrmResultKestrelNS::GetErrorMessage(code, &message, flag == 1) || message == nullptr) return -1;
    CopyErrorMessage(message, text, size);
    return 0;
  });
}

extern "C" QX_EXPORT int scanGetErrorNextErrorMessage(char* text, int size, int first, int flag) {
  return GuardedEntry([&] {
    TraceCall("scanGetErrorNextErrorMessage");
    char* message = nullptr;
    const int code = OrmResultKestrelNS::GetNextErrorMessage(&message, first == 1, flag == 1);
    // The text is looked up again by code, and the result of that lookup is dropped: a code
    // without a text is still returned, with the buffer unchanged.
    if (code != 0) scanGetErrorMessageFromOrmResult(code, text, size, flag);
    return code;
  });
}

extern "C" QX_EXPORT int scanErrorReturnCode2OrmResult(int code) {
  TraceCall("scanErrorReturnCode2OrmResult");
  return OrmResultKestrelNS::ErrorReturnCode2OrmResult(code);
}

extern "C" QX_EXPORT int scanAscAscq2OrmResult(int asc) {
  TraceCall("scanAscAscq2OrmResult");
  return OrmResultKestrelNS::AscAscq2OrmResult(asc);
}

extern "C" QX_EXPORT int scanDiagnosticsErrorCode2OrmResult(int code) {
  TraceCall("scanDiagnosticsErrorCode2OrmResult");
  return OrmResultKestrelNS::DiagnosticsErrorCode2OrmResult(code);
}

extern "C" QX_EXPORT int scanGetErrorMessage(int asc, char* text, int size) {
  TraceCall("scanGetErrorMessage");
  // Cleared first so that a failed lookup leaves an empty string, which LogOrmError relies on when
  // it tests the first character. A negative size must not get here, as it would convert to a huge
  // count.
  if (text != nullptr && size > 0) std::memset(text, 0, static_cast<std::size_t>(size));
  return scanGetErrorMessageFromOrmResult(scanAscAscq2OrmResult(asc), text, size, 1);
}

extern "C" QX_EXPORT int scanGetDiagnosticsErrorMessage(int code, char* text, int size) {
  TraceCall("scanGetDiagnosticsErrorMessage");
  return scanGetErrorMessageFromOrmResult(scanDiagnosticsErrorCode2OrmResult(code), text, size, 1);
}

int WriteErrorReport(const char* /*productName*/, int /*connectionType*/, int /*kind*/,
                     const char* /*serialNumber*/, const void* /*data*/, int /*countOrCode*/,
                     const char* /*text*/) {
  return 0;
}

int GetScannerInfoAndWriteErrorReport(int h, int connectionType, int kind, const void* data,
                                      int countOrCode, const char* text) {
  char product[33] = {};
  char serial[9] = {};
  unsigned char inquiry[255] = {};
  if (scanInquiry(h, inquiry, sizeof inquiry) == 0) {
    std::memcpy(product, inquiry + 16, 16);
    product[16] = '\0';
    unsigned char page[255] = {};
    if (scanInquiryPage(h, page, sizeof page, 0xC7) == 0) {
      // The longer name of this page replaces the 16 characters from the standard inquiry. If the
      // page cannot be read, the short name stays and the serial number is empty.
      std::memcpy(product, page + 150, 32);
      product[32] = '\0';
      // Leading zeros of the 8-character serial number are skipped: "00012345" moves first to 7
      // and copies "12345". All zeros move it to 12 and leave an empty string.
      int first = 4;
      while (first < 12 && page[first] == '0') ++first;
      std::memcpy(serial, page + first, static_cast<std::size_t>(12 - first));
      serial[12 - first] = '\0';
    }
  }
  return WriteErrorReport(product, connectionType, kind, serial, data, countOrCode, text);
}

int LogOrmError(int h, char* text) {
  qx::access::CTraceScope scope("LogOrmError");
  const int type = HardwareType(h);
  const int savedAsc = scanGetLastAsc(h);
  // Leaves before any further command is sent over the broken connection, so there is no ASC to
  // set back.
  if (static_cast<std::uint32_t>(savedAsc) == kAscConnectionAborted && type == 4) {
    TraceLine(1, "Ethernet connection has returned WSAECONNABORTED");
    return 0;
  }
  unsigned char header[kDiagnosticsHeaderSize] = {};
  const int result = scanReceiveDiagnostic(h, header, sizeof header);
  if (result == 0 && static_cast<std::uint32_t>(savedAsc) == kAscDeviceFailure && type == 1) {
    // A device that does not function has nothing more to tell.
  } else if (result != 0 && result != SCAN_RESULT_CHECK_CONDITION) {
    const int asc = scanGetLastAsc(h);
    if (asc != 0) {
      char message[kMessageSize] = {};
      scanGetErrorMessage(asc, message, sizeof message);
      if (message[0] != '\0') {
        GetScannerInfoAndWriteErrorReport(h, type, kErrorReportText, message, asc, nullptr);
      }
    }
  } else {
    const unsigned word = BigEndian16(header);
    unsigned length = BigEndian16(header + 2);
    // Only whole 64-byte records count as diagnostics. A length of 0 is still reported when the
    // caller supplies a text.
    if (word == 0 && length % kDiagnosticsRecordSize == 0 && (length > 0 || text != nullptr)) {
      // Header and records must fit the command's 16-bit length.
      const unsigned maxRecords = (0xFFFFu - kDiagnosticsHeaderSize) / kDiagnosticsRecordSize;
      if (length / kDiagnosticsRecordSize > maxRecords) length = maxRecords * kDiagnosticsRecordSize;
      std::vector<unsigned char> records(length + kDiagnosticsHeaderSize);
      const int read = scanReceiveDiagnostic(h, records.data(),
                                             static_cast<unsigned short>(records.size()));
      // The second read must begin with the same header. If the diagnostics changed in between,
      // the length and record count taken from the first header would no longer describe this
      // data.
      if ((read == 0 || read == SCAN_RESULT_CHECK_CONDITION) &&
          std::memcmp(records.data(), header, sizeof header) == 0) {
        GetScannerInfoAndWriteErrorReport(h, type, kErrorReportDiagnostics, records.data(),
                                          static_cast<int>(length / kDiagnosticsRecordSize), text);
      }
    }
  }
  // The reads above may have replaced the ASC; callers must still find the one of the error that
  // brought them here.
  scanSetLastAsc(h, static_cast<unsigned int>(savedAsc));
  return scope.Return(0);
}

// Writes two digits of years since 1990 and three of the zero-based day of the year: 1 February
// 2005 has tm_year 105 and tm_yday 31 and gives "15031". The target needs 6 bytes and is untouched
// on failure.
bool date2serviceID(const std::tm* date, char* text) {
  ATLASSERT(text != nullptr);
  if (date == nullptr) return false;
  const int years = date->tm_year - 90;
  if (years < 0 || date->tm_yday < 0 || date->tm_yday > 365) return false;
  char formatted[32];
  const int n = std::snprintf(formatted, sizeof formatted, "%.2d%.3d", years, date->tm_yday);
  // From 2090 on the years take three digits, which makes 6 characters and is refused.
  if (n != 5) return false;
  std::memcpy(text, formatted, 6);
  return true;
}

bool serviceID2date(const char* /*text*/, std::tm* /*date*/) {
  ATLASSERT(false);
  return false;
}
