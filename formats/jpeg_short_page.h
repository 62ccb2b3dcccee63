#pragma once

// The end of a JPEG page that stops before the frame height its compressor was started
// with (the announced length, or a placeholder when the length is unknown): shared by the
// file writer and the PDF image writer.

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <sys/types.h>
#include <cstdint>

namespace QX {

// Completes the last row of blocks with `fill` lines and makes `lines` the frame height
// the compressor finishes with. A row of blocks is 8 lines, 16 when the chroma is halved
// vertically: a decoder of the patched height asks for exactly the rows the scan holds, so
// a longer padding leaves entropy data it never reads. No line goes beyond the started
// height (libjpeg completes that last row itself). Call it inside the caller's error jump
// point: libjpeg errors leave through it.
void jpeg_end_short_page(jpeg_compress_struct& cinfo, JSAMPROW fill, JDIMENSION lines);

// Rewrites the frame height of the finished baseline stream that begins at `start` in
// `file` and ends at the file's current position, then returns to that end (not the
// file's: other bytes may follow the stream). The stream is our own, so its segments lead
// to our baseline frame header; false when it does not read back that way or the file
// fails.
bool jpeg_patch_frame_height(std::FILE* file, off_t start, std::uint16_t lines);

}  // namespace QX
