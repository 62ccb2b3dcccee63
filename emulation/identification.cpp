// Model identification from the inquiry pages, and the values the scanner reports after
// its initialisation: padding, side offsets, thickness support, Y scaling range,
// set-window sizes, speeds, bit modes, filter parameters and the reported resolutions.

#include <cstdio>

#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "emulation/calibration_flash.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;


template <typename T>
CConfMgr* Make() {
  // Each instance gives the table a plain function pointer for one model class. The new object
  // belongs to the scanner record that receives it and is released through DeleteConfMgr.
  return new T;
}

// The model class of every family code of page 0xC1 byte 128 and the line identification
// writes. Identification keeps its own table: codes 27 and 34 name the 36-inch models
// here, where the model table's own choice by family code names 44-inch ones.
struct tFamily {
  int code;
  // Null marks a family that is known by name but has no model class.
  CConfMgr* (*make)();
  // Ends where the handle belongs: FindConfiguration adds the number and the closing bracket,
  // giving "(hScanner = 3)" for handle 3.
  const char* text;
};
// Codes 19 to 22 and 36 have no row and are therefore treated as an unknown family. Each code may
// appear once, because the search takes the last match.
constexpr tFamily kFamilies[] = {
    {0, &Make<CConfMgr_Corvane>, "Opened a Corvane SD scanner (hScanner = "},
    {1, &Make<CConfMgr_Pardo24>, "Opened a Pardo 24 scanner (hScanner = "},
    {2, &Make<CConfMgr_Pardo44>, "Opened a Pardo 44 scanner (hScanner = "},
    {3, &Make<CConfMgr_Lumiro_VAD>, "Opened a Lumiro scanner (hScanner = "},
    {4, &Make<CConfMgr_CIS_Testjig>, "Opened a CIS Test Jig scanner (hScanner = "},
    {5, &Make<CConfMgr_Sorrel42>, "Opened a Sorrel 42 scanner (hScanner = "},
    {6, nullptr, "Opened a -not to be used- Ferrox scanner (hScanner = "},
    {7, &Make<CConfMgr_Unimar>, "Opened a Unimar scanner (hScanner = "},
    {8, &Make<CConfMgr_Nadro24>, "Opened a Nadro 24 scanner (hScanner = "},
    {9, &Make<CConfMgr_Nadro44>, "Opened a Nadro 44 scanner (hScanner = "},
    {10, &Make<CConfMgr_Lumiro_VAD2>, "Opened a Lumiro 2 scanner (hScanner = "},
    {11, &Make<CConfMgr_oTarn>, "Opened a oTarn scanner (hScanner = "},
    {12, &Make<CConfMgr_Bilume24>, "Opened a Bilume 24 scanner (hScanner = "},
    {13, &Make<CConfMgr_Bilume44>, "Opened a Bilume 44 scanner (hScanner = "},
    {14, &Make<CConfMgr_Lumiro_VAD3>, "Opened a Lumiro 3 scanner (hScanner = "},
    {15, &Make<CConfMgr_Miravo24>, "Opened a Miravo 24 scanner (hScanner = "},
    {16, &Make<CConfMgr_Miravo36>, "Opened a Miravo 36 scanner (hScanner = "},
    {17, &Make<CConfMgr_Tarsin60>, "Opened a Tarsin 60 scanner (hScanner = "},
    {18, &Make<CConfMgr_Dellum>, "Opened a Dellum 18 scanner (hScanner = "},
    {23, &Make<CConfMgr_Vintra>, "Opened a Vintra scanner (hScanner = "},
    {24, &Make<CConfMgr_Kowel24>, "Opened a Kowel 24 scanner (hScanner = "},
    {25, &Make<CConfMgr_Kowel36>, "Opened a Kowel 36 scanner (hScanner = "},
    {26, &Make<CConfMgr_Kowel44>, "Opened a Kowel 44 scanner (hScanner = "},
    {27, &Make<CConfMgr_Bilume36>, "Opened a Bilume 36 scanner (hScanner = "},
    {28, &Make<CConfMgr_Harlo36>, "Opened a Harlo 36 scanner (hScanner = "},
    {29, &Make<CConfMgr_Harlo42>, "Opened a Harlo 42 scanner (hScanner = "},
    {30, &Make<CConfMgr_Harlo60>, "Opened a Harlo 60 scanner (hScanner = "},
    {31, &Make<CConfMgr_Lumiro_VAD21>, "Opened a Lumiro 2-1 scanner (hScanner = "},
    {32, &Make<CConfMgr_Lumiro_VAD31>, "Opened a Lumiro 3.1 scanner (hScanner = "},
    {33, &Make<CConfMgr_Quarro24>, "Opened a Quarro 24 scanner (hScanner = "},
    {34, &Make<CConfMgr_Quarro36>, "Opened a Quarro 36 scanner (hScanner = "},
    {35, &Make<CConfMgr_Quarro44>, "Opened a Quarro 44 scanner (hScanner = "},
    {37, &Make<CConfMgr_Vessin1>, "Opened a Vessin 1 scanner (hScanner = "},
    {38, &Make<CConfMgr_Vessin42>, "Opened a Vessin 42 scanner (hScanner = "},
};
// Must stay out of kFamilies: the table is searched first, so a row with this code would hide the
// branch that tests for it.
constexpr int kNonSoftwareFamily = 255;

// Kinds of a bit mode.
constexpr int kGrayKind = 2;
constexpr int kColourKind = 5;

// The largest shift of a padding byte an int holds.
constexpr int kMaxPaddingShift = 30;

// The steps below call this before they follow the record's engine, scanner data or configuration
// pointer, so all three must be set, not just the engine.
bool Ready(int h) {
  return IsLegalHandle(h) && g_ScannerInfo[h].pCorvane != nullptr && g_ScannerInfo[h].pScannerData != nullptr &&
         g_ScannerInfo[h].pConfMgr != nullptr;
}

// The record as a scanner that processes in firmware.
void NotSoftwareScanner(tScannerEntry& record, int h) {
  record.bIsSoftwareScanner = 1;
  // With the engine and scanner data pointers null, Ready() is false, and the later steps for this
  // handle answer not supported.
  record.pCorvane = nullptr;
  record.pScannerData = nullptr;
  record.pLineMask = nullptr;
  DeleteConfMgr(h);
}

}  // namespace

// Leaves both pages filled for the caller. True means that the family has a row in kFamilies,
// which includes family 6, so a caller must still check that a configuration exists.
bool FindConfiguration(int h, std::uint8_t* pageC0, std::uint8_t* pageC1) {
  if (!IsLegalHandle(h) || pageC0 == nullptr || pageC1 == nullptr) return false;
  // A page that cannot be read ends the identification before the record is touched, so the
  // earlier configuration and reported errors stay.
  if (GetInquiryPage(h, pageC0, 0xC0) != 0 || GetInquiryPage(h, pageC1, 0xC1) != 0) return false;
  tScannerEntry& record = g_ScannerInfo[h];
  bool found = false;
  // Byte 124 decides first; the family in byte 128 is looked at only when it is not 0.
  if (pageC1[124] == 0) {
    TraceLine(1, " bIsSoftwareScanner == false");
    TraceLine(3, " Opened a -no software scanner- (hScanner = %d)", h);
    NotSoftwareScanner(record, h);
  } else {
    TraceLine(1, " bIsSoftwareScanner == true");
    const int family = pageC1[128];
    const tFamily* entry = nullptr;
    for (const tFamily& f : kFamilies) {
      if (f.code == family) entry = &f;
    }
    if (entry != nullptr) {
      TraceLine(3, "%s%d)", entry->text, h);
      record.bIsSoftwareScanner = 1;
      // The old configuration is released before the pointer is overwritten below; otherwise a
      // second identification of the same handle would lose it.
      DeleteConfMgr(h);
      // Family 6 has no model: the record stays without configuration, so no engine can
      // be made for it and the open refuses it.
      record.pConfMgr = entry->make != nullptr ? entry->make() : nullptr;
      found = true;
    } else if (family == kNonSoftwareFamily) {
      // Byte 124 and the family code contradict each other here, and the family code wins.
      TraceLine(3, "Opened a non-software scanner (hScanner = %d)", h);
      TraceLine(3, "  In contradiction with GET_BYTE(buffer_C1, 124)");
      NotSoftwareScanner(record, h);
    } else {
      TraceLine(3, " Opened an unknown software scanner family (hScanner = %d)", h);
      NotSoftwareScanner(record, h);
    }
  }
  // Done for each outcome once the pages were read, so no reported error of an earlier scanner
  // stays with the handle.
  for (int i = 0; i < kReportedErrors; ++i) record.iReportedErrors[i] = -1;
  return found;
}

int PaddingOfByte(std::uint8_t value) {
  // Values up to 128 are the padding itself; above that the excess is a power of two. 128 gives
  // 128, 138 gives 1 << 10 = 1024, 158 gives 1 << 30, and from 159 on the answer is -1.
  if (value <= 128) return value;
  const int shift = value - 128;
  return shift > kMaxPaddingShift ? -1 : 1 << shift;
}

// Despite its name this sets the engine's padding, taking the amount from the inquiry page and the
// side from the model.
int GetPadding(int h, const std::uint8_t* pageC1) {
  if (!Ready(h)) return kNotSupported;
  const int padding = PaddingOfByte(pageC1[127]);
  // -1 is the mark of PaddingOfByte for a shift an int cannot hold; it must not reach the engine
  // as a padding.
  if (padding < 0) {
    TraceLine(1, " Padding out of range: %d", pageC1[127]);
    EngineLog(h, true, "Padding out of range:", pageC1[127]);
    return kNotSupported;
  }
  tScannerEntry& record = g_ScannerInfo[h];
  return record.pCorvane->SetPadding(eScanLinePadding, static_cast<eSide>(record.pConfMgr->GetPaddingSide()),
                                     padding);
}

// The buffer must hold at least 8 bytes, of which the first four are not used here.
int SetOffsets(int h, const std::uint8_t* buffer) {
  if (!Ready(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  CScannerData* data = record.pScannerData;
  // The cast to 16 bits restores the sign: the bytes FF FE give -2, where the unsigned value would
  // be 65534.
  data->SetSideOffset(eLeft, static_cast<std::int16_t>(QX::GetBe16(buffer + 4)));
  data->SetSideOffset(eRight, static_cast<std::int16_t>(QX::GetBe16(buffer + 6)));
  // The loop below applies one mode after another, so the current one is remembered first and set
  // again at the end.
  record.pCorvane->RememberMode();
  int result = 0;
  for (int m = 0; m < data->GetNrModes() && result == 0; ++m) {
    if (!data->ApplyModeByIndex(m)) {
      // Leaves the loop instead of returning, so that ReSetMode still runs after a failure.
      result = kNotSupported;
      break;
    }
    result = data->SetShielding(true);
  }
  record.pCorvane->ReSetMode();
  return result;
}

int GetOffsets(int h) {
  std::uint8_t buffer[8] = {};
  // The 8 bytes just cover the last offset SetOffsets takes, at bytes 6 and 7. A failed read
  // returns its own code and leaves the offsets unchanged.
  const int result = INTERNAL_scanReadBuffer(h, buffer, 1, 0x08, 0, sizeof buffer);
  if (result != 0) {
    TraceLine(1, " Error in GetOffsets");
    return result;
  }
  return SetOffsets(h, buffer);
}

int GetExtendedThicknessSupport(int h) {
  if (!Ready(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  record.pScannerData->ExtThicknessSupport(record.pConfMgr->HasExtendedThicknessSupport());
  // The ini entry can switch the support on for a model without it, but cannot switch it off: any
  // value other than 1 keeps the model's answer.
  if (ReadCorvaneIniFile("EXTRAS", "SIMULATE_SLOTRA", 0) == 1) record.pScannerData->ExtThicknessSupport(true);
  return 0;
}

int GetAllowedYScalRange(int h, const std::uint8_t* pageC7) {
  if (!Ready(h)) return kNotSupported;
  const std::uint32_t range = QX::GetBe32(pageC7 + 72);
  // A range beyond what an int holds cannot be negated; the scaling then has no limit the
  // scanner could mean, so the default stands.
  const int r = range == 0 || range > 0x7FFFFFFFu ? 1000 : static_cast<int>(range);
  // The range is symmetric: 250 on the page gives -250 to 250, while 0 or 0x80000000 gives -1000
  // to 1000.
  g_ScannerInfo[h].pScannerData->SetAllowedYScalRange(-r, r);
  return 0;
}

int GetSetWindowSizes(int h, const std::uint8_t* pageC1) {
  if (!Ready(h)) return kNotSupported;
  return g_ScannerInfo[h].pCorvane->SetSetWindowSizes(pageC1[65], pageC1[66]);
}

int GetSpeeds(int h, const std::uint8_t* pageC7) {
  if (!Ready(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  const int gray = static_cast<std::int32_t>(QX::GetBe32(pageC7 + 60));
  const int colour = static_cast<std::int32_t>(QX::GetBe32(pageC7 + 68));
  // Integer division, for the log alone: 5000 is logged as 4. The speed requirement below uses the
  // undivided value.
  EngineLog(h, false, "Max. color scan speed (ips)", colour / 1200);
  EngineLog(h, false, "Max. gray scan speed (ips)", gray / 1200);
  // The speeds are logged before this exit, so they appear in the log even when no requirement is
  // set.
  if (g_bCalledBy_WM_WT_RV || g_bBrenwickCall) {
    EngineLog(h, false, "No speed requirements for this scanner (scanOpenLib2)");
    return 0;
  }
  // Byte 76 is consulted only when byte 3 is above 72. With a smaller value the model class and
  // the speed itself decide.
  if (pageC7[3] <= 72) {
    // The cast also succeeds for classes derived from CConfMgr_Sorrel, so a new model below it
    // takes part in this rule.
    if (dynamic_cast<CConfMgr_Sorrel*>(record.pConfMgr) != nullptr) {
      EngineLog(h, false, "Max. color scan speed", colour);
      // The lower bound is included and the upper is not: 4201 and 5399 set a requirement, 4200
      // and 5400 do not.
      if (colour >= 4201 && colour < 5400) record.pCorvane->SetSpeedRequirement(eColorTone, 1200, colour);
    }
  } else if ((pageC7[76] & 0x01) != 0) {
    EngineLog(h, false, "Max. color scan speed", colour);
    record.pCorvane->SetSpeedRequirement(eColorTone, 1200, colour);
  }
  return 0;
}

// Runs the steps in order and stops at the first result other than 0, which it returns. What
// earlier steps have set stays set, so a failure can leave the handle partly prepared.
int GetAfterInit(int h, const std::uint8_t* pageC1, const std::uint8_t* pageC7) {
  if (pageC1 == nullptr || pageC7 == nullptr) return kNotSupported;
  int result = GetPadding(h, pageC1);
  // Unlike the steps that take a page, this one reads from the scanner, so it can fail even with
  // both pages in hand.
  if (result == 0) result = GetOffsets(h);
  if (result == 0) result = GetExtendedThicknessSupport(h);
  if (result == 0) result = GetAllowedYScalRange(h, pageC7);
  if (result == 0) result = GetSetWindowSizes(h, pageC1);
  if (result == 0) result = GetSpeeds(h, pageC7);
  return result;
}

bool GetPrecisionBitModesAndHas16Bit(int h, const std::uint8_t* pageC1) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr || pageC1 == nullptr) return false;
  CCorvane* engine = g_ScannerInfo[h].pCorvane;
  bool has16Bit = false;
  const std::uint8_t gray = pageC1[133];
  const std::uint8_t colour = pageC1[134];
  // Bit 0 of each byte stands for the 8-bit-per-channel mode and bit 1 for the 16-bit one. A gray
  // byte of 3 adds modes 8 and 16 and makes the result true.
  if ((gray & 0x01) != 0) engine->AddBitModeAvailable({kGrayKind, 8});
  if ((gray & 0x02) != 0) {
    engine->AddBitModeAvailable({kGrayKind, 16});
    has16Bit = true;
  }
  if ((colour & 0x01) != 0) engine->AddBitModeAvailable({kColourKind, 24});
  if ((colour & 0x02) != 0) {
    engine->AddBitModeAvailable({kColourKind, 48});
    has16Bit = true;
  }
  // The modes to use start at 24-bit colour and 8-bit gray whatever the two bytes offer; a 16-bit
  // mode is made available but not chosen here.
  engine->WriteBitModeToUse({kColourKind, 24});
  engine->WriteBitModeToUse({kGrayKind, 8});
  return has16Bit;
}

int GetFilterPars(int h) {
  if (!Ready(h)) return kNotSupported;
  // Value-initialised, so a field the model leaves alone does not carry stray memory into the
  // scanner data.
  tFilterPars pars{};
  g_ScannerInfo[h].pConfMgr->GetFilterPars(&pars);
  g_ScannerInfo[h].pScannerData->SetFilterPars(&pars);
  return 0;
}

namespace {

int ReportedResolution(int h, bool x) {
  if (!Ready(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  // The record is packed: its fields are read and written by value, never bound.
  const int cached = x ? record.iReportedResolutionX : record.iReportedResolutionY;
  // A negative value means not yet determined. After the first call the stored number is returned,
  // so a later change of modes or of the caller flags has no effect on it.
  if (cached >= 0) return cached;
  CScannerData* data = record.pScannerData;
  int dpi = x ? data->GetMaxDpiX() : data->GetMaxDpiY();
  // With this flag set the maximum is first raised to a mode and then matched to a physical
  // resolution; otherwise it is matched directly to a marketing resolution.
  if (g_bCalledBy_WM_WT_RV) dpi = data->GetNextHigherMode(dpi);
  dpi = g_bCalledBy_WM_WT_RV ? record.pConfMgr->MatchDpiToPhysicalDpi(dpi)
                             : record.pConfMgr->MatchDpiToMarketingDpi(dpi);
  if (x) {
    record.iReportedResolutionX = dpi;
  } else {
    record.iReportedResolutionY = dpi;
  }
  // Logged once per determination, since a stored value returns earlier.
  EngineLog(h, false, x ? "Reported resolution X" : "Reported resolution Y", dpi);
  return dpi;
}

}  // namespace

int GetReportedResolutionX(int h) { return ReportedResolution(h, true); }
int GetReportedResolutionY(int h) { return ReportedResolution(h, false); }

int GetReportedBinning(int h) {
  if (!Ready(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  // 255 marks a binning not yet determined. A stored one returns here, so the choice of the
  // engine's mode below is not repeated.
  if (record.bReportedBinning < 255) return record.bReportedBinning;
  const int x = GetReportedResolutionX(h);
  // The result is not needed; the call stores and logs the Y resolution along with X.
  GetReportedResolutionY(h);
  CScannerData* data = record.pScannerData;
  const int binning = data->GetBinning(x);
  record.bReportedBinning = static_cast<std::uint8_t>(binning);
  EngineLog(h, false, "Reported BinningModes", binning);
  const int max = data->GetMaxOpticalResolution();
  // For binning 2 half the optical maximum is preferred: with 1200 the engine uses 600 if that
  // mode exists, else 1200. Binning 4 takes the maximum, and other values leave the engine's mode
  // alone.
  if (binning == 2) {
    record.pCorvane->SetUseMode(data->HasMode(max / 2) ? max / 2 : max);
  } else if (binning == 4) {
    record.pCorvane->SetUseMode(max);
  }
  return binning;
}

int RewriteScaling(int h) {
  EngineLog(h, false, "Start RewriteScaling: XScalingFactor, save");
  int r = WriteLockedToSpecialFlash(h, eSF, nullptr);
  EngineLog(h, false, "Finished RewriteScaling: XScalingFactor");
  CScannerData* data = Ready(h) ? g_ScannerInfo[h].pScannerData : nullptr;
  // The first failure is kept: r is replaced only while it is 0, and any error skips the write of
  // the Y factors.
  if (r == 0 && data == nullptr) r = kNotSupported;
  if (r == 0) {
    EngineLog(h, false, "Start RewriteScaling: YScalingFactor");
    std::uint8_t buffer[16] = {};
    auto put = [&](int at, int value) {
      // Stores the most significant byte first, with shifts of 24, 16, 8 and 0: 0x00018000 becomes
      // 00 01 80 00. The unsigned cast makes the shift well defined for negative values.
      for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (24 - 8 * i));
    };
    put(0, data->GetYScalCalib());
    std::uint32_t length = 4;
    if (data->GetDpiModeDependentYScalingSupport()) {
      // The three factors go to offsets 4, 8 and 12 behind the general one and fill the 16-byte
      // buffer exactly; a fourth would need a larger buffer and length.
      for (int mode = 0; mode < 3; ++mode) put(4 + 4 * mode, data->GetDpiModeYScalCalib(mode));
      length = 16;
      EngineLog(h, false, "Added RewriteScaling: DpiModeYScalingFactors");
    }
    // Sends 4 bytes, or 16 when the scanner data supports factors per dpi mode. The special flash
    // is already written by then, so a failure here leaves the X part saved without the Y part.
    r = INTERNAL_scanWriteBuffer(h, buffer, 1, 0x00, 0, length);
    EngineLog(h, false, "Finished RewriteScaling: YScalingFactor");
  }
  if (r != 0) TraceLine(1, " Error in RewriteScaling");
  return r;
}

int RewriteCCDAndKPLateStopStart(int h) {
  EngineLog(h, false, "Start RewriteCCDAndKPLateStopStart, save");
  const int r = WriteLockedToSpecialFlash(h, eRest, nullptr);
  EngineLog(h, false, "Finished RewriteCCDAndKPLateStopStart");
  if (r != 0) TraceLine(1, " Error in RewriteCCDAndKPLateStopStart");
  return r;
}

}  // namespace qx::emulation
