#pragma once

// A fixture for tests of the host-side processing: the flat interface's fixture (a fake
// network scanner on 127.0.0.1, a clean library state) with the host-side processing
// installed in place of the recording double, the engine log switched on into a private
// folder, and records made software scanners with real engines.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"
#include "command/set_window_parms.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane.h"
#include "engine/session_log.h"
#include "runtime/port_functions.h"
#include "runtime/port_thread.h"
#include "runtime/process_log.h"
#include "testing/flat_interface.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"
#include "testing/thread_callback.h"

namespace qx::testing {

class HostProcessingTest : public FlatInterfaceTest {
 protected:
  void SetUp() override {
    FlatInterfaceTest::SetUp();
    std::filesystem::create_directory(m_logFolder);
    strcpy_s(g_szEngineLogFolder, sizeof g_szEngineLogFolder, m_logFolder.c_str());
    WriteSettings("");
    qx::emulation::Install();
  }
  void TearDown() override {
    {
      CKestrelLock lock;
      ClearConnectedScannerInfo();
    }
    FlatInterfaceTest::TearDown();
    CPortThread::SetCallBacks(nullptr);
    CLog::EndLog();
    g_iLogLevel = 0;
    g_iNrEngineSessions = 0;
    g_bEngineLogging = false;
    strcpy_s(g_szEngineLogFolder, sizeof g_szEngineLogFolder, "/tmp");
    g_fpRemoveFile = nullptr;
  }
  // "Corvane.ini" with the engine log on at level 2 (the level of the lines the host-side
  // processing writes) and the given further lines.
  void WriteSettings(const std::string& more) { m_settings.WriteFixedIni("[LOGGING]\nLOG_LEVEL=2\n" + more); }

  // Makes h a software scanner of the model (owned by the record) with a real engine.
  CCorvane* MakeEngine(int h, CConfMgr* model) {
    CKestrelLock lock;
    tScannerEntry& record = g_ScannerInfo[h];
    record.bIsSoftwareScanner = 1;
    record.pConfMgr = model;
    record.pCorvane = qx::emulation::Processing().CreateEngine(nullptr, h, h, nullptr, nullptr, eRegular,
                                                               model->GetSharedMemorySize(eRegular), model, false);
    if (record.pCorvane != nullptr) {
      record.pScannerData = record.pCorvane->GetScannerRef();
      record.pLineMask = record.pCorvane->GetLineMaskRef();
    }
    return record.pCorvane;
  }
  CScannerData& Data(int h) { return *g_ScannerInfo[h].pScannerData; }

  // Makes the engine of h take SET WINDOW blocks (as the open of the scanner does).
  void InitEngine(int h) {
    CPortThread::SetCallBacks(StartStdThread);
    CCorvane& engine = *g_ScannerInfo[h].pCorvane;
    ASSERT_EQ(engine.SetBufferSize(64 * 1024), 0);
    ASSERT_EQ(qx::emulation::Processing().InitEngine(h, false, true, eCalcSSE2), 0) << EngineLog();
    ASSERT_EQ(engine.SetSetWindowSizes(30, nsTAVI::CSetWindowParms::kFullSize), 0);
  }
  // A gray 8-bit SET WINDOW block of `size` bytes at the resolutions, its width and length
  // in 1/1200 inch.
  static std::vector<std::uint8_t> GrayWindowBlock(std::uint16_t size, int dpiX, int dpiY, int width1200,
                                                   int length1200) {
    nsTAVI::CSetWindowParms window(size);
    window.SetParm(nsTAVI::kWinResolutionX, dpiX);
    window.SetParm(nsTAVI::kWinResolutionY, dpiY);
    window.SetParm(nsTAVI::kWinWidth, width1200);
    window.SetParm(nsTAVI::kWinLength, length1200);
    window.SetParm(nsTAVI::kWinImageComposition, 2);
    window.SetParm(nsTAVI::kWinBitsPerPixel, 8);
    window.SetParm(nsTAVI::kWinSpeed, 100);
    window.SetParm(nsTAVI::kWinColourSpace, 1);
    window.SetParm(nsTAVI::kWinSaturationLevel, 100);
    return {window.GetWindowBuffer(), window.GetWindowBuffer() + size};
  }
  // The threads of the process now.
  static std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
  // A SET WINDOW block of 1 inch at 300 dpi (8 inches wide unless given), gray or colour.
  static std::vector<std::uint8_t> WindowBlock(bool colour, int width = 9600) {
    nsTAVI::CSetWindowParms window(nsTAVI::CSetWindowParms::kFullSize);
    window.SetParm(nsTAVI::kWinResolutionX, 300);
    window.SetParm(nsTAVI::kWinResolutionY, 300);
    window.SetParm(nsTAVI::kWinWidth, width);
    window.SetParm(nsTAVI::kWinLength, 1200);
    window.SetParm(nsTAVI::kWinImageComposition, colour ? 5 : 2);
    window.SetParm(nsTAVI::kWinBitsPerPixel, colour ? 24 : 8);
    window.SetParm(nsTAVI::kWinSpeed, 100);
    window.SetParm(nsTAVI::kWinColourSpace, 1);
    window.SetParm(nsTAVI::kWinSaturationLevel, 100);
    return {window.GetWindowBuffer(), window.GetWindowBuffer() + nsTAVI::CSetWindowParms::kFullSize};
  }

  // The engine log, in the folder the engine uses now (a host's callbacks may move it).
  std::string EngineLog() const { return TempDir::Read(std::string(g_szEngineLogFolder) + "/LOGCorvane.log"); }
  bool EngineLogged(const std::string& text) const { return EngineLog().find(text) != std::string::npos; }

  ScopedSettingsFolders m_settings;
  std::string m_logFolder = m_settings.Dir().File("logs");
};

}  // namespace qx::testing
