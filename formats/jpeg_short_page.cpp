/*
 * Ends a JPEG page early in two stages: jpeg_end_short_page pads and lowers the height while
 * libjpeg is still compressing, and jpeg_patch_frame_height corrects the header already written,
 * once the stream is finished.
 */
#include "formats/jpeg_short_page.h"

namespace QX {

void jpeg_end_short_page(jpeg_compress_struct& cinfo, JSAMPROW fill, JDIMENSION lines) {
  const JDIMENSION blockRows = static_cast<JDIMENSION>(cinfo.max_v_samp_factor * DCTSIZE);
  // With 16-line block rows and 20 lines written, 12 fill lines bring next_scanline to 32.
  while (cinfo.next_scanline % blockRows != 0 && cinfo.next_scanline < cinfo.image_height) {
    jpeg_write_scanlines(&cinfo, &fill, 1);
  }
  cinfo.image_height = lines;
}

bool jpeg_patch_frame_height(std::FILE* file, off_t start, std::uint16_t lines) {
  if (std::fflush(file) != 0) return false;
  const off_t end = ftello(file);
  if (end < 0) return false;
  bool patched = false;
  off_t at = start;
  while (at + 2 <= end) {
    unsigned char head[4];
    if (fseeko(file, at, SEEK_SET) != 0 || std::fread(head, 1, 2, file) != 2 || head[0] != 0xFF) break;
    if (head[1] == 0xD8) {  // start of image: a marker without a length
      at += 2;
      continue;
    }
    if (std::fread(head + 2, 1, 2, file) != 2) break;
    const off_t length = (head[2] << 8) | head[3];
    if (length < 2) break;
    if (head[1] == 0xC0) {
      // The height follows the segment length and the sample precision.
      const unsigned char height[2] = {static_cast<unsigned char>(lines >> 8), static_cast<unsigned char>(lines)};
      // Skips marker (2), length (2) and precision (1); the height is big-endian, so 0x0203 is
      // stored as 02 03.
      patched = length >= 5 && fseeko(file, at + 5, SEEK_SET) == 0 && std::fwrite(height, 1, 2, file) == 2;
      break;
    }
    // The length counts its own two bytes but not the marker's.
    at += 2 + length;
  }
  return fseeko(file, end, SEEK_SET) == 0 && std::fflush(file) == 0 && patched;
}

}  // namespace QX
