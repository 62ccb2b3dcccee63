// Every file writer saves its files whole: a full disk at any stage of a page, a cancel or
// a symbolic link at the path never costs the file that was there before, never leaves a
// partial or temporary file behind, and a failure is always the writer's own code.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "formats/bmp_writer.h"
#include "formats/file_result_codes.h"
#include "formats/jpg_writer.h"
#include "formats/pdf_doc_engine.h"
#include "formats/pdf_writer.h"
#include "formats/pdfa_writer.h"
#include "formats/png_writer.h"
#include "formats/tif_writer.h"
#include "testing/file_size_limit.h"
#include "testing/line_feeder.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

constexpr int kWidth = 500;
constexpr int kLines = 250;  // not a multiple of 16: the JPEG coders pad the last row of blocks
const std::string kPrevious = "the previous file, which must survive";

struct WriterCase {
  const char* name;
  const char* extension;
  bool multiPage;
  std::function<std::unique_ptr<QX::CFileWriter>()> make;
  std::set<int> failures;  // the writer's numbers for a failed write
};

std::vector<WriterCase> Writers() {
  auto tiff = [](int compression) {
    return [compression] {
      auto writer = std::make_unique<QX::CTIFWriter>();
      writer->options.compression = compression;
      return std::unique_ptr<QX::CFileWriter>(std::move(writer));
    };
  };
  auto pdf = [](int documentType, bool flate) {
    return [documentType, flate] {
      auto writer = std::make_unique<QX::CPDFWriter>();
      QX::PDFWriterOptions options;
      options.documentType = documentType;
      options.flate = flate;
      writer->SetOptions(options);
      return std::unique_ptr<QX::CFileWriter>(std::move(writer));
    };
  };
  return {
      {"TIFF", ".tif", true, tiff(0), {1051, 1052}},
      {"TIFF LZW", ".tif", true, tiff(1), {1010, 1051, 1052}},
      {"PNG", ".png", false, [] { return std::unique_ptr<QX::CFileWriter>(new QX::CPNGWriter); }, {1117}},
      {"JPEG", ".jpg", false, [] { return std::unique_ptr<QX::CFileWriter>(new QX::CJPGWriter); }, {1063}},
      {"BMP", ".bmp", false, [] { return std::unique_ptr<QX::CFileWriter>(new QX::CBMPWriter); }, {1034, 1035}},
      {"PDF JPEG", ".pdf", true, pdf(1, false), {1059}},
      {"PDF/A Flate", ".pdf", true, pdf(0, true), {1059}},
  };
}

// A colour page of noise, which no coder can shrink much: its bytes reach the disk while
// the page is under way.
void FillLine(unsigned char* line, int y) {
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(y);
  for (int i = 0; i < kWidth * 3; ++i) {
    x = x * 1103515245u + 12345u;
    line[i] = static_cast<unsigned char>(x >> 23);
  }
}

qx::testing::Lines Page() {
  qx::testing::Lines lines(kLines, std::vector<std::uint8_t>(kWidth * 3));
  for (int y = 0; y < kLines; ++y) FillLine(lines[y].data(), y);
  return lines;
}

enum class Stage { kFirstLine, kMidPage, kClose };

class SavedWhole : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file("/usr/share/color/icc/sRGB.icc", m_data.File(CPDFAWriter::kSrgbProfileName));
    SetPdfDataFolder(m_data.Path().string());
  }
  void TearDown() override { SetPdfDataFolder(""); }

  TempDir m_dir;
  TempDir m_data;
};

std::string Describe(const WriterCase& w, Stage stage) {
  static const char* const kStages[] = {"first line", "mid-page", "close"};
  return std::string(w.name) + " at " + kStages[static_cast<int>(stage)];
}

// The disk fills up before the first line, half-way through the page, or before the page
// is closed; the writer is driven on as a chain would (ClosePage after a failed line).
TEST_F(SavedWhole, AFullDiskAtAnyStageKeepsThePreviousFileAndReportsTheWritersCode) {
  for (const WriterCase& w : Writers()) {
    for (Stage stage : {Stage::kFirstLine, Stage::kMidPage, Stage::kClose}) {
      SCOPED_TRACE(Describe(w, stage));
      const std::string name = std::string("out") + w.extension;
      const std::string path = m_dir.Write(name, kPrevious);
      auto writer = w.make();
      std::snprintf(writer->filePath, sizeof writer->filePath, "%s", path.c_str());
      std::vector<int> codes;
      {
        std::unique_ptr<qx::testing::ScopedFileSizeLimit> full;
        auto fill = [&full] { full = std::make_unique<qx::testing::ScopedFileSizeLimit>(1); };
        ASSERT_EQ(writer->OpenDocument().code, 0);
        ASSERT_EQ(writer->OpenPage(qx::testing::MakeHeader(QX::eColorDepthRGB24, kWidth, kLines)).code, 0);
        if (stage == Stage::kFirstLine) fill();
        for (int y = 0; y < kLines; ++y) {
          if (stage == Stage::kMidPage && y == kLines / 2) fill();
          FillLine(writer->GetLine(), y);
          const int code = writer->SubmitLine().code;
          if (code != 0) {
            codes.push_back(code);
            break;
          }
        }
        if (stage == Stage::kClose) fill();
        const int closePage = writer->ClosePage().code;
        const int closeDocument = writer->CloseDocument().code;
        // The call that saves the file reports the failure, whatever came before.
        EXPECT_NE(w.multiPage ? closeDocument : closePage, 0);
        for (int code : {closePage, closeDocument}) {
          if (code != 0) codes.push_back(code);
        }
      }
      ASSERT_FALSE(codes.empty());
      for (int code : codes) {
        bool known = false;
        for (int number : w.failures) known = known || code == QX::FileErrorCode(number);
        EXPECT_TRUE(known) << std::hex << code;
      }
      EXPECT_EQ(TempDir::Read(path), kPrevious);
      EXPECT_EQ(m_dir.Names(), std::vector<std::string>{name});
      // The same writer saves the next document once the disk has room again.
      ASSERT_EQ(writer->OpenDocument().code, 0);
      EXPECT_EQ(writer->CloseDocument().code, 0);  // a document without a page is no failure
      ASSERT_EQ(writer->OpenDocument().code, 0);
      EXPECT_EQ(qx::testing::FeedPage(*writer, qx::testing::MakeHeader(QX::eColorDepthRGB24, kWidth, kLines), Page())
                    .code,
                0);
      EXPECT_EQ(writer->CloseDocument().code, 0);
      EXPECT_GT(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kWidth));
      EXPECT_EQ(m_dir.Names(), std::vector<std::string>{name});
      std::filesystem::remove(path);
    }
  }
}

TEST_F(SavedWhole, ACancelledPageOrDocumentKeepsThePreviousFile) {
  for (const WriterCase& w : Writers()) {
    SCOPED_TRACE(w.name);
    const std::string name = std::string("out") + w.extension;
    const std::string path = m_dir.Write(name, kPrevious);
    auto writer = w.make();
    std::snprintf(writer->filePath, sizeof writer->filePath, "%s", path.c_str());
    ASSERT_EQ(writer->OpenDocument().code, 0);
    ASSERT_EQ(writer->OpenPage(qx::testing::MakeHeader(QX::eColorDepthRGB24, kWidth, kLines)).code, 0);
    for (int y = 0; y < kLines / 2; ++y) {
      FillLine(writer->GetLine(), y);
      ASSERT_EQ(writer->SubmitLine().code, 0);
    }
    EXPECT_EQ(writer->CancelPage().code, 0);
    EXPECT_EQ(writer->CancelDocument().code, 0);
    EXPECT_EQ(TempDir::Read(path), kPrevious);
    EXPECT_EQ(m_dir.Names(), std::vector<std::string>{name});
    // A writer destroyed in the middle of a page leaves nothing either.
    ASSERT_EQ(writer->OpenDocument().code, 0);
    ASSERT_EQ(writer->OpenPage(qx::testing::MakeHeader(QX::eColorDepthRGB24, kWidth, kLines)).code, 0);
    writer.reset();
    EXPECT_EQ(TempDir::Read(path), kPrevious);
    EXPECT_EQ(m_dir.Names(), std::vector<std::string>{name});
    std::filesystem::remove(path);
  }
}

// A link planted at the path in a shared folder (sticky, writable by all) points at
// another file: the writers replace the link, never write through it.
TEST_F(SavedWhole, ASymbolicLinkAtThePathIsNeverFollowed) {
  const std::filesystem::path shared = m_dir.Path() / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = m_dir.Write("someone else's file", kPrevious);
  for (const WriterCase& w : Writers()) {
    SCOPED_TRACE(w.name);
    const std::filesystem::path path = shared / (std::string("out") + w.extension);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(victim, path);
    auto writer = w.make();
    std::snprintf(writer->filePath, sizeof writer->filePath, "%s", path.c_str());
    writer->commitFile = true;  // forced to the disk before it takes the path
    ASSERT_EQ(writer->OpenDocument().code, 0);
    ASSERT_EQ(
        qx::testing::FeedPage(*writer, qx::testing::MakeHeader(QX::eColorDepthRGB24, kWidth, kLines), Page()).code,
        0);
    ASSERT_EQ(writer->CloseDocument().code, 0);
    EXPECT_EQ(TempDir::Read(victim), kPrevious);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_GT(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kWidth));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove(path);
  }
}

}  // namespace
