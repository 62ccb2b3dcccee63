// The design data of a software scanner: what its inquiry pages 0xC0 to 0xC7 and a few
// read buffers tell (or, where the host manages the pixels, its model configuration)
// stored into the engine's scanner data, line mask and the model configuration.
//
// Counts that come from the scanner (cameras, modes, buffer size, padding) are outside
// input: they are checked against what the engine's fixed tables hold before they are
// used to size or index anything.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/line_mask.h"
#include "engine/mode_data.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Result that the readers here return when they refuse a value themselves. Failures of read
// buffers and of the engine's buffer size are passed on with their own codes instead.
constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
// Bytes read from buffer 0x01, one signed stitch value per camera boundary. GetStitchValues also
// caps its boundary loop with this number, so the index stays inside the local array.
constexpr int kStitchBufferSize = 14;
constexpr int kMaxGapRangePixels = 256;


// What every reader works on.
struct tScanner {
  // The handle is kept next to the pointers because logging, buffer reads and the public helpers
  // take the handle. The four pointers are copied from g_ScannerInfo and nothing here deletes
  // them.
  int h;
  CCorvane* engine;
  CScannerData* data;
  CLineMask* mask;
  CConfMgr* conf;
};

// Fills s from the handle's entry in g_ScannerInfo. It returns true only when the handle is legal
// and all four pointers are set, which is why the readers dereference them without a check. After
// false, s may be partly filled and must not be used.
bool Get(int h, tScanner& s) {
  if (!IsLegalHandle(h)) return false;
  const tScannerEntry& r = g_ScannerInfo[h];
  s = {h, r.pCorvane, r.pScannerData, r.pLineMask, r.pConfMgr};
  return s.engine != nullptr && s.data != nullptr && s.mask != nullptr && s.conf != nullptr;
}

// A firmware buffer read with mode 1 at offset 0; the error line on failure.
int ReadBuffer(int h, std::uint8_t id, std::uint8_t* buffer, std::uint32_t length, const char* error) {
  const int result = INTERNAL_scanReadBuffer(h, buffer, 1, id, 0, length);
  // A null error leaves the message to the caller. GetStitchValues uses that, since it still
  // stores values after a failed read and then writes its own lines.
  if (result != 0 && error != nullptr) TraceLine(1, "%s", error);
  return result;
}

// Takes the size from bytes 24 to 27 of page 0xC1. Zero is refused, and a size above
// kMaxBufferSize is reduced to it and logged rather than refused.
int GetBufferSize(const tScanner& s, const std::uint8_t* c1) {
  const std::uint32_t size = QX::GetBe32(c1 + 24);
  if (size == 0) {
    TraceLine(1, " Scanner buffer size 0 refused");
    return kNotSupported;
  }
  // The minimum is taken while the value is still unsigned. 0xFFFFFFFF therefore counts as very
  // large and is cut to the limit; converted to int first it would be -1 and pass as the smaller
  // one.
  int use = static_cast<int>(std::min<std::uint32_t>(size, kMaxBufferSize));
  if (size > static_cast<std::uint32_t>(kMaxBufferSize)) {
    char line[96];
    std::snprintf(line, sizeof line, "Changing scanner buffer size from %d to %d bytes", static_cast<int>(size), use);
    EngineLog(s.h, false, line);
    TraceLine(1, " %s", line);
  }
  const int result = s.engine->SetBufferSize(use);
  if (result != 0) TraceLine(1, " Error in setting buffersize in Corvane");
  return result;
}

// Turns the binning bits of page 0xC1, byte 125, into the engine's list of modes. The number
// handed back counts only bits 0 to 2, and GetScannerDesignData uses it to run its per-mode steps.
int GetBinningModes(const tScanner& s, const std::uint8_t* c1, const std::uint8_t* c3, int* modes) {
  unsigned char bits = c1[125];
  // The lowest bit is cleared before the model and the count see it. On an old family 0x07 becomes
  // 0x06, which leaves two modes, by default 600 and 1200 dpi.
  if (IgnoreLowestBinningMode(s.h, bits, c1)) bits &= static_cast<unsigned char>(~1u);
  s.conf->SetBinning(bits);
  *modes = std::popcount(static_cast<unsigned>(bits & 0x07));
  int result = 0;
  const int optical = static_cast<int>(QX::GetBe32(c3 + 8));
  // With none of the three low bits set, the only mode is the optical resolution of page 0xC3. The
  // line mask gets no mode count here and *modes stays 0.
  if (*modes == 0) {
    s.data->SetNrModes(1);
    result = s.data->AddMode(0, optical, 0xFF) ? 0 : kNotSupported;
  } else {
    s.data->SetNrModes(*modes);
    s.mask->SetNrModes(*modes);
    bool table = false;
    // One non-zero byte in 135 to 150 is enough to take the resolutions from the page. Those 16
    // bytes hold eight big-endian 16-bit dpi values, one for each binning bit.
    for (int i = 135; i <= 150; ++i) table = table || c1[i] != 0;
    int index = 0;
    if (table) {
      for (int k = 0; k < 8 && result == 0; ++k) {
        // Entry k belongs to bit k, so bit 2 reads bytes 139 and 140. The index moves only for a
        // bit that is set: with 0x06, bit 1 becomes mode 0 and bit 2 becomes mode 1, without a
        // gap.
        if ((bits & (1u << k)) != 0) {
          result = AddMode(s.h, static_cast<int>(QX::GetBe16(c1 + 135 + 2 * k)), index++, static_cast<unsigned char>(1u << k));
        }
      }
    } else {
      // Used when the page has no table: bits 0, 1 and 2 stand for these resolutions in this
      // order.
      static constexpr int kDefaultDpi[3] = {300, 600, 1200};
      for (int k = 0; k < 3 && result == 0; ++k) {
        if ((bits & (1u << k)) != 0) result = AddMode(s.h, kDefaultDpi[k], index++, static_cast<unsigned char>(1u << k));
      }
    }
  }
  EngineLog(s.h, false, "Optical resolution (0xC3, byte 8-11): ", optical);
  EngineLog(s.h, false, "FW EHA/ALE support (0xC1, byte 86): ", c1[86]);
  EngineLog(s.h, false, "SWS EHA/ALE support (overrides FW): ", s.conf->EHAorALESupport());
  return result;
}

// Reads the camera count from bytes 4 to 7 of page 0xC5 and gives it to the scanner data, the line
// mask and the model. Later readers loop and size their reads with this count, so nothing is
// stored before the range check.
int GetNrCam(const tScanner& s, const std::uint8_t* c5, int* cameras) {
  const std::uint32_t n = QX::GetBe32(c5 + 4);
  TraceLine(3, " NrCameraBoard: %u", n);
  TraceLine(3, " NrCamera: %u", n);
  // Compared as unsigned, so a count such as 0x80000001 is too large instead of negative.
  if (n < 1 || n > static_cast<std::uint32_t>(kMaxCameras)) {
    TraceLine(1, " Camera count out of range: %u", n);
    // The value is capped at 0x7FFFFFFF so that the logged number cannot turn negative in the
    // conversion to int.
    EngineLog(s.h, true, "Camera count out of range:", static_cast<int>(std::min<std::uint32_t>(n, 0x7FFFFFFF)));
    return kNotSupported;
  }
  *cameras = static_cast<int>(n);
  s.data->SetNrCam(*cameras);
  // The mask throws when it gets a camera count before its modes are set. GetBinningModes
  // therefore has to run first.
  s.mask->SetNrCam(*cameras);
  s.conf->SetNrCam(*cameras);
  return 0;
}

// Byte 11 of page 0xC1 selects the paper path: 0 is side load, while 1, 2 and 13 are centre load,
// for which the model supplies the centre offset. Another value is refused, because no offset
// could be chosen for it.
int GetCenterOrSideLoad(const tScanner& s, const std::uint8_t* c1) {
  const std::uint8_t value = c1[11];
  if (value == 0) {
    s.data->SetCenterLoad(false);
  } else if (value == 1 || value == 2 || value == 13) {
    s.data->SetCenterLoad(true);
    s.data->SetCenterOffset(s.conf->GetCenterOffset());
  } else {
    TraceLine(1, " Unknown center or side load value: %d", value);
    EngineLog(s.h, true, "Unknown center or side load value", value);
    return kNotSupported;
  }
  return 0;
}

// Stores the physical width of page 0xC6 and the scan width of page 0xC1, then lets the engine
// decide which of the two becomes the allowed width. The engine call gets no width as argument, so
// both are stored before it. It runs again for each mode, since the answer may depend on the
// resolution.
int GetScanWidth(const tScanner& s, const std::uint8_t* c1, const std::uint8_t* c6) {
  const int physical = static_cast<int>(QX::GetBe32(c6 + 23));
  const int width = static_cast<int>(QX::GetBe32(c1 + 28));
  s.data->SetPhysicalWidth(physical);
  s.data->SetOrgScanWidth(width);
  s.data->SetMinScanWidth(static_cast<int>(QX::GetBe32(c1 + 61)));
  bool allowed = false;
  if (s.engine->IsScanPhysicalWidthAndDpiAllowed(&allowed) != 0) {
    TraceLine(1, " Error in GetScanWidth");
    return kNotSupported;
  }
  s.data->SetAllowedScanWidth(allowed ? physical : width);
  return 0;
}

int GetDPI(const tScanner& s, const std::uint8_t* c2, const std::uint8_t* c3) {
  EngineLog(s.h, false, "Optical resolution X:", static_cast<int>(QX::GetBe32(c2 + 4)));
  EngineLog(s.h, false, "Optical resolution Y:", static_cast<int>(QX::GetBe32(c2 + 20)));
  s.data->SetMinDpiX(static_cast<int>(QX::GetBe32(c2 + 8)));
  s.data->SetMaxDpiX(static_cast<int>(QX::GetBe32(c2 + 12)));
  s.data->SetMinDpiY(static_cast<int>(QX::GetBe32(c2 + 24)));
  s.data->SetMaxDpiY(static_cast<int>(QX::GetBe32(c2 + 28)));
  // The listed resolutions are logged as far as the page holds them.
  const std::uint32_t listed = std::min<std::uint32_t>(QX::GetBe32(c3 + 4), (255 - 12) / 4);
  char line[300];
  int at = std::snprintf(line, sizeof line, "Nr Dpi : %d, which are: ", static_cast<int>(QX::GetBe32(c3 + 4)));
  // At most (255 - 12) / 4 = 60 entries are read, the last one ending at byte 251. snprintf
  // returns the length it wanted to write, so after a cut text `at` can exceed 300; the loop
  // condition then stops before the pointer leaves the array and the remaining size wraps.
  for (std::uint32_t i = 0; i < listed && at > 0 && at < static_cast<int>(sizeof line); ++i) {
    at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%u ", QX::GetBe32(c3 + 12 + 4 * i));
  }
  EngineLog(s.h, false, line);
  return 0;
}

// Unlike the other readers this one leaves by exception on an unknown value. What is thrown is a
// string literal, so a handler must catch const char* (or everything), and the rest of the design
// data is not loaded.
int GetModeSupport(const tScanner& s, const std::uint8_t* c1) {
  switch (c1[8]) {
    case 0: s.data->SetModeSupport(eGrayOnly); break;
    case 1: s.data->SetModeSupport(eGrayAndColor); break;
    case 2: s.data->SetModeSupport(eColorOnly); break;
    default: throw "Unknown color mode";
  }
  return 0;
}

// Copies the sensor segments from the model for each camera, segment and tone at this dpi. One
// combination the model lacks ends the step, with the earlier ones already stored. Models without
// segments pass straight through.
int GetSegmentLayout(const tScanner& s, int cameras, int dpi) {
  if (!s.conf->HasSegments()) return 0;
  const int segments = s.conf->GetNrSegments();
  for (int c = 0; c < cameras; ++c) {
    s.data->SetNrSegments(c, segments);
    for (int g = 0; g < segments; ++g) {
      for (eScanMode mode : {eGrayTone, eColorTone}) {
        tSegment segment{};
        if (!s.conf->GetSegment(dpi, mode, c, g, &segment)) return kNotSupported;
        s.data->SetSegmentLayout(c, mode, g, segment.SgTotalPixels, segment.Ref, segment.DummyStart,
                                 segment.ImagePixels, segment.DummyEnd);
      }
    }
  }
  return 0;
}

// Stores how many dummy and real pixels each camera line has. StartStopDesign and LogicalStartStop
// read these numbers back from the scanner data, so this step must come before the area layout.
int GetCameraLayout(const tScanner& s, int cameras, int modes, int mode, int dpi) {
  int result = 0;
  if (s.conf->PixelMgtIsDoneInFW()) {
    std::array<std::uint8_t, CScannerData::kMaxNrModes * 16> buffer{};
    result = ReadBuffer(s.h, 0x9C, buffer.data(), static_cast<std::uint32_t>(modes * 16),
                        " Error in scanReadBuffer 0x01, 0x9C");
    if (result == 0) {
      // Buffer 0x9C holds one 16-byte record per mode, so mode 1 starts at byte 16. The same
      // record is stored for each camera.
      const std::uint8_t* r = buffer.data() + mode * 16;
      for (int c = 0; c < cameras; ++c) {
        // The record is ordered start dummies, end dummies, total, real, while the setter takes
        // start, real, end, total. That is why the offsets run 0, 12, 4, 8.
        s.data->SetCameraLayout(c, static_cast<int>(QX::GetBe32(r)), static_cast<int>(QX::GetBe32(r + 12)),
                                static_cast<int>(QX::GetBe32(r + 4)), static_cast<int>(QX::GetBe32(r + 8)));
      }
    }
  } else {
    for (int c = 0; c < cameras; ++c) {
      tCameraLayout layout{};
      if (!s.conf->GetCameraLayout(dpi, c, &layout)) {
        // A camera without a layout fails the step, but the loop goes on and stores the layouts
        // the model does have.
        result = kNotSupported;
        continue;
      }
      s.data->SetCameraLayout(c, layout.NrDummyStartPixels, layout.NrRealPixels, layout.NrDummyEndPixels,
                              layout.NrTotalPixels);
    }
  }
  if (result != 0) TraceLine(1, " Error in GetCameraLayout");
  return result;
}

// Accepts one gain format only: bytes 8 to 13 of page 0xC6 all equal to 8. Zeros in bytes 10 and
// 13 get their own log text, and both other outcomes are refused.
int GetPixelGainPrecision(const tScanner& s, const std::uint8_t* c6, int* precision) {
  int result = 0;
  *precision = 0;
  const bool eights = c6[8] == 8 && c6[9] == 8 && c6[11] == 8 && c6[12] == 8;
  if (eights && c6[10] == 8 && c6[13] == 8) {
    *precision = 2;
  } else if (eights && c6[10] == 0 && c6[13] == 0) {
    EngineLog(s.h, true, "Unsupported gain precision in GetPixelGainPrecision");
    result = kNotSupported;
  } else {
    EngineLog(s.h, true, "Unexpected gain precision in GetPixelGainPrecision");
    result = kNotSupported;
  }
  // Byte 47 is checked even after a refused gain format, but its line is logged only when the gain
  // was accepted, so that one refusal gives one line.
  if (c6[47] != 1) {
    if (result == 0) EngineLog(s.h, true, "Vy scanner: not supported");
    return kNotSupported;
  }
  s.data->SetPixelShiftOffset(2);
  return result;
}

// Stores for each camera the first pixel and length of its image area, physical and logical. With
// firmware-managed pixels they come from buffers 0x92 and 0x93, otherwise from the model, which
// also describes the patch areas. The mode must be applied and the camera layouts stored before
// the call.
int StartStopDesign(const tScanner& s, int cameras, int modes, int mode) {
  int result = 0;
  if (s.conf->PixelMgtIsDoneInFW()) {
    std::array<std::uint8_t, CScannerData::kMaxNrModes * kMaxCameras * 4> design{};
    std::array<std::uint8_t, kMaxCameras * 4> logical{};
    result = ReadBuffer(s.h, 0x92, design.data(), static_cast<std::uint32_t>(modes * cameras * 4),
                        " Error in scanReadBuffer 0x01, 0x92");
    if (result == 0) {
      result = ReadBuffer(s.h, 0x93, logical.data(), static_cast<std::uint32_t>(cameras * 4),
                          " Error in scanReadBuffer 0x01, 0x93");
    }
    if (result == 0) {
      for (int c = 0; c < cameras; ++c) {
        const int d = s.data->GetNrDummyStartPixels(c);
        // Records of 4 bytes are grouped by mode, then by camera. With 3 cameras, mode 1 and
        // camera 2 give record 5, at byte 20. Buffer 0x93 has no mode level and is indexed by
        // camera alone.
        const std::uint8_t* a = design.data() + (mode * cameras + c) * 4;
        const std::uint8_t* l = logical.data() + c * 4;
        const int start = static_cast<int>(QX::GetBe16(a));
        const int stop = static_cast<int>(QX::GetBe16(a + 2));
        const int logStart = static_cast<int>(QX::GetBe16(l));
        const int logStop = static_cast<int>(QX::GetBe16(l + 2));
        // The scanner counts from the first dummy pixel and the engine from the first real one, so
        // the start dummies are subtracted from both starts. The stop is exclusive: start 100,
        // stop 1100 and 40 dummies give first pixel 60 and length 1000.
        s.data->SetAreaLayout(c, eIM, start - d, stop - start, logStart - d, logStop - logStart);
      }
    }
  } else {
    const int dpi = s.data->GetAppliedMode();
    for (int c = 0; c < cameras && result == 0; ++c) {
      int start = 0, stop = 0, length = 0;
      if (!s.conf->GetAreaLayout(dpi, c, eIM, &start, &stop, &length)) {
        result = kNotSupported;
        break;
      }
      int logStart = 0, logStop = 0;
      LogicalStartStop(*s.data, *s.conf, c, cameras, start, stop, &logStart, &logStop);
      // Here the logical stop is the last pixel itself, hence the + 1 for the length, unlike the
      // exclusive stop in the buffers above.
      s.data->SetAreaLayout(c, eIM, start, length, logStart, logStop - logStart + 1);
      for (int type = 1; type <= 6 && result == 0; ++type) {
        const eAreaType area = static_cast<eAreaType>(type);
        // Patch areas the model does not have are skipped. For one it does have, a missing layout
        // is an error.
        if (!s.conf->GetPatchAvailable(area)) continue;
        if (!s.conf->GetAreaLayout(dpi, c, area, &start, &stop, &length)) {
          result = kNotSupported;
          break;
        }
        // Patch areas carry no logical range; -1 fills both places.
        s.data->SetAreaLayout(c, area, start, length, -1, -1);
      }
    }
    // A width the outer cameras cannot cover fails here, at the first open, as it fails the
    // restore of the saved start/stop record at every later one: a device that opened once
    // and saved would otherwise never open again.
    if (result == 0) result = s.data->SetShielding(false);
  }
  // The notification is sent after a failure too, when some of the areas may already have changed.
  s.engine->Notify(eAreas);
  if (result != 0) TraceLine(1, " Error in GetPhysicalAndLogicalStartStopDesign");
  return result;
}

// Loads the stitch correction of each camera boundary, for firmware-managed pixels only. Three
// cameras have two boundaries and use the first two bytes of the buffer.
int GetStitchValues(const tScanner& s, int cameras) {
  if (!s.conf->PixelMgtIsDoneInFW()) return 0;
  std::uint8_t buffer[kStitchBufferSize] = {};
  const int result = ReadBuffer(s.h, 0x01, buffer, sizeof buffer, nullptr);
  const int boundaries = std::min(cameras - 1, kStitchBufferSize);
  for (int b = 0; b < boundaries; ++b) {
    // The bytes are signed, so 0xFF means -1. After a failed read zeros are stored before the
    // error is returned, so that no values of an earlier load remain.
    s.data->SetCameraBoundaryStitchValue(0, b, result == 0 ? static_cast<std::int8_t>(buffer[b]) : 0);
  }
  if (result != 0) {
    TraceLine(1, " Error reading stitch values: 0x01, 0x01");
    TraceLine(1, " Error in GetStitchValues");
    return result;
  }
  // Activation comes last because it works on the values the loop has just stored.
  return s.data->ActivateCurrentStitchValues();
}

// Sets how far stitching may move on the left and right side of each camera. The outer side of the
// first and of the last camera has no neighbour and is always 0.
int GetStitchLimits(const tScanner& s, int cameras) {
  int result = 0;
  const int last = cameras - 1;
  if (!s.conf->PixelMgtIsDoneInFW()) {
    const int limit = s.conf->GetStitchArea(s.data->GetAppliedMode());
    for (int c = 0; c < cameras; ++c) {
      s.data->SetStitchLimits(c, c == 0 ? 0 : limit, c == last ? 0 : limit);
    }
  } else if (cameras > 1) {
    std::array<std::uint8_t, (kMaxCameras - 1) * 2> buffer{};
    result = ReadBuffer(s.h, 0x95, buffer.data(), static_cast<std::uint32_t>(last * 2),
                        " Error in scanReadBuffer 0x01, 0x95");
    if (result == 0) {
      for (int c = 0; c < cameras; ++c) {
        // Buffer 0x95 holds two bytes per boundary: the right limit of the camera before it, then
        // the left limit of the camera after it. Camera 2 thus finds its left limit in byte 3 and
        // its right limit in byte 4.
        const int left = c == 0 ? 0 : buffer[2 * c - 1];
        const int right = c == last ? 0 : buffer[2 * c];
        s.data->SetStitchLimits(c, left, right);
      }
    }
  } else {
    // A single camera has no boundary, so there is nothing to read and the request length would be
    // 0.
    s.data->SetStitchLimits(0, 0, 0);
  }
  s.engine->Notify(eRandomStitchLimits);
  if (result != 0) TraceLine(1, " Error in GetStitchLimits");
  return result;
}

// Gives the staggered cameras their delay in lines. Shift 0 delays the even camera numbers and
// shift 1 the odd ones; with another shift nothing is stored and the engine is not notified.
int GetCameraCoarseDelay(const tScanner& s, int cameras, int dpi) {
  const int shift = s.conf->GetConfigurationShift();
  if (shift != 0 && shift != 1) return 0;
  const int delay = s.conf->GetCoarseDelay_100mm();
  EngineLog(s.h, false, "CoarseDelay_100mm", delay);
  s.data->SetCameraDelay_100mm(static_cast<unsigned>(delay));
  for (int c = 0; c < cameras; ++c) {
    // The delay is in hundredths of a millimetre: divided by 100 and 25.4 it is in inches, times
    // dpi in lines, and 0.5 rounds it. A delay of 254 gives 120 lines at 1200 dpi and 30 at 300
    // dpi.
    const int value = (c + shift) % 2 == 1 ? 0 : static_cast<int>(delay * dpi / 25.4 / 100.0 + 0.5);
    s.data->SetCameraCoarseDelay(c, value);
  }
  s.engine->Notify(static_cast<eNotification>(5));
  return 0;
}

// Derives the delay between the three colour rows from byte 56 of page 0xC4. The low seven bits
// are the row distance at the highest optical resolution, the top bit is the order of the rows. A
// distance of 0 returns early and stores nothing.
int GetLineDelay(const tScanner& s, int cameras, const std::uint8_t* c4) {
  EngineLog(s.h, false, "Line delay read");
  const std::uint8_t v = c4[56];
  if ((v & 0x7F) == 0) {
    EngineLog(s.h, false, "No RGB Line Delay");
    return 0;
  }
  const int max = s.data->GetMaxOpticalResolution();
  if (max <= 0) return kNotSupported;
  // Scales the distance to the applied mode. Byte 0x83 at 600 of 1200 dpi gives x = 1.5 and n = 2,
  // so the colours get 0, 2 and 4 lines; 0x03 gives 4, 2 and 0.
  const double x = static_cast<double>(s.data->GetAppliedMode()) / max * (v & 0x7F);
  const int n = static_cast<int>(x + 0.5);
  for (int c = 0; c < cameras; ++c) {
    for (int colour = 0; colour < 3; ++colour) {
      s.data->SetLineDelay(c, colour, (v & 0x80) != 0 ? colour * n : (2 - colour) * n);
    }
  }
  // The maximum comes from the unrounded distance: in the same example it is 3, not twice the
  // rounded 2.
  s.data->SetMaxLineDelay(static_cast<int>(2 * x));
  return 0;
}

int GetLostPixels(const tScanner& s) {
  if (!s.conf->HasLostPixels()) return 0;
  std::uint8_t buffer[4] = {};
  const int result = ReadBuffer(s.h, 0x96, buffer, sizeof buffer, " Error in GetLostPixels");
  if (result != 0) return result;
  s.data->SetLostPixels(eGrayTone, eFirstEnd, buffer[0]);
  s.data->SetLostPixels(eGrayTone, eLastEnd, buffer[1]);
  s.data->SetLostPixels(eColorTone, eFirstEnd, buffer[2]);
  s.data->SetLostPixels(eColorTone, eLastEnd, buffer[3]);
  return 0;
}

// Loads pipeline offsets and pixel shifts into the line mask, for models that have them. The
// buffer starts with one byte for the number of cameras it supports, followed by 6-byte records
// grouped by mode, then camera.
int GetPipelineOffsets(const tScanner& s, int cameras, int modes, int mode) {
  if (!s.conf->HasPipelineOffsets_Etc()) return 0;
  std::array<std::uint8_t, 1 + CScannerData::kMaxNrModes * kMaxCameras * 6> buffer{};
  const int result = ReadBuffer(s.h, 0x9D, buffer.data(), static_cast<std::uint32_t>(1 + modes * cameras * 6),
                                " Error reading pipeLine offsets and pixel shifts");
  if (result != 0) return result;
  if (buffer[0] < cameras) {
    EngineLog(s.h, true, "Not enough cameras supported: ", buffer[0]);
    return kNotSupported;
  }
  for (int c = 0; c < cameras; ++c) {
    // With 3 cameras the record of mode 1, camera 0 starts at byte 1 + 3 * 6 = 19. Within a record
    // the colour value comes before the gray one, for offsets and for shifts.
    const std::uint8_t* e = buffer.data() + 1 + (mode * cameras + c) * 6;
    s.mask->SetPipeLineOffset(eColorTone, c, static_cast<int>(QX::GetBe16(e)));
    s.mask->SetPipeLineOffset(eGrayTone, c, static_cast<int>(QX::GetBe16(e + 2)));
    s.mask->SetPixelShift(eColorTone, c, e[4]);
    s.mask->SetPixelShift(eGrayTone, c, e[5]);
  }
  return 0;
}

// Gives each camera the same set of gap pixels to interpolate. The model's list can have any
// length, while the set is a fixed table, so ranges beyond kMaxPixelRanges are dropped.
int GetMissingGapPixels(const tScanner& s, int cameras, int dpi) {
  if (!s.conf->HasMissingGapPixels()) return 0;
  std::vector<tPixelRange> list;
  s.conf->GetMissingGapPixels(dpi, &list);
  tPixelRangeSet set{};
  // Slots past NrRanges keep -1 so that they do not look like a range at pixel 0.
  for (tPixelRange& range : set.Ranges) range = {-1, -1};
  set.NrRanges = static_cast<int>(std::min<std::size_t>(list.size(), kMaxPixelRanges));
  for (int i = 0; i < set.NrRanges; ++i) {
    if (list[static_cast<std::size_t>(i)].Count > kMaxGapRangePixels) {
      EngineLog(s.h, true, "Too many pixels to interpolate; adjust MAX_NR_ERROR_PIXELS_PER_POSITION");
    }
    set.Ranges[i] = list[static_cast<std::size_t>(i)];
  }
  for (int c = 0; c < cameras; ++c) s.data->SetMissingGapPixels(c, set);
  return 0;
}

// Copies a text field of page 0xC7 (bytes [first, end) within what the page holds) for
// the log: at most `size` - 1 characters, up to its first zero, control characters shown
// as '?'.
void PageText(char* text, std::size_t size, const std::uint8_t* page, int first, int end) {
  // Byte 3 is the length of what follows the 4-byte header. With page[3] = 100 the page ends
  // before byte 104, so a field from 100 to 118 yields at most four characters.
  const int held = 4 + page[3];
  end = std::min({end, held, 255});
  std::size_t n = 0;
  for (int i = first; i < end && n + 1 < size && page[i] != 0; ++i) {
    const unsigned char c = page[i];
    text[n++] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  text[n] = '\0';
}

}  // namespace

// Widens a camera's image area by the overlap on the sides where it has a neighbour, so that both
// cameras see the seam. With an overlap of 60, a start of 100 becomes 40 and a start of 30 becomes
// 0; the stop is limited by the real pixels, which must already be stored. A single camera counts
// as the first, not the last, so its stop is widened too.
void LogicalStartStop(CScannerData& data, CConfMgr& model, int camera, int cameras, int start, int stop,
                      int* logicalStart, int* logicalStop) {
  const int overlap = static_cast<int>(data.GetOpticalResolution() * model.GetUnstitchedFactor());
  *logicalStart = camera == 0 ? start : std::max(0, start - overlap);
  *logicalStop = (camera == cameras - 1 && camera != 0) ? stop : std::min(stop + overlap, data.GetNrRealPixels(camera));
}

// Tells whether bit 0 of the binning byte must be dropped, judged by the family code in byte 128
// of page 0xC1. It is false when the bit is not set, as there is nothing to drop.
bool IgnoreLowestBinningMode(int, unsigned char bits, const std::uint8_t* pageC1) {
  const int family = pageC1[128];
  return (family <= 10 || family == 14 || family == 23) && (bits & 0x01) != 0;
}

// Registers one resolution in the scanner data, the line mask and the model. Callers set the mode
// counts first and number the modes from 0.
int AddMode(int h, int dpi, int index, unsigned char binning) {
  tScanner s{};
  if (!Get(h, s)) return kNotSupported;
  if (!s.data->AddMode(index, dpi, binning)) {
    TraceLine(1, " Error adding camera mode (%d dpi) to DPP", dpi);
    return kNotSupported;
  }
  // The mask keeps its resolution for the mode that is applied, so it is set only after the mask
  // has switched to this index.
  if (s.mask->ApplyModeByIndex(index)) s.mask->SetOpticalResolution(dpi);
  s.conf->SetMaxRes(dpi);
  return 0;
}

// Runs the area, stitch value and stitch limit steps in that order and stops at the first failure.
// It uses the resolution of the applied mode, so the caller applies `mode` beforehand.
int GetAreaLayout(int h, int cameras, int modes, int mode) {
  tScanner s{};
  // These arguments size the requests into fixed arrays and pick the record in them. The limits
  // keep modes * cameras * 4 within the array, and mode < modes keeps the record within what was
  // read.
  if (!Get(h, s) || cameras < 1 || cameras > kMaxCameras || modes < 1 || modes > CScannerData::kMaxNrModes ||
      mode < 0 || mode >= modes) {
    return kNotSupported;
  }
  int result = StartStopDesign(s, cameras, modes, mode);
  if (result == 0) result = GetStitchValues(s, cameras);
  if (result == 0) result = GetStitchLimits(s, cameras);
  if (result != 0) TraceLine(1, " Error in GetAreaLayout");
  return result;
}

// Loads everything in a fixed order: buffer size, modes and cameras first, then the settings
// shared by all modes, then the per-mode steps. The first failure ends the load, and what was
// stored until then stays.
int GetScannerDesignData(int h, std::uint8_t* const (&pages)[8]) {
  tScanner s{};
  if (!Get(h, s)) return kNotSupported;
  for (const std::uint8_t* page : pages) {
    if (page == nullptr) return kNotSupported;
  }
  const std::uint8_t* c1 = pages[1];
  const std::uint8_t* c2 = pages[2];
  const std::uint8_t* c3 = pages[3];
  const std::uint8_t* c4 = pages[4];
  const std::uint8_t* c6 = pages[6];
  int result = GetBufferSize(s, c1);
  int modes = 0;
  if (result == 0) result = GetBinningModes(s, c1, c3, &modes);
  int cameras = 0;
  if (result == 0) result = GetNrCam(s, pages[5], &cameras);
  if (result != 0) return result;
  for (int type = 1; type <= 6; ++type) {
    const eAreaType area = static_cast<eAreaType>(type);
    s.data->SetPatchAvailable(area, s.conf->GetPatchAvailable(area));
  }
  result = GetCenterOrSideLoad(s, c1);
  if (result == 0) result = GetFilterPars(h);
  // Byte 151 exists only on a longer page, so the length in byte 3 is tested before the bit is
  // read.
  if (result == 0 && c1[3] > 150) s.data->SetDpiModeDependentYScalingSupport((c1[151] & 0x08) != 0);
  for (int m = 0; m < modes && result == 0; ++m) {
    bool applied = false;
    // The setters below carry no mode number; they work on the mode applied here. Going on without
    // it would write over the data of another mode.
    if (s.engine->ApplyModeByIndex(m, &applied) != 0 || !applied) {
      TraceLine(1, " Mode could not be applied");
      return kNotSupported;
    }
    const int dpi = s.data->GetAppliedMode();
    int precision = 0;
    result = GetScanWidth(s, c1, c6);
    // A length above 83 means at least 4 + 84 = 88 bytes, just enough for the value in bytes 84 to
    // 87.
    if (result == 0 && c6[3] > 83) s.data->SetPatchPreLinesDistance(static_cast<int>(QX::GetBe32(c6 + 84)));
    if (result == 0) result = GetDPI(s, c2, c3);
    if (result == 0) result = GetModeSupport(s, c1);
    if (result == 0) result = GetSegmentLayout(s, cameras, dpi);
    if (result == 0) result = GetCameraLayout(s, cameras, modes, m, dpi);
    if (result == 0) result = GetPixelGainPrecision(s, c6, &precision);
    // Set before GetAreaLayout, which activates the stitch values. Areas follow the stitch values
    // only where the host manages the pixels.
    if (result == 0) s.data->DoUpdateAreasForStitchValues(!s.conf->PixelMgtIsDoneInFW());
    if (result == 0) result = GetAreaLayout(h, cameras, modes, m);
    if (result == 0) result = GetCameraCoarseDelay(s, cameras, dpi);
    if (result == 0) result = GetLineDelay(s, cameras, c4);
    if (result == 0) result = GetLostPixels(s);
    if (result == 0) s.data->SetSlopeLimit(s.conf->GetGammaSlopeLimit());
    if (result == 0) result = GetPipelineOffsets(s, cameras, modes, m);
    if (result == 0) {
      for (int c = 0; c < cameras; ++c) s.data->SetNrGrayToneMatchValues(c, 3);
    }
    if (result == 0) result = GetMissingGapPixels(s, cameras, dpi);
    // The hidden stitch value is stored in the highest resolution only, one for each of the
    // cameras - 1 boundaries.
    if (result == 0 && dpi == s.data->GetMaxOpticalResolution()) {
      const int value = s.conf->GetThickStitchDefaultValue(dpi);
      for (int b = 0; b < cameras - 1; ++b) s.data->SetCameraBoundaryHiddenStitchValue(1, b, value);
    }
  }
  if (result != 0) return result;
  s.data->SetLGOType(static_cast<eLGOType>(s.conf->GetLGOType()));
  s.data->SetScannerType(static_cast<eScannerType>(s.conf->GetScannerType()));
  return 0;
}

// Writes the identity fields of the pages to the engine log. The serial number is the one value
// that is also kept, in the model.
int GetProductIdentification(int h, const std::uint8_t* c0, const std::uint8_t* c1, const std::uint8_t* c7) {
  if (!IsLegalHandle(h) || c0 == nullptr || c1 == nullptr || c7 == nullptr) return kNotSupported;
  CConfMgr* conf = g_ScannerInfo[h].pConfMgr;
  if (conf == nullptr) return kNotSupported;
  char line[128];
  std::snprintf(line, sizeof line, "Keyboard switch setting: 0x%X", c0[65]);
  EngineLog(h, false, line);
  // The variant byte counts letters from 0x40: 1 is shown as A and 2 as B. From 0x3F on the result
  // would not be printable, and '?' is shown.
  std::snprintf(line, sizeof line, "Variant: %c", 0x40 + c0[66] < 0x7F ? 0x40 + c0[66] : '?');
  EngineLog(h, false, line);
  // Twelve characters from byte 129 on and a terminator. A zero byte ends the number early, and
  // bytes outside printable ASCII become '?', so the text can be logged as it is.
  char serial[13] = {};
  for (int i = 0; i < 12; ++i) {
    const unsigned char c = c0[129 + i];
    serial[i] = c < 0x20 || c >= 0x7F ? (c == 0 ? '\0' : '?') : static_cast<char>(c);
    if (c == 0) break;
  }
  conf->SetSerialNumber(serial);
  std::snprintf(line, sizeof line, "Serial number: %s", serial);
  EngineLog(h, false, line);
  std::snprintf(line, sizeof line, "ScannerType            : 0x%X", QX::GetBe32(c1 + 4));
  EngineLog(h, false, line);
  struct tField {
    int first;
    int end;
    const char* title;
  };
  // Half-open byte ranges in page 0xC7, each starting where the previous one ends. The longest,
  // the host name with 73 bytes, still fits the 80-byte text buffer below.
  static constexpr tField kFields[] = {
      {4, 14, "Firmware build"}, {14, 44, "IP address"},   {44, 60, "Product id code"}, {60, 100, "Release id"},
      {100, 118, "MAC address"}, {118, 150, "Vendor"},      {150, 182, "Product"},        {182, 255, "IP host name"},
  };
  for (const tField& field : kFields) {
    char text[80];
    PageText(text, sizeof text, c7, field.first, field.end);
    std::snprintf(line, sizeof line, "%s: %s", field.title, text);
    EngineLog(h, false, line);
  }
  return 0;
}

// Reads page 0xC1 and takes a non-zero byte 124 as a software scanner. A page that cannot be read
// counts as false, so the caller cannot tell a failed read from another kind of scanner.
bool IsCorvaneScanner(int h) {
  std::uint8_t page[kInquiryPageBufferSize] = {};
  if (GetInquiryPage(h, page, 0xC1) != 0) {
    TraceLine(1, " Error in IsCorvaneScanner");
    return false;
  }
  const bool software = page[124] != 0;
  TraceLine(1, software ? "IsCorvaneScanner == true" : "IsCorvaneScanner == false");
  return software;
}

}  // namespace qx::emulation
