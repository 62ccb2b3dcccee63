#pragma once

// Error reports of the flat interface: LogOrmError collects the scanner's pending error
// records after certain commands (and serves as the engine's error callback) and hands
// them to the error-report hook, which writes nothing on this platform. Also the service
// identifier of a date.

#include <cstddef>
#include <ctime>

// Report kinds passed to the error-report hook.
constexpr int kErrorReportText = 4;         // an error text with its ASC
constexpr int kErrorReportDiagnostics = 9;  // diagnostics records with their count

// Always 0: every failed read is skipped and the handle's last ASC is restored.
int LogOrmError(int h, char* text);
int GetScannerInfoAndWriteErrorReport(int h, int connectionType, int kind, const void* data,
                                      int countOrCode, const char* text);
int WriteErrorReport(const char* productName, int connectionType, int kind, const char* serialNumber,
                     const void* data, int countOrCode, const char* text);

// Writes the years since 1990 (two digits) and the day of the year (three digits) as five
// characters and a terminator into text (at least 6 bytes). False, writing nothing, for a
// date before 1990 or from 2090 on, or a day of the year outside 0 to 365.
bool date2serviceID(const std::tm* date, char* text);
// Not provided: asserts.
bool serviceID2date(const char* text, std::tm* date);

// Copies a message into the caller's text, cut to size - 1 characters and terminated;
// nothing for a size below 1.
void CopyErrorMessage(const char* message, char* text, int size);

// The handle's last ASC, set without trace (library-internal).
int scanSetLastAsc(int h, unsigned int asc);
