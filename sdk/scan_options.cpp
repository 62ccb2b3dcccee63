// The option records of a scan's stages and the wiring of its chains: every value with a
// range is checked (the first one out of range gives its task-engine code), each record
// is built whole and copied into its stage only when all its checks have passed.

#include <cstdint>
#include <cstring>
#include <vector>

#include "sdk/implementation.h"
#include "sdk/scan_operation.h"
#include "sdk/setup.h"

namespace QxSdkImplementation {

namespace {

// Slack at both ends of a floating-point range, so that rounding in a value just at a limit does
// not refuse it. It is far smaller than the steps a user would set: 0.09 plus 0.000001 is still
// below 0.1 and is refused.
constexpr double kTolerance = 1e-6;

// What a colour mode asks of the scanner, the filter collection and a compressed TIFF.
struct ColorModeRow {
  // SetupScannerOptions takes this field and SetupFilterOptions takes target. They differ for
  // black and white, where the scanner delivers gray and the filters reduce it afterwards.
  QX::ColorDepthType scannerDepth;
  QX::ColorDepthType target;
  std::int32_t bwConversion;     // 0 threshold, 1 adaptive dithering
  std::int32_t ditherAlgorithm;  // 2006 with adaptive dithering, else 0
  std::int32_t tifCompression;   // when the caller asks for compression
};

// Modes 0 to 3; any other value scans gray and converts to colour.
ColorModeRow ColorMode(std::int32_t mode) {
  // Each row is filled by position, so its values must stay in the field order of ColorModeRow. No
  // mode is refused: 4 and -1 both reach the default row, whose last 0 leaves a TIFF without a
  // compression value even when the caller asks for one.
  switch (mode) {
    case 0: return {QX::eColorDepthGray8, QX::eColorDepthBW, 0, 0, 3};
    case 1: return {QX::eColorDepthGray8, QX::eColorDepthBW, 1, 2006, 3};
    case 2: return {QX::eColorDepthGray8, QX::eColorDepthGray8, 0, 0, 1};
    case 3: return {QX::eColorDepthRGB24, QX::eColorDepthRGB24, 0, 0, 1};
    default: return {QX::eColorDepthGray8, QX::eColorDepthRGB24, 0, 0, 0};
  }
}

// Both limits themselves are accepted, since the tolerance widens the range outwards at each end.
bool OutsideTolerant(double value, double low, double high) {
  return value + kTolerance < low || value - kTolerance > high;
}

// The unsigned comparison makes a negative value fail too.
bool AboveUnsigned(std::int32_t value, std::uint32_t limit) { return static_cast<std::uint32_t>(value) > limit; }

}  // namespace

// Reads _offset_x, _width and _length from the operation, so the scan area has to be settled
// before this call. With several bad values the caller gets the code of the earliest check: left
// offset, top offset, area, length, then dpi.
int ScanOperation::SetupScannerOptions() {
  Logger& log = *m_pSetup->m_pLogger;
  const QxSdk::ScannerInfo& info = *m_pSetup->m_pScannerInfo;
  QX::ScannerOptions options;
  options.m_eColorDepth = ColorMode(m_Options.color_mode).scannerDepth;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - colorDepth: %i", m_Options.color_mode);

  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - left_offset: %i", m_Options.left_offset);
  // Both ends are allowed: -600 and 600 pass, -601 and 601 do not.
  if (m_Options.left_offset < -600 || m_Options.left_offset > 600) return TaskEngineCode(4001);
  options.m_iLeftOffset = m_Options.left_offset;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - top_offset: %i", m_Options.top_offset);
  if (m_Options.top_offset < -600 || m_Options.top_offset > 600) return TaskEngineCode(4002);
  options.m_iTopOffset = m_Options.top_offset;

  options.m_iLeft = _offset_x;
  options.m_iWidth = _width;
  options.m_iLength = _length;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - _offset_x: %i", _offset_x);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - _width: %i", _width);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - _length: %i", _length);
  // The area must lie inside the scanner, whichever strategy settled it; only the live
  // auto width leaves it to the scanner (width 0).
  if (_auto_size_strategy != eAutoSizeNone &&
      (_width < info.min_width || _width > info.max_width || _offset_x < 0 ||
       std::int64_t{_offset_x} + _width > info.max_width)) {
    // The right edge is summed in 64 bits, because a large offset and width added as 32-bit values
    // could overflow and escape the comparison with max_width. The offset is tested for being
    // negative on its own, as a negative one would make the sum smaller.
    return TaskEngineCode(4000);
  }
  // A length of 0 is exempt from the minimum, so it passes even where min_length is above 0. Other
  // lengths must lie between the two limits, both included.
  if ((_length != 0 && _length < info.min_length) || _length > info.max_length) return TaskEngineCode(4003);

  options.m_eAutoMove = m_Options.position_after_scan;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - position_after_scan: %i",
                      m_Options.position_after_scan);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupScannerOptions - dpi: %i", m_Options.dpi);
  // The upper limit is physical_dpi, the scanner's own resolution. The one accepted value is then
  // used for both axes.
  if (m_Options.dpi < info.min_dpi || m_Options.dpi > info.physical_dpi) return TaskEngineCode(4004);
  options.m_iXResolution = options.m_iYResolution = m_Options.dpi;

  m_pSetup->m_pSuperScanner->SetOptions(options);
  return 0;
}

// Sets the live width mode from the size strategy: 0 turns it off, 1 serves a centre-loaded
// scanner and 2 the others. The call is made with 0 too, so a mode set by an earlier operation on
// the same scanner is replaced.
int ScanOperation::SetupSuperScannerOptions() {
  int mode = 0;
  if (_auto_size_strategy == eAutoSizeNone) mode = IsCenterLoad() ? 1 : 2;
  m_pSetup->m_pSuperScanner->SetLiveWidth(mode, 0.0, 0);
  return 0;
}

int ScanOperation::SetupFilterOptions() {
  Logger& log = *m_pSetup->m_pLogger;
  QX::FilterCollectionOptions options;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - color_mode: %i", m_Options.color_mode);
  // The same table row drives the target depth and the dithering, which keeps them consistent with
  // the depth SetupScannerOptions requested for this mode.
  const ColorModeRow mode = ColorMode(m_Options.color_mode);
  options.colorDepthOptions.colorDepth = mode.target;
  options.colorDepthOptions.bwConversion = mode.bwConversion;
  options.colorDepthOptions.adaptiveVersion = mode.ditherAlgorithm;

  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - gamma: %.2f", m_Options.gamma);
  if (OutsideTolerant(m_Options.gamma, 0.1, 5.0)) return TaskEngineCode(4005);
  options.lutOptions.gamma = m_Options.gamma;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - black_point: %i", m_Options.black_point);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - white_point: %i", m_Options.white_point);
  options.lutOptions.blackPoint = m_Options.black_point;
  options.lutOptions.whitePoint = m_Options.white_point;

  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - sharpen_intensity: %i",
                      m_Options.sharpen_intensity);
  // A value of -1 becomes 4294967295 in the comparison, well over 50, so one test covers both ends
  // of the range 0 to 50.
  if (AboveUnsigned(m_Options.sharpen_intensity, 50)) return TaskEngineCode(4006);
  options.sharpOptions.amount = m_Options.sharpen_intensity;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - sharpen_radius: %.2f",
                      m_Options.sharpen_radius);
  if (OutsideTolerant(m_Options.sharpen_radius, 0.0, 5.0)) return TaskEngineCode(4007);
  options.sharpOptions.radius = m_Options.sharpen_radius;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - sharpen_threshold: %i",
                      m_Options.sharpen_threshold);
  if (AboveUnsigned(m_Options.sharpen_threshold, 50)) return TaskEngineCode(4008);
  options.sharpOptions.threshold = m_Options.sharpen_threshold;

  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - smoothen_intensity: %i",
                      m_Options.smoothen_intensity);
  if (AboveUnsigned(m_Options.smoothen_intensity, 255)) return TaskEngineCode(4009);
  options.bilateralOptions.rangeSigma = static_cast<float>(m_Options.smoothen_intensity);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupFilterOptions - smoothen_radius: %i",
                      m_Options.smoothen_radius);
  if (AboveUnsigned(m_Options.smoothen_radius, 10)) return TaskEngineCode(4010);
  options.bilateralOptions.radius = m_Options.smoothen_radius;

  // The stage is written in a single assignment after the last check. Filling its fields one by
  // one would leave a mix of old and new settings when a later value is refused.
  m_pSetup->m_pFilterCollection->options = options;
  return 0;
}

// Fills one local record in two steps: the path here, then the fields of the chosen format in one
// of three helpers. The path is checked before the format, so a request with neither valid reports
// 4011.
int ScanOperation::SetupWriterOptions() {
  Logger& log = *m_pSetup->m_pLogger;
  QX::AutoWriterOptions options;
  if (m_Options.file[0] == '\0') return TaskEngineCode(4011);
  // The host's field may lack a terminator: at most 4095 characters are taken.
  const std::size_t length = strnlen(m_Options.file, sizeof options.filePath - 1);
  std::memcpy(options.filePath, m_Options.file, length);
  // The copied bytes do not include a terminator, so it is added here. Because length is at most
  // the field size less one, this index is never past the last byte.
  options.filePath[length] = '\0';
  // The log prints the terminated copy, since %s on the host's field could read past its end.
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupWriterOptions - file: %s", options.filePath);

  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupWriterOptions - format: %i", m_Options.format);
  int result = 0;
  switch (m_Options.format) {
    case 0: result = SetupJpgOptions(options); break;
    case 1: result = SetupPdfOptions(options); break;
    case 2: result = SetupTifOptions(options); break;
    default: return TaskEngineCode(4012);
  }
  // The helper's code goes to the caller unchanged, and the half-filled local record is dropped
  // before it can reach the writer.
  if (result != 0) return result;
  m_pSetup->m_pAutoWriter->options = options;
  return 0;
}

// Works on the caller's local record, so setting the format before the quality is checked has no
// effect on the stage if the quality is refused.
int ScanOperation::SetupJpgOptions(QX::AutoWriterOptions& options) {
  options.formatType = QX::eFileFormatJPG;
  m_pSetup->m_pLogger->WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupJpgOptions - jpg_quality: %i",
                                       m_Options.jpg_quality);
  if (AboveUnsigned(m_Options.jpg_quality, 100)) return TaskEngineCode(4013);
  options.jpegQuality = m_Options.jpg_quality;
  return 0;
}

int ScanOperation::SetupPdfOptions(QX::AutoWriterOptions& options) {
  Logger& log = *m_pSetup->m_pLogger;
  options.formatType = QX::eFileFormatPDF;
  options.pdfOptions.documentType = 0;  // PDF/A-1b
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupPdfOptions - use_flate_compression: %i",
                      m_Options.use_flate_compression);
  // Only the exact value 1 selects Flate. Any other value, 2 for example, counts as off and makes
  // the quality below matter.
  options.pdfOptions.flate = m_Options.use_flate_compression == 1;
  // The quality is neither checked nor stored with Flate, so a request with pdf_quality -1 still
  // succeeds here.
  if (options.pdfOptions.flate) return 0;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupPdfOptions - pdf_quality: %i", m_Options.pdf_quality);
  if (AboveUnsigned(m_Options.pdf_quality, 100)) return TaskEngineCode(4014);
  options.pdfOptions.quality = m_Options.pdf_quality;
  return 0;
}

int ScanOperation::SetupTifOptions(QX::AutoWriterOptions& options) {
  options.formatType = QX::eFileFormatTIF;
  m_pSetup->m_pLogger->WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupTifOptions - tif_compression: %i",
                                       m_Options.tif_compression);
  // The caller's field acts as a switch, not as a compression code: 0 means none, and any other
  // value takes the code from the colour mode's row. With colour mode 0, a request of 1 gives 3;
  // with colour mode 2 it gives 1.
  options.tifCompression = m_Options.tif_compression == 0 ? 0 : ColorMode(m_Options.color_mode).tifCompression;
  return 0;
}

// Uses constants and nothing from the request. The five numbers give an edge mask of 2, a crop of
// 8 at left and right, and a crop of 40 at top and bottom.
int ScanOperation::SetupAutoSizeOptions() {
  QX::FilterAutoSizeDetectOptions options;
  options.version = 5;
  options.sideLoad = false;
  options.version5 = QX::SizeDetect5Settings{2, 8, 40, 8, 40};
  m_pSetup->m_pAutoSizeDetect->m_options = options;
  return 0;
}

// Converts the area from 1/1200 inch to pixels at the scan's dpi: at 300 dpi an offset of 1200
// becomes 300. The product is taken in 64 bits so it cannot overflow, and dividing as double keeps
// fractions of a pixel. A length of 0 stays 0.
int ScanOperation::SetupMemoryReaderOptions() {
  Logger& log = *m_pSetup->m_pLogger;
  QX::MemoryReaderOptions options;
  const std::int64_t dpi = m_Options.dpi;
  options.m_dOffsetX = static_cast<double>(std::int64_t{_offset_x} * dpi) / 1200.0;
  options.m_dWidth = static_cast<double>(std::int64_t{_width} * dpi) / 1200.0;
  options.m_dLength = static_cast<double>(std::int64_t{_length} * dpi) / 1200.0;
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupMemoryReaderOptions - _offset_x: %i -> %.2f", _offset_x,
                      options.m_dOffsetX);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupMemoryReaderOptions - _width: %i -> %.2f", _width,
                      options.m_dWidth);
  log.WriteFormatLine(QxSdk::LogInfo, "ScanOperation::SetupMemoryReaderOptions - _length: %i -> %.2f", _length,
                      options.m_dLength);
  m_pSetup->m_pMemoryReader->m_options = options;
  return 0;
}

// Links the stages from the source to the last receiver. With eAutoSizeFirstPass the fork feeds
// two branches, one ending in the size detector and the other in memory; otherwise a single line
// runs through the filters to the file writer.
int ScanOperation::SetupChain() {
  Setup& s = *m_pSetup;
  QX::IImageTransferSource& scanner = *s.m_pSuperScanner->Source();
  if (_auto_size_strategy == eAutoSizeFirstPass) {
    // The size detector sees the lines as scanned; the filters run on the way into the
    // page store, so the second pass only crops and writes.
    scanner.SetReceiver(s.m_pFork.get());
    (void)s.m_pFork->SetReceivers({s.m_pDetectThread.get(), s.m_pFilterCollection.get()});
    s.m_pDetectThread->SetReceiver(s.m_pAutoSizeDetect.get());
    s.m_pAutoSizeDetect->SetReceiver(s.m_pVoidWriter.get());
    s.m_pFilterCollection->SetReceiver(s.m_pOutputThread.get());
    s.m_pOutputThread->SetReceiver(s.m_pMemoryWriter);
    return 0;
  }
  // With no second pass to come, the output thread hands the filtered lines straight to the file
  // writer.
  scanner.SetReceiver(s.m_pFilterCollection.get());
  s.m_pFilterCollection->SetReceiver(s.m_pOutputThread.get());
  s.m_pOutputThread->SetReceiver(s.m_pAutoWriter.get());
  return 0;
}

// Takes over the output thread that fed the memory writer in the first pass, so it must run only
// after that pass has delivered its lines. Rewiring earlier would send them to the file writer.
// The filters are left out because the stored page has already been through them; running them
// again would apply gamma and sharpening twice.
int ScanOperation::SetupChainSecondPass() {
  Setup& s = *m_pSetup;
  s.m_pMemoryReader->SetReceiver(s.m_pOutputThread.get());
  s.m_pOutputThread->SetReceiver(s.m_pAutoWriter.get());
  return 0;
}

}  // namespace QxSdkImplementation
