// Raw scan files at paths a host gives: a recording never writes through what is planted
// at its name, and a pipe at the name of a recording or a replay is refused at once,
// without holding the library lock that other handles' commands wait for.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "access/raw_file.h"
#include "access/scan_api.h"
#include "access/simulate_api.h"
#include "testing/bounded_wait.h"
#include "testing/host_processing_fixture.h"

namespace {

using qx::testing::CWatchdog;
using qx::testing::HostProcessingTest;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RawFilePaths : public HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    ASSERT_EQ(simulateOpenLib(), 0);
    ASSERT_EQ(simulateOpenScanner(&h, 1), 0);
  }
  void TearDown() override {
    simulateCloseScanner(h);
    simulateCloseLib();
    HostProcessingTest::TearDown();
  }
  std::string File(const char* name) const { return m_settings.Dir().File(name); }

  int h = -1;
};

TEST_F(RawFilePaths, ARecordingNeverWritesThroughALinkPlantedAtItsName) {
  const std::string other = File("others_file");
  { std::ofstream(other, std::ios::binary) << "not the recording's"; }
  const std::string path = File("recording.raw");
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  ASSERT_EQ(scanToRawFile(h, nullptr, path.c_str()), 0);
  ASSERT_EQ(simulateCloseScanner(h), 0);
  // The file the link named is as it was; the recording took the link's place.
  EXPECT_EQ(Contents(other), "not the recording's");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, static_cast<off_t>(OrmRawFile::kFixedHeaderLength + OrmRawFile::kSettingsLength));
}

TEST_F(RawFilePaths, APipeAtTheNameOfARecordingOrAReplayIsRefusedAtOnce) {
  const std::string pipe = File("pipe.raw");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct tCase {
    const char* name;
    std::function<int()> call;
  };
  tScanSettings settings{};
  const tCase cases[] = {
      {"scanFromRawFile", [&] { return scanFromRawFile(h, pipe.c_str(), &settings); }},
      {"scanToRawFile", [&] { return scanToRawFile(h, nullptr, pipe.c_str()); }},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> result{1};
    CWatchdog watchdog(std::string(c.name) + " with a pipe nobody opens at its path to return",
                       std::chrono::seconds(10));
    std::thread call([&] { result = c.call(); });
    // Another command waits for the library lock meanwhile: it gets it.
    EXPECT_EQ(scanTestUnitReady(h), 0);
    call.join();
    EXPECT_EQ(result.load(), SCAN_RESULT_NOT_SUPPORTED);
  }
}

// A replay reads the file a link names: only what it opens must be a regular file (a
// recording's own name is never written through a link, a replay writes nothing).
TEST_F(RawFilePaths, AReplayThroughALinkToAValidRecordingReadsIt) {
  const std::string path = File("recording.raw");
  ASSERT_EQ(scanToRawFile(h, nullptr, path.c_str()), 0);
  ASSERT_EQ(simulateCloseScanner(h), 0);
  ASSERT_EQ(simulateOpenScanner(&h, 1), 0);
  const std::string link = File("link.raw");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  tScanSettings direct{};
  std::memset(&direct, 0xA5, sizeof direct);
  ASSERT_EQ(scanFromRawFile(h, path.c_str(), &direct), 0);
  for (const std::string& name : {link, path}) {
    SCOPED_TRACE(name);
    tScanSettings settings{};
    std::memset(&settings, 0xA5, sizeof settings);
    EXPECT_EQ(scanFromRawFile(h, name.c_str(), &settings), 0);
    EXPECT_EQ(std::memcmp(&settings, &direct, sizeof settings), 0);
  }
}

}  // namespace
