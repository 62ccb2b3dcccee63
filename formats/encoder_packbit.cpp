#include "formats/encoder_packbit.h"

#include <cstring>

#include "formats/file_result_codes.h"
#include "formats/of_stream.h"

namespace QX {
namespace {

// Room for the largest packet (a header and 128 bytes) in the staging area.
bool Reserve(CofStream& stream) {
  return stream.m_nBytes + 129 <= CofStream::kByteBufferSize || !stream.flush();
}

bool Literal(CofStream& stream, const unsigned char* data, std::int64_t n) {
  while (n > 0) {
    const int chunk = n < 128 ? static_cast<int>(n) : 128;
    if (!Reserve(stream)) return false;
    unsigned char* out = stream.m_pBytes + stream.m_nBytes;
    out[0] = static_cast<unsigned char>(chunk - 1);
    std::memcpy(out + 1, data, static_cast<std::size_t>(chunk));
    stream.m_nBytes += static_cast<unsigned int>(chunk + 1);
    data += chunk;
    n -= chunk;
  }
  return true;
}

bool Run(CofStream& stream, unsigned char value, int n) {
  if (!Reserve(stream)) return false;
  unsigned char* out = stream.m_pBytes + stream.m_nBytes;
  out[0] = static_cast<unsigned char>(1 - n);
  out[1] = value;
  stream.m_nBytes += 2;
  return true;
}

}  // namespace

ImageTransferResult CEncoderPackbit::OpenPage(const ImageTransferHeader& header) {
  if (header.colorDepth < eColorDepthBW || header.colorDepth > eColorDepthIndexed) {
    return FileError(eFilePackbitEncoderUnsupportedColorDepth);
  }
  const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
  if (bytes <= 0) return FileError(eFilePackbitEncoderUnsupportedColorDepth);
  m_lineBytes = bytes;
  m_line.reset(AllocateLineBuffer(bytes));
  std::memset(m_line.get(), 0, static_cast<std::size_t>(bytes));
  return {};
}

// Runs of three or more equal bytes become run packets of at most 128; everything else
// (runs of two included) goes into literal packets of at most 128 bytes.
int CEncoderPackbit::PackLine(const unsigned char* line, std::int64_t bytes, CofStream& stream) {
  const int failure = FileErrorCode(eFilePackbitEncoderWriteFailed);
  std::int64_t literal = 0;  // start of the pending literal
  std::int64_t i = 0;
  while (i < bytes) {
    const unsigned char c = line[i];
    std::int64_t end = i + 1;
    while (end < bytes && line[end] == c) ++end;
    std::int64_t run = end - i;
    if (run < 3) {
      i = end;
      continue;
    }
    if (!Literal(stream, line + literal, i - literal)) return failure;
    while (run >= 3) {
      const int n = run < 128 ? static_cast<int>(run) : 128;
      if (!Run(stream, c, n)) return failure;
      run -= n;
    }
    // One or two bytes left of a long run begin the next literal.
    literal = end - run;
    i = end;
  }
  if (!Literal(stream, line + literal, bytes - literal)) return failure;
  return 0;
}

ImageTransferResult CEncoderPackbit::SubmitLine() {
  if (m_pStream == nullptr || !m_line) return FileError(eFilePackbitEncoderWriteFailed);
  return {PackLine(m_line.get(), m_lineBytes, *m_pStream), 0};
}

ImageTransferResult CEncoderPackbit::ClosePage() {
  m_line.reset();
  m_pStream = nullptr;
  return {};
}

}  // namespace QX
