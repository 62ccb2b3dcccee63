/*
 * Translates between typed window parameters and the big-endian byte block sent to the scanner.
 * Setting a parameter changes only the map; the bytes follow when the buffer is formatted, which
 * fetching it does each time. Loading a block goes the other way and overwrites the values in the
 * map. A parameter whose field does not fit in the block stays in the map but is treated as
 * absent.
 */
#include "command/set_window_parms.h"

#include <algorithm>
#include <cstring>

namespace nsTAVI {

namespace {

struct ParmLayout {
  WindowParameterType type;
  std::uint16_t offset;
  std::uint8_t size;
  std::int32_t defaultValue;
};

// Descriptor offset, size and default of every parameter; block offset = 8 + offset.
constexpr ParmLayout kLayout[] = {
    {kWinResolutionX, 2, 2, 200},      {kWinResolutionY, 4, 2, 200},
    {kWinOffsetX, 6, 4, 0},            {kWinOffsetY, 10, 4, 0},
    {kWinWidth, 14, 4, 28800},         {kWinLength, 18, 4, 0},
    {kWinImageComposition, 25, 1, 2},  {kWinBitsPerPixel, 26, 1, 8},
    {kWinVendorField, 44, 4, 0},       {kWinBufferSize, 48, 4, 92160},
    {kWinColourComposition, 52, 1, 0}, {kWinSpeed, 60, 1, 100},
    {kWinVendorByte, 63, 1, 0},        {kWinColourSpace, 68, 1, 1},
    {kWinSaturationLevel, 69, 1, 100}, {kWinBypassSelection, 71, 2, 0},
    {kWinRewindLines, 73, 1, 0},       {kWinAutoMove, 74, 1, 0},
};

}  // namespace

// m_blockSize must stay declared before m_block, which is sized from the raised value: 3 becomes
// 8.
CSetWindowParms::CSetWindowParms(std::uint16_t blockSize)
    : m_blockSize(std::max(blockSize, kHeaderSize)), m_block(m_blockSize, 0) {
  InitializeMap();
}

void CSetWindowParms::InitializeMap() {
  m_parms.clear();
  for (const ParmLayout& l : kLayout) m_parms[l.type] = Parm{l.offset, l.size, l.defaultValue};
}

bool CSetWindowParms::HasParm(WindowParameterType type) const {
  auto it = m_parms.find(type);
  return it != m_parms.end() && Present(it->second);
}

// A 4-byte parameter may itself hold -1, so HasParm is the way to tell an absent one.
std::int32_t CSetWindowParms::GetParm(WindowParameterType type) const {
  if (type == kWinResolutionBoth) return GetParm(kWinResolutionX);
  auto it = m_parms.find(type);
  if (it == m_parms.end() || !Present(it->second)) return -1;
  return it->second.value;
}

void CSetWindowParms::SetParm(WindowParameterType type, std::int32_t value) {
  if (type == kWinResolutionBoth) {
    SetParm(kWinResolutionY, value);
    SetParm(kWinResolutionX, value);
    return;
  }
  auto it = m_parms.find(type);
  if (it != m_parms.end() && Present(it->second)) it->second.value = value;
}

void CSetWindowParms::FormatBuffer() {
  // A full block of 83 bytes gives 75, stored as 00 4B.
  const std::uint32_t descriptorLength = m_blockSize - kHeaderSize;
  m_block[6] = static_cast<std::uint8_t>(descriptorLength >> 8);
  m_block[7] = static_cast<std::uint8_t>(descriptorLength);
  for (const auto& [type, p] : m_parms) {
    if (!Present(p)) continue;
    const auto v = static_cast<std::uint32_t>(p.value);
    std::uint8_t* at = m_block.data() + kHeaderSize + p.offset;
    // Keeps only the low bytes that fit: 300 (0x012C) in a 1-byte field becomes 0x2C, or 44.
    for (int i = 0; i < p.size; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * (p.size - 1 - i)));
  }
}

// The pointer leads into this object's own block, whose bytes change with the next formatting or
// load.
const std::uint8_t* CSetWindowParms::GetWindowBuffer() {
  FormatBuffer();
  return m_block.data();
}

void CSetWindowParms::UnformatBuffer() {
  for (auto& [type, p] : m_parms) {
    if (!Present(p)) {
      p.value = 0;
      continue;
    }
    const std::uint8_t* at = m_block.data() + kHeaderSize + p.offset;
    std::uint32_t v = 0;
    // One- and two-byte fields come out non-negative; only a 4-byte field can yield a negative
    // value.
    for (int i = 0; i < p.size; ++i) v = (v << 8) | at[i];
    p.value = static_cast<std::int32_t>(v);
  }
}

void CSetWindowParms::SetWindowBuffer(const std::uint8_t* bytes, std::size_t length) {
  // Input shorter than the block leaves the remaining bytes as they were. All parameters are then
  // reread from the block, so values set but not yet formatted are lost, including the defaults of
  // a new object.
  const std::size_t n = std::min<std::size_t>(length, m_blockSize);
  if (n != 0 && bytes != nullptr) std::memcpy(m_block.data(), bytes, n);
  UnformatBuffer();
}

}  // namespace nsTAVI
