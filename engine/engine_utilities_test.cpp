/*
 * Checks the shared utilities against fixed tables of inputs and results, with rows chosen at
 * limits, gaps and rounding edges. The converter errors are observed in two ways, as the exception
 * thrown and as the text handed to a callback registered with the log. The log tests read back
 * what the list functions wrote, through a fixture that supplies the text. The processor tests
 * write an ini text first and then ask for the thread count, since the override is read on each
 * call.
 */
#include "engine/engine_utilities.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/session_log.h"
#include "testing/engine_log_file.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::ScopedSettingsFolders;
using qx::testing::TempDir;

// ---- NumToStr --------------------------------------------------------------------------------

struct tNumCase {
  int value;
  int radix;
  const char* expected;
};

// The binary row for 32767 is the longest result that fits, fifteen ones; the rows for 0 and 5
// show the fill to two places.
TEST(NumToStr, WritesUpperCaseDigitsWithAtLeastTwoPlaces) {
  const tNumCase cases[] = {
      {0x12, 16, "12"}, {0x5, 16, "05"},     {0xABC, 16, "ABC"},  {0, 16, "00"},
      {255, 16, "FF"},  {0, 2, "00"},        {1, 2, "01"},        {5, 2, "101"},
      {32767, 2, "111111111111111"},         {7, 10, "07"},       {1234567, 10, "1234567"},
      {35, 36, "0Z"},   {36, 36, "10"},      {INT_MAX, 36, "ZIK0ZJ"}, {INT_MAX, 16, "7FFFFFFF"},
  };
  for (const tNumCase& c : cases) {
    char out[16];
    // Filled with a visible character so that the terminating zero can only come from NumToStr;
    // without one the text comparison would not match.
    std::memset(out, 'x', sizeof out);
    // Compares addresses: the function has to return the very buffer it was given.
    EXPECT_EQ(NumToStr(out, c.value, c.radix), out) << c.value << " radix " << c.radix;
    EXPECT_STREQ(out, c.expected) << c.value << " radix " << c.radix;
  }
}

TEST(NumToStr, RefusesBadRadixNegativeValuesAndValuesBeyondFifteenDigits) {
  struct {
    int value;
    // Rows cover a radix on both sides of 2 to 36, negative values, and 32768, which in binary
    // needs sixteen digits, one more than the limit.
    int radix;
  } const refused[] = {{5, 1}, {5, 37}, {5, 0}, {5, -16}, {-1, 16}, {INT_MIN, 10}, {32768, 2}};
  for (const auto& c : refused) {
    // Preset text shows that a refusal writes nothing into the buffer.
    char out[16] = "untouched";
    EXPECT_EQ(NumToStr(out, c.value, c.radix), nullptr) << c.value << " radix " << c.radix;
    EXPECT_STREQ(out, "untouched");
  }
}

// ---- Converters --------------------------------------------------------------------------------

TEST(EngineTexts, NameEveryKnownValue) {
  // The first and last entries of a table are sampled, so a missing or extra entry in between
  // shows up as a shift. The trailing blank in "eCD " belongs to the expected text.
  EXPECT_STREQ(ConvertCalcToString(eCD), "eCD ");
  EXPECT_STREQ(ConvertCalcToString(eST), "eST ");
  EXPECT_STREQ(ConvertCalcToString(ePERF), "ePERF");
  EXPECT_STREQ(ConvertCalcToString(eML), "eML");
  EXPECT_STREQ(ConvertCalcToString(eWRI), "eWRI");
  EXPECT_STREQ(ConvertEnableCalcToString(eLV), "LV");
  EXPECT_STREQ(ConvertEnableCalcToString(eNA), "NA");
  EXPECT_STREQ(ConvertModeSupportToString(eGrayOnly), "Gray Only");
  EXPECT_STREQ(ConvertModeSupportToString(eColorOnly), "Color Only");
  EXPECT_STREQ(ConvertOutputTypeToString(eTotalPixels), "eTotalPixels");
  EXPECT_STREQ(ConvertSegmentPartToString(eDummyStart), "eDummyStart");
  EXPECT_STREQ(ConvertSFDTToString(eHeaders), "eHeaders");
  EXPECT_STREQ(ConvertSFDTToString(eAll), "eAll");
  EXPECT_STREQ(ConvertToAreaString(eUndefinedArea), "Undefined Area Type");
  EXPECT_STREQ(ConvertToAreaString(eCCD_BL), "CCD BL");
}

// One converter call that has to fail. The call is held as a plain function pointer, which works
// because the lambdas in the table capture nothing.
struct tConverterError {
  const char* name;
  const char* (*convert)();
  const char* message;
};

// Most rows take the first number beyond a range; eNoCalc (-1) and mode support 2 sit in gaps
// inside one. The casts are well defined because these enums have int as their fixed underlying
// type.
const tConverterError kConverterErrors[] = {
    {"CalcNoStage", [] { return ConvertCalcToString(eNoCalc); }, "Unknown eCalc value"},
    {"CalcWriterRequest", [] { return ConvertCalcToString(eWriterAtStart); }, "Unknown eCalc value"},
    {"Enable6", [] { return ConvertEnableCalcToString(static_cast<eEnableCalc>(6)); },
     "Unknown eEnableCalc value"},
    {"ModeSupport2", [] { return ConvertModeSupportToString(static_cast<eModeSupport>(2)); },
     "Unknown eModeSupport value"},
    {"Output4", [] { return ConvertOutputTypeToString(static_cast<eOutputType>(4)); },
     "Unknown eOutputType value"},
    {"Segment3", [] { return ConvertSegmentPartToString(static_cast<eSegmentPart>(3)); },
     "Unknown segment part value"},
    {"SFDT5", [] { return ConvertSFDTToString(static_cast<eDataType>(5)); }, "Unknown SFDT value"},
    {"SFDT16", [] { return ConvertSFDTToString(eAllInclHeaders); },
     "Not expected eAllInclHeaders value"},
    {"Area7", [] { return ConvertToAreaString(static_cast<eAreaType>(7)); }, "Unhandled AreaType"},
};

// Globals, because the callback is a plain function and has no other place to leave what it
// received.
int g_iErrorHandle = 0;
std::string g_sErrorText;
int RecordError(int handle, char* text) {
  g_iErrorHandle = handle;
  g_sErrorText = text;
  return 0;
}

TEST(EngineTexts, UnknownValuesRaiseTheEngineError) {
  // 17 is an arbitrary handle; it has to come back unchanged in the callback, as checked below.
  CLog::SetRefToOrmErrors(RecordError, 17);
  for (const tConverterError& c : kConverterErrors) {
    // Cleared for each row, so that a converter which fails to report cannot pass on the text of
    // the row before.
    g_sErrorText.clear();
    try {
      c.convert();
      ADD_FAILURE() << c.name << " did not raise";
    } catch (const char* message) {
      EXPECT_STREQ(message, c.message) << c.name;
    }
    EXPECT_EQ(g_iErrorHandle, 17);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The line number that follows in the text is left unchecked.
    EXPECT_EQ(g_sErrorText.rfind("\nError in software scanner\n\tError on line : ", 0), 0u)
        << g_sErrorText;
    EXPECT_NE(g_sErrorText.find(std::string("\tError message : ") + c.message), std::string::npos);
  }
  // Takes the callback out again, so that errors raised by later tests in the same process do not
  // reach RecordError.
  CLog::SetRefToOrmErrors(nullptr, -1);
}

// ---- Lists and their log lines -----------------------------------------------------------------

TEST(EngineLists, FillAndCount) {
  bool add[NR_CALCULATIONS];
  InitAddList(add, true);
  EXPECT_EQ(CountAddedList(add), NR_CALCULATIONS);
  // One entry inside the list and the very last one are cleared; a count that stopped short of
  // index 23 would miss the second.
  add[3] = false;
  add[23] = false;
  EXPECT_EQ(CountAddedList(add), NR_CALCULATIONS - 2);
  InitAddList(add, false);
  EXPECT_EQ(CountAddedList(add), 0);

  eEnableCalc enable[NR_CALCULATIONS];
  InitEnableCalc(enable, eKS);
  for (eEnableCalc value : enable) {
    EXPECT_EQ(value, eKS);
  }
  eAreaType areas[NR_AREA_TYPES];
  InitListOfAreas(areas);
  for (eAreaType area : areas) {
    EXPECT_EQ(area, eUndefinedArea);
  }
}

using qx::testing::EngineLogFile;

TEST_F(EngineLogFile, EnableAndCalcListsGoOnOneLineEach) {
  eEnableCalc enable[NR_CALCULATIONS];
  InitEnableCalc(enable, eLV);
  // The last stage gets a different value, which shows that the loop reaches the end and pairs
  // each stage with its own entry.
  enable[23] = eNA;
  LogEnableList(enable);
  bool add[NR_CALCULATIONS];
  InitAddList(add, false);
  add[1] = true;
  LogCalcList(add);

  const std::string text = Text();
  const std::size_t firstEnd = text.find('\n');
  // Stops the test when there is no line end: npos + 1 wraps to 0, and the second part would then
  // be the whole text.
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string first = text.substr(0, firstEnd);
  const std::string second = text.substr(firstEnd + 1);
  // Two blanks stand before the colon after eCD, one from the stage text itself and one from the
  // separator.
  EXPECT_NE(first.find("   eCD  : LV, eOE : LV, eBCO : LV"), std::string::npos) << first;
  EXPECT_NE(first.find(", ePERF : NA"), std::string::npos) << first;
  EXPECT_NE(second.find("   eCD  : F, eOE : T, eBCO : F"), std::string::npos) << second;
  EXPECT_EQ(second.back(), '\n');
}

TEST_F(EngineLogFile, ColourMatrixGivesThreeLines) {
  // The matrix is not symmetric, so output with rows and columns exchanged would fail. The checks
  // find each row on its own and do not test the order of the rows.
  const short matrix[3][3] = {{1024, -5, 0}, {3, 1000, -7}, {0, 0, 999}};
  LogCSC(matrix);
  const std::string text = Text();
  EXPECT_NE(text.find("    1024    -5    0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    3    1000    -7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    0    0    999\n"), std::string::npos) << text;
}

TEST_F(EngineLogFile, NothingIsWrittenBelowLevelOne) {
  // Level 0 makes LogCalcList return before it asks for the log.
  g_iLogLevel = 0;
  bool add[NR_CALCULATIONS] = {};
  LogCalcList(add);
  EXPECT_EQ(Text(), "");
}

// ---- Numbers and units -------------------------------------------------------------------------

TEST(EngineNumbers, RoundHalfAwayFromZeroAndClamp) {
  EXPECT_EQ(RoundDouble(2.5), 3);
  EXPECT_EQ(RoundDouble(-2.5), -3);
  EXPECT_EQ(RoundDouble(2.4999), 2);
  EXPECT_EQ(RoundDouble(-0.4), 0);
  EXPECT_EQ(RoundDouble(1e12), INT_MAX);
  EXPECT_EQ(RoundDouble(-1e12), INT_MIN);
  // Both values round to one step beyond the range of short, to 32768 and -32769, so rounding and
  // clamping are tested together.
  EXPECT_EQ(RoundDoubleToInt16(32767.5), 32767);
  EXPECT_EQ(RoundDoubleToInt16(-32768.5), -32768);
  EXPECT_EQ(RoundDoubleToInt16(-1.5), -2);
  EXPECT_EQ(RoundDoubleToInt16(1e9), 32767);
  EXPECT_EQ(IntToInt16(40000), 32767);
  EXPECT_EQ(IntToInt16(-40000), -32768);
  EXPECT_EQ(IntToInt16(-123), -123);
}

TEST(EngineNumbers, ConvertsBetween1200InchAndPixels) {
  EXPECT_EQ(Calc1200InchToPix(1200, 300), 300);
  EXPECT_EQ(Calc1200InchToPix(1199, 300), 299);  // truncated
  // Truncation makes the round trip lossy: 1199 units at 300 dpi are 299.75 pixels, cut to 299,
  // and those give back 1196 units.
  EXPECT_EQ(CalcPixTo1200Inch(299, 300), 1196);
  EXPECT_EQ(CalcPixTo1200Inch(300, 600), 600);
}

TEST(EngineNumbers, SecondsSinceTheEpoch) {
  const double seconds = GetNrSeconds();
  EXPECT_GT(seconds, 1.6e9);
  // The tolerance covers the two separate clock readings and the fraction of a second that time()
  // drops.
  EXPECT_NEAR(seconds, static_cast<double>(time(nullptr)), 2.0);
}

TEST(EngineLines, PaddingMakesWholePixelsOfAlignedLines) {
  // The row with alignment 6 and 4-byte pixels has a common factor: 36 bytes serve both, well
  // below the product of 24 and the next steps, so the loop ends after one addition.
  struct {
    int alignment, pixels, bytesPerSample, samplesPerPixel, expected;
  } const cases[] = {
      {4, 101, 1, 3, 104},  // 303 -> 304 -> 308 -> 312 bytes
      {0, 101, 1, 3, 101},  // no alignment
      {4, 100, 1, 3, 100},  // already aligned
      {8, 5, 2, 3, 8},      // 30 -> 32 -> 40 -> 48 bytes
      {6, 7, 1, 4, 9},      // 28 -> 30 -> 36 bytes
      {4, 3, 2, 1, 4},      // 6 -> 8 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdjustForPaddingPerLine(c.alignment, c.pixels, c.bytesPerSample, c.samplesPerPixel),
              c.expected)
        << c.alignment << "/" << c.pixels << "/" << c.bytesPerSample << "/" << c.samplesPerPixel;
  }
}

// ---- Host ------------------------------------------------------------------------------------------

TEST(EngineHost, ReportsOnlineProcessorsAndACalculationVariant) {
  // Starts from a mode that GetHostInfo does not hand out and from a count of 0, so the checks
  // pass only if both were written.
  eCalcMode mode = eCalcNormal;
  int processors = 0;
  GetHostInfo(&mode, &processors);
  EXPECT_EQ(processors, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(mode, __builtin_cpu_supports("sse4.1") ? eCalcSSE41 : eCalcSSE2);
}

TEST(EngineHost, PracticalProcessorsFollowTheRuleWithoutOverride) {
  ScopedSettingsFolders folders;
  folders.WriteFixedIni("[HOST]\nNUMBEROFPROCESSORS=7\n");  // ignored without the switch
  EXPECT_EQ(qx::engine::NrPracticalProcessorsFor(1), 1);
  EXPECT_EQ(qx::engine::NrPracticalProcessorsFor(2), 6);
  EXPECT_EQ(qx::engine::NrPracticalProcessorsFor(4), 12);
  const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // The count depends on the machine running the test, so the expected value is worked out by the
  // same rule.
  EXPECT_EQ(GetNrPracticalProcessors(), online == 1 ? 1 : 3 * online);
}

TEST(EngineHost, PracticalProcessorsFollowTheOverride) {
  // Four processors give 12 without the override, so a result of 5 or 1 shows that the file was
  // used. The lower-case row would give 12 if section and key were matched by case.
  struct {
    const char* ini;
    int expected;
  } const cases[] = {
      {"[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=5\n", 5},
      {"[host]\noverrule_nr_processors=1\n", 1},                        // key missing: 1
      {"[HOST]\nOVERRULE_NR_PROCESSORS=2\nNUMBEROFPROCESSORS=5\n", 12},  // only 1 switches
      {"[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=0\n", 1},   // at least one
      {"[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=-3\n", 1},
  };
  for (const auto& c : cases) {
    // Made anew for each row and destroyed at the end of the pass, before the next ini text is
    // written.
    ScopedSettingsFolders folders;
    folders.WriteFixedIni(c.ini);
    EXPECT_EQ(qx::engine::NrPracticalProcessorsFor(4), c.expected) << c.ini;
  }
}

}  // namespace
