#include "engine/sws_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "engine/scan_parameters.h"
#include "engine/scan_settings_log.h"
#include "engine/scanner_data.h"
#include "runtime/process_log.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/settings_folders.h"
#include "testing/sws_engine_double.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::RaisedEngineError;

constexpr int kOpt = 300;  // the mode the scans below use

// A model whose "all real pixels" scans replace the given sensor pixels.
class FixingConf : public CConfMgr {
 public:
  bool GetAreaToFix(int, std::vector<tPixelRange>* list) override {
    *list = m_fix;
    return !m_fix.empty();
  }
  std::vector<tPixelRange> m_fix;
};

// The synthetic scanner with its line mask and manager, the 300 dpi mode applied.
class LineMaskComputation : public ::testing::Test {
 protected:
  void SetUp() override { Make(3); }
  void Make(int cameras) {
    qx::testing::tDesignData design;
    design.nrCameras = cameras;
    m_data = std::make_unique<CScannerData>(&m_listener);
    qx::testing::FillScannerData(*m_data, design);
    m_mask = std::make_unique<CLineMask>();
    qx::testing::FillLineMask(*m_mask, *m_data);
    m_manager = std::make_unique<CSWS_Manager>(nullptr, m_data.get(), m_mask.get(), eRegular, &m_conf, false);
    m_manager->InitLineMask();
    m_data->ApplyMode(kOpt);
    m_mask->ApplyMode(kOpt);
    CImPar& p = m_manager->m_ScanParameters;
    ScanPar::ColorsPerPixel(p) = 3;
    ScanPar::BytesPerSample(p) = 1;
    ScanPar::OutputType(p) = eStitched;
    ScanPar::OffsetX(p) = 0;
    m_manager->ReinitLineMask();
  }
  // The scan's mode, with the areas it gives the line mask.
  void Apply() {
    m_data->ApplyMode(kOpt);
    m_mask->ApplyMode(kOpt);
    m_manager->ReinitLineMask();
  }
  // A scan at dpiX of widthPix pixels from offsetPix optical pixels on.
  void Scan(int dpiX, int widthPix, int offsetPix = 0) {
    CImPar& p = m_manager->m_ScanParameters;
    ScanPar::DpiX(p) = dpiX;
    ScanPar::Width(p) = widthPix * 1200 / dpiX;
    ScanPar::OffsetX(p) = offsetPix * 1200 / kOpt;
    m_manager->CalculateLineMask();
  }
  // The camera's image pixels outside its random stitch pixels.
  std::vector<unsigned char> ImagePixels(int cam) {
    int n, start, end;
    m_mask->GetArea(cam, eIM, &n, &start, &end);
    const int left = m_mask->GetRandomStitchPixels(cam, eLeft);
    const int right = m_mask->GetRandomStitchPixels(cam, eRight);
    const auto& bytes = m_mask->Camera(cam).Mask;
    return std::vector<unsigned char>(bytes.begin() + start + left, bytes.begin() + end - right + 1);
  }
  int ImageStart(int cam) {
    int n, start, end;
    m_mask->GetArea(cam, eIM, &n, &start, &end);
    return start + m_mask->GetRandomStitchPixels(cam, eLeft);
  }
  int AllImagePixels() {
    int total = 0;
    for (int c = 0; c < m_data->GetNrCam(); ++c) total += static_cast<int>(ImagePixels(c).size());
    return total;
  }

  qx::testing::CountingListener m_listener;
  FixingConf m_conf;
  std::unique_ptr<CScannerData> m_data;
  std::unique_ptr<CLineMask> m_mask;
  std::unique_ptr<CSWS_Manager> m_manager;
};

TEST_F(LineMaskComputation, HalfResolutionTakesEverySecondPixelAcrossTheSeam) {
  // Camera 0 gets an odd number of image pixels, so a pattern that restarted at the seam
  // would take camera 1's first pixel.
  int start, end;
  m_data->GetPhysicalArea(0, eIM, &start, &end);
  m_data->SetAreaLayout(0, eIM, start, end - start, start, end - start);
  m_manager->InitLineMask();
  Apply();
  ASSERT_EQ(ImagePixels(0).size() % 2, 1u);

  Scan(kOpt / 2, 100000);
  std::vector<unsigned char> line;
  for (int c = 0; c < 3; ++c) {
    const std::vector<unsigned char> pixels = ImagePixels(c);
    line.insert(line.end(), pixels.begin(), pixels.end());
  }
  for (std::size_t i = 0; i < line.size(); ++i) ASSERT_EQ(line[i], i % 2 == 0 ? 1 : 0) << "pixel " << i;
  EXPECT_EQ(ImagePixels(1)[0], 0);
  EXPECT_EQ(ScanPar::ActualPixelsPerLine(m_manager->m_ScanParameters), static_cast<int>((line.size() + 1) / 2));
}

TEST_F(LineMaskComputation, AnOffsetBeyondTheFirstCameraSkipsIt) {
  const int n0 = static_cast<int>(ImagePixels(0).size());
  Scan(kOpt, 200, n0 + 10);
  EXPECT_EQ(m_mask->GetNrActivePixels(0, eIM), 0);
  EXPECT_EQ(m_mask->GetFirstMaskedPixel(1, eIM), ImageStart(1) + 11);
  EXPECT_EQ(m_mask->GetNrActivePixels(1, eIM), 200);
  EXPECT_EQ(m_mask->GetNrActivePixels(2, eIM), 0);
}

// An offset far left of the first pixel (a host's block near -2^31) skips nothing: the
// scan takes the pixels a scan from offset 0 takes, a later camera's too, whatever the
// build does with an int that would overflow.
TEST_F(LineMaskComputation, AnOffsetFarLeftOfTheFirstPixelSkipsNothing) {
  const int width = static_cast<int>(ImagePixels(0).size()) + 100;
  CImPar& p = m_manager->m_ScanParameters;
  ScanPar::DpiX(p) = kOpt;
  ScanPar::Width(p) = width * 1200 / kOpt;
  auto activePerCamera = [&](int offsetPix) {
    // The line mask's preparation as a scan's makes it, then the walk with the offset.
    m_mask->ResetLineMask();
    m_manager->ReinitLineMask();
    m_mask->AllPixelsRequested(false);
    for (int c = 0; c < m_data->GetNrCam(); ++c) {
      m_mask->MaskAll(c);
      m_mask->MaskAllAreas(c);
    }
    EXPECT_EQ(RaisedEngineError([&] { m_manager->AddImageToLineMask(width, offsetPix, kOpt); }), "");
    std::vector<int> active;
    for (int c = 0; c < m_data->GetNrCam(); ++c) active.push_back(m_mask->GetNrActivePixels(c, eIM));
    return active;
  };
  const std::vector<int> fromZero = activePerCamera(0);
  ASSERT_GT(fromZero[1], 0) << "the width reaches into the second camera";
  for (const int offset : {-1, -1000000, INT_MIN + 1, INT_MIN}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(activePerCamera(offset), fromZero);
  }
}

TEST_F(LineMaskComputation, TooWideARequestGivesWhatTheCamerasHave) {
  Scan(kOpt, 100000);
  const int all = AllImagePixels();
  EXPECT_LT(all, 100000);
  EXPECT_EQ(ScanPar::ActualPixelsPerLine(m_manager->m_ScanParameters), all);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(m_manager->m_ScanParameters.GetPixelsPerCamera(c), static_cast<int>(ImagePixels(c).size()));
  }
  Scan(kOpt, 500);
  EXPECT_EQ(ScanPar::ActualPixelsPerLine(m_manager->m_ScanParameters), 500);
  EXPECT_EQ(m_mask->GetNrActivePixels(1, eIM), 0);
}

TEST_F(LineMaskComputation, GapPixelsGetTheirNeighboursAndNoneAtTheCameraStart) {
  m_manager->m_ActiveCalcs[eSSTC] = true;
  const int start1 = ImageStart(1);
  tPixelRangeSet gaps{};
  for (auto& r : gaps.Ranges) r = {-1, -1};
  gaps.Ranges[0] = {start1, 2};       // before the camera's first image pixel
  gaps.Ranges[1] = {start1 + 5, 3};   // before its sixth
  gaps.NrRanges = 2;
  m_data->SetMissingGapPixels(1, gaps);
  Scan(kOpt, 100000);
  std::vector<tMissingPixelSet> sets;
  m_mask->GetPixelsToAdd(1, &sets);
  ASSERT_EQ(sets.size(), 1u);  // the first gap has no left neighbour and is not inserted
  EXPECT_EQ(sets[0].Pixel1.Index, 4);
  EXPECT_EQ(sets[0].Pixel1.Action, eKeep);
  EXPECT_EQ(sets[0].Pixel2.Index, 5);
  EXPECT_EQ(sets[0].Pixel2.Action, eKeep);
  EXPECT_EQ(sets[0].NrMissingPixels, 3);
  EXPECT_EQ(sets[0].ChangeInPixels, 3);
  EXPECT_EQ(m_mask->GetNrActivePixels(1, eIM), static_cast<int>(ImagePixels(1).size()));
}

TEST_F(LineMaskComputation, GapRangesBeyondAMissingPixelSetAreRefused) {
  m_manager->m_ActiveCalcs[eSSTC] = true;
  std::vector<tPixelRange> ranges = {{ImageStart(0) + 3, kMaxMissingPixels + 1}};
  tPixelRange found{};
  EXPECT_TRUE(m_manager->IsPixelToAdd(&ranges, ImageStart(0) + 3, &found));
  // The scanner data never hands out such a range; a model's area to fix is checked too.
  m_conf.m_fix = {{100, kMaxMissingPixels + 1}};
  m_manager->m_bAllRealPixelsRequested = true;
  EXPECT_EQ(RaisedEngineError([&] { m_manager->CalculateLineMask(); }),
            "Area to fix does not fit a missing-pixel set");
}

TEST_F(LineMaskComputation, AllRealPixelsLeaveTheAreaToFixOut) {
  m_conf.m_fix = {{100, 4}};
  m_manager->m_bAllRealPixelsRequested = true;
  m_manager->CalculateLineMask();
  const int real = m_data->GetNrRealPixels(0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(m_mask->GetNrActivePixels(c), real - 4);
    std::vector<tMissingPixelSet> sets;
    m_mask->GetPixelsToAdd(c, &sets);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].Pixel1.Index, 99);
    EXPECT_EQ(sets[0].ChangeInPixels, 4);
  }
  // Twelve pixels fixed over three cameras: the areas after the left white patch move
  // four pixels left, once.
  int n, start, end, physStart, physEnd;
  m_mask->GetArea(1, eIM, &n, &start, &end);
  m_data->GetPhysicalArea(1, eIM, &physStart, &physEnd);
  EXPECT_EQ(start, physStart - 4);
}

TEST_F(LineMaskComputation, StitchDoublingTakesTheOverlapFromBothCameras) {
  // Overlap at the two seams; the outer ends of the line have none.
  m_data->SetStitchLimits(0, 0, 8);
  m_data->SetStitchLimits(1, 8, 8);
  m_data->SetStitchLimits(2, 8, 0);
  m_manager->m_ActiveCalcs[eST] = true;
  Scan(kOpt, 100000);
  EXPECT_EQ(m_mask->GetNrRandomPixels(1, eLeft), 8);
  EXPECT_EQ(m_mask->GetNrRandomPixels(0, eRight), 8);
  EXPECT_EQ(m_mask->GetNrRandomPixels(2, eLeft), 8);
  EXPECT_EQ(m_mask->GetNrRandomPixels(1, eRight), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(m_mask->GetMaskValue(1, eIM, i), 1) << i;
    EXPECT_EQ(m_mask->GetMaskValue(0, eIM, m_mask->GetNrPixels(0, eIM) - 8 + i), 1) << i;
  }
  EXPECT_EQ(m_mask->GetNrActivePixels(1, eIM), m_mask->GetNrPixels(1, eIM));

  // A width that camera 0 alone fills needs no overlap.
  Scan(kOpt, static_cast<int>(ImagePixels(0).size()));
  EXPECT_EQ(m_mask->GetNrRandomPixels(1, eLeft), 0);
  EXPECT_EQ(m_mask->GetNrActivePixels(1, eIM), 0);
}

// A stored stitch value moves each camera's image area by half of it toward its neighbour;
// one at its legal limit (the seam's stitch area) either way leaves the stitch's random
// pixels beside the image area, on the camera: at its far end they stop at the camera's
// last pixel, and the neighbour at the seam takes as few. Camera 0's image area ends 40
// pixels before its last one here, the stitch area is 40 pixels: a value of -40 moves the
// end 20 pixels on, and the random pixels ran 20 past the camera (the scan was refused).
TEST_F(LineMaskComputation, AStoredStitchValueAtTheLegalLimitKeepsTheRandomPixelsOnTheCamera) {
  constexpr int kArea = 40;
  const int last = std::min(m_mask->GetNrTotalPixels(0), m_mask->GetNrPixels(0)) - 1;
  int start, end;
  m_data->GetPhysicalArea(0, eIM, &start, &end);
  const int imageEnd = last - kArea;
  m_data->SetAreaLayout(0, eIM, start, imageEnd - start + 1, start, imageEnd - start + 1);
  // Camera 1's image area leaves room for the random pixels before it.
  m_data->GetPhysicalArea(1, eIM, &start, &end);
  m_data->SetAreaLayout(1, eIM, 2 * kArea, end - 2 * kArea + 1, 2 * kArea, end - 2 * kArea + 1);
  // Random pixels at that seam only.
  m_data->SetStitchLimits(0, 0, kArea);
  m_data->SetStitchLimits(1, kArea, 0);
  m_data->SetStitchLimits(2, 0, 0);
  m_data->DoUpdateAreasForStitchValues(true);
  m_manager->InitLineMask();
  Apply();
  m_manager->m_ActiveCalcs[eST] = true;
  struct tCase {
    int value;      // stored at the seam of cameras 0 and 1
    int endMoved;   // camera 0's image area's end moves by this much
    int random;     // the random pixels at the seam, both sides
  };
  for (const tCase& c : {tCase{kArea / 2, -kArea / 4, kArea}, tCase{kArea, -kArea / 2, kArea}, tCase{-kArea, kArea / 2, kArea / 2}}) {
    SCOPED_TRACE(testing::Message() << "stitch value " << c.value);
    m_data->SetCameraBoundaryStitchValue(0, 0, c.value);
    ASSERT_EQ(m_data->ActivateCurrentStitchValues(), 0);
    ASSERT_EQ(RaisedEngineError([&] { Apply(); }), "");
    int n, maskStart, maskEnd;
    m_mask->GetArea(0, eIM, &n, &maskStart, &maskEnd);
    EXPECT_EQ(maskEnd - m_mask->GetRandomStitchPixels(0, eRight), imageEnd + c.endMoved);
    EXPECT_LE(maskEnd, last);
    EXPECT_EQ(m_mask->GetRandomStitchPixels(0, eRight), c.random);
    EXPECT_EQ(m_mask->GetRandomStitchPixels(1, eLeft), c.random);
  }
}

// Everything the walk leaves in the line mask, per camera, and the counts it reports.
struct tWalkResult {
  std::vector<std::vector<unsigned char>> masks;
  std::vector<std::vector<int>> areas;  // per area: every field of tMaskArea
  std::vector<std::vector<int>> sets;   // per missing-pixel set: every field
  std::vector<int> counts;              // active and random pixels per camera, line totals
};

bool operator==(const tWalkResult& a, const tWalkResult& b) {
  return a.masks == b.masks && a.areas == b.areas && a.sets == b.sets && a.counts == b.counts;
}

TEST_F(LineMaskComputation, StretchesTakenAsRunsMatchThePixelByPixelWalk) {
  // The per-pixel trace makes the walk go pixel by pixel, as it did before stretches were
  // taken in runs; both walks must leave the same mask, areas, sets and counts.
  m_data->SetStitchLimits(0, 0, 8);
  m_data->SetStitchLimits(1, 8, 8);
  m_data->SetStitchLimits(2, 8, 0);
  Apply();
  const int n0 = static_cast<int>(ImagePixels(0).size());
  struct tCase {
    int dpiX, width, offset;
    bool stitch;
  };
  const tCase cases[] = {
      {kOpt, 100000, 0, true},       // every pixel, doubling at both seams
      {kOpt, n0 - 3, 0, true},       // width reached just before the first seam
      {kOpt, n0 + 4, 0, true},       // width reached inside the second camera's overlap
      {kOpt / 2, 100000, 0, false},  // every second pixel, the pattern across the seams
      {kOpt * 2 / 3, 1500, 37, true},
      {97, 100000, n0 + 10, true},   // an uneven ratio from inside the second camera
      {kOpt, 200, n0 + 10, false},
  };
  auto walk = [&](const tCase& tc) {
    m_manager->m_ActiveCalcs[eST] = tc.stitch;
    Apply();
    Scan(tc.dpiX, tc.width, tc.offset);
    tWalkResult r;
    for (int c = 0; c < 3; ++c) {
      const tCamMask& cam = m_mask->Camera(c);
      r.masks.push_back(cam.Mask);
      for (const tMaskArea& a : cam.Area) {
        r.areas.push_back({a.NrPxs, a.NrActivePxs, a.IdxStart, a.IdxEnd, a.IdxStartMasked, a.IdxEndMasked,
                           a.IdxStartMaskedAbs, a.IdxEndMaskedAbs});
      }
      for (const tMissingPixelSet& set : cam.MissingPixelSets) {
        std::vector<int> fields = {set.Pixel1.Index, set.Pixel1.Action,    set.Pixel2.Index,     set.Pixel2.Action,
                                   set.NrMissingPixels, set.NrPixelsToBeAdded, set.ChangeInPixels};
        fields.insert(fields.end(), std::begin(set.IncludedInImage), std::end(set.IncludedInImage));
        r.sets.push_back(fields);
      }
      r.counts.insert(r.counts.end(), {cam.NrActivePxs, cam.NrRandomPixels[0], cam.NrRandomPixels[1],
                                       m_manager->m_ScanParameters.GetPixelsPerCamera(c)});
    }
    for (int t = 0; t < NR_AREA_TYPES; ++t) r.counts.push_back(m_mask->GetTotNrActivePixels(eAreaType(t)));
    r.counts.push_back(ScanPar::ActualPixelsPerLine(m_manager->m_ScanParameters));  // last
    return r;
  };
  qx::testing::TempDir dir;
  for (const tCase& tc : cases) {
    SCOPED_TRACE(testing::Message() << "dpiX " << tc.dpiX << ", width " << tc.width << ", offset " << tc.offset);
    const tWalkResult runs = walk(tc);
    CLog::CreateLog(1, dir.File("trace.log").c_str(), false);
    g_iLogLevel = 4;
    const tWalkResult pixels = walk(tc);
    g_iLogLevel = 0;
    CLog::EndLog();
    EXPECT_GT(runs.counts.back(), 0);
    EXPECT_TRUE(runs == pixels);
  }
}

TEST_F(LineMaskComputation, UnequalOverlapsAreCutToTheSmallerOne) {
  m_data->SetStitchLimits(0, 0, 8);
  m_data->SetStitchLimits(1, 5, 8);
  m_data->SetStitchLimits(2, 8, 0);
  m_manager->m_ActiveCalcs[eST] = true;
  ASSERT_EQ(RaisedEngineError([&] { m_manager->ReinitLineMask(); }), "");
  EXPECT_EQ(m_mask->GetRandomStitchPixels(0, eRight), 5);
  EXPECT_EQ(m_mask->GetRandomStitchPixels(1, eLeft), 5);
  int n, start, end, physStart, physEnd;
  m_mask->GetArea(0, eIM, &n, &start, &end);
  m_data->GetPhysicalArea(0, eIM, &physStart, &physEnd);
  EXPECT_EQ(end, physEnd + 5);
}

TEST_F(LineMaskComputation, ACameraCountOfZeroIsAnErrorNotADivision) {
  m_manager->m_NrCam = 0;
  EXPECT_EQ(RaisedEngineError([&] { m_manager->CalculateLineMask(); }), "No cameras in the line mask");
  m_manager->m_bAllRealPixelsRequested = true;
  EXPECT_EQ(RaisedEngineError([&] { m_manager->CalculateLineMask(); }), "No cameras in the line mask");
  EXPECT_EQ(RaisedEngineError([&] { m_manager->AddImageToLineMask(10, 0, kOpt); }), "No cameras in the line mask");
}

TEST_F(LineMaskComputation, OutputTypesThatCannotBeMetAreRefused) {
  m_manager->m_ActiveCalcs[eLA] = true;
  ScanPar::OutputType(m_manager->m_ScanParameters) = eRealPixels;
  EXPECT_EQ(RaisedEngineError([&] { Scan(kOpt, 100); }),
            "Error in requested output type (real/total pixels && overlap in scan)");
  ScanPar::OutputType(m_manager->m_ScanParameters) = 7;
  EXPECT_EQ(RaisedEngineError([&] { Scan(kOpt, 100); }), "Error in requested output type (unknown output type)");
}

TEST_F(LineMaskComputation, TheBitmapOfAComputedMaskHoldsItsPixels) {
  m_manager->m_ActiveCalcs[eLGO] = true;
  Scan(kOpt / 2, 700);
  int total = 0;
  for (int c = 0; c < 3; ++c) total += m_mask->GetNrActivePixels(c);
  std::vector<unsigned char> bitmap(1024);
  int offset[8], length[8];
  m_manager->CalcControlRAMBuffer(8, offset, length, bitmap.data(), 1024, false, false, false, eOE_None, 0, 1,
                                  nullptr);
  int bits = 0;
  for (unsigned char b : bitmap) bits += __builtin_popcount(b);
  EXPECT_EQ(bits, total);
  EXPECT_GT(m_mask->GetNrActivePixels(0, eDW_L), 0);  // the patch is transferred too
  EXPECT_EQ(m_manager->GetControlRAMNrBytes()[1], 3 * m_mask->GetNrActivePixels(1));
}

// ---- Black and white points -------------------------------------------------------------

std::vector<std::uint8_t> BWBuffer(int white, int black) {
  std::vector<std::uint8_t> buffer(24);
  for (int ch = 0; ch < 3; ++ch) {
    std::memcpy(&buffer[4 * ch], &white, 4);
    std::memcpy(&buffer[12 + 4 * ch], &black, 4);
  }
  return buffer;
}

TEST_F(LineMaskComputation, BlackAndWhitePointsAreMappedToTheScannersUnits) {
  struct Case {
    int white, black;
    int wpIn, bpIn;
    bool neutral;
  } cases[] = {
      {65535, 0, 54998, 0, false}, {70000, 0, 54998, 0, false}, {65534, 0, 54997, 0, false},
      {304, 0, 255, 0, true},      {255, 0, 214, 0, false},     {0, 0, 0, 0, false},
      {304, 70000, 255, 65535, false},
  };
  EXPECT_FALSE(m_manager->HasNeutralBWPoints());
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> buffer = BWBuffer(c.white, c.black);
    m_manager->SetBWPointBuffer(buffer.data(), 24);
    for (int ch = 0; ch < 4; ++ch) {
      CImPar& p = m_manager->m_ScanParameters;
      EXPECT_EQ(ScanPar::BWPoint(p, ch, ScanPar::eWP_In), c.wpIn) << c.white << " channel " << ch;
      EXPECT_EQ(ScanPar::BWPoint(p, ch, ScanPar::eWP_Out), 255);
      EXPECT_EQ(ScanPar::BWPoint(p, ch, ScanPar::eBP_In), c.bpIn);
      EXPECT_EQ(ScanPar::BWPoint(p, ch, ScanPar::eBP_Out), 0);
    }
    EXPECT_EQ(m_manager->HasNeutralBWPoints(), c.neutral) << c.white;
  }
  const std::vector<std::uint8_t> buffer = BWBuffer(1000, 7);
  for (int length : {20, 28}) {
    EXPECT_EQ(RaisedEngineError([&] { m_manager->SetBWPointBuffer(buffer.data(), length); }),
              "unexpected buffer length in SetBWPointBuffer");
  }
  EXPECT_EQ(ScanPar::BWPoint(m_manager->m_ScanParameters, 0, ScanPar::eBP_In), 65535);  // nothing stored
}

// ---- The scan-settings log --------------------------------------------------------------

// The engine's output side for the settings line.
class FakeEngine : public qx::testing::CRecordingSWS {
 public:
  explicit FakeEngine(int cameras) {
    ScanPar::ColorsPerPixel(m_output) = 3;
    ScanPar::BytesPerSample(m_output) = 2;
    ScanPar::OutputType(m_output) = eUnstitched;
    m_output.SetNrCam(cameras);
    for (int c = 0; c < cameras; ++c) m_output.SetPixelsPerCamera(c, 1000 + c);
  }
  void GetInputParameters(CImPar* p) override { *p = m_output; }
  void GetOutputParameters(CImPar* p) override { *p = m_output; }
  CImPar m_output;
};

// Fields of one comma-separated line, blanks around them removed.
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) {
    const std::size_t first = field.find_first_not_of(' ');
    const std::size_t last = field.find_last_not_of(' ');
    fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
  }
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(LineMaskComputation, ScanSettingsRowsAreWholeForEveryCameraCount) {
  for (int cameras = 1; cameras <= 7; ++cameras) {
    Make(cameras);
    FakeEngine engine(cameras);
    m_manager->SetEngine(&engine);
    CImPar& p = m_manager->m_ScanParameters;
    ScanPar::DpiX(p) = 150;
    ScanPar::DpiY(p) = 300;
    ScanPar::RequestedDpiX(p) = 100;
    ScanPar::RequestedDpiY(p) = 200;
    ScanPar::Width(p) = 12345;
    ScanPar::Height(p) = 678;
    ScanPar::OffsetX(p) = 11;
    ScanPar::OffsetY(p) = 22;
    ScanPar::SaturationLevel(p) = 100;
    m_manager->m_RequestedColorsPerPixel = 1;
    m_manager->m_Speed = 7;
    m_manager->m_ActiveCalcs[eST] = true;
    m_manager->m_ActiveCalcs[eSCA2] = true;

    qx::testing::ScopedSettingsFolders folders;
    folders.WriteFixedIni("[LOGGING]\nLOG_SCANSETTINGS=1\n");
    OpenLogSettings(m_manager.get());
    LogScanSettings(m_manager.get(), 0xE0);
    LogScanSettings(m_manager.get(), 7);
    LogText("note");
    CloseLogSettings();
    const std::string path = folders.FixedFolder() + "/ScanSettings.csv";
    const std::vector<std::string> lines = Lines(qx::testing::TempDir::Read(path));
    ASSERT_EQ(lines.size(), 5u) << cameras;
    const std::vector<std::string> names = CsvFields(lines[0]);
    const std::vector<std::string> second = CsvFields(lines[1]);
    const std::vector<std::string> row = CsvFields(lines[2]);
    ASSERT_EQ(names.size(), 39u + cameras);
    ASSERT_EQ(second.size(), names.size());
    ASSERT_EQ(row.size(), names.size()) << lines[2];
    auto value = [&](const std::string& name, int nth = 0) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name && nth-- == 0) return row[i];
      }
      return std::string("<missing " + name + ">");
    };
    EXPECT_EQ(row[0], "scanScan");
    EXPECT_EQ(value("mode"), "0xE0");
    EXPECT_EQ(value("rgb/gray", 0), "8");
    EXPECT_EQ(value("rgb/gray", 1), "24");
    EXPECT_EQ(value("dpix"), "150");
    EXPECT_EQ(value("dpiy"), "300");
    EXPECT_EQ(value("req dpix"), "100");
    EXPECT_EQ(value("req dpiy"), "200");
    EXPECT_EQ(value("binning"), std::to_string(kOpt));
    EXPECT_EQ(value("speed"), "7");
    EXPECT_EQ(value("width"), "12345");
    EXPECT_EQ(value("height"), "678");
    EXPECT_EQ(value("offx"), "11");
    EXPECT_EQ(value("offy"), "22");
    EXPECT_EQ(value("colorspace"), "1");
    EXPECT_EQ(value("satlvl"), "100");
    EXPECT_EQ(value("pixel type"), "Unstitched");
    EXPECT_EQ(value("BP", 3), "0");
    EXPECT_EQ(value("WP", 3), "255");
    EXPECT_EQ(value("LGO"), "0");
    EXPECT_EQ(value("ST"), "1");
    EXPECT_EQ(value("SCA2"), "1");
    int total = 0;
    for (int c = 0; c < cameras; ++c) {
      EXPECT_EQ(value("ppc" + std::to_string(c)), std::to_string(1000 + c)) << cameras;
      total += 1000 + c;
    }
    EXPECT_EQ(value("ppl"), std::to_string(total));
    EXPECT_EQ(value("bpl"), std::to_string(total * 3 * 2));
    EXPECT_EQ(lines[3].substr(0, 14), "scanScan,   7,");
    EXPECT_EQ(lines[4], "--- note ---");
    struct stat info{};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(LineMaskComputation, TheScanSettingsLogIsNeverWrittenThroughALink) {
  qx::testing::ScopedSettingsFolders folders;
  folders.WriteFixedIni("[LOGGING]\nLOG_SCANSETTINGS=1\n");
  const std::string target = folders.Dir().Write("elsewhere", "kept\n");
  ASSERT_EQ(::symlink(target.c_str(), (folders.FixedFolder() + "/ScanSettings.csv").c_str()), 0);
  OpenLogSettings(m_manager.get());
  LogScanSettings(m_manager.get(), 0);
  CloseLogSettings();
  EXPECT_EQ(qx::testing::TempDir::Read(target), "kept\n");

  // Without the key nothing is opened.
  qx::testing::ScopedSettingsFolders off;
  OpenLogSettings(m_manager.get());
  EXPECT_FALSE(g_ScanSettingsLog.IsOpened());
}

}  // namespace
