/*
 * Tests how CSWS_Manager checks a SET WINDOW block, rewrites it in place and copies it into the
 * scan record. Encode turns a tWindow into bytes, SetWindowBuffer works on them, and Get reads
 * them back, so the block can be compared field by field with what went in. The table cases first
 * arrange the fixture's scanner data, model and manager, because the outcome depends on which
 * calculation stages were added and on what the model allows. The later tests look at the log, the
 * recorded scan, the stages chosen for it, bit modes, speed requirements and the separate check of
 * the record against the scanner's ranges.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/engine_error.h"
#include "testing/sws_engine_double.h"

namespace {

using qx::testing::RaisedEngineError;

// The result SetWindowBuffer gives for a refused block; an accepted one gives 0. Errors raised by
// the engine are a third outcome and are caught with RaisedEngineError instead.
constexpr int kRefused = 0x2602;

// The fields of a SET WINDOW block, written and read here byte by byte at their
// descriptor offsets (the block's 8-byte header comes first), without the command
// layer's codec.
struct tWindow {
  int dpiX = 300;
  int dpiY = 300;
  // Offsets, width and length count in 1/1200 inch, whatever the resolution. Lines follow as
  // length * dpiY / 1200, so 2400 at 300 dpi is 600 lines and one line is 4 units long.
  std::uint32_t offsetX = 0;
  std::uint32_t offsetY = 0;
  std::uint32_t width = 4800;  // 4 inches
  std::uint32_t length = 2400;  // 2 inches
  // Composition and bits go together: 2 with 8 bits is the gray scan, 5 with 24 bits the colour
  // scan. A case that changes one usually has to change the other, or the pair is refused.
  int composition = 2;
  int bits = 8;
  int colourComposition = 0;
  int speed = 100;
  int vendorByte = 0;
  int colourSpace = 1;
  int saturation = 100;
  int bypass = 0;
  int rewind = 0;
};

// The offset counts from the end of the 8-byte header and the size is in bytes, so a field
// occupies block bytes 8 + offset up to 8 + offset + size - 1.
struct tField {
  int offset;
  int size;
};
// These positions decide what a short block can hold. The length ends at byte 29, the last of a
// 30-byte block; the bypass field ends at byte 80 and the rewind field is byte 81, so an 81-byte
// block has the first but not the second.
constexpr tField kDpiX{2, 2}, kDpiY{4, 2}, kOffsetX{6, 4}, kOffsetY{10, 4}, kWidth{14, 4}, kLength{18, 4},
    kComposition{25, 1}, kBits{26, 1}, kColourComposition{52, 1}, kSpeed{60, 1}, kVendorByte{63, 1},
    kColourSpace{68, 1}, kSaturation{69, 1}, kBypass{71, 2}, kRewind{73, 1};

// Stores the value with its highest byte first: 2400 (0x960) in a four-byte field becomes 00 00 09
// 60. A field that would run past the end is left out whole, which lets Encode build blocks too
// short for every field.
void Put(std::vector<std::uint8_t>& block, tField f, std::uint32_t value) {
  if (8u + f.offset + f.size > block.size()) return;
  for (int i = 0; i < f.size; ++i) block[8 + f.offset + i] = static_cast<std::uint8_t>(value >> (8 * (f.size - 1 - i)));
}

// Unlike Put, this does not check the block's size, so ask only for fields that lie inside the
// block.
std::uint32_t Get(const std::vector<std::uint8_t>& block, tField f) {
  std::uint32_t value = 0;
  for (int i = 0; i < f.size; ++i) value = (value << 8) | block[8 + f.offset + i];
  return value;
}

// Bytes 6 and 7 hold the number of bytes after the header, high byte first: 83 gives 75. The size
// must be at least 8, since these two bytes are written without a check.
std::vector<std::uint8_t> Encode(const tWindow& w, int size = 83) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
  block[6] = static_cast<std::uint8_t>((size - 8) >> 8);
  block[7] = static_cast<std::uint8_t>(size - 8);
  Put(block, kDpiX, w.dpiX);
  Put(block, kDpiY, w.dpiY);
  Put(block, kOffsetX, w.offsetX);
  Put(block, kOffsetY, w.offsetY);
  Put(block, kWidth, w.width);
  Put(block, kLength, w.length);
  Put(block, kComposition, w.composition);
  Put(block, kBits, w.bits);
  Put(block, kColourComposition, w.colourComposition);
  Put(block, kSpeed, w.speed);
  Put(block, kVendorByte, w.vendorByte);
  Put(block, kColourSpace, w.colourSpace);
  Put(block, kSaturation, w.saturation);
  Put(block, kBypass, w.bypass);
  Put(block, kRewind, w.rewind);
  return block;
}

// A model whose resolutions can be restricted and whose scans can be extended.
class TestConf : public CConfMgr {
 public:
  // The upper bound is tested before the restriction. With m_highestX at 300 a request for 600
  // gives -1, while with only m_restrictX at 300 a request for 200 gives 300; with both at 0 the
  // request comes back as it is.
  int GetRestrictedDpiX(int dpi) override {
    if (m_highestX != 0 && dpi > m_highestX) return -1;
    return m_restrictX != 0 && dpi != m_restrictX ? m_restrictX : dpi;
  }
  int GetRestrictedDpiY(int dpi) override {
    if (m_highestY != 0 && dpi > m_highestY) return -1;
    return m_restrictY != 0 && dpi != m_restrictY ? m_restrictY : dpi;
  }
  // The manager adds this many lines to the scan, whatever height it passes in: 10 turns 600 lines
  // into 610.
  int ExtendScanHeight(int) override { return m_extend; }
  int m_restrictX = 0;
  int m_restrictY = 0;
  int m_highestX = 0;  // above it the model scans nothing (-1); 0: no such bound
  int m_highestY = 0;
  int m_extend = 0;
};

// The synthetic three-camera scanner (modes 150, 300 and 600 dpi) with its manager and
// an engine double; SET WINDOW blocks of 30 to 83 bytes are accepted.
class SetWindow : public qx::testing::EngineLogFile {
 public:
  // The manager is built anew for each test on the fixture's own scanner, mask and model, then put
  // in the 300 dpi mode. The accepted sizes are set here too; a test that needs other limits calls
  // SetSetWindowSizes again.
  void SetUp() override {
    EngineLogFile::SetUp();
    m_manager = std::make_unique<CSWS_Manager>(nullptr, &m_data, &m_mask, eRegular, &m_conf, false);
    m_manager->SetEngine(&m_engine);
    m_manager->InitLineMask();
    m_manager->ApplyMode(300);
    m_manager->SetSetWindowSizes(30, 83);
  }
  CImPar& Scan() { return m_manager->m_ScanParameters; }
  eEnableCalc Volatile(eCalc c) const { return m_manager->m_CalcVolatileEnableList[c]; }
  // Marks a stage as both added and functional. Cases use it to make scaling, line delay or colour
  // to gray available before the block is sent.
  void Add(std::initializer_list<eCalc> calcs) {
    for (eCalc c : calcs) m_manager->m_CalcAdded[c] = m_manager->m_CalcFunctional[c] = true;
  }

  qx::testing::tSyntheticScanner m_scanner;
  CScannerData& m_data = m_scanner.data;
  CLineMask& m_mask = m_scanner.mask;
  TestConf m_conf;
  qx::testing::CRecordingSWS m_engine;
  // Declared last so that it is destroyed first, while the scanner, model and engine double whose
  // addresses it was given still exist.
  std::unique_ptr<CSWS_Manager> m_manager;
};

// What a block leaves as, field by field; -1 (or kSame) means as it came in.
constexpr std::int64_t kSame = -1;
// Rows fill these fields by position and may stop early, leaving the rest at their defaults. That
// is why a new field belongs at the end: one put in the middle would shift the values of existing
// rows. The expectations are 64 bits wide so that -1 cannot be mistaken for a 32-bit field value
// such as 0xFFFFFFFF.
struct tSetWindowCase {
  const char* name;
  std::function<void(SetWindow&)> arrange;
  tWindow window;
  int size;
  int result;
  std::int64_t dpiY = kSame;
  std::int64_t length = kSame;
  std::int64_t offsetY = kSame;
  std::int64_t composition = kSame;
  std::int64_t bits = kSame;
  std::int64_t colourComposition = kSame;
  int height = -1;  // lines in the scan record; -1: not checked
  std::int64_t dpiX = kSame;
};

// Starts from the default gray window and applies the change, so a row names only the fields that
// matter to it.
tWindow With(std::function<void(tWindow&)> change) {
  tWindow w;
  change(w);
  return w;
}

// The test calls arrange without looking whether it is set, and calling an empty std::function
// throws, so rows with nothing to prepare pass this.
void Nothing(SetWindow&) {}

class SetWindowCases : public SetWindow, public ::testing::WithParamInterface<tSetWindowCase> {};

const tSetWindowCase kSetWindowCases[] = {
    // 2 inches at 300 dpi: 600 lines, the length written back unchanged.
    {"PlainGrayScan", Nothing, tWindow{}, 83, 0, kSame, 2400, kSame, 2, 8, kSame, 600},
    {"BlockShorterThanTheLeastSizeIsRefused", Nothing, tWindow{}, 29, kRefused},
    {"BlockLongerThanTheLargestSizeIsRefused", [](SetWindow& f) { f.m_manager->SetSetWindowSizes(30, 100); },
     tWindow{}, 101, kRefused},
    {"LengthZeroStaysZeroWhateverIsAdded", [](SetWindow& f) { f.Add({eCD, eLD}); },
     With([](tWindow& w) { w.length = 0; w.composition = 5; w.bits = 24; }), 83, 0, kSame, 0, kSame, kSame, kSame,
     kSame, 0},
    // At 300 dpi a length of 0x7FFFFFFC gives 0x1FFFFFFF lines, whose length still fits.
    {"LargestLengthThatFitsIsTaken", Nothing, With([](tWindow& w) { w.length = 0x7FFFFFFC; }), 83, 0, kSame,
     0x7FFFFFFC, kSame, kSame, kSame, kSame, 0x1FFFFFFF},
    {"LengthWithTheTopBitSetIsRefused", Nothing, With([](tWindow& w) { w.length = 0x80000000u; }), 83, kRefused},
    {"LargestFourByteLengthIsRefused", Nothing,
     With([](tWindow& w) { w.length = 0xFFFFFFFFu; w.dpiY = 600; }), 83, kRefused},
    {"LengthThatOverflowsOnlyWithExtraLinesIsRefused", [](SetWindow& f) { f.m_conf.m_extend = 100; },
     With([](tWindow& w) { w.length = 0x7FFFFFFC; }), 83, kRefused},
    {"SixteenBitGrayIsRefused", Nothing, With([](tWindow& w) { w.bits = 16; }), 83, kRefused},
    {"SixteenBitGrayIsTakenOnceAvailable", [](SetWindow& f) { f.m_manager->AddBitModesAvailable({2, 16}); },
     With([](tWindow& w) { w.bits = 16; }), 83, 0, kSame, kSame, kSame, 2, 16},
    {"UnknownImageCompositionIsRefused", Nothing, With([](tWindow& w) { w.composition = 3; }), 83, kRefused},
    {"UnknownColourSpaceIsRefused", Nothing,
     With([](tWindow& w) { w.composition = 5; w.bits = 24; w.colourSpace = 7; }), 83, kRefused},
    {"GrayOnColourOnlyScannerLeavesAsColour",
     [](SetWindow& f) {
       // The scanner gives no gray, so with eC2G added the block asks for colour (5, 24 bits) and
       // the gray is made afterwards. The next case leaves eC2G out and the block keeps 2 and 8
       // bits.
       f.m_data.SetModeSupport(eColorOnly);
       f.Add({eC2G});
     },
     tWindow{}, 83, 0, kSame, kSame, kSame, 5, 24, 4},
    {"GrayOnColourOnlyScannerWithoutColourToGrayStaysGray",
     [](SetWindow& f) { f.m_data.SetModeSupport(eColorOnly); }, tWindow{}, 83, 0, kSame, kSame, kSame, 2, 8, 0},
    {"RestrictedDpiWithoutScalingIsRefused", [](SetWindow& f) { f.m_conf.m_restrictX = 300; },
     With([](tWindow& w) { w.dpiX = 200; }), 83, kRefused},
    {"RestrictedDpiYWithoutScalingIsRefused", [](SetWindow& f) { f.m_conf.m_restrictY = 300; },
     With([](tWindow& w) { w.dpiY = 250; }), 83, kRefused},
    {"RestrictedDpiWithScalingIsRewritten",
     [](SetWindow& f) {
       // The model turns 250 dpi into 300, which is accepted because eSCA2 can scale down the
       // page. The length stays at 2 inches, so the record has 2400 * 300 / 1200 = 600 lines.
       f.m_conf.m_restrictY = 300;
       f.Add({eSCA2});
     },
     With([](tWindow& w) { w.dpiY = 250; }), 83, 0, 300, 2400, kSame, kSame, kSame, kSame, 600},
    // 600 dpi down the page of a model whose transport goes up to 300 dpi: scanned at 300
    // and scaled up (the block said -1 dpi and its height -2 inches, refused).
    {"DpiYAboveTheModelsHighestScansTheHighestAndScalesUp",
     [](SetWindow& f) {
       f.m_conf.m_highestY = 300;
       f.Add({eSCA2});
     },
     With([](tWindow& w) { w.dpiY = 600; }), 83, 0, 300, 2400, kSame, kSame, kSame, kSame, 600},
    // The same across the page: 600 dpi on a model whose cameras give at most 300.
    {"DpiXAboveTheModelsHighestScansTheHighestAndScalesUp",
     [](SetWindow& f) {
       // Scaling across the page is eSCA1, where the previous case needed eSCA2. Only dpi_x drops
       // to 300; the line count depends on dpi_y and stays at 600.
       f.m_conf.m_highestX = 300;
       f.Add({eSCA1});
     },
     With([](tWindow& w) { w.dpiX = 600; }), 83, 0, kSame, 2400, kSame, kSame, kSame, kSame, 600, 300},
    {"WidthAboveTheAllowedIsRefused", Nothing, With([](tWindow& w) { w.width = 11421; }), 83, kRefused},
    {"WidthBelowTheLeastIsRefused", Nothing, With([](tWindow& w) { w.width = 100; }), 83, kRefused},
    {"WidthBelowTheLeastIsTakenWithPhysicalWidthScanning",
     [](SetWindow& f) { f.m_manager->m_bScanPhysicalWidthAndDpiAllowed = true; },
     With([](tWindow& w) { w.width = 100; }), 83, 0},
    {"ResolutionAbovePrescanIsRefusedInLightMemory",
     [](SetWindow& f) {
       // The window asks for 300 dpi, above the prescan resolution of 200 set below.
       f.m_manager->m_MemoryMode = eLight;
       f.m_data.SetPrescanDpi(200);
     },
     tWindow{}, 83, kRefused},
    // Line delay 4 (cameras + 1) at the 300 dpi optical resolution: 4 lines more.
    {"ColourScanAddsLineDelayLines", [](SetWindow& f) { f.Add({eLD}); },
     With([](tWindow& w) { w.composition = 5; w.bits = 24; }), 83, 0, kSame, 2416, kSame, 5, 24, kSame, 604},
    {"GrayScanAddsNoLineDelayLines", [](SetWindow& f) { f.Add({eLD}); }, tWindow{}, 83, 0, kSame, 2400,
     kSame, 2, 8, kSame, 600},
    {"ModelExtendsTheHeight", [](SetWindow& f) { f.m_conf.m_extend = 10; }, tWindow{}, 83, 0, kSame, 2440,
     kSame, kSame, kSame, kSame, 610},
    // Patch pre-lines: 300 / 6 = 50 lines are added; the block starts at the sheet's top.
    {"PatchPreLinesZeroTheOffsetAndLengthenTheBlock",
     [](SetWindow& f) {
       // The offset of 1200 is 300 lines at 300 dpi. These and the 50 pre-lines join the 600
       // requested lines: 950 lines, or a length of 950 * 4 = 3800.
       f.m_conf.m_iLGOType = eLGO_PatchPreLines;
       f.m_data.SetCalibratePreLinesPatches(true);
     },
     With([](tWindow& w) { w.offsetY = 1200; }), 83, 0, kSame, 3800, 0, kSame, kSame, kSame, 950},
    {"Speed254KeepsTheOffsetAndMovesTheScanDown",
     [](SetWindow& f) {
       // The same arrangement as the case before; only speed 254 differs. The length again matches
       // the recorded lines: 1550 * 4 = 6200.
       f.m_conf.m_iLGOType = eLGO_PatchPreLines;
       f.m_data.SetCalibratePreLinesPatches(true);
     },
     With([](tWindow& w) { w.offsetY = 1200; w.speed = 254; }), 83, 0, kSame, 6200, 1200, kSame, kSame, kSame,
     1550},
    // A speed requirement at 300 dpi scans 450 lines per inch and scales them back.
    {"SpeedRequirementScansOneAndAHalfTimesTheLines",
     [](SetWindow& f) {
       // The block leaves with 300 * 1.5 = 450 dpi down the page, while the record keeps the 600
       // lines the client asked for and the length stays 2400.
       f.Add({eDWNS});
       f.m_manager->SetSpeedRequirement(eGrayTone, 300, 5);
     },
     tWindow{}, 83, 0, 450, 2400, kSame, kSame, kSame, kSame, 600},
    {"SpeedRequirementIsCappedAtTheHighestOpticalResolution",
     [](SetWindow& f) {
       // One and a half times 500 would be 750, so the result is held at 600.
       f.Add({eDWNS});
       f.m_manager->SetSpeedRequirement(eGrayTone, 600, 5);
     },
     With([](tWindow& w) { w.dpiY = 500; }), 83, 0, 600},
    {"SpeedRequirementOfTheOtherToneIsIgnored",
     [](SetWindow& f) {
       // The window is gray, so the entry stored for eColorTone is not applied and dpi_y stays at
       // 300, even though eDWNS is there.
       f.Add({eDWNS});
       f.m_manager->SetSpeedRequirement(eColorTone, 300, 5);
     },
     tWindow{}, 83, 0, 300},
    {"SpeedRequirementWithoutDownScalingIsIgnored",
     [](SetWindow& f) { f.m_manager->SetSpeedRequirement(eGrayTone, 300, 5); }, tWindow{}, 83, 0, 300},
};

TEST_P(SetWindowCases, ChecksAndRewritesTheBlock) {
  const tSetWindowCase& c = GetParam();
  c.arrange(*this);
  const std::vector<std::uint8_t> in = Encode(c.window, c.size);
  // A copy is sent because SetWindowBuffer writes into the buffer; the untouched input is what
  // kSame and the refusal check compare against.
  std::vector<std::uint8_t> block = in;
  ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), c.size), c.result);
  if (c.result != 0) {
    EXPECT_EQ(block, in) << "a refused block is left as it came";
    return;
  }
  auto expect = [&](tField f, std::int64_t want, const char* what) {
    EXPECT_EQ(Get(block, f), want == kSame ? Get(in, f) : static_cast<std::uint32_t>(want)) << what;
  };
  expect(kDpiX, c.dpiX, "dpi_x");
  expect(kDpiY, c.dpiY, "dpi_y");
  expect(kLength, c.length, "length");
  expect(kOffsetY, c.offsetY, "offset_y");
  expect(kComposition, c.composition, "imageComposition");
  expect(kBits, c.bits, "bitsPerPixel");
  expect(kColourComposition, c.colourComposition, "colorComposition");
  expect(kWidth, kSame, "width");
  EXPECT_EQ(Get(block, kBypass) & 0x1F, 0x1Fu) << "the low five bypass bits are always set";
  if (c.height >= 0) {
    EXPECT_EQ(ScanPar::Height(Scan()), c.height);
  }
}

// The row's name becomes part of the GoogleTest name, so it must be unique in the table and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, SetWindowCases, ::testing::ValuesIn(kSetWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetWindow, LogsTheBlockInAndOutAndTheReasonOfARefusal) {
  OpenLog(3);
  m_conf.m_restrictX = 300;
  // Without this stage the restricted resolution would be refused and no output block would be
  // logged.
  Add({eSCA1});
  tWindow w;
  w.dpiX = 200;
  std::vector<std::uint8_t> block = Encode(w);
  ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), 83), 0);
  std::string log = Text();
  for (const char* line : {"Input : \n", "  setwindow: dpi_x                      : 200\n",
                           "  setwindow: colorComposition           : 0\n", "Restricted dpix: 300, requested dpix: 200\n",
                           "Gray scan requested by client\n", "  height (before) : 600 lines\n",
                           "  height(after)  : 600 lines\n", "Output : \n",
                           "  setwindow: dpi_x                      : 300\n",
                           "  setwindow: stop/start nr rewind lines : 0\n", "byPassSelection after: 31\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // The log has to start afresh here: the text of the first block already contains the rewind line
  // that must now be absent.
  OpenLog(3);
  // Encoded again from w, since the call above has rewritten dpi_x in the block from 200 to 300.
  block = Encode(w, 81);
  ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), 81), 0);
  EXPECT_EQ(Text().find("rewind lines"), std::string::npos) << "an 81-byte block holds no rewind lines";

  OpenLog(1);
  w.width = 11421;
  block = Encode(w);
  ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), 83), kRefused);
  EXPECT_NE(Text().find("Error: width > allowed max scan width :  + 11421 > 11420\n"), std::string::npos) << Text();
}

TEST_F(SetWindow, NullBlockIsRefused) { EXPECT_EQ(m_manager->SetWindowBuffer(nullptr, 83), kRefused); }

TEST_F(SetWindow, WithoutSizesEveryBlockIsRefused) {
  m_manager->SetSetWindowSizes(0, 0);
  std::vector<std::uint8_t> block = Encode(tWindow{});
  EXPECT_EQ(m_manager->SetWindowBuffer(block.data(), 83), kRefused);
}

TEST_F(SetWindow, GrayOnColourOnlyScannerIsRecordedAsColourWithColourToGray) {
  m_data.SetModeSupport(eColorOnly);
  Add({eC2G});
  std::vector<std::uint8_t> block = Encode(tWindow{});
  ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), 83), 0);
  // The record describes what is scanned, three colours, while m_RequestedColorsPerPixel keeps the
  // client's single one. Both are needed to know that colour to gray must run.
  EXPECT_EQ(ScanPar::ColorsPerPixel(Scan()), 3);
  EXPECT_EQ(m_manager->m_RequestedColorsPerPixel, 1);
  EXPECT_EQ(Volatile(eC2G), eFE);
  EXPECT_EQ(Volatile(eCSC), eFD);
}

// One colour block that differs from the defaults in many fields, to show what goes to the scanner
// and what is kept. The two can differ: colour space 255 leaves as 1 but is recorded as 255, and
// dpi_x leaves as 300 while the record also keeps the requested 200.
TEST_F(SetWindow, RecordsTheScanAndTheVolatileStages) {
  Add({eSCA1, eLD, eCFC});
  m_conf.m_restrictX = 300;
  tWindow w;
  w.dpiX = 200;
  w.composition = 5;
  w.bits = 24;
  w.colourSpace = 255;
  w.offsetX = 600;
  w.offsetY = 300;
  w.saturation = 80;
  w.speed = 7;
  std::vector<std::uint8_t> block = Encode(w);
  ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), 83), 0);
  EXPECT_EQ(Get(block, kDpiX), 300u);
  EXPECT_EQ(Get(block, kColourSpace), 1u) << "no colour space is sent as sRGB";
  EXPECT_EQ(Get(block, kRewind), 30u) << "colour on a scanner with line delays rewinds 30 lines";
  CImPar& p = Scan();
  EXPECT_EQ(ScanPar::DpiX(p), 300);
  EXPECT_EQ(ScanPar::RequestedDpiX(p), 200);
  EXPECT_EQ(ScanPar::ColorSpace(p), 255);
  EXPECT_EQ(ScanPar::OffsetX(p), 600);
  EXPECT_EQ(ScanPar::OffsetY(p), 300);
  EXPECT_EQ(ScanPar::SaturationLevel(p), 80);
  EXPECT_EQ(ScanPar::ColorsPerPixel(p), 3);
  EXPECT_EQ(ScanPar::BytesPerSample(p), 1);
  EXPECT_EQ(m_manager->m_Speed, 7);
  // In the volatile list eFE marks a stage as on for this scan and eFD as off.
  EXPECT_EQ(Volatile(eCSC), eFD);
  EXPECT_EQ(Volatile(eSCA1), eFE);
  EXPECT_EQ(Volatile(eSCA2), eFE);
  EXPECT_EQ(Volatile(eLD), eFE);
  EXPECT_EQ(Volatile(eCFC), eFE);
  EXPECT_EQ(Volatile(eDWNS), eFD);
  // One accepted block makes the engine double count exactly one reinitialisation of its
  // calculations.
  EXPECT_EQ(m_engine.m_NrReinitCalculations, 1);
}

TEST_F(SetWindow, BrailleScanSwitchesALampOffForOneBlock) {
  m_manager->m_bBrailleTopTurnOfBottom = true;
  std::vector<std::uint8_t> block = Encode(tWindow{});
  ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), 83), 0);
  // The usual low five bits, 0x1F, with 0x40 added for the lamp.
  EXPECT_EQ(Get(block, kBypass), 0x5Fu);
  EXPECT_EQ(m_manager->m_LightOff, 2);
}

TEST_F(SetWindow, FastestSpeedOnTheDellumModelSwitchesLineGainOffsetOff) {
  Add({eLGO});
  m_data.SetCalibratePreLinesPatches(true);  // the line gain/offset stage can work
  // Both rounds use speed 255 on the same manager, so the speed alone does not switch the stage
  // off; it takes type 18 as well. The second round also shows that an earlier eFE does not stick.
  for (int simType : {0, 18}) {
    m_conf.m_iSimType = simType;
    tWindow w;
    w.speed = 255;
    std::vector<std::uint8_t> block = Encode(w);
    ASSERT_EQ(m_manager->SetWindowBuffer(block.data(), 83), 0);
    EXPECT_EQ(Volatile(eLGO), simType == 18 ? eFD : eFE) << simType;
  }
}

// SetUp accepts 30 bytes, so this refusal does not come from the size limits but from the
// parameters the block fails to reach.
TEST_F(SetWindow, BlockWithoutTheDescriptorParametersIsRefused) {
  // 30 bytes reach up to the length but not the image composition.
  std::vector<std::uint8_t> block = Encode(tWindow{}, 30);
  const std::vector<std::uint8_t> in = block;
  EXPECT_EQ(m_manager->SetWindowBuffer(block.data(), 30), kRefused);
  EXPECT_EQ(block, in);
}

// The highest mode is 600 dpi, so 700 finds none. This ends in a raised error rather than the
// refusal code, and the block must still be unchanged.
TEST_F(SetWindow, ResolutionAboveEveryModeRaisesFromTheModeChoice) {
  tWindow w;
  w.dpiX = 700;
  w.width = 4800;
  std::vector<std::uint8_t> block = Encode(w);
  const std::vector<std::uint8_t> in = block;
  EXPECT_EQ(RaisedEngineError([&] { m_manager->SetWindowBuffer(block.data(), 83); }), "No mode found. Big error.");
  EXPECT_EQ(block, in);
}

TEST(SetWindowWithoutScannerData, Raises) {
  CLineMask mask;
  CSWS_Manager manager(nullptr, nullptr, &mask, eRegular, nullptr, false);
  // With the sizes set, the 83-byte block is not turned away for its length and the missing
  // scanner data is what gets reported.
  manager.SetSetWindowSizes(30, 83);
  std::vector<std::uint8_t> block = Encode(tWindow{});
  EXPECT_EQ(RaisedEngineError([&] { manager.SetWindowBuffer(block.data(), 83); }),
            "Error: m_pScannerData not yet initialised");
}

// ---- Bit modes and speed requirements ----

TEST(BitModes, OnlyAvailableModesAreUsedAndReadBack) {
  qx::testing::CountingListener listener;
  CScannerData data(&listener);
  CLineMask mask;
  CSWS_Manager manager(nullptr, &data, &mask, eRegular, nullptr, false);
  EXPECT_FALSE(manager.WriteBitModeToUse({2, 16})) << "not available";
  manager.AddBitModesAvailable({2, 16});
  manager.AddBitModesAvailable({2, 16});
  // A new manager already holds two modes; adding the same pair twice brings the count to three,
  // not four.
  EXPECT_EQ(manager.m_BitModesAvailable.size(), 3u) << "an equal pair is not added twice";
  EXPECT_TRUE(manager.WriteBitModeToUse({2, 16}));
  EXPECT_EQ(manager.GetBitsToUse(2), 16);
  // Nothing was chosen for composition 5 and composition 3 has no entry at all; both read as 0
  // bits.
  EXPECT_EQ(manager.GetBitsToUse(5), 0);
  EXPECT_EQ(manager.GetBitsToUse(3), 0);
  manager.AddBitModesAvailable({3, 8});
  EXPECT_FALSE(manager.WriteBitModeToUse({3, 8})) << "no entry for composition 3";
  // The composition is the key for the lookup; the -1 is there to be overwritten with the bits in
  // use.
  CSWS_Manager::tBitMode read{2, -1};
  EXPECT_TRUE(manager.ReadBitModeToUse(&read));
  EXPECT_EQ(read.Bits, 16);
  EXPECT_FALSE(manager.ReadBitModeToUse(nullptr));
}

TEST(SpeedRequirements, FirstEntryAtOrAboveTheResolutionInInsertionOrderWins) {
  qx::testing::CountingListener listener;
  CScannerData data(&listener);
  CLineMask mask;
  CSWS_Manager manager(nullptr, &data, &mask, eRegular, nullptr, false);
  // The order of these calls matters. A request for 200 dpi is met by the 600 entry because it was
  // stored first, although 300 is nearer; 601 is above both entries and gives -1.
  manager.SetSpeedRequirement(eGrayTone, 600, 7);
  manager.SetSpeedRequirement(eGrayTone, 300, 5);
  manager.SetSpeedRequirement(eColorTone, 300, 9);
  EXPECT_EQ(manager.HasSpeedRequirement(eGrayTone, 200), 7);
  EXPECT_EQ(manager.HasSpeedRequirement(eGrayTone, 600), 7);
  EXPECT_EQ(manager.HasSpeedRequirement(eGrayTone, 601), -1);
  EXPECT_EQ(manager.HasSpeedRequirement(eColorTone, 300), 9);
  EXPECT_EQ(manager.HasSpeedRequirement(eColorTone, 400), -1);
}

// ---- The scanner check of SetupForScan ----

struct tScannerCheckCase {
  const char* name;
  int width;
  int dpiX;
  int dpiY;
  // Lets a resolution outside the current mode's range pass when another mode has it, such as 600;
  // 1200 belongs to no mode and still fails, as does a width that is too large.
  bool physicalAllowed;
  int bpIn;  // black point in of channel 2
  bool ok;
};

class ScannerCheck : public SetWindow, public ::testing::WithParamInterface<tScannerCheckCase> {};

// The 300 dpi mode takes 150 to 300 dpi in X, 150 to 600 in Y and 11420 in width.
const tScannerCheckCase kScannerCheckCases[] = {
    {"InRange", 4800, 300, 600, false, 0, true},
    {"WidthTooLarge", 11421, 300, 300, false, 0, false},
    {"DpiXAboveTheRange", 4800, 301, 300, false, 0, false},
    {"DpiXBelowTheRange", 4800, 149, 300, false, 0, false},
    {"DpiYAboveTheRange", 4800, 300, 601, false, 0, false},
    {"ModeResolutionPassesWithPhysicalWidth", 4800, 600, 300, true, 0, true},
    {"OtherResolutionFailsEvenWithPhysicalWidth", 4800, 1200, 300, true, 0, false},
    {"DpiYAboveTheRangeFailsWhenNoModeHasIt", 4800, 300, 1200, true, 0, false},
    {"PhysicalWidthDoesNotExcuseTheWidth", 11421, 600, 300, true, 0, false},
    {"BlackPointAtTheWhitePointFails", 4800, 300, 300, false, 255, false},
};

// Writes the scan record directly through the references ScanPar returns, without a SET WINDOW
// block, so each limit can be tried alone.
TEST_P(ScannerCheck, ChecksTheScanAgainstTheScanner) {
  const tScannerCheckCase& c = GetParam();
  CImPar& p = Scan();
  ScanPar::Width(p) = c.width;
  ScanPar::DpiX(p) = c.dpiX;
  ScanPar::DpiY(p) = c.dpiY;
  ScanPar::BWPoint(p, 2, ScanPar::eBP_In) = c.bpIn;
  m_manager->m_bScanPhysicalWidthAndDpiAllowed = c.physicalAllowed;
  EXPECT_EQ(m_manager->CheckScanParametersWithScanner(), c.ok);
}

INSTANTIATE_TEST_SUITE_P(Table, ScannerCheck, ::testing::ValuesIn(kScannerCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
