// The vendor inquiry pages as the host processing presents the scanner: the firmware's
// answer, with the fields the host decides (resolutions after scaling and binning, the
// engine's buffer size, the scan width, stitching and padding) overwritten in place.
// A field is written only when it lies wholly inside the application's allocation
// length.

#include <cstdio>

#include "access/models/conf_mgr.h"
#include "access/scan_api.h"
#include "access/scanner_wrapper.h"
#include "access/transport/low_level_scanner.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "engine/scanner_data.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
// Shortest page C5 in which pixel counts are filled in.
constexpr std::uint32_t kPageC5Fields = 72;

// A view of the caller's buffer, which it does not own. U8, U16 and U32 check the bounds
// themselves and write high byte first; a field that would be cut off is left out whole.
class CPage {
 public:
  CPage(std::uint8_t* bytes, std::uint32_t length) : m_bytes(bytes), m_length(length) {}
  // Summed in 64 bits so a large offset cannot wrap to a small one. With length 12 a 4-byte field
  // at 8 fits (8 + 4 = 12); with length 11 it does not.
  bool Has(std::uint32_t at, std::uint32_t size) const { return static_cast<std::uint64_t>(at) + size <= m_length; }
  // Makes no check of its own: call Has first.
  std::uint8_t* At(std::uint32_t at) { return m_bytes + at; }
  void U8(std::uint32_t at, std::uint8_t v) {
    if (Has(at, 1)) m_bytes[at] = v;
  }
  void U16(std::uint32_t at, std::uint32_t v) {
    if (!Has(at, 2)) return;
    m_bytes[at] = static_cast<std::uint8_t>(v >> 8);
    m_bytes[at + 1] = static_cast<std::uint8_t>(v);
  }
  void U32(std::uint32_t at, std::uint32_t v) {
    if (!Has(at, 4)) return;
    for (std::uint32_t i = 0; i < 4; ++i) m_bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  std::uint32_t Length() const { return m_length; }

 private:
  std::uint8_t* m_bytes;
  std::uint32_t m_length;
};

bool SimulateSlotra() { return ReadCorvaneIniFile("EXTRAS", "SIMULATE_SLOTRA", 0) == 1; }

// Fields that depend on the firmware's value are tested with Has and then read; the rest are
// simply overwritten.
void PatchC1(int h, CPage& p, CCorvane& engine, CScannerData& data, CConfMgr& model) {
  if (p.Has(8, 1) && *p.At(8) == 2 && !g_bCalledBy_WM_WT_RV) p.U8(8, 1);
  // Can only take the ability away: a firmware value other than 1 is not raised, even if the model
  // supports it.
  if (p.Has(13, 1) && *p.At(13) == 1) p.U8(13, model.SupportIndependentDPIxy() ? 1 : 0);
  if (p.Has(24, 4)) {
    int size = 0;
    // When the engine gives no size, the firmware's own value stays.
    if (engine.GetBufferSize(&size) == 0) p.U32(24, static_cast<std::uint32_t>(size));
  }
  p.U32(28, static_cast<std::uint32_t>(data.GetAllowedScanWidth()));
  p.U32(51, 0);
  p.U8(55, 0);
  p.U8(56, 0);
  p.U8(70, 0);
  if (p.Has(86, 1)) {
    // Touches bit 0 only. A result other than 0 or 1 leaves the bit as the firmware sent it.
    const int support = model.EHAorALESupport();
    if (support == 1) *p.At(86) |= 0x01;
    if (support == 0) *p.At(86) &= static_cast<std::uint8_t>(~0x01);
  }
  p.U8(105, 1);
  if (SimulateSlotra()) {
    if (p.Has(82, 1)) *p.At(82) |= 0x01;
    if (p.Has(95, 1)) *p.At(95) |= 0x04;
  }
  p.U8(125, static_cast<std::uint8_t>(GetReportedBinning(h)));
  p.U32(110, 0x1000);
  p.U8(122, data.ExtThicknessSupport() ? 1 : 0);
  p.U8(94, 3);
  const int slope = model.GetGammaSlopeLimit();
  // Byte 77 tells whether a limit applies; the number itself is written even when it is 0.
  p.U8(77, slope > 0 ? 1 : 0);
  p.U32(78, static_cast<std::uint32_t>(slope));
}

// The horizontal and vertical resolution each go into two fields, and the five words from 36 to 55
// are cleared.
void PatchC2(int h, CPage& p) {
  const auto x = static_cast<std::uint32_t>(GetReportedResolutionX(h));
  const auto y = static_cast<std::uint32_t>(GetReportedResolutionY(h));
  p.U32(4, x);
  p.U32(12, x);
  p.U32(20, y);
  p.U32(28, y);
  for (std::uint32_t at = 36; at <= 52; at += 4) p.U32(at, 0);
}

void PatchC4(CPage& p, CConfMgr& model) {
  p.U8(4, 1);
  for (std::uint32_t at = 5; at <= 10; ++at) p.U8(at, 0);
  p.U8(12, 1);
  p.U32(36, 0x1000);
  p.U32(40, 0);
  p.U32(44, 0x100);
  p.U16(58, static_cast<std::uint32_t>(model.GetCoarseDelay_100mm()));
}

void PatchC5(CPage& p, CScannerData& data) {
  if (p.Length() < kPageC5Fields) return;
  const int cameras = data.GetNrCam();
  for (int c = 0; c < cameras; ++c) {
    // U16 writes nothing past the length, however many cameras there are.
    p.U16(8 + 4 * static_cast<std::uint32_t>(cameras) + 2 * static_cast<std::uint32_t>(c),
          static_cast<std::uint32_t>(data.GetNrRealPixels(c)));
  }
}

}  // namespace

int ScanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length, std::uint8_t page) {
  // These pages pass unchanged and succeed before the handle is looked at, as do unhandled page
  // numbers below.
  if (page == 0 || page == 0xC0 || page == 0xC7 || page == 0xC8) return 0;
  if (page < 0xC1 || page > 0xC6) {
    TraceLine(1, "Unhandled item In Corvane_scanInquiryPage: ");
    TraceLine(1, "  page : 0x%X", page);
    return 0;
  }
  if (length == 0) return 0;  // nothing of the page was asked
  if (!IsLegalHandle(h) || buffer == nullptr) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  // The patches dereference all three objects, so a handle without an engine, data model or
  // configuration is refused here.
  if (record.pCorvane == nullptr || record.pScannerData == nullptr || record.pConfMgr == nullptr) return kNotSupported;
  CPage p(buffer, length);
  // Returns before the change log, so this page is patched without being logged.
  if (page == 0xC3) {
    p.U32(8, static_cast<std::uint32_t>(GetReportedResolutionX(h)));
    return 0;
  }
  // Taken before patching, so both log calls get the same value. A buffer without byte 3 counts as
  // 0.
  const int additional = length > 3 ? buffer[3] : 0;
  LogScanInquiryPageChanges(h, true, true, page, buffer, length, additional);
  switch (page) {
    case 0xC1:
      PatchC1(h, p, *record.pCorvane, *record.pScannerData, *record.pConfMgr);
      break;
    case 0xC2:
      PatchC2(h, p);
      break;
    case 0xC4:
      PatchC4(p, *record.pConfMgr);
      break;
    case 0xC5:
      PatchC5(p, *record.pScannerData);
      break;
    case 0xC6:
      if (length >= 44) p.U8(43, 0);
      break;
    default:
      break;
  }
  LogScanInquiryPageChanges(h, false, false, page, buffer, length, additional);
  return 0;
}

// Sends a single byte 1 with type 0xFD and qualifier 0x33. The result is only logged, so a caller
// does not learn of a failure, and without a scanner object nothing is sent.
void SendRequestForExtraDummyExposure(int h) {
  if (g_pScanner == nullptr) return;
  std::uint8_t request = 1;
  const int result = g_pScanner->scanSend(h, &request, 1, 0xFD, 0x33);
  EngineLog(h, false, "Just before scanScan (Norvel X): request for an extra dummy exposure, return value", result);
}

}  // namespace qx::emulation
