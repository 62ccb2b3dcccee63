/*
 * Checks how CPicture stores, converts and reshapes its pixels, mostly on pictures small enough to
 * compare byte by byte. MakePic or Allocate sets up a buffer, the operation under test changes it,
 * and Bytes copies the received part for comparison. Three things have to stay in step and are
 * checked together: the received byte count, the width and height, and the camera counts in m_BiC,
 * which are held in bytes. Conversions also change m_PicData, and that decides which calls are
 * accepted afterwards. Sizes that are too big and arguments out of range have to be refused.
 */
#include "calibration/toolkit/picture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

std::vector<std::uint8_t> Bytes(const CPicture& picture) {
  // Fields can claim data that isn't there: CopyNonBuffers copies the received count but no
  // buffer, and a reset picture holds -1. Both have to give an empty vector. Just the received
  // bytes are copied, as the buffer may be larger.
  if (picture.Data() == nullptr || picture.m_iReceived < 1) return {};
  return {picture.Data(), picture.Data() + picture.m_iReceived};
}

// A gray picture whose pixel (x, y) is `value(x, y)`, one camera over the whole line.
template <typename F>
void MakeGray(CPicture& picture, int width, int height, F value) {
  ASSERT_TRUE(picture.MakePic(300, width, height, PIC_GRAY, 0, 0, 0));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.Data()[y * width + x] = static_cast<std::uint8_t>(value(x, y));
}

TEST(Picture, ResetStateCountsNoCameraAndSumsNothing) {
  CPicture picture;
  EXPECT_EQ(picture.PixCameraA(), -1);
  // The camera counts start at -1, so a plain sum would be negative.
  EXPECT_EQ(picture.PixSumCameras(3), 0) << "negative counts are not summed";
  EXPECT_EQ(picture.m_iReceived, -1);
  EXPECT_EQ(picture.m_PicData, PIC_UNDEFINED);
  EXPECT_TRUE(picture.m_bNoCameraPixelInfo);
  EXPECT_EQ(picture.GetCameraCount(), 0);
  EXPECT_EQ(picture.Data(), nullptr);
}

TEST(Picture, AllocateReservesTenPerCentAboveTheWindow) {
  CPicture picture;
  ASSERT_TRUE(picture.Allocate(10.0, 2.0, 300, PIC_RGB));
  EXPECT_EQ(picture.m_iWidth, 3000);
  // 10 x 300 pixels by 2 x 300 lines by 3 bytes is 5,400,000, and a tenth more makes 5,940,000.
  // The height stays 0 because no line has been received yet.
  EXPECT_EQ(picture.m_iLength, 5940000);
  EXPECT_EQ(picture.m_iHeight, 0);
  EXPECT_EQ(picture.m_iWidth3, -1) << "left for CalculateWidth";
  EXPECT_NE(picture.Data(), nullptr);

  ASSERT_TRUE(picture.Allocate(10.0, 2.0, 300, PIC_BW));
  // Black-and-white is set up as gray, with a byte for each pixel: 3000 x 600 x 1.1 = 1,980,000.
  EXPECT_EQ(picture.m_PicData, PIC_GRAY);
  EXPECT_EQ(picture.m_iLength, 1980000);
}

TEST(Picture, SizesBeyondTheLimitAreRefusedNotWrapped) {
  CPicture picture;
  // 44 x 100 inches at 1200 dpi in colour is about 21 GB: a 32-bit product wraps.
  EXPECT_FALSE(picture.Allocate(44.0, 100.0, 1200, PIC_RGB));
  EXPECT_EQ(picture.Data(), nullptr);
  EXPECT_EQ(picture.m_iLength, -1);
  // 70000 x 70000 is 4.9 billion, above the 4.29 billion that 32 bits can hold, so the size has to
  // be checked before it is narrowed. The next call needs 7.5 billion bytes.
  EXPECT_FALSE(picture.Allocate_Pix(70000, 70000, 600, PIC_GRAY));
  EXPECT_FALSE(picture.MakePic(600, 50000, 50000, PIC_RGB, 1, 2, 3));
  EXPECT_FALSE(picture.Allocate(-1.0, 2.0, 300, PIC_GRAY));
}

TEST(Picture, MakePicFillsOrRefusesWithoutChange) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 10, 5, PIC_GRAY, 1, 2, 3));
  // A gray picture takes the green value as its level, here 2, in 10 x 5 = 50 bytes.
  EXPECT_EQ(Bytes(picture), std::vector<std::uint8_t>(50, 2));
  EXPECT_EQ(picture.m_BiC[0], 10);
  EXPECT_EQ(picture.m_BiC[1], 0);
  EXPECT_FALSE(picture.m_bNoCameraPixelInfo);

  struct Case { int width, height; PICTURE_DATA kind; int red, green, blue; };
  // One bad argument at a time: a kind that can't be filled, a colour outside 0..255, or a side of
  // 0. The arguments have to be checked before the old buffer is touched.
  for (const Case& c : {Case{10, 5, PIC_BW, 1, 2, 3}, Case{10, 5, PIC_RGB, 1, 256, 3},
                        Case{10, 5, PIC_RGB, -1, 2, 3}, Case{0, 5, PIC_GRAY, 1, 2, 3},
                        Case{10, 0, PIC_GRAY, 1, 2, 3}, Case{10, 5, PIC_UNDEFINED, 1, 2, 3}}) {
    EXPECT_FALSE(picture.MakePic(300, c.width, c.height, c.kind, c.red, c.green, c.blue));
    EXPECT_EQ(Bytes(picture), std::vector<std::uint8_t>(50, 2)) << "a refused MakePic keeps the picture";
  }

  ASSERT_TRUE(picture.MakePic(300, 2, 1, PIC_RGB, 1, 2, 3));
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3}));
  // Counted in pixels, although the line takes 6 bytes.
  EXPECT_EQ(picture.PixCameraA(), 2);
  // Sizes given as doubles are inches: 0.5 x 100 = 50 pixels by 0.25 x 100 = 25 lines.
  ASSERT_TRUE(picture.MakePic(100, 0.5, 0.25, PIC_GRAY, 0, 9, 0));
  EXPECT_EQ(picture.m_iWidth, 50);
  EXPECT_EQ(picture.m_iHeight, 25);
}

TEST(Picture, CameraAccounting) {
  CPicture picture;
  EXPECT_EQ(picture.PixCamera(8), -1);
  EXPECT_EQ(picture.PixCamera(-1), -1);
  // -1 is the position before the first camera, so it is valid and sums to 0; -2 and 8 are out of
  // range and give -1.
  EXPECT_EQ(picture.PixSumCameras(-1), 0);
  EXPECT_EQ(picture.PixSumCameras(-2), -1);
  EXPECT_EQ(picture.PixSumCameras(8), -1);

  ASSERT_TRUE(picture.MakePic(300, 600, 1, PIC_RGB, 0, 0, 0));
  for (int n = 0; n < 3; ++n) picture.SetPixCamera(n, 200);
  picture.SetPixCamera(8, 999);  // ignored
  // 200 pixels of 3 bytes each. Code that reads m_BiC directly has to divide by the bytes per
  // pixel.
  EXPECT_EQ(picture.m_BiC[0], 600) << "bytes, not pixels";
  EXPECT_EQ(picture.PixCameraABC(), 600);
  EXPECT_EQ(picture.GetCameraCount(), 3);
  int stitch[4] = {};
  picture.GetStitchLineArray(stitch, 4);
  // The entries are running sums in pixels, 200, 400 and 600; a camera without pixels repeats the
  // last sum.
  EXPECT_EQ(stitch[0], 200);
  EXPECT_EQ(stitch[2], 600);
  EXPECT_EQ(stitch[3], 600);
  int first = 0, last = 0;
  picture.GetCameraPix_Indexes(1, first, last);
  EXPECT_EQ(first, 200);
  // The last index is part of the camera, so 200 pixels from 200 on end at 399.
  EXPECT_EQ(last, 399);
  // Returns the width of a line in bytes, 3 x 600, while m_iWidth is in pixels.
  EXPECT_EQ(picture.CalculateWidth(), 1800);
  EXPECT_EQ(picture.m_iWidth, 600);
}

TEST(Picture, VisibleCameraRangeSkipsDarkEnds) {
  CPicture picture;
  MakeGray(picture, 20, 1, [](int x, int) { return x >= 3 && x <= 15 ? 200 : 1; });
  picture.SetPixCamera(0, 10);
  picture.SetPixCamera(1, 10);
  int first = -1, last = -1;
  picture.GetVisualCameraPix_Indexes(0, first, last);
  // Camera 0 covers columns 0..9 and loses its dark start; camera 1 covers 10..19 and loses its
  // dark end. Where a camera is lit up to its border, the border itself is the result.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(last, 9);
  picture.GetVisualCameraPix_Indexes(1, first, last);
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last, 15);

  CPicture dark;
  MakeGray(dark, 8, 1, [](int, int) { return 0; });
  dark.GetVisualCameraPix_Indexes(0, first, last);
  EXPECT_EQ(first, 8) << "ran out at the end of the data";
  // First and last end up crossed, 8 and 0, so a caller can tell an all-dark camera by first being
  // greater than last.
  EXPECT_EQ(last, 0);
}

TEST(Picture, PixelAccessStaysInsideTheData) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 4, 3, PIC_RGB, 10, 20, 30));
  ASSERT_TRUE(picture.SetPixel(3, 2, 1, 2, 3));
  std::uint8_t r = 0, g = 0, b = 0;
  ASSERT_TRUE(picture.GetPixel(3, 2, r, g, b));
  EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(picture.GetPixelColorValue(3, 2, 2), 3);
  struct Case { int x, y; };
  // Each case is one step outside a 4 x 3 picture. A column of 4 would still hit a byte of the
  // next line, so testing the offset alone would not be enough.
  for (const Case& c : {Case{4, 0}, Case{-1, 0}, Case{0, 3}, Case{0, -1}}) {
    EXPECT_FALSE(picture.SetPixel(c.x, c.y, 0, 0, 0)) << c.x << "," << c.y;
  }
  EXPECT_FALSE(picture.GetPixel(0, 3, r, g, b));
  EXPECT_FALSE(picture.GetPixel(-1, 0, r, g, b));
  EXPECT_EQ(picture.GetPixelColorValue(0, 3, 0), -1);
  // Channels run from 0 to 2, so 3 is refused even though the pixel exists.
  EXPECT_EQ(picture.GetPixelColorValue(0, 0, 3), -1);
  EXPECT_EQ(picture.GetPixelColorValue(-1, 0, 0), -1);

  CPicture gray;
  ASSERT_TRUE(gray.MakePic(300, 2, 2, PIC_GRAY, 0, 77, 0));
  ASSERT_TRUE(gray.GetPixel(1, 1, r, g, b));
  EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({77, 77, 77}));
  // The pixel lies inside the geometry but beyond what was received.
  gray.m_iReceived = 3;
  // Pixel (1, 1) of a picture 2 wide is byte 3, and with 3 bytes received the last one is byte 2.
  EXPECT_FALSE(gray.SetPixel(1, 1, 5, 5, 5));
  EXPECT_FALSE(gray.GetPixel(1, 1, r, g, b));
}

TEST(Picture, RunLengthCodingOfWhiteAndBlackLines) {
  CPicture picture;
  MakeGray(picture, 300, 1, [](int, int) { return 255; });
  ASSERT_TRUE(picture.ConvertGrayToBW(128));
  // A run is one byte: the top bit is set for white and the lower seven hold the length, so 127 at
  // most. 300 white pixels become 127 + 127 + 46, that is FF, FF and 80 + 2E = AE in hex, and 00
  // ends the line.
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xAE, 0x00}));
  EXPECT_EQ(picture.m_PicData, PIC_BW);

  CPicture black;
  MakeGray(black, 127, 1, [](int, int) { return 0; });
  ASSERT_TRUE(black.ConvertGrayToBW(128));
  EXPECT_EQ(Bytes(black), (std::vector<std::uint8_t>{0x7F, 0x00}));

  // Both lines together, decoded at width 300: the white line and 127 black, then black padding.
  CPicture both;
  std::vector<std::uint8_t> runs = {0xFF, 0xFF, 0xAE, 0x00, 0x7F, 0x00};
  qx::testing::TempDir dir;
  const std::string path = dir.Write("runs.bin", std::string(runs.begin(), runs.end()));
  ASSERT_TRUE(both.Read_BW(path.c_str()));
  EXPECT_EQ(both.m_PicData, PIC_UNDEFINED);
  // The height comes from the two end bytes and the width from the runs of a line, 127 + 127 + 46
  // = 300.
  EXPECT_EQ(both.CalculateHeight(), 2);
  EXPECT_EQ(both.CalculateWidth(), 300);
  // Reading the file leaves the kind undefined, so it has to be set before the decoder is called.
  both.m_PicData = PIC_BW;
  ASSERT_TRUE(both.ConvertBWtoGray());
  ASSERT_EQ(both.m_iReceived, 600);
  for (int x = 0; x < 300; ++x) ASSERT_EQ(both.Data()[x], 255) << x;
  for (int x = 300; x < 427; ++x) ASSERT_EQ(both.Data()[x], 0) << x;
}

TEST(Picture, RunLengthRoundTripsSeededPictures) {
  // The fixed seed gives the same pictures on each run, so a failure can be repeated.
  std::mt19937 random(62);
  for (int round = 0; round < 20; ++round) {
    const int width = 1 + static_cast<int>(random() % 400);
    const int height = 1 + static_cast<int>(random() % 5);
    CPicture picture;
    // Long runs and single pixels alike: a run of random length each time.
    int left = 0;
    bool white = false;
    MakeGray(picture, width, height, [&](int, int) {
      // Relies on MakeGray asking for the pixels in storage order. A drawn value of 0 gives a run
      // of 1 pixel and 299 a run of 300, so runs go past the 127 limit and across line ends, where
      // the encoder has to split them.
      if (left-- <= 0) {
        left = static_cast<int>(random() % 300);
        white = !white;
      }
      // Pure black and white, because the threshold throws away levels in between and the round
      // trip could not be exact.
      return white ? 255 : 0;
    });
    const std::vector<std::uint8_t> before = Bytes(picture);
    ASSERT_TRUE(picture.ConvertGrayToBW(128));
    EXPECT_EQ(picture.CalculateHeight(), height);
    ASSERT_TRUE(picture.ConvertBWtoGray());
    EXPECT_EQ(Bytes(picture), before) << "width " << width << " height " << height;
  }
}

TEST(Picture, AlternatingPixelsEncodeIntoTheirOwnBuffer) {
  // Worst case: every pixel its own run, so the output outgrows the input by a byte a line.
  CPicture picture;
  MakeGray(picture, 301, 7, [](int x, int y) { return (x + y) % 2 != 0 ? 255 : 0; });
  const std::vector<std::uint8_t> before = Bytes(picture);
  ASSERT_TRUE(picture.ConvertGrayToBW(128));
  // Each line takes 301 one-pixel runs and an end byte. That makes 2114 bytes against 2107 pixels,
  // so room for exactly the pixels would be too small.
  ASSERT_EQ(picture.m_iReceived, 7 * 302);
  EXPECT_EQ(picture.Data()[0], 0x01);
  EXPECT_EQ(picture.Data()[1], 0x81);
  // Byte 301 ends the first line. The second one starts with white, since (0 + 1) % 2 is 1, hence
  // 81 in hex.
  EXPECT_EQ(picture.Data()[301], 0x00);
  EXPECT_EQ(picture.Data()[302], 0x81);
  ASSERT_TRUE(picture.ConvertBWtoGray());
  EXPECT_EQ(Bytes(picture), before);
}

TEST(Picture, ColourToRunLengthUsesTheChannel) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 3, 1, PIC_RGB, 0, 255, 0));
  CPicture copy;
  // The conversion replaces the colour data, so the second channel needs a copy made beforehand.
  ASSERT_TRUE(copy.MakeCopy(picture));
  ASSERT_TRUE(picture.ConvertRGBToBW(1, 128));
  // Green is 255, above the level, and gives 3 white pixels; red is 0 and gives 3 black ones.
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{0x83, 0x00}));
  ASSERT_TRUE(copy.ConvertRGBToBW(0, 128));
  EXPECT_EQ(Bytes(copy), (std::vector<std::uint8_t>{0x03, 0x00}));
  EXPECT_FALSE(copy.ConvertGrayToBW(128)) << "already run-length";

  CPicture empty;
  ASSERT_TRUE(empty.Allocate_Pix(4, 4, 300, PIC_GRAY));
  ASSERT_TRUE(empty.ConvertGrayToBW(128));
  // With no line received there is nothing to encode, not even an end byte, but the kind still
  // changes.
  EXPECT_EQ(empty.m_iReceived, 0);
  EXPECT_EQ(empty.m_PicData, PIC_BW);
}

TEST(Picture, RotateByHalfATurnReversesPixelsAndCounts) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 3, 1, PIC_RGB, 0, 0, 0));
  for (int i = 0; i < 9; ++i) picture.Data()[i] = static_cast<std::uint8_t>(i);
  const int counts[8] = {10, 20, 30, 40, 0, 0, 0, 0};
  std::copy(counts, counts + 8, picture.m_BiC);
  picture.RotatePicture(4);
  // Whole pixels change places while the three bytes inside each keep their order; a plain
  // reversal of the bytes would swap red and blue.
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{6, 7, 8, 3, 4, 5, 0, 1, 2}));
  EXPECT_EQ(std::vector<int>(picture.m_BiC, picture.m_BiC + 4), (std::vector<int>{40, 30, 20, 10}));
  // With 1 camera there is nothing to swap, and 9 is more than the eight counts there are, so
  // swapping would run past the array.
  for (int n : {1, 9}) {
    std::copy(counts, counts + 8, picture.m_BiC);
    picture.RotatePicture(n);
    EXPECT_EQ(std::vector<int>(picture.m_BiC, picture.m_BiC + 8), std::vector<int>(counts, counts + 8)) << n;
  }
}

TEST(Picture, RotateByAQuarterTurn) {
  CPicture picture;
  MakeGray(picture, 3, 2, [](int x, int y) { return 10 * y + x; });  // 0 1 2 / 10 11 12
  picture.Rotate_Clockwise_90();
  EXPECT_EQ(picture.m_iWidth, 2);
  EXPECT_EQ(picture.m_iHeight, 3);
  EXPECT_EQ(picture.m_BiC[0], 2);
  // The first column, read from the bottom up, becomes the first line: 10, 0. The camera count
  // follows the new width of 2.
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{10, 0, 11, 1, 12, 2}));
  picture.Rotate_CounterClockwise_90();
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{0, 1, 2, 10, 11, 12}));

  CPicture short_data;
  MakeGray(short_data, 3, 2, [](int, int) { return 5; });
  short_data.m_iHeight = 4;  // claims more lines than it holds
  short_data.Rotate_Clockwise_90();
  // 4 lines of 3 pixels would need 12 bytes and 6 are there, so turning it would read past the
  // data.
  EXPECT_EQ(short_data.m_iWidth, 3) << "left alone";
}

TEST(Picture, RectangleCopyCountsTheCamerasItCuts) {
  CPicture source;
  MakeGray(source, 600, 3, [](int x, int y) { return (x + y) & 0xFF; });
  for (int n = 0; n < 3; ++n) source.SetPixCamera(n, 200);
  CPicture part;
  ASSERT_TRUE(part.MakeCopy(source, 1, 100, 349, 9));
  EXPECT_EQ(part.PixCameraA(), 100);
  EXPECT_EQ(part.PixCameraB(), 150);
  EXPECT_EQ(part.PixCameraC(), 0);
  EXPECT_EQ(part.m_iWidth, 250);
  EXPECT_EQ(part.m_iHeight, 2) << "bottom clipped to the last line";
  EXPECT_EQ(part.GetPixelColorValue(0, 0, 0), 101);
  EXPECT_EQ(part.GetPixelColorValue(249, 1, 0), (349 + 2) & 0xFF);

  CPicture bw;
  bw.m_PicData = PIC_BW;
  EXPECT_FALSE(part.MakeCopy(bw, 0, 0, 1, 1));
  // The old contents are gone after a refusal, unlike with MakePic, so a caller can't fall back on
  // them.
  EXPECT_EQ(part.m_iReceived, -1) << "reset before the refusal";
}

TEST(Picture, DeepCopyAndNonBufferCopy) {
  CPicture source;
  MakeGray(source, 4, 2, [](int x, int) { return x; });
  source.m_bAux = true;
  CPicture copy;
  ASSERT_TRUE(copy.MakeCopy(source));
  EXPECT_EQ(Bytes(copy), Bytes(source));
  EXPECT_NE(copy.Data(), source.Data());
  EXPECT_TRUE(copy.m_bAux);
  CPicture fields;
  fields.CopyNonBuffers(source);
  // The fields describe 8 bytes while there is no buffer, so the received count alone doesn't show
  // that pixels can be read.
  EXPECT_EQ(fields.Data(), nullptr);
  EXPECT_EQ(fields.m_iReceived, 8);
  EXPECT_EQ(fields.m_iWidth, 4);
  CPicture empty;
  EXPECT_FALSE(copy.MakeCopy(empty));
}

TEST(Picture, AddAdoptsFieldsAppendsAndRefusesWhatDoesNotFit) {
  CPicture target;
  // Room for exactly 4 x 3 = 12 bytes, without the extra tenth that Allocate adds, so three lines
  // fill it.
  ASSERT_TRUE(target.Allocate_Pix(4, 3, 300, PIC_GRAY));
  std::uint8_t* const buffer = target.Data();
  CPicture line;
  MakeGray(line, 4, 1, [](int x, int) { return x + 1; });
  line.SetPixCamera(0, 3);
  line.SetPixCamera(1, 1);
  // The first Add into an empty picture takes over the fields of the line but has to keep its own
  // buffer and capacity; taking those over as well would leave room for one line.
  ASSERT_TRUE(target.Add(line));
  EXPECT_EQ(target.Data(), buffer) << "own buffer kept";
  EXPECT_EQ(target.m_iLength, 12) << "own capacity kept";
  EXPECT_EQ(target.m_iReceived, 4);
  EXPECT_EQ(target.PixCameraB(), 1) << "camera counts adopted";
  EXPECT_EQ(target.m_iHeight, 1);
  ASSERT_TRUE(target.Add(line));
  ASSERT_TRUE(target.Add(line));
  EXPECT_EQ(target.m_iHeight, 3);
  EXPECT_FALSE(target.Add(line)) << "full";
  // A refused line leaves the count and the bytes as they were, with no part of it written.
  EXPECT_EQ(target.m_iReceived, 12);
  EXPECT_EQ(Bytes(target), (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
  CPicture nothing;
  // An empty picture adds nothing and counts as success, even when the target is full.
  EXPECT_TRUE(target.Add(nothing));
}

TEST(Picture, CameraPartCropAndHalving) {
  CPicture source;
  MakeGray(source, 6, 2, [](int x, int y) { return 10 * y + x; });
  source.SetPixCamera(0, 2);
  source.SetPixCamera(1, 4);
  CPicture part;
  ASSERT_TRUE(source.GetCameraPart(1, part));
  // Camera 1 owns columns 2..5 of each line. Its count stays in its own slot and camera 0 becomes
  // 0, so the part still shows which camera it came from.
  EXPECT_EQ(Bytes(part), (std::vector<std::uint8_t>{2, 3, 4, 5, 12, 13, 14, 15}));
  EXPECT_EQ(part.PixCameraA(), 0);
  EXPECT_EQ(part.PixCameraB(), 4);
  EXPECT_FALSE(source.GetCameraPart(8, part));
  EXPECT_FALSE(source.GetCameraPart(-1, part));

  // Both borders are kept, so 1 to 3 leaves 3 columns. After that column 3 no longer exists, which
  // is why the next call fails.
  ASSERT_TRUE(source.Crop_X(1, 3));
  EXPECT_EQ(Bytes(source), (std::vector<std::uint8_t>{1, 2, 3, 11, 12, 13}));
  EXPECT_EQ(source.m_BiC[0], 3);
  EXPECT_FALSE(source.Crop_X(0, 3));
  EXPECT_FALSE(source.Crop_X(2, 1));
  EXPECT_FALSE(source.Crop_X(-1, 1));

  CPicture half;
  MakeGray(half, 8, 1, [](int x, int) { return x; });
  half.SetPixCamera(0, 4);
  half.SetPixCamera(1, 4);
  // Has to come first: it halves the width to 4, and HalfPixels then moves each second pixel to
  // the front.
  half.HalfPixels_Initialize();
  EXPECT_EQ(half.m_iWidth, 4);
  half.HalfPixels();
  // Compares the first four bytes straight from the buffer, so the test doesn't depend on the
  // received count.
  EXPECT_EQ(std::vector<std::uint8_t>(half.Data(), half.Data() + 4), (std::vector<std::uint8_t>{0, 2, 4, 6}));
}

TEST(Picture, GrayAndColourConversions) {
  CPicture picture;
  MakeGray(picture, 2, 2, [](int x, int y) { return 10 * y + x; });
  ASSERT_TRUE(picture.MakeRGBFromGray());
  EXPECT_EQ(picture.m_PicData, PIC_RGB);
  EXPECT_EQ(picture.m_BiC[0], 6);
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1, 10, 10, 10, 11, 11, 11}));
  EXPECT_FALSE(picture.MakeRGBFromGray());
  // Byte 4 is the green of the second pixel, 3 + 1. Going back to gray through channel 1 has to
  // pick up the 99, which shows that one channel is taken and not a mean.
  picture.Data()[4] = 99;
  ASSERT_TRUE(picture.MakeGrayFromRGB(1));
  EXPECT_EQ(Bytes(picture), (std::vector<std::uint8_t>{0, 99, 10, 11}));
  EXPECT_EQ(picture.m_BiC[0], 2);
  EXPECT_FALSE(picture.MakeGrayFromRGB(1));
  ASSERT_TRUE(picture.GrayToRGB());
  EXPECT_EQ(picture.m_iReceived, 12);
  EXPECT_EQ(picture.GetPixelColorValue(1, 0, 2), 99);
}

TEST(Picture, HeightFromData) {
  CPicture picture;
  ASSERT_TRUE(picture.Allocate_Pix(4, 4, 300, PIC_GRAY));
  picture.m_iWidth = 0;
  // 8 bytes without any width can't be divided into lines, so the height is 0. With a camera of 4
  // pixels it becomes 8 / 4 = 2.
  picture.m_iReceived = 8;
  for (int& count : picture.m_BiC) count = 0;
  EXPECT_EQ(picture.CalculateHeight(), 0) << "no width and no camera counts";
  picture.SetPixCamera(0, 4);
  EXPECT_EQ(picture.CalculateHeight(), 2);
}

TEST(Picture, UnitsAndInfoDump) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(254, 3, 2, PIC_GRAY, 0, 0, 0));
  // 254 pixels to an inch of 25.4 mm make 10 to the millimetre. The whole-number versions cut off:
  // 25.5 pixels become 25, and 2.5 mm become 2.
  EXPECT_DOUBLE_EQ(picture.dPixPerMm(), 10.0);
  EXPECT_EQ(picture.PixFromMM(2.55), 25);
  EXPECT_DOUBLE_EQ(picture.dMMFromPix(5.0), 0.5);
  EXPECT_EQ(picture.MMFromPix(25), 2);

  qx::testing::TempDir dir;
  const std::string path = dir.File("info.txt");
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  picture.SaveInfo(file);
  // A null file has to be ignored; the text compared below holds a single block.
  picture.SaveInfo(nullptr);
  // Closed before reading, because the text may still be in the stream's buffer.
  std::fclose(file);
  const std::string text = qx::testing::TempDir::Read(path);
  EXPECT_EQ(text,
            "[PictureInfo]\nm_BiC[0]=3\nm_BiC[1]=0\nm_BiC[2]=0\nm_BiC[3]=0\nm_BiC[4]=0\nm_BiC[5]=0\n"
            "m_BiC[6]=0\nm_BiC[7]=0\nm_iWidth=3\nm_iWidth3=9\nm_iHeight=2\nm_iResolution=254\n"
            "m_PicData=PIC_GRAY\n[PictureInfo End]\n");
  picture.LoadInfo(text.c_str());
  // The info text holds no pixels, so after loading it the picture must not claim to have received
  // any.
  EXPECT_EQ(picture.m_iReceived, -1);
  EXPECT_FALSE(picture.Read_BW((path + ".missing").c_str()));
}

}  // namespace
