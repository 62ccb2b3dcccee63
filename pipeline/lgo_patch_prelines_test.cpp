#include "pipeline/lgo_patch_prelines.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/scan_parameters.h"
#include "engine/buffer_system.h"
#include "pipeline/black_correction.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "pipeline/processor.h"
#include "runtime/port_thread.h"
#include "testing/engine_log_file.h"
#include "testing/prelines_strip.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"
#include "testing/thread_callback.h"

namespace {

using ::testing::HasSubstr;
using qx::testing::CStripRig;
using qx::testing::tCameraDrift;
using qx::testing::tPreLineStrip;

// The strip at 150 dpi: bright lines 0 … 39, the black area 40 … 99 (black 10) with the
// triangle from its line 35 centred on pixel 150, document lines from 100. With 30 dark
// lines needed (dpi / 5) the first black line of every side is 39 (found on line 70) and
// the black area 61 lines long (to line 100); the first valid line is 39 + 61 + 3 (half
// a millimetre) = 103. The pre-line distance of -800 (2/3 inch) lets the phase run to
// 25 + 100 = 125 lines.
constexpr int kFirstBlack = 39;
constexpr int kBlackLength = 61;
constexpr int kFirstValid = 103;
// 61 lines at 150 dpi in 1/1200 inch, plus 1.
constexpr int kBlackDistance = 61 * 1200 / 150 + 1;

tPreLineStrip PreLineScan(int colours = 1, int bytes = 2) {
  tPreLineStrip s;
  s.black = 10.0;
  s.colours = colours;
  s.bytesPerSample = bytes;
  s.drift = {{1.0, 0.0}, {0.9, 4.0}, {1.1, -2.0}};
  return s;
}

class PatchPreLines : public qx::testing::EngineLogFile {
 protected:
  PatchPreLines() {
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    std::srand(1);  // the stage's dither comes from the shared C generator
  }
  ~PatchPreLines() override { CPortThread::SetCallBacks(nullptr); }

  // Scanner data with the pre-line distance and the stored black areas; calibration mode
  // as asked.
  static void Prepare(CStripRig& rig, bool calibrate, int distance = kBlackDistance) {
    rig.data.SetPatchPreLinesDistance(-800);
    rig.data.SetCalibratePreLinesPatches(calibrate);
    rig.data.SetCenterOffsetCalibration(7);
    for (int c = 0; c < rig.strip.cameras; ++c)
      for (eAreaType a : {eDW_L, eDW_R, eDB_R}) rig.data.SetBlackAreaDistance(c, a, distance);
  }
  // Feeds lines 0 … last.
  static void Run(CStripRig& rig, CCalculation& stage, int last) {
    for (int y = 0; y <= last; ++y) rig.Feed(stage, y);
  }

  qx::testing::ScopedSettingsFolders m_settings;
};

TEST_F(PatchPreLines, FindsTheBlackAreasTheFirstValidLineAndTheCentre) {
  for (bool calibrate : {true, false}) {
    SCOPED_TRACE(calibrate);
    CStripRig rig(PreLineScan());
    Prepare(rig, calibrate);
    CCalcLGO_PatchPreLines stage;
    ASSERT_EQ(rig.Setup(stage, 400), 0);
    EXPECT_EQ(stage.LinesBeforeFirstValidLine(), 125);
    CImPar out;
    stage.GetOutputParameters(&out);
    EXPECT_EQ(ScanPar::Height(out), 400 - 125);
    Run(rig, stage, kFirstValid + 1);
    EXPECT_FALSE(stage.HasError());
    EXPECT_EQ(stage.LinesBeforeFirstValidLine(), kFirstValid);
    for (int c = 0; c < 3; ++c) {
      for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(stage.FirstBlackLine(c, side), kFirstBlack) << c << side;
        EXPECT_EQ(stage.BlackPatchLines(c, side), kBlackLength) << c << side;
      }
    }
    // The window starts at pixel 152 - 75 = 77, so the mark's centre 150 lies at 73:
    // 1200 × (73 - 75) / 150 = -16.
    EXPECT_EQ(stage.CenterOffsetCalibration(), -16);
    EXPECT_THAT(Text(), HasSubstr("First scan line number: 103\n"));
    EXPECT_THAT(Text(), HasSubstr("Scan line center: 73\n"));
    // Pre-lines leave empty and skipped; the first valid line and the next are corrected.
    const auto& out2 = rig.sink.Buffers();
    ASSERT_EQ(out2.size(), static_cast<std::size_t>(kFirstValid + 2));
    for (int y = 0; y < kFirstValid; ++y) {
      ASSERT_EQ(out2[y].lNrUsed, 0) << y;
      ASSERT_TRUE(out2[y].bSkip) << y;
      ASSERT_EQ(out2[y].ReturnVal, 0) << y;
    }
    EXPECT_EQ(out2[kFirstValid].lNrUsed, 3 * 70 * 2);
    EXPECT_FALSE(out2[kFirstValid].bSkip);
    EXPECT_FALSE(rig.data.GetCalibratePreLinesPatches());
    if (calibrate) continue;
    // Against the stored references (white 200, black 10) each camera's distance from its
    // black level Sb = o + 10g is scaled by 190 / 190g: the document's 120 comes out as
    // 256 × (110 + Sb), whatever the camera's gain.
    for (int c = 0; c < 3; ++c) {
      const tCameraDrift d = rig.strip.drift[c];
      const double black = d.offset + 10.0 * d.gain;
      for (int j : {0, 30, 69}) EXPECT_NEAR(rig.Sample(kFirstValid + 1, 70 * c + j), 256.0 * (110.0 + black), 8.0);
    }
  }
}

TEST_F(PatchPreLines, ACalibrationScanWritesItsMeasuredValuesBack) {
  CStripRig rig(PreLineScan());
  Prepare(rig, true, 0);
  CCalcLGO_PatchPreLines stage;
  ASSERT_EQ(rig.Setup(stage, 400), 0);
  Run(rig, stage, kFirstValid);
  ASSERT_FALSE(stage.HasError());
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const tCameraDrift d = rig.strip.drift[c];
    // References on the 16-bit scale: 256 × the level measured in the pre-lines.
    EXPECT_NEAR(rig.data.GetDummyPatchRef(c, eDW_R, 3), 256.0 * (d.offset + 200.0 * d.gain), 1.0);
    EXPECT_NEAR(rig.data.GetDummyPatchRef(c, eDW_L, 3), 256.0 * (d.offset + 200.0 * d.gain), 1.0);
    EXPECT_NEAR(rig.data.GetDummyPatchRef(c, eDB_R, 3), 256.0 * (d.offset + 10.0 * d.gain), 1.0);
    for (eAreaType a : {eDW_L, eDW_R, eDB_R}) EXPECT_EQ(rig.data.GetBlackAreaDistance(c, a), kBlackDistance);
    // The measured values are the references now: unit gain.
    EXPECT_DOUBLE_EQ(stage.FactorOf(c, 1, 3), 16384.0);
    EXPECT_DOUBLE_EQ(stage.FactorOf(c, 0, 3), 16384.0);
  }
  EXPECT_EQ(rig.data.GetCenterOffsetCalibration(), -16);
  EXPECT_FALSE(rig.data.GetCalibratePreLinesPatches());
  // The first valid line comes out as it went in (unit gain about its black level).
  const std::vector<std::uint8_t> raw = rig.strip.Line(kFirstValid);
  for (int c = 0; c < 3; ++c) {
    for (int j : {0, 33, 69}) {
      const std::size_t at = 2 * static_cast<std::size_t>(100 * c + 14 + j);
      EXPECT_NEAR(rig.Sample(kFirstValid, 70 * c + j), raw[at] | raw[at + 1] << 8, 4.0) << c << " " << j;
    }
  }
}

// A rejected write-back stores nothing, is logged and ends the scan with the pre-line
// error; a scan outside calibration mode stores nothing at all.
TEST_F(PatchPreLines, AWriteBackOutsideItsRangesStoresNothing) {
  struct tCase {
    const char* name;
    bool calibrate;
    double white, black;  // scene levels of the strip
    bool error;
    const char* log;
  };
  const tCase cases[] = {
      {"plausible", true, 200.0, 10.0, false, "Storing center offset calibration [1/1200inch]: -16\n"},
      // Camera 0 has no offset: its black patch reads 0, clipped.
      {"black clipped", true, 200.0, 0.0, true, "Measured value out of range for camera 0 patch 0 color 3: 0\n"},
      // Camera 2 (gain 1.1) saturates.
      {"white saturated", true, 240.0, 10.0, true, "Measured value out of range for camera 2 patch 1 color 3: 255\n"},
      {"outside calibration mode", false, 240.0, 10.0, false, "Using Patch Measured Values"},
  };
  for (const tCase& t : cases) {
    SCOPED_TRACE(t.name);
    OpenLog(1);
    tPreLineStrip strip = PreLineScan();
    strip.white = t.white;
    strip.black = t.black;
    strip.mark.bright = static_cast<int>(t.white);
    CStripRig rig(strip);
    Prepare(rig, t.calibrate);
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k) rig.data.SetDummyPatchRef(c, eDW_R, k, 1234);
    CCalcLGO_PatchPreLines stage;
    ASSERT_EQ(rig.Setup(stage, 400), 0);
    Run(rig, stage, kFirstValid);
    EXPECT_EQ(stage.HasError(), t.error);
    EXPECT_THAT(Text(), HasSubstr(t.log));
    const bool stored = t.calibrate && !t.error;
    EXPECT_EQ(rig.data.GetDummyPatchRef(0, eDW_R, 3) != 1234, stored);
    EXPECT_EQ(rig.data.GetBlackAreaDistance(0, eDW_L) == kBlackDistance, true);
    EXPECT_EQ(rig.data.GetCenterOffsetCalibration(), stored ? -16 : 7);
    EXPECT_FALSE(rig.data.GetCalibratePreLinesPatches());
    const auto& last = rig.sink.Buffers().back();
    EXPECT_EQ(last.ErrVal, t.error ? qx::pipeline::kAscPatchPreLines : 0);
    EXPECT_EQ(last.bLastBuffer, t.error);
    if (t.error) {
      EXPECT_THAT(Text(), HasSubstr("Calibration rejected, nothing stored\n"));
    }
  }
}

TEST_F(PatchPreLines, EmptyReferencesAndTheErrorSwitchGiveThePreLineError) {
  struct tCase {
    const char* name;
    const char* ini;
    int reference;     // of "DW R", every camera and colour
    int errorFromLine;  // first line that leaves as the error buffer
  };
  const tCase cases[] = {
      {"empty reference", "", 0, kFirstValid},
      {"error switch", "[EXTRAS]\nGENERATE_PRESCANLINES_ERROR=1\n", 51200, 0},
  };
  for (const tCase& t : cases) {
    SCOPED_TRACE(t.name);
    m_settings.WriteFixedIni(t.ini);
    CStripRig rig(PreLineScan());
    Prepare(rig, false);
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k) rig.data.SetDummyPatchRef(c, eDW_R, k, t.reference);
    CCalcLGO_PatchPreLines stage;
    ASSERT_EQ(rig.Setup(stage, 400), 0);
    Run(rig, stage, kFirstValid + 1);
    const auto& out = rig.sink.Buffers();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kFirstValid + 2));
    for (int y = 0; y <= kFirstValid + 1; ++y) {
      const bool error = y >= t.errorFromLine;
      ASSERT_EQ(out[y].ReturnVal, error ? qx::pipeline::kCheckCondition : 0) << y;
      ASSERT_EQ(out[y].ErrVal, error ? qx::pipeline::kAscPatchPreLines : 0) << y;
      ASSERT_EQ(out[y].bLastBuffer, error) << y;
      ASSERT_EQ(out[y].lNrUsed, 0) << y;
    }
    EXPECT_THAT(Text(), HasSubstr("CCalcLGO_PatchPreLines sending buffer with CHK_CONDITION and error code\n"));
    // The pre-line work still ran.
    EXPECT_EQ(stage.FirstBlackLine(1, 0), kFirstBlack);
  }
}

// The window is 150 pixels; the mark's offset is clamped to ±240 (30 pixels at 150 dpi).
TEST_F(PatchPreLines, TheCentreOffsetIsClampedAndAFailedSearchKeepsTheStoredOne) {
  struct tCase {
    double markCentre;
    bool mark;
    int expected;
  };
  for (const tCase t : {tCase{150.0, true, -16}, tCase{200.0, true, 240}, tCase{100.0, true, -240},
                        tCase{150.0, false, 7}}) {
    SCOPED_TRACE(t.markCentre);
    tPreLineStrip strip = PreLineScan();
    strip.mark.centre = t.markCentre;
    strip.triangle = t.mark;
    CStripRig rig(strip);
    Prepare(rig, false);
    CCalcLGO_PatchPreLines stage;
    ASSERT_EQ(rig.Setup(stage, 400), 0);
    Run(rig, stage, kFirstValid);
    EXPECT_FALSE(stage.HasError());
    EXPECT_EQ(stage.CenterOffsetCalibration(), t.expected);
  }
  EXPECT_THAT(Text(), HasSubstr("Scan line center: Error: Find failed! Current value [1/1200inch]: 7\n"));
}

// A camera whose side never turns black: the scan gives up on it once half the stored
// black length is left, and the patch values fail with the pre-line error.
TEST_F(PatchPreLines, ASideWithoutBlackAreaEndsTheScanWithThePreLineError) {
  tPreLineStrip strip = PreLineScan();
  strip.drift[1] = {0.0, 180.0};  // camera 1 sees 180 everywhere
  CStripRig rig(strip);
  Prepare(rig, false);
  CCalcLGO_PatchPreLines stage;
  ASSERT_EQ(rig.Setup(stage, 400), 0);
  Run(rig, stage, 130);
  EXPECT_TRUE(stage.HasError());
  EXPECT_THAT(Text(), HasSubstr("WARNING: Giving up on detecting first black line; camera 1 side 0\n"));
  EXPECT_THAT(Text(), HasSubstr("CalculatePatchValues failed: First black line was not detected for camera 1"));
  EXPECT_THAT(Text(), HasSubstr("ERROR in CCalcLGO_PatchPreLines: Calculating patch values failed\n"));
  // 125 - 61 / 2 = 95: the phase ends after 96 stored lines.
  EXPECT_EQ(stage.LinesBeforeFirstValidLine(), 96);
  EXPECT_EQ(rig.sink.Buffers()[96].ErrVal, qx::pipeline::kAscPatchPreLines);
}

// Colour and 8-bit strips find the same lines and centre; gray 8-bit too.
TEST_F(PatchPreLines, EveryDepthAndColourFindsTheSameGeometry) {
  struct tCase {
    int colours, bytes;
  };
  for (const tCase t : {tCase{3, 2}, tCase{1, 1}, tCase{3, 1}}) {
    SCOPED_TRACE(t.colours * 10 + t.bytes);
    CStripRig rig(PreLineScan(t.colours, t.bytes));
    Prepare(rig, true);
    CCalcLGO_PatchPreLines stage;
    ASSERT_EQ(rig.Setup(stage, 400), 0);
    Run(rig, stage, kFirstValid);
    EXPECT_FALSE(stage.HasError());
    EXPECT_EQ(stage.LinesBeforeFirstValidLine(), kFirstValid);
    EXPECT_EQ(stage.FirstBlackLine(2, 1), kFirstBlack);
    EXPECT_EQ(stage.BlackPatchLines(0, 0), kBlackLength);
    EXPECT_EQ(stage.CenterOffsetCalibration(), -16);
    const int first = t.colours == 3 ? 0 : 3;
    for (int k = first; k <= (t.colours == 3 ? 2 : 3); ++k)
      EXPECT_NEAR(rig.data.GetDummyPatchRef(1, eDW_R, k), 256.0 * (4.0 + 0.9 * 200.0), 1.0) << k;
  }
}

// A dim strip whose dark samples carry high low bytes (10.99 × 256 = 2813 = 0x0AFD): a
// block is judged by its samples (10 against half of 60), not by the mean of its bytes
// ((10 + 253) / 2 = 131, above half of any bright block's byte mean).
TEST_F(PatchPreLines, SixteenBitBlocksAreJudgedByTheirSamples) {
  tPreLineStrip strip = PreLineScan();
  strip.drift.clear();
  strip.white = 60.0;
  strip.black = 10.99;
  strip.mark.bright = 60;
  CStripRig rig(strip);
  Prepare(rig, false);
  CCalcLGO_PatchPreLines stage;
  ASSERT_EQ(rig.Setup(stage, 400), 0);
  Run(rig, stage, kFirstValid);
  EXPECT_FALSE(stage.HasError());
  for (int c = 0; c < 3; ++c)
    for (int side = 0; side < 2; ++side) EXPECT_EQ(stage.FirstBlackLine(c, side), kFirstBlack) << c << side;
  EXPECT_EQ(stage.CenterOffsetCalibration(), -16);
}

TEST_F(PatchPreLines, WorkersGiveTheSerialLines) {
  std::vector<std::vector<std::uint8_t>> outputs[2];
  for (int parallel = 0; parallel < 2; ++parallel) {
    m_settings.WriteFixedIni(std::string("[PARALLEL]\nPARALLEL_LGO=") + (parallel ? "1" : "0") + "\n");
    tPreLineStrip strip = PreLineScan(3, 1);
    strip.documentRamp = 1.5;
    CStripRig rig(strip);
    Prepare(rig, false);
    std::srand(91);  // the dither tables and offsets repeat
    CCalcLGO_PatchPreLines stage;
    ASSERT_EQ(rig.Setup(stage, 400), 0);
    Run(rig, stage, kFirstValid + 4);
    for (const auto& b : rig.sink.Buffers()) outputs[parallel].push_back(b.data);
  }
  ASSERT_EQ(outputs[0].size(), static_cast<std::size_t>(kFirstValid + 5));
  EXPECT_EQ(outputs[0].back().size(), 3u * 70 * 3 * 2);
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The block sizes and the stored pre-line layout with its marks.
TEST_F(PatchPreLines, TheStoreHoldsEveryBlockWithItsGapAndMarks) {
  CStripRig rig(PreLineScan());
  Prepare(rig, true);
  CCalcLGO_PatchPreLines stage;
  ASSERT_EQ(rig.Setup(stage, 400), 0);
  // Per camera: 8 left pixels, 14 right ones, a 10-pixel gap after each: 2 bytes each.
  EXPECT_EQ(stage.PreLineBytes(), 3 * 2 * (8 + 14) + 3 * 2 * 20);
  EXPECT_EQ(stage.CenterLineBytes(), 150 * 2);
  Run(rig, stage, 80);
  const std::vector<unsigned char>& store = stage.PreLineStore();
  const std::size_t bpl = static_cast<std::size_t>(stage.PreLineBytes());
  auto sample = [&](int line, int byte) { return store[line * bpl + byte] | store[line * bpl + byte + 1] << 8; };
  // Camera 1's left block starts after camera 0's blocks and gaps: 2 × (8 + 10 + 14 + 10).
  const int left1 = 2 * (8 + 10 + 14 + 10);
  EXPECT_EQ(sample(0, left1), std::lround(256.0 * (4.0 + 0.9 * 200.0)));
  EXPECT_EQ(sample(50, left1), std::lround(256.0 * (4.0 + 0.9 * 10.0)));
  // Its marker pixel: green (254) on a bright line, blue (100) on the confirmed black
  // lines, cyan (101) on the dark lines after them.
  const int marker = left1 + 2 * 8;
  EXPECT_EQ(store[10 * bpl + marker], 254);
  EXPECT_EQ(store[45 * bpl + marker], 100);
  EXPECT_EQ(store[75 * bpl + marker], 101);
  EXPECT_EQ(stage.CenterLinesStored(), 81 - 70);
}

TEST_F(PatchPreLines, DumpsAndDebugImagesGoIntoTheSettingsFolderPrivately) {
  m_settings.WriteFixedIni("[PROCESSOR]\nWRITER_PATCH_PRELINES=1\n[EXTRAS]\nLOG_BW_PATCHES=1\n");
  CStripRig rig(PreLineScan());
  Prepare(rig, false);
  CCalcLGO_PatchPreLines stage;
  ASSERT_EQ(rig.Setup(stage, 400), 0);
  Run(rig, stage, kFirstValid);
  EXPECT_FALSE(stage.HasError());
  for (const char* name : {"/1_PatchPreLines.tif", "/2_PatchPreLinesCenter.tif"}) {
    const std::string path = m_settings.FixedFolder() + name;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    const std::string command = "tiffinfo " + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
    EXPECT_THAT(text, HasSubstr("Bits/Sample: 16")) << text;
    EXPECT_THAT(text, HasSubstr(name[1] == '1' ? "Image Width: 126 Image Length: 103"
                                               : "Image Width: 150 Image Length: 33"))
        << text;
  }
  // Per patch and camera the measured levels: camera 1's white 4 + 0.9 × 200.
  const std::string csv = qx::testing::TempDir::Read(m_settings.FixedFolder() + "/CIS_Patches.csv");
  EXPECT_THAT(csv, HasSubstr("Patch, Camera, Red, Green, Blue\n"));
  EXPECT_THAT(csv, HasSubstr("1, 1, 184\n"));
  EXPECT_THAT(csv, HasSubstr("0, 2, 9\n"));
}

// Known gain and offset drift per camera, the dark sensor pixels showing the offset, scanned
// as raw buffers through a chain on a processor thread: the first stage, the black
// correction (offsets gone, black at 10 levels), this stage (gains gone) and the last stage
// into the output ring. Every camera's document pixels then agree within one 8-bit level.
TEST_F(PatchPreLines, AChainOfBlackCorrectionAndThisStageComesOutFlat) {
  struct tCase {
    int colours, bytes;
  };
  for (const tCase t : {tCase{1, 1}, tCase{3, 1}, tCase{1, 2}}) {
    SCOPED_TRACE(t.colours * 10 + t.bytes);
    tPreLineStrip strip = PreLineScan(t.colours, t.bytes);
    strip.black = 0.0;
    strip.document = 100.0;
    strip.drift = {{1.0, 12.0}, {0.85, 3.0}, {1.15, 7.5}};
    CStripRig rig(strip);
    Prepare(rig, false);
    // What the black correction makes of the black patch: 10 levels.
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k) rig.data.SetDummyPatchRef(c, eDB_R, k, 2560);
    CSharedMemory memory{0, "test"};
    CBufferSystem output{"SWS"};
    output.SetSharedMemory(&memory);
    output.Init(nullptr, false, eCalcNormal, false, 3, 1 << 16);
    CProcessor processor(0);
    processor.AddCalculation(new CCalcMakeLines(nullptr));
    processor.AddCalculation(new CCalcBlackCorrection);
    processor.AddCalculation(new CCalcLGO_PatchPreLines);
    processor.AddCalculation(new CCalcMakeBuffers(nullptr));
    processor.SetFirstProcessor();
    processor.SetSuccessor(&output);
    bool chain16 = false;
    bool added[NR_CALCULATIONS] = {};
    bool enable[NR_CALCULATIONS];
    for (bool& e : enable) e = true;
    processor.Init(&rig.data, t.bytes == 2, true, &chain16, eCalcSSE2, 4, 1 << 16, added, &memory, eRegular);
    ASSERT_TRUE(processor.EnableCalculations(enable));
    constexpr int kLines = kFirstValid + 5;
    CImPar in = rig.Parameters(kLines);
    ASSERT_EQ(processor.SetupForScan(&in, &rig.mask), 0);
    processor.ResetBufferSystem();
    output.ResetBufferSystem();
    processor.Start();
    std::thread retriever([&] {
      for (int y = 0; y <= kLines; ++y) {
        tBuffer* b = processor.AllocateWriteBuffer();
        if (b == nullptr) return;
        const std::vector<std::uint8_t> line = y < kLines ? rig.strip.Line(y) : std::vector<std::uint8_t>{};
        std::copy(line.begin(), line.end(), b->pData);
        b->lNrUsed = static_cast<int>(line.size());
        b->bLastBuffer = y == kLines;
        processor.SubmitWriteBuffer();
      }
    });
    std::vector<std::uint8_t> data;
    int errVal = -1;
    for (;;) {
      tBuffer* b = output.AllocateReadBuffer();
      ASSERT_NE(b, nullptr);
      data.insert(data.end(), b->pData, b->pData + b->lNrUsed);
      const bool last = b->bLastBuffer;
      if (last) errVal = b->ErrVal;
      output.SubmitReadBuffer();
      if (last) break;
    }
    retriever.join();
    EXPECT_TRUE(processor.Stop());
    EXPECT_EQ(errVal, 0);
    // The lines from the first valid one on, 16-bit: 10 + 100 × 190 / 200 levels.
    const std::size_t samples = 3 * 70 * static_cast<std::size_t>(t.colours);
    ASSERT_EQ(data.size(), (kLines - kFirstValid) * samples * 2);
    for (std::size_t i = 0; i < data.size() / 2; ++i) {
      ASSERT_NEAR(data[2 * i] | data[2 * i + 1] << 8, 256.0 * 105.0, 256.0) << i;
    }
  }
}

}  // namespace
