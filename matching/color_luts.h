#pragma once

// The look-up tables the colour matching stage learns per camera boundary. A colour table
// has 512 nodes, one per cube of 8192 x 8192 x 8192 in 16-bit R, G, B; a gray table has 8
// nodes, one per 8192 levels. A node holds, per channel, by how much the right camera of
// the boundary reads above the left one at that colour, and how often it was measured.
//
// The relative tables (boundary b: camera b + 1 against camera b) are what is learned and
// stored; the absolute tables (camera b + 1 against camera 0) are composed from them and
// are what the correction subtracts.
//
// Byte layout of a stored table, the same for every boundary, nothing before, between or
// after them: colour nodes of 8 bytes (dR, dG, dB as int16, count as uint16), gray nodes of
// 4 bytes (d as int16, count as uint16), all little-endian, nodes in index order.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::matching {

constexpr int kColorNodes = 512;
constexpr int kGrayNodes = 8;
constexpr int kColorNodeBytes = 8;
constexpr int kGrayNodeBytes = 4;
constexpr int kColorBlockBytes = kColorNodes * kColorNodeBytes;  // 4096
constexpr int kGrayBlockBytes = kGrayNodes * kGrayNodeBytes;     // 32
// Node counts: 0 never set, 1 filled from a measured neighbour, 2 and up measured (the
// number of measurements plus one), stopping here.
constexpr std::uint16_t kMaxCount = 65535;

struct tColorNode {
  std::int16_t d[3] = {0, 0, 0};
  std::uint16_t count = 0;
};

struct tGrayNode {
  std::int16_t d = 0;
  std::uint16_t count = 0;
};

// Index of the node covering a 16-bit value in one channel (0 … 7), its centre, and the
// colour node of an R, G, B triple (R slowest).
inline int NodeIndex(unsigned value) { return static_cast<int>(value >> 13) & 7; }
inline unsigned NodeCentre(int index) { return (static_cast<unsigned>(index) << 13) | 0x1000u; }
inline int ColorNode(unsigned r, unsigned g, unsigned b) { return (NodeIndex(r) * 8 + NodeIndex(g)) * 8 + NodeIndex(b); }

class CColorLuts {
 public:
  // Tables for `boundaries` boundaries (cameras - 1), all zero.
  void Allocate(int boundaries);
  int Boundaries() const { return m_boundaries; }

  // Relative and absolute nodes of a boundary.
  tColorNode* ColorRel(int b) { return &m_colorRel[Offset(b, kColorNodes)]; }
  tColorNode* ColorAbs(int b) { return &m_colorAbs[Offset(b, kColorNodes)]; }
  tGrayNode* GrayRel(int b) { return &m_grayRel[Offset(b, kGrayNodes)]; }
  tGrayNode* GrayAbs(int b) { return &m_grayAbs[Offset(b, kGrayNodes)]; }
  const tColorNode* ColorRel(int b) const { return &m_colorRel[Offset(b, kColorNodes)]; }
  const tColorNode* ColorAbs(int b) const { return &m_colorAbs[Offset(b, kColorNodes)]; }
  const tGrayNode* GrayRel(int b) const { return &m_grayRel[Offset(b, kGrayNodes)]; }
  const tGrayNode* GrayAbs(int b) const { return &m_grayAbs[Offset(b, kGrayNodes)]; }

  // Absolute node n of boundary b from its relative node, seen at colour x: boundary 0
  // copies it; a later boundary adds the absolute difference of the previous boundary at
  // the node where x minus the relative difference falls.
  void ComposeColor(int b, int n, const unsigned x[3]);
  void ComposeGray(int b, int n, unsigned x);
  // Every absolute table from the relative ones, boundary by boundary, at node centres.
  void BuildAbsolute();

  // One accepted measurement: the mean colour of the left and the right camera in a tile.
  // The node of the right colour moves toward the new difference (the first measurement
  // sets it, then a running mean whose weight of the past grows to 19/20), and its
  // neighbours that were never measured take its differences.
  void UpdateColor(int b, const unsigned short left[3], const unsigned short right[3]);
  void UpdateGray(int b, unsigned short left, unsigned short right);

  // The stored form of the relative tables (all boundaries, boundary 0 first).
  std::vector<std::uint8_t> ColorBytes() const;
  std::vector<std::uint8_t> GrayBytes() const;
  // Takes the relative tables from their stored form when `size` holds every boundary
  // (further bytes are not read) and returns true; otherwise sets them to 0 and returns
  // false. The absolute tables are not touched.
  bool SetColorBytes(const std::uint8_t* bytes, std::size_t size);
  bool SetGrayBytes(const std::uint8_t* bytes, std::size_t size);

 private:
  std::size_t Offset(int b, int nodes) const { return static_cast<std::size_t>(b) * nodes; }
  // A node's count after one more measurement.
  static std::uint16_t Counted(std::uint16_t count);

  int m_boundaries = 0;
  std::vector<tColorNode> m_colorRel, m_colorAbs;
  std::vector<tGrayNode> m_grayRel, m_grayAbs;
};

}  // namespace qx::matching
