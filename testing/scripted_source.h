#pragma once

// A source that plays pages of a given depth, width and length with reproducible
// pseudo-random line contents, and answers "no line yet" or "page stopped" where the
// test scripts it. RunDocument drives a source through the calling protocol of one
// document, as a line pump does.

#include <cstdint>
#include <map>
#include <vector>

#include "image/image_transfer.h"

namespace qx::testing {

class ScriptedSource : public QX::IImageTransferSource {
 public:
  ScriptedSource(QX::ColorDepthType depth, std::int32_t width, std::int32_t length, std::uint32_t seed = 1);

  // The header every page opens with; tests may change dpi, palette or the announced
  // length (the source always plays `length` lines).
  QX::ImageTransferHeader& Header() { return m_header; }
  std::size_t LineBytes() const { return m_lineBytes; }

  // Before line `line` (from 0) SendLine answers state 2 `times` times.
  void NoLineYetBefore(int line, int times) { m_noLineYet[line] = times; }
  // On reaching line `line` SendLine answers state 3 (the source stops the page).
  void StopAt(int line) { m_stopAt = line; }

  QX::ImageTransferResult OpenPage(int page) override;
  QX::ImageTransferResult SendLine() override;
  QX::ImageTransferResult SendFlush() override;
  QX::ImageTransferResult ClosePage() override;
  QX::ImageTransferResult CancelPage() override;

  // The contents of line `line` of every page, and of the whole page.
  std::vector<std::uint8_t> ExpectedLine(int line) const;
  std::vector<std::uint8_t> ExpectedPage() const;
  // Writes line `line` of a source with this seed.
  static void FillLine(std::uint32_t seed, int line, std::uint8_t* out, std::size_t bytes);

  int LinesSent() const { return m_iNextLine; }
  std::vector<int> PagesOpened() const { return m_pagesOpened; }

 private:
  QX::ImageTransferHeader m_header;
  std::int32_t m_iLength;
  std::uint32_t m_seed;
  std::size_t m_lineBytes;
  std::map<int, int> m_noLineYet;
  int m_stopAt = -1;
  int m_iNextLine = 0;
  std::vector<int> m_pagesOpened;
};

// Runs one document of `pages` pages on the source: OpenDocument; per page OpenPage,
// SendLine while it passes lines (state 2 is asked again at once), SendFlush,
// ClosePage; CloseDocument. A failure cancels the page and the document, ignoring
// their results. The outcome is the result that ended the document, whole: a page the
// source stopped ends with code 0 and state 3, so it cannot be mistaken for a
// transferred document (all zero).
QX::ImageTransferResult RunDocument(QX::IImageTransferSource& source, int pages = 1);

}  // namespace qx::testing
