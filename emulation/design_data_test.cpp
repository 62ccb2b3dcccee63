/*
 * Checks that the inquiry pages and read buffers of a fake scanner end up in the engine's scanner
 * data with the right values, and that bad ones are refused. Each test serves a model on the fake,
 * changes page bytes, buffers or model fields, runs the load and then looks at the result code,
 * the stored data and the engine log. The changes must come after Serve, which creates the fake
 * firmware, and before Load, which reads the pages. Tests with several cases rebuild the whole
 * fixture between them, so that no case sees the modes or cameras of the one before.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "engine/line_mask.h"
#include "engine/scanner_data.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::HostProcessingTest;
using qx::testing::Bytes;
using qx::testing::SoftwareScannerFirmware;
namespace em = qx::emulation;

// The pages of the scanner as the open reads them.
struct Pages {
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  // Pointers into this object's own page arrays, in the array form that GetScannerDesignData
  // takes. A copied Pages would still point into the original, so the fixture keeps a single one
  // in place.
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

// Fixture that joins a fake scanner, an engine and the page buffers. Serve sets them up, Load runs
// the step under test, and Modes reads back the resulting resolutions.
class DesignData : public HostProcessingTest {
 protected:
  // A scanner of the model (family code `family`) on the fake, with its engine.
  void Serve(CConfMgr* model, int family) {
    OpenLibraryAndScanner();
    // The fake gets a model object of its own and owns it. Changes a test makes to the engine's
    // model therefore do not alter what the fake was built from.
    CConfMgr* served = CreateConfMgrForFamily(family);
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(served), family);
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_NE(MakeEngine(kHandle, model), nullptr);
  }
  // Reads the pages as an open does and runs the design data step on them, under the library lock.
  // It gives -1 when the pages cannot be read, which differs from the -115 of a refused value.
  int Load() {
    CKestrelLock lock;
    if (ReadScanInquiryPages(kHandle, pages.all[0], pages.all[1], pages.all[2], pages.all[3], pages.all[4],
                             pages.all[5], pages.all[6], pages.all[7]) != 0) {
      return -1;
    }
    return qx::emulation::Processing().GetScannerDesignData(kHandle, pages.all);
  }
  // Resolutions in the order of their mode index, so a comparison also checks the numbering.
  std::vector<int> Modes() {
    std::vector<int> dpis;
    for (int i = 0; i < Data(kHandle).GetNrModes(); ++i) dpis.push_back(Data(kHandle).GetModeByIndex(i));
    return dpis;
  }

  std::unique_ptr<SoftwareScannerFirmware> firmware;
  Pages pages;
};

TEST_F(DesignData, EveryModelLoadsTheDesignOfItsOwnPages) {
  // One model of each kind of sensor management: host-managed pixels and firmware-managed.
  for (int family : {1, 12, 5}) {
    SCOPED_TRACE(family);
    // The fixture is reset by hand because all families run within one test.
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(family), family);
    EXPECT_EQ(Load(), 0) << EngineLog();
    EXPECT_GE(Data(kHandle).GetNrModes(), 1);
    // The count is a big-endian number in bytes 4 to 7, and for at most eight cameras byte 7 alone
    // holds it.
    EXPECT_EQ(Data(kHandle).GetNrCam(), static_cast<int>(firmware->Page(0xC5)[7]));
  }
}

// Families 12 and 24 keep all three default resolutions. For 0, 10, 14 and 23 the lowest bit is
// dropped, so 300 dpi is gone and 600 dpi becomes mode 0.
TEST_F(DesignData, BinningModesWithoutATableAndTheLowestIgnoredForOldFamilies) {
  struct Case {
    int family;
    std::vector<int> modes;
  } cases[] = {{12, {300, 600, 1200}}, {24, {300, 600, 1200}}, {0, {600, 1200}}, {10, {600, 1200}},
               {14, {600, 1200}},      {23, {600, 1200}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(c.family), c.family);
    firmware->SetPageByte(0xC1, 125, 0x07);
    // With the table cleared the resolutions must come from the built-in defaults.
    for (int i = 135; i <= 150; ++i) firmware->SetPageByte(0xC1, static_cast<std::size_t>(i), 0);
    // The result is not checked, since only the mode list matters here and it is stored early in
    // the load.
    Load();
    EXPECT_EQ(Modes(), c.modes);
  }
}

TEST_F(DesignData, BinningBitsAboveTheThirdOnlyGiveTheOpticalResolutionOfPageC3) {
  Serve(CreateConfMgrForFamily(12), 12);
  // 0x30 sets bits 4 and 5 and none of the three that count as modes. The table entry of bit 4,
  // set to 400 dpi below, must not appear; the 720 dpi of page 0xC3 must.
  firmware->SetPageByte(0xC1, 125, 0x30);
  firmware->SetPageBe16(0xC1, 135 + 2 * 4, 400);
  firmware->SetPageBe32(0xC3, 8, 720);
  // The line mask is not given that mode, so the camera count that follows is refused by
  // it: the design data fails honestly instead of working on a mask without modes.
  EXPECT_EQ(Load(), -115);
  EXPECT_TRUE(EngineLogged("Error in GetScannerDesignData"));
  EXPECT_TRUE(EngineLogged("Exception: Modes not yet inited in line mask"));
  EXPECT_EQ(Modes(), std::vector<int>{720});
  // The per-mode readers did not run: no read buffer was asked for.
  for (std::uint8_t id : {0x92, 0x9C, 0x9D, 0x96}) EXPECT_EQ(firmware->BufferReads(id), 0) << int(id);
}

TEST_F(DesignData, CentreOrSideLoad) {
  struct Case {
    std::uint8_t value;
    int result;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {13, 0}, {3, -115}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.value));
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(12), 12);
    firmware->SetPageByte(0xC1, 11, c.value);
    EXPECT_EQ(Load(), c.result);
  }
  // Looks at the log of the last case, the refused value 3, because the fixture is not reset after
  // the loop.
  EXPECT_TRUE(EngineLogged("Unknown center or side load value"));
}

// A size equal to the limit passes without a log line, and 0xFFFFFFFF must be reduced like any
// other large size. For the refused zero, `used` is -1 and the engine's size is not compared.
TEST_F(DesignData, BufferSizeAboveTheLimitIsReducedAndZeroRefused) {
  struct Case {
    std::uint32_t size;
    int result;
    int used;
    bool line;
  } cases[] = {{0x500000, 0, 0x400000, true}, {0x400000, 0, 0x400000, false}, {0x10000, 0, 0x10000, false},
               {0xFFFFFFFF, 0, 0x400000, true}, {0, -115, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(12), 12);
    firmware->SetPageBe32(0xC1, 24, c.size);
    // Remembers where the log ends, so that only lines written by this load are searched.
    const std::size_t before = EngineLog().size();
    EXPECT_EQ(Load(), c.result);
    if (c.used >= 0) {
      int size = 0;
      g_ScannerInfo[kHandle].pCorvane->GetBufferSize(&size);
      EXPECT_EQ(size, c.used);
    }
    EXPECT_EQ(EngineLog().find("Changing scanner buffer size from", before) != std::string::npos, c.line);
  }
}

TEST_F(DesignData, CameraCountsOutsideOneToEightAreRefusedBeforeAnyTableIsSized) {
  // The two values with the top bit set would be negative as int and could slip past a check of
  // the upper limit alone.
  for (std::uint32_t count : {0u, 9u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(12), 12);
    firmware->SetPageBe32(0xC5, 4, count);
    EXPECT_EQ(Load(), -115);
    // The stored count is still 0, so the refusal came before the setters.
    EXPECT_EQ(Data(kHandle).GetNrCam(), 0);
  }
}


// The shielding stretches the outer cameras' image to the physical width the device
// reports. A Dellum (three cameras, 18 inches) that reports 24 inches asks more than its
// cameras hold: the design data fails, as the restore of its saved start/stop record
// would at every later open.
TEST_F(DesignData, AWidthTheOuterCamerasCannotCoverFailsTheStep) {
  constexpr int kDellum = 18;
  struct Case {
    const char* name;
    std::uint32_t width;  // 1/1200 inch; 0: as the model reports it
    bool loads;
  } cases[] = {{"the model's own width", 0, true},
               {"18 inches", 18 * 1200, true},
               {"24 inches", 24 * 1200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(kDellum), kDellum);
    if (c.width != 0) firmware->SetPageBe32(0xC6, 23, c.width);
    const int loaded = Load();
    if (c.loads) {
      EXPECT_EQ(loaded, 0) << EngineLog();
    } else {
      EXPECT_NE(loaded, 0);
      EXPECT_TRUE(EngineLogged("Problems to be expected with this pixel configuration"));
    }
  }
}

// Switches a host-managed model to firmware-managed pixels and feeds the same geometry through the
// buffers. Stitch bytes and limits get distinct values, so that a swapped byte or a shifted camera
// shows up.
TEST_F(DesignData, FirmwareManagedPixelsComeFromTheScannersBuffers) {
  Serve(CreateConfMgrForFamily(12), 12);
  CConfMgr* model = g_ScannerInfo[kHandle].pConfMgr;
  // Set on the engine's own model and before the load, as the readers ask this flag to choose
  // between buffers and model.
  model->m_bPixelMgtIsDoneInFW = true;
  // One mode of 300 dpi; its camera layout and image areas as the model has them, so that
  // the engine's checks of the layout pass, but from the scanner's buffers.
  firmware->SetPageByte(0xC1, 125, 0x01);
  const int cameras = firmware->Page(0xC5)[7];
  ASSERT_GE(cameras, 2);
  tCameraLayout expected{};
  // Camera 0 is enough, because the scanner's buffer has one layout for all cameras.
  ASSERT_TRUE(model->GetCameraLayout(300, 0, &expected));
  Bytes layout(SoftwareScannerFirmware::kBufferBytes, 0);
  auto be32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  auto be16 = [](Bytes& b, std::size_t at, int v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  };
  // Buffer order is start dummies, end dummies, total, real, which differs from the order in which
  // GetCameraLayout returns them below.
  be32(layout, 0, static_cast<std::uint32_t>(expected.NrDummyStartPixels));
  be32(layout, 4, static_cast<std::uint32_t>(expected.NrDummyEndPixels));
  be32(layout, 8, static_cast<std::uint32_t>(expected.NrTotalPixels));
  be32(layout, 12, static_cast<std::uint32_t>(expected.NrRealPixels));
  firmware->SetBuffer(0x9C, layout);
  Bytes design(SoftwareScannerFirmware::kBufferBytes, 0), logical(SoftwareScannerFirmware::kBufferBytes, 0);
  for (int c = 0; c < cameras; ++c) {
    int first = 0, last = 0, count = 0;
    ASSERT_TRUE(model->GetAreaLayout(300, c, eIM, &first, &last, &count));
    const int d = expected.NrDummyStartPixels;
    // The buffers count from the first dummy pixel, so d is added here and the load subtracts it
    // again. The stop written next is one past the last pixel, which makes the length equal to
    // count.
    be16(design, static_cast<std::size_t>(4 * c), first + d);
    be16(design, static_cast<std::size_t>(4 * c + 2), first + d + count);
    be16(logical, static_cast<std::size_t>(4 * c), first + d);
    be16(logical, static_cast<std::size_t>(4 * c + 2), first + d + count);
  }
  firmware->SetBuffer(0x92, design);
  firmware->SetBuffer(0x93, logical);
  Bytes stitch(SoftwareScannerFirmware::kBufferBytes, 0), limits(SoftwareScannerFirmware::kBufferBytes, 0);
  for (int b = 0; b < 14; ++b) stitch[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(10 + b);
  for (int i = 0; i < 14; ++i) limits[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(40 + i);
  firmware->SetBuffer(0x01, stitch);
  firmware->SetBuffer(0x95, limits);

  ASSERT_EQ(Load(), 0) << EngineLog();
  CScannerData& data = Data(kHandle);
  ASSERT_EQ(Modes(), std::vector<int>{300});
  for (int c = 0; c < cameras; ++c) {
    int dummyStart = 0, real = 0, dummyEnd = 0, total = 0;
    data.GetCameraLayout(c, &dummyStart, &real, &dummyEnd, &total);
    EXPECT_EQ(dummyStart, expected.NrDummyStartPixels) << c;
    EXPECT_EQ(real, expected.NrRealPixels) << c;
    EXPECT_EQ(dummyEnd, expected.NrDummyEndPixels) << c;
    EXPECT_EQ(total, expected.NrTotalPixels) << c;
    int left = -1, right = -1;
    data.GetStitchLimits(c, &left, &right);
    // Camera 1 has its left limit in byte 1 and its right limit in byte 2, so 41 and 42 are
    // expected. The outer sides stay 0.
    EXPECT_EQ(left, c == 0 ? 0 : 40 + 2 * c - 1) << c;
    EXPECT_EQ(right, c == cameras - 1 ? 0 : 40 + 2 * c) << c;
  }
  for (int b = 0; b < cameras - 1; ++b) {
    int value = -1;
    data.GetCameraBoundaryStitchValue(0, b, &value);
    EXPECT_EQ(value, 10 + b) << b;
  }
  // The layout buffer is read once per mode, and there is one mode.
  EXPECT_EQ(firmware->BufferReads(0x9C), 1);
}

// Mode 1 is 600 dpi, half of the highest 1200. A distance of 3 becomes 1.5, rounded to 2 per
// colour, while the maximum is 2 * 1.5 = 3. Byte 0x80 has only the order bit, so no delay is
// stored.
TEST_F(DesignData, LineDelayScalesWithTheModeAndItsTopBitOrdersTheColours) {
  struct Case {
    std::uint8_t byte;
    int delays[3];
    int max;
  } cases[] = {{0x83, {0, 2, 4}, 3}, {0x03, {4, 2, 0}, 3}, {0x80, {0, 0, 0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.byte));
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(12), 12);
    firmware->SetPageByte(0xC4, 56, c.byte);
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(Modes(), (std::vector<int>{300, 600, 1200}));
    ASSERT_TRUE(Data(kHandle).ApplyModeByIndex(1));
    for (int colour = 0; colour < 3; ++colour) {
      int delay = -1;
      Data(kHandle).GetLineDelay(1, colour, &delay);
      EXPECT_EQ(delay, c.delays[colour]) << colour;
    }
    EXPECT_EQ(Data(kHandle).GetMaxLineDelay(), c.max);
  }
}

TEST_F(DesignData, CoarseDelayGoesToTheCamerasTheShiftPicks) {
  for (int shift : {0, 1}) {
    SCOPED_TRACE(shift);
    TearDown();
    SetUp();
    Serve(CreateConfMgrForFamily(12), 12);
    CConfMgr* model = g_ScannerInfo[kHandle].pConfMgr;
    // Changed before the load, which computes the delay of each mode from these two model fields.
    model->m_iConfigurationShift = shift;
    model->m_iCoarseDelay_100mm = 254;  // 2.54 mm: 1200 dpi gives 120 lines
    ASSERT_EQ(Load(), 0);
    // Mode 2 is the 1200 dpi mode, the one the expected 120 lines belong to.
    ASSERT_TRUE(Data(kHandle).ApplyModeByIndex(2));
    for (int c = 0; c < Data(kHandle).GetNrCam(); ++c) {
      int coarse = -1, fine = -1;
      Data(kHandle).GetCamDelay(c, &coarse, &fine);
      EXPECT_EQ(coarse, (c + shift) % 2 == 1 ? 0 : 120) << c;
    }
  }
}

}  // namespace
