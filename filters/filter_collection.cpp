/*
 * Builds, for each page, a chain of image stages and forwards the page's line calls to its front.
 * OpenPage saves the header, drops the previous threads and then works from the receiver
 * backwards: a helper gets the stage that follows it and returns either that same pointer or a new
 * thread stage in front of its own member, and the next helper builds on what came back. The
 * member objects are reused from page to page, while the thread stages and the head pointer are
 * made anew. OpenPage must come before GetLine, SubmitLine and Flush; ClosePage and CancelPage
 * also accept a collection without a chain.
 */
#include "filters/filter_collection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace QX {

namespace {

enum : int {
  eCollectionInvalidArgument = 14,  // "Collection-filter invalid argument"
};

// Gates the CSC and ICC members. Gray, black-and-white and indexed pages answer false, so for them
// those options are ignored instead of failing the page.
bool IsColour(std::int32_t depth) { return depth == eColorDepthRGB24 || depth == eColorDepthRGB48; }

// Black-and-white and indexed pages carry no tones to smooth, sharpen or curve.
bool HasTones(std::int32_t depth) { return depth != eColorDepthBW && depth != eColorDepthIndexed; }

}  // namespace

// The explicit call fixes the order in which the threads go; a vector's own destruction promises
// no order among its elements.
CFilterCollection::~CFilterCollection() { DestroyThreads(); }

void CFilterCollection::DestroyThreads() {
  // Cleared first, so that no call can reach a released stage through the head.
  m_pHead = nullptr;
  // In the order they were made: each stops its output thread before the next goes.
  for (std::unique_ptr<CFilterThread>& thread : m_threads) thread.reset();
  // The resets leave null entries behind; clearing makes the list empty for the next page.
  m_threads.clear();
}

// Call it inside GuardStage or GuardGetLine: the exception is turned there into an error code or a
// null line. Opening a page with neither a receiver nor a member ends here too, because the head
// is then null.
IImageTransferReceiver& CFilterCollection::Head() {
  if (m_pHead == nullptr) throw std::logic_error("CFilterCollection driven without an open page");
  return *m_pHead;
}

// The caller has already connected `stage` to what follows it; this puts the thread in front. The
// returned pointer is owned by m_threads and is valid until DestroyThreads. Since the vector holds
// pointers, its growth does not move the stages that are already linked.
IImageTransferReceiver* CFilterCollection::AddThreadFilter(CFilter& stage, const char* name) {
  m_threads.push_back(std::make_unique<CFilterThread>());
  m_threads.back()->SetReceiver(&stage);
  m_chainNames.emplace_back(name);
  return m_threads.back().get();
}

ImageTransferResult CFilterCollection::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    // The helpers' depth tests read this copy, which is the depth of the page as it arrives,
    // before any member converts it.
    m_header = header;
    // The old threads point at the same member objects that the helpers are about to reconfigure,
    // so they must be gone before that starts.
    DestroyThreads();
    m_chainNames.clear();
    m_pMissingMember = nullptr;

    const FilterCollectionOptions& o = options;
    // Building runs against the data flow. With Lut and Mirror enabled, AddMirrorFilter gets the
    // receiver and returns Mirror's thread, AddLutFilter gets that and returns Lut's thread, and
    // lines then pass Lut, Mirror, receiver.
    IImageTransferReceiver* next = m_pReceiver;
    if (!o.skipEnhancement) {
      next = AddHolefillFilter(next);
      next = AddDespeckleFilter(next);
    }
    // No skip flag covers this member; its own target depth alone decides.
    next = AddColorDepthFilter(next);
    if (!o.skipColorManagement) {
      // The CLC slot has no stage.
      next = AddIccFilter(next);
    }
    if (!o.skipGeometry) {
      next = AddPrinterMarginsFilter(next);
      next = AddFitFilter(next);
      next = AddScaleFilter(next);
      next = AddScaleToSizeFilter(next);
      next = AddMirrorFilter(next);
      next = AddSnapLengthFilter(next);
      next = AddRotateFilter(next);
    }
    if (!o.skipEnhancement) {
      next = AddSharpenFilter(next);
      next = AddBilateralFilter(next);
      next = AddLutFilter(next);
      next = AddBwLevelFilter(next);
      next = AddCscFilter(next);
    }
    if (!o.skipSizeDetection) next = AddSizeDetectFilter(next);
    // Done before the chain is opened, so the names are in data order even when a member then
    // refuses the page.
    std::reverse(m_chainNames.begin(), m_chainNames.end());

    if (m_pMissingMember != nullptr) {
      DestroyThreads();
      return FilterError(eCollectionInvalidArgument);
    }
    // Set once the chain is complete; an exception while building leaves it null, and the page
    // ends then succeed without doing anything.
    m_pHead = next;
    return Head().OpenPage(header);
  });
}

unsigned char* CFilterCollection::GetLine() {
  return GuardGetLine([&] { return Head().GetLine(); });
}

ImageTransferResult CFilterCollection::SubmitLine() {
  return GuardStage([&] { return Head().SubmitLine(); });
}

ImageTransferResult CFilterCollection::Flush() {
  return GuardStage([&] { return Head().Flush(); });
}

ImageTransferResult CFilterCollection::ClosePage() {
  // The thread stage objects stay in m_threads after a page end; the next OpenPage or the
  // destructor releases them.
  return GuardStage([&] { return m_pHead == nullptr ? ImageTransferResult{} : m_pHead->ClosePage(); });
}

ImageTransferResult CFilterCollection::CancelPage() {
  return GuardStage([&] { return m_pHead == nullptr ? ImageTransferResult{} : m_pHead->CancelPage(); });
}

// Looks at the current options, not at those the page was opened with: setting version to 0 after
// a page hides its result at once.
SizeDetectResult CFilterCollection::GetResult() const {
  if (options.sizeDetectOptions.version == 0) return SizeDetectResult{};
  return m_sizeDetect.result;
}

IImageTransferReceiver* CFilterCollection::AddSizeDetectFilter(IImageTransferReceiver* next) {
  if (options.sizeDetectOptions.version == 0) return next;
  m_sizeDetect.m_options = options.sizeDetectOptions;
  m_sizeDetect.SetReceiver(&m_sizeDetectVoid);
  m_sizeDetectFork.CleanupPage();
  m_sizeDetectFork.SetReceivers({&m_sizeDetect, next});
  // The thread feeds the fork, so the detector and the rest of the chain both hang behind this one
  // stage.
  return AddThreadFilter(m_sizeDetectFork, "SizeDetect");
}

IImageTransferReceiver* CFilterCollection::AddCscFilter(IImageTransferReceiver* next) {
  const FilterCSCOptions& csc = options.cscOptions;
  bool matrix = false;
  if (csc.matrixMode == 1) {
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        const float identity = row == column ? 1.0f : 0.0f;
        // One entry that is off by 1e-6 or more is enough: 1.00001 on the diagonal counts,
        // 1.0000005 does not.
        if (std::fabs(csc.matrix[row][column] - identity) >= 1e-6f) matrix = true;
      }
    }
  }
  if (!IsColour(m_header.colorDepth) || (csc.saturation == 0 && !matrix)) return next;
  m_csc.options = csc;
  m_csc.SetReceiver(next);
  return AddThreadFilter(m_csc, "CSC");
}

// Levels 0 and 255 are the neutral pair. The page depth is not tested here, so a black-and-white
// page reaches the member, which then refuses it.
IImageTransferReceiver* CFilterCollection::AddBwLevelFilter(IImageTransferReceiver* next) {
  const FilterBWLevelOptions& levels = options.bwLevelOptions;
  if (levels.blackLevel == 0 && levels.whiteLevel == 255) return next;
  m_bwLevel.options = levels;
  m_bwLevel.SetReceiver(next);
  return AddThreadFilter(m_bwLevel, "BWLevel");
}

IImageTransferReceiver* CFilterCollection::AddLutFilter(IImageTransferReceiver* next) {
  if (!HasTones(m_header.colorDepth) || options.lutOptions.IsDisabled()) return next;
  m_lut.options = options.lutOptions;
  m_lut.SetReceiver(next);
  return AddThreadFilter(m_lut, "Lut");
}

IImageTransferReceiver* CFilterCollection::AddBilateralFilter(IImageTransferReceiver* next) {
  const FilterBilateralOptions& b = options.bilateralOptions;
  const bool active = (b.radius != 0 || static_cast<double>(b.spatialSigma) >= 1e-6) &&
                      static_cast<double>(b.rangeSigma) >= 1e-6;
  if (!HasTones(m_header.colorDepth) || !active) return next;
  m_pMissingMember = "Bilateral";
  return next;
}

// The radius is judged by the kernel it yields: 0.05 gives kernel radius 0 and keeps the member
// out, while 0.1 with amount 1.0 lets it in.
IImageTransferReceiver* CFilterCollection::AddSharpenFilter(IImageTransferReceiver* next) {
  const FilterSharpOptions& sharp = options.sharpOptions;
  if (!HasTones(m_header.colorDepth) || CFilterSharp::KernelRadius(sharp.radius) == 0 || sharp.amount < 1e-6) {
    return next;
  }
  m_sharp.options = sharp;
  m_sharp.SetReceiver(next);
  return AddThreadFilter(m_sharp, "Sharp");
}

// None of the geometry helpers tests the page depth; an unsupported one comes back from OpenPage
// as the member's own error.
IImageTransferReceiver* CFilterCollection::AddRotateFilter(IImageTransferReceiver* next) {
  if (options.rotateOptions.IsDisabled()) return next;
  m_rotate.m_options = options.rotateOptions;
  m_rotate.SetReceiver(next);
  return AddThreadFilter(m_rotate, "Rotate");
}

// A zero in the first slot switches the member off, whatever the later slots hold.
IImageTransferReceiver* CFilterCollection::AddSnapLengthFilter(IImageTransferReceiver* next) {
  if (options.snapLengthOptions.lengths[0] == 0) return next;
  m_snapLength.m_options = options.snapLengthOptions;
  m_snapLength.SetReceiver(next);
  return AddThreadFilter(m_snapLength, "SnapLength");
}

IImageTransferReceiver* CFilterCollection::AddMirrorFilter(IImageTransferReceiver* next) {
  if (!options.mirror) return next;
  m_mirror.mirror = true;
  m_mirror.SetReceiver(next);
  return AddThreadFilter(m_mirror, "Mirror");
}

IImageTransferReceiver* CFilterCollection::AddScaleToSizeFilter(IImageTransferReceiver* next) {
  const FilterScaleToSizeOptions& size = options.scaleToSizeOptions;
  if (size.width == 0 && size.length == 0) return next;
  m_scaleToSize.m_options = size;
  m_scaleToSize.SetReceiver(next);
  return AddThreadFilter(m_scaleToSize, "ScaleToSize");
}

// A factor of 0 or within 1e-6 of 1 is inactive, and one active axis is enough: 1.0 x 0.5 joins,
// 1.0 x 0.0 does not.
IImageTransferReceiver* CFilterCollection::AddScaleFilter(IImageTransferReceiver* next) {
  const FilterScaleOptions& scale = options.scaleOptions;
  if (!IsScaleActive(scale.scaleX) && !IsScaleActive(scale.scaleY)) return next;
  m_scale.m_options = scale;
  m_scale.SetReceiver(next);
  return AddThreadFilter(m_scale, "Scale");
}

// An offset alone is enough to join, even with width and length at 0.
IImageTransferReceiver* CFilterCollection::AddFitFilter(IImageTransferReceiver* next) {
  const FilterFitOptions& fit = options.fitOptions;
  if (fit.left == 0 && fit.top == 0 && fit.width == 0 && fit.length == 0) return next;
  m_fit.m_options = fit;
  m_fit.SetReceiver(next);
  return AddThreadFilter(m_fit, "Fit");
}

IImageTransferReceiver* CFilterCollection::AddPrinterMarginsFilter(IImageTransferReceiver* next) {
  const FilterCropOptions& margins = options.printerMargins;
  if (margins.left == 0 && margins.top == 0 && margins.right == 0 && margins.bottom == 0) return next;
  m_printerMargins.m_options = margins;
  m_printerMargins.SetReceiver(next);
  return AddThreadFilter(m_printerMargins, "PrinterMargins");
}

// One profile path without the other leaves the page unconverted. A missing engine is not noticed
// here; the member's OpenPage reports it.
IImageTransferReceiver* CFilterCollection::AddIccFilter(IImageTransferReceiver* next) {
  const FilterIccOptions& icc = options.iccOptions;
  if (!IsColour(m_header.colorDepth) || icc.firstProfilePath[0] == '\0' || icc.secondProfilePath[0] == '\0') {
    return next;
  }
  m_icc.options = icc;
  m_icc.SetReceiver(next);
  return AddThreadFilter(m_icc, "Icc");
}

// A target of 0 keeps the page's depth, and a target equal to that depth needs no stage.
IImageTransferReceiver* CFilterCollection::AddColorDepthFilter(IImageTransferReceiver* next) {
  const std::int32_t target = options.colorDepthOptions.colorDepth;
  if (target == 0 || target == m_header.colorDepth) return next;
  m_colorDepth.options = options.colorDepthOptions;
  m_colorDepth.SetReceiver(next);
  return AddThreadFilter(m_colorDepth, "ColorDepth");
}

IImageTransferReceiver* CFilterCollection::AddDespeckleFilter(IImageTransferReceiver* next) {
  if (options.colorDepthOptions.colorDepth != eColorDepthBW || options.despeckle == 0) return next;
  m_pMissingMember = "Despeckle";
  return next;
}

IImageTransferReceiver* CFilterCollection::AddHolefillFilter(IImageTransferReceiver* next) {
  if (options.colorDepthOptions.colorDepth != eColorDepthBW || options.holefill == 0) return next;
  m_pMissingMember = "Holefill";
  return next;
}

}  // namespace QX
