// The stages built into the library. A stage id this build has no stage for answers
// null, which the chain builder turns into an engine error when the scan needs it.

#include "engine/sws_stages.h"

#include "matching/calc_cfc.h"
#include "matching/calc_csc.h"
#include "matching/calc_down_scale.h"
#include "matching/calc_gamma.h"
#include "matching/calc_rgb2gray.h"
#include "matching/calc_scale.h"
#include "matching/color_match.h"
#include "matching/gray_match.h"
#include "matching/live_alignment/calc_live_alignment.h"
#include "matching/remove_overlap.h"
#include "matching/stitch.h"
#include "pipeline/black_correction.h"
#include "pipeline/calc_perf.h"
#include "pipeline/calc_writer.h"
#include "pipeline/camera_delay.h"
#include "pipeline/denoise.h"
#include "pipeline/interpolation_odd_even.h"
#include "pipeline/lgo_kplates.h"
#include "pipeline/lgo_patch_prelines.h"
#include "pipeline/lgo_patches.h"
#include "pipeline/line_delay.h"
#include "pipeline/linearity.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "pipeline/missing_pixels.h"
#include "pipeline/odd_even.h"
#include "pipeline/pixel_gain_offset.h"

namespace {

// Turns a stage request into a newly allocated calculation: the stage id picks the class, and the
// constructor gets only those request fields that the class takes. The factory holds no data of
// its own and keeps no pointer to what it makes, so two requests with the same id give two
// separate objects, and releasing them is up to the receiving side. The TIFF stage takes the same
// path as an explicitly requested writer, through MakeWriter.
class CBuiltInStages final : public ISWSStageFactory {
 public:
  CCalculation* MakeStage(const tStageRequest& request) override {
    switch (request.calc) {
      case eML:
        return new CCalcMakeLines(request.lock);
      case eMB:
        return new CCalcMakeBuffers(request.lock);
      case eBCO:
        return new CCalcBlackCorrection();
      case eLGO:
        // Every branch of this inner switch returns, which is why no break follows it; a new type
        // that did not return would run on into the eCD case.
        switch (request.lgoType) {
          case eLGO_KPlates:
            return new CCalcLGO_KPlates();
          case eLGO_DummyPatches:
            return new CCalcLGO_Patches();
          case eLGO_PatchPreLines:
            return new CCalcLGO_PatchPreLines();
          default:
            // An unlisted LGO type is answered like an unknown stage id, not with a default
            // variant.
            return nullptr;
        }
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
      case eDNS:
        return new CCalcDenoise(request.sharedMemory);
      case eLIN:
        return new CCalcLinearity();
      case eSSTC:
        return new CCalcAddPixels();
      case eCSC:
        return new CCalcCSC();
      case eC2G:
        return new CCalcRGB2Gray();
      case eGAM:
        return new CCalcGamma();
      case eDWNS:
        return new CCalcDownScale();
      // Both scale steps share one class, so the id is passed on as the only thing that
      // distinguishes the two objects at construction.
      case eSCA1:
      case eSCA2:
        return new CCalcScale(request.calc);
      case eCFC:
        return new CFC::CCalcCFC(request.sharedMemory, request.division, request.divisions);
      case eCM:
        return new CCalcColorMatch();
      case eGM:
        return new CCalcGrayMatch(request.sharedMemory);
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
    // The file type is fixed here, so a request can choose name, folder and naming flags but not
    // another format.
    writer->SetFileType(eWriterTIF, request.ownNames);
    writer->SetOneNameOnly(request.oneNameOnly);
    return writer;
  }
};

}  // namespace

// The factory is built on the first call and shared by all later ones; callers get a reference to
// a static object and must not delete it.
ISWSStageFactory& BuiltInStages() {
  static CBuiltInStages stages;
  return stages;
}
