// The PDF writer on an A0 page at 600 dpi (26,400 x 28,080 lines: the shared document
// page repeated).
// - PdfFlateGray: the Flate image stream of a gray page written by the PDF engine beside
//   zlib's deflate at level 5 over the same bytes, in the same run. Counters ours_MBps,
//   zlib_MBps and time_ratio (ours / zlib; goal within 1.1).
// - PdfColourPeakMemory: the peak resident memory a child process adds while writing a
//   colour page to PDF (JPEG) and to PDF/A, beside the 64 MB limit. Counters added_MB and
//   limit_MB.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/document_page.h"
#include "formats/pdf_doc_engine.h"
#include "formats/pdf_writer.h"

namespace {

constexpr int kA0Lines = 28080;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void PdfFlateGray(benchmark::State& state) {
  const auto& page = qx::bench::DocumentPage(QX::eColorDepthGray8);
  qx::bench::BenchFolder folder("qx_pdf_bench");
  const std::string path = folder.File("gray.pdf");
  const double bytes = static_cast<double>(page.lineBytes) * kA0Lines;
  double ours = 0, zlib = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CPDFDocEngine engine;
    int codes = engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE);
    engine.AddPage();
    codes |= engine.AddImageFromScan(QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_GRAY, page.header.width, 0, 600, 0, 0);
    for (int y = 0; y < kA0Lines && codes == 0; ++y) codes |= engine.AddScanLine(page.Line(y % qx::bench::kDocumentLength));
    codes |= engine.FinishImageFromScan();
    engine.ClosePage();
    if ((codes | engine.CloseWritePDF()) != 0) {
      state.SkipWithError("PDF not written");
      return;
    }
    ours += Seconds(start);

    start = std::chrono::steady_clock::now();
    z_stream z{};
    deflateInit(&z, 5);
    std::vector<unsigned char> out(524288);
    std::FILE* sink = std::fopen(folder.File("zlib.bin").c_str(), "wb");
    for (int y = 0; y < kA0Lines; ++y) {
      z.next_in = const_cast<unsigned char*>(page.Line(y % qx::bench::kDocumentLength));
      z.avail_in = static_cast<uInt>(page.lineBytes);
      const int flush = y + 1 == kA0Lines ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        std::fwrite(out.data(), 1, out.size() - z.avail_out, sink);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::fclose(sink);
    zlib += Seconds(start);
  }
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["zlib_MBps"] = bytes / zlib / 1e6;
  state.counters["time_ratio"] = ours / zlib;
  std::printf("PdfFlateGray: ours %.2f s, zlib level 5 %.2f s, ratio %.3f (goal <= 1.1)\n",
              ours / static_cast<double>(state.iterations()), zlib / static_cast<double>(state.iterations()), ours / zlib);
}
// Three iterations, each writing our stream then zlib's, so the two alternate.
BENCHMARK(PdfFlateGray)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Writes the colour page in a child; the child's peak resident memory added by the
// writing, in MB, or -1.
double ChildPeakAdded(int documentType, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const auto& page = qx::bench::DocumentPage(QX::eColorDepthRGB24);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    QX::CPDFWriter writer;
    QX::PDFWriterOptions options;
    options.documentType = documentType;
    writer.SetOptions(options);
    std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
    double added = -1;
    QX::ImageTransferHeader header = page.header;
    header.length = kA0Lines;
    if (writer.OpenDocument().code == 0 && writer.OpenPage(header).code == 0) {
      int codes = 0;
      for (int y = 0; y < kA0Lines; ++y) {
        std::memcpy(writer.GetLine(), page.Line(y % qx::bench::kDocumentLength), page.lineBytes);
        codes |= writer.SubmitLine().code;
      }
      codes |= writer.ClosePage().code;
      if (writer.CloseDocument().code == 0 && codes == 0) {
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        added = (after.ru_maxrss - before.ru_maxrss) / 1024.0;
      }
    }
    [[maybe_unused]] auto n = ::write(fds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(fds[1]);
  double added = -1;
  if (::read(fds[0], &added, sizeof added) != sizeof added) added = -1;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return added;
}

void PdfColourPeakMemory(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_pdf_bench");
  // The output intent profile of PDF/A, as installed with the library.
  std::error_code ec;
  std::filesystem::copy_file("/usr/share/color/icc/sRGB.icc", folder.File("sRGB Color Space Profile.icm"), ec);
  SetPdfDataFolder(folder.Path());
  const int documentType = static_cast<int>(state.range(0));
  double added = 0;
  for (auto _ : state) added = ChildPeakAdded(documentType, folder.File("colour.pdf"));
  if (added < 0) state.SkipWithError("PDF not written (PDF/A needs the installed sRGB profile)");
  state.counters["added_MB"] = added;
  state.counters["limit_MB"] = 64;
  std::printf("PdfColourPeakMemory(%s): %.1f MB added (limit 64 MB)\n", documentType == 0 ? "PDF/A" : "PDF", added);
}
BENCHMARK(PdfColourPeakMemory)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
