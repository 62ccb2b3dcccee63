// Replay of a continuous-scan recording (.osa) over any file: the newest recording of a
// private folder is opened and played a few steps, running and a frame at a time.
//
// Input: byte 0 the kind (bit 0 RGB) and step requests (bits 1-4), bytes 1-2 the picture
// width in pixels (below 4096); the rest is the file.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/cont_scan_recording.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_osa_replay_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name) + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int flags = data[0];
  const int width = (data[1] | data[2] << 8) % 4096;
  const std::string path = Folder() + "_OSA-1.osa";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 3) std::fwrite(data + 3, 1, size - 3, file);
  std::fclose(file);

  CContScan scan;
  scan.m_Pic.m_PicData = flags & 1 ? PIC_RGB : PIC_GRAY;
  if (!scan.TakePictureBuffer(3 * width)) return 0;
  scan.m_iRawLength = width;
  scan.m_Pic.m_iWidth = width;
  scan.m_Pic.m_iWidth3 = 3 * width;
  scan.InitializeReccorder();
  CContScanReccorder& recorder = *scan.Reccorder();
  recorder.m_sReplayFolder = Folder();
  recorder.m_bStartReplay = true;
  for (int step = 0; step < 4; ++step) {
    recorder.m_bStepMode = (flags >> 1 & 1) != 0;
    recorder.m_bStepForward = (flags >> (2 + step % 2) & 1) != 0;
    recorder.m_bStepBackward = (flags >> 4 & 1) != 0;
    recorder.Do();
  }
  return 0;
}
