/*
 * Builds a PDF or PDF/A file out of page images, scanned line by line or copied from JPEG files,
 * writing the objects in sequence as they arrive. Objects get running numbers, their byte offsets
 * are collected in m_offsets, and the tail (info, page tree, cross-reference table, trailer) is
 * made from that list. The order of calls is open, add a page, add images, finish each scanned
 * image, close the page, close the document. FlushPDF puts a provisional tail after the data so
 * far, and the next addition seeks back over it. A failed write sets m_failed, and the document is
 * then not saved.
 */
#include "formats/pdf_doc_engine.h"

#include <dlfcn.h>
#include <md5.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

#include "formats/pdf_image_writers.h"
#include "formats/pdfa_writer.h"

#ifndef QX_DATA_DIR
#define QX_DATA_DIR "/usr/local/share/qx_sdk"
#endif
// The data folder as seen from the folder the library is installed in.
#ifndef QX_DATA_DIR_FROM_LIBRARY
#define QX_DATA_DIR_FROM_LIBRARY "../share/qx_sdk"
#endif

namespace {

// The limit counts input bytes before escaping: 254 opening parentheses still give 510 characters
// with the delimiters.
constexpr std::size_t kMaxText = 254;  // keys, values and titles are cut to this

// Guards gDataFolder, which the whole process shares. PdfDataFolder returns a copy, so a caller
// holds no reference to it once the lock is gone.
std::mutex gDataFolderMutex;
// Empty means that no folder was set and the installed one applies.
std::string gDataFolder;

// The text as a PDF literal string: cut to 254 characters, then the characters the
// string syntax reserves escaped, so no text can close the string or add objects.
std::string PdfString(const char* text) {
  std::string out = "(";
  const std::size_t n = std::min(std::strlen(text), kMaxText);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      // A PDF reader takes a bare carriage return inside a literal string as a line feed, so line
      // ends are escaped to keep the text as given.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += ')';
  return out;
}

// The text as a PDF name: every byte outside the regular characters as #xx.
std::string PdfName(const char* text) {
  std::string out = "/";
  const std::size_t n = std::min(std::strlen(text), kMaxText);
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits.
    // The key "A B/C" becomes /A#20B#2FC.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>[]{}/%#", c) != nullptr) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "#%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The enum value is the index, so the table must keep the enum's order. QX_PDF_META_CUSTOM has no
// entry here; AddMetaData and AddDateMetaData turn it away before they call.
const char* MetaKey(QX_PDF_META_DATA kind) {
  static const char* const kKeys[] = {"/Title",   "/Author",        "/Subject", "/Keywords",
                                      "/Creator", "/CreationDate", "/ModDate"};
  return kKeys[kind];
}

// The folder of the file that holds this code (the shared library, or a program linked
// with it), absolute, with a trailing slash; empty when the loader does not tell. For the
// main program the loader gives the name it was started by, which may be relative to the
// working directory at start: the kernel's link to the running file stands in for it.
// Any other relative name is refused, as it would depend on the working directory.
std::string CodeFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&CodeFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string file = info.dli_fname;
  Dl_info program{};
  // AT_PHDR gives the address of the main program's own headers. If that address has the same load
  // base as this function, the code is linked into the program and not into a shared library.
  const auto* programHeaders = reinterpret_cast<const void*>(::getauxval(AT_PHDR));
  if (programHeaders != nullptr && ::dladdr(programHeaders, &program) != 0 && program.dli_fbase == info.dli_fbase) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};  // cut: not the whole name
    // readlink adds no terminator, so the length it returned has to bound the name.
    file.assign(path, static_cast<std::size_t>(length));
  }
  if (file.empty() || file[0] != '/') return {};
  // Keeps the slash: /opt/app/lib/libqx.so gives /opt/app/lib/. The search cannot fail, as the
  // name starts with a slash.
  return file.substr(0, file.rfind('/') + 1);
}

// The data folder the library was installed with, found from where the library lies now,
// so that a tree installed into another prefix than the configured one (or moved as a
// whole) still finds its profiles; else the configured one. A relative name is never
// taken: it would depend on the working directory.
const std::string& InstalledDataFolder() {
  // Worked out once, on first use, and kept for the life of the process; the language makes this
  // initialisation safe between threads. A tree moved after that is not noticed.
  static const std::string folder = [] {
    const std::string beside = CodeFolder();
    struct stat status {};
    if (!beside.empty() && ::stat((beside + QX_DATA_DIR_FROM_LIBRARY).c_str(), &status) == 0 &&
        S_ISDIR(status.st_mode)) {
      return beside + QX_DATA_DIR_FROM_LIBRARY;
    }
    return std::string(QX_DATA_DIR);
  }();
  return folder;
}

}  // namespace

std::string PdfDataFolder() {
  std::lock_guard<std::mutex> lock(gDataFolderMutex);
  return gDataFolder.empty() ? InstalledDataFolder() : gDataFolder;
}

// Holds for the whole process, not for one document. An empty string brings back the installed
// folder.
void SetPdfDataFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gDataFolderMutex);
  gDataFolder = folder;
}

std::string PdfDataProfilePath(const char* name) { return PdfDataFolder() + "/" + name; }

void CPDFWriter::WritePDFHeader() { m_engine->WriteFormat("%%%s%c", "PDF-1.6", 13); }

// Adds to the catalog dictionary that OpenPdfFileForWrite has begun and closes afterwards, so it
// must not write the closing brackets itself.
void CPDFWriter::WriteDocCatalog(int pageTreeNumber) { m_engine->WriteFormat("/Pages %d %d R%c", pageTreeNumber, 0, 13); }

CPDFDocEngine::CPDFDocEngine() = default;

CPDFDocEngine::~CPDFDocEngine() {
  // The image writer was handed the file when its image was opened, so it goes before the file is
  // discarded.
  m_imageWriter.reset();
  m_writer.reset();
  m_file.Discard();  // a document not closed is not complete
}

// Leaves m_info alone, because OpenPdfFileForWrite has stored the title there just before.
// m_maxPageLength returns to 0, which AddScanLine reads as no limit, so a limit set before opening
// does not carry over.
void CPDFDocEngine::ResetDocument() {
  m_page.reset();
  m_iccProfiles.clear();
  m_palettes.clear();
  m_offsets.clear();
  m_currentOffset = 0;
  m_maxPageLength = 0;
  m_lastObjNumber = 0;
  m_imageWriter.reset();
  m_flushed = false;
  m_pageCounter = 0;
  m_autoPages = 0;
  m_pageStartNumber = 0;
  m_pageStartOffset = 0;
  m_failed = false;
}

// The values are day, month, year, hour, minute, second, zone hours and zone minutes.
// ResetDocument does not clear m_fixedDate, so the date stays in force for later documents of this
// engine; it also feeds the ID in the trailer.
void CPDFDocEngine::SetCreationDateForTest(const int date[8]) {
  std::copy(date, date + 8, m_creationDate);
  m_fixedDate = true;
}

void CPDFDocEngine::AddCreationTime() {
  if (!m_fixedDate) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const long offset = local.tm_gmtoff;  // seconds east of UTC
    m_creationDate[0] = local.tm_mday;
    m_creationDate[1] = local.tm_mon + 1;
    m_creationDate[2] = local.tm_year + 1900;
    m_creationDate[3] = local.tm_hour;
    m_creationDate[4] = local.tm_min;
    m_creationDate[5] = local.tm_sec;
    // Both divisions cut toward zero, so hours and minutes share the sign: -12600 seconds give -3
    // and -30. An offset of -1800 gives 0 and -30, which is why AddDateMetaData looks at both
    // parts to find a zone west of UTC.
    m_creationDate[6] = static_cast<int>(offset / 3600);
    m_creationDate[7] = static_cast<int>((offset % 3600) / 60);
  }
  const int* d = m_creationDate;
  AddDateMetaData(QX_PDF_META_CREATION_DATE, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void CPDFDocEngine::GetCreationDate(int& year, int& month, int& day, int& hour, int& minute, int& second,
                                    int& zoneHours, int& zoneMinutes) const {
  day = m_creationDate[0];
  month = m_creationDate[1];
  year = m_creationDate[2];
  hour = m_creationDate[3];
  minute = m_creationDate[4];
  second = m_creationDate[5];
  zoneHours = m_creationDate[6];
  zoneMinutes = m_creationDate[7];
}

// Returns 0 on success, 1 for arguments it refuses, 2 when the file cannot be created,
// kOpenNoOutputIntentProfile for an unreadable profile, or the code of WriteStaticItems. Arguments
// are checked first, so a refused call leaves a document that is still open untouched.
int CPDFDocEngine::OpenPdfFileForWrite(const char* path, QX_PDF_TYPE type, const char* title,
                                       QX_PDF_OUTPUT_INTENT intent) {
  if (path == nullptr) return 1;
  // PDF/A needs one of the two output intents; a plain PDF must be given none.
  if (type == QX_PDF_TYPE_PDFA ? (intent != QX_PDF_OUTPUT_INTENT_SRGB && intent != QX_PDF_OUTPUT_INTENT_ADOBE_RGB)
                               : intent != QX_PDF_OUTPUT_INTENT_NONE) {
    return 1;
  }
  // The earlier document has to be finished before m_info, m_path and m_fileName are replaced,
  // since its tail is written from them.
  if (m_file.IsOpen()) CloseWritePDF();
  m_info.clear();
  m_path = path;
  // WritePDFTrailer hashes this copy. With at most 259 bytes, the name, the date and the offset
  // fit its 512-byte block together.
  m_fileName.assign(path, std::min<std::size_t>(std::strlen(path), 259));
  m_title = title != nullptr ? std::string(title, std::min(std::strlen(title), kMaxText)) : "QX LIB Doc";
  AddMetaData(QX_PDF_META_TITLE, m_title.c_str());
  ResetDocument();
  if (type == QX_PDF_TYPE_PDFA) {
    m_writer = std::make_unique<CPDFAWriter>(this);
  } else {
    m_writer = std::make_unique<CPDFWriter>(this);
  }
  AddCreationTime();
  // A PDF/A document whose output intent profile cannot be read is refused before the
  // file is created, so nothing is left at the path.
  if (type == QX_PDF_TYPE_PDFA && !CPDFAWriter::ProfileReadable(intent)) return kOpenNoOutputIntentProfile;
  if (!m_file.Create(m_path)) return 2;
  m_writer->WritePDFHeader();
  // The catalog.
  int catalog = 0;
  // The catalog must take the first number after ResetDocument, because WritePDFTrailer names
  // object 1 as the root.
  GetNextObjNumber(catalog);
  AddOffset(eObjCatalog, m_currentOffset, catalog, 0, 0);
  WriteFormat("%d %d obj%c<<%c%s%c", catalog, 0, 13, 13, "/Type /Catalog", 13);
  // The page tree's number is reserved now, as the catalog and each page refer to it. The object
  // itself is written by WritePageList in the tail, when the pages are known.
  GetNextObjNumber(m_pageTreeNumber);
  m_writer->WriteDocCatalog(m_pageTreeNumber);
  WriteObjTrailer();
  const int rc = m_writer->WriteStaticItems(intent);
  if (rc != 0) {
    // The file exists by now, so a failure has to discard it instead of leaving a started document
    // open.
    CancelDocument();
    return rc;
  }
  return 0;
}

int CPDFDocEngine::AddMetaData(QX_PDF_META_DATA kind, const char* text) {
  if (text == nullptr || kind < 0 || kind >= QX_PDF_META_CUSTOM) return 1;
  SetInfo({kind, MetaKey(kind), PdfString(text)});
  return 0;
}

int CPDFDocEngine::AddDateMetaData(QX_PDF_META_DATA kind, int day, int month, int year, int hour, int minute,
                                   int second, int zoneHours, int zoneMinutes) {
  if (kind != QX_PDF_META_CREATION_DATE && kind != QX_PDF_META_MOD_DATE) return 1;
  const bool west = zoneHours < 0 || zoneMinutes < 0;
  char value[96];
  // 5 March 2024, 14:07:09 at zone +5:30 gives (D:20240305140709+05'30'). The sign is printed once
  // in front, so both zone parts go in without theirs.
  std::snprintf(value, sizeof value, "(D:%d%02d%02d%02d%02d%02d%c%02d'%02d')", year, month, day, hour, minute, second,
                west ? '-' : '+', std::abs(zoneHours), std::abs(zoneMinutes));
  SetInfo({kind, MetaKey(kind), value});
  return 0;
}

int CPDFDocEngine::AddCustomMetaData(const char* key, const char* text) {
  if (key == nullptr || text == nullptr) return 1;
  SetInfo({QX_PDF_META_CUSTOM, PdfName(key), PdfString(text)});
  return 0;
}

void CPDFDocEngine::SetInfo(tPdfMetaData entry) {
  // A key stands once in the info dictionary: a later entry replaces the earlier one.
  for (tPdfMetaData& e : m_info) {
    // Compared by key and not by kind, since custom entries share one kind. A custom key "Title"
    // therefore replaces the standard title, and the entry keeps its place in the list.
    if (e.key == entry.key) {
      e = std::move(entry);
      return;
    }
  }
  m_info.push_back(std::move(entry));
}

// Callers pass m_currentOffset before they write the object's first byte. The owner is the page
// number for a content stream and 0 for other kinds. The order of entries counts too:
// WritePageList lists the pages in it.
void CPDFDocEngine::AddOffset(_OBJ_TYPE kind, std::uint64_t offset, int number, int generation, int owner) {
  m_offsets.push_back({kind, offset, number, generation, owner});
}

// Content streams must match by owning page as well as by number. The result is false when no
// entry matched, and nothing has changed then.
bool CPDFDocEngine::SetOffset(_OBJ_TYPE kind, int number, int owner, std::uint64_t offset) {
  bool found = false;
  for (tPdfOffset& o : m_offsets) {
    if (o.kind != kind || o.number != number || (kind == eObjContent && o.owner != owner)) continue;
    o.offset = offset;
    found = true;
  }
  return found;
}

bool CPDFDocEngine::SetPageOffset(int number, std::uint64_t offset) { return SetOffset(eObjPage, number, 0, offset); }

bool CPDFDocEngine::SetImageOffset(int number, std::uint64_t offset) { return SetOffset(eObjImage, number, 0, offset); }

void CPDFDocEngine::SetResourceOffset(int pageNumber, std::uint64_t offset) {
  for (tPdfOffset& o : m_offsets) {
    if (o.kind == eObjContent && o.owner == pageNumber) o.offset = offset;
  }
}

// Drops the first entry with this number. The cross-reference table is no numbered object and is
// kept under -1, so FlushPDF passes -1 to remove it.
void CPDFDocEngine::RemoveOffset(int number) {
  auto it = std::find_if(m_offsets.begin(), m_offsets.end(), [number](const tPdfOffset& o) { return o.number == number; });
  if (it != m_offsets.end()) m_offsets.erase(it);
}

bool CPDFDocEngine::WriteToFile(const void* bytes, std::size_t length) {
  // Counts the bytes even when the write fails. The offsets may then be wrong, but m_failed keeps
  // CloseWritePDF from saving the document.
  m_currentOffset += length;
  if (m_file.Stream() == nullptr || std::fwrite(bytes, 1, length, m_file.Stream()) != length) {
    m_failed = true;
    return false;
  }
  return true;
}

// Returns the bytes formatted, which WriteResourceDirectory adds up into a stream length. Text of
// 512 characters or more is formatted a second time into a buffer of the size the first pass
// reported.
std::size_t CPDFDocEngine::WriteFormat(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) {
    m_failed = true;
    return 0;
  }
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    WriteToFile(buffer, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  // The first pass has used up the argument list, so it must be started again. The extra byte in
  // the buffer is for the terminator, which is not written to the file.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  WriteToFile(big.data(), static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

// Leaves the dictionary open: the caller ends it with WriteObjTrailer, or with its own brackets
// when a stream follows. The text goes out through WriteToFile, so a percent sign in it is not
// taken as a format.
void CPDFDocEngine::WriteObjHeader(int number, int generation, const char* text) {
  WriteFormat("%d %d obj%c<<%c", number, generation, 13, 13);
  WriteToFile(text, std::strlen(text));
}

void CPDFDocEngine::WriteObjTrailer() { WriteFormat(">>%cendobj%c", 13, 13); }

// Writes an object that is a bare integer. Stream headers refer to it for a length or height that
// is not known until the data has been written.
void CPDFDocEngine::WriteImageLengthObj(int number, std::uint64_t value, _OBJ_TYPE kind) {
  AddOffset(kind, m_currentOffset, number, 0, 0);
  WriteFormat("%d %d obj\n%llu\nendobj\n", number, 0, static_cast<unsigned long long>(value));
}

// Writes the compressed profile, ends the stream object the caller has begun, and then writes the
// length object under the number the caller reserved. Returns the compressed size, or -1 when
// compression could not start or the profile gave fewer bytes than expected.
std::int64_t CPDFDocEngine::FlateCompressFileToOutput(QX::CFileIccProfileReader& profile, std::int64_t bytes,
                                                     int lengthNumber) {
  const std::uint64_t start = m_currentOffset;
  bool readOk = false;
  z_stream z{};
  if (deflateInit(&z, 5) == Z_OK) {
    unsigned char in[16384];
    unsigned char out[16384];
    std::int64_t left = bytes < 0 ? 0 : bytes;
    readOk = bytes >= 0;
    int flush = Z_NO_FLUSH;
    do {
      const unsigned int want = static_cast<unsigned int>(std::min<std::int64_t>(left, sizeof in));
      const unsigned int got = want > 0 ? profile.read(in, want) : 0;
      if (got < want) readOk = false;
      left -= got;
      // A short read finishes the compression as the true end does, so the data written so far is
      // still a complete deflate stream and the loop ends.
      flush = (left == 0 || !readOk) ? Z_FINISH : Z_NO_FLUSH;
      z.next_in = in;
      z.avail_in = got;
      // A full output buffer means zlib may hold more, so it is called again, without new input,
      // until it leaves room in the buffer.
      do {
        z.next_out = out;
        z.avail_out = sizeof out;
        deflate(&z, flush);
        WriteToFile(out, sizeof out - z.avail_out);
      } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
  }
  const std::uint64_t size = m_currentOffset - start;  // what was written, whatever was read
  WriteFormat("\nendstream\nendobj\n");
  WriteImageLengthObj(lengthNumber, size, eObjLength);
  return readOk ? static_cast<std::int64_t>(size) : -1;
}

// Moves the file position and m_currentOffset together. They must agree, as the recorded object
// offsets are taken from m_currentOffset.
bool CPDFDocEngine::SeekTo(std::uint64_t offset) {
  if (m_file.Stream() == nullptr || fseeko(m_file.Stream(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    m_failed = true;
    return false;
  }
  m_currentOffset = offset;
  return true;
}

// Must run before anything is added after a flush. If the provisional tail began at byte 5000, the
// next object is written at 5000, over the tail; without this it would follow the old trailer.
void CPDFDocEngine::Deflush() {
  if (!m_flushed) return;
  SeekTo(m_flushOffset);
  m_flushed = false;
}

void CPDFDocEngine::NewPage(bool automatic) {
  m_page = std::make_unique<tPdfPage>();
  // The page takes its number before its images do, although its object is written in ClosePage.
  // CancelPage relies on this when it drops the objects from the page's number upward.
  GetNextObjNumber(m_page->number);
  m_page->maxLength = m_maxPageLength;
  m_page->index = m_pageCounter++;
  if (automatic) ++m_autoPages;
}

void CPDFDocEngine::AddPage() {
  Deflush();
  m_autoPages = 0;
  // Taken after Deflush, so that it marks the end of the real data and not of a provisional tail.
  // AddAutoPage leaves both start marks alone, so CancelPage goes back over the continuation pages
  // too.
  m_pageStartOffset = m_currentOffset;
  NewPage(false);
  m_pageStartNumber = m_page->number;
}

void CPDFDocEngine::AddAutoPage() { NewPage(true); }

void CPDFDocEngine::ClosePage() {
  Deflush();
  // A page that has gained no length is not written. Its number stays unused and is listed as free
  // in the cross-reference table.
  if (m_page && m_page->accumulatedLength != 0) {
    AddOffset(eObjPage, m_currentOffset, m_page->number, 0, 0);
    WritePage(m_page->number);
  }
  m_page.reset();
}

void CPDFDocEngine::WritePage(int number) {
  if (m_page->images.empty()) return;
  int content = 0;
  GetNextObjNumber(content);
  double width = 0;
  double height = 0;
  for (const tPdfImage& image : m_page->images) {
    // Resolutions are kept in pixels per metre, and the division turns them into pixels per inch:
    // 2550 pixels at 300 per inch are 8.5 inches, or 612 points. The page is as wide as its widest
    // image and as tall as all of them stacked.
    width = std::max(width, image.width / (image.xResolution / kInchesPerMetre));
    height += static_cast<double>(image.height) / (image.yResolution / kInchesPerMetre);
  }
  // PDF readers commonly limit a page side to 14400 units, which is 200 inches at 72 per inch. A
  // page of 450 inches gets a user unit of 3 and a height of 450 * 72 / 3 = 10800.
  if (height > 200.0) m_page->userUnit = static_cast<int>(std::ceil(height / 200.0));
  const double widthPt = width * 72 / m_page->userUnit;
  const double heightPt = height * 72 / m_page->userUnit;
  char text[64];
  std::snprintf(text, sizeof text, "/Contents %d %d R\n", content, 0);
  WriteObjHeader(number, 0, text);
  WriteFormat("/Type /Page");
  WriteFormat(" /UserUnit %d", m_page->userUnit);
  WriteFormat("\n/MediaBox [0 0 %.2f %.2f]%c", widthPt, heightPt, 13);
  m_writer->WriteStructureParent(number, m_page->index);
  WriteFormat("/Parent %d %d R", m_pageTreeNumber, 0);
  WriteFormat("\n/Resources ");
  WriteFormat("<<\n");
  WriteFormat("/XObject <<");
  int place = 1;
  // The names count from /Image1 in list order. WriteResourceDirectory counts the same way over
  // the same list, so the two loops must stay in step.
  for (const tPdfImage& image : m_page->images) WriteFormat("/Image%d %d %d R ", place++, image.number, 0);
  WriteFormat(">> \n");
  WriteFormat(">>\n");
  WriteObjTrailer();
  AddOffset(eObjContent, m_currentOffset, content, 0, number);
  WriteResourceDirectory(content, widthPt, heightPt);
  m_writer->WritePageInfo();
}

void CPDFDocEngine::WriteResourceDirectory(int number, double /*width*/, double height) {
  int lengthNumber = 0;
  GetNextObjNumber(lengthNumber);
  WriteObjHeader(number, 0, "");
  WriteFormat("/Length %d 0 R\n>>\n", lengthNumber);
  WriteFormat("stream\n");
  std::uint64_t length = 0;
  // The PDF origin is at the bottom, so the stack starts at the page height and goes down. Two
  // images of 396 points on a page of 792 are placed at 396 and at 0.
  double y = height;
  int i = 1;
  for (const tPdfImage& image : m_page->images) {
    const double w = image.width / (image.xResolution / kInchesPerMetre) * 72 / m_page->userUnit;
    const double h = static_cast<double>(image.height) / (image.yResolution / kInchesPerMetre) * 72 / m_page->userUnit;
    y -= h;
    // Each write between "stream" and "endstream" has to be added to the length, including what
    // the marked content calls report. The line break before "endstream" is not part of the data.
    length += WriteFormat("q\n1.00 0.00 0.00 1.00 0.00 0.00 cm\n");
    length += WriteFormat("%012.2f 0.00 0.00 ", w);
    // Rounding in the subtractions can leave the last position just below zero, so it is held at
    // zero.
    length += WriteFormat("%012.2f 0.00 %010.2f cm\n", h, std::max(y, 0.0));
    length += static_cast<std::uint64_t>(m_writer->WriteImageMarkedContentHead(i));
    length += WriteFormat("/Image%d Do\nQ\n", i);
    length += static_cast<std::uint64_t>(m_writer->WriteImageMarkedContentEnd());
    ++i;
  }
  WriteFormat("\nendstream\nendobj\n");
  WriteImageLengthObj(lengthNumber, length, eObjLength);
}

void CPDFDocEngine::WriteInfoObj() {
  // Takes a new number each time a tail is written; FlushPDF gives the number back afterwards.
  GetNextObjNumber(m_infoNumber);
  AddOffset(eObjInfo, m_currentOffset, m_infoNumber, 0, 0);
  char text[64];
  std::snprintf(text, sizeof text, "/Producer (%s %s)\n", kProducer, kProducerVersion);
  WriteObjHeader(m_infoNumber, 0, text);
  for (const tPdfMetaData& entry : m_info) WriteFormat("%s %s\n", entry.key.c_str(), entry.value.c_str());
  WriteObjTrailer();
}

void CPDFDocEngine::WritePageList() {
  AddOffset(eObjPageTree, m_currentOffset, m_pageTreeNumber, 0, 0);
  WriteObjHeader(m_pageTreeNumber, 0, "/Type /Pages");
  WriteFormat("\n/Kids [");
  int kids = 0;
  // The pages stand in the order ClosePage recorded them, which is the reading order of the
  // document.
  for (const tPdfOffset& o : m_offsets) {
    if (o.kind != eObjPage) continue;
    WriteFormat(kids == 0 ? "%d %d R" : " %d %d R", o.number, 0);
    ++kids;
  }
  WriteFormat("]\n");
  WriteFormat("/Count %d\n", kids);
  WriteObjTrailer();
}

void CPDFDocEngine::WriteCrossReferenceTable() {
  // Noted before the line break that comes ahead of "xref", so WritePDFTrailer adds 1 to reach the
  // keyword itself.
  const std::uint64_t at = m_currentOffset;
  WriteFormat("\nxref\n%d %d\n", 0, m_lastObjNumber + 1);
  AddOffset(eObjXref, at, -1, 0, 0);
  WriteFormat("0000000000 65535 f \n");
  // A number with no object (a page that was never written, an image of no lines) is
  // listed as free, so the table never has a gap.
  std::vector<const tPdfOffset*> byNumber(static_cast<std::size_t>(m_lastObjNumber) + 1, nullptr);
  for (const tPdfOffset& o : m_offsets) {
    if (o.kind == eObjXref || o.number <= 0 || o.number > m_lastObjNumber) continue;
    // The first entry recorded for a number is the one listed.
    if (byNumber[o.number] == nullptr) byNumber[o.number] = &o;
  }
  for (int n = 1; n <= m_lastObjNumber; ++n) {
    if (byNumber[n] != nullptr) {
      // Each entry must be exactly 20 bytes, with the blank before the line feed, because readers
      // find an entry by multiplying its number by 20.
      WriteFormat("%010llu 00000 n \n", static_cast<unsigned long long>(byNumber[n]->offset));
    } else {
      WriteFormat("0000000000 00000 f \n");
    }
  }
}

void CPDFDocEngine::WritePDFTrailer() {
  std::uint64_t xref = 0;
  for (const tPdfOffset& o : m_offsets) {
    if (o.kind == eObjXref) {
      xref = o.offset;
      break;
    }
  }
  WriteFormat("trailer\n<<\n/Size %d\n/Root %d %d R\n/Info %d 0 R\n", m_lastObjNumber + 1, 1, 0, m_infoNumber);
  // The whole block is hashed, not just the text in it, so the rest must be zero for equal input
  // to give an equal ID.
  unsigned char block[512] = {};
  const int* d = m_creationDate;
  std::snprintf(reinterpret_cast<char*>(block), sizeof block, "%d %d %d %d %d %d %s%llu", d[2], d[1], d[0], d[3], d[4],
                d[5], m_fileName.c_str(), static_cast<unsigned long long>(xref));
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_CTX md5;
  MD5Init(&md5);
  MD5Update(&md5, block, sizeof block);
  MD5Final(digest, &md5);
  char hex[2 * MD5_DIGEST_LENGTH + 1];
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // Both halves of the ID are the same, as is usual for a file that has not been updated since it
  // was created.
  WriteFormat("/ID[<%s><%s>]>>\n", hex, hex);
  WriteFormat("startxref\n%llu\n%%%%EOF\n", static_cast<unsigned long long>(xref + 1));
}

void CPDFDocEngine::WriteTail(bool flush) {
  if (flush) {
    m_writer->WriteNonStaticItems();
    WriteInfoObj();
  } else {
    WriteInfoObj();
    m_writer->WriteNonStaticItems();
  }
  // The page tree must have its offset recorded before the table is written, and the trailer looks
  // up the table's own entry, so these three keep this order.
  WritePageList();
  WriteCrossReferenceTable();
  WritePDFTrailer();
}

void CPDFDocEngine::FlushPDF() {
  // Not in the middle of an image stream: the tail would land inside it.
  if (!m_file.IsOpen() || m_imageWriter) return;
  if (!m_flushed) {
    m_flushOffset = m_currentOffset;
  } else {
    // Nothing was added since the last flush, so the new tail goes over the old one.
    SeekTo(m_flushOffset);
  }
  // The tail's objects are provisional: their numbers are handed out again.
  const int lastNumber = m_lastObjNumber;
  m_flushed = true;
  WriteTail(true);
  // These entries point into the provisional tail. Left in the list, they would win over the final
  // ones in the cross-reference table, which takes the first entry for a number.
  RemoveOffset(-1);
  RemoveOffset(m_pageTreeNumber);
  RemoveOffset(m_infoNumber);
  m_writer->RemoveOffsetNonStaticItems();
  // If 12 was the last number before the flush, the tail started at 13, and the next real object
  // gets 13 again.
  m_lastObjNumber = lastNumber;
  if (std::fflush(m_file.Stream()) != 0) m_failed = true;
}

int CPDFDocEngine::CloseWritePDF() {
  if (!m_file.IsOpen()) return 0;
  m_iccProfiles.clear();
  m_imageWriter.reset();
  // A page that ClosePage has not written is dropped and does not appear in the page tree.
  m_page.reset();
  // After a flush with nothing added, the provisional tail is already a full one and stands as the
  // final tail.
  if (!m_flushed) WriteTail(false);
  // Bytes beyond the tail (a cancelled page, an earlier provisional tail) are cut off.
  // Only a document every byte of which was written is saved, in place of the path.
  if (!m_failed && !m_file.CutTo(static_cast<std::int64_t>(m_currentOffset))) m_failed = true;
  if (!m_failed && !m_file.Commit(false)) m_failed = true;
  m_file.Discard();
  m_offsets.clear();
  m_info.clear();
  m_flushed = false;
  return m_failed ? 1 : 0;
}

// Unlike CloseWritePDF, writes no tail and saves nothing: the file is discarded. Does nothing when
// no document is open.
void CPDFDocEngine::CancelDocument() {
  if (!m_file.IsOpen()) return;
  m_imageWriter.reset();
  m_page.reset();
  m_file.Discard();
  m_offsets.clear();
  m_flushed = false;
}

void CPDFDocEngine::CancelPage() {
  // Zero means there is no page to take back, so a second call in a row does nothing.
  if (m_pageStartNumber == 0) return;
  const int start = m_pageStartNumber;
  // Numbers rise in the order they are handed out, so this takes the page, its images, their
  // length and height objects, and the continuation pages with theirs.
  m_offsets.erase(std::remove_if(m_offsets.begin(), m_offsets.end(),
                                 [start](const tPdfOffset& o) { return o.number >= start; }),
                  m_offsets.end());
  m_imageWriter.reset();
  SeekTo(m_pageStartOffset);
  m_lastObjNumber = start - 1;
  m_page.reset();
  m_pageStartNumber = 0;
  m_flushed = false;
  // The page itself and its continuation pages are taken back. A page of index 4 with two
  // continuations has moved the counter to 7, and 7 - 3 gives 4 again.
  m_pageCounter -= m_autoPages + 1;
  m_autoPages = 0;
  m_writer->CancelPage(m_pageCounter);
}

// Returns a position counted from 1, to be passed as colorTable to AddImageFromScan, or 0 on
// failure. An iccIndex of 0 bases the palette on plain device RGB; other values are positions
// returned by AddICCProfile.
int CPDFDocEngine::AddRGBPalette(const QX_PDF_PALETTE* palette, int iccIndex) {
  if (palette == nullptr || !m_file.IsOpen()) return 0;
  Deflush();
  int space = 0;
  if (iccIndex != 0) {
    if (iccIndex < 0 || static_cast<std::size_t>(iccIndex) > m_iccProfiles.size()) return 0;
    space = m_iccProfiles[iccIndex - 1].spaceNumber;
    if (space == 0) return 0;
  }
  int number = 0;
  GetNextObjNumber(number);
  AddOffset(eObjIndexed, m_currentOffset, number, 0, 0);
  if (space == 0) {
    WriteFormat("%d 0 obj\n [/Indexed\n /DeviceRGB\n 255\n < ", number);
  } else {
    WriteFormat("%d 0 obj\n [/Indexed\n  %d 0 R\n 255\n < ", number, space);
  }
  std::string hex;
  // Each of the 256 entries takes six hex digits and a blank. The 255 written above is the highest
  // index, not the count.
  hex.reserve(256 * 7);
  char entry[8];
  for (const auto& c : palette->rgb) {
    std::snprintf(entry, sizeof entry, "%02X%02X%02X ", c[0], c[1], c[2]);
    hex += entry;
  }
  WriteToFile(hex.data(), hex.size());
  WriteFormat(">\n]\n");
  WriteFormat("endobj\n");
  m_palettes.push_back(number);
  return static_cast<int>(m_palettes.size());
}

// Returns a position counted from 1, or 0 on failure. Two objects are written: a small colour
// space array, which images refer to, and the compressed profile stream it points at.
int CPDFDocEngine::AddICCProfile(const char* path, QX_PDF_IMAGE_SPACE space) {
  if (path == nullptr || space == QX_PDF_SPACE_BW || !m_file.IsOpen()) return 0;
  Deflush();
  QX::CFileIccProfileReader profile(path);
  if (!profile.open()) return 0;
  // An empty file is no profile: the image keeps its device colour space.
  const std::int64_t bytes = profile.size();
  if (bytes <= 0) return 0;
  int array = 0;
  int stream = 0;
  GetNextObjNumber(array);
  GetNextObjNumber(stream);
  AddOffset(eObjIccSpace, m_currentOffset, array, 0, 0);
  WriteFormat("%d 0 obj\n [/ICCBased %d 0 R]\nendobj\n", array, stream);
  AddOffset(eObjIccStream, m_currentOffset, stream, 0, 0);
  const bool gray = space == QX_PDF_SPACE_GRAY;
  char text[96];
  std::snprintf(text, sizeof text, "/N %d\n/Alternate /%s\n/Filter /FlateDecode\n", gray ? 1 : 3,
                gray ? "DeviceGray" : "DeviceRGB");
  WriteObjHeader(stream, 0, text);
  int length = 0;
  GetNextObjNumber(length);
  WriteFormat("/Length %d 0 R\n>>\nstream\n", length);
  FlateCompressFileToOutput(profile, bytes, length);
  profile.close();
  m_iccProfiles.push_back({array, space});
  return static_cast<int>(m_iccProfiles.size());
}

// colorTable counts from 1 and names a palette for indexed images and a profile for the others,
// where 0 means none. Returns 3 without a page, 8 for an unknown palette, 7 for a profile that is
// unknown or was added for another colour space, and 1 for a bad type, width or resolution.
int CPDFDocEngine::AddImageFromScan(QX_PDF_IMAGE_FILE_TYPE type, QX_PDF_IMAGE_SPACE space, int width, long height,
                                    int dpi, int colorTable, int quality, int dpiY) {
  m_lineCount = 0;
  if (!m_page) return 3;
  Deflush();
  m_writer->AddImage(m_pageCounter, m_page->number);
  int colorObject = 0;
  if (space == QX_PDF_SPACE_INDEXED) {
    if (colorTable < 1 || static_cast<std::size_t>(colorTable) > m_palettes.size()) return 8;
    colorObject = m_palettes[colorTable - 1];
  } else {
    if (colorTable < 0 || static_cast<std::size_t>(colorTable) > m_iccProfiles.size()) return 7;
    if (colorTable != 0) {
      if (m_iccProfiles[colorTable - 1].space != space) return 7;
      colorObject = m_iccProfiles[colorTable - 1].spaceNumber;
    }
  }
  m_imageWriter.reset();
  if (type == QX_PDF_IMAGE_JPEG) {
    m_imageWriter = std::make_unique<CJPGImageWriter>();
  } else if (type == QX_PDF_IMAGE_FLATE) {
    m_imageWriter = std::make_unique<CFlateImageWriter>();
  } else {
    return 1;
  }
  if (dpiY <= 0) dpiY = dpi;
  // A page without a resolution or width has no size.
  if (width <= 0 || dpi <= 0) {
    m_imageWriter.reset();
    return 1;
  }
  // Checked before an object number is taken or the image header is written, so a refused image
  // leaves no half-written object in the file.
  if (const int rc = m_imageWriter->CheckParameters(space, width, height, dpi, quality); rc != 0) {
    m_imageWriter.reset();
    return rc;
  }
  int number = 0;
  GetNextObjNumber(number);
  AddOffset(eObjImage, m_currentOffset, number, 0, 0);
  WriteFormat("%d %d obj%c<<%c", number, 0, 13, 13);
  WriteFormat("/Type /XObject\n/Subtype /Image\n/Name /Image%d\n", static_cast<int>(m_page->images.size()) + 1);
  WriteFormat(type == QX_PDF_IMAGE_JPEG ? "/Filter /DCTDecode\n" : "/Filter /FlateDecode\n");
  if (space == QX_PDF_SPACE_BW) {
    WriteFormat("/BitsPerComponent 1\n/ImageMask true");
  } else if (colorObject != 0) {
    WriteFormat("/BitsPerComponent 8\n/ColorSpace %d 0 R", colorObject);
  } else if (space == QX_PDF_SPACE_RGB) {
    WriteFormat("/BitsPerComponent 8\n/ColorSpace /DeviceRGB");
  } else {
    WriteFormat("/BitsPerComponent 8\n/ColorSpace /DeviceGray");
  }
  WriteFormat("\n/Width %d\n", width);
  int heightNumber = 0;
  int lengthNumber = 0;
  // The number of lines is not known until the scan ends, so height and length are references to
  // objects that FinishImageFromScan writes after the stream.
  GetNextObjNumber(heightNumber);
  WriteFormat("/Height %d 0 R\n", heightNumber);
  GetNextObjNumber(lengthNumber);
  m_page->images.push_back({type, space, width, 0, number, dpi * kInchesPerMetre, dpiY * kInchesPerMetre, heightNumber,
                            lengthNumber, quality, colorTable});
  WriteFormat("\n/Length %d 0 R", lengthNumber);
  WriteFormat("\n>>\nstream\n");
  // From here the image writer puts the data into the file itself. FinishImageFromScan measures
  // the stream from this point.
  m_streamStart = m_currentOffset;
  return m_imageWriter->OpenWriteScanImageToPDF(m_file.File(), space, width, 0, dpi, quality);
}

// Adds one line, and starts a new image first when the writer's line limit or the page length is
// reached. Without an open image it does nothing and returns 0.
int CPDFDocEngine::AddScanLine(const unsigned char* line) {
  if (!m_imageWriter || !m_page || m_page->images.empty()) return 0;
  const tPdfImage& image = m_page->images.back();
  const std::uint64_t n = m_lineCount;
  const double m = m_page->maxLength;
  const double a = m_page->accumulatedLength;
  const double e = static_cast<double>(n + 1) / image.yResolution;
  const std::int32_t limit = m_imageWriter->MaxLines();
  const bool fits = m == 0 || e + a <= m;
  if ((limit == 0 || n < static_cast<std::uint64_t>(limit)) && fits) {
    const int rc = m_imageWriter->AddScanLine(line);
    if (rc == 0) ++m_lineCount;
    return rc;
  }
  // Split: a new image on this page, or on a continuation page.
  const tPdfImage kept = image;
  FinishImageFromScan();
  if (!fits) {
    ClosePage();
    AddAutoPage();
  }
  // The stored resolution is turned back into dots per inch; adding 0.5 rounds it, so that
  // 299.9999 gives 300 and not 299.
  const int rc = AddImageFromScan(kept.type, kept.space, kept.width, 0,
                                  static_cast<int>(kept.xResolution / kInchesPerMetre + 0.5), kept.colorTable,
                                  kept.quality, static_cast<int>(kept.yResolution / kInchesPerMetre + 0.5));
  if (rc != 0) return rc;
  // Written without another check of the limits, so even a page limit shorter than one line takes
  // a line per page and the split does not repeat endlessly.
  const int lineRc = m_imageWriter->AddScanLine(line);
  if (lineRc == 0) ++m_lineCount;
  return lineRc;
}

// Returns 3 without a page, 0 when no scanned image is open, and 10 when the file position or an
// earlier write has failed and the writer itself reported no error.
int CPDFDocEngine::FinishImageFromScan() {
  if (!m_page) return 3;
  if (m_page->images.empty() || !m_imageWriter) return 0;
  tPdfImage& image = m_page->images.back();
  image.height = m_lineCount;
  // Added when the image ends, so AddScanLine counts the open image's lines separately from the
  // length of the finished ones.
  m_page->accumulatedLength += static_cast<double>(m_lineCount) / image.yResolution;
  int rc = m_imageWriter->FinishImageFromScanLines(m_streamStart, m_lineCount);
  m_imageWriter.reset();
  // The writers leave the position at the stream's end; stale bytes may follow it.
  const off_t end = m_file.IsOpen() ? ftello(m_file.Stream()) : -1;
  if (end < 0 || static_cast<std::uint64_t>(end) < m_streamStart) {
    m_failed = true;
    if (rc == 0) rc = 10;
  } else {
    m_currentOffset = static_cast<std::uint64_t>(end);
  }
  const std::uint64_t size = m_currentOffset - m_streamStart;
  WriteFormat("\nendstream\nendobj\n");
  WriteImageLengthObj(image.lengthNumber, size);
  WriteImageLengthObj(image.heightNumber, image.height);
  if (rc == 0 && m_failed) rc = 10;
  m_lineCount = 0;
  return rc;
}

int CPDFDocEngine::AddImageFromFile(const char* path, QX_PDF_IMAGE_FILE_TYPE type) {
  if (!m_page) return 3;
  if (path == nullptr) return 1;
  Deflush();
  m_pageStartNumber = m_page->number;
  m_pageStartOffset = m_currentOffset;
  if (type != QX_PDF_IMAGE_JPEG) return 4;
  return AddFromFile(path);
}

// Copies the JPEG file unchanged into an image object, as the DCTDecode filter takes such data
// directly. The image stays in one piece: the page length limit that splits scans is not applied
// here.
int CPDFDocEngine::AddFromFile(const char* path) {
  QX_PDF_IMAGE_SPACE space = QX_PDF_SPACE_RGB;
  int width = 0;
  int height = 0;
  double xRes = 0;
  double yRes = 0;
  if (const int rc = CJPGImageWriter::GetFileInfo(path, space, width, height, xRes, yRes); rc != 0) return rc;
  CPortFile file;
  // Opened before a number is taken and the image is listed, so a file that cannot be opened
  // leaves the page as it was.
  if (!file.Open(path, CPortFile::eModeRead, true)) return 4;
  int number = 0;
  GetNextObjNumber(number);
  const int place = static_cast<int>(m_page->images.size()) + 1;
  m_page->images.push_back(
      {QX_PDF_IMAGE_JPEG, space, width, static_cast<std::uint64_t>(height), number, xRes, yRes, 0, 0, 0, 0});
  m_page->accumulatedLength += height / yRes;
  AddOffset(eObjImage, m_currentOffset, number, 0, 0);
  char text[160];
  std::snprintf(text, sizeof text,
                "/Type /XObject\n/Subtype /Image\n/Name /Image%d\n/Filter /DCTDecode\n/BitsPerComponent 8\n"
                "/ColorSpace /%s",
                place, space == QX_PDF_SPACE_GRAY ? "DeviceGray" : "DeviceRGB");
  WriteObjHeader(number, 0, text);
  WriteFormat("\n/Width %d", width);
  int length = 0;
  int heightNumber = 0;
  GetNextObjNumber(length);
  GetNextObjNumber(heightNumber);
  WriteFormat("\n/Length %d 0 R", length);
  WriteFormat("\n/Height %d 0 R", heightNumber);
  WriteFormat("\n>>\nstream\n");
  // The length is what was copied, whatever the file's status says.
  std::uint64_t copied = 0;
  unsigned char block[4096];
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, file.m_pFile);
    if (got == 0) break;
    WriteToFile(block, got);
    copied += got;
  }
  WriteFormat("\nendstream\nendobj\n");
  // Length and height follow the stream under the numbers reserved in the header, as they do for
  // scanned images.
  WriteImageLengthObj(length, copied);
  WriteImageLengthObj(heightNumber, static_cast<std::uint64_t>(height));
  return 0;
}
