#pragma once

// The read-back of a stored page: the pieces the per-depth FillLine operations share.
// A request of the memory reader names a straight path through the page; the page
// answers from its tiles, getting (pinning, reloading, matching to the read level) one
// tile per run rather than one per pixel.
//
// Points on the page's far edges (x = width, y = lines stored), and any point outside
// the page, are read from the nearest column or line of the page: a tile row or column
// past the page is never addressed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "image/store/column_transpose.h"
#include "image/store/image_data.h"
#include "image/store/image_data_storage.h"
#include "image/store/memory_reader_options.h"
#include "image/store/slant_blend.h"

namespace QX::readback {

// Read level of a request from its steps: the larger of the two signed steps (a line
// running backwards counts by its other step).
inline std::uint8_t ReadLevel(double stepX, double stepY) {
  const double s = std::max(stepY, stepX);
  if (s > 8.5) return 5;
  if (s > 4.5) return 4;
  if (s > 2.5) return 3;
  if (s > 1.5) return 2;
  return 1;
}

// The steps, first sample and pixel count of the normal, interpolated and 1-bit
// paths: a backwards line samples each output pixel at the low end of its source
// interval, and a last pixel whose end lies below 0 is not written.
struct LinePath {
  double stepX = 0.0;
  double stepY = 0.0;
  double x0 = 0.0;
  double y0 = 0.0;
  std::int32_t count = 0;
};

inline LinePath PathOf(const MemoryReaderFillLineOptions& request) {
  LinePath path;
  path.count = request.pixelCount;
  if (path.count <= 0) {
    path.count = 0;
    return path;
  }
  path.stepX = (request.endX - request.startX) / request.pixelCount;
  path.stepY = (request.endY - request.startY) / request.pixelCount;
  path.x0 = request.startX + (path.stepX < 0.0 ? path.stepX : 0.0);
  path.y0 = request.startY + (path.stepY < 0.0 ? path.stepY : 0.0);
  if (request.endX < 0.0 || request.endY < 0.0) {
    --path.count;
  }
  return path;
}

// A position or step in signed 32.32 fixed point: v x 2^32 + 0.5, truncated toward
// zero, with the product kept in extended precision.
inline std::int64_t ToFixed(double v) {
  return static_cast<std::int64_t>(static_cast<long double>(v) * 4294967296.0L + 0.5L);
}

// How many pixels of a run stay inside [0, extent) of a tile from in-tile position
// `pos` (32.32) with step `step`; `limit` when the step is 0.
inline std::int64_t RunLimit(std::int64_t pos, std::int64_t step, std::int32_t extent, std::int64_t limit) {
  if (step > 0) {
    limit = std::min(limit, ((static_cast<std::int64_t>(extent) << 32) - 1 - pos) / step + 1);
  } else if (step < 0) {
    limit = std::min(limit, (1 - pos) / step + 1);
  }
  return std::max<std::int64_t>(limit, 1);
}

// Whether a 32.32 step moves by exactly one whole pixel (forwards for `sign` 1,
// backwards for -1) at every one of up to kTileWidth pixels from a whole position: the
// fixed-point step may exceed it by a tiny fraction (-1.0 rounds to -1 + 2^-32), which
// never adds up to a pixel over a run.
inline bool IsUnitStep(std::int64_t step, int sign) {
  const std::int64_t excess = step - sign * (std::int64_t{1} << 32);
  return excess >= 0 && excess < (std::int64_t{1} << 16);
}

// Tile geometry of a pixel type at a level: elements per tile row, and how an element
// of (u, v) is found.
template <class T>
inline std::size_t ElementOf(std::int32_t u, std::int32_t v, int level) {
  const int shift = level - 1;
  return static_cast<std::size_t>(v >> shift) * static_cast<std::size_t>(kTileWidth >> shift) +
         static_cast<std::size_t>(u >> shift);
}

// Reduces a tile to `level` (coarser than its own): keeps the top-left pixel of every
// block, row by row, in a new buffer a quarter the size per level. Only tiles whose
// full pixels are in the cache file are ever reduced, so a finer read can reload them.
template <class T>
void ReduceTile(CImageDataStorage<T>& store, TMemTile<T>& tile, int level) {
  constexpr std::int64_t kFull = PixelTraits<T>::kFullTileBytes;
  if (tile.m_pData == nullptr) {
    tile.GiveBuffer();
  }
  const int from = tile.m_nLevel;
  const int factor = 1 << (level - from);
  const std::int64_t newBytes = kFull >> (2 * (level - 1));
  StoreBuffer buffer = NewZeroedBuffer(newBytes + kTileAlignment - 1);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
  unsigned char* data = buffer.get() + ((kTileAlignment - address % kTileAlignment) % kTileAlignment);

  const int rowsKept = (tile.m_iLines + (1 << (level - 1)) - 1) >> (level - 1);
  const unsigned char* old = tile.Bytes();
  if constexpr (PixelTraits<T>::kBitsPerPixel == 1) {
    // A 1-bit tile is reduced byte by byte: reduced byte m takes the byte of the
    // finer row that holds finer pixel (8m + 7) x factor.
    const int oldRowBytes = PixelTraits<T>::kTileLineBytes >> (from - 1);
    const int newRowBytes = PixelTraits<T>::kTileLineBytes >> (level - 1);
    for (int r = 0; r < rowsKept; ++r) {
      const unsigned char* src = old + static_cast<std::size_t>(r) * factor * oldRowBytes;
      unsigned char* dst = data + static_cast<std::size_t>(r) * newRowBytes;
      for (int m = 0; m < newRowBytes; ++m) {
        dst[m] = src[((8 * m + 7) * factor) >> 3];
      }
    }
  } else {
    constexpr int kPixel = sizeof(T);
    const int oldRowPixels = kTileWidth >> (from - 1);
    const int newRowPixels = kTileWidth >> (level - 1);
    for (int r = 0; r < rowsKept; ++r) {
      const unsigned char* src = old + static_cast<std::size_t>(r) * factor * oldRowPixels * kPixel;
      unsigned char* dst = data + static_cast<std::size_t>(r) * newRowPixels * kPixel;
      for (int m = 0; m < newRowPixels; ++m) {
        std::memcpy(dst + m * kPixel, src + static_cast<std::size_t>(m) * factor * kPixel, kPixel);
      }
    }
  }

  tile.m_pBuffer = std::move(buffer);
  tile.m_pData = reinterpret_cast<T*>(data);
  tile.m_iSizeDelta += static_cast<std::int32_t>(newBytes - tile.m_iSize);
  tile.m_iSize = static_cast<std::int32_t>(newBytes);
  tile.m_nLevel = static_cast<std::uint8_t>(level);
  store.TileUnCached(&tile);
}

// A tile left without pixels (a reload that could not position the file) is read as
// zero-filled full-resolution pixels, counted against the budget like a reload.
template <class T>
void GiveEmptyPixels(CImageDataStorage<T>& store, TMemTile<T>& tile) {
  tile.GiveBuffer();
  tile.m_iSizeDelta += PixelTraits<T>::kFullTileBytes - tile.m_iSize;
  tile.m_iSize = PixelTraits<T>::kFullTileBytes;
  store.TileUnCached(&tile);
}

// Gets tile `number` for reading at the store's read level m_nLevel: makes it the
// current tile (moving the read-back's pin to it, reloading it when it holds no pixels),
// then matches its level: a finer request reloads a reduced tile, a coarser one reduces
// a tile whose full pixels are in the cache file. Tiles that are only in memory stay at
// full resolution.
template <class T>
TMemTile<T>* GetTile(CImageDataStorage<T>& store, std::int32_t number) {
  TMemTile<T>* tile = store.m_pCurrentTile;
  if (number != store.m_iCurrentTile || tile == nullptr) {
    std::lock_guard<std::recursive_mutex> lock(store.m_mutex);
    if (store.m_pCurrentTile != nullptr) {
      std::lock_guard<std::recursive_mutex> tiles(store.m_tilesMutex);
      store.m_pCurrentTile->m_iPins.fetch_sub(1);
    }
    {
      std::lock_guard<std::recursive_mutex> tiles(store.m_tilesMutex);
      tile = store.m_tiles[static_cast<std::size_t>(number)].get();
      tile->m_iPins.fetch_add(1);
    }
    store.m_iCurrentTile = number;
    store.m_pCurrentTile = tile;
    if (tile->m_iSize == 0) {
      store.ReadFromDisk(tile);
      store.TileUnCached(tile);
    }
  }

  const int level = std::max<int>(store.m_nLevel, 1);
  if (tile->m_bOnDisk && tile->m_nLevel != level) {
    if (level < tile->m_nLevel) {
      store.ReadFromDisk(tile);
      store.TileUnCached(tile);
    }
    if (tile->m_pData != nullptr && tile->m_nLevel < level) {
      ReduceTile(store, *tile, level);
    }
  }
  if (tile->m_pData == nullptr) {
    GiveEmptyPixels(store, *tile);
  }
  return tile;
}

// The page's readable extent: false when it holds no pixel at all.
template <class T>
bool HasPixels(const CImageDataStorage<T>& store) {
  return store.m_iWidth > 0 && store.m_iLines > 0 && store.m_iColumns > 0 &&
         static_cast<std::int64_t>(store.m_tiles.size()) >=
             static_cast<std::int64_t>((store.m_iLines + kTileHeight - 1) / kTileHeight) * store.m_iColumns;
}

inline std::int32_t ClampTo(std::int64_t v, std::int32_t limit) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, limit - 1));
}

template <class T>
std::int32_t TileNumber(const CImageDataStorage<T>& store, std::int32_t x, std::int32_t y) {
  return (y / kTileHeight) * store.m_iColumns + x / kTileWidth;
}

// Simple path: a copy of pixelCount pixels of one page line from whole coordinates, in
// runs that end at tile borders.
template <class T>
void FillSimple(CImageDataStorage<T>& store, T* out, const MemoryReaderFillLineOptions& request) {
  store.m_nLevel = 1;
  std::int64_t n = request.pixelCount;
  if (n <= 0 || !HasPixels(store)) {
    return;
  }
  std::int64_t x = static_cast<std::int64_t>(request.startX);
  const std::int32_t y = ClampTo(static_cast<std::int64_t>(request.startY), store.m_iLines);
  const std::int32_t v = y % kTileHeight;
  while (n > 0) {
    const std::int32_t xc = ClampTo(x, store.m_iWidth);
    TMemTile<T>* tile = GetTile(store, TileNumber(store, xc, y));
    const std::int32_t u = xc % kTileWidth;
    const T* line = tile->m_pData + static_cast<std::size_t>(v) * kTileWidth;
    std::int64_t run = 1;  // a point outside the page repeats the nearest column
    if (x == xc) {
      run = std::min<std::int64_t>(tile->m_iWidth - u, n);
    }
    std::memcpy(out, line + u, static_cast<std::size_t>(run) * sizeof(T));
    out += run;
    x += run;
    n -= run;
  }
}

// Normal path: nearest-pixel stepping in 32.32 fixed point; each run restarts from the
// whole in-tile position of its first pixel and ends at a tile (or page) border.
//
// The path is kept as a cursor that reads one run at a time, so that a band of lines
// can be read tile row by tile row with every run exactly as the one-line fill reads it.
template <class T>
struct NormalCursor {
  std::int64_t X = 0;  // position of the next pixel, 32.32
  std::int64_t Y = 0;
  std::int64_t SX = 0;  // steps, 32.32
  std::int64_t SY = 0;
  std::int64_t n = 0;  // pixels left
  T* out = nullptr;    // where the next pixel goes
  std::uint8_t level = 1;
};

template <class T>
NormalCursor<T> StartNormal(CImageDataStorage<T>& store, T* out, const MemoryReaderFillLineOptions& request) {
  const LinePath path = PathOf(request);
  NormalCursor<T> c;
  c.level = ReadLevel(path.stepX, path.stepY);
  store.m_nLevel = c.level;
  if (path.count <= 0 || !HasPixels(store)) {
    return c;
  }
  c.X = ToFixed(path.x0);
  c.Y = ToFixed(path.y0);
  c.SX = ToFixed(path.stepX);
  c.SY = ToFixed(path.stepY);
  c.n = path.count;
  c.out = out;
  return c;
}

// The tile the cursor's next run lies in.
template <class T>
std::int32_t NextTile(const CImageDataStorage<T>& store, const NormalCursor<T>& c) {
  return TileNumber(store, ClampTo(c.X >> 32, store.m_iWidth), ClampTo(c.Y >> 32, store.m_iLines));
}

// Reads the cursor's next run (at least one pixel) and moves it past the run.
template <class T>
void StepNormal(CImageDataStorage<T>& store, NormalCursor<T>& c) {
  store.m_nLevel = c.level;
  const std::int32_t xi = ClampTo(c.X >> 32, store.m_iWidth);
  const std::int32_t yi = ClampTo(c.Y >> 32, store.m_iLines);
  TMemTile<T>* tile = GetTile(store, TileNumber(store, xi, yi));
  const std::int64_t U = static_cast<std::int64_t>(xi % kTileWidth) << 32;
  const std::int64_t V = static_cast<std::int64_t>(yi % kTileHeight) << 32;
  const std::int64_t SX = c.SX;
  const std::int64_t SY = c.SY;
  std::int64_t run = RunLimit(U, SX, tile->m_iWidth, c.n);
  run = RunLimit(V, SY, tile->m_iLines, run);

  const int shift = tile->m_nLevel - 1;
  const T* data = tile->m_pData;
  T* out = c.out;
  const std::size_t rowPixels = static_cast<std::size_t>(kTileWidth >> shift);
  if (SY == 0 && shift == 0 && IsUnitStep(SX, 1)) {
    // One pixel across at full resolution: the run is a plain copy (the run starts from
    // the whole position of its first pixel, so pixel k is column u + k).
    const T* row = data + static_cast<std::size_t>(V >> 32) * rowPixels + (U >> 32);
    std::memcpy(out, row, static_cast<std::size_t>(run) * sizeof(T));
  } else if (SY == 0) {
    const T* row = data + static_cast<std::size_t>((V >> 32) >> shift) * rowPixels;
    std::int64_t u = U;
    for (std::int64_t k = 0; k < run; ++k, u += SX) {
      out[k] = row[(u >> 32) >> shift];
    }
  } else if (SX == 0) {
    const T* column = data + ((U >> 32) >> shift);
    std::int64_t v = V;
    for (std::int64_t k = 0; k < run; ++k, v += SY) {
      out[k] = column[static_cast<std::size_t>((v >> 32) >> shift) * rowPixels];
    }
  } else {
    std::int64_t u = U;
    std::int64_t v = V;
    for (std::int64_t k = 0; k < run; ++k, u += SX, v += SY) {
      out[k] = data[static_cast<std::size_t>((v >> 32) >> shift) * rowPixels + ((u >> 32) >> shift)];
    }
  }
  c.out += run;
  c.X += run * SX;
  c.Y += run * SY;
  c.n -= run;
}

// Lines that run up or down the page's columns (a quarter turn), side by side: up to
// kWideColumnGroup cursors from `cursors` whose next runs are whole neighbouring columns
// of tile `tileNumber`, read from the same rows for the same count of pixels. They are
// read together, row by row, each row's pixels going to the group's lines at once (a
// blocked transpose), instead of one column after the other a pixel at a time; every
// pixel is the one StepNormal would read. Answers the number of cursors read, 0 when
// fewer than two form such a group.
//
// A group's rows are read a block of 16 at a time for all its columns before the next
// block: a tile's rows lie a multiple of 4 KB apart, so the cache keeps only a few dozen
// of one column's lines, and a group that read its whole run of rows before its
// neighbour would fetch every line again. A group takes every neighbouring column of the
// band in the tile (up to 512), so each block reads whole stretches of its rows (a
// colour band's 384 columns are 1,152 bytes a row) instead of a cache line or two from
// each of them; against groups of 64 columns this measured 0-10 % faster on a colour A0
// turn and some 7 % on gray. Most of the colour turn's gain over reading each 16 columns
// down the whole run comes from this order, not from the wider registers.
//
// Gray blocks are 16 rows x 32 columns where the processor has AVX2 (then 16 x 16, then
// column by column for what is left); the wider block halves the loads and the shuffles
// of a row's line. Colour blocks are 16 rows x 16 columns with AVX2 (two 8 x 8 blocks of
// three-byte pixels turned in 32-bit lanes); without it the four-row SSSE3 routine takes
// each 16 columns down the whole run, as before. Asking the processor to fetch the next
// block's rows ahead (prefetch) measured no faster, and neither did AVX-512 blocks (a
// 16 x 16 colour block with byte permutes: faster alone on cached rows, 5-10 % slower in
// the turn of an A0 page; 64 gray columns a block: within the noise).
inline constexpr std::size_t kColumnGroup = 64;  // a band's lines come in multiples of it
inline constexpr std::size_t kWideColumnGroup = 512;
inline constexpr std::size_t kWideTurnBlock = 32;
inline constexpr std::size_t kTurnBlock = 16;

template <class T>
std::size_t StepColumnGroup(CImageDataStorage<T>& store, NormalCursor<T>* cursors, std::size_t available,
                            std::int32_t tileNumber) {
  if (available < 2) {
    return 0;
  }
  const NormalCursor<T>& c0 = cursors[0];
  if (c0.n <= 0 || c0.SX != 0 || !(IsUnitStep(c0.SY, 1) || IsUnitStep(c0.SY, -1)) || c0.level != 1) {
    return 0;
  }
  const std::int64_t x0 = c0.X >> 32;
  const std::int64_t y0 = c0.Y >> 32;
  if (x0 < 0 || x0 >= store.m_iWidth || y0 < 0 || y0 >= store.m_iLines ||
      TileNumber(store, static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)) != tileNumber) {
    return 0;
  }
  const std::int64_t d = (cursors[1].X >> 32) - x0;  // +1 or -1: the columns' order
  if (d != 1 && d != -1) {
    return 0;
  }
  const std::int64_t tileLeft = x0 / kTileWidth * kTileWidth;
  std::size_t g = 1;
  for (; g < std::min(available, kWideColumnGroup); ++g) {
    const NormalCursor<T>& c = cursors[g];
    const std::int64_t x = x0 + d * static_cast<std::int64_t>(g);
    if (c.n != c0.n || c.Y != c0.Y || c.SX != 0 || c.SY != c0.SY || c.level != 1 || (c.X >> 32) != x ||
        x < tileLeft || x >= std::min<std::int64_t>(tileLeft + kTileWidth, store.m_iWidth)) {
      break;
    }
  }
  if (g < 2) {
    return 0;
  }
  store.m_nLevel = 1;
  TMemTile<T>* tile = GetTile(store, tileNumber);
  if (tile->m_nLevel != 1) {
    return 0;
  }
  const std::int64_t V = (y0 % kTileHeight) << 32;
  const std::int64_t run = RunLimit(V, c0.SY, tile->m_iLines, c0.n);
  const std::ptrdiff_t rowStep = (c0.SY > 0 ? 1 : -1) * static_cast<std::ptrdiff_t>(kTileWidth);
  const T* row = tile->m_pData + static_cast<std::size_t>(V >> 32) * kTileWidth + (x0 - tileLeft);
  T* outs[kWideColumnGroup];
  for (std::size_t j = 0; j < g; ++j) {
    outs[j] = cursors[j].out;
  }
  std::size_t turned = 0;  // the leading lines the vectorised transpose wrote
  if constexpr (std::is_same_v<T, Pixel24>) {
    // The group's columns from the leftmost, each with the line reading it.
    const auto* left = reinterpret_cast<const std::uint8_t*>(d == 1 ? row : row - static_cast<std::ptrdiff_t>(g - 1));
    std::uint8_t* byColumn[kWideColumnGroup];
    for (std::size_t m = 0; m < g; ++m) {
      byColumn[m] = reinterpret_cast<std::uint8_t*>(outs[d == 1 ? m : g - 1 - m]);
    }
    const std::ptrdiff_t stepBytes = rowStep * static_cast<std::ptrdiff_t>(sizeof(T));
    const std::size_t wide = HasColumnTransposeAvx2() ? g / kTurnBlock * kTurnBlock : 0;
    const std::size_t blocked = HasColumnTransposeSse() ? g / kTurnBlock * kTurnBlock : wide;
    if (wide > 0) {
      const std::int64_t whole = run / kTurnBlock * kTurnBlock;
      for (std::int64_t k = 0; k < whole; k += kTurnBlock) {
        for (std::size_t m = 0; m < wide; m += kTurnBlock) {
          TransposeColumns24Avx2(left + 3 * m, stepBytes, k, k + kTurnBlock, byColumn + m);
        }
      }
      for (std::size_t m = 0; m < wide; m += kTurnBlock) {
        TransposeColumns24Simple(left + 3 * m, stepBytes, whole, run, byColumn + m);
      }
    }
    for (std::size_t m = wide; m < blocked; m += kTurnBlock) {
      const std::int64_t done = TransposeColumns24Sse(left + 3 * m, stepBytes, 0, run, byColumn + m);
      TransposeColumns24Simple(left + 3 * m, stepBytes, done, run, byColumn + m);
    }
    if (blocked < g) {
      for (std::int64_t k = 0; k < run; ++k) {
        const std::uint8_t* in = left + k * stepBytes;
        for (std::size_t m = blocked; m < g; ++m) {
          std::memcpy(byColumn[m] + 3 * k, in + 3 * m, 3);
        }
      }
    }
    turned = g;
  } else if constexpr (std::is_same_v<T, Pixel8>) {
    // The group's columns from the leftmost, each with the line reading it.
    const auto* left = reinterpret_cast<const std::uint8_t*>(d == 1 ? row : row - static_cast<std::ptrdiff_t>(g - 1));
    std::uint8_t* byColumn[kWideColumnGroup];
    for (std::size_t m = 0; m < g; ++m) {
      byColumn[m] = reinterpret_cast<std::uint8_t*>(outs[d == 1 ? m : g - 1 - m]);
    }
    const std::size_t wide = HasColumnTransposeAvx2() ? g / kWideTurnBlock * kWideTurnBlock : 0;
    const std::size_t blocked = HasColumnTransposeSse() ? g / kTurnBlock * kTurnBlock : wide;
    const std::int64_t whole = run / kTurnBlock * kTurnBlock;
    for (std::int64_t k = 0; k < whole; k += kTurnBlock) {
      std::size_t m = 0;
      for (; m < wide; m += kWideTurnBlock) {
        TransposeColumns8Avx2(left + m, rowStep, k, k + kTurnBlock, byColumn + m);
      }
      for (; m < blocked; m += kTurnBlock) {
        TransposeColumns8Sse(left + m, rowStep, k, k + kTurnBlock, byColumn + m);
      }
    }
    for (std::size_t m = 0; m < blocked; m += kTurnBlock) {
      TransposeColumns8Simple(left + m, rowStep, whole, run, byColumn + m);
    }
    if (blocked < g) {
      for (std::int64_t k = 0; k < run; ++k) {
        const std::uint8_t* in = left + k * rowStep;
        for (std::size_t m = blocked; m < g; ++m) {
          byColumn[m][k] = in[m];
        }
      }
    }
    turned = g;
  }
  if (turned < g) {
    for (std::int64_t k = 0; k < run; ++k, row += rowStep) {
      for (std::size_t j = turned; j < g; ++j) {
        outs[j][k] = row[d * static_cast<std::ptrdiff_t>(j)];
      }
    }
  }
  // Every cursor of the group moves past the run, whichever way its pixels went out.
  for (std::size_t j = 0; j < g; ++j) {
    NormalCursor<T>& c = cursors[j];
    c.out += run;
    c.Y += run * c.SY;
    c.n -= run;
  }
  return g;
}

// A band of nearest-pixel lines, read tile by tile as FillInTiles does, with the lines
// that run along columns read in groups.
template <class T>
void FillNormalBand(CImageDataStorage<T>& store, NormalCursor<T>* cursors, std::size_t count) {
  std::size_t first = 0;
  for (;;) {
    while (first < count && cursors[first].n <= 0) {
      ++first;
    }
    if (first == count) {
      return;
    }
    const std::int32_t tile = NextTile(store, cursors[first]);
    for (std::size_t k = first; k < count;) {
      const std::size_t group = StepColumnGroup(store, cursors + k, count - k, tile);
      const std::size_t end = k + std::max<std::size_t>(group, 1);
      for (; k < end; ++k) {
        NormalCursor<T>& c = cursors[k];
        while (c.n > 0 && NextTile(store, c) == tile) {
          StepNormal(store, c);
        }
      }
    }
  }
}

template <class T>
void FillNormal(CImageDataStorage<T>& store, T* out, const MemoryReaderFillLineOptions& request) {
  NormalCursor<T> c = StartNormal(store, out, request);
  while (c.n > 0) {
    StepNormal(store, c);
  }
}

// Reads a band of lines tile by tile: each pass takes the tile of the first unfinished
// line's next run and reads, for every line, the runs that lie in that tile, so a tile
// is got once per pass instead of once per line, whichever way the lines run. Reads
// change no pixel, so the order changes nothing written: every run is read exactly as
// the one-line fill reads it. `tileOf(cursor)` is the tile of a cursor's next run,
// `step(cursor)` reads that run and `done(cursor)` tells a finished line. (A key may
// name more than one tile, as long as the runs under one key need only its tiles.)
template <class Cursor, class TileOf, class Step, class Done>
void FillInTiles(Cursor* cursors, std::size_t count, TileOf&& tileOf, Step&& step, Done&& done) {
  std::size_t first = 0;
  for (;;) {
    while (first < count && done(cursors[first])) {
      ++first;
    }
    if (first == count) {
      return;
    }
    const auto tile = tileOf(cursors[first]);
    for (std::size_t k = first; k < count; ++k) {
      Cursor& c = cursors[k];
      while (!done(c) && tileOf(c) == tile) {
        step(c);
      }
    }
  }
}

// Interpolated path: each output pixel blends the four page pixels around its point
// with weights in 1/256 steps that add up to 65536; `average` writes the pixel
// (the page's SetAverage). Kept as a cursor so that a band of lines can be read tile by
// tile. Points are kept in 32.32 fixed point: pixel i lies at the first point plus i
// steps, exactly, whichever way the line is read.
template <class T>
struct InterpolatedCursor {
  std::int64_t X = 0;  // point of the next pixel, 32.32
  std::int64_t Y = 0;
  std::int64_t SX = 0;  // steps, 32.32
  std::int64_t SY = 0;
  std::int32_t i = 0;  // next pixel
  std::int32_t count = 0;
  T* out = nullptr;
  std::uint8_t level = 1;
};

template <class T>
InterpolatedCursor<T> StartInterpolated(CImageDataStorage<T>& store, T* out, const MemoryReaderFillLineOptions& request) {
  const LinePath path = PathOf(request);
  InterpolatedCursor<T> c;
  c.level = ReadLevel(path.stepX, path.stepY);
  store.m_nLevel = c.level;
  if (path.count <= 0 || !HasPixels(store)) {
    return c;
  }
  c.X = ToFixed(path.x0);
  c.Y = ToFixed(path.y0);
  c.SX = ToFixed(path.stepX);
  c.SY = ToFixed(path.stepY);
  c.count = path.count;
  c.out = out;
  return c;
}

// The whole page pixel at or before a 32.32 point, clamped to [0, limit).
inline std::int32_t WholeOf(std::int64_t v, std::int32_t limit) { return ClampTo(v >> 32, limit); }

// The point's fraction past its whole pixel in 1/256 steps, kept in [0, 256] so that
// weights never turn negative (a point on or past the far edge uses the last column or
// line twice).
inline int FractionOf(std::int64_t v, std::int32_t whole) {
  return static_cast<int>(std::clamp<std::int64_t>((v - (static_cast<std::int64_t>(whole) << 32)) >> 24, 0, 256));
}

// Weighted sum of four byte samples with weights adding up to 65536, back to a byte.
inline std::uint8_t BlendByte(int s0, int s1, int s2, int s3, const int* weights) {
  const std::int32_t sum = s0 * weights[0] + s1 * weights[1] + s2 * weights[2] + s3 * weights[3];
  return sum > 0xFEFFFF ? 255 : static_cast<std::uint8_t>(sum >> 16);
}

// The tiles of the next pixel's samples: the tile of its top-left sample in the high
// half, of its bottom-right one in the low half. A band so reads the pixels within one
// tile apart from those across each of its borders, and each group needs only its own
// two to four tiles in memory.
template <class T>
std::int64_t NextTiles(const CImageDataStorage<T>& store, const InterpolatedCursor<T>& c) {
  const std::int32_t xa = WholeOf(c.X, store.m_iWidth);
  const std::int32_t ya = WholeOf(c.Y, store.m_iLines);
  const std::int32_t xb = std::min(xa + 1, store.m_iWidth - 1);
  const std::int32_t yb = std::min(ya + 1, store.m_iLines - 1);
  return static_cast<std::int64_t>(TileNumber(store, xa, ya)) << 32 |
         static_cast<std::uint32_t>(TileNumber(store, xb, yb));
}

// The pixels from the cursor's next one whose four samples all lie, unclamped, in one
// full-resolution tile: a run blended straight from the tile's rows. Answers 0 when the
// next pixel is not such a one.
template <class T>
std::int64_t InnerRun(const CImageDataStorage<T>& store, const InterpolatedCursor<T>& c) {
  const std::int64_t xa = c.X >> 32;
  const std::int64_t ya = c.Y >> 32;
  if (c.level != 1 || xa < 0 || ya < 0 || xa + 1 >= store.m_iWidth || ya + 1 >= store.m_iLines ||
      xa % kTileWidth == kTileWidth - 1 || ya % kTileHeight == kTileHeight - 1) {
    return 0;
  }
  // The box of top-left samples: [left, right) x [top, bottom) in whole pixels.
  const std::int64_t left = xa / kTileWidth * kTileWidth;
  const std::int64_t top = ya / kTileHeight * kTileHeight;
  const std::int64_t right = std::min<std::int64_t>(left + kTileWidth, store.m_iWidth) - 1;
  const std::int64_t bottom = std::min<std::int64_t>(top + kTileHeight, store.m_iLines) - 1;
  std::int64_t run = RunLimit(c.X - (left << 32), c.SX, static_cast<std::int32_t>(right - left), c.count - c.i);
  run = RunLimit(c.Y - (top << 32), c.SY, static_cast<std::int32_t>(bottom - top), run);
  return run;
}

// The pixels from the cursor's next one whose top samples lie on the last row of a
// full-resolution tile and bottom ones on the first row of the tile under it, all four
// in one column of tiles: a run blended from the two rows. Answers 0 when the next
// pixel is not such a one.
template <class T>
std::int64_t BorderRun(const CImageDataStorage<T>& store, const InterpolatedCursor<T>& c) {
  const std::int64_t xa = c.X >> 32;
  const std::int64_t ya = c.Y >> 32;
  if (c.level != 1 || xa < 0 || ya < 0 || xa + 1 >= store.m_iWidth || ya + 1 >= store.m_iLines ||
      xa % kTileWidth == kTileWidth - 1 || ya % kTileHeight != kTileHeight - 1) {
    return 0;
  }
  const std::int64_t left = xa / kTileWidth * kTileWidth;
  const std::int64_t right = std::min<std::int64_t>(left + kTileWidth, store.m_iWidth) - 1;
  const std::int64_t run = RunLimit(c.X - (left << 32), c.SX, static_cast<std::int32_t>(right - left), c.count - c.i);
  return RunLimit(c.Y - (ya << 32), c.SY, 1, run);
}

// Blends `run` pixels of an inner or border run from the tile at `data` (its top-left
// pixel at page point (left, top)), the bottom samples `below` bytes under the top
// ones; the same weights and sums as the pixel-by-pixel step.
template <class T>
void BlendRun(const T* data, std::ptrdiff_t below, std::int64_t left, std::int64_t top, InterpolatedCursor<T>& c,
              std::int64_t run) {
  SlantRun slant;
  slant.data = reinterpret_cast<const std::uint8_t*>(data);
  slant.below = below;
  slant.X = c.X - (left << 32);
  slant.Y = c.Y - (top << 32);
  slant.SX = c.SX;
  slant.SY = c.SY;
  slant.count = run;
  slant.out = reinterpret_cast<std::uint8_t*>(c.out + c.i);
  static const bool vectorised = HasSlantBlendSse();
  if constexpr (std::is_same_v<T, Pixel24>) {
    vectorised ? BlendSlant24Sse(slant) : BlendSlant24Simple(slant);
  } else {
    vectorised ? BlendSlant8Sse(slant) : BlendSlant8Simple(slant);
  }
  c.i += static_cast<std::int32_t>(run);
  c.X += run * c.SX;
  c.Y += run * c.SY;
}

// Writes the cursor's next pixels, at least one: an inner run whole, or else one pixel
// (one on or across a tile border or a page edge, or read from a reduced tile). Every
// pixel of a step has the same NextTiles key.
template <class T, class Average>
void StepInterpolated(CImageDataStorage<T>& store, InterpolatedCursor<T>& c, Average&& average) {
  store.m_nLevel = c.level;
  const std::int32_t width = store.m_iWidth;
  const std::int32_t lines = store.m_iLines;
  const std::int32_t xa = WholeOf(c.X, width);
  const std::int32_t xb = std::min(xa + 1, width - 1);
  const std::int32_t ya = WholeOf(c.Y, lines);
  const std::int32_t yb = std::min(ya + 1, lines - 1);

  if constexpr (std::is_same_v<T, Pixel8> || std::is_same_v<T, Pixel24>) {
    constexpr std::ptrdiff_t kRowBytes = std::ptrdiff_t{kTileWidth} * sizeof(T);
    const std::int64_t left = xa / kTileWidth * std::int64_t{kTileWidth};
    const std::int64_t top = ya / kTileHeight * std::int64_t{kTileHeight};
    if (const std::int64_t run = InnerRun(store, c); run > 0) {
      const TMemTile<T>* tile = GetTile(store, TileNumber(store, xa, ya));
      if (tile->m_nLevel == 1) {
        BlendRun(tile->m_pData, kRowBytes, left, top, c, run);
        return;
      }
    } else if (const std::int64_t border = BorderRun(store, c); border > 0) {
      // The upper tile stays pinned while the lower one is got, as across any border.
      TMemTile<T>* upper = GetTile(store, TileNumber(store, xa, ya));
      upper->m_iPins.fetch_add(1);
      const TMemTile<T>* lower = GetTile(store, TileNumber(store, xa, ya + 1));
      const bool full = upper->m_nLevel == 1 && lower->m_nLevel == 1;
      if (full) {
        const auto lastRow = reinterpret_cast<std::uintptr_t>(upper->m_pData + (kTileHeight - 1) * std::ptrdiff_t{kTileWidth});
        const auto below = static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(lower->m_pData) - lastRow);
        BlendRun(upper->m_pData, below, left, top, c, border);
      }
      upper->m_iPins.fetch_sub(1);
      if (full) {
        return;
      }
    }
  }

  T samples[4];
  int weights[4];
  const std::int32_t tileA = TileNumber(store, xa, ya);
  if (tileA == TileNumber(store, xb, yb)) {
    // All four in one tile: one get.
    const TMemTile<T>* tile = GetTile(store, tileA);
    const int level = tile->m_nLevel;
    const std::int32_t ua = xa % kTileWidth, ub = xb % kTileWidth;
    const std::int32_t va = ya % kTileHeight, vb = yb % kTileHeight;
    samples[0] = tile->m_pData[ElementOf<T>(ua, va, level)];
    samples[1] = tile->m_pData[ElementOf<T>(ua, vb, level)];
    samples[2] = tile->m_pData[ElementOf<T>(ub, va, level)];
    samples[3] = tile->m_pData[ElementOf<T>(ub, vb, level)];
  } else {
    // Samples across a tile border: every tile of the pixel stays pinned until the last
    // sample is read, so getting one cannot release another. Along a border the next
    // pixels then find both in memory instead of reloading them in turn, whatever the
    // budget.
    const std::int32_t xs[4] = {xa, xa, xb, xb};
    const std::int32_t ys[4] = {ya, yb, ya, yb};
    TMemTile<T>* held[4];
    int heldCount = 0;
    for (int s = 0; s < 4; ++s) {
      TMemTile<T>* tile = GetTile(store, TileNumber(store, xs[s], ys[s]));
      samples[s] = tile->m_pData[ElementOf<T>(xs[s] % kTileWidth, ys[s] % kTileHeight, tile->m_nLevel)];
      tile->m_iPins.fetch_add(1);
      held[heldCount++] = tile;
    }
    for (int k = 0; k < heldCount; ++k) {
      held[k]->m_iPins.fetch_sub(1);
    }
  }

  const int fx = FractionOf(c.X, xa);
  const int fy = FractionOf(c.Y, ya);
  weights[0] = (256 - fx) * (256 - fy);
  weights[1] = (256 - fx) * fy;
  weights[2] = fx * (256 - fy);
  weights[3] = fx * fy;
  average(c.out + c.i, samples, weights);
  ++c.i;
  c.X += c.SX;
  c.Y += c.SY;
}

template <class T, class Average>
void FillInterpolated(CImageDataStorage<T>& store, T* out, const MemoryReaderFillLineOptions& request,
                      Average&& average) {
  InterpolatedCursor<T> c = StartInterpolated(store, out, request);
  while (c.i < c.count) {
    StepInterpolated(store, c, average);
  }
}

// Whether page pixel (x, y) of a 1-bit page is set (white), read at its tile's level:
// the bit of the full-resolution column in the byte that holds the reduced element.
inline bool BitAt(CImageDataStorage<Pixel1>& store, std::int32_t x, std::int32_t y) {
  const TMemTile<Pixel1>* tile = GetTile(store, TileNumber(store, x, y));
  const std::size_t element = ElementOf<Pixel1>(x % kTileWidth, y % kTileHeight, tile->m_nLevel);
  return (tile->Bytes()[element >> 3] & (0x80u >> (x & 7))) != 0;
}

// The 1-bit read-back: one byte a pixel, 0 or 255 at scale 1, and at a pixel size of 2
// or more the share of white pixels in an L-shaped neighbourhood as a gray level.
void FillBw(CImageDataStorage<Pixel1>& store, unsigned char* out, const MemoryReaderFillLineOptions& request,
            const std::uint8_t (&averageTable)[256][256]);
// The same for a band of lines, read tile by tile.
void FillBwBand(CImageDataStorage<Pixel1>& store, const FillBandLine* lines, std::int32_t count,
                const std::uint8_t (&averageTable)[256][256]);

}  // namespace QX::readback
