// Scans an image on the demo scanner (a simulated scanner that delivers the lines of an
// image file) into TIFF, PDF/A-1b and JPEG files through the chain a QxSdk scan builds:
// the scanner front end (the demo scanner's switch on), the super scanner, the filter
// collection, a filter thread and the automatic writer.
//
//   scan_example [--out FOLDER] [--dpi N] [IMAGE]
//
// Without IMAGE it first writes a document-like A4 page (demo_page.tif) into FOLDER and
// scans that; IMAGE may be any 8-bit gray or 24-bit colour TIFF, PNG, BMP or JPEG 2000
// file with a resolution. FOLDER (default "scans") also receives the session log
// qx_sdk.log and the image files' debug log File.log. SIGINT or SIGTERM ends the scan
// under way; nothing half-written is left.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "access/scan_api.h"
#include "command/scanner_result_codes.h"
#include "formats/auto_reader.h"
#include "formats/auto_writer.h"
#include "formats/file_result_codes.h"
#include "formats/png_decoder.h"
#include "formats/tif_reader.h"
#include "image/image_result_codes.h"
#include "runtime/error_registry.h"
#include "runtime/global_vars.h"
#include "sdk/implementation.h"
#include "sdk/scan_operation.h"
#include "sdk/select_operation.h"
#include "sdk/session_scanner.h"
#include "sdk/setup.h"

namespace {

// The signal that asked the example to stop (SIGINT or SIGTERM), 0 before one came. The
// handler only stores it; the main thread cancels the scan under way, so the writer
// removes its hidden temporary as on any cancel.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

extern "C" void OnStopSignal(int signal) { g_stopSignal.store(signal, std::memory_order_relaxed); }

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;  // the library's reads and writes carry on undisturbed
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The library's text of a composite result code: the access library answers for its
// own and the scanner's codes, the image libraries' tables for theirs. Empty when no
// table holds the code.
std::string ErrorText(int code) {
  char text[512] = {};
  if (scanGetErrorMessageFromOrmResult(code, text, sizeof text, 0) == 0 && text[0] != '\0') return text;
  std::span<const ormErrorNS::ormErrorStruct> table;
  switch (ormErrorNS::GetOrmResultFacility(code)) {
    case ormErrorNS::eFacilityFileFormats: table = QX::FileErrorTable; break;
    case ormErrorNS::eFacilityFilters: table = QX::FilterErrorTable; break;
    case ormErrorNS::eFacilityPageStore: table = QX::MemoryErrorTable; break;
    case ormErrorNS::eFacilityCommandLayer: table = nsTAVI::ScannerComponentErrorTable; break;
    default: return {};
  }
  const ormErrorNS::ormErrorStruct* row = ormErrorNS::FindErrorRow(table, ormErrorNS::GetOrmResultId(code));
  return row != nullptr && row->m_szMessage != nullptr ? row->m_szMessage : "";
}

// "0x843D0FA0" followed by the library's text where it has one.
std::string DescribeCode(int code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const std::string text = ErrorText(code);
  return text.empty() ? hex : std::string(hex) + ": " + text;
}

// Whether the image at `path` is a PNG or TIFF file of 16-bit samples. The PNG reader
// would hand such a file on scaled to 8 bits and the TIFF reader refuses it as an
// unsupported format; the example scans neither, and says so in the same words.
bool SixteenBitSamples(const std::string& path) {
  CPNGReaderEx png;
  if (png.OpenImage(path.c_str(), nullptr) == 0) {
    const bool sixteen = png.Base().m_bitDepth == 16;
    png.CloseImage();
    return sixteen;
  }
  png.CloseImage();
  CPortFile file;
  if (!file.Open(path, CPortFile::eModeRead, true)) return false;
  QX::CTIFReader::TifDocumentInfo document;
  // A refused first page is still there, with what its depth was read as.
  (void)QX::CTIFReader::ReadHeader(file, document);
  return !document.pages.empty() && document.pages.front().sampleBits == 16;
}

// Why the demo scanner could not scan the image at `path`, or empty when it can: it
// scans the first page of a file the automatic reader reads, in 8-bit gray or 24-bit
// colour, with a resolution that gives the page its size on paper. `page` receives the
// first page's description.
std::string ImageProblem(const std::string& path, QX::FilePageInfo& page) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return "no such file";
  if (!std::filesystem::is_regular_file(status)) return "not a regular file";
  QX::CAutoReader reader;
  // The record describes up to 128 pages; it is too large for the stack.
  auto info = std::make_unique<QX::FileDocumentInfo>();
  const char* const use = "; use 8-bit gray or 24-bit colour";
  const char* const sixteen = "16-bit images are not supported";
  if (SixteenBitSamples(path)) return sixteen + std::string(use);
  const std::int32_t code = reader.GetDocumentInfo(*info, path);
  // The readers do not say which part of a file they refuse (a depth, a compression, a
  // damaged header), so the hint names everything the example can scan: only those
  // compressions that carry 8-bit gray or 24-bit colour.
  if (code != 0) {
    return "not an image the library reads (" + DescribeCode(code) + ")" + use +
           " TIFF (uncompressed, LZW or PackBits), PNG, BMP or JPEG 2000 (JP2)";
  }
  if (info->pageCount <= 0) return "the file holds no image";
  page = info->pages[0];
  switch (page.colorDepth) {
    case QX::eColorDepthGray8:
    case QX::eColorDepthRGB24:
      break;
    case QX::eColorDepthBW: return std::string("1-bit (black-and-white) images are not supported") + use;
    case QX::eColorDepthIndexed: return std::string("palette images are not supported") + use;
    case QX::eColorDepthGray16:
    case QX::eColorDepthRGB48: return sixteen + std::string(use);
    default: return std::string("its colour depth is not supported") + use;
  }
  if (page.width <= 0 || page.length <= 0) return "the image has no pixels";
  if (page.resolution <= 0) return "the image has no resolution (dpi), so its size on paper is unknown";
  return {};
}

// A whole number from `text`, or false when it is not one (or does not fit an int).
bool ParseInt(const char* text, int& value) {
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Between the scanner and the first stage: counts the lines and keeps the page header,
// so the example can show progress and the page it scanned.
class Tap : public QX::IImageTransferReceiver {
 public:
  void SetNext(QX::IImageTransferReceiver* next) { m_next = next; }
  QX::ImageTransferResult OpenDocument() override { return m_next->OpenDocument(); }
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_header = header;
    m_lines = 0;
    return m_next->OpenPage(header);
  }
  unsigned char* GetLine() override { return m_next->GetLine(); }
  QX::ImageTransferResult SubmitLine() override {
    m_lines.fetch_add(1, std::memory_order_relaxed);
    return m_next->SubmitLine();
  }
  QX::ImageTransferResult Flush() override { return m_next->Flush(); }
  QX::ImageTransferResult ClosePage() override { return m_next->ClosePage(); }
  QX::ImageTransferResult CancelPage() override { return m_next->CancelPage(); }
  QX::ImageTransferResult CloseDocument() override { return m_next->CloseDocument(); }
  QX::ImageTransferResult CancelDocument() override { return m_next->CancelDocument(); }

  int Lines() const { return m_lines.load(std::memory_order_relaxed); }
  // Before each scan: its progress starts from nothing, not from the last scan's count.
  void Reset() {
    m_lines.store(0, std::memory_order_relaxed);
    m_header = QX::ImageTransferHeader{};
  }
  // Read after the scan has ended.
  const QX::ImageTransferHeader& Header() const { return m_header; }

 private:
  QX::IImageTransferReceiver* m_next = nullptr;
  QX::ImageTransferHeader m_header;
  std::atomic<int> m_lines{0};
};

// The front end a session runs with, its line source fitted with the tap.
class TappedScanner : public QxSdkImplementation::ISessionScanner {
 public:
  TappedScanner(std::unique_ptr<ISessionScanner> inner, Tap& tap) : m_inner(std::move(inner)), m_source(*this, tap) {}
  int Initialize() override { return m_inner->Initialize(); }
  int GetProperty(const std::string& key, QX::Property& property) override { return m_inner->GetProperty(key, property); }
  int SetPropertyValue(const std::string& key, const std::any& value) override {
    return m_inner->SetPropertyValue(key, value);
  }
  QX::IImageTransferSource* Source() override { return m_inner->Source() != nullptr ? &m_source : nullptr; }
  void SetOptions(const QX::ScannerOptions& options) override { m_inner->SetOptions(options); }
  void SetLiveWidth(int mode, double margin, int after) override { m_inner->SetLiveWidth(mode, margin, after); }

 private:
  class TapSource : public QX::IImageTransferSource {
   public:
    TapSource(TappedScanner& owner, Tap& tap) : m_owner(owner), m_tap(tap) {}
    void SetReceiver(QX::IImageTransferReceiver* receiver) override {
      m_tap.SetNext(receiver);
      Inner().SetReceiver(&m_tap);
    }
    QX::ImageTransferResult OpenDocument() override { return Inner().OpenDocument(); }
    QX::ImageTransferResult OpenPage(int page) override { return Inner().OpenPage(page); }
    QX::ImageTransferResult SendLine() override { return Inner().SendLine(); }
    QX::ImageTransferResult SendFlush() override { return Inner().SendFlush(); }
    QX::ImageTransferResult ClosePage() override { return Inner().ClosePage(); }
    QX::ImageTransferResult CancelPage() override { return Inner().CancelPage(); }
    QX::ImageTransferResult CloseDocument() override { return Inner().CloseDocument(); }
    QX::ImageTransferResult CancelDocument() override { return Inner().CancelDocument(); }

   private:
    QX::IImageTransferSource& Inner() { return *m_owner.m_inner->Source(); }
    TappedScanner& m_owner;
    Tap& m_tap;
  };

  std::unique_ptr<ISessionScanner> m_inner;
  TapSource m_source;
};

// A document-like A4 page at 200 dpi in colour: a blue title bar, a heading, paragraphs
// of word-like marks, a red stamp and a frame, on slightly warm paper.
// Answers empty, or why the page could not be written; a stop signal cancels the file.
std::string WriteDemoPage(const std::string& path) {
  constexpr int kDpi = 200, kWidth = 1654, kLength = 2339;  // 8.27 x 11.69 inches
  QX::CAutoWriter writer;
  writer.options.formatType = QX::eFileFormatTIF;
  std::snprintf(writer.options.filePath, sizeof writer.options.filePath, "%s", path.c_str());
  QX::ImageTransferHeader header;
  header.colorDepth = QX::eColorDepthRGB24;
  header.width = kWidth;
  header.length = kLength;
  header.dpiX = header.dpiY = kDpi;
  if (const int code = writer.OpenDocument().code; code != 0) return DescribeCode(code);
  if (const int code = writer.OpenPage(header).code; code != 0) {
    writer.CancelDocument();
    return DescribeCode(code);
  }
  auto word = [](int x, int row) {
    // Words of 3 to 10 letters (20 px each) with a gap of 14 px, varying per row.
    unsigned seed = static_cast<unsigned>(row) * 2654435761u;
    int start = 0;
    for (;;) {
      seed = seed * 1103515245u + 12345u;
      const int length = 60 + static_cast<int>((seed >> 16) % 8) * 20;
      if (x < start + length) return (x - start) % 20 < 16;
      start += length + 14;
      if (x < start) return false;
    }
  };
  for (int y = 0; y < kLength; ++y) {
    if (g_stopSignal.load(std::memory_order_relaxed) != 0) {
      writer.CancelDocument();  // removes the hidden temporary
      return "stopped";
    }
    unsigned char* line = writer.GetLine();
    if (line == nullptr) {
      writer.CancelDocument();
      return "the writer holds no line";
    }
    for (int x = 0; x < kWidth; ++x) {
      int r = 250, g = 248, b = 240;
      const bool frame = (x >= 100 && x < 104) || (x >= kWidth - 104 && x < kWidth - 100) ||
                         (y >= 100 && y < 104) || (y >= kLength - 104 && y < kLength - 100);
      const bool inside = x >= 100 && x < kWidth - 100 && y >= 100 && y < kLength - 100;
      if (frame && inside) {
        r = g = b = 40;
      } else if (inside && y >= 140 && y < 260 && x >= 140 && x < kWidth - 140) {
        r = 30, g = 70, b = 160;  // title bar
        if (y >= 180 && y < 220 && x >= 200 && x < 900 && word(x - 200, 1)) r = g = b = 250;
      } else if (inside && y >= 320 && y < 360 && x >= 140 && x < 1100 && word(x - 140, 2)) {
        r = g = b = 20;  // heading
      } else if (inside && x >= 140 && x < kWidth - 140 && y >= 420 && y < 2000) {
        const int row = (y - 420) / 44, inRow = (y - 420) % 44;
        const bool paragraphGap = row % 9 == 8;
        if (!paragraphGap && inRow >= 10 && inRow < 32 && word(x - 140, row + 3)) r = g = b = 35;
      }
      const int dx = x - 1300, dy = y - 2150;
      const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      if (d >= 110 && d < 122) r = 200, g = 30, b = 40;  // stamp
      line[3 * x] = static_cast<unsigned char>(r);
      line[3 * x + 1] = static_cast<unsigned char>(g);
      line[3 * x + 2] = static_cast<unsigned char>(b);
    }
    if (const int code = writer.SubmitLine().code; code != 0) {
      writer.CancelDocument();
      return DescribeCode(code);
    }
  }
  if (const int code = writer.ClosePage().code; code != 0) {
    writer.CancelDocument();
    return DescribeCode(code);
  }
  const int code = writer.CloseDocument().code;
  return code == 0 ? std::string() : DescribeCode(code);
}

void Usage() {
  std::fprintf(stderr, "usage: scan_example [--out FOLDER] [--dpi N] [IMAGE]\n");
}

struct Arguments {
  std::string out = "scans";
  std::string image;
  int dpi = 200;
};

// Reads the command line into `arguments`. Answers -1 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      arguments.out = argv[++i];
      if (arguments.out.empty()) {
        std::fprintf(stderr, "scan_example: --out takes the name of a folder, not an empty text\n");
        return 2;
      }
    } else if (arg == "--dpi" && i + 1 < argc) {
      if (!ParseInt(argv[++i], arguments.dpi)) {
        std::fprintf(stderr, "scan_example: --dpi takes a whole number of dots per inch, not \"%s\"\n", argv[i]);
        return 2;
      }
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && arguments.image.empty()) {
      arguments.image = arg;
    } else {
      // Say what was wrong before the usage: a bare usage line leaves a newcomer guessing.
      if (arg == "--out" || arg == "--dpi") {
        std::fprintf(stderr, "scan_example: %s needs a value\n", arg.c_str());
      } else if (!arg.empty() && arg[0] != '-') {
        std::fprintf(stderr, "scan_example: one image at a time; \"%s\" is a second one\n", arg.c_str());
      } else {
        std::fprintf(stderr, "scan_example: unknown argument \"%s\"\n", arg.c_str());
      }
      Usage();
      return 2;
    }
  }
  return -1;
}

// The output folder when this run made it, so that a refusal before any scan can take it
// away again with the logs it received; empty when it was there before.
std::string g_madeFolder;

// Makes `folder` when it is missing and tries a file in it, so that a folder the scans
// cannot go to is named before anything is written. Answers empty, or the system's reason.
std::string FolderProblem(const std::string& folder) {
  std::error_code error;
  const bool made = std::filesystem::create_directories(folder, error);
  if (error) return error.message();
  if (made) g_madeFolder = folder;
  const auto status = std::filesystem::status(folder, error);
  if (error) return error.message();
  if (!std::filesystem::is_directory(status)) return std::strerror(ENOTDIR);
  // A folder may be there and still refuse files (a read-only file system, its
  // permissions): a hidden file of a unique name, made and removed at once, says so.
  std::string probe = folder + "/.scan_example.XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Whether a refusal before any scan asked for the folder this run made to be taken away.
bool g_refused = false;

// A refusal of the command line's request before anything was scanned: the folder this
// run made for it holds nothing the user asked for (only the session and debug logs).
int Refused(int status) {
  g_refused = true;
  return status;
}

// After the session and its logs are closed: takes away the logs of a refused run and the
// folder it made. Only those two names are removed, and the folder only when empty.
void RemoveMadeFolder() {
  if (!g_refused || g_madeFolder.empty()) return;
  std::error_code error;
  for (const char* name : {"qx_sdk.log", "File.log"}) std::filesystem::remove(g_madeFolder + "/" + name, error);
  std::filesystem::remove(g_madeFolder, error);
}

// Initialises the front end and reads the scanner's description into the session's
// scanner information. Answers 0 or the failing code.
int ReadScanner(QxSdkImplementation::Setup& setup) {
  const int code = setup.m_pSuperScanner->Initialize();
  return code != 0 ? code : QxSdkImplementation::GetScannerInfoOperation::Run(&setup);
}

int Run(int argc, char** argv) {
  Arguments arguments;
  if (const int status = ParseArguments(argc, argv, arguments); status >= 0) return status;
  const int dpi = arguments.dpi;
  InstallStopHandlers();

  // The output folder first: before the demo page is written and before any scan.
  std::string out = arguments.out;
  if (const std::string problem = FolderProblem(out); !problem.empty()) {
    std::fprintf(stderr, "scan_example: cannot write into the output folder %s: %s\n", out.c_str(), problem.c_str());
    return 1;
  }
  std::error_code error;
  out = std::filesystem::absolute(out, error).string();
  if (error) {
    std::fprintf(stderr, "scan_example: cannot name the output folder %s: %s\n", arguments.out.c_str(),
                 error.message().c_str());
    return 1;
  }
  // The image files' debug log goes beside the scans, not into the working folder.
  QX::CGlobalVars& globals = QX::CGlobalVars::Instance();
  globals.SetLogPath(out);

  const bool demoPage = arguments.image.empty();
  std::string image = demoPage ? out + "/demo_page.tif" : std::filesystem::absolute(arguments.image, error).string();
  QX::FilePageInfo page;
  if (!demoPage) {
    // Read before anything is scanned: an image the demo scanner cannot use would
    // otherwise show as a scanner of no size and three scans that fail with a bare code.
    const std::string problem = error ? error.message() : ImageProblem(image, page);
    if (!problem.empty()) {
      std::fprintf(stderr, "scan_example: cannot read %s: %s\n", image.c_str(), problem.c_str());
      return Refused(1);
    }
  }

  // Only the demo scanner is listed; it scans the image.
  globals.m_iDemoScanner = 1;
  globals.m_iOrmandScanner = 0;
  globals.m_iVelmoraScanner = 0;
  globals.SetDemoImage(image);

  Tap tap;
  QxSdk::OpenOptions open{};
  open.log_level = QxSdk::LogInfo;
  std::snprintf(open.working_dir, sizeof open.working_dir, "%s/", out.c_str());
  QxSdkImplementation::Setup setup(open, [&tap] {
    return std::make_unique<TappedScanner>(QxSdkImplementation::CreateSessionScanner(), tap);
  });
  // Failures point at the session log only when there is one to read.
  const bool logWritten = setup.m_pLogger->Open(open) == 0;
  const std::string seeLog = logWritten ? ", see " + out + "/qx_sdk.log" : "";
  if (!logWritten) std::fprintf(stderr, "scan_example: %s/qx_sdk.log cannot be written; scanning without it\n", out.c_str());
  // The resolutions the scanner takes do not depend on its image, so --dpi is checked
  // before the demo page is written; the scanner reads the page's size once it is there.
  int code = ReadScanner(setup);
  const QxSdk::ScannerInfo& info = *setup.m_pScannerInfo;
  if (code == 0 && (dpi < info.min_dpi || dpi > info.physical_dpi)) {
    std::fprintf(stderr, "scan_example: --dpi %d is outside what the scanner takes: %d to %d dpi\n", dpi, info.min_dpi,
                 info.physical_dpi);
    return Refused(2);
  }
  if (code == 0 && demoPage) {
    if (const std::string problem = WriteDemoPage(image); !problem.empty()) {
      if (g_stopSignal.load() != 0) return 128 + g_stopSignal.load();
      std::fprintf(stderr, "scan_example: cannot write the demo page %s: %s\n", image.c_str(), problem.c_str());
      return 1;
    }
    page.colorDepth = QX::eColorDepthRGB24;
    std::printf("Demo page: %s (A4, 200 dpi, colour)\n", image.c_str());
    code = ReadScanner(setup);
  } else if (code == 0) {
    std::printf("Image:     %s (%s, %d x %d pixels, %d dpi)\n", image.c_str(),
                page.colorDepth == QX::eColorDepthGray8 ? "8-bit gray" : "24-bit colour", page.width, page.length,
                page.resolution);
  }
  if (code != 0) {
    std::fprintf(stderr, "scan_example: the demo scanner cannot be used (%s)%s\n", DescribeCode(code).c_str(),
                 seeLog.c_str());
    return 1;
  }
  // The demo scanner's page is the image; a page narrower than the narrowest window the
  // scanner takes would fail every scan with a bare parameter error.
  QX::Property minimum;
  if (!demoPage && setup.m_pSuperScanner->GetProperty("ormScannerProp_naMinScanWidth", minimum) == 0) {
    const int* minWidth = std::any_cast<int>(&minimum.m_Value);
    if (minWidth != nullptr && info.max_width < *minWidth) {
      std::fprintf(stderr,
                   "scan_example: cannot scan %s: the page is %.2f inches wide; the scanner takes pages from %.2f "
                   "inches wide\n",
                   image.c_str(), info.max_width / 1200.0, *minWidth / 1200.0);
      return Refused(1);
    }
  }
  std::printf("Scanner:   %s, %.2f x %.2f inches, %d dpi\n", info.name, info.max_width / 1200.0,
              info.max_length / 1200.0, dpi);
  // A gray image is scanned in gray, so the files stay gray as it is.
  const int colorMode = page.colorDepth == QX::eColorDepthGray8 ? 2 : 3;

  struct Output {
    const char* name;
    int format;
  };
  const Output outputs[] = {{"scan.tif", 2}, {"scan.pdf", 1}, {"scan.jpg", 0}};
  int failures = 0;
  std::vector<std::string> written;
  for (const Output& o : outputs) {
    if (g_stopSignal.load() != 0) break;
    const std::string file = out + "/" + o.name;
    QxSdk::ScanOptions options{};
    options.dpi = dpi;
    options.width = info.max_width;  // the whole page, from its left edge
    options.length = 0;              // to its end
    options.position_after_scan = 1;
    options.color_mode = colorMode;
    options.gamma = 1.0f;
    options.white_point = 255;
    options.format = o.format;
    options.jpg_quality = 85;
    options.pdf_quality = 85;
    options.tif_compression = 1;
    std::snprintf(options.file, sizeof options.file, "%s", file.c_str());

    const int expected = static_cast<int>(static_cast<long long>(info.max_length) * dpi / 1200);
    // The progress line rewrites itself: only on a terminal.
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    auto showProgress = [&] {
      const int lines = tap.Lines();
      std::printf("\r  %-9s scanning ... %5d of about %d lines (%3d %%)", o.name, lines, expected,
                  expected > 0 ? std::min(100, lines * 100 / expected) : 0);
      std::fflush(stdout);
    };
    tap.Reset();
    if (terminal) showProgress();

    QxSdkImplementation::GuardedState state;
    state.StartOperation(QxSdkImplementation::eScanning);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = QxSdkImplementation::ScanOperation::Run(options, &setup, &state);
      done = true;
    });
    while (!done) {
      if (g_stopSignal.load() != 0) state.SetCancel(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(terminal ? 100 : 20));
      if (terminal && !done) showProgress();
    }
    worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (terminal) std::printf("\r%*s\r", 70, "");
    // As a session reports Cancelled for a scan it was asked to cancel, whatever the
    // operation answered, so does the example.
    if (state.CancelRequested()) {
      std::printf("  %-9s cancelled\n", o.name);
      break;
    }
    if (result != 0) {
      std::printf("  %-9s failed (%s)%s\n", o.name, DescribeCode(result.load()).c_str(), seeLog.c_str());
      ++failures;
      continue;
    }
    written.push_back(file);
    const QX::ImageTransferHeader& page = tap.Header();
    std::printf("  %-9s %9lld bytes  %5d x %-5d pixels  %d x %d dpi  %.2f s\n", file.c_str(),
                static_cast<long long>(std::filesystem::file_size(file, error)), page.width, tap.Lines(), page.dpiX,
                page.dpiY, seconds);
  }
  if (const int signal = g_stopSignal.load(); signal != 0) {
    std::fprintf(stderr, "scan_example: stopped by signal %d\n", signal);
    return 128 + signal;
  }
  if (!written.empty()) {
    // Suggest a file that is there: the PDF when it was written, else the first one.
    std::string suggestion = written.front();
    for (const std::string& file : written) {
      if (file.ends_with(".pdf")) suggestion = file;
    }
    std::printf("Files in %s; open them with any image or PDF viewer, e.g. xdg-open %s\n", out.c_str(),
                suggestion.c_str());
  } else {
    std::printf("No file was written.\n");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

// No input ends in an uncaught exception: what the library or the file system throws is
// reported with its text.
int main(int argc, char** argv) {
  try {
    const int status = Run(argc, argv);
    RemoveMadeFolder();
    return status;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "scan_example: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "scan_example: an unknown failure\n");
  }
  return 1;
}
