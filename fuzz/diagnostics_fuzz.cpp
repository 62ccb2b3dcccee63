// The diagnostics results a scanner sends, as the command object reads them into its list
// of errors. Input: the answer (header and records); the records are zero-filled up to the
// count the header announces, as the command object's buffer is.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/scan_api.h"
#include "command/basic_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < nsTAVI::kDiagnosticsHeaderSize) return 0;
  const int count = nsTAVI::DiagnosticsRecordCount(data);
  if (count < 0) return 0;
  if (count > 1023) std::abort();
  std::vector<std::uint8_t> records(static_cast<std::size_t>(count) * nsTAVI::kDiagnosticsRecordSize, 0);
  const std::size_t given = std::min(records.size(), size - nsTAVI::kDiagnosticsHeaderSize);
  if (given > 0) std::memcpy(records.data(), data + nsTAVI::kDiagnosticsHeaderSize, given);
  nsTAVI::DiagnosticsErrorList errors;
  for (bool fromColon : {false, true}) {
    errors.clear();
    nsTAVI::AppendDiagnosticsErrors(
        records.data(), count, fromColon,
        [](int code, std::string* text) {
          char message[1024] = {};
          const int result = scanGetDiagnosticsErrorMessage(code, message, sizeof message);
          if (result == 0) *text = message;
          return result;
        },
        errors);
    if (errors.size() != static_cast<std::size_t>(count)) std::abort();
    for (const auto& error : errors) {
      if (error->GetErrorCode() < 0 || error->GetErrorCode() > 0xFFFF) std::abort();
    }
  }
  return 0;
}
