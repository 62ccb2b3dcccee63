/*
 * Plays scripted pages into a receiver and drives a source through a whole document. A line's
 * bytes depend on the seed and line number alone, so expected contents can be recomputed without
 * keeping what was sent. OpenPage rewinds the line counter, and SendLine advances it by a line at
 * a time until the script or the page length ends the page.
 */
#include "testing/scripted_source.h"

#include <cstring>

#include "image/image_result_codes.h"

namespace qx::testing {
namespace {

std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

ScriptedSource::ScriptedSource(QX::ColorDepthType depth, std::int32_t width, std::int32_t length, std::uint32_t seed)
    : m_iLength(length), m_seed(seed) {
  m_header.colorDepth = depth;
  m_header.width = width;
  m_header.length = length;
  const std::int64_t bytes = QX::LineBytes(depth, width);
  m_lineBytes = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

void ScriptedSource::FillLine(std::uint32_t seed, int line, std::uint8_t* out, std::size_t bytes) {
  std::uint64_t state = (static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint32_t>(line);
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    const std::uint64_t word = SplitMix(state);
    std::memcpy(out + i, &word, 8);
  }
  if (i < bytes) {
    const std::uint64_t word = SplitMix(state);
    std::memcpy(out + i, &word, bytes - i);
  }
}

std::vector<std::uint8_t> ScriptedSource::ExpectedLine(int line) const {
  std::vector<std::uint8_t> bytes(m_lineBytes);
  FillLine(m_seed, line, bytes.data(), bytes.size());
  return bytes;
}

std::vector<std::uint8_t> ScriptedSource::ExpectedPage() const {
  std::vector<std::uint8_t> bytes(m_lineBytes * static_cast<std::size_t>(m_iLength > 0 ? m_iLength : 0));
  for (int line = 0; line < m_iLength; ++line) {
    FillLine(m_seed, line, bytes.data() + m_lineBytes * static_cast<std::size_t>(line), m_lineBytes);
  }
  return bytes;
}

QX::ImageTransferResult ScriptedSource::OpenPage(int page) {
  m_pagesOpened.push_back(page);
  m_iNextLine = 0;
  return NextReceiver().OpenPage(m_header);
}

QX::ImageTransferResult ScriptedSource::SendLine() {
  // Tested before the page length, so StopAt with the length itself stops the page where it would
  // have run out of lines.
  if (m_iNextLine == m_stopAt) {
    return {0, QX::eTransferPageStopped};
  }
  if (m_iNextLine >= m_iLength) {
    return {0, QX::eTransferNoMoreLines};
  }
  // The count is used up here and OpenPage does not restore it, so a spent pause does not return
  // on later pages.
  auto wait = m_noLineYet.find(m_iNextLine);
  if (wait != m_noLineYet.end() && wait->second > 0) {
    --wait->second;
    return {0, QX::eTransferNoLineYet};
  }
  unsigned char* buffer = NextReceiver().GetLine();
  if (buffer == nullptr) {
    return QX::FilterError(QX::eFilterNextBufferNull);
  }
  FillLine(m_seed, m_iNextLine, buffer, m_lineBytes);
  // Counted before submission, so LinesSent includes a line the receiver then refuses.
  ++m_iNextLine;
  return NextReceiver().SubmitLine();
}

QX::ImageTransferResult ScriptedSource::SendFlush() { return NextReceiver().Flush(); }

QX::ImageTransferResult ScriptedSource::ClosePage() { return NextReceiver().ClosePage(); }

QX::ImageTransferResult ScriptedSource::CancelPage() { return NextReceiver().CancelPage(); }

QX::ImageTransferResult RunDocument(QX::IImageTransferSource& source, int pages) {
  QX::ImageTransferResult result = source.OpenDocument();
  if (result.Failed()) {
    source.CancelDocument();
    return result;
  }
  for (int page = 0; page < pages; ++page) {
    result = source.OpenPage(page);
    // True while the page is still in order; only running out of lines leaves the loop with it
    // set, and so leads to the flush.
    bool pageEnded = !result.Failed();
    while (pageEnded) {
      result = source.SendLine();
      if (result.Failed() || result.state == QX::eTransferPageStopped) {
        pageEnded = false;
      } else if (result.state == QX::eTransferNoMoreLines) {
        break;
      }
    }
    if (pageEnded) {
      result = source.SendFlush();
      pageEnded = !result.Failed();
    }
    if (!pageEnded) {
      source.CancelPage();
      source.CancelDocument();
      return result;
    }
    result = source.ClosePage();
    // A failed close cancels the document but not the page.
    if (result.Failed()) {
      source.CancelDocument();
      return result;
    }
  }
  return source.CloseDocument();
}

}  // namespace qx::testing
