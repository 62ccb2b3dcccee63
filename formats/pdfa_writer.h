#pragma once

// The PDF/A-1b document strategy: a PDF 1.4 header with a binary comment, an output
// intent with its ICC profile (read from the library's data folder, never the working
// directory), an XMP packet declaring PDF/A-1 conformance B, and a structure tree in
// which every image is a /Figure element tied to its marked content.

#include <cstdint>
#include <string>
#include <vector>

#include "formats/pdf_doc_engine.h"

class CPDFAWriter : public CBasePDFWriter {
 public:
  static constexpr const char* kSrgbProfileName = "sRGB Color Space Profile.icm";
  static constexpr const char* kAdobeRgbProfileName = "AdobeRGB1998.icc";

  explicit CPDFAWriter(CPDFDocEngine* engine) : CBasePDFWriter(engine) {}

  // The profile file of an output intent, and whether it can be read.
  static std::string ProfilePath(QX_PDF_OUTPUT_INTENT intent);
  static bool ProfileReadable(QX_PDF_OUTPUT_INTENT intent);
  // The XMP packet's text (title escaped for XML) as it goes into the document.
  static std::string XmpText(const CPDFDocEngine& engine, const std::string& uuid);

  void WritePDFHeader() override;
  void WriteDocCatalog(int pageTreeNumber) override;
  int WriteStaticItems(QX_PDF_OUTPUT_INTENT intent) override;
  void WriteStructureParent(int pageNumber, int pageIndex) override;
  int WriteImageMarkedContentHead(int imageNumber) override;
  int WriteImageMarkedContentEnd() override;
  void WritePageInfo() override;
  void WriteNonStaticItems() override;
  void RemoveOffsetNonStaticItems() override;
  void AddImage(int pageCounter, int pageNumber) override;
  void CancelPage(int pageCounter) override;

 private:
  struct tParentTreeEntry {
    std::int32_t key;
    std::int32_t pageNumber;
    std::vector<std::int32_t> elements;
  };

  int WriteOutputIntent(QX_PDF_OUTPUT_INTENT intent);
  int WriteFileTypeMetaData();
  void WriteTreeRoot();
  void WriteParentTree();
  void WriteStructualElements();

  std::int32_t m_metadataNumber = 0;
  std::int32_t m_rootNumber = 0;
  std::int32_t m_outputIntentNumber = 0;
  std::int32_t m_parentTreeNumber = 0;
  // The page counter of the page under way, -1 none; its entry is the last of m_entries.
  std::int32_t m_currentPageIndex = -1;
  std::int32_t m_imagesInEntry = 0;
  std::vector<tParentTreeEntry> m_entries;
};
