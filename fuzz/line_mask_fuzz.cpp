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
#include "fuzz/fuzz_records.h"
#include "testing/sws_engine_double.h"

namespace {

class FuzzConf : public CConfMgr {
 public:
  // Replaces the caller's list even when there is nothing to fix; the result is true only if the
  // list holds a range.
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

class FuzzEngine : public qx::testing::CRecordingSWS {
 public:
  // The padding type is ignored, and any side other than eLeft gets the second value.
  int GetPadding(ePaddingType, eSide side) override { return m_padding[side == eLeft ? 0 : 1]; }
  int m_padding[2] = {0, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records in(data, size);
  CScannerData sd(nullptr);
  // The count is taken as read, with no modulo, so values the scanner data refuses are tried too.
  const int cameras = in.Byte();
  const int modes = 1 + in.UnsignedByte() % 3;
  qx::fuzz::TryEngine([&] { sd.SetNrModes(modes); });
  static const int kDpis[] = {150, 300, 600, 1200};
  // Two modes may get the same resolution: byte 1 for mode 0 and byte 0 for mode 1 both pick 300.
  for (int m = 0; m < sd.GetNrModes(); ++m) qx::fuzz::TryEngine([&] { sd.AddMode(m, kDpis[(m + in.UnsignedByte()) % 4], 1); });
  qx::fuzz::TryEngine([&] { sd.SetNrCam(cameras); });
  CLineMask mask;
  // The mask takes the counts the scanner data accepted, not those requested, so both describe the
  // same scanner after a refusal.
  qx::fuzz::TryEngine([&] {
    mask.SetNrModes(sd.GetNrModes());
    mask.SetNrCam(sd.GetNrCam());
  });
  for (int m = 0; m < sd.GetNrModes(); ++m) {
    qx::fuzz::TryEngine([&] { sd.ApplyModeByIndex(m); });
    qx::fuzz::TryEngine([&] {
      mask.ApplyModeByIndex(m);
      mask.SetOpticalResolution(sd.GetModeByIndex(m));
    });
    for (int c = 0; c < sd.GetNrCam(); ++c) {
      // Values are read before the guarded call, so a refusal does not shift the meaning of the
      // input bytes after it.
      const int dummyStart = in.UnsignedByte();
      const int real = in.Short() % 8192;
      const int dummyEnd = in.UnsignedByte();
      // The total is the sum of the parts, so the layout agrees with itself: 10, 100 and 5 give
      // 115.
      qx::fuzz::TryEngine([&] { sd.SetCameraLayout(c, dummyStart, real, dummyEnd, dummyStart + real + dummyEnd); });
      for (eAreaType area : {eIM, eDW_L, eDB_R, eKP_L}) {
        const int start = in.SignedShort();
        const int length = in.SignedShort();
        qx::fuzz::TryEngine([&] { sd.SetAreaLayout(c, area, start, length, start, length); });
      }
      const int left = in.UnsignedByte() % 64;
      const int right = in.UnsignedByte() % 64;
      qx::fuzz::TryEngine([&] { sd.SetStitchLimits(c, left, right); });
      tPixelRangeSet gaps{};
      // Entries beyond NrRanges keep -1, so unused ranges cannot pass for a gap at pixel 0.
      for (auto& r : gaps.Ranges) r = {-1, -1};
      gaps.NrRanges = in.UnsignedByte() % 3;
      for (int r = 0; r < gaps.NrRanges; ++r) gaps.Ranges[r] = {in.SignedShort(), in.UnsignedByte() + (in.UnsignedByte() & 1)};
      qx::fuzz::TryEngine([&] { sd.SetMissingGapPixels(c, gaps); });
      const int pipeLine = in.UnsignedByte();
      const int shift = in.UnsignedByte();
      // The four calls share one guard: a refused one skips those after it.
      qx::fuzz::TryEngine([&] {
        mask.SetPipeLineOffset(eGrayTone, c, pipeLine);
        mask.SetPipeLineOffset(eColorTone, c, pipeLine / 2);
        mask.SetPixelShift(eColorTone, c, shift & 1);
        mask.SetPixelShift(eGrayTone, c, (shift >> 1) & 1);
      });
      // Zero segments leaves the segment layout of this camera unset, so that case is covered as
      // well.
      const int segments = in.UnsignedByte() % 5;
      if (segments > 0) {
        qx::fuzz::TryEngine([&] { sd.SetNrSegments(c, segments); });
        for (int s = 0; s < segments; ++s) {
          const int ref = in.UnsignedByte();
          const int ds = in.UnsignedByte();
          const int image = in.Short() % 4096;
          const int de = in.UnsignedByte();
          for (eScanMode mode : {eGrayTone, eColorTone}) {
            qx::fuzz::TryEngine([&] { sd.SetSegmentLayout(c, mode, s, ref + ds + image + de, ref, ds, image, de); });
          }
        }
      }
    }
    const int front = in.Byte();
    const int end = in.Byte();
    qx::fuzz::TryEngine([&] {
      sd.SetLostPixels(eGrayTone, eFirstEnd, front);
      sd.SetLostPixels(eColorTone, eLastEnd, end);
    });
  }

  // Declared before the manager, which holds pointers to them, so they are destroyed after it.
  FuzzConf conf;
  FuzzEngine engine;
  CSWS_Manager manager(nullptr, &sd, &mask, eRegular, &conf, false);
  manager.SetEngine(&engine);
  qx::fuzz::TryEngine([&] { manager.InitLineMask(); });
  const int dpiIndex = in.UnsignedByte();
  qx::fuzz::TryEngine([&] {
    // The divisor is at least 1 because every mode may have been refused, and a modulo by zero
    // would stop the run.
    const int dpi = sd.GetModeByIndex(dpiIndex % std::max(sd.GetNrModes(), 1));
    sd.ApplyMode(dpi);
    mask.ApplyMode(dpi);
  });
  CImPar& p = manager.m_ScanParameters;
  ScanPar::DpiX(p) = in.SignedShort();
  // The modulo keeps the magnitude below 2,097,152, which bounds the work of one input.
  ScanPar::Width(p) = in.Int() % (1 << 21);
  ScanPar::OffsetX(p) = in.Int() % (1 << 17);
  ScanPar::ColorsPerPixel(p) = in.UnsignedByte() & 1 ? 3 : 1;
  ScanPar::BytesPerSample(p) = 1 + (in.UnsignedByte() & 1);
  ScanPar::OutputType(p) = in.UnsignedByte() % 5;
  const int calcs = in.Int();
  // Bit i switches stage i: a value of 5 activates stages 0 and 2 only.
  for (int i = 0; i < NR_CALCULATIONS; ++i) manager.m_ActiveCalcs[i] = (calcs >> i) & 1;
  const int switches = in.UnsignedByte();
  manager.m_bShowNonImagePixels = switches & 1;
  manager.m_bAllRealPixelsRequested = switches & 2;
  conf.m_rightToLeft = switches & 4;
  // The upper four bits give sixteenths from 0 to 0.9375; switches of 0xC0 give 12 / 16 = 0.75.
  conf.m_unstitched = (switches >> 4) / 16.0;
  if (switches & 8) conf.m_fix = {{in.SignedShort(), in.Short() % 300}};
  engine.m_padding[0] = in.UnsignedByte() % 64;
  engine.m_padding[1] = in.UnsignedByte() % 64;
  qx::fuzz::TryEngine([&] { mask.SetPadding(eScanLinePadding, eLeft, in.UnsignedByte()); });
  // Runs after the scan parameters, stages, switches and paddings are set, since they are its
  // input.
  qx::fuzz::TryEngine([&] { manager.CalculateLineMask(); });

  const int length = in.Short() % 20000;
  const int bits = in.UnsignedByte();
  // The extra byte gives data() real storage even when the length is 0.
  std::vector<unsigned char> bitmap(static_cast<std::size_t>(length) + 1);
  std::vector<unsigned char> marks(static_cast<std::size_t>(length) + 1);
  int offset[8], lengths[8];
  // The fields taken from bits overlap. For 0xB5 the three flags are true, false, true, the
  // odd/even order is 22 % 3 = 1, the extra bits are 8 * (5 % 3) = 16 and the last factor is 2.
  qx::fuzz::TryEngine([&] {
    manager.CalcControlRAMBuffer(8, offset, lengths, bitmap.data(), length, bits & 1, bits & 2, bits & 4,
                                 static_cast<eOddEvenPixels>((bits >> 3) % 3), 8 * ((bits >> 5) % 3), 1 + ((bits >> 7) & 1),
                                 marks.data());
  });
  // Has its own guard, so it is asked even after a refused mask or bitmap.
  qx::fuzz::TryEngine([&] { manager.GetExpectedBytesPerLine(); });
  return 0;
}
