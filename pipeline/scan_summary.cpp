/*
 * Builds the end-of-scan text in a local stream that reaches the engine log only once it is
 * complete. LogScanSummary writes the heading and totals, then passes the stream to the caller's
 * callback, which can append the height, tone and speed parts. An exception on the way discards
 * the unlogged text.
 */
#include "pipeline/scan_summary.h"

#include "engine/engine_log.h"

namespace qx::pipeline {

void LogScanSummary(const char* stage, const char* heading, const ScanTotals& totals,
                    const std::function<void(std::ostringstream& text)>& rest) {
  try {
    // Below level 1 `rest` is not called either, so it can't carry work the scan depends on.
    if (g_iLogLevel < 1) return;
    std::ostringstream text;
    text << heading;
    WriteScanTotals(text, totals.bytes, totals.seconds, totals.bytesPerLine, totals.lines, totals.dpiY);
    rest(text);
    CLog::GetLog() << text.str();
  } catch (...) {
    ENGINE_LOG(0) << "Error using critical sections in " << stage << "\n";
  }
}

void WriteScanTotals(std::ostream& text, long long bytes, double seconds, int bytesPerLine, int lines, int dpiY) {
  text << "  Scanned " << bytes << " (bytes) in " << seconds << " (seconds) (number of bytes per line: " << bytesPerLine
       << ")\n";
  text << "  And : " << lines << " (lines) at " << dpiY << " (dpi in transport direction)\n";
  // Whole inches only: 3500 lines at 600 dpi print 5. The test also prevents an integer division
  // by zero.
  if (dpiY > 0) text << "  Or : " << lines / dpiY << " (inch) in transport direction\n";
}

void WriteHeightMatch(std::ostream& text, int lines, int height) {
  if (height != 0 && lines != 0) {
    text << (lines == height ? "     Exact match: m_NrLines: " : "     Mismatch: m_NrLines: ") << lines
         << ", m_ImParsInput.height: " << height << "\n";
  } else {
    text << "     Received: m_NrLines: " << lines << "\n";
  }
}

void WriteTone(std::ostringstream& text, int colours) {
  if (colours == 1) {
    text << "  In Gray Tone \n";
  } else if (colours == 3) {
    text << "  In Color Tone \n";
  } else {
    // Raising skips the caller's final write, so the text gathered so far is logged here first.
    CLog::GetLog() << text.str();
    RAISE_ENGINE_ERROR("Unexpected number of colors per pixel");
  }
}

void WriteSpeeds(std::ostream& text, long long bytes, int lines, int dpiY, double seconds) {
  // 104857600 bytes in 2 seconds print 50.
  text << "  Average transfer speed : " << static_cast<double>(bytes) / seconds / 1024 / 1024 << " (MB/s)\n";
  text << "  Average scan speed : " << (static_cast<double>(lines) / dpiY) / seconds << " (inch/s)\n";
}

}  // namespace qx::pipeline
