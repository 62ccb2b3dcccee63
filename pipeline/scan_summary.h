#pragma once

// Pieces of the end-of-scan summaries the first and the last stage write into the engine
// log (each writes its own heading and order). Numbers in the stream's default format.

#include <ostream>
#include <sstream>

namespace qx::pipeline {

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
