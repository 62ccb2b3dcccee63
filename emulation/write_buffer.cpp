// WRITE BUFFER of a software scanner: calibration values go into the engine's data model
// (and the changed data sets to the special flash), a few buffers are rewritten for the
// firmware, service entries run on the host, and the rest passes to the firmware. Every
// fixed-size layout is read only when the caller's `length` holds it.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Result for refused writes: bad lengths, bad offsets, values out of range, and handles without an
// engine.
constexpr int kNotSupported = -115;
// Returned by UseMode alone, for a resolution the scanner has not reported.
constexpr int kInvalid = 0x2602;
// Byte in the stitch buffer where the second set of boundary values starts; the first set starts
// at byte 0.
constexpr std::uint32_t kThickStitchAt = 15;
// Nine big-endian 16-bit coefficients make up one matrix.
constexpr std::uint32_t kMatrixBytes = 18;
// The limit itself is allowed: 512 and -512 are stored, 513 and -513 are refused.
constexpr int kCoefficientLimit = 512;


// Logs the id with the length it came with and hands back the refusal code, so a caller can log
// and leave in one return statement.
int TooShort(std::uint8_t id, std::uint32_t length) {
  TraceLine(1, " Buffer length error (scanWriteBuffer 0x%02X), length: %u", id, length);
  return kNotSupported;
}

// Ids the firmware handles alone and that are not worth a log line. ScanWriteBuffer asks this
// before HostWritten, so an id added here no longer reaches HostWrite even if it has a case there.
bool ForwardedQuietly(std::uint8_t id) {
  switch (id) {
    case 0x02: case 0x06: case 0x09: case 0x0B: case 0x0D: case 0x16: case 0x1A: case 0x28: case 0x41:
    case 0x44: case 0x60: case 0x61: case 0x81: case 0x82: case 0xA0: case 0xA1:
      return true;
    default:
      return id >= 0x84 && id <= 0x91;
  }
}

// Stores a changed scaling, saves the eSF set and only then lets the command go on to the
// firmware. Every path that stores nothing leaves `forward` false, so an unchanged value costs
// neither a flash write nor a transfer.
int YScaling(int h, CScannerData& data, std::uint8_t* b, std::uint32_t offset, std::uint32_t length, bool* forward) {
  // Too short a buffer counts as success with nothing done, unlike XScaling, which refuses it.
  if (length < 4) return 0;
  const auto value = static_cast<std::int32_t>(QX::GetBe32(b));
  // Outside calibration the value is the GUI scaling; with the flag set it is a calibration value.
  // The two are kept apart in the data model.
  if (!g_bCalledBy_WM_WT_RV) {
    // A failed read ends the command here, before anything is compared, changed or written.
    const int result = SpecialFlash().ReadLocked(h, eSF, nullptr);
    if (result != 0) return result;
    if (value == data.GetYScalGUI()) return 0;
    data.SetYScalGUI(value);
    EngineLog(h, false, "Save Y scaling GUI");
  } else if (!data.GetDpiModeDependentYScalingSupport()) {
    if (value == data.GetYScalCalib()) return 0;
    data.SetYScalCalib(value);
    EngineLog(h, false, "Save Y scaling calib");
  } else {
    std::uint32_t first = 0, count = 0, at = 0;
    // A write from the start holds the general value in bytes 0 to 3 and the dpi mode values after
    // it. One that starts later holds mode values only: offset 12 with length 8 gives first = 2
    // and count = 2, so modes 2 and 3.
    if (offset < 4) {
      count = (length - 4) / 4;
      at = 4;
    } else {
      first = (offset - 4) / 4;
      count = length / 4;
    }
    // The engine keeps kDpiModes values; a value for a dpi mode past them has no place.
    if (count > 0 && (first >= kDpiModes || count > kDpiModes - first)) {
      // Refused as a whole before any value is stored, so the model never holds half of such a
      // list. Testing `first` ahead of the subtraction keeps kDpiModes - first from wrapping below
      // zero.
      EngineLog(h, true, "Dpi mode Y scaling sent past the dpi modes kept", static_cast<int>(first + count));
      return kNotSupported;
    }
    // Collects whether any value differs, so that several new values lead to one flash write after
    // the loop.
    bool changed = false;
    if (offset < 4 && value != data.GetYScalCalib()) {
      data.SetYScalCalib(value);
      EngineLog(h, false, "Save Y scaling calib");
      changed = true;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const int mode = static_cast<int>(first + i);
      const auto v = static_cast<std::int32_t>(QX::GetBe32(b + at + 4 * i));
      if (v == data.GetDpiModeYScalCalib(mode)) continue;
      data.SetDpiModeYScalCalib(mode, v);
      char line[80];
      std::snprintf(line, sizeof line, "Save dpi mode %d Y scaling calib:  %d", mode, v);
      EngineLog(h, false, line);
      changed = true;
    }
    // A repeat of the stored values ends here with success, without a flash write and without
    // forwarding.
    if (!changed) return 0;
  }
  // Shared by all three branches, which arrive here only with a changed value. If the save fails,
  // its error is returned and the firmware is not told.
  const int result = SpecialFlash().WriteLocked(h, eSF, nullptr);
  if (result == 0) {
    *forward = true;
    // The firmware moves the paper by the resulting scaling, not by the value sent.
    QX::PutBe32(b, data.GetYScal());
  }
  return result;
}

// Stores one signed value per boundary between neighbouring cameras, and a second set when the
// scanner and the length allow it. It then activates the stitch values and notifies the engine.
int Stitch(int h, CCorvane& engine, CScannerData& data, const std::uint8_t* b, std::uint32_t offset,
           std::uint32_t length) {
  const int cameras = data.GetNrCam();
  if (offset != 0) {
    EngineLog(h, true, "Offset != 0 used in write stitch values");
    return kNotSupported;
  }
  // N cameras have N - 1 boundaries. Both sides are compared as signed 64-bit numbers, so a large
  // unsigned length cannot turn negative.
  if (static_cast<std::int64_t>(length) < cameras - 1) {
    EngineLog(h, true, "Incorrect buffer length sending stitch values", static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)));
    return kNotSupported;
  }
  for (int boundary = 0; boundary < cameras - 1; ++boundary) {
    // Each byte is signed: 0xFE is stored as -2.
    data.SetCameraBoundaryStitchValue(0, boundary, static_cast<std::int8_t>(b[boundary]));
  }
  // The second set needs 15 + (cameras - 1) bytes, which is the same as more than cameras + 13.
  // With 4 cameras it lies in bytes 15 to 17, so 18 bytes are the least that hold it. A shorter
  // buffer is still good for the first set.
  if (data.ExtThicknessSupport() && static_cast<std::int64_t>(length) > cameras + 13) {
    bool changed = false;
    for (int boundary = 0; boundary < cameras - 1; ++boundary) {
      const int value = static_cast<std::int8_t>(b[kThickStitchAt + static_cast<std::uint32_t>(boundary)]);
      int stored = 0;
      data.GetCameraBoundaryStitchValue(1, boundary, &stored);
      // Only the second set is compared with what is stored, because only a change there leads to
      // a flash write.
      if (value == stored) continue;
      data.SetCameraBoundaryStitchValue(1, boundary, value);
      changed = true;
    }
    if (changed) {
      EngineLog(h, false, "Save thin/thick stitch values");
      const int result = SpecialFlash().WriteLocked(h, eRest, nullptr);
      // A failed save returns before the activation, so the engine is not notified although the
      // new values are already in the data model.
      if (result != 0) return result;
    }
  }
  // Runs even when the second set is unchanged, since the first set was stored above without a
  // comparison.
  const int result = data.ActivateCurrentStitchValues();
  if (result == 0) {
    // The engine hears of new stitch values and areas only after they were activated successfully.
    engine.Notify(eStitchValues);
    engine.Notify(eAreas);
  }
  return result;
}

// Same split between GUI and calibration value as in YScaling, but without a `forward` argument: X
// scaling stays on the host.
int XScaling(int h, CScannerData& data, const std::uint8_t* b, std::uint32_t length) {
  if (length < 4) return TooShort(0x03, length);
  const auto value = static_cast<std::int32_t>(QX::GetBe32(b));
  if (!g_bCalledBy_WM_WT_RV) {
    const int result = SpecialFlash().ReadLocked(h, eSF, nullptr);
    if (result != 0) return result;
    if (value == data.GetXScalGUI()) return 0;
    data.SetXScalGUI(value);
    EngineLog(h, false, "Save X scaling GUI");
  } else {
    if (value == data.GetXScalCalib()) return 0;
    data.SetXScalCalib(value);
    EngineLog(h, false, "Save X scaling calib");
  }
  // Reached only with a changed value; the result of the save is the result of the command.
  return SpecialFlash().WriteLocked(h, eSF, nullptr);
}

// Takes one or two 3 x 3 colour matrices. The offset picks the colour space to start with, 0 or 1,
// and the length decides how many whole matrices follow.
int Matrices(int h, CScannerData& data, const std::uint8_t* b, std::uint32_t offset, std::uint32_t length) {
  if (offset != 0 && offset != kMatrixBytes) {
    TraceLine(1, "Unsupported color space");
    return kNotSupported;
  }
  const std::uint32_t first = offset / kMatrixBytes;
  const std::uint64_t reach = std::uint64_t{offset} + length;
  // Counts complete matrices only and stops at two. Offset 0 with 36 bytes gives spaces 0 and 1;
  // offset 18 with 18 bytes gives space 1 alone; 17 bytes at offset 0 give none, and the result is
  // still 0.
  const std::uint32_t end = reach >= 2 * kMatrixBytes ? 2 : static_cast<std::uint32_t>(reach / kMatrixBytes);
  int result = 0;
  for (std::uint32_t space = first; space < end && result == 0; ++space) {
    // The buffer starts at the matrix for `first`, so the position is relative to it and not to
    // space 0.
    const std::uint8_t* in = b + (space - first) * kMatrixBytes;
    short m[3][3] = {};
    for (int i = 0; i < 9; ++i) {
      const int v = static_cast<std::int16_t>(QX::GetBe16(in + 2 * i));
      // The loop goes on after a bad coefficient, so that each one is logged.
      if (v > kCoefficientLimit) {
        EngineLog(h, true, "CSC coefficient too large", v);
        result = kNotSupported;
      } else if (v < -kCoefficientLimit) {
        EngineLog(h, true, "CSC coefficient too small", v);
        result = kNotSupported;
      }
      m[i / 3][i % 3] = static_cast<short>(v);
    }
    // A matrix is stored only when all nine coefficients are in range. When the second one is
    // refused, the first has already been stored and stays.
    if (result == 0) data.SetCSC(static_cast<eColorSpace>(space), m);
  }
  return result;
}

// Checks all cameras together before storing anything, because the limit applies to the spread
// between them and not to a single delay.
int FineDelays(int h, CCorvane& engine, CScannerData& data, const std::uint8_t* b, std::uint32_t length) {
  const int cameras = data.GetNrCam();
  if (static_cast<std::int64_t>(length) < cameras) return TooShort(0x22, length);
  // Both ends start at 0, so the spread always includes zero: totals from 10 to 40 give a spread
  // of 40, not 30.
  int low = 0, high = 0;
  for (int c = 0; c < cameras; ++c) {
    int coarse = 0, fine = 0;
    data.GetCamDelay(c, &coarse, &fine);
    // The stored coarse delay plus the new signed fine delay; the fine delay held so far is left
    // out.
    const int d = coarse + static_cast<std::int8_t>(b[c]);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  const int spread = high - low;
  // The distance is in hundredths of a millimetre, 2540 to the inch, which turns it into lines at
  // the highest optical resolution. With a distance of 2540 and 600 dpi the sum is 728.5, cut to
  // 728, and the limit is 713. A spread of 712 passes and 713 is refused.
  const int limit =
      static_cast<int>(std::trunc(data.GetCameraDelay_100mm() / 2540.0 * data.GetMaxOpticalResolution() + 128.0 + 0.5)) - 15;
  if (spread >= limit) {
    char line[96];
    std::snprintf(line, sizeof line, "SetCameraFineDelay %d would exceed %d", spread, limit);
    EngineLog(h, true, line);
    return kNotSupported;
  }
  // A second pass, so that a refusal above leaves every camera's old delay in place.
  for (int c = 0; c < cameras; ++c) data.SetCameraFineDelay(c, static_cast<std::int8_t>(b[c]));
  engine.Notify(eCameraFineDelay);
  return 0;
}

// Replaces one byte half of a gain or offset table. The offset is not a position here but three
// packed numbers: table in bits 0 to 3, camera in bits 8 to 11, kind in bits 16 to 19. 0x20103
// means table 3, camera 1, kind 2.
int PixelTable(int h, CScannerData& data, const std::uint8_t* b, std::uint32_t offset, std::uint32_t length) {
  const int table = static_cast<int>(offset & 0xF);
  const int camera = static_cast<int>((offset >> 8) & 0xF);
  const int kind = static_cast<int>((offset >> 16) & 0xF);
  // `kind` indexes the four-entry message arrays below, so it must be checked before them.
  if (kind > 3) {
    TraceLine(1, " Error: unknown profile number: %d", kind);
    return kNotSupported;
  }
  if (table > 3 || camera >= data.GetNrCam()) {
    TraceLine(1, " Error: no pixel table %d of camera %d", table, camera);
    return kNotSupported;
  }
  static const char* const kDefaults[] = {"Calibration has sent LPFs (gain, msb) with default values only",
                                          "Calibration has sent LPFs (gain, lsb) with default values only",
                                          "Calibration has sent LPFs (offset, msb) with default values only",
                                          "Calibration has sent LPFs (offset, lsb) with default values only"};
  static const char* const kFailed[] = {"Error: 3A write iProfileNr 0 failed", "Error: 3A write iProfileNr 1 failed",
                                        "Error: 3A write iProfileNr 2 failed", "Error: 3A write iProfileNr 3 failed"};
  // Kinds 0 and 1 are gain, 2 and 3 are offset; the even one of each pair is the high byte half.
  const bool msb = kind % 2 == 0;
  int size = 0;
  unsigned char* stored =
      kind < 2 ? data.GetPixelGain(camera, table, &size, msb) : data.GetPixelOffset(camera, table, &size, msb);
  // The length must equal the table size exactly. This also bounds the copy below, which writes
  // straight into the table the engine handed out.
  if (stored == nullptr || size < 0 || static_cast<std::uint32_t>(size) != length) {
    TraceLine(1, "%s", kPixelTableCopyErrors[kind]);
    TraceLine(1, "  Length in Corvane DPP: %d", size);
    TraceLine(1, "  Length in scanWriteBuffer: %u", length);
    TraceLine(1, "  iCamNr: %d", camera);
    EngineLog(h, true, kFailed[kind]);
    return kNotSupported;
  }
  std::memcpy(stored, b, length);
  bool defaultsOnly = false;
  // The bytes must already be in place when this is called. A table of default values is logged as
  // an error but still accepted.
  if (kind < 2) data.SetPixelGain(camera, table, &size, msb, &defaultsOnly);
  else data.SetPixelOffset(camera, table, &size, msb, &defaultsOnly);
  if (defaultsOnly) EngineLog(h, true, kDefaults[kind]);
  return 0;
}

// Erases the data sets chosen by the first byte. The list erase is tried first, and when it fails
// the sets are erased by single calls.
int Erase(int h, std::uint8_t what) {
  EngineLog(h, false, "Erase PMB", what);
  ISpecialFlashStore& flash = SpecialFlash();
  // Indexed by eDataType; a true entry asks for that data set to be erased.
  bool list[16] = {};
  switch (what) {
    case 0:
    case 1: {
      if (what == 0) list[eLPF] = list[eRest] = list[eSF] = list[eHeaders] = true;
      else list[eRest] = list[eSF] = list[eFSLP] = true;
      // The area layout has to be available before the list can be used. If reading it fails, the
      // list erase is skipped and the single erases below take over.
      if (RereadAreaLayoutIfNeeded(h) == 0 && flash.EraseList(h, list) == 0) return 0;
      if (what == 0) return flash.Erase(h, eAll);
      // The same three sets as in the list, one after the other; the first failure stops the chain
      // and is returned.
      int result = flash.Erase(h, eRest);
      if (result == 0) result = flash.Erase(h, eSF);
      if (result == 0) result = flash.Erase(h, eFSLP);
      return result;
    }
    case 2:
      list[eLPF] = true;
      return flash.EraseList(h, list) == 0 ? 0 : flash.Erase(h, eLPF);
    // Values 0x10 to 0x12 are only logged on the host. HostWrite has already set `forward`, so the
    // firmware receives them.
    case 0x10: EngineLog(h, false, "Backup in FW"); return 0;
    case 0x11: EngineLog(h, false, "Restore in FW"); return 0;
    case 0x12: EngineLog(h, false, "Erase backup in FW"); return 0;
    default: TraceLine(1, " Unhandled value in scanWriteBuffer 0x3F: %d", what); return 0;
  }
}

int UseMode(int h, CCorvane& engine, CScannerData& data, const std::uint8_t* b, std::uint32_t length) {
  if (length != 2) {
    TraceLine(1, " Buffer length error, length: %u", length);
    return kNotSupported;
  }
  const int dpi = QX::GetBe16(b);
  // Checked before the engine is touched, so a refused resolution leaves the current use mode as
  // it was.
  if (!HasReportedBinning(h, dpi)) {
    EngineLog(h, true, "Error : Unreported binning resolution requested", dpi);
    return kInvalid;
  }
  int result = engine.SetUseMode(dpi);
  // The firmware's camera mode is set only after the engine accepted the resolution, and only when
  // there is more than one mode to choose from.
  if (result == 0 && data.GetNrModes() > 1) result = SetCameraModeInFW(h);
  return result;
}

// One byte switches four calculation stages and the use of live values, each by its own bit.
int StageSwitches(int h, CCorvane& engine, CScannerData& data, const std::uint8_t* b, std::uint32_t length) {
  if (length != 1) {
    TraceLine(1, " Buffer length error, length: %u", length);
    return kNotSupported;
  }
  char line[40];
  std::snprintf(line, sizeof line, "ScanWriteBuffer 0xE1: %d", b[0]);
  EngineLog(h, false, line);
  // Stages that are not set below are passed to the engine as 0.
  eEnableCalc list[NR_CALCULATIONS] = {};
  // A set bit gives 1 and a cleared bit gives 3. For 0x21, bits 0 and 5, eSSTC gets 1 while eLGO,
  // eST and eLA get 3, and live values are ignored.
  const auto set = [&](eCalc stage, int bit) { list[stage] = static_cast<eEnableCalc>((b[0] >> bit) & 1 ? 1 : 3); };
  set(eSSTC, 0);
  set(eLGO, 2);
  set(eST, 3);
  set(eLA, 4);
  data.SetIgnoreLiveValues((b[0] & 0x20) != 0);
  return engine.SetPermanent(list);
}

// Carries out one host entry. It is entered with `forward` false, a non-null buffer and a complete
// record, all arranged by ScanWriteBuffer; a case sets `forward` only when the firmware needs the
// command as well.
int HostWrite(int h, tScannerEntry& record, std::uint8_t* b, std::uint8_t id, std::uint32_t offset,
              std::uint32_t length, bool* forward) {
  CCorvane& engine = *record.pCorvane;
  CScannerData& data = *record.pScannerData;
  CConfMgr& model = *record.pConfMgr;
  const int cameras = data.GetNrCam();
  switch (id) {
    case 0x00: return YScaling(h, data, b, offset, length, forward);
    case 0x01:
      // When the firmware does the pixel management it gets the stitch values untouched, and the
      // host stores nothing.
      if (model.PixelMgtIsDoneInFW()) {
        *forward = true;
        return 0;
      }
      return Stitch(h, engine, data, b, offset, length);
    case 0x03: return XScaling(h, data, b, length);
    case 0x04:
    case 0x07: return Matrices(h, data, b, offset, length);
    case 0x08:
    case 0x48: {
      // Eight bytes are needed because bytes 4 to 7 are rewritten below.
      if (length < 8) return TooShort(id, length);
      EngineLog(h, false, id == 0x08 ? "Paper edge adjustment : 0x08" : "Paper edge adjustment : 0x48");
      // Must see the caller's bytes before bytes 4 to 7 are overwritten.
      const int result = SetOffsets(h, b);
      // The firmware takes the side-0 offset as the engine now holds it, side 1 as 0.
      QX::PutBe16(b + 4, data.GetSideOffset(eLeft));
      QX::PutBe16(b + 6, 0);
      *forward = true;
      return result;
    }
    case 0x18:
    case 0x19:
    case 0x1B:
    case 0x1C: {
      EngineLog(h, false, id == 0x18   ? "scanWriteBuffer (0x01, 0x18)"
                          : id == 0x19 ? "scanWriteBuffer (0x01, 0x19)"
                          : id == 0x1B ? "scanWriteBuffer (0x01, 0x1B)"
                                       : "scanWriteBuffer (0x01, 0x1C)");
      const char* format = id == 0x18   ? "0x18, light levels time/current, store to flash/PMB %d"
                           : id == 0x19 ? "0x19, panchromatic light levels time/current, store to flash/PMB %d"
                           : id == 0x1B ? "0x1B, ??? light levels time/current, store to flash/PMB %d"
                                        : "0x1C, LIVE light levels time/current, store to flash/PMB %d";
      char title[96];
      std::snprintf(title, sizeof title, format, offset == 1 ? 1 : 0);
      LogLightLevelValues(h, id, b, length, title);
      *forward = true;
      return 0;
    }
    case 0x22: return FineDelays(h, engine, data, b, length);
    case 0x38: {
      int result = 0;
      if (data.GetNrModes() >= 2) {
        result = SetCameraModeInFW(h);
        EngineLog(h, false, "Just changed mode because of new analogue gain/offset values");
      }
      EngineLog(h, false, "Sent analog gain offset values");
      LogAnalogGainOffsetValues(h, b, length);
      *forward = true;
      return result;
    }
    case 0x3A: return PixelTable(h, data, b, offset, length);
    case 0x3C: {
      EngineLog(h, false, "Start writing gray matching values");
      const int result = GetGrayToneMatchValues(h, cameras, data.GetAppliedModeIndex(), b, length);
      EngineLog(h, false, "Finished writing gray matching values");
      return result;
    }
    case 0x3D:
      if (length < 1) return TooShort(id, length);
      // Only the value 1 turns the mode on; any other value, such as 2, turns it off.
      data.SetGrayToneMatchMode(b[0] == 1);
      return 0;
    case 0x3E: return 0;
    case 0x3F:
      if (length < 1) return TooShort(id, length);
      *forward = true;
      return Erase(h, b[0]);
    case 0x80:
    case 0x83:
      *forward = true;
      return SetSettingsAtExistTestMode(h);
    case 0x92: {
      // Six bytes per camera: the start value at byte 0 and the end value at byte 3 of each group.
      // Camera 1 therefore has them at bytes 6 and 9.
      if (static_cast<std::int64_t>(length) < 6LL * cameras) return TooShort(id, length);
      for (int c = 0; c < cameras; ++c) {
        char line[64];
        std::snprintf(line, sizeof line, "WM sends StartPhysical(cam:%d): %d", c, QX::GetBe16(b + 6 * c));
        EngineLog(h, false, line);
        std::snprintf(line, sizeof line, "WM sends EndPhysical(cam:%d): %d", c, QX::GetBe16(b + 6 * c + 3));
        EngineLog(h, false, line);
      }
      // Comes after the loop, so the values are logged whether the host or the firmware uses them.
      if (model.PixelMgtIsDoneInFW()) {
        *forward = true;
        return 0;
      }
      return GetPhysicalAndLogicalStartStopCalibrated(h, cameras, data.GetAppliedMode(), b, length);
    }
    // Listed in HostWritten on purpose of this refusal: an unlisted id would be forwarded with
    // result 0.
    case 0x95:
      TraceLine(1, " scanWriteBuffer 0x95 not to be used");
      return kNotSupported;
    case 0x97: return GetWhiteAndBlackPatchInfo(h, cameras, b, length);
    case 0xE0: return UseMode(h, engine, data, b, length);
    case 0xE1: return StageSwitches(h, engine, data, b, length);
    case 0xE4:
      if (length < 1) return TooShort(id, length);
      return engine.SetShowNonImagePixels(b[0] != 0);
    case 0xE5:
      EngineLog(h, false, "scanWriteBuffer(0x01, 0xE5), Save Rest calibration values");
      return SpecialFlash().WriteLocked(h, eRest, nullptr);
    case 0xE6:
      if (length == 0) {
        TraceLine(1, " Save special flash to file: invalid arguments");
        return kNotSupported;
      }
      EngineLog(h, false, "scanWriteBuffer(0x01, 0xE6), Save special flash to file:");
      return SpecialFlash().WriteToFile(h, eAll, reinterpret_cast<const char*>(b), length);
    case 0xE7: return 0;
    case 0xE8:
      if (length < 1) return TooShort(id, length);
      EngineLog(h, false, "scanWriteBuffer(0x01, 0xE8), PERFORMANCE TEST");
      return engine.DoPerformanceTest(b[0]);
    case 0xE9: return ResetLiveValues(h);
    // The narrowing to int keeps the value, because ScanWriteBuffer refuses lengths above INT_MAX.
    case 0xEA: return ApplyList(h, b, static_cast<int>(length));
    case 0xEB: return ApplySecretList(h, b, static_cast<int>(length));
    default: return kNotSupported;
  }
}

// Must list the same ids as the cases of HostWrite. An id with a case but not listed here is
// logged and forwarded; one listed here without a case is refused by the default branch.
bool HostWritten(std::uint8_t id) {
  switch (id) {
    case 0x00: case 0x01: case 0x03: case 0x04: case 0x07: case 0x08: case 0x48: case 0x18: case 0x19:
    case 0x1B: case 0x1C: case 0x22: case 0x38: case 0x3A: case 0x3C: case 0x3D: case 0x3E: case 0x3F:
    case 0x80: case 0x83: case 0x92: case 0x95: case 0x97: case 0xE0: case 0xE1:
      return true;
    default:
      return id >= 0xE4 && id <= 0xEB;
  }
}

}  // namespace

// Decides who handles a command. `forward` starts true, so other modes and ids without host work
// return 0 and go to the firmware; it turns false once the id is known to be the host's, and from
// there HostWrite decides.
int ScanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                    std::uint32_t length, bool* forward) {
  if (forward == nullptr) return kNotSupported;
  *forward = true;
  if (mode != 1) {
    TraceLine(1, "Unhandled item In Corvane_scanWriteBuffer: ");
    TraceLine(1, "  mode : 0x%x", mode);
    TraceLine(1, "  bufferId : 0x%x", id);
    return 0;
  }
  if (ForwardedQuietly(id)) return 0;
  if (id == 0x13 || id == 0x15) {
    EngineLog(h, false, id == 0x13 ? "scanWriteBuffer (0x01, 0x13)" : "scanWriteBuffer (0x01, 0x15)");
    return 0;
  }
  if (!HostWritten(id)) {
    EngineLog(h, false, "Unhandled item In scanWriteBuffer: ");
    char line[40];
    std::snprintf(line, sizeof line, "  mode : 0x%x", mode);
    EngineLog(h, false, line);
    std::snprintf(line, sizeof line, "  bufferId : 0x%x", id);
    EngineLog(h, false, line);
    return 0;
  }
  *forward = false;
  // The handle is checked before it indexes the scanner table. Forwarded commands returned earlier
  // and do not depend on this check.
  if (!IsLegalHandle(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane == nullptr || record.pScannerData == nullptr || record.pConfMgr == nullptr) return kNotSupported;
  // A list is walked with int positions; no caller sends anything that long.
  if (length > static_cast<std::uint32_t>(INT_MAX)) return kNotSupported;
  if (buffer == nullptr) {
    // A null buffer is accepted only as an empty one, and not for 0xE6, which needs its text.
    if (length != 0 || id == 0xE6) return kNotSupported;
    // Stands in for an empty buffer so that HostWrite has a valid pointer; the length stays 0, so
    // the length checks still hold.
    static std::uint8_t none[1];
    buffer = none;
  }
  return HostWrite(h, record, buffer, id, offset, length, forward);
}

}  // namespace qx::emulation
