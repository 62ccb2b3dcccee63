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

namespace {

class Records {
 public:
  Records(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Done() const { return m_pos >= m_size; }
  int Byte() { return m_pos < m_size ? static_cast<std::int8_t>(m_data[m_pos++]) : 0; }
  int Int() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(m_pos < m_size ? m_data[m_pos++] : 0) << (8 * i);
    return static_cast<std::int32_t>(v);
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

template <class Call>
void Try(Call&& call) {
  try {
    call();
  } catch (const char*) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Records in(data, size);
  CScannerData sd(nullptr);
  Try([&] { sd.SetNrModes(in.Byte()); });
  const int cameras = in.Byte();
  for (int i = 0; i < sd.GetNrModes(); ++i) Try([&] { sd.AddMode(i, 150 << (i % 4), static_cast<unsigned char>(1 + i % 2)); });
  Try([&] { sd.SetNrCam(cameras); });
  Try([&] { sd.ApplyModeByIndex(0); });

  std::vector<tPixelRange> list;
  for (int records = 0; !in.Done() && records < 4000; ++records) {
    const int op = in.Byte() & 0x3F;
    const int cam = in.Byte();
    switch (op) {
      case 0: Try([&] { sd.AddMode(cam, in.Int(), static_cast<unsigned char>(in.Byte())); }); break;
      case 1: Try([&] { sd.ApplyModeByIndex(cam); }); break;
      case 2: {
        const int a = in.Int(), b = in.Int(), c = in.Int(), d = in.Int();
        Try([&] { sd.SetCameraLayout(cam, a, b, c, d); });
        break;
      }
      case 3: Try([&] { sd.SetNrSegments(cam, in.Int()); }); break;
      case 4: {
        const int mode = in.Byte(), sg = in.Byte();
        const int a = in.Int(), b = in.Int(), c = in.Int(), d = in.Int(), e = in.Int();
        Try([&] { sd.SetSegmentLayout(cam, static_cast<eScanMode>(mode), sg, a, b, c, d, e); });
        break;
      }
      case 5: {
        const int area = in.Byte();
        const int a = in.Int(), b = in.Int(), c = in.Int(), d = in.Int();
        Try([&] { sd.SetAreaLayout(cam, static_cast<eAreaType>(area), a, b, c, d); });
        break;
      }
      case 6: {
        const int a = in.Int(), b = in.Int();
        Try([&] { sd.SetStitchLimits(cam, a, b); });
        break;
      }
      case 7: {
        const int set = in.Byte(), v = in.Int();
        Try([&] { sd.SetCameraBoundaryStitchValue(set, cam, v); });
        break;
      }
      case 8: {
        const int set = in.Byte(), v = in.Int();
        Try([&] { sd.SetCameraBoundaryHiddenStitchValue(set, cam, v); });
        break;
      }
      case 9: Try([&] { sd.SetCameraCoarseDelay(cam, in.Int()); }); break;
      case 10: Try([&] { sd.SetCameraFineDelay(cam, in.Int()); }); break;
      case 11: {
        const int colour = in.Byte(), v = in.Int();
        Try([&] { sd.SetLineDelay(cam, colour, v); });
        break;
      }
      case 12: {
        tPixelRangeSet set{};
        set.NrRanges = in.Byte();
        for (int i = 0; i < kMaxPixelRanges && i < (set.NrRanges < 0 ? 0 : set.NrRanges); ++i) {
          set.Ranges[i].First = in.Int();
          set.Ranges[i].Count = in.Int();
        }
        Try([&] { sd.SetMissingGapPixels(cam, set); });
        break;
      }
      case 13: {
        const int n = in.Byte();
        std::vector<tLocalFactor> f(static_cast<std::size_t>(n < 0 ? 0 : n));
        for (tLocalFactor& x : f) {
          x.Start = in.Int();
          x.Factor = 1.0 + in.Int() / 1e6;
        }
        Try([&] { sd.SetLocalXScalingFactors(cam, n, f.data()); });
        break;
      }
      case 14: {
        const int point = in.Byte(), colour = in.Byte(), side = in.Byte(), v = in.Int();
        Try([&] { sd.SetGrayToneMatchValue(point, cam, colour, static_cast<eSide>(side), v); });
        break;
      }
      case 15: Try([&] { sd.SetNrGrayToneMatchValues(cam, in.Int()); }); break;
      case 16: {
        int black[4], white[4];
        for (int i = 0; i < 4; ++i) black[i] = in.Int(), white[i] = in.Int();
        Try([&] { sd.SetBlackWhiteRefValues(black, white); });
        break;
      }
      case 17: {
        const int area = in.Byte(), colour = in.Byte(), v = in.Int();
        Try([&] { sd.SetDummyPatchRef(cam, static_cast<eAreaType>(area), colour, v); });
        break;
      }
      case 18: {
        tIntensities levels{{in.Int(), in.Int(), in.Int(), in.Int()}};
        Try([&] { sd.SetCCDBlackLevels(cam, levels); });
        break;
      }
      case 19: {
        const int a = in.Int(), b = in.Int();
        Try([&] { sd.SetKPlatePosition(static_cast<eSide>(cam), a, b); });
        break;
      }
      case 20: {
        const int a = in.Int(), b = in.Int();
        Try([&] { sd.SetCCDBlackPosition(cam, a, b); });
        break;
      }
      case 21: Try([&] { sd.UseStitchSet(cam); }); break;
      case 22: Try([&] { sd.SetShielding(cam != 0); }); break;
      case 23: Try([&] { sd.SetPhysicalWidth(in.Int()); }); break;
      case 24: Try([&] { sd.SetSideOffset(static_cast<eSide>(cam), in.Int()); }); break;
      case 25: Try([&] { sd.SetCenterOffset(in.Int()); }); break;
      case 26: sd.SetCenterLoad(cam != 0); break;
      case 27: Try([&] { sd.SetXScalCalib(in.Int()); }); break;
      case 28: Try([&] { sd.SetYScalCalib(in.Int()); }); break;
      case 29: {
        const int a = in.Int(), b = in.Int();
        Try([&] { sd.SetAllowedYScalRange(a, b); });
        break;
      }
      case 30: sd.SetLGOType(static_cast<eLGOType>(cam)); break;
      case 31: sd.SetScannerType(static_cast<eScannerType>(cam)); break;
      case 32: Try([&] { sd.ApplyEHA(cam != 0); }); break;
      case 33: Try([&] { sd.SetDefaults(cam, static_cast<eDataType>(in.Byte())); }); break;
      case 34: {
        short m[3][3];
        for (auto& row : m) {
          for (short& x : row) x = static_cast<short>(in.Int());
        }
        const int space = in.Byte();
        Try([&] { sd.SetCSC(static_cast<eColorSpace>(space), m); });
        Try([&] { sd.SetCSC(static_cast<eColorSpace>(space), cam, m); });
        break;
      }
      case 35: {
        const int colour = in.Byte(), fill = in.Byte();
        Try([&] {
          int n = 0;
          bool uncalibrated = false;
          unsigned char* plane = sd.GetPixelGain(cam, colour, &n, fill < 0);
          if (n > 0) std::memset(plane, fill, static_cast<std::size_t>(n));
          sd.SetPixelGain(cam, colour, &n, fill < 0, &uncalibrated);
        });
        break;
      }
      case 36: Try([&] { sd.SetCenterOffsetCalibration(in.Int()); }); break;
      case 37: Try([&] { sd.SetYScalGUI(in.Int()); }); break;
      case 38: Try([&] { sd.SetXScalGUI(in.Int()); }); break;
      case 39: Try([&] { sd.SetGrayToneMatchMode(cam != 0); }); break;
      case 40: Try([&] { sd.DoUpdateAreasForStitchValues(cam != 0); }); break;
      case 41: Try([&] { sd.SetBoundaryLiveAlignment(cam, in.Int() / 16.0); }); break;
      case 42: Try([&] { sd.SetBoundaryLiveStitch(cam, in.Int() / 16.0); }); break;
      case 43: Try([&] { sd.SetIgnoreLiveValues(cam != 0); }); break;
      case 44: Try([&] { sd.SetModeSupport(static_cast<eModeSupport>(cam)); }); break;
      case 45: {
        const int a = in.Int(), b = in.Int();
        Try([&] { sd.SetLostPixels(static_cast<eScanMode>(cam), static_cast<eEnds>(a & 3), b); });
        break;
      }
      default: {
        // Queries of the derived values.
        Try([&] { sd.GetTotalNrPixels(static_cast<eAreaType>(cam)); });
        Try([&] { sd.GetTotalNrPixelsAllAreas(); });
        Try([&] { sd.GetPixelsToAdd(cam, &list); });
        Try([&] { sd.GetPixelsToRemove(cam, &list); });
        Try([&] { sd.GetMaxCamDelayForCurrentMode(); });
        Try([&] {
          int m = 0;
          sd.GetMaxCamDelayForThisCamera(cam, &m);
          sd.GetMaxLineDelay(cam, &m);
        });
        Try([&] {
          tLinearityPoints p{};
          sd.GetLinearity(cam, op & 3, &p);
        });
        Try([&] { sd.BasicPatchesCalibrated(); });
        Try([&] {
          eAreaType areas[NR_AREA_TYPES];
          sd.GetListOfAreas(cam, areas);
        });
        Try([&] {
          int v = 0;
          sd.GetCameraBoundaryStitchValue(op & 1, cam, &v);
          sd.GetBoundaryLiveStitch(cam, 1200);
        });
        Try([&] {
          int dpi = 0, index = 0;
          sd.FindRelatedMode(in.Int(), &dpi, &index);
        });
        break;
      }
    }
  }
  return 0;
}
