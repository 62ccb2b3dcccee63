/*
 * Turns pages of image lines into a TIFF file by writing each directory first and seeking back to
 * fill in what becomes known later. A page runs through OpenPage, then GetLine and SubmitLine for
 * each line, then ClosePage; CloseDocument puts the file in place. Lines go either through a line
 * buffer of the writer's own or straight into the buffer of the chosen coder, which writes to the
 * same stream. Between calls the stream stands at the end of the data, and the helpers that patch
 * earlier bytes return there. Internal helpers return 0 for success and an error code otherwise.
 * The options must stay unchanged while a page is open, as each step reads them again.
 */
#include "formats/tif_writer.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "formats/file_icc_profile_reader.h"
#include "formats/file_result_codes.h"
#include "formats/tiff_ifd.h"
#include "runtime/port_file.h"

namespace QX {
namespace {

// TIFF wants the entries of a directory in ascending tag order; WriteIfd emits them in the order
// listed here, so a new tag has to go in at its numeric place in both.
enum TiffTag : IfdIdType {
  eTagImageWidth = 256,
  eTagImageLength = 257,
  eTagBitsPerSample = 258,
  eTagCompression = 259,
  eTagPhotometric = 262,
  eTagImageDescription = 270,
  eTagStripOffsets = 273,
  eTagSamplesPerPixel = 277,
  eTagRowsPerStrip = 278,
  eTagStripByteCounts = 279,
  eTagXResolution = 282,
  eTagYResolution = 283,
  eTagT4Options = 292,
  eTagT6Options = 293,
  eTagResolutionUnit = 296,
  eTagPredictor = 317,
  eTagColorMap = 320,
  eTagIccProfile = 34675,
};

int Code(int number) { return FileErrorCode(number); }

// Byte-swaps the 16-bit samples of a line in place.
void SwapSamples16(unsigned char* line, std::uint32_t bytes) {
  // Stopping at i + 1 < bytes leaves a last odd byte alone: 6 bytes swap as 0/1, 2/3 and 4/5, and
  // 7 bytes do the same.
  for (std::uint32_t i = 0; i + 1 < bytes; i += 2) std::swap(line[i], line[i + 1]);
}

}  // namespace

// The predictor hands its differenced lines on to m_lzw, so giving m_lzw the stream is enough for
// both LZW paths.
CTIFWriter::CTIFWriter() { m_predictor.SetReceiver(&m_lzw); }

// A document still open is not complete: its file is dropped, the path left as it was.
CTIFWriter::~CTIFWriter() { Cleanup(); }

// The stream's calls yield true on failure, the reverse of what the names suggest, hence the error
// code in the true branch.
int CTIFWriter::Seek(std::int64_t position) { return m_stream.seekp(position) ? Code(eFileTifWriterSeekFailed) : 0; }

// The size is narrowed to 32 bits, so one call must stay below 4 GiB.
int CTIFWriter::Write(const void* data, std::size_t size) {
  return m_stream.write(static_cast<const char*>(data), static_cast<unsigned int>(size))
             ? Code(eFileTifWriterWriteFailed)
             : 0;
}

// Maps the option numbers to TIFF's own compression codes. The two orders differ: option 3 (T.6)
// becomes 4, while option 5 (T.4) becomes 3.
int CTIFWriter::GetCompressionCode() const {
  switch (options.compression) {
    case 0: return 1;
    case 1: return 5;
    case 2: return 2;
    case 3: return 4;
    case 4: return 32773;
    case 5: return 3;
    default: return 0;
  }
}

// Bilevel pages get 8 here as well, but WriteIfd leaves out their BitsPerSample entry, so TIFF's
// default of 1 applies to them.
int CTIFWriter::GetBitsPerSample() const {
  return m_header.colorDepth == eColorDepthGray16 || m_header.colorDepth == eColorDepthRGB48 ? 16 : 8;
}

// The values are TIFF's: 0 white is zero, 1 black is zero, 2 RGB, 3 palette, 8 CIELab. The default
// branch serves the grey depths.
int CTIFWriter::GetPhotometricInterpretation() const {
  switch (m_header.colorDepth) {
    case eColorDepthBW: return IsHuffmanCompression() ? 0 : 1;
    case eColorDepthRGB24:
    case eColorDepthRGB48: return cieLab ? 8 : 2;
    case eColorDepthIndexed: return 3;
    default: return 1;
  }
}

// 16-bit samples go into a big-endian file in its byte order, as TIFF requires.
bool CTIFWriter::SwapsSamples() const {
  return options.bigEndian && (m_header.colorDepth == eColorDepthGray16 || m_header.colorDepth == eColorDepthRGB48);
}

// Releases only what belongs to a page. The stream is untouched, so pages already closed remain in
// the open file.
void CTIFWriter::Cleanup() {
  m_strips.clear();
  m_line.reset();
}

// Resets the state of the whole document, then that of its first file. No file is opened yet: the
// first OpenPage does that, so a document without pages creates nothing here.
ImageTransferResult CTIFWriter::OpenDocument() {
  m_splitCount = 0;
  m_stream.discard();
  m_splitOpen = false;
  m_continuation = false;
  m_writeFailed = false;
  return OpenDocument2();
}

// Holds the part that starts over with each file. SplitLargeFile calls it directly so that
// m_splitCount and the flags set by OpenSplitFile survive.
ImageTransferResult CTIFWriter::OpenDocument2() {
  m_pageCount = 0;
  m_pageLinked = false;
  return {};
}

// Writes 8 bytes for classic TIFF or 16 for BigTIFF and points to the first directory right behind
// them, so the first page needs no link patched.
int CTIFWriter::WriteHeader() {
  // The byte order of directories is fixed here for the file, while SwapsSamples keeps reading the
  // option; changing the option later would make samples and directories disagree.
  m_endian = CEndianHelper(options.bigEndian);
  unsigned char header[16] = {};
  header[0] = header[1] = options.bigEndian ? 'M' : 'I';
  const std::uint16_t magic = m_endian.Convert(static_cast<std::uint16_t>(options.bigTiff ? 43 : 42));
  std::memcpy(header + 2, &magic, 2);
  if (options.bigTiff) {
    const std::uint16_t offsetSize = m_endian.Convert(static_cast<std::uint16_t>(8));
    const std::uint64_t first = m_endian.Convert(static_cast<std::uint64_t>(16));
    std::memcpy(header + 4, &offsetSize, 2);
    std::memcpy(header + 8, &first, 8);
    return Write(header, 16);
  }
  const std::uint32_t first = m_endian.Convert(static_cast<std::uint32_t>(8));
  std::memcpy(header + 4, &first, 4);
  return Write(header, 8);
}

// Writes a file offset in the width of the format, 8 bytes in BigTIFF and 4 in classic TIFF. A
// classic offset is narrowed, so it must lie below 4 GiB.
int CTIFWriter::WriteOffset(std::uint64_t offset) {
  if (options.bigTiff) {
    const std::uint64_t v = m_endian.Convert(offset);
    return Write(&v, 8);
  }
  const std::uint32_t v = m_endian.Convert(static_cast<std::uint32_t>(offset));
  return Write(&v, 4);
}

// The value count in a directory entry is as wide as an offset in both formats, and so is the
// entry count of a BigTIFF directory. The 16-bit entry count of a classic directory is written in
// WriteIfd instead.
int CTIFWriter::WriteIfdCount(std::uint64_t count) { return WriteOffset(count); }

// Stores a value for the directory entry whose value field is at position. The stream must be at
// the end of the data on entry, since a value too big for the field is appended there and the
// field receives its offset; afterwards the stream is at the new end. Three 16-bit numbers (6
// bytes) are thus appended in a classic file but fit the 8-byte field of BigTIFF.
int CTIFWriter::WriteIfdValue(std::int64_t position, const void* data, int size) {
  const std::int64_t p = m_stream.tellp();
  if (int r = Seek(position)) return r;
  const int field = options.bigTiff ? 8 : 4;
  if (size <= field) {
    if (int r = Write(data, static_cast<std::size_t>(size))) return r;
    return Seek(p);
  }
  if (int r = WriteOffset(static_cast<std::uint64_t>(p))) return r;
  if (int r = Seek(p)) return r;
  return Write(data, static_cast<std::size_t>(size));
}

// Checks the page, opens the file or links the new directory to the previous one, prepares the
// coder and writes the directory. Some checks come after the link is written; CancelPage then uses
// m_pageLinked to undo it.
ImageTransferResult CTIFWriter::OpenPage(const ImageTransferHeader& header) {
  m_header = header;
  if (header.colorDepth < eColorDepthBW || header.colorDepth > eColorDepthRGB48) {
    return FileError(eFileTifWriterInvalidFormat);
  }
  // A line must have bytes, and a strip of them must fit the 32-bit byte counts.
  const std::int32_t usable = UsableLineBytes(header.colorDepth, header.width);
  if (usable <= 0) return FileError(eFileTifWriterInvalidFormat);
  m_lineBytes = static_cast<std::uint32_t>(usable);
  // Aims at strips of about 8 KB but at least 16 rows: lines of 300 bytes give 27 rows, lines of
  // 2480 bytes give 3, raised to 16. For T.4 the 27 become 24, and the minimum of 16 keeps the
  // result above zero.
  m_rowsPerStrip = static_cast<std::int32_t>(8192 / m_lineBytes);
  if (m_rowsPerStrip < 16) m_rowsPerStrip = 16;
  // T.4 codes every fourth row one-dimensionally: a strip must start on such a row.
  if (options.compression == 5) m_rowsPerStrip -= m_rowsPerStrip % 4;

  const std::int64_t length = header.length > 0 ? header.length : 0;
  // Only an uncompressed page has a size that can be told in advance, so it is refused before
  // anything is written. With splitting on, or with a coder, SubmitLine watches the size as the
  // file grows.
  if (!options.bigTiff && options.compression == 0 && !options.splitLargeFile) {
    // Rounds up, so a partly filled last strip counts: 100 rows at 16 per strip give (100 + 15) /
    // 16 = 7.
    const std::int64_t strips = (length + m_rowsPerStrip - 1) / m_rowsPerStrip;
    const std::int64_t position = m_stream.is_open() ? m_stream.tellp() : 0;
    if (4 * strips + length * m_lineBytes + position > m_fileSizeLimit) return {eFileTifSizeExceeded, 0};
  }

  if (m_pageCount == 0) {
    // After a split OpenSplitFile has opened the stream already, and only the header remains to be
    // written.
    if (!m_splitOpen) {
      if (m_stream.open(filePath, fileMode)) return FileError(eFileTifWriterCantOpen);
    }
    m_splitOpen = false;
    if (int r = WriteHeader()) return {r, 0};
    m_endOfData = 0;
    m_pageStart = 0;
    m_linkPosition = 0;
  } else {
    // The new directory starts at the current end, and its offset replaces the zero that closed
    // the chain. The old link position is kept because WriteIfd moves m_linkPosition to the new
    // directory, and undoing the page needs the earlier one.
    m_pageStart = m_stream.tellp();
    m_previousLinkPosition = m_linkPosition;
    // Set before the link is written, so that a write failing halfway is undone by CancelPage too.
    m_pageLinked = true;
    if (int r = Seek(m_linkPosition)) return {r, 0};
    if (int r = WriteOffset(static_cast<std::uint64_t>(m_pageStart))) return {r, 0};
    if (int r = Seek(m_pageStart)) return {r, 0};
  }

  const int depth = header.colorDepth;
  const bool huffman = IsHuffmanCompression();
  // A palette is required for indexed pages and refused for others, and the CCITT codings accept
  // bilevel pages only.
  if (depth == eColorDepthBW && header.paletteCount != 0) return FileError(eFileTifWriterInvalidFormat);
  if (depth != eColorDepthBW && depth != eColorDepthIndexed && (header.paletteCount != 0 || huffman)) {
    return FileError(eFileTifWriterInvalidFormat);
  }
  if (depth == eColorDepthIndexed && (header.paletteCount == 0 || huffman)) {
    return FileError(eFileTifWriterInvalidFormat);
  }

  m_line.reset();
  // A line buffer is needed where no coder provides one, and where samples are swapped before the
  // coder may see them. Otherwise m_line stays empty and GetLine returns the coder's buffer, which
  // saves a copy.
  const bool ownLine = options.compression < 1 || options.compression > 5 || SwapsSamples();
  if (ownLine) {
    try {
      m_line.reset(AllocateLineBuffer(m_lineBytes));
    } catch (const std::bad_alloc&) {
      return FileError(eFileTifWriterOutOfMemory);
    }
    std::memset(m_line.get(), 0, m_lineBytes);
  }
  ImageTransferResult coder;
  switch (options.compression) {
    case 1:
      m_lzw.SetStream(&m_stream);
      // A swapping writer differences the samples itself before it swaps them.
      m_pLzwEntry = ((depth == eColorDepthRGB24 || depth == eColorDepthRGB48) && !SwapsSamples())
                        ? static_cast<IImageTransferReceiver*>(&m_predictor)
                        : &m_lzw;
      coder = m_pLzwEntry->OpenPage(header);
      break;
    case 2:
    case 3:
    case 5:
      m_huffman.SetOptions(options.compression == 2   ? eHuffmanModified
                           : options.compression == 3 ? eHuffmanT6
                                                      : eHuffmanT4,
                           &m_stream);
      coder = m_huffman.OpenPage(header);
      break;
    case 4:
      m_packbit.SetStream(&m_stream);
      coder = m_packbit.OpenPage(header);
      break;
    default:
      break;
  }
  // A coder that refuses the page stops it here, before any byte of its directory is written.
  if (coder.Failed()) return coder;

  if (int r = WriteIfd()) return {r, 0};
  m_linesWritten = 0;
  return {};
}

// Lays out the entry count, the entries, the link to the next directory, and only then the values
// too long for their entries. Such entries first get placeholders, and their positions are noted
// right after each write, because the ifd object reports only the last entry.
int CTIFWriter::WriteIfd() {
  const int depth = m_header.colorDepth;
  const bool colour = depth == eColorDepthRGB24 || depth == eColorDepthRGB48;
  // Must agree with how lines are coded: for these pages either m_predictor or CodeLine
  // differences the samples, and a reader reverses that only when the Predictor entry is present.
  const bool predictor = options.compression == 1 && colour;
  // Declared at function level so that a profile read from a path lives until WriteIccProfile has
  // copied it.
  std::optional<CFileIccProfileReader> profileFile;
  IIccProfileSource* profile = iccProfile;
  if (profile == nullptr && iccProfilePath[0] != '\0') profile = &profileFile.emplace(iccProfilePath);
  const bool icc = profile != nullptr;
  const bool text = !description.empty();
  // The text with its terminating zero; the entry's count is 32 bits.
  if (description.size() >= 0xFFFFFFFFu) return Code(eFileTifWriterInvalidFormat);
  std::int64_t iccSize = 0;
  if (icc) {
    iccSize = profile->size();
    // A profile that cannot be sized, or whose size the entry's count cannot hold,
    // cannot be embedded.
    if (iccSize < 0 || iccSize > 0xFFFFFFFFLL) return Code(eFileTifWriterUnableToOpenIcc);
  }
  // Ten entries are written for every page; each condition below must match that of an ifd write
  // further down. A wrong count makes readers look for the next-directory link in the wrong place.
  // An RGB page with LZW, no profile and no text has 10 + 1 + 1 + 1 = 13.
  int entries = 10;
  if (depth != eColorDepthBW) ++entries;                     // BitsPerSample
  if (colour) ++entries;                                     // SamplesPerPixel
  if (options.compression == 3 || options.compression == 5) ++entries;  // T6Options, T4Options
  if (predictor) ++entries;                                  // Predictor
  if (depth == eColorDepthIndexed) ++entries;                // ColorMap
  if (icc) ++entries;
  if (text) ++entries;
  // The entry count: 16 bits in a classic directory, 64 in BigTIFF.
  if (options.bigTiff) {
    if (int r = WriteIfdCount(static_cast<std::uint64_t>(entries))) return r;
  } else {
    const std::uint16_t count = m_endian.Convert(static_cast<std::uint16_t>(entries));
    if (int r = Write(&count, 2)) return r;
  }

  CTiffIFD ifd(&m_stream, &m_endian, options.bigTiff);
  const int failure = Code(eFileTifWriterWriteFailed);
  std::int64_t bitsPosition = 0, xPosition = 0, yPosition = 0, colorMapPosition = 0, iccPosition = 0;
  std::int64_t textPosition = 0;
  const unsigned int samples = colour ? 3 : 1;
  if (!ifd.WriteUInt32(eTagImageWidth, 1, static_cast<unsigned int>(m_header.width))) return failure;
  // A length that is not positive is stored as 0 for now; ClosePage puts in the number of lines
  // received whenever it differs.
  if (!ifd.WriteUInt32(eTagImageLength, 1, static_cast<unsigned int>(m_header.length > 0 ? m_header.length : 0))) {
    return failure;
  }
  m_imageLengthPosition = ifd.GetLastValueOffset();
  if (depth != eColorDepthBW) {
    if (!ifd.WriteUInt16(eTagBitsPerSample, samples, static_cast<unsigned short>(GetBitsPerSample()))) return failure;
    bitsPosition = ifd.GetLastValueOffset();
  }
  if (!ifd.WriteUInt16(eTagCompression, 1, static_cast<unsigned short>(GetCompressionCode()))) return failure;
  if (!ifd.WriteUInt16(eTagPhotometric, 1, static_cast<unsigned short>(GetPhotometricInterpretation()))) {
    return failure;
  }
  const unsigned int textBytes = static_cast<unsigned int>(description.size() + 1);
  if (text) {
    if (!ifd.WriteAscii(eTagImageDescription, textBytes, description)) return failure;
    textPosition = ifd.GetLastValueOffset();
  }
  // Count and value both stay 0 until WriteStripInfo knows the strips, so both positions are kept.
  // The same goes for StripByteCounts.
  if (!ifd.WriteUInt64or32(eTagStripOffsets, 0, 0)) return failure;
  m_stripOffsetsValuePosition = ifd.GetLastValueOffset();
  m_stripOffsetsCountPosition = ifd.GetLastCountOffset();
  if (colour && !ifd.WriteUInt16(eTagSamplesPerPixel, 1, 3)) return failure;
  if (!ifd.WriteUInt32(eTagRowsPerStrip, 1, static_cast<unsigned int>(m_rowsPerStrip))) return failure;
  if (!ifd.WriteUInt32(eTagStripByteCounts, 0, 0)) return failure;
  m_stripByteCountsValuePosition = ifd.GetLastValueOffset();
  m_stripByteCountsCountPosition = ifd.GetLastCountOffset();
  if (!ifd.WriteURational(eTagXResolution, 1, 0, 0)) return failure;
  xPosition = ifd.GetLastValueOffset();
  if (!ifd.WriteURational(eTagYResolution, 1, 0, 0)) return failure;
  yPosition = ifd.GetLastValueOffset();
  // T.4 options: two-dimensional coding (bit 0); T.6 options: none.
  if (options.compression == 5 && !ifd.WriteUInt32(eTagT4Options, 1, 1)) return failure;
  if (options.compression == 3 && !ifd.WriteUInt32(eTagT6Options, 1, 0)) return failure;
  // Unit 2 is the inch, matching the dots per inch written as the resolution.
  if (!ifd.WriteUInt16(eTagResolutionUnit, 1, 2)) return failure;
  if (predictor && !ifd.WriteUInt16(eTagPredictor, 1, 2)) return failure;
  if (depth == eColorDepthIndexed) {
    if (!ifd.WriteUInt16(eTagColorMap, 768, 0)) return failure;
    colorMapPosition = ifd.GetLastValueOffset();
  }
  if (icc) {
    if (!ifd.WriteUndefined(eTagIccProfile, static_cast<unsigned int>(iccSize), 0)) return failure;
    iccPosition = ifd.GetLastValueOffset();
  }
  // The link directly follows the last entry, where readers expect it. Zero ends the chain until
  // another page overwrites it.
  m_linkPosition = m_stream.tellp();
  if (int r = WriteOffset(0)) return r;

  if (colour) {
    const std::uint16_t bits = m_endian.Convert(static_cast<std::uint16_t>(GetBitsPerSample()));
    const std::uint16_t three[3] = {bits, bits, bits};
    if (int r = WriteIfdValue(bitsPosition, three, 6)) return r;
  }
  // A rational is two 32-bit numbers, each converted on its own: 300 dpi is stored as 300000 /
  // 1000.
  const std::uint32_t x[2] = {m_endian.Convert(static_cast<std::uint32_t>(m_header.dpiX) * 1000u),
                              m_endian.Convert(static_cast<std::uint32_t>(1000))};
  if (int r = WriteIfdValue(xPosition, x, 8)) return r;
  const std::uint32_t y[2] = {m_endian.Convert(static_cast<std::uint32_t>(m_header.dpiY) * 1000u),
                              m_endian.Convert(static_cast<std::uint32_t>(1000))};
  if (int r = WriteIfdValue(yPosition, y, 8)) return r;
  if (depth == eColorDepthIndexed) {
    std::uint16_t map[768] = {};
    // A shorter palette leaves the remaining colours zero; a longer one is cut at 256.
    const int count = m_header.paletteCount < 256 ? m_header.paletteCount : 256;
    for (int i = 0; i < count; ++i) {
      const ImageTransferPaletteEntry& e = m_header.palette[i];
      // Multiplying by 257 stretches 0..255 to the full 16 bits: 255 becomes 65535 and 128 becomes
      // 32896. TIFF stores all reds first, then all greens, then all blues.
      map[i] = m_endian.Convert(static_cast<std::uint16_t>(e.red * 257));
      map[256 + i] = m_endian.Convert(static_cast<std::uint16_t>(e.green * 257));
      map[512 + i] = m_endian.Convert(static_cast<std::uint16_t>(e.blue * 257));
    }
    if (int r = WriteIfdValue(colorMapPosition, map, sizeof(map))) return r;
  }
  // A text that fits the entry is in it already.
  if (text && textBytes > static_cast<unsigned int>(options.bigTiff ? 8 : 4)) {
    if (int r = WriteIfdValue(textPosition, description.c_str(), static_cast<int>(textBytes))) return r;
  }
  if (icc) {
    if (int r = WriteIccProfile(iccPosition, *profile, iccSize)) return r;
  }
  return 0;
}

// Points the entry at the end of the file and copies the profile there block by block, so it is
// never held in memory whole. Exactly size bytes are taken, the count already in the entry, so a
// profile that has grown is cut there. Once open has succeeded, each way out closes the profile.
int CTIFWriter::WriteIccProfile(std::int64_t valuePosition, IIccProfileSource& profile, std::int64_t size) {
  const std::int64_t q = m_stream.tellp();
  if (int r = Seek(valuePosition)) return r;
  if (int r = WriteOffset(static_cast<std::uint64_t>(q))) return r;
  if (int r = Seek(q)) return r;
  if (!profile.open()) return Code(eFileTifWriterUnableToOpenIcc);
  std::int64_t copied = 0;
  char block[500];
  while (copied < size) {
    // A profile of 1200 bytes is asked for as 500, 500 and 200.
    const unsigned int want = static_cast<unsigned int>(size - copied < 500 ? size - copied : 500);
    const unsigned int got = profile.read(block, want);
    // A profile that shrinks while it is copied would leave the entry's count wrong.
    if (got == 0 || got > want) {
      profile.close();
      return Code(eFileTifWriterUnableToOpenIcc);
    }
    if (int r = Write(block, got)) {
      profile.close();
      return r;
    }
    copied += got;
  }
  profile.close();
  return 0;
}

// The cases must match the coders set up in OpenPage. For LZW the entry point is either the
// predictor or m_lzw itself, as chosen there for the page.
IImageTransferReceiver* CTIFWriter::Coder() {
  switch (options.compression) {
    case 1: return m_pLzwEntry;
    case 2:
    case 3:
    case 5: return &m_huffman;
    case 4: return &m_packbit;
    default: return nullptr;
  }
}

// The pointer must be fetched again for each line: a split inside SubmitLine frees m_line and
// allocates another. Null means that neither a line buffer nor a coder is available.
unsigned char* CTIFWriter::GetLine() {
  if (m_line) return m_line.get();
  IImageTransferReceiver* coder = Coder();
  return coder != nullptr ? coder->GetLine() : nullptr;
}

// Ends the coding of a strip so that the next begins afresh. SubmitLine calls it before reading
// the next offset, so bytes written here count towards the strip that ends.
int CTIFWriter::EndStrip() {
  switch (options.compression) {
    case 1: return m_lzw.ClearRef();
    case 2:
    case 3:
    case 5: return m_huffman.ClearRef();
    default: return 0;
  }
}

// Sends one line down one of three ways: straight to the file, through differencing and swapping
// into m_lzw, or to the page's coder as it stands.
ImageTransferResult CTIFWriter::CodeLine() {
  if (options.compression == 0) {
    // The swap happens in the caller's buffer, so the caller must fill the whole line again before
    // the next submit.
    if (SwapsSamples()) SwapSamples16(m_line.get(), m_lineBytes);
    return {Write(m_line.get(), m_lineBytes), 0};
  }
  // Differences have to be taken from native values, since subtracting swapped bytes would give
  // wrong results; so the order is copy, difference, swap. Grey 16-bit lines skip the differencing
  // because their directory has no Predictor entry.
  if (options.compression == 1 && SwapsSamples()) {
    unsigned char* target = m_lzw.GetLine();
    std::memcpy(target, m_line.get(), m_lineBytes);
    if (m_header.colorDepth == eColorDepthRGB48) {
      CDifferencingFilter::DifferenceLine(target, m_header.colorDepth, m_header.width);
    }
    SwapSamples16(target, m_lineBytes);
    return m_lzw.SubmitLine();
  }
  IImageTransferReceiver* coder = Coder();
  if (coder == nullptr) throw FileError(eFileTifWriterInvalidFormat);
  return coder->SubmitLine();
}

// Starts a new strip when one is due, codes the line and then checks the file size. Integer codes
// thrown on the way are turned into results.
ImageTransferResult CTIFWriter::SubmitLine() {
  if (!m_stream.is_open()) return FileError(eFileTifWriterWriteFailed);
  ImageTransferResult result;
  try {
    if (m_linesWritten % m_rowsPerStrip == 0) {
      if (m_linesWritten > 0) {
        if (int r = EndStrip()) return {r, 0};
      }
      const std::int64_t p = m_stream.tellp();
      if (m_linesWritten > 0) m_strips.back().byteCount = static_cast<std::uint32_t>(p - m_strips.back().offset);
      m_strips.push_back({p, 0});
    }
    result = CodeLine();
  } catch (int code) {
    return {code, 0};
  }
  if (IsFileTooBig()) {
    // The line is complete in the file (its codes may still sit in the coder), so it
    // stays and counts: giving it up by seeking back would also cut off bytes of earlier
    // lines that a coder flushed during this one.
    ++m_linesWritten;
    if (options.splitLargeFile) return SplitLargeFile();
    return {eFileTifSizeExceeded, 0};
  }
  ++m_linesWritten;
  return result;
}

// Asks whether one more line could still fit, keeping 8 bytes per strip for its offset and byte
// count and 1024 bytes more with LZW. With the 4294967296 limit, 3000-byte uncompressed lines and
// 100 strips, the answer turns true at 4294963496.
bool CTIFWriter::IsFileTooBig() {
  if (options.bigTiff) return false;
  const std::int64_t strips = (m_linesWritten + m_rowsPerStrip - 1) / m_rowsPerStrip;
  const std::int64_t reserve = options.compression == 1 ? 1024 : 0;
  return m_stream.tellp() >= m_fileSizeLimit - m_lineBytes - 8 * strips - reserve;
}

// Finishes the current file with the lines it has and goes on with the same header in a new one,
// where line counting restarts at 0. The document is closed even if closing the page failed, and
// the page's error is then the one reported.
ImageTransferResult CTIFWriter::SplitLargeFile() {
  ImageTransferResult r = ClosePage();
  const ImageTransferResult d = CloseDocument();
  if (!r.Failed()) r = d;
  if (r.Failed()) return r;
  if (int code = OpenSplitFile()) return {code, 0};
  r = OpenDocument2();
  if (!r.Failed()) r = OpenPage(m_header);
  return r;
}

// The name of the next file of a split document: the path gets " (N)" before its
// extension, N counting up from the last split's number (or 1), taking the first name
// under which nothing exists yet (a symbolic link, even a dangling one, counts). The file
// is written beside that name and takes it at the end, only while it is still free
// (`CommitSplitFile`), so another process cannot slip a file or link in between.
int CTIFWriter::OpenSplitFile() {
  std::string path(filePath);
  const std::size_t separator = path.find_last_of("/\\");
  const std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
  const std::size_t dot = path.find_last_of('.');
  // A dot in a directory name is no extension: in "a.b/scan" it lies before the file name, so the
  // number goes at the very end.
  const bool hasExtension = dot != std::string::npos && dot >= nameStart;
  const std::string extension = hasExtension ? path.substr(dot + 1) : std::string();
  std::size_t insertion = hasExtension ? dot : path.size();
  long number = 1;
  // From the second split on, filePath already ends in a number made here: "scan (1).tif" gives
  // number 2 and, with the space dropped, the base "scan". On the first split parentheses belong
  // to the given name, so "scan (7).tif" continues as "scan (7) (1).tif".
  if (m_splitCount > 0) {
    const std::size_t open = path.find_last_of('(');
    if (open != std::string::npos && open > nameStart) {
      number = std::strtol(path.c_str() + open + 1, nullptr, 10) + 1;
      insertion = open - 1;
    }
  }
  ++m_splitCount;
  m_splitBase = path.substr(0, insertion);
  m_splitExtension = hasExtension ? "." + extension : std::string();
  m_splitNumber = number;
  m_splitAttempts = 0;
  if (int r = NextFreeSplitName()) return r;
  if (m_stream.open(filePath, fileMode)) return Code(eFileTifWriterCantOpen);
  // Set only once the file is open. The first flag tells OpenPage not to open it again, the second
  // makes CloseDocument save it through CommitSplitFile.
  m_splitOpen = true;
  m_continuation = true;
  return 0;
}

// Moves filePath to the first free name from the current split number on.
int CTIFWriter::NextFreeSplitName() {
  // The attempts are not reset here, so names skipped now and names lost later in CommitSplitFile
  // share one limit per split.
  for (; m_splitAttempts < kMaxSplitNames; ++m_splitAttempts, ++m_splitNumber) {
    const std::string name = m_splitBase + " (" + std::to_string(m_splitNumber) + ")" + m_splitExtension;
    // The terminating zero must fit in filePath too, hence >= rather than >.
    if (name.size() >= sizeof(filePath)) return Code(eFileTifWriterCantOpen);
    struct stat info {};
    if (::lstat(name.c_str(), &info) == 0) continue;
    std::memcpy(filePath, name.c_str(), name.size() + 1);
    return 0;
  }
  return Code(eFileTifWriterCantOpen);
}

// Puts a finished continuation file in place under filePath, or under the next free name
// when another process took that one meanwhile; an existing file is never replaced.
int CTIFWriter::CommitSplitFile() {
  for (;;) {
    bool taken = false;
    if (!m_stream.commit_new(filePath, commitFile, taken)) return 0;
    // Only a taken name is worth another try; any other failure would not go away with a new
    // number.
    if (!taken) return Code(eFileTifWriterWriteFailed);
    ++m_splitAttempts;
    ++m_splitNumber;
    if (int r = NextFreeSplitName()) {
      m_stream.discard();
      return r;
    }
  }
}

// Completes the page in a fixed order: the coder flushes, the last strip is measured, the strip
// tables are written, the length is corrected.
ImageTransferResult CTIFWriter::ClosePage() {
  if (!m_stream.is_open()) return {};
  ImageTransferResult coder;
  // Must come before the position is read, or codes still held by the coder would be missing from
  // the last strip's byte count.
  if (IImageTransferReceiver* c = Coder()) coder = c->ClosePage();
  if (coder.Failed()) {
    CancelPage();
    return coder;
  }
  const std::int64_t p = m_stream.tellp();
  // A page closed without any line still gets one strip, of zero bytes, so its strip entries are
  // not left with a count of 0.
  if (m_strips.empty()) m_strips.push_back({p, 0});
  m_strips.back().byteCount = static_cast<std::uint32_t>(p - m_strips.back().offset);
  if (int r = WriteStripInfo()) return {r, 0};
  if (m_linesWritten != m_header.length) {
    const std::uint32_t length = m_endian.Convert(static_cast<std::uint32_t>(m_linesWritten));
    if (int r = WriteIfdValue(m_imageLengthPosition, &length, 4)) return {r, 0};
  }
  Cleanup();
  ++m_pageCount;
  m_pageLinked = false;
  // Marks the end of the last good page. If page 1 ends at 5000 and a cancelled page 2 had reached
  // 9000, CloseDocument cuts the file back to 5000.
  m_endOfData = m_stream.tellp();
  return {0, coder.state};
}

// Fills in the counts of both strip entries, returns to the end and stores the two tables. In a
// classic file a single strip's offset fits its entry, while three strips make a 12-byte table at
// the end. Byte counts are 32 bits in BigTIFF too, so two of them still fit an entry there.
int CTIFWriter::WriteStripInfo() {
  const std::int64_t e = m_stream.tellp();
  const std::size_t n = m_strips.size();
  if (int r = Seek(m_stripOffsetsCountPosition)) return r;
  if (int r = WriteIfdCount(n)) return r;
  if (int r = Seek(m_stripByteCountsCountPosition)) return r;
  if (int r = WriteIfdCount(n)) return r;
  // WriteIfdValue appends at the current position, so without this seek the tables would overwrite
  // directory entries.
  if (int r = Seek(e)) return r;
  if (options.bigTiff) {
    std::vector<std::uint64_t> offsets(n);
    for (std::size_t i = 0; i < n; ++i) offsets[i] = m_endian.Convert(static_cast<std::uint64_t>(m_strips[i].offset));
    if (int r = WriteIfdValue(m_stripOffsetsValuePosition, offsets.data(), static_cast<int>(n * 8))) return r;
  } else {
    std::vector<std::uint32_t> offsets(n);
    for (std::size_t i = 0; i < n; ++i) offsets[i] = m_endian.Convert(static_cast<std::uint32_t>(m_strips[i].offset));
    if (int r = WriteIfdValue(m_stripOffsetsValuePosition, offsets.data(), static_cast<int>(n * 4))) return r;
  }
  std::vector<std::uint32_t> counts(n);
  for (std::size_t i = 0; i < n; ++i) counts[i] = m_endian.Convert(m_strips[i].byteCount);
  return WriteIfdValue(m_stripByteCountsValuePosition, counts.data(), static_cast<int>(n * 4));
}

// Works for one page back only, since a single earlier link position is remembered. The removed
// bytes stay in the file until the next page overwrites them or CloseDocument cuts them off.
ImageTransferResult CTIFWriter::RemoveLastPage() {
  if (!m_stream.is_open() || m_pageCount == 0) return {};
  --m_pageCount;
  m_pageLinked = false;
  if (m_pageCount == 0) {
    m_stream.discard();
    return {};
  }
  m_linkPosition = m_previousLinkPosition;
  if (int r = Seek(m_linkPosition)) return {r, 0};
  if (int r = WriteOffset(0)) return {r, 0};
  if (int r = Seek(m_pageStart)) return {r, 0};
  m_endOfData = m_pageStart;
  return {};
}

// Abandons the open page, or one that OpenPage refused, and ends the chain at the page before it
// again. m_endOfData needs no change because only ClosePage and RemoveLastPage move it past the
// first page.
ImageTransferResult CTIFWriter::CancelPage() {
  Cleanup();
  switch (options.compression) {
    case 1: m_lzw.CancelPage(); break;
    case 2:
    case 3:
    case 5: m_huffman.CancelPage(); break;
    case 4: m_packbit.CancelPage(); break;
    default: break;
  }
  if (!m_stream.is_open()) return {};
  if (m_pageCount == 0) {
    // The file holds no page: it is dropped, and the path keeps what it had.
    if (m_stream.failed()) m_writeFailed = true;
    // The flag set above carries the write failure to CloseDocument, which would otherwise see
    // only a document without pages.
    m_stream.discard();
    return {};
  }
  // A page refused before it was linked into the chain left the file as it was.
  if (!m_pageLinked) return {};
  m_pageLinked = false;
  m_linkPosition = m_previousLinkPosition;
  if (int r = Seek(m_linkPosition)) return {r, 0};
  if (int r = WriteOffset(0)) return {r, 0};
  if (int r = Seek(m_pageStart)) return {r, 0};
  return {};
}

// The file is put in place only when it is complete: a failed write anywhere in the
// document (a full disk), a failed cut to the end of the data or a failed save is the
// write error it is, and the path then keeps what it had. A file without a page is no
// TIFF file and is not saved.
ImageTransferResult CTIFWriter::CloseDocument() {
  // Without an open stream this reports success, unless an earlier write failure was recorded. A
  // document that simply has no page is dropped without an error.
  bool failed = m_writeFailed || m_stream.failed();
  int code = 0;
  if (m_stream.is_open()) {
    if (failed || m_pageCount == 0) {
      m_stream.discard();
    } else if (m_stream.cut(m_endOfData)) {
      m_stream.discard();
      failed = true;
    } else if (m_continuation) {
      code = CommitSplitFile();
    } else if (m_stream.close(commitFile)) {
      failed = true;
    }
  }
  m_continuation = false;
  m_splitOpen = false;
  m_writeFailed = false;
  if (code == 0 && failed) code = Code(eFileTifWriterWriteFailed);
  return {code, 0};
}

// Drops the file being written. Files of the same document that a split has already put in place
// remain.
ImageTransferResult CTIFWriter::CancelDocument() {
  m_stream.discard();
  m_continuation = false;
  m_splitOpen = false;
  m_writeFailed = false;
  Cleanup();
  return {};
}

}  // namespace QX
