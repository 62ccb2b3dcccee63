#pragma once

// A synthetic raw-line scanner's design data and the filling of the engine's scanner
// data from it, in the order the emulation fills it: mode count, modes, camera count,
// patch flags, filter parameters, centre load, line gain/offset and scanner types, then
// for every mode in turn (applied by index) its widths, resolutions, camera layout,
// areas, delays, stitch values and calibration values.
//
// Per mode of d dpi, with s = d / 150: every camera delivers 4s dummy pixels, 500s real
// pixels and 4s dummy pixels (508s in all); its image area starts at 10s and is 480s
// long; camera 0 has a white patch at the left (1s to 6s - 1), the last camera a black
// patch at the right (492s, 4s long). Boundary b has the stitch value 6s + b, camera c
// the coarse delay 2c and the fine delay c, the line delays c, c + 1, c + 2.

#include <vector>

#include "engine/line_mask.h"
#include "engine/scanner_data.h"

namespace qx::testing {

struct tDesignData {
  int nrCameras = 3;
  std::vector<int> dpis = {150, 300, 600};
  std::vector<unsigned char> binnings = {1, 1, 2};
  eLGOType lgoType = eLGO_DummyPatches;
  eScannerType scannerType = eScannerType2;
  bool centreLoad = true;
};

inline int DesignScale(int dpi) { return dpi / 150; }
inline int DesignStitchValue(int dpi, int boundary) { return 6 * DesignScale(dpi) + boundary; }
// Gray-tone match value of a camera at a point, colour and side: the cameras' gray levels
// differ by 256 per camera, with the right side 64 above the left.
inline int DesignMatchValue(int cam, int point, int colour, eSide side) {
  return 0x3000 * (point + 1) + 16 * colour + 256 * cam + (side == eRight ? 64 : 0);
}

void FillScannerData(CScannerData& data, const tDesignData& design);

// Gives the line mask the scanner data's modes and cameras as the emulation does: mode
// and camera counts, then per mode its optical resolution and the pipeline offset of
// every camera in both scan modes (pixel shifts 0).
void FillLineMask(CLineMask& mask, CScannerData& data, int pipeLineOffset = 0);

// Counts the notifications a scanner data sends, per kind.
class CountingListener : public IScannerDataListener {
 public:
  void Notify(eNotification what) override {
    ++m_total;
    if (what >= 0 && what < 10) ++m_count[what];
  }
  int Count(eNotification what) const { return m_count[what]; }
  int Total() const { return m_total; }

 private:
  int m_count[10] = {};
  int m_total = 0;
};

// The synthetic scanner's data model and line mask, filled from the design.
struct tSyntheticScanner {
  explicit tSyntheticScanner(const tDesignData& design = {}) {
    FillScannerData(data, design);
    FillLineMask(mask, data);
  }
  CountingListener listener;
  CScannerData data{&listener};
  CLineMask mask;
};

}  // namespace qx::testing
