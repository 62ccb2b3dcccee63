/*
 * Drives the flat simulated interface through its public calls and checks what they leave in the
 * shared globals: the record table g_ScannerInfo, the one simulated scanner object g_pScanner and
 * its count g_refCount. A fixture points the trace at a private folder, installs a recorder in
 * place of the host-side processing and opens the library. Tests then open handles, read through
 * them and compare return codes, records, recorded engine calls and trace text. Because the
 * globals outlive a test, the teardown closes the scanners first and the library second, then
 * checks that nothing is left.
 */
#include "access/simulate_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "access/raw_file.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "testing/flat_interface.h"
#include "testing/recording_host_processing.h"
#include "testing/settings_folders.h"
#include "testing/simulated_models.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::FakeEngine;
using qx::testing::RecordingHostProcessing;
using qx::testing::ScopedSettingsFolders;
using qx::testing::TempDir;
using qx::testing::Value;

// Every simulated model.
const std::vector<int> kSimulatedModels = qx::testing::SimulatedModels();
// Values with no configuration: no model (0, 36) and values that are not simulated.
const std::vector<int> kModelsWithoutConfiguration = {0, 36, 19, 20, 21, 22, 31, 32, 39, 100, -1};

constexpr int kBilume44 = 13;
// The simulated scanner counts lines only for type 0 with qualifier 0, so a read of this type is
// never shortened to what remains of a page.
constexpr std::uint8_t kStatusType = 0x80;
constexpr std::uint8_t kImageType = 0x00;

// Asks a fresh configuration directly, past any handle, so the result is independent of the path
// under test. The buffer starts as zeros while the tests fill theirs with 0xEE: the two match only
// if the tested call leaves no byte of the 255 unset. The model must have a configuration, since
// the pointer is used unchecked.
std::vector<std::uint8_t> ExpectedPage(int model, std::uint8_t page) {
  std::unique_ptr<CConfMgr> configuration(CreateConfMgrForSimulation(model));
  std::vector<std::uint8_t> bytes(255, 0);
  configuration->SIM_InquiryPage(bytes.data(), 255, page);
  return bytes;
}

// The name is copied into a string before the configuration that supplied it is deleted on return.
// As in ExpectedPage, the model must have a configuration.
std::string FamilyOf(int model) {
  std::unique_ptr<CConfMgr> configuration(CreateConfMgrForSimulation(model));
  return configuration->GetFamilyName();
}

// Counts matching lines, not matches: a line that holds the part twice adds 1.
int CountOf(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A library opened for simulation with its trace in a private folder; the recording
// host-side processing is installed unless a test runs without it.
class SimulateApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.WriteFixedIni("[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=5\n");
    // The virtual call reaches a derived fixture's override because SetUp runs after construction;
    // in the fixture's constructor it would always pick the base version.
    if (WithHostProcessing()) processing.emplace();
    tCallbacks callbacks{};
    // The callbacks carry bare pointers into folder, a fixture member, so they stay valid for the
    // whole test; TearDown replaces them before the member is destroyed.
    callbacks.psTraceFolderPath = folder.c_str();
    callbacks.psTmpFolderPath = folder.c_str();
    callbacks.bLogging = 1;
    ASSERT_EQ(setCallBacks(callbacks), 0);
    ASSERT_EQ(simulateOpenLib(), 0);
  }

  // Scanners are closed before the library because simulateCloseLib leaves the simulated object to
  // the scanner closes; without them g_pScanner and g_refCount would not be back at null and 0.
  // Tests may therefore end with handles still open.
  void TearDown() override {
    for (int h = 0; h < kScanMaxHandles; ++h) {
      if (IsOpenSimulatedHandle(h)) {
        EXPECT_EQ(simulateCloseScanner(h), 0) << h;
      }
    }
    EXPECT_EQ(simulateCloseLib(), 0);
    EXPECT_EQ(g_pScanner, nullptr);
    EXPECT_EQ(g_refCount, 0);
    // The library's close and open leave each record's simulated model as it was (a
    // host's handles keep theirs): a duplicate a test left open when it closed the
    // library would still count as simulated in the next test, whose duplicates then
    // ran on their own handle instead of the physical one.
    for (int h = 0; h < kScanMaxHandles; ++h) g_ScannerInfo[h].iSimulatedModel = 0;
    // Empty callbacks take the place of those that point into this test's folder, which is about
    // to go.
    tCallbacks callbacks{};
    setCallBacks(callbacks);
    // The indentation of the trace is global too; it starts again at 0 so that one test's nesting
    // does not shift the next one's lines.
    g_iIndentLevel.store(0);
  }

  virtual bool WithHostProcessing() const { return true; }

  std::string Log() const { return TempDir::Read(dir.File("LOGKestrel.log")); }

  // Opens a simulated scanner of the model and expects it to succeed.
  int Open(int model) {
    // -5 is neither a handle nor the -1 that a failed open writes, so an output that was never set
    // can be told apart.
    int h = -5;
    EXPECT_EQ(simulateOpenScanner(&h, model), 0) << model;
    return h;
  }

  ScopedSettingsFolders settings;
  TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  std::string folder = dir.Path().string();
  // Empty when WithHostProcessing is false; only tests that run with the recorder may dereference
  // it.
  std::optional<RecordingHostProcessing> processing;
};

// Without the host-side processing no engine can be made.
class SimulateApiWithoutHostProcessingTest : public SimulateApiTest {
 protected:
  bool WithHostProcessing() const override { return false; }
};

TEST_F(SimulateApiWithoutHostProcessingTest, EveryModelAnswers115AndTakesNothing) {
  std::vector<int> all = kSimulatedModels;
  all.insert(all.end(), kModelsWithoutConfiguration.begin(), kModelsWithoutConfiguration.end());
  for (int model : all) {
    // Starts as a plausible handle, so the -1 expected below proves that a failed open overwrites
    // it.
    int h = 7;
    EXPECT_EQ(simulateOpenScanner(&h, model), -115) << model;
    EXPECT_EQ(h, -1) << model;
    EXPECT_EQ(g_pScanner, nullptr) << model;
    EXPECT_EQ(g_refCount, 0) << model;
    // Record 1 is the one to look at, as the first open is given handle 1.
    EXPECT_EQ(Value(g_ScannerInfo[1].bIsSoftwareScanner), 0) << model;
    EXPECT_EQ(Value(g_ScannerInfo[1].pConfMgr), nullptr) << model;
    EXPECT_EQ(Value(g_ScannerInfo[1].iSimulatedModel), 0) << model;
  }
  // Nothing was opened, so nothing can be read or closed.
  std::uint8_t page[255];
  // The two refusals differ: -117 for a read with no simulated scanner object behind it, -152 for
  // closing a handle that is in range but not open.
  EXPECT_EQ(scanInquiryPage(1, page, sizeof page, 0xC1), -117);
  EXPECT_EQ(simulateCloseScanner(1), -152);
}

TEST_F(SimulateApiTest, EveryModelOpensReadsItsPagesAndLinesAndCloses) {
  for (int model : kSimulatedModels) {
    SCOPED_TRACE(model);
    // Clearing per model keeps the call counts below independent of the models before it.
    processing->Clear();
    const int h = Open(model);
    // Each round closes its handle at the end, so the next open gets 1 again.
    ASSERT_EQ(h, 1);

    // The inquiry pages come from the model's configuration through the simulated
    // scanner; the host-side processing sees each command.
    for (std::uint8_t code : {std::uint8_t{0x00}, std::uint8_t{0xC1}, std::uint8_t{0xC4}}) {
      std::vector<std::uint8_t> page(255, 0xEE);
      EXPECT_EQ(scanInquiryPage(h, page.data(), 255, code), 0);
      EXPECT_EQ(page, ExpectedPage(model, code)) << int(code);
    }
    EXPECT_EQ(processing->CallsOf("Corvane_scanInquiryPage").size(), 3u);

    std::uint8_t status[32];
    int bytes = 0;
    // The status answer fills all 32 bytes asked for; the value 6 in its first byte is expected of
    // every simulated model.
    EXPECT_EQ(scanRead(h, status, sizeof status, kStatusType, 0, &bytes), 0);
    EXPECT_EQ(bytes, 32);
    EXPECT_EQ(status[0], 6);

    // Three lines of 1000 bytes: the simulated camera delivers blank lines.
    std::vector<std::uint8_t> lines(3000, 0xEE);
    // The test sets no window, so the simulated scanner has no line count to run down and the
    // request is met in full instead of ending at a page's last line.
    EXPECT_EQ(scanRead(h, lines.data(), static_cast<int>(lines.size()), kImageType, 0, &bytes), 0);
    EXPECT_EQ(bytes, 3000);
    EXPECT_EQ(lines, std::vector<std::uint8_t>(3000, 0));
    // One call for the status read and one for the image read.
    EXPECT_EQ(processing->CallsOf("Corvane_scanRead").size(), 2u);

    EXPECT_EQ(simulateCloseScanner(h), 0);
    EXPECT_EQ(g_pScanner, nullptr);
    EXPECT_EQ(Value(g_ScannerInfo[h].pConfMgr), nullptr);
    EXPECT_EQ(processing->CallsOf("StopAndDeleteEngine").size(), 1u);
  }
}

TEST_F(SimulateApiTest, OpenSetsUpTheEngineFromTheModelsPagesAndGivesHandlesInOrder) {
  processing->Clear();
  const int first = Open(kBilume44);
  EXPECT_EQ(first, 1);
  std::unique_ptr<CConfMgr> configuration(CreateConfMgrForSimulation(kBilume44));
  // The complete list is compared, so the order counts as well: the engine is created with its
  // data and mask, the design data is read from the model's pages, and only then is the engine
  // initialised and notified.
  const std::vector<std::string> expected = {
      "CreateEngine(1, 1, data own, mask own, mode 0, memory " +
          std::to_string(configuration->GetSharedMemorySize(eRegular)) +
          ", configuration yes, tools 0, callback yes)",
      "EngineScannerData(1)",
      "EngineLineMask(1)",
      "GetScannerDesignData(1, 8 pages)",
      "SetCalcInCorvane(1)",
      "InitEngine(1, 0, 1, 1)",
      "GetAfterInit(1)",
      "NotifyEngine(1, 3)",
  };
  EXPECT_EQ(processing->Calls(), expected);

  const tScannerEntry& record = g_ScannerInfo[first];
  EXPECT_EQ(Value(record.bIsSoftwareScanner), 1);
  EXPECT_EQ(Value(record.pCorvane), FakeEngine(first));
  EXPECT_NE(Value(record.pScannerData), nullptr);
  EXPECT_NE(Value(record.pLineMask), nullptr);
  EXPECT_NE(Value(record.pDataRetriever), nullptr);
  EXPECT_EQ(Value(record.iSimulatedModel), kBilume44);
  EXPECT_STREQ(record.pConfMgr->GetFamilyName(), FamilyOf(kBilume44).c_str());
  EXPECT_EQ(Value(record.iSpecialFlashVersion), 5);
  EXPECT_EQ(Value(record.bNewerSpecialFlashVersion), 0);
  EXPECT_EQ(Value(record.iSpecialFlashInterface), 1);
  EXPECT_EQ(g_n[first], 0);  // a simulated handle is not counted open

  // A second open takes the next free handle and shares the simulated object, which is now counted
  // twice.
  EXPECT_EQ(Open(kBilume44), 2);
  EXPECT_EQ(g_refCount, 2);

  const std::string log = Log();
  EXPECT_NE(log.find("API called: simulateOpenScanner"), std::string::npos);
  EXPECT_NE(log.find("Entering simulateOpenScanner"), std::string::npos);
  EXPECT_NE(log.find("Return value from simulateOpenScanner"), std::string::npos);
  // The design-data pages were read straight from the simulated scanner.
  int pageReads = 0;
  for (std::size_t at = log.find("Entering INTERNAL_scanInquiryPage"); at != std::string::npos;
       at = log.find("Entering INTERNAL_scanInquiryPage", at + 1)) {
    ++pageReads;
  }
  // Two opens with 8 design-data pages each make 16 reads in the trace.
  EXPECT_EQ(pageReads, 2 * 8);
}

TEST_F(SimulateApiTest, ModelsWithoutAConfigurationGetNoEngineAndTakeNoHandle) {
  for (int model : kModelsWithoutConfiguration) {
    SCOPED_TRACE(model);
    processing->Clear();
    int h = 7;
    EXPECT_EQ(simulateOpenScanner(&h, model), -115);
    EXPECT_EQ(h, -1);
    // The missing configuration is noticed before any engine is asked for, so there is none to
    // undo.
    EXPECT_TRUE(processing->CallsOf("CreateEngine").empty());
    EXPECT_EQ(Value(g_ScannerInfo[1].bIsSoftwareScanner), 0);
    EXPECT_EQ(Value(g_ScannerInfo[1].pConfMgr), nullptr);
    EXPECT_EQ(Value(g_ScannerInfo[1].iSimulatedModel), 0);
    EXPECT_EQ(g_pScanner, nullptr);
    // 0 and 36 stand for no model and are refused without a trace line; the other values must be
    // named in the trace. The log is not cleared between rounds, hence the search for the model's
    // own number.
    const bool unhandled = model != 0 && model != 36;
    EXPECT_EQ(Log().find("Unhandled scanner to simulate: " + std::to_string(model)) != std::string::npos,
              unhandled);
  }
  // After all the refusals handle 1 is still free.
  EXPECT_EQ(Open(kBilume44), 1);
}

TEST_F(SimulateApiTest, AFailedEngineOrAFullTableLeavesNothing) {
  // The engine fails after the configuration was made, so the open has to take back the
  // configuration, the record and the scanner object.
  processing->SetResult("CreateEngine", -1);
  int h = 7;
  EXPECT_EQ(simulateOpenScanner(&h, kBilume44), -115);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Value(g_ScannerInfo[1].pConfMgr), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[1].bIsSoftwareScanner), 0);
  EXPECT_EQ(g_pScanner, nullptr);
  processing->SetResult("CreateEngine", 0);

  {
    CKestrelLock lock;
    // Marks 1 to 98 as taken without opening them. That is enough for -117 although 99 is still
    // unmarked: an open does not hand out 99, which is reached only as a duplicate.
    for (int i = 1; i < 99; ++i) g_ScannerInfo[i].bIsSoftwareScanner = 1;
  }
  EXPECT_EQ(simulateOpenScanner(&h, kBilume44), -117);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(g_pScanner, nullptr);
  {
    CKestrelLock lock;
    // The marks were set by hand, so they are removed by hand; the records would otherwise stay
    // taken for later opens.
    for (int i = 1; i < 99; ++i) g_ScannerInfo[i].bIsSoftwareScanner = 0;
  }
  // With no place to put the handle the open is refused, and it leaves no scanner object behind.
  EXPECT_EQ(simulateOpenScanner(nullptr, kBilume44), -115);
  EXPECT_EQ(g_pScanner, nullptr);
}

TEST_F(SimulateApiTest, ClosingOneOfTwoHandlesLeavesTheSimulatedScannerToTheOther) {
  const int a = Open(kBilume44);
  // A different model on the second handle shows that one shared scanner object answers each
  // handle from that handle's own configuration.
  const int b = Open(7);
  EXPECT_EQ(simulateCloseScanner(a), 0);
  ASSERT_NE(g_pScanner, nullptr);

  std::vector<std::uint8_t> page(255, 0xEE);
  EXPECT_EQ(scanInquiryPage(b, page.data(), 255, 0xC1), 0);
  EXPECT_EQ(page, ExpectedPage(7, 0xC1));

  // The closed handle has no configuration left: its simulated read is a failure with
  // nothing read, not a success.
  processing->Clear();
  std::uint8_t status[32];
  int bytes = 99;
  EXPECT_EQ(scanRead(a, status, sizeof status, kStatusType, 0, &bytes), -115);
  EXPECT_EQ(bytes, 0);
  // A failed read stops before the host-side processing, which therefore never sees the untouched
  // buffer.
  EXPECT_TRUE(processing->CallsOf("Corvane_scanRead").empty());

  // A second close of the same handle, or of one never opened, touches nothing.
  EXPECT_EQ(simulateCloseScanner(a), -152);
  // 5 is in range but not open (-152); -1 and 100 lie outside the table (-153).
  EXPECT_EQ(simulateCloseScanner(5), -152);
  EXPECT_EQ(simulateCloseScanner(-1), -153);
  EXPECT_EQ(simulateCloseScanner(100), -153);
  // Two opens less one successful close leave 1; a refused close must not lower the count, or b
  // would lose its scanner.
  EXPECT_EQ(g_refCount, 1);
  EXPECT_EQ(scanInquiryPage(b, page.data(), 255, 0xC1), 0);

  EXPECT_EQ(simulateCloseScanner(b), 0);
  EXPECT_EQ(g_pScanner, nullptr);
}

// A configuration whose simulation answers report a programming error.
class CThrowingConfMgr : public CConfMgr {
 public:
  // The overrides throw string literals, which are not std::exception objects: it takes the catch
  // (...) in WithConfiguration to turn them into -115.
  void SIM_InquiryPage(unsigned char*, unsigned char, unsigned char) override { throw "page"; }
  void SIM_ScanRead(unsigned char*, int, unsigned char, unsigned short, int*) override {
    throw "read";
  }
  void SIM_ScanReadBuffer(unsigned char*, unsigned char, unsigned char, unsigned int,
                          unsigned int) override {
    throw "buffer";
  }
};

TEST_F(SimulateApiTest, FailingSimulationAnswersAreFailuresNotEmptySuccesses) {
  const int h = Open(kBilume44);
  {
    CKestrelLock lock;
    // The model's own configuration is deleted before the pointer is replaced, as nothing else
    // would free it. The record then owns the new one, and the close of the handle deletes it.
    DeleteConfMgr(h);
    g_ScannerInfo[h].pConfMgr = new CThrowingConfMgr;
  }
  std::uint8_t buffer[64];
  int bytes = 99;
  EXPECT_EQ(scanRead(h, buffer, sizeof buffer, kImageType, 0, &bytes), -115);
  // The count is reset to 0 on failure, so a caller that looks only at the bytes does not see the
  // old 99.
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(scanReadBuffer(h, buffer, 2, 0x14, 0, sizeof buffer), -115);
}

TEST_F(SimulateApiTest, CloseLibClearsTheRecordsAndLeavesTheObjectToTheScannerCloses) {
  const int a = Open(kBilume44);
  const int b = Open(kBilume44);
  EXPECT_EQ(simulateCloseLib(), 0);
  // The opens still count: the simulated object goes with the last scanner close, not with the
  // library.
  EXPECT_NE(g_pScanner, nullptr);
  EXPECT_EQ(processing->CallsOf("StopAndDeleteEngine").size(), 2u);
  EXPECT_EQ(Value(g_ScannerInfo[a].pConfMgr), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[b].pCorvane), nullptr);

  EXPECT_EQ(simulateOpenLib2(), 0);
  // The handle can still be closed although its record was cleared, since being open is not judged
  // by the record's configuration or engine.
  EXPECT_EQ(simulateCloseScanner(a), 0);
  EXPECT_NE(g_pScanner, nullptr);
  EXPECT_EQ(simulateCloseScanner(b), 0);
  EXPECT_EQ(g_pScanner, nullptr);
  // Still 2: the library close already stopped both engines, and the later scanner closes must not
  // stop them again.
  EXPECT_EQ(processing->CallsOf("StopAndDeleteEngine").size(), 2u);
}

TEST_F(SimulateApiTest, SetSimulateScannerCreatesTheConfigurationOnceAndLogsTheFamily) {
  constexpr int h = 4;
  EXPECT_EQ(SetSimulateScanner(h, 20), -115);
  EXPECT_EQ(Value(g_ScannerInfo[h].pConfMgr), nullptr);
  // The model is recorded even though the call fails, so the field alone does not prove that a
  // configuration exists.
  EXPECT_EQ(Value(g_ScannerInfo[h].iSimulatedModel), 20);
  EXPECT_NE(Log().find("Unhandled scanner to simulate: 20"), std::string::npos);

  // Without an engine nothing is logged; with one the family is.
  EXPECT_EQ(SetSimulateScanner(h, kBilume44), 0);
  CConfMgr* configuration = g_ScannerInfo[h].pConfMgr;
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(CountOf(processing->LogLines(), "Opened (simulation) family:"), 0);
  // The log line depends on an engine being in the record; a fake pointer is enough here, so the
  // handle needs no real open.
  g_ScannerInfo[h].pCorvane = FakeEngine(h);
  EXPECT_EQ(SetSimulateScanner(h, 7), 0);
  EXPECT_EQ(Value(g_ScannerInfo[h].pConfMgr), configuration);  // kept
  EXPECT_EQ(Value(g_ScannerInfo[h].iSimulatedModel), 7);
  // The family logged is that of the kept configuration, made for kBilume44, and not that of model
  // 7, which was asked for last.
  EXPECT_EQ(CountOf(processing->LogLines(), "Opened (simulation) family: " + FamilyOf(kBilume44)), 1);

  EXPECT_EQ(SetSimulateScanner(h, 0), 0);
  EXPECT_EQ(Value(g_ScannerInfo[h].iSimulatedModel), 0);
  // Handle 4 was never opened, so no scanner close will take back the fake engine and the
  // configuration; the test removes them itself.
  g_ScannerInfo[h].pCorvane = nullptr;
  DeleteConfMgr(h);
  EXPECT_EQ(SetSimulateScanner(100, 1), -153);
}

TEST_F(SimulateApiTest, DuplicatesShareTheModelAndCloseBeforeTheirScanner) {
  const int h = Open(kBilume44);
  processing->Clear();
  int d = -5;
  EXPECT_EQ(simulateOpenDuplicateScanner(h, &d, 0), 0);
  // With h = 1 the duplicate is 1 | 32 = 33.
  EXPECT_EQ(d, h | 32);
  EXPECT_EQ(Value(g_ScannerInfo[d].iSimulatedModel), kBilume44);
  // The pointer itself is shared, not a copy. The scanner's handle is the owner, so closing a
  // duplicate may only forget the pointer.
  EXPECT_EQ(Value(g_ScannerInfo[d].pConfMgr), Value(g_ScannerInfo[h].pConfMgr));
  EXPECT_EQ(Value(g_ScannerInfo[d].iSpecialFlashVersion), 5);
  EXPECT_EQ(Value(g_ScannerInfo[d].bNewerSpecialFlashVersion), 0);
  EXPECT_EQ(Value(g_ScannerInfo[d].iSpecialFlashInterface), 1);
  EXPECT_EQ(CountOf(processing->LogLines(), "Opened (simulation) family: " + FamilyOf(kBilume44)), 1);

  std::vector<std::uint8_t> page(255, 0xEE);
  EXPECT_EQ(scanInquiryPage(d, page.data(), 255, 0xC1), 0);
  EXPECT_EQ(page, ExpectedPage(kBilume44, 0xC1));

  int other = -5;
  EXPECT_EQ(simulateOpenDuplicateScanner(h, nullptr, 0), -115);
  // The duplicate number can be 0 or 1; 2 is refused.
  EXPECT_EQ(simulateOpenDuplicateScanner(h, &other, 2), -115);
  EXPECT_EQ(simulateOpenDuplicateScanner(7, &other, 0), -115);  // not open
  // The scanner's own handle is no duplicate.
  EXPECT_EQ(simulateCloseDuplicateScanner(h), -115);
  EXPECT_EQ(Value(g_ScannerInfo[h].iSimulatedModel), kBilume44);

  EXPECT_EQ(simulateCloseDuplicateScanner(d), 0);
  EXPECT_EQ(Value(g_ScannerInfo[d].iSimulatedModel), 0);
  EXPECT_EQ(Value(g_ScannerInfo[d].pConfMgr), nullptr);
  // A second close answers -115 here, unlike simulateCloseScanner, which gives -152.
  EXPECT_EQ(simulateCloseDuplicateScanner(d), -115);
  // Closing the duplicate left the shared configuration with the scanner.
  EXPECT_NE(Value(g_ScannerInfo[h].pConfMgr), nullptr);

  // Closing the scanner closes a duplicate still open first: it must not keep the
  // configuration the close deletes.
  ASSERT_EQ(simulateOpenDuplicateScanner(h, &d, 1), 0);
  processing->Clear();
  EXPECT_EQ(simulateCloseScanner(h), 0);
  EXPECT_EQ(Value(g_ScannerInfo[d].bIsSoftwareScanner), 0);
  EXPECT_EQ(Value(g_ScannerInfo[d].pConfMgr), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[d].pCorvane), nullptr);
  // One engine belongs to the duplicate and one to the scanner; the single close stops both.
  EXPECT_EQ(processing->CallsOf("StopAndDeleteEngine").size(), 2u);
  EXPECT_EQ(g_pScanner, nullptr);
}

// Handle 99 is the last duplicate (3 | 32 | 64): closing the library must free its engine
// and forget the configuration it shares, as for every other handle.
TEST_F(SimulateApiTest, TheLastDuplicateHandleIsClearedWithTheLibrary) {
  // Three opens give handles 1, 2 and 3. Duplicating 3 sets bit 32 (35), and duplicating that
  // duplicate sets bit 64 (99).
  for (int i = 0; i < 3; ++i) Open(kBilume44);
  int first = -5;
  ASSERT_EQ(simulateOpenDuplicateScanner(3, &first, 0), 0);
  ASSERT_EQ(first, 35);
  int last = -5;
  ASSERT_EQ(simulateOpenDuplicateScanner(35, &last, 0), 0);
  ASSERT_EQ(last, 99);
  ASSERT_NE(Value(g_ScannerInfo[99].pCorvane), nullptr);
  processing->Clear();
  EXPECT_EQ(simulateCloseLib(), 0);
  EXPECT_EQ(Value(g_ScannerInfo[99].bIsSoftwareScanner), 0);
  EXPECT_EQ(Value(g_ScannerInfo[99].pConfMgr), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[99].pCorvane), nullptr);
  // Three scanners and two duplicates, each engine stopped and deleted once.
  EXPECT_EQ(processing->CallsOf("StopAndDeleteEngine").size(), 5u);
  // Reopening resets the record's flash version to -1, and it gives TearDown an open library to
  // close.
  EXPECT_EQ(simulateOpenLib(), 0);
  EXPECT_EQ(Value(g_ScannerInfo[99].iSpecialFlashVersion), -1);
}

// These callbacks matter by address only: the tests compare the pointers stored in the record with
// them.
int GetRawBuffer(void*) { return 0; }
int HandOverRawBuffer(void*) { return 0; }
void EndOfRaw(int, int) {}
int GetFilledRawBuffer(void*, int*) { return 0; }
void GiveBackRawBuffer(void*) {}
void EndOfConversion(int, int) {}

TEST_F(SimulateApiTest, InitModesSetTheCallbacksOfTheHandleAndDropItsRawFiles) {
  constexpr int h = 3;
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; h can be used inside
    // them as it is constexpr.
    int (*init)();
    int mode;
    bool raw;
    bool conversion;
    const char* logLine;
  };
  const Case cases[] = {
      {"raw", [] { return scanInitRaw(h, GetRawBuffer, HandOverRawBuffer, EndOfRaw); }, 1, true,
       false, "Raw scan requested by client"},
      {"conversion",
       [] { return scanInitConvert(h, GetFilledRawBuffer, GiveBackRawBuffer, EndOfConversion); },
       2, false, true, "Conversion scan requested by client"},
      {"combined", [] { return scanInitCombined(h); }, 0, false, false,
       "Combined scan requested by client"},
  };
  // The cases share one handle, so each also has to clear what the one before it set: conversion
  // drops the raw callbacks, and combined, run last, drops those of conversion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both raw files are planted anew for each case, so every init call must drop them itself. The
    // record takes over the two objects.
    g_ScannerInfo[h].pRecordingRawFile = new OrmRawFile;
    g_ScannerInfo[h].pReplayRawFile = new OrmRawFile;
    EXPECT_EQ(c.init(), 0);
    const tScannerEntry& record = g_ScannerInfo[h];
    EXPECT_EQ(Value(record.iInitMode), c.mode);
    EXPECT_EQ(Value(record.fpGetEmptyRawBuffer), c.raw ? &GetRawBuffer : nullptr);
    EXPECT_EQ(Value(record.fpHandOverRawBuffer), c.raw ? &HandOverRawBuffer : nullptr);
    EXPECT_EQ(Value(record.fpEndOfRawScan), c.raw ? &EndOfRaw : nullptr);
    EXPECT_EQ(Value(record.fpGetFilledRawBuffer), c.conversion ? &GetFilledRawBuffer : nullptr);
    EXPECT_EQ(Value(record.fpGiveBackRawBuffer), c.conversion ? &GiveBackRawBuffer : nullptr);
    EXPECT_EQ(Value(record.fpEndOfConversion), c.conversion ? &EndOfConversion : nullptr);
    EXPECT_EQ(Value(record.pRecordingRawFile), nullptr);
    EXPECT_EQ(Value(record.pReplayRawFile), nullptr);
    EXPECT_EQ(CountOf(processing->LogLines(), c.logLine), 1);
    EXPECT_NE(Log().find(std::string("Return value from ") + (c.mode == 0   ? "scanInitCombined"
                                                               : c.mode == 1 ? "scanInitRaw"
                                                                             : "scanInitConvert")),
              std::string::npos);
  }

  EXPECT_EQ(scanInitRaw(100, GetRawBuffer, HandOverRawBuffer, EndOfRaw), -153);
  EXPECT_EQ(scanInitConvert(-1, GetFilledRawBuffer, GiveBackRawBuffer, EndOfConversion), -153);
  EXPECT_EQ(scanInitCombined(100), -153);
  // One line from each of the three accepted calls; the refused ones log nothing.
  EXPECT_EQ(CountOf(processing->LogLines(), "requested by client"), 3);
}

TEST_F(SimulateApiTest, RawAndConversionModesNeedEveryCallback) {
  constexpr int h = 3;
  // Sets a known starting point, mode 0 without callbacks, which the refused calls below must
  // leave as it is.
  ASSERT_EQ(scanInitCombined(h), 0);
  // Each call lacks at least one callback, in varying positions, so checking just the first or the
  // last would not be enough.
  const std::vector<std::function<int()>> calls = {
      [] { return scanInitRaw(h, nullptr, nullptr, nullptr); },
      [] { return scanInitRaw(h, GetRawBuffer, HandOverRawBuffer, nullptr); },
      [] { return scanInitRaw(h, nullptr, HandOverRawBuffer, EndOfRaw); },
      [] { return scanInitConvert(h, nullptr, nullptr, nullptr); },
      [] { return scanInitConvert(h, GetFilledRawBuffer, nullptr, EndOfConversion); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i](), SCAN_RESULT_NOT_SUPPORTED);
    // The handle keeps its combined scan.
    EXPECT_EQ(Value(g_ScannerInfo[h].iInitMode), 0);
    EXPECT_EQ(Value(g_ScannerInfo[h].fpGetEmptyRawBuffer), nullptr);
    EXPECT_EQ(Value(g_ScannerInfo[h].fpGetFilledRawBuffer), nullptr);
  }
  // The handle is checked before the callbacks: with both wrong, the answer is the one for the
  // handle.
  EXPECT_EQ(scanInitRaw(100, nullptr, nullptr, nullptr), -153);
}

}  // namespace
