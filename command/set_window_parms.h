// The parameter list of one SET WINDOW command: an 8-byte header followed by one window
// descriptor, kept both as a byte block and as typed parameters. This class is the single
// definition of the block's layout for the command layer and for the engine's set-up
// manager, so its offsets, sizes and defaults are a wire format.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace nsTAVI {

using WindowParameterType = int;

// Parameter numbers callers pass (0 to 8 follow the standard scanner window descriptor;
// resolutions in dots per inch, positions, width and length in 1/1200 inch).
enum : WindowParameterType {
  kWinResolutionX = 0,
  kWinResolutionY = 1,
  kWinResolutionBoth = 2,  // no entry of its own: sets 1 and 0, reads 0
  kWinOffsetX = 3,
  kWinOffsetY = 4,
  kWinWidth = 5,
  kWinLength = 6,
  kWinImageComposition = 7,
  kWinBitsPerPixel = 8,
  kWinVendorField = 9,
  kWinBufferSize = 10,
  kWinColourComposition = 11,
  kWinSpeed = 12,
  kWinVendorByte = 13,
  kWinColourSpace = 14,
  kWinSaturationLevel = 15,
  kWinBypassSelection = 16,
  kWinRewindLines = 17,
  kWinAutoMove = 18,
};

class CSetWindowParms {
 public:
  static constexpr std::uint16_t kHeaderSize = 8;
  static constexpr std::uint16_t kFullSize = 83;  // holds every parameter

  // A size below the 8-byte header is raised to the header's size (the header is always
  // written), so a size taken from a device attribute can never cause a write past the block.
  explicit CSetWindowParms(std::uint16_t blockSize);
  virtual ~CSetWindowParms() = default;

  bool HasParm(WindowParameterType type) const;
  std::int32_t GetParm(WindowParameterType type) const;
  void SetParm(WindowParameterType type, std::int32_t value);

  void FormatBuffer();
  const std::uint8_t* GetWindowBuffer();
  void UnformatBuffer();
  // Copies at most the block size; longer input is cut to the block.
  void SetWindowBuffer(const std::uint8_t* bytes, std::size_t length);

  std::uint16_t BlockSize() const { return m_blockSize; }

 private:
  struct Parm {
    std::uint16_t offset;  // within the descriptor
    std::uint8_t size;     // bytes
    std::int32_t value;
  };

  void InitializeMap();
  bool Present(const Parm& p) const {
    return m_blockSize >= static_cast<unsigned>(p.offset) + p.size + kHeaderSize;
  }

  std::uint16_t m_blockSize;
  std::vector<std::uint8_t> m_block;
  std::map<WindowParameterType, Parm> m_parms;
};

}  // namespace nsTAVI
