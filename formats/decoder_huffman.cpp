#include "formats/decoder_huffman.h"

#include <cstring>
#include <vector>

#include "formats/bilevel_runs.h"
#include "formats/ccitt_codes.h"
#include "formats/file_result_codes.h"

namespace QX {

using namespace ccitt;

namespace {

enum Tree : int { eWhiteTree = 0, eBlackTree = 1, eModeTree = 2 };

// A node of a code tree: inner nodes have a = b = -1; a terminating or mode leaf has
// a = -1 and its value in b; a make-up leaf its run in a and b = -1; an ignored leaf
// a = -2 and b = -1.
struct tTreeNode {
  std::int16_t a = -1;
  std::int16_t b = -1;
  std::int16_t child[2] = {-1, -1};
};

struct Trees {
  std::vector<tTreeNode> nodes[3];

  static void Insert(std::vector<tTreeNode>& tree, tCodeWord word, std::int16_t a, std::int16_t b) {
    int node = 0;
    for (int i = word.length - 1; i >= 0; --i) {
      const int bit = (word.code >> i) & 1;
      if (tree[static_cast<std::size_t>(node)].child[bit] < 0) {
        tree.push_back({});
        tree[static_cast<std::size_t>(node)].child[bit] = static_cast<std::int16_t>(tree.size() - 1);
      }
      node = tree[static_cast<std::size_t>(node)].child[bit];
    }
    tree[static_cast<std::size_t>(node)].a = a;
    tree[static_cast<std::size_t>(node)].b = b;
  }

  Trees() {
    for (auto& tree : nodes) tree.push_back({});
    for (int run = 0; run < 64; ++run) {
      Insert(nodes[eWhiteTree], kTermWhite[run], -1, static_cast<std::int16_t>(run));
      Insert(nodes[eBlackTree], kTermBlack[run], -1, static_cast<std::int16_t>(run));
    }
    for (int i = 0; i < 40; ++i) {
      const auto run = static_cast<std::int16_t>((i + 1) * 64);
      Insert(nodes[eWhiteTree], kMakeupWhite[i], run, -1);
      Insert(nodes[eBlackTree], kMakeupBlack[i], run, -1);
    }
    Insert(nodes[eWhiteTree], {0x001, 12}, -2, -1);  // EOL
    Insert(nodes[eBlackTree], {0x000, 11}, -2, -1);  // the zeros of an EOL
    for (int mode = 0; mode < 10; ++mode) Insert(nodes[eModeTree], kModeCodes[mode], -1, static_cast<std::int16_t>(mode));
  }
};

const Trees& GetTrees() {
  static const Trees trees;
  return trees;
}

}  // namespace

bool CDecoderHuffman::SetOptions(HuffmanCompressionType scheme, int width, bool twoDimensional) {
  if (width < 0 || (static_cast<std::int64_t>(width) + 7) / 8 > m_iLineBytes) return false;
  m_scheme = scheme;
  m_width = width;
  m_twoDimensional = twoDimensional;
  switch (scheme) {
    case eHuffmanModified:
      m_routine = &CDecoderHuffman::DecodeLineGroup3_1D;
      break;
    case eHuffmanT4:
      m_reference.reset(AllocateLineBuffer(m_iLineBytes > 0 ? m_iLineBytes : 1));
      std::memset(m_reference.get(), 0, static_cast<std::size_t>(m_iLineBytes > 0 ? m_iLineBytes : 1));
      m_routine = &CDecoderHuffman::DecodeLineGroup3_T4;
      break;
    case eHuffmanT6:
      m_reference.reset(AllocateLineBuffer(m_iLineBytes > 0 ? m_iLineBytes : 1));
      m_routine = &CDecoderHuffman::DecodeLineGroup4_T6;
      NextStrip();
      break;
    default:
      return false;
  }
  return true;
}

void CDecoderHuffman::NextStrip() {
  // The reader has moved the file to the strip's start: bits of an earlier byte are void.
  m_mask = 0;
  if (m_scheme == eHuffmanT6 && m_reference) {
    std::memset(m_reference.get(), 0xFF, static_cast<std::size_t>(m_iLineBytes > 0 ? m_iLineBytes : 1));
  }
}

int CDecoderHuffman::DecodeLine(unsigned char* line) {
  if (m_routine == nullptr) return FileErrorCode(eFileHuffmanDecoderFormatError);
  return (this->*m_routine)(line);
}

// 0 or 1, or -1 when the file ends.
int CDecoderHuffman::ReadBit() {
  if (m_mask == 0) {
    const int c = ReadByte();
    if (c < 0) return -1;
    m_byte = static_cast<std::uint8_t>(c);
    m_mask = 0x80;
  }
  const int bit = (m_byte & m_mask) != 0;
  m_mask >>= 1;
  return bit;
}

int CDecoderHuffman::ReadCodeWord(int* value, int tree) {
  const std::vector<tTreeNode>& nodes = GetTrees().nodes[tree];
  *value = 0;
  int node = 0;
  for (;;) {
    const tTreeNode& n = nodes[static_cast<std::size_t>(node)];
    if (n.a == -1 && n.b >= 0) {
      *value += n.b;
      return 0;
    }
    if (n.a >= 0) {
      *value += n.a;
      // No run can be longer than the line; a stream of make-up codes stops here.
      if (*value > m_width) return FileErrorCode(eFileHuffmanDecoderFormatError);
      node = 0;
      continue;
    }
    if (n.a == -2) {
      node = 0;
      continue;
    }
    const int bit = ReadBit();
    if (bit < 0) return FileErrorCode(eFileHuffmanDecoderCantRead);
    node = n.child[bit];
    if (node < 0) return FileErrorCode(eFileHuffmanDecoderFormatError);
  }
}

int CDecoderHuffman::DecodeLineGroup3_1D(unsigned char* line) {
  m_mask = 0;  // every line starts on a fresh byte
  return DecodeLineGroup3_1Dx(line);
}

int CDecoderHuffman::DecodeLineGroup3_1Dx(unsigned char* line) {
  std::memset(line, 0xFF, static_cast<std::size_t>(m_iLineBytes));
  int position = 0;
  int colour = 1;
  while (position < m_width) {
    int run = 0;
    const int result = ReadCodeWord(&run, colour ? eWhiteTree : eBlackTree);
    if (result != 0) return result;
    const int end = position + run;
    if (!colour) ClearRun(line, position, end < m_width ? end : m_width);
    if (end > m_width) return FileErrorCode(eFileHuffmanDecoderFormatError);
    position = end;
    colour = !colour;
  }
  return 0;
}

int CDecoderHuffman::DecodeLineGroup4_T6(unsigned char* line) {
  const int formatError = FileErrorCode(eFileHuffmanDecoderFormatError);
  const unsigned char* reference = m_reference.get();
  const int width = m_width;
  std::memset(line, 0xFF, static_cast<std::size_t>(m_iLineBytes));
  int result = 0;
  int a0 = -1;
  int colour = 1;
  while (a0 < width) {
    int mode = 0;
    result = ReadCodeWord(&mode, eModeTree);
    if (result != 0) break;
    int b1;
    if (a0 < 0) {
      b1 = Pixel(reference, 0) != 1 ? 0 : FindDiff(reference, 0, width, 1);
    } else {
      b1 = FindDiff(reference, a0, width, !colour);
      b1 = FindDiff(reference, b1, width, colour);
    }
    const int start = a0 < 0 ? 0 : a0;
    if (mode == eModePass) {
      const int b2 = b1 < width ? FindDiff(reference, b1, width, !colour) : width;
      if (!colour) ClearRun(line, start, b2);
      a0 = b2;
    } else if (mode == eModeHorizontal) {
      int r1 = 0;
      int r2 = 0;
      result = ReadCodeWord(&r1, colour ? eWhiteTree : eBlackTree);
      if (result != 0) break;
      const int e1 = start + r1;
      if (e1 > width) {
        if (!colour) ClearRun(line, start, width);
        result = formatError;
        break;
      }
      result = ReadCodeWord(&r2, colour ? eBlackTree : eWhiteTree);
      if (result != 0) break;
      const int e2 = e1 + r2;
      if (colour) {
        ClearRun(line, e1, e2 < width ? e2 : width);
      } else {
        ClearRun(line, start, e1);
      }
      if (e2 > width) {
        result = formatError;
        break;
      }
      a0 = e2;
    } else if (mode >= eModeVL3 && mode <= eModeVR3) {
      const int a1 = b1 + mode - eModeV0;
      // A changing element lies after a0 and within the line; data that points
      // elsewhere was not written by a CCITT coder.
      if (a1 > width || a1 < start || (a0 >= 0 && a1 <= a0)) {
        result = formatError;
        break;
      }
      if (!colour) ClearRun(line, start, a1);
      colour = !colour;
      a0 = a1;
    } else {
      result = formatError;
      break;
    }
  }
  std::memcpy(m_reference.get(), line, static_cast<std::size_t>(m_iLineBytes));
  return result;
}

int CDecoderHuffman::DecodeLineGroup3_T4(unsigned char* line) {
  // Find the line's EOL: eleven or more zero bits, then a one (fill bits may precede it).
  int zeros = 0;
  for (;;) {
    const int bit = ReadBit();
    if (bit < 0) return FileErrorCode(eFileHuffmanDecoderCantRead);
    if (bit == 0) {
      ++zeros;
    } else if (zeros >= 11) {
      break;
    } else {
      zeros = 0;
    }
  }
  int tag = 1;
  if (m_twoDimensional) {
    tag = ReadBit();
    if (tag < 0) return FileErrorCode(eFileHuffmanDecoderCantRead);
  }
  int result;
  if (tag == 1) {
    result = DecodeLineGroup3_1Dx(line);
    std::memcpy(m_reference.get(), line, static_cast<std::size_t>(m_iLineBytes));
  } else {
    result = DecodeLineGroup4_T6(line);
  }
  return result;
}

}  // namespace QX
