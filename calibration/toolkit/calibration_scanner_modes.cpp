// CIS modes, camera pixel counts, start/stop values, white and black patches, K-plate and
// CCD black values of the calibration scanner object.

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "command/factor_and_layout_records.h"
#include "runtime/byte_order.h"

namespace {

// Chooses CIS scan modes and exchanges per-camera pixel ranges, patch values and black levels with
// the scanner as big-endian 16-bit words. Static facts come from inquiry pages, while adjustable
// values travel through numbered device buffers, one of which is shared by several items told
// apart by an item byte. Selecting a mode stores its dpi in the object, GetPhysicalResolution then
// prefers that dpi, and the file-level caches are keyed by it, so a mode change makes the next
// cached getter read again. Those caches belong to the process rather than to one scanner object,
// so ResetProcessCaches is the way to drop them while the resolution stays the same. Device
// results are kept in m_ErrorNo, which later calls overwrite.
constexpr unsigned char kModeBuffer = 0xE0;
constexpr unsigned char kStartStopBuffer = 0x92;
constexpr unsigned char kFirstPixelBuffer = 0x98;
constexpr unsigned char kWhiteBlackBuffer = 0x97;
constexpr unsigned char kPixelLayoutBuffer = 0x9C;
constexpr unsigned char kSubsegmentBuffer = nsTAVI::kBufferSubsegmentLayout;
constexpr unsigned char kMultiPurposeBuffer = 0xEB;
constexpr int kMaxCameras = CScanner::kMaxCameras;
constexpr int kShortPageEnd = 135;  // pages not longer than this have no mode dpi table
// Stands in both for a missing page value and for a stored dpi of zero.
constexpr int kDefaultModeDpi = 600;
constexpr int kRefused = -115;

// Multi-purpose items.
constexpr unsigned char kItemKPlateIntensityLeft = 0x01;
constexpr unsigned char kItemKPlatePositionLeft = 0x02;
constexpr unsigned char kItemKPlateIntensityRight = 0x03;
constexpr unsigned char kItemKPlatePositionRight = 0x04;
constexpr unsigned char kItemCCDBlackLevels = 0x05;
constexpr unsigned char kItemCCDBlackPosition = 0x06;
constexpr unsigned char kItemKPlateLeftToZero = 0x0D;
constexpr unsigned char kItemWhitePatch2 = 0x14;
constexpr unsigned char kItemBlackPatch = 0x16;
constexpr unsigned char kItemDesignCCDPositions = 0x17;

int Be16(const unsigned char* p) { return QX::GetBe16(p); }
int SignedBe16(const unsigned char* p) { return static_cast<std::int16_t>(QX::GetBe16(p)); }
void PutBe16(unsigned char* p, int v) { QX::PutBe16(p, static_cast<std::uint16_t>(v)); }

// A value in 8.8 fixed point, truncated to 16 bits; out-of-range doubles saturate first.
int FixedPoint(double v) {
  const double scaled = v * 256.0;
  if (!(scaled > -2147483648.0 && scaled < 2147483648.0)) return 0;
  return static_cast<int>(scaled) & 0xFFFF;
}

// Process-wide caches of per-camera values, filled at one physical resolution.
struct CameraCache {
  int resolution = -1;  // -1: never filled
  std::array<int, kMaxCameras> a{};
  std::array<int, kMaxCameras> b{};
};
CameraCache g_stopCache;
CameraCache g_startCache;
CameraCache g_blackStartCache;
CameraCache g_blackStopCache;
struct WhiteBlackCache {
  int resolution = -1;
  // Columns in the order start 1, stop 1, start 2, stop 2, start 3, stop 3, each indexed by
  // camera. CIS_GetCamera_StartStopWhiteBlack relies on this order both when filling and when
  // handing out.
  std::array<std::array<int, kMaxCameras>, 6> values{};
};
WhiteBlackCache g_whiteBlackCache;

// A camera index outside the arrays yields -1, so the cached getters need no range check of their
// own.
int FromCache(const std::array<int, kMaxCameras>& values, int camera) {
  return camera >= 0 && camera < kMaxCameras ? values[static_cast<std::size_t>(camera)] : -1;
}

bool InFamilies(int family, std::initializer_list<int> families) {
  return std::find(families.begin(), families.end(), family) != families.end();
}

}  // namespace

int DoubleToInt(double value) {
  return static_cast<int>(value > 0 ? value + 0.5 : value - 0.5);
}

// The end index is inclusive: from 0 to 10 with step 4 averages elements 0, 4 and 8. An empty
// range or a step below 1 gives 0.0, which also keeps the division away from a zero count.
double GetBufferAverage(const unsigned char* buffer, int from, int to, int step) {
  if (from > to || step < 1) return 0.0;
  double sum = 0;
  int count = 0;
  // The wide index keeps i += step from overflowing when the end lies near the largest int.
  for (long long i = from; i <= to; i += step, ++count) sum += buffer[i];
  return sum / count;
}

// Assigning empty caches puts their resolution back to -1, so the next getter reads from the
// device even at an unchanged dpi.
void CScanner::ResetProcessCaches() {
  g_stopCache = {};
  g_startCache = {};
  g_blackStartCache = {};
  g_blackStopCache = {};
  g_whiteBlackCache = {};
  ResetStitchCaches();
}

// Guards the fixed arrays sized by kMaxCameras: callers derive buffer lengths from n, so they must
// stop on a nonzero return. On failure n is 0, not the count that was reported.
int CScanner::CheckedCameraCount(int& n) {
  n = GetCameraCount();
  if (n >= 1 && n <= kMaxCameras) return 0;
  n = 0;
  return kBadCameraCount;
}

// ---- CIS modes ----

// The mode bits are the page's byte 125 even where its length byte says the page is
// shorter: such short pages still carry them (with the fixed dpi table).
unsigned CScanner::ModeBits() {
  if (m_InquiryPages.Read(0xC1) != 0 || !m_InquiryPages.IsAvailable(0xC1)) return 1;
  return m_InquiryPages.GetBuffer(0xC1)[125];
}

// One mode per set bit, and never less than one: 0b0101 gives 2, and a zero byte still gives 1.
int CScanner::Cis_Support_Multible_Modes_Count() { return std::max(std::popcount(ModeBits()), 1); }

// Long pages carry one 16-bit dpi per bit from byte 135 on, so bit 2 is read at 139. Short pages
// use the fixed table, where bit 2 means 1200 and bits above 3 fall back to 600.
int CScanner::ModeDpiOfBit(int bit) {
  if (m_InquiryPages.GetUInt8(0xC1, 3, 0) > kShortPageEnd) {
    const int dpi = m_InquiryPages.GetUInt16(0xC1, static_cast<unsigned char>(kShortPageEnd + 2 * bit), kDefaultModeDpi);
    return dpi == 0 ? kDefaultModeDpi : dpi;
  }
  static constexpr int kFixed[] = {300, 600, 1200, 508};
  return bit <= 3 ? kFixed[bit] : kDefaultModeDpi;
}

// The index counts set bits from the lowest up, not bit numbers: with mode bits 0b0101, index 1 is
// bit 2. Scanners without FLASH_2 and with a single mode skip the table and report the physical
// resolution. A zero mode byte counts as one mode, so on a FLASH_2 scanner index 0 passes the
// range check, matches no bit and ends at the final 600.
int CScanner::Get_Multible_Modes_Indexed(int i) {
  const int modes = Cis_Support_Multible_Modes_Count();
  if (!Uses_FLASH_2() && modes < 2) return GetPhysicalResolution();
  if (i < 0 || i >= modes) {
    if (m_InquiryPages.GetUInt8(0xC1, 3, 0) <= kShortPageEnd) return kDefaultModeDpi;
    // Byte 151 is the word right after the eight per-bit entries at 135 to 149, and serves an
    // index out of range on long pages.
    const int dpi = m_InquiryPages.GetUInt16(0xC1, 151, kDefaultModeDpi);
    return dpi == 0 ? kDefaultModeDpi : dpi;
  }
  const unsigned bits = ModeBits();
  int index = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if ((bits >> bit & 1) == 0) continue;
    if (index++ == i) return ModeDpiOfBit(bit);
  }
  return kDefaultModeDpi;  // unreachable: a byte of no set bits counts as one mode
}

// A mode selected through this object overrides the value in the page. The result is also the key
// of the caches, so a change here decides when they refill.
int CScanner::GetPhysicalResolution() {
  if (m_iSelectedCisDpi > 0) return m_iSelectedCisDpi;
  return m_InquiryPages.GetInt32(0xC3, 8, 0);
}

int CScanner::MaxResolution() {
  const int modes = Cis_Support_Multible_Modes_Count();
  return modes > 1 ? Get_Multible_Modes_Indexed(modes - 1) : GetPhysicalResolution();
}

// With a single mode nothing is stored or sent. Otherwise the dpi is remembered before the write,
// so GetPhysicalResolution reports it whatever the write returns.
int CScanner::Cis_SelectMode(int dpi) {
  if (Cis_Support_Multible_Modes_Count() == 1) return 0;
  m_iSelectedCisDpi = dpi;
  unsigned char data[2];
  PutBe16(data, dpi);
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, 1, kModeBuffer, 0, 2);
  return m_ErrorNo;
}

int CScanner::Cis_GetSelectMode(int& dpi) {
  unsigned char data[2] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(data, 1, kModeBuffer, 0, 2);
  dpi = Be16(data);
  return m_ErrorNo;
}

// The index is left untouched when no mode matches, so callers must set it beforehand; the return
// value is 0 either way. If two modes share a dpi, the later one wins.
int CScanner::Get_Selected_Modes_Index(int& index) {
  const int physical = GetPhysicalResolution();
  const int modes = Cis_Support_Multible_Modes_Count();
  for (int i = 0; i < modes; ++i) {
    if (Get_Multible_Modes_Indexed(i) == physical) index = i;
  }
  return 0;
}

// Unlike Get_Selected_Modes_Index, this reports a missing match as -1. The return value stays 0,
// so callers must test the index.
int CScanner::Get_UseModeForDPI(int dpi, int& index) {
  index = -1;
  const int modes = Cis_Support_Multible_Modes_Count();
  for (int i = 0; i < modes; ++i) {
    if (Get_Multible_Modes_Indexed(i) == dpi) index = i;
  }
  return 0;
}

// Asks the scanner for its mode instead of using the dpi remembered by this object. The first
// match wins, and -1 means the reported dpi belongs to none of the modes.
int CScanner::Cis_GetCurrentUseModeIndex() {
  int dpi = 0;
  Cis_GetSelectMode(dpi);
  const int modes = Cis_Support_Multible_Modes_Count();
  if (modes == 1) return 0;
  for (int i = 0; i < modes; ++i) {
    if (Get_Multible_Modes_Indexed(i) == dpi) return i;
  }
  return -1;
}

int CScanner::CIS_SelectModeForDPI(int dpi) {
  m_ErrorNo = 0;
  const int modes = Cis_Support_Multible_Modes_Count();
  if (modes <= 1) return 0;
  int found = 0;
  // Walking down and overwriting leaves the lowest-indexed mode that is at least the requested
  // dpi. With modes 300, 600 and 1200 a request for 400 takes 1200, then 600, and passes over 300,
  // so 600 is selected. The choice follows index order, not the size of the dpi.
  for (int i = modes - 1; i >= 0; --i) {
    const int modeDpi = Get_Multible_Modes_Indexed(i);
    if (modeDpi >= dpi) found = modeDpi;
  }
  if (found == 0) {
    Log_Msg_Int("ERROR:: illigal DPI mode requested CIS_SelectModeForDPI", dpi);
  }
  return Cis_SelectMode(found);
}

// With a single mode the request comes back unchanged in chosen and nothing is sent.
int CScanner::CIS_SelectModeClosestToDPI(int dpi, int& chosen) {
  m_ErrorNo = 0;
  chosen = dpi;
  const int modes = Cis_Support_Multible_Modes_Count();
  if (modes <= 1) return 0;
  int choice = 0;
  int best = 9999;
  for (int i = modes - 1; i >= 0; --i) {
    const int modeDpi = Get_Multible_Modes_Indexed(i);
    const int distance = std::abs(modeDpi - dpi);
    // The <= lets the lower index win a tie: between 300 and 600 a request for 450 is 150 away
    // from both and ends at 300.
    if (distance <= best) {
      best = distance;
      choice = modeDpi;
      chosen = modeDpi;
    }
  }
  if (choice == 0) {
    Log_Msg_Int("ERROR:: illigal DPI mode requested CIS_SelectModeForDPI", dpi);
  }
  return Cis_SelectMode(choice);
}

// ---- Camera pixel counts ----

int CScanner::GetCameraPhysicalPixels(int& a, int& b, int& c, int& d) {
  a = m_InquiryPages.GetUInt16(0xC6, 15, 0);
  b = m_InquiryPages.GetUInt16(0xC6, 17, 0);
  c = m_InquiryPages.GetUInt16(0xC6, 19, 0);
  d = m_InquiryPages.GetUInt16(0xC6, 21, 0);
  return m_ErrorNo;
}

// The unnamed last int does nothing but select this overload. With FLASH_2 or five or more
// cameras, one count from the layout buffer is given to each camera present; otherwise the page
// supplies four counts and e to h stay 0.
int CScanner::GetCameraPhysicalPixels(int& a, int& b, int& c, int& d, int& e, int& f, int& g, int& h, int) {
  int* counts[kMaxCameras] = {&a, &b, &c, &d, &e, &f, &g, &h};
  for (int* p : counts) *p = 0;
  const int n = GetCameraCount();
  if (Uses_FLASH_2() || n >= 5) {
    unsigned char layout[8] = {};
    m_ErrorNo = m_ScannerInterface.ScanReadBuffer(layout, 1, kPixelLayoutBuffer, 0, sizeof layout);
    const int pixels = Be16(layout + 6);
    for (int i = 0; i < std::min(n, kMaxCameras); ++i) *counts[i] = pixels;
    return m_ErrorNo;
  }
  return GetCameraPhysicalPixels(a, b, c, d);
}

// Without FLASH_2, the page has words for four cameras, so cameras five and up are given the first
// camera's count. Outputs past the camera count from the fifth on stay 0.
int CScanner::GetCameraPhysicalPixels(int& a, int& b, int& c, int& d, int& e, int& f, int& g, int& h) {
  if (Uses_FLASH_2()) {
    int dpi = 0;
    Cis_GetSelectMode(dpi);
    return GetCameraPhysicalPixels(a, b, c, d, e, f, g, h, 0);
  }
  e = f = g = h = 0;
  GetCameraPhysicalPixels(a, b, c, d);
  const int n = GetCameraCount();
  int* later[] = {&e, &f, &g, &h};
  for (int i = 4; i < std::min(n, kMaxCameras); ++i) *later[i - 4] = a;
  return m_ErrorNo;
}

int CScanner::GetCameraPhysicalPixels(int* pixels) {
  return GetCameraPhysicalPixels(pixels[0], pixels[1], pixels[2], pixels[3], pixels[4], pixels[5], pixels[6],
                                 pixels[7]);
}

int CScanner::GetCameraPixels(int* pixels, int max) {
  // The cap of 255 matches the size of the local buffer, and the lower bound turns a negative max
  // or count into an empty request.
  const int k = std::clamp(std::min(max, GetCameraCount()), 0, 255);
  unsigned char counts[2 * 255] = {};
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(counts, 2 * k, 0xFF, 2, got);
  // Clearing up to max first means entries beyond the cameras actually asked for read as 0.
  for (int i = 0; i < max; ++i) pixels[i] = 0;
  for (int i = 0; i < k; ++i) pixels[i] = Be16(counts + 2 * i);
  return m_ErrorNo;
}

// Reads twice: the header alone gives the dimensions, then the whole reply is fetched in a buffer
// of the right size. With 8 cameras, 2 segments and 3 subsegments there are 6 values per camera
// and 48 in all, and each camera takes 2 + 12 bytes. Values are written to out camera after camera
// without the camera numbers.
int CScanner::ReadSubsegmentLayout(int& valuesPerCamera, std::uint16_t* out, int max) {
  // The reply: cameras, segments and subsegments per segment (16 bits each), then per
  // camera its number and one pixel count per segment and subsegment.
  unsigned char header[nsTAVI::kSubsegmentHeaderSize] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(header, 1, kSubsegmentBuffer, 0, sizeof header);
  const long long cameras = Be16(header);
  // Three 16-bit factors can exceed an int, so the products are formed in 64 bits.
  const long long perCamera = static_cast<long long>(Be16(header + 2)) * Be16(header + 4);
  valuesPerCamera = static_cast<int>(std::min<long long>(perCamera, INT_MAX));
  const long long values = cameras * perCamera;
  // valuesPerCamera is already set at this point, so a refused caller still learns it; out has not
  // been touched.
  if (values > max) return kRefused;
  const long long length = nsTAVI::SubsegmentLayoutBytes(cameras, Be16(header + 2), Be16(header + 4));
  std::vector<unsigned char> reply(static_cast<std::size_t>(length), 0);
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(reply.data(), 1, kSubsegmentBuffer, 0,
                                                static_cast<unsigned>(length));
  // The second reply repeats the header, which is skipped here.
  const unsigned char* p = reply.data() + nsTAVI::kSubsegmentHeaderSize;
  std::size_t k = 0;
  for (long long c = 0; c < cameras; ++c) {
    p += 2;  // the camera's number
    for (int v = 0; v < valuesPerCamera; ++v, p += 2) out[k++] = QX::GetBe16(p);
  }
  return m_ErrorNo;
}

int CScanner::GetPictureWidth(int& width) {
  unsigned char counts[8] = {};
  int got = 0;
  const int result = m_ScannerInterface.ScanRead(counts, sizeof counts, 0xFF, 2, got);
  m_ErrorNo = result;
  // The code 0x3B09 is accepted along with 0: the width is still computed and 0 returned, while
  // m_ErrorNo keeps the code. On other results the width is left unchanged.
  if (result != 0 && result != 0x3B09) return result;
  width = Be16(counts) + Be16(counts + 2) + Be16(counts + 4) + Be16(counts + 6);
  return 0;
}

// ---- CIS start/stop and patches ----

int CScanner::CIS_SaveStartStop(const unsigned char* buffer, int length) {
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(buffer, 1, kStartStopBuffer, 0, static_cast<unsigned>(length));
  return m_ErrorNo;
}

// Packs six bytes per camera: start, a 0x01 byte, stop, and another 0x01 byte. Start 300 and stop
// 5000 become 01 2C 01 13 88 01.
int CScanner::CIS_SaveStartStop(const int* start, const int* stop, int n) {
  if (n < 1 || n > kMaxCameras) return m_ErrorNo = kBadCameraCount;
  unsigned char entries[6 * kMaxCameras] = {};
  for (int c = 0; c < n; ++c) {
    unsigned char* e = entries + 6 * c;
    PutBe16(e, start[c]);
    e[2] = 0x01;
    PutBe16(e + 3, stop[c]);
    e[5] = 0x01;
  }
  return CIS_SaveStartStop(entries, 6 * n);
}

int CScanner::CIS_ReadStartStop(unsigned char* buffer, int length, bool bFirstPixel) {
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer, 1, bFirstPixel ? kFirstPixelBuffer : kStartStopBuffer, 0,
                                                static_cast<unsigned>(length));
  return m_ErrorNo;
}

// Both arrays need room for n entries. A count outside 1 to kMaxCameras is refused before any
// transfer, because the local buffer is sized for that maximum.
int CScanner::ReadStartStopEntries(unsigned char id, int* start, int* stop, int n) {
  if (n < 1 || n > kMaxCameras) return m_ErrorNo = kBadCameraCount;
  unsigned char entries[4 * kMaxCameras] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(entries, 1, id, 0, static_cast<unsigned>(4 * n));
  for (int c = 0; c < n; ++c) {
    start[c] = Be16(entries + 4 * c);
    stop[c] = Be16(entries + 4 * c + 2);
  }
  return m_ErrorNo;
}

int CScanner::CIS_ReadStartStop(int* start, int* stop, int n) {
  return ReadStartStopEntries(kStartStopBuffer, start, stop, n);
}

int CScanner::CIS_ReadStartForCamera(int camera, int& start, int& stop, bool bFirstPixel) {
  if (camera < 0 || camera >= kMaxCameras) {
    Log_Msg_Int("Camera index too big", camera);
    return kIndexTooBig;
  }
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  unsigned char entries[6 * kMaxCameras] = {};
  CIS_ReadStartStop(entries, 6 * n, bFirstPixel);
  start = Be16(entries + 4 * camera);
  stop = Be16(entries + 4 * camera + 2);
  return m_ErrorNo;
}

// Shifts each camera's positions by that camera's first pixel, read from the first-pixel buffer.
// Values lie camera after camera: with 3 per camera and a first pixel of 12 for camera 1, elements
// 3 to 5 grow by 12. Since each element is read before the same index is written, in and out may
// be the same array.
int CScanner::CIS_CorrectForStartPhysicalPixel(int perCamera, const int* in, int* out) {
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  for (int c = 0; c < n; ++c) {
    int first = 0, last = 0;
    CIS_ReadStartForCamera(c, first, last, true);
    for (int j = 0; j < perCamera; ++j) out[c * perCamera + j] = in[c * perCamera + j] + first;
  }
  return m_ErrorNo;
}

int CScanner::CIS_MakeNeutralCorrectionWithStartPhysicalPixel(int perCamera, const int* in, int* out) {
  return CIS_CorrectForStartPhysicalPixel(perCamera, in, out);
}

// The first call at a new resolution reads all cameras, and later calls are answered from memory.
// The resolution is recorded before the read, so whatever the arrays then hold is served until the
// resolution changes or the caches are reset.
int CScanner::CIS_GetStart(int camera) {
  const int resolution = GetPhysicalResolution();
  if (g_startCache.resolution != resolution) {
    g_startCache.resolution = resolution;
    if (IsCISScanner()) {
      // The clamp keeps the count within the range that ReadStartStopEntries accepts and the cache
      // arrays can hold.
      CIS_ReadStartStop(g_startCache.a.data(), g_startCache.b.data(), std::clamp(GetCameraCount(), 1, kMaxCameras));
    } else {
      GetCCDStartStopPosition_ByDesign(g_startCache.a.data(), g_startCache.b.data());
    }
  }
  return FromCache(g_startCache.a, camera);
}

// Keeps its own cache apart from CIS_GetStart, so using both getters costs two reads per
// resolution.
int CScanner::CIS_GetStop(int camera) {
  const int resolution = GetPhysicalResolution();
  if (g_stopCache.resolution != resolution) {
    g_stopCache.resolution = resolution;
    CIS_ReadStartStop(g_stopCache.a.data(), g_stopCache.b.data(), std::clamp(GetCameraCount(), 1, kMaxCameras));
  }
  return FromCache(g_stopCache.b, camera);
}

// Meant for FLASH_2 scanners; others are logged and get false. A negative family gives true,
// families 0, 1 and 8 give false, and the remaining ones give true.
bool CScanner::UseStaticStartStop() {
  if (!Uses_FLASH_2()) {
    Log_Msg("CScanner::UseStaticStartStop() is called for a non software scanner. This should not happen.", true);
    return false;
  }
  const int family = GetSoftwareScannerFamily();
  if (family < 0) return true;
  if (family == 0 || family == 1) return false;
  return family != 8;
}

// The item number travels in byte 1 of the buffer itself, so it has to be placed there after the
// clearing and before the read. Values in the replies start at byte 2.
int CScanner::MultiPurposeRead(unsigned char item, unsigned char* buffer, int length) {
  std::memset(buffer, 0, static_cast<std::size_t>(length));
  if (length > 1) buffer[1] = item;
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer, 1, kMultiPurposeBuffer, 0, static_cast<unsigned>(length));
  return m_ErrorNo;
}

// The scanner's answer takes precedence, judged by the second word of the first camera's entry. It
// is read as signed, so 0xFFFF counts as -1 and means no. If the camera count is unusable or the
// read fails, the family list decides and m_ErrorNo is cleared, so the fallback doesn't show up as
// an error.
bool CScanner::CIS_Use_WhitePatch_2() {
  int n = 0;
  unsigned char reply[4 * kMaxCameras + 2];
  if (CheckedCameraCount(n) == 0 && MultiPurposeRead(kItemWhitePatch2, reply, 4 * n + 2) == 0) return SignedBe16(reply + 4) > 0;
  m_ErrorNo = 0;
  return InFamilies(GetSoftwareScannerFamily(), {3, 7, 9, 10, 13, 14, 23, 25, 26, 27, 31, 32, 34, 35});
}

// Works like CIS_Use_WhitePatch_2, but the fallback list names the families that have no black
// patch.
bool CScanner::CIS_Has_BlackPatch() {
  int n = 0;
  unsigned char reply[4 * kMaxCameras + 2];
  if (CheckedCameraCount(n) == 0 && MultiPurposeRead(kItemBlackPatch, reply, 4 * n + 2) == 0) return SignedBe16(reply + 4) > 0;
  m_ErrorNo = 0;
  return !InFamilies(GetSoftwareScannerFamily(), {1, 8, 12, 15, 16, 18, 24, 25, 26, 33});
}

// Each call may query the scanner, since the second white patch decides between 36 and 24. The
// save and read methods recover the number of blocks by comparing the result with 36 * n * n, so
// the factor must change in all three places together: for 2 cameras, 144 means three blocks and
// 96 means two.
int CScanner::WhiteBlackLength(int n) { return (CIS_Use_WhitePatch_2() ? 36 : 24) * n * n; }

int CScanner::CIS_SaveStartStopWhiteBlack(const int* s1, const int* e1, const int* s2, const int* e2,
                                          const int* s3, const int* e3, const double* v1a, const double* v1b,
                                          const double* v1c, const double* v1d, const double* v2a,
                                          const double* v2b, const double* v2c, const double* v2d,
                                          const double* v3a, const double* v3b, const double* v3c,
                                          const double* v3d, int n) {
  if (n < 1 || n > kMaxCameras) return m_ErrorNo = kBadCameraCount;
  const int length = WhiteBlackLength(n);
  const int blocks = length == 36 * n * n ? 3 : 2;
  std::vector<unsigned char> table(static_cast<std::size_t>(length), 0);
  const int* starts[] = {s1, s2, s3};
  const int* stops[] = {e1, e2, e3};
  const double* values[3][4] = {{v1a, v1b, v1c, v1d}, {v2a, v2b, v2c, v2d}, {v3a, v3b, v3c, v3d}};
  for (int block = 0; block < blocks; ++block) {
    for (int c = 0; c < n; ++c) {
      // An entry is 12 bytes: start, stop and four 8.8 values. Blocks follow each other with n
      // entries apiece, so with 2 cameras, block 1 of camera 1 starts at 12 * (1 * 2 + 1) = 36.
      unsigned char* e = table.data() + 12 * (block * n + c);
      PutBe16(e, starts[block] != nullptr ? starts[block][c] : 0);
      PutBe16(e + 2, stops[block] != nullptr ? stops[block][c] : 0);
      for (int v = 0; v < 4; ++v) {
        const double* p = values[block][v];
        // Null arrays are written as zeros. Values are truncated, not rounded: 0.999 is stored as
        // 255 and reads back as 0.99609375.
        PutBe16(e + 4 + 2 * v, p != nullptr ? FixedPoint(p[c]) : 0);
      }
    }
  }
  return CIS_SaveStartStopWhiteBlack(table.data(), length);
}

// Null outputs are skipped, so a caller can ask for positions alone. With two blocks the third
// group of outputs is not written, so callers must initialise it.
int CScanner::CIS_ReadStartStopWhiteBlack(int* s1, int* e1, int* s2, int* e2, int* s3, int* e3, double* v1a,
                                          double* v1b, double* v1c, double* v1d, double* v2a, double* v2b,
                                          double* v2c, double* v2d, double* v3a, double* v3b, double* v3c,
                                          double* v3d, int n) {
  if (n < 1 || n > kMaxCameras) return m_ErrorNo = kBadCameraCount;
  const int length = WhiteBlackLength(n);
  const int blocks = length == 36 * n * n ? 3 : 2;
  std::vector<unsigned char> table(static_cast<std::size_t>(length), 0);
  CIS_ReadStartStopWhiteBlack(table.data(), length);
  int* starts[] = {s1, s2, s3};
  int* stops[] = {e1, e2, e3};
  double* values[3][4] = {{v1a, v1b, v1c, v1d}, {v2a, v2b, v2c, v2d}, {v3a, v3b, v3c, v3d}};
  for (int block = 0; block < blocks; ++block) {
    for (int c = 0; c < n; ++c) {
      const unsigned char* e = table.data() + 12 * (block * n + c);
      if (starts[block] != nullptr) starts[block][c] = Be16(e);
      if (stops[block] != nullptr) stops[block][c] = Be16(e + 2);
      for (int v = 0; v < 4; ++v) {
        if (values[block][v] != nullptr) values[block][v][c] = Be16(e + 4 + 2 * v) / 256.0;
      }
    }
  }
  return m_ErrorNo;
}

int CScanner::CIS_SaveStartStopWhiteBlack(const unsigned char* buffer, int length) {
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(buffer, 1, kWhiteBlackBuffer, 0, static_cast<unsigned>(length));
  return m_ErrorNo;
}

int CScanner::CIS_ReadStartStopWhiteBlack(unsigned char* buffer, int length) {
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(buffer, 1, kWhiteBlackBuffer, 0, static_cast<unsigned>(length));
  return m_ErrorNo;
}

int CScanner::CIS_GetCamera_StartStopWhiteBlack(int camera, int& s1, int& e1, int& s2, int& e2, int& s3, int& e3) {
  const int resolution = GetPhysicalResolution();
  auto& v = g_whiteBlackCache.values;
  if (g_whiteBlackCache.resolution != resolution) {
    g_whiteBlackCache.resolution = resolution;
    // Clearing matters because a two-block reply leaves the last two columns unwritten; they then
    // read as 0 instead of values from an earlier resolution.
    for (auto& column : v) column.fill(0);
    CIS_ReadStartStopWhiteBlack(v[0].data(), v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data(),
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, std::clamp(GetCameraCount(), 1, kMaxCameras));
  }
  int* out[] = {&s1, &e1, &s2, &e2, &s3, &e3};
  for (std::size_t i = 0; i < 6; ++i) *out[i] = FromCache(v[i], camera);
  // When the cache answers, no transfer happens here, so this is the result left by an earlier
  // call.
  return m_ErrorNo;
}

// ---- K-plate and CCD black ----

int CScanner::GetKPlatePosition(_eOrmSide side, int& start, int& stop) {
  unsigned char reply[6];
  MultiPurposeRead(side == eOrmSideLeft ? kItemKPlatePositionLeft : kItemKPlatePositionRight, reply, sizeof reply);
  start = Be16(reply + 2);
  // The device keeps a first pixel and a count, while callers use an inclusive stop: start 100 and
  // count 50 give stop 149. A count of 0 gives a stop one below the start.
  stop = start + Be16(reply + 4) - 1;
  return m_ErrorNo;
}

int CScanner::SetKPlatePosition(_eOrmSide side, int start, int stop) {
  unsigned char data[6] = {0, side == eOrmSideLeft ? kItemKPlatePositionLeft : kItemKPlatePositionRight};
  PutBe16(data + 2, start);
  // Turns the inclusive stop back into a count, the inverse of GetKPlatePosition: 100 to 149 is
  // sent as 50.
  PutBe16(data + 4, stop - start + 1);
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, 1, kMultiPurposeBuffer, 0, sizeof data);
  return m_ErrorNo;
}

int CScanner::GetKPlateIntensity(_eOrmSide side, double& a, double& b, double& c, double& d) {
  unsigned char reply[10];
  MultiPurposeRead(side == eOrmSideLeft ? kItemKPlateIntensityLeft : kItemKPlateIntensityRight, reply,
                   sizeof reply);
  double* out[] = {&a, &b, &c, &d};
  for (int i = 0; i < 4; ++i) *out[i] = Be16(reply + 2 + 2 * i) / 256.0;
  return m_ErrorNo;
}

int CScanner::SetKPlateIntensity(_eOrmSide side, double a, double b, double c, double d) {
  unsigned char data[10] = {0, side == eOrmSideLeft ? kItemKPlateIntensityLeft : kItemKPlateIntensityRight};
  const double values[] = {a, b, c, d};
  // v x 256 + 0.5, truncated.
  for (int i = 0; i < 4; ++i) PutBe16(data + 2 + 2 * i, FixedPoint(values[i] + 0.5 / 256.0));
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, 1, kMultiPurposeBuffer, 0, sizeof data);
  return m_ErrorNo;
}

int CScanner::GetKPLateLeftToZeroOffset(int& offset) {
  unsigned char reply[4];
  MultiPurposeRead(kItemKPlateLeftToZero, reply, sizeof reply);
  offset = Be16(reply + 2);
  return m_ErrorNo;
}

// Both arrays need room for one entry per camera. Each reply entry is a start and a count, turned
// into an inclusive stop as in GetKPlatePosition. A bad camera count returns before anything is
// written.
int CScanner::ReadPositions(unsigned char item, int* start, int* stop) {
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  unsigned char reply[4 * kMaxCameras + 2];
  MultiPurposeRead(item, reply, 4 * n + 2);
  for (int c = 0; c < n; ++c) {
    start[c] = Be16(reply + 2 + 4 * c);
    stop[c] = start[c] + Be16(reply + 4 + 4 * c) - 1;
  }
  return m_ErrorNo;
}

int CScanner::GetCCDBlackPosition(int* start, int* stop) { return ReadPositions(kItemCCDBlackPosition, start, stop); }

int CScanner::GetCCDStartStopPosition_ByDesign(int* start, int* stop) {
  return ReadPositions(kItemDesignCCDPositions, start, stop);
}

// Fetches starts and stops together but serves only the starts; GetCCDBlackStop fills a separate
// cache with its own read.
int CScanner::GetCCDBlackStart(int camera) {
  const int resolution = GetPhysicalResolution();
  if (g_blackStartCache.resolution != resolution) {
    g_blackStartCache.resolution = resolution;
    GetCCDBlackPosition(g_blackStartCache.a.data(), g_blackStartCache.b.data());
  }
  return FromCache(g_blackStartCache.a, camera);
}

int CScanner::GetCCDBlackStop(int camera) {
  const int resolution = GetPhysicalResolution();
  if (g_blackStopCache.resolution != resolution) {
    g_blackStopCache.resolution = resolution;
    GetCCDBlackPosition(g_blackStopCache.a.data(), g_blackStopCache.b.data());
  }
  return FromCache(g_blackStopCache.b, camera);
}

// The four arrays must be non-null and hold one level per camera. Bytes are grouped by camera, so
// level i of camera cam sits at 2 + 8 * cam + 2 * i: the third level of camera 1 is at byte 14.
int CScanner::SetCCDBlackLevels(const double* a, const double* b, const double* c, const double* d) {
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  unsigned char data[8 * kMaxCameras + 2] = {0, kItemCCDBlackLevels};
  const double* levels[] = {a, b, c, d};
  for (int cam = 0; cam < n; ++cam) {
    // Rounds to the nearest 1/256, and PutBe16 then keeps the low 16 bits: 2.25 is sent as 576.
    for (int i = 0; i < 4; ++i) PutBe16(data + 2 + 8 * cam + 2 * i, DoubleToInt(levels[i][cam] * 256.0));
  }
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(data, 1, kMultiPurposeBuffer, 0, static_cast<unsigned>(8 * n + 2));
  return m_ErrorNo;
}

int CScanner::GetCCDBlackLevels(double* a, double* b, double* c, double* d) {
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  unsigned char reply[8 * kMaxCameras + 2];
  MultiPurposeRead(kItemCCDBlackLevels, reply, 8 * n + 2);
  double* levels[] = {a, b, c, d};
  for (int cam = 0; cam < n; ++cam) {
    // Words are taken as unsigned, so the levels returned lie between 0 and just under 256.
    for (int i = 0; i < 4; ++i) levels[i][cam] = Be16(reply + 2 + 8 * cam + 2 * i) / 256.0;
  }
  return m_ErrorNo;
}
