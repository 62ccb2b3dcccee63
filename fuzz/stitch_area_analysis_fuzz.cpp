// The stitch-area measurement over any small picture part: horizontal line, centimetre
// ticks, stitching correction, alignment lines, alignment correction and the corrected
// picture (built, not saved: the task has no storage folder).
//
// Input: a flags byte (bit 0 calibration mode), the resolution in dpi (one byte), the
// left camera's pixel count, width and height (16-bit little-endian each), the search
// start in 1/64 inch (one byte), then the gray pixels row by row; missing bytes are paper
// (220). Pictures above 128 KiB are skipped, which bounds the time of one input.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calibration/stitching/task_alignment.h"
#include "calibration/toolkit/calibration_result_codes.h"

namespace {

constexpr std::int64_t kMaxBytes = 128 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::uint8_t flags = data[0];
  const int dpi = data[1];
  const int left = data[2] | data[3] << 8;
  const int width = data[4] | data[5] << 8;
  const int height = data[6] | data[7] << 8;
  const double searchStart = data[8] / 64.0;
  const std::int64_t bytes = std::int64_t{width} * height;
  if (width < 1 || height < 1 || bytes > kMaxBytes) return 0;

  CTaskAlignment task;
  task.m_iMode = (flags & 1) != 0 ? 0 : 1;
  task.m_iNumberOfStitches = 1;
  task.m_iResolution = dpi;
  task.m_dSearchStart = searchStart;
  CPicture& part = task.m_StitchAreaScan.m_pPictureParts[0];
  if (!part.MakePic(dpi < 1 ? 1 : dpi, width, height, PIC_GRAY, 220, 220, 220)) return 0;
  part.m_iResolution = dpi;
  part.SetPixCamera(0, left);
  part.SetPixCamera(1, width - left);
  const std::size_t pixels = size - 9;
  std::memcpy(part.Data(), data + 9, pixels < static_cast<std::size_t>(bytes) ? pixels : static_cast<std::size_t>(bytes));

  CTaskAlignment_Result& r = *task.m_pResult;
  r.m_vecHorizontalLine.assign(1, std::vector<double>{-1.0, -1.0});
  r.m_vecCmTicks.assign(1, std::vector<std::vector<double>>(2));
  r.m_vecAlignmentLines.assign(1, std::vector<std::vector<double>>(2));
  r.m_vecAlignmentDifferences.assign(1, std::vector<double>());
  r.m_vecStitchingCorrection.assign(1, 0.0);
  r.m_vecAlignmentCorrection.assign(1, 0.0);
  r.m_vecAlignmentAmplitude.assign(1, 0.0);

  const int result = task.Analyze();
  bool known = result == 0;
  for (unsigned id : {806u, 807u, 884u, 885u, 886u, 887u, 925u}) known = known || result == MapOrmTestErrorIDToOrmResult(id);
  if (!known) std::abort();
  // The steps on their own, whatever the analysis left.
  task.CalculateAlignmentCorrection(0);
  task.SaveCorrectedScan("corrected.tif", 0);
  return 0;
}
