// PNG, JPEG and JPEG 2000 on the document-like page (bench/document_page.h), each
// beside its reference library in the same run, on the same raster:
// - PNG writing at deflate levels -1, 1, 6 and 9 beside libpng at the same level with
//   the same filtering (none at -1, adaptive above 0) (time and file size);
// - PNG decoding of our level-6 file beside libpng's row reading;
// - JPEG writing through our writer beside a bare libjpeg compress loop of the same
//   lines (quality 75);
// - JPEG 2000 decoding through our adapter beside OpenJPEG's own whole-image decode of
//   the same file (made by opj_compress).
//
// Counters: ours_MBps and peer_MBps (raster bytes per second), speed_ratio (ours /
// peer: above 1 is faster), ours_bytes, peer_bytes and size_ratio (ours / peer).

#include <benchmark/benchmark.h>
#include <openjpeg.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/document_page.h"
#include "formats/jpg_writer.h"
#include "formats/jpeg2000_kit.h"
#include "formats/png_decoder.h"
#include "formats/png_encoder.h"
#include "runtime/file_log.h"

namespace {

using qx::bench::DocumentPage;
using qx::bench::DocumentRaster;
using qx::bench::Seconds;

// The folder is a function-local static, built on the first call and shared from then on. Jp2File
// relies on this: a file made in one call is still there for the next. The write benchmarks reuse
// the same file names, so a later run overwrites what an earlier one left.
qx::bench::BenchFolder& Folder() {
  static qx::bench::BenchFolder folder("qx_formats_bench");
  return folder;
}

// ours and peer are times summed over the iterations, so each is divided by the iteration count
// before it becomes a rate. With 3 iterations taking 0.3 s in total on a 30,000,000-byte raster,
// one pass takes 0.1 s and the counter shows 300 MB/s. The count cancels in speed_ratio, so the
// sums are divided directly, peer over ours: 0.6 s against 0.3 s gives 2.0.
void Report(benchmark::State& state, double ours, double peer, double bytes) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = bytes / (ours / n) / 1e6;
  state.counters["peer_MBps"] = bytes / (peer / n) / 1e6;
  state.counters["speed_ratio"] = peer / ours;
}

// Both files must exist, because this form of file_size throws when it cannot read a size. The
// callers therefore check their writes first. The sizes are those of the last iteration, as each
// pass writes to the same two paths.
void ReportSizes(benchmark::State& state, const std::string& ours, const std::string& peer) {
  const double a = static_cast<double>(std::filesystem::file_size(ours));
  const double b = static_cast<double>(std::filesystem::file_size(peer));
  state.counters["ours_bytes"] = a;
  state.counters["peer_bytes"] = b;
  state.counters["size_ratio"] = a / b;
}

// --- PNG ---

// Whether every step answered 0.
bool WritePngOurs(const DocumentRaster& r, int level, const std::string& path) {
  CPNGWriterEx writer;
  writer.SetOptions(path.c_str(), level, nullptr);
  const auto kind = r.header.colorDepth == QX::eColorDepthRGB24 ? CPNGWriterEx::eRGB24 : CPNGWriterEx::eGray8;
  int codes = writer.Open(kind, r.header.width, r.header.length, r.header.dpiX, nullptr, 0);
  // Codes are OR-ed together, so a non-zero answer sticks, and the loop condition stops feeding
  // rows after the first one.
  for (int y = 0; y < r.header.length && codes == 0; ++y) codes |= writer.PutLine(r.Line(y));
  // Close runs even when Open or a row failed, and its own code counts towards the result.
  codes |= writer.Close();
  return codes == 0;
}

// Returns nothing: a libpng error ends the function early with an incomplete file. BM_PngWrite
// finds that out afterwards by reading the file back.
void WritePngLibpng(const DocumentRaster& r, int level, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handlers given at creation, libpng reports an error by jumping back to this
  // point, where setjmp then returns non-zero. The jump target has to be set before the first call
  // that may fail, and this branch frees the structs and closes the file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return;
  }
  png_init_io(png, f);
  png_set_compression_level(png, level);
  if (level <= 0) {
    // Our writer filters no row at the default level (-1) or level 0, so libpng does
    // the same work: no filter, zlib's default strategy.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  }
  png_set_IHDR(png, info, r.header.width, r.header.length, 8,
               r.header.colorDepth == QX::eColorDepthRGB24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, 0, 0, 0);
  png_set_pHYs(png, info, 23622, 23622, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (int y = 0; y < r.header.length; ++y) png_write_row(png, r.Line(y));
  png_write_end(png, info);
  // The write struct goes before the stream is closed, since libpng writes through f until
  // png_write_end is done.
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Whether every step answered 0 (and, with `page`, every row is the page's).
bool ReadPngOurs(const std::string& path, std::vector<unsigned char>& line, const DocumentRaster* page = nullptr) {
  // line must hold at least one decoded row, as each row overwrites the previous one. The timed
  // passes leave page null, so the comparison costs them nothing.
  CPNGReaderEx reader;
  int codes = reader.OpenImage(path.c_str(), nullptr);
  CPNGReaderEx::TypeImageSize size{};
  codes |= reader.GetImageSize(&size);
  bool same = page == nullptr || static_cast<int>(size.height) == page->header.length;
  for (std::uint32_t y = 0; y < size.height && codes == 0; ++y) {
    codes |= reader.GetLine(line.data());
    // After the first differing row the memcmp is skipped, but the remaining rows are still
    // decoded, so a mismatch is told apart from a read error only by same.
    if (page != nullptr) same = same && std::memcmp(line.data(), page->Line(static_cast<int>(y)), page->lineBytes) == 0;
  }
  codes |= reader.CloseImage();
  return codes == 0 && same;
}

// Whether libpng read the file without an error (and, with `page`, every row is the
// page's).
bool ReadPngLibpng(const std::string& path, std::vector<unsigned char>& line, const DocumentRaster* page = nullptr) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A damaged or truncated file makes libpng jump back here from any of the read calls below, and
  // the function then answers false instead of a partial match.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  bool same = page == nullptr || static_cast<int>(height) == page->header.length;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, line.data(), nullptr);
    if (page != nullptr) same = same && std::memcmp(line.data(), page->Line(static_cast<int>(y)), page->lineBytes) == 0;
  }
  // Reads on past the last row to the end of the file, so an error in the trailing chunks also
  // counts as a failed read.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return same;
}

// Only the two writes are inside the timed calls; the check of the files comes after the loop and
// covers the last iteration's output.
void BM_PngWrite(benchmark::State& state, QX::ColorDepthType depth, int level) {
  const DocumentRaster& r = DocumentPage(depth);
  const std::string ours = Folder().File("ours.png"), peer = Folder().File("libpng.png");
  double oursTime = 0, peerTime = 0;
  bool ok = true;
  for (auto _ : state) {
    oursTime += Seconds([&] { ok &= WritePngOurs(r, level, ours); });
    peerTime += Seconds([&] { WritePngLibpng(r, level, peer); });
  }
  std::vector<unsigned char> line(r.lineBytes);
  // libpng reads both files, so our writer is checked by a decoder other than our own, row by row
  // against the page. PNG is lossless, so the bytes must match exactly.
  if (!ok || !ReadPngLibpng(ours, line, &r) || !ReadPngLibpng(peer, line, &r)) {
    state.SkipWithError("a write failed or libpng does not read the page back from its file");
    return;
  }
  Report(state, oursTime, peerTime, static_cast<double>(r.pixels.size()));
  ReportSizes(state, ours, peer);
}

void BM_PngDecode(benchmark::State& state, QX::ColorDepthType depth) {
  const DocumentRaster& r = DocumentPage(depth);
  const std::string path = Folder().File("decode.png");
  std::vector<unsigned char> line(r.lineBytes);
  // The file is written and compared with the page once, before timing starts. Both readers then
  // decode this same file, so the ratio does not depend on how it was compressed.
  if (!WritePngOurs(r, 6, path) || !ReadPngOurs(path, line, &r)) {
    state.SkipWithError("our reader does not give back the page our writer wrote");
    return;
  }
  double oursTime = 0, peerTime = 0;
  bool ok = true;
  for (auto _ : state) {
    oursTime += Seconds([&] { ok &= ReadPngOurs(path, line); });
    peerTime += Seconds([&] { ok &= ReadPngLibpng(path, line); });
  }
  if (!ok) {
    state.SkipWithError("a read failed");
    return;
  }
  Report(state, oursTime, peerTime, static_cast<double>(r.pixels.size()));
}

// --- JPEG ---

// Whether every step answered code 0.
bool WriteJpegOurs(const DocumentRaster& r, const std::string& path) {
  QX::CJPGWriter writer;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
  int codes = writer.OpenPage(r.header).code;
  for (int y = 0; y < r.header.length && codes == 0; ++y) {
    // GetLine is asked for the buffer again for each row, and SubmitLine hands over what was
    // copied into it. This copy is part of our measured time; the bare loop passes the raster row
    // to libjpeg directly.
    std::memcpy(writer.GetLine(), r.Line(y), r.lineBytes);
    codes |= writer.SubmitLine().code;
  }
  codes |= writer.ClosePage().code;
  return codes == 0;
}

// Errors go to libjpeg's standard handler, which prints a message and exits the process, so there
// is no error path here.
void WriteJpegBare(const DocumentRaster& r, const std::string& path) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr error{};
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(r.header.width);
  cinfo.image_height = static_cast<JDIMENSION>(r.header.length);
  const bool gray = r.header.colorDepth == QX::eColorDepthGray8;
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // The component count and input colour space must be set before this call, because libjpeg
  // derives the file's colour space and sampling from them. The quality comes after it, since the
  // defaults would otherwise replace the quantisation tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < r.header.length; ++y) {
    // The cast only satisfies libjpeg's non-const row type; compression does not modify the input
    // row.
    JSAMPROW row = const_cast<JSAMPROW>(r.Line(y));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Finishing writes out the buffered data and the end marker, so it has to come before fclose.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

void BM_JpegWrite(benchmark::State& state, QX::ColorDepthType depth) {
  const DocumentRaster& r = DocumentPage(depth);
  const std::string ours = Folder().File("ours.jpg"), peer = Folder().File("bare.jpg");
  double oursTime = 0, peerTime = 0;
  bool ok = true;
  for (auto _ : state) {
    oursTime += Seconds([&] { ok &= WriteJpegOurs(r, ours); });
    peerTime += Seconds([&] { WriteJpegBare(r, peer); });
  }
  // ok is tested first, so file_size, which throws on a missing file, is not reached after a
  // failed write. JPEG is lossy, so the pixels are not compared with the page.
  if (!ok || std::filesystem::file_size(ours) == 0) {
    state.SkipWithError("our JPEG write failed");
    return;
  }
  Report(state, oursTime, peerTime, static_cast<double>(r.pixels.size()));
  ReportSizes(state, ours, peer);
}

// --- JPEG 2000 ---

std::string Jp2File(QX::ColorDepthType depth) {
  const DocumentRaster& r = DocumentPage(depth);
  const bool rgb = depth == QX::eColorDepthRGB24;
  const std::string source = Folder().File(rgb ? "page.ppm" : "page.pgm");
  const std::string path = Folder().File(rgb ? "page_rgb.jp2" : "page_gray.jp2");
  if (std::filesystem::exists(path)) return path;
  FILE* f = std::fopen(source.c_str(), "wb");
  // A binary PNM header, P6 for RGB and P5 for gray, with a maximum sample value of 255. The
  // raster bytes follow it unchanged, which requires rows without padding.
  std::fprintf(f, "P%c\n%d %d\n255\n", rgb ? '6' : '5', r.header.width, r.header.length);
  std::fwrite(r.pixels.data(), 1, r.pixels.size(), f);
  std::fclose(f);
  const std::string command = "opj_compress -i '" + source + "' -o '" + path + "' -r 20 > /dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return path;
}

// Whether the file opened and every row came (the file is lossy: no bytes to compare).
bool DecodeJp2Ours(const std::string& path, std::vector<unsigned char>& line, int height) {
  CJpeg2000KitReader reader;
  // The page is one tile: in colour (26,400 x 800) OpenJPEG holds about 253 MB of it,
  // which the default bound of 256 MiB with the row refuses.
  reader.SetMaxDecodeBytes(std::uint64_t{512} << 20);
  if (reader.Open({path, ""}, nullptr) != 0) return false;
  const Jpeg2000KitInfo info = reader.GetInfo();
  bool rows = info.height == height;
  // Once a row fails, the short circuit skips the remaining ReadLine calls.
  for (std::int32_t y = 0; y < info.height; ++y) rows = rows && reader.ReadLine(line.data()) == 0;
  // Close stands first in the condition so that it runs even when rows were lost.
  return reader.Close() == 0 && rows;
}

void DecodeJp2OpenJpeg(const std::string& path) {
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_setup_decoder(codec, &parameters);
  opj_image_t* image = nullptr;
  // image stays null if the header cannot be read, and opj_image_destroy accepts that. On success
  // the decoded component planes stay in memory; no rows are copied out, unlike in DecodeJp2Ours.
  if (opj_read_header(stream, codec, &image)) {
    opj_decode(codec, stream, image);
    opj_end_decompress(codec, stream);
  }
  opj_image_destroy(image);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
}

void BM_Jpeg2000Decode(benchmark::State& state, QX::ColorDepthType depth) {
  // Compression happens here, outside the timed calls. The rates reported below count raster
  // bytes, not the size of the compressed file.
  const std::string path = Jp2File(depth);
  if (path.empty()) {
    state.SkipWithError("opj_compress failed");
    return;
  }
  const DocumentRaster& r = DocumentPage(depth);
  std::vector<unsigned char> line(r.lineBytes);
  double oursTime = 0, peerTime = 0;
  bool ok = true;
  for (auto _ : state) {
    oursTime += Seconds([&] { ok &= DecodeJp2Ours(path, line, r.header.length); });
    peerTime += Seconds([&] { DecodeJp2OpenJpeg(path); });
  }
  if (!ok) {
    state.SkipWithError("our JPEG 2000 decode failed or lost rows");
    return;
  }
  Report(state, oursTime, peerTime, static_cast<double>(r.pixels.size()));
}

// Replaces the process-wide log hook with one that drops its arguments, so log lines sent through
// it add no formatting or file writing to the timings.
void Quiet() {
  vFileLogW = [](const char*, va_list) {};
}

// The initialiser runs before main, so the benchmarks are registered by the time the library runs
// them. Each depth gets four PNG write levels plus one benchmark each for PNG decode, JPEG write
// and JPEG 2000 decode, 14 in all.
const bool kRegistered = [] {
  Quiet();
  for (auto depth : {QX::eColorDepthGray8, QX::eColorDepthRGB24}) {
    const std::string d = depth == QX::eColorDepthGray8 ? "gray" : "rgb";
    for (int level : {-1, 1, 6, 9}) {
      // The depth and level after the function are passed on to BM_PngWrite at each run; a
      // resulting name is PngWrite/gray/level-1.
      benchmark::RegisterBenchmark(("PngWrite/" + d + "/level" + std::to_string(level)).c_str(), BM_PngWrite, depth,
                                   level)
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("PngDecode/" + d).c_str(), BM_PngDecode, depth)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("JpegWrite/" + d).c_str(), BM_JpegWrite, depth)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Jpeg2000Decode/" + d).c_str(), BM_Jpeg2000Decode, depth)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
