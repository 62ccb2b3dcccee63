#include "filters/filter_mirror.h"

#include <algorithm>
#include <cstring>

namespace QX {

namespace {

enum : int { eMirrorInvalidColorDepth = 1001 };  // "Mirror Filter: Invalid color depth"

template <int N>
void MirrorPixels(unsigned char* line, int width) noexcept {
  unsigned char* a = line;
  unsigned char* b = line + static_cast<std::size_t>(width - 1) * N;
  while (a < b) {
    unsigned char t[N];
    std::memcpy(t, a, N);
    std::memcpy(a, b, N);
    std::memcpy(b, t, N);
    a += N;
    b -= N;
  }
}

}  // namespace

void MirrorLine(unsigned char* line, int width, int pixelBytes) noexcept {
  if (width < 2) return;
  switch (pixelBytes) {
    case 1: std::reverse(line, line + width); break;
    case 2: MirrorPixels<2>(line, width); break;
    case 3: MirrorPixels<3>(line, width); break;
    case 6: MirrorPixels<6>(line, width); break;
    default: break;
  }
}

ImageTransferResult CFilterMirror::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_header = header;
    m_pLine = nullptr;
    if (header.colorDepth < eColorDepthGray8 || header.colorDepth > eColorDepthRGB48 ||
        UsableLineBytes(header.colorDepth, header.width) == 0) {
      return FilterError(eMirrorInvalidColorDepth);
    }
    m_iPixelBytes = BitsPerPixel(header.colorDepth) / 8;
    m_bMirror = mirror;
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterMirror::GetLine() {
  return GuardGetLine([&] { return m_pLine = NextReceiver().GetLine(); });
}

ImageTransferResult CFilterMirror::SubmitLine() {
  return GuardStage([&] {
    if (m_bMirror && m_pLine != nullptr) {
      MirrorLine(m_pLine, m_header.width, m_iPixelBytes);
    }
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterMirror::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterMirror::ClosePage() {
  return GuardStage([&] { return NextReceiver().ClosePage(); });
}

ImageTransferResult CFilterMirror::CancelPage() {
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

}  // namespace QX
