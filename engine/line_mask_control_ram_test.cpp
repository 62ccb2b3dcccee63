/*
 * Checks the Control-RAM bitmap at three levels: how the line mask creates it, how the manager
 * adjusts it for padding and lost pixels, and how it is logged. Most cases describe their cameras
 * as CameraLine values, which MakeMask turns into a line mask and Create into a Build holding the
 * bitmap and the arrays beside it. The expected bytes are worked out by hand, except in the random
 * test, which compares with a separate packer. MakeMask has to run before Create, since the
 * creation reads the layout and the selected pixels from the mask.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/settings_folders.h"

namespace {

using qx::testing::RaisedEngineError;

// Passed to the creation as its camera limit, so the arrays in Build need this many entries: the
// creation clears all of them, not just those of the cameras in use.
constexpr int kSlots = 8;

// A camera of the bitmap: its stream layout and the mask pixels it transfers.
struct CameraLine {
  // The tests fill these members by position, as in {3, 0, 10, 10, {0, 9}}, so a new member
  // belongs at the end.
  int pipeLineOffset = 0;
  int dummyStart = 0;
  int maskPixels = 10;
  // Includes the dummy and rest positions but not the pipeline offset: 16 in total with 4 dummy
  // and 10 mask pixels leaves 2 rest positions.
  int totalPixels = 10;
  // Numbers of mask pixels, not stream positions: pixel 9 behind a pipeline offset of 3 lies at
  // position 12.
  std::vector<int> selected;
  int pixelShift = 0;
};

// Sets up a single mode and writes the layout for the given scan mode, which is also made the
// current one, because the creation looks up offsets and shifts by scan mode.
void MakeMask(CLineMask& mask, const std::vector<CameraLine>& cameras, eScanMode scanMode = eGrayTone) {
  mask.SetNrModes(1);
  mask.SetNrCam(static_cast<int>(cameras.size()));
  mask.ApplyModeByIndex(0);
  mask.SetScanMode(scanMode);
  for (int c = 0; c < static_cast<int>(cameras.size()); ++c) {
    const CameraLine& line = cameras[c];
    mask.SetNrPixels(c, line.maskPixels);
    mask.SetNrTotalPixels(c, line.totalPixels);
    mask.SetNrDummyStartPixels(c, line.dummyStart);
    mask.SetPipeLineOffset(scanMode, c, line.pipeLineOffset);
    mask.SetPixelShift(scanMode, c, line.pixelShift);
    mask.SetArea(c, eIM, 0, line.maskPixels - 1);
    // The whole area is masked first, so that just the pixels unmasked afterwards are transferred.
    mask.MaskArea(c, eIM);
    for (int p : line.selected) mask.Unmask(c, eIM, p);
  }
}

struct Build {
  std::vector<unsigned char> bitmap;
  std::vector<unsigned char> marks;
  int offset[kSlots] = {};
  int length[kSlots] = {};
  int nrBytes[kSlots] = {};
};

Build Create(CLineMask& mask, int bytes, bool upsampled = false, bool paired = false, bool allSensor = false,
             eOddEvenPixels order = eOE_None, int extraBits = 0, int bytesPerSample = 1) {
  Build b;
  // The nonzero filling shows that the creation clears the bitmap itself: a byte it left alone
  // would fail the comparisons.
  b.bitmap.assign(bytes, 0xAA);
  b.marks.assign(bytes, 0);
  mask.CreateControlRAMBufferFromLineMask(kSlots, b.offset, b.length, b.nrBytes, b.bitmap.data(), bytes, upsampled,
                                          paired, allSensor, order, extraBits, bytesPerSample, b.marks.data());
  return b;
}

// An independent packer: bit p of the stream is bit p % 8 of byte p / 8.
std::vector<unsigned char> PackLittle(const std::vector<bool>& bits, std::size_t bytes) {
  std::vector<unsigned char> packed(bytes, 0);
  for (std::size_t p = 0; p < bits.size(); ++p) {
    // Adding works like setting the bit here, because each position is visited once and no carry
    // can arise. The caller has to provide enough bytes for the bits.
    if (bits[p]) packed[p >> 3] = static_cast<unsigned char>(packed[p >> 3] + (1 << (p & 7)));
  }
  return packed;
}

TEST(ControlRam, OneCameraWithAPipelineOffset) {
  for (eScanMode mode : {eGrayTone, eColorTone}) {
    CLineMask mask;
    MakeMask(mask, {CameraLine{3, 0, 10, 10, {0, 9}}}, mode);
    Build b = Create(mask, 4);
    // Pixels 0 and 9 behind an offset of 3 lie at positions 3 and 12, which are bit 3 of byte 0
    // and bit 4 of byte 1.
    EXPECT_EQ(b.bitmap, (std::vector<unsigned char>{0x08, 0x10, 0, 0}));
    EXPECT_EQ(b.offset[0], 0);
    EXPECT_EQ(b.length[0], 2);
    // The count triples in colour while the bitmap stays the same, as one set position then stands
    // for three samples.
    EXPECT_EQ(b.nrBytes[0], mode == eGrayTone ? 2 : 6);
    int byte, bit;
    mask.GetFirstSetByteAndBitNr(&byte, &bit);
    EXPECT_EQ(byte * 8 + bit, 3);
    mask.GetLastSetByteAndBitNr(&byte, &bit);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(bit, 4);
  }
}

TEST(ControlRam, UpsampledPositionsTakeTheirPixelShift) {
  CLineMask mask;
  CameraLine line{3, 0, 10, 10, {0, 9}};
  line.pixelShift = 1;
  MakeMask(mask, {line});
  Build b = Create(mask, 6, true);
  // Positions 3 and 12 become 2 * 3 + 1 and 2 * 12 + 1. The 13 positions round up to 2 bytes
  // before doubling, hence a length of 4.
  EXPECT_EQ(b.bitmap, (std::vector<unsigned char>{0x80, 0, 0, 0x02, 0, 0}));  // bits 7 and 25
  EXPECT_EQ(b.offset[0], 0);
  EXPECT_EQ(b.length[0], 4);
}

TEST(ControlRam, CamerasStartOnABytePairedCamerasShareARegion) {
  CLineMask mask;
  MakeMask(mask, {CameraLine{0, 0, 12, 12, {0}}, CameraLine{0, 0, 12, 12, {0}}});
  Build b = Create(mask, 4);
  // The 12 positions of camera 0 round up to 16, so camera 1 starts at byte 2.
  EXPECT_EQ(b.offset[1], 2);
  EXPECT_EQ(b.bitmap[2], 0x01);

  Build paired = Create(mask, 4, false, true);
  EXPECT_EQ(paired.offset[0], -1);
  EXPECT_EQ(paired.length[0], -1);
  EXPECT_EQ(paired.offset[1], 0);
  EXPECT_EQ(paired.length[1], 3);  // 24 positions without a byte boundary between them
  EXPECT_EQ(paired.bitmap[1], 0x10);  // camera 1's pixel 0 at position 12
}

TEST(ControlRam, TooManyCamerasAndTooShortABitmapAreRefused) {
  CLineMask mask;
  MakeMask(mask, std::vector<CameraLine>(8, CameraLine{0, 0, 16, 16, {1}}));
  std::vector<unsigned char> bitmap(64);
  // Four entries are enough although the mask has eight cameras, because the camera count is
  // refused before these arrays are written.
  int offset[4], length[4], nrBytes[4];
  EXPECT_EQ(RaisedEngineError([&] {
              mask.CreateControlRAMBufferFromLineMask(4, offset, length, nrBytes, bitmap.data(), 64, false, false,
                                                      false, eOE_None, 0, 1, nullptr);
            }),
            "Not enough cameras supported");
  // Eight cameras of 16 positions need exactly 16 bytes, or 32 when upsampled, so 15 and 31 are
  // each one byte short.
  EXPECT_EQ(RaisedEngineError([&] { Create(mask, 15); }), "Control RAM buffer too small");
  EXPECT_EQ(RaisedEngineError([&] { Create(mask, 16); }), "");
  EXPECT_EQ(RaisedEngineError([&] { Create(mask, 31, true); }), "Control RAM buffer too small");

  CLineMask noCameras;
  noCameras.SetNrModes(1);
  noCameras.ApplyModeByIndex(0);
  EXPECT_EQ(RaisedEngineError([&] { Create(noCameras, 16); }), "No cameras in the line mask");
}

TEST(ControlRam, AllSensorPixelsShowTheDummyPixels) {
  CLineMask mask;
  MakeMask(mask, {CameraLine{0, 4, 10, 16, {0}}});
  Build shown = Create(mask, 2, false, false, true);
  EXPECT_EQ(shown.bitmap[0], 0x1F);  // 4 dummy positions, then mask pixel 0
  EXPECT_EQ(shown.bitmap[1], 0xC0);  // the 2 rest positions
  EXPECT_EQ(shown.nrBytes[0], 4 + 1 + 2);
  int byte, bit;
  mask.GetFirstSetByteAndBitNr(&byte, &bit);
  // The dummy positions 0 to 3 are set as well, but the first set bit reported is that of mask
  // pixel 0.
  EXPECT_EQ(byte * 8 + bit, 4);
  Build hidden = Create(mask, 2);
  EXPECT_EQ(hidden.bitmap[0], 0x10);
  EXPECT_EQ(hidden.nrBytes[0], 1);
}

TEST(ControlRam, SegmentPartsLeaveThePaddingPositionsClear) {
  CLineMask mask;
  MakeMask(mask, {CameraLine{0, 0, 10, 16, {}}});
  mask.SetNrSegments(0, 1);
  mask.SetSegmentLayout(0, eGrayTone, 0, 16, 5, 0, 10, 1);
  mask.SetPadding(eScanLinePadding, eLeft, 4);
  std::vector<unsigned char> bitmap(2, 0);
  int nrBytes[kSlots] = {};
  // The part covers the five positions 2 to 6, of which the left padding of 4 keeps 2 and 3 clear.
  // The position still moves on by all five.
  int position = 2;
  mask.AddSegmentPartPixels(0, 0, eRef, true, bitmap.data(), 2, &position, nrBytes);
  EXPECT_EQ(bitmap[0], 0x70);  // positions 4, 5 and 6
  EXPECT_EQ(nrBytes[0], 3);
  EXPECT_EQ(position, 7);
  EXPECT_EQ(RaisedEngineError([&] {
              mask.AddSegmentPartPixels(0, 0, eSegmentPart(3), true, bitmap.data(), 2, &position, nrBytes);
            }),
            "Unhandled SgPart");
  // Positions 14 and 15 still fit the two bytes and 16 does not, so the error comes in the middle
  // of the part.
  position = 14;
  EXPECT_EQ(RaisedEngineError([&] {
              mask.AddSegmentPartPixels(0, 0, eRef, true, bitmap.data(), 2, &position, nrBytes);
            }),
            "Control RAM buffer too small");
}

TEST(ControlRam, PerCameraOddEvenOrder) {
  CLineMask mask;
  MakeMask(mask, {CameraLine{0, 0, 16, 16, {0, 1, 2, 5}}});
  Build b = Create(mask, 4, false, false, false, eOE_PerCamera, 8);
  // Odd positions 1 and 5 become bits 0 and 2 of the first byte, and even positions 0 and 2 become
  // bits 0 and 1 of the second.
  EXPECT_EQ(b.bitmap, (std::vector<unsigned char>{0x05, 0x03, 0x00, 0x00}));
  // Two bytes of stream plus the one byte from the 8 extra bits.
  EXPECT_EQ(b.length[0], 3);
  const int* list = mask.GetListOfIndices();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(mask.GetNrListOfIndices(), 1 + 16);
  // Odd positions 1 and 5 first, then even 0 and 2, by their numbers in line order.
  EXPECT_EQ(std::vector<int>(list, list + 4), (std::vector<int>{1, 3, 0, 2}));
  EXPECT_EQ(list[4], -1);
  EXPECT_EQ(b.marks[0], 0x0A);  // line-order pixels 1 and 3 are odd positions

  // Two bytes hold the stream itself but not the extra byte, so the error comes from the reorder.
  EXPECT_EQ(RaisedEngineError([&] { Create(mask, 2, false, false, false, eOE_PerCamera, 8); }),
            "Control RAM buffer too small");
}

TEST(ControlRam, PerSegmentOrderNeedsASegmentLayoutThatFits) {
  // Two segments of 1808 positions (226 bytes) each.
  CLineMask mask;
  MakeMask(mask, {CameraLine{0, 0, 3600, 3616, {}}});
  mask.SetNrSegments(0, 2);
  // The parts add up to 4 + 2 + 1800 + 2 = 1808, which puts each segment's first image pixel at
  // its position 6.
  for (int s = 0; s < 2; ++s) mask.SetSegmentLayout(0, eGrayTone, s, 1808, 4, 2, 1800, 2);
  mask.Unmask(0, eIM, 0);     // segment 0, position 6 (even)
  mask.Unmask(0, eIM, 1801);  // segment 1, position 1808 + 7 (odd)
  Build b = Create(mask, 1536, false, false, false, eOE_PerSegment, 0);
  EXPECT_EQ(b.offset[0], 0);
  EXPECT_EQ(b.length[0], 1536);
  std::vector<unsigned char> expected(1536, 0);
  expected[10 + 226] = 0x00;          // even position 6 is even bit 2, in the dropped first byte
  expected[10 + 512 + 0] = 0x08;      // odd position 7 is odd bit 3
  EXPECT_EQ(b.bitmap, expected);
  const int* list = mask.GetListOfIndices();
  // The pixel of segment 0 has its entry in the list although its even bit falls in the byte that
  // is not copied. Segment 1's pixel follows, as the list is filled segment by segment.
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[1], 1);

  // A sensor of three segments of 4096 positions (512 bytes each, more than a slot's 451),
  // as the CIS boards lay out their 1200 dpi mode: the slots take each segment's first
  // positions, where its image pixels lie.
  CLineMask wide;
  MakeMask(wide, {CameraLine{0, 0, 10200, 12288, {}}});
  wide.SetNrSegments(0, 3);
  // The image starts at position 80 + 149 = 229 of a segment and ends at 3628, beyond what a slot
  // carries. The creation accepts this because the selected pixels lie lower.
  for (int s = 0; s < 3; ++s) wide.SetSegmentLayout(0, eGrayTone, s, 4096, 80, 149, 3400, 467);
  wide.Unmask(0, eIM, 3400 + 3370);  // segment 1, position 229 + 3370 = 3599 (odd)
  wide.Unmask(0, eIM, 6800 + 3);     // segment 2, position 232 (even)
  Build w = Create(wide, 1536, false, false, false, eOE_PerSegment, 0);
  std::vector<unsigned char> slots(1536, 0);
  // Bit 1799 is bit 7 of byte 224, since 224 * 8 = 1792.
  slots[10 + 512 + 224] = 0x80;        // odd bit 1799
  slots[10 + 1024 + 226 + 13] = 0x08;  // even bit 115, from the even sub-bitmap's byte 14
  EXPECT_EQ(w.bitmap, slots);
  EXPECT_EQ(wide.GetListOfIndices()[0], 0);
  EXPECT_EQ(wide.GetListOfIndices()[1], 1);

  CLineMask four;
  // 7232 / 4 / 8 is 226 bytes per segment and the stream takes 904 bytes, so the number of
  // segments is the one thing left to refuse.
  MakeMask(four, {CameraLine{0, 0, 7200, 7232, {}}});
  four.SetNrSegments(0, 4);
  for (int s = 0; s < 4; ++s) four.SetSegmentLayout(0, eGrayTone, s, 1808, 4, 2, 1800, 2);
  EXPECT_EQ(RaisedEngineError([&] { Create(four, 1536, false, false, false, eOE_PerSegment, 0); }),
            "Segment count does not fit the Control RAM");

  CLineMask shortSegments;
  // 1616 / 2 / 8 is 101 bytes per segment, below the 226 that the odd part of a slot needs.
  MakeMask(shortSegments, {CameraLine{0, 0, 1600, 1616, {}}});
  shortSegments.SetNrSegments(0, 2);
  for (int s = 0; s < 2; ++s) shortSegments.SetSegmentLayout(0, eGrayTone, s, 808, 4, 2, 800, 2);
  EXPECT_EQ(RaisedEngineError([&] { Create(shortSegments, 1536, false, false, false, eOE_PerSegment, 0); }),
            "Segment length does not fit the Control RAM");

  // Image positions past 3616 of a segment would never be sent: refused.
  CLineMask late;
  MakeMask(late, {CameraLine{0, 0, 3 * 3376, 3 * 4096, {}}});
  late.SetNrSegments(0, 3);
  for (int s = 0; s < 3; ++s) late.SetSegmentLayout(0, eGrayTone, s, 4096, 40, 679, 3376, 1);
  // Position 40 + 679 + 3375 = 4094 is even bit 2046, in byte 255, while the slot's even part
  // stops at byte 225. The buffer is larger than the stream needs, so its size is not the cause.
  late.Unmask(0, eIM, 3375);
  EXPECT_EQ(RaisedEngineError([&] { Create(late, 3 * 1536, false, false, false, eOE_PerSegment, 0); }),
            "Segment length does not fit the Control RAM");
}

// Random cameras and masks against the independent packer.
TEST(ControlRam, RandomMasksMatchAnLsbFirstPacker) {
  // The fixed seed repeats the same 300 rounds on each run, so a round number in a failure message
  // can be reproduced.
  std::mt19937 random(77);
  for (int round = 0; round < 300; ++round) {
    const int cameras = 1 + static_cast<int>(random() % kMaxNrCameras);
    const bool upsampled = random() % 2;
    std::vector<CameraLine> lines(cameras);
    std::vector<int> expectedOffset, expectedLength;
    std::vector<std::pair<long, bool>> pixels;  // sensor position of each mask pixel, selected
    const int factor = upsampled ? 2 : 1;
    long position = 0;
    std::vector<bool> stream;
    int selected = 0;
    for (CameraLine& line : lines) {
      line.pipeLineOffset = static_cast<int>(random() % 20);
      line.dummyStart = static_cast<int>(random() % 10);
      line.maskPixels = 1 + static_cast<int>(random() % 200);
      // Leaves 0 to 9 rest positions, which the next camera has to be moved past although none of
      // them is set.
      line.totalPixels = line.dummyStart + line.maskPixels + static_cast<int>(random() % 10);
      line.pixelShift = static_cast<int>(random() % 2);
      for (int p = 0; p < line.maskPixels; ++p) {
        if (random() % 3 == 0) line.selected.push_back(p);
      }
      selected += static_cast<int>(line.selected.size());
      // The camera's part of the sensor stream, then up to the next byte.
      const long regionStart = position;
      const long pixelStart = position + line.pipeLineOffset + line.dummyStart;
      // The total includes the dummy positions that pixelStart has already passed, so they are
      // subtracted once.
      position = pixelStart + line.totalPixels - line.dummyStart;
      position = (position + 7) / 8 * 8;
      stream.resize(static_cast<std::size_t>(position * factor), false);
      for (int p : line.selected) {
        // Repeats the upsampling rule on its own: the doubled position plus the shift, and no
        // shift without upsampling.
        stream[static_cast<std::size_t>((pixelStart + p) * factor + (upsampled ? line.pixelShift : 0))] = true;
      }
      expectedOffset.push_back(static_cast<int>(regionStart / 8 * factor));
      expectedLength.push_back(static_cast<int>((position - regionStart) / 8 * factor));
    }
    CLineMask mask;
    MakeMask(mask, lines);
    // Up to three spare bytes cover both an exact fit and a buffer that is too long, whose tail
    // has to come out as zeros.
    const std::size_t bytes = stream.size() / 8 + static_cast<std::size_t>(random() % 4);
    Build b = Create(mask, static_cast<int>(bytes), upsampled);
    ASSERT_EQ(b.bitmap, PackLittle(stream, bytes)) << "round " << round;
    for (int c = 0; c < cameras; ++c) {
      ASSERT_EQ(b.offset[c], expectedOffset[c]) << "round " << round << " camera " << c;
      ASSERT_EQ(b.length[c], expectedLength[c]);
      ASSERT_EQ(b.nrBytes[c], static_cast<int>(lines[c].selected.size()));
    }
    int popcount = 0;
    for (unsigned char byte : b.bitmap) popcount += __builtin_popcount(byte);
    ASSERT_EQ(popcount, selected);
  }
}

// ---- The manager's padding and lost pixels ----------------------------------------------

class ControlRamAdjust : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::testing::tDesignData design;
    design.nrCameras = 1;
    qx::testing::FillScannerData(m_data, design);
    m_data.ApplyModeByIndex(0);
    m_manager.m_NrCam = 1;
    ScanPar::ColorsPerPixel(m_manager.m_ScanParameters) = 1;
  }
  // A line mask whose one set bit lies at stream position `position` (upsampled: at
  // 2 × position / 2 rounded down with the shift).
  void MaskWithPixelAt(int position, bool upsampled = false, int shift = 0) {
    // The camera has one selected pixel and its pipeline offset puts it in place. For position 46
    // upsampled the offset is 23, which doubles back to 46.
    CameraLine line{upsampled ? position / 2 : position, 0, 1, 1, {0}};
    line.pixelShift = shift;
    MakeMask(m_mask, {line});
    m_build = Create(m_mask, 8, upsampled);
  }

  qx::testing::CountingListener m_listener;
  CScannerData m_data{&m_listener};
  CConfMgr m_conf;
  CLineMask m_mask;
  // Takes pointers to the data, the mask and the configuration, so these are declared above it:
  // members are constructed in this order and destroyed in reverse.
  CSWS_Manager m_manager{nullptr, &m_data, &m_mask, eRegular, &m_conf, false};
  Build m_build;
};

TEST_F(ControlRamAdjust, PaddingGoesBeforeTheFirstOrAfterTheLastBit) {
  MaskWithPixelAt(17);  // byte 2 bit 1
  m_manager.CalcControlRAMBuffer(kSlots, m_build.offset, m_build.length, m_build.bitmap.data(), 8, false, false, false,
                                 eOE_None, 0, 1, nullptr);
  m_manager.m_PaddingPixels[eLeft] = 3;
  std::vector<unsigned char> bitmap = m_build.bitmap;
  m_manager.AdjustControlRAMBufferForPadding(bitmap.data(), 8, false, eOE_None);
  // The three positions before 17 are 14 and 15, the top bits of byte 1, and 16, which joins 17 in
  // byte 2.
  EXPECT_EQ(bitmap[1], 0xC0);
  EXPECT_EQ(bitmap[2], 0x03);
  EXPECT_EQ(m_manager.GetControlRAMNrBytes()[0], 1 + 3);

  MaskWithPixelAt(46, true, 0);  // upsampled: byte 5 bit 6
  m_manager.m_PaddingPixels[eLeft] = 0;
  m_manager.m_PaddingPixels[eRight] = 2;
  bitmap = m_build.bitmap;
  m_manager.AdjustControlRAMBufferForPadding(bitmap.data(), 8, true, eOE_None);
  EXPECT_EQ(bitmap[5], 0x40);
  // Upsampled padding moves in steps of two: after bit 46 come 48 and 50, which are bits 0 and 2
  // of byte 6.
  EXPECT_EQ(bitmap[6], 0x05);
}

TEST_F(ControlRamAdjust, PaddingAndLostPixelsNeverLeaveTheBitmap) {
  struct Case {
    const char* name;
    // The bitmap has positions 0 to 63. Three to the left of 2 would reach -1, and three to the
    // right of 61 would reach 64.
    int position, left, right;
  } cases[] = {
      {"left padding before the start", 2, 3, 0},
      {"right padding after the end", 61, 0, 3},
  };
  for (const Case& c : cases) {
    MaskWithPixelAt(c.position);
    m_manager.m_PaddingPixels[eLeft] = c.left;
    m_manager.m_PaddingPixels[eRight] = c.right;
    std::vector<unsigned char> bitmap = m_build.bitmap;
    EXPECT_EQ(RaisedEngineError([&] { m_manager.AdjustControlRAMBufferForPadding(bitmap.data(), 8, false, eOE_None); }),
              "Can not add padding pixels")
        << c.name;
  }
  m_manager.m_PaddingPixels[eLeft] = 0;
  m_manager.m_PaddingPixels[eRight] = 0;
  MaskWithPixelAt(1);
  // Two more positions before position 1 would start at -1.
  m_data.SetLostPixels(eGrayTone, eFirstEnd, 2);
  std::vector<unsigned char> bitmap = m_build.bitmap;
  EXPECT_EQ(RaisedEngineError([&] { m_manager.AdjustControlRAMBufferForLostPixels(bitmap.data(), 8, false); }),
            "Can not add lost pixels");
  // Cleared again so that the last case can fail at the end of the bitmap alone, where three
  // positions after 62 would reach 65.
  m_data.SetLostPixels(eGrayTone, eFirstEnd, 0);
  m_data.SetLostPixels(eGrayTone, eLastEnd, 3);
  MaskWithPixelAt(62);
  bitmap = m_build.bitmap;
  EXPECT_EQ(RaisedEngineError([&] { m_manager.AdjustControlRAMBufferForLostPixels(bitmap.data(), 8, false); }),
            "Can not add lost pixels");
}

TEST_F(ControlRamAdjust, OddEvenPadding) {
  MaskWithPixelAt(20);
  m_manager.m_PaddingPixels[eLeft] = 3;
  std::vector<unsigned char> bitmap = m_build.bitmap;
  m_manager.AdjustControlRAMBufferForPadding(bitmap.data(), 8, false, eOE_PerCamera);
  EXPECT_EQ(bitmap[0], 0x07);  // stream positions 0 to 2

  m_manager.m_PaddingPixels[eLeft] = 0;
  m_manager.m_PaddingPixels[eRight] = 3;
  bitmap = m_build.bitmap;
  m_manager.AdjustControlRAMBufferForPadding(bitmap.data(), 8, false, eOE_PerCamera);
  // Right padding goes to the start of the last byte, not next to the pixel at 20; nine positions,
  // one more than a byte holds, are refused below.
  EXPECT_EQ(bitmap[7], 0x07);
  m_manager.m_PaddingPixels[eRight] = 9;
  EXPECT_EQ(RaisedEngineError([&] { m_manager.AdjustControlRAMBufferForPadding(bitmap.data(), 8, false, eOE_PerCamera); }),
            "Can not add padding pixels");
}

TEST_F(ControlRamAdjust, LostPixelsWipeOrAddAtBothEnds) {
  // Set bits at positions 10, 12, 13 and 40.
  MakeMask(m_mask, {CameraLine{10, 0, 31, 31, {0, 2, 3, 30}}});
  m_build = Create(m_mask, 8);
  // A negative number wipes set bits, not positions: 10 and 12 go, and the clear position 11
  // between them does not count.
  m_data.SetLostPixels(eGrayTone, eFirstEnd, -2);
  m_data.SetLostPixels(eGrayTone, eLastEnd, 1);
  std::vector<unsigned char> bitmap = m_build.bitmap;
  m_manager.AdjustControlRAMBufferForLostPixels(bitmap.data(), 8, false);
  EXPECT_EQ(bitmap[1], 0x20);  // 10 and 12 wiped, 13 kept
  EXPECT_EQ(bitmap[5], 0x03);  // 40 and the one after it
}

}  // namespace

namespace {

// The bitmap log: counts only, unless "Corvane.ini" [EXTRAS] LOG_CONTROL_RAM_MASK asks
// for the dump.
class ControlRamLog : public qx::testing::EngineLogFile {};

TEST_F(ControlRamLog, CountsOrDumpsTheBitmap) {
  qx::testing::ScopedSettingsFolders folders;
  CLineMask mask;
  // The bitmap becomes 03 02 08 00: pixels 0, 1 and 9 of camera 0, then pixel 3 of camera 1, four
  // set bits in all.
  MakeMask(mask, {CameraLine{0, 0, 16, 16, {0, 1, 9}}, CameraLine{0, 0, 16, 16, {3}}});
  Build b = Create(mask, 4);
  // The cases cover both sides of each threshold: without the dump, level 2 logs nothing and level
  // 3 the counts; with it, level 1 logs both and level 0 nothing.
  struct Case {
    int level;
    bool dump;
    bool counts, dumped;
  } cases[] = {{2, false, false, false}, {3, false, true, false}, {1, true, true, true}, {0, true, false, false}};
  for (const Case& c : cases) {
    folders.WriteFixedIni(c.dump ? "[EXTRAS]\nLOG_CONTROL_RAM_MASK=1\n" : "[EXTRAS]\n");
    OpenLog(c.level);
    mask.LogControlRAMBuffer(kSlots, b.offset, b.length, b.bitmap.data(), 4, false);
    const std::string text = Text();
    EXPECT_EQ(text.find("NrActivePixels in ControlRAM mask: 4") != std::string::npos, c.counts) << c.level;
    EXPECT_EQ(text.find("Camera: 1 (start)") != std::string::npos, c.dumped) << c.level;
    if (c.dumped) {
      // The two bytes of camera 0 are followed by the set bits of this line and the camera's
      // running total, equal here because the region fits one line.
      EXPECT_NE(text.find(" 03 02 - 3 - 3"), std::string::npos) << text;
      EXPECT_NE(text.find("NrPixels[1]: 1"), std::string::npos) << text;
    }
  }
  // Cameras of 16 positions fill whole bytes, so pairing leaves the bitmap as it was and moves the
  // region's offset and length to camera 1.
  Build paired = Create(mask, 4, false, true);
  folders.WriteFixedIni("[EXTRAS]\nLOG_CONTROL_RAM_MASK=1\n");
  OpenLog(1);
  mask.LogControlRAMBuffer(kSlots, paired.offset, paired.length, paired.bitmap.data(), 4, true);
  // One line now runs across both cameras, with the separator used for pairs between the bytes.
  EXPECT_NE(Text().find(" - 03 - 02 - 08"), std::string::npos) << Text();
}

}  // namespace
