#pragma once

// Gives a page one of a list of standard lengths: a page that ends short of the next
// length is padded with white lines up to it, one that runs on past a length by fewer
// than a tolerance of lines is cut back to it, one that runs on further moves on to the
// next length. Lines pass straight into the next receiver's buffer; only the lines
// within the tolerance after each candidate length are held back. Every depth.
//
// A candidate that lies within the tolerance after the one before is passed over once
// the earlier one's held lines have gone out (they reach beyond it).
//
// The outgoing header carries the length the page will have when its length is
// announced (writers that place lines by it, bottom-up ones, rely on it), and an open
// length otherwise.

#include <cstdint>

#include "filters/filter_stage.h"

namespace QX {

struct FilterSnapLengthOptions {
  std::int32_t bufferLines = 0;  // tolerance B: lines held back after each candidate
  // Candidate lengths in lines, strictly ascending; the list ends at the first 0.
  std::int32_t lengths[32] = {};
};

class CFilterSnapLength : public CFilter {
 public:
  FilterSnapLengthOptions m_options;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Sends the held lines.
  ImageTransferResult FlushBuffer();
  // Pads with white lines up to the current candidate.
  ImageTransferResult FlushWhite();
  void Cleanup();

  // The length a page of `lines` lines gets under `options` (0 for an empty list).
  static std::int32_t SnappedLength(const FilterSnapLengthOptions& options, std::int64_t lines);
  // The byte added lines are filled with: white, or the brightest palette entry.
  static std::uint8_t FillByte(const ImageTransferHeader& header);

 private:
  // The candidate in force, 0 once the list is used up.
  std::int32_t Candidate() const;

  FilterSnapLengthOptions m_page;  // the options as the page opened
  std::int32_t m_iCandidates = 0;  // entries before the first 0
  std::int32_t m_iLineBytes = 0;
  StageBuffer m_hold;  // max(B, 1) lines
  std::int64_t m_iReceived = 0;
  std::int32_t m_iCandidate = 0;  // k
  std::int32_t m_iCandidateLength = 0;  // Candidate(), kept as k moves
  std::uint8_t m_uFill = 0xFF;
};

}  // namespace QX
