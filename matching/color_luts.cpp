/*
 * Learns and composes the per-boundary difference tables. A measurement is averaged into one
 * relative node, spread to its unmeasured neighbours, and each node touched is composed at once
 * into the absolute table of the same boundary. Composing reads the absolute table of the boundary
 * before, so lower boundaries must be composed first; absolute nodes of higher boundaries follow
 * only when they are composed themselves. Storing and loading deal with the relative tables alone,
 * so BuildAbsolute has to run after a load, and Allocate before anything else, as it fixes the
 * sizes.
 */
#include "matching/color_luts.h"

#include <algorithm>

#include "runtime/byte_order.h"

namespace qx::matching {

namespace {

// NodeIndex keeps only three bits, so an unlimited -100 would land in node 7 and 65636 in node 0;
// limiting keeps such values in the end node on their own side.
unsigned Limited(long value) { return static_cast<unsigned>(std::clamp<long>(value, 0, 65535)); }

// The running mean of a node: the new difference plus the old one weighted w, over w + 1,
// truncated toward zero and kept in 16 bits.
std::int16_t Averaged(int difference, int old, int w) {
  // With old 300, difference 0 and w = 2 this gives 600 / 3 = 200. For 16-bit samples and w up to
  // 19 the sum stays far inside an int.
  return static_cast<std::int16_t>((difference + old * w) / (w + 1));
}

}  // namespace

// A negative number of boundaries counts as none, and earlier contents are dropped.
void CColorLuts::Allocate(int boundaries) {
  m_boundaries = std::max(boundaries, 0);
  m_colorRel.assign(Offset(m_boundaries, kColorNodes), tColorNode{});
  m_colorAbs = m_colorRel;
  m_grayRel.assign(Offset(m_boundaries, kGrayNodes), tGrayNode{});
  m_grayAbs = m_grayRel;
}

// Counts 0 and 1 both become 2, since a value borrowed from a neighbour is no measurement.
// Stopping at the maximum matters: a wrap to 0 would mark a well-measured node as unset and let
// neighbours overwrite it.
std::uint16_t CColorLuts::Counted(std::uint16_t count) {
  if (count == kMaxCount) return count;
  return count >= 2 ? static_cast<std::uint16_t>(count + 1) : 2;
}

void CColorLuts::ComposeColor(int b, int n, const unsigned x[3]) {
  const tColorNode& rel = ColorRel(b)[n];
  tColorNode& abs = ColorAbs(b)[n];
  if (b == 0) {
    abs = rel;
    return;
  }
  unsigned q[3];
  // Taking the relative difference off x gives the colour as camera b reads it, which is the
  // colour the previous boundary's table is indexed by. Example: x = 28672 (centre of node 3) with
  // a difference of 4097 gives 24575, which is node 2.
  for (int ch = 0; ch < 3; ++ch) q[ch] = Limited(static_cast<long>(x[ch]) - rel.d[ch]);
  const tColorNode& previous = ColorAbs(b - 1)[ColorNode(q[0], q[1], q[2])];
  // The sum is kept in 16 bits: 30000 + 30000 is stored as -5536.
  for (int ch = 0; ch < 3; ++ch) abs.d[ch] = static_cast<std::int16_t>(rel.d[ch] + previous.d[ch]);
  abs.count = rel.count;
}

void CColorLuts::ComposeGray(int b, int n, unsigned x) {
  const tGrayNode& rel = GrayRel(b)[n];
  tGrayNode& abs = GrayAbs(b)[n];
  if (b == 0) {
    abs = rel;
    return;
  }
  const tGrayNode& previous = GrayAbs(b - 1)[NodeIndex(Limited(static_cast<long>(x) - rel.d))];
  abs.d = static_cast<std::int16_t>(rel.d + previous.d);
  abs.count = rel.count;
}

// Boundaries must go upward, because each one reads the finished absolute table of the one before.
void CColorLuts::BuildAbsolute() {
  for (int b = 0; b < m_boundaries; ++b) {
    for (int n = 0; n < kColorNodes; ++n) {
      // Undoes ColorNode: the index is (R * 8 + G) * 8 + B, three bits per channel.
      const unsigned centre[3] = {NodeCentre(n >> 6), NodeCentre((n >> 3) & 7), NodeCentre(n & 7)};
      ComposeColor(b, n, centre);
    }
    for (int i = 0; i < kGrayNodes; ++i) ComposeGray(b, i, NodeCentre(i));
  }
}

void CColorLuts::UpdateColor(int b, const unsigned short left[3], const unsigned short right[3]) {
  const int n = ColorNode(right[0], right[1], right[2]);
  tColorNode& node = ColorRel(b)[n];
  const int c = node.count;
  // The count is one more than the number of measurements, so after one measurement w is 2 and the
  // second moves the node by a third. At c = 0 or 1 the weight is 0 and a borrowed value is
  // discarded.
  const int w = c <= 1 ? 0 : std::min(c, 19);
  for (int ch = 0; ch < 3; ++ch) node.d[ch] = Averaged(right[ch] - left[ch], node.d[ch], w);
  node.count = Counted(node.count);
  // The measured node is composed at the colour actually seen; BuildAbsolute uses the node centre
  // instead, so the two may pick different nodes of the previous boundary.
  const unsigned measured[3] = {right[0], right[1], right[2]};
  ComposeColor(b, n, measured);
  const int iR = n >> 6, iG = (n >> 3) & 7, iB = n & 7;
  // The cube of neighbours is cut off at the table's edges, so a corner node has 7 neighbours
  // instead of 26.
  for (int r = std::max(iR - 1, 0); r <= std::min(iR + 1, 7); ++r) {
    for (int g = std::max(iG - 1, 0); g <= std::min(iG + 1, 7); ++g) {
      for (int bl = std::max(iB - 1, 0); bl <= std::min(iB + 1, 7); ++bl) {
        const int m = (r * 8 + g) * 8 + bl;
        tColorNode& neighbour = ColorRel(b)[m];
        // A node filled earlier (count 1) is filled again, so the latest measurement beside it
        // wins; a measured node is left alone.
        if (m == n || neighbour.count >= 2) continue;
        for (int ch = 0; ch < 3; ++ch) neighbour.d[ch] = node.d[ch];
        neighbour.count = 1;
        const unsigned centre[3] = {NodeCentre(r), NodeCentre(g), NodeCentre(bl)};
        ComposeColor(b, m, centre);
      }
    }
  }
}

void CColorLuts::UpdateGray(int b, unsigned short left, unsigned short right) {
  const int i = NodeIndex(right);
  tGrayNode& node = GrayRel(b)[i];
  // Same weighting as for colour: a borrowed or empty node is simply replaced.
  if (node.count < 2) {
    node.d = static_cast<std::int16_t>(right - left);
  } else {
    node.d = Averaged(right - left, node.d, std::min<int>(node.count, 19));
  }
  node.count = Counted(node.count);
  ComposeGray(b, i, right);
  for (int m : {i - 1, i + 1}) {
    if (m < 0 || m >= kGrayNodes) continue;
    tGrayNode& neighbour = GrayRel(b)[m];
    if (neighbour.count >= 2) continue;
    neighbour.d = node.d;
    neighbour.count = 1;
    ComposeGray(b, m, NodeCentre(m));
  }
}

// The casts keep the bit pattern of negative differences, so SetColorBytes gets them back
// unchanged.
std::vector<std::uint8_t> CColorLuts::ColorBytes() const {
  std::vector<std::uint8_t> bytes(m_colorRel.size() * kColorNodeBytes);
  std::uint8_t* p = bytes.data();
  for (const tColorNode& node : m_colorRel) {
    for (int ch = 0; ch < 3; ++ch) QX::PutLe16(p + 2 * ch, static_cast<std::uint16_t>(node.d[ch]));
    QX::PutLe16(p + 6, node.count);
    p += kColorNodeBytes;
  }
  return bytes;
}

std::vector<std::uint8_t> CColorLuts::GrayBytes() const {
  std::vector<std::uint8_t> bytes(m_grayRel.size() * kGrayNodeBytes);
  std::uint8_t* p = bytes.data();
  for (const tGrayNode& node : m_grayRel) {
    QX::PutLe16(p, static_cast<std::uint16_t>(node.d));
    QX::PutLe16(p + 2, node.count);
    p += kGrayNodeBytes;
  }
  return bytes;
}

// The size is checked before any node is written, so a short or null input cannot leave a
// half-loaded table.
bool CColorLuts::SetColorBytes(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size < m_colorRel.size() * kColorNodeBytes) {
    std::fill(m_colorRel.begin(), m_colorRel.end(), tColorNode{});
    return false;
  }
  for (tColorNode& node : m_colorRel) {
    for (int ch = 0; ch < 3; ++ch) node.d[ch] = static_cast<std::int16_t>(QX::GetLe16(bytes + 2 * ch));
    node.count = QX::GetLe16(bytes + 6);
    bytes += kColorNodeBytes;
  }
  return true;
}

bool CColorLuts::SetGrayBytes(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size < m_grayRel.size() * kGrayNodeBytes) {
    std::fill(m_grayRel.begin(), m_grayRel.end(), tGrayNode{});
    return false;
  }
  for (tGrayNode& node : m_grayRel) {
    node.d = static_cast<std::int16_t>(QX::GetLe16(bytes));
    // The restored count carries the weight of past measurements, so learning goes on from where
    // the stored table stood.
    node.count = QX::GetLe16(bytes + 2);
    bytes += kGrayNodeBytes;
  }
  return true;
}

}  // namespace qx::matching
