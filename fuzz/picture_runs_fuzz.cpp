// The picture's run-length decoder over arbitrary runs, then the encoder over what it
// decoded, which must give back the same pixels.
//
// Input: two bytes, the width (little-endian, at most 4,096; 0 takes the width of the
// first line); then the run bytes as a scanner would deliver them.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calibration/toolkit/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const int width = (data[0] | (data[1] << 8)) % 4097;
  const int runs = static_cast<int>(size - 2);
  CPicture picture;
  if (!picture.Allocate_Pix(runs + 1, 1, 300, PIC_GRAY)) return 0;
  std::memcpy(picture.Data(), data + 2, static_cast<std::size_t>(runs));
  picture.m_iReceived = runs;
  picture.m_PicData = PIC_BW;
  picture.CalculateWidth();
  if (width != 0) {
    picture.m_iWidth = width;
    picture.m_BiC[0] = width;
  }
  if (!picture.ConvertBWtoGray()) return 0;
  if (picture.m_iReceived != picture.m_iWidth * picture.m_iHeight) std::abort();
  for (int i = 0; i < picture.m_iReceived; ++i)
    if (picture.Data()[i] != 0 && picture.Data()[i] != 255) std::abort();
  const std::vector<std::uint8_t> gray(picture.Data(), picture.Data() + picture.m_iReceived);
  if (!picture.ConvertGrayToBW(128) || !picture.ConvertBWtoGray()) std::abort();
  if (std::vector<std::uint8_t>(picture.Data(), picture.Data() + picture.m_iReceived) != gray) std::abort();
  return 0;
}
