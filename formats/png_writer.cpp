#include "formats/png_writer.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "formats/file_icc_profile_reader.h"
#include "formats/file_result_codes.h"

namespace QX {

namespace {

enum : int {
  ePngWriterOutOfMemory = 1006,
  ePngWriterUnsupportedFormat = 1058,
  ePngWriterUnableToOpenIcc = 1098,
  ePngWriterUnableToOpen = 1113,
  ePngWriterWriteFailed = 1117,
};

// The writer's own code for a failure the encoder answers with its small number.
ImageTransferResult EncoderFailure(int number) {
  switch (number) {
    case 0: return {};
    case ::CPNGWriter::eCannotOpen: return FileError(ePngWriterUnableToOpen);
    case ::CPNGWriter::eCannotOpenIcc: return FileError(ePngWriterUnableToOpenIcc);
    default: return FileError(ePngWriterWriteFailed);  // a failed write, a zlib failure
  }
}

// Copies the profile through the profile reader into a new private temporary file,
// created under a name of its own (mode 0600, never an existing file); its path, or
// empty when the copy failed.
std::string CopyProfileToTemporaryFile(const char* profilePath) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "qxXXXXXX").string();
  if (ec) return {};
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return {};
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return {};
  }
  CFileIccProfileReader reader(profilePath);
  bool ok = reader.open();
  if (ok) {
    std::int64_t left = reader.size();
    ok = left >= 0;
    unsigned char block[500];
    while (ok && left > 0) {
      const unsigned int want = static_cast<unsigned int>(std::min<std::int64_t>(left, sizeof block));
      const unsigned int got = reader.read(block, want);
      // A profile that shrinks while it is read ends the copy as a failure.
      ok = got > 0 && std::fwrite(block, 1, got, out) == got;
      left -= got;
    }
    reader.close();
  }
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    ::unlink(pattern.c_str());
    return {};
  }
  return pattern;
}

}  // namespace

CPNGWriter::CPNGWriter() : m_codec(std::make_unique<CPNGWriterEx>()) {}

CPNGWriter::~CPNGWriter() { m_codec->Cancel(); }

ImageTransferResult CPNGWriter::OpenPage(const ImageTransferHeader& header) {
  CPNGWriterEx::tColorDepth kind;
  switch (header.colorDepth) {
    case eColorDepthBW: kind = CPNGWriterEx::eBW1; break;
    case eColorDepthGray8: kind = CPNGWriterEx::eGray8; break;
    case eColorDepthRGB24: kind = CPNGWriterEx::eRGB24; break;
    case eColorDepthIndexed: kind = CPNGWriterEx::ePalette8; break;
    default: return FileError(ePngWriterUnsupportedFormat);
  }
  tagRGBTRIPLE palette[256];
  const int count = kind == CPNGWriterEx::ePalette8 ? header.paletteCount : 0;
  if (count < 0 || count > 256) return FileError(ePngWriterUnsupportedFormat);
  for (int i = 0; i < count; ++i) {
    palette[i] = {header.palette[i].blue, header.palette[i].green, header.palette[i].red};
  }

  const std::int32_t lineBytes = UsableLineBytes(header.colorDepth, header.width);
  m_line.reset();
  if (lineBytes > 0) m_line.reset(new (std::nothrow) unsigned char[lineBytes]());
  if (!m_line) return FileError(lineBytes > 0 ? ePngWriterOutOfMemory : ePngWriterUnableToOpen);

  std::string profileCopy;
  if (iccProfilePath[0] != '\0') {
    profileCopy = CopyProfileToTemporaryFile(iccProfilePath);
    if (profileCopy.empty()) return FileError(ePngWriterUnableToOpenIcc);
  }
  m_codec->SetOptions(filePath, compressionLevel, profileCopy.c_str());
  const int rc = m_codec->Open(kind, header.width, header.length, header.dpiX,
                               kind == CPNGWriterEx::ePalette8 ? palette : nullptr, count);
  // The copy has been read into the file (or the open failed): it is not needed again.
  if (!profileCopy.empty()) CPortFile::Remove(profileCopy);
  if (rc != 0) return FileError(ePngWriterUnableToOpen);
  return {};
}

ImageTransferResult CPNGWriter::SubmitLine() {
  if (!m_line) return FileError(ePngWriterUnableToOpen);
  return EncoderFailure(m_codec->PutLine(m_line.get()));
}

// The encoder saves the file whole only when the page is complete.
ImageTransferResult CPNGWriter::ClosePage() {
  const int rc = m_codec->Close(commitFile);
  m_line.reset();
  return EncoderFailure(rc);
}

// The page's file is dropped; the path keeps what it had.
ImageTransferResult CPNGWriter::CancelPage() {
  m_codec->Cancel();
  m_line.reset();
  return {};
}

}  // namespace QX
