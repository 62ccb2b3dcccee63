/*
 * Checks the service methods of the calibration object by the commands they leave in the fake
 * scanner and by the texts that reach the callback. The fake is first given a mode, a refusal or
 * buffer data; then the method runs, and the recorded commands are compared by operation code,
 * type and bytes. ExitTest depends on InitTest, which saves the colour matrices that ExitTest
 * writes back.
 */
#include <gtest/gtest.h>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;
using qx::testing::HexCommand;

class PCAidedServicesTest : public BasicCalibrationTest {};

TEST_F(PCAidedServicesTest, StopIsSentOnlyInTestOrCalibrationMode) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  for (int mode : {0, 1, 6, 7, 8}) {
    // 7 lies between the two modes that are stopped, so a range check from 6 to 8 would fail here.
    Status(mode);
    // The record of commands grows over the whole loop, so only the difference tells what this
    // mode sent. The return value is 0 in both cases and does not help.
    const std::size_t before = CommandsOf(0x2A, 0xFD).size();
    EXPECT_EQ(o.StopBasicCalibration(), 0) << mode;
    const auto sends = CommandsOf(0x2A, 0xFD);
    if (mode == 6 || mode == 8) {
      ASSERT_EQ(sends.size(), before + 1) << mode;
      EXPECT_EQ(HexCommand(sends.back()), qx::testing::SendCommand(0xFD, 0x21)) << mode;
    } else {
      EXPECT_EQ(sends.size(), before) << mode;
    }
  }
}

TEST_F(PCAidedServicesTest, RefusedStopIsReturned) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  // Needed for the refusal to be reached: outside modes 6 and 8 the method returns 0 without
  // sending anything.
  Status(6);
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x2A && cdb[2] == 0xFD) return qx::testing::Refused(0x2400);
    return std::nullopt;
  });
  EXPECT_NE(o.StopBasicCalibration(), 0);
}

TEST_F(PCAidedServicesTest, TextsGoToTheCallbackAndANullCallbackKeepsTheOld) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  o.ShowTheText("before");  // no callback yet: nothing
  EXPECT_TRUE(o.SetUICallback(&BasicCalibrationTest::Show));
  // Null is accepted with true but ignored, so a caller cannot switch the texts off this way.
  EXPECT_TRUE(o.SetUICallback(nullptr));
  o.ShowTheText("after");
  EXPECT_EQ(Shown(), std::vector<std::string>{"after"});
}

TEST_F(PCAidedServicesTest, ExitTestOnAGrayScannerOnlySaysDone) {
  BasicScannerDescription d;
  // The colour flag alone decides whether ExitTest restores matrices. A gray scanner must get no
  // write at all, checked below.
  d.colour = false;
  Describe(d);
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  o.SetUICallback(&BasicCalibrationTest::Show);
  EXPECT_EQ(o.ExitTest(), 0);
  EXPECT_EQ(Shown(), std::vector<std::string>{"Done"});
  EXPECT_TRUE(CommandsOf(0x3B, 0x07).empty());
}

TEST_F(PCAidedServicesTest, ColourMatricesSavedByInitTestComeBackWithExitTest) {
  Bytes matrices(54);
  // The bytes 1 to 54 are all different and none is zero, so a wrong order, a short copy or an
  // untouched array is noticed.
  for (std::size_t i = 0; i < 54; ++i) matrices[i] = static_cast<std::uint8_t>(i + 1);
  fake.SetReadBufferData(0x04, matrices);
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  o.SetUICallback(&BasicCalibrationTest::Show);
  // Set beforehand so that InitTest has something to clear; a leftover abort request would
  // otherwise reach the new run.
  o.m_bAbortRequested = true;
  EXPECT_EQ(o.InitTest(), 0);
  EXPECT_FALSE(o.m_bAbortRequested);
  EXPECT_FALSE(o.m_bSaveTiff);
  EXPECT_EQ(Bytes(o.m_ucSavedColorMatrices, o.m_ucSavedColorMatrices + 54), matrices);
  EXPECT_EQ(o.ExitTest(), 0);
  const auto writes = CommandsOf(0x3B, 0x07);
  ASSERT_FALSE(writes.empty());
  // The last write is the one compared, since it is the one that decides which matrices the
  // scanner keeps.
  EXPECT_EQ(HexCommand(writes.back()), qx::testing::WriteBufferCommand(0x07, 0, matrices));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Restore Color Matrix", "Done"}));
}

TEST_F(PCAidedServicesTest, FlashStoreTakesTheTextUnchanged) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  // The whole data block is compared with the 19 characters, so an added end-of-string zero or
  // padding would fail.
  EXPECT_EQ(o.SaveValuesToFlash("15/12-2026_10:00:00"), 0);
  bool found = false;
  for (const auto& c : fake.Commands())
    if (c.cdb[0] == 0x2A && Bytes(c.data) == Bytes{'1', '5', '/', '1', '2', '-', '2', '0', '2', '6', '_', '1', '0', ':',
                                                     '0', '0', ':', '0', '0'})
      found = true;
  EXPECT_TRUE(found);
}

}  // namespace
