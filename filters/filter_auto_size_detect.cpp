/*
 * Forwards the page calls to one of two size detectors, picked by version in OpenPage, and turns
 * the detector's edges into `result` when the page closes. OpenPage must come first, since the
 * other calls except CancelPage throw without an active detector. The active pointer lasts until a
 * successful close or a cancel.
 */
#include "filters/filter_auto_size_detect.h"

#include <stdexcept>

namespace QX {

namespace {

enum : int {
  eAutoSizeDetectInvalidVersion = 1034,  // "AutoSizeDetect Filter: Invalid version"
};

}  // namespace

std::int32_t CFilterAutoSizeDetect::TopShift(float offset, std::int32_t dpiY) {
  const float product = offset * static_cast<float>(dpiY);
  // Adding 0.5 before the cut rounds a positive product: 0.125 inches at 300 dpi is 37.5 lines and
  // gives 38.
  return static_cast<std::int32_t>(static_cast<double>(product) + 0.5);
}

std::int32_t CFilterAutoSizeDetect::BottomShift(float offset, std::int32_t dpiY) {
  const float product = static_cast<float>(dpiY) * offset;
  return static_cast<std::int32_t>(static_cast<double>(product) + 0.5);
}

CFilterSizeDetectBase& CFilterAutoSizeDetect::Active() {
  if (m_pActive == nullptr) throw std::logic_error("Size detection driven without an open page");
  return *m_pActive;
}

ImageTransferResult CFilterAutoSizeDetect::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    // Cleared before the version check, so a rejected page leaves neither old edges nor an active
    // detector.
    result = {};
    m_header = header;
    m_pActive = nullptr;
    // ClosePage reads its offsets from this copy, so changing m_options mid-page affects only the
    // next page.
    m_page = m_options;
    CFilterSizeDetectBase* detector = nullptr;
    if (m_page.version == 4) {
      m_version4.m_bSideLoad = m_page.sideLoad;
      detector = &m_version4;
    } else if (m_page.version == 5) {
      m_version5.m_settings = m_page.version5;
      detector = &m_version5;
    } else {
      return FilterError(eAutoSizeDetectInvalidVersion);
    }
    detector->SetReceiver(m_pReceiver);
    // Set before the detector opens, so that CancelPage still reaches it if opening fails.
    m_pActive = detector;
    return detector->OpenPage(header);
  });
}

unsigned char* CFilterAutoSizeDetect::GetLine() {
  return GuardGetLine([&] { return Active().GetLine(); });
}

ImageTransferResult CFilterAutoSizeDetect::SubmitLine() {
  return GuardStage([&] { return Active().SubmitLine(); });
}

ImageTransferResult CFilterAutoSizeDetect::Flush() {
  return GuardStage([&] { return Active().Flush(); });
}

ImageTransferResult CFilterAutoSizeDetect::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult r = Active().ClosePage();
    // Read before Cleanup drops the pointer. The shifts use the detector's own dpiY, and they are
    // applied even when closing failed.
    result = m_pActive->GetResult();
    result.top += TopShift(m_page.topOffset, result.dpiY);
    result.bottom -= BottomShift(m_page.bottomOffset, result.dpiY);
    // A failed page stays with its detector for the caller's CancelPage.
    if (!r.Failed()) Cleanup();
    return r;
  });
}

ImageTransferResult CFilterAutoSizeDetect::CancelPage() {
  return GuardStage([&] {
    // Cancelling with no page open is no error, unlike the other calls.
    if (m_pActive == nullptr) return ImageTransferResult{};
    const ImageTransferResult r = m_pActive->CancelPage();
    Cleanup();
    return r;
  });
}

}  // namespace QX
