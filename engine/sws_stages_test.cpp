#include "engine/sws_stages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pipeline/calculation.h"

namespace {

TEST(BuiltInStages, TheCorrectionStagesAreMadeForTheirIds) {
  struct tCase {
    eCalc calc;
    const char* className;
  };
  for (const tCase& c : {tCase{ePGO, "CCalcPixelGainOffset:"}, tCase{eDNS, "CCalcDenoise:"},
                         tCase{eLIN, "CCalcLinearity:"}, tCase{eSSTC, "CCalcAddPixels:"}}) {
    SCOPED_TRACE(c.className);
    tStageRequest request;
    request.calc = c.calc;
    std::unique_ptr<CCalculation> stage(BuiltInStages().MakeStage(request));
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetType(), c.calc);
    EXPECT_EQ(stage->GetClassName(), c.className);
  }
}

}  // namespace
