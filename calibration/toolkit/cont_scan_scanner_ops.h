#pragma once

// The few scanner operations the continuous scan and the light profiles need that the
// scanner object does not offer yet: the physical resolution, the white point, the CIS
// mode for a resolution, the camera pixel counts and the CIS start/stop block. Each issues
// its command through the object's command interface and keeps the result in m_ErrorNo,
// as the object's own operations do; once the object offers them these forward to it.

class CScanner;

namespace cont_scan_ops {

// Page 0xC1 byte 124 bit 0: a software scanner (the host processes its raw lines).
bool IsSoftwareScanner(CScanner& scanner);
// Page 0xC1 byte 85 bit 0: a gray scanner whose lines are corrected in RGB.
bool HasRgbCorrection(CScanner& scanner);
// Page 0xC1 int32 at 28: the scan width in 1/1200 inch.
int ScannerWidth1200(CScanner& scanner);
// The selected CIS mode's dpi, else page 0xC3 int32 at 8.
int GetPhysicalResolution(CScanner& scanner);
// Each value v on the 0..214 scale is sent as (v * 255 / 214 + 0.5): SEND 0xFA/2, six
// 32-bit little-endian values. No paper wait.
int SetAdjustedWhitePoint_255(CScanner& scanner, int a, int b, int c, int d, int e, int f);
// The dpi of CIS mode i (the modes are the set bits of page 0xC1 byte 125).
int Get_Multible_Modes_Indexed(CScanner& scanner, int i);
int Cis_Support_Multible_Modes_Count(CScanner& scanner);
// Selects the lowest mode of at least dpi (WRITE BUFFER 0xE0); nothing with one mode.
int CIS_SelectModeForDPI(CScanner& scanner, int dpi);
// p[0..max-1]: bytes of each camera in one line (READ 0xFF/2), 0 beyond the camera count.
int GetCameraPixels(CScanner& scanner, int* p, int max);
// READ BUFFER 0x98 (first physical pixel) or 0x92: the start/stop block, len bytes.
int CIS_ReadStartStop(CScanner& scanner, unsigned char* buffer, int len, bool firstPixel);
// Start and stop of camera c (0 to 7); 0x2601 for a camera above 7.
int CIS_ReadStartForCamera(CScanner& scanner, int c, int& start, int& stop, bool firstPixel);

}  // namespace cont_scan_ops
