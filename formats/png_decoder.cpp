/*
 * Decodes PNG files row by row. The base reader walks the chunks up to the first IDAT, then
 * inflates and unfilters one line per call, fetching more IDAT chunks as zlib runs out of input.
 * The second class wraps it, picks an output format and converts rows that do not already have
 * that layout. Interlaced images are first unpacked pass by pass into a temporary file, from which
 * full rows are assembled. A file must be opened successfully before rows are requested, and rows
 * come strictly from top to bottom. One chunk buffer and one zlib stream are shared by all steps,
 * so their order matters.
 */
#include "formats/png_decoder.h"
#include "formats/png_chunks.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

using QX::png::ChunkType;
using QX::png::kSignature;

// These codes are compared with the four type bytes read as a big-endian number, so "IHDR" must
// equal 0x49484452.
constexpr std::uint32_t kIHDR = ChunkType("IHDR");
constexpr std::uint32_t kPLTE = ChunkType("PLTE");
constexpr std::uint32_t kIDAT = ChunkType("IDAT");
constexpr std::uint32_t kIEND = ChunkType("IEND");

using QX::png::LoadBE16;
using QX::png::LoadBE32;

using QX::png::SamplesPerPixel;

// Only grey (0) and palette (3) images may pack several pixels into a byte. Colour types 1 and 5
// do not exist and are refused, which lets later code index tables by colour type.
bool BitDepthAllowed(unsigned char colorType, unsigned char depth) {
  switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A 16-bit big-endian sample scaled to 8 bits, rounded.
inline unsigned char Scale16(const unsigned char* p) {
  // Adding 32768, about half the divisor, rounds to nearest: 128 gives 65408 / 65535 = 0, while
  // 129 gives 65663 / 65535 = 1. The largest sum, for 65535, is 16744193, so 32 bits are enough.
  return static_cast<unsigned char>((static_cast<std::uint32_t>(LoadBE16(p)) * 255 + 32768) / 65535);
}

// The chunk-order table: which chunks a state accepts, how often, and where they lead.
enum Handler { eNone, eTime, ePhys, eGamma, eSbit, eIccp, eText, ePalette, eBackground };
// State 0 lasts until the palette and state 1 follows it. A row is found by state and type
// together, so the same chunk type can have a row in both states.
struct OrderRow {
  int state;
  std::uint32_t type;
  bool once;
  Handler handler;
  int next;  // -1: the image data begins
};
// A type without a row for the current state is handled like an unknown one: gAMA after PLTE is
// skipped, and a second PLTE ends Open with eUnknownCritical because its first letter is a
// capital.
const OrderRow kOrder[] = {
    {0, ChunkType("tIME"), true, eTime, 0},     {0, ChunkType("pHYs"), true, ePhys, 0},
    {0, ChunkType("gAMA"), true, eGamma, 0},    {0, ChunkType("sBIT"), true, eSbit, 0},
    {0, ChunkType("iCCP"), true, eIccp, 0},     {0, ChunkType("tEXt"), false, eText, 0},
    {0, kPLTE, true, ePalette, 1},              {0, kIDAT, true, eNone, -1},
    {0, kIEND, true, eNone, -1},                {1, ChunkType("bKGD"), true, eBackground, 1},
    {1, ChunkType("pHYs"), true, ePhys, 1},     {1, kIDAT, true, eNone, -1},
    {1, kIEND, true, eNone, -1},
};
constexpr int kOrderRows = sizeof kOrder / sizeof kOrder[0];

}  // namespace

struct CPNGReaderBase::Stream {
  z_stream z{};
};

CPNGReaderBase::CPNGReaderBase() : m_stream(std::make_unique<Stream>()) {}

// The body runs before the members are destroyed, so Close can still reach the zlib stream held by
// m_stream.
CPNGReaderBase::~CPNGReaderBase() { Close(); }

// Counts the columns a pass takes from the image, rounding up. With a start of 4 and a step of 8,
// a width of 5 gives (5 - 4 + 7) / 8 = 1, and a width of 4 gives 0. The comparison comes first
// because the unsigned subtraction would wrap for narrow images.
std::uint32_t CPNGReaderBase::PassWidth(int pass) const {
  const tPass& p = kPasses[pass];
  return m_width > p.xStart ? (m_width - p.xStart + p.xStep - 1) / p.xStep : 0;
}

std::uint32_t CPNGReaderBase::PassHeight(int pass) const {
  const tPass& p = kPasses[pass];
  return m_height > p.yStart ? (m_height - p.yStart + p.yStep - 1) / p.yStep : 0;
}

// Moves to the given pass or the next one that has pixels; 7 means all passes are done, and
// GetScanline then refuses to read on.
void CPNGReaderBase::StartPass(int pass) {
  // A pass without pixels has no lines in the data stream.
  while (pass < 7 && (PassWidth(pass) == 0 || PassHeight(pass) == 0)) ++pass;
  m_pass = pass;
  if (pass >= 7) {
    m_passWidth = 0;
    m_bytesPerPassLine = 0;
    return;
  }
  // m_passRow is a row of the full image, not of the pass: it begins at yStart and grows by yStep,
  // so reaching m_height ends the pass.
  m_passRow = kPasses[pass].yStart;
  m_passWidth = PassWidth(pass);
  m_bytesPerPassLine = BytesPerLine(m_passWidth);
  // Each pass is filtered as an image of its own, so its first line must see a row of zeros above
  // it. Leftover bytes from the previous pass would corrupt filters 2, 3 and 4.
  if (m_previous) std::memset(m_previous.get(), 0, m_bytesPerFullLine);
}

// Reads one whole chunk into m_chunk and checks its CRC. The buffer is reused, so the previous
// chunk's data is gone afterwards; callers must be finished with it, including zlib, whose next_in
// may point there.
int CPNGReaderBase::GetChunk(std::uint32_t* type) {
  unsigned char head[8];
  if (m_file.Read(head, 1, 8) != 8) return eReadFailed;
  m_fileRemaining -= 8;
  const std::uint32_t length = LoadBE32(head);
  *type = LoadBE32(head + 4);
  if (length > 0x7FFFFFFFu) return eFormatError;
  // The data and its CRC must be in the file before anything is sized by the length.
  if (static_cast<std::int64_t>(length) + 4 > m_fileRemaining) return eReadFailed;
  // The buffer only grows while a file is open. m_chunkLength, not the capacity, tells how many
  // bytes belong to the current chunk.
  if (length > m_chunkCapacity) {
    m_chunk.reset(new unsigned char[length]);
    m_chunkCapacity = length;
  }
  m_chunkLength = length;
  unsigned char crcBytes[4];
  if ((length > 0 && m_file.Read(m_chunk.get(), 1, length) != length) || m_file.Read(crcBytes, 1, 4) != 4) {
    return eReadFailed;
  }
  m_fileRemaining -= static_cast<std::int64_t>(length) + 4;
  // The CRC covers the type and the data but not the length field, hence the start at head + 4.
  uLong crc = crc32(0L, head + 4, 4);
  if (length > 0) crc = crc32_z(crc, m_chunk.get(), length);
  return static_cast<std::uint32_t>(crc) == LoadBE32(crcBytes) ? eOk : eFormatError;
}

int CPNGReaderBase::ReadHeader() {
  if (m_chunkLength != 13) return eFormatError;
  const unsigned char* d = m_chunk.get();
  m_width = LoadBE32(d);
  m_height = LoadBE32(d + 4);
  m_bitDepth = d[8];
  m_colorType = d[9];
  m_compression = d[10];
  m_filterMethod = d[11];
  m_interlace = d[12];
  if (m_width == 0 || m_height == 0 || m_width > 0x7FFFFFFFu || m_height > 0x7FFFFFFFu) return eFormatError;
  if (!BitDepthAllowed(m_colorType, m_bitDepth) || m_compression != 0 || m_filterMethod != 0 || m_interlace > 1) {
    return eFormatError;
  }
  m_bitsPerPixel = static_cast<std::uint32_t>(SamplesPerPixel(m_colorType)) * m_bitDepth;
  // This is the distance filters look back to the left. It is rounded up to at least 1, so 1-bit
  // pixels use the byte before and 16-bit RGBA uses 8 bytes.
  m_bytesPerPixel = (m_bitsPerPixel + 7) / 8;
  // The product is formed in 64 bits because 64 bits per pixel times a large width overflows 32.
  // Ten 1-bit pixels give (10 + 7) / 8 = 2 bytes. The narrowing below relies on the kMaxLineBytes
  // check.
  const std::uint64_t lineBytes = (static_cast<std::uint64_t>(m_bitsPerPixel) * m_width + 7) / 8;
  if (lineBytes > kMaxLineBytes) return eFormatError;
  m_bytesPerFullLine = static_cast<std::uint32_t>(lineBytes);
  // These values suit an image without interlacing, whose only pass is the full picture. For an
  // interlaced one, Open replaces them through StartPass.
  m_bytesPerPassLine = m_bytesPerFullLine;
  m_passWidth = m_width;
  m_pass = 0;
  m_passRow = 0;
  return eOk;
}

int CPNGReaderBase::ReadTime() {
  if (m_chunkLength != 7) return eFormatError;
  const unsigned char* d = m_chunk.get();
  m_time.year = LoadBE16(d);
  m_time.month = d[2];
  m_time.day = d[3];
  m_time.hour = d[4];
  m_time.minute = d[5];
  m_time.second = d[6];
  return eOk;
}

int CPNGReaderBase::ReadPixelDim() {
  if (m_chunkLength != 9) return eFormatError;
  m_pixelsPerUnitX = LoadBE32(m_chunk.get());
  m_pixelsPerUnitY = LoadBE32(m_chunk.get() + 4);
  m_unit = m_chunk[8];
  return eOk;
}

int CPNGReaderBase::ReadGamma() {
  if (m_chunkLength != 4) return eFormatError;
  m_gamma = LoadBE32(m_chunk.get());
  return eOk;
}

int CPNGReaderBase::ReadSignificantBits() {
  // Indexed by colour type, one byte per channel. Palette images have 3 because the bits describe
  // the red, green and blue of the entries, not the index.
  static constexpr std::uint32_t kLength[7] = {1, 0, 3, 3, 2, 0, 4};
  if (m_colorType > 6 || m_chunkLength != kLength[m_colorType]) return eFormatError;
  std::memcpy(m_significantBits, m_chunk.get(), m_chunkLength);
  return eOk;
}

int CPNGReaderBase::ReadText() { return eOk; }

int CPNGReaderBase::ReadPalette() {
  if (m_chunkLength % 3 != 0 || m_chunkLength > 768) return eFormatError;
  m_paletteCount = static_cast<int>(m_chunkLength / 3);
  // All 256 entries are allocated and zeroed whatever the chunk holds, so every 8-bit index stays
  // inside the array. m_paletteCount keeps the number really read.
  m_palette.reset(new tPalEntry[256]());
  for (int i = 0; i < m_paletteCount; ++i) {
    m_palette[i] = {m_chunk[i * 3], m_chunk[i * 3 + 1], m_chunk[i * 3 + 2]};
  }
  return eOk;
}

int CPNGReaderBase::ReadBackground() {
  // Indexed by colour type. A palette image stores a one-byte index, the others 16-bit samples
  // whatever the bit depth, so a length of 6 yields three values.
  static constexpr std::uint32_t kLength[7] = {2, 0, 6, 1, 2, 0, 6};
  if (m_colorType > 6 || m_chunkLength != kLength[m_colorType]) return eFormatError;
  const unsigned char* d = m_chunk.get();
  if (m_chunkLength == 1) {
    m_background[0] = d[0];
  } else {
    for (std::uint32_t i = 0; i < m_chunkLength / 2; ++i) m_background[i] = LoadBE16(d + 2 * i);
  }
  return eOk;
}

// The chunk holds a name of at most 79 bytes, a zero, a method byte that must be 0, and a zlib
// stream. With a 4-byte name the stream starts at byte 6. Without an output path only the name is
// kept and nothing is inflated.
int CPNGReaderBase::ReadEmbeddedIcc() {
  const unsigned char* d = m_chunk.get();
  const std::uint32_t n = m_chunkLength;
  std::uint32_t zero = 0;
  while (zero < n && zero < 80 && d[zero] != 0) ++zero;
  if (zero >= n || zero >= 80 || zero + 1 >= n || d[zero + 1] != 0) return eFormatError;
  std::memcpy(m_iccName, d, zero);
  m_iccName[zero] = '\0';
  if (m_iccPath.empty()) return eOk;

  CPortFile out;
  if (!out.Open(m_iccPath, CPortFile::eModeWrite, true)) return eIccCannotCreate;
  z_stream& z = m_stream->z;
  z.next_in = const_cast<unsigned char*>(d + zero + 2);
  z.avail_in = n - zero - 2;
  unsigned char piece[1000];
  int result = eOk;
  for (;;) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof piece - z.avail_out;
    // The output is written before rc is examined, since the call that reports Z_STREAM_END can
    // also deliver the last bytes.
    if (produced > 0 && std::fwrite(piece, 1, produced, out.m_pFile) != produced) {
      result = eIccCannotWrite;
      break;
    }
    if (rc == Z_STREAM_END) break;
    // A stream that stops early ends here too: with no input left, inflate cannot progress and
    // returns Z_BUF_ERROR, so the loop cannot spin.
    if (rc != Z_OK) {  // a broken or cut stream
      result = eZlibFailed;
      break;
    }
  }
  if (!out.Close() && result == eOk) result = eIccCannotWrite;
  // The image data is a new zlib stream read through the same z_stream, so it must be reset even
  // after an error. An earlier error code is kept in preference to one from here.
  if (inflateReset(&z) != Z_OK && result == eOk) result = eZlibFailed;
  z.next_in = nullptr;
  z.avail_in = 0;
  return result;
}

// On failure this returns at once and leaves what it has acquired to the next Close, which the
// destructor and a further Open both call.
int CPNGReaderBase::Open(const char* path, const char* iccPath) {
  Close();
  if (path == nullptr || !m_file.Open(path, CPortFile::eModeRead, true)) return eCannotOpen;
  struct stat info {};
  // If the size cannot be found, 0 makes the first GetChunk fail, as no chunk fits in the
  // remaining bytes.
  m_fileRemaining = ::fstat(fileno(m_file.m_pFile), &info) == 0 ? info.st_size : 0;
  unsigned char signature[8];
  if (m_file.Read(signature, 1, 8) != 8) return eReadFailed;
  m_fileRemaining -= 8;
  if (std::memcmp(signature, kSignature, 8) != 0) return eFormatError;

  m_iccPath = iccPath != nullptr ? iccPath : "";
  z_stream& z = m_stream->z;
  z = z_stream{};
  // The stream must be ready before the chunk loop, because an iCCP chunk already inflates through
  // it. m_streamReady tells Close that inflateEnd is due.
  if (inflateInit(&z) != Z_OK) return eZlibFailed;
  m_streamReady = true;
  m_streamEnded = false;
  m_paletteCount = 0;
  m_palette.reset();
  m_pixelsPerUnitX = m_pixelsPerUnitY = 0;
  m_unit = 0;
  // gAMA stores the value times 100000, so a file without that chunk counts as gamma 1.0.
  m_gamma = 100000;
  m_iccName[0] = '\0';

  std::uint32_t type = 0;
  int rc = GetChunk(&type);
  if (rc != eOk) return rc;
  if (type != kIHDR) return eFormatError;
  if ((rc = ReadHeader()) != eOk) return rc;
  // Deflate expands at most about 1032 times: a line the rest of the file cannot hold
  // is not allocated.
  if (m_bytesPerFullLine / kMaxInflateRatio > static_cast<std::uint64_t>(std::max<std::int64_t>(m_fileRemaining, 0))) {
    return eReadFailed;
  }
  // The extra byte is for the filter type in front of each line.
  m_inflated.reset(new unsigned char[static_cast<std::size_t>(m_bytesPerFullLine) + 1]);
  m_previous.reset(new unsigned char[m_bytesPerFullLine]());
  // Needs the header fields and m_previous, so it cannot come earlier.
  if (m_interlace == 1) StartPass(0);

  int state = 0;
  // Counted per table row, and cleared when the state changes.
  int counts[kOrderRows] = {};
  for (;;) {
    if ((rc = GetChunk(&type)) != eOk) return rc;
    int row = -1;
    for (int i = 0; i < kOrderRows; ++i) {
      if (kOrder[i].state == state && kOrder[i].type == type) {
        row = i;
        break;
      }
    }
    if (row < 0) {
      unsigned char t[4];
      QX::png::StoreBE32(t, type);
      if (!IsLetter(t[0]) || !IsLetter(t[1]) || !IsLetter(t[2]) || !IsLetter(t[3])) return eFormatError;
      // A capital first letter marks a chunk the image cannot be decoded without, so it may not be
      // skipped.
      if (t[0] >= 'A' && t[0] <= 'Z') return eUnknownCritical;
      continue;  // ancillary: skipped
    }
    const OrderRow& r = kOrder[row];
    if (r.once && counts[row]++ > 0) return eFormatError;
    switch (r.handler) {
      case eTime: rc = ReadTime(); break;
      case ePhys: rc = ReadPixelDim(); break;
      case eGamma: rc = ReadGamma(); break;
      case eSbit: rc = ReadSignificantBits(); break;
      case eIccp: rc = ReadEmbeddedIcc(); break;
      case eText: rc = ReadText(); break;
      case ePalette: rc = ReadPalette(); break;
      case eBackground: rc = ReadBackground(); break;
      case eNone: rc = eOk; break;
    }
    if (rc != eOk) return rc;
    if (r.next < 0) {
      // The first IDAT chunk is already in m_chunk. zlib reads it in place, so the buffer must
      // stay untouched until InflateLine has used it up.
      z.next_in = m_chunk.get();
      z.avail_in = m_chunkLength;
      return eOk;
    }
    if (r.next != state) {
      state = r.next;
      std::fill(std::begin(counts), std::end(counts), 0);
    }
  }
}

// Fills m_inflated with one filter byte and one line of the current pass. Lines and IDAT chunks
// need not line up: a line may span several chunks, and unread input stays in the z_stream for the
// next call.
int CPNGReaderBase::InflateLine() {
  if (!m_streamReady || !m_inflated) return eFormatError;
  z_stream& z = m_stream->z;
  z.next_out = m_inflated.get();
  z.avail_out = m_bytesPerPassLine + 1;
  while (z.avail_out > 0) {
    if (m_streamEnded) return eFormatError;  // fewer lines than the header declares
    // Only with avail_in at 0 may GetChunk overwrite the buffer zlib reads from. An IDAT of length
    // 0 simply comes round here again.
    if (z.avail_in == 0) {
      std::uint32_t type = 0;
      const int rc = GetChunk(&type);
      if (rc != eOk) return rc;
      if (type != kIDAT) return eFormatError;
      z.next_in = m_chunk.get();
      z.avail_in = m_chunkLength;
      continue;
    }
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    if (rc == Z_STREAM_END) {
      // This is no error yet: the final line may be complete, in which case the loop ends. Only a
      // need for more bytes makes it fail.
      m_streamEnded = true;
    } else if (rc != Z_OK && (rc != Z_BUF_ERROR || z.avail_in != 0)) {
      return eZlibFailed;
    }
  }
  return eOk;
}

// Writes m_bytesPerPassLine unfiltered bytes to line. For interlaced images these are the packed
// pixels of one pass row, not a full image row.
int CPNGReaderBase::GetScanline(unsigned char* line) {
  if (m_interlace == 1) {
    if (m_pass < 7 && m_passRow >= m_height) StartPass(m_pass + 1);
    if (m_pass >= 7) return eFormatError;
  }
  const int rc = InflateLine();
  if (rc != eOk) return rc;
  const unsigned char filter = m_inflated[0];
  const unsigned char* in = m_inflated.get() + 1;
  unsigned char* prev = m_previous.get();
  const std::uint32_t n = m_bytesPerPassLine;
  const std::uint32_t bpp = m_bytesPerPixel;
  // The first pixel has no left neighbour. Each filter treats that neighbour as zero, so these
  // bytes are handled apart and i - bpp never goes below 0.
  const std::uint32_t head = std::min(bpp, n);
  switch (filter) {
    case 0:
      std::memcpy(line, in, n);
      break;
    case 1:
      std::memcpy(line, in, head);
      // Reads line, not in, on the left, since the filter refers to bytes already restored. The
      // cast wraps modulo 256 as the format requires: 250 + 10 gives 4.
      for (std::uint32_t i = bpp; i < n; ++i) line[i] = static_cast<unsigned char>(in[i] + line[i - bpp]);
      break;
    case 2:
      for (std::uint32_t i = 0; i < n; ++i) line[i] = static_cast<unsigned char>(in[i] + prev[i]);
      break;
    case 3:
      for (std::uint32_t i = 0; i < head; ++i) line[i] = static_cast<unsigned char>(in[i] + (prev[i] >> 1));
      for (std::uint32_t i = bpp; i < n; ++i) {
        // The sum is an int, so its ninth bit survives the halving: 200 and 100 average to 150.
        line[i] = static_cast<unsigned char>(in[i] + ((line[i - bpp] + prev[i]) >> 1));
      }
      break;
    case 4:
      // With left and upper-left both zero, the Paeth predictor always picks the byte above.
      for (std::uint32_t i = 0; i < head; ++i) line[i] = static_cast<unsigned char>(in[i] + prev[i]);
      for (std::uint32_t i = bpp; i < n; ++i) {
        line[i] = static_cast<unsigned char>(in[i] + QX::png::Paeth(line[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
    default:
      return eFormatError;
  }
  // The next line's filter needs this row unfiltered, and the caller may reuse or convert its own
  // buffer.
  std::memcpy(prev, line, n);
  if (m_interlace == 1) m_passRow += kPasses[m_pass].yStep;
  return eOk;
}

// May be called repeatedly or with nothing open: m_streamReady guards inflateEnd, and the buffers
// are simply reset.
int CPNGReaderBase::Close() {
  int result = eOk;
  if (m_streamReady) {
    if (inflateEnd(&m_stream->z) != Z_OK) result = eZlibFailed;
    m_streamReady = false;
  }
  m_file.Close();
  m_chunk.reset();
  m_chunkCapacity = 0;
  m_chunkLength = 0;
  m_inflated.reset();
  m_previous.reset();
  m_palette.reset();
  m_paletteCount = 0;
  return result;
}

// --- CPNGReaderEx ---

CPNGReaderEx::~CPNGReaderEx() { CloseImage(); }

// The case numbers are the base reader's error codes, so a change to that enum must be repeated
// here.
int CPNGReaderEx::MapReaderError(int error) {
  switch (error) {
    case 0: return 0;
    case 1: return eCannotOpen;
    case 2:
    case 5: return eFormat;
    case 3: return eRead;
    case 4: return eZlib;
    case 6: return eIccCreate;
    case 7: return eIccWrite;
    default: return eOther;
  }
}

// Indexed by the format's numeric value, so the table must follow the order of that enum. Anything
// above 5 gives 0.
std::uint32_t CPNGReaderEx::FormatBits(std::uint32_t format) {
  static constexpr std::uint32_t kBits[6] = {1, 8, 24, 8, 16, 32};
  return format < 6 ? kBits[format] : 0;
}

int CPNGReaderEx::OpenImage(const char* path, const char* iccPath) {
  CloseImage();
  const int rc = m_base.Open(path, iccPath);
  if (rc != 0) return MapReaderError(rc);
  switch (m_base.m_colorType) {
    case 0: m_format = m_base.m_bitDepth == 1 ? eBW1 : eGray8; break;
    case 2: m_format = eRGB24; break;
    case 3: m_format = ePalette8; break;
    // The choice is fixed here, but ConvertLine reads m_stripAlpha again for each row. Changing
    // the flag while an image is open would give rows that no longer match m_format.
    case 4: m_format = m_stripAlpha ? eGray8 : eGrayAlpha16; break;
    case 6: m_format = m_stripAlpha ? eRGB24 : eRGBA32; break;
    default: return eFormat;
  }
  // Rows can be passed on unchanged when the pixel sizes agree. A 4-bit palette image has 4
  // against 8 and needs unpacking; 8-bit RGB has 24 on both sides.
  m_conversionNeeded = m_base.m_bitsPerPixel != FormatBits(m_format);
  m_deInterlacePending = m_base.m_interlace == 1;
  m_nextRow = 0;
  // Holds one full row in the file's own layout. Interlaced images need it even without
  // conversion, because rows are put together there.
  if (m_conversionNeeded || m_base.m_interlace == 1) {
    m_conversion.reset(new unsigned char[m_base.m_bytesPerFullLine]);
  }
  if (m_base.m_interlace == 1) m_passLine.reset(new unsigned char[m_base.m_bytesPerFullLine]);
  return 0;
}

int CPNGReaderEx::GetImageSize(TypeImageSize* size) const {
  size->width = m_base.m_width;
  size->height = m_base.m_height;
  size->format = m_format;
  size->paletteCount = m_format == ePalette8 ? static_cast<std::uint32_t>(m_base.m_paletteCount) : 0;
  // Converts pixels per metre to pixels per inch, a factor of 0.0254, with rounding: 3780 gives
  // (960120 + 5000) / 10000 = 96.
  size->dpi = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m_base.m_pixelsPerUnitX) * 254 + 5000) / 10000);
  return 0;
}

int CPNGReaderEx::GetPaletteEntry(int index, unsigned char* red, unsigned char* green, unsigned char* blue) const {
  if (index < 0 || index >= m_base.m_paletteCount || !m_base.m_palette) return 1;
  *red = m_base.m_palette[index].red;
  *green = m_base.m_palette[index].green;
  *blue = m_base.m_palette[index].blue;
  return 0;
}

// Turns one full-width source row into m_format. It covers only the combinations for which
// OpenImage sets m_conversionNeeded; others end in an error. Source and target must be separate
// buffers.
int CPNGReaderEx::ConvertLine(const unsigned char* source, unsigned char* target) const {
  const std::uint32_t width = m_base.m_width;
  const unsigned depth = m_base.m_bitDepth;
  switch (m_base.m_colorType) {
    case 0:
      if (depth == 2 || depth == 4) {
        // The factor spreads the sample over 0 to 255: 3 * 85 and 15 * 17 are both 255. The
        // leftmost pixel sits in the highest bits, so the 2-bit byte 0x1B becomes 0, 85, 170, 255.
        const unsigned perByte = 8 / depth, mask = (1u << depth) - 1, factor = depth == 2 ? 85 : 17;
        for (std::uint32_t x = 0; x < width; ++x) {
          const unsigned shift = 8 - depth * (x % perByte + 1);
          target[x] = static_cast<unsigned char>(((source[x / perByte] >> shift) & mask) * factor);
        }
        return 0;
      }
      if (depth == 16) {
        for (std::uint32_t x = 0; x < width; ++x) target[x] = Scale16(source + 2 * x);
        return 0;
      }
      break;
    case 2:
      if (depth == 16) {
        for (std::uint64_t i = 0; i < 3ull * width; ++i) target[i] = Scale16(source + 2 * i);
        return 0;
      }
      break;
    case 3: {
      if (depth != 1 && depth != 2 && depth != 4) return ePaletteDepth;
      const unsigned perByte = 8 / depth, mask = (1u << depth) - 1;
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned shift = 8 - depth * (x % perByte + 1);
        // Unlike grey samples, these are palette indices and must not be scaled.
        target[x] = static_cast<unsigned char>((source[x / perByte] >> shift) & mask);
      }
      return 0;
    }
    case 4:
    case 6: {
      const unsigned channels = m_base.m_colorType == 4 ? 2 : 4;
      // Alpha is the last channel, so dropping it means copying one channel fewer while the source
      // still advances by all of them.
      const unsigned kept = m_stripAlpha ? channels - 1 : channels;
      const unsigned sampleBytes = depth / 8;
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned char* s = source + static_cast<std::uint64_t>(x) * channels * sampleBytes;
        unsigned char* t = target + static_cast<std::uint64_t>(x) * kept;
        for (unsigned c = 0; c < kept; ++c) t[c] = sampleBytes == 2 ? Scale16(s + 2 * c) : s[c];
      }
      return 0;
    }
    default:
      break;
  }
  return eFormat;
}

// Stores the rows of all passes back to back and records where each pass begins. Every row of a
// pass has the same length, so ReadInterlacedLine can compute any row's position.
int CPNGReaderEx::DeInterlaceImage() {
  m_tempFile = std::tmpfile();
  if (m_tempFile == nullptr) return eTempCreate;
  std::int64_t offset = 0;
  for (int pass = 0; pass < 7; ++pass) {
    m_passOffset[pass] = offset;
    // A pass without columns must count as having no rows, because StartPass skips it and
    // GetScanline would deliver a row of the next pass instead.
    const std::uint32_t rows = m_base.PassWidth(pass) == 0 ? 0 : m_base.PassHeight(pass);
    const std::uint32_t bytes = m_base.BytesPerLine(m_base.PassWidth(pass));
    for (std::uint32_t row = 0; row < rows; ++row) {
      const int rc = m_base.GetScanline(m_passLine.get());
      if (rc != 0) return rc;
      if (std::fwrite(m_passLine.get(), 1, bytes, m_tempFile) != bytes) return eTempWrite;
      offset += bytes;
    }
  }
  if (std::fflush(m_tempFile) != 0) return eTempWrite;
  return 0;
}

int CPNGReaderEx::ReadInterlacedLine(unsigned char* line) {
  const std::uint32_t row = m_nextRow;
  if (row >= m_base.m_height) return 0;
  unsigned char* full = m_conversion.get();
  // Packed pixels are merged with OR below, so bits left from the previous row would show through.
  std::memset(full, 0, m_base.m_bytesPerFullLine);
  const std::uint32_t bits = m_base.m_bitsPerPixel;
  for (int pass = 0; pass < 7; ++pass) {
    const CPNGReaderBase::tPass& p = CPNGReaderBase::kPasses[pass];
    const std::uint32_t width = m_base.PassWidth(pass);
    // Only passes that touch this row contribute. With a start of 4 and a step of 8, image row 12
    // is row (12 - 4) / 8 = 1 of the pass.
    if (width == 0 || row < p.yStart || (row - p.yStart) % p.yStep != 0) continue;
    const std::uint32_t bytes = m_base.BytesPerLine(width);
    const std::int64_t at = m_passOffset[pass] + static_cast<std::int64_t>((row - p.yStart) / p.yStep) * bytes;
    if (fseeko(m_tempFile, at, SEEK_SET) != 0) return eTempSeek;
    if (std::fread(m_passLine.get(), 1, bytes, m_tempFile) != bytes) return eTempRead;
    const unsigned char* in = m_passLine.get();
    if (bits >= 8) {
      const std::uint32_t bpp = bits / 8;
      for (std::uint32_t j = 0; j < width; ++j) {
        std::memcpy(full + static_cast<std::uint64_t>(p.xStart + j * p.xStep) * bpp,
                    in + static_cast<std::uint64_t>(j) * bpp, bpp);
      }
    } else {
      const std::uint32_t perByte = 8 / bits, mask = (1u << bits) - 1;
      for (std::uint32_t j = 0; j < width; ++j) {
        const std::uint32_t x = p.xStart + j * p.xStep;
        const unsigned value = (in[j / perByte] >> (8 - bits * (j % perByte + 1))) & mask;
        // Moves a packed pixel to its column without disturbing its neighbours. At 1 bit, column
        // 10 goes to byte 1 with a shift of 8 - 3 = 5.
        full[x / perByte] = static_cast<unsigned char>(full[x / perByte] | (value << (8 - bits * (x % perByte + 1))));
      }
    }
  }
  // Reached only when all passes were read, so a failed seek or read leaves the row number
  // unchanged.
  ++m_nextRow;
  if (m_conversionNeeded) return ConvertLine(full, line);
  std::memcpy(line, full, m_base.m_bytesPerFullLine);
  return 0;
}

int CPNGReaderEx::GetLine(unsigned char* line) {
  if (m_base.m_interlace == 1) {
    // The whole image is unpacked on the first request, not in OpenImage. The flag is cleared
    // beforehand, so a failure is not retried.
    if (m_deInterlacePending) {
      m_deInterlacePending = false;
      const int rc = DeInterlaceImage();
      if (rc != 0) return rc;
    }
    if (m_tempFile == nullptr) return eTempRead;
    return ReadInterlacedLine(line);
  }
  if (!m_conversionNeeded) return m_base.GetScanline(line);
  const int rc = m_base.GetScanline(m_conversion.get());
  if (rc != 0) return rc;
  return ConvertLine(m_conversion.get(), line);
}

// Safe to repeat, as OpenImage and the destructor both call it. The result reports only how
// closing the base reader went.
int CPNGReaderEx::CloseImage() {
  if (m_tempFile != nullptr) {
    std::fclose(m_tempFile);  // a tmpfile has no name: closing removes it
    m_tempFile = nullptr;
  }
  m_conversion.reset();
  m_passLine.reset();
  m_deInterlacePending = false;
  return MapReaderError(m_base.Close());
}
