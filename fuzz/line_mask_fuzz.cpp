// The line mask and the Control-RAM bitmap computed from arbitrary design data, scan
// window and mode: the scanner data is filled from the input as the emulation fills it,
// the line mask takes its modes and cameras, the manager computes the mask of one scan
// and builds the bitmap with padding and lost pixels. Refused values raise the engine
// error (a plain character string); nothing may write outside a buffer.
//
// Input (little-endian): camera count, mode count, then per mode and camera its layout,
// areas, stitch limits, gap range, pipeline offset, pixel shift and segments, then the
// scan (resolution, width, offset, colours, output type, active stages, switches) and
// the bitmap (length, upsampling, pairing, odd/even order, extra bits, padding).

#include <cstdint>
#include <vector>

#include "access/models/conf_mgr.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  int Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  int Short() { return Byte() | (Byte() << 8); }
  int SignedShort() { return static_cast<std::int16_t>(Short()); }
  int Int() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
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

class FuzzConf : public CConfMgr {
 public:
  bool GetAreaToFix(int, std::vector<tPixelRange>* list) override {
    *list = m_fix;
    return !m_fix.empty();
  }
  bool GetOddEvenPaddingRightToLeft() override { return m_rightToLeft; }
  double GetUnstitchedFactor() override { return m_unstitched; }
  std::vector<tPixelRange> m_fix;
  bool m_rightToLeft = false;
  double m_unstitched = 0.0;
};

class FuzzEngine : public ISWSParameters {
 public:
  void GetInputParameters(CImPar*) override {}
  void GetOutputParameters(CImPar*) override {}
  int GetPadding(ePaddingType, eSide side) override { return m_padding[side == eLeft ? 0 : 1]; }
  int m_padding[2] = {0, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  CScannerData sd(nullptr);
  const int cameras = static_cast<std::int8_t>(in.Byte());
  const int modes = 1 + in.Byte() % 3;
  Try([&] { sd.SetNrModes(modes); });
  static const int kDpis[] = {150, 300, 600, 1200};
  for (int m = 0; m < sd.GetNrModes(); ++m) Try([&] { sd.AddMode(m, kDpis[(m + in.Byte()) % 4], 1); });
  Try([&] { sd.SetNrCam(cameras); });
  CLineMask mask;
  Try([&] {
    mask.SetNrModes(sd.GetNrModes());
    mask.SetNrCam(sd.GetNrCam());
  });
  for (int m = 0; m < sd.GetNrModes(); ++m) {
    Try([&] { sd.ApplyModeByIndex(m); });
    Try([&] {
      mask.ApplyModeByIndex(m);
      mask.SetOpticalResolution(sd.GetModeByIndex(m));
    });
    for (int c = 0; c < sd.GetNrCam(); ++c) {
      const int dummyStart = in.Byte();
      const int real = in.Short() % 8192;
      const int dummyEnd = in.Byte();
      Try([&] { sd.SetCameraLayout(c, dummyStart, real, dummyEnd, dummyStart + real + dummyEnd); });
      for (eAreaType area : {eIM, eDW_L, eDB_R, eKP_L}) {
        const int start = in.SignedShort();
        const int length = in.SignedShort();
        Try([&] { sd.SetAreaLayout(c, area, start, length, start, length); });
      }
      const int left = in.Byte() % 64;
      const int right = in.Byte() % 64;
      Try([&] { sd.SetStitchLimits(c, left, right); });
      tPixelRangeSet gaps{};
      for (auto& r : gaps.Ranges) r = {-1, -1};
      gaps.NrRanges = in.Byte() % 3;
      for (int r = 0; r < gaps.NrRanges; ++r) gaps.Ranges[r] = {in.SignedShort(), in.Byte() + (in.Byte() & 1)};
      Try([&] { sd.SetMissingGapPixels(c, gaps); });
      const int pipeLine = in.Byte();
      const int shift = in.Byte();
      Try([&] {
        mask.SetPipeLineOffset(eGrayTone, c, pipeLine);
        mask.SetPipeLineOffset(eColorTone, c, pipeLine / 2);
        mask.SetPixelShift(eColorTone, c, shift & 1);
        mask.SetPixelShift(eGrayTone, c, (shift >> 1) & 1);
      });
      const int segments = in.Byte() % 5;
      if (segments > 0) {
        Try([&] { sd.SetNrSegments(c, segments); });
        for (int s = 0; s < segments; ++s) {
          const int ref = in.Byte();
          const int ds = in.Byte();
          const int image = in.Short() % 4096;
          const int de = in.Byte();
          for (eScanMode mode : {eGrayTone, eColorTone}) {
            Try([&] { sd.SetSegmentLayout(c, mode, s, ref + ds + image + de, ref, ds, image, de); });
          }
        }
      }
    }
    const int front = static_cast<std::int8_t>(in.Byte());
    const int end = static_cast<std::int8_t>(in.Byte());
    Try([&] {
      sd.SetLostPixels(eGrayTone, eFirstEnd, front);
      sd.SetLostPixels(eColorTone, eLastEnd, end);
    });
  }

  FuzzConf conf;
  FuzzEngine engine;
  CSWS_Manager manager(&sd, &conf, &mask);
  manager.SetEngine(&engine);
  Try([&] { manager.InitLineMask(); });
  const int dpiIndex = in.Byte();
  Try([&] {
    const int dpi = sd.GetModeByIndex(dpiIndex % std::max(sd.GetNrModes(), 1));
    sd.ApplyMode(dpi);
    mask.ApplyMode(dpi);
  });
  CImPar& p = manager.m_ScanParameters;
  ScanPar::DpiX(p) = in.SignedShort();
  ScanPar::Width(p) = in.Int() % (1 << 21);
  ScanPar::OffsetX(p) = in.Int() % (1 << 17);
  ScanPar::ColorsPerPixel(p) = in.Byte() & 1 ? 3 : 1;
  ScanPar::BytesPerSample(p) = 1 + (in.Byte() & 1);
  ScanPar::OutputType(p) = in.Byte() % 5;
  const int calcs = in.Int();
  for (int i = 0; i < NR_CALCULATIONS; ++i) manager.m_ActiveCalcs[i] = (calcs >> i) & 1;
  const int switches = in.Byte();
  manager.m_bShowNonImagePixels = switches & 1;
  manager.m_bAllRealPixelsRequested = switches & 2;
  conf.m_rightToLeft = switches & 4;
  conf.m_unstitched = (switches >> 4) / 16.0;
  if (switches & 8) conf.m_fix = {{in.SignedShort(), in.Short() % 300}};
  engine.m_padding[0] = in.Byte() % 64;
  engine.m_padding[1] = in.Byte() % 64;
  Try([&] { mask.SetPadding(eScanLinePadding, eLeft, in.Byte()); });
  Try([&] { manager.CalculateLineMask(); });

  const int length = in.Short() % 20000;
  const int bits = in.Byte();
  std::vector<unsigned char> bitmap(static_cast<std::size_t>(length) + 1);
  std::vector<unsigned char> marks(static_cast<std::size_t>(length) + 1);
  int offset[8], lengths[8];
  Try([&] {
    manager.CalcControlRAMBuffer(8, offset, lengths, bitmap.data(), length, bits & 1, bits & 2, bits & 4,
                                 static_cast<eOddEvenPixels>((bits >> 3) % 3), 8 * ((bits >> 5) % 3), 1 + ((bits >> 7) & 1),
                                 marks.data());
  });
  Try([&] { manager.GetExpectedBytesPerLine(); });
  return 0;
}
