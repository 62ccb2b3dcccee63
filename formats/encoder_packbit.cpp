#include "formats/encoder_packbit.h"

#include <cstring>

#include "formats/file_result_codes.h"
#include "formats/of_stream.h"

namespace QX {
namespace {

// Stages `count` bytes; the stream is flushed whenever the staging area is full.
bool Stage(CofStream& stream, const unsigned char* data, std::int64_t count) {
  while (count > 0) {
    if (stream.m_nBytes >= CofStream::kByteBufferSize && stream.flush()) return false;
    std::int64_t room = CofStream::kByteBufferSize - stream.m_nBytes;
    const std::int64_t n = count < room ? count : room;
    std::memcpy(stream.m_pBytes + stream.m_nBytes, data, static_cast<std::size_t>(n));
    stream.m_nBytes += static_cast<unsigned int>(n);
    data += n;
    count -= n;
  }
  return true;
}

bool Literal(CofStream& stream, const unsigned char* data, int n) {
  const unsigned char header = static_cast<unsigned char>(n - 1);
  return Stage(stream, &header, 1) && Stage(stream, data, n);
}

bool Run(CofStream& stream, unsigned char value, int n) {
  const unsigned char packet[2] = {static_cast<unsigned char>(1 - n), value};
  return Stage(stream, packet, 2);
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

int CEncoderPackbit::PackLine(const unsigned char* line, std::int64_t bytes, CofStream& stream) {
  const int failure = FileErrorCode(eFilePackbitEncoderWriteFailed);
  int state = 0;  // n > 0: literal of n bytes from `start`; -n: run of n bytes
  std::int64_t start = 0;
  unsigned char runByte = 0;
  for (std::int64_t i = 0; i < bytes; ++i) {
    const unsigned char c = line[i];
    if (state == 0) {
      state = 1;
      start = i;
    } else if (state > 0) {
      ++state;
      if (state >= 3 && c == line[i - 1] && c == line[i - 2]) {
        if (state > 3 && !Literal(stream, line + start, state - 3)) return failure;
        state = -3;
        runByte = c;
      } else if (state == 128) {
        if (!Literal(stream, line + start, 128)) return failure;
        state = 0;
      }
    } else if (c == runByte) {
      if (--state == -128) {
        if (!Run(stream, runByte, 128)) return failure;
        state = 0;
      }
    } else {
      if (!Run(stream, runByte, -state)) return failure;
      state = 1;
      start = i;
    }
  }
  if (state > 0 && !Literal(stream, line + start, state)) return failure;
  if (state < 0 && !Run(stream, runByte, -state)) return failure;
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
