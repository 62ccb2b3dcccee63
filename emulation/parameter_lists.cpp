// The configuration lists of buffers 0xEA (output bit depths) and 0xEB (hidden service
// parameters), and the calibration check reported through the hidden list.
//
// A list is a run of entries: a big-endian 16-bit id, then the id's value bytes. Writing
// applies each entry in turn (nothing is rolled back after a failure); reading fills the
// value bytes of each entry in place.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"

namespace qx::emulation {
namespace {

constexpr int kNotSupported = -115;
constexpr int kListLength = 0x1A00;
constexpr int kInvalid = 0x2602;
constexpr int kColourKind = 5;
constexpr int kGrayKind = 2;
// Ids whose value is a text: two uninterpreted bytes, then the zero-terminated path.
constexpr int kTiffPath = 18;
constexpr int kTiffIccPath = 25;
// Id 30 occupies one byte more than its value.
constexpr int kBigTiff = 30;
constexpr int kLastSecretId = 30;
// A profile is judged by these bytes (the middle of a camera's line, away from its ends).
constexpr int kProfileFirst = 1000;
constexpr int kProfileLast = 1100;

struct tHandle {
  CCorvane* engine;
  CScannerData* data;
  CConfMgr* model;
};

bool Parts(int h, tHandle* out) {
  if (!IsLegalHandle(h)) return false;
  const tScannerEntry& record = g_ScannerInfo[h];
  *out = {record.pCorvane, record.pScannerData, record.pConfMgr};
  return out->engine != nullptr && out->data != nullptr && out->model != nullptr;
}

std::int32_t GetS32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | p[3]);
}

int LengthError(int h, int length) {
  EngineLog(h, true, "ERROR_PARMLISTLENGTH", length);
  return kListLength;
}

int InvalidId(int h, int id) {
  EngineLog(h, true, "Error: ERROR_INVALID_PARM", id);
  return kInvalid;
}

// A fresh permanent list with one or two stages on (1) or off (3).
int SetPermanentStages(const tHandle& p, std::initializer_list<eCalc> stages, bool on) {
  eEnableCalc list[NR_CALCULATIONS] = {};
  for (eCalc stage : stages) list[stage] = static_cast<eEnableCalc>(on ? 1 : 3);
  return p.engine->SetPermanent(list);
}

int PermanentOn(const tHandle& p, std::initializer_list<eCalc> stages, std::uint8_t* out) {
  eEnableCalc list[NR_CALCULATIONS] = {};
  const int result = p.engine->GetPermanent(list);
  if (result != 0) return result;
  bool allOff = true;
  for (eCalc stage : stages) allOff = allOff && list[stage] == 3;
  out[0] = allOff ? 0 : 1;
  return 0;
}

// An area entry: first pixel and pixel count; FF FF 00 00 when the model has none.
bool AreaOf(const tHandle& p, int camera, eAreaType area, int* first, int* count) {
  int last = 0;
  try {
    return p.model->GetAreaLayout(p.data->GetAppliedMode(), camera, area, first, &last, count);
  } catch (const char*) {
    // A model names the areas it has; any other area it refuses.
    return false;
  }
}

void PutArea(const tHandle& p, int camera, eAreaType area, std::uint8_t* out) {
  int first = 0, count = 0;
  if (AreaOf(p, camera, area, &first, &count)) {
    QX::PutBe16(out, first);
    QX::PutBe16(out + 2, count);
  } else {
    QX::PutBe16(out, 0xFFFF);
    QX::PutBe16(out + 2, 0);
  }
}

// The length of a text entry's text with its zero, or -1 when the zero lies outside the
// list (the path would run past what the caller sent).
int TextLength(const std::uint8_t* text, int available) {
  const void* zero = available > 0 ? std::memchr(text, 0, static_cast<std::size_t>(available)) : nullptr;
  return zero == nullptr ? -1 : static_cast<int>(static_cast<const std::uint8_t*>(zero) - text) + 1;
}

// X or Y scaling from the user interface: stored and saved only when it changed.
int ApplyScalingGUI(int h, const tHandle& p, bool x, std::int32_t value) {
  const int current = x ? p.data->GetXScalGUI() : p.data->GetYScalGUI();
  if (value == current) return 0;
  if (x) {
    p.data->SetXScalGUI(value);
    EngineLog(h, false, "Save X scaling GUI");
  } else {
    p.data->SetYScalGUI(value);
    EngineLog(h, false, "Save Y scaling GUI");
  }
  return SpecialFlash().WriteLocked(h, eSF, nullptr);
}

int ApplySecret(int h, const tHandle& p, int id, std::uint8_t* v, int n) {
  const int cameras = p.data->GetNrCam();
  switch (id) {
    case 0:
      EngineLog(h, false, "SetPermanent LGM/LCM");
      return SetPermanentStages(p, {eGM, eCM}, v[0] != 0);
    case 1:
    case 3: {
      tIntensities values{};
      for (int k = 0; k < kNrColors; ++k) values.Intensity[k] = QX::GetBe16(v + 2 * k);
      p.data->SetKPlateIntensities(id == 1 ? eLeft : eRight, values);
      p.data->Notify(eDummyPatchRef);
      return 0;
    }
    case 2:
    case 4: {
      const int result = p.data->SetKPlatePosition(id == 2 ? eLeft : eRight, QX::GetBe16(v), QX::GetBe16(v + 2));
      p.data->Notify(eDummyPatchRef);
      return result;
    }
    case 5:
      for (int c = 0; c < cameras; ++c) {
        tIntensities values{};
        for (int k = 0; k < kNrColors; ++k) values.Intensity[k] = QX::GetBe16(v + 8 * c + 2 * k);
        p.data->SetCCDBlackLevels(c, values);
      }
      p.data->Notify(eDummyPatchRef);
      return 0;
    case 6: {
      int result = 0;
      for (int c = 0; c < cameras && result == 0; ++c) {
        result = p.data->SetCCDBlackPosition(c, QX::GetBe16(v + 4 * c), QX::GetBe16(v + 4 * c + 2));
      }
      p.data->Notify(eDummyPatchRef);
      return result;
    }
    case 7:
    case 8:
      return ApplyScalingGUI(h, p, id == 7, GetS32(v));
    case 9:
      EngineLog(h, false, "SetPermanent CFC");
      return SetPermanentStages(p, {eCFC}, v[0] != 0);
    case 18:
    case 25: {
      // The text's zero was found inside the list before the entry was taken.
      char* path = reinterpret_cast<char*>(v + 2);
      return id == kTiffPath ? p.engine->SetFilePath48BitTiff(path) : p.engine->SetFilePath48BitTiff_ICC(path);
    }
    case 19: {
      tFilterPars pars{};
      p.data->GetFilterPars(&pars);
      int result = 0;
      if (v[0] == 1 || v[0] == 2) {
        pars.iCFCCorrectionDepth = v[0];
      } else if (v[0] == 0) {
        tFilterPars defaults{};
        p.model->GetFilterPars(&defaults);
        pars.iCFCCorrectionDepth = defaults.iCFCCorrectionDepth;
      } else {
        EngineLog(h, true, "Error: ERROR_INVALID_PARM value CFC", v[0]);
        result = kInvalid;
      }
      p.data->SetFilterPars(&pars);
      p.engine->Notify(eMode);
      return result;
    }
    case 26: return p.engine->ScanBrailleBottomTurnOfTop();
    case 27: return p.engine->ScanBrailleTopTurnOfBottom();
    case 28:
      p.model->SetHideCtrlRamArtifacts(v[0] == 1);
      EngineLog(h, false, "SetHideCtrlRamArtifacts: ", v[0]);
      return 0;
    case 29:
      p.data->SetCalibratePreLinesPatches(v[0] == 1);
      EngineLog(h, false, "SetCalibratePreLinesPatches: ", v[0]);
      return 0;
    case 30: return p.engine->SetFilePath48BitTiff_UseBifTiff(v[0] != 0);
    default:
      if ((id >= 10 && id <= 17) || (id >= 20 && id <= 24)) {
        EngineLog(h, true, "Error: These values can only be read, not written");
        return kInvalid;
      }
      (void)n;
      return InvalidId(h, id);
  }
}

int FillSecret(int h, const tHandle& p, int id, std::uint8_t* v) {
  const int cameras = p.data->GetNrCam();
  switch (id) {
    case 0: return PermanentOn(p, {eGM, eCM}, v);
    case 1:
    case 3: {
      tIntensities values{};
      p.data->GetKPlateIntensities(id == 1 ? eLeft : eRight, &values);
      for (int k = 0; k < kNrColors; ++k) QX::PutBe16(v + 2 * k, values.Intensity[k]);
      return 0;
    }
    case 2:
    case 4: {
      int start = 0, length = 0;
      p.data->GetKPlatePosition(id == 2 ? eLeft : eRight, &start, &length);
      QX::PutBe16(v, start);
      QX::PutBe16(v + 2, length);
      return 0;
    }
    case 5:
      for (int c = 0; c < cameras; ++c) {
        tIntensities values{};
        p.data->GetCCDBlackLevels(c, &values);
        for (int k = 0; k < kNrColors; ++k) QX::PutBe16(v + 8 * c + 2 * k, values.Intensity[k]);
      }
      return 0;
    case 6:
      for (int c = 0; c < cameras; ++c) {
        int start = 0, length = 0;
        p.data->GetCCDBlackPosition(c, &start, &length);
        QX::PutBe16(v + 4 * c, start);
        QX::PutBe16(v + 4 * c + 2, length);
      }
      return 0;
    case 7: QX::PutBe32(v, p.data->GetXScalGUI()); return 0;
    case 8: QX::PutBe32(v, p.data->GetYScalGUI()); return 0;
    case 9: return PermanentOn(p, {eCFC}, v);
    case 10: PutArea(p, 0, eKP_L, v); return 0;
    case 11: PutArea(p, cameras - 1, eKP_R, v); return 0;
    case 12:
    case 20:
    case 21:
    case 22: {
      const eAreaType area = id == 12 ? eCCD_BL : id == 20 ? eDW_L : id == 21 ? eDW_R : eDB_R;
      for (int c = 0; c < cameras; ++c) PutArea(p, c, area, v + 4 * c);
      return 0;
    }
    case 13: QX::PutBe16(v, p.model->GetKPLateLeftToZeroOffset(p.data->GetAppliedMode())); return 0;
    case 14: {
      const double scaled = QX::GetBe16(v) * p.model->GetUnstitchedFactor();
      QX::PutBe16(v + 2, static_cast<int>(std::trunc(std::clamp(scaled, -65536.0, 65536.0))));
      return 0;
    }
    case 15: QX::PutBe16(v, 100); return 0;
    case 16: {
      const double lines =
          p.data->GetCameraDelay_100mm() / 2540.0 * p.data->GetMaxOpticalResolution() + 128.0;
      QX::PutBe16(v, static_cast<int>(std::floor(std::clamp(lines + 0.5, 0.0, 65535.0))));
      return 0;
    }
    case 17:
      EngineLog(h, true, "Error: Obsolete interface, feature has moved to FW model manager");
      return kInvalid;
    case 18:
    case 25:
      EngineLog(h, true, "Error: Not yet implemented");
      return kInvalid;
    case 19: {
      tFilterPars pars{};
      p.data->GetFilterPars(&pars);
      v[0] = static_cast<std::uint8_t>(pars.iCFCCorrectionDepth);
      return 0;
    }
    case 23: {
      int result = 0;
      for (int c = 0; c < cameras; ++c) {
        int first = 0, count = 0;
        if (AreaOf(p, c, eIM, &first, &count)) {
          QX::PutBe16(v + 4 * c, first);
          QX::PutBe16(v + 4 * c + 2, count);
        } else {
          EngineLog(h, true, "Error reading default Image Start Stop positions");
          result = kNotSupported;
        }
      }
      return result;
    }
    case 24: {
      bool calibrated = false;
      const int result = CheckCalibration(h, &calibrated);
      v[0] = calibrated ? 1 : 0;
      EngineLog(h, false, "CheckCalibration status", calibrated ? 1 : 0);
      return result;
    }
    case 26:
    case 27:
      EngineLog(h, true, "Error: These values can not be read; can only be set");
      return kInvalid;
    case 28:
      v[0] = p.model->GetHideCtrlRamArtifacts() ? 1 : 0;
      EngineLog(h, false, "GetHideCtrlRamArtifacts: ", v[0]);
      return 0;
    default: return InvalidId(h, id);
  }
}

// Walks a list: at least two bytes left means one more entry.
template <typename Length, typename Entry>
int Walk(int h, std::uint8_t* list, int length, bool lastResult, Length&& expected, Entry&& entry) {
  int position = 0;
  int result = 0;
  while (length - position >= 2) {
    const int id = QX::GetBe16(list + position);
    int value = expected(id);
    if (value < 0) return InvalidId(h, id);
    if (position + 2 + value > length) return LengthError(h, length);
    int extra = 0;
    if (id == kTiffPath || id == kTiffIccPath) {
      extra = TextLength(list + position + 2 + value, length - position - 2 - value);
      if (extra < 0) return LengthError(h, length);
    } else if (id == kBigTiff && position + 2 + value + 1 > length) {
      // The entry's further byte must lie inside the list as well.
      extra = length - position - 2 - value;
    } else if (id == kBigTiff) {
      extra = 1;
    }
    result = entry(id, list + position + 2, value);
    if (result != 0) return result;
    position += 2 + value + extra;
  }
  return lastResult ? result : 0;
}

}  // namespace


int GetExpectedLength(int h, int id) {
  if (id == 0 || id == 1) return 1;
  EngineLog(h, true, "Error: ERROR_INVALID_PARM", id);
  return 0;
}

int GetSecretExpectedLength(int h, int id, int cameras) {
  switch (id) {
    case 0: case 9: case 17: case 19: case 24: case 28: case 29: case 30: return 1;
    case 13: case 15: case 16: case 18: case 25: return 2;
    case 2: case 4: case 7: case 8: case 10: case 11: case 14: return 4;
    case 1: case 3: return 8;
    case 6: case 12: case 20: case 21: case 22: case 23: return 4 * cameras;
    case 5: return 8 * cameras;
    case 26: case 27: return 0;
    default:
      EngineLog(h, true, "Error: ERROR_INVALID_PARM", id);
      return 0;
  }
}

namespace {
// The value length of an 0xEA id, or -1 (after the second log line) for an unknown one.
int ConfLength(int h, int id) { return id == 0 || id == 1 ? 1 : (GetExpectedLength(h, id), -1); }
int SecretLength(int h, int id, int cameras) {
  if (id < 0 || id > kLastSecretId) {
    GetSecretExpectedLength(h, id, cameras);
    return -1;
  }
  return GetSecretExpectedLength(h, id, cameras);
}
}  // namespace

int ApplyList(int h, std::uint8_t* list, int length) {
  if (list == nullptr || length < 2) return 0;
  tHandle p{};
  if (!Parts(h, &p)) return kNotSupported;
  return Walk(h, list, length, true, [&](int id) { return ConfLength(h, id); },
              [&](int id, std::uint8_t* v, int) {
                CSWS_Manager::tBitMode mode{id == 0 ? kColourKind : kGrayKind, v[0]};
                return p.engine->WriteBitModeToUse(mode);
              });
}

int FillInList(int h, std::uint8_t* list, int length) {
  if (list == nullptr || length < 2) return 0;
  tHandle p{};
  if (!Parts(h, &p)) return kNotSupported;
  return Walk(h, list, length, true, [&](int id) { return ConfLength(h, id); },
              [&](int id, std::uint8_t* v, int) {
                CSWS_Manager::tBitMode mode{id == 0 ? kColourKind : kGrayKind, 0};
                const int result = p.engine->ReadBitModeToUse(&mode);
                if (result == 0) v[0] = static_cast<std::uint8_t>(mode.Bits);
                return result;
              });
}

int ApplySecretList(int h, std::uint8_t* list, int length) {
  if (list == nullptr || length <= 0) return 0;
  tHandle p{};
  if (!Parts(h, &p)) return kNotSupported;
  const int cameras = p.data->GetNrCam();
  return Walk(h, list, length, false, [&](int id) { return SecretLength(h, id, cameras); },
              [&](int id, std::uint8_t* v, int n) { return ApplySecret(h, p, id, v, n); });
}

int FillInSecretList(int h, std::uint8_t* list, int length) {
  if (list == nullptr || length <= 0) return 0;
  tHandle p{};
  if (!Parts(h, &p)) return kNotSupported;
  const int cameras = p.data->GetNrCam();
  return Walk(h, list, length, false, [&](int id) {
    // Ids 29 and 30 can be written only; reading them is an invalid id.
    if (id == 29 || id == kBigTiff) return -1;
    return SecretLength(h, id, cameras);
  }, [&](int id, std::uint8_t* v, int) { return FillSecret(h, p, id, v); });
}

// ---- Calibration check ---------------------------------------------------------------------------

namespace {

// Runs `check` in every mode of the data model and applies the mode that was applied
// before again, so the check leaves the scanner as it found it.
template <typename F>
int InEveryMode(CScannerData& data, F&& check) {
  const int kept = data.GetAppliedModeIndex();
  int result = 0;
  for (int m = 0; m < data.GetNrModes(); ++m) {
    if (!data.ApplyModeByIndex(m)) {
      result = kNotSupported;
      break;
    }
    bool stop = false;
    result = check(&stop);
    if (stop || result != 0) break;
  }
  if (kept >= 0) data.ApplyModeByIndex(kept);
  return result;
}

// Reads `bytes` of buffer `id` per mode; all zero means not calibrated. A failed read
// counts as not calibrated too: a scanner that cannot show its values is not known good.
int CheckZeroBuffer(int h, std::uint8_t id, int bytes, const char* title, bool* calibrated) {
  tHandle p{};
  if (calibrated == nullptr) return kNotSupported;
  *calibrated = false;
  if (!Parts(h, &p)) return kNotSupported;
  if (bytes <= 0) {
    *calibrated = true;
    return 0;
  }
  std::vector<std::uint8_t> values(static_cast<std::size_t>(bytes));
  bool ok = true;
  const int result = InEveryMode(*p.data, [&](bool* stop) {
    std::fill(values.begin(), values.end(), 0);
    const int read = scanReadBuffer(h, values.data(), 1, id, 0, static_cast<unsigned>(bytes));
    if (read != 0 || std::all_of(values.begin(), values.end(), [](std::uint8_t b) { return b == 0; })) {
      ok = false;
      *stop = true;
    }
    return read;
  });
  *calibrated = ok && result == 0;
  EngineLog(h, false, title, *calibrated ? 1 : 0);
  return result;
}

// A profile is present when the bytes it is judged by are not all equal; a profile
// shorter than the judged range is judged whole.
bool ProfilePresent(const std::uint8_t* profile, int length) {
  int first = kProfileFirst, last = kProfileLast;
  if (length <= kProfileLast) {
    first = 0;
    last = length - 1;
  }
  if (last < first) return false;
  return std::any_of(profile + first, profile + last + 1, [&](std::uint8_t b) { return b != profile[first]; });
}

}  // namespace

int CheckStitching(int h, bool* calibrated) {
  const int cameras = IsLegalHandle(h) && g_ScannerInfo[h].pScannerData ? g_ScannerInfo[h].pScannerData->GetNrCam() : 0;
  return CheckZeroBuffer(h, 0x01, cameras - 1, "CheckStitching status", calibrated);
}

int CheckAlignment(int h, bool* calibrated) {
  const int cameras = IsLegalHandle(h) && g_ScannerInfo[h].pScannerData ? g_ScannerInfo[h].pScannerData->GetNrCam() : 0;
  return CheckZeroBuffer(h, 0x22, cameras, "CheckAlignment status", calibrated);
}

int CheckProfiles(int h, bool* calibrated) {
  tHandle p{};
  if (calibrated == nullptr) return kNotSupported;
  *calibrated = false;
  if (!Parts(h, &p)) return kNotSupported;
  CScannerData& data = *p.data;
  const int cameras = data.GetNrCam();
  const bool grayOnly = data.GetModeSupport() == eGrayOnly;
  std::vector<std::uint8_t> profile;
  bool present = true;
  const int result = InEveryMode(data, [&](bool* stop) {
    int largest = 0;
    for (int c = 0; c < cameras; ++c) largest = std::max(largest, data.GetNrRealPixels(c));
    // The work buffer fits the largest camera of the mode; it grows only between modes.
    if (static_cast<int>(profile.size()) < largest) profile.resize(static_cast<std::size_t>(largest));
    for (int set = 0; set < 4; ++set) {
      for (int colour = grayOnly ? 3 : 0; colour < 4; ++colour) {
        for (int c = 0; c < cameras; ++c) {
          const int pixels = data.GetNrRealPixels(c);
          const unsigned offset = static_cast<unsigned>(colour + 256 * c + 65536 * set);
          const int read = pixels > 0 ? scanReadBuffer(h, profile.data(), 1, 0x3A, offset, static_cast<unsigned>(pixels))
                                      : kNotSupported;
          if (read != 0 || !ProfilePresent(profile.data(), pixels)) {
            present = false;
            *stop = true;
            return read;
          }
        }
      }
    }
    return 0;
  });
  *calibrated = present && result == 0;
  EngineLog(h, false, "CheckProfiles status", *calibrated ? 1 : 0);
  return result;
}

int CheckCalibration(int h, bool* calibrated) {
  if (calibrated == nullptr) return kNotSupported;
  bool flag = false;
  int result = CheckProfiles(h, &flag);
  *calibrated = flag;
  if (result != 0) return result;
  if (!*calibrated) return 0;
  result = CheckStitching(h, &flag);
  *calibrated = *calibrated && flag;
  if (result != 0) return result;
  if (*calibrated && g_ScannerInfo[h].pScannerData->IsCISScanner()) {
    result = CheckAlignment(h, &flag);
    *calibrated = *calibrated && flag;
  }
  return result;
}

}  // namespace qx::emulation
