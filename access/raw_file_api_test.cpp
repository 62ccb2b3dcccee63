/*
 * Tests the flat raw file functions against a fake host whose buffers are globals. Allocate lends
 * g_header, Commit copies the finished header into g_committed, and ReadCommitted plays that copy
 * back from g_at, so a header can make a round trip without a disk file. The fixture fills one
 * entry of the global scanner table, and the recording processing object logs the calls that the
 * tests then check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/models/conf_mgr.h"
#include "access/raw_file.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "testing/recording_host_processing.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::RecordingHostProcessing;
using qx::testing::TempDir;

constexpr int kHandle = 5;
// The sizes add up to 2150, and the empty second set checks that a set may leave the position
// where it was.
constexpr std::uint32_t kSetSizes[4] = {100, 0, 2000, 50};

std::vector<std::uint8_t> g_header;
std::string g_committed;
void Allocate(unsigned char** buffer) {
  // 4096 bytes leave room for the 2254-byte header these sizes produce.
  g_header.assign(4096, 0);
  *buffer = g_header.data();
}
void Commit(unsigned char* buffer, unsigned int length) {
  g_committed.assign(reinterpret_cast<const char*>(buffer), length);
}
std::size_t g_at = 0;
unsigned int ReadCommitted(unsigned char* destination, unsigned int n) {
  // Near the end fewer bytes than asked are returned, which HeaderReader takes as failure.
  const std::size_t moved = std::min<std::size_t>(n, g_committed.size() - g_at);
  std::memcpy(destination, g_committed.data() + g_at, moved);
  g_at += moved;
  return static_cast<unsigned int>(moved);
}

// A software scanner's record: an engine (never dereferenced by the flat interface here)
// and a model configuration.
class RawFileApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    processing.SetDataSetSizes(kSetSizes);
    // Only a non-null pointer is needed to pass the engine check, so the address of an int will
    // do.
    g_ScannerInfo[kHandle].pCorvane = reinterpret_cast<CCorvane*>(&engineStandIn);
    g_ScannerInfo[kHandle].pConfMgr = &conf;
    g_committed.clear();
    g_at = 0;
  }
  void TearDown() override {
    ReleaseRawFiles(kHandle);
    // The table outlives the fixture, so pointers to its members must not stay behind.
    g_ScannerInfo[kHandle].pCorvane = nullptr;
    g_ScannerInfo[kHandle].pConfMgr = nullptr;
  }
  RecordingHostProcessing processing;
  CConfMgr conf;
  int engineStandIn = 0;
  TempDir dir;
};

TEST_F(RawFileApiTest, HeaderWrittenAndReadBackThroughTheHostCallbacks) {
  tScanSettings settings{};
  settings.SimScanner = 999;
  settings.dpi_x = 600;
  ASSERT_EQ(writeRawFileHeader(kHandle, &settings, Allocate, Commit), 0);
  EXPECT_EQ(settings.SimScanner, conf.SIM_GetSimType());
  // 16 fixed bytes, 88 of settings and 2150 of calibration.
  EXPECT_EQ(g_committed.size(), 2254u);
  EXPECT_EQ(processing.CallsOf("ReadWriteData").size(), 4u);
  const auto log = processing.CallsOf("LogText");
  // One start line, one end line, 17 settings and the calibration length make 20.
  ASSERT_GE(log.size(), 20u);
  EXPECT_NE(log.back().find("  GetCalibDataLength : 2150"), std::string::npos);

  // Clearing the log makes index 3 below the fourth load rather than the fourth store.
  processing.Clear();
  tScanSettings back{};
  ASSERT_EQ(readRawFileHeader(kHandle, &back, ReadCommitted), 0);
  EXPECT_EQ(back.dpi_x, 600);
  // The last set starts after 100 + 0 + 2000 bytes, counted from the start of the calibration
  // block, not of the header.
  EXPECT_EQ(processing.CallsOf("ReadWriteData")[3], "ReadWriteData(5, load, 3, 0, at 2100)");
  EXPECT_EQ(processing.CallsOf("NotifyEngine"),
            (std::vector<std::string>{"NotifyEngine(5, 6)", "NotifyEngine(5, 3)"}));
}

TEST_F(RawFileApiTest, HeaderFunctionsRefuseRecordsWithoutEngineOrConfiguration) {
  tScanSettings settings{};
  g_ScannerInfo[kHandle].pConfMgr = nullptr;
  EXPECT_EQ(writeRawFileHeader(kHandle, &settings, Allocate, Commit), -115);
  EXPECT_EQ(readRawFileHeader(kHandle, &settings, ReadCommitted), -115);
  g_ScannerInfo[kHandle].pConfMgr = &conf;
  g_ScannerInfo[kHandle].pCorvane = nullptr;
  EXPECT_EQ(writeRawFileHeader(kHandle, &settings, Allocate, Commit), -115);
  // Handles outside the table must be refused before they are used as an index.
  EXPECT_EQ(writeRawFileHeader(-1, &settings, Allocate, Commit), -115);
  EXPECT_EQ(writeRawFileHeader(100, &settings, Allocate, Commit), -115);
  EXPECT_EQ(readRawFileHeader(100, &settings, ReadCommitted), -115);
  EXPECT_TRUE(processing.CallsOf("ReadWriteData").empty());
}

TEST_F(RawFileApiTest, FailedDataSetOrShortHeaderFails) {
  tScanSettings settings{};
  processing.SetResult("ReadWriteData", -7);
  EXPECT_EQ(writeRawFileHeader(kHandle, &settings, Allocate, Commit), -115);
  // A failing data set ends HeaderWriter before it calls commit, so the host receives no partial
  // header.
  EXPECT_TRUE(g_committed.empty());
  processing.SetResult("ReadWriteData", 0);
  ASSERT_EQ(writeRawFileHeader(kHandle, &settings, Allocate, Commit), 0);
  // With one byte missing, the calibration read delivers 2149 of 2150 bytes, so no set is loaded
  // and the engine is not notified.
  g_committed.resize(g_committed.size() - 1);
  processing.Clear();
  EXPECT_EQ(readRawFileHeader(kHandle, &settings, ReadCommitted), -115);
  EXPECT_TRUE(processing.CallsOf("ReadWriteData").empty());
  EXPECT_TRUE(processing.CallsOf("NotifyEngine").empty());
}

TEST_F(RawFileApiTest, RecordingAndReplayNeedAnOpenLibrary) {
  // With no scanner object both functions return before Attach, so no file object is created.
  ASSERT_EQ(g_pScanner, nullptr);
  tScanSettings settings{};
  EXPECT_EQ(scanToRawFile(kHandle, nullptr, dir.File("r.raw").c_str()), -115);
  EXPECT_EQ(scanFromRawFile(kHandle, dir.File("r.raw").c_str(), &settings), -115);
  EXPECT_EQ(scanFromRawFile(200, dir.File("r.raw").c_str(), &settings), -115);
}

}  // namespace
