#pragma once

// The common ground of engine tests: the engine log, a settings folder of the test's own,
// the synthetic scanner's data, shared memory, pass-through stages and the stage list an
// engine is built from.

#include <memory>
#include <vector>

#include "engine/scanner_data.h"
#include "engine/sws.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/pass_through_stages.h"
#include "testing/settings_folders.h"

namespace qx::testing {

class SwsFixture : public EngineLogFile {
 protected:
  // The synthetic scanner of `design` with the mode of `dpi` applied.
  void MakeScannerData(const tDesignData& design, int dpi) {
    m_data = std::make_unique<CScannerData>(&m_listener);
    FillScannerData(*m_data, design);
    ASSERT_TRUE(m_data->ApplyMode(dpi));
  }
  // A new engine on the scanner data, its stages from the pass-through factory.
  void MakeEngine() {
    m_sws = std::make_unique<CSWS>(m_data.get(), &m_memory);
    m_sws->SetStageFactory(&m_stages);
  }
  // The stage list asks for exactly the stages of `wanted`.
  void Want(const std::vector<eCalc>& wanted) {
    for (bool& entry : m_list) entry = false;
    for (eCalc c : wanted) m_list[c] = true;
  }

  ScopedSettingsFolders m_settings;
  CountingListener m_listener;
  std::unique_ptr<CScannerData> m_data;
  CSharedMemory m_memory{0, "test"};
  CPassThroughStages m_stages;
  std::unique_ptr<CSWS> m_sws;
  bool m_list[NR_CALCULATIONS] = {};
};

}  // namespace qx::testing
