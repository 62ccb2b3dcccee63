#pragma once

// Running line gain/offset formulas and stages in tests.
//   LaneAndTail: a formula through the per-camera frame on nine equal samples (eight in
//   lanes, one in the tail) with one dither value everywhere; the scalar twin must give
//   the same bytes (a test failure otherwise). Answers {lane, tail}.
//   FeedLine: one input line (with an error code on its header when errVal is set)
//   through a stage whose successor is `sink`; answers the buffer the sink received.
//   Samples16: the 16-bit samples of an output buffer.
//   ReferenceLineStage: a fixture with the synthetic scanner, three cameras of the
//   reference-line layout and the sink a stage under test writes into.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/calculation.h"
#include "access/models/model_types.h"
#include "engine/line_mask.h"
#include "engine/scanner_data.h"
#include "pipeline/camera_correction.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/reference_lines.h"

namespace qx::testing {

template <typename Formula>
std::pair<int, int> LaneAndTail(const Formula& f, bool input16, unsigned sample, int dither) {
  std::vector<unsigned char> in(18);
  for (int i = 0; i < 9; ++i) {
    if (input16) {
      in[2 * i] = static_cast<unsigned char>(sample & 0xFF);
      in[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
    } else {
      in[i] = static_cast<unsigned char>(sample);
    }
  }
  std::vector<std::int16_t> noise(500, static_cast<std::int16_t>(dither));
  std::vector<std::int32_t> starts(500, 0);
  std::vector<unsigned char> out(18), twin(18);
  qx::pipeline::tCameraRun r;
  r.line = in.data();
  r.input16 = input16;
  r.nrSamples = 9;
  r.noise = noise.data();
  r.starts = starts.data();
  r.out = out.data();
  qx::pipeline::RunCameraSSE2(r, f);
  r.out = twin.data();
  qx::pipeline::RunCameraNormal(r, f);
  EXPECT_EQ(out, twin);
  std::uint16_t lane, tail;
  std::memcpy(&lane, out.data(), 2);
  std::memcpy(&tail, out.data() + 16, 2);
  return {lane, tail};
}

const tSunkBuffer& FeedLine(CCalculation& stage, const CLineSink& sink, std::vector<std::uint8_t> line,
                            int errVal = 0);
std::vector<std::uint16_t> Samples16(const std::vector<std::uint8_t>& bytes);

class ReferenceLineStage : public EngineLogFile {
 protected:
  ReferenceLineStage();
  // The filter parameters, the layout's sample size and colours, its mask; then the stage
  // (16-bit calculation, SSE2) initialised on the scanner data and set up for a scan.
  void SetUpStage(CCalculation& stage, bool input16, int colours, const tFilterPars& filter,
                  int outputType = eStitched);
  const tSunkBuffer& Feed(CCalculation& stage, std::vector<std::uint8_t> line, int errVal = 0) {
    return FeedLine(stage, m_sink, std::move(line), errVal);
  }

  CountingListener m_listener;
  CScannerData m_data;
  CLineMask m_mask;
  CLineSink m_sink{1 << 16};
  tReferenceLines m_layout;
};

}  // namespace qx::testing
