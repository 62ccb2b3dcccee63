// The first stage of the processing chain over arbitrary raw buffers from the scanner:
// the input gives the line geometry (pixels, colours, sample size, padding at either
// side, a line limit), then one record per raw buffer (its byte count, end flag, codes,
// rewind and sub-mode). Whatever the counts, every line handed on must be one whole
// unpadded line of the stream in order, at most one last buffer may go on, and a scan
// that ends without an error must end with exactly one.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "fuzz/fuzz_records.h"
#include "pipeline/make_lines.h"
#include "testing/exact_buffer_unit.h"
#include "testing/raw_stream.h"

namespace {

// Where the stage writes: one buffer of exactly one output line, so any write past a
// line shows; every handed-on buffer is checked against the stream.
class Sink : public qx::testing::CExactBufferUnit {
 public:
  explicit Sink(int capacity) : CExactBufferUnit(capacity) {}
  std::vector<std::vector<std::uint8_t>> lines;
  std::vector<bool> rawTailAllowed;
  int m_lastBuffers = 0;

 protected:
  void Submitted(const tBuffer& buffer) override {
    if (buffer.bLastBuffer) {
      ++m_lastBuffers;
      if (buffer.lNrUsed == 0) return;
    }
    if (m_lastBuffers > 1) std::abort();
    lines.emplace_back(Block().begin(), Block().begin() + buffer.lNrUsed);
    // The end of a failed scan may carry the incomplete tail raw.
    rawTailAllowed.push_back(buffer.bLastBuffer && buffer.ReturnVal != 0);
  }
};

constexpr auto StreamByte = qx::testing::RawStreamByte;

CScannerData& ScannerData() {
  static CScannerData* data = [] {
    auto* sd = new CScannerData(nullptr);
    sd->SetNrModes(1);
    sd->AddMode(0, 300, 1);
    sd->SetNrCam(1);
    sd->ApplyModeByIndex(0);
    sd->SetCameraLayout(0, 0, 256, 0, 256);
    return sd;
  }();
  return *data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records in(data, size);
  const int pixels = 1 + in.UnsignedByte() % 64;
  const int colours = (in.UnsignedByte() & 1) != 0 ? 3 : 1;
  const int sampleBytes = (in.UnsignedByte() & 1) != 0 ? 2 : 1;
  const int left = in.UnsignedByte() % 40;
  const int right = in.UnsignedByte() % 40;
  const int maxLines = in.UnsignedByte() % 4;  // 0: no limit

  CCalcMakeLines stage(nullptr);
  const bool b16 = sampleBytes == 2;
  stage.Init(&ScannerData(), b16, b16, b16, eCalcNormal, false, eRegular);
  stage.SetPadding(eScanLinePadding, eLeft, left);
  stage.SetPadding(eScanLinePadding, eRight, right);
  CImPar p;
  p.m_iNrColors = colours;
  p.m_iBytesPerSample = sampleBytes;
  p.SetNrCam(1);
  p.SetPixelsPerCamera(0, pixels);
  const int out = pixels * colours * sampleBytes;
  Sink sink(out);
  stage.SetSuccessor(&sink);
  bool refused = false;
  qx::fuzz::TryEngine([&] { stage.SetupForScan(&p, nullptr); });
  stage.SetMaxNrLines(maxLines);
  CImPar padded;
  stage.GetInputParameters(&padded);
  const int lineBytes = ScanPar::BytesPerLine(padded);
  if (lineBytes < out) std::abort();
  const int offset = left > 0 ? lineBytes - out : 0;

  std::vector<std::uint8_t> raw;
  std::int64_t position = 0;
  bool ended = false;
  while (!in.Done() && !ended) {
    const int bytes = in.Short() % (4 * lineBytes + 1);
    const int flags = in.UnsignedByte();
    raw.assign(static_cast<std::size_t>(bytes) + 1, 0);
    for (int i = 0; i < bytes; ++i) raw[static_cast<std::size_t>(i)] = StreamByte(position + i);
    position += bytes;
    tBuffer b;
    b.pData = raw.data();
    b.lBufferSize = bytes;
    b.lNrUsed = bytes;
    b.bLastBuffer = (flags & 1) != 0;
    if ((flags & 2) != 0) {
      b.ReturnVal = 2;
      b.ErrVal = 0xE000;
    }
    b.NrLineDelayLinesReset = (flags >> 2) & 3;
    b.UsedExposuresPerLine = (flags & 16) != 0 ? 1 + (flags >> 5) : -1;
    try {
      stage.Process(&b);
    } catch (const char*) {
      refused = true;  // the processor would end the scan with its error buffer
      break;
    }
    ended = b.bLastBuffer;
  }
  if (sink.m_lastBuffers > 1) std::abort();
  if (ended && !refused && sink.m_lastBuffers != 1) std::abort();
  // Without a limit every whole line is the next one of the stream; the last buffer of a
  // failed scan may carry the raw incomplete tail instead.
  if (maxLines == 0) {
    for (std::size_t i = 0; i < sink.lines.size(); ++i) {
      const auto& line = sink.lines[i];
      if (sink.rawTailAllowed[i]) break;
      if (static_cast<int>(line.size()) != out) std::abort();
      for (int k = 0; k < out; ++k) {
        if (line[static_cast<std::size_t>(k)] != StreamByte(static_cast<std::int64_t>(i) * lineBytes + offset + k)) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
