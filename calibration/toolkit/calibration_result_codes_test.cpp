/*
 * Checks how calibration and scanner error ids become composite codes and how codes become texts.
 * The bit layout is composed a second time by a small Python script, so a mistake in the shared
 * C++ helpers cannot confirm itself. Further tests pin the table's size, order and severities,
 * which the codes depend on. The ResultTexts fixture sends the log to a temporary file, because
 * one lookup reports missing texts there. The last group follows GetErrorMessage through its
 * prefixed, translated and unknown results.
 */
#include "calibration/toolkit/calibration_result_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "calibration/toolkit/calibration_log.h"
#include "runtime/message_tables.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

using ormErrorNS::CalibrationErrorTable;

// Composes a code from a severity and an id as a reader of the result files would,
// with nothing of ours in between.
constexpr const char* kPythonCodes = R"(
import sys
for pair in open(sys.argv[1]).read().split():
    i, s = (int(x) for x in pair.split(':'))
    code = (0x80000000 if s != 3 else 0) | ((s & 3) << 25) | (0x37 << 16) | i
    print('%d:0x%08X' % (i, code))
)";

// Prints eight upper-case digits, the same form as the script's %08X, so that both sides can be
// compared as text. The cast keeps codes with the top bit set from being formatted as negative
// numbers.
std::string Hex(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned int>(code));
  return text;
}

TEST(CalibrationResultCodes, CodesOfTheTableMatchAnIndependentComposition) {
  qx::testing::TempDir dir;
  std::string input;
  // Each row becomes "id:severity" and a space, the form that the script splits on white space and
  // then on the colon.
  for (const auto& row : CalibrationErrorTable) input += std::to_string(row.m_usId) + ":" + std::to_string(row.m_uiSeverity) + " ";
  const std::string path = dir.Write("pairs.txt", input);
  bool ok = false;
  const std::string out = qx::testing::RunPython(kPythonCodes, {path}, ok);
  // Without a successful run the output holds no codes to parse, so the test stops here and shows
  // what Python printed.
  ASSERT_TRUE(ok) << out;
  std::istringstream lines(out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::size_t colon = line.find(':');
    const unsigned int id = static_cast<unsigned int>(std::stoul(line.substr(0, colon)));
    // Ids 1100 and 1101 come up twice, once per row. Both lines match because rows with the same
    // id have the same severity.
    EXPECT_EQ(Hex(MapOrmTestErrorIDToOrmResult(id)), line.substr(colon + 1)) << "id " << id;
  }
  // The loop compares only the lines it receives; the count makes sure that no row is missing from
  // the output.
  EXPECT_EQ(count, ormErrorNS::kCalibrationErrorTableRows);
}

TEST(CalibrationResultCodes, CodesOfChosenIds) {
  // Id 105 has severity 3: no top bit, 3 << 25 is 0x06000000, and with 0x00370000 and 0x69 the
  // code is 0x06370069. Id 1100 has severity 2, so the top bit and 0x04000000 give 0x8437044C. Id
  // 102 has no row. 0x10078 has the low 16 bits of id 120 but must not match it, so an id is not
  // cut to 16 bits first.
  const std::map<unsigned int, unsigned int> cases = {
      {120, 0x80370078}, {105, 0x06370069}, {102, 0},          {0x10078, 0},
      {57350, 0x8437E006}, {301, 0x0637012D}, {1199, 0x843704AF}, {1100, 0x8437044C}};
  for (const auto& [id, code] : cases) EXPECT_EQ(Hex(MapOrmTestErrorIDToOrmResult(id)), Hex(static_cast<int>(code))) << id;
  // 40035 is 0x9C63; facility 0x64 and severity 1 give the upper half 0x8264.
  EXPECT_EQ(Hex(MapScannerErrorIDToOrmResult(40035)), "0x82649C63");
  EXPECT_EQ(MapScannerErrorIDToOrmResult(1), 0);
}

TEST(CalibrationErrorTable, HoldsItsRowsInOrderWithTheirSeverities) {
  // Stops the test on a wrong size, because the last row is read by its index below.
  ASSERT_EQ(std::size(CalibrationErrorTable), 486u);
  EXPECT_EQ(CalibrationErrorTable[0].m_usId, 101);
  EXPECT_EQ(CalibrationErrorTable[485].m_usId, 1199);
  // The sets hold the ids of severity 1, 0 and 3 in this order. An id in none of them must have
  // severity 2, so a new table row of another severity has to be entered here as well.
  const std::set<unsigned int> support = {107, 111, 203, 861, 867, 868, 926, 948, 958, 961, 962, 964, 965, 970, 974, 975, 976, 978, 981, 982, 983, 984, 985, 986, 997, 998, 1005, 1006, 1013, 1014, 1023, 1026, 1027, 1029, 1036, 1039, 1072, 1073, 1074, 1081, 1091, 1095, 1182, 1183, 1184, 1188};
  const std::set<unsigned int> user = {101, 103, 104, 108, 109, 110, 113, 116, 117, 120, 122, 201, 204, 205, 206, 207, 210, 211, 212, 213, 214, 303, 315, 317, 318, 319, 320, 321, 322, 323, 324, 325, 326, 327, 328, 350, 351, 352, 401, 402, 503, 506, 508, 509, 510, 511, 512, 513, 518, 520, 521, 522, 523, 525, 527, 530, 531, 601, 602, 603, 604, 605, 607, 608, 609, 612, 613, 845, 846, 849, 850, 853, 854, 855, 856, 857, 858, 859, 884, 885, 886, 887, 899, 900, 925, 937, 940, 945, 946, 947, 988, 989, 992, 1004, 1007, 1008, 1012, 1024, 1025, 1028, 1037, 1038, 1048, 1159, 1164, 1168, 1169, 1170, 1171, 1172, 1174, 1175, 1176, 1177, 1178, 1185, 1193};
  const std::set<unsigned int> warnings = {105, 301};
  std::map<unsigned int, unsigned int> severityOfId;
  for (const auto& row : CalibrationErrorTable) {
    unsigned int expected = 2;
    if (warnings.count(row.m_usId)) expected = 3;
    if (support.count(row.m_usId)) expected = 1;
    if (user.count(row.m_usId)) expected = 0;
    EXPECT_EQ(row.m_uiSeverity, expected) << row.m_usId;
    EXPECT_EQ(row.m_usPriority, 2000) << row.m_usId;
    // The sequence and short text have to be empty strings, not null pointers.
    EXPECT_STREQ(row.m_szSequence, "");
    EXPECT_STREQ(row.m_szShortText, "");
    ASSERT_NE(row.m_szMessage, nullptr);
    // Rows that share an id share the severity, so the first row forms every code.
    const auto [it, fresh] = severityOfId.emplace(row.m_usId, row.m_uiSeverity);
    // emplace keeps the first row's severity when the id is already there, so a repeated row is
    // compared with the first one, which is the row a lookup finds.
    if (!fresh) {
      EXPECT_EQ(it->second, row.m_uiSeverity) << "id " << row.m_usId;
    }
  }
  // The scanner table's repeated id must share its severity too.
  std::map<unsigned int, unsigned int> scannerSeverity;
  // MapScannerErrorIDToOrmResult forms codes from this table by id alone, so rows with one id but
  // different severities would make the code ambiguous.
  for (const auto& row : ormErrorNS::ScannerErrorTable) {
    const auto [it, fresh] = scannerSeverity.emplace(row.m_usId, row.m_uiSeverity);
    if (!fresh) {
      EXPECT_EQ(it->second, row.m_uiSeverity) << "scanner id " << row.m_usId;
    }
  }
}

TEST(CalibrationErrorTable, MessagesNameNoParticularPlatform) {
  for (const auto& row : CalibrationErrorTable) {
    for (const char* word : {"Windows", "ErrorOut", "WIA", "C:-drive", "Administrator mode", "System Properties"}) {
      // strstr gives null when the word does not occur; the comparison is case-sensitive.
      EXPECT_EQ(std::strstr(row.m_szMessage, word), nullptr) << row.m_usId << ": " << row.m_szMessage;
    }
  }
}

// Directs the calibration log to a file in the fixture's own temporary folder, so each test sees
// only its own lines. TearDown switches the log off while m_dir still exists, since members are
// destroyed after it has run.
class ResultTexts : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFile(m_dir.File("cal.log")); }
  void TearDown() override { log_InitDisable(); }
  std::string Log() const { return qx::testing::TempDir::Read(m_dir.File("cal.log")); }
  qx::testing::TempDir m_dir;
};

TEST_F(ResultTexts, ConstantTextsOfCodes) {
  EXPECT_STREQ(MapOrmResultToText(static_cast<int>(0x80370078)), "User cancelled.");
  // 0x44C and 0x44D are 1100 and 1101, the ids with two rows each; these are the messages of the
  // first rows.
  EXPECT_STREQ(MapOrmResultToText(static_cast<int>(0x8437044C)), "Scan Line positioning test failed");
  EXPECT_STREQ(MapOrmResultToText(static_cast<int>(0x8437044D)), "Scan Line positioning test not within limits");
  // 0x66 is 102, which has no row. A calibration code then gives null, not the "No text found"
  // constant, and the empty log at the end covers this case too.
  EXPECT_EQ(MapOrmResultToText(static_cast<int>(0x80370066)), nullptr);
  EXPECT_STREQ(MapOrmResultToText(0x00330001), ormErrorNS::TransportErrorTable[0].m_szMessage);
  EXPECT_STREQ(MapOrmResultToText(static_cast<int>(0x82649C63)), ormErrorNS::ScannerErrorTable[0].m_szMessage);
  EXPECT_EQ(Log(), "") << "a text found logs nothing";
}

TEST_F(ResultTexts, ACodeWithoutTextIsLoggedAndNamedSo) {
  EXPECT_STREQ(MapOrmResultToText(0x12345678), "No text found to OrmResult");
  // The facility is the scanner's, but no row has id 0xFFFF, so a known facility alone is not
  // enough for a text.
  EXPECT_STREQ(MapOrmResultToText(0x0064FFFF), "No text found to OrmResult");
  // The log carries the number that the returned constant leaves out, in decimal and in hex
  // without leading zeros.
  EXPECT_EQ(Log(), "No text found to OrmResult 305419896 ( 0x12345678)\n"
                   "No text found to OrmResult 6619135 ( 0x64FFFF)\n");
}

TEST(ErrorMessages, TextsForTheResultFile) {
  EXPECT_EQ(ormErrorNS::GetErrorMessage(static_cast<int>(0x80370078), false), "55-120\nUser cancelled.");
  // The calibration table has no localised texts: the flat interface is asked, which
  // has none for this code either.
  EXPECT_EQ(ormErrorNS::GetErrorMessage(static_cast<int>(0x80370078), true), "Unknown error code : 0x80370078 (-2143879048)");
  // Id 102 has no row and the flat interface has no text for the code, so the last fallback prints
  // it in hex and as a signed decimal number.
  EXPECT_EQ(ormErrorNS::GetErrorMessage(static_cast<int>(0x80370066), false), "Unknown error code : 0x80370066 (-2143879066)");
  // Library return codes: the flat interface's text unless a user asks about a code
  // only support can correct.
  const std::string library = ormErrorNS::GetErrorMessage(0x00330001, true);
  // The user flag does not withhold this text, because the code is in neither of the two
  // categories kept from users.
  EXPECT_EQ(library, std::string("51-1\n") + ormErrorNS::TransportErrorTable[0].m_szMessage);
  const int support = static_cast<int>(0x82330002);
  // Asked without the user flag, a support code gives its table text with the prefix 51-2.
  EXPECT_EQ(ormErrorNS::GetErrorMessage(support, false), std::string("51-2\n") + ormErrorNS::TransportErrorTable[1].m_szMessage);
  // Any other facility is read as a sense value: 0 is the scanner's "no sense".
  EXPECT_EQ(ormErrorNS::GetErrorMessage(0, false), "100-1000\nNo sense information");
}

TEST(ErrorMessages, AListJoinsEveryMessageWithALineFeed) {
  EXPECT_EQ(ormErrorNS::GetErrorMessage(std::vector<int>{}), "");
  // The line feed inside the first message separates prefix and text; the one after each message
  // comes from the list. The second entry shows that an unknown code does not end the list.
  EXPECT_EQ(ormErrorNS::GetErrorMessage(std::vector<int>{static_cast<int>(0x80370078), static_cast<int>(0x80370066)}),
            "55-120\nUser cancelled.\nUnknown error code : 0x80370066 (-2143879066)\n");
}

TEST(ErrorMessages, InitialisingARegistryEmptiesItsPlainMessages) {
  COrmWinErrors registry;
  // A message is planted first, since a lookup failing in a registry that was empty from the start
  // would prove nothing.
  ASSERT_TRUE(registry.AddError(static_cast<int>(0x80370078), "old"));
  ormErrorNS::InitializeErrors(registry);
  char* message = nullptr;
  EXPECT_FALSE(registry.GetErrorMessage(static_cast<int>(0x80370078), &message, false));
}

}  // namespace
