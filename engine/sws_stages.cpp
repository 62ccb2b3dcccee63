// The stages built into the library. A stage id this build has no stage for answers
// null, which the chain builder turns into an engine error when the scan needs it.

#include "engine/sws_stages.h"

#include "pipeline/calc_perf.h"
#include "pipeline/calc_writer.h"
#include "pipeline/camera_delay.h"
#include "pipeline/interpolation_odd_even.h"
#include "pipeline/line_delay.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "pipeline/missing_pixels.h"
#include "pipeline/odd_even.h"
#include "pipeline/pixel_gain_offset.h"

namespace {

class CBuiltInStages final : public ISWSStageFactory {
 public:
  CCalculation* MakeStage(const tStageRequest& request) override {
    switch (request.calc) {
      case eML:
        return new CCalcMakeLines(request.lock);
      case eMB:
        return new CCalcMakeBuffers(request.lock);
      case eCD:
        return new CCalcCamDelay(request.sharedMemory);
      case eOE:
        return new CCalcOddEven();
      case eLD:
        return new CCalcLineDelay();
      case eIPOE:
        return new CCalcInterpolationOddEven();
      case ePGO:
        return new CCalcPixelGainOffset(request.sharedMemory);
      case eSSTC:
        return new CCalcAddPixels();
      case ePERF:
        return new CCalcPerf(request.load);
      case eTiff:  // the 48-bit TIFF output, whose file the set-up names
        return MakeWriter(tWriterRequest{});
      default:
        return nullptr;
    }
  }
  CCalculation* MakeWriter(const tWriterRequest& request) override {
    auto* writer = new CCalcWriter(request.name, request.folder);
    writer->SetFileType(eWriterTIF, request.ownNames);
    writer->SetOneNameOnly(request.oneNameOnly);
    return writer;
  }
};

}  // namespace

ISWSStageFactory& BuiltInStages() {
  static CBuiltInStages stages;
  return stages;
}
