#pragma once

// The stages callers put into a chain to change a page's size by a factor per axis.
// CFilterScale owns a horizontal and a vertical resampling stage and wires in, at
// every OpenPage, only those whose factor is active (source -> X -> Y -> next), so an
// unscaled page passes through untouched. CFilterScaleToSize derives one factor for
// both axes from a requested width and length, never enlarging unless its bounds say.

#include <cstdint>

#include "filters/filter_scale_x.h"
#include "filters/filter_scale_y.h"

namespace QX {

struct FilterScaleOptions {
  double scaleX = 1.0;
  double scaleY = 1.0;
  std::int32_t type = 0;       // passed to both stages (1: the resolution follows the factor)
  std::int32_t samplingX = 0;  // 0 nearest, 1 interpolating
  std::int32_t samplingY = 0;
};

// A factor within 1e-6 of 1 or of 0 leaves its axis unscaled.
bool IsScaleActive(double factor);

class CFilterScale : public CFilter {
 public:
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  CFilterScaleX m_scaleX;
  CFilterScaleY m_scaleY;
  FilterScaleOptions m_options;  // read at OpenPage

 private:
  // The first receiver of the current page's path: the X stage, the Y stage or the
  // next receiver itself.
  IImageTransferReceiver* m_pEntry = nullptr;
  IImageTransferReceiver& Entry();
};

struct FilterScaleToSizeOptions {
  std::int32_t width = 0;   // requested width in pixels; 0: no limit
  std::int32_t length = 0;  // requested length in lines; 0: no limit
  double minScale = 0.0;    // bounds of the factor, applied when |minScale| >= 1e-6
  double maxScale = 1.0;
  std::int32_t sampling = 0;  // of both axes
};

class CFilterScaleToSize : public CFilter {
 public:
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // The factor a page of `header` gets under `options`.
  static double Factor(const FilterScaleToSizeOptions& options, const ImageTransferHeader& header);

  FilterScaleToSizeOptions m_options;  // read at OpenPage
  CFilterScale m_scale;
};

}  // namespace QX
