// The calibration records of a software scanner and the data sets they make: each record
// moves one group of values between the data model of the applied mode and a flat
// little-endian byte sequence, or only counts its bytes.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "access/models/conf_mgr.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "emulation/calibration_flash.h"
#include "engine/corvane.h"
#include "engine/scanner_data.h"

namespace qx::emulation {
namespace {

// Builds or restores a data set by walking layers from 1 upward; in a layer that is run for the
// type, the modes are applied in turn and record functions move each mode's values at one shared
// cursor. ReadWriteData picks the stored version, ReadWriteDataVersion measures a restore before
// it changes the data model, and RunLayers drives the layers and the running checksums. A record
// function states its byte count to Take, which only counts or hands out the place to copy, so the
// same code serves counting, saving and restoring. The order of layers, modes, records and inner
// loops is the stored format, so a change to it makes existing data unreadable. A result of 0
// means success, and a nonzero one ends the remaining records.
constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;

// Like Conf and Engine below, gives null for an illegal handle, so callers need one null test for
// both a bad handle and an absent object.
CScannerData* Data(int h) { return IsLegalHandle(h) ? g_ScannerInfo[h].pScannerData : nullptr; }
CConfMgr* Conf(int h) { return IsLegalHandle(h) ? g_ScannerInfo[h].pConfMgr : nullptr; }
CCorvane* Engine(int h) { return IsLegalHandle(h) ? g_ScannerInfo[h].pCorvane : nullptr; }

// Without a configuration manager the answer is false, so the records that depend on it take up no
// bytes at all.
bool HostManaged(int h) {
  CConfMgr* conf = Conf(h);
  return conf != nullptr && !conf->PixelMgtIsDoneInFW();
}

// One record in the buffer: values are copied as they lie in memory (the host's order).
class Rec {
 public:
  // Holds no length of its own: Take must have reserved the full record before a Rec is made, and
  // the Io and Bytes calls must add up to no more than that.
  Rec(std::uint8_t* at, bool in) : m_p(at), m_in(in) {}
  template <class T>
  void Io(T& value) {
    if (m_in) {
      std::memcpy(&value, m_p, sizeof value);
    } else {
      std::memcpy(m_p, &value, sizeof value);
    }
    // Moves on in both directions, so the sequence of Io calls alone fixes where each value lies.
    m_p += sizeof value;
  }
  void Bytes(void* data, std::size_t n) {
    if (m_in) {
      std::memcpy(data, m_p, n);
    } else {
      std::memcpy(m_p, data, n);
    }
    m_p += n;
  }

 private:
  std::uint8_t* m_p;
  bool m_in;
};

// Advances the cursor by `bytes`. Counting: true. Otherwise the record must lie inside
// the buffer and a data model must exist; `at` is then where it starts.
bool Take(int h, tRecordCursor& c, bool sizeOnly, int bytes, std::uint8_t** at, int* result) {
  *result = 0;
  // Counting touches neither buffer nor data model, so it works with a null buffer and may run
  // past c.end. The false return with a result of 0 makes the caller leave early with success.
  if (sizeOnly) {
    c.position += bytes;
    return false;
  }
  // The order of the tests matters: once position is known to lie between 0 and end, end -
  // position cannot overflow, whereas position + bytes could. With end 100 and position 90, a
  // record of 10 bytes fits and one of 11 is refused.
  if (bytes < 0 || c.buffer == nullptr || c.position < 0 || c.position > c.end || bytes > c.end - c.position ||
      Data(h) == nullptr) {
    EngineLog(h, true, "Error: calibration record outside its buffer", c.position);
    *result = kNotSupported;
    return false;
  }
  *at = c.buffer + c.position;
  // The cursor moves before the caller has copied anything; after a refusal it stays where it was.
  c.position += bytes;
  return true;
}

void LogValue(int h, const char* text, int value) { EngineLog(h, false, text, value); }

// Positions and lengths made from record values of outside: worked out in 64 bits and held
// to the int range, where the data model refuses what lies past its own bounds.
int Held(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
// Both ends belong to the area, hence the + 1: start 100 and end 199 give 100. An end just before
// the start gives 0, and one further back a negative length, which is passed on as it is.
int LengthOf(std::int32_t start, std::int32_t end) { return Held(std::int64_t{end} - start + 1); }

}  // namespace

int ReadWriteCamFineDelay(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // One byte per camera. A false return covers both the finished count (result 0) and the refusal
  // (kNotSupported), which is why result is returned as it stands; the other records use the same
  // pattern.
  if (!Take(h, c, sizeOnly, n, &at, &result)) return result;
  CScannerData* d = Data(h);
  for (int cam = 0; cam < n; ++cam) {
    if (toModel) {
      // The byte is signed: a delay of -3 is stored as 0xFD, and without this cast it would come
      // back as 253.
      d->SetCameraFineDelay(cam, static_cast<std::int8_t>(at[cam]));
    } else {
      int coarse = 0;
      int fine = 0;
      // The getter delivers both delays, but only the fine one is part of the record.
      d->GetCamDelay(cam, &coarse, &fine);
      at[cam] = static_cast<std::uint8_t>(static_cast<std::int8_t>(fine));
    }
  }
  return 0;
}

int ReadWriteGrayMatchingValues(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // 3 points x 4 channels x 2 sides x 4 bytes make 96 bytes per camera; two cameras take 192.
  if (!Take(h, c, sizeOnly, 96 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int point = 0; point < 3; ++point) {
    for (int channel = 0; channel < 4; ++channel) {
      for (int cam = 0; cam < n; ++cam) {
        for (int side = 0; side < 2; ++side) {
          std::int32_t v = 0;
          if (!toModel) {
            int got = 0;
            // The model's arguments run point, camera, channel, while the stored order has the
            // channel outside the camera. Swapping the loops to match the call would change the
            // format.
            d->GetGrayToneMatchValue(point, cam, channel, static_cast<eSide>(side), &got);
            v = got;
          }
          r.Io(v);
          if (toModel) d->SetGrayToneMatchValue(point, cam, channel, static_cast<eSide>(side), v);
        }
      }
    }
  }
  // Switched on only after all the values are in place.
  if (toModel) d->SetGrayToneMatchMode(true);
  return 0;
}

int ReadWriteCSC(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // Two colour spaces with nine 2-byte coefficients each: 2 x 9 x 2 = 36 bytes per camera.
  if (!Take(h, c, sizeOnly, 36 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int cam = 0; cam < n; ++cam) {
    for (int space = 0; space < 2; ++space) {
      short m[3][3] = {};
      if (!toModel) d->GetCSC(static_cast<eColorSpace>(space), cam, m);
      r.Bytes(m, sizeof m);
      if (toModel) d->SetCSC(static_cast<eColorSpace>(space), cam, m);
    }
  }
  return 0;
}

int ReadWriteStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  // Leaves before Take, so the record has no bytes when counting, saving or restoring. A restore
  // must therefore run under the same pixel management setting as the save, or all later records
  // shift.
  if (!HostManaged(h)) return 0;
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 16 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int cam = 0; cam < n; ++cam) {
    std::int32_t v[4] = {};
    if (!toModel) {
      d->GetOrgPhysicalArea(cam, eIM, &v[0], &v[1]);
      d->GetOrgLogicalArea(cam, eIM, &v[2], &v[3]);
    }
    for (std::int32_t& x : v) r.Io(x);
    // The record holds first and last positions, but the layout call wants a start and a length.
    // Physical values 100 and 199 with logical 0 and 99 become (100, 100) and (0, 100).
    if (toModel) d->SetAreaLayout(cam, eIM, v[0], LengthOf(v[0], v[1]), v[2], LengthOf(v[2], v[3]));
  }
  // Called once, after the areas of all cameras are set; its result becomes the result of the
  // record.
  return toModel ? d->SetShielding(false) : 0;
}

// Takes no bytes and leaves the cursor alone, yet has its place in the sequence of layer 1.
int ReadWriteStitchLimits(int, tRecordCursor&, bool, bool, int) { return 0; }

int ReadWriteStitchValues(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n, int set) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // n cameras have n - 1 boundaries, and one more 4-byte slot fills the record up to 4 * n. Three
  // cameras give two values and the slot, 12 bytes.
  if (!Take(h, c, sizeOnly, 4 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int b = 0; b < n - 1; ++b) {
    std::int32_t v = 0;
    if (!toModel) {
      int got = 0;
      d->GetCameraBoundaryStitchValue(set, b, &got);
      v = got;
    }
    r.Io(v);
    if (toModel) d->SetCameraBoundaryStitchValue(set, b, v);
  }
  // Saved as -1; on a restore the slot is read and dropped.
  std::int32_t slot = -1;
  r.Io(slot);
  // Only set 0 is activated, and only once all its boundaries have been stored; set 1 is just kept
  // in the model.
  if (toModel && set == 0) return d->ActivateCurrentStitchValues();
  return 0;
}

int ReadWritePatchStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n, eAreaType area) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // A 4-byte start and a 4-byte end per camera.
  if (!Take(h, c, sizeOnly, 8 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int cam = 0; cam < n; ++cam) {
    std::int32_t start = 0;
    std::int32_t end = 0;
    if (!toModel) {
      int s = 0;
      int e = 0;
      d->GetPhysicalArea(cam, area, &s, &e);
      start = s;
      end = e;
    }
    r.Io(start);
    r.Io(end);
    if (!toModel) continue;
    // 0xFFFF in the start marks a camera without this patch. The test must come before the dummy
    // pixels are added, or the marker would no longer be recognised.
    if (start == 0xFFFF) {
      // No patch: the data model ignores a start of -1, so the old area is taken out.
      d->ClearAreaLayout(cam, area);
      continue;
    }
    // An end of 0xFFFF gives length 0 instead of a length worked out from the marker.
    const int length = end == 0xFFFF ? 0 : LengthOf(start, end);
    // The stored start does not count the dummy start pixels, so a restore adds them; the length
    // is unaffected. Start 10 and end 19 with 4 dummy pixels become start 14 and length 10. The
    // two -1 values stand in the places of logical start and length, for which the record has no
    // data.
    d->SetAreaLayout(cam, area, Held(std::int64_t{start} + d->GetNrDummyStartPixels(cam)), length, -1, -1);
  }
  return 0;
}

int ReadWritePatchRef(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n, eAreaType area) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // Four channels of 4 bytes each per camera.
  if (!Take(h, c, sizeOnly, 16 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int cam = 0; cam < n; ++cam) {
    for (int channel = 0; channel < 4; ++channel) {
      std::int32_t v = toModel ? 0 : d->GetDummyPatchRef(cam, area, channel);
      r.Io(v);
      if (toModel) d->SetDummyPatchRef(cam, area, channel, v);
    }
  }
  return 0;
}

int ReadWriteBlackAreaDistance(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n, eAreaType area) {
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 4 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int cam = 0; cam < n; ++cam) {
    std::int32_t v = toModel ? 0 : d->GetBlackAreaDistance(cam, area);
    r.Io(v);
    if (toModel) d->SetBlackAreaDistance(cam, area, v);
    char line[96];
    // Cameras appear as letters in the log: index 0 is A, index 1 is B.
    std::snprintf(line, sizeof line, "SF read BlackAreaDistance camera %c, area %d: %d", 'A' + cam,
                  static_cast<int>(area), v);
    EngineLog(h, false, line);
  }
  return 0;
}

int ReadWriteCenterOffsetCalibration(int h, tRecordCursor& c, bool sizeOnly, bool toModel) {
  // As with the start/stop record, both the count and the transfer skip this when the host does
  // not manage the pixels.
  if (!HostManaged(h)) return 0;
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 4, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  std::int32_t v = toModel ? 0 : d->GetCenterOffsetCalibration();
  r.Io(v);
  // Saving ends here; the log line and the shielding call belong to a restore only.
  if (!toModel) return 0;
  d->SetCenterOffsetCalibration(v);
  LogValue(h, "SF read CenterOffsetCalibration: ", v);
  return d->SetShielding(false);
}

int ReadWriteKPlateStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // One start and one stop for each of the two sides, independent of the number of cameras: 2 x 2
  // x 4 = 16 bytes.
  if (!Take(h, c, sizeOnly, 16, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int side = 0; side < 2; ++side) {
    int start = 0;
    int stop = 0;
    if (!toModel) d->GetKPlatePosition(static_cast<eSide>(side), &start, &stop);
    std::int32_t a = start;
    std::int32_t b = stop;
    r.Io(a);
    r.Io(b);
    if (toModel) d->SetKPlatePosition(static_cast<eSide>(side), a, b);
  }
  return 0;
}

int ReadWriteKPlateIntensities(int h, tRecordCursor& c, bool sizeOnly, bool toModel) {
  // The struct is copied as a block, so its size is part of the format. Two sides of 16 bytes fill
  // the 32 taken below; a member added to tIntensities stops the build here instead of overrunning
  // the record.
  static_assert(sizeof(tIntensities) == 16);
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 32, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int side = 0; side < 2; ++side) {
    tIntensities v{};
    if (!toModel) d->GetKPlateIntensities(static_cast<eSide>(side), &v);
    r.Bytes(&v, sizeof v);
    if (toModel) d->SetKPlateIntensities(static_cast<eSide>(side), v);
  }
  return 0;
}

int ReadWriteCCDBlackStartStop(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 8 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int cam = 0; cam < n; ++cam) {
    int start = 0;
    int stop = 0;
    if (!toModel) d->GetCCDBlackPosition(cam, &start, &stop);
    std::int32_t a = start;
    std::int32_t b = stop;
    r.Io(a);
    r.Io(b);
    if (toModel) d->SetCCDBlackPosition(cam, a, b);
  }
  return 0;
}

int ReadWriteCCDBlackRef(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // One tIntensities block per camera; the 16 rests on the static_assert in
  // ReadWriteKPlateIntensities.
  if (!Take(h, c, sizeOnly, 16 * n, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  for (int cam = 0; cam < n; ++cam) {
    tIntensities v{};
    if (!toModel) d->GetCCDBlackLevels(cam, &v);
    r.Bytes(&v, sizeof v);
    if (toModel) d->SetCCDBlackLevels(cam, v);
  }
  return 0;
}

int ReadWriteScalingFactors(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  static_assert(sizeof(tLocalFactor) == 16);
  CScannerData* d = Data(h);
  // The size depends on the model's factor counts, so even counting needs a data model. Without
  // one the count adds nothing and still reports success.
  if (d == nullptr) {
    if (sizeOnly) return 0;
    return kNotSupported;
  }
  constexpr int kMostFactors = 4096;
  int counts[kMaxCameras] = {};
  int bytes = 0;
  for (int cam = 0; cam < n && cam < kMaxCameras; ++cam) {
    d->GetNrLocalXScalingFactors(cam, &counts[cam]);
    // The limit keeps each camera's factors inside the fixed array below and the byte sum small.
    // It applies to counting as well, so a bad count already shows up while measuring.
    if (counts[cam] < 0 || counts[cam] > kMostFactors) return kNotSupported;
    bytes += 16 * counts[cam];
  }
  // The loop above stops at kMaxCameras to stay inside counts; a larger n is refused here, before
  // the cursor moves.
  if (n > kMaxCameras) return kNotSupported;
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, bytes, &at, &result)) return result;
  // One array serves all cameras in turn, so each pass must fill the part it uses before reading
  // it.
  tLocalFactor factors[kMostFactors];
  for (int cam = 0; cam < n; ++cam) {
    const std::size_t size = sizeof(tLocalFactor) * static_cast<std::size_t>(counts[cam]);
    if (toModel) {
      std::memcpy(factors, at, size);
      bool any = false;
      // One factor other than 0.0 is enough to take the camera's whole set. If all are zero, the
      // model keeps what it has for that camera.
      for (int i = 0; i < counts[cam]; ++i) any = any || factors[i].Factor != 0.0;
      // A camera without factors (an empty image area) was stored as zero records.
      if (any) {
        d->SetLocalXScalingFactors(cam, counts[cam], factors);
      } else {
        EngineLog(h, false, "No local X scaling factors stored for camera", cam);
      }
    } else {
      // Clears what the previous camera left, so entries the getter does not fill are stored as
      // zeros.
      std::memset(factors, 0, size);
      try {
        d->GetLocalXScalingFactors(cam, counts[cam], factors);
      } catch (...) {
        // The data model has no factors for a camera whose image area is empty.
        std::memset(factors, 0, size);
        EngineLog(h, false, "No local X scaling factors for camera", cam);
      }
      std::memcpy(at, factors, size);
    }
    // Moves on even when nothing was set or the getter threw, because the camera's bytes are in
    // the record either way.
    at += size;
  }
  return 0;
}

int ReadWriteXYScalCalib(int h, tRecordCursor& c, bool sizeOnly, bool toModel) {
  CScannerData* d = Data(h);
  const bool dpiModes = d != nullptr && d->GetDpiModeDependentYScalingSupport();
  std::uint8_t* at = nullptr;
  int result = 0;
  // Two 4-byte values and one flag byte make 9; three more 4-byte values for the dpi modes make
  // 21. The model decides which, so the same support must be present on save and restore.
  if (!Take(h, c, sizeOnly, dpiModes ? 21 : 9, &at, &result)) return result;
  Rec r(at, toModel);
  std::int32_t y = toModel ? 0 : d->GetYScalCalib();
  std::int32_t x = toModel ? 0 : d->GetXScalCalib();
  // Written as 0 or 1; on a restore any nonzero byte counts as applied.
  std::uint8_t eha = toModel ? 0 : static_cast<std::uint8_t>(d->IsEHAApplied() ? 1 : 0);
  r.Io(y);
  r.Io(x);
  r.Io(eha);
  if (toModel) {
    LogValue(h, "SetYScalCalib", y);
    d->SetYScalCalib(y);
    LogValue(h, "SetXScalCalib", x);
    d->SetXScalCalib(x);
    d->ApplyEHA(eha != 0);
  } else {
    LogValue(h, "GetYScalCalib", y);
    LogValue(h, "GetXScalCalib", x);
  }
  if (!dpiModes) return 0;
  for (int mode = 0; mode < 3; ++mode) {
    std::int32_t v = toModel ? 0 : d->GetDpiModeYScalCalib(mode);
    r.Io(v);
    LogValue(h, toModel ? "SetDpiModeYScalCalib" : "GetDpiModeYScalCalib", v);
    if (toModel) d->SetDpiModeYScalCalib(mode, v);
  }
  return 0;
}

int ReadWriteXYScalGUI(int h, tRecordCursor& c, bool sizeOnly, bool toModel) {
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 8, &at, &result)) return result;
  CScannerData* d = Data(h);
  Rec r(at, toModel);
  std::int32_t y = toModel ? 0 : d->GetYScalGUI();
  std::int32_t x = toModel ? 0 : d->GetXScalGUI();
  // Y is stored before X, as in ReadWriteXYScalCalib.
  r.Io(y);
  r.Io(x);
  LogValue(h, toModel ? "SetYScalGUI" : "GetYScalGUI", y);
  LogValue(h, toModel ? "SetXScalGUI" : "GetXScalGUI", x);
  if (toModel) {
    d->SetYScalGUI(y);
    d->SetXScalGUI(x);
  }
  return 0;
}

int ReadWriteCalibrationStatusAndTimeStamp(int h, tRecordCursor& c, bool sizeOnly, bool) {
  // One byte that carries nothing: it stays as the (zero-filled) buffer has it.
  std::uint8_t* at = nullptr;
  int result = 0;
  // The bool can be ignored because nothing is copied afterwards; a refusal still reaches the
  // caller through result.
  Take(h, c, sizeOnly, 1, &at, &result);
  return result;
}

int ReadWriteBlackWhiteRefValues(int h, tRecordCursor& c, bool sizeOnly, bool toModel) {
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 32, &at, &result)) return result;
  CScannerData* d = Data(h);
  int black[4] = {};
  int white[4] = {};
  if (!toModel) d->GetBlackWhiteRefValues(black, white);
  Rec r(at, toModel);
  // White is stored before black, although the model's calls take black first. Four values each of
  // 4 bytes fill the 32.
  for (int& v : white) r.Io(v);
  for (int& v : black) r.Io(v);
  if (toModel) d->SetBlackWhiteRefValues(black, white);
  return 0;
}

namespace {

int LiveValues(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n, bool stitch) {
  // Keeps the count from going negative when there is no camera; one camera has no boundary
  // either. Five cameras have four boundaries and take 32 bytes.
  const int boundaries = n < 2 ? 0 : n - 1;
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, 8 * boundaries, &at, &result)) return result;
  CScannerData* d = Data(h);
  // The reset comes after Take, so a refused record leaves the live values alone. It also runs
  // when there are no boundaries to fill.
  if (toModel) {
    if (stitch) {
      d->ResetLiveStitch();
    } else {
      d->ResetLiveAlignment();
    }
  }
  Rec r(at, toModel);
  for (int b = 0; b < boundaries; ++b) {
    double v = 0;
    // Both kinds are stored as 8-byte doubles, so the stitch value is converted to share one
    // layout with the alignment.
    if (!toModel) v = stitch ? static_cast<double>(d->GetBoundaryLiveStitch(b)) : d->GetBoundaryLiveAlignment(b);
    r.Io(v);
    if (!toModel) continue;
    if (stitch) {
      d->SetBoundaryLiveStitch(b, v);
    } else {
      d->SetBoundaryLiveAlignment(b, v);
    }
  }
  return 0;
}

}  // namespace

int ReadWriteLiveAlignment(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  return LiveValues(h, c, sizeOnly, toModel, n, false);
}

int ReadWriteLiveStitch(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  return LiveValues(h, c, sizeOnly, toModel, n, true);
}

int ReadWriteLightProfiles(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  CScannerData* d = Data(h);
  if (d == nullptr) return sizeOnly ? 0 : kNotSupported;
  // The profile lengths are the data model's, in both directions.
  int bytes = 0;
  // Variants 0 and 1 are the gains and 2 and 3 the offsets, each with the flag true first. This
  // pass only adds up lengths and must visit the same profiles as the moving pass below: with two
  // cameras, 4 x 2 x 4 = 32 of them.
  for (int variant = 0; variant < 4; ++variant) {
    for (int cam = 0; cam < n; ++cam) {
      for (int channel = 0; channel < 4; ++channel) {
        int length = 0;
        if (variant < 2) {
          d->GetPixelGain(cam, channel, &length, variant == 0);
        } else {
          d->GetPixelOffset(cam, channel, &length, variant == 2);
        }
        bytes += length;
      }
    }
  }
  std::uint8_t* at = nullptr;
  int result = 0;
  if (!Take(h, c, sizeOnly, bytes, &at, &result)) return result;
  bool defaults = false;
  for (int variant = 0; variant < 4; ++variant) {
    const bool flag = variant == 0 || variant == 2;
    for (int cam = 0; cam < n; ++cam) {
      for (int channel = 0; channel < 4; ++channel) {
        int length = 0;
        unsigned char* profile =
            variant < 2 ? d->GetPixelGain(cam, channel, &length, flag) : d->GetPixelOffset(cam, channel, &length, flag);
        const auto size = static_cast<std::size_t>(length);
        if (!toModel) {
          std::memcpy(at, profile, size);
          at += size;
          continue;
        }
        // The stored bytes go straight into the memory the getter returned. The set call that
        // follows is given no data pointer, so this copy has to come first.
        std::memcpy(profile, at, size);
        at += size;
        bool isDefault = false;
        if (variant < 2) {
          d->SetPixelGain(cam, channel, &length, flag, &isDefault);
        } else {
          d->SetPixelOffset(cam, channel, &length, flag, &isDefault);
        }
        // Defaults on channel 3 do not count, nor do those found while GetModeSupport gives a
        // nonzero value. One default profile elsewhere is enough, and the remaining profiles are
        // still restored.
        if (isDefault && channel != 3 && d->GetModeSupport() == 0) defaults = true;
      }
    }
  }
  if (!toModel) return 0;
  // The status is set once, after all profiles are in, and the result of that call is returned.
  if (defaults) return SetCalibrationStatus(h, false, "Default LPFs detected when reading from SF");
  EngineLog(h, false, "No default LPFs detected");
  return 0;
}

int ReadWriteAnalogGainOffset(int h, tRecordCursor& c, bool sizeOnly, bool toModel, int n) {
  std::uint8_t* at = nullptr;
  int result = 0;
  // 32 bytes per camera. They are exchanged with the scanner through its buffer commands rather
  // than with the data model, though Take still asks for a model to exist.
  if (!Take(h, c, sizeOnly, 32 * n, &at, &result)) return result;
  const auto length = static_cast<std::uint32_t>(32 * n);
  if (toModel) {
    // toModel means towards the scanner here: the record's bytes are written out directly, without
    // a copy.
    const int r = INTERNAL_scanWriteBuffer(h, at, 1, 0x38, 0, length);
    if (r != 0) EngineLog(h, true, "scanWriteBuffer 0x38 (analogue gain/offset) failed");
    return r;
  }
  const int r = INTERNAL_scanReadBuffer(h, at, 1, 0x38, 0, length);
  if (r != 0) EngineLog(h, true, "scanReadBuffer 0x38 (analogue gain/offset) failed");
  return r;
}

void CalcCheckSum(int h, int version, std::int32_t* sums, const std::uint8_t* buffer, int length) {
  // Sums from the first byte of the buffer each time, so the value for a later layer also covers
  // the earlier ones. A version outside the table leaves the sums as they are.
  if (buffer == nullptr || sums == nullptr || version < 0 || version >= kSFVersions) return;
  // Unsigned bytes in a wrapping 32-bit sum: the stored format.
  std::uint32_t sum = 0;
  // The bytes 0xFF and 0x02 give 257; signed bytes would give 1. The unsigned sum wraps by
  // definition, where a signed overflow would be undefined.
  for (int i = 0; i < length; ++i) sum += buffer[i];
  sums[version] = static_cast<std::int32_t>(sum);
  char line[64];
  std::snprintf(line, sizeof line, "SFV: %d, CheckSum: %d", version, sums[version]);
  EngineLog(h, false, line);
}

// ---- Data sets ---------------------------------------------------------------------------------

namespace {

// Applies mode m; false (logged) when the engine cannot.
bool Apply(int h, int m) {
  // The engine can return 0 without having applied the mode, so both answers are tested. RunLayers
  // has made sure that the engine exists.
  bool applied = false;
  const int r = Engine(h)->ApplyModeByIndex(m, &applied);
  if (r != 0 || !applied) {
    EngineLog(h, true, " Mode could not be applied");
    return false;
  }
  return true;
}

struct Layers {
  int h;
  eDataType type;
  bool sizeOnly;
  bool toModel;
  // A reference, so the records of all modes and layers follow one another at the caller's cursor.
  tRecordCursor& c;
  int n;
  int lgo;
  bool hostManaged;

  // Moves one layer's records for the mode applied at the moment. A type without records in the
  // layer returns 0 and leaves the cursor where it is.
  int Layer(int layer, int m) {
    (void)m;
    int r = 0;
    // The argument is evaluated before run looks at r, so run alone cannot hold a record back. The
    // r == 0 tests at the calls are what stop the sequence after a failure.
    auto run = [&](int result) {
      if (r == 0) r = result;
    };
    switch (type) {
      case eLPF:
        if (layer == 1) {
          run(ReadWriteCalibrationStatusAndTimeStamp(h, c, sizeOnly, toModel));
          if (r == 0) run(ReadWriteBlackWhiteRefValues(h, c, sizeOnly, toModel));
          if (r == 0) run(ReadWriteLightProfiles(h, c, sizeOnly, toModel, n));
        }
        break;
      case eRest:
        if (layer == 1) {
          run(ReadWriteCamFineDelay(h, c, sizeOnly, toModel, n));
          if (r == 0) run(ReadWriteGrayMatchingValues(h, c, sizeOnly, toModel, n));
          if (r == 0) run(ReadWriteCSC(h, c, sizeOnly, toModel, n));
          if (r == 0) run(ReadWriteStartStop(h, c, sizeOnly, toModel, n));
          if (r == 0) run(ReadWriteStitchLimits(h, c, sizeOnly, toModel, n));
          if (r == 0) run(ReadWriteStitchValues(h, c, sizeOnly, toModel, n, 0));
          // Which optional records exist depends on the LGO type, which is not stored by the
          // records here. Data must be restored with the value it was saved with, or later records
          // are read from the wrong place.
          if (r == 0 && (lgo == 1 || lgo == 3)) {
            run(ReadWritePatchStartStop(h, c, sizeOnly, toModel, n, eDB_R));
            if (r == 0) run(ReadWritePatchStartStop(h, c, sizeOnly, toModel, n, eDW_R));
            if (r == 0) run(ReadWritePatchRef(h, c, sizeOnly, toModel, n, eDB_R));
            if (r == 0) run(ReadWritePatchRef(h, c, sizeOnly, toModel, n, eDW_R));
          }
        } else if (layer == 2) {
          if (lgo == 1 || lgo == 3) {
            run(ReadWritePatchStartStop(h, c, sizeOnly, toModel, n, eDW_L));
            if (r == 0) run(ReadWritePatchRef(h, c, sizeOnly, toModel, n, eDW_L));
          }
        } else if (layer == 3) {
          run(ReadWriteLiveAlignment(h, c, sizeOnly, toModel, n));
          if (r == 0) run(ReadWriteLiveStitch(h, c, sizeOnly, toModel, n));
        } else if (layer == 4) {
          // Set 1 of the stitch values; set 0 belongs to layer 1.
          run(ReadWriteStitchValues(h, c, sizeOnly, toModel, n, 1));
          if (r == 0 && lgo == 2) {
            run(ReadWriteKPlateStartStop(h, c, sizeOnly, toModel));
            if (r == 0) run(ReadWriteKPlateIntensities(h, c, sizeOnly, toModel));
            if (r == 0) run(ReadWriteCCDBlackStartStop(h, c, sizeOnly, toModel, n));
            if (r == 0) run(ReadWriteCCDBlackRef(h, c, sizeOnly, toModel, n));
          }
        }
        break;
      case eSF:
        if (layer == 1) {
          run(ReadWriteXYScalCalib(h, c, sizeOnly, toModel));
          if (r == 0) run(ReadWriteScalingFactors(h, c, sizeOnly, toModel, n));
        } else if (layer == 4) {
          run(ReadWriteXYScalGUI(h, c, sizeOnly, toModel));
        }
        break;
      case eFSLP:
        if (layer == 5 && lgo == 3) {
          run(ReadWriteBlackAreaDistance(h, c, sizeOnly, toModel, n, eDB_R));
          if (r == 0) run(ReadWriteBlackAreaDistance(h, c, sizeOnly, toModel, n, eDW_R));
          if (r == 0) run(ReadWriteBlackAreaDistance(h, c, sizeOnly, toModel, n, eDW_L));
          if (r == 0) run(ReadWriteCenterOffsetCalibration(h, c, sizeOnly, toModel));
        }
        break;
      default:
        break;
    }
    return r;
  }
};

// Whether the layer runs its mode loop for the type (layers 1 and 4 always).
bool LoopsModes(int layer, eDataType type) {
  if (layer == 1 || layer == 4) return true;
  if (layer == 2 || layer == 3) return type == eRest;
  // Must agree with the cases in Layers::Layer: a record added there to a layer not let through
  // here would never be moved or counted.
  return type == eFSLP;
}

int RunLayers(int h, bool toModel, eDataType type, bool sizeOnly, tRecordCursor& c, std::int32_t* sums,
              int version) {
  CCorvane* engine = Engine(h);
  CScannerData* data = Data(h);
  CConfMgr* conf = Conf(h);
  if (engine == nullptr || data == nullptr || conf == nullptr) return kNotSupported;
  // Paired with ReSetMode after each mode loop, since applying the modes changes the engine's
  // current one.
  engine->RememberMode();
  Layers layers{h, type, sizeOnly, toModel, c, data->GetNrCam(), conf->GetLGOType(), HostManaged(h)};
  const int modes = data->GetNrModes();
  int result = 0;
  // The last layer a restore takes: versions 0 and 1 share layer 1.
  const int last = toModel ? (version <= 1 ? 1 : version) : kNewestSFVersion;
  for (int layer = 1; layer <= last; ++layer) {
    // After a failure the outer loop goes on, but only for the checksums below; no further records
    // are moved.
    if (result == 0 && LoopsModes(layer, type)) {
      for (int m = 0; m < modes; ++m) {
        // The getters and setters work on the applied mode, so a mode that cannot be applied must
        // end the loop before its records are touched.
        if (!Apply(h, m)) {
          result = kNotSupported;
          break;
        }
        const int r = layers.Layer(layer, m);
        if (r != 0) {
          // The record's own code gets through only from the last mode. With three modes, a
          // failure in mode 1 gives kNotSupported and one in mode 2 gives r itself.
          result = m + 1 < modes ? kNotSupported : r;
          if (m + 1 < modes) EngineLog(h, true, " Mode could not be applied");
          break;
        }
      }
      // Also reached after a break, so the mode is set back when a record has failed.
      engine->ReSetMode();
    }
    // A counting pass over a filled buffer (the checksum pass of a read) sums as well.
    if (c.buffer != nullptr && sums != nullptr) {
      // A counting pass does not check the buffer's end, so the position may lie beyond it; the
      // smaller value keeps the sum inside the buffer.
      CalcCheckSum(h, layer, sums, c.buffer, std::min(c.position, c.end));
      // Versions 0 and 1 hold the same bytes, so they get the same sum.
      if (layer == 1) sums[0] = sums[1];
    }
  }
  return result;
}

}  // namespace

int ReadWriteDataVersion(int h, bool toModel, eDataType type, bool sizeOnly, tRecordCursor& c, std::int32_t* sums,
                         int version) {
  // A negative version means there is no stored set to restore, which counts as success. A type
  // outside the range is passed over in the same way.
  if (toModel && version < 0) return 0;
  if (type < eLPF || type > eFSLP) return 0;
  if (toModel && !sizeOnly) {
    // What the stored layers need must be at hand before anything is taken.
    tRecordCursor measure{nullptr, c.position, c.end};
    const int r = RunLayers(h, true, type, true, measure, nullptr, version);
    if (r != 0) return r;
    // A null buffer is accepted only if the layers need no bytes. With position 100 and end 500, a
    // measured position of 520 is refused before any record has changed the model.
    if ((c.buffer == nullptr && measure.position > c.position) || c.position < 0 || measure.position > c.end) {
      EngineLog(h, true, "Error: calibration data set larger than the bytes at hand", measure.position - c.position);
      return kNotSupported;
    }
  }
  return RunLayers(h, toModel, type, sizeOnly, c, sums, version);
}

int ReadWriteData(int h, bool toModel, eDataType type, bool sizeOnly, tRecordCursor& c, std::int32_t* sums) {
  // An illegal handle becomes -1: a restore then returns 0 without doing anything, while a save
  // goes on and is refused by RunLayers.
  const int version = IsLegalHandle(h) ? g_ScannerInfo[h].iSpecialFlashVersion : -1;
  return ReadWriteDataVersion(h, toModel, type, sizeOnly, c, sums, version);
}

}  // namespace qx::emulation
