#include "formats/jpeg_short_page.h"

namespace QX {

void jpeg_end_short_page(jpeg_compress_struct& cinfo, JSAMPROW fill, JDIMENSION lines) {
  const JDIMENSION blockRows = static_cast<JDIMENSION>(cinfo.max_v_samp_factor * DCTSIZE);
  while (cinfo.next_scanline % blockRows != 0 && cinfo.next_scanline < cinfo.image_height) {
    jpeg_write_scanlines(&cinfo, &fill, 1);
  }
  cinfo.image_height = lines;
}

}  // namespace QX
