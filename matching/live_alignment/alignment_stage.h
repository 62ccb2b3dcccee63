#pragma once

// What the matcher and the row aligner need of the live alignment stage that owns them:
// the scan's geometry, the ring and the parallel switch. The stage implements it; tests
// hand in a small double.

#include <vector>

#include "matching/live_alignment/row_ring.h"

namespace LiveAlignment {

class AlignmentStage {
 public:
  virtual ~AlignmentStage() = default;
  virtual int GetCurrentDpi() const = 0;  // horizontal resolution of the input
  virtual int GetNumberOfCameras() const = 0;
  virtual int GetNumberOfBoundaries() const = 0;
  virtual const std::vector<Camera>& GetCameras() const = 0;
  virtual const BoundaryInfo& GetBoundaryMetrics(int b) const = 0;
  virtual CircularImageBuffer& GetImageBuffer() = 0;
  // Whether the row aligner spreads the cameras over workers.
  virtual bool IsParallelProcessingEnabled() const = 0;
};

}  // namespace LiveAlignment
