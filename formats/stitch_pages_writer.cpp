/*
 * Incoming pages are spooled one pass per saver, and m_mode, the number of passes recorded so far,
 * picks the saver, the file name and the checks. Closing a pass reads it back through a temporary
 * filter chain to collect features, and only success moves m_mode on. For the read-out,
 * InitOverlapInfo derives the page bounds from the mappers, OpenPage(int) opens the read-backs,
 * and SendLine then builds one row per call from m_top to m_bottom. Both directions use the same
 * savers and m_lineBuffer, so a pass must be finished before the page is read.
 */
#include "formats/stitch_pages_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "filters/filter_color_depth.h"
#include "filters/filter_scale.h"
#include "formats/file_result_codes.h"
#include "formats/filter_iir.h"
#include "formats/void_writer.h"
#include "runtime/file_log.h"
#include "runtime/port_file.h"

namespace QX {

namespace {

constexpr int eSpoolCantOpen = 1103;

}  // namespace

// Indexed by pass in the order of ePass, which is also the order in which the passes arrive.
const char* const CStitchPagesWriter::s_StitchFileNames[3] = {"StitchLeft.tif", "StitchRight.tif", "StitchCenter.tif"};

CStitchPagesWriter::CStitchPagesWriter() {
  // The entries point at members of this object, which is why it cannot be copied. Index 0 is the
  // right pass and 1 the centre pass, matching m_mappers but one less than the index into m_savers
  // and m_buffers.
  m_overlaps[0] = {&m_mappers[0], &m_rightMinX, &m_rightMaxX, &m_savers[eRight], &m_buffers[eRight]};
  m_overlaps[1] = {&m_mappers[1], &m_centerMinX, &m_centerMaxX, &m_savers[eCenter], &m_buffers[eCenter]};
  // Between read-outs and detections every saver plays into its own line buffer, so
  // closing a read-back that never opened reaches no stale chain.
  for (int pass = 0; pass < 3; ++pass) m_savers[pass].SetReceiver(&m_buffers[pass]);
}

CStitchPagesWriter::~CStitchPagesWriter() {
  for (CImageSaver& saver : m_savers) saver.Cleanup();
  RemoveWorkingFiles();
}

void CStitchPagesWriter::Cleanup() { m_lineBuffer = {}; }

void CStitchPagesWriter::RemoveWorkingFiles() {
  // Only the files this object made: the folder may be shared, and a fixed name there
  // may be someone else's file.
  for (const std::string& path : m_created) CPortFile::Remove(path);
  m_created.clear();
}

std::int32_t CStitchPagesWriter::WorkingFile(int pass, std::string& path) const {
  // The length is bounded by the array, so a folder text that fills it without a terminator is not
  // read past its end.
  std::string folder(filePath, strnlen(filePath, sizeof filePath));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  path = folder + s_StitchFileNames[pass];
  // Equality is refused too, because the terminator needs the last place.
  if (path.size() >= static_cast<std::size_t>(kFilePathSize)) {
    FileLogW("Stitcher - working folder too long (%zu characters)\n", folder.size());
    return FileErrorCode(eSpoolCantOpen);
  }
  if (!folder.empty()) {
    // With a trailing separator lstat would follow the link and report the folder behind it, so
    // the separators are taken off first. A single "/" stays as it is.
    std::string link = folder;
    while (link.size() > 1 && link.back() == '/') link.pop_back();
    struct stat info {};
    // A folder that lstat cannot find passes this test; the failure is then left to the saver's
    // open.
    if (::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      FileLogW("Stitcher - working folder %s is a symbolic link\n", link.c_str());
      return FileErrorCode(eSpoolCantOpen);
    }
  }
  return 0;
}

ImageTransferResult CStitchPagesWriter::OpenDocument() {
  FileLogW("Stitcher - OpenDocument\n");
  for (CImageSaver& saver : m_savers) saver.Cleanup();
  RemoveWorkingFiles();
  for (tFeatures& list : m_features) list.clear();
  m_mode = 0;
  return {};
}

ImageTransferResult CStitchPagesWriter::OpenPage(const ImageTransferHeader& header) {
  FileLogW("Stitcher - OpenPage mode=%d\n", m_mode);
  if (header.colorDepth != eColorDepthGray8 && header.colorDepth != eColorDepthRGB24) {
    return FileError(eFileStitchWriterInvalidArgument);
  }
  // m_mode is the index of the pass expected now. It is not advanced here but in DetectFeatures,
  // so a pass that failed comes back to the same saver and file name.
  int pass = m_mode;
  switch (m_mode) {
    case 0:
      m_features[0].clear();
      m_savers[eLeft].m_bRotate180 = false;
      // The left pass sets the depth and resolution that the later passes are compared with.
      m_depth = header.colorDepth;
      m_dpi = header.dpiX;
      break;
    case 1:
    case 2:
      if (header.colorDepth != m_depth || header.dpiX != m_dpi) return FileError(eFileStitchWriterInvalidArgument);
      if (m_mode == 1) {
        m_features[1].clear();
        m_savers[eRight].m_bRotate180 = m_rotateRight;
      } else {
        m_features[2].clear();
        m_features[3].clear();
        // The centre pass is always scanned the other way round.
        m_savers[eCenter].m_bRotate180 = true;
      }
      break;
    default:
      return FileError(eFileStitchWriterInvalidArgument);
  }
  std::string path;
  const std::int32_t folder = WorkingFile(pass, path);
  if (folder != 0) return {folder, 0};
  m_saver = &m_savers[pass];
  m_saver->m_strFileName = path;
  const ImageTransferResult result = m_saver->OpenPage(header);
  // A pass sent again uses the same path, so the search keeps it from being listed twice. A path
  // is listed only after its open succeeded, since RemoveWorkingFiles deletes whatever is listed.
  if (!result.Failed() && std::find(m_created.begin(), m_created.end(), path) == m_created.end()) m_created.push_back(path);
  FileLogW("Stitcher - OpenPage done %d\n", result.code);
  return result;
}

unsigned char* CStitchPagesWriter::GetLine() { return m_saver != nullptr ? m_saver->GetLine() : nullptr; }

ImageTransferResult CStitchPagesWriter::SubmitLine() {
  if (m_saver == nullptr) return FileError(eFileStitchWriterInvalidArgument);
  return m_saver->SubmitLine();
}

ImageTransferResult CStitchPagesWriter::ClosePage() {
  FileLogW("Stitcher - ClosePage\n");
  Cleanup();
  m_progress.store(0);
  if (m_saver == nullptr) return FileError(eFileStitchWriterInvalidArgument);
  // The spool has to be closed before DetectFeatures, which opens the same saver for reading.
  const ImageTransferResult result = m_saver->ClosePage();
  if (result.Failed()) return result;
  // A pass whose features cannot be found is not recorded: the caller learns it here and
  // sends the pass again, instead of finding out only from a page that will not align.
  const std::int32_t detection = DetectFeatures();
  FileLogW("Stitcher - ClosePage done %d\n", detection);
  return {detection, 0};
}

ImageTransferResult CStitchPagesWriter::CancelPage() {
  FileLogW("Stitcher - CancelPage\n");
  Cleanup();
  if (m_saver == nullptr) return {};
  return m_saver->CancelPage();
}

ImageTransferResult CStitchPagesWriter::CloseDocument() {
  FileLogW("Stitcher - CloseDocument\n");
  float confidence = 0.0f;
  return {CalculateAlignment(&confidence), 0};
}

ImageTransferResult CStitchPagesWriter::CancelDocument() {
  FileLogW("Stitcher - CancelDocument\n");
  return {};
}

// Builds the chain from its end towards the saver, putting each needed filter in front of the
// current head. A colour pass at 600 dpi runs through depth, scale, iir, detector and sink; a gray
// one at 200 dpi starts at iir. The list is replaced only when the whole pass was read without a
// failure.
std::int32_t CStitchPagesWriter::DetectionRun(const char* side, bool leftEdge, tFeatures& list) {
  CFilterColorDepth depth;
  CFilterScale scale;
  CFilterIIR iir;
  CFeatureDetector detector;
  CVoidWriter sink;
  detector.SetReceiver(&sink);
  iir.SetReceiver(&detector);
  IImageTransferReceiver* head = &iir;
  if (m_reduction > 1) {
    const float factor = 1.0f / static_cast<float>(m_reduction);
    scale.m_options.scaleX = factor;
    scale.m_options.scaleY = factor;
    scale.m_options.type = 1;
    scale.m_options.samplingX = 1;
    scale.m_options.samplingY = 1;
    scale.SetReceiver(head);
    head = &scale;
  }
  if (m_depth == eColorDepthRGB24) {
    depth.options.colorDepth = eColorDepthGray8;
    depth.SetReceiver(head);
    head = &depth;
  }
  detector.SetLimits(m_overlapInches, leftEdge);
  m_saver->SetReceiver(head);
  std::int32_t lines = 0;
  ImageTransferResult result = m_saver->OpenRead(&lines);
  if (result.Failed()) {
    // The filters are locals of this function, so the saver must point back at its own line buffer
    // on every way out. The pointer difference is the index of the pass.
    m_saver->SetReceiver(&m_buffers[m_saver - m_savers]);
    FileLogW("Stitcher - %s band: read-back failed 0x%08x\n", side, static_cast<unsigned>(result.code));
    return result.code;
  }
  for (std::int32_t i = 0; i < lines && !result.Failed(); ++i) {
    result = m_saver->SendLine();
    m_progress.store(static_cast<std::int32_t>(static_cast<std::int64_t>(i) * 100 / lines));
  }
  // The read-back is closed even after a failed line, and the earlier failure is the one kept.
  const ImageTransferResult closed = m_saver->CloseRead();
  if (!result.Failed()) result = closed;
  m_saver->SetReceiver(&m_buffers[m_saver - m_savers]);
  if (result.Failed()) {
    // Whatever the chain still holds goes with the page.
    m_saver->Cleanup();
    FileLogW("Stitcher - %s band: detection failed 0x%08x\n", side, static_cast<unsigned>(result.code));
    return result.code;
  }
  detector.ReduceToBest(300);
  list = detector.features;
  FileLogW("Stitcher - %s band: %zu features\n", side, list.size());
  return 0;
}

std::int32_t CStitchPagesWriter::DetectFeatures() {
  // Up to 300 dpi the pass keeps its size; above that the divisor brings it to 300 dpi or less.
  // 400 gives 2 and so 200 dpi, 600 gives 3 and 200 dpi, 1200 gives 5 and 240 dpi.
  m_reduction = m_dpi > 300 ? m_dpi / 300 + 1 : 1;
  std::int32_t code = 0;
  switch (m_mode) {
    case 0:
      code = DetectionRun("left pass right", false, m_features[0]);
      break;
    case 1:
      code = DetectionRun("right pass left", true, m_features[1]);
      break;
    case 2:
      // The centre pass has a neighbour on both sides, so it is read back twice, once for each
      // edge. Both runs must succeed before the pass counts.
      code = DetectionRun("center pass left", true, m_features[2]);
      if (code == 0) code = DetectionRun("center pass right", false, m_features[3]);
      break;
    default:
      return FileErrorCode(eFileStitchWriterInvalidArgument);
  }
  if (code == 0) ++m_mode;
  return code;
}

// ---- Read-out of the stitched page ----

std::int32_t CStitchPagesWriter::InitOverlapInfo(FileDocumentInfo& info, bool open) {
  // The page starts as the left pass, whose corner is the origin, and the corners of the other
  // passes can only make it larger.
  m_top = 0;
  m_bottom = m_savers[eLeft].OutputLines();
  m_width = m_savers[eLeft].OutputWidth();
  for (int e = 0; e < 2; ++e) {
    const tOverlap& overlap = m_overlaps[e];
    *overlap.minX = INT_MAX;
    *overlap.maxX = 0;
    // Leaving at the first pass that takes no part keeps its range at INT_MAX to 0, which
    // ResampleLine and SendLine read as empty.
    const bool takesPart = e == 0 ? overlap.saver->OutputWidth() != 0 : m_mode == 3;
    if (!takesPart) break;
    const std::int32_t w = overlap.saver->OutputWidth();
    const std::int32_t h = overlap.saver->OutputLines();
    // The mapper leads from the page to the pass, so the pass's corners need the reverse. With
    // shifts of -600 and 10 and no rotation, a pass of 1000 x 60 has its corners at columns 600
    // and 1600 and rows -10 and 50: m_top becomes -10 and the range 600 to 1600. Rounding goes
    // outwards so that no part is cut off.
    const CMapper back = overlap.mapper->Reverse();
    const std::int32_t corners[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    for (const auto& corner : corners) {
      float X = 0, Y = 0;
      back.Map(corner[0], corner[1], &X, &Y);
      if (Y < static_cast<float>(m_top)) m_top = static_cast<std::int32_t>(std::floor(Y));
      if (Y > static_cast<float>(m_bottom)) m_bottom = static_cast<std::int32_t>(std::ceil(Y));
      if (X > static_cast<float>(m_width)) m_width = static_cast<std::int32_t>(std::ceil(X));
      if (X < static_cast<float>(*overlap.minX)) *overlap.minX = static_cast<std::int32_t>(std::floor(X));
      if (X > static_cast<float>(*overlap.maxX)) *overlap.maxX = static_cast<std::int32_t>(std::ceil(X));
    }
    // GetDocumentInfo needs just the bounds; opening the read-backs is left to OpenPage(int).
    if (open) {
      // The pass rows one output row crosses, and two more for the rounding down of the
      // first and the last sample, so no sampled row has left the ring.
      overlap.buffer->m_nLines = static_cast<std::int32_t>(std::ceil(std::fabs(static_cast<float>(w) * overlap.mapper->m_fSin))) + 3;
      overlap.saver->SetReceiver(overlap.buffer);
      std::int32_t lines = 0;
      const ImageTransferResult result = overlap.saver->OpenRead(&lines);
      if (result.Failed()) return result.code;
    }
  }
  info.pageCount = 1;
  info.pages[0].colorDepth = m_depth;
  info.pages[0].resolution = m_dpi;
  info.pages[0].width = m_width;
  info.pages[0].length = m_bottom - m_top;
  return 0;
}

std::int32_t CStitchPagesWriter::GetDocumentInfo(FileDocumentInfo& info, const std::string&) { return InitOverlapInfo(info, false); }

ImageTransferResult CStitchPagesWriter::OpenPage(int) {
  FileDocumentInfo info;
  info.formatType = eFileFormatByExtension;
  const std::int32_t code = InitOverlapInfo(info, true);
  if (code != 0) return {code, 0};
  ImageTransferHeader header;
  header.colorDepth = static_cast<ColorDepthType>(m_depth);
  header.width = m_width;
  header.length = m_bottom - m_top;
  header.dpiX = m_dpi;
  header.dpiY = m_dpi;
  for (ImageTransferPaletteEntry& entry : header.palette) entry = {0xFF, 0xFF, 0xFF, 0xFF};
  header.paletteCount = 0;
  FileLogW("Stitcher - OpenRead length %d\n", header.length);
  // Page rows are counted in the left pass's coordinates, so the first one is negative when
  // another pass reaches higher.
  m_y = m_top;
  m_lineBuffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, LineBytes(m_depth, m_width))), 0);
  m_buffers[eLeft].m_nLines = 0;
  // The left pass is not resampled, so it uses no ring: its lines land in m_lineBuffer, where
  // SendLine picks them up.
  m_buffers[eLeft].m_pLine = m_lineBuffer.data();
  m_savers[eLeft].SetReceiver(&m_buffers[eLeft]);
  std::int32_t lines = 0;
  const ImageTransferResult left = m_savers[eLeft].OpenRead(&lines);
  if (left.Failed()) return left;
  // The receiver hears of the page only once all read-backs are open, so a failed open leaves it
  // untouched.
  return NextReceiver().OpenPage(header);
}

// Walks the output columns the pass can reach, maps each into the pass and mixes the four pixels
// around that point. `lo` and `hi` widen to the first and last column written; the caller starts
// them as an empty range.
std::int32_t CStitchPagesWriter::ResampleLine(const tOverlap& overlap, unsigned char* dst, std::int32_t& lo, std::int32_t& hi) {
  CImageSaver& saver = *overlap.saver;
  CBufReceiver& buffer = *overlap.buffer;
  const std::int32_t w = saver.OutputWidth();
  const std::int32_t h = saver.OutputLines();
  const std::int32_t capacity = static_cast<std::int32_t>(buffer.m_ppLines.size());
  if (capacity == 0) return 0;
  const bool color = m_depth == eColorDepthRGB24;
  for (std::int32_t x = std::max(0, *overlap.minX); x < *overlap.maxX && x < m_width; ++x) {
    float X = 0, Y = 0;
    overlap.mapper->Map(x, m_y, &X, &Y);
    const float fxFloor = std::floor(X);
    const float fyFloor = std::floor(Y);
    // The point needs a right and a lower neighbour, so with w = 1000 the last usable column is
    // 998. The negated comparisons also turn away a NaN, which must not reach the casts.
    if (!(fxFloor >= 0.0f) || !(fyFloor >= 0.0f) || fxFloor >= static_cast<float>(w - 1) || fyFloor >= static_cast<float>(h - 1)) continue;
    const std::int32_t ix = static_cast<std::int32_t>(fxFloor);
    const std::int32_t iy = static_cast<std::int32_t>(fyFloor);
    // Lines are pulled until the lower neighbour has arrived. The saver only moves forward, so
    // rows above must still be in the ring, where row r sits in slot r % capacity: row 25 of a
    // ring of 23 is in slot 2.
    while (buffer.m_nReceived <= iy + 1) {
      const ImageTransferResult pulled = saver.SendLine();
      if (pulled.Failed()) return pulled.code;
    }
    const float fx = X - fxFloor;
    const float fy = Y - fyFloor;
    const unsigned char* row0 = buffer.m_ppLines[static_cast<std::size_t>(iy % capacity)];
    const unsigned char* row1 = buffer.m_ppLines[static_cast<std::size_t>((iy + 1) % capacity)];
    if (!color) {
      // The four weights add up to 1 and the fraction is cut off. Halfway between 40 and 200 on a
      // whole row the result is 120.
      dst[x] = static_cast<unsigned char>(static_cast<int>(fx * fy * row1[ix + 1] + (1 - fx) * fy * row1[ix] + fx * (1 - fy) * row0[ix + 1] +
                                                           (1 - fx) * (1 - fy) * row0[ix]));
    } else {
      const std::size_t p = 3 * static_cast<std::size_t>(ix);
      for (std::size_t c = 0; c < 3; ++c) {
        dst[3 * static_cast<std::size_t>(x) + c] = static_cast<unsigned char>(
            static_cast<int>(row0[p + c] * (1 - fx) * (1 - fy) + row0[p + 3 + c] * fx * (1 - fy) + row1[p + c] * (1 - fx) * fy +
                             row1[p + 3 + c] * fx * fy));
      }
    }
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return 0;
}

ImageTransferResult CStitchPagesWriter::SendLine() {
  if (m_y >= m_bottom) return {0, eTransferNoMoreLines};
  unsigned char* out = NextReceiver().GetLine();
  if (out == nullptr) return FileError(eFileNextBufferNull);
  const std::size_t b = m_depth == eColorDepthRGB24 ? 3 : 1;
  std::memset(out, 0xFF, static_cast<std::size_t>(m_width) * b);
  std::int32_t mMin = INT_MAX, mMax = 0;
  std::int32_t rMin = INT_MAX, rMax = 0;
  // The centre pass is written straight into the output row. The right and then the left pass use
  // the work line in turn, so the right one has to be merged before the left one is read.
  if (m_mode == 3) {
    const std::int32_t code = ResampleLine(m_overlaps[1], out, mMin, mMax);
    if (code != 0) return {code, 0};
  }
  unsigned char* work = m_lineBuffer.data();
  if (m_rightMinX <= m_rightMaxX) {
    const std::int32_t code = ResampleLine(m_overlaps[0], work, rMin, rMax);
    if (code != 0) return {code, 0};
  }
  const auto copy = [&](const unsigned char* from, std::int32_t first, std::int32_t last) {
    if (last >= first) std::memcpy(out + first * b, from + first * b, static_cast<std::size_t>(last - first + 1) * b);
  };
  // Pixel ranges are inclusive; the cross-fades weigh the two sides in whole percent.
  if (rMin < rMax) {
    // From here mMin to mMax is the range already filled in the output row, whichever pass filled
    // it.
    if (mMax < mMin) {
      copy(work, rMin, rMax);
      mMin = rMin;
      mMax = rMax;
    } else if (rMin < mMin) {
      if (rMax > mMin) {
        copy(work, rMin, mMin);
        for (std::int32_t x = mMin; x <= rMax; ++x) {
          // The weight of the centre pass grows from 0 at mMin to 100 at rMax. With mMin 600 and
          // rMax 700, column 650 takes half of each.
          const std::int32_t w = (x - mMin) * 100 / (rMax - mMin);
          for (std::size_t c = 0; c < b; ++c) {
            unsigned char& o = out[x * b + c];
            o = static_cast<unsigned char>((o * w + work[x * b + c] * (100 - w)) / 100);
          }
        }
        mMin = rMin;
      }
    } else if (rMax > mMax) {
      for (std::int32_t x = rMin; x < mMax; ++x) {
        // Here the centre pass fades out towards mMax. With rMin 1000 and mMax 1100, column 1025
        // takes 25 percent of the right pass. If the passes only touch or leave a gap, the loop
        // does not run and nothing is divided.
        const std::int32_t w = (x - rMin) * 100 / (mMax - rMin);
        for (std::size_t c = 0; c < b; ++c) {
          unsigned char& o = out[x * b + c];
          o = static_cast<unsigned char>((o * (100 - w) + work[x * b + c] * w) / 100);
        }
      }
      copy(work, std::max(rMin, mMax), rMax);
      mMax = rMax;
    }
  }
  const std::int32_t leftLength = m_savers[eLeft].OutputLines();
  // A left line is pulled once for each page row inside the left pass and even if little of it
  // shows, because its read-back must stay in step with m_y. Rows above or below it hold the other
  // passes alone.
  if (m_y >= 0 && m_y < leftLength) {
    m_buffers[eLeft].m_pLine = work;
    const ImageTransferResult left = m_savers[eLeft].SendLine();
    if (left.Failed()) return left;
    const std::int32_t w0 = m_savers[eLeft].OutputWidth();
    if (mMax < mMin) {
      copy(work, 0, w0 - 1);
    } else if (mMin < w0 && w0 < mMax) {
      copy(work, 0, mMin - 1);
      for (std::int32_t x = mMin; x < w0; ++x) {
        // The left pass fades out over mMin to w0 - 1. With mMin 600 and w0 1000, column 600 is
        // all left and column 999 has weight 99, so 40 under 200 gives 198.
        const std::int32_t w = (x - mMin) * 100 / (w0 - mMin);
        for (std::size_t c = 0; c < b; ++c) {
          unsigned char& o = out[x * b + c];
          o = static_cast<unsigned char>((o * w + work[x * b + c] * (100 - w)) / 100);
        }
      }
    } else {
      // The others start at or beyond the left pass's end, or end no further than w0; in the
      // second case the left pass covers them.
      copy(work, 0, w0 - 1);
    }
  }
  ++m_y;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CStitchPagesWriter::SendFlush() { return NextReceiver().Flush(); }

// All read-backs are closed even if one fails, and the first failure is reported. The receiver
// then gets a cancel in place of a close, so it does not take a broken page for a finished one.
ImageTransferResult CStitchPagesWriter::CloseReadBacks(bool cancel) {
  FileLogW("Stitcher - CloseRead m_y %d\n", m_y);
  ImageTransferResult first{};
  const int passes = m_mode == 3 ? 3 : 2;
  for (int pass = 0; pass < passes; ++pass) {
    const ImageTransferResult closed = m_savers[pass].CloseRead();
    m_savers[pass].Cleanup();
    if (closed.Failed() && !first.Failed()) first = closed;
  }
  if (first.Failed() || cancel) {
    const ImageTransferResult receiver = NextReceiver().CancelPage();
    return first.Failed() ? first : receiver;
  }
  return NextReceiver().ClosePage();
}

ImageTransferResult CStitchPagesWriter::ClosePageRead() { return CloseReadBacks(false); }

ImageTransferResult CStitchPagesWriter::CancelPageRead() { return CloseReadBacks(true); }

}  // namespace QX
