// The engine's scanner data filled from design data and calibration records as a scanner
// would send them: mode and camera counts, then a stream of records, each one setter of
// the model with its arguments (layouts, areas, segments, gap sets, local factors, stitch
// values, delays, match values, offsets, scaling ranges), with queries of the derived
// values in between. Refused records raise the engine error (a plain character string)
// and must leave a model that every later record and query can still use.
//
// Input (little-endian): byte 0 mode count, byte 1 camera count (signed), then records:
// one opcode byte followed by its arguments, each camera, side, colour, point or index a
// signed byte and every other value a signed 32-bit integer.

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/scanner_data.h"
#include "fuzz/fuzz_records.h"

using qx::fuzz::Records;
using qx::fuzz::TryEngine;

// No value is checked here: a run fails only through a crash, a sanitizer report or an exception
// that gets past TryEngine. One model lives through the whole input, so each record meets the
// state left by the ones before it, refused ones included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Records in(data, size);
  CScannerData sd(nullptr);
  // The count is a signed byte, so zero and negative counts reach the setter too. It is read
  // before the setter runs, so a refusal does not shift the rest of the stream.
  TryEngine([&] { sd.SetNrModes(in.Byte()); });
  const int cameras = in.Byte();
  // The bound is the count the model reports, not the input byte, so a refused count cannot drive
  // the loop.
  for (int i = 0; i < sd.GetNrModes(); ++i) {
    // The second argument cycles through 150, 300, 600 and 1200 while the third alternates between
    // 1 and 2: mode 5 gets 300 and 2. From mode 4 on the values repeat.
    TryEngine([&] { sd.AddMode(i, 150 << (i % 4), static_cast<unsigned char>(1 + i % 2)); });
  }
  TryEngine([&] { sd.SetNrCam(cameras); });
  TryEngine([&] { sd.ApplyModeByIndex(0); });

  std::vector<tPixelRange> list;
  // The end of the input is tested only between records, so a record cut short still runs. The cap
  // of 4000 bounds the time spent on a long input.
  for (int records = 0; !in.Done() && records < 4000; ++records) {
    // The mask folds the signed byte onto 0 to 63: 0 to 45 pick a setter, 46 to 63 fall to the
    // queries. Byte -1 becomes 63, a query.
    const int op = in.Byte() & 0x3F;
    // Read for every record, whatever its opcode. Depending on the case it serves as camera, mode
    // index, side, stitch set or on/off flag, and some cases ignore it.
    const int cam = in.Byte();
    switch (op) {
      case 0: TryEngine([&] { sd.AddMode(cam, in.Int(), static_cast<unsigned char>(in.Byte())); }); break;
      case 1: TryEngine([&] { sd.ApplyModeByIndex(cam); }); break;
      case 2: {
        // Declarators are evaluated left to right, which fixes the order in which the integers
        // leave the stream; as call arguments their order would be unspecified.
        const int a = in.Int(), b = in.Int(), c = in.Int(), d = in.Int();
        TryEngine([&] { sd.SetCameraLayout(cam, a, b, c, d); });
        break;
      }
      case 3: TryEngine([&] { sd.SetNrSegments(cam, in.Int()); }); break;
      case 4: {
        const int mode = in.Byte(), sg = in.Byte();
        const int a = in.Int(), b = in.Int(), c = in.Int(), d = in.Int(), e = in.Int();
        TryEngine([&] { sd.SetSegmentLayout(cam, static_cast<eScanMode>(mode), sg, a, b, c, d, e); });
        break;
      }
      case 5: {
        const int area = in.Byte();
        const int a = in.Int(), b = in.Int(), c = in.Int(), d = in.Int();
        TryEngine([&] { sd.SetAreaLayout(cam, static_cast<eAreaType>(area), a, b, c, d); });
        break;
      }
      case 6: {
        const int a = in.Int(), b = in.Int();
        TryEngine([&] { sd.SetStitchLimits(cam, a, b); });
        break;
      }
      case 7: {
        const int set = in.Byte(), v = in.Int();
        TryEngine([&] { sd.SetCameraBoundaryStitchValue(set, cam, v); });
        break;
      }
      case 8: {
        const int set = in.Byte(), v = in.Int();
        TryEngine([&] { sd.SetCameraBoundaryHiddenStitchValue(set, cam, v); });
        break;
      }
      case 9: TryEngine([&] { sd.SetCameraCoarseDelay(cam, in.Int()); }); break;
      case 10: TryEngine([&] { sd.SetCameraFineDelay(cam, in.Int()); }); break;
      case 11: {
        const int colour = in.Byte(), v = in.Int();
        TryEngine([&] { sd.SetLineDelay(cam, colour, v); });
        break;
      }
      case 12: {
        tPixelRangeSet set{};
        // The count goes to the setter as read, even when negative or above kMaxPixelRanges; only
        // the filling loop is clamped. Ranges not filled stay zero.
        set.NrRanges = in.Byte();
        for (int i = 0; i < kMaxPixelRanges && i < (set.NrRanges < 0 ? 0 : set.NrRanges); ++i) {
          set.Ranges[i].First = in.Int();
          set.Ranges[i].Count = in.Int();
        }
        TryEngine([&] { sd.SetMissingGapPixels(cam, set); });
        break;
      }
      case 13: {
        const int n = in.Byte();
        // A negative n gives an empty vector but is still passed on unchanged, so the setter must
        // refuse it before touching the pointer. Otherwise n equals the number of elements.
        std::vector<tLocalFactor> f(static_cast<std::size_t>(n < 0 ? 0 : n));
        for (tLocalFactor& x : f) {
          x.Start = in.Int();
          // Steps of one millionth around 1: 250000 gives 1.25, -1000000 gives 0, and larger
          // negative integers give negative factors.
          x.Factor = 1.0 + in.Int() / 1e6;
        }
        TryEngine([&] { sd.SetLocalXScalingFactors(cam, n, f.data()); });
        break;
      }
      case 14: {
        const int point = in.Byte(), colour = in.Byte(), side = in.Byte(), v = in.Int();
        TryEngine([&] { sd.SetGrayToneMatchValue(point, cam, colour, static_cast<eSide>(side), v); });
        break;
      }
      case 15: TryEngine([&] { sd.SetNrGrayToneMatchValues(cam, in.Int()); }); break;
      case 16: {
        int black[4], white[4];
        // The comma operator keeps the reads in order, so the stream holds black and white values
        // in alternating pairs.
        for (int i = 0; i < 4; ++i) black[i] = in.Int(), white[i] = in.Int();
        TryEngine([&] { sd.SetBlackWhiteRefValues(black, white); });
        break;
      }
      case 17: {
        const int area = in.Byte(), colour = in.Byte(), v = in.Int();
        TryEngine([&] { sd.SetDummyPatchRef(cam, static_cast<eAreaType>(area), colour, v); });
        break;
      }
      case 18: {
        // A braced list is evaluated left to right, so here the reads can stand inside the
        // initializer.
        tIntensities levels{{in.Int(), in.Int(), in.Int(), in.Int()}};
        TryEngine([&] { sd.SetCCDBlackLevels(cam, levels); });
        break;
      }
      case 19: {
        const int a = in.Int(), b = in.Int();
        TryEngine([&] { sd.SetKPlatePosition(static_cast<eSide>(cam), a, b); });
        break;
      }
      case 20: {
        const int a = in.Int(), b = in.Int();
        TryEngine([&] { sd.SetCCDBlackPosition(cam, a, b); });
        break;
      }
      case 21: TryEngine([&] { sd.UseStitchSet(cam); }); break;
      case 22: TryEngine([&] { sd.SetShielding(cam != 0); }); break;
      case 23: TryEngine([&] { sd.SetPhysicalWidth(in.Int()); }); break;
      case 24: TryEngine([&] { sd.SetSideOffset(static_cast<eSide>(cam), in.Int()); }); break;
      case 25: TryEngine([&] { sd.SetCenterOffset(in.Int()); }); break;
      // Called without TryEngine, as are the setters of cases 30 and 31: an engine error raised
      // here would end the process.
      case 26: sd.SetCenterLoad(cam != 0); break;
      case 27: TryEngine([&] { sd.SetXScalCalib(in.Int()); }); break;
      case 28: TryEngine([&] { sd.SetYScalCalib(in.Int()); }); break;
      case 29: {
        const int a = in.Int(), b = in.Int();
        TryEngine([&] { sd.SetAllowedYScalRange(a, b); });
        break;
      }
      case 30: sd.SetLGOType(static_cast<eLGOType>(cam)); break;
      case 31: sd.SetScannerType(static_cast<eScannerType>(cam)); break;
      case 32: TryEngine([&] { sd.ApplyEHA(cam != 0); }); break;
      case 33: TryEngine([&] { sd.SetDefaults(cam, static_cast<eDataType>(in.Byte())); }); break;
      case 34: {
        short m[3][3];
        for (auto& row : m) {
          // Only the low 16 bits survive: 70000 becomes 4464.
          for (short& x : row) x = static_cast<short>(in.Int());
        }
        const int space = in.Byte();
        TryEngine([&] { sd.SetCSC(static_cast<eColorSpace>(space), m); });
        // A separate TryEngine, so the per-camera overload gets the same matrix even if the call
        // above is refused.
        TryEngine([&] { sd.SetCSC(static_cast<eColorSpace>(space), cam, m); });
        break;
      }
      case 35: {
        // The sign of fill also picks the last argument of GetPixelGain, and the same choice goes
        // to SetPixelGain.
        const int colour = in.Byte(), fill = in.Byte();
        TryEngine([&] {
          int n = 0;
          bool uncalibrated = false;
          unsigned char* plane = sd.GetPixelGain(cam, colour, &n, fill < 0);
          // The whole plane is written, so n must not exceed the bytes that plane really has.
          // memset keeps the low byte of fill: -1 writes 0xFF.
          if (n > 0) std::memset(plane, fill, static_cast<std::size_t>(n));
          sd.SetPixelGain(cam, colour, &n, fill < 0, &uncalibrated);
        });
        break;
      }
      case 36: TryEngine([&] { sd.SetCenterOffsetCalibration(in.Int()); }); break;
      case 37: TryEngine([&] { sd.SetYScalGUI(in.Int()); }); break;
      case 38: TryEngine([&] { sd.SetXScalGUI(in.Int()); }); break;
      case 39: TryEngine([&] { sd.SetGrayToneMatchMode(cam != 0); }); break;
      // Sixteenths give exact fractions: 24 becomes 1.5.
      case 40: TryEngine([&] { sd.DoUpdateAreasForStitchValues(cam != 0); }); break;
      case 41: TryEngine([&] { sd.SetBoundaryLiveAlignment(cam, in.Int() / 16.0); }); break;
      case 42: TryEngine([&] { sd.SetBoundaryLiveStitch(cam, in.Int() / 16.0); }); break;
      case 43: TryEngine([&] { sd.SetIgnoreLiveValues(cam != 0); }); break;
      case 44: TryEngine([&] { sd.SetModeSupport(static_cast<eModeSupport>(cam)); }); break;
      case 45: {
        const int a = in.Int(), b = in.Int();
        // Only the ends are masked to 0 to 3; the mode and the value arrive as read.
        TryEngine([&] { sd.SetLostPixels(static_cast<eScanMode>(cam), static_cast<eEnds>(a & 3), b); });
        break;
      }
      // Each group below has its own TryEngine, so one refused query does not skip the next group.
      // The low bits of op still vary from 46 to 63 and serve as arguments.
      default: {
        // Queries of the derived values.
        TryEngine([&] { sd.GetTotalNrPixels(static_cast<eAreaType>(cam)); });
        TryEngine([&] { sd.GetTotalNrPixelsAllAreas(); });
        TryEngine([&] { sd.GetPixelsToAdd(cam, &list); });
        TryEngine([&] { sd.GetPixelsToRemove(cam, &list); });
        TryEngine([&] { sd.GetMaxCamDelayForCurrentMode(); });
        // If the first call raises, the second is skipped.
        TryEngine([&] {
          int m = 0;
          sd.GetMaxCamDelayForThisCamera(cam, &m);
          sd.GetMaxLineDelay(cam, &m);
        });
        TryEngine([&] {
          tLinearityPoints p{};
          sd.GetLinearity(cam, op & 3, &p);
        });
        TryEngine([&] { sd.BasicPatchesCalibrated(); });
        TryEngine([&] {
          // The callee gets no size, so it must write at most NR_AREA_TYPES entries.
          eAreaType areas[NR_AREA_TYPES];
          sd.GetListOfAreas(cam, areas);
        });
        TryEngine([&] {
          int v = 0;
          sd.GetCameraBoundaryStitchValue(op & 1, cam, &v);
          sd.GetBoundaryLiveStitch(cam, 1200);
        });
        TryEngine([&] {
          int dpi = 0, index = 0;
          // The only query that reads the stream, so a query record takes six bytes: opcode, cam
          // and this integer.
          sd.FindRelatedMode(in.Int(), &dpi, &index);
        });
        break;
      }
    }
  }
  return 0;
}
