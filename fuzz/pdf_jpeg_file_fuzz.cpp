// A JPEG file placed whole on a PDF page, on any bytes: its header is read with libjpeg
// and its bytes copied into a document saved in a private folder of the run's own.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "formats/pdf_doc_engine.h"
#include "fuzz/fuzz_input_file.h"

namespace {

// A folder under the temporary folder for the document, removed at exit.
class OutputFolder {
 public:
  OutputFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx_fuzz_pdf_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~OutputFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  std::string File(const char* name) const { return m_path.empty() ? std::string() : m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::InputFile input;
  static OutputFolder output;
  const std::string path = input.Hold(data, size);
  const std::string document = output.File("document.pdf");
  CPDFDocEngine engine;
  if (engine.OpenPdfFileForWrite(document.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE) != 0) return 0;
  engine.AddPage();
  engine.AddImageFromFile(path.c_str(), QX_PDF_IMAGE_JPEG);
  engine.ClosePage();
  engine.CloseWritePDF();
  return 0;
}
