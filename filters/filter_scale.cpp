/*
 * Resizes pages by placing up to two resampling stages between the caller and the next receiver.
 * OpenPage builds that path anew from the options and remembers its first receiver; the line,
 * flush, close and cancel calls then go to that entry, so an option changed during a page waits
 * for the next OpenPage. The to-size stage reduces its limits to one factor and hands the page to
 * an inner CFilterScale.
 */
#include "filters/filter_scale.h"

#include <algorithm>
#include <cmath>

namespace QX {

bool IsScaleActive(double factor) { return std::fabs(factor - 1.0) >= 1e-6 && std::fabs(factor) >= 1e-6; }

IImageTransferReceiver& CFilterScale::Entry() {
  if (m_pEntry == nullptr) return NextReceiver();
  return *m_pEntry;
}

ImageTransferResult CFilterScale::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const FilterScaleOptions o = m_options;
    IImageTransferReceiver* entry = &NextReceiver();
    // The path is built from its far end: Y is linked to the next receiver first, so that X can
    // then be linked to Y.
    if (IsScaleActive(o.scaleY)) {
      m_scaleY.SetReceiver(entry);
      m_scaleY.m_options = {static_cast<float>(o.scaleY), o.type, o.samplingY};
      entry = &m_scaleY;
    }
    if (IsScaleActive(o.scaleX)) {
      m_scaleX.SetReceiver(entry);
      m_scaleX.m_options = {static_cast<float>(o.scaleX), o.type, o.samplingX};
      entry = &m_scaleX;
    }
    m_pEntry = entry;
    return entry->OpenPage(header);
  });
}

unsigned char* CFilterScale::GetLine() {
  return GuardGetLine([&] { return Entry().GetLine(); });
}

ImageTransferResult CFilterScale::SubmitLine() {
  return GuardStage([&] { return Entry().SubmitLine(); });
}

ImageTransferResult CFilterScale::Flush() {
  return GuardStage([&] { return Entry().Flush(); });
}

ImageTransferResult CFilterScale::ClosePage() {
  return GuardStage([&] { return Entry().ClosePage(); });
}

ImageTransferResult CFilterScale::CancelPage() {
  return GuardStage([&] { return Entry().CancelPage(); });
}

double CFilterScaleToSize::Factor(const FilterScaleToSizeOptions& o, const ImageTransferHeader& header) {
  double f = 1.0;
  if (o.width != 0 && header.width != 0) f = std::min(static_cast<double>(o.width) / header.width, 1.0);
  if (o.length != 0 && header.length != 0) f = std::min(static_cast<double>(o.length) / header.length, f);
  // The upper bound is applied last and wins if the bounds cross. A lower bound above 1 enlarges:
  // a factor of 1.0 with bounds 1.5 and 2.0 becomes 1.5.
  if (std::fabs(o.minScale) >= 1e-6) f = std::min(o.maxScale, std::max(o.minScale, f));
  return f;
}

ImageTransferResult CFilterScaleToSize::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const double f = Factor(m_options, header);
    m_scale.m_options = {f, f, 0, m_options.sampling, m_options.sampling};
    m_scale.SetReceiver(&NextReceiver());
    return m_scale.OpenPage(header);
  });
}

unsigned char* CFilterScaleToSize::GetLine() { return m_scale.GetLine(); }

ImageTransferResult CFilterScaleToSize::SubmitLine() { return m_scale.SubmitLine(); }

ImageTransferResult CFilterScaleToSize::Flush() { return m_scale.Flush(); }

ImageTransferResult CFilterScaleToSize::ClosePage() { return m_scale.ClosePage(); }

ImageTransferResult CFilterScaleToSize::CancelPage() { return m_scale.CancelPage(); }

}  // namespace QX
