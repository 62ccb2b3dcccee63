/*
 * Reverses the pixel order of lines without a buffer of its own. OpenPage checks the depth and
 * fixes pixel size, option and routine for the page. GetLine hands the caller the next receiver's
 * buffer and remembers it, and SubmitLine reverses the line there before passing the call on. The
 * SSE routine swaps whole blocks from both ends inwards and leaves the middle to the scalar code.
 */
#include "filters/filter_mirror.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace QX {

namespace {

enum : int { eMirrorInvalidColorDepth = 1001 };  // "Mirror Filter: Invalid color depth"

// Swaps pixels from both ends until the pointers meet, so with width 5 pixel 2 stays in place.
// Needs a width of at least 1, which the check in MirrorLine ensures.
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

// pshufb masks that reverse a block of 16 three-byte pixels held in three registers:
// output register r takes from input register q the bytes kMasks[r][q] names (0x80: none).
struct ReverseMasks {
  std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> m{};
  constexpr ReverseMasks() {
    for (int r = 0; r < 3; ++r)
      for (int q = 0; q < 3; ++q)
        for (int k = 0; k < 16; ++k) {
          const int j = 16 * r + k;                       // output byte
          // The pixel index is reversed while the byte within the pixel is kept: output byte 0
          // comes from input byte 45, output byte 15 from input byte 30.
          const int from = 3 * (15 - j / 3) + j % 3;       // input byte
          // pshufb writes zero where the mask byte is 0x80, so the parts from different registers
          // can be joined with OR. Input byte 45 is byte 13 of register 2.
          m[r][q][k] = from / 16 == q ? static_cast<std::uint8_t>(from % 16) : 0x80;
        }
  }
};
constexpr ReverseMasks kReverseMasks;

struct Block48 {
  __m128i r0, r1, r2;
};

// The 16 pixels at `in`, reversed, in registers.
__attribute__((target("sse4.1"))) inline Block48 Reverse48(const unsigned char* in) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
  auto mask = [](int r, int q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kReverseMasks.m[r][q].data()));
  };
  // Output register 0 draws on input registers 1 and 2, register 1 on all three,
  // register 2 on 0 and 1.
  return {_mm_or_si128(_mm_shuffle_epi8(b, mask(0, 1)), _mm_shuffle_epi8(c, mask(0, 2))),
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, mask(1, 0)), _mm_shuffle_epi8(b, mask(1, 1))),
                       _mm_shuffle_epi8(c, mask(1, 2))),
          _mm_or_si128(_mm_shuffle_epi8(a, mask(2, 0)), _mm_shuffle_epi8(b, mask(2, 1)))};
}

__attribute__((target("sse4.1"))) inline void Store48(unsigned char* out, const Block48& v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v.r0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v.r1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), v.r2);
}

}  // namespace

__attribute__((target("sse4.1"))) void MirrorLineSse(unsigned char* line, int width, int pixelBytes) noexcept {
  if (pixelBytes == 1) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    unsigned char* a = line;
    unsigned char* b = line + width;
    // At least 32 bytes must remain so that the two blocks cannot overlap, and both are loaded
    // before either is stored. Width 40 takes one round and leaves the 8 middle bytes to
    // std::reverse.
    for (; b - a >= 32; a += 16, b -= 16) {
      const __m128i front = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i back = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_shuffle_epi8(back, reverse));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b - 16), _mm_shuffle_epi8(front, reverse));
    }
    std::reverse(a, b);
    return;
  }
  if (pixelBytes == 3) {
    unsigned char* a = line;
    unsigned char* b = line + std::int64_t{width} * 3;
    // The same scheme with 48 bytes, the smallest block that holds whole pixels and fills whole
    // registers. Width 40 is 120 bytes: one round, then 24 bytes, or 8 pixels, for MirrorLine.
    for (; b - a >= 96; a += 48, b -= 48) {
      const Block48 front = Reverse48(a);
      const Block48 back = Reverse48(b - 48);
      Store48(a, back);
      Store48(b - 48, front);
    }
    MirrorLine(a, static_cast<int>((b - a) / 3), 3);
    return;
  }
  // Pixels of 2 and 6 bytes have no SSE path and take the scalar one.
  MirrorLine(line, width, pixelBytes);
}

void MirrorLine(unsigned char* line, int width, int pixelBytes) noexcept {
  // A line of one pixel is its own mirror image, and an empty one would put the end pointer before
  // the buffer.
  if (width < 2) return;
  switch (pixelBytes) {
    case 1: std::reverse(line, line + width); break;
    case 2: MirrorPixels<2>(line, width); break;
    case 3: MirrorPixels<3>(line, width); break;
    case 6: MirrorPixels<6>(line, width); break;
    // Other pixel sizes leave the line as it is.
    default: break;
  }
}

ImageTransferResult CFilterMirror::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_header = header;
    // Forgets the previous page's buffer, so a SubmitLine without GetLine does not write to it.
    m_pLine = nullptr;
    // The range test depends on the numeric order of the depth values.
    if (header.colorDepth < eColorDepthGray8 || header.colorDepth > eColorDepthRGB48 ||
        UsableLineBytes(header.colorDepth, header.width) == 0) {
      return FilterError(eMirrorInvalidColorDepth);
    }
    // Whole bytes per pixel, for example 24 bits give 3; depths of less than a byte were refused
    // above.
    m_iPixelBytes = BitsPerPixel(header.colorDepth) / 8;
    m_bMirror = mirror;
    m_bSse = m_cpu.HasSseRoutines();
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterMirror::GetLine() {
  return GuardGetLine([&] { return m_pLine = NextReceiver().GetLine(); });
}

ImageTransferResult CFilterMirror::SubmitLine() {
  return GuardStage([&] {
    // Without a buffer there is nothing to reverse, but the call still goes on so that the next
    // receiver can answer it.
    if (m_bMirror && m_pLine != nullptr) {
      if (m_bSse) {
        MirrorLineSse(m_pLine, m_header.width, m_iPixelBytes);
      } else {
        MirrorLine(m_pLine, m_header.width, m_iPixelBytes);
      }
    }
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterMirror::Flush() {
  // No line is held back here, so the call is simply passed on.
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterMirror::ClosePage() {
  return GuardStage([&] { return NextReceiver().ClosePage(); });
}

ImageTransferResult CFilterMirror::CancelPage() {
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

}  // namespace QX
