/*
 * Passes with a known placement are cut from a synthetic page, sent through the writer and read
 * back through the reader; the tests then compare the mappers found and the pixels with that
 * placement. Constant gray passes have no features and so exercise the fallback, whose geometry
 * can be worked out by hand. The alignment tests skip the spooling and put feature lists straight
 * into the writer. Further tests cover refused passes, working files, cancelling through a log
 * hook, and the way through the automatic writer and reader.
 */
#include "formats/stitch_pages_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>

#include "formats/auto_reader.h"
#include "formats/auto_writer.h"
#include "formats/file_result_codes.h"
#include "formats/stitch_pages_reader.h"
#include "testing/bounded_wait.h"
#include "testing/stitch_passes.h"
#include "formats/tif_writer.h"
#include "testing/capture_receiver.h"
#include "testing/file_log_capture.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::CutPass;
using qx::testing::GrayImage;
using qx::testing::Rigid;
using qx::testing::SendPass;
using qx::testing::TempDir;
using QX::CMapper;
using QX::CStitchPagesWriter;

// The two-inch overlap is therefore 400 columns in the tests that use this resolution.
constexpr int kDpi = 200;

void SetFolder(CStitchPagesWriter& writer, const std::string& folder) {
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", folder.c_str());
}

// Reads the stitched page through a stitch-pages reader, as a host does.
struct StitchedPage {
  QX::ImageTransferHeader header;
  std::vector<std::vector<std::uint8_t>> lines;
};

// Drives the calls in the order the reader needs: receiver and writer first, then open, lines,
// flush and close. The writer's bounds, such as m_top and m_rightMinX, are computed again by this
// open, so a test may change a mapper before calling it.
StitchedPage ReadStitched(CStitchPagesWriter& writer) {
  QX::CStitchPagesReader reader;
  CaptureReceiver sink;
  reader.SetReceiver(&sink);
  reader.SetStitchPageWriter(&writer);
  StitchedPage page;
  EXPECT_EQ(reader.OpenPage(0).code, 0);
  for (;;) {
    const QX::ImageTransferResult r = reader.SendLine();
    EXPECT_EQ(r.code, 0);
    // EXPECT_EQ does not leave the function, so a failed line has to end the loop here or it would
    // never stop.
    if (r.Failed() || r.state == QX::eTransferNoMoreLines) break;
  }
  EXPECT_EQ(reader.SendFlush().code, 0);
  EXPECT_EQ(reader.ClosePage().code, 0);
  // Without a header there is nothing to index, so an empty page is returned.
  if (sink.Headers().empty()) return page;
  page.header = sink.Headers()[0];
  for (int i = 0; i < sink.LineCount(); ++i) page.lines.push_back(sink.Line(i));
  return page;
}

// Largest distance between where two mappers put points of the overlap.
float MaxDeviation(const CMapper& a, const CMapper& b, int x0, int x1, int height) {
  float worst = 0;
  // The difference of two such maps is linear in the point, so its length is greatest at a corner
  // of the band. The two edges and the top and bottom rows are enough for the maximum; the middle
  // row is one more sample.
  for (int x : {x0, x1}) {
    for (int y : {0, height / 2, height}) {
      float ax = 0, ay = 0, bx = 0, by = 0;
      a.Map(x, y, &ax, &ay);
      b.Map(x, y, &bx, &by);
      worst = std::max(worst, std::hypot(ax - bx, ay - by));
    }
  }
  return worst;
}

struct TwoPassCase {
  const char* name;
  double degrees;  // the right pass's rotation on the page
  float shiftX;    // beyond the 2-inch overlap
  float shiftY;
};

class StitchTwoPasses : public ::testing::TestWithParam<TwoPassCase> {};

TEST_P(StitchTwoPasses, RecoversTheKnownPlacementAndRebuildsThePage) {
  const TwoPassCase& c = GetParam();
  const int width = 700, height = 1400;
  const GrayImage page = qx::testing::MakeRectanglePage(1200, 1500, 7);
  // Left pass: the page itself from (0, 30). Right pass: starts 2 inches before the left
  // pass ends, turned and shifted as the case says.
  const CMapper leftToPage(0.0f, 1.0f, 0.0f, 30.0f);
  // The nominal start of the right pass is column 700 - 400 = 300 of the left one. In the straight
  // case it lies at column 305 and row 12, and on the page it covers columns 305 to 1004 and rows
  // 42 to 1441.
  const CMapper rightToLeft = Rigid(c.degrees, static_cast<float>(width - 2 * kDpi) + c.shiftX, c.shiftY);
  const GrayImage left = CutPass(page, leftToPage, width, height, 4, 1);
  // Combine applies its own map first and the argument second: right pass to left pass, then left
  // pass to page.
  const GrayImage right = CutPass(page, rightToLeft.Combine(leftToPage), width, height, 4, 2);
  TempDir dir;
  CStitchPagesWriter writer;
  SetFolder(writer, dir.Path().string());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(SendPass(writer, left, kDpi, false).code, 0);
  ASSERT_EQ(SendPass(writer, right, kDpi, false).code, 0);
  EXPECT_FALSE(writer.m_features[0].empty());
  // The log is captured around the alignment so that a failed check below can print the reasons
  // the writer gave.
  qx::testing::ScopedFileLogCapture log;
  ASSERT_EQ(writer.CloseDocument().code, 0);
  EXPECT_FALSE(writer.UsedFallback()) << log.Text();
  // The writer's mapper leads from the left pass to the right one, the opposite direction of the
  // map the pass was cut with.
  const CMapper truth = rightToLeft.Reverse();
  const CMapper& found = writer.m_mappers[0];
  // An angle off by 0.05 degrees moves a point by about 1.2 pixels over 1400 rows, so the check of
  // the deviation, at 1 pixel, is the tighter of the two.
  EXPECT_NEAR(found.AngleDegrees(), truth.AngleDegrees(), 0.05) << log.Text();
  EXPECT_LE(MaxDeviation(found, truth, width - 2 * kDpi, width, height), 1.0f) << log.Text();
  EXPECT_GT(writer.Confidence(), 0.08f);

  const StitchedPage stitched = ReadStitched(writer);
  ASSERT_EQ(static_cast<int>(stitched.lines.size()), stitched.header.length);
  // Away from the seams (the overlap and 3 pixels around a pass's edge) the stitched
  // page is the source page: the left part exactly up to the sensor noise (4), the right
  // part after two bilinear resamplings within 16 on 99% of the pixels and 3 on average.
  const int top = writer.m_top;
  long compared = 0, far = 0;
  double sum = 0;
  for (int row = 0; row < stitched.header.length; ++row) {
    // Row 0 of the stitched page is m_top, which is negative when the right pass reaches above the
    // left one.
    const int y = top + row;
    for (int x = 0; x < stitched.header.width; ++x) {
      float rx = 0, ry = 0;
      truth.Map(x, y, &rx, &ry);
      // A right pass shifted by -9 begins near column 291, inside the columns tested for the left
      // pass, so pixels that it may touch are taken out there.
      const bool onRight = rx > -3 && ry > -3 && ry < height + 3;
      const bool inLeft = x < width - 2 * kDpi - 3 && y >= 3 && y < height - 3 && !onRight;
      const bool inRight = x > width + 3 && rx > 3 && rx < width - 4 && ry > 3 && ry < height - 4;
      if (!inLeft && !inRight) continue;
      // The left pass was cut from row 30 of the page on, hence the offset.
      const int expected = page.At(x, y + 30);
      const int got = stitched.lines[static_cast<std::size_t>(row)][static_cast<std::size_t>(x)];
      if (inLeft) {
        ASSERT_LE(std::abs(got - expected), 4) << x << "," << y;
        continue;
      }
      ++compared;
      sum += std::abs(got - expected);
      if (std::abs(got - expected) > 16) ++far;
    }
  }
  // Guards the two averages below against an almost empty sample. In the straight case about 297
  // columns by 1392 rows are compared, some 413000 pixels.
  ASSERT_GT(compared, 100000);
  EXPECT_LT(sum / compared, 3.0);
  EXPECT_LT(far, compared / 100);
}

// The cases cover no rotation and one in each direction, with shifts that widen the overlap as
// well as ones that narrow it.
INSTANTIATE_TEST_SUITE_P(Placements, StitchTwoPasses,
                         ::testing::Values(TwoPassCase{"straight", 0.0, 5.0f, 12.0f}, TwoPassCase{"turned_up", 1.5, -9.0f, -14.0f},
                                           TwoPassCase{"turned_down", -1.2, 17.0f, 6.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StitchThreePasses, ChainsLeftToCentreAndCentreToRight) {
  const int width = 700, height = 1300;
  const GrayImage page = qx::testing::MakeRectanglePage(1700, 1400, 11);
  const CMapper leftToPage(0.0f, 1.0f, 0.0f, 40.0f);
  const CMapper centreToLeft = Rigid(0.8, static_cast<float>(width - 2 * kDpi) + 6.0f, -9.0f);
  // The right pass is placed against the centre one, not the left one, so its place on the page
  // needs all three maps in a row. The two turns of 0.8 and -1.0 degrees nearly cancel out,
  // leaving -0.2 between right and left.
  const CMapper rightToCentre = Rigid(-1.0, static_cast<float>(width - 2 * kDpi) - 4.0f, 11.0f);
  const GrayImage left = CutPass(page, leftToPage, width, height, 4, 1);
  const GrayImage centre = CutPass(page, centreToLeft.Combine(leftToPage), width, height, 4, 2);
  const GrayImage right = CutPass(page, rightToCentre.Combine(centreToLeft).Combine(leftToPage), width, height, 4, 3);
  TempDir dir;
  CStitchPagesWriter writer;
  // The trailing separator takes the branch of WorkingFile that adds none.
  SetFolder(writer, dir.Path().string() + "/");
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(SendPass(writer, left, kDpi, false).code, 0);
  // The right pass is sent second and the centre pass last, because the writer tells passes apart
  // by their order of arrival only.
  ASSERT_EQ(SendPass(writer, right, kDpi, false).code, 0);
  ASSERT_EQ(SendPass(writer, centre, kDpi, true).code, 0);  // the centre pass comes back turned
  EXPECT_EQ(writer.m_mode, 3);
  qx::testing::ScopedFileLogCapture log;
  ASSERT_EQ(writer.CloseDocument().code, 0);
  EXPECT_FALSE(writer.UsedFallback()) << log.Text();
  const CMapper leftToCentre = centreToLeft.Reverse();
  // The expected map from left to right goes through the centre pass, as these two passes share no
  // band of features.
  const CMapper leftToRight = rightToCentre.Combine(centreToLeft).Reverse();
  EXPECT_NEAR(writer.m_mappers[1].AngleDegrees(), leftToCentre.AngleDegrees(), 0.05) << log.Text();
  EXPECT_LE(MaxDeviation(writer.m_mappers[1], leftToCentre, width - 2 * kDpi, width, height), 1.0f) << log.Text();
  EXPECT_NEAR(writer.m_mappers[0].AngleDegrees(), leftToRight.AngleDegrees(), 0.05) << log.Text();
  // Columns 600 to 1000 in left-pass coordinates are about where the right pass overlaps the
  // centre one, which is where an error would show as a broken seam.
  EXPECT_LE(MaxDeviation(writer.m_mappers[0], leftToRight, 2 * width - 4 * kDpi, 2 * width - 2 * kDpi, height), 1.0f) << log.Text();
  const StitchedPage stitched = ReadStitched(writer);
  EXPECT_EQ(static_cast<int>(stitched.lines.size()), stitched.header.length);
  // Three passes of 700 columns less two overlaps of 400 make 1300; the 10 leave room for the
  // shifts and turns.
  EXPECT_GE(stitched.header.width, 3 * width - 4 * kDpi - 10);
}

// Colour passes are aligned on their luma and stitched byte by byte.
TEST(StitchTwoPassesColour, AlignsOnLumaAndResamplesEachByteOnItsOwn) {
  const int width = 700, height = 900;
  const GrayImage page = qx::testing::MakeRectanglePage(1200, 1000, 9);
  const CMapper leftToPage(0.0f, 1.0f, 0.0f, 30.0f);
  const CMapper rightToLeft = Rigid(0.9, static_cast<float>(width - 2 * kDpi) + 7.0f, 5.0f);
  const GrayImage left = CutPass(page, leftToPage, width, height, 2, 1);
  const GrayImage right = CutPass(page, rightToLeft.Combine(leftToPage), width, height, 2, 2);
  TempDir dir;
  CStitchPagesWriter writer;
  SetFolder(writer, dir.Path().string());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  // The last argument sends the pass in colour: the first two bytes of a pixel carry the gray
  // value g and the third 255 - g.
  ASSERT_EQ(SendPass(writer, left, kDpi, false, true).code, 0);
  ASSERT_EQ(SendPass(writer, right, kDpi, false, true).code, 0);
  qx::testing::ScopedFileLogCapture log;
  ASSERT_EQ(writer.CloseDocument().code, 0);
  EXPECT_FALSE(writer.UsedFallback()) << log.Text();
  const CMapper truth = rightToLeft.Reverse();
  EXPECT_LE(MaxDeviation(writer.m_mappers[0], truth, width - 2 * kDpi, width, height), 1.0f) << log.Text();
  const StitchedPage stitched = ReadStitched(writer);
  ASSERT_EQ(stitched.header.colorDepth, QX::eColorDepthRGB24);
  ASSERT_EQ(static_cast<int>(stitched.lines.size()), stitched.header.length);
  for (int row = 0; row < stitched.header.length; row += 7) {
    const int y = writer.m_top + row;
    const auto& line = stitched.lines[static_cast<std::size_t>(row)];
    for (int x = 0; x < stitched.header.width; x += 3) {
      const int r = line[3 * static_cast<std::size_t>(x)];
      const int g = line[3 * static_cast<std::size_t>(x) + 1];
      const int b = line[3 * static_cast<std::size_t>(x) + 2];
      // A pass pixel with 255 in its first two bytes has 0 in the third, so three times 255 can
      // only be background.
      if (r == 255 && g == 255 && b == 255) continue;  // no pass there
      // Each byte on its own: the bilinear mix of g and of 255 - g (truncated) sum to 254 or 255.
      ASSERT_EQ(r, g) << x << "," << y;
      // The cross-fade cuts off a fraction once more. A weighted sum of at least 254, split over
      // two bytes that each lose less than 1, can come down to 253.
      ASSERT_GE(r + b, 253) << x << "," << y;
      ASSERT_LE(r + b, 255) << x << "," << y;
      float rx = 0, ry = 0;
      truth.Map(x, y, &rx, &ry);
      if (x < width && y >= 0 && y < height && rx < -3) {
        // More than 3 pixels outside the right pass the left line is copied without resampling, so
        // even its noise must match exactly.
        ASSERT_EQ(r, left.At(x, y)) << x << "," << y;  // the left pass alone
      }
    }
  }
}

// At 600 dpi the passes are reduced by 3 before detection: the band is 400 reduced
// columns and the shifts found there come back at full resolution, within a pixel of the
// reduced grid (3 pixels).
TEST(StitchTwoPassesReduced, At600DpiTheReductionIs3AndShiftsComeBackAtFullResolution) {
  const int dpi = 600, width = 1500, height = 2700;
  const GrayImage page = qx::testing::MakeRectanglePage(2800, 2900, 5, 3);
  const CMapper leftToPage(0.0f, 1.0f, 0.0f, 60.0f);
  const CMapper rightToLeft = Rigid(0.7, static_cast<float>(width - 2 * dpi) + 31.0f, -40.0f);
  const GrayImage left = CutPass(page, leftToPage, width, height, 4, 1);
  const GrayImage right = CutPass(page, rightToLeft.Combine(leftToPage), width, height, 4, 2);
  TempDir dir;
  CStitchPagesWriter writer;
  SetFolder(writer, dir.Path().string());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(SendPass(writer, left, dpi, false).code, 0);
  // The reduction is set when a pass is closed, so it can be read after the first one: 600 / 300 +
  // 1 = 3.
  EXPECT_EQ(writer.m_reduction, 3);
  for (const auto& f : writer.m_features[0]) ASSERT_GE(f.x, (width / 3) - 400 - 1);  // the band in reduced columns
  ASSERT_EQ(SendPass(writer, right, dpi, false).code, 0);
  qx::testing::ScopedFileLogCapture log;
  ASSERT_EQ(writer.CloseDocument().code, 0);
  EXPECT_FALSE(writer.UsedFallback()) << log.Text();
  const CMapper truth = rightToLeft.Reverse();
  EXPECT_NEAR(writer.m_mappers[0].AngleDegrees(), truth.AngleDegrees(), 0.05) << log.Text();
  EXPECT_LE(MaxDeviation(writer.m_mappers[0], truth, width - 2 * dpi, width, height), 3.0f) << log.Text();
}

// Constant passes have no features: the pair falls back to no rotation and a 2-inch
// overlap, which places two passes of 1000 usable columns at 200 dpi on 1600 columns.
// Sends a left pass of gray 40 and a right one of gray 200, 1000 x 60 usable pixels each.
void SendConstantPasses(CStitchPagesWriter& writer) {
  // The two grays are far apart, so any pixel tells which pass it came from and a fade shows as
  // values in between. The function returns void because the ASSERT macros need that.
  const GrayImage left{1000, 60, std::vector<std::uint8_t>(60000, 40)};
  const GrayImage right{1000, 60, std::vector<std::uint8_t>(60000, 200)};
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(SendPass(writer, left, kDpi, false).code, 0);
  ASSERT_EQ(SendPass(writer, right, kDpi, false).code, 0);
}

TEST(StitchReadOut, FallbackPlacementCrossFadesTheOverlapMonotonically) {
  TempDir dir;
  CStitchPagesWriter writer;
  SetFolder(writer, dir.Path().string());
  SendConstantPasses(writer);
  qx::testing::ScopedFileLogCapture log;
  ASSERT_EQ(writer.CloseDocument().code, 0);
  EXPECT_TRUE(writer.UsedFallback());
  EXPECT_NE(log.Text().find("not aligned"), std::string::npos) << log.Text();
  QX::FileDocumentInfo info;
  // Asks for the bounds without opening a read-back, and must agree with the page read afterwards:
  // the right pass starts at 1000 - 400 = 600 and ends at 1600.
  ASSERT_EQ(writer.GetDocumentInfo(info, ""), 0);
  EXPECT_EQ(info.pageCount, 1);
  EXPECT_EQ(info.pages[0].width, 1600);
  EXPECT_EQ(info.pages[0].length, 60);
  const StitchedPage page = ReadStitched(writer);
  EXPECT_EQ(writer.m_rightMinX, 600);
  EXPECT_EQ(writer.m_rightMaxX, 1600);
  ASSERT_EQ(page.lines.size(), 60u);
  // Row 58 is the last one with a row of the right pass below it, so the full profile is checked
  // up to there.
  for (int row : {0, 30, 58}) {
    const auto& line = page.lines[static_cast<std::size_t>(row)];
    EXPECT_EQ(line[0], 40);
    EXPECT_EQ(line[599], 40);
    EXPECT_EQ(line[600], 40);  // the fade starts with the left pass whole
    // Only the rise is checked, because whole percents and truncation make the steps uneven.
    // Column 800 has weight 50 and the value (40 * 50 + 200 * 50) / 100 = 120.
    for (int x = 601; x < 1000; ++x) ASSERT_GE(line[x], line[x - 1]) << x;
    // At column 999 the weight is 399 * 100 / 400 = 99, which gives 198; 200 itself is reached one
    // column later.
    EXPECT_GT(line[999], 190);
    EXPECT_EQ(line[1000], 200);
    EXPECT_EQ(line[1598], 200);
    EXPECT_EQ(line[1599], 255);  // the right pass's last column is never a top-left neighbour
  }
  // The last row lies on the right pass's last row, which is never sampled either.
  EXPECT_EQ(page.lines[59][1200], 255);
}

TEST(StitchReadOut, APassAboveTheLeftOneExtendsThePageUpwards) {
  TempDir dir;
  CStitchPagesWriter writer;
  SetFolder(writer, dir.Path().string());
  SendConstantPasses(writer);
  ASSERT_EQ(writer.CloseDocument().code, 0);
  // Row 0 of the right pass at page row -10.
  writer.m_mappers[0] = CMapper(0.0f, 1.0f, -600.0f, 10.0f);
  const StitchedPage page = ReadStitched(writer);
  EXPECT_EQ(writer.m_top, -10);
  // The left pass ends at row 60 and the right one at 50, so the page runs from -10 to 60.
  ASSERT_EQ(page.header.length, 70);
  for (int row = 0; row < 10; ++row) {
    EXPECT_EQ(page.lines[static_cast<std::size_t>(row)][100], 255) << row;
    EXPECT_EQ(page.lines[static_cast<std::size_t>(row)][1200], 200) << row;
  }
  EXPECT_EQ(page.lines[10][100], 40);
}

TEST(StitchPasses, RefusesPassesItCannotJoin) {
  TempDir dir;
  CStitchPagesWriter writer;
  SetFolder(writer, dir.Path().string());
  // A uniform gray pass has no features, yet it is recorded: an empty feature list is a valid
  // result of the detection.
  GrayImage pass{100, 40, std::vector<std::uint8_t>(4000, 128)};
  ASSERT_EQ(writer.OpenDocument().code, 0);
  EXPECT_EQ(writer.CloseDocument().code, QX::FileErrorCode(1102));  // nothing recorded
  ASSERT_EQ(SendPass(writer, pass, kDpi, false).code, 0);
  // This refusal leaves the recorded left pass in place, so the same document goes on below with
  // its right pass.
  EXPECT_EQ(writer.CloseDocument().code, QX::FileErrorCode(1102));  // only the left pass
  QX::ImageTransferHeader header;
  header.width = 120;
  header.length = 43;
  header.dpiX = kDpi;
  struct Case {
    const char* name;
    QX::ColorDepthType depth;
    int dpi;
  } cases[] = {{"colour after gray", QX::eColorDepthRGB24, kDpi}, {"other resolution", QX::eColorDepthGray8, 300}, {"bilevel", QX::eColorDepthBW, kDpi}};
  for (const Case& c : cases) {
    header.colorDepth = c.depth;
    header.dpiX = c.dpi;
    EXPECT_EQ(writer.OpenPage(header).code, QX::FileErrorCode(1102)) << c.name;
    // The header is checked before the file is opened, so a refused pass must leave nothing in the
    // folder.
    EXPECT_FALSE(std::filesystem::exists(dir.File("StitchRight.tif"))) << c.name;
  }
  ASSERT_EQ(SendPass(writer, pass, kDpi, false).code, 0);
  ASSERT_EQ(SendPass(writer, pass, kDpi, true).code, 0);
  EXPECT_EQ(writer.m_mode, 3);
  header.colorDepth = QX::eColorDepthGray8;
  header.dpiX = kDpi;
  EXPECT_EQ(writer.OpenPage(header).code, QX::FileErrorCode(1102));  // a fourth pass
}

TEST(StitchPasses, APassWhoseFeaturesCannotBeReadIsAFailureAndIsExpectedAgain) {
  TempDir dir;
  CStitchPagesWriter writer;
  SetFolder(writer, dir.Path().string());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  // 20 columns spool, but leave nothing to play back.
  GrayImage narrow{0, 40, {}};
  // The pass is spooled, but reading it back for the detection fails, and the close hands on that
  // code. m_mode stays at 0, so the next pass is again taken as the left one.
  EXPECT_EQ(SendPass(writer, narrow, kDpi, false).code, QX::FileErrorCode(1105));
  EXPECT_EQ(writer.m_mode, 0);
  GrayImage pass{100, 40, std::vector<std::uint8_t>(4000, 128)};
  ASSERT_EQ(SendPass(writer, pass, kDpi, false).code, 0);
  EXPECT_EQ(writer.m_mode, 1);
}

TEST(StitchPasses, WorkingFilesArePrivateAndOnlyItsOwnAreRemoved) {
  TempDir dir;
  const std::string foreign = dir.Write("features_LR.tif", "someone else's");
  GrayImage pass{100, 40, std::vector<std::uint8_t>(4000, 128)};
  {
    // The inner scope makes the destructor run before the folder is listed below.
    CStitchPagesWriter writer;
    SetFolder(writer, dir.Path().string());
    ASSERT_EQ(writer.OpenDocument().code, 0);
    ASSERT_EQ(SendPass(writer, pass, kDpi, false).code, 0);
    struct stat info {};
    ASSERT_EQ(::stat(dir.File("StitchLeft.tif").c_str(), &info), 0);
    // Only the owner may read or write the spooled scan.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Opening a document again has to drop the files of the previous one, not just its features.
    ASSERT_EQ(writer.OpenDocument().code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("StitchLeft.tif")));
    ASSERT_EQ(SendPass(writer, pass, kDpi, false).code, 0);
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"features_LR.tif"});
  EXPECT_EQ(TempDir::Read(foreign), "someone else's");
}

TEST(StitchPasses, RefusesAFolderThatIsALinkOrTooLong) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "real");
  ASSERT_EQ(::symlink((dir.Path() / "real").c_str(), dir.File("link").c_str()), 0);
  GrayImage pass{100, 40, std::vector<std::uint8_t>(4000, 128)};
  struct Case {
    const char* name;
    std::string folder;
  } cases[] = {{"link", dir.File("link")},
               {"link with separator", dir.File("link") + "/"},
               {"too long", dir.Path().string() + "/" + std::string(4080, 'a')}};
  for (const Case& c : cases) {
    CStitchPagesWriter writer;
    SetFolder(writer, c.folder);
    ASSERT_EQ(writer.OpenDocument().code, 0);
    EXPECT_EQ(SendPass(writer, pass, kDpi, false).code, QX::FileErrorCode(1103)) << c.name;
  }
  // Nothing may have been written through the link before it was refused.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path() / "real"));
}

// A writer with two passes recorded at 200 dpi, unreduced, for feature lists a test
// puts in.
void PrepareSearch(CStitchPagesWriter& writer) {
  // These are the values two passes at 200 dpi leave behind. No pass is spooled, so such a writer
  // can be aligned but not read out.
  writer.m_mode = 2;
  writer.m_dpi = kDpi;
  writer.m_reduction = 1;
}

TEST(StitchAlignment, ASingularRefinementFallsBackInsteadOfDividingByZero) {
  CStitchPagesWriter writer;
  PrepareSearch(writer);
  // Pairs of the right list are all far shorter than those of the left one: no candidate
  // is ever made, and no feature has a partner for the least squares.
  for (int i = 0; i < 10; ++i) {
    // Two left features are at least 100 rows apart. The right ones span at most 9 columns and 81
    // rows, so no pair among them is longer than about 82 pixels and none matches a left pair in
    // length.
    writer.m_features[0].push_back({600 + (i % 3) * 20, i * 100, 50, {0, 0, 0}, 1});
    writer.m_features[1].push_back({300 + (i % 2) * 9, 500 + i * 9, 50, {0, 0, 0}, 1});
  }
  qx::testing::ScopedFileLogCapture log;
  EXPECT_EQ(writer.CloseDocument().code, 0);
  EXPECT_TRUE(writer.UsedFallback());
  EXPECT_NE(log.Text().find("refinement singular"), std::string::npos) << log.Text();
  EXPECT_FLOAT_EQ(writer.m_mappers[0].m_fCos, 1.0f);
  EXPECT_FLOAT_EQ(writer.m_mappers[0].m_fSin, 0.0f);
  // A division by the zero pivot would have left an infinity or a NaN in the shift.
  EXPECT_TRUE(std::isfinite(writer.m_mappers[0].m_fOffsetX));
}

// The log hook is a plain function pointer and cannot carry a state of its own, so what it needs
// is kept in globals. The flag is atomic because another thread waits on it.
CStitchPagesWriter* g_cancelTarget = nullptr;
std::atomic<bool> g_searchStarted{false};
tVFileLogFunction g_previousLog = nullptr;

// Marks the start of the pair search and, with a target, cancels it right there.
void CancelOnSearch(const char* format, va_list arguments) {
  // The search is recognised by the text of the log format, so these tests depend on the wording
  // of that message.
  if (std::strstr(format, "Find best match") != nullptr) {
    g_searchStarted = true;
    if (g_cancelTarget != nullptr) g_cancelTarget->m_cancel = true;
  }
  // The message is passed on, so a log capture installed before the hook still receives it.
  if (g_previousLog != nullptr) g_previousLog(format, arguments);
}

// CloseDocument with the search-start hook in the log; `cancelTarget` cancels at once.
QX::ImageTransferResult CloseWithSearchHook(CStitchPagesWriter& writer, CStitchPagesWriter* cancelTarget) {
  g_searchStarted = false;
  g_cancelTarget = cancelTarget;
  // The previous function is stored before the hook goes in, since the hook may be called with the
  // first message, and it is put back after the document is closed.
  g_previousLog = vFileLogW;
  vFileLogW = CancelOnSearch;
  const QX::ImageTransferResult result = writer.CloseDocument();
  vFileLogW = g_previousLog;
  g_cancelTarget = nullptr;
  return result;
}

TEST(StitchAlignment, ACancelDuringTheSearchEndsItWithThePlacementFallback) {
  CStitchPagesWriter writer;
  PrepareSearch(writer);
  // 300 is the number of features DetectionRun keeps at most for one band, so the search gets a
  // full list on both sides.
  for (int i = 0; i < 300; ++i) {
    writer.m_features[0].push_back({500 + (i * 37) % 400, (i * 97) % 3000, 50, {0, 0, 0}, 1});
    writer.m_features[1].push_back({(i * 53) % 400, (i * 89) % 3000, 50, {0, 0, 0}, 1});
  }
  qx::testing::ScopedFileLogCapture log;
  const QX::ImageTransferResult result = CloseWithSearchHook(writer, &writer);
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(writer.UsedFallback());
  EXPECT_NE(log.Text().find("calc stitch canceled"), std::string::npos);
  // The log must not report inliers, as the search ended before it had a result to count them for.
  EXPECT_EQ(log.Text().find("Inliers"), std::string::npos);
  EXPECT_FLOAT_EQ(writer.m_mappers[0].m_fSin, 0.0f);
}

// Two tight clusters of features per pass make nearly every pair of pairs a candidate: a
// search that would run for hours unless the cancel, set by another thread once it runs,
// is seen inside it.
TEST(StitchAlignment, ACancelFromAnotherThreadEndsThePathologicalSearch) {
  CStitchPagesWriter writer;
  PrepareSearch(writer);
  // The fixed seed gives the same features on each run.
  std::mt19937 random(5);
  for (int i = 0; i < 300; ++i) {
    // A pair with one feature in each cluster is between 2861 and about 2939 pixels long. There
    // are 150 * 150 = 22500 such pairs per pass, so more than 500 million combinations have
    // similar lengths.
    const int top = i < 150 ? 0 : 2900;
    writer.m_features[0].push_back({300 + static_cast<int>(random() % 40), top + static_cast<int>(random() % 40), 50, {0, 0, 0}, 1});
    writer.m_features[1].push_back({static_cast<int>(random() % 40), top + static_cast<int>(random() % 40), 50, {0, 0, 0}, 1});
  }
  qx::testing::ScopedFileLogCapture log;
  // The flag may still be set from an earlier test; it is cleared before the thread starts so that
  // the cancel does not come before the search.
  g_searchStarted = false;
  std::thread host([&] {
    EXPECT_TRUE(qx::testing::WaitUntil("the stitch search to start", [] { return g_searchStarted.load(); }));
    writer.m_cancel = true;
  });
  // No target is given, so the hook only raises the flag and the cancel comes from the other
  // thread.
  const QX::ImageTransferResult result = CloseWithSearchHook(writer, nullptr);
  // The thread refers to the writer and to this function's locals, so it must end before they go.
  host.join();
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(writer.UsedFallback());
  EXPECT_NE(log.Text().find("calc stitch canceled"), std::string::npos);
}

TEST(StitchReader, WithoutAWriterEveryCallIsACode) {
  QX::CStitchPagesReader reader;
  CaptureReceiver sink;
  reader.SetReceiver(&sink);
  QX::FileDocumentInfo info;
  EXPECT_EQ(reader.OpenPage(0).code, QX::FileErrorCode(1102));
  EXPECT_EQ(reader.SendLine().code, QX::FileErrorCode(1102));
  EXPECT_EQ(reader.SendFlush().code, QX::FileErrorCode(1102));
  EXPECT_EQ(reader.ClosePage().code, QX::FileErrorCode(1102));
  EXPECT_EQ(reader.CancelPage().code, QX::FileErrorCode(1102));
  EXPECT_EQ(reader.GetDocumentInfo(info, "x"), QX::FileErrorCode(1102));
  // A refusal must not reach the receiver, not even with a cancel.
  EXPECT_TRUE(sink.Calls().empty());
}

// The road a host takes: the automatic writer's type 11 receives the passes, the
// automatic reader bound to its stitcher reads the stitched page into a TIFF file.
TEST(StitchReader, TheStitchedPageTravelsThroughTheAutomaticWriterAndReaderIntoAFile) {
  TempDir dir;
  // Declared before the reader, so it is destroyed after it: the reader is given a pointer to the
  // stitcher inside, and the spooled passes exist only as long as that stitcher does.
  QX::CAutoWriter autoWriter;
  autoWriter.options.formatType = QX::eFileFormatStitchPages;
  autoWriter.options.stitchRotateRight = true;
  std::snprintf(autoWriter.options.filePath, sizeof autoWriter.options.filePath, "%s", dir.Path().c_str());
  GrayImage left{600, 40, std::vector<std::uint8_t>(24000, 60)};
  GrayImage right{600, 40, std::vector<std::uint8_t>(24000, 180)};
  ASSERT_EQ(autoWriter.OpenDocument().code, 0);
  EXPECT_EQ(autoWriter.ChosenWriter(), autoWriter.GetStitchPagesWriter());
  EXPECT_TRUE(autoWriter.GetStitchPagesWriter()->m_rotateRight);
  ASSERT_EQ(SendPass(autoWriter, left, kDpi, false).code, 0);
  // The right pass is sent turned by 180 degrees, to match the rotate option set above.
  ASSERT_EQ(SendPass(autoWriter, right, kDpi, true).code, 0);
  ASSERT_EQ(autoWriter.CloseDocument().code, 0);

  QX::CAutoReader reader;
  QX::AutoReaderOptions options;
  options.formatType = QX::eFileFormatStitchPages;
  reader.SetOptions(options);
  reader.SetStitchPagesWriter(autoWriter.GetStitchPagesWriter());
  QX::CTIFWriter tif;
  const std::string out = dir.File("stitched.tif");
  std::snprintf(tif.filePath, sizeof tif.filePath, "%s", out.c_str());
  reader.SetReceiver(&tif);
  ASSERT_EQ(reader.OpenDocument().code, 0);
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  for (;;) {
    const QX::ImageTransferResult r = reader.SendLine();
    ASSERT_EQ(r.code, 0);
    if (r.state == QX::eTransferNoMoreLines) break;
  }
  ASSERT_EQ(reader.SendFlush().code, 0);
  ASSERT_EQ(reader.ClosePage().code, 0);
  // The document is closed before the file is read, so that the TIFF is complete.
  ASSERT_EQ(reader.CloseDocument().code, 0);
  std::string warnings;
  const auto pages = qx::testing::ReadTiffWithLibtiff(out, &warnings);
  ASSERT_EQ(pages.size(), 1u) << warnings;
  // Both passes are plain gray, so the fallback overlaps them by 400 columns and the page is 800
  // wide.
  ASSERT_EQ(pages[0].header.width, 600 + 600 - 2 * kDpi);
  EXPECT_EQ(pages[0].header.length, 40);
  // The right pass starts at column 200 and the left one ends at 600, so columns 10 and 700 lie
  // outside the fade and keep the gray of a single pass.
  EXPECT_EQ(pages[0].lines[5][10], 60);
  EXPECT_EQ(pages[0].lines[5][700], 180);
}

}  // namespace
