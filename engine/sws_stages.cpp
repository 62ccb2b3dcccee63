// The stages built into the library. A stage id this build has no stage for answers
// null, which the chain builder turns into an engine error when the scan needs it.

#include "engine/sws_stages.h"

#include "matching/live_alignment/calc_live_alignment.h"
#include "matching/remove_overlap.h"
#include "matching/stitch.h"
#include "pipeline/calc_perf.h"
#include "pipeline/calc_writer.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"

namespace {

class CBuiltInStages final : public ISWSStageFactory {
 public:
  CCalculation* MakeStage(const tStageRequest& request) override {
    switch (request.calc) {
      case eML:
        return new CCalcMakeLines(request.lock);
      case eMB:
        return new CCalcMakeBuffers(request.lock);
      case eOVLP:
        return new CCalcRemoveOverlap;
      case eST:
        return new CCalcBlurredStitch;
      case eLA:  // the camera-delay stage is not used by it
        return new LiveAlignment::CalcLiveAlignment(nullptr, request.liveAlignmentV2);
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
