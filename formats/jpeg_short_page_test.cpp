// The frame-height patch on hand-made streams placed between other bytes, as in a PDF
// file (bytes before the stream, a cancelled page's bytes after it).

#include "formats/jpeg_short_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kBefore = {'%', 'P', 'D', 'F'};
// Looks like a frame header, so a walk that ran past the stream's end would patch it.
const Bytes kAfter = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x12, 0x34};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The stream sits at kBefore.size() and ends where the file's position is left.
File Place(const Bytes& stream) {
  File f(std::tmpfile());
  Bytes all = kBefore;
  all.insert(all.end(), stream.begin(), stream.end());
  all.insert(all.end(), kAfter.begin(), kAfter.end());
  std::fwrite(all.data(), 1, all.size(), f.get());
  std::fseek(f.get(), static_cast<long>(kBefore.size() + stream.size()), SEEK_SET);
  return f;
}

Bytes Contents(std::FILE* f) {
  std::fseek(f, 0, SEEK_END);
  Bytes all(static_cast<std::size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(all.data(), 1, all.size(), f), all.size());
  return all;
}

// Start of image, an APP0 segment of two bytes, then a gray baseline frame of 0x1234 x 8.
const Bytes kStream = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xC0, 0x00, 0x0B, 0x08,
                       0x12, 0x34, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA};
constexpr std::size_t kHeightAt = 13;  // within the stream

TEST(JpegPatchFrameHeight, RewritesOnlyTheHeightAndReturnsToTheStreamEnd) {
  File f = Place(kStream);
  ASSERT_TRUE(QX::jpeg_patch_frame_height(f.get(), static_cast<off_t>(kBefore.size()), 0x0203));
  EXPECT_EQ(std::ftell(f.get()), static_cast<long>(kBefore.size() + kStream.size()));

  Bytes expected = kBefore;
  expected.insert(expected.end(), kStream.begin(), kStream.end());
  expected[kBefore.size() + kHeightAt] = 0x02;
  expected[kBefore.size() + kHeightAt + 1] = 0x03;
  expected.insert(expected.end(), kAfter.begin(), kAfter.end());
  EXPECT_EQ(Contents(f.get()), expected);
}

TEST(JpegPatchFrameHeight, RefusesStreamsThatDoNotLeadToABaselineFrame) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"no marker", {0x00, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x12, 0x34}},
      {"segment length below two", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xC0, 0x00, 0x0B}},
      {"frame header too short", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x04, 0x08, 0x12, 0x34}},
      {"progressive frame", {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x12, 0x34, 0x00, 0x08}},
      {"ends inside a length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}},
      {"frame only after the stream's end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = Place(c.stream);
    const Bytes before = Contents(f.get());
    std::fseek(f.get(), static_cast<long>(kBefore.size() + c.stream.size()), SEEK_SET);
    EXPECT_FALSE(QX::jpeg_patch_frame_height(f.get(), static_cast<off_t>(kBefore.size()), 7));
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(kBefore.size() + c.stream.size()));
    EXPECT_EQ(Contents(f.get()), before);
  }
}

}  // namespace
