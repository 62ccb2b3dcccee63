/*
 * Runs small black-and-white pages through despeckle and hole fill and compares what arrives with
 * an expected page. Pages are written as text pictures: ToLines packs one into bits, Play feeds it
 * through a new stage, and ToPicture unpacks what the receiver caught. Both stages run the same
 * code on opposite bits, so Invert turns a despeckle case into a hole fill case. Other tests call
 * a stage directly to check refused pages, cancelling and the end of input at Flush.
 */
#include "filters/filter_spot_removal.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FeedPage;
using qx::testing::FilterContract;
using qx::testing::FilterContractCase;
using qx::testing::Lines;
using qx::testing::MakeHeader;

using Picture = std::vector<std::string>;  // '#' black, '.' white

// A set bit is white, so a line starts as 0xFF and each '#' clears its bit, the leftmost pixel
// being the top bit: ".#.." becomes 0xBF.
Lines ToLines(const Picture& picture) {
  Lines lines;
  for (const std::string& row : picture) {
    std::vector<std::uint8_t> line((row.size() + 7) / 8, 0xFF);  // bits past the width white
    for (std::size_t x = 0; x < row.size(); ++x) {
      if (row[x] == '#') line[x / 8] = static_cast<std::uint8_t>(line[x / 8] & ~(0x80u >> (x % 8)));
    }
    lines.push_back(line);
  }
  return lines;
}

// The width has to come from the caller: the lines are whole bytes, and their padding bits would
// read as extra white pixels.
Picture ToPicture(const Lines& lines, int width) {
  Picture picture;
  for (const auto& line : lines) {
    std::string row;
    for (int x = 0; x < width; ++x) row += ((line[static_cast<std::size_t>(x / 8)] >> (7 - x % 8)) & 1) ? '.' : '#';
    picture.push_back(row);
  }
  return picture;
}

// Works on the characters, not on the packed bytes, so the bits past the width stay white on an
// inverted page too. Hole fill looks for white and must stop at the width instead of counting them
// as part of a hole.
Picture Invert(Picture picture) {
  for (auto& row : picture) {
    for (char& c : row) c = c == '#' ? '.' : '#';
  }
  return picture;
}

// The page through a fresh despeckle (or holefill) stage of `size`.
Picture Play(bool holefill, int size, const Picture& page, int* code = nullptr) {
  // The page needs at least one row, as the first one sets the width. The size must be set before
  // the page opens, because OpenPage copies it.
  CFilterDespeckle despeckle;
  CFilterHolefill fill;
  CFilterSpeckleBase& stage = holefill ? static_cast<CFilterSpeckleBase&>(fill) : despeckle;
  stage.size = size;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  const int width = static_cast<int>(page[0].size());
  const int result = FeedPage(stage, MakeHeader(eColorDepthBW, width, static_cast<int>(page.size())), ToLines(page)).code;
  if (code != nullptr) *code = result;
  Lines out;
  for (int y = 0; y < receiver.LineCount(); ++y) out.push_back(receiver.Line(y));
  return ToPicture(out, width);
}

struct Case {
  const char* name;
  int size;
  Picture in, out;
};

// A group is judged when the line below its lowest row comes in, or at Flush if the window of size
// + 1 lines is full. A speck on the last line therefore goes at size 2, where 4 lines fill the
// window of 3, but stays at size 3, where 3 lines do not fill the window of 4. Erasing covers each
// row from the group's leftmost to its rightmost pixel, so the ring goes in one pass, hole
// included.
const Case kCases[] = {
    {"isolated pixel, size 1", 1, {"....", ".#..", "....", "...."}, {"....", "....", "....", "...."}},
    {"two pixels side by side stay", 1, {"....", ".##.", "....", "...."}, {"....", ".##.", "....", "...."}},
    {"two pixels on top of each other stay", 1, {"....", ".#..", ".#..", "...."}, {"....", ".#..", ".#..", "...."}},
    {"3 x 3 square, size 3", 3,
     {".......", ".###...", ".###...", ".###...", ".......", "......."},
     {".......", ".......", ".......", ".......", ".......", "......."}},
    {"line of 4 stays at size 3", 3,
     {".......", ".####..", ".......", ".......", "......."},
     {".......", ".####..", ".......", ".......", "......."}},
    {"diagonal pixels are two groups", 3,
     {".......", ".#.....", "..#....", ".......", "......."},
     {".......", ".......", ".......", ".......", "......."}},
    {"3 x 4 block stays at size 3", 3,
     {"......", ".###..", ".###..", ".###..", ".###..", "......"},
     {"......", ".###..", ".###..", ".###..", ".###..", "......"}},
    {"ring with its hole", 3,
     {".......", ".###...", ".#.#...", ".###...", ".......", "......."},
     {".......", ".......", ".......", ".......", ".......", "......."}},
    {"U open at the top and open at the bottom", 3,
     {"........", ".#.#....", ".###....", "........", ".###....", ".#.#....", "........", "........"},
     {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {"group on the first line is bounded by the top", 2,
     {".##.....", ".##.....", "........", "........"},
     {"........", "........", "........", "........"}},
    {"groups at the left and right edges", 1,
     {"#......#", "........", "#.......", "........"},
     {"........", "........", "........", "........"}},
    {"speck on the last line leaves at Flush", 2,
     {"......", "......", "......", "..#..."},
     {"......", "......", "......", "......"}},
    {"last line of a page shorter than the window keeps its speck", 3,
     {"......", "..#...", "....#."},
     {"......", "......", "....#."}},
    {"long diagonal staircase: one pixel groups", 1,
     {"#.....", ".#....", "..#...", "...#..", "....#.", "......"},
     {"......", "......", "......", "......", "......", "......"}},
    {"group taller than size reaching the bottom of the window", 2,
     {"......", ".#....", ".#....", ".#....", "......", "......"},
     {"......", ".#....", ".#....", ".#....", "......", "......"}},
    {"width not a multiple of 8", 1, {"..........#", "..#........", "..........."},
     {"...........", "...........", "..........."}},
};

TEST(Despeckle, ErasesSmallGroupsAsTheCaseTableSays) {
  for (const Case& c : kCases) {
    int code = -1;
    EXPECT_EQ(Play(false, c.size, c.in, &code), c.out) << c.name;
    EXPECT_EQ(code, 0) << c.name;
    // Hole fill is the same on the inverted page.
    EXPECT_EQ(Play(true, c.size, Invert(c.in), &code), Invert(c.out)) << c.name;
  }
}

TEST(Holefill, FillsA2x2HoleInsideBlack) {
  // The hole is searched from its lower row, since the upper one still goes on below. The walk
  // goes right, up, left and down to its start, and both rows are filled; at size 1 the first step
  // right is already too wide. Despeckle walks the black area only at Flush, from the last line,
  // and gives up on the second step right.
  const Picture in = {"######", "#..###", "#..###", "######", "######"};
  EXPECT_EQ(Play(true, 2, in), Picture(5, "######"));
  EXPECT_EQ(Play(true, 1, in), in);
  EXPECT_EQ(Play(false, 2, in), in);  // despeckle leaves a big black area alone
}

// Random shapes, each a 4-connected random walk inside its own cell of a grid with
// white gutters: concave shapes, holes, spirals. A shape is erased exactly when its
// height and width are at most `size`.
TEST(Despeckle, ErasesRandomShapesExactlyWhenTheyFitTheSize) {
  // Shapes use coordinates 0 to 7 of a cell, so its row and column 8 stay white: no two shapes
  // touch, and each has a white line below to complete it. The page is 81 pixels wide, which also
  // leaves padding bits in the last byte.
  constexpr int kCell = 9, kColumns = 9, kRows = 7;
  // The standard fixes this engine's sequence, so the seed gives the same pages on every platform.
  std::mt19937 random(5);
  // At size 8 every shape fits, as its area is 8 x 8, so the expected page is blank.
  for (int size : {1, 2, 3, 5, 8}) {
    for (int round = 0; round < 6; ++round) {
      Picture page(kRows * kCell, std::string(kColumns * kCell, '.'));
      Picture expected = page;
      for (int cy = 0; cy < kRows; ++cy) {
        for (int cx = 0; cx < kColumns; ++cx) {
          // A walk of up to 20 steps from the middle of the 8 x 8 area of the cell.
          std::vector<std::pair<int, int>> pixels{{4, 4}};
          const int steps = static_cast<int>(random() % 20);
          int x = 4, y = 4;
          for (int s = 0; s < steps; ++s) {
            const int d = static_cast<int>(random() % 4);
            x = std::clamp(x + (d == 0) - (d == 1), 0, kCell - 2);
            y = std::clamp(y + (d == 2) - (d == 3), 0, kCell - 2);
            pixels.push_back({x, y});
          }
          int minX = 99, maxX = -1, minY = 99, maxY = -1;
          for (auto [px, py] : pixels) {
            page[static_cast<std::size_t>(cy * kCell + py)][static_cast<std::size_t>(cx * kCell + px)] = '#';
            minX = std::min(minX, px), maxX = std::max(maxX, px), minY = std::min(minY, py), maxY = std::max(maxY, py);
          }
          // The differences are one less than the extent: columns 2 to 4 give 2, which is below 3,
          // so a shape 3 wide still fits size 3.
          const bool erased = maxX - minX < size && maxY - minY < size;
          if (!erased) {
            for (auto [px, py] : pixels) {
              expected[static_cast<std::size_t>(cy * kCell + py)][static_cast<std::size_t>(cx * kCell + px)] = '#';
            }
          }
        }
      }
      ASSERT_EQ(Play(false, size, page), expected) << "size " << size << " round " << round;
      ASSERT_EQ(Play(true, size, Invert(page)), Invert(expected)) << "size " << size << " round " << round;
    }
  }
}

TEST(Despeckle, RefusesAWrongDepthOrASizeBelow1) {
  struct Row {
    ColorDepthType depth;
    int size;
    bool refused;
  };
  const Row rows[] = {{eColorDepthBW, 1, false}, {eColorDepthGray8, 1, true}, {eColorDepthRGB24, 3, true},
                      {eColorDepthBW, 0, true},  {eColorDepthBW, -4, true}};
  for (const Row& row : rows) {
    for (bool holefill : {false, true}) {
      CFilterDespeckle despeckle;
      CFilterHolefill fill;
      CFilterSpeckleBase& stage = holefill ? static_cast<CFilterSpeckleBase&>(fill) : despeckle;
      stage.size = row.size;
      CaptureReceiver receiver;
      stage.SetReceiver(&receiver);
      const int expected = row.refused ? FilterErrorCode(holefill ? 1070 : 1069) : 0;
      // A refused page leaves GetLine at null, because OpenPage cleans up before its checks and
      // allocates the buffers after them; the receiver is opened last and never sees the page.
      EXPECT_EQ(stage.OpenPage(MakeHeader(row.depth, 16)).code, expected) << row.depth << " " << row.size;
      EXPECT_EQ(receiver.Count(Call::OpenPage), row.refused ? 0 : 1);
      EXPECT_EQ(stage.GetLine() == nullptr, row.refused);
      stage.CancelPage();
    }
  }
}

TEST(Despeckle, CancelledPageSendsNothingHeld) {
  CFilterDespeckle stage;
  stage.size = 2;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthBW, 8)).code, 0);
  for (int y = 0; y < 5; ++y) {
    *stage.GetLine() = 0x0F;
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  // The window holds size + 1 = 3 lines, so the 4th and the 5th line each push out the oldest.
  EXPECT_EQ(receiver.LineCount(), 2);  // three lines held
  ASSERT_EQ(stage.CancelPage().code, 0);
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 2);
  EXPECT_EQ(Play(false, 2, {"....", ".#..", "....", "...."}), Picture(4, "...."));
}

TEST(Despeckle, RefusesALineAfterFlush) {
  CFilterHolefill stage;
  stage.size = 2;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthBW, 8)).code, 0);
  for (int y = 0; y < 2; ++y) {
    *stage.GetLine() = 0xF0;
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  ASSERT_EQ(stage.Flush().code, 0);
  // Flush releases the input line, which is also the mark of an open page: SubmitLine then throws,
  // and the stage's guard turns that into the error code below. Both lines have already gone out,
  // without a final search, as two do not fill the window of 3.
  EXPECT_EQ(stage.GetLine(), nullptr);
  EXPECT_EQ(stage.SubmitLine().code, FilterErrorCode(eFilterThreadExceptionCaught));
  EXPECT_EQ(receiver.LineCount(), 2);
  stage.CancelPage();
}

FilterContractCase SpeckleCase(bool holefill) {
  return {holefill ? "Holefill" : "Despeckle",
          [holefill]() -> std::unique_ptr<CFilter> {
            std::unique_ptr<CFilterSpeckleBase> stage;
            if (holefill) {
              stage = std::make_unique<CFilterHolefill>();
            } else {
              stage = std::make_unique<CFilterDespeckle>();
            }
            // Has to be set here, since the default size of 0 would make the stage refuse the good
            // page as well.
            stage->size = 3;
            return stage;
          },
          MakeHeader(eColorDepthBW, 40, 12),
          12,
          MakeHeader(eColorDepthGray8, 40, 12),
          holefill ? 1070 : 1069};
}

INSTANTIATE_TEST_SUITE_P(Speckle, FilterContract, ::testing::Values(SpeckleCase(false), SpeckleCase(true)),
                         qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
