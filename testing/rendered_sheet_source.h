#pragma once

// The camera of a software scanner looking at drawn sheets: each SCAN shows the next sheet
// (the last one repeats), and image READs hand out the raw camera lines of the window the
// last SET WINDOW asked for, 8 bits a sample, whole lines at a time (less only when a READ
// asks for less), then the end of the medium.
//
// A raw line is what the scanner's cameras read along one row of the window, camera by
// camera as the Control RAM selects their pixels: for a line mask of stitched data the
// cameras' active pixels abut in page order, so the line is the sheet's row from the
// window's left edge, pixel-interleaved (RGB for a colour window, one byte for gray).
// What lies outside a sheet's picture is paper. A scanner that pads its lines (page 0xC1
// byte 127: up to 128 the alignment in bytes, above it 2 to the power of value - 128)
// sends each line as the fewest bytes that are a multiple of the alignment and hold whole
// pixels, the padding bytes (0) in front of the samples.
//
// The window comes from the SET WINDOW block the firmware receives (resolutions, offsets,
// width and length in 1/1200 inch), so nothing here asks the library, whose lock the host
// may hold while a READ is served.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "testing/fake_network_scanner.h"

namespace qx::testing {

// A sheet as the scanner sees it: RGB bytes, row-major, at `dpi` in both directions, with
// its upper-left corner at the scanner's origin.
struct DrawnSheet {
  int dpi = 0;
  int width = 0, height = 0;  // pixels
  Bytes rgb;                  // width x height x 3
  int paper = 110;            // outside the picture
};

struct RawWindow {
  int dpiX = 0, dpiY = 0;
  int left = 0, top = 0;  // pixels at the window's resolution
  int pixels = 0;         // per line
  int lines = 0;
  int bytesPerPixel = 3;
  int padding = 0;        // bytes in front of each line's samples
  int LineBytes() const { return padding + pixels * bytesPerPixel; }
};

class RenderedSheetSource : public FakeScanSource {
 public:
  // `paddingByte`: the scanner's page 0xC1 byte 127.
  explicit RenderedSheetSource(std::vector<DrawnSheet> sheets, std::uint8_t paddingByte = 0);

  void Observe(const ReceivedCommand& command) override;
  std::optional<Bytes> Read(std::size_t asked) override;

  // The window of the last SET WINDOW; its lines are those of the last SCAN.
  RawWindow Window() const;
  int Scans() const;
  // Bytes handed out since the last SCAN.
  std::size_t BytesRead() const;

  // The window of a SET WINDOW block (8-byte header, then the descriptor); false when the
  // block is too short or its sizes do not make a line.
  // The padding follows from `paddingByte`.
  static bool ParseWindow(const Bytes& block, std::uint8_t paddingByte, RawWindow& window);

 private:
  void MakeLine(int line, std::uint8_t* out) const;

  std::vector<DrawnSheet> m_sheets;
  std::uint8_t m_paddingByte;
  mutable std::mutex m_mutex;
  RawWindow m_window;
  bool m_bWindow = false;
  std::size_t m_sheet = 0;
  int m_scans = 0;
  std::size_t m_at = 0;
};

}  // namespace qx::testing
