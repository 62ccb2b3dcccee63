#pragma once

// Synthetic camera lines with overlaps: a known page row, split into cameras side by
// side where neighbours see the same `overlap` pixels of the page, as a raw-line scanner
// delivers them. Each camera may answer with its own gain and offset per colour (a known
// mismatch for the matching stages to undo) and may send `randomPixels` more pixels at
// both ends (the random stitch pixels: real pixels reaching further into the
// neighbour's part, so neighbours see overlap + 2 x randomPixels pixels in common; at the
// page's outer edges they repeat the edge pixel). With the live-stitch width of every
// boundary set to `overlap` and the random pixels in the line mask, cutting them away
// gives the page row back.
//
// Camera c sees page pixels c x (cameraPixels - overlap) - randomPixels onwards,
// cameraPixels + 2 x randomPixels of them. The camera line holds camera 0's pixels
// first; a pixel is `colours` samples of `bytesPerSample` bytes in host order (16-bit
// samples count 256 per level, at most 65280, as the chain's samples do from the black
// correction on).

#include <cstdint>
#include <vector>

#include "access/models/image_parameters.h"
#include "engine/line_mask.h"
#include "engine/scanner_data.h"
#include "pipeline/calculation.h"
#include "testing/line_sink.h"

namespace qx::testing {

// What a camera makes of a true sample v of colour k: gain[k] x v + offset[k] (offset in
// the sample's own scale), rounded and held to the sample range. Gray uses entry 0.
struct tCameraResponse {
  double gain[3] = {1.0, 1.0, 1.0};
  double offset[3] = {0.0, 0.0, 0.0};
};

struct tCameraOverlaps {
  int nrCameras = 3;
  int cameraPixels = 48;  // page pixels each camera sees, random pixels not counted
  int overlap = 6;        // page pixels two neighbours both see
  int colours = 3;        // 1 gray, 3 RGB
  int bytesPerSample = 2;
  int randomPixels = 0;   // random stitch pixels at both ends of every camera
  std::vector<tCameraResponse> responses;  // per camera; cameras without an entry are exact

  int PagePixels() const { return nrCameras * cameraPixels - (nrCameras - 1) * overlap; }
  int LinePixelsPerCamera() const { return cameraPixels + 2 * randomPixels; }
  int MaxSample() const { return bytesPerSample == 2 ? 65280 : 255; }
  int BytesPerPixel() const { return colours * bytesPerSample; }

  // Row `row` of the default page: PagePixels() x colours samples, different from pixel
  // to pixel, colour to colour and row to row, well inside the sample range.
  std::vector<int> PageRow(int row) const;
  // The camera line of a page row (PagePixels() x colours samples).
  std::vector<std::uint8_t> CameraLine(const std::vector<int>& pageRow) const;
  // The page row itself as line bytes: what a perfect join of exact cameras gives.
  std::vector<std::uint8_t> PageLine(const std::vector<int>& pageRow) const;

  // The camera line's parameters: colours, sample bytes, dpi, output type, cameras and
  // their pixels.
  void FillParameters(CImPar& parameters, int dpi, int outputType = 0) const;
  // The random pixels at both ends of every camera, in the mask's applied mode.
  void FillRandomPixels(CLineMask& mask) const;
  // Every boundary's live-stitch width: `overlap` pixels in a scan at the applied mode's
  // optical resolution (the scanner data takes widths below 3 pixels as 0).
  void FillLiveStitch(CScannerData& data) const;
};

// Runs one line through a set-up stage whose successor is `sink` (the stage's input slot
// is not used, as for the first stage of a processor) and answers the line the sink got
// (empty when it got none).
std::vector<std::uint8_t> RunLine(CCalculation& stage, const CLineSink& sink, std::vector<std::uint8_t> line);

}  // namespace qx::testing
