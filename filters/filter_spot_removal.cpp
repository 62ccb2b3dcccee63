#include "filters/filter_spot_removal.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace QX {

namespace {

constexpr int kDespeckleInvalidRow = 1069;  // "Despeckle Filter: Invalid color depth"
constexpr int kHolefillInvalidRow = 1070;   // "Holefill Filter: Invalid color depth"

// Walk directions, rows counting upwards (towards older lines): up, right, down, left.
constexpr int kDx[4] = {0, 1, 0, -1};
constexpr int kDy[4] = {1, 0, -1, 0};
// The directions tried after a move in each direction: turn right, straight on, turn
// left, back.
constexpr int kTry[4][4] = {{1, 0, 3, 2}, {2, 1, 0, 3}, {3, 2, 1, 0}, {0, 3, 2, 1}};

}  // namespace

CFilterDespeckle::CFilterDespeckle() : CFilterSpeckleBase(0, kDespeckleInvalidRow) {}

CFilterHolefill::CFilterHolefill() : CFilterSpeckleBase(1, kHolefillInvalidRow) {}

ImageTransferResult CFilterSpeckleBase::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    Cleanup();
    const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
    // A size below 1 has no group to erase and no first span to write: refused like a
    // wrong depth, the stage's only row.
    if (header.colorDepth != eColorDepthBW || bytes == 0 || size < 1) return FilterError(m_iRefusedRow);
    m_header = header;
    m_iWidth = header.width;
    m_iLineBytes = bytes;
    m_iSize = size;
    m_iWindowSize = std::int64_t{size} + 1;
    m_iStart = m_iFill = 0;
    m_input = AllocateStageBuffer(m_iLineBytes, 0xFF);
    m_window = AllocateStageBuffer(std::int64_t{m_iWindowSize} * m_iLineBytes, 0);
    m_rows.assign(static_cast<std::size_t>(m_iWindowSize), nullptr);
    m_spans.assign(static_cast<std::size_t>(m_iSize), Span{0, 0});
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterSpeckleBase::GetLine() { return m_input.get(); }

ImageTransferResult CFilterSpeckleBase::SubmitLine() {
  return GuardStage([&] {
    if (!m_input) throw std::logic_error("Despeckle or holefill line without an open page");
    return ProcessLine(m_input.get());
  });
}

ImageTransferResult CFilterSpeckleBase::SendOldest() {
  unsigned char* out = nullptr;
  const ImageTransferResult taken = TakeNextLine(NextReceiver(), out);
  if (taken.Failed()) return taken;
  std::memcpy(out, Window(m_iStart), static_cast<std::size_t>(m_iLineBytes));
  m_iStart = (m_iStart + 1) % m_iWindowSize;
  --m_iFill;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterSpeckleBase::ProcessLine(const std::uint8_t* line) {
  if (m_iFill > 0) EraseGroups(line);
  if (m_iFill == m_iWindowSize) {
    const ImageTransferResult sent = SendOldest();
    if (sent.Failed()) return sent;
  }
  std::memcpy(Window((m_iFill + m_iStart) % m_iWindowSize), line, static_cast<std::size_t>(m_iLineBytes));
  ++m_iFill;
  return {};
}

ImageTransferResult CFilterSpeckleBase::Flush() {
  return GuardStage([&] {
    if (m_input) {
      m_input.reset();
      // The end search runs once, and only on a full window.
      if (m_iFill == m_iWindowSize) EraseGroups(nullptr);
      while (m_iFill > 0) {
        const ImageTransferResult sent = SendOldest();
        if (sent.Failed()) return sent;
      }
    }
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterSpeckleBase::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult flushed = Flush();
    Cleanup();
    return ClosePageAfter(NextReceiver(), flushed);
  });
}

ImageTransferResult CFilterSpeckleBase::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterSpeckleBase::Cleanup() {
  m_input.reset();
  m_window.reset();
  m_rows.clear();
  m_spans.clear();
  m_iStart = m_iFill = m_iWindowSize = 0;
}

std::int32_t CFilterSpeckleBase::Find(const std::uint8_t* line, std::int32_t x, int bit) const {
  // Whole bytes without the bit are skipped at once: on a page of paper most bytes of
  // a line are white.
  const std::uint8_t none = bit ? 0x00 : 0xFF;
  while (x < m_iWidth) {
    if ((x & 7) == 0 && line[x >> 3] == none) {
      x += 8;
      continue;
    }
    if (((line[x >> 3] >> (7 - (x & 7))) & 1) == bit) return x;
    ++x;
  }
  return m_iWidth;
}

void CFilterSpeckleBase::EraseGroups(const std::uint8_t* incoming) {
  for (std::int64_t i = 0; i < m_iFill; ++i) {
    m_rows[static_cast<std::size_t>(i)] = Window((m_iFill + m_iStart - i - 1) % m_iWindowSize);
  }
  const std::uint8_t* row0 = m_rows[0];
  const int other = 1 - m_iTarget;
  for (std::int32_t x = Find(row0, 0, m_iTarget); x < m_iWidth; x = Find(row0, x, m_iTarget)) {
    const std::int32_t end = Find(row0, x, other);
    // A group that goes on in the line below is complete only once that line is row 0.
    if (incoming == nullptr || !IsTarget(incoming, x)) {
      if (WalkOutline(x, incoming) == Walk::Erase) {
        for (std::int32_t y = 0; y < m_iSpanCount; ++y) {
          std::uint8_t* line = m_rows[static_cast<std::size_t>(y)];
          const Span span = m_spans[static_cast<std::size_t>(y)];
          for (std::int32_t p = span.first; p <= span.last; ++p) {
            const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (p & 7));
            line[p >> 3] = static_cast<std::uint8_t>(m_iTarget ? line[p >> 3] & ~mask : line[p >> 3] | mask);
          }
        }
      }
    }
    x = end;
  }
}

CFilterSpeckleBase::Walk CFilterSpeckleBase::WalkOutline(std::int32_t x0, const std::uint8_t* incoming) {
  m_iSpanCount = 1;
  m_spans[0] = {x0, x0};
  std::int32_t minX = x0, maxX = x0, x = x0, y = 0;
  int last = 0;  // the walk starts as if it had come up from below its first pixel
  // The walk stays within a box of at most size x size pixels and each move follows
  // from position and direction alone, so it cannot take more steps than there are
  // such states without repeating one; the bound keeps a walk that never comes back to
  // its start finite.
  const std::int64_t maxSteps = 4 * std::int64_t{std::min(m_iSize, m_iWidth)} * std::min<std::int64_t>(m_iSize, m_iFill) + 4;
  for (std::int64_t step = 0; step < maxSteps; ++step) {
    int taken = -1;
    for (int d : kTry[last]) {
      const std::int32_t cx = x + kDx[d], cy = y + kDy[d];
      if (cx == x0 && cy == -1) return Walk::Erase;  // back below the start
      if (cx < 0 || cx >= m_iWidth || cy >= m_iFill) continue;
      if (cy == -1) {
        if (incoming != nullptr && IsTarget(incoming, cx)) return Walk::Keep;  // goes on below
        continue;
      }
      if (IsTarget(m_rows[static_cast<std::size_t>(cy)], cx)) {
        taken = d;
        x = cx;
        y = cy;
        break;
      }
    }
    if (taken < 0) return Walk::Erase;  // nowhere to go: the outline is closed
    if (taken == 0 && y >= m_iSize) return Walk::Keep;  // too high
    Span& span = m_spans[static_cast<std::size_t>(y)];
    switch (taken) {
      case 0:  // up
        if (y < m_iSpanCount) {
          if (x < span.first) span.first = x;
          if (x > span.last) span.last = x;
        } else {
          span = {x, x};
          ++m_iSpanCount;
        }
        break;
      case 2:  // down
        if (x < span.first) span.first = x;
        if (x > span.last) span.last = x;
        break;
      case 1:  // right
        if (x > span.last) span.last = x;
        if (x > maxX) {
          if (x - minX >= m_iSize) return Walk::Keep;  // too wide
          maxX = x;
        }
        break;
      default:  // left
        if (x < span.first) span.first = x;
        if (x < minX) {
          if (maxX - x >= m_iSize) return Walk::Keep;
          minX = x;
        }
        break;
    }
    last = taken;
  }
  return Walk::Keep;
}

}  // namespace QX
