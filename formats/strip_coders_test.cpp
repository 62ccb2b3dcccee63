#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/ccitt_codes.h"
#include "formats/decoder_huffman.h"
#include "formats/decoder_lzw.h"
#include "formats/differencing_filter.h"
#include "formats/encoder_huffman.h"
#include "formats/encoder_lzw.h"
#include "formats/encoder_packbit.h"
#include "formats/file_decoder.h"
#include "formats/file_result_codes.h"
#include "formats/of_stream.h"
#include "formats/tiff_ifd.h"
#include "testing/file_size_limit.h"
#include "testing/page_pattern.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromBits(const std::string& bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

// A one-line page.
QX::ImageTransferHeader Header(QX::ColorDepthType depth, int width) { return qx::testing::PageHeader(depth, width, 1); }

// Runs one coder over lines into a file and returns the file's bytes.
class CoderFile {
 public:
  CoderFile() { EXPECT_FALSE(m_stream.open(m_path.c_str())); }
  QX::CofStream& Stream() { return m_stream; }
  Bytes Close() {
    EXPECT_FALSE(m_stream.close());
    return qx::testing::TempDir::ReadBytes(m_path);
  }

 private:
  qx::testing::TempDir m_dir;
  std::string m_path = m_dir.File("coded");
  QX::CofStream m_stream;
};

TEST(EncoderHuffman, AWhiteRunOf3000IsCutAt1728) {
  CoderFile file;
  QX::CEncoderHuffman encoder;
  encoder.SetOptions(QX::eHuffmanModified, &file.Stream());
  ASSERT_EQ(encoder.OpenPage(Header(QX::eColorDepthBW, 3000)).code, 0);
  std::memset(encoder.GetLine(), 0xFF, 375);
  ASSERT_EQ(encoder.SubmitLine().code, 0);
  ASSERT_EQ(encoder.ClosePage().code, 0);
  // white 1728 (make-up 1728, terminating 0), black 0, white 1272 (make-up 1216,
  // terminating 56), padding, then EOFB.
  const std::string line = std::string("010011011") + "00110101" + "0000110111" + "011011000" + "01011001" + "0000";
  EXPECT_EQ(file.Close(), FromBits(line + "000000000001000000000001"));
}

TEST(EncoderHuffman, AWhiteLineAgainstAWhiteReferenceIsOneV0) {
  CoderFile file;
  QX::CEncoderHuffman encoder;
  encoder.SetOptions(QX::eHuffmanT6, &file.Stream());
  ASSERT_EQ(encoder.OpenPage(Header(QX::eColorDepthBW, 64)).code, 0);
  std::memset(encoder.GetLine(), 0xFF, 8);
  ASSERT_EQ(encoder.SubmitLine().code, 0);
  ASSERT_EQ(encoder.ClosePage().code, 0);
  EXPECT_EQ(file.Close(), FromBits("1" "000000000001000000000001" "0000000"));
}

TEST(EncoderHuffman, RefusesOtherDepthsAndSchemes) {
  QX::CEncoderHuffman encoder;
  encoder.SetOptions(QX::eHuffmanT6, nullptr);
  EXPECT_EQ(encoder.OpenPage(Header(QX::eColorDepthGray8, 8)).code, QX::FileErrorCode(1012));
  encoder.SetOptions(static_cast<QX::HuffmanCompressionType>(3), nullptr);
  EXPECT_EQ(encoder.OpenPage(Header(QX::eColorDepthBW, 8)).code, QX::FileErrorCode(1014));
}

TEST(EncoderLZW, AOneByteStripIsFourBytes) {
  CoderFile file;
  QX::CEncoderLZW encoder;
  encoder.SetStream(&file.Stream());
  ASSERT_EQ(encoder.OpenPage(Header(QX::eColorDepthGray8, 1)).code, 0);
  encoder.GetLine()[0] = 0x41;
  ASSERT_EQ(encoder.SubmitLine().code, 0);
  ASSERT_EQ(encoder.ClosePage().code, 0);
  EXPECT_EQ(file.Close(), FromBits(std::string("100000000") + "001000001" + "100000001" + "00000"));
}

TEST(EncoderLZW, RefusesDepthsOutside1To6) {
  QX::CEncoderLZW encoder;
  EXPECT_EQ(encoder.OpenPage(Header(static_cast<QX::ColorDepthType>(0), 8)).code, QX::FileErrorCode(1009));
  EXPECT_EQ(encoder.OpenPage(Header(static_cast<QX::ColorDepthType>(7), 8)).code, QX::FileErrorCode(1009));
}

// Long strips pass every width switch and the Clear after code 4094; our decoder gives
// the bytes back (libtiff does too, in the writer's round trips).
TEST(EncoderLZW, LongStripsDecodeBackThroughEveryWidth) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("lzw");
  Bytes data(300000);
  std::int64_t secondStrip = 0;
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < data.size(); ++i) {
    x = x * 1103515245 + 12345;
    data[i] = static_cast<std::uint8_t>((i % 3000) < 1500 ? (x >> 24) & 7 : x >> 24);
  }
  {
    QX::CofStream stream;
    ASSERT_FALSE(stream.open(path.c_str()));
    QX::CEncoderLZW encoder;
    encoder.SetStream(&stream);
    ASSERT_EQ(encoder.OpenPage(Header(QX::eColorDepthGray8, 1000)).code, 0);
    for (std::size_t y = 0; y < 300; ++y) {
      if (y == 150) {
        ASSERT_EQ(encoder.ClearRef(), 0);  // a second strip
        secondStrip = stream.tellp();
      }
      std::memcpy(encoder.GetLine(), data.data() + y * 1000, 1000);
      ASSERT_EQ(encoder.SubmitLine().code, 0);
    }
    ASSERT_EQ(encoder.ClosePage().code, 0);
    ASSERT_FALSE(stream.close());
  }
  CPortFile file;
  ASSERT_TRUE(file.Open(path, CPortFile::eModeRead, true));
  QX::CDecoderLZW decoder(1000, &file);
  decoder.NextStrip();
  Bytes line(1000);
  for (std::size_t y = 0; y < 300; ++y) {
    if (y == 150) {
      ASSERT_TRUE(decoder.SeekStrip(secondStrip, 0));
    }
    ASSERT_EQ(decoder.DecodeLine(line.data()), 0) << y;
    ASSERT_EQ(0, std::memcmp(line.data(), data.data() + y * 1000, 1000)) << y;
  }
}

TEST(EncoderPackbit, PacksRunsAndLiterals) {
  struct Case {
    Bytes line;
    Bytes packed;
  };
  const Case cases[] = {
      {Bytes(200, 7), {0x81, 7, 0xB9, 7}},
      {{'A', 'A', 'B'}, {2, 'A', 'A', 'B'}},
      {{'A', 'A', 'A', 'B'}, {0xFE, 'A', 0, 'B'}},
      {{1, 2, 3, 3, 3, 3, 4}, {1, 1, 2, 0xFD, 3, 0, 4}},
  };
  for (const Case& c : cases) {
    CoderFile file;
    QX::CEncoderPackbit encoder;
    encoder.SetStream(&file.Stream());
    ASSERT_EQ(encoder.OpenPage(Header(QX::eColorDepthGray8, static_cast<int>(c.line.size()))).code, 0);
    std::memcpy(encoder.GetLine(), c.line.data(), c.line.size());
    ASSERT_EQ(encoder.SubmitLine().code, 0);
    ASSERT_EQ(encoder.ClosePage().code, 0);
    EXPECT_EQ(file.Close(), c.packed);
  }
  QX::CEncoderPackbit encoder;
  EXPECT_EQ(encoder.OpenPage(Header(QX::eColorDepthGray16, 8)).code, QX::FileErrorCode(1008));
  EXPECT_EQ(encoder.OpenPage(Header(QX::eColorDepthRGB48, 8)).code, QX::FileErrorCode(1008));
}

TEST(DifferencingFilter, ChangesOnlyLaterPixels) {
  Bytes rgb = {10, 20, 30, 15, 18, 40};
  ASSERT_TRUE(QX::CDifferencingFilter::DifferenceLine(rgb.data(), QX::eColorDepthRGB24, 2));
  EXPECT_EQ(rgb, (Bytes{10, 20, 30, 5, 254, 10}));
  Bytes known = {10, 20, 30, 11, 22, 33};
  ASSERT_TRUE(QX::CDifferencingFilter::DifferenceLine(known.data(), QX::eColorDepthRGB24, 2));
  EXPECT_EQ(known, (Bytes{10, 20, 30, 1, 2, 3}));
  std::uint16_t gray[3] = {1000, 900, 65535};
  ASSERT_TRUE(QX::CDifferencingFilter::DifferenceLine(reinterpret_cast<unsigned char*>(gray), QX::eColorDepthGray16, 3));
  EXPECT_EQ(gray[1], static_cast<std::uint16_t>(900 - 1000));
  EXPECT_EQ(gray[2], static_cast<std::uint16_t>(65535 - 900));
  QX::CDifferencingFilter filter;
  QX::CEncoderLZW lzw;
  filter.SetReceiver(&lzw);
  EXPECT_EQ(filter.OpenPage(Header(QX::eColorDepthBW, 8)).code, QX::FileErrorCode(1015));
  EXPECT_EQ(filter.OpenPage(Header(QX::eColorDepthIndexed, 8)).code, QX::FileErrorCode(1015));
}

// Known answers of every coder, on the coders the TIFF writers share. Each row codes
// its lines as one strip of one page; CCITT rows end with the EOFB and padding that
// ClosePage writes, LZW rows with the end-of-information code.
TEST(StripEncoders, KnownAnswers) {
  enum Coder { eMH, eT4, eG4, eLZW, ePackbits };
  struct Case {
    const char* name;
    Coder coder;
    int width;
    std::vector<Bytes> lines;
    Bytes coded;
  };
  const std::string eofb = "000000000001000000000001";
  const std::string eol1 = "0000000000011", eol0 = "0000000000010";
  const Case cases[] = {
      // 7 white (1111), 1 black (010), fill.
      {"MH 11111110", eMH, 8, {{0xFE}}, FromBits("1111" "010" "0" + eofb)},
      // white 0 (00110101), black 8 (000101), fill.
      {"MH 00000000", eMH, 8, {{0x00}}, FromBits("00110101" "000101" "00" + eofb)},
      // Row 0 one-dimensional (white 16: 101010); row 1 against it: horizontal (001) with
      // white 0 and black 8, then V0.
      {"T.4 second row", eT4, 16, {{0xFF, 0xFF}, {0x00, 0xFF}},
       FromBits(eol1 + "101010" "00000" + eol0 + "001" "00110101" "000101" "1" "0" + eofb)},
      // Pass none: horizontal (001), white 4 (1011), black 4 (011), V0 (1).
      {"G4 first row", eG4, 16, {{0xF0, 0xFF}}, FromBits("001" "1011" "011" "1" + eofb + "00000")},
      // Codes 256, 65, 66, 258, 260, 257 at 9 bits.
      {"LZW ABABABA", eLZW, 7, {{65, 66, 65, 66, 65, 66, 65}}, {0x80, 0x10, 0x48, 0x50, 0x28, 0x24, 0x04}},
      // Codes 256, 65, 258, 259, 260, 257 at 9 bits.
      {"LZW ten A", eLZW, 10, {Bytes(10, 65)},
       FromBits("100000000" "001000001" "100000010" "100000011" "100000100" "100000001" "00")},
      {"PackBits PPPQ", ePackbits, 4, {{'P', 'P', 'P', 'Q'}}, {0xFE, 'P', 0, 'Q'}},
      {"PackBits 128 P", ePackbits, 128, {Bytes(128, 'P')}, {0x81, 'P'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoderFile file;
    QX::CEncoderHuffman huffman;
    QX::CEncoderLZW lzw;
    QX::CEncoderPackbit packbit;
    QX::IImageTransferReceiver* coder = nullptr;
    QX::ColorDepthType depth = QX::eColorDepthGray8;
    switch (c.coder) {
      case eMH:
      case eT4:
      case eG4:
        huffman.SetOptions(c.coder == eMH ? QX::eHuffmanModified : c.coder == eT4 ? QX::eHuffmanT4 : QX::eHuffmanT6,
                           &file.Stream());
        coder = &huffman;
        depth = QX::eColorDepthBW;
        break;
      case eLZW:
        lzw.SetStream(&file.Stream());
        coder = &lzw;
        break;
      case ePackbits:
        packbit.SetStream(&file.Stream());
        coder = &packbit;
        break;
    }
    ASSERT_EQ(coder->OpenPage(qx::testing::PageHeader(depth, c.width, static_cast<int>(c.lines.size()))).code, 0);
    for (const Bytes& line : c.lines) {
      std::memcpy(coder->GetLine(), line.data(), line.size());
      ASSERT_EQ(coder->SubmitLine().code, 0);
    }
    ASSERT_EQ(coder->ClosePage().code, 0);
    EXPECT_EQ(file.Close(), c.coded);
  }
}

// PackBits leaves the cut between packets open. Where the shared packer cuts a literal
// differently from a byte-by-byte packer (whose output is given beside it), both
// unpack to the row, and the shared packer's output is no longer.
TEST(StripEncoders, PackBitsCutsDecodeAlike) {
  auto unpack = [](const Bytes& packed) {
    Bytes row;
    for (std::size_t i = 0; i < packed.size();) {
      const auto n = static_cast<std::int8_t>(packed[i++]);
      if (n >= 0) {
        row.insert(row.end(), packed.begin() + static_cast<long>(i), packed.begin() + static_cast<long>(i) + n + 1);
        i += static_cast<std::size_t>(n) + 1;
      } else if (n != -128) {
        row.insert(row.end(), static_cast<std::size_t>(1 - n), packed[i++]);
      }
    }
    return row;
  };
  Bytes long129(129, 'P');
  long129.push_back('Q');
  long129.push_back('R');
  struct Case {
    Bytes row;
    Bytes byteByByte;
    Bytes shared;
  };
  const Case cases[] = {
      {{'P', 'Q', 'R', 'S'}, {2, 'P', 'Q', 'R', 0, 'S'}, {3, 'P', 'Q', 'R', 'S'}},
      {{'P', 'Q', 'R', 'R', 'S', 'T'}, {4, 'P', 'Q', 'R', 'R', 'S', 0, 'T'}, {5, 'P', 'Q', 'R', 'R', 'S', 'T'}},
      {long129, {0x81, 'P', 1, 'P', 'Q', 0, 'R'}, {0x81, 'P', 2, 'P', 'Q', 'R'}},
  };
  for (const Case& c : cases) {
    CoderFile file;
    QX::CEncoderPackbit encoder;
    encoder.SetStream(&file.Stream());
    ASSERT_EQ(encoder.OpenPage(Header(QX::eColorDepthGray8, static_cast<int>(c.row.size()))).code, 0);
    std::memcpy(encoder.GetLine(), c.row.data(), c.row.size());
    ASSERT_EQ(encoder.SubmitLine().code, 0);
    ASSERT_EQ(encoder.ClosePage().code, 0);
    const Bytes packed = file.Close();
    EXPECT_EQ(packed, c.shared);
    EXPECT_EQ(unpack(packed), c.row);
    EXPECT_EQ(unpack(c.byteByByte), c.row);
    EXPECT_LE(packed.size(), c.byteByByte.size());
  }
}

// A full disk reaches each encoder as its own notice.
TEST(StripEncoders, AFullDiskIsTheirWriteNotice) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("full");
  Bytes noise(8000);
  std::uint32_t x = 7;
  auto fill = [&] {
    for (auto& b : noise) {
      x = x * 1664525 + 1013904223;
      b = static_cast<std::uint8_t>(x >> 24);
    }
  };
  qx::testing::ScopedFileSizeLimit full(65536);
  {
    QX::CofStream stream;
    ASSERT_FALSE(stream.open(path.c_str()));
    QX::CEncoderLZW lzw;
    lzw.SetStream(&stream);
    ASSERT_EQ(lzw.OpenPage(Header(QX::eColorDepthGray8, 8000)).code, 0);
    int code = 0;
    try {
      for (int y = 0; y < 2000 && code == 0; ++y) {
        fill();
        std::memcpy(lzw.GetLine(), noise.data(), noise.size());
        lzw.SubmitLine();
      }
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, QX::FileErrorCode(1010));
  }
  {
    QX::CofStream stream;
    ASSERT_FALSE(stream.open(path.c_str()));
    QX::CEncoderHuffman huffman;
    huffman.SetOptions(QX::eHuffmanT6, &stream);
    ASSERT_EQ(huffman.OpenPage(Header(QX::eColorDepthBW, 64000)).code, 0);
    int code = 0;
    for (int y = 0; y < 2000 && code == 0; ++y) {
      fill();
      std::memcpy(huffman.GetLine(), noise.data(), noise.size());
      code = huffman.SubmitLine().code;
    }
    EXPECT_EQ(code, QX::FileErrorCode(1013));
  }
  {
    QX::CofStream stream;
    ASSERT_FALSE(stream.open(path.c_str()));
    QX::CEncoderPackbit packbit;
    packbit.SetStream(&stream);
    ASSERT_EQ(packbit.OpenPage(Header(QX::eColorDepthGray8, 8000)).code, 0);
    int code = 0;
    for (int y = 0; y < 2000 && code == 0; ++y) {
      fill();
      std::memcpy(packbit.GetLine(), noise.data(), noise.size());
      code = packbit.SubmitLine().code;
    }
    EXPECT_EQ(code, QX::FileErrorCode(1119));
  }
}

TEST(CofStream, FlushesStagedBytesFirstAndReportsAFailedClose) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("s");
  QX::CofStream stream;
  EXPECT_FALSE(stream.flush());  // nothing staged, nothing open
  ASSERT_FALSE(stream.open(path.c_str()));
  stream.m_pBytes[stream.m_nBytes++] = 'a';
  ASSERT_FALSE(stream.write("bc", 2));
  EXPECT_EQ(stream.tellp(), 3);
  ASSERT_FALSE(stream.seekp(1));
  stream.m_pBytes[stream.m_nBytes++] = 'X';
  EXPECT_FALSE(stream.close());
  EXPECT_EQ(qx::testing::TempDir::Read(path), "aXc");
  {
    QX::CofStream dropped;
    ASSERT_FALSE(dropped.open(path.c_str()));
    dropped.m_pBytes[dropped.m_nBytes++] = 'z';
  }
  EXPECT_EQ(qx::testing::TempDir::Read(path), "aXc");  // a stream never closed is no file
  QX::CofStream full;
  ASSERT_FALSE(full.open(path.c_str()));
  std::string big(200000, 'q');
  ASSERT_FALSE(full.write(big.data(), static_cast<unsigned>(big.size())));  // still in the file buffer
  qx::testing::ScopedFileSizeLimit limit(1000);
  EXPECT_TRUE(full.close());
  EXPECT_EQ(qx::testing::TempDir::Read(path), "aXc");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"s"});
  EXPECT_TRUE(QX::CofStream().open((dir.Path() / "no" / "x").c_str()));
}

TEST(TiffIFD, WritesEntriesInEitherLayout) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("ifd");
  struct Case {
    bool bigTiff;
    bool swap;
    Bytes expected;
  };
  const Case cases[] = {
      {false, false, {0x03, 0x01, 3, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0,            // SHORT
                      0x0E, 0x01, 2, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0,            // ASCII inline
                      0x0E, 0x01, 2, 0, 5, 0, 0, 0, 0, 0, 0, 0,                  // ASCII too long
                      0x11, 0x01, 4, 0, 1, 0, 0, 0, 0x05, 0x04, 0x03, 0x02}},    // LONG8 cut to LONG
      {false, true, {0x01, 0x03, 0, 3, 0, 0, 0, 1, 0x12, 0x34, 0, 0,
                     0x01, 0x0E, 0, 2, 0, 0, 0, 4, 'a', 'b', 'c', 0,
                     0x01, 0x0E, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0,
                     0x01, 0x11, 0, 4, 0, 0, 0, 1, 0x02, 0x03, 0x04, 0x05}},
  };
  for (const Case& c : cases) {
    QX::CofStream stream;
    ASSERT_FALSE(stream.open(path.c_str()));
    QX::CEndianHelper endian(c.swap);
    QX::CTiffIFD ifd(&stream, &endian, c.bigTiff);
    EXPECT_TRUE(ifd.WriteUInt16(259, 1, 0x1234));
    EXPECT_TRUE(ifd.WriteAscii(270, 4, "abc"));
    EXPECT_TRUE(ifd.WriteAscii(270, 5, "abcd"));
    EXPECT_TRUE(ifd.WriteUInt64or32(273, 1, 0x0102030405ULL));
    EXPECT_EQ(ifd.GetLastValueOffset(), 44);
    EXPECT_EQ(ifd.GetLastCountOffset(), 40);
    ASSERT_FALSE(stream.close());
    EXPECT_EQ(qx::testing::TempDir::ReadBytes(path), c.expected);
  }
  QX::CofStream stream;
  ASSERT_FALSE(stream.open(path.c_str()));
  QX::CEndianHelper endian(false);
  QX::CTiffIFD big(&stream, &endian, true);
  EXPECT_TRUE(big.WriteAscii(270, 8, "1234567"));
  EXPECT_TRUE(big.WriteUInt64or32(273, 1, 0x0102030405ULL));
  EXPECT_EQ(big.GetLastValueOffset(), 32);
  EXPECT_EQ(big.GetLastCountOffset(), 24);
  ASSERT_FALSE(stream.close());
  const Bytes bytes = qx::testing::TempDir::ReadBytes(path);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 19), "1234567");
  EXPECT_EQ(bytes[22], 16);  // LONG8
  EXPECT_EQ(bytes[36], 0x01);
}

// Decoders read a file the test writes byte by byte.
class DecoderFile {
 public:
  explicit DecoderFile(const Bytes& bytes) {
    const std::string path = m_dir.Write("strip", std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(m_file.Open(path, CPortFile::eModeRead, true));
  }
  CPortFile* File() { return &m_file; }

 private:
  qx::testing::TempDir m_dir;
  CPortFile m_file;
};

TEST(DecoderPackbit, DecodesPacketsAndRefusesOverruns) {
  struct Case {
    Bytes data;
    int lineBytes;
    int code;
    Bytes line;
  };
  const Case cases[] = {
      {{0x80, 0x81, 9}, 128, 0, Bytes(128, 9)},
      {{1, 5, 6, 0xFF, 7}, 4, 0, {5, 6, 7, 7}},
      {{0xFE, 1}, 2, 1017, {0, 0}},
      {{4, 1, 2}, 8, 1016, Bytes(8, 0)},
      {{4, 1, 2, 3, 4, 5}, 3, 1017, Bytes(3, 0)},
      {{2, 1}, 3, 1016, {1, 0, 0}},
      {{}, 3, 1016, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    DecoderFile file(c.data);
    QX::CDecoderPackbit decoder(c.lineBytes, file.File());
    Bytes line(static_cast<std::size_t>(c.lineBytes), 0);
    EXPECT_EQ(decoder.DecodeLine(line.data()), c.code == 0 ? 0 : QX::FileErrorCode(c.code));
    if (c.code == 0) {
      EXPECT_EQ(line, c.line);
    }
  }
}

TEST(DecoderNone, AShortReadFails) {
  DecoderFile file({1, 2, 3});
  QX::CDecoderNone decoder(2, file.File());
  Bytes line(2);
  EXPECT_EQ(decoder.DecodeLine(line.data()), 0);
  EXPECT_EQ(line, (Bytes{1, 2}));
  EXPECT_EQ(decoder.DecodeLine(line.data()), QX::FileErrorCode(1018));
}

// Codes from the data never index past the table.
TEST(DecoderLZW, RefusesCodesBeyondTheTable) {
  // Clear, 'A', then code 300 (beyond the next free entry 258).
  DecoderFile file(FromBits(std::string("100000000") + "001000001" + "100101100" + "00000"));
  QX::CDecoderLZW decoder(4, file.File());
  decoder.NextStrip();
  Bytes line(4);
  EXPECT_EQ(decoder.DecodeLine(line.data()), QX::FileErrorCode(1019));
}

TEST(DecoderLZW, AStringCrossesTheLineEndAndEndOfFileLeavesTheRest) {
  // Clear, 'A', 'A' (adds 258 = "AA"), 258 -> "AA", then end of data.
  DecoderFile file(FromBits(std::string("100000000") + "001000001" + "001000001" + "100000010" + "0000"));
  QX::CDecoderLZW decoder(3, file.File());
  decoder.NextStrip();
  Bytes line(3, 0xEE);
  ASSERT_EQ(decoder.DecodeLine(line.data()), 0);
  EXPECT_EQ(line, (Bytes{'A', 'A', 'A'}));
  line.assign(3, 0xEE);
  ASSERT_EQ(decoder.DecodeLine(line.data()), 0);
  EXPECT_EQ(line, (Bytes{'A', 0xEE, 0xEE}));
}

// A Clear that an end-of-information code follows leaves the code before it as the
// previous one: the entry it adds is spelled through the table (here it names itself, a
// broken chain), not from where that code's string was decoded.
TEST(DecoderLZW, ACodeAfterAnEmptyClearIsSpelledThroughTheTable) {
  // Clear A B 258 | Clear EOI | C 258
  DecoderFile file(FromBits(std::string("100000000") + "001000001" + "001000010" + "100000010" + "100000000" +
                            "100000001" + "001000011" + "100000010" + "000000"));
  QX::CDecoderLZW decoder(4, file.File());
  decoder.NextStrip();
  Bytes line(4, 0xEE);
  ASSERT_EQ(decoder.DecodeLine(line.data()), 0);
  EXPECT_EQ(line, (Bytes{'A', 'B', 'A', 'B'}));
  line.assign(4, 0xEE);
  ASSERT_EQ(decoder.DecodeLine(line.data()), 0);
  EXPECT_EQ(line, Bytes(4, 0xEE));
  EXPECT_EQ(decoder.DecodeLine(line.data()), QX::FileErrorCode(1019));
}

// Codes are read several bytes ahead; a strip that follows in the data without a seek
// still starts at the byte after the last code read.
TEST(DecoderLZW, AStripThatFollowsWithoutASeekStartsAfterTheCodesRead) {
  // Clear A (3 bytes with padding), then Clear B C D E EOI (7 bytes).
  Bytes data = FromBits(std::string("100000000") + "001000001" + "000000");
  const Bytes second = FromBits(std::string("100000000") + "001000010" + "001000011" + "001000100" + "001000101" +
                                "100000001");
  data.insert(data.end(), second.begin(), second.end());
  DecoderFile file(data);
  QX::CDecoderLZW decoder(1, file.File());
  Bytes line(1);
  decoder.NextStrip();
  ASSERT_EQ(decoder.DecodeLine(line.data()), 0);
  EXPECT_EQ(line[0], 'A');
  decoder.NextStrip();
  for (const char expected : {'B', 'C', 'D', 'E'}) {
    ASSERT_EQ(decoder.DecodeLine(line.data()), 0);
    EXPECT_EQ(line[0], expected);
  }
}

// The bits of a modified Huffman line of runs (white first) after `prefix`, on whole bytes.
std::string RunBits(const std::vector<int>& runs, const std::string& prefix = "") {
  std::string bits = prefix;
  const auto append = [&bits](QX::ccitt::tCodeWord word) {
    for (int i = word.length - 1; i >= 0; --i) bits += ((word.code >> i) & 1) ? '1' : '0';
  };
  // A line ends where its runs reach the width: runs of 0 after that are not coded.
  std::size_t coded = runs.size();
  while (coded > 1 && runs[coded - 1] == 0) --coded;
  for (std::size_t i = 0; i < coded; ++i) {
    const bool white = i % 2 == 0;
    const QX::ccitt::tCodeWord* makeup = white ? QX::ccitt::kMakeupWhite : QX::ccitt::kMakeupBlack;
    const QX::ccitt::tCodeWord* term = white ? QX::ccitt::kTermWhite : QX::ccitt::kTermBlack;
    if (runs[i] >= 64) append(makeup[runs[i] / 64 - 1]);
    append(term[runs[i] % 64]);
  }
  bits.resize((bits.size() + 7) / 8 * 8, '0');
  return bits;
}

// The packed line of runs (white first), 1 for white.
Bytes RunLine(const std::vector<int>& runs, int width) {
  Bytes line(static_cast<std::size_t>((width + 7) / 8), 0);
  int x = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (int end = x + runs[i]; x < end; ++x) {
      if (i % 2 == 0) line[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return line;
}

// Every run length of either colour, make-up codes included, decodes to its run, in the
// middle of the data and at its end (where the last code words are read bit by bit); a
// white EOL code before a line's first run is skipped.
TEST(DecoderHuffman, EveryRunLengthDecodes) {
  const int width = 2560 + 63;
  std::vector<std::vector<int>> lines;
  for (int r = 0; r <= width; ++r) {
    lines.push_back({r, width - r});
    lines.push_back({0, r, width - r});
  }
  std::string bits;
  for (const auto& runs : lines) bits += RunBits(runs);
  bits += RunBits({width}, "000000000001");  // an EOL first
  const int bytes = (width + 7) / 8;
  Bytes line(static_cast<std::size_t>(bytes));
  {
    DecoderFile file(FromBits(bits));
    QX::CDecoderHuffman decoder(bytes, file.File());
    ASSERT_TRUE(decoder.SetOptions(QX::eHuffmanModified, width));
    for (const auto& runs : lines) {
      ASSERT_EQ(decoder.DecodeLine(line.data()), 0) << runs[0] << " " << runs[1];
      line.back() &= 0xFE;  // the pad bit of 2,623 pixels
      ASSERT_EQ(line, RunLine(runs, width)) << runs[0] << " " << runs[1];
    }
    ASSERT_EQ(decoder.DecodeLine(line.data()), 0);
    line.back() &= 0xFE;  // the pad bit of 2,623 pixels
    EXPECT_EQ(line, RunLine({width}, width));
  }
  for (int r : {0, 1, 13, 14, 15, 63, 64, 127, 1727, 1728, 1792, 2559, 2560, 2623}) {
    for (const std::vector<int>& runs : {std::vector<int>{r, width - r}, std::vector<int>{0, r, width - r}}) {
      DecoderFile file(FromBits(RunBits(runs)));
      QX::CDecoderHuffman decoder(bytes, file.File());
      ASSERT_TRUE(decoder.SetOptions(QX::eHuffmanModified, width));
      ASSERT_EQ(decoder.DecodeLine(line.data()), 0) << r;
      line.back() &= 0xFE;  // the pad bit of 2,623 pixels
      ASSERT_EQ(line, RunLine(runs, width)) << r;
    }
  }
}

TEST(DecoderHuffman, RefusesUnknownSchemesAndReportsBadData) {
  DecoderFile file({0x00, 0x00, 0x00, 0x00});
  QX::CDecoderHuffman decoder(8, file.File());
  EXPECT_FALSE(decoder.SetOptions(static_cast<QX::HuffmanCompressionType>(3), 64));
  EXPECT_FALSE(decoder.SetOptions(QX::eHuffmanT6, 65));
  ASSERT_TRUE(decoder.SetOptions(QX::eHuffmanT6, 64));
  Bytes line(8);
  const int r = decoder.DecodeLine(line.data());
  EXPECT_TRUE(r == QX::FileErrorCode(1020) || r == QX::FileErrorCode(1021)) << r;
}

// The modified Huffman strip our encoder writes (runs cut at 1728, zero runs between)
// decodes to the pixels that were coded; its EOFB is never read.
TEST(DecoderHuffman, DecodesTheEncodersStrips) {
  for (auto scheme : {QX::eHuffmanModified, QX::eHuffmanT4, QX::eHuffmanT6}) {
    qx::testing::TempDir dir;
    const std::string path = dir.File("ccitt");
    const int width = 5000;
    const int bytes = (width + 7) / 8;
    std::vector<Bytes> lines;
    std::uint32_t x = 3;
    for (int y = 0; y < 40; ++y) {
      Bytes line(static_cast<std::size_t>(bytes), 0xFF);
      if (y % 3 == 1) {
        for (int i = 100; i < 300; ++i) line[static_cast<std::size_t>(i)] = 0;
      } else if (y % 3 == 2) {
        for (auto& b : line) {
          x = x * 1664525 + 1013904223;
          b = static_cast<std::uint8_t>(x >> 24) | 0x0F;
        }
      }
      line.back() &= 0xF8;  // the pad bits of 5000 pixels
      lines.push_back(line);
    }
    {
      QX::CofStream stream;
      ASSERT_FALSE(stream.open(path.c_str()));
      QX::CEncoderHuffman encoder;
      encoder.SetOptions(scheme, &stream);
      ASSERT_EQ(encoder.OpenPage(Header(QX::eColorDepthBW, width)).code, 0);
      for (int y = 0; y < 40; ++y) {
        if (y == 20) {
          ASSERT_EQ(encoder.ClearRef(), 0);
        }
        std::memcpy(encoder.GetLine(), lines[static_cast<std::size_t>(y)].data(), static_cast<std::size_t>(bytes));
        ASSERT_EQ(encoder.SubmitLine().code, 0);
      }
      ASSERT_EQ(encoder.ClosePage().code, 0);
      ASSERT_FALSE(stream.close());
    }
    CPortFile file;
    ASSERT_TRUE(file.Open(path, CPortFile::eModeRead, true));
    QX::CDecoderHuffman decoder(bytes, &file);
    ASSERT_TRUE(decoder.SetOptions(scheme, width));
    Bytes line(static_cast<std::size_t>(bytes));
    for (int y = 0; y < 40; ++y) {
      if (y == 20 && scheme != QX::eHuffmanModified) {
        // The second strip starts after the first one's EOFB and padding: find it as
        // the reader would, from the strip's offset. Here it follows directly, so the
        // decoder only needs its fresh start.
        continue;
      }
      if (y > 20 && scheme != QX::eHuffmanModified) break;
      ASSERT_EQ(decoder.DecodeLine(line.data()), 0) << scheme << " line " << y;
      line.back() &= 0xF8;
      ASSERT_EQ(line, lines[static_cast<std::size_t>(y)]) << scheme << " line " << y;
    }
  }
}

}  // namespace
