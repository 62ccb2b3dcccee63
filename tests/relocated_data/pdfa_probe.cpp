// A test module built from the library's own objects: it tells which data folder the
// library code found from where the module lies, and writes a one-page PDF/A document
// whose output intent profile comes from that folder. The public interface has no PDF
// entry, so the relocation test loads this module in place of the library.

#include <cstdio>
#include <string>
#include <vector>

#include "formats/pdf_doc_engine.h"

extern "C" __attribute__((visibility("default"))) int QxProbeWritePdfA(const char* path, char* folder,
                                                                        int folderSize) {
  std::snprintf(folder, static_cast<std::size_t>(folderSize), "%s", PdfDataFolder().c_str());
  CPDFDocEngine engine;
  if (int rc = engine.OpenPdfFileForWrite(path, QX_PDF_TYPE_PDFA, "relocated", QX_PDF_OUTPUT_INTENT_SRGB)) return rc;
  engine.AddPage();
  if (int rc = engine.AddImageFromScan(QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_RGB, 16, 0, 100, 0, 0)) return rc;
  std::vector<unsigned char> line(16 * 3);
  for (int y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < line.size(); ++x) line[x] = static_cast<unsigned char>(x * 5 + y * 30);
    if (int rc = engine.AddScanLine(line.data())) return rc;
  }
  if (int rc = engine.FinishImageFromScan()) return rc;
  engine.ClosePage();
  return engine.CloseWritePDF();
}
