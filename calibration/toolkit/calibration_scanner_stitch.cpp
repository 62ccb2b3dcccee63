// Stitch and alignment values, lens and scan-line correction, camera screws and motors of
// the calibration scanner object, and the two adjustment thread entries.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calibration/toolkit/calibration_exports.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "command/factor_and_layout_records.h"
#include "runtime/byte_order.h"

namespace {

constexpr unsigned char kStitchBuffer = 0x01;
constexpr unsigned char kScanLineBuffer = 0x0F;
constexpr unsigned char kAlignmentBuffer = 0x22;
constexpr unsigned char kBlurStitchBuffer = 0xE8;
constexpr unsigned char kLiveStitchBuffer = 0xE9;
constexpr unsigned char kMultiPurposeBuffer = 0xEB;
constexpr unsigned char kMotorCommand = 0xF8;
constexpr unsigned char kLensCommand = 0x83;
constexpr int kMaxCameras = CScanner::kMaxCameras;
// Seams between neighbouring cameras: n cameras have n - 1 of them, so seven are enough for eight
// cameras.
constexpr int kStitchAreas = 7;
constexpr int kExtendedStitchBytes = 20;
constexpr int kAlignmentNotUsed = 8;  // a result the alignment buffer answers for "nothing to do"
constexpr int kNoLensCorrection = -10;
constexpr int kNothingRemembered = -11;
constexpr int kLimited = -100;
constexpr int kAlignmentOutOfReach = 1036;
constexpr int kNeutralFactor = 100000;
constexpr int kScrewChunk = 1000;
constexpr std::uint32_t kKeepAliveMs = 1000;
// Keeps tick values to 31 bits. A difference has to be masked as well, so that it stays correct
// when the counter wraps.
constexpr std::uint32_t kTickMask = 0x7FFFFFFF;

// The LPF displacements: filled once per process.
struct LpfCache {
  unsigned char bytes[32] = {};
  // 0 means not filled yet, so a read that delivered no bytes is tried again on the next call.
  int received = 0;
  int result = 0;
};
LpfCache g_lpf;
// The time of the first motor keep-alive (0 until then), in the object's ticks.
std::uint32_t g_keepAliveReference = 0;

signed char ClampAlignment(int value) { return static_cast<signed char>(value); }

}  // namespace

// Neither value is tied to a scanner object. Until this is called, displacements read through one
// object are served to the others as well, and the keep-alive start time stays in force.
void CScanner::ResetStitchCaches() {
  g_lpf = {};
  g_keepAliveReference = 0;
}

// ---- Stitch ----

int CScanner::GetStitchValues(int* values) {
  unsigned char reply[kStitchAreas] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply, 1, kStitchBuffer, 0, kStitchAreas);
  // Each byte is a signed value: 0xFB gives -5, not 251. The loop also runs after a failed read,
  // so the caller must look at the result before using the values.
  for (int i = 0; i < kStitchAreas; ++i) values[i] = static_cast<signed char>(reply[i]);
  return m_ErrorNo;
}

// Asks for five bytes but hands out only the first three, as signed values.
int CScanner::GetStitchValues(int* a, int* b, int* c) {
  unsigned char reply[5] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply, 1, kStitchBuffer, 0, sizeof reply);
  *a = static_cast<signed char>(reply[0]);
  *b = static_cast<signed char>(reply[1]);
  *c = static_cast<signed char>(reply[2]);
  return m_ErrorNo;
}

// Sends the low 8 bits of each value without a range check; limits are applied only by the
// overload that takes an array.
int CScanner::SetStitchValues(int a, int b, int c) {
  const unsigned char data[3] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                 static_cast<unsigned char>(c)};
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, 1, kStitchBuffer, 0, sizeof data);
  return m_ErrorNo;
}

// Limits each seam's value, then writes all seven bytes in one go. The range is -30 to 30 unless
// Uses_FLASH_2 holds, in which case the scanner's own limits apply. A value of 35 under the
// default range is stored as 30 and the call returns -100, so a nonzero result does not by itself
// mean that nothing was written.
int CScanner::SetStitchValues(const int* values) {
  int least = -30, most = 30;
  if (Uses_FLASH_2()) {
    int min[3] = {}, max[3] = {};
    GetStitchLimits(3, min, max);
    GetRealError(m_ErrorNo);
    if (m_ErrorNo != 0) return m_ErrorNo;
    // The limits of the first area are used for all areas.
    least = min[0];
    most = max[0];
    // Both limits are brought within what a signed byte can hold, since each value is sent as one
    // byte.
    if (least < -127) {
      Log_Msg_Format(false, "CScanner::SetStitchValues error: changing minStitch %d -> -127 (should be fixed in ConfMgr)", least);
      least = -127;
    }
    if (most >= 128) {
      Log_Msg_Format(false, "CScanner::SetStitchValues error: changing maxStitch %d -> 127 (should be fixed in ConfMgr)", most);
      most = 127;
    }
  }
  unsigned char out[kStitchAreas] = {};
  bool limited = false;
  // Only seams that exist take a value from the caller, so the array needs one entry fewer than
  // there are cameras, up to seven. With four cameras, out[3] to out[6] stay 0 and are still sent.
  const int areas = std::min(GetCameraCount() - 1, kStitchAreas);
  for (int i = 0; i < areas; ++i) {
    int v = values[i];
    if (v < least) {
      Log_Msg_Format(false, "CScanner::SetStitchValues error: stitch range exceeded: %d -> %d", v, least);
      v = least;
      limited = true;
    } else if (v > most) {
      Log_Msg_Format(false, "CScanner::SetStitchValues error: stitch range exceeded: %d -> %d", v, most);
      v = most;
      limited = true;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  Log_Msg_Format(false, "CScanner::SetStitchValues: %d %d %d %d %d %d %d", static_cast<signed char>(out[0]),
       static_cast<signed char>(out[1]), static_cast<signed char>(out[2]), static_cast<signed char>(out[3]),
       static_cast<signed char>(out[4]), static_cast<signed char>(out[5]), static_cast<signed char>(out[6]));
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(out, 1, kStitchBuffer, 0, kStitchAreas);
  if (m_ErrorNo != 0) return m_ErrorNo;
  // The write succeeded; -100 tells the caller that what was stored is not what it asked.
  return limited ? kLimited : 0;
}

// The extended values lie in bytes 15 to 17 of the same buffer that holds the ordinary stitch
// values, so the whole 20-byte block is read to reach them.
int CScanner::GetStitchValues_Extended(int* a, int* b, int* c) {
  unsigned char reply[kExtendedStitchBytes] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply, 1, kStitchBuffer, 0, sizeof reply);
  *a = static_cast<signed char>(reply[15]);
  *b = static_cast<signed char>(reply[16]);
  *c = static_cast<signed char>(reply[17]);
  return m_ErrorNo;
}

int CScanner::SetExtendedStitchValues(int a, int b, int c) {
  unsigned char block[kExtendedStitchBytes] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(block, 1, kStitchBuffer, 0, sizeof block);
  // The block is written back whole. Going on after a failed read would overwrite the ordinary
  // stitch values and the other bytes with zeros.
  if (m_ErrorNo != 0) return m_ErrorNo;
  block[15] = static_cast<unsigned char>(a);
  block[16] = static_cast<unsigned char>(b);
  block[17] = static_cast<unsigned char>(c);
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(block, 1, kStitchBuffer, 0, sizeof block);
  return m_ErrorNo;
}

// Reads up to three pairs of big-endian 32-bit numbers, the minimum first, 8 bytes per area. Area
// 1, for example, has its minimum at byte 8 and its maximum at byte 12. Entries beyond the third
// area keep -100, and so do all entries after a negative result. A positive error code still lets
// the reply be decoded, so the result must be checked first.
int CScanner::GetStitchLimits(int areas, int* min, int* max) {
  for (int k = 0; k < areas; ++k) min[k] = max[k] = -100;
  unsigned char reply[24] = {};
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(reply, sizeof reply, 0xFF, 1, got);
  if (areas < 1) return m_ErrorNo;
  if (m_ErrorNo < 0) return m_ErrorNo;
  for (int k = 0; k < std::min(areas, 3); ++k) {
    min[k] = static_cast<std::int32_t>(QX::GetBe32(reply + 8 * k));
    max[k] = static_cast<std::int32_t>(QX::GetBe32(reply + 8 * k + 4));
  }
  return m_ErrorNo;
}

int CScanner::GetBlurStitchValue(int& value) {
  unsigned char reply[2] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply, 1, kBlurStitchBuffer, 0, sizeof reply);
  // An unsigned 16-bit value. On failure the caller's variable keeps what it had.
  if (m_ErrorNo == 0) value = QX::GetBe16(reply);
  return m_ErrorNo;
}

int CScanner::ResetLiveStitchAlign() {
  // The reset is a write of no data; addressing the buffer is the whole request.
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(nullptr, 1, kLiveStitchBuffer, 0, 0);
  return m_ErrorNo;
}

// The 14 bytes alternate between the two kinds: byte 0 is the stitch and byte 1 the alignment of
// the first area, bytes 2 and 3 belong to the second. Both arrays need room for seven entries.
int CScanner::GetLiveStitchAlign(char* stitch, char* align) {
  unsigned char reply[2 * kStitchAreas] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply, 1, kLiveStitchBuffer, 0, sizeof reply);
  for (int i = 0; i < kStitchAreas; ++i) {
    stitch[i] = static_cast<char>(reply[2 * i]);
    align[i] = static_cast<char>(reply[2 * i + 1]);
  }
  return m_ErrorNo;
}

int CScanner::GetStitchOffset() { return IsColorScanner() ? 25 : 40; }

int CScanner::GetStitchOffset(ScanModeType mode) {
  if (GetGeneration() != 6) return 0;
  const int version = GetFirmwareVersion();
  const int build = GetFirmwareBuild();
  if (mode == kScanModeGray) {
    // The conditional operator binds more loosely than ||, so all four tests together choose -6.
    // Version 9 with build 352 gives 0, while version 9 with build 392 gives -6.
    return version < 9 || build < 352 || version == 10 || build == 392 ? -6 : 0;
  }
  if (mode == kScanModeColor) {
    // This test comes before the next one and takes precedence: version 10 with build 352 gives -1
    // here, whereas version 10 with build 351 gets as far as the next line and gives 0.
    if (version > 8 && build > 351) return -1;
    return version == 10 || build == 392 ? 0 : -1;
  }
  return 0;
}

// Splits the width evenly among the cameras and puts the seams at multiples of that share. A width
// of 43200 with four cameras gives 10800, 21600 and 32400. At most three seams are set, however
// many cameras there are. With fewer than two cameras there is no seam: the three stay 0 and the
// full width is returned.
int CScanner::EstimateStitchLines_1200(int& a, int& b, int& c) {
  const int width = m_InquiryPages.GetInt32(0xC1, 28, 0);
  const int n = GetCameraCount();
  a = b = c = 0;
  if (n < 2) return width;
  const int s = width / n;
  a = s;
  if (n == 2) return s;
  b = 2 * s;
  if (n == 3) return s;
  c = 3 * s;
  return 3 * s;
}

int CScanner::GetUnstitchedExtraPixels(int area, int& pixels) {
  // The same block carries the request and takes the answer. For area 3 it starts 00 0E 00 03, and
  // the pixel count is read from bytes 4 and 5, which are 0 beforehand.
  unsigned char block[6] = {0x00, 0x0E};
  QX::PutBe16(block + 2, static_cast<std::uint16_t>(area));
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(block, 1, kMultiPurposeBuffer, 0, sizeof block);
  pixels = QX::GetBe16(block + 4);
  return m_ErrorNo;
}

int CScanner::StitchLeavingAdjustmentUnchanged(CAdjust::AdjustOption option) {
  const int result = m_Adjust.AutoStitchLeavingAdjustmentUnchanged(option);
  // On scanners with this page flag and without FLASH_2, the stitch values are read and written
  // back after a successful stitch. They pass through the -30 to 30 limit on the way. The return
  // value remains that of the automatic stitch.
  if (result == 0 && m_InquiryPages.GetFlag(0xC1, 95, 1, false) && !Uses_FLASH_2()) {
    int values[kStitchAreas] = {};
    GetStitchValues(values);
    SetStitchValues(values);
  }
  return result;
}

// ---- Alignment and adjustment state ----

int CScanner::GetCISAlignment(char* values) {
  unsigned char reply[8] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply, 1, kAlignmentBuffer, 0, sizeof reply);
  // Code 8 from this buffer is not an error for callers, so it is turned into 0 here and after the
  // writes below.
  if (m_ErrorNo == kAlignmentNotUsed) m_ErrorNo = 0;
  std::memcpy(values, reply, sizeof reply);
  return m_ErrorNo;
}

// Unless bIndependent is set, each value counts from the camera before it and is added to the sum
// of the earlier ones: 2, 3, -1 is stored as 2, 5, 4. With bRelative the scanner's present values
// are added as well. Results beyond 99 or -99 are stored as 100 or -100.
int CScanner::SetCISAlignment(const unsigned char* values, bool bRelative, bool bIndependent) {
  Log_Msg("CScanner::SetCISAlignment(BYTE", true);
  char current[8] = {};
  if (bRelative) GetCISAlignment(current);
  unsigned char out[8];
  unsigned char before = 0;  // the sum of the values before i, in 8 bits
  for (int i = 0; i < 8; ++i) {
    // The sums are kept modulo 256, so a negative value passed as a byte works: 0xFF added to 5
    // gives 4. The sign is only looked at afterwards, for the limits.
    unsigned char v = static_cast<unsigned char>(current[i] + values[i]);
    if (!bIndependent) v = static_cast<unsigned char>(v + before);
    before = static_cast<unsigned char>(before + values[i]);
    const int signedValue = static_cast<signed char>(v);
    if (signedValue > 99) {
      Log_Msg_Int("-------Correct Vertical (>=100) Alignment StitchArea", i);
      v = 100;
    } else if (signedValue < -99) {
      Log_Msg_Int("-------Correct Vertical (<=-100) Alignment StitchArea", i);
      v = static_cast<unsigned char>(-100);
    }
    out[i] = v;
  }
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(out, 1, kAlignmentBuffer, 0, sizeof out);
  if (m_ErrorNo == kAlignmentNotUsed) m_ErrorNo = 0;
  return m_ErrorNo;
}

// Takes seven seam delays and stores eight camera delays. The first camera is the reference and
// starts at 0, even with bRelative, where only the entries of the other cameras are added to. If
// the resulting delays do not fit, nothing is written and the result is 1036.
int CScanner::SetCISAlignment(const double* values, bool bRelative) {
  Log_Msg("CScanner::SetCISAlignment(double*", true);
  char current[8] = {};
  if (bRelative) GetCISAlignment(current);
  signed char out[8] = {};
  // Each value is a seam's delay and a camera's delay is the sum of the seams left of it:
  // the running sum is rounded, not each seam, so that the rounding of one seam does not
  // add up over the next ones (six cameras were stored a line and a half off their own).
  double sum = 0.0;
  int largest = 0, smallest = 0;
  for (int i = 0; i < kStitchAreas; ++i) {
    Log_Msg_Format(false, "StitchArea %c%c %6.2f", 'A' + i, 'B' + i, values[i]);
    sum += values[i];
    // Three seams of 0.4 give the sums 0.4, 0.8 and 1.2, stored as 0, 1 and 1. Rounding each seam
    // by itself would have stored 0 three times.
    out[i + 1] = ClampAlignment(current[i + 1] + DoubleToInt(sum));
    largest = std::max<int>(largest, out[i + 1]);
    smallest = std::min<int>(smallest, out[i + 1]);
  }
  if ((largest > 126 || smallest < -126) && largest != 0 && smallest != 0) {
    // The same shift goes to all cameras, the first included, so their differences are kept. With
    // a largest delay of 50 and a smallest of -127 the shift is 77: -127 becomes -50, and 50
    // becomes 127, which is then trimmed to 126.
    const int shift = 127 - largest;
    out[0] = ClampAlignment(out[0] + shift);
    for (int i = 1; i < 8; ++i) {
      int v = static_cast<signed char>(out[i] + shift);
      if (v == 127) v = 126;
      if (v <= -127) v = -126;
      out[i] = static_cast<signed char>(v);
    }
  }
  // Has to run after the shift, because it judges the values that would really be stored.
  if (!CheckForAlignmentValuesWithinLimits(out, GetCameraCount())) {
    m_ErrorNo = kAlignmentOutOfReach;
    return m_ErrorNo;
  }
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(reinterpret_cast<const unsigned char*>(out), 1, kAlignmentBuffer,
                                                 0, sizeof out);
  Log_Msg_Format(false, "Store AlignValues %d %d %d %d %d %d %d %d", out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7]);
  if (m_ErrorNo == kAlignmentNotUsed) m_ErrorNo = 0;
  return m_ErrorNo;
}

// Compares each camera's delay with the number of lines available to it. Cameras with an even
// index use the smaller limit, and those with an odd index use the larger one and have the
// selected mode added to their delay. A delay equal to the limit already fails: with a limit of
// 100, 99 is the largest that fits.
bool CScanner::CheckForAlignmentValuesWithinLimits(const signed char* values, int n) {
  unsigned char reply[4];
  const int least = MultiPurposeRead(0x0F, reply, sizeof reply) == 0 ? QX::GetBe16(reply + 2) : 100;
  int most = 0;
  if (MultiPurposeRead(0x10, reply, sizeof reply) == 0) {
    most = QX::GetBe16(reply + 2);
  } else {
    const int modes = Cis_Support_Multible_Modes_Count();
    // Without an answer from the scanner, the limit is the last entry of the mode list plus a
    // fifth, cut to a whole number.
    most = static_cast<int>(Get_Multible_Modes_Indexed(modes - 1) * 1.2);
  }
  int selected = 0;
  Cis_GetSelectMode(selected);
  Log_Msg_Format(false, "NrLeastLines from SWScanner: %d", least);
  Log_Msg_Format(false, "NrMostLines from SWScanner: %d", most);
  bool fits = true;
  for (int i = 0; i < std::min(n, kMaxCameras); ++i) {
    const int delay = i % 2 == 0 ? values[i] : values[i] + selected;
    Log_Msg_Format(false, "Resulting Alignment Delay Value in SWScanner, camera %d: %d", i, delay);
    const int limit = i % 2 == 0 ? least : most;
    if (delay >= limit) {
      Log_Msg_Format(false, "*** Trouble for Resulting Alignment Delay Value in SWScanner, camera %d: %d >= %d", i, delay, limit);
      // The loop goes on after a failure so that the log shows the delays of all cameras checked.
      fits = false;
    }
  }
  return fits;
}

int CScanner::GetAdjustStatusBit(bool& a, bool& b) {
  unsigned char status[21];
  int got = 0;
  GetScannerStatus(status, got, sizeof status);
  a = (status[6] & 0x40) != 0;
  b = (status[6] & 0x20) != 0;
  // When byte 84 of the page is 0, the two bits are not taken from 0x40 and 0x20: b counts as set
  // and a comes from 0x02. Callers thus see the same pair of answers on both kinds of scanner.
  if (m_InquiryPages.GetUInt8(0xC1, 84, 0) == 0) {
    b = true;
    a = (status[6] & 0x02) != 0;
  }
  return m_ErrorNo;
}

bool CScanner::NeedsAdjust() {
  int seconds = 0;
  GetTimeSinceScannerAdjust(seconds);
  bool a = true, b = true;
  GetAdjustStatusBit(a, b);
  // 0xFFFFFFFF, which is -1 as an int, stands for no known adjustment time. Only a known time
  // together with both bits set means that no adjustment is needed; anything else gives true.
  if (static_cast<std::uint32_t>(seconds) != 0xFFFFFFFFu && a) return !b;
  return true;
}

bool CScanner::IsAdjusted() {
  unsigned char status[21];
  int got = 0;
  GetScannerStatus(status, got, sizeof status);
  // Both bits have to be set; 0x40 alone is not enough. This looks at the raw status and does not
  // make the substitution GetAdjustStatusBit does for byte 84.
  return (status[6] & 0x60) == 0x60;
}

bool CScanner::IsAdjusting() {
  unsigned char status[21];
  int got = 0;
  GetScannerStatus(status, got, sizeof status);
  // A reply too short to hold the byte counts as still adjusting.
  if (got <= 6) return true;
  return (status[6] & 0x01) != 0;
}

// ---- Lens and scan-line correction ----

int CScanner::SetLensCorrectionFactor(int n, int* factors, const int* positions) {
  // Without FLASH_2, a list whose first position is not 0 is skipped: nothing is sent, m_ErrorNo
  // stays as it was and the result is 0. This reads positions[0] before n is checked, so the array
  // needs at least one entry.
  if (!Uses_FLASH_2() && positions[0] != 0) return 0;
  // A SEND carries its length in 16 bits.
  if (n < 0 || n > 0xFFFF / 8) return m_ErrorNo = kIndexTooBig;
  std::vector<unsigned char> data(static_cast<std::size_t>(8 * n), 0);
  for (int i = 0; i < n; ++i) {
    // The replacement is made in the caller's own array, so after the call factors shows what was
    // sent. The ends of the range, 50000 and 150000, are accepted.
    if (factors[i] < 50000 || factors[i] > 150000) factors[i] = kNeutralFactor;
    nsTAVI::WriteFactorRecord({factors[i], positions[i]}, data.data() + nsTAVI::kFactorRecordSize * i);
  }
  m_ErrorNo = m_ScannerInterface.ScanSend(data.data(), 8 * n, kLensCommand, 2);
  return m_ErrorNo;
}

int CScanner::SetLensCorrectionFactor_Neutral(int n) {
  if (n < 0 || n > 0xFFFF / 8) return m_ErrorNo = kIndexTooBig;
  std::vector<unsigned char> data(static_cast<std::size_t>(8 * n), 0);
  for (int i = 0; i < n; ++i) {
    nsTAVI::WriteFactorRecord({kNeutralFactor, 10 * n}, data.data() + nsTAVI::kFactorRecordSize * i);
  }
  m_ErrorNo = m_ScannerInterface.ScanSend(data.data(), 8 * n, kLensCommand, 2);
  return m_ErrorNo;
}

int CScanner::GetLensCorrectionAreaCount(int& count) {
  unsigned char reply[1] = {};
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(reply, 1, kLensCommand, 3, got);
  // Without a reply byte count keeps the caller's value, which lets GetLensCorrectionFactor
  // recognise a failure by the -1 it put there.
  if (got == 1) count = reply[0];
  Log_Msg_Int("CScanner::GetLensCorrectionAreaCount", count);
  return m_ErrorNo;
}

// Works out how many records to ask for, reads them in one go and unpacks them. Both arrays must
// have room for kMaxLensEntries, because n is determined here and not by the caller.
int CScanner::GetLensCorrectionFactor(int& n, int* factors, int* positions) {
  int areas = -1;
  GetLensCorrectionAreaCount(areas);
  const int cameras = std::clamp(GetCameraCount(), 0, kMaxCameras);
  n = areas * cameras;
  // A failed count of -1 makes n negative and leads here, as does a product too large for the
  // arrays. The substitute assumes at least four cameras.
  if (n < 0 || n > kMaxLensEntries) n = kLensDivisions * std::max(cameras, 4);
  std::vector<unsigned char> reply(static_cast<std::size_t>(8 * n), 0);
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(reply.data(), 8 * n, kLensCommand, 2, got);
  // If no bytes came, the caller's arrays are left alone although n has already been set.
  if (got > 0) {
    const bool software = Uses_FLASH_2();
    for (int i = 0; i < n; ++i) {
      const nsTAVI::FactorRecord record = nsTAVI::ReadFactorRecord(reply.data() + nsTAVI::kFactorRecordSize * i);
      factors[i] = record.factor;
      // Without FLASH_2 the stored positions are halved when read: 200 is handed out as 100.
      positions[i] = software ? record.position : record.position / 2;
    }
  }
  return m_ErrorNo;
}

// Reads kLensDivisions entries for each camera without checking, so callers must pass arrays of at
// least that size.
void CScanner::Log_Lens_Correction_Values(const int* factors, const int* positions) {
  const int cameras = std::clamp(GetCameraCount(), 0, kMaxCameras);
  for (int c = 0; c < cameras; ++c) {
    Log_Msg_Format(false, "Camera %c", 'A' + c);
    for (int k = 0; k < kLensDivisions; ++k) {
      Log_Msg_Format(false, "%8d %8d", factors[c * kLensDivisions + k], positions[c * kLensDivisions + k]);
    }
  }
}

int CScanner::Remember_LensCorrection_CameraValues() {
  if (!m_InquiryPages.GetFlag(0xC1, 86, 0, false)) return kNoLensCorrection;
  const int cameras = std::clamp(GetCameraCount(), 0, kMaxCameras);
  Log_Msg_Int("iMaxDeviations: ", kLensDivisions);
  Log_Msg_Int("iCameraCount: ", cameras);
  m_LensFactors.assign(static_cast<std::size_t>(kLensDivisions * cameras), 0);
  m_LensPositions.assign(static_cast<std::size_t>(kLensDivisions * cameras), 0);
  std::vector<int> factors(kMaxLensEntries, 0), positions(kMaxLensEntries, 0);
  int n = 0;
  const int result = GetLensCorrectionFactor(n, factors.data(), positions.data());
  // Each camera's entries follow each other; at most 16 of them are kept.
  const int perCamera = cameras > 0 ? n / cameras : 0;
  // Converts the scanner's spacing of perCamera records into a fixed spacing of 16. With eight
  // records per camera, entries 8 to 15 go to slots 16 to 23, and slots 24 to 31 stay 0. On a
  // restore, SetLensCorrectionFactor sends a factor of 0 as 100000.
  for (int c = 0; c < cameras; ++c) {
    for (int k = 0; k < std::min(perCamera, kLensDivisions); ++k) {
      const auto to = static_cast<std::size_t>(c * kLensDivisions + k);
      m_LensFactors[to] = factors[static_cast<std::size_t>(c * perCamera + k)];
      m_LensPositions[to] = positions[static_cast<std::size_t>(c * perCamera + k)];
    }
  }
  Log_Msg("Lens Corr Read in scanner", true);
  Log_Lens_Correction_Values(m_LensFactors.data(), m_LensPositions.data());
  return result;
}

int CScanner::Restore_LensCorrection_CameraValues() {
  if (!m_InquiryPages.GetFlag(0xC1, 86, 0, false)) return kNoLensCorrection;
  // Remember_LensCorrection_CameraValues has to run first; otherwise -11 is returned and nothing
  // is sent.
  if (m_LensFactors.empty()) return kNothingRemembered;
  const int cameras = std::clamp(GetCameraCount(), 0, kMaxCameras);
  // The camera count may differ from the one at the time of remembering. The smaller size keeps
  // the send inside the stored values, and the log below is written only when they cover all
  // cameras.
  const int n = std::min(kLensDivisions * cameras, static_cast<int>(m_LensFactors.size()));
  Log_Msg("Restore Lens Corr in scanner", true);
  if (n == kLensDivisions * cameras) Log_Lens_Correction_Values(m_LensFactors.data(), m_LensPositions.data());
  m_ErrorNo = SetLensCorrectionFactor(n, m_LensFactors.data(), m_LensPositions.data());
  return m_ErrorNo;
}

int CScanner::SetDefault_LensCorrection_CameraValues() {
  if (!m_InquiryPages.GetFlag(0xC1, 86, 0, false)) return kNoLensCorrection;
  int cameras = 0;
  // A usable count is required before the spacing is worked out, since that divides by it.
  if (CheckedCameraCount(cameras) != 0) return m_ErrorNo = kBadCameraCount;
  const bool cis = IsCISScanner();
  // The distance between two correction points in physical pixels. A width of 43200 is 36 inches,
  // or 9 inches for each of four cameras; at a resolution of 400 that is 3600 pixels, and 16
  // divisions make it 225.
  const double d = m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0 / cameras * GetPhysicalResolution() / kLensDivisions;
  std::vector<int> factors(static_cast<std::size_t>(kLensDivisions * cameras), kNeutralFactor);
  std::vector<int> positions(factors.size(), 0);
  for (int c = 0; c < cameras; ++c) {
    for (int k = 0; k < kLensDivisions; ++k) {
      // Positions start again at 0 for each camera and are doubled for scanners that are not CIS.
      // With a spacing of 225, the entry for k = 2 is 450 on a CIS scanner and 900 otherwise.
      positions[static_cast<std::size_t>(c * kLensDivisions + k)] = static_cast<int>(k * d) * (cis ? 1 : 2);
    }
  }
  if (cis) CIS_MakeNeutralCorrectionWithStartPhysicalPixel(kLensDivisions, positions.data(), positions.data());
  m_ErrorNo = SetLensCorrectionFactor(kLensDivisions * cameras, factors.data(), positions.data());
  return m_ErrorNo;
}

int CScanner::Get_LPF_Displacement(int a, int b, int& d) {
  // Four entries belong to each value of a, so a = 2 and b = 1 is byte 9. The 64-bit arithmetic
  // keeps large arguments from wrapping round into the valid range.
  const long long index = 4LL * a + b;
  if (index < 0 || index >= static_cast<long long>(sizeof g_lpf.bytes)) return kIndexTooBig;
  // Only the first successful call reads from the scanner; later ones use the stored bytes and
  // also return the stored result. With fewer than five cameras just 16 bytes are requested, and
  // the indexes from 16 to 31 give 0.
  if (g_lpf.received == 0) {
    const int length = GetCameraCount() < 5 ? 16 : 32;
    std::memset(g_lpf.bytes, 0, sizeof g_lpf.bytes);
    g_lpf.result = m_ScannerInterface.ScanRead(g_lpf.bytes, length, 0xFF, 3, g_lpf.received);
    if (g_lpf.received == 0) return g_lpf.result;
  }
  d = static_cast<signed char>(g_lpf.bytes[index]);
  return g_lpf.result;
}

int CScanner::Set_ScanLine_Correction(double value) {
  unsigned char data[4];
  // Sent in 1200ths as a signed 32-bit number, with any fraction cut off: 0.5 becomes 600.
  QX::PutBe32(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(value * 1200)));
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, 1, kScanLineBuffer, 0, sizeof data);
  return m_ErrorNo;
}

int CScanner::Get_ScanLine_Correction(double& value) {
  unsigned char reply[4] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply, 1, kScanLineBuffer, 0, sizeof reply);
  value = QX::GetBe32(reply) / 1200.0;
  return m_ErrorNo;
}

// ---- Camera screws and motors ----

int CScanner::TurnScrew(unsigned char screw, std::int64_t steps) {
  if (steps == 0) return m_ErrorNo;
  const int sign = steps < 0 ? -1 : 1;
  for (std::int64_t left = std::llabs(steps); left > 0;) {
    const std::int64_t chunk = std::min<std::int64_t>(left, kScrewChunk);
    unsigned char data[5] = {screw};
    QX::PutBe32(data + 1, static_cast<std::uint32_t>(static_cast<std::int32_t>(sign * chunk * 1000)));
    m_ErrorNo = m_ScannerInterface.ScanSend(data, sizeof data, kMotorCommand, 0);
    if (m_ErrorNo != 0) break;
    left -= chunk;
  }
  return m_ErrorNo;
}

int CScanner::CameraScrew_TurnLeft(unsigned char screw, int steps) { return TurnScrew(screw, steps); }

int CScanner::CameraScrew_TurnRight(unsigned char screw, int steps) {
  // Widened to 64 bits before the sign is changed, so that no int overflows. A count that is
  // already negative is passed on unchanged.
  return TurnScrew(screw, steps > 0 ? -static_cast<std::int64_t>(steps) : steps);
}

int CScanner::CameraMotorStep(int camera, int steps) {
  // The limit of 1000 steps also keeps steps * 1000 within an int. Taking the absolute value as
  // long long covers the smallest int as well.
  if (camera < 0 || camera >= kMaxCameras || std::abs(static_cast<long long>(steps)) > 1000) return -1;
  // 17 and 18 mark a stepped move. The keep-alive repeats only states 1 and 2, so a single step is
  // not sent again.
  m_iCameraMotorState[camera] = steps > 0 ? 17 : 18;
  unsigned char data[5] = {static_cast<unsigned char>(camera)};
  QX::PutBe32(data + 1, static_cast<std::uint32_t>(steps * 1000));
  m_ErrorNo = m_ScannerInterface.ScanSend(data, sizeof data, kMotorCommand, 0);
  return m_ErrorNo;
}

// The qualifier selects the action: 1 forward, 2 reverse, 3 stop. The first two equal the motor
// states, which lets the keep-alive pass a state straight on as the qualifier.
int CScanner::SendMotor(unsigned short qualifier, int camera) {
  const unsigned char data[2] = {static_cast<unsigned char>(camera), 1};
  m_ErrorNo = m_ScannerInterface.ScanSend(data, sizeof data, kMotorCommand, qualifier);
  return m_ErrorNo;
}

int CScanner::CameraMotorForward(int camera) {
  if (camera < 0 || camera >= kMaxCameras) return -1;
  m_iCameraMotorState[camera] = 1;
  // A start that failed must not be repeated by the keep-alive, so the state goes back to 0.
  if (SendMotor(1, camera) != 0) m_iCameraMotorState[camera] = 0;
  return m_ErrorNo;
}

int CScanner::CameraMotorReverse(int camera) {
  if (camera < 0 || camera >= kMaxCameras) return -1;
  m_iCameraMotorState[camera] = 2;
  if (SendMotor(2, camera) != 0) m_iCameraMotorState[camera] = 0;
  return m_ErrorNo;
}

int CScanner::CameraMotorStop(int camera) {
  if (camera < 0 || camera >= kMaxCameras) return -1;
  m_ErrorNo = 0;
  // State 3 takes the motor out of the keep-alive. If the stop command fails the state becomes 0,
  // which the keep-alive skips as well.
  m_iCameraMotorState[camera] = 3;
  if (SendMotor(3, camera) != 0) m_iCameraMotorState[camera] = 0;
  return m_ErrorNo;
}

int CScanner::CameraMotorStopAll() {
  const int cameras = std::clamp(GetCameraCount(), 0, kMaxCameras);
  // A failure does not end the loop, so the remaining motors still get their stop. The value
  // returned is the result for the last camera.
  for (int c = 0; c < cameras; ++c) CameraMotorStop(c);
  return m_ErrorNo;
}

// Repeats the command of each motor running forward or in reverse and tells whether it sent any.
// The reference time is taken at the first call and not moved on by a send. With a first call at
// tick 5000, a call at 5900 sends nothing and one at 6001 does; from then on the caller's own
// interval sets the pace.
bool CScanner::CameraMotorsKeepAlive() {
  const int cameras = std::clamp(GetCameraCount(), 0, kMaxCameras);
  if (cameras == 0) return false;
  const std::uint32_t elapsed = (static_cast<std::uint32_t>(m_clock.NowMs()) - m_uiTickBase) & kTickMask;
  if (g_keepAliveReference == 0) g_keepAliveReference = elapsed;
  // The mask makes the difference right across a wrap: from 0x7FFFFF00 to 0xF0 is 0x1F0, or 496
  // ms.
  const std::uint32_t since = (elapsed - g_keepAliveReference) & kTickMask;
  bool sent = false;
  for (int c = 0; c < cameras; ++c) {
    const int state = m_iCameraMotorState[c];
    if ((state == 1 || state == 2) && since > kKeepAliveMs) {
      SendMotor(static_cast<unsigned short>(state), c);
      sent = true;
    }
  }
  return sent;
}

// ---- Thread entries ----

namespace {

// The thread's own return value is 0 whatever happened; the outcome of the work is in the record.
// The record and its scanner must stay alive until running is cleared, and the record is not
// touched after that.
int RunAndRelease(void* record, int (*work)(CScanner&)) {
  auto* r = static_cast<tScannerThreadRecord*>(record);
  r->result = work(*r->scanner);
  // The caller reads the result once it sees the flag cleared.
  std::atomic_ref<bool>(r->running).store(false, std::memory_order_release);
  return 0;
}

}  // namespace

extern "C" int Thread_Scanner_Adjust(void* record) {
  return RunAndRelease(record, [](CScanner& s) { return s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd); });
}

extern "C" int Thread_Scanner_StitchAndLeaveAdjustmentUnchanged(void* record) {
  // Goes through the scanner's method rather than straight to m_Adjust, so that the stitch values
  // are also written back where the scanner calls for it.
  return RunAndRelease(record, [](CScanner& s) { return s.StitchLeavingAdjustmentUnchanged(CAdjust::kWaitForEnd); });
}
