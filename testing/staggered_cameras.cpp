/*
 * Computes, from one camera layout, both the raw lines a scanner would deliver and the page lines
 * a correct chain should give back. Both draw on the same hash, Truth, recomputed on demand, so no
 * page is stored and the const methods can be called in any order. RawLine joins three mappings:
 * Delivered splits the line into cameras, ListOfIndices turns a transfer slot into a place among
 * the delivered pixels, and SensorPixels turns that place into a sensor pixel. The free functions
 * wrap such lines for a pipeline stage.
 */
#include "testing/staggered_cameras.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/scan_parameters.h"
#include "pipeline/calculation.h"

namespace qx::testing {

CStaggeredCameras::CStaggeredCameras(tStaggerLayout layout) : m_layout(std::move(layout)) {}

// The unsigned casts let negative page lines wrap in a defined way, and colour + 1 keeps colour 0
// from dropping out of the hash.
std::uint16_t CStaggeredCameras::Truth(int x, int y, int colour) {
  // A hash of the place: neighbouring pixels, lines and colours all differ, so a sample
  // taken from a wrong place or line shows.
  auto h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
           static_cast<std::uint32_t>(colour + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<std::uint16_t>(h);
}

int CStaggeredCameras::Width() const {
  int w = 0;
  for (int p : m_layout.pixels) w += p;
  return w;
}

int CStaggeredCameras::CamDelay(int cam) const {
  return m_layout.camDelay.empty() ? 0 : m_layout.camDelay[static_cast<std::size_t>(cam)];
}

int CStaggeredCameras::LineDelay(int cam, int colour) const {
  // Gray has no colour rows, so its delays count as 0 even when the layout lists some;
  // MaxLineDelay and NrRawLines follow.
  if (m_layout.lineDelay.empty() || m_layout.colours != 3) return 0;
  return m_layout.lineDelay[static_cast<std::size_t>(cam)][static_cast<std::size_t>(colour)];
}

int CStaggeredCameras::MaxCamDelay() const {
  int m = 0;
  for (std::size_t c = 0; c < m_layout.pixels.size(); ++c) m = std::max(m, CamDelay(static_cast<int>(c)));
  return m;
}

int CStaggeredCameras::MaxLineDelay() const {
  int m = 0;
  for (std::size_t c = 0; c < m_layout.pixels.size(); ++c) {
    for (int k = 0; k < 3; ++k) m = std::max(m, LineDelay(static_cast<int>(c), k));
  }
  return m;
}

bool CStaggeredCameras::IsGap(int x) const {
  return std::find(m_layout.gaps.begin(), m_layout.gaps.end(), x) != m_layout.gaps.end();
}

std::uint16_t CStaggeredCameras::Page(int x, int y, int colour) const {
  if (!IsGap(x)) return Truth(x, y, colour);
  // The sum is formed as int, so two 16-bit samples cannot overflow it, and the + 1 rounds halves
  // up: 10 and 13 give 12.
  return static_cast<std::uint16_t>((Truth(x - 1, y, colour) + Truth(x + 1, y, colour) + 1) / 2);
}

std::vector<int> CStaggeredCameras::Delivered() const {
  std::vector<int> delivered;
  int first = 0;
  for (int n : m_layout.pixels) {
    int d = 0;
    // Gaps are numbered across the whole line, so x runs on from camera to camera. Pixels {5, 5}
    // with gap 2 give {4, 5}.
    for (int x = first; x < first + n; ++x) d += IsGap(x) ? 0 : 1;
    delivered.push_back(d);
    first += n;
  }
  return delivered;
}

std::vector<int> CStaggeredCameras::SensorPixels() const {
  std::vector<int> sensor;
  for (int x = 0; x < Width(); ++x) {
    if (!IsGap(x)) sensor.push_back(x);
  }
  return sensor;
}

std::vector<std::uint16_t> CStaggeredCameras::TruthLine(int y) const {
  const int s = m_layout.colours;
  std::vector<std::uint16_t> line(static_cast<std::size_t>(Width() * s));
  for (int x = 0; x < Width(); ++x) {
    // Gray takes hash colour 3, apart from red, green and blue; RawLine must use the same index or
    // the two would not match.
    for (int k = 0; k < s; ++k) line[static_cast<std::size_t>(x * s + k)] = Page(x, y, s == 1 ? 3 : k);
  }
  return line;
}

std::vector<int> CStaggeredCameras::ListOfIndices() const {
  std::vector<int> list;
  int first = 0;
  for (int n : Delivered()) {
    if (m_layout.oddEven) {
      // Parity counts delivered pixels from the camera's own start, not sensor pixels. Five pixels
      // from place 0 give 1, 3, 0, 2, 4; the next five give 6, 8, 5, 7, 9.
      for (int j = 1; j < n; j += 2) list.push_back(first + j);
      for (int j = 0; j < n; j += 2) list.push_back(first + j);
    } else {
      for (int j = 0; j < n; ++j) list.push_back(first + j);
    }
    first += n;
  }
  return list;
}

std::vector<unsigned char> CStaggeredCameras::OddEvenTable() const {
  // Sized by sensor pixels, so with gaps the bits past the last delivered pixel stay 0. The table
  // is filled whether or not oddEven is set.
  std::vector<unsigned char> table(static_cast<std::size_t>((Width() + 7) / 8), 0);
  int first = 0;
  for (int n : Delivered()) {
    for (int j = 1; j < n; j += 2) {
      const int i = first + j;
      // The lowest bit comes first: place 6 sets 0x40 in byte 0.
      table[static_cast<std::size_t>(i / 8)] |= static_cast<unsigned char>(1u << (i % 8));
    }
    first += n;
  }
  return table;
}

std::vector<std::uint16_t> CStaggeredCameras::RawLine(int t) const {
  // Raw line t of camera c shows colour k of page line t - (max camera delay - its delay)
  // - (max colour delay - its colour delay): the stages hold back and take that much.
  const int s = m_layout.colours;
  const std::vector<int> list = ListOfIndices();
  const std::vector<int> delivered = Delivered();
  const std::vector<int> sensor = SensorPixels();
  std::vector<std::uint16_t> raw(list.size() * static_cast<std::size_t>(s));
  int k0 = 0;
  for (std::size_t c = 0; c < delivered.size(); ++c) {
    const int cam = static_cast<int>(c);
    for (int j = 0; j < delivered[c]; ++j) {
      const int k = k0 + j;  // transferred pixel k lands at list[k]
      // With five pixels, gap 2 and odd/even transfer, slot 1 has place 3, which is sensor pixel
      // 4.
      const int x = sensor[static_cast<std::size_t>(list[static_cast<std::size_t>(k)])];
      for (int colour = 0; colour < s; ++colour) {
        const int y = t - (MaxCamDelay() - CamDelay(cam)) - (MaxLineDelay() - LineDelay(cam, colour));
        raw[static_cast<std::size_t>(k * s + colour)] = Truth(x, y, s == 1 ? 3 : colour);
      }
    }
    k0 += delivered[c];
  }
  return raw;
}

CImPar StaggeredScanParameters(const tStaggerLayout& layout, int dpiX, int dpiY, int height, bool sixteen) {
  CImPar p;
  p.m_iNrColors = layout.colours;
  p.m_iBytesPerSample = sixteen ? 2 : 1;
  const std::vector<int> delivered = CStaggeredCameras(layout).Delivered();
  p.SetNrCam(static_cast<int>(delivered.size()));
  for (std::size_t c = 0; c < delivered.size(); ++c) p.SetPixelsPerCamera(static_cast<int>(c), delivered[c]);
  ScanPar::DpiX(p) = dpiX;
  ScanPar::DpiY(p) = dpiY;
  ScanPar::Height(p) = height;
  ScanPar::OutputType(p) = eStitched;
  return p;
}

void FeedLine(CCalculation& stage, std::vector<std::uint8_t> bytes, tBuffer header) {
  // The header points into this function's own copy of the bytes, so the pointer is valid only
  // until FeedLine returns.
  header.pData = bytes.data();
  header.lBufferSize = static_cast<std::int32_t>(bytes.size());
  header.lNrUsed = static_cast<std::int32_t>(bytes.size());
  stage.Process(&header);
}

std::vector<std::uint8_t> LineBytes(const std::vector<std::uint16_t>& samples, bool sixteen) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * (sixteen ? 2 : 1));
  for (std::uint16_t v : samples) {
    // 0x1234 becomes 34 12 in 16 bits and just 34 in 8 bits: the high byte is dropped, not scaled.
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    if (sixteen) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

}  // namespace qx::testing
