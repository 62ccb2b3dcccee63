// SCAN of a software scanner: the engine set up for the window SET WINDOW gave it, the
// firmware told the camera mode and the sensor pixels to send (the Control-RAM bitmap),
// the firmware's SCAN, and the data-retriever thread that moves the raw lines.
//
// The retriever is checked before anything reaches the firmware, so a refused SCAN leaves
// the firmware idle; a thread that cannot start after the firmware's SCAN is answered
// with a firmware stop, so the scanner never scans with nobody reading.
//
// Everything runs under the library lock; the Control-RAM work buffers are process-wide
// and used only under it.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/models/image_parameters.h"
#include "access/models/models.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/data_retriever.h"
#include "emulation/emulation.h"
#include "emulation/engine_use.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "runtime/port_thread.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
constexpr int kCheckCondition = 2;
constexpr int kListLengthError = 0x1A00;
constexpr int kInvalidParameter = 0x2602;
// Compared with the upper byte of the last ASC, so the lower byte does not matter: for 0x3A02,
// (asc >> 8) & 0xFF gives 0x3A.
constexpr int kMediaAscHigh = 0x3A;
constexpr int kRetrieverStack = -1000;
constexpr int kBilumeBytesPerCamera = 1537;
// Passed to SetupForScan for the 0xFC and 0xFD scans; other scans that are prepared pass -1 there.
constexpr int kOscilloscopeModeIndex = 3;
constexpr int kStopType = 0x80;
constexpr int kStopQualifier = 1;

// The Control-RAM work buffers: the bitmap the engine computes, the chunk being sent and
// the odd/even pixel table, all of one recorded size. They only grow.
struct tControlRamBuffers {
  // Written by CalcControlRAMBuffer; the offsets and lengths it returns locate each camera's part
  // in here.
  std::vector<std::uint8_t> bitmap;
  // One message to the firmware: the board number in byte 0, the camera part from byte 1. A part
  // can therefore be at most size - 1 bytes long.
  std::vector<std::uint8_t> chunk;
  std::vector<std::uint8_t> oddEven;
  // The length of all three vectors. It is recorded last when they grow, so an allocation that
  // throws leaves it at 0 and the next scan allocates again.
  std::size_t size = 0;
};
tControlRamBuffers g_controlRam;

// The retriever bodies, by requested scan mode and the record's files.
constexpr tRetriever kCombScan = {&GetDataFromScannerToSWScanner, "GetDataFromScannerToSWScanner", "KR.CombScan", 0};
// Same body as kCombScan; only the thread name tells a simulated scan from a real one.
constexpr tRetriever kCombSim = {&GetDataFromScannerToSWScanner, "GetDataFromScannerToSWScanner", "KR.CombSim", 0};
constexpr tRetriever kCombSame = {&SendSameDataManyTimesToSWScanner, "SendSameDataManyTimesToSWScanner",
                                  "KR.CombSame", 0};
// The last field is the thread priority: 1 for the bodies that take their data from a file or from
// raw data, 0 for the others.
constexpr tRetriever kCombFile = {&GetDataFromFileToSWScanner, "GetDataFromFileToSWScanner", "KR.CombFile", 1};
constexpr tRetriever kScan2Raw = {&GetDataFromScannerToRaw, "GetDataFromScannerToRaw", "KR.Scan2Raw", 0};
constexpr tRetriever kScan2File = {&GetDataFromScannerToFile, "GetDataFromScannerToFile", "KR.Scan2File", 0};
constexpr tRetriever kFile2Raw = {&GetDataFromFileToRaw, "GetDataFromFileToRaw", "KR.File2Raw", 1};
constexpr tRetriever kFile2File = {&GetDataFromFileToFile, "GetDataFromFileToFile", "KR.File2File", 1};
constexpr tRetriever kConvert = {&GetDataFromRawToSWScanner, "GetDataFromRawToSWScanner", "KR.Convert", 1};

// The extra dummy exposure the 1200-dpi oscilloscope and all-pixel scans of some CIS
// models need before their SCAN.
void ExtraDummyExposureAt1200(int h, CConfMgr* model, CScannerData& data) {
  if (dynamic_cast<CConfMgr_Lumiro_VAD3*>(model) == nullptr || data.GetAppliedMode() != 1200) return;
  std::uint8_t request = 1;
  // The result is only logged: a refused request does not keep the SCAN from being sent.
  const int result = g_pScanner->scanSend(h, &request, 1, 0xFD, 0x33);
  EngineLog(h, false, "Just before scanScan (MR3): request for an extra dummy exposure, return value", result);
}

// A failed preparation still asks the engine for the bytes per line it expects.
int PrepareFailed(int h, CCorvane& engine, int code) {
  int bytes = 0;
  // Neither the count nor the result of this call is used; the caller's error code is returned
  // unchanged, so a failing step can return straight through here.
  engine.GetExpectedBytesPerLine(&bytes);
  TraceLine(1, " Error in PrepareForScan");
  EngineLog(h, false, "Error: PrepareForScan failed, error", code);
  return code;
}

// Starts the retriever of the record's scan mode; false (with its log line) when none
// applies or the thread does not start.
bool StartRetriever(int h, tScannerEntry& record) {
  // Null means that no body fits the record's mode and files. The caller then has to stop the
  // firmware, which is already scanning by this time.
  const tRetriever* retriever = ChooseRetriever(h);
  if (retriever == nullptr) return false;
  char line[96];
  std::snprintf(line, sizeof line, "Starting %s", retriever->bodyName);
  EngineLog(h, false, line);
  // The thread gets the address of a word in the scanner table, not of a local, so it stays valid
  // after this call returns. ScanScan writes the handle into it beforehand and has checked that
  // pDataRetriever is not null.
  return record.pDataRetriever->Start(retriever->body, &record.iRetrieverWord, retriever->threadName,
                                      static_cast<tOrmThreadPriority>(retriever->priority), kRetrieverStack);
}

}  // namespace

// The init mode decides first, then the record's files, then simulation. A replay file wins over
// simulation in modes 0 and 1, and a recording file counts only in mode 1: there, replay and
// recording together give kFile2File, and neither, on a real scanner, gives kScan2Raw.
const tRetriever* ChooseRetriever(int h) {
  if (!IsLegalHandle(h)) return nullptr;
  const tScannerEntry& record = g_ScannerInfo[h];
  const bool input = record.pReplayRawFile != nullptr;
  const bool output = record.pRecordingRawFile != nullptr;
  const bool simulated = record.iSimulatedModel != 0;
  switch (record.iInitMode) {
    case 0:
      if (input) return &kCombFile;
      if (simulated) {
        EngineLog(h, false, "Starting GetDataFromScannerToSWScanner (simulation mode)");
        return &kCombSim;
      }
      // Only the value 1 selects the repeated data; a missing entry reads as 0 and gives the
      // normal scan. The setting is looked up at each choice, so it is not fixed when the scanner
      // is opened.
      return ReadCorvaneIniFile("EXTRAS", "SENDSAMEDATAMANYTIMES", 0) == 1 ? &kCombSame : &kCombScan;
    case 1:
      if (input) return output ? &kFile2File : &kFile2Raw;
      if (simulated) {
        EngineLog(h, false, "No scanner available");
        // Mode 1 needs a real scanner or a replay file. Null makes StartRetriever fail, and
        // ScanScan then sends the firmware its stop.
        return nullptr;
      }
      return output ? &kScan2File : &kScan2Raw;
    case 2:
      return &kConvert;
    default:
      EngineLog(h, false, "Undefined requested scan mode");
      return nullptr;
  }
}

std::size_t ControlRAMBufferSize() { return g_controlRam.size; }

void ReleaseControlRAMBuffers() {
  // Assigning a fresh struct frees the vectors and sets the size to 0, so the next PrepareForScan
  // allocates them anew. It must not run while a preparation still uses pointers into them; the
  // library lock ensures that.
  g_controlRam = tControlRamBuffers{};
}

// Returns the bytes each work buffer needs, or -1 when the engine has no scan mode or the bit sum
// is negative. Example with 4 cameras and 30001 bits: (30001 + 7) / 8 = 3751, doubled by
// upsampling to 7502, plus 2 per camera is 7510; a per-camera order with a count of 10 adds 3 * 4
// * 10 and gives 7630. The record's engine, data, model and line mask must exist.
std::int64_t ControlRAMBytesNeeded(int h, eOddEvenPixels order, int oddEvenCount) {
  const tScannerEntry& record = g_ScannerInfo[h];
  CScannerData& data = *record.pScannerData;
  CConfMgr& model = *record.pConfMgr;
  const std::int64_t cameras = data.GetNrCam();
  // This model has a fixed size per camera; pixel sums, upsampling and odd/even order do not enter
  // into it.
  if (dynamic_cast<CConfMgr_Bilume*>(&model) != nullptr) return kBilumeBytesPerCamera * cameras;
  const int scanMode = record.pCorvane->GetScanMode();
  if (scanMode < 0) return -1;
  // The first term is widened before the addition, so the sum is made in 64 bits and cannot
  // overflow an int.
  const std::int64_t bits = static_cast<std::int64_t>(record.pLineMask->GetSumOfPipeLineOffsets(
                                static_cast<eScanMode>(scanMode))) +
                            data.GetSumOfTotalPixels();
  if (bits < 0) return -1;
  std::int64_t bytes = (bits + 7) / 8;
  if (model.HasUpsampledControlRAM()) bytes *= 2;
  bytes += 2 * cameras;
  // A negative count is taken as 0, otherwise it would make the buffers smaller than the bitmap
  // needs.
  if (order == eOE_PerCamera || order == eOE_PerSegment) bytes += 3 * cameras * std::max(oddEvenCount, 0);
  return bytes;
}

// Sends one chunk per camera board and adds up the bytes in sent, which starts at 1. With 4
// cameras, two per board and parts of 500 bytes, cameras 1 and 3 are sent as boards 0 and 1, and
// sent ends at 1 + 2 * 501 = 1003. The size given must hold for both bitmap and chunk.
int UploadControlRAM(int h, const int* offsets, const int* lengths, int cameras, int camerasPerBoard,
                     const std::uint8_t* bitmap, std::uint8_t* chunk, std::size_t size, int* sent) {
  *sent = 1;
  // The value is also the step of both loops below: 0 would make them run forever.
  if (camerasPerBoard != 1 && camerasPerBoard != 2) {
    TraceLine(1, "Unhandled number of cameras per camera board");
    return kNotSupported;
  }
  // Two cameras per board: the board's chunk holds its second camera's part.
  const auto partOf = [&](int c) { return camerasPerBoard == 2 ? c + 1 : c; };
  // Every part is checked before the first is sent, so a bad table sends nothing.
  for (int c = 0; c < cameras; c += camerasPerBoard) {
    const int part = partOf(c);
    // The index is tested first, since with two cameras per board c + 1 can lie past the tables.
    // Negative values are excluded before the casts, so the 64-bit sum cannot wrap. The last test
    // keeps room for the board number: with size 1000, a part of 1000 bytes at offset 0 fits the
    // bitmap but needs 1001 in the chunk.
    if (part >= kMaxCameras || offsets[part] < 0 || lengths[part] < 0 ||
        static_cast<std::uint64_t>(offsets[part]) + static_cast<std::uint64_t>(lengths[part]) > size ||
        static_cast<std::uint64_t>(lengths[part]) + 1 > size) {
      EngineLog(h, false, "Control RAM part outside the bitmap, camera", part);
      return kNotSupported;
    }
  }
  for (int c = 0; c < cameras; c += camerasPerBoard) {
    const int part = partOf(c);
    // Clears what a longer part of the board before may have left behind.
    std::memset(chunk, 0, size);
    chunk[0] = static_cast<std::uint8_t>(c / camerasPerBoard);
    std::memcpy(chunk + 1, bitmap + offsets[part], static_cast<std::size_t>(lengths[part]));
    const int result = SetControlRAMInFW(h, chunk, lengths[part] + 1);
    if (result != 0) {
      TraceLine(1, " Error in SetControlRAMInFW");
      // The boards before this one have already received their parts; the caller must treat the
      // whole preparation as failed.
      return result;
    }
    *sent += lengths[part] + 1;
  }
  EngineLogFormat(h, false, "Length allocated in SetControlRAMInFW: %d", static_cast<int>(size));
  EngineLogFormat(h, false, "Length sent in SetControlRAMInFW: %d", *sent);
  return 0;
}

int SetControlRAMInFW(int h, std::uint8_t* chunk, int length) {
  // A scanner that is not ready gets no write; its status code goes back to the caller unchanged.
  if (const int ready = CheckForStatusReady(h, "SetControlRAMInFW"); ready != 0) return ready;
  // Must come before the cast below, which would turn a negative length into a huge unsigned one.
  if (length < 0) return kNotSupported;
  const int result = INTERNAL_scanWriteBuffer(h, chunk, 1, 0x95, 0, static_cast<std::uint32_t>(length));
  if (result != 0) {
    TraceLine(1, " Error setting Control RAM buffer");
    EngineLog(h, false, " setting control ram");
  }
  return result;
}

// The line length of the image the host reads, not of the raw lines the scanner sends. A failure
// comes back through the same int as kNotSupported, so callers have to test for a value above 0
// before they divide by it.
int GetBytesPerLine(int h) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr) return kNotSupported;
  CImPar output;
  if (g_ScannerInfo[h].pCorvane->GetOutputParameters(&output) != 0) return kNotSupported;
  return ScanPar::BytesPerLine(output);
}

// Sets up the engine, checks the scan value against the window, sets the camera mode, then
// computes and uploads the Control RAM and passes on the expected line length. The first failing
// step ends it through PrepareFailed, except for the area layout. scanValue is also an output:
// 0xFC may come back as 0xFD. The caller has checked that engine, data and model exist.
int PrepareForScan(int h, int* scanValue, bool normalScan) {
  tScannerEntry& record = g_ScannerInfo[h];
  CCorvane& engine = *record.pCorvane;
  CScannerData& data = *record.pScannerData;
  CConfMgr& model = *record.pConfMgr;
  if (model.PixelMgtIsDoneInFW()) {
    EngineLog(h, false, "PrepareForScan: g_ScannerInfo[hScanner].pConfMgr->PixelMgtIsDoneInFW()");
    // A failure is only traced; the preparation goes on with the layout it has.
    if (GetAreaLayout(h, data.GetNrCam(), data.GetNrModes(), data.GetAppliedModeIndex()) != 0) {
      TraceLine(1, " Error in GetAreaLayout");
    }
  }
  CImPar parameters;
  if (const int result = engine.GetCurrentScanParameters(&parameters); result != 0) {
    return PrepareFailed(h, engine, result);
  }
  const bool oscilloscope = *scanValue == 0xFC || *scanValue == 0xFD;
  const bool colour = ScanPar::ColorsPerPixel(parameters) != 1;
  // The oscilloscope scans are exempt: this test concerns the colour asked for by the window, and
  // they choose gray or RGB by their scan value.
  if (!oscilloscope && colour && data.GetModeSupport() == eGrayOnly) {
    EngineLog(h, false, "Error: Color scan requested, but scanner is a gray tone only scanner.");
    return PrepareFailed(h, engine, kInvalidParameter);
  }
  const int modeIndex = oscilloscope ? kOscilloscopeModeIndex : -1;
  int resolution = data.GetAppliedMode();
  // Without an applied mode, the window's horizontal resolution decides the odd/even order.
  if (resolution <= 0) resolution = ScanPar::DpiX(parameters);
  // Changed before the match check below, and through the pointer, so the check and the firmware's
  // SCAN both see 0xFD.
  if (data.GetModeSupport() == eColorOnly && *scanValue == 0xFC) {
    *scanValue = 0xFD;
    EngineLog(h, false, "Changing oscilloscope mode request from gray to RGB (0xFD)");
  }
  // Filled in by the model. The sizing and the bitmap calculation must get this same count and
  // order, or the buffers would not match what is written into them.
  int oddEvenCount = 0;
  const eOddEvenPixels order =
      model.OddEvenPixelRearrangeNeeded(resolution, colour ? eColorTone : eGrayTone, &oddEvenCount);
  if (const int result = engine.SetupForScan(modeIndex, order); result != 0) {
    TraceLine(1, " Error in SetupForScan in Corvane");
    return PrepareFailed(h, engine, result);
  }
  if (const int result = CheckMatchSetWindowAndScanScan(h, *scanValue); result != 0) {
    return PrepareFailed(h, engine, result);
  }
  // With a single mode there is nothing to choose, so the firmware is not asked to change it.
  if (data.GetNrModes() > 1) {
    if (const int result = SetCameraModeInFW(h); result != 0) return PrepareFailed(h, engine, result);
  }

  // The bitmap's size comes from the design data: it is computed in 64 bits and must fit
  // the engine's int sizes.
  const std::int64_t needed = ControlRAMBytesNeeded(h, order, oddEvenCount);
  // The upper bound makes the later casts of the size to int lossless; a negative value is the
  // failure answer of ControlRAMBytesNeeded.
  if (needed < 0 || needed > std::numeric_limits<int>::max()) {
    EngineLog(h, false, "Control RAM size out of range");
    return PrepareFailed(h, engine, kNotSupported);
  }
  if (static_cast<std::size_t>(needed) > g_controlRam.size) {
    // The old buffers are freed first, so old and new do not take up memory together. Their
    // contents are not kept, as each scan computes its own.
    g_controlRam = tControlRamBuffers{};
    const auto size = static_cast<std::size_t>(needed);
    g_controlRam.bitmap.assign(size, 0);
    g_controlRam.chunk.assign(size, 0);
    g_controlRam.oddEven.assign(size, 0);
    g_controlRam.size = size;
  }
  // The size really held, which can exceed what this scan needs: after a scan of 8000 bytes, one
  // that needs 5000 still works with 8000.
  const std::size_t size = g_controlRam.size;
  const int perBoard = model.GetNrCameraPerBoard();
  EngineLogFormat(h, false, "NrCameraPerBoard: %d", perBoard);
  // The buffer may come from an earlier scan; without this its old entries could be handed to the
  // engine as part of the new table.
  std::fill(g_controlRam.oddEven.begin(), g_controlRam.oddEven.end(), 0);
  int offsets[kMaxCameras] = {};
  int lengths[kMaxCameras] = {};
  if (const int result = engine.CalcControlRAMBuffer(
          kMaxCameras, offsets, lengths, g_controlRam.bitmap.data(), static_cast<int>(size),
          model.HasUpsampledControlRAM(), normalScan, perBoard == 2, order, oddEvenCount,
          ScanPar::BytesPerSample(parameters), g_controlRam.oddEven.data());
      result != 0) {
    TraceLine(1, " Error in CalcControlRAMBuffer in Corvane");
    return PrepareFailed(h, engine, result);
  }
  const int cameras = data.GetNrCam();
  // The offset and length tables have kMaxCameras entries; more cameras would make the upload read
  // past them.
  if (cameras > kMaxCameras) return PrepareFailed(h, engine, kNotSupported);
  int sent = 0;
  const int upload = UploadControlRAM(h, offsets, lengths, cameras, perBoard, g_controlRam.bitmap.data(),
                                      g_controlRam.chunk.data(), size, &sent);
  if (upload != 0) return PrepareFailed(h, engine, upload);
  // Only the per-camera order hands the table to the engine here, and only once the upload has
  // succeeded.
  if (order == eOE_PerCamera) {
    if (const int result = engine.SetOddEvenPixels(eOE_PerCamera, g_controlRam.oddEven.data(), static_cast<int>(size));
        result != 0) {
      return PrepareFailed(h, engine, result);
    }
  }
  int bytesPerLine = 0;
  if (const int result = engine.GetExpectedBytesPerLine(&bytesPerLine); result != 0) {
    return PrepareFailed(h, engine, result);
  }
  return INTERNAL_SetExpectedBytesPerLine(h, bytesPerLine);
}

// Runs in a fixed order: refusals that leave the firmware alone, engine setup, ring reset, the
// firmware's SCAN, the retriever thread, and last the engine's start. The order matters, because
// from the firmware's SCAN on each failure must either return its error at once or stop the
// scanner again.
int ScanScan(int h, std::uint8_t* list, std::uint8_t length) {
  if (!IsLegalHandle(h) || g_pScanner == nullptr) return kNotSupported;
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane == nullptr || record.pScannerData == nullptr || record.pConfMgr == nullptr) {
    return kNotSupported;
  }
  CCorvane& engine = *record.pCorvane;
  // Before anything reaches the firmware: a running retriever would leave the new scan
  // with nobody reading it.
  if (record.pDataRetriever == nullptr || record.pDataRetriever->IsRunning()) {
    TraceLine(1, "Data retriever thread still running !!!");
    TraceLine(1, " Error starting data retriever thread");
    EngineLog(h, false, " starting data retriever thread or thread was still running");
    return kNotSupported;
  }
  // Handles of one scanner share the scanner data that the setup below works with, so it must not
  // run while another of them scans.
  if (SharedScannerDataBusy(h)) {
    EngineLog(h, false, "SCAN refused: another handle of this scanner is scanning");
    return kNotSupported;
  }
  // An engine made without buffers (a duplicate of the smallest memory mode) has no ring
  // a scan's lines could pass through.
  if (EngineMemoryMode(record.pCorvane) == eZero) {
    EngineLog(h, false, "No scan on an engine without buffers (eZero)");
    return kNotSupported;
  }
  // The ASC is set along with the check condition, so the host can ask for the reason with
  // scanGetLastAsc.
  const auto lengthError = [&] {
    TraceLine(1, "Unexpected buffer length in scanScan");
    g_pScanner->scanSetLastAsc(h, kListLengthError);
    return kCheckCondition;
  };
  // Every branch below reads the first byte: an empty list is a length error in batch
  // mode too.
  if (list == nullptr || length == 0) return lengthError();
  int scanValue = 0;
  // A quick setup skips the length check, the scan value and PrepareForScan. scanValue stays 0, so
  // the list goes to the firmware as it came.
  if (record.bQuickSetup != 0) {
    if (const int result = engine.QuickSetupForScan(); result != 0) return result;
  } else {
    // Undoes the bypass an earlier 0xFE scan may have left on; only the 0xFE case below turns it
    // on again.
    engine.Bypass(false);
    if (length != 1 && length != 2) return lengthError();
    // Two bytes are taken low byte first: 0x00, 0x02 gives 0x0200. The switch below looks at the
    // first byte alone, while the settings and the preparation get the whole value.
    scanValue = length == 1 ? list[0] : (list[0] | (list[1] << 8));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(scanValue));
    EngineLogFormat(h, false, "scanScan : 0x%s", hex);
    int result = 0;
    switch (list[0]) {
      case 0x00:
      case 0xE0: {
        record.bAllPixelsMode = 0;
        const bool all = list[0] == 0xE0;
        // Called with false for 0x00 as well, since an earlier scan may have left the request on.
        result = engine.AllRealPixelsRequested(all);
        if (result != 0) {
          TraceLine(1, all ? " Error enabling AllRealPixelsRequested in Corvane"
                           : " Error disabling AllRealPixelsRequested in Corvane");
          return result;
        }
        result = SetSettingsForScanMode(h, scanValue);
        if (result == 0) result = PrepareForScan(h, &scanValue, !all);
        break;
      }
      case 0xFC:
      case 0xFD:
        record.bAllPixelsMode = 1;
        result = engine.AllRealPixelsRequested(true);
        if (result != 0) {
          TraceLine(1, " Error enabling AllRealPixelsRequested in Corvane");
          return result;
        }
        result = SetSettingsForScanMode(h, scanValue);
        // Passed by address: on a colour-only scanner 0xFC comes back as 0xFD, and that is the
        // value sent to the firmware further down.
        if (result == 0) result = PrepareForScan(h, &scanValue, false);
        break;
      case 0xFE:
        record.bAllPixelsMode = 0;
        // A bypassed scan has no preparation: no camera mode is set and no Control RAM is uploaded
        // for it here.
        result = engine.Bypass(true);
        break;
      default:
        TraceLine(1, "Unhandled scanScan buffer value: 0x%X", list[0]);
        EngineLogFormat(h, false, "Unhandled scanScan buffer value: 0x%X", list[0]);
        return kNotSupported;
    }
    if (result != 0) return result;
  }
  // Done while no retriever runs and before the firmware scans, so no line can arrive in the rings
  // during the reset.
  if (const int result = engine.ResetBufferSystem(); result != 0) return result;

  // The firmware's SCAN.
  CConfMgr* model = record.pConfMgr;
  int result = 0;
  // The firmware is not told of 0xE0: the difference lies in the engine's pixel request and the
  // uploaded bitmap, so it gets a plain 0x00 after any extra exposure.
  if (scanValue == 0xE0) {
    if (dynamic_cast<CConfMgr_Sorrel42*>(model) != nullptr) SendRequestForExtraDummyExposure(h);
    ExtraDummyExposureAt1200(h, model, *record.pScannerData);
    std::uint8_t zero = 0x00;
    result = g_pScanner->scanScan(h, &zero, 1);
    EngineLog(h, false, "scanScan : 0xE0 -> 0x00");
  } else if (scanValue == 0xFC || scanValue == 0xFD) {
    ExtraDummyExposureAt1200(h, model, *record.pScannerData);
    // Taken from scanValue and not from the list, because the preparation may have changed it.
    auto value = static_cast<std::uint8_t>(scanValue);
    result = g_pScanner->scanScan(h, &value, 1);
  } else {
    result = g_pScanner->scanScan(h, list, length);
  }
  // Set when the scan goes on in spite of a check condition; the host still gets that answer at
  // the end, so it can read the media ASC.
  bool keepCheckCondition = false;
  if (result == kCheckCondition) {
    const int asc = g_pScanner->scanGetLastAsc(h);
    if (((asc >> 8) & 0xFF) == kMediaAscHigh && (list[0] == 0xFC || list[0] == 0xFD || list[0] == 0xFE)) {
      EngineLog(h, false, "Ignoring all 0x3A return values (media related)");
      keepCheckCondition = true;
    } else {
      EngineLog(h, false, "Error: scanScan failed, asc", asc);
      return kCheckCondition;
    }
  } else if (result != 0) {
    EngineLog(h, false, "Error: scanScan failed, ret", result);
    return result;
  }

  // The data retriever.
  StoreFlag(record.bLastBufferRead, 0);
  record.uiBuffersRead = 0;
  // Must be written before the thread starts, because the thread is given the address of this
  // word.
  record.iRetrieverWord = h;
  // Running before the thread is: a stop that comes before its body runs reaches it.
  StoreFlag(record.bRetrieverRunning, 1);
  if (StartRetriever(h, record)) {
    EngineLog(h, false, "Data retriever thread start succeeded");
    // In mode 1 the engine takes no part in the scan, so it is not started. Otherwise it starts
    // after the retriever, and its result becomes the answer to the SCAN.
    result = record.iInitMode == 1 ? 0 : engine.Start(list[0]);
  } else {
    // The firmware scans already: it is stopped, since nobody will read what it sends.
    StoreFlag(record.bRetrieverRunning, 0);
    EngineLog(h, false, "Error: Data retriever thread start failed");
    // The answer to the stop is only logged; the SCAN is reported as not supported whatever it is.
    const int stop = INTERNAL_scanSend(h, nullptr, 0, kStopType, kStopQualifier);
    EngineLog(h, false, "Stop sent to the scanner after the failed start, ret", stop);
    // Marks the image as read to its end, so an image READ gets end of medium at once and does not
    // wait for lines that nobody brings.
    StoreFlag(record.bLastBufferRead, 1);
    result = kNotSupported;
  }
  return keepCheckCondition ? kCheckCondition : result;
}

}  // namespace qx::emulation
