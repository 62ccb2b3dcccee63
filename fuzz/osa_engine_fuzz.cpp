// Arbitrary lines and camera layouts through the continuous-scan stitch and alignment
// engine's detection, filter, analysis and position finding. Nothing may be read outside
// the scan's line or the engine's line and triple tables, and every search must end.
//
// Input: the line scan's header (fuzz/calibration_line_scan.h), a mode byte (bit 0: line
// lists from the input instead of detection), the layout (camera count byte, per camera
// CIS start, CIS stop and CCD black stop, then the two K-plates' starts and stops, all
// signed shorts), then in list mode per camera, side and colour a count byte and that
// many centres (signed shorts / 16); the line repeats the second half of the input.

#include <cstdint>
#include <memory>

#include "calibration/stitching/osa_engine.h"
#include "fuzz/calibration_line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records r(data, size);
  qx::fuzz::LineScan line(r);
  const int mode = r.UnsignedByte();
  auto layout = std::make_unique<CSorrelCameraLayout>(nullptr);
  layout->m_iCameraCount = r.UnsignedByte();
  for (int c = 0; c < CSorrelCameraLayout::kMaxCameras; ++c) {
    layout->m_iCisStart[c] = r.SignedShort();
    layout->m_iCisStop[c] = r.SignedShort();
    layout->m_iBlackStop[c] = r.SignedShort();
  }
  for (int s = 0; s < 2; ++s) {
    layout->m_iKPlateStart[s] = r.SignedShort();
    layout->m_iKPlateStop[s] = r.SignedShort();
  }
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(std::move(layout));
  if ((mode & 1) != 0) {
    for (auto& camera : engine.m_Data)
      for (COSA_Data& side : camera)
        for (COSA_Data_Color& colour : side.m_pColor) {
          const int n = r.UnsignedByte() % 8;
          double centre = 0.0;
          for (int i = 0; i < n; ++i) {
            centre += r.SignedShort() / 16.0;
            colour.AddLine(centre, centre - 1.0, centre + 1.0);
          }
        }
  }
  // The line repeats the second half of the input, whatever the records took.
  const std::size_t rest = size / 2;
  line.Feed(data + (size - rest), rest, 1 << 20);
  if ((mode & 1) == 0) {
    engine.DetectLines(&line.scan);
    engine.DetectKPlates(&line.scan);
  }
  engine.FilterLines(&line.scan);
  engine.AnalyzeLines(&line.scan);
  engine.FindPosition(&line.scan);
  double h0[3], h1[3], g0[3], g1[3];
  const COSA_Data& a = engine.m_Data[0][0];
  engine.FindLineHeights(a.m_pColor[0].Centre(0), a.m_pColor[0].Centre(1), a.m_pColor[0].Centre(2),
                         a.m_pColor[1].Centre(0), a.m_pColor[1].Centre(1), a.m_pColor[1].Centre(2), h0, h1, g0, g1);
  return 0;
}
