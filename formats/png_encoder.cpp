/*
 * Writes one PNG page at a time into a file that takes its path's place only when Close commits
 * it. Open lays down the signature, IHDR, pHYs and the optional iCCP and PLTE; PutScanline picks a
 * filter per line and feeds Deflate; Close drains the compressor, corrects the height and appends
 * IEND. One z_stream and one output buffer serve the ICC profile, then the image data. A failure
 * in Open once the file exists, or in compressing a line, stays in m_firstError and makes Close
 * drop the file. CPNGWriterEx checks the arguments first.
 */
#include "formats/png_encoder.h"
#include "formats/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using QX::png::ChunkType;
using QX::png::kSignature;

using QX::png::StoreBE32;

using QX::png::SamplesPerPixel;

// Cost of a filtered byte: its value read as a signed byte, without sign.
inline unsigned int Cost(unsigned char v) { return static_cast<unsigned int>(std::abs(static_cast<signed char>(v))); }

using QX::png::Paeth;

// The running cost is tested once per block rather than per byte: a cost only grows,
// so the filter chosen is the same, and the block's loop stays simple enough for the
// compiler to vectorise.
constexpr std::uint32_t kCostBlock = 64;

}  // namespace

// Keeps zlib.h out of the header. The unique_ptr needs the full type to delete it, so the
// constructor and destructor are defined below this point.
struct CPNGWriter::Stream {
  z_stream z{};
};

CPNGWriter::CPNGWriter() : m_stream(std::make_unique<Stream>()) {}

// A page still open is not complete: its file is dropped.
CPNGWriter::~CPNGWriter() { Cancel(); }

// A chunk is length, type, data, CRC. The CRC covers type and data but not the length, so it
// starts at head + 4. With a length of 0 `data` is not touched, so IEND can pass null.
int CPNGWriter::PutChunk(std::uint32_t type, std::uint32_t length, const unsigned char* data) {
  std::FILE* file = m_file.Stream();
  if (file == nullptr) {
    return eWriteFailed;
  }
  unsigned char head[8];
  StoreBE32(head, length);
  StoreBE32(head + 4, type);
  uLong crc = crc32(0L, head + 4, 4);
  if (length > 0) {
    crc = crc32_z(crc, data, length);
  }
  unsigned char tail[4];
  StoreBE32(tail, static_cast<std::uint32_t>(crc));
  if (std::fwrite(head, 1, 8, file) != 8 || (length > 0 && std::fwrite(data, 1, length, file) != length) ||
      std::fwrite(tail, 1, 4, file) != 4) {
    return eWriteFailed;
  }
  return eOk;
}

int CPNGWriter::WriteIHDR(std::uint32_t width, std::uint32_t height, unsigned char bitDepth,
                          unsigned char colorType, unsigned char interlace) {
  unsigned char data[13];
  StoreBE32(data, width);
  StoreBE32(data + 4, height);
  data[8] = bitDepth;
  data[9] = colorType;
  data[10] = 0;  // deflate
  data[11] = 0;  // adaptive filtering
  data[12] = interlace;
  return PutChunk(ChunkType("IHDR"), sizeof data, data);
}

// PNG stores pixels per metre: 300 dpi becomes (3,000,000 + 127) / 254 = 11811, and a resolution
// of 0 stays 0.
int CPNGWriter::WritepHYs(unsigned int xDpi, unsigned int yDpi) {
  unsigned char data[9];
  StoreBE32(data, PixelsPerMetre(xDpi));
  StoreBE32(data + 4, PixelsPerMetre(yDpi));
  data[8] = 1;  // metre
  return PutChunk(ChunkType("pHYs"), sizeof data, data);
}

int CPNGWriter::WritePLTE(const tPalEntry* palette, int count) {
  unsigned char data[256 * 3];
  const int entries = std::clamp(count, 0, 256);
  for (int i = 0; i < entries; ++i) {
    data[i * 3] = palette[i].red;
    data[i * 3 + 1] = palette[i].green;
    data[i * 3 + 2] = palette[i].blue;
  }
  return PutChunk(ChunkType("PLTE"), static_cast<std::uint32_t>(entries * 3), data);
}

int CPNGWriter::WriteIDAT(unsigned int length, const unsigned char* data) {
  return PutChunk(ChunkType("IDAT"), length, data);
}

int CPNGWriter::WriteIEND() { return PutChunk(ChunkType("IEND"), 0, nullptr); }

// Collects the whole compressed profile in memory, since a chunk's length comes before its data.
// It must run after deflateInit2 and before the first scanline, because it borrows the page's
// stream and m_output.
int CPNGWriter::WriteiCCP(const char* iccPath) {
  CPortFile profile;
  if (!profile.Open(iccPath, CPortFile::eModeRead, true)) {
    return eCannotOpenIcc;
  }
  z_stream& z = m_stream->z;
  // Profile name "ICC Profile", its terminating zero and compression method 0.
  std::vector<unsigned char> chunk = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  unsigned char block[1000];
  int result = eOk;
  bool done = false;
  while (!done && result == eOk) {
    const std::size_t got = profile.Read(block, 1, sizeof block);
    // A short read marks the end of the profile; a size that is an exact multiple of 1,000 takes
    // one more read of 0 bytes.
    const int flush = got < sizeof block ? Z_FINISH : Z_NO_FLUSH;
    if (got < sizeof block && std::ferror(profile.m_pFile)) {
      result = eCannotOpenIcc;
      break;
    }
    z.next_in = block;
    z.avail_in = static_cast<uInt>(got);
    for (;;) {
      z.next_out = m_output.get();
      z.avail_out = kIdatSize;
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        result = eZlibFailed;
        break;
      }
      chunk.insert(chunk.end(), m_output.get(), m_output.get() + (kIdatSize - z.avail_out));
      // Before the last block, input used up with output space left means done, while a full
      // buffer may hide pending output. The last block is done only at Z_STREAM_END.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) {
        break;
      }
    }
    done = flush == Z_FINISH;
  }
  profile.Close();
  if (result == eOk && chunk.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    result = eZlibFailed;  // a chunk holds at most 2^31 - 1 bytes
  }
  if (result == eOk) {
    result = PutChunk(ChunkType("iCCP"), static_cast<std::uint32_t>(chunk.size()), chunk.data());
  }
  // The image data needs a zlib stream of its own, with the same settings. An earlier error is
  // kept.
  if (deflateReset(&z) != Z_OK && result == eOk) {
    result = eZlibFailed;
  }
  return result;
}

int CPNGWriter::Open(const char* path, int width, int height, unsigned char bitDepth, unsigned char colorType,
                     unsigned char interlace, int dpi, int level, const char* iccPath, const tPalEntry* palette,
                     int count) {
  Cancel();
  if (path == nullptr || !m_file.Create(path)) {
    return eCannotOpen;
  }
  if (std::fwrite(kSignature, 1, sizeof kSignature, m_file.Stream()) != sizeof kSignature) {
    return m_firstError = eWriteFailed;
  }
  m_width = static_cast<std::uint32_t>(width);
  m_declaredHeight = static_cast<std::uint32_t>(height);
  m_bitDepth = bitDepth;
  m_colorType = colorType;
  m_interlace = interlace;
  m_linesWritten = 0;
  m_lastFilter = 0;

  int rc = WriteIHDR(m_width, m_declaredHeight, bitDepth, colorType, interlace);
  if (rc == eOk) {
    const unsigned int resolution = dpi > 0 ? static_cast<unsigned int>(dpi) : 0;
    rc = WritepHYs(resolution, resolution);
  }
  if (rc != eOk) {
    return m_firstError = rc;
  }

  // Filters work on whole bytes, so a pixel counts as at least one: 1-bit gray gives 1, 8-bit RGB
  // gives 3. A 1-bit line of 29 pixels takes (29 + 7) / 8 = 4 bytes.
  const std::uint64_t bits = static_cast<std::uint64_t>(SamplesPerPixel(colorType)) * bitDepth;
  m_bytesPerPixel = static_cast<std::uint32_t>((bits + 7) / 8);
  m_bytesPerLine = static_cast<std::uint32_t>((m_width * bits + 7) / 8);
  // Palette indices and packed samples gain little from prediction, so those lines go out as type
  // 0 and only one filter buffer is allocated.
  m_filtering = colorType != 3 && level > 0 && bitDepth >= 8;

  const std::size_t bufferSize = static_cast<std::size_t>(m_bytesPerLine) + 1;
  // Zeroed because PNG defines the line above the first one as all zeros.
  m_previous.reset(new unsigned char[m_bytesPerLine]());
  for (int f = 0; f < (m_filtering ? 5 : 1); ++f) {
    m_filter[f].reset(new unsigned char[bufferSize]);
    // The type byte stays in front of its buffer for the whole page; PutScanline writes only
    // behind it.
    m_filter[f][0] = static_cast<unsigned char>(f);
  }
  m_output.reset(new unsigned char[kIdatSize]);

  z_stream& z = m_stream->z;
  z = z_stream{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, m_filtering ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK) {
    return m_firstError = eZlibFailed;
  }
  m_streamReady = true;
  z.next_out = m_output.get();
  z.avail_out = kIdatSize;

  // PNG requires iCCP before PLTE and both before the first IDAT, which fixes the order from here
  // on.
  if (iccPath != nullptr && iccPath[0] != '\0') {
    rc = WriteiCCP(iccPath);
    z.next_out = m_output.get();
    z.avail_out = kIdatSize;
    if (rc != eOk) {
      return m_firstError = rc;
    }
  }
  if (count != 0) {
    rc = WritePLTE(palette, count);
    if (rc != eOk) {
      return m_firstError = rc;
    }
  }
  return eOk;
}

// Output stays in m_output between calls, so a line may write nothing; an IDAT goes out only when
// 8,192 bytes have gathered, and Close writes the rest.
int CPNGWriter::Deflate(const unsigned char* data, unsigned int length, int flush) {
  z_stream& z = m_stream->z;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = length;
  for (;;) {
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) {
      return eZlibFailed;
    }
    // A full buffer may hide more output, so deflate is called again even with no input left. If
    // nothing was pending it returns Z_BUF_ERROR, which is not a failure here.
    if (z.avail_out == 0) {
      if (WriteIDAT(kIdatSize, m_output.get()) != eOk) {
        return eWriteFailed;
      }
      z.next_out = m_output.get();
      z.avail_out = kIdatSize;
      continue;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) {
        return eOk;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return eZlibFailed;
      }
    } else if (z.avail_in == 0) {
      return eOk;
    }
  }
}

// Keeps the filter with the lowest summed cost. Ten gray bytes of 200 below an equal line: None
// costs 10 * 56 = 560, Sub 56 and Up 0; Average is dropped at 100 and Paeth only ties at 0, so Up
// is used.
int CPNGWriter::PutScanline(const unsigned char* line) {
  if (!m_streamReady || !m_file.IsOpen()) {
    return eWriteFailed;
  }
  const std::uint32_t n = m_bytesPerLine;
  const std::uint32_t bpp = m_bytesPerPixel;
  unsigned char* none = m_filter[0].get() + 1;
  std::memcpy(none, line, n);
  int best = 0;
  if (m_filtering) {
    const unsigned char* raw = line;
    const unsigned char* up = m_previous.get();
    std::uint64_t bestCost = 0;
    for (std::uint32_t i = 0; i < n; ++i) bestCost += Cost(raw[i]);

    // Each candidate: fills its buffer block by block and stops once it cannot win.
    auto tryFilter = [&](int type, auto&& filterByte) {
      unsigned char* out = m_filter[type].get() + 1;
      std::uint64_t cost = 0;
      std::uint32_t i = 0;
      // The first pixel has no left neighbour; the drop test starts after it.
      for (; i < std::min(bpp, n); ++i) {
        out[i] = filterByte(i, 0, up[i], 0);
        cost += Cost(out[i]);
      }
      if (type == 2 && cost > bestCost) return;
      while (i < n) {
        const std::uint32_t end = std::min(n, i + kCostBlock);
        unsigned int blockCost = 0;
        for (; i < end; ++i) {
          out[i] = filterByte(i, raw[i - bpp], up[i], up[i - bpp]);
          blockCost += Cost(out[i]);
        }
        cost += blockCost;
        // A dropped candidate leaves its buffer partly filled, which does no harm because `best`
        // still names another one.
        if (cost > bestCost) return;
      }
      // Strictly less, so a tie stays with the lower filter type.
      if (cost < bestCost) {
        bestCost = cost;
        best = type;
      }
    };
    tryFilter(1, [&](std::uint32_t i, int a, int, int) { return static_cast<unsigned char>(raw[i] - a); });
    tryFilter(2, [&](std::uint32_t i, int, int b, int) { return static_cast<unsigned char>(raw[i] - b); });
    tryFilter(3, [&](std::uint32_t i, int a, int b, int) { return static_cast<unsigned char>(raw[i] - ((a + b) >> 1)); });
    tryFilter(4, [&](std::uint32_t i, int a, int b, int c) { return static_cast<unsigned char>(raw[i] - Paeth(a, b, c)); });
  }
  m_lastFilter = best;
  int rc = Deflate(m_filter[best].get(), n + 1, Z_NO_FLUSH);
  if (rc != eOk) {
    // The image data is incomplete from here on: the file must not be saved.
    if (m_firstError == eOk) m_firstError = rc;
    return rc;
  }
  if (m_filtering) {
    // The next line is predicted from the raw bytes, which a reader has again after unfiltering,
    // not from the filtered ones.
    std::memcpy(m_previous.get(), line, n);
  }
  ++m_linesWritten;
  return eOk;
}

int CPNGWriter::Close(bool forceToDisk) {
  if (!m_file.IsOpen()) {
    FreeBuffers();
    return eOk;
  }
  // Read before Cancel, since FreeBuffers sets m_firstError back to 0.
  int result = m_firstError;
  if (result != eOk) {
    Cancel();
    return result;
  }
  std::FILE* file = m_file.Stream();
  if (m_streamReady) {
    const int rc = Deflate(nullptr, 0, Z_FINISH);
    z_stream& z = m_stream->z;
    // If the end of the stream filled the buffer exactly, Deflate has already written it and left
    // avail_out at kIdatSize, so no empty IDAT follows.
    if (rc == eOk && z.avail_out < kIdatSize) {
      if (WriteIDAT(kIdatSize - z.avail_out, m_output.get()) != eOk && result == eOk) {
        result = eWriteFailed;
      }
    } else if (rc != eOk && result == eOk) {
      result = rc;
    }
    deflateReset(&z);
  }
  // IHDR sits right behind the 8-byte signature and is written again with the real line count. It
  // has the same 25 bytes as before, so nothing moves; the seek to the end then lets IEND come
  // last.
  if (m_linesWritten != m_declaredHeight && result == eOk) {
    int rc = std::fflush(file) == 0 && std::fseek(file, 8, SEEK_SET) == 0 ? eOk : eWriteFailed;
    if (rc == eOk) rc = WriteIHDR(m_width, m_linesWritten, m_bitDepth, m_colorType, m_interlace);
    if (rc == eOk && std::fseek(file, 0, SEEK_END) != 0) rc = eWriteFailed;
    if (rc != eOk) result = rc;
  }
  const int endRc = WriteIEND();
  if (endRc != eOk && result == eOk) result = endRc;
  if (result == eOk && !m_file.Commit(forceToDisk)) result = eWriteFailed;
  m_file.Discard();
  FreeBuffers();
  return result;
}

void CPNGWriter::Cancel() {
  m_file.Discard();
  FreeBuffers();
}

// Can run twice or on an idle writer: m_streamReady guards deflateEnd, and resetting an empty
// pointer does nothing.
void CPNGWriter::FreeBuffers() {
  if (m_streamReady) {
    deflateEnd(&m_stream->z);
    m_streamReady = false;
  }
  for (auto& buffer : m_filter) buffer.reset();
  m_previous.reset();
  m_output.reset();
  m_firstError = 0;
}

// --- CPNGWriterEx ---

int CPNGWriterEx::SetOptions(const char* path, int level, const char* iccPath) {
  m_path = path != nullptr ? path : "";
  m_level = level;
  m_iccPath = iccPath != nullptr ? iccPath : "";
  return 0;
}

int CPNGWriterEx::MapWriterError(int error) {
  switch (error) {
    case 1: return 201;
    case 2: return 202;
    case 3: return 203;
    case 4: return 204;
    default: return 205;
  }
}

int CPNGWriterEx::Open(tColorDepth depth, int width, int height, int dpi, const tagRGBTRIPLE* palette, int count) {
  unsigned char bitDepth = 8;
  unsigned char colorType = 0;
  switch (depth) {
    case eBW1: bitDepth = 1; colorType = 0; break;
    case eGray8: colorType = 0; break;
    case eRGB24: colorType = 2; break;
    case ePalette8: colorType = 3; break;
    default: return eInvalidArguments;
  }
  const bool paletteKind = depth == ePalette8;
  if (paletteKind ? (palette == nullptr || count <= 0 || count > 256) : (palette != nullptr || count != 0)) {
    return eInvalidArguments;
  }
  const std::int64_t bits = colorType == 2 ? 24 : bitDepth;
  // The limit leaves room for the filter byte in a signed 32-bit size. An RGB width of 715,827,882
  // gives 2,147,483,646 bytes and passes; one pixel more is refused.
  if (width <= 0 || height < 0 || (bits * width + 7) / 8 >= std::numeric_limits<std::int32_t>::max()) {
    return eInvalidArguments;
  }
  CPNGWriter::tPalEntry entries[256];
  for (int i = 0; paletteKind && i < count; ++i) {
    // Copied by name, because the source entry starts with blue and the target with red.
    entries[i] = {palette[i].rgbtRed, palette[i].rgbtGreen, palette[i].rgbtBlue};
  }
  const int rc = m_writer.Open(m_path.c_str(), width, height, bitDepth, colorType, 0, dpi, m_level,
                               m_iccPath.c_str(), paletteKind ? entries : nullptr, paletteKind ? count : 0);
  return rc == 0 ? 0 : MapWriterError(rc);
}
