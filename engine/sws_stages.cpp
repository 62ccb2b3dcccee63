// The stages built into the library. A stage id this build has no stage for answers
// null, which the chain builder turns into an engine error when the scan needs it.

#include "engine/sws_stages.h"

namespace {

class CBuiltInStages final : public ISWSStageFactory {
 public:
  CCalculation* MakeStage(const tStageRequest&) override { return nullptr; }
  CCalculation* MakeWriter(const tWriterRequest&) override { return nullptr; }
};

}  // namespace

ISWSStageFactory& BuiltInStages() {
  static CBuiltInStages stages;
  return stages;
}
