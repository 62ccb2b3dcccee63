/*
 * Drives a CCalcWriter through whole scans and checks both of its outputs: the file on disk and
 * the lines that reach the stage behind it. The fixture puts the writer in front of a recording
 * sink. Setup initialises it and opens the scan, then Feed pushes synthetic lines followed by an
 * empty last buffer. The tests read a file only after that last buffer, because it is what
 * completes the file. Line contents depend only on the line number and the byte position, so
 * expected rows are computed again rather than stored. Failures show up either as a set-up result
 * or as the engine error text that Feed returns.
 */
#include "pipeline/calc_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/file_size_limit.h"
#include "testing/icc_profile.h"
#include "testing/line_sink.h"
#include "testing/netpbm.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::TempDir;

// The copy takes the terminating zero along. It comes from new[], so whoever ends up owning the
// pointer has to release it with delete[].
char* OwnedText(const std::string& text) {
  char* p = new char[text.size() + 1];
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

class CalcWriterTest : public ::testing::Test {
 protected:
  CalcWriterTest() : m_data(&m_listener) {
    qx::testing::tDesignData design;
    // Must agree with the two cameras that Parameters() sets, since the writer gets its camera
    // data from the scanner data, the mask and the scan parameters together.
    design.nrCameras = 2;
    qx::testing::FillScannerData(m_data, design);
    qx::testing::FillLineMask(m_mask, m_data);
  }

  // Lines of `pixels` pixels per camera (2 cameras).
  CImPar Parameters(int pixels, int colours, int bytesPerSample, const std::string& path = "") {
    // A line of such a scan has 2 x pixels x colours x bytesPerSample bytes. With 20 pixels, one
    // colour and one byte that is 40, the byte count the tests then hand to Feed.
    CImPar p;
    p.m_iNrColors = colours;
    p.m_iBytesPerSample = bytesPerSample;
    p.SetNrCam(2);
    for (int c = 0; c < 2; ++c) p.SetPixelsPerCamera(c, pixels);
    ScanPar::DpiX(p) = 300;
    ScanPar::DpiY(p) = 300;
    if (!path.empty()) ScanPar::FilePath(p) = OwnedText(path);
    return p;
  }

  // Line y of a scan: every byte a function of its place.
  static Bytes Line(int y, int bytes) {
    Bytes line(static_cast<std::size_t>(bytes));
    for (int i = 0; i < bytes; ++i) line[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + y * 13);
    return line;
  }

  // Sets the writer up before the sink and returns the set-up result.
  int Setup(CCalcWriter& writer, CImPar& parameters) {
    // Input, calculation and output get the same width because the writer refuses to convert
    // between 8 and 16 bits. The sink is attached before SetupForScan, which hands the set-up on
    // to the successor.
    const bool wide = parameters.m_iBytesPerSample == 2;
    writer.SetSuccessor(&m_sink);
    writer.Init(&m_data, wide, wide, wide, eCalcNormal, false, eRegular);
    return writer.SetupForScan(&parameters, &m_mask);
  }

  // Feeds `count` lines and the empty last buffer; the engine error raised, if any.
  std::string Feed(CCalcWriter& writer, int count, int bytes, int firstLine = 0) {
    // An error raised by a line leaves the whole lambda, so the remaining lines and the last
    // buffer are then not fed.
    return qx::testing::RaisedEngineError([&] {
      for (int y = firstLine; y < firstLine + count; ++y) {
        // Hands out the writer's own single slot with its used size cleared, so data and lNrUsed
        // are filled in afresh for each line. Process(nullptr) then takes that slot as its input.
        tBuffer* b = writer.AllocateWriteBuffer();
        const Bytes line = Line(y, bytes);
        std::memcpy(b->pData, line.data(), line.size());
        b->lNrUsed = bytes;
        writer.Process(nullptr);
      }
      // The end of the scan is a buffer of its own without data, so a scan of 5 lines puts 6
      // buffers into the sink.
      tBuffer* last = writer.AllocateWriteBuffer();
      last->lNrUsed = 0;
      last->bLastBuffer = true;
      writer.Process(nullptr);
    });
  }

  qx::testing::ScopedSettingsFolders m_settings;
  // Declared before m_data, which is constructed with its address. Members are destroyed in
  // reverse order, so the listener also outlives the scanner data.
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  CLineMask m_mask;
  qx::testing::CLineSink m_sink{1 << 17};
  TempDir m_dir;
};

// The rows of a file's only page as libtiff decodes them.
std::vector<Bytes> Rows(const std::string& path) {
  // Anything but exactly one page gives an empty list, so a damaged or unexpected file fails the
  // comparison instead of reading pages[0] out of range.
  const auto pages = qx::testing::ReadTiffWithLibtiff(path);
  return pages.size() == 1 ? pages[0].lines : std::vector<Bytes>{};
}

TEST_F(CalcWriterTest, TapsTakeTheFirstFreeIndexPrivatelyAndPassEveryLineOn) {
  const std::string folder = m_dir.Path().string();
  // Indices 0 and 1 are taken in advance, so the first free name is 2_OUTPUT.tif. The planted
  // texts show later that neither file was touched.
  m_dir.Write("0_OUTPUT.tif", "planted 0");
  m_dir.Write("1_OUTPUT.tif", "planted 1");
  CCalcWriter writer(const_cast<char*>("OUTPUT"), const_cast<char*>(folder.c_str()));
  writer.SetFileType(eWriterTIF, true);
  EXPECT_EQ(writer.GetType(), eWRI);
  CImPar p = Parameters(20, 1, 1);
  ASSERT_EQ(Setup(writer, p), 0);
  EXPECT_EQ(Feed(writer, 5, 40), "");
  std::vector<Bytes> expected;
  for (int y = 0; y < 5; ++y) expected.push_back(Line(y, 40));
  EXPECT_EQ(Rows(m_dir.File("2_OUTPUT.tif")), expected);
  struct stat info {};
  ASSERT_EQ(::stat(m_dir.File("2_OUTPUT.tif").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(TempDir::Read(m_dir.File("0_OUTPUT.tif")), "planted 0");
  EXPECT_EQ(TempDir::Read(m_dir.File("1_OUTPUT.tif")), "planted 1");
  // Every line went on unchanged.
  ASSERT_EQ(m_sink.Buffers().size(), 6u);
  for (int y = 0; y < 5; ++y) EXPECT_EQ(m_sink.Buffers()[static_cast<std::size_t>(y)].data, Line(y, 40));
  EXPECT_TRUE(m_sink.Buffers().back().bLastBuffer);

  // The next scan of the object goes on from index 3.
  ASSERT_EQ(writer.SetupForScan(&p, &m_mask), 0);
  // Only SetupForScan ran in between, without another Init, so the index has to survive in the
  // object.
  EXPECT_EQ(Feed(writer, 2, 40), "");
  EXPECT_EQ(Rows(m_dir.File("3_OUTPUT.tif")).size(), 2u);
}

TEST_F(CalcWriterTest, OneNameOnlyOverwritesItsFileEveryScan) {
  const std::string folder = m_dir.Path().string();
  CCalcWriter writer(const_cast<char*>("OUTPUT"), const_cast<char*>(folder.c_str()));
  writer.SetFileType(eWriterTIF, true);
  writer.SetOneNameOnly(true);
  CImPar p = Parameters(20, 1, 1);
  ASSERT_EQ(Setup(writer, p), 0);
  EXPECT_EQ(Feed(writer, 4, 40), "");
  ASSERT_EQ(writer.SetupForScan(&p, &m_mask), 0);
  EXPECT_EQ(Feed(writer, 2, 40, 10), "");
  EXPECT_EQ(Rows(m_dir.File("OUTPUT.tif")), (std::vector<Bytes>{Line(10, 40), Line(11, 40)}));
  EXPECT_EQ(m_dir.Names(), std::vector<std::string>{"OUTPUT.tif"});
}

TEST_F(CalcWriterTest, KeepAndDiscardThinOutTheRowsWritten) {
  struct Case {
    int keep, discard;
    std::vector<int> rows;  // 1-based
  };
  // Under 2/3 the cycle is five rows long: 1 and 2 are written, 3 to 5 dropped, 6 and 7 written, 8
  // to 10 dropped, 11 and 12 written.
  const Case cases[] = {{1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                        {2, 3, {1, 2, 6, 7, 11, 12}},
                        {1, 2, {1, 4, 5, 8, 9, 12}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keep << "/" << c.discard);
    // The settings are in place before the writer is constructed. Each case needs a new writer,
    // because the keep/discard cycle of a used one would start wherever the case before left it.
    m_settings.WriteFixedIni("[EXTRAS]\nWRITER_KEEP=" + std::to_string(c.keep) +
                             "\nWRITER_DISCARD=" + std::to_string(c.discard) + "\n");
    const std::string folder = m_dir.Path().string();
    CCalcWriter writer(const_cast<char*>("KD"), const_cast<char*>(folder.c_str()));
    writer.SetFileType(eWriterTIF, true);
    writer.SetOneNameOnly(true);
    CImPar p = Parameters(20, 1, 1);
    ASSERT_EQ(Setup(writer, p), 0);
    EXPECT_EQ(Feed(writer, 12, 40), "");
    std::vector<Bytes> expected;
    // The table counts rows from 1, Line() from 0.
    for (int r : c.rows) expected.push_back(Line(r - 1, 40));
    EXPECT_EQ(Rows(m_dir.File("KD.tif")), expected);
  }
}

TEST_F(CalcWriterTest, TheFinalFileLeavesOutTheRandomStitchPixels) {
  // Three calls per side give each camera 3 random pixels on the left and 3 on the right.
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 3; ++i) {
      m_mask.IncrNrRandomPixels(c, eLeft);
      m_mask.IncrNrRandomPixels(c, eRight);
    }
  }
  struct Case {
    int colours, bytesPerSample;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 2}}) {
    SCOPED_TRACE(testing::Message() << c.colours << " colours, " << c.bytesPerSample << " bytes");
    const std::string path = m_dir.File("final.tif");
    CCalcWriter writer(nullptr, nullptr);
    writer.SetFileType(eWriterTIF, false);
    EXPECT_EQ(writer.GetType(), eTiff);
    CImPar p = Parameters(100, c.colours, c.bytesPerSample, path);
    ASSERT_EQ(Setup(writer, p), 0);
    // Bytes of one pixel. In the second case this is 3 x 2 = 6, so a line of 200 pixels has 1200
    // bytes.
    const int unit = c.colours * c.bytesPerSample;
    const int bytes = 200 * unit;
    EXPECT_EQ(Feed(writer, 3, bytes), "");
    const auto pages = qx::testing::ReadTiffWithLibtiff(path);
    ASSERT_EQ(pages.size(), 1u);
    // Each camera keeps 100 - 3 - 3 = 94 pixels, so two cameras give 188.
    EXPECT_EQ(pages[0].header.width, 188);
    EXPECT_EQ(pages[0].header.colorDepth, c.colours == 1 ? QX::eColorDepthGray8 : QX::eColorDepthRGB48);
    for (int y = 0; y < 3; ++y) {
      const Bytes line = Line(y, bytes);
      // Camera 0 keeps pixels 3 to 96 and camera 1 pixels 103 to 196; the end iterators are
      // exclusive. At 6 bytes per pixel the first range is bytes 18 to 581.
      Bytes expected(line.begin() + 3 * unit, line.begin() + 97 * unit);
      expected.insert(expected.end(), line.begin() + 103 * unit, line.begin() + 197 * unit);
      EXPECT_EQ(pages[0].lines[static_cast<std::size_t>(y)], expected) << y;
    }
  }
}

TEST_F(CalcWriterTest, TheScansProfileReachesTheFile) {
  const std::string profile = m_dir.Write("scan.icc", qx::testing::MakeIccProfile(560, "GRAY"));
  const std::string path = m_dir.File("final.tif");
  CCalcWriter writer(nullptr, nullptr);
  writer.SetFileType(eWriterTIF, false);
  CImPar p = Parameters(20, 1, 1, path);
  ScanPar::IccPath(p) = OwnedText(profile);
  ASSERT_EQ(Setup(writer, p), 0);
  EXPECT_EQ(Feed(writer, 2, 40), "");
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t size = 0;
  void* data = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data));
  // The pointer belongs to the open TIFF handle, so the profile has to be copied before TIFFClose.
  // The explicit size matters because a binary profile may contain zero bytes.
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), TempDir::Read(profile));
  TIFFClose(tif);
}

TEST_F(CalcWriterTest, AFullDiskFailsTheScanAndLeavesTheOldFinalFile) {
  const std::string path = m_dir.Write("final.tif", "old");
  CCalcWriter writer(nullptr, nullptr);
  writer.SetFileType(eWriterTIF, false);
  // 2 x 1000 pixels x 3 colours x 2 bytes make 12000 bytes per line. Both 40 lines (480000 bytes)
  // and 500 lines (6000000) exceed the limit of 65536 set below.
  CImPar p = Parameters(1000, 3, 2, path);
  // 40 lines fail when the file is completed at the last buffer; 500 (6 MB, more than
  // the output buffer holds) fail while a row is written, before the row goes on.
  for (int lines : {40, 500}) {
    SCOPED_TRACE(lines);
    // The second round sets the same writer up again without Init, so a scan that failed must not
    // block the next one.
    ASSERT_EQ(lines == 40 ? Setup(writer, p) : writer.SetupForScan(&p, &m_mask), 0);
    const std::size_t before = m_sink.Buffers().size();
    std::string error;
    {
      // Takes the place of a full disk. It starts after set-up has opened the file and ends with
      // the braces, before the checks.
      qx::testing::ScopedFileSizeLimit limit(64 * 1024);
      error = Feed(writer, lines, 12000);
    }
    EXPECT_EQ(error, "Caught ERROR in CCalculation::Process");
    // A complete scan would add lines + 1 buffers, so the sink must have missed at least one.
    EXPECT_LT(m_sink.Buffers().size(), before + lines + 1);
    EXPECT_EQ(TempDir::Read(path), "old");
    EXPECT_EQ(m_dir.Names(), std::vector<std::string>{"final.tif"});
  }

  // A tap on a full disk gives its file up without disturbing the stream.
  const std::string folder = m_dir.Path().string();
  CCalcWriter tap(const_cast<char*>("TAP"), const_cast<char*>(folder.c_str()));
  tap.SetFileType(eWriterTIF, true);
  ASSERT_EQ(Setup(tap, p), 0);
  const std::size_t before = m_sink.Buffers().size();
  {
    qx::testing::ScopedFileSizeLimit limit(64 * 1024);
    EXPECT_EQ(Feed(tap, 500, 12000), "");
  }
  EXPECT_EQ(m_sink.Buffers().size(), before + 501);
}

TEST_F(CalcWriterTest, AFileThatCannotBeCreatedIsReportedAndFailsOnlyAFinalScan) {
  // This folder is never made, so neither the tap nor the final file below it can be created.
  const std::string missing = m_dir.File("missing");
  CCalcWriter tap(const_cast<char*>("TAP"), const_cast<char*>(missing.c_str()));
  tap.SetFileType(eWriterTIF, true);
  CImPar p = Parameters(20, 1, 1, m_dir.File("missing/final.tif"));
  EXPECT_EQ(Setup(tap, p), static_cast<int>(0x84470016u));
  EXPECT_EQ(Feed(tap, 3, 40), "");
  // The three lines and the last buffer still arrive, although the tap's set-up reported an error.
  EXPECT_EQ(m_sink.Buffers().size(), 4u);

  CCalcWriter final(nullptr, nullptr);
  final.SetFileType(eWriterTIF, false);
  EXPECT_EQ(Setup(final, p), static_cast<int>(0x84470016u));
  EXPECT_EQ(Feed(final, 3, 40), "Caught ERROR in CCalculation::Process");

  // Names and folders that do not fit their fields open no file.
  const std::string longName(CCalcWriter::kNameSize, 'N');
  CCalcWriter named(const_cast<char*>(longName.c_str()), const_cast<char*>(m_dir.Path().c_str()));
  named.SetFileType(eWriterTIF, true);
  EXPECT_EQ(Setup(named, p), static_cast<int>(0x84470016u));
  EXPECT_TRUE(m_dir.Names().empty());
}

TEST_F(CalcWriterTest, ABmpTapOnA16BitStreamKeepsTheHighBytes) {
  const std::string folder = m_dir.Path().string();
  CCalcWriter writer(const_cast<char*>("BMP"), const_cast<char*>(folder.c_str()));
  writer.SetFileType(eWriterBMP, true);
  writer.SetOneNameOnly(true);
  CImPar p = Parameters(10, 1, 2);
  ASSERT_EQ(Setup(writer, p), 0);
  EXPECT_EQ(Feed(writer, 3, 40), "");
  const std::string pgm = m_dir.File("out.pgm");
  // The tap's name ends in .tif whatever its file type, so the "bmp:" prefix is needed to make
  // convert read it as a BMP.
  ASSERT_TRUE(qx::testing::RunCommand("convert 'bmp:" + m_dir.File("BMP.tif") + "' -depth 8 pgm:'" + pgm + "'"));
  const qx::testing::Raster image = qx::testing::ReadNetpbm(pgm);
  ASSERT_EQ(image.width, 20);
  ASSERT_EQ(image.height, 3);
  for (int y = 0; y < 3; ++y) {
    const Bytes line = Line(y, 40);
    for (int x = 0; x < 20; ++x) EXPECT_EQ(image.Row(y)[x], line[static_cast<std::size_t>(2 * x + 1)]);
  }
}

TEST_F(CalcWriterTest, RefusesWhatItCannotWrite) {
  CCalcWriter writer(nullptr, nullptr);
  writer.SetFileType(eWriterTIF, false);
  writer.SetSuccessor(&m_sink);
  // The mismatch of 8-bit input with 16-bit output is refused by Init itself, before any scan is
  // set up.
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { writer.Init(&m_data, false, false, true, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcWriter");
  CCalcWriter unstitched(nullptr, nullptr);
  unstitched.SetFileType(eWriterTIF, false);
  CImPar p = Parameters(20, 1, 1, m_dir.File("x.tif"));
  ScanPar::OutputType(p) = eUnstitched;
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { Setup(unstitched, p); }),
            "Unhandled outputType: m_ImParsInput.outputType != eStitched");
  // SetFileType is left out on purpose, so the type is still eWriterNoFile when the scan is set
  // up.
  CCalcWriter untyped(nullptr, nullptr);
  CImPar q = Parameters(20, 1, 1, m_dir.File("y.tif"));
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { Setup(untyped, q); }), "Unhandled filetype");
}

}  // namespace
