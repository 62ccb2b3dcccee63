// CCITT strips into the decoder: the option byte chooses the scheme (modified Huffman,
// T.4, T.6) and whether T.4 lines carry the tag bit.

#include "formats/decoder_huffman.h"
#include "strip_decoder_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qx_fuzz::DecodeStrips(data, size, 1, [](int lineBytes, CPortFile* file, const qx_fuzz::StripInput& input) {
    auto decoder = std::make_unique<QX::CDecoderHuffman>(lineBytes, file);
    const auto scheme = static_cast<QX::HuffmanCompressionType>(input.option % 3);
    std::unique_ptr<QX::IFileDecoder> result;
    if (decoder->SetOptions(scheme, input.width, (input.option & 4) != 0)) result = std::move(decoder);
    return result;
  });
}
