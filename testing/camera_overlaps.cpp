/*
 * Builds test lines as a row of overlapping cameras would deliver them, along with the page line
 * they come from. PageRow makes the true samples; CameraLine hands them out camera by camera with
 * each camera's response applied, while PageLine packs the same row unchanged. The Fill methods
 * give the same geometry to the engine's objects, and RunLine passes a line through a stage and
 * picks up the result from the sink.
 */
#include "testing/camera_overlaps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/scan_parameters.h"

namespace qx::testing {

namespace {

// Two-byte samples are stored in the host's byte order; memcpy avoids any alignment demand on the
// byte buffer.
void PutSample(std::vector<std::uint8_t>& line, std::size_t at, int v, int bytes) {
  if (bytes == 2) {
    const auto s = static_cast<std::uint16_t>(v);
    std::memcpy(&line[at], &s, 2);
  } else {
    line[at] = static_cast<std::uint8_t>(v);
  }
}

}  // namespace

std::vector<int> tCameraOverlaps::PageRow(int row) const {
  const int scale = bytesPerSample == 2 ? 256 : 1;
  std::vector<int> page(static_cast<std::size_t>(PagePixels()) * colours);
  for (int x = 0; x < PagePixels(); ++x) {
    for (int k = 0; k < colours; ++k) {
      // Levels 40 to 199 with a step of 7 from pixel to pixel: no two pixels within a
      // camera's reach share a value, so a pixel taken from the wrong place shows.
      const int level = 40 + (x * 7 + row * 3 + k * 50) % 160;
      // At 16 bits the low byte varies too, so losing it would show; the largest value, 199 * 256
      // + 255 = 51199, still fits.
      page[static_cast<std::size_t>(x) * colours + k] = level * scale + (scale > 1 ? (x * 13 + k) % 256 : 0);
    }
  }
  return page;
}

std::vector<std::uint8_t> tCameraOverlaps::CameraLine(const std::vector<int>& pageRow) const {
  const int perCamera = LinePixelsPerCamera();
  std::vector<std::uint8_t> line(static_cast<std::size_t>(nrCameras) * perCamera * BytesPerPixel());
  static const tCameraResponse kExact;
  for (int c = 0; c < nrCameras; ++c) {
    const tCameraResponse& r = c < static_cast<int>(responses.size()) ? responses[c] : kExact;
    for (int i = 0; i < perCamera; ++i) {
      // Neighbouring cameras start cameraPixels - overlap apart, and each begins randomPixels
      // early. With 100, 10 and 2, camera 1's sample 0 shows page pixel 88, while camera 0's would
      // be -2 and is clamped to 0.
      const int x = std::clamp(c * (cameraPixels - overlap) + i - randomPixels, 0, PagePixels() - 1);
      for (int k = 0; k < colours; ++k) {
        const double truth = pageRow[static_cast<std::size_t>(x) * colours + k];
        // Rounded and clamped, so a strong gain or a negative offset saturates instead of wrapping
        // around in the narrower sample.
        const int v = std::clamp(static_cast<int>(std::lround(r.gain[k] * truth + r.offset[k])), 0, MaxSample());
        const std::size_t at = (static_cast<std::size_t>(c) * perCamera + i) * BytesPerPixel() +
                               static_cast<std::size_t>(k) * bytesPerSample;
        PutSample(line, at, v, bytesPerSample);
      }
    }
  }
  return line;
}

std::vector<std::uint8_t> tCameraOverlaps::PageLine(const std::vector<int>& pageRow) const {
  std::vector<std::uint8_t> line(pageRow.size() * bytesPerSample);
  for (std::size_t i = 0; i < pageRow.size(); ++i) PutSample(line, i * bytesPerSample, pageRow[i], bytesPerSample);
  return line;
}

void tCameraOverlaps::FillParameters(CImPar& parameters, int dpi, int outputType) const {
  parameters.DeleteAll();
  ScanPar::ColorsPerPixel(parameters) = colours;
  ScanPar::BytesPerSample(parameters) = bytesPerSample;
  ScanPar::DpiX(parameters) = dpi;
  ScanPar::DpiY(parameters) = dpi;
  ScanPar::OutputType(parameters) = outputType;
  parameters.SetNrCam(nrCameras);
  for (int c = 0; c < nrCameras; ++c) parameters.SetPixelsPerCamera(c, LinePixelsPerCamera());
}

void tCameraOverlaps::FillRandomPixels(CLineMask& mask) const {
  for (int c = 0; c < nrCameras; ++c) {
    for (eSide side : {eLeft, eRight}) {
      // Zeroing first makes the count exactly randomPixels even when the mask has been filled
      // before.
      mask.SetZeroNrRandomPixels(c, side);
      for (int i = 0; i < randomPixels; ++i) mask.IncrNrRandomPixels(c, side);
    }
  }
}

void tCameraOverlaps::FillLiveStitch(CScannerData& data) const {
  // Boundary b lies between cameras b and b + 1, so a single camera sets none.
  for (int b = 0; b + 1 < nrCameras; ++b) data.SetBoundaryLiveStitch(b, overlap);
}

// The line is taken by value, so the stage works on a copy and the caller's data stays unchanged.
// An empty result means the stage passed nothing on to the sink during this call; if it passed
// several buffers, the last is returned.
std::vector<std::uint8_t> RunLine(CCalculation& stage, const CLineSink& sink, std::vector<std::uint8_t> line) {
  const std::size_t before = sink.Buffers().size();
  tBuffer b;
  b.pData = line.data();
  b.lBufferSize = static_cast<int>(line.size());
  b.lNrUsed = static_cast<int>(line.size());
  stage.Process(&b);
  if (sink.Buffers().size() == before) return {};
  return sink.Buffers().back().data;
}

}  // namespace qx::testing
