// The read-back of gray, colour and indexed pages: FillLine and its three paths as
// members of the page image, over the shared pieces of fill_line.h.

#include "image/store/fill_line.h"

#include <vector>

#include "image/store/page_image.h"

namespace QX {

namespace {

// The blend of the interpolated path, written by the page's own SetAverage called
// directly: every page image of these pixel types is of that one class, and a direct
// call keeps the virtual dispatch out of the per-pixel loop.
template <class T>
struct BlendOf;

template <>
struct BlendOf<Pixel8> {
  CImage8* page;
  void operator()(Pixel8* out, Pixel8* samples, int* weights) const {
    page->CImage8::SetAverage(out, samples, weights);
  }
};

template <>
struct BlendOf<Pixel24> {
  CImage24* page;
  void operator()(Pixel24* out, Pixel24* samples, int* weights) const {
    page->CImage24::SetAverage(out, samples, weights);
  }
};

}  // namespace

template <class T>
void CImageDataT<T>::FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) {
  T* pixels = reinterpret_cast<T*>(out);
  switch (request.lineType) {
    case eLineSimple:
      FillLineSimple(pixels, request);
      break;
    case eLineSlanted:
      FillLineInterpolated(pixels, request);
      break;
    default:
      FillLineNormal(pixels, request);
      break;
  }
}

namespace {

// The blend of a page image of these pixel types.
BlendOf<Pixel8> BlendFor(CImageDataT<Pixel8>* page) { return {static_cast<CImage8*>(page)}; }
BlendOf<Pixel24> BlendFor(CImageDataT<Pixel24>* page) { return {static_cast<CImage24*>(page)}; }

}  // namespace

// A band is read tile by tile. A simple line is the normal path with whole steps of
// one pixel, so both read through normal cursors; slanted lines through interpolated
// ones. A band that mixes slanted lines with others is read line by line.
template <class T>
void CImageDataT<T>::FillBand(const FillBandLine* lines, std::int32_t count) {
  std::int32_t slanted = 0;
  for (std::int32_t k = 0; k < count; ++k) {
    slanted += lines[k].request.lineType == eLineSlanted ? 1 : 0;
  }
  CImageDataStorage<T>& store = m_storage;
  if (slanted == 0) {
    std::vector<readback::NormalCursor<T>> cursors;
    cursors.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (std::int32_t k = 0; k < count; ++k) {
      cursors.push_back(readback::StartNormal(m_storage, reinterpret_cast<T*>(lines[k].out), lines[k].request));
    }
    readback::FillNormalBand(store, cursors.data(), cursors.size());
  } else if (slanted == count) {
    std::vector<readback::InterpolatedCursor<T>> cursors;
    cursors.reserve(static_cast<std::size_t>(count));
    for (std::int32_t k = 0; k < count; ++k) {
      cursors.push_back(
          readback::StartInterpolated(m_storage, reinterpret_cast<T*>(lines[k].out), lines[k].request));
    }
    const auto blend = BlendFor(this);
    readback::FillInTiles(
        cursors.data(), cursors.size(),
        [&store](const readback::InterpolatedCursor<T>& c) { return readback::NextTiles(store, c); },
        [&store, &blend](readback::InterpolatedCursor<T>& c) { readback::StepInterpolated(store, c, blend); },
        [](const readback::InterpolatedCursor<T>& c) { return c.i >= c.count; });
  } else {
    CImageData::FillBand(lines, count);
  }
}

template <class T>
bool CImageDataT<T>::WritesEveryPixel() const {
  return readback::HasPixels(m_storage);
}

template <class T>
bool CImageDataT<T>::HoldsEveryTile() {
  std::lock_guard<std::recursive_mutex> lock(m_storage.m_tilesMutex);
  for (const auto& tile : m_storage.m_tiles) {
    if (tile == nullptr || tile->m_pData == nullptr || tile->m_nLevel != 1) {
      return false;
    }
  }
  return true;
}

template <class T>
void CImageDataT<T>::FillLineSimple(T* out, const MemoryReaderFillLineOptions& request) {
  readback::FillSimple(m_storage, out, request);
}

template <class T>
void CImageDataT<T>::FillLineNormal(T* out, const MemoryReaderFillLineOptions& request) {
  readback::FillNormal(m_storage, out, request);
}

template <>
void CImageDataT<Pixel8>::FillLineInterpolated(Pixel8* out, const MemoryReaderFillLineOptions& request) {
  readback::FillInterpolated(m_storage, out, request, BlendOf<Pixel8>{static_cast<CImage8*>(this)});
}

template <>
void CImageDataT<Pixel24>::FillLineInterpolated(Pixel24* out, const MemoryReaderFillLineOptions& request) {
  readback::FillInterpolated(m_storage, out, request, BlendOf<Pixel24>{static_cast<CImage24*>(this)});
}

// Every 1-bit page image is a CImage1, which has its own read-back.
template <>
void CImageDataT<Pixel1>::FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) {
  static_cast<CImage1*>(this)->CImage1::FillLine(out, request);
}

template <>
void CImageDataT<Pixel1>::FillBand(const FillBandLine* lines, std::int32_t count) {
  static_cast<CImage1*>(this)->CImage1::FillBand(lines, count);
}

template void CImageDataT<Pixel8>::FillLine(unsigned char*, const MemoryReaderFillLineOptions&);
template bool CImageDataT<Pixel1>::WritesEveryPixel() const;
template bool CImageDataT<Pixel8>::WritesEveryPixel() const;
template bool CImageDataT<Pixel24>::WritesEveryPixel() const;
template bool CImageDataT<Pixel1>::HoldsEveryTile();
template bool CImageDataT<Pixel8>::HoldsEveryTile();
template bool CImageDataT<Pixel24>::HoldsEveryTile();
template void CImageDataT<Pixel8>::FillBand(const FillBandLine*, std::int32_t);
template void CImageDataT<Pixel24>::FillBand(const FillBandLine*, std::int32_t);
template void CImageDataT<Pixel8>::FillLineSimple(Pixel8*, const MemoryReaderFillLineOptions&);
template void CImageDataT<Pixel8>::FillLineNormal(Pixel8*, const MemoryReaderFillLineOptions&);
template void CImageDataT<Pixel24>::FillLine(unsigned char*, const MemoryReaderFillLineOptions&);
template void CImageDataT<Pixel24>::FillLineSimple(Pixel24*, const MemoryReaderFillLineOptions&);
template void CImageDataT<Pixel24>::FillLineNormal(Pixel24*, const MemoryReaderFillLineOptions&);

// Indices are never blended: simple lines are copied, every other line, slanted ones
// included, is read by nearest pixel, so every byte written is an index of the palette.
void CImageIndexed::FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) {
  Pixel8* pixels = reinterpret_cast<Pixel8*>(out);
  if (request.lineType == eLineSimple) {
    FillLineSimple(pixels, request);
  } else {
    FillLineNormal(pixels, request);
  }
}

void CImageIndexed::FillBand(const FillBandLine* lines, std::int32_t count) {
  // Read by nearest pixel like FillLine: slanted lines take the normal path.
  std::vector<FillBandLine> nearest(lines, lines + std::max(count, 0));
  for (FillBandLine& line : nearest) {
    if (line.request.lineType == eLineSlanted) {
      line.request.lineType = eLineNormal;
    }
  }
  CImageDataT<Pixel8>::FillBand(nearest.data(), count);
}

}  // namespace QX
