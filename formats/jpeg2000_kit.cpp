#include "formats/jpeg2000_kit.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "formats/file_result_codes.h"
#include "runtime/port_file.h"

namespace {

std::uint32_t BE32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

constexpr unsigned char kJp2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// What the header box tells that OpenJPEG does not pass on before decoding: the
// capture resolution, else the display resolution, in grid points per metre (0 when
// the file has neither), and where the first colour box's profile lies in the file.
struct HeaderBoxes {
  double perMetre = 0;
  bool colourSeen = false;
  std::int64_t iccOffset = 0;
  std::int64_t iccLength = 0;  // 0: the first colour box holds no profile
};

HeaderBoxes ReadHeaderBoxes(std::FILE* file) {
  HeaderBoxes result;
  double capture = 0, display = 0;
  auto readBoxes = [&](auto&& self, std::int64_t begin, std::int64_t end, int depth) -> void {
    std::int64_t at = begin;
    while (at + 8 <= end && depth < 3) {
      unsigned char head[16];
      if (fseeko(file, at, SEEK_SET) != 0 || std::fread(head, 1, 8, file) != 8) return;
      std::uint64_t length = BE32(head);
      std::int64_t headLength = 8;
      if (length == 1) {
        if (std::fread(head + 8, 1, 8, file) != 8) return;
        length = (std::uint64_t(BE32(head + 8)) << 32) | BE32(head + 12);
        headLength = 16;
      } else if (length == 0) {
        length = static_cast<std::uint64_t>(end - at);
      }
      if (length < static_cast<std::uint64_t>(headLength) || length > static_cast<std::uint64_t>(end - at)) return;
      const std::uint32_t type = BE32(head + 4);
      const std::int64_t contentAt = at + headLength;
      const std::int64_t contentEnd = at + static_cast<std::int64_t>(length);
      if (type == 0x6A703268 /* jp2h */ || type == 0x72657320 /* res  */) {
        self(self, contentAt, contentEnd, depth + 1);
        if (type == 0x6A703268) return;  // one header box
      } else if ((type == 0x72657363 /* resc */ || type == 0x72657364 /* resd */) && contentEnd - contentAt >= 10) {
        unsigned char r[10];
        if (fseeko(file, contentAt, SEEK_SET) == 0 && std::fread(r, 1, 10, file) == 10) {
          const int vn = (r[0] << 8) | r[1], vd = (r[2] << 8) | r[3];
          const int ve = static_cast<signed char>(r[8]);
          if (vd != 0) {
            const double value = static_cast<double>(vn) / vd * std::pow(10.0, ve);
            (type == 0x72657363 ? capture : display) = value;
          }
        }
      } else if (type == 0x636F6C72 /* colr */ && !result.colourSeen && contentEnd - contentAt >= 3) {
        // Only the first colour box counts; methods 2 and 3 carry a profile after the
        // method, precedence and approximation bytes.
        result.colourSeen = true;
        unsigned char method = 0;
        if (fseeko(file, contentAt, SEEK_SET) == 0 && std::fread(&method, 1, 1, file) == 1 &&
            (method == 2 || method == 3)) {
          result.iccOffset = contentAt + 3;
          result.iccLength = contentEnd - contentAt - 3;
        }
      }
      at = contentEnd;
    }
  };
  if (fseeko(file, 0, SEEK_END) != 0) return result;
  const std::int64_t size = ftello(file);
  readBoxes(readBoxes, 0, size, 0);
  result.perMetre = capture > 0 ? capture : display;
  return result;
}

// What decoding holds, in bytes, for a tile of `tileSamples` and a row of tiles of
// `stripeSamples` samples (width x height x components): OpenJPEG decodes into 32-bit
// samples; a lone tile's buffers become the image's, while a tile of many is copied
// into an image record of its own; the row of tiles is kept as bytes.
std::uint64_t DecodeBytes(std::uint64_t tileSamples, std::uint64_t stripeSamples, bool tiled) {
  // Header sizes reach 2^62 samples: beyond any limit, and too large to multiply.
  constexpr std::uint64_t kBeyond = std::numeric_limits<std::uint64_t>::max() / 16;
  if (tileSamples > kBeyond || stripeSamples > kBeyond) return std::numeric_limits<std::uint64_t>::max();
  return tileSamples * (tiled ? 8 : 4) + stripeSamples;
}

}  // namespace

class CJpeg2000KitImplementation {
 public:
  CJpeg2000KitImplementation(std::function<void(const std::string&)> onMessage, std::uint64_t maxDecodeBytes)
      : m_onMessage(std::move(onMessage)), m_maxDecodeBytes(maxDecodeBytes) {}
  ~CJpeg2000KitImplementation() { Close(); }

  std::int32_t Open(const Jpeg2000KitOptions& options);
  std::int32_t ReadLine(unsigned char* line);
  std::int32_t Close();
  Jpeg2000KitInfo Info() const { return {m_dpi, m_format, m_width, m_height}; }

 private:
  // The decoder's error and warning handler: both pass their text on.
  static void OnMessage(const char* text, void* self) { static_cast<CJpeg2000KitImplementation*>(self)->PutText(text); }
  void PutText(const char* text) {
    if (m_onMessage && text != nullptr) m_onMessage(text);
  }
  std::int32_t Fail(int number) { return QX::FileErrorCode(number); }
  std::int32_t ExtractProfile();
  // Decodes the next row of tiles into the stripe buffers.
  bool PullStripe();

  std::function<void(const std::string&)> m_onMessage;
  std::uint64_t m_maxDecodeBytes;
  std::string m_path;
  std::string m_iccPath;
  HeaderBoxes m_boxes;
  opj_stream_t* m_stream = nullptr;
  opj_codec_t* m_codec = nullptr;
  opj_image_t* m_image = nullptr;
  std::int32_t m_format = 0;
  std::int32_t m_dpi = 0;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  int m_components = 0;
  // The tile grid: origin, size and count, in reference grid units.
  std::uint32_t m_tileX0 = 0, m_tileY0 = 0, m_tileWidth = 0, m_tileHeight = 0, m_tilesAcross = 0, m_tilesDown = 0;
  std::uint32_t m_nextTileRow = 0;
  std::uint32_t m_x0 = 0, m_y0 = 0, m_x1 = 0, m_y1 = 0;  // the page on the reference grid
  std::vector<unsigned char> m_stripe;  // rows of the current stripe, interleaved output layout
  std::int32_t m_stripeRows = 0;
  std::int32_t m_nextRowInStripe = 0;
  std::int32_t m_rowsDelivered = 0;
};

std::int32_t CJpeg2000KitImplementation::Open(const Jpeg2000KitOptions& options) {
  m_path = options.filePath;
  m_iccPath = options.iccPath;

  // A JP2 file begins with its signature box; a bare code stream or any other file is
  // not a JP2 family source.
  {
    CPortFile probe;
    if (!probe.Open(m_path, CPortFile::eModeRead, true)) return Fail(CJpeg2000KitReader::eCannotOpenSource);
    unsigned char head[12];
    if (probe.Read(head, 1, 12) != 12 || std::memcmp(head, kJp2Signature, 12) != 0) {
      return Fail(CJpeg2000KitReader::eCannotOpenSource);
    }
    m_boxes = ReadHeaderBoxes(probe.m_pFile);
    const double perMetre = m_boxes.perMetre;
    m_dpi = perMetre > 0 && perMetre * 0.0254 < 1e9 ? static_cast<std::int32_t>(std::lround(perMetre * 0.0254)) : 0;
  }

  m_stream = opj_stream_create_default_file_stream(m_path.c_str(), OPJ_TRUE);
  if (m_stream == nullptr) return Fail(CJpeg2000KitReader::eCannotOpenSource);
  m_codec = opj_create_decompress(OPJ_CODEC_JP2);
  if (m_codec == nullptr) return Fail(CJpeg2000KitReader::eDecoderError);
  opj_set_error_handler(m_codec, &CJpeg2000KitImplementation::OnMessage, this);
  opj_set_warning_handler(m_codec, &CJpeg2000KitImplementation::OnMessage, this);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(m_codec, &parameters)) return Fail(CJpeg2000KitReader::eDecoderError);
  if (!opj_read_header(m_stream, m_codec, &m_image) || m_image == nullptr) {
    return Fail(CJpeg2000KitReader::eCannotOpenSource);
  }
  if (m_image->numcomps == 0) return Fail(CJpeg2000KitReader::eNoLayer);

  // 1 or 3 unsigned 8-bit components, all of the size of the first, unsubsampled.
  m_components = static_cast<int>(m_image->numcomps);
  if (m_components != 1 && m_components != 3) return Fail(CJpeg2000KitReader::eUnsupportedColorDepth);
  const opj_image_comp_t& first = m_image->comps[0];
  for (int c = 0; c < m_components; ++c) {
    const opj_image_comp_t& comp = m_image->comps[c];
    if (comp.prec != 8 || comp.sgnd != 0 || comp.dx != 1 || comp.dy != 1 || comp.w != first.w ||
        comp.h != first.h) {
      return Fail(CJpeg2000KitReader::eUnsupportedColorDepth);
    }
  }
  const std::uint64_t width = m_image->x1 - m_image->x0;
  const std::uint64_t height = m_image->y1 - m_image->y0;
  if (width == 0 || height == 0 || width * m_components > 0x7FFFFFF0u || height > 0x7FFFFFFFu) {
    return Fail(CJpeg2000KitReader::eUnsupportedColorDepth);
  }
  m_format = m_components == 3 ? 0 : 1;
  m_x0 = m_image->x0;
  m_y0 = m_image->y0;
  m_x1 = m_image->x1;
  m_y1 = m_image->y1;
  m_width = static_cast<std::int32_t>(width);
  m_height = static_cast<std::int32_t>(height);

  opj_codestream_info_v2_t* info = opj_get_cstr_info(m_codec);
  if (info == nullptr) return Fail(CJpeg2000KitReader::eDecoderError);
  m_tileX0 = info->tx0;
  m_tileY0 = info->ty0;
  m_tileWidth = info->tdx;
  m_tileHeight = info->tdy;
  m_tilesAcross = info->tw;
  m_tilesDown = info->th;
  opj_destroy_cstr_info(&info);
  const std::uint64_t tileSamples =
      std::min<std::uint64_t>(m_tileWidth, width) * std::min<std::uint64_t>(m_tileHeight, height) * m_components;
  // A stripe is one row of tiles across the page.
  const std::uint64_t stripeSamples = width * std::min<std::uint64_t>(m_tileHeight, height) * m_components;
  const bool tiled = m_tilesAcross > 1 || m_tilesDown > 1;
  if (m_tilesAcross == 0 || m_tilesDown == 0 ||
      DecodeBytes(tileSamples, stripeSamples, tiled) > m_maxDecodeBytes) {
    PutText("tiles too large to decode");
    return Fail(CJpeg2000KitReader::eDecoderError);
  }

  if (m_boxes.iccLength > 0 && !m_iccPath.empty()) {
    const std::int32_t rc = ExtractProfile();
    if (rc != 0) return rc;
  }

  m_nextTileRow = 0;
  m_stripeRows = 0;
  m_nextRowInStripe = 0;
  m_rowsDelivered = 0;
  return 0;
}

std::int32_t CJpeg2000KitImplementation::ExtractProfile() {
  CPortFile source;
  if (!source.Open(m_path, CPortFile::eModeRead, true) || fseeko(source.m_pFile, m_boxes.iccOffset, SEEK_SET) != 0) {
    return Fail(CJpeg2000KitReader::eCannotOpenSource);
  }
  CPortFile icc;
  if (!icc.Open(m_iccPath, CPortFile::eModeWrite, true)) return Fail(CJpeg2000KitReader::eCannotOpenIcc);
  // Copied in pieces: the box's length is the file's word, not a size to allocate.
  unsigned char piece[4096];
  std::int64_t left = m_boxes.iccLength;
  bool ok = true;
  while (left > 0 && ok) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof piece));
    ok = source.Read(piece, 1, want) == want && std::fwrite(piece, 1, want, icc.m_pFile) == want;
    left -= static_cast<std::int64_t>(want);
  }
  if (!icc.Close() || !ok) return Fail(CJpeg2000KitReader::eCannotWriteIcc);
  return 0;
}

bool CJpeg2000KitImplementation::PullStripe() {
  // Decoding a tile narrows the image record to that tile: the page bounds are kept.
  const std::uint32_t imageX0 = m_x0, imageY0 = m_y0, imageX1 = m_x1, imageY1 = m_y1;
  const std::uint32_t row = m_nextTileRow++;
  const std::uint32_t bandY0 = std::max(imageY0, m_tileY0 + row * m_tileHeight);
  const std::uint32_t bandY1 = std::min(imageY1, m_tileY0 + (row + 1) * m_tileHeight);
  if (bandY1 <= bandY0) return false;
  const std::size_t lineBytes = static_cast<std::size_t>(m_width) * m_components;
  m_stripeRows = static_cast<std::int32_t>(bandY1 - bandY0);
  m_stripe.assign(lineBytes * m_stripeRows, 0);

  // Copies what the image holds now (a tile, or the whole single tile) into the stripe.
  auto copyDecoded = [&]() {
    for (int c = 0; c < m_components; ++c) {
      const opj_image_comp_t& comp = m_image->comps[c];
      if (comp.data == nullptr) return false;
      // The columns of the component that lie on the page.
      const std::uint32_t first = comp.x0 < imageX0 ? imageX0 - comp.x0 : 0;
      const std::uint32_t end = std::min<std::uint64_t>(comp.w, imageX1 > comp.x0 ? imageX1 - comp.x0 : 0);
      if (first >= end) continue;
      for (std::uint32_t y = 0; y < comp.h; ++y) {
        const std::uint32_t imageY = comp.y0 + y;
        if (imageY < bandY0 || imageY >= bandY1) continue;
        unsigned char* out = m_stripe.data() + (imageY - bandY0) * lineBytes +
                             static_cast<std::size_t>(comp.x0 + first - imageX0) * m_components + c;
        const OPJ_INT32* in = comp.data + static_cast<std::size_t>(y) * comp.w;
        for (std::uint32_t x = first; x < end; ++x, out += m_components) {
          *out = static_cast<unsigned char>(std::clamp(in[x], 0, 255));
        }
      }
    }
    return true;
  };

  if (m_tilesAcross == 1 && m_tilesDown == 1) {
    if (!opj_decode(m_codec, m_stream, m_image) || !opj_end_decompress(m_codec, m_stream)) return false;
    return copyDecoded();
  }
  for (std::uint32_t column = 0; column < m_tilesAcross; ++column) {
    if (!opj_get_decoded_tile(m_codec, m_stream, m_image, row * m_tilesAcross + column)) return false;
    if (!copyDecoded()) return false;
  }
  return true;
}

std::int32_t CJpeg2000KitImplementation::ReadLine(unsigned char* line) {
  if (m_image == nullptr || m_rowsDelivered >= m_height) return 0;
  if (m_nextRowInStripe >= m_stripeRows) {
    if (!PullStripe()) return Fail(CJpeg2000KitReader::eDecoderError);
    m_nextRowInStripe = 0;
  }
  const std::size_t lineBytes = static_cast<std::size_t>(m_width) * m_components;
  std::memcpy(line, m_stripe.data() + m_nextRowInStripe * lineBytes, lineBytes);
  ++m_nextRowInStripe;
  ++m_rowsDelivered;
  return 0;
}

std::int32_t CJpeg2000KitImplementation::Close() {
  if (m_image != nullptr) opj_image_destroy(m_image);
  if (m_codec != nullptr) opj_destroy_codec(m_codec);
  if (m_stream != nullptr) opj_stream_destroy(m_stream);
  m_image = nullptr;
  m_codec = nullptr;
  m_stream = nullptr;
  m_stripe.clear();
  m_stripe.shrink_to_fit();
  return 0;
}

CJpeg2000KitReader::CJpeg2000KitReader() = default;
CJpeg2000KitReader::~CJpeg2000KitReader() = default;

std::int32_t CJpeg2000KitReader::Open(const Jpeg2000KitOptions& options, std::function<void(const std::string&)> onMessage) {
  m_impl = std::make_unique<CJpeg2000KitImplementation>(std::move(onMessage), m_maxDecodeBytes);
  return m_impl->Open(options);
}

Jpeg2000KitInfo CJpeg2000KitReader::GetInfo() const { return m_impl ? m_impl->Info() : Jpeg2000KitInfo{}; }

std::int32_t CJpeg2000KitReader::ReadLine(unsigned char* line) { return m_impl ? m_impl->ReadLine(line) : 0; }

std::int32_t CJpeg2000KitReader::Close() {
  if (!m_impl) return 0;
  const std::int32_t rc = m_impl->Close();
  m_impl.reset();
  return rc;
}
