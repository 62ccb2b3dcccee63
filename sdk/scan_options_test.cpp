/*
 * Checks that scan options are accepted, refused and converted correctly on their way from a
 * request to the stages, using a fake scanner. A typical test builds a fixture and a request,
 * makes an operation from them, and calls one setup method. It then compares the returned code and
 * the record the stage holds. Fields that the scan would normally settle, such as _width and
 * _auto_size_strategy, are set directly on the operation before the call. Tables of cases put
 * values on a limit and just beyond it, so a limit moved by one shows up as a failing row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "runtime/result_codes.h"
#include "sdk/implementation.h"
#include "sdk/scan_operation.h"
#include "sdk/setup.h"
#include "testing/fake_session_scanner.h"
#include "testing/sdk_scan_setup.h"
#include "testing/sdk_session.h"

namespace QxSdkImplementation {
namespace {

using qx::testing::FakeSessionScanner;
using qx::testing::FakeSessionScannerState;

using OptionsFixture = qx::testing::SdkScanSetup;

// Turns the short number used in the tables into the value the setup methods return, through the
// same TaskEngineCode they use.
int Task(int code) { return TaskEngineCode(code); }

using Change = std::function<void(QxSdk::ScanOptions&)>;
// One row of a table: a change to an otherwise acceptable request and the result it must give.
// Since the rest of the request is valid, the code points to the check that the change was meant
// to trip.
struct Boundary {
  const char* name;
  // The rows pass lambdas taking auto&; storing them in this type fixes that parameter as
  // QxSdk::ScanOptions&.
  Change change;
  int code;  // 0 or the task-engine code
};

// Runs each case on a request every check accepts, through `member`.
void CheckBoundaries(const Boundary* begin, const Boundary* end, int (ScanOperation::*member)()) {
  // The fixture and request are built anew for each row, so neither a changed field nor a stored
  // record carries over to the next one.
  for (const Boundary* c = begin; c != end; ++c) {
    // Adds the row's name to a failure message, which would otherwise give only the line shared by
    // the whole table.
    SCOPED_TRACE(c->name);
    OptionsFixture f;
    QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.tif");
    c->change(options);
    ScanOperation op = f.Operation(options);
    op._width = 7200;
    // Success is a plain 0 in the setup methods, so only the failure numbers go through Task.
    EXPECT_EQ((op.*member)(), c->code == 0 ? 0 : Task(c->code));
  }
}

TEST(ScanOptionsTest, ScannerOptionsAreCheckedAtTheirBoundaries) {
  // The accepted rows also show the limits of the fake scanner: 50 to 600 dpi and a length up to
  // 600 * 1200 = 720000, so 720001 is the first length refused.
  const Boundary cases[] = {
      {"left -600", [](auto& o) { o.left_offset = -600; }, 0},
      {"left 600", [](auto& o) { o.left_offset = 600; }, 0},
      {"left -601", [](auto& o) { o.left_offset = -601; }, 4001},
      {"left 601", [](auto& o) { o.left_offset = 601; }, 4001},
      {"top -600", [](auto& o) { o.top_offset = -600; }, 0},
      {"top 600", [](auto& o) { o.top_offset = 600; }, 0},
      {"top -601", [](auto& o) { o.top_offset = -601; }, 4002},
      {"top 601", [](auto& o) { o.top_offset = 601; }, 4002},
      {"length 0 whatever min_length", [](auto& o) { o.length = 0; }, 0},
      {"length 1", [](auto& o) { o.length = 1; }, 0},
      {"length max", [](auto& o) { o.length = 600 * 1200; }, 0},
      {"length above max", [](auto& o) { o.length = 600 * 1200 + 1; }, 4003},
      {"length negative", [](auto& o) { o.length = -1; }, 4003},
      {"dpi min", [](auto& o) { o.dpi = 50; }, 0},
      {"dpi physical", [](auto& o) { o.dpi = 600; }, 0},
      {"dpi below min", [](auto& o) { o.dpi = 49; }, 4004},
      {"dpi above physical", [](auto& o) { o.dpi = 601; }, 4004},
  };
  // The scan area's length comes from the operation, as DetermineScanArea sets it.
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsFixture f;
    QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.tif");
    c.change(options);
    ScanOperation op = f.Operation(options);
    // A valid width keeps the area check, which comes before those for length and dpi, from
    // answering 4000 in their place.
    op._width = 7200;
    // SetupScannerOptions reads the operation's _length and not the request's, so without this
    // line the length rows would test nothing.
    op._length = options.length;
    EXPECT_EQ(op.SetupScannerOptions(), c.code == 0 ? 0 : Task(c.code));
    // The fake counts the records it receives. A count of 0 proves that the method returned before
    // SetOptions, which the code alone would not show.
    EXPECT_EQ(f.scanner->optionsSet, c.code == 0 ? 1 : 0) << "a refused record is not handed on";
  }
}

TEST(ScanOptionsTest, TheScannerGetsTheAreaResolutionDepthAndMove) {
  struct Case {
    int colorMode;
    QX::ColorDepthType depth;
  };
  // Colour mode 4 stands for the values outside the table: it must scan in gray like modes 0 to 2,
  // although its final target is colour.
  for (const Case c : {Case{0, QX::eColorDepthGray8}, Case{1, QX::eColorDepthGray8}, Case{2, QX::eColorDepthGray8},
                       Case{3, QX::eColorDepthRGB24}, Case{4, QX::eColorDepthGray8}}) {
    OptionsFixture f;
    QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.tif");
    options.color_mode = c.colorMode;
    options.dpi = 300;
    // The two offsets differ in size and sign, so swapping left and top would be noticed.
    options.left_offset = -12;
    options.top_offset = 34;
    options.position_after_scan = 3;
    ScanOperation op = f.Operation(options);
    // Offset and width together reach 10800, well inside the fake scanner, so the area check
    // cannot interfere.
    op._offset_x = 1200;
    op._width = 9600;
    op._length = 2400;
    ASSERT_EQ(op.SetupScannerOptions(), 0);
    const QX::ScannerOptions& s = f.scanner->options;
    EXPECT_EQ(s.m_eColorDepth, c.depth) << c.colorMode;
    EXPECT_EQ(s.m_iXResolution, 300);
    EXPECT_EQ(s.m_iYResolution, 300);
    EXPECT_EQ(s.m_iLeft, 1200);
    EXPECT_EQ(s.m_iWidth, 9600);
    EXPECT_EQ(s.m_iLength, 2400);
    EXPECT_EQ(s.m_iLeftOffset, -12);
    EXPECT_EQ(s.m_iTopOffset, 34);
    EXPECT_EQ(s.m_eAutoMove, 3);
  }
}

TEST(ScanOptionsTest, AnAreaOutsideTheScannerIsRefusedWhateverSettledIt) {
  struct Case {
    std::int32_t strategy, offset, width;
    int code;
  };
  // The fake scanner is 44 * 1200 = 52800 wide. An offset of 1200 with a width of 51600 ends
  // exactly there and passes; an offset of 1201 ends at 52801 and fails. Width 0 is refused for a
  // fixed size but accepted for eAutoSizeNone, which is the one strategy that skips the check.
  const Case cases[] = {
      {eAutoSizeFixed, 0, 44 * 1200, 0},
      {eAutoSizeFromScanner, 1200, 43 * 1200, 0},
      {eAutoSizeFromScanner, 1201, 43 * 1200, 4000},
      {eAutoSizeFromScanner, -2, 7200, 4000},
      {eAutoSizeFixed, 0, 0, 4000},
      {eAutoSizeFixed, 0, -7200, 4000},
      {eAutoSizeNone, 0, 0, 0},  // the live auto width settles it during the scan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.strategy << " " << c.offset << " " << c.width);
    OptionsFixture f;
    ScanOperation op = f.Operation(qx::testing::SdkScanOptions("scan.tif"));
    // Setting the strategy by hand lets each row pair it with an area of its own choosing.
    op._auto_size_strategy = c.strategy;
    op._offset_x = c.offset;
    op._width = c.width;
    EXPECT_EQ(op.SetupScannerOptions(), c.code == 0 ? 0 : Task(c.code));
  }
}

TEST(ScanOptionsTest, FilterOptionsAreCheckedAtTheirBoundaries) {
  // The fractional rows miss their limit by 0.01, far more than the tolerance of 0.000001, so they
  // must fail. The -1 rows cover the lower end of the integer ranges, which the code tests only
  // through an unsigned comparison.
  const Boundary cases[] = {
      {"gamma 0.1", [](auto& o) { o.gamma = 0.1f; }, 0},
      {"gamma 5.0", [](auto& o) { o.gamma = 5.0f; }, 0},
      {"gamma 0.09", [](auto& o) { o.gamma = 0.09f; }, 4005},
      {"gamma 5.01", [](auto& o) { o.gamma = 5.01f; }, 4005},
      {"sharpen intensity 50", [](auto& o) { o.sharpen_intensity = 50; }, 0},
      {"sharpen intensity 51", [](auto& o) { o.sharpen_intensity = 51; }, 4006},
      {"sharpen intensity -1", [](auto& o) { o.sharpen_intensity = -1; }, 4006},
      {"sharpen radius 0", [](auto& o) { o.sharpen_radius = 0.0f; }, 0},
      {"sharpen radius 5", [](auto& o) { o.sharpen_radius = 5.0f; }, 0},
      {"sharpen radius -0.01", [](auto& o) { o.sharpen_radius = -0.01f; }, 4007},
      {"sharpen radius 5.01", [](auto& o) { o.sharpen_radius = 5.01f; }, 4007},
      {"sharpen threshold 50", [](auto& o) { o.sharpen_threshold = 50; }, 0},
      {"sharpen threshold 51", [](auto& o) { o.sharpen_threshold = 51; }, 4008},
      {"sharpen threshold -1", [](auto& o) { o.sharpen_threshold = -1; }, 4008},
      {"smoothen intensity 255", [](auto& o) { o.smoothen_intensity = 255; }, 0},
      {"smoothen intensity 256", [](auto& o) { o.smoothen_intensity = 256; }, 4009},
      {"smoothen intensity -1", [](auto& o) { o.smoothen_intensity = -1; }, 4009},
      {"smoothen radius 10", [](auto& o) { o.smoothen_radius = 10; }, 0},
      {"smoothen radius 11", [](auto& o) { o.smoothen_radius = 11; }, 4010},
      {"smoothen radius -1", [](auto& o) { o.smoothen_radius = -1; }, 4010},
  };
  CheckBoundaries(std::begin(cases), std::end(cases), &ScanOperation::SetupFilterOptions);
}

TEST(ScanOptionsTest, WriterOptionsAreCheckedAtTheirBoundaries) {
  // The quality rows also set the format, because a quality is checked only by the helper of its
  // own format. The TIFF row with jpg_quality -1 confirms this, and the two Flate rows show that 1
  // skips the PDF quality check while 2 does not.
  const Boundary cases[] = {
      {"no file", [](auto& o) { o.file[0] = '\0'; }, 4011},
      {"format -1", [](auto& o) { o.format = -1; }, 4012},
      {"format 0", [](auto& o) { o.format = 0; }, 0},
      {"format 1", [](auto& o) { o.format = 1; }, 0},
      {"format 2", [](auto& o) { o.format = 2; }, 0},
      {"format 3", [](auto& o) { o.format = 3; }, 4012},
      {"jpg quality 100", [](auto& o) { o.format = 0, o.jpg_quality = 100; }, 0},
      {"jpg quality 101", [](auto& o) { o.format = 0, o.jpg_quality = 101; }, 4013},
      {"jpg quality -1", [](auto& o) { o.format = 0, o.jpg_quality = -1; }, 4013},
      {"jpg quality ignored for TIFF", [](auto& o) { o.format = 2, o.jpg_quality = -1; }, 0},
      {"pdf quality 100", [](auto& o) { o.format = 1, o.pdf_quality = 100; }, 0},
      {"pdf quality 101", [](auto& o) { o.format = 1, o.pdf_quality = 101; }, 4014},
      {"pdf quality -1 with Flate 1", [](auto& o) { o.format = 1, o.use_flate_compression = 1, o.pdf_quality = -1; },
       0},
      {"pdf quality -1 with Flate 2", [](auto& o) { o.format = 1, o.use_flate_compression = 2, o.pdf_quality = -1; },
       4014},
  };
  CheckBoundaries(std::begin(cases), std::end(cases), &ScanOperation::SetupWriterOptions);
}

TEST(ScanOptionsTest, TheFormatFieldChoosesTheWriterWhateverTheExtension) {
  struct Case {
    int format;
    QX::FileFormatType type;
  };
  for (const Case c : {Case{0, QX::eFileFormatJPG}, Case{1, QX::eFileFormatPDF}, Case{2, QX::eFileFormatTIF}}) {
    OptionsFixture f;
    // The name ends in .pdf for all three formats, so a writer chosen by extension would fail in
    // two of the rounds.
    QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.pdf", c.format);
    ASSERT_EQ(f.Operation(options).SetupWriterOptions(), 0);
    // The operation was a temporary and is gone by now; the record is read from the setup, which
    // the fixture keeps.
    const QX::AutoWriterOptions& w = f.setup->m_pAutoWriter->options;
    EXPECT_EQ(w.formatType, c.type);
    EXPECT_STREQ(w.filePath, "scan.pdf");
    if (c.format == 1) {
      EXPECT_EQ(w.pdfOptions.documentType, 0) << "PDF/A-1b";
    }
  }
  // A path that fills the field without a terminator is cut to 4095 characters.
  OptionsFixture f;
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions("");
  // Every byte of the field becomes a letter, leaving no terminator for the copy to find.
  std::memset(options.file, 'a', sizeof options.file);
  ASSERT_EQ(f.Operation(options).SetupWriterOptions(), 0);
  // The 4095 characters plus the added terminator fill the writer's field exactly.
  EXPECT_EQ(std::strlen(f.setup->m_pAutoWriter->options.filePath), 4095u);
}

TEST(ScanOptionsTest, TiffCompressionFollowsTheColourMode) {
  struct Case {
    int colorMode, tifCompression, expected;
  };
  // A row holds the colour mode, the caller's switch and the expected code. Row {4, 1, 0} shows a
  // mode that gives 0 although compression was asked for; the last two show the switch at 0
  // overriding the codes 3 and 1 of their modes.
  const Case cases[] = {{0, 1, 3}, {1, 1, 3}, {2, 1, 1}, {3, 1, 1}, {4, 1, 0}, {0, 0, 0}, {3, 0, 0}};
  for (const Case& c : cases) {
    OptionsFixture f;
    QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.tif", 2);
    options.color_mode = c.colorMode;
    options.tif_compression = c.tifCompression;
    ASSERT_EQ(f.Operation(options).SetupWriterOptions(), 0);
    EXPECT_EQ(f.setup->m_pAutoWriter->options.tifCompression, c.expected) << c.colorMode << "/" << c.tifCompression;
  }
}

TEST(ScanOptionsTest, TheFilterCollectionGetsTheColourModeToneAndEnhancement) {
  struct Case {
    int colorMode, target, bwConversion, algorithm;
  };
  // The target column holds the numeric depth values: 1 for black and white, 2 for gray and 3 for
  // colour. Modes 4 and -1 lie on either side of the table and must both end in colour.
  const Case cases[] = {{0, 1, 0, 0}, {1, 1, 1, 2006}, {2, 2, 0, 0}, {3, 3, 0, 0}, {4, 3, 0, 0}, {-1, 3, 0, 0}};
  for (const Case& c : cases) {
    OptionsFixture f;
    QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.tif");
    options.color_mode = c.colorMode;
    // All these values are inside their ranges and differ from one another, so a value copied to
    // the wrong field cannot pass unnoticed.
    options.gamma = 2.2f;
    options.black_point = 10;
    options.white_point = 240;
    options.sharpen_intensity = 20;
    options.sharpen_radius = 1.5f;
    options.sharpen_threshold = 4;
    options.smoothen_intensity = 30;
    options.smoothen_radius = 3;
    ASSERT_EQ(f.Operation(options).SetupFilterOptions(), 0);
    const QX::FilterCollectionOptions& o = f.setup->m_pFilterCollection->options;
    EXPECT_EQ(o.colorDepthOptions.colorDepth, c.target) << c.colorMode;
    EXPECT_EQ(o.colorDepthOptions.bwConversion, c.bwConversion);
    EXPECT_EQ(o.colorDepthOptions.adaptiveVersion, c.algorithm);
    // 2.2 has no exact binary form, so gamma is compared with float precision; 20 and 1.5 are
    // exact and can be compared as double.
    EXPECT_FLOAT_EQ(o.lutOptions.gamma, 2.2f);
    EXPECT_EQ(o.lutOptions.blackPoint, 10);
    EXPECT_EQ(o.lutOptions.whitePoint, 240);
    EXPECT_DOUBLE_EQ(o.sharpOptions.amount, 20.0);
    EXPECT_DOUBLE_EQ(o.sharpOptions.radius, 1.5);
    EXPECT_EQ(o.sharpOptions.threshold, 4);
    EXPECT_FLOAT_EQ(o.bilateralOptions.rangeSigma, 30.0f);
    EXPECT_EQ(o.bilateralOptions.radius, 3);
  }
}

TEST(ScanOptionsTest, ARefusedRecordLeavesTheStageAsItWas) {
  OptionsFixture f;
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions("first.tif");
  ASSERT_EQ(f.Operation(options).SetupWriterOptions(), 0);
  options = qx::testing::SdkScanOptions("second.jpg", 0);
  // One above the limit of 100. By the time this is refused, the local record already holds the
  // new path and the JPG format, so writing to the stage too early would show in the two checks at
  // the end.
  options.jpg_quality = 101;
  // The second operation shares the first one's fixture, so the writer still holds the record for
  // first.tif when this call fails.
  EXPECT_EQ(f.Operation(options).SetupWriterOptions(), Task(4013));
  EXPECT_STREQ(f.setup->m_pAutoWriter->options.filePath, "first.tif");
  EXPECT_EQ(f.setup->m_pAutoWriter->options.formatType, QX::eFileFormatTIF);
}

TEST(ScanOptionsTest, TheSecondPassReplaysTheAreaInPixelsOfTheStoredPage) {
  OptionsFixture f;
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.tif");
  options.dpi = 100;
  ScanOperation op = f.Operation(options);
  // At 100 dpi the offset gives 1212 * 100 / 1200 = 101 pixels, and the width gives 6006 * 100 /
  // 1200 = 500.5. The odd half pixel would be lost if the conversion were done in whole numbers.
  op._offset_x = 1212;
  op._width = 6006;
  op._length = 0;
  ASSERT_EQ(op.SetupMemoryReaderOptions(), 0);
  const QX::MemoryReaderOptions& m = f.setup->m_pMemoryReader->m_options;
  EXPECT_DOUBLE_EQ(m.m_dOffsetX, 101.0);
  EXPECT_DOUBLE_EQ(m.m_dWidth, 500.5);
  EXPECT_DOUBLE_EQ(m.m_dLength, 0.0) << "the whole stored length";
  // The setup method does not write the vertical offset or the scale, so these two lines check the
  // values a new record starts with.
  EXPECT_DOUBLE_EQ(m.m_dOffsetY, 0.0);
  EXPECT_DOUBLE_EQ(m.m_dScale, 1.0);

  ASSERT_EQ(op.SetupAutoSizeOptions(), 0);
  const QX::FilterAutoSizeDetectOptions& d = f.setup->m_pAutoSizeDetect->m_options;
  EXPECT_EQ(d.version, 5);
  EXPECT_EQ(d.version5.edgeMask, 2);
  EXPECT_EQ(d.version5.cropLeft, 8);
  EXPECT_EQ(d.version5.cropTop, 40);
  EXPECT_EQ(d.version5.cropRight, 8);
  EXPECT_EQ(d.version5.cropBottom, 40);
}

TEST(ScanOptionsTest, LiveAutoWidthRunsOnlyForTheStrategyThatLeavesTheWidthToIt) {
  struct Case {
    std::int32_t strategy;
    int loadPosition;  // 0: centre-loaded
    int mode;
  };
  // The eAutoSizeFixed row with load position 0 gives mode 0, not 1, which shows that the load
  // position counts only once the strategy has left the width open.
  for (const Case c : {Case{eAutoSizeNone, 0, 1}, Case{eAutoSizeNone, 1, 2}, Case{eAutoSizeFixed, 0, 0},
                       Case{eAutoSizeFromScanner, 1, 0}}) {
    OptionsFixture f;
    // The load position must be in the fake before SetupSuperScannerOptions runs, since
    // IsCenterLoad decides there between modes 1 and 2.
    f.scanner->extra["ormScannerProp_CurrentLoadPosition"] = c.loadPosition;
    ASSERT_EQ(f.setup->m_pSuperScanner->Initialize(), 0);
    ScanOperation op = f.Operation(qx::testing::SdkScanOptions("scan.tif"));
    op._auto_size_strategy = c.strategy;
    ASSERT_EQ(op.SetupSuperScannerOptions(), 0);
    EXPECT_EQ(f.scanner->liveWidthMode, c.mode);
    EXPECT_EQ(f.scanner->liveWidthMargin, 0.0);
    EXPECT_EQ(f.scanner->liveWidthAfter, 0);
  }
}

}  // namespace
}  // namespace QxSdkImplementation
