// What the calibration scanner object reads out of scanner replies through the flat
// interface: the inquiry pages of its page cache (the length byte, every typed field, a
// page that fails and is asked again), the status block and its corrections, the paper
// sensor words, the calibration-error bits, the statistics block, the diagnostic error
// list, the variant and the vendor-identification buffers.
//
// Input: per command the low-level scanner answers, a result byte (0 success), a 16-bit
// little-endian byte count and that many reply bytes (fuzz/reply_scanner.h); once the
// input is used up every command fails.

#include <cstddef>
#include <cstdint>

#include "fuzz/calibration_flat_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::FlatCalibrationScanner flat(data, size);
  CScanner& s = flat.scanner;
  CInquiryPages& pages = s.m_InquiryPages;

  // The page cache: every width of field at a spread of offsets, on pages read (or asked
  // again) through the flat interface.
  for (int offset = 0; offset < 256; offset += 37) {
    const auto o = static_cast<unsigned char>(offset);
    pages.GetUInt8(0xC1, o, 1);
    pages.GetUInt16(0xC0, o, 2);
    pages.GetInt32(0xC4, o, 3);
    pages.GetFlag(0xC6, o, static_cast<unsigned char>(offset & 7), true);
    pages.GetString(0xC7, o, 40, "Not found");
    pages.GetData(CInquiryPages::kStandard, o, 8, {});
  }
  s.GetSoftwareScannerFamily();
  s.GetFirmwareVersion();
  s.IsVyScanner();
  int n = 0;
  s.CheckedCameraCount(n);

  // Status readers.
  unsigned char status[100];
  int received = 0;
  s.GetScannerStatus(status, received, 21);
  unsigned char media = 0;
  int position = 0;
  s.GetPaperStatusAndPosition(media, position);
  unsigned char kind = 0;
  bool ready = true;
  s.IsMediaLoaded(40, &ready, 0xFF, kind);
  s.IsMediaLoaded(40, nullptr, 0xFF, kind);
  s.GetCalibrationError();
  int seconds = 0;
  s.GetRemainingWarmUpTime(&seconds);
  bool a = false, b = false, c = false;
  s.Get_AutoGuide_SensorStatus(a, b, c);
  s.ScannerWasInSafeMode();
  s.IsExtendedThicknessEnabled();
  s.GetPaperStatus_Text();

  // Statistics.
  sScannerStatistics statistics;
  s.GetScannerStatistics(&statistics);
  char stamp[33];
  s.ReadTimeStamp(stamp);
  char born[32];
  s.GetBornOnDate(born);
  s.GetLampLightOn_Seconds(seconds);

  // The diagnostic error list, the variants and the vendor texts.
  s.m_Diagnostics.ReceiveDiagnosticErrors();
  char text[32];
  s.GetVariantCount();
  for (int i = 0; i < 3; ++i) s.GetVariantIDString(i * 120, text);
  s.GetSelectedVariantIDString(text);
  s.GetVendorIDCount();
  for (int i = 0; i < 3; ++i) s.GetVendorIDString(i * 3, text);
  return 0;
}
