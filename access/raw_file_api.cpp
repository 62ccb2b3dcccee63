// The flat interface's raw scan files: recording a scan of a software scanner into a
// file, replaying one, and building or reading a header through the host's callbacks.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "access/host_processing.h"
#include "access/models/conf_mgr.h"
#include "access/raw_file.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"

using qx::access::TraceCall;

namespace {

int RawDataSet(int h, bool load, eDataType type, int index, std::uint8_t* buffer,
               std::uint32_t size, std::uint32_t& position, std::uint32_t& scratch) {
  return HostProcessing().ReadWriteData(h, load, type, index, buffer, size, position, scratch);
}

// The header functions work on a software scanner's record: engine and configuration.
bool HasEngineAndConfiguration(int h) {
  return IsLegalHandle(h) && g_ScannerInfo[h].pCorvane != nullptr &&
         g_ScannerInfo[h].pConfMgr != nullptr;
}

void LogSettings(int h, const tScanSettings& s, std::uint32_t calibLength) {
  static const char* const kLabels[] = {
      "  SimScanner   ", "  dpi_x        ", "  dpi_y        ", "  offset_x_1200",
      "  offset_y_1200", "  width_1200   ", "  length_1200  ", "  offset_x_pix ",
      "  offset_y_pix ", "  width_pix    ", "  length_pix   ", "  pixeldepth   ",
      "  bpl          ", "  color_mode   ", "  exp_width_pix", "  output_dpi_x ",
      "  output_dpi_y "};
  std::int32_t fields[17];
  std::memcpy(fields, &s, sizeof fields);
  char line[96];
  for (int i = 0; i < 17; ++i) {
    std::snprintf(line, sizeof line, "%s %d", kLabels[i], fields[i]);
    HostProcessing().LogText(h, line);
  }
  std::snprintf(line, sizeof line, "  GetCalibDataLength : %u", calibLength);
  HostProcessing().LogText(h, line);
}

// Attaches a fresh file to the record's recording or replay slot, deleting the one it
// replaces. The slots are members of the packed record: they are named directly, never
// bound to a reference or reached through a member pointer (they are not aligned).
OrmRawFile* Attach(tScannerEntry& record, bool recording, const char* path) {
  auto* file = new OrmRawFile;
  file->SetFileName(path);
  if (recording) {
    delete record.pRecordingRawFile;
    record.pRecordingRawFile = file;
  } else {
    delete record.pReplayRawFile;
    record.pReplayRawFile = file;
  }
  return file;
}

}  // namespace

void ReleaseRawFiles(int h) {
  if (!IsLegalHandle(h)) return;
  CKestrelLock lock;
  delete g_ScannerInfo[h].pRecordingRawFile;
  g_ScannerInfo[h].pRecordingRawFile = nullptr;
  delete g_ScannerInfo[h].pReplayRawFile;
  g_ScannerInfo[h].pReplayRawFile = nullptr;
}

extern "C" QX_EXPORT int writeRawFileHeader(int h, tScanSettings* settings,
                                            tRawHeaderAllocate allocate,
                                            tRawHeaderCommit commit) {
  if (settings == nullptr || allocate == nullptr || commit == nullptr) {
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  OrmRawFile file;
  {
    CKestrelLock lock;
    if (!HasEngineAndConfiguration(h)) return SCAN_RESULT_NOT_SUPPORTED;
    HostProcessing().LogText(h, "writeRawFileHeader start: ");
    file.SetRef(RawDataSet, h);
    settings->SimScanner = g_ScannerInfo[h].pConfMgr->SIM_GetSimType();
    file.SetScanSettings(settings);
  }
  // The host's callbacks run without the library lock.
  const bool written = file.HeaderWriter(allocate, commit);
  CKestrelLock lock;
  if (!written) {
    HostProcessing().Log(true, "Error: writeRawFileHeader end: FAILED");
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  HostProcessing().LogText(h, "writeRawFileHeader end: ");
  LogSettings(h, *file.GetScanSettings(), file.GetCalibDataLength());
  return SCAN_RESULT_SUCCESS;
}

extern "C" QX_EXPORT int readRawFileHeader(int h, tScanSettings* settings,
                                           tRawHeaderRead read) {
  if (settings == nullptr || read == nullptr || !IsLegalHandle(h)) {
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  const int stopped = HostProcessing().CheckForCorvaneStopped(h, nullptr);
  OrmRawFile file;
  {
    CKestrelLock lock;
    if (!HasEngineAndConfiguration(h)) return SCAN_RESULT_NOT_SUPPORTED;
    HostProcessing().LogText(h, "readRawFileHeader start: ");
    file.SetRef(RawDataSet, h);
  }
  const bool ok = file.HeaderReader(read);
  CKestrelLock lock;
  if (!ok || !HasEngineAndConfiguration(h)) {
    HostProcessing().Log(true, "Error: readRawFileHeader end: FAILED");
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  std::memcpy(settings, file.GetScanSettings(), sizeof *settings);
  HostProcessing().LogText(h, "readRawFileHeader end: ");
  LogSettings(h, *file.GetScanSettings(), file.GetCalibDataLength());
  HostProcessing().NotifyEngine(h, kNotifyCameraFineDelay);
  HostProcessing().NotifyEngine(h, kNotifyMode);
  return stopped;
}

extern "C" QX_EXPORT int scanToRawFile(int h, tRecordingDoneCallback done, const char* path) {
  TraceCall("scanToRawFile");
  CKestrelLock lock;
  // A handle that is not open gets no file: nothing would ever record into it.
  if (!IsOpenHandle(h) || path == nullptr || g_pScanner == nullptr) {
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  tScannerEntry& record = g_ScannerInfo[h];
  record.fpRecordingDone = done;
  OrmRawFile* file = Attach(record, true, path);
  if (!file->Open(true)) return SCAN_RESULT_NOT_SUPPORTED;
  g_pScanner->scanToRawFile(h, file);
  file->SetRef(RawDataSet, h);
  return SCAN_RESULT_SUCCESS;
}

extern "C" QX_EXPORT int scanFromRawFile(int h, const char* path, tScanSettings* settings) {
  TraceCall("scanFromRawFile");
  CKestrelLock lock;
  // A handle that is not open has no engine to load the data sets into.
  if (!IsOpenHandle(h) || path == nullptr || settings == nullptr || g_pScanner == nullptr) {
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  // From here on the wrapper forwards no command of this scanner to the device.
  OrmRawFile* file = Attach(g_ScannerInfo[h], false, path);
  if (!file->Open(false)) return SCAN_RESULT_NOT_SUPPORTED;
  g_pScanner->scanFromRawFile(h, file);
  std::vector<std::uint8_t> calib;
  std::uint32_t length = 0;
  if (!file->GetCalibData(calib, &length)) return SCAN_RESULT_NOT_SUPPORTED;
  std::uint32_t position = 0;
  std::uint32_t scratch = 0;
  for (const eDataType type : {eLPF, eRest, eSF, eFSLP}) {
    // An empty calibration block (a recording's header) gives the loaders nothing.
    if (length == 0) break;
    if (RawDataSet(h, true, type, 0, calib.data(), length, position, scratch) != 0) {
      return SCAN_RESULT_NOT_SUPPORTED;
    }
  }
  std::memcpy(settings, file->GetScanSettings(), sizeof *settings);
  return SCAN_RESULT_SUCCESS;
}
