// Replay of an exported continuous-scan file: ReadLog over any file, then ViewLog
// buffer after buffer into a picture of a chosen width, kind and read length.
//
// Input: byte 0 the kind (bit 0 RGB) and switches (bit 1 half pixels, bit 2 gain x 4),
// bytes 1-2 the width in pixels (little-endian, below 4096), bytes 3-4 the read length
// (below 16384); the rest is the file.

#include <cstdint>
#include <string>

#include "calibration/toolkit/cont_scan.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  static qx::fuzz::InputFile input;
  const int flags = data[0];
  const int width = (data[1] | data[2] << 8) % 4096;
  const int length = (data[3] | data[4] << 8) % 16384;
  const std::string path = input.Hold(data + 5, size - 5);
  if (path.empty()) return 0;

  CContScan scan;
  scan.m_Pic.m_PicData = flags & 1 ? PIC_RGB : PIC_GRAY;
  scan.m_bHalfPixels = scan.m_bHalfPixelsPending = (flags & 2) != 0;
  scan.m_bGainTimes4 = scan.m_bWindowBit5 = (flags & 4) != 0;
  if (!scan.TakePictureBuffer(length)) return 0;
  scan.m_iRawLength = length / 3;
  scan.m_Pic.m_iWidth = width;
  scan.m_Pic.m_iWidth3 = 3 * width;
  scan.m_Pic.m_BiC[0] = width * scan.m_Pic.BytePerPixel();
  scan.m_bViewLog = true;
  if (!scan.ReadLog(path.c_str())) return 0;
  for (int i = 0; i < 4; ++i) scan.ReadBuffer();
  scan.Analyze_Background();
  scan.MedianFiltration();
  scan.BufferWithoutCISNoise();
  return 0;
}
