#pragma once

// CCITT decoding (modified Huffman, T.4, T.6) by walking binary code trees built from
// the shared code tables, one bit at a time. Decoded lines use 1 for white.

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/file_decoder.h"
#include "formats/file_encoder.h"
#include "image/line_buffer.h"

namespace QX {

class CDecoderHuffman : public IFileDecoder {
 public:
  CDecoderHuffman(int lineBytes, CPortFile* file) : IFileDecoder(lineBytes, file) {}

  // Scheme 0, 1 or 2 and the width in pixels; false for any other scheme or a width
  // that does not fit the line. For T.4, `twoDimensional` says whether each EOL is
  // followed by the tag bit that chooses the line's coding.
  bool SetOptions(HuffmanCompressionType scheme, int width, bool twoDimensional = true);
  // 1020 for an invalid code, a run past the width or a bad mode, 1021 when the file
  // ends. A line with an error keeps what was decoded (white beyond).
  int DecodeLine(unsigned char* line) override;
  // The strip starts on a fresh byte; for T.6 against a white reference line.
  void NextStrip() override;

 private:
  int ReadBit();
  void Refill();
  // Drops the unread bits of the byte being read.
  void DropByteRest();
  int ReadCodeWord(int* value, int tree);
  int DecodeLineGroup3_1D(unsigned char* line);
  int DecodeLineGroup3_1Dx(unsigned char* line);
  int DecodeLineGroup4_T6(unsigned char* line);
  int DecodeLineGroup3_T4(unsigned char* line);
  int DecodeRuns1D();
  int DecodeRuns2D();
  void Change(int position);
  void Paint(unsigned char* line) const;
  void KeepAsReference();

  int m_width = 0;
  HuffmanCompressionType m_scheme = eHuffmanModified;
  bool m_twoDimensional = true;
  std::vector<int> m_reference;  // the reference line's changes, then the width 3 times
  std::vector<int> m_changes;    // the changes of the line being decoded
  std::uint64_t m_bits = 0;  // bits read ahead, the next one in the top bit
  int m_nBits = 0;

  int (CDecoderHuffman::*m_routine)(unsigned char*) = nullptr;
};

}  // namespace QX
