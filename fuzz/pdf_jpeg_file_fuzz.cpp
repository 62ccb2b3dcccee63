// A JPEG file placed whole on a PDF page, on any bytes: its header is read with libjpeg
// and its bytes copied into a document written to /dev/null.

#include <cstdint>
#include <cstdio>

#include "formats/pdf_doc_engine.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::InputFile input;
  const std::string path = input.Hold(data, size);
  CPDFDocEngine engine;
  if (engine.OpenPdfFileForWrite("/dev/null", QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE) != 0) return 0;
  engine.AddPage();
  engine.AddImageFromFile(path.c_str(), QX_PDF_IMAGE_JPEG);
  engine.ClosePage();
  engine.CloseWritePDF();
  return 0;
}
