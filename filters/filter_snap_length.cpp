/*
 * Ends a page at one of a list of ascending lengths, by filling it up or by leaving out a few
 * lines at its end. Lines before the current candidate go straight into the receiver's buffers;
 * the next bufferLines lines wait in m_hold. If the page ends while they wait, they are dropped;
 * if the buffer fills, they are sent after all and a later candidate applies. SnappedLength makes
 * the same walk on numbers alone, so the header can announce the length before any line arrives.
 */
#include "filters/filter_snap_length.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace QX {

namespace {

enum : int {
  eSnapInvalidColorDepth = 25,   // "Invalid colordepth"
  eSnapInvalidArgument = 14,     // "Collection-filter invalid argument": the lengths list
};

// A list with this many entries needs no closing 0.
constexpr int kMaxCandidates = 32;

// Entries before the first 0, or -1 when they are not positive and strictly ascending.
int CountCandidates(const FilterSnapLengthOptions& o) {
  int count = 0;
  for (; count < kMaxCandidates && o.lengths[count] != 0; ++count) {
    if (o.lengths[count] < 0 || (count > 0 && o.lengths[count] <= o.lengths[count - 1])) return -1;
  }
  return count;
}

}  // namespace

// With lengths 1100 and 1400 and 50 buffer lines, 1149 lines give 1100, 1150 give 1400, and 1450
// or more give 1450, the last candidate plus its held lines. An empty or disordered list gives 0.
std::int32_t CFilterSnapLength::SnappedLength(const FilterSnapLengthOptions& o, std::int64_t lines) {
  const int count = std::max(0, CountCandidates(o));
  if (count == 0) return 0;
  // The same walk as the page's: a candidate within the tolerance after the one before
  // has been passed by the time that one's held lines went out.
  std::int64_t sent = 0;
  for (int k = 0; k < count; ++k) {
    if (o.lengths[k] < sent) continue;
    if (lines < std::int64_t{o.lengths[k]} + o.bufferLines) return o.lengths[k];
    sent = std::int64_t{o.lengths[k]} + o.bufferLines;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(sent, INT32_MAX));
}

// Gives 0xFF without a palette, otherwise the index of the brightest entry, the first one on a
// tie. The weights add up to 0.9999, so white comes to 254.99 and rounds to 255.
std::uint8_t CFilterSnapLength::FillByte(const ImageTransferHeader& header) {
  if (header.paletteCount == 0) return 0xFF;
  if (header.paletteCount < 0) return 0;
  // The palette holds 256 entries whatever the count says.
  const int count = std::min(header.paletteCount, 256);
  int best = 0;
  std::uint8_t bestValue = 0;
  for (int i = 0; i < count; ++i) {
    const ImageTransferPaletteEntry& e = header.palette[i];
    const double r = e.red, g = e.green, b = e.blue;
    const auto value = static_cast<std::uint8_t>(
        static_cast<long>(std::lround(std::sqrt(0.2989 * r * r + 0.587 * g * g + 0.114 * b * b))) & 0xFF);
    if (i == 0 || value > bestValue) {
      best = i;
      bestValue = value;
    }
  }
  return static_cast<std::uint8_t>(best);
}

ImageTransferResult CFilterSnapLength::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const FilterSnapLengthOptions o = m_options;
    const std::int32_t lineBytes = UsableLineBytes(header.colorDepth, header.width);
    if (lineBytes == 0) return FilterError(eSnapInvalidColorDepth);
    // A list out of order would hold lines past the hold buffer.
    const int candidates = CountCandidates(o);
    if (candidates < 0 || o.bufferLines < 0) return FilterError(eSnapInvalidArgument);
    Cleanup();
    m_page = o;
    m_iCandidates = candidates;
    m_iLineBytes = lineBytes;
    m_uFill = FillByte(header);
    m_iReceived = 0;
    m_iCandidate = 0;
    m_iCandidateLength = Candidate();
    // Holds at least one line, because GetLine also hands out this buffer for lines that go
    // nowhere once the list is used up.
    m_hold = AllocateStageBuffer(std::int64_t{std::max(o.bufferLines, 1)} * lineBytes, 0);
    ImageTransferHeader out = header;
    out.length = header.length > 0 ? SnappedLength(o, header.length) : 0;
    return NextReceiver().OpenPage(out);
  });
}

std::int32_t CFilterSnapLength::Candidate() const {
  return m_iCandidate < m_iCandidates ? m_page.lengths[m_iCandidate] : 0;
}

unsigned char* CFilterSnapLength::GetLine() {
  return GuardGetLine([&]() -> unsigned char* {
    if (!m_hold) return nullptr;
    const std::int32_t v = m_iCandidateLength;
    if (v == 0) return m_hold.get();
    if (m_iReceived < v) return NextReceiver().GetLine();
    // The offset stays below bufferLines, since SubmitLine moves on to another candidate at v +
    // bufferLines.
    return m_hold.get() + (m_iReceived - v) * m_iLineBytes;
  });
}

ImageTransferResult CFilterSnapLength::SubmitLine() {
  return GuardStage([&] {
    const std::int32_t v = m_iCandidateLength;
    if (v == 0) {
      ++m_iReceived;  // the list is used up: lines go nowhere
      return ImageTransferResult{};
    }
    const std::int32_t B = m_page.bufferLines;
    ImageTransferResult r;
    if (m_iReceived < v) {
      r = NextReceiver().SubmitLine();
    } else if (m_iReceived == std::int64_t{v} + B - 1) {
      // The line just submitted is the last that fits. With bufferLines 0 the first branch takes
      // that line and nothing is held.
      r = FlushBuffer();
    }
    if (++m_iReceived == std::int64_t{B} + v) {
      // A candidate that lies within the tolerance after this one has been passed: the
      // held lines that reach beyond it have gone out.
      do {
        // With lengths 100, 120 and 200 and 50 buffer lines, 150 lines have gone out, so 120 is
        // skipped and 200 is next.
        ++m_iCandidate;
      } while (m_iCandidate < m_iCandidates && m_page.lengths[m_iCandidate] < m_iReceived);
      m_iCandidateLength = Candidate();
    }
    return r;
  });
}

ImageTransferResult CFilterSnapLength::FlushBuffer() {
  for (std::int32_t i = 0; i < m_page.bufferLines; ++i) {
    unsigned char* out = nullptr;
    ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    std::memcpy(out, m_hold.get() + std::int64_t{i} * m_iLineBytes, static_cast<std::size_t>(m_iLineBytes));
    r = NextReceiver().SubmitLine();
    if (r.Failed()) return r;
  }
  return {};
}

ImageTransferResult CFilterSnapLength::FlushWhite() {
  if (!m_hold) return {};
  const std::int32_t v = m_iCandidateLength;
  while (v != 0 && m_iReceived < v) {
    unsigned char* out = nullptr;
    ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    std::memset(out, m_uFill, static_cast<std::size_t>(m_iLineBytes));
    r = NextReceiver().SubmitLine();
    if (r.Failed()) return r;
    // Filled lines count as received, so a ClosePage after Flush adds no more.
    ++m_iReceived;
  }
  return {};
}

ImageTransferResult CFilterSnapLength::Flush() {
  return GuardStage([&] { return FlushWhite(); });
}

ImageTransferResult CFilterSnapLength::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult r = FlushWhite();
    // Held lines that did not fill the buffer are dropped here, which cuts the page to the
    // candidate's length.
    Cleanup();
    return ClosePageAfter(NextReceiver(), r);
  });
}

ImageTransferResult CFilterSnapLength::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

// An empty m_hold also stands for no open page: GetLine then returns null and FlushWhite does
// nothing.
void CFilterSnapLength::Cleanup() { m_hold.reset(); }

}  // namespace QX
