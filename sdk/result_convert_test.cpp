/*
 * Checks the conversion from three sides: every listed code against a second, hand-written table,
 * the log line that keeps the exact code, and real failures produced by the file writers. The
 * table test feeds each pair both directly and packed into a composite code, so splitting and
 * mapping are covered together. The writer test starts from an actual failed write, and so also
 * catches a writer whose error number is absent from the conversion tables.
 */
#include "sdk/result_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/bmp_writer.h"
#include "formats/jpg_writer.h"
#include "formats/pdf_writer.h"
#include "formats/png_writer.h"
#include "formats/tif_writer.h"
#include "runtime/result_codes.h"
#include "sdk/scan_operation.h"
#include "sdk/select_operation.h"
#include "sdk/setup.h"
#include "testing/file_size_limit.h"
#include "testing/line_feeder.h"
#include "testing/temp_dir.h"

namespace QxSdkImplementation {
namespace {

using qx::testing::TempDir;

// One library, a group of its codes and the result they share. The table repeats the conversion's
// own rows on purpose, so a code added or moved there has to be changed here as well.
struct Row {
  unsigned short library;
  std::vector<unsigned short> codes;
  QxSdk::Result result;
};

// Every listed code, and neighbours that are not listed.
const std::vector<Row> kRows = {
    {51, {18}, QxSdk::ScannerError},
    {51, {0, 17, 19}, QxSdk::InternalError},
    // A calibration step the user cancelled ends as cancelled.
    {55, {120}, QxSdk::Cancelled},
    {55, {302, 840, 853, 854, 855, 856, 857, 858, 859, 871, 889, 921, 925, 937}, QxSdk::CalibrationFailed},
    {55, {829, 841, 876, 878, 893, 906, 907}, QxSdk::OutOfMemory},
    {55, {849}, QxSdk::NoMedia},
    {55, {850}, QxSdk::PaperJam},
    {55, {922, 923}, QxSdk::FileError},
    {55, {119, 121, 852, 924, 938, 65535}, QxSdk::InternalError},
    {59, {78}, QxSdk::NoScanner},
    {59, {77, 79}, QxSdk::InternalError},
    {61, {4000, 4001, 4002, 4003, 4004, 4005, 4006, 4007, 4008, 4009, 4010, 4011, 4013, 4014}, QxSdk::InvalidArgument},
    {61, {4012, 4015, 4017}, QxSdk::InternalError},
    // "No scanner found." is what a host must be told when no scanner answers.
    {61, {4016}, QxSdk::NoScanner},
    {61, {3999, 4018}, QxSdk::InternalError},
    {71, {1002, 1037, 1047, 1048}, QxSdk::FileLimitExceeded},
    {71, {1006, 1011, 1032, 1053, 1065}, QxSdk::OutOfMemory},
    {71, {1003, 1004, 1010, 1013, 1016, 1018, 1021, 1024, 1025, 1026, 1028, 1029, 1033, 1034, 1035, 1036, 1038,
          1039, 1040, 1041, 1050, 1051, 1052, 1054, 1055, 1066, 1068, 1071, 1078, 1084, 1085, 1086, 1087, 1091,
          1092, 1093, 1097, 1098, 1099, 1103, 1104, 1105, 1108, 1109, 1110, 1111, 1115, 1116, 1117, 1119,
          // A PDF line that cannot be written, a failed JPEG write, a PNG file that cannot be created.
          1059, 1063, 1113,
          2001, 2003, 2004, 2008, 2009, 2010},
     QxSdk::FileError},
    {71, {1001, 1005, 1060, 1062, 1064, 1112, 1118, 1120, 2000, 2002, 2005, 2006, 2007, 2011}, QxSdk::InternalError},
    {72, {1021, 1037, 1040, 1042, 1044, 1045, 1047, 1049, 1051, 1076, 1108}, QxSdk::OutOfMemory},
    {72, {1054, 1067, 1074, 1077, 1078, 1079, 1081}, QxSdk::FileError},
    {72, {1020, 1022, 1080}, QxSdk::InternalError},
    {100, {1001}, QxSdk::NoMedia},
    {100, {1006}, QxSdk::PaperJam},
    // The scanner's own codes that are not listed are still scanner errors.
    {100, {0, 1002, 1005, 4005}, QxSdk::ScannerError},
    {76, {1, 4016}, QxSdk::InternalError},
    {0, {78}, QxSdk::InternalError},
};

TEST(ResultConversionTest, EveryLibraryCodeGivesItsResult) {
  for (const Row& row : kRows) {
    for (unsigned short code : row.codes) {
      SCOPED_TRACE(std::to_string(row.library) + "-" + std::to_string(code));
      EXPECT_EQ(Convert::Result(row.library, code), row.result);
      // The composite code gives the same, whatever its severity.
      for (unsigned int severity : {0u, 2u, 3u}) {
        // Severity must not affect the result. No row pairs library 0 with code 0, the plain zero
        // that would mean success, and the null setup keeps these calls from logging.
        EXPECT_EQ(Convert::Result(ormErrorNS::MakeOrmResult(severity, row.library, code), nullptr), row.result);
      }
    }
  }
}

// Every task-engine code the session composes has its text, so a host that asks for the
// message of a result it was given gets one.
TEST(ResultConversionTest, EveryTaskEngineCodeTheSessionComposesHasItsText) {
  const std::pair<int, const char*> texts[] = {
      {4000, "Invalid width."},
      {4001, "Invalid left offset."},
      {4002, "Invalid top offset."},
      {4003, "Invalid length."},
      {4004, "Invalid dpi."},
      {4005, "Invalid gamma."},
      {4006, "Invalid sharpen intensity."},
      {4007, "Invalid sharpen radius."},
      {4008, "Invalid sharpen threshold."},
      {4009, "Invalid smoothen intensity."},
      {4010, "Invalid smoothen radius."},
      {4011, "Invalid output file path."},
      {4012, "Unhandled output format."},
      {4013, "Invalid jpg quality."},
      {4014, "Invalid pdf quality."},
      {4015, "Unsupported scanner model."},
      {4016, "No scanner found."},
      {4017, "Invalid auto width found."},
  };
  for (const auto& [code, text] : texts) {
    SCOPED_TRACE(code);
    // Reset for each code, so a text left over from the round before cannot satisfy the
    // comparison.
    char* message = nullptr;
    ASSERT_TRUE(OrmResultKestrelNS::GetErrorMessage(TaskEngineCode(code), &message, false));
    EXPECT_STREQ(message, text);
  }
  char* message = nullptr;
  // This code is composed by a different function from the ones above, but must lead to the same
  // text as 4016.
  ASSERT_TRUE(OrmResultKestrelNS::GetErrorMessage(NoScannerInListCode(), &message, false));
  EXPECT_STREQ(message, "No scanner found.");
}

TEST(ResultConversionTest, LogsTheExactCodeBesideTheResultAndNothingForSuccess) {
  TempDir dir;
  QxSdk::OpenOptions options{};
  // The conversion logs at LogError, so this is the lowest session level at which its lines are
  // written.
  options.log_level = QxSdk::LogError;
  std::strcpy(options.working_dir, dir.Path().c_str());
  QxSdkImplementation::Setup setup(options, nullptr);
  ASSERT_EQ(setup.m_pLogger->Open(options), 0);

  EXPECT_EQ(Convert::Result(0, &setup), QxSdk::Ok);
  // The low 16 bits, 0x0fa5, are 4005 and the 0x3d above them is 61. Library 61 turns 4000 to 4011
  // into InvalidArgument, 6. The next call uses library 76, which has no table, so it gives
  // InternalError, 15.
  EXPECT_EQ(Convert::Result(static_cast<int>(0x843d0fa5u), &setup), QxSdk::InvalidArgument);
  EXPECT_EQ(Convert::Result(ormErrorNS::MakeOrmResult(2, 76, 12), &setup), QxSdk::InternalError);
  setup.m_pLogger->Close();

  const std::string text = TempDir::Read(dir.File("qx_sdk.log"));
  const std::size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  // The first 24 characters of a line stand before the level and are skipped. The second
  // comparison runs to the end of the file, so it also shows that there is no third line and that
  // the success logged nothing.
  EXPECT_EQ(text.substr(24, first - 24), "ERROR\t61-4005 (0x843d0fa5) --> 6");
  EXPECT_EQ(text.substr(first + 1 + 24), "ERROR\t76-12 (0x844c000c) --> 15\n");
}

// What a host is told when a page cannot be saved, from each writer's own failure: a
// disk that is full from the first byte, and a file that cannot be created (its folder
// is missing).
TEST(ResultConversionTest, AFailedWriteIsAFileErrorForEveryWriter) {
  using MakeWriter = std::function<std::unique_ptr<QX::CFileWriter>()>;
  // Returns a factory for PDF writers with the given compression. The inner lambda captures flate
  // by value, because the outer call has ended by the time the factory runs.
  auto pdf = [](bool flate) {
    return [flate] {
      auto writer = std::make_unique<QX::CPDFWriter>();
      QX::PDFWriterOptions options;
      options.flate = flate;
      writer->SetOptions(options);
      return std::unique_ptr<QX::CFileWriter>(std::move(writer));
    };
  };
  // PDF appears twice because its images are written either as JPEG or with Flate, and each way
  // has to report a failed write as a file error.
  const struct {
    const char* extension;
    MakeWriter make;
  } writers[] = {
      {".tif", [] { return std::make_unique<QX::CTIFWriter>(); }},
      {".png", [] { return std::make_unique<QX::CPNGWriter>(); }},
      {".jpg", [] { return std::make_unique<QX::CJPGWriter>(); }},
      {".bmp", [] { return std::make_unique<QX::CBMPWriter>(); }},
      {".pdf", pdf(false)},
      {".pdf", pdf(true)},
  };
  constexpr int kWidth = 64, kLines = 40;
  qx::testing::Lines lines(kLines, std::vector<std::uint8_t>(kWidth * 3));
  std::uint32_t x = 12345u;
  for (auto& line : lines) {
    // Fills the 40 lines of 192 bytes with noise from a fixed seed, the same on every run. Noise
    // hardly compresses, so the compressing writers still have plenty to write. The shift and the
    // cast keep bits 23 to 30 of the wrapping 32-bit state.
    for (std::uint8_t& byte : line) byte = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 23);
  }
  TempDir dir;
  for (const bool fullDisk : {true, false}) {
    for (const auto& w : writers) {
      SCOPED_TRACE(std::string(w.extension) + (fullDisk ? " on a full disk" : " in a missing folder"));
      const std::unique_ptr<QX::CFileWriter> writer = w.make();
      const std::string path = dir.File(fullDisk ? std::string("out") + w.extension
                                                 : std::string("missing/out") + w.extension);
      std::snprintf(writer->filePath, sizeof writer->filePath, "%s", path.c_str());
      int code = 0;
      {
        // Stays null in the missing-folder pass. The inner block lifts the limit before the checks
        // below and before the next writer starts.
        std::unique_ptr<qx::testing::ScopedFileSizeLimit> full;
        if (fullDisk) full = std::make_unique<qx::testing::ScopedFileSizeLimit>(1);
        // The failure may show at any step: in a missing folder when the file is created, on a
        // full disk perhaps only when the document is closed. Later steps run only after a
        // successful open.
        code = writer->OpenDocument().code;
        if (code == 0) {
          code = qx::testing::FeedPage(*writer, qx::testing::MakeHeader(QX::eColorDepthRGB24, kWidth, kLines), lines)
                     .code;
          // A failed page is cancelled and its own code kept. The code from closing counts only
          // when everything before it succeeded.
          const int closed = code != 0 ? writer->CancelDocument().code : writer->CloseDocument().code;
          if (code == 0) code = closed;
        }
      }
      // A writer that reports success despite the failure stops the test here, since 0 would
      // convert to Ok and say nothing about the mapping.
      ASSERT_NE(code, 0);
      EXPECT_EQ(Convert::Result(code, nullptr), QxSdk::FileError) << std::hex << code;
    }
  }
}

}  // namespace
}  // namespace QxSdkImplementation
