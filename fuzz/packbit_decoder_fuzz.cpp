// PackBits strips into the decoder.

#include "formats/file_decoder.h"
#include "strip_decoder_common.h"

// Leaves the strip handling to the shared driver and supplies only a factory for the decoder,
// which ignores the strip settings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qx_fuzz::DecodeStrips(data, size, 8, [](int lineBytes, CPortFile* file, const qx_fuzz::StripInput&) {
    return std::make_unique<QX::CDecoderPackbit>(lineBytes, file);
  });
}
