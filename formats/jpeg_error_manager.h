#pragma once

// libjpeg's error manager of the library's JPEG coders: a fatal error logs libjpeg's
// message to "File.log" and jumps back to the jump point the coder set right before its
// group of libjpeg calls (CJPGWriter::my_error_exit). One per coder, so two coders on two
// threads never share a jump buffer.

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

namespace QX {

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg sees only this part
  std::jmp_buf jump;
};

}  // namespace QX
