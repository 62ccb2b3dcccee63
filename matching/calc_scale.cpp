/*
 * Changes the resolution of a line stream, one input line at a time. Set-up refuses unusable
 * ratios, works out for each output pixel which two input pixels or blocks to mix and with what
 * weight, and picks one of four operations. Each line then goes through IndividualProcessor to
 * that operation, which mixes it with the line or block row kept from before. m_j counts the
 * output lines, and from it a pass decides whether another must follow. While a pass returns true,
 * buffers and input count stay put, so that the repeat pass works on the same data.
 */
#include "matching/calc_scale.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"

namespace {

// round(a / b) for positive a and b, halves up.
int RoundRatio(std::int64_t a, std::int64_t b) { return static_cast<int>((2 * a + b) / (2 * b)); }

}  // namespace

CCalcScale::CCalcScale(eCalc id) {
  if (id != eSCA1 && id != eSCA2) RAISE_ENGINE_ERROR("Unexpected calc type in CalcScale");
  m_Type = id;
}

std::string CCalcScale::GetClassName() const { return std::string("CCalcScale(") + ConvertCalcToString(m_Type) + "):"; }

CCalcScale::~CCalcScale() {
  DeleteSumBuffers();
  DeleteLines();
}

void CCalcScale::DeleteSumBuffers() {
  m_SumCur = {};
  m_SumPrev = {};
  // The capacity goes to 0 with the buffers, so that the next set-up allocates them again;
  // otherwise the passes would write into empty vectors.
  m_SumCapacity = 0;
}

void CCalcScale::DeleteLines() {
  m_LineCur = {};
  m_LinePrev = {};
  m_LineCapacity = 0;
}

void CCalcScale::IndividualReinit() {
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

int CCalcScale::IndividualSetupForScan(CLineMask*) {
  CImPar& in = m_ImParsInput;
  const int dx = ScanPar::DpiX(in), rx = ScanPar::RequestedDpiX(in);
  const int dy = ScanPar::DpiY(in), ry = ScanPar::RequestedDpiY(in);
  // Each of the four is a divisor further down, so a zero has to stop here.
  if (dx <= 0 || rx <= 0 || dy <= 0 || ry <= 0) {
    ENGINE_LOG(0) << "Scaling needs positive resolutions"
                  << "\n";
    return kRefused;
  }
  if (static_cast<std::int64_t>(dx) * ry != static_cast<std::int64_t>(dy) * rx && g_iLogLevel > 2) {
    CLog::GetLog() << "Scaling different for x and y direction:"
                   << "\n";
    CLog::GetLog() << "  m_ImParsInput.dpi_x          : " << dx << "\n";
    CLog::GetLog() << "  m_ImParsInput.requested_dpi_x: " << rx << "\n";
    CLog::GetLog() << "  m_ImParsInput.dpi_y          : " << dy << "\n";
    CLog::GetLog() << "  m_ImParsInput.requested_dpi_y: " << ry << "\n";
    CLog::GetLog() << "  m_ImParsInput.dpi_x / m_ImParsInput.requested_dpi_x: " << static_cast<float>(dx) / rx << "\n";
    CLog::GetLog() << "  m_ImParsInput.dpi_y / m_ImParsInput.requested_dpi_y: " << static_cast<float>(dy) / ry << "\n";
  }
  ScanPar::DpiX(m_ImParsOutput) = rx;
  ScanPar::DpiY(m_ImParsOutput) = ry;
  if ((dx < rx && dy > ry) || (dx > rx && dy < ry)) {
    ENGINE_LOG(0) << "We do not support up/downscaling in one direction and down/upscaling in the other direction"
                  << "\n";
    return kRefused;
  }
  const int c = ScanPar::ColorsPerPixel(in);
  if (c != 1 && c != 3) RAISE_ENGINE_ERROR("Scaling needs gray or RGB lines");
  // Equal resolutions in both directions count as up; Up then steps by exactly one line and one
  // pixel and copies its input.
  m_bDown = (dx > rx && dy >= ry) || (dx == rx && dy > ry);
  // The rounded ratio becomes the block size and the fraction carries the rest: 600 to 400 dpi
  // gives kx = (1200 + 400) / 800 = 2 and m_xDen = 800, so output pixels lie 600 / 800 = 0.75
  // blocks apart.
  m_kx = m_bDown ? RoundRatio(dx, rx) : 1;
  m_ky = m_bDown ? RoundRatio(dy, ry) : 1;
  m_xNum = dx;
  m_xDen = static_cast<std::int64_t>(m_kx) * rx;
  m_yNum = dy;
  m_yDen = static_cast<std::int64_t>(m_ky) * ry;

  // Has to come before the tables, because it sets m_NrOut, their length.
  GuessPixelsPerCamera();
  m_pScale = m_bDown ? (c == 1 ? &CCalcScale::DownGray : &CCalcScale::DownColor)
                     : (c == 1 ? &CCalcScale::UpGray : &CCalcScale::UpColor);
  ENGINE_LOG(2) << " -- Scaling " << (c == 1 ? "Gray" : "Color") << (m_bDown ? " ScaleDown" : " ScaleUp") << "\n";

  const int n = ScanPar::ActualPixelsPerLine(in);
  const int units = m_bDown ? (n + m_kx - 1) / m_kx : n;  // input pixels or blocks
  m_x0.assign(static_cast<std::size_t>(m_NrOut), 0);
  m_x1.assign(static_cast<std::size_t>(m_NrOut), 0);
  m_wx.assign(static_cast<std::size_t>(m_NrOut), 0);
  for (int x = 0; x < m_NrOut; ++x) {
    const std::int64_t num = x * m_xNum;
    // Cameras rounded up one by one can make the line longer than the input covers. Two cameras of
    // 101 pixels at 300 to 450 dpi give 304 output pixels; pixel 303 lies at 202, is held at 201
    // and gets weight (90900 - 90450) x 16 / 450 = 16. x1 is 201 too, so the weights still add up
    // to 16 and the last input pixel repeats.
    const int x0 = std::min(static_cast<int>(num / m_xDen), std::max(units - 1, 0));
    m_x0[static_cast<std::size_t>(x)] = x0;
    m_x1[static_cast<std::size_t>(x)] = std::min(x0 + 1, std::max(units - 1, 0));
    m_wx[static_cast<std::size_t>(x)] = static_cast<int>((num - x0 * m_xDen) * 16 / m_xDen);
  }

  // The extra block makes room for a short last one: 31 pixels in blocks of 2 need 31 / 2 + 1 =
  // 16.
  const int sums = (n / m_kx + 1) * c;
  if (m_SumCapacity < sums) {
    m_SumCur.assign(static_cast<std::size_t>(sums), 0);
    m_SumPrev.assign(static_cast<std::size_t>(sums), 0);
    m_SumCapacity = sums;
  }
  const int bytes = ScanPar::BytesPerLine(in);
  if (m_LineCapacity < bytes) {
    m_LineCur.assign(static_cast<std::size_t>(bytes), 0);
    m_LinePrev.assign(static_cast<std::size_t>(bytes), 0);
    m_LineCapacity = bytes;
  }
  ZeroAll();
  if (ry > dy)
    ScanPar::Height(m_ImParsOutput) = static_cast<int>(static_cast<std::int64_t>(ry) * ScanPar::Height(in) / dy);
  return 0;
}

int CCalcScale::GuessPixelsPerCamera() {
  const int rx = ScanPar::RequestedDpiX(m_ImParsInput), dx = ScanPar::DpiX(m_ImParsInput);
  auto scaled = [&](int pixels) { return RoundRatio(static_cast<std::int64_t>(pixels) * rx, dx); };
  const int cameras = m_ImParsInput.GetNrCam();
  if (cameras > 0 && m_ImParsInput.m_pPixelsPerCamera != nullptr) {
    for (int cam = 0; cam < cameras; ++cam)
      m_ImParsOutput.SetPixelsPerCamera(cam, scaled(m_ImParsInput.GetPixelsPerCamera(cam)));
  } else {
    ScanPar::ActualPixelsPerLine(m_ImParsOutput) = scaled(ScanPar::ActualPixelsPerLine(m_ImParsInput));
  }
  m_NrOut = ScanPar::ActualPixelsPerLine(m_ImParsOutput);
  return 0;
}

// Leaves the tables and the chosen operation alone, so it is all that a quick set-up needs. The
// sums must be cleared because AddToSums adds to what it finds, and the scan before may have ended
// inside a block.
void CCalcScale::ZeroAll() {
  m_NrInputLines = 0;
  m_j = 0;
  std::fill(m_SumCur.begin(), m_SumCur.end(), 0u);
  std::fill(m_SumPrev.begin(), m_SumPrev.end(), 0u);
  std::fill(m_LineCur.begin(), m_LineCur.end(), 0);
  std::fill(m_LinePrev.begin(), m_LinePrev.end(), 0);
}

int CCalcScale::IndividualQuickSetupForScan() {
  ZeroAll();
  return 0;
}

bool CCalcScale::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
  // A repeat pass copies the line again, so it must still hold the same data then. The copy is
  // needed because Up mixes the next input line with this one.
  if (bytes > 0) std::memcpy(m_LineCur.data(), line, static_cast<std::size_t>(bytes));
  return RunVariant(line, repeat);
}

bool CCalcScale::ProcessNormal_8(const unsigned char*, bool repeat) {
  const bool more = (this->*m_pScale)(repeat);
  // Counting only after the last pass keeps n the same for Down on a repeat, so its test for a
  // complete block row still holds.
  if (!more) ++m_NrInputLines;
  return more;
}

// Both widths share one path; the operation picks the sample type from m_b16BitCalc.
bool CCalcScale::ProcessNormal_16(const unsigned char* line, bool repeat) { return ProcessNormal_8(line, repeat); }

bool CCalcScale::UpGray(bool) { return m_b16BitCalc ? Up<1, std::uint16_t>() : Up<1, unsigned char>(); }
bool CCalcScale::UpColor(bool) { return m_b16BitCalc ? Up<3, std::uint16_t>() : Up<3, unsigned char>(); }
bool CCalcScale::DownGray(bool repeat) {
  return m_b16BitCalc ? Down<1, std::uint16_t>(repeat) : Down<1, unsigned char>(repeat);
}
bool CCalcScale::DownColor(bool repeat) {
  return m_b16BitCalc ? Down<3, std::uint16_t>(repeat) : Down<3, unsigned char>(repeat);
}

void CCalcScale::SwapLines(bool more) {
  if (!more) std::swap(m_LineCur, m_LinePrev);
}

void CCalcScale::SwapSums(bool more) {
  if (more) return;
  std::swap(m_SumCur, m_SumPrev);
  // The buffer swapped in holds an older block row, which AddToSums would add to. Lines need no
  // clearing, since the next copy overwrites them.
  std::fill(m_SumCur.begin(), m_SumCur.end(), 0u);
}

unsigned char* CCalcScale::OutputLine() {
  // On null the callers skip the pixels but still advance m_j and swap, so positions stay in step.
  if (m_pBufOut == nullptr) return nullptr;
  const int bytes = ScanPar::BytesPerLine(m_ImParsOutput);
  if (bytes > m_pBufOut->lBufferSize) RAISE_ENGINE_ERROR("Line longer than the output buffer");
  m_pBufOut->lNrUsed = bytes;
  return m_pBufOut->pData;
}

void CCalcScale::Empty() {
  if (m_pBufOut != nullptr) m_pBufOut->lNrUsed = 0;
}

template <int C, typename T>
bool CCalcScale::Up() {
  // Output line j at input line j / sy: y1 is the newest line, y0 the one before.
  const std::int64_t num = m_j * m_yNum;
  const std::int64_t whole = num / m_yDen;
  const bool exact = num % m_yDen == 0;
  // On an exact hit the wanted line becomes the newer of the pair, since the one after it has not
  // arrived. At 300 to 600 dpi, j = 0 gives y0 = -1 and wy = 16, so the zeroed m_LinePrev counts
  // nothing; j = 1 gives y0 = 0 and wy = 300 x 16 / 600 = 8.
  const std::int64_t y0 = exact ? whole - 1 : whole;
  const std::int64_t y1 = y0 + 1;
  const int wy = static_cast<int>((num - y0 * m_yDen) * 16 / m_yDen);
  unsigned char* outBytes = OutputLine();
  if (outBytes != nullptr) {
    const T* s1 = reinterpret_cast<const T*>(m_LineCur.data());
    const T* s0 = reinterpret_cast<const T*>(m_LinePrev.data());
    T* out = reinterpret_cast<T*>(outBytes);
    for (int x = 0; x < m_NrOut; ++x) {
      const std::size_t ux = static_cast<std::size_t>(x);
      const int a = C * m_x0[ux], b = C * m_x1[ux], wx = m_wx[ux];
      for (int k = 0; k < C; ++k) {
        const int v1 = s1[a + k] * (16 - wx) + s1[b + k] * wx;
        const int v0 = s0[a + k] * (16 - wx) + s0[b + k] * wx;
        out[C * x + k] = static_cast<T>((v1 * wy + v0 * (16 - wy)) / 256);
      }
    }
  }
  ++m_j;
  const bool more = y1 * m_yDen >= m_j * m_yNum;
  SwapLines(more);
  return more;
}

template <int C, typename T>
void CCalcScale::AddToSums() {
  const T* in = reinterpret_cast<const T*>(m_LineCur.data());
  std::uint32_t* sum = m_SumCur.data();
  const int n = ScanPar::ActualPixelsPerLine(m_ImParsInput);
  const int kx = m_kx;
  int i = 0;
  for (int block = 0; i < n; ++block) {
    std::uint32_t* s = sum + C * block;
    for (int t = 0; t < kx; ++t) {
      // A short last block takes the line's last pixel again until it is full.
      const T* p = in + C * std::min(i, n - 1);
      // A 32-bit sum holds at most 65537 full-scale 16-bit samples, which limits kx x ky.
      for (int k = 0; k < C; ++k) s[k] += p[k];
      ++i;
    }
  }
}

template <int C, typename T>
bool CCalcScale::Down(bool repeat) {
  // On a repeat the line is already in the sums and would count twice.
  if (!repeat) AddToSums<C, T>();
  const int n = m_NrInputLines;
  if (n % m_ky != m_ky - 1) {
    Empty();
    return false;
  }
  const std::int64_t num = m_j * m_yNum;
  std::int64_t y0 = num / m_yDen;
  if (num % m_yDen == 0) --y0;
  bool more = false;
  // Output line j needs the block rows up to the one just completed, (n + 1) / ky - 1.
  if (static_cast<std::int64_t>(m_j) * ScanPar::DpiY(m_ImParsInput) >
      static_cast<std::int64_t>(n) * ScanPar::RequestedDpiY(m_ImParsInput)) {
    Empty();
  } else {
    const std::int64_t wy = (num - y0 * m_yDen) * 16 / m_yDen;
    unsigned char* outBytes = OutputLine();
    if (outBytes != nullptr) {
      const std::uint32_t* s1 = m_SumCur.data();
      const std::uint32_t* s0 = m_SumPrev.data();
      T* out = reinterpret_cast<T*>(outBytes);
      // Takes out the kx x ky samples of a block and the 16 x 16 of the two weights in one
      // division, so truncation happens once.
      const std::int64_t divisor = static_cast<std::int64_t>(m_kx) * m_ky * 256;
      for (int x = 0; x < m_NrOut; ++x) {
        const std::size_t ux = static_cast<std::size_t>(x);
        const int a = C * m_x0[ux], b = C * m_x1[ux];
        const std::int64_t wx = m_wx[ux];
        for (int k = 0; k < C; ++k) {
          const std::int64_t v0 = s0[a + k] * (16 - wx) + s0[b + k] * wx;
          const std::int64_t v1 = s1[a + k] * (16 - wx) + s1[b + k] * wx;
          out[C * x + k] = static_cast<T>((v0 * (16 - wy) + v1 * wy) / divisor);
        }
      }
    }
    ++m_j;
    more = (y0 + 1) * m_yDen >= m_j * m_yNum;
  }
  SwapSums(more);
  return more;
}
