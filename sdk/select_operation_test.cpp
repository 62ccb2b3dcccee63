/*
 * Tests selection and the reading of scanner information through the session's public calls, with
 * a fake front end whose shared state each test adjusts before calling Select. Results are checked
 * in three places: the returned code, the cached information and the text of the session log. Most
 * tests use a fixture with a session of its own; the last one needs the process-wide session,
 * because the image library's log callbacks have no session argument. The image library's globals
 * are shared by all tests in the process.
 */
#include "sdk/select_operation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/global_vars.h"
#include "sdk/implementation.h"
#include "testing/fake_session_scanner.h"
#include "testing/sdk_session.h"
#include "testing/temp_dir.h"

namespace QxSdkImplementation {
namespace {

using qx::testing::FakeSessionScanner;
using qx::testing::FakeSessionScannerState;
using qx::testing::SdkOpenOptions;
using qx::testing::SdkSelectOptions;
using qx::testing::TempDir;

// Holds an open session logging at full level into a temporary directory. The session is declared
// last and so destroyed first, while the directory, the fake's state and the callback list it uses
// still exist.
struct SelectFixture {
  TempDir dir;
  std::shared_ptr<FakeSessionScannerState> scanner = std::make_shared<FakeSessionScannerState>();
  std::vector<tCallbacks> installed;
  std::unique_ptr<Implementation> session;

  SelectFixture() {
    Hooks hooks = DefaultHooks();
    hooks.createScanner = FakeSessionScanner::Factory(scanner);
    // Records each callback record instead of handing it to the access library, and answers 0 for
    // success. The lambda holds this, so a fixture must stay where it was built.
    hooks.installCallbacks = [this](tCallbacks callbacks) {
      installed.push_back(callbacks);
      return 0;
    };
    session = std::make_unique<Implementation>(hooks);
    EXPECT_EQ(session->Open(SdkOpenOptions(QxSdk::LogAll, dir.Path().string())), QxSdk::Ok);
  }
  QxSdk::Result Select(const std::string& id) { return session->Select(SdkSelectOptions(id)); }
  // Reads the log file afresh on each call, so lines written since the last check are seen.
  std::vector<std::string> Messages() const {
    return qx::testing::SessionLogLines(TempDir::Read(dir.File("qx_sdk.log")), qx::testing::kSessionLogTextColumn);
  }
  bool Logged(const std::string& message) const {
    const std::vector<std::string> m = Messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
  QxSdk::ScannerInfo Info() {
    QxSdk::ScannerInfo info{};
    EXPECT_EQ(session->GetScannerInfo(info), QxSdk::Ok);
    return info;
  }
};

TEST(SelectTest, ListsOnlyTheSecondBrandAndSelectsTheFirstScannerFound) {
  SelectFixture f;
  f.scanner->attached = {"a", "b"};
  QX::CGlobalVars& globals = QX::CGlobalVars::Instance();
  // Both switches start at 1 so that the zeros expected below can only come from Select.
  globals.m_iDemoScanner = 1;
  globals.m_iOrmandScanner = 1;
  ASSERT_EQ(f.Select("USB"), QxSdk::Ok);
  EXPECT_EQ(globals.m_iDemoScanner, 0);
  EXPECT_EQ(globals.m_iOrmandScanner, 0);
  EXPECT_EQ(globals.m_iVelmoraScanner, 2);
  EXPECT_EQ(globals.m_sLogPath, f.dir.Path().string() + "/");
  EXPECT_EQ(globals.m_fpLogCallbackA, &GlobalLogCallbackA);
  EXPECT_EQ(f.scanner->selected, "a");
  EXPECT_TRUE(f.Logged("SelectOperation::Run - Found scanners: a, b"));
  EXPECT_TRUE(f.Logged("SelectOperation::Run - Set scanner: 0"));
  EXPECT_TRUE(f.Logged("SelectOperation::Run - Exit"));

  const QxSdk::ScannerInfo info = f.Info();
  EXPECT_STREQ(info.name, "a");
  EXPECT_STREQ(info.firmware, "2.14 (r7)");
  EXPECT_EQ(info.scanner_family, 999);
  EXPECT_EQ(info.min_dpi, 50);
  EXPECT_EQ(info.physical_dpi, 600);
  EXPECT_EQ(info.min_width, 1);
  // Widths and lengths are in 1/1200 inch: 44 inches give 52800, and 600 inches give the 720000
  // that the log line below shows.
  EXPECT_EQ(info.max_width, 44 * 1200);
  EXPECT_EQ(info.min_length, 1);
  EXPECT_EQ(info.max_length, 600 * 1200);
  EXPECT_TRUE(f.Logged("GetScannerInfoOperation::Run - min_width: 1"));
  EXPECT_TRUE(f.Logged("GetScannerInfoOperation::Run - ormScannerProp_naMaxScanLength: 720000"));
}

TEST(SelectTest, TheIdSelectsUsbOrIsHandedOnAsTheNetworkAddress) {
  struct Case {
    std::string id;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"USB", ""},
      {"USBx", ""},
      {"usb", "usb"},
      {"192.168.7.20", "192.168.7.20"},
      // Sixteen characters with no terminator: the record keeps fifteen.
      {"0123456789abcdef", "0123456789abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh fixture for each case keeps the list of installed records at exactly one.
    SelectFixture f;
    ASSERT_EQ(f.Select(c.id), QxSdk::Ok);
    ASSERT_EQ(f.installed.size(), 1u);
    const tCallbacks& record = f.installed[0];
    // The length is bounded by the field's sixteen bytes, so a missing terminator would show up as
    // a failed check and not as a read past the field.
    EXPECT_EQ(std::string(record.szScannerAddress, strnlen(record.szScannerAddress, 16)), c.address);
    EXPECT_EQ(record.szScannerAddress[15], '\0');
    EXPECT_STREQ(record.psTraceFolderPath, f.dir.Path().c_str());
    EXPECT_EQ(record.psTmpFolderPath, record.psTraceFolderPath);
    // EXPECT_EQ takes its arguments by reference, which cannot bind to a packed field, hence the
    // local copy.
    const unsigned int port = record.dwTcpPort;  // the record is packed
    EXPECT_EQ(port, 0u);
  }
}

// The fake initialises without error here, so the run gets as far as the empty-list check and its
// own code, 61-4016, which the session maps to NoScanner. The state returns to open, from which
// Select may be called again.
TEST(SelectTest, AnEmptyListGivesNoScanner) {
  SelectFixture f;
  f.scanner->attached.clear();
  EXPECT_EQ(f.Select("USB"), QxSdk::NoScanner);
  EXPECT_EQ(f.session->GetState().m_Operation, eOpen);
  EXPECT_TRUE(f.Logged("61-4016 (0x843d0fb0) --> 5"));
  EXPECT_FALSE(f.Logged("SelectOperation::Run - Exit"));
}

TEST(SelectTest, FailuresOfTheFrontEndEndTheSelectWithTheirCode) {
  {
    SelectFixture f;
    // The driver layer's code differs from the empty-list one, yet the host gets the same
    // NoScanner.
    f.scanner->initializeResult = NoScannerFoundCode();
    EXPECT_EQ(f.Select("USB"), QxSdk::NoScanner);
    EXPECT_TRUE(f.Logged("SelectOperation::Run - Initialize: " + std::to_string(NoScannerFoundCode())));
  }
  {
    SelectFixture f;
    // Initialisation succeeds and the first property read fails, before a scanner is chosen.
    f.scanner->missing = {"ormScannerProp_propScanner"};
    EXPECT_EQ(f.Select("USB"), QxSdk::InternalError);  // "Property not found." has no mapping
    EXPECT_EQ(f.session->GetState().m_Operation, eOpen);
  }
}

TEST(SelectTest, AMissingPropertyKeepsTheCachedInformation) {
  SelectFixture f;
  // This is the last property read, so every other read has succeeded by the time the operation
  // gives up; the missing Exit line shows that it stopped there.
  f.scanner->missing = {"ormScannerProp_naMaxScanLength"};
  EXPECT_EQ(f.Select("USB"), QxSdk::InternalError);
  EXPECT_EQ(f.session->GetState().m_Operation, eOpen);
  EXPECT_FALSE(f.Logged("GetScannerInfoOperation::Run - Exit"));
  // The scanner comes back with the property: the cache is filled now.
  f.scanner->missing.clear();
  ASSERT_EQ(f.Select("USB"), QxSdk::Ok);
  EXPECT_EQ(f.Info().max_length, 600 * 1200);
}

TEST(SelectTest, TheCacheKeepsItsValuesUntilEveryReadSucceeded) {
  SelectFixture f;
  // A name that does not fit its field leaves it as it was; a value of another type is
  // an internal error.
  f.scanner->attached = {std::string(128, 'n')};
  ASSERT_EQ(f.Select("USB"), QxSdk::Ok);
  const QxSdk::ScannerInfo info = f.Info();
  EXPECT_STREQ(info.name, "");
  EXPECT_EQ(info.scanner_family, 999);

  SelectFixture g;
  // The read itself succeeds and the conversion to int throws. The exception leaves the operation
  // and is turned into InternalError by the session's Select, which logs its text.
  g.scanner->wrongType = {"ormScannerProp_naMinDpiX"};
  EXPECT_EQ(g.Select("USB"), QxSdk::InternalError);
  EXPECT_TRUE(g.Logged("--- Select - std::exception: property value of another type"));
}

TEST(SelectTest, TheImageLibrarysLogLinesReachTheSessionLog) {
  TempDir dir;
  // The shared instance outlives this test, so its hooks are replaced for the duration and the
  // defaults put back after Close.
  Implementation& session = Implementation::Instance();
  auto scanner = std::make_shared<FakeSessionScannerState>();
  Hooks hooks = DefaultHooks();
  hooks.createScanner = FakeSessionScanner::Factory(scanner);
  hooks.installCallbacks = [](tCallbacks) { return 0; };
  session.SetHooks(hooks);
  ASSERT_EQ(session.Open(SdkOpenOptions(QxSdk::LogWarn, dir.Path().string())), QxSdk::Ok);
  ASSERT_EQ(session.Select(SdkSelectOptions("USB")), QxSdk::Ok);
  QX::CGlobalVars& globals = QX::CGlobalVars::Instance();
  globals.m_fpLogCallbackA(QX::CGlobalVars::eLogWarn, "narrow %d", 1);
  globals.m_fpLogCallbackW(QX::CGlobalVars::eLogError, L"wide %d", 2);
  // The session logs at warning level, so this line must not appear, nor any of Select's own
  // information lines.
  globals.m_fpLogCallbackA(QX::CGlobalVars::eLogInfo, "not at this level");
  ASSERT_EQ(session.Close(), QxSdk::Ok);
  // The callback pointer is still set after Close; the call must neither fail nor add a line.
  globals.m_fpLogCallbackA(QX::CGlobalVars::eLogFatal, "after the session");
  session.SetHooks(DefaultHooks());

  const std::vector<std::string> lines = qx::testing::SessionLogLines(TempDir::Read(dir.File("qx_sdk.log")));
  // Comparing the whole list also proves the absence of the two dropped lines. WARN is padded to
  // the width of ERROR before the tab.
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN \tnarrow 1", "ERROR\twide 2"}));
}

}  // namespace
}  // namespace QxSdkImplementation
