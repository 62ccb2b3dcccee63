#pragma once

// The PDF document engine: writes one PDF 1.6 or PDF/A-1b document front to back into
// a file, one raster image (or a column of images) per page. It hands out object
// numbers, records the offset of every object and writes the info object, the page tree,
// the cross-reference table and the trailer at the end. What differs between the two
// document kinds is delegated to a writer strategy (CPDFWriter, CPDFAWriter); image data
// is coded by an image writer (CFlateImageWriter, CJPGImageWriter) straight into the file.
//
// Every write is checked: a failed write or close makes the document's end report a
// failure (CloseWritePDF, FinishImageFromScan), so a full disk is never taken for a
// complete file. The file is saved whole: written beside the path and put in its place
// only by a CloseWritePDF that succeeds; a failed or cancelled document leaves the path
// as it was. Offsets are 64-bit; the file is cut at the end of the trailer, so bytes of
// a cancelled page or of a provisional tail never trail the document.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/file_icc_profile_reader.h"
#include "runtime/port_file.h"
#include "runtime/whole_file.h"

// Dots per metre of one dot per inch.
inline constexpr double kInchesPerMetre = 39.37007874015748;

enum QX_PDF_TYPE : std::int32_t { QX_PDF_TYPE_PDF = 1, QX_PDF_TYPE_PDFA = 2 };
enum QX_PDF_OUTPUT_INTENT : std::int32_t {
  QX_PDF_OUTPUT_INTENT_NONE = 0,
  QX_PDF_OUTPUT_INTENT_SRGB = 1,
  QX_PDF_OUTPUT_INTENT_ADOBE_RGB = 2,
};
enum QX_PDF_META_DATA : std::int32_t {
  QX_PDF_META_TITLE = 0,
  QX_PDF_META_AUTHOR = 1,
  QX_PDF_META_SUBJECT = 2,
  QX_PDF_META_KEYWORDS = 3,
  QX_PDF_META_CREATOR = 4,
  QX_PDF_META_CREATION_DATE = 5,
  QX_PDF_META_MOD_DATE = 6,
  QX_PDF_META_CUSTOM = 7,
};
enum QX_PDF_IMAGE_FILE_TYPE : std::int32_t { QX_PDF_IMAGE_JPEG = 1, QX_PDF_IMAGE_FLATE = 2 };
enum QX_PDF_IMAGE_SPACE : std::int32_t {
  QX_PDF_SPACE_RGB = 1,
  QX_PDF_SPACE_GRAY = 2,
  QX_PDF_SPACE_BW = 3,
  QX_PDF_SPACE_INDEXED = 4,
};
struct QX_PDF_PALETTE {
  unsigned char rgb[256][3];
};

enum _OBJ_TYPE : std::int32_t {
  eObjCatalog = 0,
  eObjInfo = 1,
  eObjPageTree = 2,
  eObjPage = 3,
  eObjContent = 4,
  eObjImage = 5,
  eObjImageNumber = 6,
  eObjXref = 7,
  eObjLength = 8,
  eObjIccSpace = 9,
  eObjIccStream = 10,
  eObjIndexed = 11,
  eObjOutputIntent = 13,
  eObjMetadata = 14,
  eObjParentTree = 15,
  eObjStructElem = 16,
  eObjStructTreeRoot = 17,
};

struct tPdfOffset {
  _OBJ_TYPE kind;
  std::uint64_t offset;
  std::int32_t number;
  std::int32_t generation;
  std::int32_t owner;
};

struct tPdfIccProfile {
  std::int32_t spaceNumber;  // the ICCBased array
  QX_PDF_IMAGE_SPACE space;
};

struct tPdfImage {
  QX_PDF_IMAGE_FILE_TYPE type;
  QX_PDF_IMAGE_SPACE space;
  std::int32_t width;
  std::uint64_t height;
  std::int32_t number;
  double xResolution;  // dots per metre
  double yResolution;
  std::int32_t heightNumber;
  std::int32_t lengthNumber;
  std::int32_t quality;
  std::int32_t colorTable;
};

struct tPdfPage {
  std::int32_t number = 0;
  std::vector<tPdfImage> images;
  double maxLength = 0;          // metres, 0 unlimited
  double accumulatedLength = 0;  // metres of the finished images
  std::int32_t index = 0;
  std::int32_t userUnit = 1;
};

struct tPdfMetaData {
  QX_PDF_META_DATA kind;
  std::string key;
  std::string value;  // in PDF string form, parentheses included
};

class CPDFDocEngine;

// The document-kind strategy; the defaults do what a plain document needs.
class CBasePDFWriter {
 public:
  explicit CBasePDFWriter(CPDFDocEngine* engine) : m_engine(engine) {}
  virtual ~CBasePDFWriter() = default;
  virtual void WritePDFHeader() = 0;
  virtual void WriteDocCatalog(int pageTreeNumber) = 0;
  // Returns 0, or a code of OpenPdfFileForWrite when the static items cannot be written.
  virtual int WriteStaticItems(QX_PDF_OUTPUT_INTENT) { return 0; }
  virtual void WriteStructureParent(int /*pageNumber*/, int /*pageIndex*/) {}
  virtual int WriteImageMarkedContentHead(int /*imageNumber*/) { return 0; }
  virtual int WriteImageMarkedContentEnd() { return 0; }
  virtual void WritePageInfo() {}
  virtual void WriteNonStaticItems() {}
  virtual void RemoveOffsetNonStaticItems() {}
  virtual void AddImage(int /*pageCounter*/, int /*pageNumber*/) {}
  virtual void CancelPage(int /*pageCounter*/) {}

 protected:
  CPDFDocEngine* m_engine;
};

// Plain PDF 1.6.
class CPDFWriter : public CBasePDFWriter {
 public:
  using CBasePDFWriter::CBasePDFWriter;
  void WritePDFHeader() override;
  void WriteDocCatalog(int pageTreeNumber) override;
};

// The coder of one image's data, writing into the document's file at its position.
class CBaseImageWriter {
 public:
  explicit CBaseImageWriter(std::int32_t maxLines) : m_maxLines(maxLines) {}
  virtual ~CBaseImageWriter() = default;
  virtual int CheckParameters(QX_PDF_IMAGE_SPACE space, int width, long height, int dpi, int quality) = 0;
  virtual int OpenWriteScanImageToPDF(CPortFile& file, QX_PDF_IMAGE_SPACE space, int width, int height, int dpi,
                                      int quality) = 0;
  virtual int AddScanLine(const unsigned char* line) = 0;
  // Completes the stream; the file position is then at the stream's end.
  virtual int FinishImageFromScanLines(std::uint64_t streamStart, std::uint64_t lines) = 0;
  std::int32_t MaxLines() const { return m_maxLines; }

 protected:
  std::int32_t m_maxLines;
};

class CPDFDocEngine {
 public:
  // The producer named in the info object and the XMP packet.
  static constexpr const char* kProducer = "QX PDF LIB";
  static constexpr const char* kProducerVersion = "v0.002";
  // Result of OpenPdfFileForWrite when the output intent profile cannot be read; no file
  // is left at the path.
  static constexpr int kOpenNoOutputIntentProfile = 3;

  CPDFDocEngine();
  ~CPDFDocEngine();
  CPDFDocEngine(const CPDFDocEngine&) = delete;
  CPDFDocEngine& operator=(const CPDFDocEngine&) = delete;

  // 0, 1 for a null path or an output intent that does not suit the kind, 2 when the
  // file cannot be created, 3 when a PDF/A output intent profile cannot be read.
  int OpenPdfFileForWrite(const char* path, QX_PDF_TYPE type, const char* title, QX_PDF_OUTPUT_INTENT intent);
  void SetMaxPageLength(double metres) { m_maxPageLength = metres; }
  int AddMetaData(QX_PDF_META_DATA kind, const char* text);
  int AddDateMetaData(QX_PDF_META_DATA kind, int day, int month, int year, int hour, int minute, int second,
                      int zoneHours, int zoneMinutes);
  int AddCustomMetaData(const char* key, const char* text);
  // Writes the tail and saves the file: 0 when every byte of the document was written
  // and the file saved in place of the path, else 1 (the file is then dropped and the
  // path keeps what it had: a document that is not complete is no document). Without an
  // open document: 0.
  int CloseWritePDF();
  // Drops the document's file; the path keeps what it had.
  void CancelDocument();
  void FlushPDF();
  bool IsOpen() const { return m_file.IsOpen(); }

  std::string GetTitle() const { return m_title; }
  // Zone hours and minutes both carry the sign (negative west of UTC).
  void GetCreationDate(int& year, int& month, int& day, int& hour, int& minute, int& second, int& zoneHours,
                       int& zoneMinutes) const;
  // Sets the creation date the next OpenPdfFileForWrite uses instead of the clock
  // (tests); zone minutes carry the sign of the zone.
  void SetCreationDateForTest(const int date[8]);

  void AddPage();
  void ClosePage();
  void CancelPage();
  void AddAutoPage();

  int AddRGBPalette(const QX_PDF_PALETTE* palette, int iccIndex);
  int AddICCProfile(const char* path, QX_PDF_IMAGE_SPACE space);
  // dpiY of 0 takes dpi for both directions.
  int AddImageFromScan(QX_PDF_IMAGE_FILE_TYPE type, QX_PDF_IMAGE_SPACE space, int width, long height, int dpi,
                       int colorTable, int quality, int dpiY = 0);
  int AddScanLine(const unsigned char* line);
  int FinishImageFromScan();
  int AddImageFromFile(const char* path, QX_PDF_IMAGE_FILE_TYPE type);

  // Services for the strategies and image writers.
  int GetNextObjNumber(int& number) { return number = ++m_lastObjNumber; }
  std::uint64_t GetCurrentOffset() const { return m_currentOffset; }
  void AddOffset(_OBJ_TYPE kind, std::uint64_t offset, int number, int generation, int owner);
  void RemoveOffset(int number);
  bool WriteToFile(const void* bytes, std::size_t length);
  // Formats and writes; the bytes written.
  std::size_t WriteFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteObjHeader(int number, int generation, const char* text);
  void WriteObjTrailer();
  // Deflates the open profile's `bytes` bytes (its size when opened, so a file that grows
  // is not read on) as the data of the stream just begun, ends the stream and writes its
  // length (what was written) as object `lengthNumber`; the compressed size, or -1 when
  // fewer bytes could be read (the stream is still ended and its length object written).
  std::int64_t FlateCompressFileToOutput(QX::CFileIccProfileReader& profile, std::int64_t bytes, int lengthNumber);
  void WriteImageLengthObj(int number, std::uint64_t value, _OBJ_TYPE kind = eObjImageNumber);
  // Move the recorded offset of the page, image or content stream (of the given page)
  // with that object number; the first two answer whether there was such an entry.
  bool SetPageOffset(int number, std::uint64_t offset);
  bool SetImageOffset(int number, std::uint64_t offset);
  void SetResourceOffset(int pageNumber, std::uint64_t offset);
  // True once a write, seek or close of this document has failed.
  bool Failed() const { return m_failed; }
  const std::vector<tPdfOffset>& Offsets() const { return m_offsets; }

 private:
  void AddCreationTime();
  void SetInfo(tPdfMetaData entry);
  void WritePage(int number);
  void WriteResourceDirectory(int number, double width, double height);
  void WriteInfoObj();
  void WritePageList();
  void WriteCrossReferenceTable();
  void WritePDFTrailer();
  void WriteTail(bool flush);
  void Deflush();
  void NewPage(bool automatic);
  bool SeekTo(std::uint64_t offset);
  int AddFromFile(const char* path);
  void ResetDocument();
  bool SetOffset(_OBJ_TYPE kind, int number, int owner, std::uint64_t offset);

  CWholeFile m_file;
  std::vector<tPdfOffset> m_offsets;
  std::vector<tPdfIccProfile> m_iccProfiles;
  std::vector<std::int32_t> m_palettes;
  std::vector<tPdfMetaData> m_info;
  std::unique_ptr<tPdfPage> m_page;
  std::uint64_t m_pageStartOffset = 0;
  std::int32_t m_pageStartNumber = 0;
  std::int32_t m_lastObjNumber = 0;
  std::uint64_t m_currentOffset = 0;
  std::int32_t m_pageTreeNumber = 0;
  std::int32_t m_infoNumber = 0;
  bool m_flushed = false;
  std::int32_t m_pageCounter = 0;
  std::int32_t m_autoPages = 0;
  std::uint64_t m_flushOffset = 0;
  std::unique_ptr<CBaseImageWriter> m_imageWriter;
  std::uint64_t m_streamStart = 0;
  std::uint64_t m_lineCount = 0;
  double m_maxPageLength = 0;
  std::unique_ptr<CBasePDFWriter> m_writer;
  int m_creationDate[8] = {};
  bool m_fixedDate = false;
  std::string m_path;      // the file, as opened
  std::string m_fileName;  // its first 259 characters, for the document identifier
  std::string m_title;
  bool m_failed = false;
};

// The folder the library's data (the output intent profiles) is read from: the setting
// when one was made, else the data folder beside the library's own file (as the install
// lays it out: "../share/qx_sdk" from the library's folder) when it exists, else the
// folder of the prefix the build was configured with.
std::string PdfDataFolder();
// Sets the folder (empty: back to the installed one).
void SetPdfDataFolder(const std::string& folder);
// The full path of a profile file that the library provides ("sRGB Color Space
// Profile.icm", "AdobeRGB1998.icc"), in the data folder.
std::string PdfDataProfilePath(const char* name);
