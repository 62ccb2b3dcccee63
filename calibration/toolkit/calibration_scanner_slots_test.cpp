/*
 * Runs the scanner's data slots against made-up inquiry pages and canned buffer replies. Describe
 * builds the pages, and each test then sets the reply a slot will read and compares the decoded
 * numbers with values worked out by hand. Issued captures the commands sent during a call, so the
 * tests also pin buffer codes and read lengths. An empty list shows that the answer came from the
 * pages or that the call was refused before any read.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::ReadBufferCommand;
using Commands = std::vector<std::string>;

class CalibrationScannerSlotsTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    // The default for the tests is three cameras, mode bits 0x0D and no software scanner. A test
    // that needs another scanner calls Describe again, which replaces all three pages.
    Describe(3, 0x0D, false);
  }
  void Describe(int cameras, std::uint8_t modes, bool software) {
    Bytes c1(255, 0), c3(255, 0), c6(255, 0);
    for (Bytes* page : {&c1, &c3, &c6}) (*page)[3] = 250;
    c1[19] = static_cast<std::uint8_t>(cameras);
    c1[124] = software ? 1 : 0;
    c1[125] = modes;
    QX::PutBe32(&c3[8], 600);
    // The four counts differ, 1000 to 1003 at bytes 15, 17, 19 and 21, so a swapped camera or a
    // wrong stride shows up.
    for (int c = 0; c < 4; ++c) QX::PutBe16(&c6[static_cast<std::size_t>(15 + 2 * c)], static_cast<std::uint16_t>(1000 + c));
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  }

  CScanner scanner{clock};
};

TEST_F(CalibrationScannerSlotsTest, PositionsAreStartAndLengthStopsAreTheirLastPixel) {
  // After the two item bytes come three pairs of start and length. The second has length 1, the
  // smallest range, where start and stop must meet.
  fake.SetReadBufferData(0xEB, {0x00, 0x06, 0x00, 0x0A, 0x00, 0x14, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x02});
  int start[8] = {}, stop[8] = {};
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetCCDBlackPosition(start, stop), 0); }),
            Commands{ReadBufferCommand(0xEB, 0, 14)});
  EXPECT_EQ(start[0], 10);
  EXPECT_EQ(stop[0], 29);
  EXPECT_EQ(start[1], 256);
  EXPECT_EQ(stop[1], 256);
  EXPECT_EQ(start[2], 512);
  EXPECT_EQ(stop[2], 513);
  fake.SetReadBufferData(0xEB, {0x00, 0x04, 0x00, 0x64, 0x00, 0x64});
  int kStart = 0, kStop = 0;
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetKPlatePosition(eOrmSideRight, kStart, kStop), 0); }),
            Commands{ReadBufferCommand(0xEB, 0, 6)});
  EXPECT_EQ(kStart, 100);
  EXPECT_EQ(kStop, 199);
}

TEST_F(CalibrationScannerSlotsTest, StartStopAndStitchValuesAreUnpacked) {
  fake.SetReadBufferData(0x92, {0x00, 0x10, 0x0F, 0xA0, 0x00, 0x20, 0x0F, 0xB0});
  int start[8] = {}, stop[8] = {};
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.CIS_ReadStartStop(start, stop, 2), 0); }),
            Commands{ReadBufferCommand(0x92, 0, 8)});
  EXPECT_EQ(start[1], 32);
  EXPECT_EQ(stop[1], 4016);
  // Nine and zero lie just outside the accepted 1 to 8, and both must be refused before a command
  // goes out.
  EXPECT_TRUE(Issued([&] {
                EXPECT_EQ(scanner.CIS_ReadStartStop(start, stop, 9), CScanner::kBadCameraCount);
                EXPECT_EQ(scanner.CIS_ReadStartStop(start, stop, 0), CScanner::kBadCameraCount);
              }).empty());
  // The bytes include both ends of the signed range, 0x7F for 127 and 0x80 for -128.
  fake.SetReadBufferData(0x01, {0x05, 0xFB, 0x00, 0x7F, 0x80, 0x01, 0xFF});
  int seven[7] = {};
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetStitchValues(seven), 0); }), Commands{ReadBufferCommand(0x01, 0, 7)});
  EXPECT_EQ(std::vector<int>(seven, seven + 7), (std::vector<int>{5, -5, 0, 127, -128, 1, -1}));
}

TEST_F(CalibrationScannerSlotsTest, ModesAndThePhysicalResolution) {
  EXPECT_EQ(scanner.Cis_Support_Multible_Modes_Count(), 3);
  // With no mode bit set the count must still be 1.
  Describe(3, 0x00, false);
  EXPECT_EQ(scanner.Cis_Support_Multible_Modes_Count(), 1);
  EXPECT_EQ(scanner.GetPhysicalResolution(), 600);
  scanner.m_iSelectedCisDpi = 1200;
  EXPECT_EQ(scanner.GetPhysicalResolution(), 1200);
}

TEST_F(CalibrationScannerSlotsTest, PhysicalPixelsComeFromThePageOrOnASoftwareScannerFromTheBuffer) {
  // The array starts uninitialised, so the zeros expected past the fourth entry prove that the
  // slot clears them itself.
  int p[8];
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.GetCameraPhysicalPixels(p), 0); }).empty());
  EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{1000, 1001, 1002, 1003, 0, 0, 0, 0}));
  // A firmware scanner of more cameras: those past the fourth have the first one's count.
  Describe(6, 1, false);
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.GetCameraPhysicalPixels(p), 0); }).empty());
  EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{1000, 1001, 1002, 1003, 1000, 1000, 0, 0}));
  // A software scanner: the selected mode, then the real pixels of the layout buffer.
  Describe(2, 1, true);
  // Only the last word is filled, 0x1388 or 5000, so reading any other word would give 0.
  fake.SetReadBufferData(0x9C, {0, 0, 0, 0, 0, 0, 0x13, 0x88});
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetCameraPhysicalPixels(p), 0); }),
            (Commands{ReadBufferCommand(0xE0, 0, 2), ReadBufferCommand(0x9C, 0, 8)}));
  EXPECT_EQ(p[1], 5000);
  // The scanner has two cameras, so the third entry must keep the cleared value.
  EXPECT_EQ(p[2], 0);
}

}  // namespace
