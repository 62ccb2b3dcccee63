// Blocks the emulated firmware commands exchange with client programs, translated into
// the scanner data model and back: white and black reference patches, gray-tone match
// values, the unity gamma RAM; the stage lists of the SCAN modes and the check that SET
// WINDOW and SCAN agree; and the log of the inquiry fields the emulation overwrites.
//
// Every reader stays inside the block's length, whatever count of cameras the caller
// gives: the blocks come from client programs.

#include <cstdio>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/models/image_parameters.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Refusals in this file return this value, which the tests see as -115. Engine errors from calls
// such as SetVolatile and GetOutputParameters are passed on unchanged.
constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
// Start and end as big-endian 16-bit values, then four 16-bit channel references: 2 + 2 + 4 x 2 =
// 12 bytes.
constexpr std::uint32_t kPatchEntry = 12;
// The start is read at byte 0 and the stop at byte 3. Bytes 2 and 5 of the entry are never read.
constexpr std::uint32_t kStartStopEntry = 6;
constexpr int kNoPatch = 0xFFFF;
constexpr int kOldLayoutCameras = 4;
constexpr int kChannels = 4;
constexpr int kHardwareSimulation = 18;


// Borrowed pointers out of the scanner table; nothing here frees them.
struct tParts {
  CCorvane* engine = nullptr;
  CScannerData* data = nullptr;
  CConfMgr* model = nullptr;
};

// The handle is checked before it indexes the table. True means that all three pointers are set,
// so callers use them without further null checks. On false the parts may be partly filled and
// must not be used.
bool PartsOf(int h, tParts* parts) {
  if (!IsLegalHandle(h)) return false;
  const tScannerEntry& record = g_ScannerInfo[h];
  *parts = {record.pCorvane, record.pScannerData, record.pConfMgr};
  return parts->engine != nullptr && parts->data != nullptr && parts->model != nullptr;
}

// The cameras a patch block describes: the caller's count, never more than the data model has.
int CamerasTaken(int cameras, const CScannerData& data) {
  // Keeps camera loops inside the data model: with 5 cameras in the model, a count of 255 gives 5,
  // and -1 gives 0.
  const int model = data.GetNrCam();
  return cameras < 0 ? 0 : (cameras < model ? cameras : model);
}

struct tPatchSection {
  eAreaType area;
  const char* missing;
  const char* header;
};

// The order is that of the sections in the block, since the index is used to compute an entry's
// offset. Index 0, the right white patch, is also the one held to stricter rules on reading and
// writing. Each header must keep exactly two %d, for camera and start.
constexpr tPatchSection kSections[3] = {
    {eDW_R, "No white patch right data", "WM sends white patch right info (cam:%d), start: %d"},
    {eDB_R, "No black patch left/right data", "WM sends black patch left/right info (cam:%d), start: %d"},
    {eDW_L, "No white patch left data", "WM sends white patch left info (cam:%d), start: %d"},
};

// One patch entry into the data model; false for an entry that names no patch where one is needed.
bool TakePatch(int h, CScannerData& data, int camera, int section, const std::uint8_t* entry) {
  const tPatchSection& s = kSections[section];
  const int start = QX::GetBe16(entry);
  const int end = QX::GetBe16(entry + 2);
  // The right white patch is mandatory: a 0 in either position fails it, and 0xFFFF is not treated
  // as a marker here. The other two sections may start at 0 and may be absent.
  if (section == 0) {
    if (start == 0 || end == 0) {
      EngineLog(h, false, s.missing);
      return false;
    }
  } else if (start == kNoPatch || end == kNoPatch) {
    // An absent patch is stored as start -1 with length 0 and counts as success. This test comes
    // before the one for end 0, so an entry of start 0xFFFF and end 0 is absent, not wrong.
    data.SetAreaLayout(camera, s.area, -1, 0, -1, -1);
    return true;
  } else if (end == 0) {
    EngineLog(h, false, s.missing);
    return false;
  }
  // Both ends belong to the patch, hence the + 1: start 10 and end 19 give a length of 10. The
  // logical start and length are passed as -1, as a patch entry carries only physical positions.
  data.SetAreaLayout(camera, s.area, start, end - start + 1, -1, -1);
  for (int channel = 0; channel < kChannels; ++channel) {
    // The references follow the two positions, so channels 0 to 3 lie at bytes 4, 6, 8 and 10.
    data.SetDummyPatchRef(camera, s.area, channel, QX::GetBe16(entry + 4 + 2 * channel));
  }
  char line[128];
  std::snprintf(line, sizeof line, s.header, camera, start);
  EngineLog(h, false, line);
  static const char* const kLabels[] = {"         End: %d", "         Red: %d", "         Green: %d",
                                        "         Blue: %d", "         Gray: %d"};
  // The loop starts at byte 2, so the first label gets the end position and the next four the
  // channel references.
  for (int i = 0; i < 5; ++i) {
    std::snprintf(line, sizeof line, kLabels[i], QX::GetBe16(entry + 2 + 2 * i));
    EngineLog(h, false, line);
  }
  return true;
}

}  // namespace

// Stores the patches camera by camera. A block of the wrong size is refused before anything is
// stored, while a bad entry fails only itself: the rest are still taken and the call then reports
// the failure.
int GetWhiteAndBlackPatchInfo(int h, int cameras, const std::uint8_t* block, std::uint32_t length) {
  tParts p;
  if (!PartsOf(h, &p)) return kNotSupported;
  // The model's camera count, not the caller's, fixes the block's layout and its minimum size.
  // With 5 cameras two sections need 120 bytes and three need 180. The 64-bit type keeps the
  // products from wrapping.
  const std::uint64_t n = static_cast<std::uint64_t>(p.data->GetNrCam());
  if (block == nullptr || length < n * 2 * kPatchEntry) {
    TraceLine(1, " Error in GetWhiteAndBlackPatchInfo");
    EngineLog(h, true, "Error in GetWhiteAndBlackPatchInfo, length: ", static_cast<int>(length));
    return kNotSupported;
  }
  // The left white section is optional. A length between two and three full sections counts as
  // two, and the surplus bytes are ignored.
  const int sections = length >= n * 3 * kPatchEntry ? 3 : 2;
  const int taken = CamerasTaken(cameras, *p.data);
  int result = 0;
  for (int c = 0; c < taken; ++c) {
    for (int s = 0; s < sections; ++s) {
      // Sections follow one another, each with one entry per model camera. With n = 3, section 1
      // of camera 2 starts at (1 x 3 + 2) x 12 = 60. Using the caller's count as the stride would
      // misplace every section after the first.
      const std::uint8_t* entry = block + (static_cast<std::uint64_t>(s) * n + static_cast<std::uint64_t>(c)) * kPatchEntry;
      if (!TakePatch(h, *p.data, c, s, entry)) result = kNotSupported;
    }
  }
  if (result != 0) TraceLine(1, " Error in GetWhiteAndBlackPatchInfo");
  // Sent even when an entry failed, because the entries that passed have already changed the data
  // model.
  p.engine->Notify(static_cast<eNotification>(9));
  return result;
}

// The reverse of GetWhiteAndBlackPatchInfo, with the same layout and size rules. Entries of
// cameras beyond the caller's count are left as the caller had them.
int ReadWhiteAndBlackPatchInfo(int h, int cameras, std::uint8_t* block, std::uint32_t length) {
  tParts p;
  if (!PartsOf(h, &p)) return kNotSupported;
  const std::uint64_t n = static_cast<std::uint64_t>(p.data->GetNrCam());
  if (block == nullptr || length < n * 2 * kPatchEntry) {
    TraceLine(1, " Error in ReadWhiteAndBlackPatchInfo");
    return kNotSupported;
  }
  const int sections = length >= n * 3 * kPatchEntry ? 3 : 2;
  const int taken = CamerasTaken(cameras, *p.data);
  int result = 0;
  for (int c = 0; c < taken; ++c) {
    for (int s = 0; s < sections; ++s) {
      std::uint8_t* entry = block + (static_cast<std::uint64_t>(s) * n + static_cast<std::uint64_t>(c)) * kPatchEntry;
      int start = 0;
      int end = 0;
      p.data->GetOrgPhysicalArea(c, kSections[s].area, &start, &end);
      // Positions are written before they are judged, so a failed entry still shows them. Its
      // eight reference bytes keep their earlier content, and the loop goes on to the next
      // section.
      QX::PutBe16(entry, start);
      QX::PutBe16(entry + 2, end);
      if (end == 0 || (s == 0 && start == 0)) {
        EngineLog(h, false, kSections[s].missing);
        result = kNotSupported;
        continue;
      }
      for (int channel = 0; channel < kChannels; ++channel) {
        QX::PutBe16(entry + 4 + 2 * channel, p.data->GetDummyPatchRef(c, kSections[s].area, channel));
      }
    }
  }
  return result;
}

int GetPhysicalAndLogicalStartStopCalibrated(int h, int cameras, int /*unused*/, const std::uint8_t* block,
                                             std::uint32_t length) {
  tParts p;
  if (!PartsOf(h, &p)) return kNotSupported;
  // Refused before the block is looked at: a model whose firmware does the pixel management does
  // not take its areas from here.
  if (p.model->PixelMgtIsDoneInFW()) {
    TraceLine(1, " GetPhysicalAndLogicalStartStopCalibrated not to be called for a ccd scanner");
    EngineLog(h, false, "GetPhysicalAndLogicalStartStopCalibrated not to be called for a ccd scanner");
    return kNotSupported;
  }
  // Unlike the patch blocks, this one is sized by the caller's camera count: 3 cameras need 18
  // bytes. A count above the model's must still be covered by the length, though the extra entries
  // are not read.
  if (block == nullptr || cameras < 0 || length < static_cast<std::uint64_t>(cameras) * kStartStopEntry) {
    TraceLine(1, " Error in GetPhysicalAndLogicalStartStopCalibrated");
    return kNotSupported;
  }
  const int taken = CamerasTaken(cameras, *p.data);
  for (int c = 0; c < taken; ++c) {
    const std::uint8_t* entry = block + static_cast<std::size_t>(c) * kStartStopEntry;
    const int start = QX::GetBe16(entry);
    const int stop = QX::GetBe16(entry + 3);
    int logicalStart = 0, logicalStop = 0;
    // Given the model's full camera count even when fewer entries are taken, as the outer cameras
    // are treated differently: the first keeps its start and the last its stop, while inner edges
    // widen by the overlap. Physical 201 to 9801 on an inner camera becomes 201 - overlap to 9801
    // + overlap.
    LogicalStartStop(*p.data, *p.model, c, p.data->GetNrCam(), start, stop, &logicalStart, &logicalStop);
    // A stop before its start is refused by the data model (an engine error).
    p.data->SetAreaLayout(c, eIM, start, stop - start + 1, logicalStart, logicalStop - logicalStart + 1);
  }
  // Runs after all areas are stored, and its result is what the caller gets. The engine is
  // notified whatever that result is.
  const int result = p.data->SetShielding(false);
  p.engine->Notify(eAreas);
  return result;
}

int GetGrayToneMatchValues(int h, int cameras, int /*unused*/, const std::uint8_t* block, std::uint32_t length) {
  tParts p;
  if (!PartsOf(h, &p) || block == nullptr || cameras < 0) return kNotSupported;
  const bool old = p.model->HasHWProcessing();
  if (old) {
    EngineLog(h, false, "GetGrayToneMatchValues_OldStyle");
    // The old layout has four camera cells whatever the caller says, so the stride must be 4 even
    // for a model with two cameras.
    cameras = kOldLayoutCameras;
  }
  int points = 0;
  p.data->GetNrGrayToneMatchValues(0, &points);
  const int modelCameras = p.data->GetNrCam();
  const std::uint64_t n = static_cast<std::uint64_t>(cameras);
  // The block is checked whole before a value is taken: a refused block leaves every
  // match value as it was.
  const auto walk = [&](bool take) {
    for (int point = 0; point < points; ++point) {
      for (int k = 0; k < kChannels; ++k) {
        const std::uint64_t row = static_cast<std::uint64_t>(point) * kChannels + static_cast<std::uint64_t>(k);
        for (int c = 0; c < cameras && c < modelCameras; ++c) {
          for (int side = 0; side < 2; ++side) {
            // For point 1, channel 2 the row is 6. With 2 cameras, camera 1 and side 1 lie at (6 x
            // 2 + 1) x 4 + 2 = 54 in the current layout, and at 6 x 4 x 2 + 2 + 1 = 51 in the old
            // one, where the two sides are one byte apart and overlap.
            const std::uint64_t at = old ? row * n * 2 + 2 * static_cast<std::uint64_t>(c) + static_cast<std::uint64_t>(side)
                                         : (row * n + static_cast<std::uint64_t>(c)) * 4 + 2 * static_cast<std::uint64_t>(side);
            // The current layout needs both bytes of a value inside the block, the old one only
            // the first.
            if (at + 1 > length || (!old && at + 2 > length)) return false;
            if (!take) continue;
            // The old layout's side-1 value of the last camera takes a byte past its cell;
            // a block that ends there gives that byte as 0.
            const int low = at + 1 < length ? block[at + 1] : 0;
            p.data->SetGrayToneMatchValue(point, c, k, static_cast<eSide>(side), (block[at] << 8) | low);
          }
        }
      }
    }
    return true;
  };
  if (!walk(false)) {
    TraceLine(1, " Error in GetGrayToneMatchValues");
    return kNotSupported;
  }
  walk(true);
  return 0;
}

// Only precision 1 is supported. On refusal the buffer is untouched, and bytes past
// kUnityGammaBytes are never written.
int MakeUnityGammaRAM(std::uint8_t* buffer, std::uint32_t length, int precision) {
  if (precision != 1 || buffer == nullptr || length < kUnityGammaBytes) {
    TraceLine(1, " Error in setting gamma RAM to unity");
    return kNotSupported;
  }
  // Each table has 4096 entries and maps a 12-bit index to its upper 8 bits: 0x123 gives 0x12 and
  // 4095 gives 0xFF. The modulo restarts the ramp for each table.
  for (std::uint32_t i = 0; i < kUnityGammaBytes; ++i) buffer[i] = static_cast<std::uint8_t>((i % 4096) >> 4);
  return 0;
}

// Only modes 0xFC (one colour) and 0xFD (three colours) are tied to the window. A one-colour
// window also passes with 0xFD when the scanner supports colour only.
bool ScanMatchesWindow(int scanMode, int colours, eModeSupport support) {
  if (scanMode != 0xFC && scanMode != 0xFD) return true;
  return (scanMode == 0xFC && colours == 1) || (scanMode == 0xFD && colours == 3) ||
         (scanMode == 0xFD && colours == 1 && support == eColorOnly);
}

int CheckMatchSetWindowAndScanScan(int h, int scanMode) {
  // Other modes pass before the handle is looked at, so they give 0 even without an engine.
  if (scanMode != 0xFC && scanMode != 0xFD) return 0;
  tParts p;
  if (!PartsOf(h, &p)) return kNotSupported;
  CImPar output;
  if (const int result = p.engine->GetOutputParameters(&output); result != 0) return result;
  if (ScanMatchesWindow(scanMode, output.m_iNrColors, p.data->GetModeSupport())) return 0;
  TraceLine(1, " Error scanSetWindow and scanScan do not match (gray/color)");
  EngineLog(h, true, " scanSetWindow and scanScan do not match (gray/color)");
  return kNotSupported;
}

// Each known mode fills the list with a base value and then overrides single stages, so the fill
// must come first. The list has to hold NR_CALCULATIONS entries, and it is not written when the
// call fails.
int StageListForScanMode(int h, int scanMode, eEnableCalc* list) {
  tParts p;
  if (!PartsOf(h, &p)) return kNotSupported;
  const auto set = [&](eCalc stage, int value) { list[stage] = static_cast<eEnableCalc>(value); };
  const auto areasToFix = [&] {
    std::vector<tPixelRange> areas;
    // Both are needed: the query must succeed and return at least one area. The answer selects 1
    // rather than 4 for eSSTC.
    return p.model->GetAreaToFix(p.data->GetAppliedMode(), &areas) && !areas.empty();
  };
  switch (scanMode) {
    case 0x00:
      InitEnableCalc(list, static_cast<eEnableCalc>(2));
      for (eCalc stage : {eLGO, ePGO, eCM, eSSTC, eGM, eLA, eST}) set(stage, 4);
      for (eCalc stage : {eDWNS, eCFC, eSCA1, eSCA2}) set(stage, 2);
      break;
    case 0xE0:
      InitEnableCalc(list, static_cast<eEnableCalc>(3));
      set(eCD, 1);
      set(eLGO, 4);
      if (p.model->Get1200dpiIsAlways16bits()) set(eGAM, 1);
      set(eSSTC, areasToFix() ? 1 : 4);
      // A second, independent way for eGAM to become 1; if neither applies it keeps the fill. The
      // ini file is consulted only when the basic patches are calibrated.
      if (p.data->BasicPatchesCalibrated() && ReadCorvaneIniFile("PROCESSOR", "LINEGAINOFFSET", 1) != 0) set(eGAM, 1);
      break;
    case 0xFC:
    case 0xFD:
      InitEnableCalc(list, static_cast<eEnableCalc>(3));
      set(eLGO, 4);
      set(ePGO, 4);
      set(eC2G, 2);
      set(eGAM, 1);
      set(eSSTC, areasToFix() ? 1 : 4);
      break;
    case 0xFE:
      InitEnableCalc(list, static_cast<eEnableCalc>(3));
      break;
    default: {
      char line[64];
      std::snprintf(line, sizeof line, "Unhandled scanScan scanMode value: 0x%X", static_cast<unsigned>(scanMode));
      EngineLog(h, false, line);
      // No list is defined for it: the engine keeps the one it has.
      return kNotSupported;
    }
  }
  // Must follow the switch, since it replaces the eLGO value a mode has just set: mode 0x00 gives
  // 4, but 2 under this simulation type.
  if (p.model->SIM_GetSimType() == kHardwareSimulation) set(eLGO, 2);
  return 0;
}

int SetSettingsForScanMode(int h, int scanMode) {
  eEnableCalc list[NR_CALCULATIONS];
  int result = StageListForScanMode(h, scanMode, list);
  // A result of 0 means the handle and engine pointer were already checked, so the table is used
  // directly. After a failure the list is uninitialised and must not reach the engine.
  if (result == 0) result = g_ScannerInfo[h].pCorvane->SetVolatile(list);
  if (result != 0) TraceLine(1, " Error SetSettingsForScanMode in Corvane");
  return result;
}

// Sets five stages to 1 over a fill of 0 and hands the list over with SetPermanent, where
// SetSettingsForScanMode uses SetVolatile.
int SetSettingsAtExistTestMode(int h) {
  tParts p;
  if (!PartsOf(h, &p)) return kNotSupported;
  eEnableCalc list[NR_CALCULATIONS];
  InitEnableCalc(list, static_cast<eEnableCalc>(0));
  for (eCalc stage : {eLGO, ePGO, eSSTC, eLA, eST}) list[stage] = static_cast<eEnableCalc>(1);
  const int result = p.engine->SetPermanent(list);
  if (result != 0) TraceLine(1, " Error SetSettingsAtExistTestMode in Corvane");
  return result;
}

// Only logs; the page is never changed. The length bounds each read, while additionalLength
// decides whether some later fields of page 0xC1 are shown at all.
void LogScanInquiryPageChanges(int h, bool overwriting, bool before, std::uint8_t page, const std::uint8_t* data,
                               std::uint32_t length, int additionalLength) {
  if (g_iTraceLevel < 3 || data == nullptr) return;
  if (overwriting) TraceLine(3, " Overwriting bytes in scanInquiryPage 0x%X", page);
  TraceLine(3, before ? "   Before : " : "   After : ");
  // Each field only when the page the caller holds has it.
  const auto u8 = [&](const char* label, std::uint32_t at) {
    if (at < length) TraceLine(3, "    %s: %u", label, data[at]);
  };
  const auto u32 = [&](const char* label, std::uint32_t at) {
    if (at + 4 <= length) TraceLine(3, "    %s: %u", label, QX::GetBe32(data + at));
  };
  switch (page) {
    case 0xC1:
      u32("Scan width", 28);
      u32("Threshold modes supported", 51);
      u8("Minimum sharpen/soften value", 55);
      u8("Maximum sharpen/soften value", 56);
      u8("Auto buffer threshold support", 69);
      u8("Auto camera alignment support", 70);
      u8("Lens correction function support", 86);
      u32("Gamma table size", 110);
      if (additionalLength > 94) u8("Calibration features", 95);
      if (additionalLength > 104) u8("Software exposures", 105);
      if (additionalLength > 122) {
        u8("Batch mode", 123);
        u8("Modes", 125);
      }
      if (additionalLength > 112) u32("Gamma table size", 110);
      if (additionalLength > 122) u8("Extended thickness support", 122);
      break;
    case 0xC2:
      u32("MaxDpiX", 12);
      u32("MaxDpiY", 28);
      u32("Threshold modes with limited DPI range", 36);
      u32("X limited range minimum DPI", 40);
      u32("X limited range maximum DPI", 44);
      u32("Y limited range minimum DPI", 48);
      u32("Y limited range maximum DPI", 52);
      break;
    case 0xC4: {
      static const char* const kModes[] = {"RGB mode", "RGB0 mode", "4-bit indexed mode", "8-bit indexed mode",
                                           "CMY mode", "CMY0 mode", "CMYK mode"};
      // Seven single-byte flags at offsets 4 to 10; the six 32-bit sizes further down lie at 32 to
      // 52 in steps of 4.
      for (std::uint32_t i = 0; i < 7; ++i) u8(kModes[i], 4 + i);
      u8("Colour space converter", 12);
      static const char* const kSizes[] = {"LUT size", "Gamma table size", "Index table size",
                                           "Maximum number of gray tones", "Buffer size", "Line delay"};
      for (std::uint32_t i = 0; i < 6; ++i) u32(kSizes[i], 32 + 4 * i);
      break;
    }
    case 0xC5: {
      const CScannerData* model = IsLegalHandle(h) ? g_ScannerInfo[h].pScannerData : nullptr;
      // The count comes from the data model, not from the page. Without a legal handle or loaded
      // data it is 0 and no camera line is logged.
      const std::uint32_t cameras = model != nullptr ? static_cast<std::uint32_t>(model->GetNrCam()) : 0;
      for (std::uint32_t c = 0; c < cameras; ++c) {
        // The pixel counts follow an 8-byte start and four bytes per camera: with 3 cameras,
        // camera 1 is at 8 + 12 + 2 = 22.
        const std::uint32_t at = 8 + 4 * cameras + 2 * c;
        if (at + 2 <= length) TraceLine(3, "    Number pixels camera %u: %d", c, QX::GetBe16(data + at));
      }
      break;
    }
    case 0xC6:
      u8("Light profile displacement support", 43);
      break;
    default:
      break;
  }
}

}  // namespace qx::emulation
