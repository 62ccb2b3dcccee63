/*
 * Checks the answers of the model configurations, from the base class defaults to the figures of
 * single models. Each test body builds its own models on the stack, changes them through setters
 * or public members, and reads the effect back through getters, members or a simulated inquiry
 * page. The fixture writes the processor settings before a body runs, so thread-dependent figures
 * do not vary with the machine. Expected sizes are exact numbers, so a changed formula or table
 * value shows up here.
 */
#include "access/models/conf_mgr.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "testing/settings_folders.h"

namespace {

using qx::testing::ScopedSettingsFolders;

// Every configuration here plans for 4 processing threads (5 practical processors).
class ConfMgr : public ::testing::Test {
 protected:
  // The test framework calls this before each test body, so the settings are written before a body
  // constructs its first model. A model held as a fixture member would be constructed too early.
  void SetUp() override {
    m_settings.WriteFixedIni("[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=5\n");
  }
  ScopedSettingsFolders m_settings;
};

TEST_F(ConfMgr, BaseAnswersEveryLayoutQuestionWithFalseAndMinusOne) {
  CConfMgr base;
  // Outputs start at 1 and lists start with two entries, so the checks prove that a refused
  // question really overwrites or empties them instead of leaving the caller's values in place.
  tSegment segment {1, 1, 1, 1, 1};
  EXPECT_FALSE(base.GetSegment(600, eGrayTone, 0, 0, &segment));
  EXPECT_EQ(segment.SgTotalPixels, -1);
  EXPECT_EQ(segment.DummyEnd, -1);
  tCameraLayout layout {1, 1, 1, 1};
  EXPECT_FALSE(base.GetCameraLayout(600, 0, &layout));
  EXPECT_EQ(layout.NrRealPixels, -1);
  EXPECT_EQ(layout.NrDummyStartPixels, -1);
  int first = 1;
  int last = 1;
  int count = 1;
  EXPECT_FALSE(base.GetAreaLayout(600, 0, eIM, &first, &last, &count));
  EXPECT_EQ(first, -1);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(count, -1);
  int pixels = 1;
  EXPECT_FALSE(base.GetPixelsPerSubSegment(600, 0, 0, &pixels));
  EXPECT_EQ(pixels, -1);
  std::vector<tPixelRange> list(2);
  EXPECT_FALSE(base.GetMissingGapPixels(600, &list));
  EXPECT_TRUE(list.empty());
  list.resize(2);
  EXPECT_FALSE(base.GetAreaToFix(600, &list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(base.GetStitchArea(600), -1);
  EXPECT_EQ(base.GetKPLateLeftToZeroOffset(600), 0);
  EXPECT_EQ(base.ExtendScanHeight(600), 0);
}

TEST_F(ConfMgr, HighestResolutionOnlyRises) {
  CConfMgr_Corvane model;
  model.SetMaxRes(600);
  model.SetMaxRes(1200);
  // The lower value arrives last on purpose: a setter that simply stored its argument would leave
  // 300 here.
  model.SetMaxRes(300);
  EXPECT_EQ(model.m_iMaxRes, 1200);
}

TEST_F(ConfMgr, ThickMediaStitchInPixels) {
  CConfMgr_Sorrel42 model;  // 0.37 mm
  // Millimetres become pixels by dividing by 25.4 and multiplying by the dpi, rounded to the
  // nearest: 0.37 mm gives 8.74, so 9, at 600 dpi and 17.48, so 17, at 1200 dpi.
  EXPECT_EQ(model.GetThickStitchDefaultValue(600), 9);
  EXPECT_EQ(model.GetThickStitchDefaultValue(1200), 17);
  CConfMgr_Corvane none;
  EXPECT_EQ(none.GetThickStitchDefaultValue(600), 0);
}

TEST_F(ConfMgr, CameraCountKeepsTheWidthPerCamera) {
  CConfMgr_Corvane model;  // 6 cameras, 44 inches
  // Half the cameras leave half the width: 44 / 6 x 3 = 22 inches, for the physical and the
  // maximum width alike.
  model.SetNrCam(3);
  EXPECT_EQ(model.m_ucNrCam, 3);
  EXPECT_DOUBLE_EQ(model.m_dPhysicalScanWidth, 22.0);
  EXPECT_DOUBLE_EQ(model.m_dMaxScanWidth, 22.0);
  unsigned char page[255] = {};
  model.SIM_InquiryPage(page, 255, 0xC1);
  EXPECT_EQ(page[19], 3);
  // The inquiry page must follow the new camera count too. Its width is a four-byte number,
  // highest byte first, and 26400 is 22 inches x 1200.
  EXPECT_EQ((page[28] << 24) | (page[29] << 16) | (page[30] << 8) | page[31], 26400);

  // Without a camera count there is no width per camera: the widths stay.
  CConfMgr base;
  base.m_dMaxScanWidth = 8.5;
  base.SetNrCam(2);
  EXPECT_EQ(base.m_ucNrCam, 2);
  EXPECT_DOUBLE_EQ(base.m_dMaxScanWidth, 8.5);
  EXPECT_DOUBLE_EQ(base.m_dPhysicalScanWidth, 0.0);
}

TEST_F(ConfMgr, CameraCountOutsideItsBoundIsRefusedAndChangesNothing) {
  // The values lie just outside both ends of the range, plus 255 and 256. The count is kept in
  // eight bits, where 256 would turn into 0, so the range has to be checked on the int before it
  // is narrowed.
  for (int count : {-1, 0, CConfMgr::kMaxNrCam + 1, 255, 256}) {
    CConfMgr_Corvane model;  // 6 cameras, 44 inches
    try {
      model.SetNrCam(count);
      // This records a failure without leaving the body, so the checks below still show what an
      // accepted count did to the model.
      ADD_FAILURE() << count << " cameras accepted";
    } catch (const char* message) {
      EXPECT_STREQ(message, "Camera count out of range") << count;
    }
    EXPECT_EQ(model.m_ucNrCam, 6) << count;
    EXPECT_DOUBLE_EQ(model.m_dMaxScanWidth, 44.0) << count;
  }
  CConfMgr_Corvane model;
  // The bound itself is a legal count; only values above it are refused.
  model.SetNrCam(CConfMgr::kMaxNrCam);
  EXPECT_EQ(model.m_ucNrCam, CConfMgr::kMaxNrCam);
}

TEST_F(ConfMgr, SharedMemoryFitsAtTheMostCamerasAndThreads) {
  // The figure is a double converted to int: at the bounds it must still fit, for every
  // model (before the bound, 28 cameras already wrapped it to -2147483648).
  for (int simulated = 0; simulated < 64; ++simulated) {
    // The factory returns null for a number that has no model, and such numbers are skipped. The
    // caller owns the returned object, which is deleted through the virtual destructor.
    std::unique_ptr<CConfMgr> model(CreateConfMgrForSimulation(simulated));
    if (!model) continue;
    // Writing the member directly replaces the thread count planned from the settings, so the
    // largest case is reached whatever the fixture configured.
    model->m_iNrThreads = 24;
    model->SetNrCam(CConfMgr::kMaxNrCam);
    for (eMemoryMode mode : {eRegular, eLight}) {
      const int size = model->GetSharedMemorySize(mode);
      EXPECT_GT(size, 0) << "model " << simulated << " mode " << mode;
      // The comparison is strict because an oversized figure saturates at INT_MAX: a result equal
      // to it would mean the size was clamped, not that it fits.
      EXPECT_LT(size, INT_MAX) << "model " << simulated << " mode " << mode;
    }
  }
  // Values no scanner reports saturate instead of converting out of range.
  CConfMgr_Corvane huge;
  huge.m_iPixelsPerCamera = INT_MAX;
  EXPECT_EQ(huge.GetSharedMemorySize(eRegular), INT_MAX);
}

TEST_F(ConfMgr, SimulatedReads) {
  struct {
    unsigned char type;
    unsigned short qualifier;
    int length;
    int bytesPerLine;
    int expectedBytes;
    // Image data is reported in whole lines: 1000 bytes at 300 per line hold 3 lines, so 900,
    // while 250 bytes hold none, so 0.
    std::vector<int> setBytes;  // offsets holding a non-zero value
  } const cases[] = {
      {0, 0, 1000, 300, 900, {}},           // whole image lines only
      {0, 0, 1000, 0, 1000, {}},            // no line length yet: everything
      {0, 0, 250, 300, 0, {}},
      {0, 1, 1000, 300, 1000, {}},          // other qualifiers keep the full length
      {0x80, 0, 20, 300, 20, {0, 1}},       // status: 6 and 0x30, byte 30 does not fit
      {0x80, 0, 31, 300, 31, {0, 1, 30}},
      {0x80, 0, 1, 300, 1, {0}},
      {0x80, 2, 40, 300, 40, {}},
      {0x12, 0, 16, 300, 16, {}},
      {0x80, 0, -5, 300, 0, {}},            // a negative length reads nothing
  };
  for (const auto& c : cases) {
    CConfMgr_Corvane model;
    model.SIM_SetExpectedBytesPerLine(3, c.bytesPerLine);
    // The buffer is longer than the largest request and filled with 0xEE, so both an unwritten
    // byte and a write past the end can be seen.
    std::vector<unsigned char> buffer(1100, 0xEE);
    int bytes = -1;
    model.SIM_ScanRead(buffer.data(), c.length, c.type, c.qualifier, &bytes);
    EXPECT_EQ(bytes, c.expectedBytes) << int(c.type) << "/" << c.length;
    const int written = std::max(c.length, 0);
    // The full requested length must be cleared, not just the reported part: with 900 of 1000
    // bytes reported, bytes 900 to 999 are still expected to be 0.
    for (int i = 0; i < written; ++i) {
      const bool set = std::find(c.setBytes.begin(), c.setBytes.end(), i) != c.setBytes.end();
      if (!set) {
        EXPECT_EQ(buffer[i], 0) << i;
      }
    }
    // The first byte after the request must keep its filler. For the negative length this is byte
    // 0, so nothing at all may be written.
    EXPECT_EQ(buffer[written], 0xEE);
    const int status[][2] = {{0, 6}, {1, 0x30}, {30, 1}};
    for (const auto& [offset, value] : status) {
      // A status value is expected only where its offset lies inside the request: a length of 20
      // covers offsets 0 and 1 but not 30.
      if (c.type == 0x80 && c.qualifier == 0 && offset < written) {
        EXPECT_EQ(buffer[offset], value) << offset;
      }
    }
  }
}

TEST_F(ConfMgr, SimulatedRepliesToNothingWriteNothing) {
  CConfMgr_oTarn model;
  // With length 0 the null buffer must never be touched; a write would crash the test.
  model.SIM_InquiryPage(nullptr, 0, 0xC1);
  int bytes = -1;
  model.SIM_ScanRead(nullptr, 0, 0x80, 0, &bytes);
  EXPECT_EQ(bytes, 0);
  model.SIM_ScanReadBuffer(nullptr, 0, 0, 0, 0);
  unsigned char two[2] = {0xEE, 0xEE};
  model.SIM_InquiryPage(two, 1, 0xC1);  // the page code would be byte 1
  EXPECT_EQ(two[0], 0);
  EXPECT_EQ(two[1], 0xEE);
}

TEST_F(ConfMgr, SimulatedBufferReadIsZeros) {
  CConfMgr_Pardo44 model;
  std::vector<unsigned char> buffer(64, 0xEE);
  model.SIM_ScanReadBuffer(buffer.data(), 2, 0x92, 16, 40);
  // The offset argument of 16 does not shift the output: the zeros fill the caller's buffer from
  // its first byte for 40 bytes, and the other 24 keep their filler.
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(buffer[i], i < 40 ? 0 : 0xEE) << i;
  }
}

TEST_F(ConfMgr, StageSwitches) {
  CConfMgr_Unimar model;  // colour match off, gray match, CFC and live alignment on
  bool stages[NR_CALCULATIONS];
  // The depth is stored even though the stage is being switched off, as the filter parameters show
  // further down.
  model.AdjustCFC(false, 5);
  model.DisableLA();
  model.DisableLCM();
  model.GetApplicableCalculations(stages);
  EXPECT_FALSE(stages[eCFC]);
  EXPECT_FALSE(stages[eLA]);
  EXPECT_FALSE(stages[eCM]);
  // The gray match and eCD stay on, which shows that the three calls clear their own stages and no
  // others.
  EXPECT_TRUE(stages[eGM]);
  EXPECT_TRUE(stages[eCD]);
  tFilterPars filter {};
  model.GetFilterPars(&filter);
  EXPECT_EQ(filter.iCFCCorrectionDepth, 5);
  model.AdjustCFC(true, 3);
  model.GetApplicableCalculations(stages);
  EXPECT_TRUE(stages[eCFC]);

  model.SetBinning(3);
  unsigned char page[255] = {};
  model.SIM_InquiryPage(page, 255, 0xC1);
  EXPECT_EQ(page[125], 3);
}

TEST_F(ConfMgr, SerialNumberIsAlwaysATerminatedTextOfAtMostTwelveCharacters) {
  struct {
    const char* serial;
    const char* expected;
  } const cases[] = {
      {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {"SN1", "SN1"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKL"},
      {"", ""},
  };
  for (const auto& c : cases) {
    CConfMgr_Corvane model;
    // An earlier, longer serial is set first, so characters left over from it would show up behind
    // a shorter one such as SN1.
    model.SetSerialNumber(const_cast<char*>("previous"));
    // A short text is read only up to its end (ASan watches the copy).
    std::vector<char> serial(c.serial, c.serial + std::strlen(c.serial) + 1);
    model.SetSerialNumber(serial.data());
    EXPECT_STREQ(model.GetSerialNumber(), c.expected);
    // The serial must also reach the filter parameters, cut to the same twelve characters, since
    // they carry a text of their own.
    tFilterPars filter {};
    model.GetFilterPars(&filter);
    EXPECT_STREQ(filter.szSerialNumber, c.expected);
  }
  CConfMgr_Corvane model;
  model.SetSerialNumber(const_cast<char*>("KEEP"));
  // A null serial is ignored and the earlier text stays, unlike an empty string, which clears it.
  model.SetSerialNumber(nullptr);
  EXPECT_STREQ(model.GetSerialNumber(), "KEEP");
}

TEST_F(ConfMgr, SharedMemoryFigures) {
  // 4 threads, 6 cameras of 5132 pixels, 2 bytes per sample, coarse delay 1200 + 128 lines.
  CConfMgr_Corvane corvane;
  EXPECT_EQ(corvane.GetSharedMemorySize(eRegular), 378517224);
  // Light mode at the prescan resolution 150 of 1200.
  CConfMgr_Kowel24 kowel;
  EXPECT_EQ(kowel.GetSharedMemorySize(eLight), 11936088);
  // Classes without an optical resolution have nothing to scale by.
  CConfMgr base;
  EXPECT_EQ(base.GetSharedMemorySize(eLight), 8400896 + 1000);
  EXPECT_EQ(base.GetSharedMemorySize(eRegular), 83898368 + 1000);
}

TEST_F(ConfMgr, SpecialFlashFigures) {
  CConfMgr_Corvane corvane;  // 6 cameras, binning 6: the 600 dpi records come first
  corvane.SetMaxRes(1200);
  EXPECT_EQ(corvane.GetExpectedSFSize(eLPF, eSFVersion5), 1478274);
  EXPECT_EQ(corvane.GetExpectedSFSize(eRest, eSFVersion5), 2908);
  // This comes to 2 x (822 + 96 + 288) = 2412 bytes, less than the 2908 of version 5, so the size
  // depends on the version as well as on the cameras.
  EXPECT_EQ(corvane.GetExpectedSFSize(eRest, eSFVersion1), 2 * (137 * 6 + 16 * 6 + 48 * 6));
  EXPECT_EQ(corvane.GetExpectedSFSize(eSF, eSFVersion4), 3106);
  EXPECT_EQ(corvane.GetExpectedSFSize(eFSLP, eSFVersion5), 0);
  EXPECT_EQ(corvane.GetExpectedSFSize(eHeaders, eSFVersion2), 145);

  CConfMgr_Dellum dellum;  // 3 cameras, binning 7: 1200, 600 and 300 dpi records
  dellum.SetMaxRes(1200);
  EXPECT_EQ(dellum.GetExpectedSFSize(eFSLP, eSFVersion5), 3 * 40);
  // These records count only from the newer layout on: the same model gives 3 x 40 = 120 bytes for
  // version 5 and 0 for version 4.
  EXPECT_EQ(dellum.GetExpectedSFSize(eFSLP, eSFVersion4), 0);

  CConfMgr_Sorrel42 sorrel;  // CCD: K-plate line gain/offset
  sorrel.SetMaxRes(1200);
  // The sum is 2 x (765 + 64 + 20 + 120 + 48) = 2034 bytes.
  EXPECT_EQ(sorrel.GetExpectedSFSize(eRest, eSFVersion5), 2 * (153 * 5 + 16 * 4 + 4 * 5 + 24 * 5 + 48));

  CConfMgr base;
  EXPECT_EQ(base.GetExpectedSFSize(eHeaders, eSFVersion1), 145);
  EXPECT_EQ(base.GetExpectedSFSize(eLPF, eSFVersion1), 0);
}

TEST_F(ConfMgr, MiravoModelsRestrictOnlyVertically) {
  CConfMgr_Miravo24 model;
  EXPECT_EQ(model.GetRestrictedDpiX(1200), 1200);
  // The same 1200 dpi passes unchanged horizontally but is answered with -1 vertically, while 200
  // is raised to 300.
  EXPECT_EQ(model.GetRestrictedDpiY(1200), -1);
  EXPECT_EQ(model.GetRestrictedDpiY(200), 300);
  EXPECT_STREQ(model.m_Miravo.GetFamilyName(), "MIRAVO");
  EXPECT_EQ(model.m_Miravo.GetRestrictedDpiXY(100), 150);
}

}  // namespace
