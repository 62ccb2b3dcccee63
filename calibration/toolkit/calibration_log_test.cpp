#include "calibration/toolkit/calibration_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

std::vector<std::string> Lines(const std::string& path) {
  std::istringstream in(TempDir::Read(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test starts and ends with the process-wide log off and at level 0.
class CalibrationLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log_InitDisable();
    TheLog().SetLogLevel(0);
  }
  void TearDown() override {
    log_InitDisable();
    TheLog().SetLogLevel(0);
  }
  TempDir m_dir;
};

TEST_F(CalibrationLog, WritesNothingAndCreatesNoFileBeforeAFileIsNamed) {
  Log_Msg("early", true);
  EXPECT_EQ(GetLogFile(), "");
  EXPECT_TRUE(m_dir.Names().empty());
}

TEST_F(CalibrationLog, InitWithAFolderWithOrWithoutSeparatorNamesOneFileAndStampsTheHeader) {
  const std::string folder = m_dir.Path().string();
  log_Init("head", "cal.log", folder.c_str());
  EXPECT_EQ(GetLogFile(), folder + "/cal.log");
  log_Init("second", "cal.log", (folder + "/").c_str());
  EXPECT_EQ(GetLogFile(), folder + "/cal.log");

  const std::vector<std::string> lines = Lines(folder + "/cal.log");
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t(.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[1], match, stamped)) << lines[1];
  EXPECT_EQ(match[1], "second");
  EXPECT_EQ(m_dir.Names(), std::vector<std::string>{"cal.log"});
}

TEST_F(CalibrationLog, InitWithoutAFolderTakesTheFileNameAlone) {
  log_Init("head", m_dir.File("alone.log").c_str(), "");
  EXPECT_EQ(GetLogFile(), m_dir.File("alone.log"));
}

TEST_F(CalibrationLog, TheSameNameKeepsTheOpenFileAndAnotherNameReopens) {
  const std::string path = m_dir.File("kept.log");
  SetLogFile(path);
  Log_Msg("one", false);
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // Still open on the removed file: the line goes there and no new file appears.
  SetLogFile(path);
  Log_Msg("two", false);
  EXPECT_TRUE(m_dir.Names().empty());

  SetLogFile(m_dir.File("other.log"));
  SetLogFile(path);
  Log_Msg("three", false);
  EXPECT_EQ(Lines(path), std::vector<std::string>{"three"});
}

TEST_F(CalibrationLog, LevelFilterDropsHigherLevelsUntilRaised) {
  const std::string path = m_dir.File("level.log");
  SetLogFile(path);
  TheLog().WriteLine(1, eNoTimeStamp, "phase hidden");
  TheLog().WriteLineFormat(1, "formatted %d", 1);
  TheLog().SetLogLevel(1);
  TheLog().WriteLine(1, eNoTimeStamp, "phase shown");
  TheLog().WriteLine(2, eNoTimeStamp, "detail hidden");
  EXPECT_EQ(Lines(path), std::vector<std::string>{"phase shown"});
}

TEST_F(CalibrationLog, TypedMessagesHaveTheirFixedShapes) {
  const std::string path = m_dir.File("typed.log");
  SetLogFile(path);
  Log_Msg_Error("E", 0x12345, false);
  Log_Msg_Error("E", 0xA, false);
  Log_Msg_Error("E", static_cast<int>(0x80370078), false);
  Log_Msg_Double("v", 3.14159);
  Log_Msg_Int("n", -7);
  Log_Msg_Hex("h", 255);
  Log_Msg_Char("c", 'x');
  Log_Msg_Txt("t", "text");
  Log_Msg_Txt("t", nullptr);
  EXPECT_EQ(Lines(path), (std::vector<std::string>{"E : ErrorNo = 0x2345", "E : ErrorNo = 0x000A",
                                                    "E : ErrorNo = 0x0078", "v =   3.14", "n = -7", "h = 0xFF",
                                                    "c = 'x'", "t = text", "t = "}));
}

TEST_F(CalibrationLog, MissingTextsWriteAnEmptyLineOrOnlyThePrefix) {
  const std::string path = m_dir.File("empty.log");
  SetLogFile(path);
  TheLog().WriteLine(0, eNoTimeStamp, nullptr);
  TheLog().Write(0, eTimeStamp, nullptr);
  const std::string text = TempDir::Read(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\t"))) << text;
}

TEST_F(CalibrationLog, FormattedMessagesAreCutAtTheBuffer) {
  const std::string path = m_dir.File("long.log");
  SetLogFile(path);
  const std::string longText(5000, 'q');
  TheLog().WriteLineFormat(0, "%s", longText.c_str());
  // Direct texts have no limit.
  TheLog().WriteLine(0, eNoTimeStamp, longText.c_str());
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(1023, 'q'));
  EXPECT_EQ(lines[1], longText);
}

TEST_F(CalibrationLog, DisableClosesTheFileAndDropsLaterWrites) {
  const std::string path = m_dir.File("off.log");
  SetLogFile(path);
  Log_Msg("kept", false);
  log_InitDisable();
  Log_Msg("dropped", false);
  EXPECT_EQ(Lines(path), std::vector<std::string>{"kept"});
}

TEST_F(CalibrationLog, AFileThatCannotBeOpenedDropsTheLineAndALaterWriteRetries) {
  const std::string path = m_dir.File("later/retry.log");
  SetLogFile(path);
  Log_Msg("lost", false);
  std::filesystem::create_directory(m_dir.Path() / "later");
  Log_Msg("found", false);
  EXPECT_EQ(Lines(path), std::vector<std::string>{"found"});
}

TEST_F(CalibrationLog, NeverWritesThroughASymbolicLink) {
  const std::string target = m_dir.Write("target.txt", "old\n");
  const std::string link = m_dir.File("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  SetLogFile(link);
  Log_Msg("planted", false);
  EXPECT_EQ(TempDir::Read(target), "old\n");
}

TEST_F(CalibrationLog, LinesOfConcurrentWritersStayWhole) {
  const std::string path = m_dir.File("threads.log");
  SetLogFile(path);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          TheLog().WriteLineFormat(0, eTimeStamp, "writer %d line %d end", t, i);
        } else {
          Log_Msg_Int("writer", t * 1000 + i);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\twriter (\d) line (\d+) end)");
  const std::regex plain(R"(writer = (\d+))");
  std::vector<int> seen(kThreads * 1000, 0);
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, stamped)) {
      ++seen[std::stoi(match[1]) * 1000 + std::stoi(match[2])];
    } else {
      ASSERT_TRUE(std::regex_match(line, match, plain)) << "torn line: " << line;
      ++seen[std::stoi(match[1])];
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[t * 1000 + i], 1) << t << " " << i;
  }
}

}  // namespace
