// The colour-matrix texts of the calibration setup: "CAM_<code>_<dpi>=" and nine numbers.
// Each input line is a text; every text is read on its own, then the list is searched for
// the three default resolutions as the colour-matrix task does.
//
// Input: lines of text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/runner/task_set_color_matrices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = input.find('\n', start);
    texts.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string& text : texts) {
    double m[9] = {};
    if (ParseMatrixText(text, m)) {
      for (double v : m) {
        if (!std::isfinite(v)) std::abort();
      }
    }
  }
  CTaskSetColorMatrices task;
  task.m_MatrixTexts = texts;
  for (int dpi : {300, 600, 1200, 3}) {
    task.GetMatrix(dpi);
    for (double v : task.m_dSrgbMatrix) {
      if (!std::isfinite(v)) std::abort();
    }
  }
  const int index = task.m_iIndex300;
  if (index >= static_cast<int>(texts.size())) std::abort();
  return 0;
}
