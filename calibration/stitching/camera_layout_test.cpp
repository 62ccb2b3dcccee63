/*
 * Checks what the CSorrelCameraLayout constructor reads, in which order, and what it keeps when a
 * read is refused or fails. The fixture tests run a CScanner against canned inquiry pages and
 * read-buffer replies, then compare the commands sent and the decoded fields. The override test
 * logs each call instead, which also shows the two queries that send no command. Pages and replies
 * must be in place before a layout is built, since the constructor does all the reading.
 */
#include "calibration/stitching/camera_layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::ReadBufferCommand;
using Commands = std::vector<std::string>;

class CameraLayoutTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    Describe(2);
    // Each camera takes four bytes, a big-endian start and stop: 0x0010 and 0x0FA0 are 16 and 4000
    // for camera A, 0x0020 and 0x0FB0 are 32 and 4016 for camera B.
    fake.SetReadBufferData(0x92, {0x00, 0x10, 0x0F, 0xA0, 0x00, 0x20, 0x0F, 0xB0});
    // CCD black: camera A from 10 for 20 pixels, camera B from 256 for none. The K-plate
    // reads take the first six bytes of the same block: start 10, length 20.
    fake.SetReadBufferData(0xEB, {0x00, 0x06, 0x00, 0x0A, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00});
    fake.SetReadBufferData(0x01, {0x05, 0xFE, 0x00, 0x7F, 0x80, 0x01, 0xFF});
  }
  // The camera count goes in byte 19 of page 0xC1 and the resolution, 600, big-endian at byte 8 of
  // page 0xC3. Calling it again replaces both pages, so a test can change the count that SetUp
  // gave.
  void Describe(int cameras) {
    Bytes c1(255, 0), c3(255, 0);
    c1[3] = c3[3] = 250;
    c1[19] = static_cast<std::uint8_t>(cameras);
    QX::PutBe32(&c3[8], 600);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  }

  CScanner scanner{clock};
};

TEST_F(CameraLayoutTest, TwoCamerasFillTheirEntriesInTheStatedReadOrder) {
  // Taken before the constructor runs, so that only its own commands are compared.
  const std::size_t mark = CommandCount();
  const CSorrelCameraLayout layout(&scanner);
  // Resolution and camera count come from the inquiry pages and send nothing. The first two
  // lengths fit two cameras: 2 * 4 = 8 bytes, and 2 + 2 * 4 = 10.
  EXPECT_EQ(SentFrom(mark), (Commands{ReadBufferCommand(0x92, 0, 8), ReadBufferCommand(0xEB, 0, 10),
                                      ReadBufferCommand(0xEB, 0, 6), ReadBufferCommand(0xEB, 0, 6),
                                      ReadBufferCommand(0x01, 0, 7)}));
  EXPECT_EQ(layout.m_iDPI, 600);
  EXPECT_EQ(layout.m_iCameraCount, 2);
  EXPECT_EQ(layout.m_iCisStart[0], 16);
  EXPECT_EQ(layout.m_iCisStop[0], 4000);
  EXPECT_EQ(layout.m_iCisStart[1], 32);
  EXPECT_EQ(layout.m_iCisStop[1], 4016);
  EXPECT_EQ(layout.m_iBlackStart[0], 10);
  EXPECT_EQ(layout.m_iBlackStop[0], 29);
  // A CCD black area of length 0 stops one before its start.
  EXPECT_EQ(layout.m_iBlackStart[1], 256);
  EXPECT_EQ(layout.m_iBlackStop[1], 255);
  for (int c = 2; c < 8; ++c) {
    EXPECT_EQ(layout.m_iCisStart[c], -1) << c;
    EXPECT_EQ(layout.m_iCisStop[c], -1) << c;
    EXPECT_EQ(layout.m_iBlackStart[c], -1) << c;
    EXPECT_EQ(layout.m_iBlackStop[c], -1) << c;
  }
  // The fake gives both sides the same block, so they match here; the 3 and 5 from
  // OwnGeometryScanner tell left from right.
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(layout.m_iKPlateStart[side], 10);
    EXPECT_EQ(layout.m_iKPlateStop[side], 29);
  }
  // Seven stitch values whatever the camera count; 0xFE is -2.
  EXPECT_EQ(std::vector<int>(layout.m_iStitchValues, layout.m_iStitchValues + 7),
            (std::vector<int>{5, -2, 0, 127, -128, 1, -1}));
}

// A scanner class answering its own geometry: every read goes to its overrides.
class OwnGeometryScanner : public CScanner {
 public:
  using CScanner::CScanner;
  int GetCCDBlackPosition(int* start, int* stop) override {
    calls.push_back("black");
    start[0] = 1;
    stop[0] = 2;
    return 0;
  }
  int GetKPlatePosition(_eOrmSide side, int& start, int& stop) override {
    calls.push_back(side == eOrmSideLeft ? "left" : "right");
    start = side == eOrmSideLeft ? 3 : 5;
    stop = start + 1;
    return 0;
  }
  int CIS_ReadStartStop(int* start, int* stop, int n) override {
    calls.push_back("startstop " + std::to_string(n));
    start[0] = 7;
    stop[0] = 8;
    return 0;
  }
  // Writes a value even when stitchResult reports a failure, which lets the test show that the
  // constructor discards it.
  int GetStitchValues(int* values) override {
    calls.push_back("stitch");
    values[0] = 9;
    return stitchResult;
  }
  int GetCameraCount() override {
    calls.push_back("cameras");
    return 1;
  }
  int GetPhysicalResolution() override {
    calls.push_back("dpi");
    return 300;
  }
  std::vector<std::string> calls;
  int stitchResult = 0;
};

TEST(CameraLayoutOverrides, EachReadIsOneVirtualCallInOrder) {
  qx::testing::FakeClock clock;
  OwnGeometryScanner scanner(clock);
  const CSorrelCameraLayout layout(&scanner);
  EXPECT_EQ(scanner.calls, (std::vector<std::string>{"dpi", "cameras", "startstop 1", "black", "left", "right",
                                                     "stitch"}));
  EXPECT_EQ(layout.m_iDPI, 300);
  EXPECT_EQ(layout.m_iCisStart[0], 7);
  EXPECT_EQ(layout.m_iBlackStop[0], 2);
  EXPECT_EQ(layout.m_iKPlateStart[1], 5);
  EXPECT_EQ(layout.m_iStitchValues[0], 9);
  // A failed stitch read leaves all seven values at -1, not what the read produced.
  scanner.stitchResult = 0x2400;
  // Built after the call list was checked, because this second layout appends to the same list.
  const CSorrelCameraLayout failed(&scanner);
  for (int v : failed.m_iStitchValues) EXPECT_EQ(v, -1);
}

TEST_F(CameraLayoutTest, MoreThanEightCamerasLeavesThePerCameraEntriesUnread) {
  Describe(9);
  const std::size_t mark = CommandCount();
  const CSorrelCameraLayout layout(&scanner);
  // Only the K-plate and stitch reads reach the scanner.
  EXPECT_EQ(SentFrom(mark), (Commands{ReadBufferCommand(0xEB, 0, 6), ReadBufferCommand(0xEB, 0, 6),
                                      ReadBufferCommand(0x01, 0, 7)}));
  // The count is kept as reported, not limited to 8, so it is no loop bound for the arrays.
  EXPECT_EQ(layout.m_iCameraCount, 9);
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(layout.m_iCisStart[c], -1);
    EXPECT_EQ(layout.m_iBlackStart[c], -1);
  }
}

}  // namespace
