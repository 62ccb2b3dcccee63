/*
 * Checks, against a fake scanner, how a family code and the inquiry pages turn into a model, a
 * padding, scaling limits, speed and bit modes, offsets and product texts. The first fixture stops
 * at identification: it serves pages and asks FindConfiguration what they mean. The second goes on
 * through engine creation, page reading, design data and InitEngine, in that order, before a test
 * runs the step under study. Its tests mostly edit the fixture's page copies after that setup, so
 * the values reach GetAfterInit without another read from the firmware. Table-driven tests that
 * need a device tear the fixture down and set it up again for each row.
 */
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "engine/scanner_data.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
namespace em = qx::emulation;

class Identification : public HostProcessingTest {
 protected:
  // The firmware is built around the same model object type whatever the family, so just the
  // family number can steer the choice of model.
  void Serve(int family) {
    OpenLibraryAndScanner();
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::make_unique<CConfMgr_Pardo24>(), family);
  }
  // Leaves the pages read in c0, c1 and c7 for the test to inspect, and holds the lock for the
  // length of the call.
  bool Find() {
    CKestrelLock lock;
    return em::Processing().FindConfiguration(kHandle, c0, c1, c7);
  }
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t c0[kInquiryPageBufferSize] = {};
  std::uint8_t c1[kInquiryPageBufferSize] = {};
  std::uint8_t c7[kInquiryPageBufferSize] = {};
};

template <typename T>
bool Is(CConfMgr* model) {
  // typeid compares the exact dynamic type, so a class derived from T does not pass as T. The null
  // test comes first because typeid on a dereferenced null pointer throws.
  return model != nullptr && typeid(*model) == typeid(T);
}

// A null model function means that no model may be set. Family 6 is the odd row: the scanner
// counts as a software scanner and Find succeeds, yet there is no model for it.
TEST_F(Identification, FamilyCodesChooseTheirModelOrNone) {
  struct Case {
    int family;
    bool software;
    bool (*model)(CConfMgr*);
  } cases[] = {
      {1, true, &Is<CConfMgr_Pardo24>},     {3, true, &Is<CConfMgr_Lumiro_VAD>}, {5, true, &Is<CConfMgr_Sorrel42>},
      {27, true, &Is<CConfMgr_Bilume36>},   {34, true, &Is<CConfMgr_Quarro36>},  {35, true, &Is<CConfMgr_Quarro44>},
      {38, true, &Is<CConfMgr_Vessin42>},   {6, true, nullptr},                  {255, false, nullptr},
      {19, false, nullptr},                 {36, false, nullptr},                {200, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    // A fresh fixture per row keeps the model and error slots of one family from satisfying the
    // checks of the next.
    TearDown();
    SetUp();
    Serve(c.family);
    // Seeded so that the -1 expected below shows the slot was reset, not merely untouched.
    g_ScannerInfo[kHandle].iReportedErrors[1] = 5004;
    EXPECT_EQ(Find(), c.software);
    CConfMgr* model = g_ScannerInfo[kHandle].pConfMgr;
    if (c.model != nullptr) {
      EXPECT_TRUE(c.model(model)) << (model != nullptr ? model->GetFamilyName() : "none");
    } else {
      EXPECT_EQ(model, nullptr);
    }
    // Expected for the rejected families too: the flag follows the firmware's page, not whether
    // the family code is accepted.
    EXPECT_EQ(g_ScannerInfo[kHandle].bIsSoftwareScanner, 1);
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(qx::testing::Value(g_ScannerInfo[kHandle].iReportedErrors[slot]), -1);
    EXPECT_EQ(c1[128], c.family);
  }
}

TEST_F(Identification, AScannerThatProcessesInFirmwareIsNoSoftwareScanner) {
  Serve(1);
  // Family 1 is accepted in the table above, so byte 124 alone must cause the refusal here.
  firmware->SetPageByte(0xC1, 124, 0);
  EXPECT_FALSE(Find());
  EXPECT_EQ(qx::testing::Value(g_ScannerInfo[kHandle].pConfMgr), nullptr);
  EXPECT_EQ(qx::testing::Value(g_ScannerInfo[kHandle].pCorvane), nullptr);
}

// The page is removed after Serve has set it up. The flag must stay 0 and the seeded error must
// survive, in contrast to a successful read, which resets the slots.
TEST_F(Identification, AFailedPageReadChangesNothing) {
  Serve(1);
  fake.RemoveInquiryPage(0xC1);
  g_ScannerInfo[kHandle].iReportedErrors[0] = 5004;
  EXPECT_FALSE(Find());
  EXPECT_EQ(g_ScannerInfo[kHandle].bIsSoftwareScanner, 0);
  EXPECT_EQ(qx::testing::Value(g_ScannerInfo[kHandle].iReportedErrors[0]), 5004);
}

// Up to 128 the byte is the padding itself; above that it is 1 << (byte - 128). So 130 gives 1 <<
// 2 = 4 and 158 gives 1 << 30, while 159 would need 1 << 31, which an int cannot hold, and yields
// -1.
TEST(Padding, ValuesAbove128AreShiftsThatMustFitAnInt) {
  struct Case {
    std::uint8_t byte;
    int padding;
  } cases[] = {{0, 0}, {1, 1}, {128, 128}, {129, 2}, {130, 4}, {158, 1 << 30}, {159, -1}, {255, -1}};
  for (const Case& c : cases) EXPECT_EQ(em::PaddingOfByte(c.byte), c.padding) << int(c.byte);
}

class AfterInit : public HostProcessingTest {
 protected:
  // A loaded software scanner of the model on the fake.
  void Open(CConfMgr* model, int family, std::uint8_t load = 1) {
    OpenLibraryAndScanner();
    // The firmware owns a model of its own, separate from the one handed to MakeEngine, so a test
    // can alter the engine's model without changing what the firmware was built from.
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    // Has to come before ReadScanInquiryPages, which copies the page into the fixture.
    firmware->SetPageByte(0xC1, 11, load);
    ASSERT_NE(MakeEngine(kHandle, model), nullptr);
    // Released when Open returns, so that Run can take the lock for itself. The asserts only leave
    // Open; they do not end the calling test.
    CKestrelLock lock;
    ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
    ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
    ASSERT_EQ(em::Processing().InitEngine(kHandle, false, true, eCalcSSE2), 0);
  }
  // Reads the fixture's copies of pages C1 and C7, which is why tests write to page[1] and page[7]
  // instead of to the firmware.
  int Run() {
    CKestrelLock lock;
    return em::Processing().GetAfterInit(kHandle, all[1], all[7]);
  }
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

// 130 decodes to 1 << 2 = 4, and 200 is a shift that does not fit, so the whole sequence must end
// with -115.
TEST_F(AfterInit, PaddingOfPageC1Byte127) {
  struct Case {
    std::uint8_t byte;
    int result;
    int padding;
  } cases[] = {{130, 0, 4}, {128, 0, 128}, {0, 0, 0}, {200, -115, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.byte));
    TearDown();
    SetUp();
    Open(CreateConfMgrForFamily(1), 1);
    page[1][127] = c.byte;
    EXPECT_EQ(Run(), c.result);
    if (c.padding >= 0) {
      // Starts at a value no valid row expects, so a call that writes nothing is noticed.
      int padding = -1;
      const int side = g_ScannerInfo[kHandle].pConfMgr->GetPaddingSide();
      g_ScannerInfo[kHandle].pCorvane->GetPadding(eScanLinePadding, static_cast<eSide>(side), &padding);
      EXPECT_EQ(padding, c.padding);
    }
  }
}

// A range of 0 and one with the top bit set both fall back to 1000 either way; 250 narrows the
// limits to 250.
TEST_F(AfterInit, YScalingRangeOfPageC7) {
  struct Case {
    std::uint32_t range;
    int low;
    int high;
  } cases[] = {{0, -1000, 1000}, {250, -250, 250}, {0x80000000u, -1000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    TearDown();
    SetUp();
    Open(CreateConfMgrForFamily(1), 1);
    // Stored high byte first in bytes 72 to 75: 250 becomes 00 00 00 FA.
    for (int i = 0; i < 4; ++i) page[7][72 + i] = static_cast<std::uint8_t>(c.range >> (24 - 8 * i));
    ASSERT_EQ(Run(), 0);
    // The scaling the user interface asks for is held inside the range.
    CScannerData& data = Data(kHandle);
    data.SetYScalGUI(1000);
    EXPECT_LE(data.GetYScal(), c.high);
    // The lower bound shows the limit is not too tight: with a range of 250 the result must lie
    // above 230 and not above 250.
    EXPECT_GT(data.GetYScal(), c.high - 20);
    data.SetYScalGUI(-1000);
    EXPECT_GE(data.GetYScal(), c.low);
    EXPECT_LT(data.GetYScal(), c.low + 20);
  }
}

// Length 60 in byte 3 ends the page at byte 63, before the speed at 68 and the flag at 76, yet
// family 5 still takes speeds from 4201; 4200 and 5400 are refused. Family 1 needs the longer page
// and the flag set. -1 stands for no requirement.
TEST_F(AfterInit, SpeedRequirementOfAShortPageOnlyForTheSorrelLineAndItsBand) {
  struct Case {
    int family;
    std::uint8_t length;
    std::uint8_t flag;
    std::int32_t speed;
    int required;
  } cases[] = {
      {5, 60, 0, 4800, 4800}, {5, 60, 0, 5400, -1}, {5, 60, 0, 4201, 4201}, {5, 60, 0, 4200, -1},
      {1, 60, 0, 4800, -1},   {1, 80, 1, 5400, 5400}, {1, 80, 0, 5400, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family * 100000 + c.speed);
    TearDown();
    SetUp();
    Open(CreateConfMgrForFamily(c.family), c.family);
    page[7][3] = c.length;
    page[7][76] = c.flag;
    // High byte first: 4800 is 0x12C0 and is stored as 00 00 12 C0.
    for (int i = 0; i < 4; ++i) page[7][68 + i] = static_cast<std::uint8_t>(c.speed >> (24 - 8 * i));
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(g_ScannerInfo[kHandle].pCorvane->GetManager()->HasSpeedRequirement(eColorTone, 1200), c.required);
  }
}

TEST_F(AfterInit, NoBitModeBytesSelectColour24AndGray8) {
  Open(CreateConfMgrForFamily(1), 1);
  CSWS_Manager* manager = g_ScannerInfo[kHandle].pCorvane->GetManager();
  page[1][133] = 0;
  page[1][134] = 0;
  {
    // The inner block gives the lock back before the manager is queried.
    CKestrelLock lock;
    EXPECT_FALSE(em::Processing().GetPrecisionBitModesAndHas16Bit(kHandle, page[1]));
  }
  EXPECT_FALSE(manager->HasBitModeAvailable({2, 16}));
  EXPECT_FALSE(manager->HasBitModeAvailable({5, 48}));
  // Bits goes in as 0 and is filled by ReadBitModeToUse, 8 for gray and 24 for colour.
  CSWS_Manager::tBitMode gray{2, 0}, colour{5, 0};
  ASSERT_TRUE(manager->ReadBitModeToUse(&gray));
  ASSERT_TRUE(manager->ReadBitModeToUse(&colour));
  EXPECT_EQ(gray.Bits, 8);
  EXPECT_EQ(colour.Bits, 24);

  // The same call on the same engine must now add the 16-bit gray mode, so the modes are not fixed
  // by the first call.
  page[1][133] = 0x03;
  CKestrelLock lock;
  EXPECT_TRUE(em::Processing().GetPrecisionBitModesAndHas16Bit(kHandle, page[1]));
  EXPECT_TRUE(manager->HasBitModeAvailable({2, 16}));
}

TEST_F(AfterInit, SideOffsetsOfBuffer08GoToTheDataModel) {
  // A side-loaded scanner uses the offsets as they are.
  Open(CreateConfMgrForFamily(1), 1, 0);
  // Bytes 4 and 5, FF F6, are a signed 16-bit value, high byte first: -10, the left offset
  // expected below.
  firmware->SetBuffer(0x08, {0, 0, 0, 0, 0xFF, 0xF6, 0x00, 0x20});
  ASSERT_EQ(Run(), 0);
  for (int m = 0; m < Data(kHandle).GetNrModes(); ++m) {
    // The offset is read for the mode in force, so each mode is applied before it is checked.
    ASSERT_TRUE(Data(kHandle).ApplyModeByIndex(m));
    EXPECT_EQ(Data(kHandle).GetSideOffset(eLeft), -10) << m;
  }
  EXPECT_EQ(firmware->BufferReads(0x08), 1);
  // A failed read stops the sequence with the firmware's answer, before the set-window
  // sizes.
  fake.Queue({qx::testing::Send(qx::testing::StatusBlock(2, 5, 0x2400))});
  int a = -1, b = -1;
  // Marker values: if the sequence went on past the failed read, it could replace them.
  g_ScannerInfo[kHandle].pCorvane->SetSetWindowSizes(1, 2);
  EXPECT_EQ(Run(), 2);
  g_ScannerInfo[kHandle].pCorvane->GetSetWindowSizes(&a, &b);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

// The second call must return the stored value; the log line written during the computation is
// counted to prove it.
TEST_F(AfterInit, ReportedBinningIsComputedOnce) {
  Open(CreateConfMgrForFamily(12), 12);
  CKestrelLock lock;
  const int binning = em::GetReportedBinning(kHandle);
  EXPECT_GE(binning, 1);
  EXPECT_EQ(em::GetReportedBinning(kHandle), binning);
  std::string log = EngineLog();
  int lines = 0;
  // Searching on from at + 1 keeps the loop from finding the same entry again.
  for (std::size_t at = log.find("Reported BinningModes"); at != std::string::npos; at = log.find("Reported BinningModes", at + 1)) ++lines;
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(qx::testing::Value(g_ScannerInfo[kHandle].bReportedBinning), binning);
}

TEST_F(AfterInit, SlotUnitSettingSwitchesExtendedThicknessOn) {
  Open(CreateConfMgrForFamily(1), 1);
  // Cleared so that the first run shows the feature off and the setting alone can account for the
  // change.
  g_ScannerInfo[kHandle].pConfMgr->m_bHasExtendedThicknessSupport = false;
  ASSERT_EQ(Run(), 0);
  EXPECT_FALSE(Data(kHandle).ExtThicknessSupport());
  WriteSettings("[EXTRAS]\nSIMULATE_SLOTRA=1\n");
  // Run again without reopening, so the setting has to be read during the sequence and not just at
  // open.
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(Data(kHandle).ExtThicknessSupport());
}

TEST_F(AfterInit, ProductTextsAndSerialAreCopiedBoundedWithoutControlCharacters) {
  Open(CreateConfMgrForFamily(1), 1);
  // A serial of 12 characters with a line break, running on into the next field.
  const char serial[] = "AB\nDEFGHIJKLMNOP";
  // Sixteen bytes are written from 129 on; the serial has to stop after twelve, at L, with the
  // line break shown as a question mark.
  for (int i = 0; i < 16; ++i) page[0][129 + i] = static_cast<std::uint8_t>(serial[i]);
  // The product text fills the page to its end, with an escape in it, unterminated.
  page[7][3] = 251;
  for (int i = 150; i < 255; ++i) page[7][i] = 'p';
  page[7][151] = 0x1B;
  CKestrelLock lock;
  ASSERT_EQ(em::Processing().GetProductIdentification(kHandle, page[0], page[1], page[7]), 0);
  EXPECT_STREQ(g_ScannerInfo[kHandle].pConfMgr->GetSerialNumber(), "AB?DEFGHIJKL");
  EXPECT_TRUE(EngineLogged("Serial number: AB?DEFGHIJKL   ###"));
  // One p, the replaced escape and 30 more make 32 characters, the limit for the text although the
  // page holds more.
  EXPECT_TRUE(EngineLogged("Product: p?" + std::string(30, 'p') + "   ###"));
  EXPECT_EQ(EngineLog().find('\x1B'), std::string::npos);
}

}  // namespace
