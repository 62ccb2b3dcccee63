#pragma once

// The standard image chain of a scan packed into one stage. At every OpenPage the
// collection builds a fresh chain of those members that its options and the page's
// colour depth enable, puts a thread stage in front of each, so that the members run
// as a pipeline of threads, ends the chain at its own receiver and opens it. Lines and
// page events go to the chain's first stage; document events go straight to the
// receiver. With no member enabled the chain is the receiver itself: no thread runs.
//
// Data order of the members that are present: size detection, colour matrix, levels,
// tone curve, bilateral smoothing, sharpen, rotate, snap length, mirror, scale to size,
// scale, fit, printer margins, ICC, colour depth, despeckle, holefill.
//
// The size-detection member measures the page without changing it: a fork hands every
// line to the detector (whose reduced lines end in a fork without receivers) and to the
// rest of the chain. Its result is GetResult's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/filter_auto_size_detect.h"
#include "filters/filter_bilateral.h"
#include "filters/filter_bw_level.h"
#include "filters/filter_color_depth.h"
#include "filters/filter_crop.h"
#include "filters/filter_csc.h"
#include "filters/filter_spot_removal.h"
#include "filters/filter_fit.h"
#include "filters/filter_icc.h"
#include "filters/filter_lut.h"
#include "filters/filter_mirror.h"
#include "filters/filter_rotate.h"
#include "filters/filter_scale.h"
#include "filters/filter_sharp.h"
#include "filters/filter_snap_length.h"
#include "image/filter_fork.h"
#include "image/filter_thread.h"

namespace QX {

// The option records of the members, then four flags that leave out whole groups. The
// owner writes the block before OpenPage; the collection never does.
struct FilterCollectionOptions {
  FilterColorDepthOptions colorDepthOptions;
  FilterFitOptions fitOptions;
  FilterSharpOptions sharpOptions;
  FilterScaleOptions scaleOptions;
  FilterAutoSizeDetectOptions sizeDetectOptions;  // version 0: no size detection
  FilterLutOptions lutOptions;
  FilterRotateOptions rotateOptions;
  bool mirror = false;
  FilterIccOptions iccOptions;
  FilterCropOptions printerMargins;
  FilterCSCOptions cscOptions;
  std::int32_t despeckle = 0;  // largest speck removed, in pixels; 0 off
  std::int32_t holefill = 0;   // largest hole filled, in pixels; 0 off
  FilterSnapLengthOptions snapLengthOptions;
  FilterScaleToSizeOptions scaleToSizeOptions;
  FilterBilateralOptions bilateralOptions;
  FilterBWLevelOptions bwLevelOptions;
  bool skipSizeDetection = false;
  bool skipEnhancement = false;      // colour matrix, levels, tone curve, smoothing, sharpen, despeckle, holefill
  bool skipGeometry = false;         // rotate, snap length, mirror, scale to size, scale, fit, printer margins
  bool skipColorManagement = false;  // ICC
};

class CFilterCollection : public CFilter {
 public:
  FilterCollectionOptions options;

  CFilterCollection() = default;
  ~CFilterCollection() override;
  CFilterCollection(const CFilterCollection&) = delete;
  CFilterCollection& operator=(const CFilterCollection&) = delete;

  // Builds the chain for `header` and returns its first stage's OpenPage result; a
  // member that refuses the page's depth answers its own code. The chain stays built
  // after a failure, so the caller's CancelPage reaches every stage of it.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  // The chain's first stage; null before the first OpenPage.
  unsigned char* GetLine() override;
  // To the chain's first stage; filter error 1017 before the first OpenPage.
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  // To the chain's first stage (each thread stage drains its lines first); success
  // before the first OpenPage.
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // The size-detection member's result of the last closed page; all zero (not found)
  // while the options hold no size detection. Final once ClosePage has returned.
  SizeDetectResult GetResult() const;

  // The members of the current chain, in the order lines pass them.
  const std::vector<std::string>& ChainNames() const { return m_chainNames; }
  // The ICC member, to attach a colour engine to.
  CFilterIcc& Icc() { return m_icc; }

 private:
  // Each decides whether its member joins the chain for the page being opened and, if
  // so, puts it with a thread stage in front of `next`: the stage the member before it
  // must feed is returned (`next` when the member stays out).
  IImageTransferReceiver* AddSizeDetectFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddCscFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddBwLevelFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddLutFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddBilateralFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddSharpenFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddRotateFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddSnapLengthFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddMirrorFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddScaleToSizeFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddScaleFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddFitFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddPrinterMarginsFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddIccFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddColorDepthFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddDespeckleFilter(IImageTransferReceiver* next);
  IImageTransferReceiver* AddHolefillFilter(IImageTransferReceiver* next);
  // A thread stage in front of `stage`, kept with the chain; it is returned.
  IImageTransferReceiver* AddThreadFilter(CFilter& stage, const char* name);
  void DestroyThreads();
  IImageTransferReceiver& Head();

  ImageTransferHeader m_header;
  CFilterAutoSizeDetect m_sizeDetect;
  CFilterFork m_sizeDetectFork;  // the page to the detector and on down the chain
  CFilterFork m_sizeDetectVoid;  // no receivers: the detector's reduced lines end here
  CFilterBilateral m_bilateral;
  CFilterBWLevel m_bwLevel;
  CFilterColorDepth m_colorDepth;
  CFilterCSC m_csc;
  CFilterFit m_fit;
  CFilterIcc m_icc;
  CFilterLut m_lut;
  CFilterMirror m_mirror;
  CFilterCrop m_printerMargins;
  CFilterRotate m_rotate;
  CFilterScale m_scale;
  CFilterScaleToSize m_scaleToSize;
  CFilterSharp m_sharp;
  CFilterSnapLength m_snapLength;
  CFilterDespeckle m_despeckle;
  CFilterHolefill m_holefill;
  IImageTransferReceiver* m_pHead = nullptr;
  std::vector<std::unique_ptr<CFilterThread>> m_threads;
  std::vector<std::string> m_chainNames;  // built from the receiver back, then turned
};

}  // namespace QX
