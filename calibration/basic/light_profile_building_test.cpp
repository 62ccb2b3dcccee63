#include <gtest/gtest.h>

#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

constexpr int kGrayCode = 3;

class LightProfileBuildingTest : public BasicCalibrationTest {
 protected:
  // A scanner of one camera of `pixels`; kind 1 CCD, 7 CIS; software: page 0xC1 byte 124.
  std::unique_ptr<CPCAidedBasicCalibration> Make(int kind, bool colour, int pixels, bool software = false) {
    BasicScannerDescription d;
    d.kind = kind;
    d.colour = colour;
    d.pixels = {pixels};
    d.multiModeFirmware = software;
    Describe(d);
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s/", folder.c_str());
    o->m_iTotalPixels = pixels;
    o->m_iAreaBufferLength = pixels + 8;
    o->m_iCameraPixels[0] = pixels;
    o->m_iCameraPhysicalPixels[0] = pixels;
    const std::size_t L = static_cast<std::size_t>(pixels + 8);
    for (auto* b : {&o->m_pucProfileBuffer, &o->m_pucProfileLowBuffer}) b->Allocate(3 * L, 0);
    for (auto* b : {&o->WhiteAreaBuffer_RGB, &o->BlackAreaBuffer_RGB, &o->BackGroundBuffer_RGB}) b->Allocate(3 * L, 0);
    for (auto* b : {&o->WhiteAreaBuffer_GRAY, &o->BlackAreaBuffer_GRAY, &o->BackGround_GRAY}) b->Allocate(L, 0);
    return o;
  }
  // Every pixel's sums of `lines` lines at the given mean levels (gray and all colours).
  static void Levels(CPCAidedBasicCalibration& o, double black, double white, int lines = 10) {
    const int T = o.m_iTotalPixels;
    for (int k = 0; k < 3 * T; ++k) {
      o.BlackAreaBuffer_RGB[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(black * lines);
      o.WhiteAreaBuffer_RGB[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(white * lines);
    }
    for (int k = 0; k < T; ++k) {
      o.BlackAreaBuffer_GRAY[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(black * lines);
      o.WhiteAreaBuffer_GRAY[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(white * lines);
    }
    o.m_iCountLine_Black_RGB = o.m_iCountLine_White_RGB = lines;
    o.m_iCountLine_Black_GRAY = o.m_iCountLine_White_GRAY = lines;
  }
  // The bytes of the last profile write of this kind and colour code (camera A).
  Bytes Written(int kind, int code) const {
    Bytes out;
    for (const auto& c : CommandsOf(0x3B, 0x3A))
      if (c.cdb[3] == kind && c.cdb[5] == code) out = c.data;
    return out;
  }
};

TEST_F(LightProfileBuildingTest, OffsetsExtrapolateToZeroReflectanceAndTheWhiteSubtractsThem) {
  struct Case {
    double black;
    std::uint8_t offsetByte, white;
  };
  // W 218, B 8: black 8 -> offset 0; black 9 -> 1.038, -4.15 written as -4, white 217.
  for (const Case& c : {Case{8, 0, 218}, Case{9, 0xFC, 217}}) {
    auto o = Make(1, false, 10);
    Levels(*o, c.black, 218);
    o->m_iCountLine_Background_GRAY = 0;
    ASSERT_EQ(o->SaveBuffersAsLightProfiles(), 0) << c.black;
    EXPECT_EQ(Written(2, kGrayCode), Bytes(10, c.offsetByte)) << c.black;
    EXPECT_EQ(Written(0, kGrayCode), Bytes(10, c.white)) << c.black;
    EXPECT_TRUE(o->m_bSaturationCheckDisabled);  // not a software scanner
  }
}

TEST_F(LightProfileBuildingTest, OffsetsStopAtTheSignedRangeAndTheWhiteFollowsTheWrittenValue) {
  // An offset of 10 (black scanned without light), factor 4: colour -31 (white less
  // 7.75), gray -32 (white less 8).
  auto o = Make(1, true, 10);
  Levels(*o, 10, 218.3);
  o->m_bScanBlackWithoutLight = true;
  ASSERT_EQ(o->SaveBuffersAsLightProfiles(), 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(Written(2, c), Bytes(10, static_cast<std::uint8_t>(-31))) << c;
    EXPECT_EQ(Written(0, c), Bytes(10, 211)) << c;  // 218.3 - 7.75 + 0.5
  }
  EXPECT_EQ(Written(2, kGrayCode), Bytes(10, static_cast<std::uint8_t>(-32)));
  EXPECT_EQ(Written(0, kGrayCode), Bytes(10, 210));  // 218.3 - 8 + 0.5
  EXPECT_TRUE(Logged("Calculating offset profile 0   white  219.00 Black  8.00"));
  EXPECT_TRUE(Logged("Black Ref Profile :: Gray  m_dOffsetFactor[3] =   4.00"));
}

TEST_F(LightProfileBuildingTest, MoreThanTwentySaturatedWhitePixelsInsideTheUsableAreaFail) {
  struct Case {
    int inside;
    bool outsideToo, checkDisabled;
    int expected;
  };
  for (const Case& c : {Case{21, false, false, 305}, Case{20, true, false, 0}, Case{21, false, true, 0}}) {
    auto o = Make(7, false, 100, true);
    StartStop(0, 100);  // usable: 0 < pixel < 100
    Levels(*o, 8, 200);
    o->m_iCountLine_White_RGB = o->m_iCountLine_Black_RGB = 0;
    for (int k = 10; k < 10 + c.inside; ++k) o->WhiteAreaBuffer_GRAY[static_cast<std::size_t>(k)] = 2700;
    if (c.outsideToo) o->WhiteAreaBuffer_GRAY[0] = 2700;
    o->m_bSaturationCheckDisabled = c.checkDisabled;
    const int expected = c.expected == 0 ? 0 : MapOrmTestErrorIDToOrmResult(static_cast<unsigned>(c.expected));
    EXPECT_EQ(o->SaveBuffersAsLightProfiles(), expected) << c.inside << ' ' << c.outsideToo;
    EXPECT_EQ(o->m_iLastResult, expected);
    EXPECT_EQ(Written(0, kGrayCode).at(10), 255);
  }
  EXPECT_TRUE(Logged("Saturated Light Profiles WhiteAreaBuffer_GRAY Pixel( 0 )  Outside Start Stop area"));
}

TEST_F(LightProfileBuildingTest, ACisOffsetOfMinusOneIsTheByte255AndCountsAsSaturated) {
  // Blue: W 208, B 8, white 200: offset 0.32, written -1 (FF) at every pixel, past
  // L / 12 saturated bytes.
  auto o = Make(7, true, 100, true);
  StartStop(0, 100);
  Levels(*o, 8, 200);
  EXPECT_EQ(o->SaveBuffersAsLightProfiles(), MapOrmTestErrorIDToOrmResult(305));
  EXPECT_EQ(Written(2, 2), Bytes(100, 0xFF));
  EXPECT_TRUE(Written(0, 0).empty());
  EXPECT_TRUE(Logged("BASIC_CALIBRATION_ERROR_ERROR_SATURATED_LIGHT_PROFILES"));
  EXPECT_TRUE(Logged("Color = 2"));
}

TEST_F(LightProfileBuildingTest, SixteenBitGainsOfTheSheetLevelAndPastSixteenBits) {
  // At the sheet's level the gain is 4096: 10 00. A CIS white of 0.01 gives a gain past
  // 16 bits, which saturates at FF FF instead of wrapping.
  for (int kind : {1, 7}) {
    auto o = Make(kind, false, 10);
    Levels(*o, 8, 218, 100);
    o->m_bBlackReferenceProfile = true;
    o->WhiteAreaBuffer_GRAY[3] = 1;  // 1 over 100 lines
    o->BlackAreaBuffer_GRAY[3] = 0;
    ASSERT_EQ(o->SaveBuffersAsLightProfiles(), 0) << kind;
    const Bytes high = Written(0, kGrayCode), low = Written(1, kGrayCode);
    ASSERT_EQ(high.size(), 10u);
    ASSERT_EQ(low.size(), 10u);
    EXPECT_EQ(high[0], 0x10);
    EXPECT_EQ(low[0], 0x00);
    // Held at FF FF on a CIS scanner, FE FF on a CCD one; a wrapped gain would send low
    // byte 00. (The CIS writer then holds white bytes of a 16-bit profile at 254.)
    if (kind == 7) {
      EXPECT_EQ(high[3], 0xFE);
    }
    EXPECT_EQ(low[3], 0xFF) << kind;
    EXPECT_EQ(o->m_iCountLine_Background_GRAY, 1);
  }
}

TEST_F(LightProfileBuildingTest, AnIncompleteMeasurementWritesNothing) {
  struct Case {
    bool colour;
    int whiteRgb, blackRgb, whiteGray, blackGray;
    bool complete;
  };
  for (const Case& c : {Case{false, 10, 10, 10, 0, false}, Case{true, 10, 0, 10, 10, false},
                        Case{true, 10, 10, 0, 10, false}, Case{false, 0, 0, 10, 10, true}}) {
    auto o = Make(1, c.colour, 10);
    Levels(*o, 8, 218);
    o->m_iCountLine_White_RGB = c.whiteRgb;
    o->m_iCountLine_Black_RGB = c.blackRgb;
    o->m_iCountLine_White_GRAY = c.whiteGray;
    o->m_iCountLine_Black_GRAY = c.blackGray;
    const std::size_t before = CommandsOf(0x3B, 0x3A).size();
    const int rc = o->SaveBuffersAsLightProfiles();
    EXPECT_EQ(rc, c.complete ? 0 : MapOrmTestErrorIDToOrmResult(306));
    EXPECT_EQ(CommandsOf(0x3B, 0x3A).size() == before, !c.complete);
    EXPECT_EQ(o->HasCalibrationFailed(0), !c.complete);
  }
  EXPECT_TRUE(Logged("m_iCountLine_White_GRAY = 10\nm_iCountLine_Black_GRAY = 0\n\nLPF Length = 18"));
}

TEST_F(LightProfileBuildingTest, AColourScannerThatCalibratesColourOnlyIsCompleteWithoutGray) {
  auto o = Make(1, true, 10);
  std::vector<std::uint8_t> c1 = scanner.m_InquiryPages.GetBuffer(0xC1);
  ASSERT_GT(c1.size(), 8u);
  c1[8] = 2;
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  Levels(*o, 8, 218);
  o->m_iCountLine_White_GRAY = o->m_iCountLine_Black_GRAY = 0;
  EXPECT_EQ(o->SaveBuffersAsLightProfiles(), 0);
  EXPECT_TRUE(Written(0, kGrayCode).empty());
  EXPECT_EQ(Written(0, 1), Bytes(10, 218));
}

TEST_F(LightProfileBuildingTest, BuffersShorterThanThePixelsAreRefusedBeforeAnyWrite) {
  auto o = Make(1, false, 10);
  Levels(*o, 8, 218);
  o->m_iTotalPixels = 30;  // past the area buffer length
  EXPECT_EQ(o->SaveBuffersAsLightProfiles(), CPCAidedBasicCalibration::kWrongBufferState);
  EXPECT_TRUE(CommandsOf(0x3B, 0x3A).empty());
}

}  // namespace

namespace {

TEST_F(LightProfileBuildingTest, EqualSheetLevelsGiveNoLineToExtrapolateAlong) {
  // White and black sheet levels both 8: the offset is the black level itself (9, factor
  // 4: -36, held at -32), not a division by zero.
  auto o = Make(1, false, 10);
  Levels(*o, 9, 218);
  o->m_iCountLine_Background_GRAY = 0;
  o->m_dWhiteLevel[3] = o->m_dBlackLevel[3] = 8;
  ASSERT_EQ(o->SaveBuffersAsLightProfiles(), 0);
  EXPECT_EQ(Written(2, kGrayCode), Bytes(10, static_cast<std::uint8_t>(-32)));
  EXPECT_EQ(Written(0, kGrayCode), Bytes(10, 210));  // 218 - 8 + 0.5
}

}  // namespace
