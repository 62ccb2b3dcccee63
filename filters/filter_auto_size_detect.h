#pragma once

// Automatic size detection: finds the edges of the scanned sheet while a page streams
// through, with the detector generation its options choose per page (version 4 for a
// prescan, version 5 for a scan), and keeps them as `result` after ClosePage, the top
// and bottom edge moved inward by fixed offsets. The lines the detector passes on reach
// this stage's receiver.

#include <cstdint>

#include "filters/filter_size_detect4.h"
#include "filters/filter_size_detect5.h"

namespace QX {

struct FilterAutoSizeDetectOptions {
  std::int32_t version = 0;      // 4 or 5
  bool sideLoad = false;         // handed to version 4
  SizeDetect5Settings version5;  // edge mask and crops, handed to version 5
  float topOffset = 0.0f;        // inches added to the top edge
  float bottomOffset = 0.0f;     // inches taken from the bottom edge
};

class CFilterAutoSizeDetect : public CFilter {
 public:
  FilterAutoSizeDetectOptions m_options;  // read at OpenPage
  // The last closed page's edges; all zero from OpenPage on until the page closes.
  SizeDetectResult result;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup() { m_pActive = nullptr; }

  // The offsets in lines of `dpiY` (single-precision product, rounded half up in double,
  // truncated toward zero).
  static std::int32_t TopShift(float offset, std::int32_t dpiY);
  static std::int32_t BottomShift(float offset, std::int32_t dpiY);

 private:
  CFilterSizeDetectBase& Active();

  ImageTransferHeader m_header;
  FilterAutoSizeDetectOptions m_page;  // the options as the page opened
  CFilterSizeDetectBase* m_pActive = nullptr;
  CFilterSizeDetect4Deviation2016 m_version4;
  CFilterSizeDetect5Flatbed2017 m_version5;
};

}  // namespace QX
