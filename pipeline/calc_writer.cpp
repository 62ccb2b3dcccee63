/*
 * Writes the lines passing through the chain to a TIFF or BMP file while handing them on
 * unchanged. A setup closes the previous file and opens the next; IndividualProcessor copies each
 * line to the output buffer and then writes it by way of ProcessGuarded and ProcessNormal; the
 * last buffer closes the file. The stage either stores whole lines or, when built without a name,
 * cuts each camera's random pixels away. Failures on a tap are logged and the scan goes on, while
 * those on the final file are raised.
 */
#include "pipeline/calc_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/bmp_writer.h"
#include "pipeline/icc_profile_reader.h"
#include "pipeline/tif_writer.h"

namespace {

// Copies a text into a field when it fits with its zero; false (an empty field) when not.
template <std::size_t N>
bool CopyText(char (&field)[N], const char* text) {
  field[0] = '\0';
  // No text counts as fitting and leaves the field empty.
  if (text == nullptr) return true;
  const std::size_t length = std::strlen(text);
  // N includes the terminating zero, so a field of 8 takes at most 7 characters.
  if (length >= N) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

// A tap or dump file in a settings folder is for the user running the library only.
constexpr unsigned int kTapFileMode = 0600;

}  // namespace

// A null name selects the mode that removes the overlap. Texts that are too long are only recorded
// here; MakePath refuses them later, so the error appears as a result of the scan setup.
CCalcWriter::CCalcWriter(const char* pName, const char* pFolder) {
  m_Type = eTiff;
  m_bWithoutOverlap = pName == nullptr;
  const bool name = CopyText(m_Name, pName);
  const bool folder = CopyText(m_Folder, pFolder);
  m_bTextsFit = name && folder;
  m_NrKeep = ReadCorvaneIniFile("EXTRAS", "WRITER_KEEP", 1);
  m_NrDiscard = ReadCorvaneIniFile("EXTRAS", "WRITER_DISCARD", 0);
}

// The result is dropped here; a failed close shows up only in the log.
CCalcWriter::~CCalcWriter() { CloseFile(); }

void CCalcWriter::IndividualInit(bool bReinit) {
  IndividualReinit();
  if (bReinit) return;
  if (m_bWithoutOverlap) {
    const std::size_t n = static_cast<std::size_t>(std::max(m_NrCam, 0));
    m_pPixelsPerCamera.assign(n, 0);
    m_pRandomLeft.assign(n, 0);
    m_pRandomRight.assign(n, 0);
  }
}

void CCalcWriter::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcWriter");
  // The SSE2 variants of this class only raise, so the normal mode is forced before a variant is
  // selected.
  m_CalcMode = eCalcNormal;
  SelectVariant(kStandardVariants);
}

int CCalcWriter::IndividualSetupForScan(CLineMask* pMask) {
  // OpenFile raises if a writer still exists, so the previous scan's file has to go first.
  // CloseFile releases the writer even when it fails, so a later setup is not blocked.
  if (int r = CloseFile()) return r;
  if (m_bWithoutOverlap) {
    if (ScanPar::OutputType(m_ImParsInput) != eStitched) {
      RAISE_ENGINE_ERROR("Unhandled outputType: m_ImParsInput.outputType != eStitched");
    }
    for (std::size_t c = 0; c < m_pPixelsPerCamera.size(); ++c) {
      const int cam = static_cast<int>(c);
      // Without a mask nothing is cut and each camera keeps its full width.
      m_pRandomLeft[c] = pMask != nullptr ? pMask->GetNrRandomPixels(cam, eLeft) : 0;
      m_pRandomRight[c] = pMask != nullptr ? pMask->GetNrRandomPixels(cam, eRight) : 0;
      m_pPixelsPerCamera[c] = m_ImParsInput.GetPixelsPerCamera(cam);
    }
  }
  return OpenFile();
}

// Opens a new file with the camera widths and random pixel counts of the last full setup.
int CCalcWriter::IndividualQuickSetupForScan() {
  const int r = CloseFile();
  return r == 0 ? OpenFile() : r;
}

int CCalcWriter::BytesPerSample() { return ScanPar::BytesPerSample(m_ImParsInput); }

// The path of this scan's file; false when there is none or it does not fit.
bool CCalcWriter::MakePath() {
  if (!m_bTap) {
    const char* path = ScanPar::FilePath(m_ImParsInput);
    // Without a path in the parameters, m_FilePath keeps what it holds; only an empty field counts
    // as no path.
    if (path != nullptr && !CopyText(m_FilePath, path)) return false;
    return m_FilePath[0] != '\0';
  }
  if (!m_bTextsFit) return false;
  if (m_bOneNameOnly) {
    const int n = std::snprintf(m_FilePath, sizeof m_FilePath, "%s/%s%s", m_Folder, m_Name, ".tif");
    // snprintf returns the length the whole text would have had, so a value of the field's size or
    // more means the path was cut.
    return n > 0 && n < static_cast<int>(sizeof m_FilePath);
  }
  // The first index under which nothing exists (a dangling link counts as something).
  for (int attempt = 0; attempt < kMaxNameAttempts && m_FileIndex < INT_MAX; ++attempt) {
    // The index is kept between scans, so the search goes on after the last name tried: after 4
    // comes 5. The loop condition keeps this increment from overflowing.
    ++m_FileIndex;
    const int n = std::snprintf(m_FilePath, sizeof m_FilePath, "%s/%d_%s%s", m_Folder, m_FileIndex, m_Name, ".tif");
    if (n <= 0 || n >= static_cast<int>(sizeof m_FilePath)) return false;
    struct stat info {};
    // Only ENOENT proves the name free. Another error, such as a denied lookup, moves on to the
    // next index.
    if (::lstat(m_FilePath, &info) != 0 && errno == ENOENT) return true;
  }
  return false;
}

// Keeps the first error in r and goes on; only the writer's Open is skipped. The writer object
// therefore exists even after a failure, and the next CloseFile releases it.
int CCalcWriter::OpenFile() {
  if (m_pFileWriter) RAISE_ENGINE_ERROR("FILE WRITER : not NULL");
  const bool tif = m_FileType == eWriterTIF;
  if (!tif && m_FileType != eWriterBMP) RAISE_ENGINE_ERROR("Unhandled filetype");
  m_bFinalFileFailed = false;
  int r = 0;
  if (!MakePath()) r = WriterResult(tif ? eTifCantOpen : eBmpCantOpen);
  const char* icc = ScanPar::IccPath(m_ImParsInput);
  if (icc != nullptr && !CopyText(m_IccPath, icc) && r == 0) r = WriterResult(eTifInvalidArguments);
  m_bBigTiff = ScanPar::BigTiff(m_ImParsInput);

  // The row the file takes: every pixel of a tap's line, the kept pixels of the final
  // file's; samples of 1 or 2 bytes in gray or colour, never beyond the input line.
  const int bytesPerSample = BytesPerSample();
  const int colours = ScanPar::ColorsPerPixel(m_ImParsInput);
  // Computed in 64 bits so that the products below can be compared with INT_MAX before they are
  // narrowed.
  const std::int64_t unit = static_cast<std::int64_t>(colours) * bytesPerSample;
  std::int64_t width = ScanPar::ActualPixelsPerLine(m_ImParsInput);
  // The pixels must account for the line exactly: 100 colour pixels of 16 bits have a unit of 6
  // and need 600 bytes.
  bool fits = width * unit == ScanPar::BytesPerLine(m_ImParsInput);
  if (m_bWithoutOverlap) {
    std::int64_t kept = 0, all = 0;
    for (std::size_t c = 0; c < m_pPixelsPerCamera.size(); ++c) {
      // A camera of 1000 pixels with 10 random ones on the left and 20 on the right keeps 970. The
      // clamp to 0 matches CopyWithoutOverlap, which skips a camera with nothing left; if the two
      // differed, the row width would not match the bytes copied.
      kept += std::max(m_pPixelsPerCamera[c] - m_pRandomLeft[c] - m_pRandomRight[c], 0);
      all += std::max(m_pPixelsPerCamera[c], 0);
      // A negative count would move the copy outside the camera's own pixels.
      fits = fits && m_pRandomLeft[c] >= 0 && m_pRandomRight[c] >= 0;
    }
    // The copy walks over the full width of each camera, so their sum has to stay within the input
    // line.
    fits = fits && all * unit <= ScanPar::BytesPerLine(m_ImParsInput);
    ENGINE_LOG(0) << "  FILE WRITER : Number of pixel per line in raw file: " << static_cast<long long>(kept) << " ("
                  << ScanPar::ActualPixelsPerLine(m_ImParsInput) << ")\n";
    width = kept;
  }
  const bool samples = (bytesPerSample == 1 || bytesPerSample == 2) && (colours == 1 || colours == 3);
  // The row size is stored as an int, hence the upper limit on the product.
  if (r == 0 && (!samples || !fits || width <= 0 || width * unit > INT_MAX)) r = WriterResult(eTifInvalidArguments);
  m_RowBytes = r == 0 ? static_cast<int>(width * unit) : 0;
  m_PixelBytes = r == 0 ? static_cast<int>(unit) : 0;
  // A BMP file holds 8-bit samples: a 16-bit stream gives it the high byte of each.
  m_bReduceTo8Bit = !tif && bytesPerSample == 2;
  // The scratch row is needed only when pixels are cut and samples reduced as well: the cut row is
  // built here at 16 bits, then narrowed into the writer's buffer. The other cases write to that
  // buffer directly.
  m_Row.assign(m_bReduceTo8Bit && m_bWithoutOverlap ? static_cast<std::size_t>(m_RowBytes) : 0, 0);

  const tColorDepth depth = colours == 1 ? eCDGray : eCDColor;
  if (tif) {
    auto writer = std::make_unique<CTIFWriter>();
    writer->SetOptions(CTIFWriter::eNone, m_bBigTiff, nullptr, false, 8 * bytesPerSample);
    writer->SetFilePath(m_FilePath);
    if (m_bTap) writer->SetFileMode(kTapFileMode);
    CFileIccProfileReader profile;
    if (m_IccPath[0] != '\0') {
      profile.SetFilePath(m_IccPath);
      writer->SetIccToEmbed(&profile);
    }
    // Height 0 because the number of lines is not known when the scan starts.
    if (r == 0) r = writer->Open(depth, static_cast<int>(width), 0, ScanPar::DpiX(m_ImParsInput), nullptr, 0);
    // The profile reader is local to this block while the writer lives on in m_pFileWriter, so the
    // pointer has to be taken back before the block ends.
    writer->SetIccToEmbed(nullptr);
    m_pFileWriter = std::move(writer);
  } else {
    auto writer = std::make_unique<CBMPWriter>();
    // Any non-zero option stores the rows top-down, in the order they arrive.
    writer->SetOptions(1);
    writer->SetFilePath(m_FilePath);
    if (m_bTap) writer->SetFileMode(kTapFileMode);
    if (r == 0) r = writer->Open(depth, static_cast<int>(width), 0, ScanPar::DpiX(m_ImParsInput), nullptr, 0);
    m_pFileWriter = std::move(writer);
  }
  if (r == 0) {
    ENGINE_LOG(0) << "  FILE WRITER : Opened writer file: " << m_FilePath << "\n";
  } else {
    ENGINE_LOG(0) << "  FILE WRITER : Error opening writer file: " << m_FilePath << ", error: " << r << "\n";
  }
  m_LineCounter = 0;
  return r;
}

// Releases the writer whether or not Close succeeds, so a failure is reported once and a second
// call returns 0.
int CCalcWriter::CloseFile() {
  if (!m_pFileWriter) return 0;
  const int r = m_pFileWriter->Close(0);
  if (r != 0) ENGINE_LOG(0) << "  FILE WRITER : Error closing writer file: " << m_FilePath << ", error: " << r << "\n";
  m_pFileWriter.reset();
  ENGINE_LOG(0) << "  FILE WRITER : Closed writer file: " << m_FilePath << "\n";
  m_LineCounter = 0;
  return r;
}

// The final file after a failed row: given up, so that the path keeps what it had.
void CCalcWriter::DropFile() {
  // Destroying the writer without calling Close is what gives the file up; the BMP writer's
  // destructor, for one, cancels its page.
  m_pFileWriter.reset();
  ENGINE_LOG(0) << "  FILE WRITER : Dropped writer file: " << m_FilePath << "\n";
  m_LineCounter = 0;
}

void CCalcWriter::Process(const tBuffer* in, bool bAlloc, bool bRepeat) {
  const tBuffer& source = in != nullptr ? *in : m_Buffer;
  // Read before the base class runs, so the check after it does not depend on what happens to the
  // buffer there.
  const bool last = source.bLastBuffer;
  // An empty last buffer completes the file before it goes on; one that carries a line
  // does so once the line is written (IndividualProcessor), or here when no output
  // buffer took the line.
  if (last && (source.lNrUsed == 0 || source.bSkip) && m_pFileWriter) {
    ENGINE_LOG(0) << "  FILE WRITER : m_pBufOut->bLastBuffer == true\n";
    // CloseFile has to stay the left operand: with the order turned round, a tap would skip the
    // call and its file would stay open.
    if (CloseFile() != 0 && !m_bTap) RAISE_ENGINE_ERROR("FILE WRITER : the final file could not be completed");
  }
  CCalculation::Process(in, bAlloc, bRepeat);
  if (last && m_pFileWriter) {
    ENGINE_LOG(0) << "  FILE WRITER : m_pBufOut->bLastBuffer == true\n";
    if (CloseFile() != 0 && !m_bTap) RAISE_ENGINE_ERROR("FILE WRITER : the final file could not be completed");
  }
}

bool CCalcWriter::IndividualProcessor(const unsigned char* line, bool repeat, bool* /*passOn*/) {
  const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
  // The line is copied on before the file is touched, and the file gets its row even when there is
  // no output buffer.
  if (m_pBufOut != nullptr) {
    if (bytes > m_pBufOut->lBufferSize) RAISE_ENGINE_ERROR("Output buffer too small in CCalcWriter");
    std::memcpy(m_pBufOut->pData, line, static_cast<std::size_t>(bytes));
  }
  RunVariant(line, repeat);
  ++m_LineCounter;
  if (m_bFinalFileFailed) {
    // Cleared before raising, so one failed row raises one error. The writer is already gone by
    // then, and later lines pass without being written.
    m_bFinalFileFailed = false;
    RAISE_ENGINE_ERROR("FILE WRITER : the final file could not be written");
  }
  if (m_pBufOut != nullptr && m_pBufOut->bLastBuffer && m_pFileWriter) {
    ENGINE_LOG(0) << "  FILE WRITER : m_pBufOut->bLastBuffer == true\n";
    if (CloseFile() != 0 && !m_bTap) RAISE_ENGINE_ERROR("FILE WRITER : the final file could not be completed");
  }
  return false;
}

bool CCalcWriter::ProcessNormal_8(const unsigned char* line, bool) {
  // Both sample widths share one path, since the row and pixel sizes were fixed in OpenFile; the
  // name serves the log only.
  ProcessGuarded(line, "ProcessNormal_8");
  return false;
}

bool CCalcWriter::ProcessNormal_16(const unsigned char* line, bool) {
  ProcessGuarded(line, "ProcessNormal_16");
  return false;
}

bool CCalcWriter::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcWriter::ProcessSSE2_8 is not yet implemented");
}

bool CCalcWriter::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcWriter::ProcessSSE2_16 is not yet implemented");
}

// A row that cannot be written ends the file; the line still goes on down the chain.
void CCalcWriter::ProcessGuarded(const unsigned char* line, const char* variant) {
  // After a failed row the writer is gone, and the remaining lines of the scan pass through here
  // without effect.
  if (!m_pFileWriter) return;
  int r = 0;
  try {
    r = ProcessNormal(line);
    if (r != 0) {
      ENGINE_LOG(0) << "  FILE WRITER : Error writing writer file: " << m_FilePath << ", error: " << r << "\n";
    }
  } catch (...) {
    ENGINE_LOG(0) << "  FILE WRITER : error in " << variant << " " << m_LineCounter << "\n";
    // An exception counts as a failed row, so it takes the same way out as an error code.
    r = -1;
  }
  if (r == 0) return;
  // A tap is closed, which tries to keep the rows written so far. A final file is dropped, and the
  // flag lets IndividualProcessor raise the error outside this guard.
  if (m_bTap) {
    CloseFile();
  } else {
    DropFile();
    m_bFinalFileFailed = true;
  }
}

int CCalcWriter::ProcessNormal(const unsigned char* line) {
  bool write = true;
  if (m_bKeeping) {
    if (++m_KeepCount >= m_NrKeep) {
      m_KeepCount = m_DiscardCount = 0;
      m_bKeeping = false;
    }
  } else if (++m_DiscardCount <= m_NrDiscard) {
    write = false;
  } else {
    // The line that ends a discard run is written itself, so the new keep run starts at 1.
    m_KeepCount = 1;
    m_DiscardCount = 0;
    m_bKeeping = true;
  }
  if (!write) return 0;

  unsigned char* buffer = m_pFileWriter->GetLine();
  // Raised inside ProcessGuarded's try block, so it ends the file like a failed write.
  if (buffer == nullptr) RAISE_ENGINE_ERROR("NULL buffer received from m_pFileWriter");
  const unsigned char* row = line;
  if (m_bWithoutOverlap) {
    unsigned char* target = m_bReduceTo8Bit ? m_Row.data() : buffer;
    CopyWithoutOverlap(target, line);
    row = target;
  }
  // A sample 0x1234 is stored as 34 12 and yields 0x12. m_RowBytes counts the 16-bit row, so half
  // of it is the number of bytes written.
  if (m_bReduceTo8Bit) {
    // Little-endian samples: the high byte is the second.
    for (int i = 0; i < m_RowBytes / 2; ++i) buffer[i] = row[2 * i + 1];
  } else if (!m_bWithoutOverlap) {
    std::memcpy(buffer, line, static_cast<std::size_t>(m_RowBytes));
  }
  return m_pFileWriter->SubmitLine();
}

// Samples of the input's width (1 or 2 bytes); a camera whose random pixels leave
// nothing contributes nothing, and every camera's pixels are skipped over in full.
void CCalcWriter::CopyWithoutOverlap(unsigned char* pDst, const unsigned char* pSrc) const {
  const std::size_t unit = static_cast<std::size_t>(m_PixelBytes);
  // s walks the input and d the packed output. Take two cameras of 100 pixels at 3 bytes, the
  // first with 4 random pixels on the right, the second with 6 on the left. The first copies 288
  // bytes from 0; the second copies 282 bytes from 300 + 18 = 318 to 288. The total of 570 bytes
  // equals m_RowBytes.
  std::size_t s = 0, d = 0;
  for (std::size_t c = 0; c < m_pPixelsPerCamera.size(); ++c) {
    const int v = m_pPixelsPerCamera[c] - m_pRandomLeft[c] - m_pRandomRight[c];
    if (v > 0) {
      const std::size_t bytes = static_cast<std::size_t>(v) * unit;
      std::memcpy(pDst + d, pSrc + s + static_cast<std::size_t>(m_pRandomLeft[c]) * unit, bytes);
      d += bytes;
    }
    // Advances even when nothing was copied; otherwise the next camera would read this one's
    // pixels.
    s += static_cast<std::size_t>(std::max(m_pPixelsPerCamera[c], 0)) * unit;
  }
}
