/*
 * Pins down the numbers and the order of calls that the stages of the image chain rely on. The
 * first tests check plain values: line sizes, the page header's defaults and memory layout, and
 * the composite codes the two error tables give. The later ones let RunDocument drive a scripted
 * source into a capturing receiver, then compare the recorded calls with the protocol. The fixture
 * builds a new source and receiver for a test, so a stop scripted in one does not reach the next.
 */
#include "image/image_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "image/image_result_codes.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::RunDocument;
using qx::testing::ScriptedSource;

// Holds both results side by side because they part where the size is negative or exceeds 32 bits.
struct LineSizeCase {
  std::int32_t depth;
  std::int32_t width;
  std::int64_t bytes;   // the rule
  std::int32_t usable;  // what a stage may allocate
};

TEST(LineSize, FollowsTheRuleForEveryDepthAndAwkwardWidths) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const LineSizeCase cases[] = {
      {eColorDepthBW, 1, 1, 1},          {eColorDepthBW, 7, 1, 1},
      {eColorDepthBW, 8, 1, 1},          {eColorDepthBW, 9, 2, 2},
      {eColorDepthBW, 15, 2, 2},         {eColorDepthBW, 17, 3, 3},
      {eColorDepthBW, 600, 75, 75},      {eColorDepthGray8, 5, 5, 5},
      {eColorDepthRGB24, 4, 12, 12},     {eColorDepthRGB24, 72000, 216000, 216000},
      {eColorDepthIndexed, 7, 7, 7},     {eColorDepthGray16, 1, 2, 2},
      {eColorDepthGray16, 3, 6, 6},      {eColorDepthGray16, 5, 10, 10},
      {eColorDepthRGB48, 1, 6, 6},       {eColorDepthRGB48, 3, 18, 18},
      {eColorDepthRGB48, 7, 42, 42},
      // No line size: not a page format, or no pixels.
      {eColorDepthNone, 10, 0, 0},       {7, 10, 0, 0},
      {-1, 10, 0, 0},                    {eColorDepthGray8, 0, 0, 0},
      // Negative widths: the rule truncates towards zero; no stage may use them.
      {eColorDepthBW, -1, 0, 0},         {eColorDepthBW, -9, 0, 0},
      {eColorDepthGray8, -5, -4, 0},     {eColorDepthRGB48, -3, -17, 0},
      // The rule is 64-bit; a line that does not fit the stages' 32-bit sizes is refused.
      {eColorDepthGray8, kMax, kMax, kMax},
      {eColorDepthRGB48, kMax, 12884901882LL, 0},
      {eColorDepthBW, kMax, 268435456, 268435456},
  };
  for (const LineSizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " width " << c.width);
    // Width 9 at 1 bit gives (9 + 7) / 8 = 2, so a partly filled byte counts whole. Width -3 at 48
    // bits gives (-144 + 7) / 8 = -17, the fraction being dropped towards zero.
    EXPECT_EQ(LineBytes(c.depth, c.width), c.bytes);
    // Width 2147483647 at 48 bits needs 12884901882 bytes, past the 32-bit limit, hence 0; at 1
    // bit the same width needs 268435456 and is kept.
    EXPECT_EQ(UsableLineBytes(c.depth, c.width), c.usable);
  }
}

TEST(ImageTransferHeader, DefaultsToAnEmptyRgbPageAt200Dpi) {
  // Being const without an initializer, this compiles only while the header's fields have default
  // values.
  const ImageTransferHeader header;
  EXPECT_EQ(header.colorDepth, eColorDepthRGB24);
  EXPECT_EQ(header.width, 0);
  EXPECT_EQ(header.length, 0);
  EXPECT_EQ(header.dpiX, 200);
  EXPECT_EQ(header.dpiY, 200);
  EXPECT_EQ(header.paletteCount, 0);
  // Going through raw bytes covers the reserved byte of an entry as well as its three colours.
  unsigned char palette[sizeof header.palette];
  std::memcpy(palette, header.palette, sizeof palette);
  for (unsigned char byte : palette) ASSERT_EQ(byte, 0xFF);
  // Field layout: five 32-bit fields, 256 four-byte entries (blue, green, red, unused), count.
  EXPECT_EQ(offsetof(ImageTransferHeader, palette), 20u);
  // 20 + 256 * 4 = 1044; the 4-byte count then ends the header at 1048 bytes.
  EXPECT_EQ(offsetof(ImageTransferHeader, paletteCount), 1044u);
  EXPECT_EQ(offsetof(ImageTransferPaletteEntry, blue), 0u);
  EXPECT_EQ(offsetof(ImageTransferPaletteEntry, red), 2u);
}

TEST(ImageTransferResult, SuccessIsAllZeroAndAnyCodeIsAFailure) {
  EXPECT_FALSE(ImageTransferResult{}.Failed());
  EXPECT_FALSE((ImageTransferResult{0, eTransferPageStopped}.Failed()));
  // This is the code of notice 1089, severity 0: Failed() looks only at whether the code is
  // nonzero, so a notice counts as a failure too. The cast is needed because the literal does not
  // fit a signed 32-bit field and braces refuse to narrow it.
  EXPECT_TRUE((ImageTransferResult{static_cast<std::int32_t>(0x80480441), 1}.Failed()));
}

struct CodeCase {
  int number;
  std::uint32_t code;
  const char* message;
};

TEST(FilterErrorTable, ComposesCodesFromTheFirstRowWithTheNumber) {
  const CodeCase cases[] = {
      {1, 0x84480001, "Invalid sharpen parameters"},
      {1004, 0x844803EC, "Fork Filter: Invalid color depth"},
      {1005, 0x844803ED, "Fork Filter: Exception caught"},
      {1016, 0x844803F8, "Thread Filter: Invalid color depth"},
      {1017, 0x844803F9, "Thread Filter: Exception caught"},
      {1035, 0x8448040B, "Next buffer is nullptr"},
      {1061, 0x84480425, "Fork Filter: Unable to change receivers while page open"},
      {1108, 0x84480454, "CLC Filter: Out of memory"},
      // Notices: severity 0.
      {1082, 0x8048043A, "CLCCalcFilter: detect index marker"},
      {1089, 0x80480441, "CLCCalcFilter: find bottom of sheet"},
      // Numbers that occur twice: the first row wins, also over a later severity 0.
      {23, 0x84480017, "Invalid RGB2Gray parameters"},
      {29, 0x8448001D, "SizeDetect5Flatbed2017 invalid arg (colordepth or dpi)"},
      {1087, 0x8448043F, "CLCCalcFilter: aborted"},
      // Absent numbers.
      {22, 0, nullptr},   {24, 0, nullptr},    {32, 0, nullptr},
      {1028, 0, nullptr}, {1029, 0, nullptr},  {0, 0, nullptr},
      {-1, 0, nullptr},   {0x10000 + 1004, 0, nullptr},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.number);
    // 1004 is 0x3EC and fills the low 16 bits below 0x8448. The case 0x10000 + 1004 has the same
    // low bits and must still miss, so the lookup has to compare the whole number.
    EXPECT_EQ(static_cast<std::uint32_t>(FilterErrorCode(c.number)), c.code);
    // A missing number gives a null pointer, not an empty string, so a caller must test the
    // message before printing it.
    if (c.message == nullptr) {
      EXPECT_EQ(FilterErrorMessage(c.number), nullptr);
    } else {
      EXPECT_STREQ(FilterErrorMessage(c.number), c.message);
    }
  }
  const ImageTransferResult result = FilterError(1016);
  EXPECT_EQ(static_cast<std::uint32_t>(result.code), 0x844803F8u);
  EXPECT_EQ(result.state, 0);
}

TEST(FilterErrorTable, HoldsItsRowsInTableOrder) {
  ASSERT_EQ(kFilterErrorTableRows, 139u);
  int notices = 0;
  for (const ormErrorNS::ormErrorStruct& row : FilterErrorTable) {
    EXPECT_EQ(row.m_usPriority, 2000);
    EXPECT_STREQ(row.m_szSequence, "");
    EXPECT_STREQ(row.m_szShortText, "");
    EXPECT_NE(row.m_szMessage[0], '\0');
    if (row.m_uiSeverity == 0) ++notices;
  }
  EXPECT_EQ(notices, 8);
  // The notices close the table: 1082 to 1089.
  for (std::size_t i = 0; i < 8; ++i) {
    // 131 is the 139 rows less the 8 notices; a row inserted anywhere before them shifts this
    // index.
    EXPECT_EQ(FilterErrorTable[131 + i].m_usId, 1082 + i);
    EXPECT_EQ(FilterErrorTable[131 + i].m_uiSeverity, 0u);
  }
  // 1108 stands between 1047 and 1048.
  EXPECT_EQ(FilterErrorTable[76].m_usId, 1047);
  EXPECT_EQ(FilterErrorTable[77].m_usId, 1108);
  EXPECT_EQ(FilterErrorTable[78].m_usId, 1048);
}

TEST(MemoryErrorTable, ComposesPageStoreCodes) {
  const CodeCase cases[] = {
      {1, 0x844C0001, "MemoryReader - Invalid length."},
      {2, 0x844C0002, "MemoryReader - Null next buffer."},
      {8, 0x844C0008, "ImageDataStorage - Write fail."},
      {9, 0x844C0009, "AbstractImage - Invalid color depth."},
      {11, 0x844C000B, "FilterSpineRemoval - Null next buffer."},
      {0, 0, nullptr},
      {12, 0, nullptr},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(static_cast<std::uint32_t>(MemoryErrorCode(c.number)), c.code);
    if (c.message == nullptr) {
      EXPECT_EQ(MemoryErrorMessage(c.number), nullptr);
    } else {
      EXPECT_STREQ(MemoryErrorMessage(c.number), c.message);
    }
  }
  ASSERT_EQ(kMemoryErrorTableRows, 11u);
  for (std::size_t i = 0; i < kMemoryErrorTableRows; ++i) {
    // Row i holds number i + 1 without gaps, which makes 0 and 12 the nearest numbers that miss.
    EXPECT_EQ(MemoryErrorTable[i].m_usId, i + 1);
    EXPECT_EQ(MemoryErrorTable[i].m_uiSeverity, 2u);
    EXPECT_EQ(MemoryErrorTable[i].m_usPriority, 2000);
  }
}

// The calling protocol of one document, driven on a scripted source.
class TransferProtocol : public ::testing::Test {
 protected:
  // The body runs after both members are constructed, so the source is given the address of a
  // finished receiver, which it does not own.
  TransferProtocol() : source(eColorDepthGray8, 5, 3) { source.SetReceiver(&receiver); }
  ScriptedSource source;
  CaptureReceiver receiver;
};

TEST_F(TransferProtocol, CompletePageIsFlushedAndClosed) {
  const ImageTransferResult outcome = RunDocument(source);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.state, 0);
  EXPECT_EQ(receiver.Summary(), "OpenDocument OpenPage Line*3 Flush ClosePage CloseDocument");
  EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
}

TEST_F(TransferProtocol, NoLineYetIsNeitherALineNorAnEnd) {
  source.NoLineYetBefore(0, 2);
  source.NoLineYetBefore(2, 5);
  const ImageTransferResult outcome = RunDocument(source);
  EXPECT_EQ(outcome.code, 0);
  // Answers with state 2 must leave no trace: the calls and bytes equal those of an uninterrupted
  // page.
  EXPECT_EQ(receiver.Summary(), "OpenDocument OpenPage Line*3 Flush ClosePage CloseDocument");
  EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
}

TEST_F(TransferProtocol, StoppedPageIsCancelledAndTheOutcomeKeepsTheStop) {
  source.StopAt(1);
  const ImageTransferResult outcome = RunDocument(source);
  // Code 0, as the source stopped without a failure; state 3 tells the caller the
  // document was not transferred.
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.state, eTransferPageStopped);
  // A stopped page gets neither Flush nor ClosePage, though one line had already arrived.
  EXPECT_EQ(receiver.Summary(), "OpenDocument OpenPage Line*1 CancelPage CancelDocument");
}

TEST_F(TransferProtocol, FailureOfAnyStepCancelsWhatIsOpen) {
  struct Case {
    Call call;
    int nth;
    const char* summary;
  };
  // The failing call is itself recorded, so a failure at the second SubmitLine shows Line*2. An
  // OpenPage or OpenDocument that failed is still cancelled, but after a failed ClosePage only the
  // document is, and after a failed CloseDocument nothing is.
  const Case cases[] = {
      {Call::OpenDocument, 1, "OpenDocument CancelDocument"},
      {Call::OpenPage, 1, "OpenDocument OpenPage CancelPage CancelDocument"},
      {Call::SubmitLine, 2, "OpenDocument OpenPage Line*2 CancelPage CancelDocument"},
      {Call::Flush, 1, "OpenDocument OpenPage Line*3 Flush CancelPage CancelDocument"},
      {Call::ClosePage, 1, "OpenDocument OpenPage Line*3 Flush ClosePage CancelDocument"},
      {Call::CloseDocument, 1, "OpenDocument OpenPage Line*3 Flush ClosePage CloseDocument"},
  };
  // Must be nonzero, or the sink's answer would pass for success; the lookup gives 0 for a number
  // its table lacks.
  const std::int32_t code = FilterErrorCode(1001);
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::testing::CallName(c.call));
    // Each case needs its own pair, as the sink keeps its recorded calls and its armed failure;
    // the fixture's pair stays idle here.
    ScriptedSource pageSource(eColorDepthGray8, 5, 3);
    CaptureReceiver sink;
    pageSource.SetReceiver(&sink);
    sink.FailAt(c.call, c.nth, code);
    // The cancel calls that follow a failure must not replace its code in the outcome.
    EXPECT_EQ(RunDocument(pageSource).code, code);
    EXPECT_EQ(sink.Summary(), c.summary);
  }
}

TEST_F(TransferProtocol, PagesOfADocumentAreNumberedFromZero) {
  EXPECT_EQ(RunDocument(source, 3).code, 0);
  EXPECT_EQ(source.PagesOpened(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(receiver.Count(Call::ClosePage), 3);
  // Three pages share one document, so it is closed once, after the last page.
  EXPECT_EQ(receiver.Count(Call::CloseDocument), 1);
}

TEST(ImageTransferSource, DocumentCallsWithoutAReceiverThrowInsteadOfCrashing) {
  ScriptedSource source(eColorDepthGray8, 5, 3);
  // With no SetReceiver call the stored pointer is still null, and NextReceiver throws before
  // forwarding anything. Cancelling throws as well, so a caller that cleans up after the first
  // exception meets a second.
  EXPECT_THROW(source.OpenDocument(), std::logic_error);
  EXPECT_THROW(source.CancelDocument(), std::logic_error);
}

}  // namespace
}  // namespace QX
