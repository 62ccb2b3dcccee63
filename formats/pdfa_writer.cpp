/*
 * Emits, through the document engine behind m_engine, what turns a PDF into a PDF/A-1b file:
 * binary header, catalog entries, output intent, XMP metadata and a structure tree of figures.
 * WriteDocCatalog reserves object numbers that later methods write under, so it has to run before
 * WriteStaticItems and WriteNonStaticItems. Images are tracked page by page: AddImage counts them,
 * WritePageInfo turns the count into structure elements, and WriteNonStaticItems lists those
 * elements in the tree root and the parent tree. AddOffset comes right before an object's "obj"
 * line, because the recorded offset has to point at that line.
 */
#include "formats/pdfa_writer.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The length of the UTF-8 sequence at text[i] when it is well formed and a character
// XML allows, else 0.
std::size_t XmlCharLength(const std::string& text, std::size_t i) {
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  // Permitted range of the second byte. The lead bytes 0xE0, 0xED, 0xF0 and 0xF4 narrow it; later
  // bytes use the full 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Control characters also count as length 1 here, so XmlText has to filter them itself.
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below: with size 5, i = 3 and n = 3, the sequence would end at 6 and is
  // rejected.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  // U+FFFE and U+FFFF are no XML characters.
  if (n == 3 && c == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) return 0;
  return n;
}

// The title as XML character data: the reserved characters as entities, control
// characters XML does not allow dropped, and every byte that is not part of a well-formed
// UTF-8 character (text in another encoding, a character cut by the title's length
// limit) replaced by U+FFFD, so the packet always parses.
std::string XmlText(const std::string& text) {
  std::string out;
  // The loop header has no increment; the branches move i themselves, by n for a multi-byte
  // character and otherwise by one.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t n = XmlCharLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving one byte finds the next lead byte again. A three-byte character cut to two bytes
      // thus gives two replacement characters.
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

// A version 4 identifier of RFC 4122 from the system's random source; empty when the
// source fails.
std::string RandomUuid() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
  // received. An error or a zero return gives up at once.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  // The high nibble becomes the version, 4: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The two top bits become binary 10, the variant: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
                b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace

std::string CPDFAWriter::ProfilePath(QX_PDF_OUTPUT_INTENT intent) {
  return PdfDataProfilePath(intent == QX_PDF_OUTPUT_INTENT_ADOBE_RGB ? kAdobeRgbProfileName : kSrgbProfileName);
}

bool CPDFAWriter::ProfileReadable(QX_PDF_OUTPUT_INTENT intent) {
  QX::CFileIccProfileReader profile(ProfilePath(intent));
  return profile.open() && profile.size() > 0;
}

void CPDFAWriter::WritePDFHeader() {
  const unsigned char binary[] = {'%', 0x80, 0x80, 0x80, 0x80, '\n'};
  m_engine->WriteFormat("%%%s\n", "PDF-1.4");
  m_engine->WriteToFile(binary, sizeof binary);
}

// Writes bare dictionary entries that refer forward to objects not yet written.
// WriteFileTypeMetaData, WriteTreeRoot and WriteOutputIntent later write under the numbers
// reserved here; without this call they would use the initial 0.
void CPDFAWriter::WriteDocCatalog(int pageTreeNumber) {
  m_engine->GetNextObjNumber(m_metadataNumber);
  m_engine->GetNextObjNumber(m_rootNumber);
  m_engine->GetNextObjNumber(m_outputIntentNumber);
  m_engine->WriteFormat("/Pages %d 0 R /StructTreeRoot %d 0 R/OutputIntents[ %d 0 R]/Metadata %d 0 R", pageTreeNumber,
                        m_rootNumber, m_outputIntentNumber, m_metadataNumber);
}

int CPDFAWriter::WriteStaticItems(QX_PDF_OUTPUT_INTENT intent) {
  if (const int rc = WriteOutputIntent(intent); rc != 0) return rc;
  return WriteFileTypeMetaData();
}

int CPDFAWriter::WriteOutputIntent(QX_PDF_OUTPUT_INTENT intent) {
  QX::CFileIccProfileReader profile(ProfilePath(intent));
  // Checked before the first byte goes out, so a missing or empty profile returns its error
  // without leaving a started object behind.
  const std::int64_t bytes = profile.open() ? profile.size() : -1;
  if (bytes <= 0) return CPDFDocEngine::kOpenNoOutputIntentProfile;
  m_engine->AddOffset(eObjOutputIntent, m_engine->GetCurrentOffset(), m_outputIntentNumber, 0, 0);
  m_engine->WriteFormat("%d 0 obj\n", m_outputIntentNumber);
  // The name ends up in PDF literal strings, where balanced parentheses like those of "(1998)"
  // need no escaping.
  const char* name = intent == QX_PDF_OUTPUT_INTENT_ADOBE_RGB ? "Adobe RGB (1998)" : "sRGB IEC61966-2.1";
  m_engine->WriteFormat("<</Type/OutputIntent/S/GTS_PDFA1/OutputCondition(%s)/OutputConditionIdentifier(%s)/Info(%s)",
                        name, name, name);
  int stream = 0;
  m_engine->GetNextObjNumber(stream);
  m_engine->WriteFormat("/DestOutputProfile %d 0 R\n", stream);
  m_engine->WriteObjTrailer();
  m_engine->AddOffset(eObjIccStream, m_engine->GetCurrentOffset(), stream, 0, 0);
  m_engine->WriteFormat("%d 0 obj\n", stream);
  // The compressed size is unknown until the data has been written, so /Length refers to a
  // separate object.
  int length = 0;
  m_engine->GetNextObjNumber(length);
  m_engine->WriteFormat("<</Length %d 0 R\n/Filter /FlateDecode\n /N 3>>\nstream\n", length);
  const std::int64_t compressed = m_engine->FlateCompressFileToOutput(profile, bytes, length);
  return compressed < 0 ? CPDFDocEngine::kOpenNoOutputIntentProfile : 0;
}

std::string CPDFAWriter::XmpText(const CPDFDocEngine& engine, const std::string& uuid) {
  int year, month, day, hour, minute, second, zh, zm;
  engine.GetCreationDate(year, month, day, hour, minute, second, zh, zm);
  char zone[32] = "Z";
  // A zero offset stays "Z". Both parts are tested for the sign because minus 30 minutes has zh =
  // 0 and zm = -30, giving "-00:30".
  if (zh != 0 || zm != 0) {
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", (zh < 0 || zm < 0) ? '-' : '+', std::abs(zh), std::abs(zm));
  }
  char date[128];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d%s", year, month, day, hour, minute, second, zone);
  std::string x;
  auto line = [&x](int spaces, const std::string& text, bool end = true) {
    x.append(static_cast<std::size_t>(spaces), ' ');
    x += text;
    if (end) x += '\n';
  };
  line(0, "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
  line(4, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">");
  line(6, "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">");
  line(6, "<rdf:Description rdf:about=\"\" xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\">");
  line(10, "<xmpMM:DocumentID>uuid:" + uuid + "</xmpMM:DocumentID>");
  line(8, "</rdf:Description>");
  line(8, "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">");
  line(10, std::string("<xmp:ModifyDate>") + date + "</xmp:ModifyDate>");
  line(10, std::string("<xmp:MetadataDate>") + date + "</xmp:MetadataDate>");
  line(10, std::string("<xmp:CreateDate>") + date + "</xmp:CreateDate>");
  line(8, "</rdf:Description>");
  line(8, "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">");
  line(10, "<pdfaid:part>1</pdfaid:part>");
  line(10, "<pdfaid:conformance>B</pdfaid:conformance>");
  line(8, "</rdf:Description>");
  line(8, "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">");
  line(8, std::string("<pdf:Producer>") + CPDFDocEngine::kProducer + " " + CPDFDocEngine::kProducerVersion +
              "</pdf:Producer>");
  line(8, "</rdf:Description>");
  line(8, "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">");
  line(10, "<dc:title>");
  line(12, "<rdf:Alt>");
  // The title is free text that may hold markup characters or broken UTF-8, hence the detour
  // through XmlText.
  line(14, "<rdf:li xml:lang=\"x-default\">" + XmlText(engine.GetTitle()) + "</rdf:li>");
  line(12, "</rdf:Alt>");
  line(10, "</dc:title>");
  line(8, "</rdf:Description>");
  line(6, "</rdf:RDF>");
  line(4, "</x:xmpmeta>");
  line(0, "<?xpacket end=\"r\"?>", false);
  for (int i = 0; i < 25; ++i) line(0, std::string(100, ' '));
  return x;
}

int CPDFAWriter::WriteFileTypeMetaData() {
  // Fetched before any output, so a failing random source leaves no started object. Its code is
  // one above that of a missing profile, which keeps the two apart.
  const std::string uuid = RandomUuid();
  if (uuid.empty()) return CPDFDocEngine::kOpenNoOutputIntentProfile + 1;
  m_engine->AddOffset(eObjMetadata, m_engine->GetCurrentOffset(), m_metadataNumber, 0, 0);
  m_engine->WriteFormat("%d 0 obj\n", m_metadataNumber);
  int length = 0;
  m_engine->GetNextObjNumber(length);
  // The packet goes out uncompressed, without a /Filter, as PDF/A-1 demands of metadata streams.
  m_engine->WriteFormat("<</Length %d 0 R/Type/Metadata/Subtype/XML>>\n", length);
  m_engine->WriteFormat("stream\n");
  const std::string text = XmpText(*m_engine, uuid);
  m_engine->WriteToFile(text.data(), text.size());
  m_engine->WriteFormat("\nendstream\nendobj\n");
  // The length covers the packet alone, not the line break written before "endstream".
  m_engine->WriteImageLengthObj(length, text.size(), eObjLength);
  return 0;
}

// The value is the page's key into the parent tree, so it has to equal the key AddImage stores,
// pageCounter - 1.
void CPDFAWriter::WriteStructureParent(int, int pageIndex) { m_engine->WriteFormat("/StructParents %d\n", pageIndex); }

int CPDFAWriter::WriteImageMarkedContentHead(int imageNumber) {
  return static_cast<int>(m_engine->WriteFormat("/Figure<</MCID %d>>BDC\n", imageNumber - 1));
}

int CPDFAWriter::WriteImageMarkedContentEnd() { return static_cast<int>(m_engine->WriteFormat("EMC\n")); }

// The first image of a page opens its entry, later ones only raise the count. Keys start at 0:
// pageCounter 3 gives key 2.
void CPDFAWriter::AddImage(int pageCounter, int pageNumber) {
  if (pageCounter != m_currentPageIndex) {
    m_entries.push_back({pageCounter - 1, pageNumber, {}});
    m_imagesInEntry = 0;
    m_currentPageIndex = pageCounter;
  }
  ++m_imagesInEntry;
}

void CPDFAWriter::WritePageInfo() {
  // The value -1 means no image since the start or since CancelPage; skipping then also avoids
  // calling back() on an empty m_entries.
  if (m_currentPageIndex >= 0) WriteStructualElements();
}

void CPDFAWriter::WriteStructualElements() {
  tParentTreeEntry& entry = m_entries.back();
  for (int i = 0; i < m_imagesInEntry; ++i) {
    int element = 0;
    m_engine->GetNextObjNumber(element);
    m_engine->AddOffset(eObjStructElem, m_engine->GetCurrentOffset(), element, 0, 0);
    m_engine->WriteFormat("%d 0 obj\n", element);
    m_engine->WriteFormat("<</Type/StructElem\n");
    m_engine->WriteFormat("/S/Figure\n");
    m_engine->WriteFormat("/P %d 0 R\n", m_rootNumber);
    m_engine->WriteFormat("/Pg %d 0 R\n", entry.pageNumber);
    // The index is the marked-content number, which WriteImageMarkedContentHead writes as
    // imageNumber - 1. Three images give 0, 1 and 2, so both sides must count alike.
    m_engine->WriteFormat("/K [%d ]\n", i);
    m_engine->WriteFormat(">>\nendobj\n");
    // Order matters: a reader finds the element for marked content n at position n of the page's
    // parent tree array.
    entry.elements.push_back(element);
  }
}

void CPDFAWriter::WriteNonStaticItems() {
  // Has to come first, since it obtains the m_parentTreeNumber that WriteParentTree writes under.
  WriteTreeRoot();
  WriteParentTree();
}

void CPDFAWriter::WriteTreeRoot() {
  m_engine->AddOffset(eObjStructTreeRoot, m_engine->GetCurrentOffset(), m_rootNumber, 0, 0);
  m_engine->WriteFormat("%d 0 obj\n", m_rootNumber);
  m_engine->GetNextObjNumber(m_parentTreeNumber);
  m_engine->WriteFormat("<</Type/StructTreeRoot/ParentTree %d 0 R\n/K[ ", m_parentTreeNumber);
  for (const tParentTreeEntry& entry : m_entries) {
    for (const std::int32_t element : entry.elements) m_engine->WriteFormat("%d 0 R ", element);
  }
  m_engine->WriteFormat("]\n>>\nendobj\n");
}

void CPDFAWriter::WriteParentTree() {
  // Written even without entries: the tree root names it.
  m_engine->AddOffset(eObjParentTree, m_engine->GetCurrentOffset(), m_parentTreeNumber, 0, 0);
  m_engine->WriteFormat("%d 0 obj\n<</Nums[\n", m_parentTreeNumber);
  for (const tParentTreeEntry& entry : m_entries) {
    if (entry.elements.empty()) continue;
    m_engine->WriteFormat("%d [", entry.key);
    for (const std::int32_t element : entry.elements) m_engine->WriteFormat(" %d 0 R", element);
    m_engine->WriteFormat("]\n");
  }
  m_engine->WriteFormat("]>>\nendobj\n");
}

// Withdraws the offsets of the two objects WriteNonStaticItems registers. Should that run again,
// the root keeps its number while the parent tree asks for a new one.
void CPDFAWriter::RemoveOffsetNonStaticItems() {
  m_engine->RemoveOffset(m_parentTreeNumber);
  m_engine->RemoveOffset(m_rootNumber);
}

void CPDFAWriter::CancelPage(int pageCounter) {
  // With pageCounter 3, keys 0 to 2 stay and keys from 3 up go.
  std::erase_if(m_entries, [pageCounter](const tParentTreeEntry& e) { return e.key >= pageCounter; });
  // Makes the next AddImage open a new entry even when it gets the same page counter as before.
  m_currentPageIndex = -1;
}
