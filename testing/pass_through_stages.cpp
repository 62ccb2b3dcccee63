/*
 * Supplies scripted stages and writers to a chain and logs the requests, so a test can inspect
 * both afterwards.
 */
#include "testing/pass_through_stages.h"

#include "engine/engine_utilities.h"

namespace qx::testing {

CCalculation* CPassThroughStages::MakeStage(const tStageRequest& request) {
  // Logged before the null answer below, so a refused stage still appears in the list.
  m_Stages.push_back(request);
  if (request.calc == m_Missing) return nullptr;
  // The library's own end stages are returned without an entry in m_Made, which holds scripted
  // stages only.
  if (m_bRealEnds && (request.calc == eML || request.calc == eMB)) return BuiltInStages().MakeStage(request);
  auto* stage = new CScriptedStage(request.calc, std::string(ConvertCalcToString(request.calc)) + ":");
  m_Made.push_back(stage);
  return stage;
}

CCalculation* CPassThroughStages::MakeWriter(const tWriterRequest& request) {
  // Unlike a refused stage, a refused writer leaves no record.
  if (m_bNoWriters) return nullptr;
  m_Writers.emplace_back(request.name != nullptr ? request.name : "");
  m_WriterFolders.emplace_back(request.folder != nullptr ? request.folder : "");
  m_WriterOneNameOnly.push_back(request.oneNameOnly);
  auto* stage = new CScriptedStage(eWRI, "Writer:");
  m_Made.push_back(stage);
  return stage;
}

}  // namespace qx::testing
