// Opening and closing scanner handles, duplicates, the display name and the plain
// forwards that describe a handle.

#include "access/open_close.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "access/access_clock.h"
#include "access/command_frame.h"
#include "access/data_commands.h"
#include "access/error_texts.h"
#include "access/host_processing.h"
#include "access/library.h"
#include "access/models/conf_mgr.h"
#include "access/raw_file.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "access/transport/linux_scanner.h"
#include "access/transport/low_level_scanner.h"
#include "runtime/port_thread.h"

using qx::access::CTraceScope;
using qx::access::TraceCall;
using qx::access::TraceLine;

namespace {

constexpr std::uint8_t kStatusType = 0x80;
constexpr int kBootStatusLength = 39;
constexpr int kDisplayNameSize = 68;

// Page bytes read by the open.
constexpr int kGigabitPropertiesByte = 93;     // page 0xC1
constexpr int kActiveInterfacesByte = 189;     // page 0xC0
constexpr std::uint8_t kGigabitBit = 0x04;
constexpr std::uint8_t kNoSpeedTestBit = 0x20;

// Reported errors of an open software scanner.
constexpr int kErrorWrongFirmware = 5004;
constexpr int kErrorNoSse2 = 5005;

// The engine log takes the text, the trace the same text after a blank.
constexpr char kWrongFirmwareTrace[] =
    " !!! Error for Corvane: Scanner does not have the correct firmware to allow software processing !!!";
constexpr const char* kWrongFirmware = kWrongFirmwareTrace + 1;

// Changes when a handle is opened the first time or closed the last time: a status wait
// that left the lock checks it to notice that its handle was closed meanwhile.
std::uint32_t g_openGeneration[kScanMaxHandles] = {};

void EngineLog(bool error, const char* text) { HostProcessing().Log(error, text); }

void EngineLogValue(bool error, const char* text, const char* value) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %s", text, value);
  HostProcessing().Log(error, line);
}

// Clears what the last close of a handle clears (the engine is gone already) and lets the
// data-retriever thread object go (the next open makes one); the retriever flags stay. A
// library a host leaves open after the close keeps no retriever of the closed handle.
void ResetClosedRecord(int h) {
  tScannerEntry& record = g_ScannerInfo[h];
  record.bIsSoftwareScanner = 0;
  record.pScannerData = nullptr;
  record.pLineMask = nullptr;
  for (int i = 0; i < kReportedErrors; ++i) record.iReportedErrors[i] = -1;
  record.iSpecialFlashVersion = -1;
  record.bNewerSpecialFlashVersion = 0;
  record.iSpecialFlashInterface = -1;
  DeleteConfMgr(h);
  ReleaseDataRetriever(h);
  record.iInitMode = 0;
  ClearHostCallbacks(record);
  record.iSimulatedModel = 0;
  record.bQuickSetup = 0;
  record.bAllPixelsMode = 0;
  record.iReportedResolutionX = -1;
  record.iReportedResolutionY = -1;
  record.bReportedBinning = 255;
}

// ---- scanOpenScanner -------------------------------------------------------------------------

// Working buffers of the first open: the vendor pages 0xC0 to 0xC7.
struct OpenPages {
  std::uint8_t page[kVendorInquiryPages][kInquiryPageBufferSize] = {};
  std::uint8_t* operator[](int vendorPage) { return page[vendorPage - 0xC0]; }
};

// Why the engine's set-up failed; each chain writes its own lines and those after it.
enum class eChain { kNone, kOne, kTwo, kThree };

void WriteFailureChain(eChain chain) {
  if (chain == eChain::kOne) TraceLine(1, " Error in SetCalcInCorvane");
  if (chain == eChain::kOne || chain == eChain::kTwo) {
    TraceLine(1, " Error retrieving scanner design data");
  }
  TraceLine(1, " Error initializing SW-scanner");
  EngineLog(true, "!!! ERROR INITING SW-SCANNER !!!");
}

// Leaves the library lock for one pause of the status wait, so that other handles and
// the keep-alive are not held up for a minute. False when the handle was closed (or the
// library closed) meanwhile: the identification is then abandoned.
bool PauseOutsideLock(int h, const OrmLowLevelScannerInterface* scanner, std::uint32_t generation) {
  g_csOrmKestrel.Leave();
  AccessClock().SleepMs(kOpenStatusPauseMs);
  g_csOrmKestrel.Enter();
  return g_pScanner == scanner && g_n[h] >= 1 && g_openGeneration[h] == generation;
}

// Opens the low-level connection of the first open of h. A transport that listens for
// its scanner and found none yet is looked at again after pauses without the library
// lock, for at most kOpenPeerWaitMs in all; a close of h (or of the library) during a
// pause ends the open with -152.
int OpenTransport(int h) {
  OrmLowLevelScannerInterface* const scanner = g_pScanner;
  const std::uint32_t generation = g_openGeneration[h];
  QX::IClock& clock = AccessClock();
  const std::int64_t deadline = clock.NowMs() + kOpenPeerWaitMs;
  auto look = [&] {
    LinuxScanner::SetOpenWaitsOutside(true);
    const int result = scanner->scanOpenScanner(h);
    LinuxScanner::SetOpenWaitsOutside(false);
    return result;
  };
  int result = look();
  while (result == SCAN_RESULT_NOT_REACHABLE && LinuxScanner::OpenWaitsForPeer() &&
         clock.NowMs() < deadline) {
    g_csOrmKestrel.Leave();
    clock.SleepMs(kOpenPeerPauseMs);
    g_csOrmKestrel.Enter();
    if (g_pScanner != scanner || g_n[h] < 1 || g_openGeneration[h] != generation) {
      TraceLine(1, " Scanner %d was closed while its connection was awaited", h);
      LinuxScanner::AbandonOpen();
      return SCAN_RESULT_NOT_OPEN;
    }
    result = look();
  }
  LinuxScanner::AbandonOpen();
  return result;
}

// Sets up the engine of a software scanner (step 16 of the first open). The result is 0
// after every failure but that of the special flash (-115).
int SetUpEngine(int h, OpenPages& pages, bool bootMode) {
  IHostProcessing& processing = HostProcessing();
  tScannerEntry& record = g_ScannerInfo[h];
  CConfMgr* configuration = record.pConfMgr;
  ChangeSettingsBecauseOfKestrelIni(configuration);
  record.pCorvane = processing.CreateEngine(
      &LogOrmError, h, h, nullptr, nullptr, eRegular,
      configuration->GetSharedMemorySize(eRegular), configuration, g_bCalledBy_WM_WT_RV);
  if (record.pCorvane == nullptr) {
    // Without the host-side processing no engine exists: the scanner cannot be used.
    TraceLine(1, " No engine for the software scanner: host-side processing not available");
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  EngineLogValue(false, "Opened family:", configuration->GetFamilyName());
  LogWithValue(false, "  Scanner is in boot mode", bootMode ? 1 : 0);
  LogWithValue(false, "  ScanOpenLib2", g_bCalledBy_WM_WT_RV ? 1 : 0);
  GetSFInterface(h, pages[0xC1]);
  processing.SetScanPhysicalWidthAndDpiAllowed(h, g_bCalledBy_WM_WT_RV);

  bool correctFirmware = false;
  CheckIfScannerHasCorrectFirmware(h, pages[0xC1], pages[0xC7], &correctFirmware);
  if (!correctFirmware) {
    TraceLine(1, "%s", kWrongFirmwareTrace);
    EngineLog(true, kWrongFirmware);
    GenerateErrorInJW(h, kErrorWrongFirmware);
  }
  const eCalcMode calcMode = processing.HostCalcMode();
  if (calcMode == eCalcNormal) {
    TraceLine(1, " Error for Corvane: host pc does not support SSE2 calculations");
    EngineLog(true, "!!! Error for Corvane: host pc does not support SSE2 calculations !!!");
    GenerateErrorInJW(h, kErrorNoSse2);
  }

  int result = 0;
  eChain chain = eChain::kNone;
  if (processing.GetProductIdentification(h, pages[0xC0], pages[0xC1], pages[0xC7]) != 0) {
    chain = eChain::kOne;
  }
  if (chain == eChain::kNone) {
    record.pScannerData = processing.EngineScannerData(h);
    record.pLineMask = processing.EngineLineMask(h);
    if (processing.SetCalcInCorvane(h) != 0) chain = eChain::kOne;
  }
  if (chain == eChain::kNone) {
    EngineLog(false, "Reading scanner design data");
    std::uint8_t* const all[kVendorInquiryPages] = {pages[0xC0], pages[0xC1], pages[0xC2],
                                                    pages[0xC3], pages[0xC4], pages[0xC5],
                                                    pages[0xC6], pages[0xC7]};
    if (processing.GetScannerDesignData(h, all) == 0) {
      EngineLog(false, "Finished reading scanner design data");
    } else {
      EngineLog(false, "Error in reading scanner design data");
      chain = eChain::kTwo;
    }
  }
  if (chain == eChain::kNone && !g_bBrenwickCall) {
    EngineLog(false, "Start ReadSpecialFlashIfRequired");
    if (!processing.ReadSpecialFlashIfRequired(h, bootMode)) {
      EngineLog(true, "Error reading special flash when opening scanner");
      TraceLine(1, " Error reading special flash when opening scanner");
      EngineLog(false,
                "  In linux world we must not continue, because we don't get a second chance to "
                "read special flash");
      TraceLine(1,
                " In linux world we must not continue, because we don't get a second chance to "
                "read special flash");
      result = SCAN_RESULT_NOT_SUPPORTED;
      chain = eChain::kThree;
    }
  }
  if (chain == eChain::kNone) {
    const bool sixteenBitInput = processing.GetPrecisionBitModesAndHas16Bit(h, pages[0xC1]);
    int initResult = processing.InitEngine(h, sixteenBitInput, true, calcMode);
    if (initResult == 0) initResult = processing.GetAfterInit(h, pages[0xC1], pages[0xC7]);
    if (initResult != 0) chain = eChain::kThree;
  }
  if (chain != eChain::kNone) {
    // The engine stays in the record.
    WriteFailureChain(chain);
    return result;
  }
  if (record.pDataRetriever == nullptr) record.pDataRetriever = new CPortThread;
  return 0;
}

// Steps 6 to 17 of the first open of h, under the library lock.
int IdentifyScanner(int h, int count) {
  TraceLine(1, " Init Scanner %d", count);
  SetLastCalibrationTime(h, kCalibrationDataTypes, nullptr);
  CheckAndSetBornOnDate(h);
  LogOrmError(h, nullptr);
  if (g_ScannerInfo[h].bIsSoftwareScanner != 0) return 0;

  OrmLowLevelScannerInterface* const scanner = g_pScanner;
  const std::uint32_t generation = g_openGeneration[h];
  auto endWithoutEngine = [&](int result) {
    g_ScannerInfo[h].pCorvane = nullptr;
    return result;
  };
  // A scanner that cannot be reached (its connection lost, junk instead of its answers, or
  // given up as silent) is not open: the open answers that, not a scanner without engine.
  auto unreachedOrNone = [](int result) { return result == SCAN_RESULT_NOT_REACHABLE ? result : 0; };

  // The scanner may still be initialising: status 0 or 2.
  int result = 0;
  for (int read = 0; read < kOpenStatusReads; ++read) {
    if (read > 0) {
      TraceLine(3, "Scanner status: initializing");
      if (!PauseOutsideLock(h, scanner, generation)) {
        TraceLine(1, " Scanner %d was closed while it initialised", h);
        return SCAN_RESULT_NOT_OPEN;
      }
    }
    std::uint8_t status = 0;
    int bytes = 0;
    result = INTERNAL_scanRead(h, &status, 1, kStatusType, 0, &bytes);
    if (result != 0 || (status & ~0x02) != 0) break;
  }
  if (result != 0) return endWithoutEngine(unreachedOrNone(result));

  auto pages = std::make_unique<OpenPages>();
  OpenPages& p = *pages;
  result = GetInquiryPage(h, p[0xC1], 0xC1);
  if (result != 0) {
    TraceLine(1, " GetInquiryPage xC1 from scanner %d failed with code %d", count, result);
    return endWithoutEngine(unreachedOrNone(result));
  }
  const int resultC0 = GetInquiryPage(h, p[0xC0], 0xC0);
  const std::uint8_t properties = p[0xC1][kGigabitPropertiesByte];
  bool gigabit = (properties & kGigabitBit) != 0;
  TraceLine(1, " GigabitProperties: %d, bGigabitScanner: %d", properties, gigabit ? 1 : 0);
  if (!gigabit) {
    const std::uint8_t interfaces = p[0xC0][kActiveInterfacesByte];
    gigabit = (interfaces & kGigabitBit) != 0;
    TraceLine(1, " bActivatedInterfaces: %d, bGigabitScanner: %d", interfaces, gigabit ? 1 : 0);
  }
  g_pScanner->SetGigabitScanner(h, gigabit ? properties : 0);
  if (gigabit && (properties & kNoSpeedTestBit) == 0 &&
      g_pScanner->getHardWareType(h) == eOrmHardwareNetwork) {
    scanSpeedTest(h);
  }
  if (resultC0 != 0) {
    TraceLine(1, " GetInquiryPage xC0 from scanner %d failed with code %d", count, resultC0);
    return endWithoutEngine(unreachedOrNone(resultC0));
  }
  result = GetInquiryPage(h, p[0xC7], 0xC7);
  if (result != 0) {
    TraceLine(1, " GetInquiryPage xC7 from scanner %d failed with code %d", count, result);
    return endWithoutEngine(unreachedOrNone(result));
  }

  if (!HostProcessing().FindConfiguration(h, p[0xC0], p[0xC1], p[0xC7])) {
    return endWithoutEngine(0);
  }
  if (g_ScannerInfo[h].pConfMgr == nullptr) {
    // A software scanner whose model the host-side processing could not set up.
    TraceLine(1, " No model configuration for the software scanner %d", h);
    return endWithoutEngine(SCAN_RESULT_NOT_SUPPORTED);
  }
  if (g_bApplyDataProcessing == 0) {
    TraceLine(3, "  But it was requested TO NOT APPLY data processing");
    return endWithoutEngine(0);
  }
  result = ReadScanInquiryPages(h, nullptr, nullptr, p[0xC2], p[0xC3], p[0xC4], p[0xC5], p[0xC6], nullptr);
  if (result != 0) {
    TraceLine(1, " Error reading scanInquiryPages");
    TraceLine(1, " Error reading safe/boot mode");
    return endWithoutEngine(unreachedOrNone(result));
  }
  std::uint8_t bootStatus[kBootStatusLength] = {};
  int bytes = 0;
  result = INTERNAL_scanRead(h, bootStatus, kBootStatusLength, kStatusType, 0, &bytes);
  if (result != 0) {
    TraceLine(1, " Error reading safe/boot mode");
    return endWithoutEngine(unreachedOrNone(result));
  }
  const bool bootMode = bytes == kBootStatusLength && bootStatus[kBootStatusLength - 1] == 0;
  return SetUpEngine(h, p, bootMode);
}

// The checks before an open or close uses the record of h: 0, or the answer.
int CheckHandleAndLibrary(int h) {
  if (!IsLegalHandle(h)) {
    TraceLine(1, " Illegal scanner handle: %d", h);
    return SCAN_RESULT_ILLEGAL_HANDLE;
  }
  if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
  if (g_pScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  return 0;
}

// The close of scanCloseScanner and scanCloseScannerAndReboot; bootType null: the close
// leaves g_BootType as it is.
int CloseScanner(int h, const int* bootType) {
  TraceCall(bootType != nullptr ? "scanCloseScannerAndReboot" : "scanCloseScanner");
  CKestrelLock lock;
  CTraceScope scope("scanCloseScanner");
  if (const int refused = CheckHandleAndLibrary(h); refused != 0) return scope.Return(refused);
  if (g_n[h] <= 0) return scope.Return(SCAN_RESULT_NOT_OPEN);
  // The last close deletes the engine whose scanner data the open duplicates of h read and
  // the model configuration they share: they are closed first, each scan ended before its
  // engine goes. A duplicate whose retriever did not end keeps the handle open.
  if (g_n[h] == 1) {
    for (const int d : DuplicatesOf(h)) {
      const int closed = CloseDuplicateScanner(d);
      if (g_ScannerInfo[d].pCorvane != nullptr) return scope.Return(closed != 0 ? closed : SCAN_RESULT_NOT_SUPPORTED);
    }
  }
  // The scan ends before its engine goes; under the lock, so that no new scan starts in
  // between. A retriever that did not end keeps the handle open.
  const int stopResult =
      qx::access::HasEngineLocked(h) ? HostProcessing().CheckForCorvaneStopped(h, nullptr) : 0;
  if (const int running = EndScanOf(h); running != 0) return scope.Return(running);
  if (bootType != nullptr) g_BootType = *bootType;
  int result = 0;
  if (--g_n[h] == 0) {
    if (g_BootType != 0 && stopResult == 0) {
      LogWithValue(false, "Sending reboot request to scanner, bootType", g_BootType);
      Reboot(h, g_BootType);
    }
    HostProcessing().INTERNAL_scanReleaseUnit(h, false, g_dwMyProcessId);
    DeleteEngine(h);
    SetLastCalibrationTime(h, kCalibrationDataTypes, nullptr);
    ResetClosedRecord(h);
    ReleaseRawFiles(h);
    ++g_openGeneration[h];
    // The connection goes with the last close only: a further open still uses it.
    result = g_pScanner->scanCloseScanner(h);
  }
  if (bootType != nullptr) g_BootType = 0;
  TraceLine(2, " scanCloseScanner() %d", g_n[h]);
  WriteAscLogging(h, result, "scanCloseScanner()");
  return scope.Return(result);
}

// Copies at most 32 characters of page bytes [first, first + n) into name.
void PageText(char* name, std::size_t size, const std::uint8_t* page, int first, int n) {
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), size - 1);
  std::memcpy(name, page + first, count);
  name[count] = '\0';
}

// Cuts the name after its last letter, digit or '+'; the first character always stays.
void TrimDisplayName(char* name) {
  std::size_t length = std::strlen(name);
  while (length > 1) {
    const unsigned char c = static_cast<unsigned char>(name[length - 1]);
    if (std::isalnum(c) != 0 || c == '+') break;
    --length;
  }
  name[length] = '\0';
}

}  // namespace

// ---- Record helpers ----------------------------------------------------------------------------

void SetLastCalibrationTime(int h, int type, const char* text) {
  if (!IsLegalHandle(h)) return;
  tScannerEntry& record = g_ScannerInfo[h];
  auto setOne = [&](int t) {
    char* stamp = record.szLastCalibrationTime[t];
    if (text == nullptr) {
      std::memset(stamp, 0xFF, kCalibrationTimeSize);
    } else {
      std::memset(stamp, 0, kCalibrationTimeSize);
      std::strncpy(stamp, text, kCalibrationTimeSize);
    }
  };
  if (type == kCalibrationDataTypes) {
    for (int t = 0; t < kCalibrationDataTypes; ++t) setOne(t);
  } else if (type >= 0 && type < kCalibrationDataTypes) {
    setOne(type);
  }
}

const char* GetLastCalibrationTime(int h, int type) {
  if (!IsLegalHandle(h) || type < 0 || type >= kCalibrationDataTypes) return nullptr;
  return g_ScannerInfo[h].szLastCalibrationTime[type];
}

void GenerateErrorInJW(int h, int code) {
  if (!IsLegalHandle(h)) return;
  tScannerEntry& record = g_ScannerInfo[h];
  for (int i = 0; i < kReportedErrors; ++i) {
    if (record.iReportedErrors[i] < 0) {
      record.iReportedErrors[i] = code;
      return;
    }
  }
}

void GetSFInterface(int h, const std::uint8_t* pageC1) {
  if (!IsLegalHandle(h) || pageC1 == nullptr) return;
  g_ScannerInfo[h].iSpecialFlashInterface = (pageC1[126] & 0x20) != 0 ? 1 : 0;
  LogWithValue(false, "Special flash interface", g_ScannerInfo[h].iSpecialFlashInterface);
}

int CheckIfScannerHasCorrectFirmware(int /*h*/, const std::uint8_t* pageC1,
                                     const std::uint8_t* /*pageC7*/, bool* correct) {
  if (correct != nullptr) {
    *correct = pageC1 != nullptr && pageC1[125] != 0 && (pageC1[95] & 0x10) != 0;
  }
  return 0;
}

// ---- Commands straight to the low-level object -------------------------------------------------

int INTERNAL_scanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                      std::uint16_t qualifier, int* bytes) {
  TraceCall("INTERNAL_scanRead");
  qx::access::TraceDetailHex("  --  DataType : 0x", type);
  CKestrelLock lock;
  CTraceScope scope("INTERNAL_scanRead");
  if (bytes != nullptr) *bytes = 0;
  if (g_pScanner == nullptr) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
  if (length < 0) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
  std::uint32_t received = 0;
  const int result = g_pScanner->scanRead(h, buffer, static_cast<std::uint32_t>(length), type,
                                          qualifier, &received);
  const std::uint32_t delivered = std::min<std::uint32_t>(received, static_cast<std::uint32_t>(length));
  if (bytes != nullptr) *bytes = static_cast<int>(delivered);
  // The debugging marker counts only image reads of more than 24 bytes here.
  if (result == 0 && type == 0 && qualifier == 0 && delivered > 24 && buffer != nullptr &&
      g_iTraceLevel.load() > 0 && g_SrbTagImageBuffers != 0) {
    TagImageBuffer(buffer, static_cast<int>(delivered));
  }
  return scope.Return(result);
}

int INTERNAL_scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length, std::uint8_t page) {
  TraceCall("INTERNAL_scanInquiryPage");
  qx::access::TraceDetailHex("  --  page : 0x", page);
  CKestrelLock lock;
  CTraceScope scope("INTERNAL_scanInquiryPage");
  // Without a library there is no scanner to ask: "not reachable", as for a send.
  if (g_pScanner == nullptr) return scope.Return(SCAN_RESULT_NOT_REACHABLE);
  return scope.Return(g_pScanner->scanInquiryPage(h, buffer, length, page));
}

int GetInquiryPage(int h, std::uint8_t* buffer, std::uint8_t page) {
  std::memset(buffer, 0, kInquiryPageLength);
  const int result = INTERNAL_scanInquiryPage(h, buffer, kInquiryPageLength, page);
  if (result != 0) TraceLine(1, " Error in scanInquiryPage : 0x%X", static_cast<unsigned>(result));
  return result;
}

int ReadScanInquiryPages(int h, std::uint8_t* pageC0, std::uint8_t* pageC1, std::uint8_t* pageC2,
                         std::uint8_t* pageC3, std::uint8_t* pageC4, std::uint8_t* pageC5,
                         std::uint8_t* pageC6, std::uint8_t* pageC7) {
  std::uint8_t* const pages[kVendorInquiryPages] = {pageC0, pageC1, pageC2, pageC3,
                                                    pageC4, pageC5, pageC6, pageC7};
  int result = 0;
  for (int i = 0; i < kVendorInquiryPages && result == 0; ++i) {
    if (pages[i] != nullptr) result = GetInquiryPage(h, pages[i], static_cast<std::uint8_t>(0xC0 + i));
  }
  return result;
}

int Reboot(int h, int bootType) {
  if (g_pScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  std::uint8_t record[5] = {};
  std::uint16_t length = 0;
  switch (bootType) {
    case eBoot1:
      record[3] = 0x01;
      record[4] = 0x01;
      length = 5;
      break;
    case eBoot2:
      record[1] = 0x03;
      length = 4;
      break;
    case eBoot3:
      record[1] = 0x02;
      length = 4;
      break;
    default:
      return SCAN_RESULT_NOT_SUPPORTED;
  }
  return g_pScanner->scanSendDiagnostic(h, record, length);
}

void ReleaseAnyScannerReservedByCurrentProcess() {
  if (g_dwMyProcessId != 0) return;
  for (int h = 0; h < kScanMaxHandles; ++h) {
    {
      CKestrelLock lock;
      if (g_pScanner == nullptr || g_n[h] <= 0) continue;
      g_n[h] = 1;
    }
    scanCloseScanner(h);
  }
}

// ---- Exported entry points --------------------------------------------------------------------

extern "C" QX_EXPORT int scanInit(int* handle) {
  return GuardedEntry([&] {
    TraceCall("scanInit");
    const int opened = scanOpenLib();
    if (opened != 0) return opened;
    CTraceScope scope("scanInit");
    int found = -1;
    int second = 0;
    int result = scanGetNextScanner(&found, &second, 1);
    if (handle != nullptr) *handle = found;
    if (result == 0 && second == 0) result = scanOpenScanner(found);
    if (result != 0) {
      // A failed init leaves nothing open: neither the handle its open may have counted
      // nor the library its own open counted, so the host's balance of opens and closes
      // is that of before the call.
      bool counted = false;
      {
        CKestrelLock lock;
        counted = IsLegalHandle(found) && g_n[found] > 0;
      }
      if (counted) scanCloseScanner(found);
      scanCloseLib();
    }
    return scope.Return(result);
  });
}

extern "C" QX_EXPORT int scanGetNextScanner(int* handle, int* second, int first) {
  return GuardedEntry([&] {
    TraceCall("scanGetNextScanner");
    CKestrelLock lock;
    CTraceScope scope("scanGetNextScanner");
    if (CheckLibReserved()) return scope.Return(SCAN_RESULT_LIB_RESERVED);
    if (g_pScanner == nullptr) return scope.Return(SCAN_RESULT_NOT_REACHABLE);
    int local = -1;
    int secondLocal = 0;
    const int result = g_pScanner->scanGetNextScanner(&local, &secondLocal, first);
    if (second != nullptr) *second = secondLocal;
    if (result != SCAN_RESULT_NOT_REACHABLE && handle != nullptr) {
      *handle = ConvertLocal2GlobalScannerHandle(local);
    }
    return scope.Return(result);
  });
}

extern "C" QX_EXPORT int scanOpenScanner(int h) {
  return GuardedEntry([&] {
    TraceCall("scanOpenScanner");
    CKestrelLock lock;
    CTraceScope scope("scanOpenScanner");
    if (const int refused = CheckHandleAndLibrary(h); refused != 0) return scope.Return(refused);
    const int count = ++g_n[h];
    TraceLine(count == 1 ? 2 : 3, " scanOpenScanner() %d", count);
    if (count > 1) {
      // A further open shares the connection of the first: opening the transport again
      // would replace it (and the wrapper's reservation count) under the first user.
      WriteAscLogging(h, 0, "scanOpenScanner()");
      return scope.Return(0);
    }
    ++g_openGeneration[h];
    int result = OpenTransport(h);
    if (result != 0) {
      // Further opens that came while the transport waited counted on this one: the
      // handle is not open for any of them.
      g_n[h] = 0;
      ++g_openGeneration[h];
      TraceLine(1, " Open failed - decrement again %d", g_n[h]);
      WriteAscLogging(h, result, "scanOpenScanner()");
      return scope.Return(result);
    }
    result = IdentifyScanner(h, count);
    if (result == SCAN_RESULT_NOT_REACHABLE && g_n[h] >= 1) {
      // Not open for anyone: what the identification set up goes, with the connection.
      TraceLine(1, " Scanner %d could not be reached while it was identified", h);
      DeleteEngine(h);
      ResetClosedRecord(h);
      g_n[h] = 0;
      ++g_openGeneration[h];
      g_pScanner->scanCloseScanner(h);
    }
    WriteAscLogging(h, result, "scanOpenScanner()");
    return scope.Return(result);
  });
}

extern "C" QX_EXPORT int scanCloseScanner(int h) {
  return GuardedEntry([&] { return CloseScanner(h, nullptr); });
}

extern "C" QX_EXPORT int scanCloseScannerAndReboot(int h, int bootType) {
  return GuardedEntry([&] { return CloseScanner(h, &bootType); });
}

extern "C" QX_EXPORT int OpenDuplicateScanner(int h, int* duplicate, int kind) {
  return GuardedEntry([&] {
    TraceCall("OpenDuplicateScanner");
    CTraceScope scope("OpenDuplicateScanner");
    eMemoryMode mode = eLight;
    if (kind == 0) {
      mode = eLight;
    } else if (kind == 1) {
      mode = eZero;
    } else {
      return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    }
    CKestrelLock lock;
    if (!IsLegalHandle(h)) return scope.Return(SCAN_RESULT_ILLEGAL_HANDLE);
    const tScannerEntry& source = g_ScannerInfo[h];
    if (source.bIsSoftwareScanner == 0 || source.pCorvane == nullptr ||
        source.pConfMgr == nullptr) {
      return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    }
    // A candidate must be a record of its own: h | 32 is h itself when h has that bit.
    auto isFree = [&](int candidate) {
      return IsLegalHandle(candidate) && candidate != h &&
             g_ScannerInfo[candidate].bIsSoftwareScanner == 0;
    };
    int d = h | 32;
    if (!isFree(d)) d = h | 64;
    if (duplicate != nullptr) *duplicate = d;
    if (!isFree(d)) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    // The new engine's set-up applies a mode to the scanner data it shares with h: not
    // while a scan of h (or of another duplicate) reads that data.
    if (HostProcessing().ScannerDataBusy(h)) {
      TraceLine(1, " OpenDuplicateScanner refused: a scan of the scanner is under way");
      return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    }

    IHostProcessing& processing = HostProcessing();
    tScannerEntry& record = g_ScannerInfo[d];
    CConfMgr* configuration = source.pConfMgr;
    CCorvane* engine = processing.CreateEngine(&LogOrmError, d, d, source.pScannerData,
                                               source.pLineMask, mode,
                                               configuration->GetSharedMemorySize(mode),
                                               configuration, g_bCalledBy_WM_WT_RV);
    if (engine == nullptr) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    record.bIsSoftwareScanner = 1;
    record.iSpecialFlashVersion = source.iSpecialFlashVersion;
    record.bNewerSpecialFlashVersion = source.bNewerSpecialFlashVersion;
    record.iSpecialFlashInterface = source.iSpecialFlashInterface;
    record.pConfMgr = configuration;  // shared: the record of h owns it
    record.pScannerData = source.pScannerData;
    record.pLineMask = source.pLineMask;
    record.pCorvane = engine;
    std::memcpy(record.szLastCalibrationTime, source.szLastCalibrationTime,
                sizeof record.szLastCalibrationTime);
    std::memcpy(record.iReportedErrors, source.iReportedErrors, sizeof record.iReportedErrors);
    record.iInitMode = 0;
    ClearHostCallbacks(record);
    if (record.pDataRetriever == nullptr) record.pDataRetriever = new CPortThread;
    ReleaseRawFiles(d);

    processing.SetScanPhysicalWidthAndDpiAllowed(d, g_bCalledBy_WM_WT_RV);
    processing.SetCalcInCorvane(d);
    record.pLineMask = processing.EngineLineMask(d);
    int value = 0;
    if (processing.GetBufferSize(h, &value) == 0) processing.SetBufferSize(d, value);
    const int result = processing.InitEngine(d, false, true, eCalcSSE2);
    for (int side = 0; side < 2; ++side) {
      if (processing.GetPadding(h, 0, side, &value) == 0) processing.SetPadding(d, 0, side, value);
    }
    int a = 0;
    int b = 0;
    if (processing.GetSetWindowSizes(h, &a, &b) == 0) processing.SetSetWindowSizes(d, a, b);
    processing.NotifyEngine(d, kNotifyMode);
    return scope.Return(result);
  });
}

extern "C" QX_EXPORT int CloseDuplicateScanner(int d) {
  return GuardedEntry([&] {
    TraceCall("CloseDuplicateScanner");
    if (!IsLegalHandle(d)) return SCAN_RESULT_ILLEGAL_HANDLE;
    CKestrelLock lock;
    CTraceScope scope("CloseDuplicateScanner");
    tScannerEntry& record = g_ScannerInfo[d];
    // Only a duplicate's record: a physical handle's record owns its configuration.
    if (d < kScanFirstDuplicateHandle || record.bIsSoftwareScanner == 0 ||
        record.pCorvane == nullptr) {
      return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    }
    // The scan ends before the engine goes, under the lock (see CloseScanner).
    const int stopResult = HostProcessing().CheckForCorvaneStopped(d, nullptr);
    if (const int running = EndScanOf(d); running != 0) return scope.Return(running);
    record.bIsSoftwareScanner = 0;
    record.iSpecialFlashVersion = -1;
    record.bNewerSpecialFlashVersion = 0;
    record.iSpecialFlashInterface = -1;
    record.pConfMgr = nullptr;  // not deleted: the record of the physical handle owns it
    record.pScannerData = nullptr;
    record.pLineMask = nullptr;
    DeleteEngine(d);
    SetLastCalibrationTime(d, kCalibrationDataTypes, nullptr);
    for (int i = 0; i < kReportedErrors; ++i) record.iReportedErrors[i] = -1;
    record.iInitMode = 0;
    ClearHostCallbacks(record);
    ResetRetrieverState(record, -1);
    ReleaseDataRetriever(d);
    ReleaseRawFiles(d);
    return scope.Return(stopResult);
  });
}

extern "C" QX_EXPORT int scanGetScannerNameToDisplay(int h, char* text, unsigned char size) {
  return GuardedEntry([&] {
    TraceCall("scanGetScannerNameToDisplay");
    CKestrelLock lock;
    CTraceScope scope("scanGetScannerNameToDisplay");
    if (text == nullptr || size == 0) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    char name[40] = {};
    std::uint8_t page[kInquiryPageBufferSize] = {};
    std::strcpy(name, "Scanner");
    if (g_pScanner != nullptr) {
      if (g_pScanner->scanInquiryPage(h, page, kInquiryPageLength, 0xC7) == 0) {
        PageText(name, sizeof name, page, 150, 32);
      } else {
        std::memset(page, 0, sizeof page);
        if (g_pScanner->scanInquiry(h, page, kInquiryPageLength) == 0) {
          PageText(name, sizeof name, page, 16, 16);
        }
      }
    }
    TrimDisplayName(name);

    char connection[kDisplayNameSize + 1] = {};
    switch (scanGetHardwareType(h)) {
      case eOrmHardwareUsb:
        std::strcpy(connection, "USB");
        break;
      case eOrmHardwareScsi:
        std::strcpy(connection, "SCSI");
        break;
      case eOrmHardwareIeee1394:
        std::strcpy(connection, "1394");
        break;
      case eOrmHardwareNetwork: {
        std::uint8_t read[kDisplayNameSize] = {};
        std::uint32_t bytes = 0;
        const bool named = h >= 0 && h < static_cast<int>(sizeof g_GigabitscannerProperties) &&
                           g_GigabitscannerProperties[h] != 0 &&
                           g_pScanner->scanRead(h, read, kDisplayNameSize, 0x8B, 2, &bytes) == 0 &&
                           bytes > 0;
        if (named) {
          std::memcpy(connection, read, std::min<std::uint32_t>(bytes, kDisplayNameSize));
        } else if (scanGetHostName(h, connection, kDisplayNameSize) != 0) {
          std::strcpy(connection, "IP");
        }
        connection[kDisplayNameSize] = '\0';
        break;
      }
      default:
        std::strcpy(connection, "?");
        break;
    }
    char full[sizeof name + sizeof connection + 4];
    std::snprintf(full, sizeof full, "%s (%s)", name, connection);
    std::memset(text, 0, size);
    std::strncpy(text, full, size);
    text[size - 1] = '\0';
    return scope.Return(0);
  });
}

// ---- Plain forwards --------------------------------------------------------------------------
// They take the library lock all the same: the low-level object may be deleted by a close
// on another thread.

extern "C" QX_EXPORT int scanGetHardwareType(int h) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->getHardWareType(h) : 0;
  });
}

extern "C" QX_EXPORT int scanGetHostIp(int h, char* text, unsigned char size) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->scanGetHostIp(h, text, size)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanGetHostName(int h, char* text, unsigned char size) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->scanGetHostName(h, text, size)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanGetScannerId(int index, int* h) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->scanGetScannerId(index, h)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int IsScannerUsb3Connected(int h) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->IsScannerUsb3Connected(h) : 0;
  });
}

extern "C" QX_EXPORT int IsAutoConfigured(int h) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->IsAutoConfigured(h) : 0;
  });
}

extern "C" QX_EXPORT int scanGetScannerInfo(int h, int* info1, int* info2, int* info3) {
  return GuardedEntry([&] {
    TraceCall("scanGetScannerInfo");
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->scanGetScannerInfo(h, info1, info2, info3)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int scanRescanScsiBus(void) {
  return GuardedEntry([&] {
    TraceCall("scanRescanScsiBus");
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    return g_pScanner != nullptr ? g_pScanner->scanRescanScsiBus() : SCAN_RESULT_NOT_SUPPORTED;
  });
}

extern "C" QX_EXPORT int GetPcIpAndMask(int h, unsigned int* address, unsigned int* mask) {
  return GuardedEntry([&] {
    TraceCall("GetPcIpAndMask");
    CKestrelLock lock;
    return g_pScanner != nullptr ? g_pScanner->GetPcIpAndMask(h, address, mask)
                                 : SCAN_RESULT_NOT_SUPPORTED;
  });
}
