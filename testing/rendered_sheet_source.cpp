/*
 * Plays the data side of a scanner by rendering drawn sheets into raw lines. Observe follows the
 * commands: a window command sets the geometry, a scan command picks the sheet and returns to its
 * start. Read then renders just the lines it needs, so it gives nothing until both a valid window
 * and a scan have been seen. One mutex guards this state, as commands and reads may come from
 * different threads.
 */
#include "testing/rendered_sheet_source.h"

#include <algorithm>
#include <numeric>

#include "command/set_window_parms.h"

namespace qx::testing {
namespace {

constexpr std::uint8_t kSetWindow = 0x24;
constexpr std::uint8_t kScan = 0x1B;
// Image compositions of a colour window; any other is one byte a pixel.
constexpr int kColourComposition = 5;

// A position or size in 1/1200 inch at `dpi`, in whole pixels.
int Pixels(std::int64_t inch1200, int dpi) { return static_cast<int>(inch1200 * dpi / 1200); }

}  // namespace

RenderedSheetSource::RenderedSheetSource(std::vector<DrawnSheet> sheets, std::uint8_t paddingByte)
    : m_sheets(std::move(sheets)), m_paddingByte(paddingByte) {}

// Fills `window` on success alone. After a rejected block Observe keeps the old geometry but
// clears m_bWindow, which makes Read refuse.
bool RenderedSheetSource::ParseWindow(const Bytes& block, std::uint8_t paddingByte, RawWindow& window) {
  // Up to the length field: 8 header bytes and 22 of the descriptor.
  constexpr std::size_t kLeast = nsTAVI::CSetWindowParms::kHeaderSize + 22;
  // The upper limit keeps the cast to 16 bits below from losing part of the size.
  if (block.size() < kLeast || block.size() > 0xFFFF) return false;
  nsTAVI::CSetWindowParms parms(static_cast<std::uint16_t>(block.size()));
  parms.SetWindowBuffer(block.data(), block.size());
  RawWindow w;
  w.dpiX = parms.GetParm(nsTAVI::kWinResolutionX);
  w.dpiY = parms.GetParm(nsTAVI::kWinResolutionY);
  if (w.dpiX <= 0 || w.dpiY <= 0 || w.dpiX > 2400 || w.dpiY > 2400) return false;
  // Fractions are dropped: 1201 units at 300 dpi give 300 pixels.
  w.left = Pixels(parms.GetParm(nsTAVI::kWinOffsetX), w.dpiX);
  w.top = Pixels(parms.GetParm(nsTAVI::kWinOffsetY), w.dpiY);
  w.pixels = Pixels(parms.GetParm(nsTAVI::kWinWidth), w.dpiX);
  w.lines = Pixels(parms.GetParm(nsTAVI::kWinLength), w.dpiY);
  w.bytesPerPixel = parms.GetParm(nsTAVI::kWinImageComposition) == kColourComposition ? 3 : 1;
  if (w.left < 0 || w.top < 0 || w.pixels <= 0 || w.lines <= 0) return false;
  // Shifts above 16 would pad a line by more than any window holds.
  const std::int64_t alignment = paddingByte <= 128 ? paddingByte : paddingByte - 128 <= 16 ? 1 << (paddingByte - 128) : -1;
  // Padding bytes up to 128 are the alignment itself, higher ones a power of two: 130 means 4, and
  // above 144 the window is rejected.
  if (alignment < 0) return false;
  const std::int64_t samples = std::int64_t{w.pixels} * w.bytesPerPixel;
  if (alignment > 1) {
    // The common multiple keeps padded lines a whole number of pixels. 101 colour pixels at
    // alignment 4 have 303 bytes; the step is 12, so the line grows to 312 with 9 bytes of
    // padding.
    const std::int64_t step = std::lcm(alignment, std::int64_t{w.bytesPerPixel});
    w.padding = static_cast<int>((samples + step - 1) / step * step - samples);
  }
  window = w;
  return true;
}

void RenderedSheetSource::Observe(const ReceivedCommand& command) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (command.cdb[0] == kSetWindow) {
    m_bWindow = ParseWindow(command.data, m_paddingByte, m_window);
  } else if (command.cdb[0] == kScan) {
    // The first scan shows the first sheet and the last sheet repeats: with two sheets, three
    // scans show sheets 0, 1 and 1.
    if (m_scans > 0 && m_sheet + 1 < m_sheets.size()) ++m_sheet;
    ++m_scans;
    m_at = 0;
  }
}

// The caller holds m_mutex and provides room for a full line. Padding goes in front of the pixels,
// as zeros.
void RenderedSheetSource::MakeLine(int line, std::uint8_t* out) const {
  const DrawnSheet& sheet = m_sheets[m_sheet];
  const RawWindow& w = m_window;
  std::fill(out, out + w.padding, 0);
  out += w.padding;
  // The sheet's row and column under each window pixel, at the sheet's own resolution.
  const std::int64_t y = (std::int64_t{w.top} + line) * sheet.dpi / w.dpiY;
  for (int i = 0; i < w.pixels; ++i) {
    // Takes the sheet pixel at the rounded-down place, without blending: a 300 dpi window shows
    // each column of a 100 dpi sheet three times.
    const std::int64_t x = (std::int64_t{w.left} + i) * sheet.dpi / w.dpiX;
    std::uint8_t rgb[3] = {static_cast<std::uint8_t>(sheet.paper), static_cast<std::uint8_t>(sheet.paper),
                           static_cast<std::uint8_t>(sheet.paper)};
    // Window pixels beyond the sheet keep the paper value.
    if (x < sheet.width && y < sheet.height) {
      const std::uint8_t* p = &sheet.rgb[static_cast<std::size_t>((y * sheet.width + x) * 3)];
      std::copy(p, p + 3, rgb);
    }
    if (w.bytesPerPixel == 3) {
      std::copy(rgb, rgb + 3, out + 3 * static_cast<std::size_t>(i));
    } else {
      // One-byte pixels take the green channel.
      out[i] = rgb[1];
    }
  }
}

std::optional<Bytes> RenderedSheetSource::Read(std::size_t asked) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_sheets.empty() || m_scans == 0 || !m_bWindow) return std::nullopt;
  const std::size_t lineBytes = static_cast<std::size_t>(m_window.LineBytes());
  const std::size_t total = lineBytes * static_cast<std::size_t>(m_window.lines);
  if (m_at >= total || asked == 0) return std::nullopt;
  // Whole lines, as the scanner sends them, unless the READ asks for less than a line.
  std::size_t n = std::min(asked, total - m_at);
  // With 100-byte lines, a request for 250 gives 200 bytes and one for 50 gives 50.
  if (n > lineBytes) n -= n % lineBytes;
  const std::size_t first = m_at / lineBytes, end = (m_at + n + lineBytes - 1) / lineBytes;
  Bytes lines((end - first) * lineBytes);
  for (std::size_t i = first; i < end; ++i) MakeLine(static_cast<int>(i), lines.data() + (i - first) * lineBytes);
  const std::size_t skip = m_at - first * lineBytes;
  m_at += n;
  return Bytes(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.begin() + static_cast<std::ptrdiff_t>(skip + n));
}

RawWindow RenderedSheetSource::Window() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_window;
}

int RenderedSheetSource::Scans() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_scans;
}

// Counts within the current scan, as each scan command sets it back to 0.
std::size_t RenderedSheetSource::BytesRead() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_at;
}

}  // namespace qx::testing
