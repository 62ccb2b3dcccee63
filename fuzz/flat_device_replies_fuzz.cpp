// What the flat interface reads out of scanner replies: the error page it appends the
// reported errors to (its byte count comes from the scanner) and the diagnostics records
// it orders by priority. Input: three 16-bit reported error codes, then the reply.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "access/data_commands.h"
#include "access/scanner_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  tScannerEntry& record = g_ScannerInfo[1];
  record.pCorvane = nullptr;
  for (int i = 0; i < kReportedErrors; ++i) {
    record.iReportedErrors[i] = (data[2 * i] << 8) | data[2 * i + 1];
  }
  const std::vector<std::uint8_t> reply(data + 6, data + size);

  std::vector<std::uint8_t> page(reply);
  AppendReportedErrors(1, page.data(), static_cast<std::uint32_t>(page.size()));

  std::vector<std::uint8_t> records(reply);
  SortDiagnosticsRecords(records.data(), records.size() / 64);
  return 0;
}
