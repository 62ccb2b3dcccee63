#pragma once

// What the two size detectors' outer stages share: at every OpenPage they build a small
// chain in front of their measuring stage (conversion to gray, scaling to 100 dpi, the
// detector's own reduction), every line call goes to the chain's head, and a successful
// ClosePage leaves the result. A failed ClosePage keeps the chain, so the caller's
// CancelPage reaches every stage of it.

#include <cstdint>
#include <memory>

#include "filters/filter_stage.h"
#include "filters/size_detect_base.h"

namespace QX {

// The resolution both detectors measure at.
inline constexpr std::int32_t kSizeDetectDpi = 100;

class CFilterColorDepth;
class CFilterScale;

class CFilterSizeDetectChain : public CFilterSizeDetectBase {
 public:
  CFilterSizeDetectChain();
  ~CFilterSizeDetectChain() override;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  SizeDetectResult GetResult() const override { return m_result; }

  // A scale stage to 100 dpi in front of the head unless the page has 100 x 100 dpi;
  // the outgoing resolution follows the factor.
  void AddScaleFilter();
  // A colour-depth stage to 8-bit gray in front of the head unless the page is gray.
  void AddColorDepthFilter();

 protected:
  // The filter-table row of a header the detector refuses (a resolution of 0 or less).
  virtual int InvalidArgRow() const = 0;
  // Builds the chain for m_header, ending at the next receiver, and sets m_pHead.
  virtual void SetupChain() = 0;
  // The result once the chain closed its page.
  virtual void DetermineResult() = 0;

  IImageTransferReceiver& Head();

  IImageTransferReceiver* m_pHead = nullptr;
  SizeDetectResult m_result;
  ImageTransferHeader m_header;

 private:
  std::unique_ptr<CFilterColorDepth> m_pColorDepth;
  std::unique_ptr<CFilterScale> m_pScale;
};

}  // namespace QX
