/*
 * Checks the two folder texts and takes the profile reader through a real file, a missing one and
 * a folder.
 */
#include "pipeline/icc_profile_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/general_info.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

TEST(GeneralInfo, BothPathsAreEmpty) {
  EXPECT_STREQ(CGeneralInfo::GetPath(), "");
  EXPECT_STREQ(CGeneralInfo::GetUserPath(), "");
}

TEST(FileIccProfileReader, ReadsTheFileNamedBySetFilePath) {
  TempDir dir;
  std::string content(560, '\0');
  // 560 steps of 7 run through all 256 byte values, zero included, so reading must not stop at a
  // zero byte.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string path = dir.Write("p.icc", content);
  CFileIccProfileReader reader;
  // No path has been set yet.
  EXPECT_EQ(reader.size(), 0);
  EXPECT_EQ(reader.open(), 1);
  reader.SetFilePath(path.c_str());
  EXPECT_EQ(reader.size(), 560);
  ASSERT_EQ(reader.open(), 0);
  EXPECT_EQ(reader.size(), 560);
  std::string read;
  // Smaller than the 560 bytes, so the loop needs more than one read.
  char block[500];
  while (unsigned int n = reader.read(block, sizeof block)) read.append(block, n);
  EXPECT_EQ(read, content);
  EXPECT_EQ(reader.read(block, sizeof block), 0u);
  reader.close();
  // A closed reader reports the end, not old data.
  EXPECT_EQ(reader.read(block, sizeof block), 0u);

  reader.SetFilePath(dir.File("missing.icc").c_str());
  EXPECT_EQ(reader.size(), 0);
  EXPECT_EQ(reader.open(), 1);
  // A folder is no profile.
  reader.SetFilePath(dir.Path().c_str());
  EXPECT_EQ(reader.open(), 1);
}

}  // namespace
