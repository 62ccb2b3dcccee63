/*
 * Measures how many pixels of each camera overlap its neighbours and decides whether those widths
 * can be used. They come from the line mask or the image areas, depending on the output type, and
 * go into the caller's struct with the pixel counts. The checks read the filled struct, so the
 * widths stay there even when the result is kOverlapDoesNotFit.
 */
#include "matching/overlap_widths.h"

#include "engine/engine_log.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace qx::matching {

namespace {

// Case 1 reports the camera left of the boundary as too narrow, case 2 the one right of it; c is
// the right-hand camera in both.
void LogUnequal(int theCase, int cam, int camPixels, int c, int left, int right) {
  ENGINE_LOG(0) << "--- Unequal number of overlap pixels for LGM (case " << theCase << "):" << "\n";
  ENGINE_LOG(0) << "---   m_pNrActiveImagePixelsPerCam[" << cam << "]: " << camPixels << "\n";
  ENGINE_LOG(0) << "---   m_pNrPixOverlapLeft[" << c << "]: " << left << "\n";
  ENGINE_LOG(0) << "---   m_pNrPixOverlapRight[" << c - 1 << "]: " << right << "\n";
}

}  // namespace

int SetupOverlapWidths(CScannerData& data, CLineMask* mask, CImPar& input, int cameras,
                       const tOutputTypeErrors& errors, tOverlapWidths& widths) {
  widths.pixels.assign(static_cast<std::size_t>(cameras), 0);
  widths.left.assign(static_cast<std::size_t>(cameras), 0);
  widths.right.assign(static_cast<std::size_t>(cameras), 0);
  const int outputType = ScanPar::OutputType(input);
  for (int c = 0; c < cameras; ++c) {
    if (outputType == eStitched) {
      if (mask != nullptr) {
        widths.left[c] = mask->GetNrRandomPixels(c, eLeft);
        widths.right[c] = mask->GetNrRandomPixels(c, eRight);
      }
    } else if (outputType == eUnstitched) {
      int logStart = 0, logEnd = 0, physStart = 0, physEnd = 0;
      data.GetLogicalArea(c, eIM, &logStart, &logEnd);
      data.GetPhysicalArea(c, eIM, &physStart, &physEnd);
      const int optical = data.GetOpticalResolution();
      // An optical resolution of 0 gives widths of 0 instead of a division by zero.
      const double q = optical != 0 ? static_cast<double>(ScanPar::DpiX(input)) / optical : 0.0;
      // The cast truncates toward zero: at 150 dpi on 300 optical, starts of 31 and 10 give 0.5 *
      // 21 = 10.5, hence 10. A physical area starting 5 before the logical one gives -2, which is
      // refused below.
      widths.left[c] = static_cast<int>(q * (physStart - logStart));
      widths.right[c] = static_cast<int>(q * (logEnd - physEnd));
    } else if (outputType == eRealPixels) {
      RAISE_ENGINE_ERROR(errors.realPixels);
    } else {
      RAISE_ENGINE_ERROR(errors.totalPixels);
    }
  }
  for (int c = 0; c < cameras; ++c) {
    widths.pixels[c] = input.GetPixelsPerCamera(c);
    ENGINE_LOG(2) << "  m_pNrActiveImagePixelsPerCam[" << c << "] = " << widths.pixels[c] << "\n";
    ENGINE_LOG(2) << "    m_pNrPixOverlapLeft[" << c << "]    = " << widths.left[c] << "\n";
    ENGINE_LOG(2) << "    m_pNrPixOverlapRight[" << c << "]   = " << widths.right[c] << "\n";
  }
  // A misfit only sets the result and the checks go on, so one run logs further misfits too.
  int result = 0;
  for (int c = 1; c < cameras; ++c) {
    const int l = widths.left[c];
    const int r = widths.right[c - 1];
    // Sides may differ as long as both cameras can hold the sum: l = 3 and r = 5 fail for a camera
    // of 6 pixels, since 3 > 6 - 5, and pass for one of 8.
    if (l > 0 && r > 0 && l != r) {
      if (l > widths.pixels[c - 1] - r) {
        result = kOverlapDoesNotFit;
        LogUnequal(1, c - 1, widths.pixels[c - 1], c, l, r);
      }
      if (r > widths.pixels[c] - l) {
        result = kOverlapDoesNotFit;
        LogUnequal(2, c, widths.pixels[c], c, l, r);
      }
    }
  }
  // The stages read a boundary's pixels from the end of the left camera and the start of
  // the right one: a negative width or one wider than either camera would read another
  // camera's pixels, or bytes before or after the line.
  for (int c = 0; c < cameras; ++c) {
    if (widths.left[c] < 0 || widths.right[c] < 0) {
      result = kOverlapDoesNotFit;
      ENGINE_LOG(0) << "--- Negative overlap width of camera " << c << "\n";
    }
  }
  for (int c = 1; c < cameras; ++c) {
    if (widths.pixels[c] > 0 && (widths.Boundary(c) > widths.pixels[c] || widths.Boundary(c) > widths.pixels[c - 1])) {
      result = kOverlapDoesNotFit;
      ENGINE_LOG(0) << "--- Overlap of " << widths.Boundary(c) << " pixels wider than camera " << c - 1 << " or "
                    << c << "\n";
    }
  }
  return result;
}

}  // namespace qx::matching
