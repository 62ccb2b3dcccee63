#include "formats/decoder_huffman.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/bilevel_runs.h"
#include "formats/ccitt_codes.h"
#include "formats/file_result_codes.h"

namespace QX {

using namespace ccitt;

namespace {

enum Tree : int { eWhiteTree = 0, eBlackTree = 1, eModeTree = 2 };

constexpr int kLongestCode = 13;  // bits of the longest code word (black make-up)
// Run codes of up to 9 bits cover every terminating white code and the black ones of
// runs up to 14; mode codes have at most 7.
constexpr int kRunFirstBits = 9;
constexpr int kModeFirstBits = 7;

// A node of a code tree: inner nodes have a = b = -1; a terminating or mode leaf has
// a = -1 and its value in b; a make-up leaf its run in a and b = -1; an ignored leaf
// a = -2 and b = -1.
struct tTreeNode {
  std::int16_t a = -1;
  std::int16_t b = -1;
  std::int16_t child[2] = {-1, -1};
};

// The node reached from the root by the next 8 bits, and how many of them it takes: a
// leaf met earlier stops the walk there. node -1: no code starts so.
struct tFirstByte {
  std::int16_t node;
  std::uint8_t length;
};

// What the next bits of the data are, as a tree walk from the root would find it.
enum Kind : std::uint8_t { eTerminating, eMakeup, eIgnored, eInvalid, eLonger };
struct tLookup {
  std::int16_t value;   // run or mode; for eLonger the start of its part of the second level
  std::uint8_t length;  // bits taken; for eInvalid those the walk takes before it fails
  std::uint8_t kind;
};

// A tree as tables: the first level is indexed by the next `firstBits` bits, and codes
// longer than that continue in a second level indexed by the bits up to kLongestCode.
struct tLookupTables {
  int firstBits = 0;
  std::vector<tLookup> first;
  std::vector<tLookup> second;
};

struct Trees {
  std::vector<tTreeNode> nodes[3];
  tFirstByte first[3][256];
  tLookupTables lookup[3];

  void BuildFirstBytes(int tree) {
    const std::vector<tTreeNode>& t = nodes[tree];
    for (int pattern = 0; pattern < 256; ++pattern) {
      int node = 0;
      int length = 0;
      while (length < 8 && t[static_cast<std::size_t>(node)].a == -1 && t[static_cast<std::size_t>(node)].b == -1) {
        node = t[static_cast<std::size_t>(node)].child[(pattern >> (7 - length)) & 1];
        ++length;
        if (node < 0) break;
      }
      first[tree][pattern] = {static_cast<std::int16_t>(node), static_cast<std::uint8_t>(length)};
    }
  }

  // Walks `tree` from `node`, `depth` bits into a code word, by the `bits` bits of
  // `pattern`. A walk that fails within the first 8 bits takes none of them, as the
  // first-byte step does.
  tLookup Resolve(int tree, int node, unsigned pattern, int bits, int depth) const {
    const std::vector<tTreeNode>& t = nodes[tree];
    for (int i = 0;; ++i) {
      const tTreeNode& n = t[static_cast<std::size_t>(node)];
      const auto length = static_cast<std::uint8_t>(depth + i);
      if (n.a == -1 && n.b >= 0) return {n.b, length, eTerminating};
      if (n.a >= 0) return {n.a, length, eMakeup};
      if (n.a == -2) return {0, length, eIgnored};
      if (i == bits) return {static_cast<std::int16_t>(node), length, eLonger};
      node = n.child[(pattern >> (bits - 1 - i)) & 1];
      if (node < 0) return {0, static_cast<std::uint8_t>(length + 1 <= 8 ? 0 : length + 1), eInvalid};
    }
  }

  void BuildLookup(int tree, int firstBits) {
    tLookupTables& l = lookup[tree];
    l.firstBits = firstBits;
    const int secondBits = kLongestCode - firstBits;
    for (unsigned pattern = 0; pattern < (1u << firstBits); ++pattern) {
      tLookup entry = Resolve(tree, 0, pattern, firstBits, 0);
      if (entry.kind == eLonger) {
        const int node = entry.value;
        entry.value = static_cast<std::int16_t>(l.second.size());
        for (unsigned rest = 0; rest < (1u << secondBits); ++rest) {
          tLookup deeper = Resolve(tree, node, rest, secondBits, firstBits);
          // No code word is longer than kLongestCode bits.
          if (deeper.kind == eLonger) deeper = {0, deeper.length, eInvalid};
          l.second.push_back(deeper);
        }
      }
      l.first.push_back(entry);
    }
  }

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
    for (int tree = 0; tree < 3; ++tree) BuildFirstBytes(tree);
    BuildLookup(eWhiteTree, kRunFirstBits);
    BuildLookup(eBlackTree, kRunFirstBits);
    BuildLookup(eModeTree, kModeFirstBits);
  }
};

const Trees& GetTrees() {
  static const Trees trees;
  return trees;
}

// Adds a changing element to changes[0, *count); a change met twice (a run of length 0)
// cancels itself and changes at or past the width are dropped. false when `room` is used
// up, which data that keeps changes increasing within the line never reaches.
inline bool AddChange(int* changes, std::size_t* count, std::size_t room, int position, int width) {
  if (position >= width) return true;
  if (*count > 0 && changes[*count - 1] == position) {
    --*count;
    return true;
  }
  if (*count == room) return false;
  changes[(*count)++] = position;
  return true;
}

}  // namespace

bool CDecoderHuffman::SetOptions(HuffmanCompressionType scheme, int width, bool twoDimensional) {
  if (width < 0 || (static_cast<std::int64_t>(width) + 7) / 8 > m_iLineBytes) return false;
  m_scheme = scheme;
  m_width = width;
  m_changes.assign(static_cast<std::size_t>(width) + 4, 0);
  m_reference.assign(static_cast<std::size_t>(width) + 4, 0);
  m_changeCount = 0;
  m_twoDimensional = twoDimensional;
  switch (scheme) {
    case eHuffmanModified:
      m_routine = &CDecoderHuffman::DecodeLineGroup3_1D;
      break;
    case eHuffmanT4:
      // The first reference is black, until a one-dimensional line replaces it.
      SetReference({0, width, width, width});
      m_routine = &CDecoderHuffman::DecodeLineGroup3_T4;
      break;
    case eHuffmanT6:
      m_routine = &CDecoderHuffman::DecodeLineGroup4_T6;
      NextStrip();
      break;
    default:
      return false;
  }
  return true;
}

void CDecoderHuffman::SetReference(std::initializer_list<int> changes) {
  std::copy(changes.begin(), changes.end(), m_reference.begin());
  m_referenceCount = changes.size();
}

void CDecoderHuffman::NextStrip() {
  // The reader has moved the file to the strip's start: bits read ahead are void.
  m_bits = 0;
  m_nBits = 0;
  if (m_scheme == eHuffmanT6) SetReference({m_width, m_width, m_width});  // a white line
}

int CDecoderHuffman::DecodeLine(unsigned char* line) {
  if (m_routine == nullptr) return FileErrorCode(eFileHuffmanDecoderFormatError);
  return (this->*m_routine)(line);
}

// Whole bytes of the file, most significant bit first, into the bit buffer: eight at a
// time while the block read ahead holds them.
void CDecoderHuffman::Refill() {
  const unsigned char* next = AheadBegin();
  if (AheadEnd() - next >= 8) {
    m_bits |= LoadBigEndian64(next) >> m_nBits;
    const int taken = (64 - m_nBits) >> 3;
    Take(next + taken);
    m_nBits += taken * 8;
    return;
  }
  while (m_nBits <= 56) {
    const int c = ReadByte();
    if (c < 0) return;
    m_bits |= static_cast<std::uint64_t>(c) << (56 - m_nBits);
    m_nBits += 8;
  }
}

void CDecoderHuffman::DropByteRest() {
  const int rest = m_nBits % 8;
  m_bits <<= rest;
  m_nBits -= rest;
}

// 0 or 1, or -1 when the file ends.
int CDecoderHuffman::ReadBit() {
  if (m_nBits == 0) {
    Refill();
    if (m_nBits == 0) return -1;
  }
  const int bit = static_cast<int>(m_bits >> 63);
  m_bits <<= 1;
  --m_nBits;
  return bit;
}

// While the bit buffer holds a whole code word, one or two table look-ups find it; the
// last bits of the data go through the tree.
int CDecoderHuffman::ReadCodeWord(int* value, int tree) {
  const tLookupTables& lookup = GetTrees().lookup[tree];
  const int firstBits = lookup.firstBits;
  *value = 0;
  for (;;) {
    if (m_nBits < kLongestCode) {
      Refill();
      if (m_nBits < kLongestCode) return WalkCodeWord(value, tree);
    }
    tLookup entry = lookup.first[m_bits >> (64 - firstBits)];
    if (entry.kind == eLonger) {
      entry = lookup.second[static_cast<std::size_t>(entry.value) +
                            ((m_bits << firstBits) >> (64 - (kLongestCode - firstBits)))];
    }
    m_bits <<= entry.length;
    m_nBits -= entry.length;
    switch (entry.kind) {
      case eTerminating:
        *value += entry.value;
        return 0;
      case eMakeup:
        *value += entry.value;
        // No run can be longer than the line; a stream of make-up codes stops here.
        if (*value > m_width) return FileErrorCode(eFileHuffmanDecoderFormatError);
        break;
      case eIgnored:
        break;
      default:
        return FileErrorCode(eFileHuffmanDecoderFormatError);
    }
  }
}

int CDecoderHuffman::WalkCodeWord(int* value, int tree) {
  const Trees& trees = GetTrees();
  const std::vector<tTreeNode>& nodes = trees.nodes[tree];
  int node = 0;
  for (;;) {
    if (node == 0) {
      if (m_nBits < 8) Refill();
      if (m_nBits >= 8) {
        const tFirstByte& first = trees.first[tree][m_bits >> 56];
        if (first.node < 0) return FileErrorCode(eFileHuffmanDecoderFormatError);
        m_bits <<= first.length;
        m_nBits -= first.length;
        node = first.node;
      }
    }
    const tTreeNode& n = nodes[static_cast<std::size_t>(node)];
    if (n.a == -1 && n.b >= 0) {
      *value += n.b;
      return 0;
    }
    if (n.a >= 0) {
      *value += n.a;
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

// A line is decoded into its changing elements, which then paint the line and serve as
// the next line's reference; finding b1 and b2 is so a step along a list instead of a
// scan of pixels.
void CDecoderHuffman::Paint(unsigned char* line) const {
  std::memset(line, 0xFF, static_cast<std::size_t>(m_iLineBytes));
  const int* changes = m_changes.data();
  const std::size_t n = m_changeCount;
  for (std::size_t i = 0; i < n; i += 2) {
    const int end = i + 1 < n ? changes[i + 1] : m_width;
    ClearRun(line, changes[i], end);
  }
}

// The decoded line becomes the reference: its changes, then the width three times so
// that b1 and b2 exist after any step (b1 may be one past the first width).
void CDecoderHuffman::KeepAsReference() {
  m_changes.swap(m_reference);
  std::fill_n(m_reference.begin() + static_cast<std::ptrdiff_t>(m_changeCount), 3, m_width);
  m_referenceCount = m_changeCount + 3;
  m_changeCount = 0;
}

int CDecoderHuffman::DecodeLineGroup3_1D(unsigned char* line) {
  DropByteRest();  // every line starts on a fresh byte
  return DecodeLineGroup3_1Dx(line);
}

int CDecoderHuffman::DecodeRuns1D() {
  int* const changes = m_changes.data();
  const std::size_t room = m_changes.size() - 3;
  const int width = m_width;
  std::size_t count = 0;
  int position = 0;
  int colour = 1;
  int result = 0;
  while (position < width) {
    int run = 0;
    result = ReadCodeWord(&run, colour ? eWhiteTree : eBlackTree);
    if (result != 0) break;
    const int end = position + run;
    if (end > width) {
      // What fits of the run is kept.
      result = FileErrorCode(eFileHuffmanDecoderFormatError);
      break;
    }
    if (!AddChange(changes, &count, room, end, width)) {
      result = FileErrorCode(eFileHuffmanDecoderFormatError);
      break;
    }
    position = end;
    colour = !colour;
  }
  m_changeCount = count;
  return result;
}

int CDecoderHuffman::DecodeLineGroup3_1Dx(unsigned char* line) {
  const int result = DecodeRuns1D();
  Paint(line);
  return result;
}

int CDecoderHuffman::DecodeRuns2D() {
  const int formatError = FileErrorCode(eFileHuffmanDecoderFormatError);
  const int width = m_width;
  const int* const reference = m_reference.data();
  const std::size_t referenceCount = m_referenceCount;
  int* const changes = m_changes.data();
  const std::size_t room = m_changes.size() - 3;
  std::size_t count = 0;
  const auto change = [&](int position) { return AddChange(changes, &count, room, position, width); };
  // The bit buffer lives in locals while the changes are written (an int store could
  // otherwise alias the count of bits). A terminating code of the first level comes
  // straight from its table; anything else goes through ReadCodeWord.
  const tLookupTables* const lookup = GetTrees().lookup;
  std::uint64_t bits = m_bits;
  int nBits = m_nBits;
  const auto read = [&](int tree, int firstBits, int* value) -> int {
    if (nBits >= kLongestCode) {
      const tLookup entry = lookup[tree].first[bits >> (64 - firstBits)];
      if (entry.kind == eTerminating) {
        bits <<= entry.length;
        nBits -= entry.length;
        *value = entry.value;
        return 0;
      }
    }
    m_bits = bits;
    m_nBits = nBits;
    const int r = ReadCodeWord(value, tree);
    bits = m_bits;
    nBits = m_nBits;
    return r;
  };
  int result = 0;
  int a0 = -1;
  int colour = 1;  // 1 white: b1 is then a change to black, at an even index
  std::size_t k = 0;
  while (a0 < width) {
    int mode = 0;
    if ((result = read(eModeTree, kModeFirstBits, &mode)) != 0) break;
    // b1: the first change after a0 to the colour opposite a0's.
    while (k > 0 && reference[k - 1] > a0) --k;
    while (reference[k] <= a0) ++k;
    if ((k & 1) != static_cast<std::size_t>(colour ? 0 : 1)) ++k;
    if (k + 1 >= referenceCount) {
      result = formatError;
      break;
    }
    const int b1 = reference[k];
    const int b2 = reference[k + 1];
    const int start = a0 < 0 ? 0 : a0;
    if (mode == eModeV0) {
      // The commonest mode first: a1 is b1, after a0 and within the line by the search.
      if (!change(b1)) {
        result = formatError;
        break;
      }
      colour = !colour;
      a0 = b1;
    } else if (mode == eModePass) {
      a0 = b2;
    } else if (mode == eModeHorizontal) {
      int r1 = 0;
      int r2 = 0;
      if ((result = read(colour ? eWhiteTree : eBlackTree, kRunFirstBits, &r1)) != 0) break;
      const int e1 = start + r1;
      if (e1 > width || !change(e1)) {
        result = formatError;
        break;
      }
      if ((result = read(colour ? eBlackTree : eWhiteTree, kRunFirstBits, &r2)) != 0) break;
      const int e2 = e1 + r2;
      if (!change(e2 < width ? e2 : width) || e2 > width) {
        result = formatError;
        break;
      }
      a0 = e2;
    } else if (mode >= eModeVL3 && mode <= eModeVR3) {
      const int a1 = b1 + mode - eModeV0;
      // A changing element lies after a0 and within the line; data that points
      // elsewhere was not written by a CCITT coder.
      if (a1 > width || a1 < start || (a0 >= 0 && a1 <= a0) || !change(a1)) {
        result = formatError;
        break;
      }
      colour = !colour;
      a0 = a1;
    } else {
      result = formatError;
      break;
    }
  }
  m_bits = bits;
  m_nBits = nBits;
  m_changeCount = count;
  return result;
}

int CDecoderHuffman::DecodeLineGroup4_T6(unsigned char* line) {
  const int result = DecodeRuns2D();
  Paint(line);
  KeepAsReference();  // even after an error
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
  if (tag == 1) {
    const int result = DecodeLineGroup3_1Dx(line);
    KeepAsReference();
    return result;
  }
  return DecodeLineGroup4_T6(line);
}

}  // namespace QX
