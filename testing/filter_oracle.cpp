/*
 * Checks a filter stage against outside tools. A page is played from a scripted source through the
 * stage into a capture receiver, and the packed lines become a raster of one byte per sample. The
 * same input raster goes through a shell command by way of temporary files, and the two results
 * are compared byte by byte. A failed write, command or read gives a default raster rather than an
 * error.
 */
#include "testing/filter_oracle.h"

#include <cstdlib>

#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"
#include "testing/temp_dir.h"

namespace qx::testing {

StageRun PlayThrough(QX::CFilter& stage, const QX::ImageTransferHeader& page, int lines, std::uint32_t seed) {
  StageRun run;
  ScriptedSource source(page.colorDepth, page.width, lines, seed);
  // Replaces the whole header, so the announced length may differ from the `lines` played.
  source.Header() = page;
  CaptureReceiver receiver;
  source.SetReceiver(&stage);
  stage.SetReceiver(&receiver);
  run.result = RunDocument(source);
  run.input = source.ExpectedPage();
  const auto headers = receiver.Headers();
  // The last header counts if several arrived; with none, `output` keeps its defaults.
  if (!headers.empty()) run.output = headers.back();
  run.lines = receiver.Bytes();
  run.lineCount = receiver.LineCount();
  return run;
}

Raster LinesToRaster(QX::ColorDepthType depth, int width, const std::vector<std::uint8_t>& lines) {
  Raster r;
  const std::size_t lineBytes = static_cast<std::size_t>(QX::LineBytes(depth, width));
  // A depth without a line size would otherwise divide by zero below.
  if (lineBytes == 0) return r;
  r.width = width;
  // Integer division drops an incomplete last line.
  r.height = static_cast<int>(lines.size() / lineBytes);
  r.channels = depth == QX::eColorDepthRGB24 ? 3 : 1;
  r.pixels.resize(static_cast<std::size_t>(r.width) * r.height * r.channels);
  for (int y = 0; y < r.height; ++y) {
    const std::uint8_t* in = lines.data() + y * lineBytes;
    std::uint8_t* out = r.Row(y);
    if (depth == QX::eColorDepthBW) {
      // The leftmost pixel is the top bit: x = 10 reads byte 1 shifted right by 5. A set bit
      // becomes 255.
      for (int x = 0; x < width; ++x) out[x] = ((in[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
    } else {
      std::copy(in, in + static_cast<std::size_t>(width) * r.channels, out);
    }
  }
  return r;
}

namespace {

Raster RunOnRaster(const Raster& input, const std::string& command) {
  TempDir dir;
  const std::string in = dir.File(input.channels == 3 ? "in.ppm" : "in.pgm");
  const std::string out = dir.File(input.channels == 3 ? "out.ppm" : "out.pgm");
  if (!WriteNetpbm(in, input)) return {};
  std::string line = command;
  for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
    // The quotes keep a path one shell word. Each search restarts at the front, so a path must not
    // contain its own placeholder.
    for (std::size_t p = line.find(key); p != std::string::npos; p = line.find(key)) line.replace(p, key.size(), "'" + value + "'");
  }
  if (!RunCommand(line)) return {};
  return ReadNetpbm(out);
}

}  // namespace

Raster Magick(const Raster& input, const std::string& options) {
  return RunOnRaster(input, "convert {in} " + options + " -depth 8 {out}");
}

Raster Vips(const Raster& input, const std::string& operation, const std::string& arguments) {
  return RunOnRaster(input, "VIPS_CONCURRENCY=1 vips " + operation + " {in} {out} " + arguments);
}

std::string CompareRasters(const Raster& actual, const Raster& expected, int tolerance) {
  if (actual.width != expected.width || actual.height != expected.height || actual.channels != expected.channels) {
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + "x" +
           std::to_string(actual.channels) + " instead of " + std::to_string(expected.width) + "x" +
           std::to_string(expected.height) + "x" + std::to_string(expected.channels);
  }
  long count = 0;
  std::string first;
  for (std::size_t i = 0; i < actual.pixels.size(); ++i) {
    if (std::abs(int(actual.pixels[i]) - int(expected.pixels[i])) > tolerance) {
      if (count++ == 0) {
        const std::size_t row = static_cast<std::size_t>(actual.width) * actual.channels;
        first = "byte " + std::to_string(i % row) + " of line " + std::to_string(i / row) + ": " +
                std::to_string(actual.pixels[i]) + " instead of " + std::to_string(expected.pixels[i]);
      }
    }
  }
  return count == 0 ? std::string() : first + " (" + std::to_string(count) + " bytes differ)";
}

}  // namespace qx::testing
