/*
 * Checks that the built-in factory turns a stage id, plus the line gain/offset type for eLGO, into
 * the matching stage class, or null where it has none.
 */
#include "engine/sws_stages.h"

#include <memory>

#include <gtest/gtest.h>

#include "pipeline/calculation.h"
#include "testing/engine_log_file.h"
#include "testing/settings_folders.h"

namespace {

class BuiltInStageFactory : public qx::testing::EngineLogFile {
 protected:
  qx::testing::ScopedSettingsFolders m_settings;
};

TEST_F(BuiltInStageFactory, MakesEachBuiltStageForItsId) {
  struct tCase {
    eCalc calc;
    eLGOType lgo;
    const char* className;  // null: no stage in this build
  };
  // GetType is eLGO for three of these stages, so only the class name tells them apart; eLGO with
  // eLGO_None must give null.
  for (const tCase c : {tCase{eBCO, eLGO_None, "CCalcBlackCorrection:"}, tCase{eLGO, eLGO_KPlates, "CCalcLGO_KPlates:"},
                        tCase{eLGO, eLGO_DummyPatches, "CCalcLGO_Patches:"},
                        tCase{eLGO, eLGO_PatchPreLines, "CCalcLGO_PatchPreLines:"}, tCase{eLGO, eLGO_None, nullptr},
                        tCase{ePGO, eLGO_None, "CCalcPixelGainOffset:"}, tCase{eDNS, eLGO_None, "CCalcDenoise:"},
                        tCase{eLIN, eLGO_None, "CCalcLinearity:"}, tCase{eSSTC, eLGO_None, "CCalcAddPixels:"}}) {
    SCOPED_TRACE(c.calc);
    tStageRequest request;
    request.calc = c.calc;
    request.lgoType = c.lgo;
    // The caller owns the stage, so it is deleted before the next row.
    std::unique_ptr<CCalculation> stage(BuiltInStages().MakeStage(request));
    if (c.className == nullptr) {
      EXPECT_EQ(stage, nullptr);
      continue;
    }
    // A null here ends the whole test, later rows included, because the checks below dereference
    // the stage.
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetClassName(), c.className);
    EXPECT_EQ(stage->GetType(), c.calc);
  }
}

}  // namespace
