/*
 * Checks the behaviour of CLineMask through its public calls: which camera pixels are transferred,
 * how the counts per area, camera and area type follow, and which calls are refused. Make prepares
 * a mask, SetArea places areas on it, pixels are masked or unmasked, and the state is read back
 * through getters or the struct from Camera(). Refusals run as lambdas in RaisedEngineError, whose
 * result is the error text, or an empty string when nothing was raised. Pixel numbers given with
 * an area type count from the area's start, while SetArea and MaskOnePixel take camera positions.
 */
#include "engine/line_mask.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scanner_data.h"
#include "testing/engine_error.h"

namespace {

using qx::testing::RaisedEngineError;

// A line mask with one mode of `dpi` and cameras of `pixels` mask pixels each, applied.
void Make(CLineMask& mask, int cameras, int pixels, int dpi = 300) {
  // The order matters: SetNrCam raises until there are modes, and SetNrPixels raises until a mode
  // is applied. The resolution is stored for the applied mode, so it too has to follow
  // ApplyModeByIndex.
  mask.SetNrModes(1);
  mask.SetNrCam(cameras);
  mask.ApplyModeByIndex(0);
  mask.SetOpticalResolution(dpi);
  for (int c = 0; c < cameras; ++c) {
    mask.SetNrPixels(c, pixels);
    mask.SetNrTotalPixels(c, pixels);
    mask.MaskAll(c);
  }
}

TEST(LineMask, UnmaskAndMaskKeepTheThreeCountsAndRefuseRepeats) {
  CLineMask mask;
  Make(mask, 2, 100);
  // The area holds 59 - 10 + 1 = 50 pixels, so its valid pixel numbers are 0 to 49. SetArea leaves
  // the pixels of a new area active; without MaskArea the Unmask calls below would be refused as
  // repeats.
  mask.SetArea(1, eIM, 10, 59);
  mask.MaskArea(1, eIM);
  mask.Unmask(1, eIM, 3);
  mask.Unmask(1, eIM, 4);
  EXPECT_EQ(mask.GetNrActivePixels(1, eIM), 2);
  EXPECT_EQ(mask.GetNrActivePixels(1), 2);
  EXPECT_EQ(mask.GetTotNrActivePixels(eIM), 2);
  EXPECT_EQ(mask.GetMaskValue(1, eIM, 3), 1);

  // Pixel 50 is one past the last of the 50, and camera 2 is one past the last of two. The area
  // type is cast from 7 to get a value outside the enum's list.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* error;
  } cases[] = {
      {"unmask twice", [&] { mask.Unmask(1, eIM, 3); }, "pixel already unmasked"},
      {"mask a masked pixel", [&] { mask.Mask(1, eIM, 5); }, "pixel already masked"},
      {"pixel before the area", [&] { mask.Unmask(1, eIM, -1); }, "invalid pixel number"},
      {"pixel after the area", [&] { mask.Mask(1, eIM, 50); }, "invalid pixel number"},
      {"value after the area", [&] { mask.GetMaskValue(1, eIM, 50); }, "invalid pixel number"},
      {"camera beyond the count", [&] { mask.Unmask(2, eIM, 0); }, "invalid camera number"},
      {"negative camera", [&] { mask.GetNrPixels(-1); }, "invalid camera number"},
      {"area type", [&] { mask.Unmask(0, eAreaType(7), 0); }, "Unhandled AreaType"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RaisedEngineError(c.call), c.error) << c.name;
  }
  // The refused calls must not have touched a counter, so the area, camera and area type counts
  // still show the two pixels unmasked above.
  EXPECT_EQ(mask.GetNrActivePixels(1, eIM), 2);
  EXPECT_EQ(mask.GetNrActivePixels(1), 2);
  EXPECT_EQ(mask.GetTotNrActivePixels(eIM), 2);

  mask.Mask(1, eIM, 3);
  EXPECT_EQ(mask.GetNrActivePixels(1, eIM), 1);
  EXPECT_EQ(mask.GetTotNrActivePixels(eIM), 1);
}

TEST(LineMask, SetNrCamIsRefusedWholeAndLeavesTheCamerasAsTheyWere) {
  CLineMask mask;
  // Without SetNrModes there is no mode to hold cameras, so the call raises and the camera count
  // stays 0.
  EXPECT_EQ(RaisedEngineError([&] { mask.SetNrCam(2); }), "Modes not yet inited in line mask");
  EXPECT_EQ(mask.GetNrCam(), 0);

  Make(mask, 2, 40);
  mask.SetArea(0, eIM, 0, 9);
  // The values lie just outside both ends of the valid range 1 to kMaxNrCameras. Only the fact
  // that an error is raised is tested, not its text; the pixel and active counts prove that the
  // old cameras were not cleared before the check.
  for (int bad : {0, -1, kMaxNrCameras + 1}) {
    EXPECT_NE(RaisedEngineError([&] { mask.SetNrCam(bad); }), "") << bad;
    EXPECT_EQ(mask.GetNrCam(), 2);
    EXPECT_EQ(mask.GetNrPixels(1), 40);
    EXPECT_EQ(mask.GetNrActivePixels(0, eIM), 10);
  }
}

TEST(LineMask, ApplyModeTakesTheLastMatchAndIndicesAreChecked) {
  CLineMask mask;
  mask.SetNrModes(3);
  const int dpis[] = {300, 600, 300};
  // Each mode has to be applied before its resolution can be set. Modes 0 and 2 both get 300, so
  // the lookup below has two matches and must settle on index 2.
  for (int m = 0; m < 3; ++m) {
    mask.ApplyModeByIndex(m);
    mask.SetOpticalResolution(dpis[m]);
  }
  EXPECT_TRUE(mask.ApplyMode(300));
  EXPECT_EQ(mask.GetAppliedModeIndex(), 2);
  EXPECT_EQ(RaisedEngineError([&] { mask.ApplyMode(1200); }), "Mode not found in CLineMask");
  for (int bad : {-1, 3}) {
    EXPECT_EQ(RaisedEngineError([&] { mask.ApplyModeByIndex(bad); }), "Incorrect mode index in linemask");
  }
  // Neither the unknown resolution nor the bad indices may change the applied mode.
  EXPECT_EQ(mask.GetAppliedModeIndex(), 2);
  EXPECT_EQ(RaisedEngineError([&] { mask.SetNrModes(CScannerData::kMaxNrModes + 1); }),
            "Impossible number of modes in line mask");
}

TEST(LineMask, SetAreaGivesEmptyAreasAndRefusesAreasBeyondTheMask) {
  CLineMask mask;
  Make(mask, 1, 1000);
  // 10..9 has length 0, and -1..5 counts as empty because it starts before the mask, although its
  // bounds span seven positions. Both still return the bounds they were given. 999..999 is the
  // shortest area that holds a pixel.
  struct Case {
    int start, end, pixels;
  } cases[] = {{10, 9, 0}, {-1, 5, 0}, {0, 999, 1000}, {999, 999, 1}};
  for (const Case& c : cases) {
    mask.SetArea(0, eDW_L, c.start, c.end);
    int n, start, end;
    mask.GetArea(0, eDW_L, &n, &start, &end);
    EXPECT_EQ(n, c.pixels) << c.start << ".." << c.end;
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(mask.GetNrActivePixels(0, eDW_L), c.pixels);
  }
  // The mask has positions 0 to 999, so an area ending at 1000 is one too long. The refusal must
  // leave the earlier area of 100 pixels in place.
  mask.SetArea(0, eIM, 100, 199);
  EXPECT_EQ(RaisedEngineError([&] { mask.SetArea(0, eIM, 900, 1000); }), "Area beyond the line mask");
  EXPECT_EQ(mask.GetNrPixels(0, eIM), 100);
}

TEST(LineMask, AShorterMaskIsCutAndNoAreaReachesBeyondIt) {
  CLineMask mask;
  Make(mask, 1, 100);
  mask.SetArea(0, eIM, 50, 99);
  mask.MaskArea(0, eIM);
  // Area pixel 10 is camera pixel 50 + 10 = 60, the first one lost when the mask is cut to 60
  // pixels.
  mask.Unmask(0, eIM, 10);
  mask.SetNrPixels(0, 60);
  EXPECT_EQ(mask.GetNrPixels(0), 60);
  EXPECT_EQ(mask.GetMaskValue(0, eIM, 9), 0);  // pixel 59, kept
  EXPECT_EQ(RaisedEngineError([&] { mask.Unmask(0, eIM, 20); }), "invalid pixel number");
  // This pixel was unmasked before the cut, yet the error is about its number and not about a
  // repeat.
  EXPECT_EQ(RaisedEngineError([&] { mask.Unmask(0, eIM, 10); }), "invalid pixel number");
  // With 120 pixels the area reaches camera pixel 50 + 40 = 90 again.
  mask.SetNrPixels(0, 120);
  EXPECT_EQ(mask.GetMaskValue(0, eIM, 40), 0);  // a grown mask is not transferred
}

TEST(LineMask, MaskOnePixelChecksThePixel) {
  CLineMask mask;
  Make(mask, 1, 50);
  mask.UnmaskAll(0);
  // No area is set here; the number is a camera position. Of 50 active pixels the last is masked,
  // leaving 49, and the three refused calls must keep that count.
  mask.MaskOnePixel(0, 49);
  EXPECT_EQ(mask.GetNrActivePixels(0), 49);
  EXPECT_EQ(RaisedEngineError([&] { mask.MaskOnePixel(0, 50); }), "invalid pixel number");
  EXPECT_EQ(RaisedEngineError([&] { mask.MaskOnePixel(0, -1); }), "invalid pixel number");
  EXPECT_EQ(RaisedEngineError([&] { mask.MaskOnePixel(0, 49); }), "pixel already masked");
  EXPECT_EQ(mask.GetNrActivePixels(0), 49);
}

TEST(LineMask, FirstAndLastMaskedPixelAreCameraIndices) {
  CLineMask mask;
  Make(mask, 1, 300);
  mask.SetArea(0, eIM, 100, 199);
  mask.MaskArea(0, eIM);
  // "Masked" in these two names means pixels with mask value 1, the ones Unmask sets. With none in
  // the area the answer is -1; otherwise it is the area start plus the pixel number, 100 + 2 and
  // 100 + 7.
  EXPECT_EQ(mask.GetFirstMaskedPixel(0, eIM), -1);
  EXPECT_EQ(mask.GetLastMaskedPixel(0, eIM), -1);
  mask.Unmask(0, eIM, 2);
  mask.Unmask(0, eIM, 7);
  EXPECT_EQ(mask.GetFirstMaskedPixel(0, eIM), 102);
  EXPECT_EQ(mask.GetLastMaskedPixel(0, eIM), 107);
}

TEST(LineMask, CheckAreasFindsOverlapsAndReversedAreas) {
  struct Case {
    int imStart, imEnd;
    // The other area covers 0..49, so starting at 50 only touches it and is fine, while 49 shares
    // one pixel and 0..10 shares eleven.
    bool ok;
  } cases[] = {{60, 999, true}, {50, 999, true}, {49, 999, false}, {0, 10, false}, {999, 999, true}};
  for (const Case& c : cases) {
    CLineMask mask;
    Make(mask, 1, 1000);
    mask.SetArea(0, eDW_L, 0, 49);
    mask.SetArea(0, eIM, c.imStart, c.imEnd);
    EXPECT_EQ(mask.CheckAreas(0), c.ok) << c.imStart;
  }
  CLineMask mask;
  Make(mask, 1, 1000);
  mask.SetArea(0, eIM, 60, 999);
  EXPECT_TRUE(mask.Compare2Areas(0, eIM, eKP_L));  // an absent area overlaps nothing
  EXPECT_EQ(RaisedEngineError([&] { mask.CheckAreas(1); }), "invalid camera number");
}

TEST(LineMask, GetNextAreaVisitsAreasInLineOrderAndEnds) {
  CLineMask mask;
  Make(mask, 1, 65536);
  // The areas are set out of line order on purpose, so the visiting order must come from their
  // positions and not from the order of the calls.
  mask.SetArea(0, eIM, 60, 999);
  mask.SetArea(0, eDW_L, 0, 49);
  mask.SetArea(0, eDB_R, 1000, 1009);
  mask.SetArea(0, eKP_R, 1000, 1003);  // shares its start with "DB R"
  mask.SetArea(0, eCCD_BL, 65000, 65001);
  std::vector<int> order;
  mask.RestartAreas(0);
  // RestartAreas puts the walk back at the first area, and a negative result ends it. The limit of
  // 20 keeps a walk that never ends from hanging the test.
  for (int t = mask.GetNextArea(0); t >= 0 && order.size() < 20; t = mask.GetNextArea(0)) order.push_back(t);
  EXPECT_EQ(order, (std::vector<int>{eDW_L, eIM, eDB_R, eKP_R, eCCD_BL}));

}

TEST(LineMask, IndexAreasPlacesTransferredPixelsAcrossCameras) {
  CLineMask mask;
  Make(mask, 2, 1000);
  mask.SetArea(0, eIM, 100, 599);
  mask.SetArea(1, eIM, 100, 399);
  // New areas are active, so they are masked first; otherwise the Unmask calls would raise.
  mask.MaskAllAreas(0);
  mask.MaskAllAreas(1);
  for (int i = 0; i < 400; ++i) mask.Unmask(0, eIM, i);
  for (int i = 0; i < 300; ++i) mask.Unmask(1, eIM, i);
  mask.IndexAreas(0);
  const tMaskArea& a = mask.Camera(1).Area[eIM];
  // Camera 0 transfers 400 pixels and camera 1 transfers 300. The plain indices count within the
  // camera, 0 to 299; the Abs ones continue after camera 0, 400 to 699.
  EXPECT_EQ(a.IdxStartMasked, 0);
  EXPECT_EQ(a.IdxEndMasked, 299);
  EXPECT_EQ(a.IdxStartMaskedAbs, 400);
  EXPECT_EQ(a.IdxEndMaskedAbs, 699);
  EXPECT_EQ(mask.GetTotNrActivePixels(eIM), 700);
}

// Random areas and masks: the transferred pixels of every present area follow each other
// over all cameras without gap or overlap, and the counts add up.
TEST(LineMask, IndexAreasRangesAreContiguousOnRandomMasks) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 random(1234);
  for (int round = 0; round < 200; ++round) {
    const int cameras = 1 + static_cast<int>(random() % kMaxNrCameras);
    const int pixels = 50 + static_cast<int>(random() % 400);
    CLineMask mask;
    Make(mask, cameras, pixels);
    for (int c = 0; c < cameras; ++c) {
      // Up to seven disjoint areas in a random order of types.
      int types[NR_AREA_TYPES] = {0, 1, 2, 3, 4, 5, 6};
      std::shuffle(std::begin(types), std::end(types), random);
      int at = 0;
      for (int t : types) {
        // About a quarter of the types are left out. The others get 1 to 40 pixels after a gap of
        // 0 to 9, and placing stops at the first area that would pass the end of the mask.
        if (random() % 4 == 0) continue;
        const int length = 1 + static_cast<int>(random() % 40);
        const int start = at + static_cast<int>(random() % 10);
        if (start + length > pixels) break;
        mask.SetArea(c, eAreaType(t), start, start + length - 1);
        at = start + length;
      }
      mask.MaskAll(c);
      for (int p = 0; p < pixels; ++p) {
        if (random() % 3 == 0) {
          // Through the mask bytes of the whole camera, areas or not.
          mask.UnmaskAll(c);
          break;
        }
      }
      // About half of the cameras start fully masked again, so that both full and sparse masks get
      // indexed.
      if (random() % 2) mask.MaskAll(c);
      for (int t = 0; t < NR_AREA_TYPES; ++t) {
        for (int i = 0; i < mask.GetNrPixels(c, eAreaType(t)); ++i) {
          // The value is read first because unmasking an active pixel raises.
          if (random() % 2 && mask.GetMaskValue(c, eAreaType(t), i) == 0) mask.Unmask(c, eAreaType(t), i);
        }
      }
    }
    mask.IndexAreas(0);
    // Carries on over cameras and areas, giving the absolute index at which the next area with
    // transferred pixels must start.
    int running = 0;
    int total[NR_AREA_TYPES] = {};
    for (int c = 0; c < cameras; ++c) {
      const tCamMask& cam = mask.Camera(c);
      int sum = 0;
      mask.RestartAreas(c);
      for (int t = mask.GetNextArea(c); t >= 0; t = mask.GetNextArea(c)) {
        const tMaskArea& a = cam.Area[t];
        int ones = 0;
        for (int p = a.IdxStart; p < a.IdxStart + std::max(a.NrPxs, 0); ++p) ones += cam.Mask[p];
        ASSERT_EQ(a.NrActivePxs, ones);
        sum += a.NrActivePxs;
        total[t] += a.NrActivePxs;
        // An area without transferred pixels has no index range to compare and does not move the
        // running index.
        if (a.NrActivePxs >= 1) {
          ASSERT_EQ(a.IdxStartMaskedAbs, running) << "round " << round << " camera " << c << " area " << t;
          ASSERT_EQ(a.IdxEndMaskedAbs - a.IdxStartMaskedAbs + 1, a.NrActivePxs);
          ASSERT_EQ(a.IdxEndMasked - a.IdxStartMasked + 1, a.NrActivePxs);
          running += a.NrActivePxs;
        }
      }
      // UnmaskAll also sets pixels in the gaps between areas, but after IndexAreas the camera
      // count holds only those inside areas.
      ASSERT_EQ(cam.NrActivePxs, sum);
    }
    for (int t = 0; t < NR_AREA_TYPES; ++t) ASSERT_EQ(mask.GetTotNrActivePixels(eAreaType(t)), total[t]);
    EXPECT_EQ(RaisedEngineError([&] { mask.LogAreas(); }), "");
  }
}

TEST(LineMask, IndexAreasWithFixedPixelsMovesTheAreasAfterTheWhitePatchOnce) {
  CLineMask mask;
  Make(mask, 2, 1000);
  for (int c = 0; c < 2; ++c) {
    mask.SetArea(c, eDW_L, 0, 49);
    mask.SetArea(c, eIM, 60, 959);
    mask.SetArea(c, eDB_R, 970, 989);
  }
  // With this set, the count covers the whole camera: 1000 - 8 = 992 below, not the 970 pixels
  // inside the three areas.
  mask.AllPixelsRequested(true);
  // The shift of 8 is taken from the positions given to SetArea, 60 - 8 = 52 and 970 - 8 = 962, so
  // a second indexing must not move the areas further.
  for (int repeat = 0; repeat < 2; ++repeat) {
    mask.IndexAreas(8);
    EXPECT_EQ(mask.GetNrFixAreaPixelsAfterWhitePatchLeft(), 8);
    int n, start, end;
    mask.GetArea(1, eDW_L, &n, &start, &end);
    EXPECT_EQ(start, 0);
    mask.GetArea(1, eIM, &n, &start, &end);
    EXPECT_EQ(start, 52) << "indexing " << repeat + 1;
    EXPECT_EQ(end, 951);
    mask.GetArea(1, eDB_R, &n, &start, &end);
    EXPECT_EQ(start, 962);
    EXPECT_EQ(mask.GetNrActivePixels(1), 992);
    int active, absStart, absEnd;
    mask.GetAreaAbs(1, eIM, &active, &absStart, &absEnd);
    // Camera 0 contributes 992 pixels before the 52 that precede the area in camera 1.
    EXPECT_EQ(absStart, 992 + 52);
  }
  mask.IndexAreas(0);  // no fixed pixels: the areas return to where they were set
  int n, start, end;
  mask.GetArea(0, eIM, &n, &start, &end);
  EXPECT_EQ(start, 60);
}

TEST(LineMask, MissingPixelSetsCountTheirChangeAndAreBounded) {
  CLineMask mask;
  Make(mask, 1, 100);
  // The change is the number of pixels to add less one for each neighbour marked eRemove: 3 - 2 =
  // 1, 3 - 0 = 3 and 3 - 1 = 2.
  struct Case {
    tAction left, right;
    int change;
  } cases[] = {{eRemove, eRemove, 1}, {eKeep, eNotUsed, 3}, {eRemove, eKeep, 2}};
  for (const Case& c : cases) {
    tMissingPixelSet set{};
    set.Pixel1 = {4, c.left};
    set.Pixel2 = {5, c.right};
    set.NrMissingPixels = 3;
    set.NrPixelsToBeAdded = 3;
    mask.AddMissingPixelSet(0, set);
  }
  std::vector<tMissingPixelSet> sets;
  mask.GetPixelsToAdd(0, &sets);
  ASSERT_EQ(sets.size(), 3u);
  for (std::size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i].ChangeInPixels, cases[i].change);

  tMissingPixelSet tooMany{};
  tooMany.NrMissingPixels = kMaxMissingPixels + 1;
  EXPECT_EQ(RaisedEngineError([&] { mask.AddMissingPixelSet(0, tooMany); }), "Too many missing pixels in one set");
  mask.ClearMissingPixelSet(0);
  // The vector still holds the three earlier sets, so this also shows that the call empties it.
  mask.GetPixelsToAdd(0, &sets);
  EXPECT_TRUE(sets.empty());
}

TEST(LineMask, SegmentLayoutsAreChecked) {
  CLineMask mask;
  Make(mask, 1, 100);
  mask.SetNrSegments(0, 2);
  // The parts add up to the segment total, 2 + 3 + 40 + 5 = 50. With two segments the valid
  // numbers are 0 and 1.
  mask.SetSegmentLayout(0, eColorTone, 1, 50, 2, 3, 40, 5);
  EXPECT_EQ(mask.Camera(0).SegmentLayout[eColorTone][1].ImagePixels, 40);
  EXPECT_EQ(RaisedEngineError([&] { mask.SetSegmentLayout(0, eColorTone, 2, 50, 2, 3, 40, 5); }),
            "invalid segment number");
  EXPECT_EQ(RaisedEngineError([&] { mask.SetSegmentLayout(1, eColorTone, 0, 50, 2, 3, 40, 5); }),
            "invalid camera number");
  EXPECT_EQ(RaisedEngineError([&] { mask.SetNrSegments(0, kMaxNrSegments + 1); }),
            "Impossible number of segments in line mask");
}

TEST(LineMask, CameraOperationsNeedAnAppliedMode) {
  CLineMask mask;
  // Modes and cameras can be set up without an applied mode; the pixel count is stored per mode
  // and cannot.
  mask.SetNrModes(1);
  mask.SetNrCam(1);
  EXPECT_EQ(RaisedEngineError([&] { mask.SetNrPixels(0, 10); }), "No mode applied in line mask");
}

}  // namespace
