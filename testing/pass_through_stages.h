#pragma once

// A stage factory for engine tests: every stage and writer the chain asks for is a
// pass-through stage (CScriptedStage) carrying the stage's id and a class name from its
// id, and every request is recorded. With `realEnds` the chain's first and last stages
// are the library's own, so raw buffers are cut into lines and packed again as in a
// scan; without, they are pass-through stages too.

#include <string>
#include <vector>

#include "engine/sws_stages.h"
#include "testing/scripted_stage.h"

namespace qx::testing {

class CPassThroughStages : public ISWSStageFactory {
 public:
  explicit CPassThroughStages(bool realEnds = false) : m_bRealEnds(realEnds) {}

  CCalculation* MakeStage(const tStageRequest& request) override;
  CCalculation* MakeWriter(const tWriterRequest& request) override;

  std::vector<tStageRequest> m_Stages;
  std::vector<std::string> m_Writers;        // their names
  std::vector<std::string> m_WriterFolders;
  std::vector<bool> m_WriterOneNameOnly;
  bool m_bNoWriters = false;                  // MakeWriter answers null
  eCalc m_Missing = eNoCalc;                  // MakeStage answers null for this id
  std::vector<CScriptedStage*> m_Made;        // owned by the chain

 private:
  bool m_bRealEnds;
};

}  // namespace qx::testing
