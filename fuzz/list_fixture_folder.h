#pragma once

// The images a fuzzed set or nesting list may name: a private folder, made once per
// process, holding small files of every format and depth the readers take, at several
// resolutions, written by our own writers, and a set file. It is the current directory
// only while an input runs (libFuzzer reads and writes its corpus by relative paths
// between inputs), so lists name the images by relative path ("a.tif"), as the seeds do.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "formats/bmp_writer.h"
#include "formats/png_writer.h"
#include "formats/tif_writer.h"

namespace qx::fuzz {

inline void WriteFixture(QX::CFileWriter& writer, const char* name, QX::ColorDepthType depth, int width, int length,
                         int dpi, int pages = 1) {
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", name);
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  header.length = length;
  header.dpiX = header.dpiY = dpi;
  if (depth == QX::eColorDepthIndexed) {
    header.paletteCount = 256;
    for (int i = 0; i < 256; ++i) header.palette[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7), 0};
  }
  writer.OpenDocument();
  for (int p = 0; p < pages; ++p) {
    writer.OpenPage(header);
    const std::int64_t bytes = QX::LineBytes(depth, width);
    for (int y = 0; y < length; ++y) {
      unsigned char* line = writer.GetLine();
      for (std::int64_t i = 0; i < bytes; ++i) line[i] = static_cast<unsigned char>(i * 31 + y * 17 + p);
      writer.SubmitLine();
    }
    writer.ClosePage();
  }
  writer.CloseDocument();
}

// The folder is the current directory for the life of the object; made on first use
// and removed when the process ends.
class FixtureFolderScope {
 public:
  FixtureFolderScope() : m_before(std::filesystem::current_path()) { std::filesystem::current_path(Folder()); }
  ~FixtureFolderScope() { std::filesystem::current_path(m_before); }

 private:
  static const std::string& Folder();
  std::filesystem::path m_before;
};

inline const std::string& FixtureFolderScope::Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_list_fuzz_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    static const std::string made = name;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(made);
    QX::CTIFWriter tif;
    WriteFixture(tif, "a.tif", QX::eColorDepthRGB24, 9, 4, 100);
    WriteFixture(tif, "pages.tif", QX::eColorDepthGray8, 5, 3, 200, 3);
    WriteFixture(tif, "bw.tif", QX::eColorDepthBW, 13, 6, 300);
    WriteFixture(tif, "indexed.tif", QX::eColorDepthIndexed, 7, 5, 150);
    WriteFixture(tif, "gray16.tif", QX::eColorDepthGray16, 4, 4, 75);
    WriteFixture(tif, "coarse.tif", QX::eColorDepthGray8, 3, 2, 1);
    // Beside coarse.tif a factor of 1,000: rings of 1,000 rows of 2,001 pixels, some
    // forty of which in a row pass what the open images of a nested page may hold.
    WriteFixture(tif, "fine.tif", QX::eColorDepthRGB24, 1, 1, 1000);
    QX::CPNGWriter png;
    WriteFixture(png, "b.png", QX::eColorDepthGray8, 6, 5, 150);
    WriteFixture(png, "nodpi.png", QX::eColorDepthRGB24, 4, 2, 0);
    QX::CBMPWriter bmp;
    WriteFixture(bmp, "c.bmp", QX::eColorDepthRGB24, 8, 7, 200);
    std::FILE* set = std::fopen("d.set", "w");
    if (set == nullptr) std::abort();
    std::fputs("a.tif\nb.png\n", set);
    std::fclose(set);
    std::filesystem::current_path(before);
    return made;
  }();
  return folder;
}

}  // namespace qx::fuzz
