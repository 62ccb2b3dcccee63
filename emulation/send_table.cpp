// SEND of a software scanner, sorted by data type and qualifier: processing tables and
// switches go to the engine and stay on the host, control commands go to the firmware,
// a few are rewritten on their way. Layouts of fixed size are read only when `length`
// holds them.

#include <cstdio>
#include <cstring>
#include <string>

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "command/factor_and_layout_records.h"
#include "emulation/emulation.h"
#include "emulation/read_emulation.h"
#include "engine/corvane.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Answered both for a block too short for its layout and for a request that cannot be served, so a
// caller cannot tell the two apart by the code alone.
constexpr int kNotSupported = -115;
// SEND 0x83/0x02: 16 records of 8 bytes per camera (factor in 1/100000, then its index).
constexpr int kLocalFactors = 16;
// The gamma RAM of four 4096-entry 12-bit tables.
constexpr int kGammaPrecision = 1;


// Dispatch clears the flag before its switch, so a case that returns without coming through here,
// or setting the flag itself, keeps the block on the host.
int Forward(bool* forward) {
  *forward = true;
  return 0;
}

// Selects the stitch set from the qualifier or the block, then tells the engine that the values
// and the areas derived from them changed.
int StitchSet(CCorvane& engine, CScannerData& data, const std::uint8_t* b, int length, std::uint16_t qualifier,
              int h) {
  // Without thick-media support there is no set to choose: the request succeeds before the length
  // is even looked at.
  if (!data.ExtThicknessSupport()) return 0;
  // Qualifiers 0 and 1 are the set number themselves and need no data; 2 and 3 take it from a byte
  // of the block.
  int set = qualifier;
  if (qualifier == 2 || qualifier == 3) {
    // Qualifier 3 with a nonzero GetSlotraStatus reads b[1] and so needs two bytes; otherwise b[0]
    // decides and one byte is enough.
    const int at = qualifier == 3 && GetSlotraStatus(h) ? 1 : 0;
    if (length <= at) return kNotSupported;
    set = b[at] != 0 ? 1 : 0;
  }
  const int result = data.UseStitchSet(set);
  // Qualifier 2 notifies the engine even when UseStitchSet fails; the failure code is still what
  // the caller gets.
  if (result == 0 || qualifier == 2) {
    engine.Notify(eStitchValues);
    engine.Notify(eAreas);
  }
  return result;
}

int LocalXFactors(int h, CScannerData& data, const std::uint8_t* b, int length) {
  const int cameras = data.GetNrCam();
  // Checked for all cameras before the first is stored, so a short block changes nothing. With 4
  // cameras, 4 x 16 records of 8 bytes make 512 bytes.
  if (length < cameras * kLocalFactors * nsTAVI::kFactorRecordSize) return kNotSupported;
  EngineLog(h, false, "WM/WT sends local x scaling factors");
  for (int c = 0; c < cameras; ++c) {
    tLocalFactor factors[kLocalFactors] = {};
    for (int i = 0; i < kLocalFactors; ++i) {
      const nsTAVI::FactorRecord record = nsTAVI::ReadFactorRecord(b + (c * kLocalFactors + i) * nsTAVI::kFactorRecordSize);
      // 100000 becomes 1.0 and 50000 becomes 0.5. The two-step division is the form whose
      // read-back the round-trip test checks for each value from 50000 to 150000; another form may
      // round differently.
      factors[i].Factor = record.factor / 1000.0 / 100.0;
      factors[i].Start = record.position;
    }
    data.SetLocalXScalingFactors(c, kLocalFactors, factors);
  }
  EngineLog(h, false, "Save local x scaling factors");
  // The factors are already in the scanner data here, so a failed flash write is reported but does
  // not undo them.
  return SpecialFlash().WriteLocked(h, eSF, nullptr);
}

// Turns the big-endian word at the start of the block into engine calls. Nothing here sets the
// forward flag, so the word stays on the host whatever its value.
int EnableList(int h, CCorvane& engine, CScannerData& data, std::uint8_t* b, int length) {
  if (length < 4) return kNotSupported;
  const std::uint32_t v = QX::GetBe32(b);
  char line[64];
  std::snprintf(line, sizeof line, "scanSend(0xFF, 0x00, buffer: 0x%x)", v);
  EngineLog(h, false, line);
  // Overwrites the caller's own buffer: 0x40 for a gray-only scanner, 0x10 for any other.
  const auto rewrite = [&] { QX::PutBe32(b, data.GetModeSupport() == eGrayOnly ? 0x40u : 0x10u); };
  const auto permanent = [&](int pgo, const char* failure) {
    // Only the ePGO entry is filled in; the rest of the list goes to the engine as zero.
    eEnableCalc list[NR_CALCULATIONS] = {};
    list[ePGO] = static_cast<eEnableCalc>(pgo);
    const int result = engine.SetPermanent(list);
    if (result != 0) TraceLine(1, "%s", failure);
    return result;
  };
  int result = 0;
  switch (v) {
    case 0: result = permanent(3, " Error SetPermanent in Corvane"); break;
    // These four values make the same two engine calls and the same rewrite; v only selects the
    // texts traced on failure.
    case 1: case 2: case 3: case 0xFFFFFFFFu: {
      const char* first = v == 3 || v == 0xFFFFFFFFu ? " Error SetEnable in Corvane" : " Error SetPermanent in Corvane";
      const char* second = v == 1 ? " Error StitchedImageRequested in Corvane"
                           : v == 0xFFFFFFFFu ? " Error enabling pixel gain/offset in Corvane"
                                              : " Error enabling stitching in Corvane";
      permanent(1, first);
      result = engine.StitchedImageRequested(true);
      if (result != 0) TraceLine(1, "%s", second);
      rewrite();
      break;
    }
    // 4 requests the stitched image, 8 withdraws the request; the block is left as it came.
    case 4: case 8:
      result = engine.StitchedImageRequested(v == 4);
      if (result != 0) TraceLine(1, " Error enabling stitching in Corvane");
      break;
    case 0x20:
      rewrite();
      EngineLog(h, false, QX::GetBe32(b) == 0x40 ? "Changing 0x00000020 to 0x00000040" : "Changing 0x00000020 to 0x00000010");
      break;
    case 0x10: case 0x40: case 0xFFFFFFFEu: break;
    default:
      TraceLine(1, "Unexpected buffervalue in scanSend(0xFF, 0x00): ");
      TraceLine(1, "  Buffervalue : 0x%x", v);
      return kNotSupported;
  }
  EngineLog(h, false, "NOT sending scanSend(0xFF, 0x00) to FW");
  return result;
}

// `what` is the trace line; the engine gets it without its leading blank.
int Refused(int h, const char* what) {
  TraceLine(1, "%s", what);
  TraceLine(1, " --- NOT TO BE USED ---");
  EngineLog(h, true, what + 1);
  EngineLog(h, true, "--- NOT TO BE USED ---");
  return kNotSupported;
}

// A case that returns has settled the request. A qualifier outside a case's range breaks out
// instead and reaches the tail, which traces it and forwards it. The references need the null
// checks made in ScanSendTable.
int Dispatch(int h, tScannerEntry& record, std::uint8_t* b, int length, std::uint8_t type, std::uint16_t q,
             bool* forward, TAKE_CRIT_SECT* lock) {
  CCorvane& engine = *record.pCorvane;
  CScannerData& data = *record.pScannerData;
  CConfMgr& model = *record.pConfMgr;
  *forward = false;
  switch (type) {
    case 0x03:
      if (q != 0) break;
      {
        CheckForStatusReady(h, "gamma ram");
        // The engine must take the table first, because MakeUnityGammaRAM below overwrites the
        // same buffer.
        int result = engine.SetGammaBuffer(b, length, static_cast<ePrecision>(kGammaPrecision));
        if (result != 0) {
          TraceLine(1, " Error in setting Gamma RAM in Corvane");
          return result;
        }
        // Without hardware processing the firmware gets no table, and the caller's buffer keeps
        // its contents.
        if (!model.HasHWProcessing()) return 0;
        // The firmware's own gamma stage must pass the host's output unchanged.
        result = MakeUnityGammaRAM(b, static_cast<std::uint32_t>(length), kGammaPrecision);
        *forward = result == 0;
        return result;
      }
    case 0x06:
      if (q <= 3) return StitchSet(engine, data, b, length, q, h);
      break;
    case 0x80:
      if (q == 0 || q == 3 || q == 0x0B) return Forward(forward);
      // The stop rows are the read emulation's handshake.
      if (q == 1 || q == 2) return ScanSend(h, b, length, type, q, forward, lock);
      break;
    case 0x81:
      if (q >= 1 && q <= 6) return Forward(forward);
      break;
    case 0x82:
      if (q <= 1) return Forward(forward);
      break;
    case 0x83:
      if (q == 0) {
        if (length < 1) return kNotSupported;
        data.ApplyEHA(b[0] != 0);
        EngineLog(h, false, "Save apply EHA");
        return SpecialFlash().WriteLocked(h, eSF, nullptr);
      }
      if (q == 2) return LocalXFactors(h, data, b, length);
      if (q == 3) {
        // Sets only the count, 16 for each camera; the block is not read and the flash is not
        // written.
        for (int c = 0; c < data.GetNrCam(); ++c) data.SetNrLocalXScalingFactors(c, kLocalFactors);
        return 0;
      }
      if (q == 4) return Forward(forward);
      break;
    case 0x84:
      if (q != 0) break;
      if (length < 1) return kNotSupported;
      // Kept on the host as 0 or 1 and also forwarded, since both sides need the setting.
      StoreFlag(record.bQuickSetup, b[0] != 0 ? 1 : 0);
      EngineLog(h, false, "Batch mode", b[0] != 0 ? 1 : 0);
      return Forward(forward);
    case 0x85: return Forward(forward);
    case 0x86:
      if (q != 0) break;
      // The length matters only on the host path, where b[0] is read; with hardware processing the
      // block is forwarded unchecked.
      if (model.HasHWProcessing()) return Forward(forward);
      if (length < 1) return kNotSupported;
      engine.SetHighQualityMode(b[0] != 0);
      return 0;
    case 0x88:
      if (q == 0) return Forward(forward);
      // Accepted and dropped: neither engine nor firmware sees it.
      if (q == 1 || q == 2) return 0;
      break;
    case 0x8B:
      if (q <= 5) return Forward(forward);
      break;
    case 0xF0:
      if (q == 0x10) return Forward(forward);
      break;
    case 0xF8:
      if (q <= 3) return Forward(forward);
      break;
    case 0xFA:
      if (q != 2) break;
      {
        CheckForStatusReady(h, "bw point");
        const int result = engine.SetBWPointBuffer(b, length);
        if (result != 0) TraceLine(1, " Error in setting BW point in Corvane");
        return result;
      }
    case 0xFD:
      switch (q) {
        case 0x05: return Refused(h, " scanSend(0xFD, 0x05), Save LPF calibration values");
        case 0x11: {
          // The caller's block is ignored; both colour spaces get the same diagonal matrix, which
          // mixes no channels.
          const short unity[3][3] = {{256, 0, 0}, {0, 256, 0}, {0, 0, 256}};
          data.SetCSC(eNTSC, unity);
          data.SetCSC(esRGB, unity);
          return 0;
        }
        case 0x12: return 0;
        case 0x21: return Forward(forward);
        case 0x22: {
          if (length <= 0) return Refused(h, " scanSend(0xFD, 0x22), Save LPF calibration values without timestamp");
          // The stamp is the caller's text, at most `length` bytes, zero-terminated here.
          const std::string stamp(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), static_cast<std::size_t>(length)));
          EngineLog(h, false, ("scanSend(0xFD, 0x22), Save LPF calibration values at : " + stamp).c_str());
          // Each step runs only if the one before succeeded: profiles written, time recorded, then
          // the command forwarded. A failed write thus leaves the old calibration time in place.
          int result = SpecialFlash().WriteLocked(h, eLPF, stamp.c_str());
          if (result == 0) result = SpecialFlash().SetLastCalibrationTime(h, eLPF, stamp.c_str());
          *forward = result == 0;
          return result;
        }
        case 0x24:
        case 0x26: {
          // Both qualifiers store the values the same way; only 0x24 also goes on to the firmware,
          // and only after success.
          const int result = SendBWRefValues(h, b, length);
          *forward = q == 0x24 && result == 0;
          return result;
        }
        default: break;
      }
      break;
    case 0xFF:
      if (q == 0) return EnableList(h, engine, data, b, length);
      break;
    default: break;
  }
  // Unknown pairs are not an error: they are traced and passed to the firmware, which decides.
  TraceLine(1, "  Unhandled item In Corvane_scanSend: ");
  TraceLine(1, "  DataType : 0x%x", type);
  TraceLine(1, "  DataTypeQualifier : 0x%x", q);
  return Forward(forward);
}

}  // namespace

// Checks the arguments and the scanner's record, then lets Dispatch route the block. The return
// value is the result so far; `forward` tells the caller whether the block must still go to the
// firmware, and it is false after every refusal below.
int ScanSendTable(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier, bool* forward,
             TAKE_CRIT_SECT* lock) {
  if (forward == nullptr) return kNotSupported;
  *forward = false;
  // Must come before the handle is used as an index into g_ScannerInfo.
  if (!IsLegalHandle(h)) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane == nullptr || record.pScannerData == nullptr || record.pConfMgr == nullptr) return kNotSupported;
  if (length < 0 || (buffer == nullptr && length != 0)) return kNotSupported;
  // Stands in for a null buffer of length 0, so the cases get a valid pointer; the length stays 0
  // and their length checks still apply.
  static std::uint8_t none[1];
  return Dispatch(h, record, buffer != nullptr ? buffer : none, length, type, qualifier, forward, lock);
}

}  // namespace qx::emulation
