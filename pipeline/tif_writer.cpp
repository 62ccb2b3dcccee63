#include "pipeline/tif_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

// The profile reader as the image library's writer reads a profile.
class CTIFWriter::CIccSource : public QX::IIccProfileSource {
 public:
  explicit CIccSource(CIccProfileReader& reader) : m_reader(reader) {}
  bool open() override { return m_reader.open() == 0; }
  // A profile of no bytes cannot be embedded: the writer refuses it as one that does not
  // open.
  std::int64_t size() override {
    const int bytes = m_reader.size();
    return bytes > 0 ? bytes : -1;
  }
  unsigned int read(void* buffer, unsigned int count) override { return m_reader.read(buffer, count); }
  void close() override { m_reader.close(); }

 private:
  CIccProfileReader& m_reader;
};

namespace {

bool IsCcitt(CTIFWriter::tCompressionMode mode) {
  return mode == CTIFWriter::eHuffman || mode == CTIFWriter::eT4 || mode == CTIFWriter::eG4;
}

}  // namespace

// An image never closed is not complete: its file is dropped.
CTIFWriter::~CTIFWriter() { m_writer.CancelDocument(); }

void CTIFWriter::SetOptions(tCompressionMode mode, bool bBigTiff, const char* pDescription, bool bBigEndian,
                            int BitsPerSample) {
  m_CompressionMode = mode;
  m_bBigTiff = bBigTiff;
  m_Description = pDescription != nullptr ? pDescription : "";
  m_bBigEndian = bBigEndian;
  m_BitsPerSample = static_cast<std::int16_t>(BitsPerSample);
}

void CTIFWriter::SetFilePath(const char* pPath) { m_FilePath = pPath != nullptr ? pPath : ""; }

std::uint16_t CTIFWriter::GetCompressionCode() const {
  static constexpr std::uint16_t kCodes[] = {1, 5, 2, 3, 4, 32773};
  return m_CompressionMode >= eNone && m_CompressionMode <= ePackbits ? kCodes[m_CompressionMode] : 0;
}

std::uint16_t CTIFWriter::GetPhotometricInterpretation(tColorDepth cd) const {
  switch (cd) {
    case eCDBlackWhite: return IsCcitt(m_CompressionMode) ? 0 : 1;
    case eCDGray:
    case eCDGray16: return 1;
    case eCDColor:
    case eCDColor48: return 2;
    case eCDIndexed: return 3;
    default: return 0;
  }
}

// Drops the image under way (a page that failed to open, or one never closed); earlier
// pages of a multipage file stay.
int CTIFWriter::Fail(int code) {
  if (m_writer.PageCount() == 0) {
    m_writer.CancelDocument();
  } else {
    m_writer.CancelPage();
  }
  m_bPageOpen = false;
  return WriterResultOf(code, false);
}

int CTIFWriter::Open(tColorDepth cd, int width, int height, int dpi, RGBQUAD* pPalette, int paletteSize) {
  if (m_bPageOpen) Fail(0);

  // The arguments, before anything is written. Samples of 4 bits, 16-bit samples with
  // PackBits or in a palette image, and modes outside the table are refused: the coders
  // work on whole bytes per sample, and such a file would not read back as written.
  const bool ccitt = IsCcitt(m_CompressionMode);
  const bool bits8or16 = m_BitsPerSample == 8 || (m_BitsPerSample == 16 && m_CompressionMode != ePackbits);
  QX::ColorDepthType depth = QX::eColorDepthNone;
  bool valid = width > 0 && height >= 0 && m_CompressionMode >= eNone && m_CompressionMode <= ePackbits;
  switch (cd) {
    case eCDBlackWhite:
      depth = QX::eColorDepthBW;
      valid = valid && paletteSize == 0;
      break;
    case eCDGray:
      depth = m_BitsPerSample == 16 ? QX::eColorDepthGray16 : QX::eColorDepthGray8;
      valid = valid && !ccitt && bits8or16 && paletteSize == 0;
      break;
    case eCDColor:
      depth = m_BitsPerSample == 16 ? QX::eColorDepthRGB48 : QX::eColorDepthRGB24;
      valid = valid && !ccitt && bits8or16 && paletteSize == 0;
      break;
    case eCDIndexed:
      depth = QX::eColorDepthIndexed;
      valid = valid && !ccitt && m_BitsPerSample == 8 && pPalette != nullptr && paletteSize > 0;
      break;
    default:
      valid = false;
      break;
  }
  if (!valid) return WriterResult(eTifInvalidArguments);

  // A page of a multipage file stays only when it was marked to be kept.
  if (m_bMultipage && m_writer.IsDocumentOpen()) {
    if (m_bAddPreviousPage) {
      m_bAddPreviousPage = false;
    } else if (QX::ImageTransferResult r = m_writer.RemoveLastPage(); r.Failed()) {
      return Fail(r.code);
    }
  }
  if (!m_bMultipage || !m_writer.IsDocumentOpen()) {
    if (m_FilePath.size() >= sizeof(m_writer.filePath)) return WriterResult(eTifCantOpen);
    m_writer.OpenDocument();
    std::memcpy(m_writer.filePath, m_FilePath.c_str(), m_FilePath.size() + 1);
    m_writer.options.bigTiff = m_bBigTiff;
    m_writer.options.bigEndian = m_bBigEndian;
    m_writer.options.splitLargeFile = false;
    m_bAddPreviousPage = false;
  }
  static constexpr std::int32_t kCompression[] = {0, 1, 2, 5, 3, 4};
  m_writer.options.compression = kCompression[m_CompressionMode];
  m_writer.description = m_Description;

  const QX::ImageTransferHeader header =
      ImageHeader(depth, width, height, dpi, pPalette, cd == eCDIndexed ? std::min(paletteSize, 256) : 0);
  std::unique_ptr<CIccSource> profile;
  if (m_pIcc != nullptr) profile = std::make_unique<CIccSource>(*m_pIcc);
  m_writer.iccProfile = profile.get();
  m_writer.iccProfilePath[0] = '\0';
  const QX::ImageTransferResult r = m_writer.OpenPage(header);
  m_writer.iccProfile = nullptr;
  if (r.Failed()) return Fail(r.code);
  m_bPageOpen = true;
  return 0;
}

unsigned char* CTIFWriter::GetLine() { return m_bPageOpen ? m_writer.GetLine() : nullptr; }

int CTIFWriter::SubmitLine() {
  if (!m_bPageOpen) return WriterResult(eTifCantWrite);
  return WriterResultOf(m_writer.SubmitLine().code, false);
}

int CTIFWriter::Close(int) {
  if (!m_bPageOpen) return 0;
  m_bPageOpen = false;
  int code = m_writer.ClosePage().code;
  if (!m_bMultipage) {
    const int end = m_writer.CloseDocument().code;
    if (code == 0) code = end;
  }
  return WriterResultOf(code, false);
}

int CTIFWriter::SetMultipageMode(bool bMultipage) {
  int code = 0;
  if (!bMultipage && m_bMultipage && m_writer.IsDocumentOpen()) {
    if (m_bPageOpen) Fail(0);
    if (!m_bAddPreviousPage) code = m_writer.RemoveLastPage().code;
    const int end = m_writer.CloseDocument().code;
    if (code == 0) code = end;
  }
  m_bAddPreviousPage = false;
  m_bMultipage = bMultipage;
  return WriterResultOf(code, false);
}
