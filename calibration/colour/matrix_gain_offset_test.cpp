/*
 * Checks how CMatrixColorCalibration rescales per-pixel gain and offset so that a measured black
 * and white land on their reference values. After a check of the byte encoding, one group of tests
 * replaces the transfer of profile vectors with a map in memory, to preload bytes, count reads,
 * inspect the write order and make one write fail. The last two tests go through the fixture's
 * fake scanner instead and compare the commands sent. The expected mapping numbers follow from
 * value = gain x (raw - offset), solved for the raw values behind black and white.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "calibration/colour/matrix_color_calibration.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using GainOffset = CMatrixColorCalibration::tGainOffset;

class CamerasScanner : public CScanner {
 public:
  using CScanner::CScanner;
  int cameras = 2;
  int GetCameraCount() override { return cameras; }
};

// The vectors kept in memory, every write recorded, the n-th write failing.
class MemoryVectors : public CMatrixColorCalibration {
 public:
  using Key = std::tuple<int, int, int>;  // kind, camera, colour
  std::map<Key, std::vector<unsigned char>> vectors;
  // Holds accepted writes only, in call order, so its size is also the index of the next write.
  std::vector<std::pair<Key, std::vector<unsigned char>>> writes;
  int reads = 0;
  int failWrite = -1;

  bool ReadCameraProfileVector(int kind, int camera, int colour, std::vector<unsigned char>& bytes) override {
    ++reads;
    // A vector that was not seeded reads as zeros: operator[] creates it empty and resize pads it
    // to the profile length. Tests that seed just kinds 0 and 2 therefore get low bytes of 0.
    bytes = vectors[{kind, camera, colour}];
    bytes.resize(static_cast<std::size_t>(m_iProfileLength));
    return true;
  }
  bool WriteCameraProfileVector(int kind, int camera, int colour, std::vector<unsigned char>& bytes) override {
    // With failWrite = 3 the first three writes pass and the fourth is refused without being
    // stored. Clearing the field makes the failure happen once, so the writes that put old values
    // back can succeed.
    if (static_cast<int>(writes.size()) == failWrite) {
      failWrite = -1;
      return false;
    }
    writes.push_back({{kind, camera, colour}, bytes});
    vectors[{kind, camera, colour}] = bytes;
    return true;
  }
};

void SixteenBit(CMatrixColorCalibration& c) {
  // Gain is then stored in steps of 1/4096 (high byte 16 is 1.0) and offset in steps of 1/1024 (4
  // x 256 steps are 1.0).
  c.m_bPlainValues = c.m_bGain16 = c.m_bOffset16 = true;
  c.m_fOffsetScale = 4.0f;
}

TEST(GainOffsetVectors, PixelEncoding) {
  CMatrixColorCalibration c;
  struct Case {
    bool plain, gain16, offset16;
    GainOffset pixel;
    // High and low byte of the gain, then of the offset; the 8-bit forms leave the low byte at 0.
    unsigned char kinds[4];
    GainOffset back;
  } cases[] = {
      {true, true, true, {1.0f, 1.0f}, {16, 0, 4, 0}, {1.0f, 1.0f}},
      {true, true, true, {1.5f, 0.25f}, {24, 0, 1, 0}, {1.5f, 0.25f}},
      {true, false, true, {3.0f, 0.0f}, {3, 0, 0, 0}, {3.0f, 0.0f}},
      {false, false, false, {-3.0f, -2.0f}, {3, 0, 8, 0}, {-3.0f, -2.0f}},
      {true, false, false, {2.4f, 1.0f}, {2, 0, 4, 0}, {2.0f, 1.0f}},
  };
  for (const Case& t : cases) {
    c.m_bPlainValues = t.plain;
    c.m_bGain16 = t.gain16;
    c.m_bOffset16 = t.offset16;
    unsigned char kinds[4];
    // Without plain values the negated number is stored: gain -3.0 becomes byte 3 and offset -2.0
    // becomes 2 x 4 = 8. The 8-bit form rounds, so gain 2.4 becomes byte 2 and comes back as 2.0.
    c.EncodePixel(t.pixel, kinds);
    EXPECT_EQ(std::vector<int>(kinds, kinds + 4), std::vector<int>(t.kinds, t.kinds + 4)) << t.pixel.fGain;
    const GainOffset back = c.DecodePixel(kinds);
    EXPECT_FLOAT_EQ(back.fGain, t.back.fGain);
    EXPECT_FLOAT_EQ(back.fOffset, t.back.fOffset);
  }
}

TEST(GainOffsetVectors, MappingMovesBlackAndWhiteAndWritesLowBytesFirst) {
  // Declared before the calibration that is given its address, so it is destroyed after it.
  CamerasScanner scanner;
  MemoryVectors c;
  c.Scanner() = &scanner;
  SixteenBit(c);
  c.m_iProfileLength = 3;
  for (int camera = 0; camera < 2; ++camera) {
    c.vectors[{0, camera, 1}] = {16, 16, 16};  // gain 1.0
    c.vectors[{2, camera, 1}] = {0, 0, 0};     // offset 0.0
  }
  c.vectors[{2, 1, 1}][2] = 4;  // camera 1, pixel 2: offset 1.0
  ASSERT_TRUE(c.AdjustGainOffsetProfile(1, 10.0f, 2.0f, 200.0f, 240.0f));
  EXPECT_EQ(c.reads, 8) << "four kinds of two cameras";
  ASSERT_EQ(c.writes.size(), 8u);
  // Within a camera the low bytes (kinds 1 and 3) go out before their high bytes (0 and 2), and
  // camera 0 is finished before camera 1 starts.
  const int order[4] = {1, 0, 3, 2};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(std::get<0>(c.writes[static_cast<std::size_t>(i)].first), order[i % 4]);
    EXPECT_EQ(std::get<1>(c.writes[static_cast<std::size_t>(i)].first), i / 4);
    EXPECT_EQ(std::get<2>(c.writes[static_cast<std::size_t>(i)].first), 1);
  }
  std::vector<GainOffset> pixels;
  ASSERT_TRUE(c.ReadCameraGainOffsetVector(0, 1, pixels));
  // Raw black is 10 and raw white 200, so the gain is (240 - 2) / (200 - 10) = 1.2526 and the
  // offset 10 - 2 / 1.2526 = 8.4034. The tolerances are half a storage step, the most that
  // rounding to the nearest step can add.
  EXPECT_NEAR(pixels[0].fGain, 238.0 / 190.0, 1.0 / 8192);
  EXPECT_NEAR(pixels[0].fOffset, 10.0 - 2.0 * 190.0 / 238.0, 1.0 / 2048);
  ASSERT_TRUE(c.ReadCameraGainOffsetVector(1, 1, pixels));
  // The old offset of 1.0 puts this pixel's raw values at 11 and 201: the span and the gain stay
  // the same, and the new offset is 1.0 higher.
  EXPECT_NEAR(pixels[2].fOffset, 11.0 - 2.0 * 190.0 / 238.0, 1.0 / 2048);
}

TEST(GainOffsetVectors, APixelWhoseRawValuesCoincideKeepsItsValues) {
  CamerasScanner scanner;
  scanner.cameras = 1;
  MemoryVectors c;
  c.Scanner() = &scanner;
  SixteenBit(c);
  c.m_iProfileLength = 2;
  c.vectors[{0, 0, 0}] = {16, 0};  // gain 1.0, then 0.0
  c.vectors[{2, 0, 0}] = {1, 0};
  // Black and white measured alike: no pixel can be mapped.
  ASSERT_TRUE(c.AdjustGainOffsetProfile(0, 50.0f, 2.0f, 50.0f, 240.0f));
  // A raw span of 0 gives no gain to compute. That counts as success, and the bytes stay as
  // seeded.
  EXPECT_EQ(c.vectors[(MemoryVectors::Key{0, 0, 0})], (std::vector<unsigned char>{16, 0}));
  EXPECT_EQ(c.vectors[(MemoryVectors::Key{2, 0, 0})], (std::vector<unsigned char>{1, 0}));
}

TEST(GainOffsetVectors, AFailedWritePutsTheReadValuesBack) {
  CamerasScanner scanner;
  scanner.cameras = 3;
  MemoryVectors c;
  c.Scanner() = &scanner;
  c.m_bPlainValues = true;  // 8-bit plain: kinds 0 and 2
  c.m_iProfileLength = 2;
  for (int camera = 0; camera < 3; ++camera) {
    c.vectors[{0, camera, 2}] = {1, 1};
    c.vectors[{2, camera, 2}] = {0, 0};
  }
  c.failWrite = 3;  // camera 1's offset
  EXPECT_FALSE(c.AdjustGainOffsetProfile(2, 10.0f, 2.0f, 200.0f, 240.0f));
  for (int camera = 0; camera < 3; ++camera) {
    EXPECT_EQ(c.vectors[(MemoryVectors::Key{0, camera, 2})], (std::vector<unsigned char>{1, 1})) << camera;
    // The mapped gain of 1.25 rounds to byte 1 again, so the offsets carry the proof: camera 0's
    // had been written as 8.4 x 4 = 33.6, byte 34, and must be 0 again.
    EXPECT_EQ(c.vectors[(MemoryVectors::Key{2, camera, 2})], (std::vector<unsigned char>{0, 0})) << camera;
  }
  for (const auto& w : c.writes) EXPECT_LT(std::get<1>(w.first), 2) << "camera 2 never written";

  scanner.cameras = 9;
  // Reset so that the check below shows the camera count being refused before the first read.
  c.reads = 0;
  EXPECT_FALSE(c.AdjustGainOffsetProfile(2, 10.0f, 2.0f, 200.0f, 240.0f)) << "more cameras than a picture holds";
  EXPECT_EQ(c.reads, 0);
}

class GainOffsetScannerTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    scanner.cameras = 1;
    calibration.Scanner() = &scanner;
    calibration.m_iSetCount = 24;
    // Every patch starts at gray 105. Set 23 then becomes the black pair (10 measured, 2 wanted)
    // and set 0 the white pair (200 and 240), the same points the memory tests use.
    for (int g = 0; g < 24; ++g) {
      std::snprintf(calibration.m_pScanSets[g].szName, 10, "GS%d", g);
      for (tColorPatch* set : {&calibration.m_pScanSets[g], &calibration.m_pRefSets[g]})
        set->fRed = set->fGreen = set->fBlue = 105.0f;
    }
    auto gray = [](tColorPatch& p, float v) { p.fRed = p.fGreen = p.fBlue = v; };
    gray(calibration.m_pScanSets[23], 10.0f);
    gray(calibration.m_pRefSets[23], 2.0f);
    gray(calibration.m_pScanSets[0], 200.0f);
    gray(calibration.m_pRefSets[0], 240.0f);
  }
  CamerasScanner scanner{clock};
  CMatrixColorCalibration calibration;
};

TEST_F(GainOffsetScannerTest, ReadsTheLengthFromBuffer156AndWritesEveryColour) {
  // The last byte, 2, is the profile length expected below.
  fake.SetReadBufferData(224, {0, 3});
  fake.SetReadBufferData(156, {0, 0, 0, 0, 0, 0, 0, 2});
  // Negated 8-bit values: gain -1 (byte 1), offset 0.
  qx::testing::Bytes profile(0x20000 + 8, 0);
  // Eight ones cover the two gain bytes read from each of the positions 0, 1 and 2; the offset
  // bytes from 0x20000 on stay 0.
  for (int i = 0; i < 8; ++i) profile[static_cast<std::size_t>(i)] = 1;
  fake.SetReadBufferData(58, profile);
  const auto sent = Issued([&] { EXPECT_TRUE(calibration.AdjustGainOffsetAndScannedRGBValues()); });
  EXPECT_EQ(calibration.m_iProfileLength, 2);
  EXPECT_FALSE(calibration.m_bPlainValues);
  // The format flags come from inquiry pages 0xC1 and 0xC6.
  std::vector<std::string> expected = {qx::testing::HexBytes({0x12, 1, 0xC1, 0, 0xFF, 0, 0, 0, 0, 0}),
                                       qx::testing::HexBytes({0x12, 1, 0xC6, 0, 0xFF, 0, 0, 0, 0, 0}),
                                       qx::testing::ReadBufferCommand(224, 0, 2),
                                       qx::testing::ReadBufferCommand(156, 0, 8)};
  // Each colour is read and written before the next one is read. In the 8-bit form just two
  // vectors per colour are transferred, the gain and the offset, with no low bytes.
  for (int colour = 0; colour < 3; ++colour) {
    expected.push_back(qx::testing::ReadBufferCommand(58, colour, 2));
    expected.push_back(qx::testing::ReadBufferCommand(58, 0x20000 | colour, 2));
    // Gain -1, offset 0 mapped onto 10 -> 2 and 200 -> 240: gain -238/190 (byte 1),
    // offset -(10 - 2 x 190 / 238) x 4 = -33.6 (byte 34) of the negated values.
    expected.push_back(qx::testing::WriteBufferCommand(58, colour, {1, 1}));
    expected.push_back(qx::testing::WriteBufferCommand(58, 0x20000 | colour, {34, 34}));
  }
  EXPECT_EQ(sent, expected);
  // The scanned patches move along the same line as the pixels: 2 + (105 - 10) x 238 / 190 = 121.
  EXPECT_FLOAT_EQ(calibration.m_pScanSets[5].fGreen, 121.0f);
  EXPECT_FLOAT_EQ(calibration.m_pScanSets[23].fBlue, 2.0f);
  EXPECT_FLOAT_EQ(calibration.m_pScanSets[0].fRed, 240.0f);
}

TEST_F(GainOffsetScannerTest, NothingIsReadWithoutTheGrayScaleOrTheLength) {
  // One set too few, then the right count with a wrong name in set 23: both are refused before any
  // command goes out.
  calibration.m_iSetCount = 23;
  EXPECT_TRUE(Issued([&] { EXPECT_FALSE(calibration.AdjustGainOffsetAndScannedRGBValues()); }).empty());
  calibration.m_iSetCount = 24;
  std::strcpy(calibration.m_pScanSets[23].szName, "GS22");
  EXPECT_TRUE(Issued([&] { EXPECT_FALSE(calibration.AdjustGainOffsetAndScannedRGBValues()); }).empty());
  std::strcpy(calibration.m_pScanSets[23].szName, "GS23");
  // Buffer 156 refused: nothing further.
  fake.SetReadBufferData(224, {0, 3});
  const auto sent = Issued([&] { EXPECT_FALSE(calibration.AdjustGainOffsetAndScannedRGBValues()); });
  // 0x3a is 58, the profile buffer, which must not be read while its length is unknown.
  for (const std::string& s : sent) EXPECT_EQ(s.find("3c 01 3a"), std::string::npos) << s;
  // A failed adjustment leaves the scanned patches at their measured values.
  EXPECT_FLOAT_EQ(calibration.m_pScanSets[5].fGreen, 105.0f);
}

}  // namespace
