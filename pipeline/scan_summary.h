#pragma once

// Pieces of the end-of-scan summaries the first and the last stage write into the engine
// log (each writes its own heading and order). Numbers in the stream's default format.

#include <functional>
#include <ostream>
#include <sstream>

namespace qx::pipeline {

// What a stage counted over a scan, and the time it took.
struct ScanTotals {
  long long bytes = 0;
  double seconds = 0;
  int bytesPerLine = 0;
  int lines = 0;
  int dpiY = 0;
};

// At log level 1 and above, writes `heading`, the totals and then what `rest` adds (in the
// stage's own order) to the engine log in one piece. An error raised while it is written
// (an unexpected colour count) is logged as "Error using critical sections in " + `stage`
// and goes no further: the scan still ends.
void LogScanSummary(const char* stage, const char* heading, const ScanTotals& totals,
                    const std::function<void(std::ostringstream& text)>& rest);

// "  Scanned ... (bytes) in ...", "  And : ... (lines) at ..." and, with a transport
// resolution, "  Or : ... (inch) ...".
void WriteScanTotals(std::ostream& text, long long bytes, double seconds, int bytesPerLine, int lines, int dpiY);
// The lines against the image height: exact match, mismatch, or only the lines received.
void WriteHeightMatch(std::ostream& text, int lines, int height);
// "  In Gray Tone " or "  In Color Tone "; for another count the summary so far goes to
// the engine log and "Unexpected number of colors per pixel" is raised.
void WriteTone(std::ostringstream& text, int colours);
// The average transfer speed (MB/s) and scan speed (inch/s).
void WriteSpeeds(std::ostream& text, long long bytes, int lines, int dpiY, double seconds);

}  // namespace qx::pipeline
