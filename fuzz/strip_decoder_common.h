#pragma once

// The strip decoders' harnesses share this: the first four bytes of an input choose the
// line (a 16-bit width), an option byte and the rows per strip; the rest is strip data in
// a memory file. Up to 512 lines are decoded, the strip restarted every `rows` lines.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/file_decoder.h"
#include "runtime/port_file.h"

namespace qx_fuzz {

struct StripInput {
  int width = 1;
  int option = 0;
  int rows = 1;
};

template <class MakeDecoder>
int DecodeStrips(const std::uint8_t* data, std::size_t size, int bitsPerPixel, MakeDecoder make) {
  if (size < 4) return 0;
  StripInput input;
  input.width = (data[0] | (data[1] << 8)) % 8192 + 1;
  input.option = data[2];
  input.rows = data[3] % 64 + 1;
  const int fd = memfd_create("strip", 0);
  if (fd < 0) return 0;
  if (write(fd, data + 4, size - 4) != static_cast<ssize_t>(size - 4)) {
    close(fd);
    return 0;
  }
  CPortFile file;
  if (file.Open("/proc/self/fd/" + std::to_string(fd), CPortFile::eModeRead, true)) {
    const int lineBytes = (input.width * bitsPerPixel + 7) / 8;
    std::unique_ptr<QX::IFileDecoder> decoder = make(lineBytes, &file, input);
    if (decoder) {
      std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
      for (int y = 0; y < 512; ++y) {
        if (y % input.rows == 0) {
          // Strips follow each other in the data, as in a file written in one pass.
          decoder->NextStrip();
        }
        if (decoder->DecodeLine(line.data()) != 0 && std::feof(file.m_pFile)) break;
      }
    }
  }
  close(fd);
  return 0;
}

}  // namespace qx_fuzz
