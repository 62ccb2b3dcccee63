// READ BUFFER of a software scanner. Calibration and processing values live on the host
// (the engine's data model and the special-flash mirror) and are answered here; what
// only the firmware knows is left for the firmware. Every reply is written inside the
// caller's `length`: a fixed-size reply that does not fit is refused.

#include <algorithm>
#include <climits>
#include <cstring>

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "command/factor_and_layout_records.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Result of a refusal made in this file. A nonzero result of the special flash or the engine is
// passed up as it is, so callers can see other codes.
constexpr int kNotSupported = -115;
// Where the thick-media stitch set starts in buffer 0x01.
constexpr std::uint32_t kThickStitchAt = 15;
constexpr std::uint32_t kMatrixBytes = 18;


void Unhandled(std::uint8_t mode, std::uint8_t id) {
  TraceLine(1, "Unhandled item In Corvane_scanReadBuffer: ");
  TraceLine(1, "  mode : 0x%x", mode);
  TraceLine(1, "  bufferId : 0x%x", id);
}

// Ids passed on without a trace line. ScanReadBuffer asks this before HostAnswered, so an id added
// to both lists would be forwarded and its host answer not reached.
bool ForwardedQuietly(std::uint8_t id) {
  switch (id) {
    case 0x02: case 0x06: case 0x08: case 0x09: case 0x0B: case 0x0D: case 0x16: case 0x1A: case 0x28:
    case 0x38: case 0x44: case 0x48: case 0x60: case 0x61: case 0xA0: case 0xA1: case 0xA2:
      return true;
    default:
      return (id >= 0x80 && id <= 0x91) || (id >= 0xB0 && id <= 0xBF);
  }
}

// A fixed-size reply needs `need` bytes of the caller's buffer.
int TooShort(std::uint8_t id, std::uint32_t length) {
  TraceLine(1, " Buffer length error (scanReadBuffer 0x%02X), length: %u", id, length);
  return kNotSupported;
}

// Without g_bCalledBy_WM_WT_RV the reply is the GUI factor alone, taken after a flash read that
// must succeed. With it the reply is the calibration factor in bytes 0 to 3 and, where the data
// supports it, one four-byte factor per dpi mode from byte 4 on. `offset` is a position in that
// layout, while the reply starts at b[0].
int YScaling(int h, CScannerData& data, std::uint8_t* b, std::uint32_t offset, std::uint32_t length) {
  if (!g_bCalledBy_WM_WT_RV) {
    const int result = SpecialFlash().ReadLocked(h, eSF, nullptr);
    if (result != 0) return result;
    if (offset == 0 && length >= 4) QX::PutBe32(b, data.GetYScalGUI());
    return 0;
  }
  if (!data.GetDpiModeDependentYScalingSupport()) {
    if (offset == 0 && length >= 4) QX::PutBe32(b, data.GetYScalCalib());
    return 0;
  }
  // `first` is the dpi mode to start with, `count` how many are wanted and `at` their byte
  // position in b. Offset 0 with length 12 gives first 0, count 2, at 4; offset 8 with length 4
  // gives first 1, count 1, at 0.
  std::uint32_t first = 0, count = 0, at = 0;
  if (offset < 4) {
    if (length >= 4) QX::PutBe32(b, data.GetYScalCalib());
    count = length >= 4 ? (length - 4) / 4 : 0;
    at = 4;
  } else {
    first = (offset - 4) / 4;
    count = length / 4;
  }
  // The engine keeps kDpiModes values; an entry past them has nothing to answer.
  if (count > 0 && (first >= kDpiModes || count > kDpiModes - first)) {
    // The condition tests `first` before it subtracts, so the unsigned difference cannot wrap
    // below zero.
    EngineLog(h, true, "Dpi mode Y scaling requested past the dpi modes kept", static_cast<int>(first + count));
    return kNotSupported;
  }
  for (std::uint32_t i = 0; i < count; ++i) QX::PutBe32(b + at + 4 * i, data.GetDpiModeYScalCalib(static_cast<int>(first + i)));
  return 0;
}

// The reply has one byte for each boundary between cameras, so three cameras give two bytes. A
// second set for thick media follows at byte 15 when the scanner data supports it and the length
// has room for all of it.
int Stitch(int h, CScannerData& data, std::uint8_t* b, std::uint32_t offset, std::uint32_t length) {
  const int cameras = data.GetNrCam();
  if (offset != 0) {
    EngineLog(h, true, "Offset != 0 used in read stitch values");
    return kNotSupported;
  }
  // Compared as signed 64-bit numbers: with no camera the right side is -1, which would become
  // huge as an unsigned value.
  if (static_cast<std::int64_t>(length) < cameras - 1) {
    EngineLog(h, true, "Incorrect buffer length reading stitch values", static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)));
    return kNotSupported;
  }
  for (int boundary = 0; boundary < cameras - 1; ++boundary) {
    int value = 0;
    data.GetCameraBoundaryStitchValue(0, boundary, &value);
    b[boundary] = static_cast<std::uint8_t>(value);
  }
  // The last thick value lands at 15 + (cameras - 2), which is cameras + 13, so the length must be
  // greater than that. Three cameras need 17 bytes. With less room the set is left out and the
  // result is still 0.
  if (data.ExtThicknessSupport() && static_cast<std::int64_t>(length) > cameras + 13) {
    for (int boundary = 0; boundary < cameras - 1; ++boundary) {
      int value = 0;
      data.GetCameraBoundaryStitchValue(1, boundary, &value);
      b[kThickStitchAt + static_cast<std::uint32_t>(boundary)] = static_cast<std::uint8_t>(value);
    }
  }
  return 0;
}

// Here `offset` picks a value, not a position: 0 is the calibration factor and 4 the ROHM factor,
// each written at b[0]. Without g_bCalledBy_WM_WT_RV the offset is not looked at and the GUI
// factor is returned after the flash read.
int XScaling(int h, CScannerData& data, std::uint8_t* b, std::uint32_t offset, std::uint32_t length) {
  if (!g_bCalledBy_WM_WT_RV) {
    const int result = SpecialFlash().ReadLocked(h, eSF, nullptr);
    if (result != 0) return result;
    if (length < 4) return TooShort(0x03, length);
    QX::PutBe32(b, data.GetXScalGUI());
    return 0;
  }
  if (offset != 0 && offset != 4) {
    TraceLine(1, "Unsupported offset: %u", offset);
    return kNotSupported;
  }
  if (length < 4) return TooShort(0x03, length);
  if (offset == 0) {
    QX::PutBe32(b, data.GetXScalCalib());
    EngineLogFormat(h, false, "Returned X scaling calibration factor: %d", data.GetXScalCalib());
  } else {
    QX::PutBe32(b, data.GetROHMFactor());
    EngineLogFormat(h, false, "Returned ROHM factor: %d", data.GetROHMFactor());
  }
  return 0;
}

// Writes whole matrices. A length with no room for one still returns 0, and bytes behind the last
// whole matrix are not touched.
int Matrices(CScannerData& data, std::uint8_t* b, std::uint32_t offset, std::uint32_t length) {
  if (offset != 0 && offset != kMatrixBytes) {
    TraceLine(1, "Unsupported color space");
    return kNotSupported;
  }
  const std::uint32_t first = offset / kMatrixBytes;
  // The sum is 64 bits wide so that a large length cannot wrap. `end` counts the matrices that
  // finish inside the requested range, at most two: offset 0 with length 36 gives spaces 0 and 1,
  // offset 18 with length 18 gives space 1, offset 0 with length 20 gives space 0.
  const std::uint64_t reach = std::uint64_t{offset} + length;
  const std::uint32_t end = reach >= 2 * kMatrixBytes ? 2 : static_cast<std::uint32_t>(reach / kMatrixBytes);
  for (std::uint32_t space = first; space < end; ++space) {
    short m[3][3] = {};
    data.GetCSC(static_cast<eColorSpace>(space), 0, m);
    std::uint8_t* out = b + (space - first) * kMatrixBytes;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) QX::PutBe16(out + 2 * (3 * r + c), m[r][c]);
  }
  return 0;
}

// `offset` is a selector here: bits 0 to 3 are the table, bits 8 to 11 the camera, bits 16 to 19
// the kind. 0x30102 asks for kind 3, camera 1, table 2. The other bits are ignored.
int PixelTable(CScannerData& data, std::uint8_t* b, std::uint32_t offset, std::uint32_t length) {
  const int table = static_cast<int>(offset & 0xF);
  const int camera = static_cast<int>((offset >> 8) & 0xF);
  const int kind = static_cast<int>((offset >> 16) & 0xF);
  if (kind > 3) {
    TraceLine(1, " Error: unknown profile number: %d", kind);
    return kNotSupported;
  }
  if (table > 3 || camera >= data.GetNrCam()) {
    TraceLine(1, " Error: no pixel table %d of camera %d", table, camera);
    return kNotSupported;
  }
  int size = 0;
  // Kinds 0 and 1 are gain, 2 and 3 are offset; the even kind of each pair asks with msb set.
  const bool msb = kind % 2 == 0;
  const unsigned char* stored =
      kind < 2 ? data.GetPixelGain(camera, table, &size, msb) : data.GetPixelOffset(camera, table, &size, msb);
  // A tool may ask for twice the stored size (16-bit reads of an 8-bit table).
  if (stored == nullptr || size < 0 || (static_cast<std::uint32_t>(size) != length &&
                                        static_cast<std::uint32_t>(size) != length / 2)) {
    TraceLine(1, "%s", kPixelTableCopyErrors[kind]);
    TraceLine(1, "  Length in Corvane DPP: %d", size);
    TraceLine(1, "  Length in scanReadBuffer: %u", length);
    TraceLine(1, "  iCamNr: %d", camera);
    return kNotSupported;
  }
  // The stored size equals the length or half of it, so the copy fits. When it is half, the rest
  // of the buffer stays as it was.
  std::memcpy(b, stored, static_cast<std::size_t>(size));
  return 0;
}

// Values are ordered by point, k, camera and side, two bytes each. A short buffer is not refused:
// it receives the values that fit completely, and the result is 0.
int GrayToneMatch(int h, CScannerData& data, std::uint8_t* b, std::uint32_t length) {
  EngineLog(h, false, "Start reading gray matching values");
  const int cameras = data.GetNrCam();
  int points = 0;
  data.GetNrGrayToneMatchValues(0, &points);
  for (int p = 0; p < points; ++p)
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < cameras; ++c)
        for (int side = 0; side < 2; ++side) {
          // With three cameras, point 1, k 2, camera 1, side 1 gives ((1 * 4 + 2) * 3 + 1) * 4 + 2
          // = 78. The 64-bit type keeps large counts from wrapping before the comparison with the
          // length.
          const std::uint64_t at = ((std::uint64_t(p) * 4 + k) * cameras + c) * 4 + 2 * side;
          if (at + 2 > length) continue;
          int value = 0;
          data.GetGrayToneMatchValue(p, c, k, static_cast<eSide>(side), &value);
          QX::PutBe16(b + at, value);
        }
  EngineLog(h, false, "Finished reading gray matching values");
  return 0;
}

// Both ids reply with a start and an end per camera, two bytes each, so three cameras need 12
// bytes. A model whose firmware manages the pixels is refused. Bytes behind the last camera are
// cleared.
int ImageAreas(int h, CScannerData& data, CConfMgr& model, std::uint8_t id, std::uint8_t* b, std::uint32_t length) {
  const bool b92 = id == 0x92;
  if (model.PixelMgtIsDoneInFW()) {
    const char* text = b92 ? " Error: unexpected call: scanReadBuffer 0x92" : " Error: unexpected call: scanReadBuffer 0x98";
    TraceLine(1, "%s", text);
    EngineLog(h, true, b92 ? "Unexpected call: scanReadBuffer 0x92" : "Unexpected call: scanReadBuffer 0x98");
    return kNotSupported;
  }
  const int cameras = data.GetNrCam();
  if (static_cast<std::int64_t>(length) < 4LL * cameras) {
    // The engine line is the trace line without its leading blank.
    const char* text =
        b92 ? " Error: length not large enough: scanReadBuffer 0x92" : " Error: length not large enough: scanReadBuffer 0x98";
    TraceLine(1, "%s", text);
    EngineLog(h, true, text + 1);
    return kNotSupported;
  }
  std::memset(b, 0, length);
  for (int c = 0; c < cameras; ++c) {
    int start = 0, end = 0;
    if (id == 0x92) data.GetOrgPhysicalArea(c, eIM, &start, &end);
    else data.GetPhysicalArea(c, eIM, &start, &end);
    QX::PutBe16(b + 4 * c, start);
    QX::PutBe16(b + 4 * c + 2, end);
    if (b92) {
      EngineLogFormat(h, false, "WM reads original StartPhysical(cam:%d): %d", c, start);
      EngineLogFormat(h, false, "WM reads original EndPhysical(cam:%d): %d", c, end);
    } else {
      EngineLogFormat(h, false, "WM reads StartPhysical(cam:%d): %d", c, start);
      EngineLogFormat(h, false, "WM reads EndPhysical(cam:%d): %d", c, end);
    }
  }
  return 0;
}

// The counts of cameras, segments and subsegments come first, then for each camera its number and
// the pixels of each subsegment, all in 16 bits. A caller can ask for the header alone, work out
// the full size from the counts and ask again.
int SubsegmentLayout(CScannerData& data, CConfMgr& model, std::uint8_t* b, std::uint32_t length) {
  if (length < nsTAVI::kSubsegmentHeaderSize) {
    TraceLine(1, " Read subsegment layout failed: buffer length too small");
    return kNotSupported;
  }
  const int cameras = data.GetNrCam();
  const int segments = model.GetNrSegments();
  const int subsegments = model.GetNrSubSegments();
  QX::PutBe16(b, cameras);
  QX::PutBe16(b + 2, segments);
  QX::PutBe16(b + 4, subsegments);
  const std::int64_t full = nsTAVI::SubsegmentLayoutBytes(cameras, std::max(segments, 0), std::max(subsegments, 0));
  // A buffer that holds the header but not the whole layout is a success with the header alone;
  // the layout is not cut in the middle.
  if (cameras < 1 || full > length) return 0;
  int result = 0;
  std::uint32_t at = nsTAVI::kSubsegmentHeaderSize;
  const int dpi = data.GetAppliedMode();
  for (int c = 0; c < cameras; ++c) {
    QX::PutBe16(b + at, c);
    at += 2;
    for (int s = 0; s < segments; ++s)
      for (int u = 0; u < subsegments; ++u) {
        int pixels = 0;
        if (!model.GetPixelsPerSubSegment(dpi, s, u, &pixels)) {
          TraceLine(1, " Read subsegment layout failed: error calling GetPixelsPerSubSegment");
          result = kNotSupported;
          continue;
        }
        QX::PutBe16(b + at, pixels);
        at += 2;
      }
  }
  return result;
}

int StageSwitches(CCorvane& engine, CScannerData& data, std::uint8_t* b) {
  eEnableCalc list[NR_CALCULATIONS] = {};
  const int result = engine.GetPermanent(list);
  if (result != 0) return result;
  const auto on = [&](eCalc stage, int bit) { return list[stage] == 1 ? (1 << bit) : 0; };
  // Bits 0, 2, 3 and 4 are stages, bit 5 says live values are ignored, and the others stay clear.
  // eSSTC and eST on with live values ignored gives 1 + 8 + 32 = 0x29.
  b[0] = static_cast<std::uint8_t>(on(eSSTC, 0) | on(eLGO, 2) | on(eST, 3) | on(eLA, 4) |
                                   (data.GetIgnoreLiveValues() ? 0x20 : 0));
  return 0;
}

// Relies on ScanReadBuffer: the three pointers of the record are set, b is not null and length
// fits an int. The ids here and in HostAnswered must match: one listed there without a case ends
// in the default refusal, and a case not listed there is not reached.
int HostAnswer(int h, tScannerEntry& record, std::uint8_t* b, std::uint8_t id, std::uint32_t offset,
               std::uint32_t length) {
  CCorvane& engine = *record.pCorvane;
  CScannerData& data = *record.pScannerData;
  CConfMgr& model = *record.pConfMgr;
  const int cameras = data.GetNrCam();
  switch (id) {
    case 0x00: return YScaling(h, data, b, offset, length);
    case 0x01: return Stitch(h, data, b, offset, length);
    case 0x03: return XScaling(h, data, b, offset, length);
    case 0x04:
    case 0x07: return Matrices(data, b, offset, length);
    case 0x22:
      if (static_cast<std::int64_t>(length) < cameras) return TooShort(id, length);
      for (int c = 0; c < cameras; ++c) {
        int coarse = 0, fine = 0;
        data.GetCamDelay(c, &coarse, &fine);
        b[c] = static_cast<std::uint8_t>(fine);
        EngineLogFormat(h, false, "Get fine delay: %d", fine);
      }
      return 0;
    case 0x3A: return PixelTable(data, b, offset, length);
    case 0x3C: return GrayToneMatch(h, data, b, length);
    case 0x3D:
      if (length < 1) return TooShort(id, length);
      b[0] = data.GetGrayToneMatchMode() ? 1 : 0;
      return 0;
    case 0x92:
    case 0x98: return ImageAreas(h, data, model, id, b, length);
    case 0x97: return ReadWhiteAndBlackPatchInfo(h, cameras, b, length);
    case 0x9C: {
      if (length < 8) {
        TraceLine(1, " Error: buffer not large enough (scanReadBuffer 0x9C)");
        return kNotSupported;
      }
      int dummyStart = 0, real = 0, dummyEnd = 0, total = 0;
      // Camera 0 alone is asked. The reply order differs from the argument order: start, end,
      // total, then real.
      data.GetCameraLayout(0, &dummyStart, &real, &dummyEnd, &total);
      std::memset(b, 0, length);
      QX::PutBe16(b, dummyStart);
      QX::PutBe16(b + 2, dummyEnd);
      QX::PutBe16(b + 4, total);
      QX::PutBe16(b + 6, real);
      return 0;
    }
    case 0xE0: {
      if (length != 2) {
        TraceLine(1, " Buffer length error, length: %u", length);
        return kNotSupported;
      }
      int dpi = 0;
      const int result = engine.GetUseMode(&dpi);
      if (result == 0) QX::PutBe16(b, dpi);
      return result;
    }
    case 0xE1:
      if (length < 1) return TooShort(id, length);
      return StageSwitches(engine, data, b);
    case 0xE2:
    case 0xE3:
      TraceLine(1, "%s", id == 0xE2 ? " scanReadBuffer 0xE2 not yet supported" : " scanReadBuffer 0xE3 not yet supported");
      return kNotSupported;
    case 0xE4: {
      if (length < 1) return TooShort(id, length);
      bool show = false;
      const int result = engine.GetShowNonImagePixels(&show);
      if (result == 0) b[0] = show ? 1 : 0;
      return result;
    }
    case 0xE5: {
      EngineLog(h, false, "scanReadBuffer(0x01, 0xE5), Read Rest calibration values");
      char stamp[64] = {};
      // The reply buffer is left alone: the request makes the host read the flash, and the result
      // code is the whole answer.
      return SpecialFlash().ReadLocked(h, eRest, stamp);
    }
    case 0xE6:
      // This id uses the buffer as input: its bytes are handed to ReadFromFile as text together
      // with the length, so an empty buffer is refused.
      if (length == 0) {
        TraceLine(1, " Read from file to special flash: invalid arguments");
        return kNotSupported;
      }
      EngineLog(h, false, "scanReadBuffer(0x01, 0xE6), Read from file to special flash:");
      return SpecialFlash().ReadFromFile(h, eAll, reinterpret_cast<const char*>(b), length);
    case nsTAVI::kBufferSubsegmentLayout: return SubsegmentLayout(data, model, b, length);
    case 0xE8:
      if (length < 2) return TooShort(id, length);
      QX::PutBe16(b, model.GetStitchArea(data.GetAppliedMode()));
      return 0;
    case 0xE9: return ReadLiveValues(h, b, static_cast<int>(length));
    case 0xEA: return FillInList(h, b, static_cast<int>(length));
    case 0xEB: return FillInSecretList(h, b, static_cast<int>(length));
    default: return kNotSupported;
  }
}

bool HostAnswered(std::uint8_t id) {
  switch (id) {
    case 0x00: case 0x01: case 0x03: case 0x04: case 0x07: case 0x22: case 0x3A: case 0x3C: case 0x3D:
    case 0x92: case 0x97: case 0x98: case 0x9C:
      return true;
    default:
      return id >= 0xE0 && id <= 0xEB;
  }
}

}  // namespace

// `forward` and the result belong together. Forward true with result 0 leaves the request to the
// firmware; forward false means the host has settled it, and the result is final, be it an answer
// or a refusal.
int ScanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                   std::uint32_t length, bool* forward) {
  if (forward == nullptr) return kNotSupported;
  *forward = true;
  if (mode != 1) {
    Unhandled(mode, id);
    return 0;
  }
  if (ForwardedQuietly(id)) return 0;
  if (const char* line = id == 0x13   ? "scanReadBuffer (0x01, 0x13)"
                         : id == 0x18 ? "scanReadBuffer (0x01, 0x18)"
                         : id == 0x19 ? "scanReadBuffer (0x01, 0x19)"
                         : id == 0x1B ? "scanReadBuffer (0x01, 0x1B)"
                         : id == 0x1C ? "scanReadBuffer (0x01, 0x1C)"
                                      : nullptr) {
    EngineLog(h, false, line);
    return 0;
  }
  if (!HostAnswered(id)) {
    Unhandled(mode, id);
    return 0;
  }
  // Checked before the handle is used as an index. The ids forwarded above come through without
  // this check.
  if (!IsLegalHandle(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane == nullptr || record.pScannerData == nullptr || record.pConfMgr == nullptr) {
    *forward = false;
    return kNotSupported;
  }
  // The firmware does the pixel management of some models: their stitch values are its own.
  if (id == 0x01 && record.pConfMgr->PixelMgtIsDoneInFW()) return 0;
  *forward = false;
  // A list is walked with int positions; no caller sends anything that long.
  if (buffer == nullptr || length > static_cast<std::uint32_t>(INT_MAX)) {
    // A null buffer with length 0 goes on, so that each id applies its own length rule. 0xE6 takes
    // its input from the buffer and is refused at once, as is a null buffer with a nonzero length.
    if (buffer == nullptr && length == 0 && id != 0xE6) length = 0;
    else return kNotSupported;
  }
  // Takes the place of a null buffer, so that the handlers and calls such as memset get a valid
  // pointer even for zero bytes.
  static std::uint8_t none[1];
  return HostAnswer(h, record, buffer != nullptr ? buffer : none, id, offset, length);
}

}  // namespace qx::emulation
