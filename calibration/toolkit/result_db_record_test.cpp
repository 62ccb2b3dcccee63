/*
 * Exercises the result record through a small derived class whose field list each test supplies.
 * Values are set by name or position and then checked in memory, in the appended file, and once
 * through Python's csv module as an independent reader. A fake clock takes the place of the
 * pauses, so the retry test can check their sum.
 */
#include "calibration/toolkit/result_db_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

// The enum has int as its fixed underlying type, so any number may be cast to it, even one without
// an enumerator.
ResultDbFieldName Name(int n) { return static_cast<ResultDbFieldName>(n); }

// A record whose fields the test lists.
class Record : public CResultDbDataStructure {
 public:
  // Calling the virtual CreateFieldList from a constructor works here because Record's own
  // override is the one in force; the base constructor could not do it. m_list is filled before
  // the body runs, and InitializeData follows because it sizes the values by the field list.
  explicit Record(std::vector<std::pair<int, ResultDbFieldType>> fields) : m_list(std::move(fields)) {
    CreateFieldList();
    InitializeData();
  }

 protected:
  void CreateFieldList() override {
    for (const auto& [name, type] : m_list) AddField(Name(name), type);
  }

 private:
  std::vector<std::pair<int, ResultDbFieldType>> m_list;
};

// The rows as python3's csv module reads them, one per line, fields joined by "|".
std::string ReadWithCsv(const std::string& path) {
  static const char* kScript = R"(
import csv, sys
with open(sys.argv[1], newline='') as f:
    for row in csv.reader(f):
        print('|'.join(row))
)";
  bool ok = false;
  const std::string out = qx::testing::RunPython(kScript, {path}, ok);
  // EXPECT and not ASSERT, because this function returns a value; the output is still handed back
  // for comparison.
  EXPECT_TRUE(ok) << "csv could not read " << path;
  return out;
}

TEST(ResultDbRecord, ALineFeedValueBreaksTheLineAndSkipsTheNextValue) {
  TempDir dir;
  Record record({{0, eResultDbText}, {10, eResultDbText}, {11, eResultDbText}, {12, eResultDbText},
                 {13, eResultDbText}, {14, eResultDbText}});
  EXPECT_EQ(record.Values()[0], "NOT USED");
  record.SetString(Name(10), "red");
  record.SetString(Name(11), "green");
  record.SetString(Name(12), "\n");
  record.SetString(Name(13), "blue");
  record.SetString(Name(14), "grey");
  const std::string path = dir.File("results.csv");
  qx::testing::FakeClock clock;
  EXPECT_EQ(record.SaveFile(path.c_str(), clock), "");
  EXPECT_EQ(TempDir::Read(path), "red,green,\ngrey,\n");
  // Each value is followed by a comma, so csv sees an empty last column in every row, hence the
  // closing "|".
  EXPECT_EQ(ReadWithCsv(path), "red|green|\ngrey|\n");
  EXPECT_EQ(clock.SleptMs(), 0);

  // Lines are appended.
  EXPECT_EQ(record.SaveFile(path.c_str(), clock), "");
  EXPECT_EQ(TempDir::Read(path), "red,green,\ngrey,\nred,green,\ngrey,\n");
}

TEST(ResultDbRecord, FourFailedOpensPauseOnTheClockAndHandTheLineBack) {
  TempDir dir;
  Record record({{0, eResultDbText}, {1, eResultDbInt}, {2, eResultDbText}});
  record.SetInt(Name(1), 42);
  record.SetString(Name(2), "SN1");
  qx::testing::FakeClock clock;
  // The folder does not exist, so every open fails. The line comes back without a line feed, ready
  // for the caller to keep.
  EXPECT_EQ(record.SaveFile(dir.File("missing/results.csv").c_str(), clock), "42,SN1,");
  EXPECT_EQ(clock.SleptMs(), 4 * 500);
}

TEST(ResultDbRecord, SettersByNameFollowTheOccurrenceAndTypeRules) {
  // Fields: placeholder, (5 float), (5 float), (5 int), (6 float), (7 text), (7 text).
  const std::vector<std::pair<int, ResultDbFieldType>> fields = {
      {0, eResultDbText}, {5, eResultDbFloat}, {5, eResultDbFloat}, {5, eResultDbInt},
      {6, eResultDbFloat}, {7, eResultDbText}, {7, eResultDbText}};
  // A plain function pointer is enough because the lambdas below capture nothing.
  struct Case {
    const char* what;
    void (*set)(Record&);
    std::vector<std::string> values;
  };
  // The expected lists show all seven values, so a setter that touches a wrong position is caught
  // as well. In the case by position, 1 is a float field that still takes "-3", while 7 and -1 lie
  // outside 0 to 6 and change nothing.
  const std::vector<Case> cases = {
      {"float occurrence 1", [](Record& r) { r.SetFloat(Name(5), 3.5, 1); },
       {"NOT USED", "", "3.500000", "", "", "", ""}},
      {"float every occurrence stops at the int", [](Record& r) { r.SetFloat(Name(5), 3.5, -1); },
       {"NOT USED", "3.500000", "3.500000", "", "", "", ""}},
      {"float occurrence past the walk", [](Record& r) { r.SetFloat(Name(5), 3.5, 2); },
       {"NOT USED", "", "", "", "", "", ""}},
      {"int on a float name sets nothing", [](Record& r) { r.SetInt(Name(6), 9); },
       {"NOT USED", "", "", "", "", "", ""}},
      {"int on a name whose first field is float", [](Record& r) { r.SetInt(Name(5), 9); },
       {"NOT USED", "", "", "", "", "", ""}},
      {"string on every text field", [](Record& r) { r.SetString(Name(7), "x"); },
       {"NOT USED", "", "", "", "", "x", "x"}},
      {"string occurrence 1", [](Record& r) { r.SetString(1, Name(7), "y"); },
       {"NOT USED", "", "", "", "", "", "y"}},
      {"by position, any type", [](Record& r) { r.SetInt(1, -3); r.SetFloat(5, 0.25); r.SetInt(7, 1); r.SetInt(-1, 1); },
       {"NOT USED", "-3", "", "", "", "0.250000", ""}},
      {"unknown name", [](Record& r) { r.SetString(Name(99), "z"); r.SetFloat(Name(99), 1.0, -1); },
       {"NOT USED", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that no value carries over from the one before.
    Record record(fields);
    c.set(record);
    EXPECT_EQ(record.Values(), c.values) << c.what;
  }
}

TEST(ResultDbRecord, LookupsAndReads) {
  // The name 5 occurs at positions 2 and 4, so the searches can show the effect of the start: 3
  // finds 4, and 5, the length of the list, finds nothing.
  Record record({{0, eResultDbText}, {2, eResultDbText}, {5, eResultDbFloat}, {7, eResultDbText}, {5, eResultDbFloat}});
  EXPECT_EQ(record.FindFieldName(Name(5), 0), 2);
  EXPECT_EQ(record.FindFieldName(Name(5), 3), 4);
  EXPECT_EQ(record.FindFieldName(Name(5), 5), -1);
  EXPECT_EQ(record.FindFieldName(Name(8), 0), -1);

  EXPECT_FALSE(record.HasSerialNumber()) << "an empty serial is none";
  record.SetString(eResultDbSerialNumber, "S123");
  EXPECT_TRUE(record.HasSerialNumber());
  EXPECT_EQ(record.GetString(eResultDbSerialNumber), "S123");
  EXPECT_EQ(record.GetString(Name(5)), "??") << "not a text field";
  EXPECT_EQ(record.GetString(Name(42)), "??") << "no such field";

  // A starting value no read here would produce, so an untouched argument can be told from one set
  // to 0.
  double value = -1.0;
  EXPECT_FALSE(record.GetFloat(2, value));
  EXPECT_EQ(value, -1.0) << "an empty value leaves the argument";
  EXPECT_FALSE(record.GetFloat(9, value));
  record.SetFloat(Name(5), 2.75, 0);
  EXPECT_TRUE(record.GetFloat(2, value));
  EXPECT_EQ(value, 2.75);
  // Position 1 holds "S123": a value is present, so the call succeeds, but it does not parse and
  // gives 0.
  EXPECT_TRUE(record.GetFloat(1, value)) << "a text that is no number";
  EXPECT_EQ(value, 0.0);

  // Renames position 4, the last field named 5. Position 2 keeps the name, which is why the check
  // below searches from 3.
  EXPECT_TRUE(record.ChangeLastFieldName(Name(5), Name(6)));
  EXPECT_EQ(record.FindFieldName(Name(6), 0), 4);
  EXPECT_EQ(record.FindFieldName(Name(5), 3), -1);
  EXPECT_TRUE(record.ChangeLastFieldName(Name(77), Name(6)));
}

}  // namespace
