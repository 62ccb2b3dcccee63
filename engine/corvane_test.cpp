/*
 * Tests CCorvane, the engine as its host sees it: how failures become return values, log lines and
 * reports to a callback, and how a scan streams through it. Facade gives a test its own settings
 * file and collects the reports in a global list. EmulationRoad builds on it with a synthetic
 * scanner; OpenEngine, SetUpScan, Stream and Finish are the steps of one scan, in that order.
 * During streaming one thread fills write buffers while the test thread drains read buffers, and a
 * watchdog bounds the wait.
 */
#include "engine/corvane.h"

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "access/scan_api.h"
#include "command/set_window_parms.h"
#include "engine/scan_parameters.h"
#include "engine/scan_settings_log.h"
#include "engine/scanner_data.h"
#include "engine/session_log.h"
#include "runtime/port_functions.h"
#include "runtime/port_thread.h"
#include "testing/bounded_wait.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/pass_through_stages.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"
#include "testing/thread_callback.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::TempDir;

// What calls returning a code answer when an error was caught inside them. GetScanMode returns a
// mode, not a code, and answers -1 instead.
constexpr int kFailure = 0xE000;

// What the engines reported to the host's error callback: handle and text.
std::vector<std::pair<int, std::string>> g_reports;
// Keeps a copy of the text, so a test can compare it after the call without relying on the
// engine's buffer; null is recorded as an empty text.
int RecordReport(int handle, char* text) {
  g_reports.emplace_back(handle, text != nullptr ? text : "");
  return 0;
}

std::vector<std::string> g_removed;
// The callback test compares the address of this function with the pointer the engine holds.
void RecordRemove(const char* path) { g_removed.emplace_back(path); }

// The engine's process-wide logging state, restored after each test. The settings file
// in the fixed folder switches the engine log on at `level`, into a private folder.
class Facade : public qx::testing::EngineSessionState {
 protected:
  void SetUp() override {
    EngineSessionState::SetUp();
    // The file must be in place before a test opens its engine. A test wanting another level calls
    // UseLevel again first.
    UseLevel(3);
    g_reports.clear();
  }
  void TearDown() override {
    CloseLogSettings();
    EngineSessionState::TearDown();
    g_removed.clear();
    // The thread starter is process-wide. EmulationRoad installs one, and null takes it out again
    // before the next test.
    CPortThread::SetCallBacks(nullptr);
  }
  // Replaces the whole file. The extra lines follow directly after LOG_LEVEL and therefore belong
  // to [LOGGING], unless they begin with a section of their own.
  void UseLevel(int level, const std::string& more = "") {
    m_settings.WriteFixedIni("[LOGGING]\nLOG_LEVEL=" + std::to_string(level) + "\n" + more);
  }
  // The engine receives a pointer to the fixture's m_conf. Engines live in a test body or in the
  // derived fixture, so they are destroyed before it.
  std::unique_ptr<CCorvane> Open(int handle, eMemoryMode mode = eRegular) {
    return std::make_unique<CCorvane>(&RecordReport, handle, handle, nullptr, nullptr, mode, 0, &m_conf, false);
  }
  // Not tied to the latest call: a matching line written earlier in the same test is found as
  // well.
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  CConfMgr m_conf;
};

TEST_F(Facade, ErrorsBecome0xE000WithTheCaughtErrorLine) {
  auto engine = Open(4);
  EXPECT_EQ(engine->Init(false, false, eCalcNormal, 4), kFailure);
  EXPECT_TRUE(Logged("---CCorvane( eRegular )::Init---"));
  EXPECT_TRUE(Logged("Error message : Only SSE2 calculations allowed"));
  EXPECT_TRUE(Logged("Caught ERROR in CCorvane::Init"));
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.back().first, 4);
  EXPECT_NE(g_reports.back().second.find("Only SSE2 calculations allowed"), std::string::npos);

  // Results that are not codes: their own error values.
  EXPECT_EQ(engine->GetScanMode(), -1);  // no scan set: colours per pixel unknown
  EXPECT_TRUE(Logged("Caught ERROR in CCorvane::GetScanMode"));
  bool applied = true;
  EXPECT_EQ(engine->ApplyModeByIndex(7, &applied), kFailure);
  EXPECT_EQ(engine->AddBitModeAvailable({2, 8}), 0);
  // The temporary string lives until the call has returned, so the pointer stays valid. A path of
  // 400 characters must be refused.
  EXPECT_EQ(engine->SetFilePath48BitTiff(std::string(400, 'x').data()), kFailure);
  EXPECT_TRUE(Logged("Caught ERROR in CCorvane::SetFilePath48BitTiff"));
  EXPECT_EQ(engine->SetupForScan(-1, eOE_None), kFailure);  // no engine yet
  // The refused set-up above must not count as a scan; a successful one raises the count by one,
  // as SetUpScan checks.
  EXPECT_EQ(engine->GetNrScans(), 0);
  // Stopping an engine that was never initialised or started is expected to succeed.
  EXPECT_EQ(engine->Stop(), 0);
  EXPECT_TRUE(Logged("---CCorvane( eRegular )::Stop---"));
}

TEST_F(Facade, AtLevelZeroNothingIsLoggedButFailuresStillFail) {
  UseLevel(0);
  auto engine = Open(2);
  EXPECT_EQ(engine->Init(false, false, eCalcNormal, 2), kFailure);
  EXPECT_EQ(g_iLogLevel, 0);
  // Level 0 must not even leave an empty log file behind.
  EXPECT_FALSE(fs::exists(m_logFolder + "/LOGCorvane.log"));
}

TEST_F(Facade, EachEngineReportsItsErrorsWithItsOwnHandle) {
  auto first = Open(3);
  auto second = Open(7);
  EXPECT_EQ(first->Init(false, false, eCalcNormal, 3), kFailure);
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.back().first, 3);
  EXPECT_EQ(second->Init(false, false, eCalcNormal, 7), kFailure);
  EXPECT_EQ(g_reports.back().first, 7);
  // The first engine reports after the second has done so; a handle kept in one place for all
  // engines would show 7 here instead of 3.
  first->Log(true, "Lamp", 12);
  EXPECT_EQ(g_reports.back(), std::make_pair(3, std::string("Lamp : 12\n")));
  // Two instances share one session log.
  EXPECT_EQ(g_iNrEngineSessions, 2);
}

// A model configuration that fails while the manager is being built.
class FailingConf : public CConfMgr {
 public:
  // Throws a string literal, so the exception has the type const char*, which the test below
  // names.
  int GetRestrictedDpiX(int) override { throw "model failure"; }
};

TEST_F(Facade, FailedConstructionLeavesNoSessionOpen) {
  qx::testing::CountingListener listener;
  CScannerData data(&listener);
  FailingConf conf;
  EXPECT_THROW(CCorvane(&RecordReport, 1, 1, &data, nullptr, eRegular, 0, &conf, false), const char*);
  // A failed construction leaves no finished object whose destructor could end the session, so the
  // count must be put right on the way out of the constructor.
  EXPECT_EQ(g_iNrEngineSessions, 0);
  EXPECT_TRUE(Logged("STOPPING SESSION"));
  auto engine = Open(1);  // a new session starts from scratch
  EXPECT_EQ(g_iNrEngineSessions, 1);
}

TEST_F(Facade, LogFamilyWritesKestrelLinesAndReportsWhenAsked) {
  auto engine = Open(6);
  struct tCase {
    // Takes the report flag as its argument, so the same call runs once silently and once with a
    // report.
    std::function<void(bool)> call;
    const char* logged;
    const char* reported;
  };
  // The type of the literal picks the overload: 7L, 'z', 0.5 and true each reach a different one.
  // Log and report differ in form: the log puts a blank between name and value, the report " : ",
  // and true is T in the log but 1 in the report.
  const tCase cases[] = {
      {[&](bool r) { engine->Log(r, "a"); }, "###    KESTREL logs: a   ###", "a\n"},
      {[&](bool r) { engine->Log(r, "a", "b"); }, "###    KESTREL logs: a b   ###", "a b\n"},
      {[&](bool r) { engine->Log(r, "a", "b", "c"); }, "###    KESTREL logs: a b c   ###", "a b c\n"},
      {[&](bool r) { engine->Log(r, "n", 42); }, "###    KESTREL logs: n 42   ###", "n : 42\n"},
      {[&](bool r) { engine->Log(r, "l", 7L); }, "###    KESTREL logs: l 7   ###", "l : 7\n"},
      {[&](bool r) { engine->Log(r, "c", 'z'); }, "###    KESTREL logs: c z   ###", "c : z\n"},
      {[&](bool r) { engine->Log(r, "d", 0.5); }, "###    KESTREL logs: d 0.5   ###", "d : 0.5\n"},
      {[&](bool r) { engine->Log(r, "b", true); }, "###    KESTREL logs: b T   ###", "b : 1\n"},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.logged);
    g_reports.clear();
    c.call(false);
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_TRUE(g_reports.empty());
    c.call(true);
    // One call must give exactly one report. The list was emptied before the silent call, so
    // nothing older can be counted.
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], std::make_pair(6, std::string(c.reported)));
  }
}

TEST_F(Facade, SetCallBacksKeepsTheFirstTraceFolder) {
  UseLevel(3);
  const std::string first = m_settings.Dir().File("first");
  const std::string second = m_settings.Dir().File("second");
  // Switched off by hand, so that finding it on after the call proves that bLogging was taken
  // over.
  g_bEngineLogging = false;
  tCallbacks callbacks{};
  callbacks.psTraceFolderPath = first.c_str();
  callbacks.bLogging = 1;
  callbacks.fpRemoveFile = &RecordRemove;
  CCorvane::SetCallBacks(callbacks);
  EXPECT_STREQ(g_szEngineLogFolder, first.c_str());
  EXPECT_TRUE(g_bEngineLogging);

  // The second call differs in all three fields, but only the remove callback may change: the
  // first folder stays and logging stays on.
  callbacks.psTraceFolderPath = second.c_str();
  callbacks.bLogging = 0;
  callbacks.fpRemoveFile = nullptr;
  CCorvane::SetCallBacks(callbacks);
  EXPECT_STREQ(g_szEngineLogFolder, first.c_str());
  EXPECT_TRUE(g_bEngineLogging);
  EXPECT_EQ(g_fpRemoveFile, nullptr);  // taken whenever a folder is given

  // Puts the callback back first. The next call brings a null callback along with a null folder,
  // and only a non-null pointer can show that it was ignored.
  callbacks.fpRemoveFile = &RecordRemove;
  CCorvane::SetCallBacks(callbacks);
  callbacks.psTraceFolderPath = nullptr;
  callbacks.fpRemoveFile = nullptr;
  CCorvane::SetCallBacks(callbacks);
  EXPECT_EQ(g_fpRemoveFile, &RecordRemove);  // a null folder changes nothing

  // A folder longer than the log folder's room is not cut into another one.
  g_bEngineLogging = false;
  // The folder is refused together with its logging flag: the log folder stays the first one and
  // logging stays off although bLogging is 1.
  const std::string tooLong(250, 'f');
  callbacks.psTraceFolderPath = tooLong.c_str();
  callbacks.bLogging = 1;
  CCorvane::SetCallBacks(callbacks);
  EXPECT_STREQ(g_szEngineLogFolder, first.c_str());
  EXPECT_FALSE(g_bEngineLogging);
}

TEST_F(Facade, InitThatFailsStillOpensTheScanSettingsLog) {
  UseLevel(1, "LOG_SCANSETTINGS=1\n");
  auto engine = Open(1);
  // Asks for SSE2, so this failure is not the refusal of the calculation kind seen with
  // eCalcNormal.
  EXPECT_EQ(engine->Init(false, false, eCalcSSE2, 1), kFailure);  // no scanner data yet
  EXPECT_TRUE(g_ScanSettingsLog.IsOpened());
}

// ---- The emulation's road through the engine -------------------------------------------

// Plays the host-processing emulation: opens an engine on the synthetic scanner, sets it
// up for a gray scan through SET WINDOW and the mode choice, builds the Control-RAM
// bitmap, starts it and streams raw lines from a data-retriever thread to a READ thread.
class EmulationRoad : public Facade {
 protected:
  void SetUp() override {
    Facade::SetUp();
    // Has to be installed before the engine starts any thread of its own; the tear-down of Facade
    // removes it.
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
  }
  void OpenEngine(const std::vector<eCalc>& wanted) {
    m_engine = Open(9);
    CScannerData* data = m_engine->GetScannerRef();
    ASSERT_NE(data, nullptr);
    qx::testing::FillScannerData(*data, qx::testing::tDesignData{});
    CLineMask* mask = m_engine->GetLineMaskRef();
    ASSERT_NE(mask, nullptr);
    // The mask is built from the scanner data, so the data must be filled first.
    qx::testing::FillLineMask(*mask, *data);
    ASSERT_EQ(m_engine->SetScanPhysicalWidthAndDpiAllowed(false), 0);
    // Indexed by calculation: an entry is true when that calculation is wanted, and the others
    // stay false.
    bool list[NR_CALCULATIONS] = {};
    for (eCalc c : wanted) list[c] = true;
    ASSERT_EQ(m_engine->AddCalculations(list), 0);
    // The engine is handed a pointer, so m_stages is declared before m_engine and thereby outlives
    // it.
    m_engine->SetStageFactory(&m_stages);
    ASSERT_EQ(m_engine->SetBufferSize(64 * 1024), 0);
    ASSERT_EQ(m_engine->Init(false, true, eCalcSSE2, 9), 0);
    ASSERT_EQ(m_engine->SetSetWindowSizes(30, nsTAVI::CSetWindowParms::kFullSize), 0);
    // Every stage of the chain runs: the application switches them on for good.
    eEnableCalc permanent[NR_CALCULATIONS];
    for (eEnableCalc& e : permanent) e = eFE;
    ASSERT_EQ(m_engine->SetPermanent(permanent), 0);
  }
  // SET WINDOW for a gray scan of 4 x 1 inches at 300 dpi, then the set-up of the scan.
  void SetUpScan(bool bypass) {
    nsTAVI::CSetWindowParms window(nsTAVI::CSetWindowParms::kFullSize);
    window.SetParm(nsTAVI::kWinResolutionX, 300);
    window.SetParm(nsTAVI::kWinResolutionY, 300);
    // Sizes are given in 1/1200 inch: 4800 stands for 4 inches, which at 300 dpi makes 1200 pixels
    // a line, and the length of 1200 for 1 inch.
    window.SetParm(nsTAVI::kWinWidth, 4800);
    window.SetParm(nsTAVI::kWinLength, 1200);
    window.SetParm(nsTAVI::kWinImageComposition, 2);
    window.SetParm(nsTAVI::kWinBitsPerPixel, 8);
    window.SetParm(nsTAVI::kWinSpeed, 100);
    window.SetParm(nsTAVI::kWinColourSpace, 1);
    window.SetParm(nsTAVI::kWinSaturationLevel, 100);
    std::vector<unsigned char> block(window.GetWindowBuffer(), window.GetWindowBuffer() + nsTAVI::CSetWindowParms::kFullSize);
    ASSERT_EQ(m_engine->SetWindowBuffer(block.data(), static_cast<int>(block.size())), 0) << Log();
    ASSERT_EQ(m_engine->GetScanMode(), eGrayTone);
    // Taken before the set-up, so the check below measures the increase and does not depend on
    // earlier scans.
    const int scans = m_engine->GetNrScans();
    ASSERT_EQ(m_engine->SetupForScan(-1, eOE_None), 0);
    EXPECT_EQ(m_engine->GetNrScans(), scans + 1);
    int offsets[8] = {}, lengths[8] = {};
    std::vector<unsigned char> bitmap(64 * 1024);
    ASSERT_EQ(m_engine->CalcControlRAMBuffer(8, offsets, lengths, bitmap.data(), static_cast<int>(bitmap.size()),
                                             false, false, false, eOE_None, 0, 1, nullptr),
              0);
    // Stream sizes its lines by this value, so it must be known before any data is sent.
    ASSERT_EQ(m_engine->GetExpectedBytesPerLine(&m_lineBytes), 0);
    ASSERT_GT(m_lineBytes, 0);
    ASSERT_EQ(m_engine->AllRealPixelsRequested(false), 0);
    ASSERT_EQ(m_engine->Bypass(bypass), 0);
    ASSERT_EQ(m_engine->ResetBufferSystem(), 0);
    ASSERT_EQ(m_engine->QuickSetupForScan(), 0);
    ASSERT_EQ(m_engine->Start(0), 0);
  }
  // Streams `lines` raw lines, `perBuffer` to a buffer; answers what READ received.
  std::vector<unsigned char> Stream(int lines, int perBuffer, std::vector<unsigned char>* written) {
    // Both threads can block waiting for buffers. Without a limit, one lost buffer would hang the
    // test run instead of failing it.
    qx::testing::CWatchdog watchdog("the streamed lines to come out of the engine");
    std::thread retriever([&] {
      CImPar input;
      m_engine->GetInputParameters(&input);
      for (int line = 0; line < lines;) {
        tBuffer* b = m_engine->AllocateWriteBuffer();
        ASSERT_NE(b, nullptr);
        int bytes = 0;
        // The last buffer may be shorter: 300 lines at 7 to a buffer make 42 full buffers and one
        // with the remaining 6 lines.
        for (int k = 0; k < perBuffer && line < lines; ++k, ++line) {
          ASSERT_LE(bytes + m_lineBytes, int{b->lBufferSize});
          for (int i = 0; i < m_lineBytes; ++i) b->pData[bytes + i] = static_cast<unsigned char>(line * 3 + i);
          // Copied before the buffer is submitted, since it then belongs to the engine. The caller
          // may read the copy only after Stream has joined this thread.
          written->insert(written->end(), b->pData + bytes, b->pData + bytes + m_lineBytes);
          bytes += m_lineBytes;
        }
        b->lNrUsed = bytes;
        b->bLastBuffer = line == lines;
        m_engine->SubmitWriteBuffer();
      }
    });
    std::vector<unsigned char> read;
    for (bool last = false; !last;) {
      tBuffer* b = m_engine->AllocateReadBuffer();
      if (b == nullptr) break;
      EXPECT_EQ(int{b->ReturnVal}, 0);
      // READ takes what its caller's buffer holds: here at most 1000 bytes at a time.
      const int take = std::min(int{b->lNrUsed}, 1000);
      read.insert(read.end(), b->pData, b->pData + take);
      // The flag alone does not end the loop, as the last buffer may hold more than one READ
      // takes: with 2500 bytes left, the reads are 1000, 1000 and 500, and only the third one
      // finishes.
      last = b->bLastBuffer && take == b->lNrUsed;
      m_engine->SubmitReadBuffer(take);
    }
    // Must come before the return, because the thread uses local variables of this function by
    // reference.
    retriever.join();
    return read;
  }
  void Finish() {
    bool idle = false;
    EXPECT_EQ(m_engine->Stop(), 0);
    EXPECT_EQ(m_engine->IsIdle(&idle), 0);
    EXPECT_TRUE(idle);
    // The session ends with the engine object, not with Stop, so the count is checked only after
    // the reset.
    m_engine.reset();
    EXPECT_EQ(g_iNrEngineSessions, 0);
  }

  qx::testing::CPassThroughStages m_stages{true};
  std::unique_ptr<CCorvane> m_engine;
  int m_lineBytes = 0;
};

TEST_F(EmulationRoad, BypassDeliversTheRawLines) {
  OpenEngine({eOE, eGAM});
  // An ASSERT in a helper leaves only that helper, so the test has to ask whether it failed before
  // going on.
  if (HasFatalFailure()) return;
  SetUpScan(true);
  if (HasFatalFailure()) return;
  std::vector<unsigned char> written;
  // The macro takes its arguments by reference and compares them after Stream has returned, when
  // the list is complete.
  EXPECT_EQ(Stream(300, 7, &written), written);
  Finish();
}

TEST_F(EmulationRoad, PassThroughChainDeliversTheLines) {
  OpenEngine({eOE, eGAM});
  if (HasFatalFailure()) return;
  SetUpScan(false);
  if (HasFatalFailure()) return;
  std::vector<unsigned char> written;
  const std::vector<unsigned char> read = Stream(300, 7, &written);
  // Compared separately, so that lost or extra bytes show up as a plain difference in length.
  EXPECT_EQ(read.size(), written.size());
  EXPECT_EQ(read, written);
  Finish();
}

TEST_F(EmulationRoad, StopEndsAScanWhoseDataNeverEnded) {
  OpenEngine({eOE, eGAM});
  if (HasFatalFailure()) return;
  SetUpScan(false);
  if (HasFatalFailure()) return;
  std::thread retriever([&] {
    // The limit keeps the thread finite even if buffers keep coming; bLastBuffer is never set, so
    // the engine sees no end of data.
    for (int n = 0; n < 100; ++n) {
      tBuffer* b = m_engine->AllocateWriteBuffer();
      if (b == nullptr) return;  // stopped
      b->lNrUsed = m_lineBytes;
      m_engine->SubmitWriteBuffer();
    }
  });
  // Nobody reads and the retriever never sends the last buffer.
  qx::testing::CWatchdog watchdog("the stop to end the scan and release the retriever");
  EXPECT_EQ(m_engine->Stop(), 0);
  // The retriever still uses the engine, so it must be finished before Finish destroys it.
  retriever.join();
  // Calls Stop a second time, so stopping an already stopped engine must succeed too.
  Finish();
}

}  // namespace
