/*
 * Checks the analyser's lookups on short literal texts: digits after a key, line-by-line reading,
 * trimmed values, and searches that continue from a remembered position. The calls within a test
 * build on each other, because one analyser carries its positions from call to call.
 */
#include "calibration/toolkit/text_analyser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextAnalyser, SingleIntegersTakeDigitsOnly) {
  CTextAnalyser text;
  EXPECT_EQ(text.GetSingleInteger("m_iA", 9), 9) << "no text";
  // A found key without digits gives 0, not the default. Twenty nines are 10^20 - 1, whose low 32
  // bits are 1661992959.
  const std::vector<std::tuple<const char*, const char*, int>> cases = {
      {"x\nm_iA=1234\nm_iB=5", "m_iA", 1234},
      {"m_iA=-5", "m_iA", 5},
      {"m_iA= 1 2x3\r\n7", "m_iA", 123},
      {"m_iA=abc", "m_iA", 0},
      {"m_iA", "m_iA", 0},
      {"m_iA=1\nm_iA=2", "m_iA", 1},
      {"other=3", "m_iA", -1},
      {"m_iA=99999999999999999999", "m_iA", static_cast<int>(1661992959u)},
  };
  for (const auto& [content, key, expected] : cases) {
    text.SetText(content);
    EXPECT_EQ(text.GetSingleInteger(key, -1), expected) << content;
  }
}

TEST(TextAnalyser, LinesSkipRunsOfLineEndsAndAreCutToTheBuffer) {
  CTextAnalyser text;
  EXPECT_FALSE(text.GetNextLine()) << "no text set";
  text.SetText(nullptr);
  EXPECT_FALSE(text.GetNextLine());
  // 12000 characters exceed the buffer, so 9999 are kept; the other 2001 must be dropped, and the
  // next line read is "last".
  const std::string longLine(12000, 'L');
  text.SetText(("first 12\r\n\n\rsecond 2.5\n" + longLine + "\nlast").c_str());
  ASSERT_TRUE(text.GetNextLine());
  EXPECT_STREQ(text.Line(), "first 12");
  EXPECT_EQ(text.GetInteger("first %d", -1), 12);
  EXPECT_EQ(text.GetInteger("second %d", -1), -1);
  ASSERT_TRUE(text.GetNextLine());
  EXPECT_STREQ(text.Line(), "second 2.5");
  // 2.5 is exact in single precision, so an exact comparison holds; 0.1 is not, hence the cast
  // below.
  EXPECT_EQ(text.GetDouble("second %f", 0.0), 2.5);
  EXPECT_EQ(text.GetDouble("none %f", 0.1), static_cast<double>(0.1f)) << "the default in single precision";
  ASSERT_TRUE(text.GetNextLine());
  EXPECT_EQ(std::string(text.Line()), std::string(9999, 'L'));
  ASSERT_TRUE(text.GetNextLine());
  EXPECT_STREQ(text.Line(), "last");
  EXPECT_FALSE(text.GetNextLine());
}

TEST(TextAnalyser, TextValuesAreTrimmedAndMayStandOnTheNextLine) {
  CTextAnalyser text;
  text.SetText("Name:  value one \t\nEmpty:\n\n  next line  \nName: second\n");
  char out[64];
  ASSERT_TRUE(text.GetTextValue("Name:", out, sizeof out, false, false));
  EXPECT_STREQ(out, "value one");
  ASSERT_TRUE(text.GetTextValue("Empty:", out, sizeof out, false, false));
  EXPECT_STREQ(out, "next line");
  EXPECT_FALSE(text.GetTextValue("Missing:", out, sizeof out, false, false));

  // Four characters leave room for three and the terminator: "value one" becomes "val".
  char small[4];
  ASSERT_TRUE(text.GetTextValue("Name:", small, sizeof small, false, false));
  EXPECT_STREQ(small, "val");
}

TEST(TextAnalyser, RememberedPositionsContinueTheSearchAndTheCurrentLine) {
  CTextAnalyser text;
  text.SetText("Name: first rest\nName: second\ntail");
  char out[64];
  EXPECT_STREQ(text.GetCurrentLine(), "") << "nothing remembered";
  // Size 6 cuts the value after "first", and the position stays at the blank before "rest".
  ASSERT_TRUE(text.GetTextValue("Name:", out, 6, true, false));
  EXPECT_STREQ(out, "first");
  EXPECT_STREQ(text.GetCurrentLine(), "rest");
  ASSERT_TRUE(text.GetTextValue("Name:", out, sizeof out, true, true));
  EXPECT_STREQ(out, "second");
  EXPECT_STREQ(text.GetCurrentLine(), "tail");
  // The last GetCurrentLine left the position at the text's end, so there is nothing left to
  // search.
  EXPECT_FALSE(text.GetTextValue("Name:", out, sizeof out, true, true));
  // Not remembering also drops the old position, which is why the current line is empty
  // afterwards.
  ASSERT_TRUE(text.GetTextValue("Name:", out, sizeof out, false, false)) << "from the start again";
  EXPECT_STREQ(out, "first rest");
  EXPECT_STREQ(text.GetCurrentLine(), "") << "not remembered";
}

}  // namespace
