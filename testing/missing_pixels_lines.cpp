/*
 * Builds the input line of a stage and the line expected from it out of one value function, camera
 * by camera. The gaps are sorted, a table from delivered to sensor pixels is made, the gap sets
 * are filled in, and a last walk over the delivered pixels writes both lines together. A gap that
 * does not fit its camera throws invalid_argument.
 */
#include "testing/missing_pixels_lines.h"

#include <algorithm>
#include <stdexcept>

namespace qx::testing {

void tMissingPixelsLine::AddSetsTo(CLineMask& mask) const {
  for (std::size_t c = 0; c < sets.size(); ++c) {
    // Cleared first, so that a second call does not add the same sets twice.
    mask.ClearMissingPixelSet(static_cast<int>(c));
    for (const tMissingPixelSet& s : sets[c]) mask.AddMissingPixelSet(static_cast<int>(c), s);
  }
}

std::vector<std::uint8_t> tMissingPixelsLine::Bytes(const std::vector<std::uint16_t>& samples, int bytesPerSample) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * static_cast<std::size_t>(bytesPerSample));
  for (std::uint16_t v : samples) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    // At one byte per sample the high byte is dropped: 0x0134 becomes 0x34.
    if (bytesPerSample == 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

tMissingPixelsLine MakeMissingPixelsLine(const std::vector<int>& sensorPixels, int colours,
                                         const std::vector<tGapSpec>& gaps,
                                         const std::function<int(int, int, int)>& value) {
  tMissingPixelsLine line;
  line.colours = colours;
  const int cameras = static_cast<int>(sensorPixels.size());
  line.sets.resize(static_cast<std::size_t>(cameras));
  auto emit = [&](std::vector<std::uint16_t>& to, int cam, int sensor) {
    for (int k = 0; k < colours; ++k) to.push_back(static_cast<std::uint16_t>(value(cam, sensor, k)));
  };
  for (int cam = 0; cam < cameras; ++cam) {
    std::vector<tGapSpec> mine;
    for (const tGapSpec& g : gaps)
      if (g.camera == cam) mine.push_back(g);
    std::sort(mine.begin(), mine.end(), [](const tGapSpec& a, const tGapSpec& b) { return a.pixel1 < b.pixel1; });
    // Delivered pixel d is sensor pixel sensorOf[d]; a gap after delivered pixel p1 skips
    // `missing` sensor pixels.
    std::vector<int> sensorOf;
    std::size_t next = 0;
    for (int s = 0; s < sensorPixels[static_cast<std::size_t>(cam)]; ++s) {
      sensorOf.push_back(s);
      // With 6 sensor pixels and 2 missing after delivered pixel 1, s jumps from 1 to 3 and the
      // loop moves it to 4, so sensorOf is 0, 1, 4, 5.
      if (next < mine.size() && mine[next].pixel1 == static_cast<int>(sensorOf.size()) - 1) {
        s += mine[next].missing;
        ++next;
      }
    }
    // A gap stays unused when its pixel1 is never reached, or when another gap of the camera has
    // the same pixel1.
    if (next != mine.size()) throw std::invalid_argument("gap outside the camera");
    const int delivered = static_cast<int>(sensorOf.size());
    int output = 0;
    std::vector<bool> removed(static_cast<std::size_t>(delivered), false);
    for (const tGapSpec& g : mine) {
      // Catches a gap that runs to the camera's end: 6 sensor pixels with 2 missing after pixel 3
      // deliver only 4, and there is no pixel 4 to be the right border.
      if (g.pixel1 + 1 >= delivered) throw std::invalid_argument("gap without a right border");
      tMissingPixelSet s{};
      s.Pixel1 = {g.pixel1, g.action1};
      s.Pixel2 = {g.pixel1 + 1, g.action2};
      s.NrMissingPixels = g.missing;
      for (int i = 0; i < g.missing; ++i) {
        s.IncludedInImage[i] = g.included.empty() || g.included[static_cast<std::size_t>(i)];
        s.NrPixelsToBeAdded += s.IncludedInImage[i] ? 1 : 0;
      }
      // Output minus delivered pixels for this gap: 2 added with the left border removed gives 1,
      // so the 4 delivered pixels above become 5.
      s.ChangeInPixels = s.NrPixelsToBeAdded - (g.action1 == eRemove) - (g.action2 == eRemove);
      if (g.action1 == eRemove) removed[static_cast<std::size_t>(g.pixel1)] = true;
      if (g.action2 == eRemove) removed[static_cast<std::size_t>(g.pixel1 + 1)] = true;
      line.sets[static_cast<std::size_t>(cam)].push_back(s);
    }
    // The sets were pushed in the sorted order of the gaps, so one index serves both lists in this
    // second walk.
    next = 0;
    for (int d = 0; d < delivered; ++d) {
      emit(line.delivered, cam, sensorOf[static_cast<std::size_t>(d)]);
      if (!removed[static_cast<std::size_t>(d)]) {
        emit(line.truth, cam, sensorOf[static_cast<std::size_t>(d)]);
        ++output;
      }
      if (next < mine.size() && mine[next].pixel1 == d) {
        const tMissingPixelSet& s = line.sets[static_cast<std::size_t>(cam)][next];
        for (int i = 0; i < s.NrMissingPixels; ++i) {
          if (!s.IncludedInImage[i]) continue;
          // The missing pixels follow the left border's sensor pixel directly: after sensor pixel
          // 1 these are 2 and 3, which the delivered line never holds. They are written even when
          // the border itself is removed.
          emit(line.truth, cam, sensorOf[static_cast<std::size_t>(d)] + 1 + i);
          ++output;
        }
        ++next;
      }
    }
    line.deliveredPerCamera.push_back(delivered);
    line.outputPerCamera.push_back(output);
  }
  return line;
}

}  // namespace qx::testing
