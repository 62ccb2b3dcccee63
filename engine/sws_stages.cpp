// The stages built into the library. A stage id this build has no stage for answers
// null, which the chain builder turns into an engine error when the scan needs it.

#include "engine/sws_stages.h"

#include "pipeline/calc_perf.h"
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
      case ePERF:
        return new CCalcPerf(request.load);
      default:
        return nullptr;
    }
  }
  CCalculation* MakeWriter(const tWriterRequest&) override { return nullptr; }
};

}  // namespace

ISWSStageFactory& BuiltInStages() {
  static CBuiltInStages stages;
  return stages;
}
