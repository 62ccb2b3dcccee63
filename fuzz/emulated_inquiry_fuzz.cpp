// Answered vendor inquiry pages patched by the host-side processing, with any page number
// and allocation length: the page is handed over in an allocation of exactly `length`
// bytes, so a field written or logged past it is a finding. The change log runs (trace
// level 3, into no file) and the client-tools switch is taken from the input.
//
// Input: the page (byte 0: 0xC1 + byte % 6 when bit 7 is clear, else the byte itself),
// the switches (byte 1: bit 0 the client tools, bit 1 the change log), then the page
// bytes (the rest of the input, its length the allocation length, at most 255).

#include <cstdint>
#include <vector>

#include "access/scanner_table.h"
#include "access/trace.h"
#include "emulation/host_processing_impl.h"
#include "fuzz/simulated_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int h = qx::fuzz::SimulatedScanner(12);
  if (h < 0 || size < 2 || size > 255 + 2) return 0;
  const std::uint8_t page = (data[0] & 0x80) == 0 ? static_cast<std::uint8_t>(0xC1 + data[0] % 6) : data[0];
  std::vector<std::uint8_t> buffer(data + 2, data + size);
  CKestrelLock lock;
  g_bCalledBy_WM_WT_RV = (data[1] & 1) != 0;
  g_iTraceLevel = (data[1] & 2) != 0 ? 3 : 0;
  qx::emulation::Processing().Corvane_scanInquiryPage(h, buffer.empty() ? nullptr : buffer.data(),
                                                      static_cast<std::uint8_t>(buffer.size()), page);
  g_iTraceLevel = 0;
  g_bCalledBy_WM_WT_RV = false;
  return 0;
}
