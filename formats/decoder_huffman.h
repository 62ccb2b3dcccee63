#pragma once

// CCITT decoding (modified Huffman, T.4, T.6). Code words are looked up several bits at a
// time in tables derived from binary code trees built from the shared code tables; the
// trees themselves, walked one bit at a time, decode the last bits of the data. Decoded
// lines use 1 for white.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
  // Adds the run or mode of the next code word of `tree` to *value: 0 or a composite code.
  int ReadCodeWord(int* value, int tree);
  // The same, one bit at a time through the tree, from the first bit of a code word.
  int WalkCodeWord(int* value, int tree);
  int DecodeLineGroup3_1D(unsigned char* line);
  int DecodeLineGroup3_1Dx(unsigned char* line);
  int DecodeLineGroup4_T6(unsigned char* line);
  int DecodeLineGroup3_T4(unsigned char* line);
  int DecodeRuns1D();
  int DecodeRuns2D();
  void Paint(unsigned char* line) const;
  void KeepAsReference();
  void SetReference(std::initializer_list<int> changes);

  int m_width = 0;
  HuffmanCompressionType m_scheme = eHuffmanModified;
  bool m_twoDimensional = true;
  // The changing elements (pixels where the colour changes, the first one to black) of
  // the reference line, then the width 3 times, and of the line being decoded. Both hold
  // room for width + 4: changes increase strictly and lie within the line.
  std::vector<int> m_reference;
  std::vector<int> m_changes;
  std::size_t m_referenceCount = 0;
  std::size_t m_changeCount = 0;
  std::uint64_t m_bits = 0;  // bits read ahead, the next one in the top bit
  int m_nBits = 0;

  int (CDecoderHuffman::*m_routine)(unsigned char*) = nullptr;
};

}  // namespace QX
