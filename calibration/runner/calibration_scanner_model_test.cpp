// The calibration scanner model as a host meets it through the flat interface: its boot
// mode after a reboot ends on the model's clock, the paper moves with the host's commands,
// and what the host stores survives a close and reopen of the connection.

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "testing/calibration_scanner_model.h"
#include "testing/fake_calibration_flash.h"
#include "testing/calibration_model_fixture.h"

namespace {

using qx::testing::CalibrationScannerModel;
using qx::testing::ModelSheet;

class CalibrationScannerModelTest : public qx::testing::CalibrationModelTest {
 protected:
  void SetUp() override {
    CalibrationModelTest::SetUp();
    OpenModel(28);
  }
  // Status bytes 0 (mode) and 1 (paper).
  std::vector<int> Status() {
    unsigned char status[32] = {};
    int got = 0;
    EXPECT_EQ(scanRead(kHandle, status, sizeof status, 0x80, 0, &got), 0);
    return {status[0], status[1]};
  }
};

TEST_F(CalibrationScannerModelTest, ARebootEndsOnTheModelsClock) {
  EXPECT_EQ(Status(), (std::vector<int>{4, 0x30}));
  unsigned char warm[5] = {0, 0, 0, 1, 1};  // leave the test mode: a warm reboot
  const std::int64_t before = clock.NowMs();
  ASSERT_EQ(scanSendDiagnostic(kHandle, warm, sizeof warm), 0);
  const int mode = Status()[0];
  // The library's own threads (the keep-alive) wait on this clock too and move it on: the
  // boot mode can be seen only while its 5 s have not passed by the time of the read.
  if (clock.NowMs() - before < 5000) {
    EXPECT_EQ(mode, 2);
  }
  EXPECT_EQ(model->Reboots(), 1);
  clock.Advance(5000);
  EXPECT_EQ(Status()[0], 4);
  EXPECT_FALSE(model->Booting());
}

TEST_F(CalibrationScannerModelTest, ThePaperMovesWithTheHostsCommands) {
  ASSERT_EQ(scanObjectPosition(kHandle, 0, 0), 0);  // to its end: ejected
  EXPECT_EQ(Status()[1], 0x10);
  EXPECT_EQ(model->PaperState(), CalibrationScannerModel::Paper::kEjected);
  ASSERT_EQ(scanObjectPosition(kHandle, 1, 0), 0);  // loaded again
  EXPECT_EQ(Status()[1], 0x30);
  EXPECT_EQ(model->Loads(), 1);
  EXPECT_EQ(model->Ejects(), 1);
  // With the feeder empty nothing loads.
  model->SetSheet(ModelSheet::kNone);
  EXPECT_NE(scanObjectPosition(kHandle, 1, 0), 0);
  EXPECT_EQ(Status()[1], 0x00);
}

TEST_F(CalibrationScannerModelTest, WhatTheHostStoresSurvivesACloseAndReopen) {
  // A setting never written reads as zeros; a written one as written, after a reopen.
  unsigned char read[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(scanReadBuffer(kHandle, read, 1, 0x19, 0, sizeof read), 0);
  EXPECT_EQ(std::vector<unsigned char>(read, read + 6), std::vector<unsigned char>(6, 0));
  unsigned char levels[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(scanWriteBuffer(kHandle, levels, 1, 0x19, 0, sizeof levels), 0);
  model->Flash().Set(2, {7, 8, 9});
  const auto before = model->Snapshot();

  ASSERT_EQ(scanCloseScanner(kHandle), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0);
  ASSERT_EQ(scanReadBuffer(kHandle, read, 1, 0x19, 0, sizeof read), 0);
  EXPECT_EQ(std::vector<unsigned char>(read, read + 6), std::vector<unsigned char>(levels, levels + 6));
  EXPECT_EQ(model->Snapshot(), before);
  EXPECT_EQ(model->Flash().Get(2), (qx::testing::Bytes{7, 8, 9}));
}

}  // namespace
