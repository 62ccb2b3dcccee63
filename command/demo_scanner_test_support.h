// Shared by the simulated scanner's tests: demo images written by the library's own file
// writers, and SET WINDOW blocks built byte by byte at the offsets a scanner reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/demo_scanner.h"
#include "command/demo_setup_reader.h"
#include "formats/file_writer.h"
#include "runtime/byte_order.h"
#include "runtime/global_vars.h"

namespace qx::testing {

// Bytes of the demo image at pixel x of line y (RGB: three channels).
inline std::uint8_t DemoSample(int x, int y, int channel) {
  return static_cast<std::uint8_t>(x * (channel + 1) + 37 * y + 91 * channel);
}

// Writes a page of the given depth through a file writer; every sample from DemoSample
// (gray pages take channel 0).
inline void WriteDemoImage(QX::CFileWriter& writer, const std::string& path, QX::ColorDepthType depth, int width,
                           int lines, int dpi) {
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  header.length = lines;
  header.dpiX = header.dpiY = dpi;
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(writer.OpenPage(header).code, 0);
  const int channels = depth == QX::eColorDepthRGB24 ? 3 : 1;
  for (int y = 0; y < lines; ++y) {
    unsigned char* line = writer.GetLine();
    ASSERT_NE(line, nullptr);
    if (depth == QX::eColorDepthBW) {
      for (int x = 0; x < (width + 7) / 8; ++x) line[x] = DemoSample(x, y, 0);
    } else {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < channels; ++c) line[x * channels + c] = DemoSample(x, y, c);
      }
    }
    ASSERT_EQ(writer.SubmitLine().code, 0);
  }
  ASSERT_EQ(writer.ClosePage().code, 0);
  ASSERT_EQ(writer.CloseDocument().code, 0);
}

// The window of one SET WINDOW, in the block's units (dpi, 1/1200 inch).
struct DemoWindow {
  std::uint16_t xResolution = 300;
  std::uint16_t yResolution = 300;
  std::uint32_t upperLeftX = 0;
  std::uint32_t upperLeftY = 0;
  std::uint32_t width = 4800;
  std::uint32_t length = 0;
  std::uint8_t imageComposition = 2;  // gray
  std::uint8_t bitsPerPixel = 8;
  std::uint8_t colourComposition = 0;
  std::uint8_t reverse = 0;  // RIF

  static DemoWindow Colour() {
    DemoWindow w;
    w.imageComposition = 5;
    w.bitsPerPixel = 24;
    w.colourComposition = 4;
    return w;
  }
};

// The 83-byte block: an 8-byte header, then the window descriptor.
inline std::vector<std::uint8_t> SetWindowBlock(const DemoWindow& w) {
  std::vector<std::uint8_t> b(83, 0);
  QX::PutBe16(&b[6], 75);  // descriptor length
  QX::PutBe16(&b[10], w.xResolution);
  QX::PutBe16(&b[12], w.yResolution);
  QX::PutBe32(&b[14], w.upperLeftX);
  QX::PutBe32(&b[18], w.upperLeftY);
  QX::PutBe32(&b[22], w.width);
  QX::PutBe32(&b[26], w.length);
  b[33] = w.imageComposition;
  b[34] = w.bitsPerPixel;
  b[37] = w.reverse;
  b[60] = w.colourComposition;
  return b;
}

// Replaces setup values for one test and restores the defaults afterwards.
class ScopedDemoSetup {
 public:
  ScopedDemoSetup() = default;
  ~ScopedDemoSetup() { nsTAVI::SetDemoSetupValues({}); }
  ScopedDemoSetup& Integer(const std::string& section, const std::string& key, std::int32_t value) {
    m_values.integers[{section, key}] = value;
    nsTAVI::SetDemoSetupValues(m_values);
    return *this;
  }
  ScopedDemoSetup& String(const std::string& section, const std::string& key, const std::string& value) {
    m_values.strings[{section, key}] = value;
    nsTAVI::SetDemoSetupValues(m_values);
    return *this;
  }

 private:
  nsTAVI::DemoSetupValues m_values;
};

// Sets the demo image for one test and restores the empty path afterwards.
class ScopedDemoImage {
 public:
  explicit ScopedDemoImage(const std::string& path) { QX::CGlobalVars::Instance().SetDemoImage(path); }
  ~ScopedDemoImage() { QX::CGlobalVars::Instance().m_sDemoImage.clear(); }
};

}  // namespace qx::testing
