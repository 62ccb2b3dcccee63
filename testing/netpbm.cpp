/*
 * Writes and reads 8-bit binary PGM and PPM images, and runs shell commands for tests that compare
 * pixels with outside programs. The reader takes the magic word, then uses NextNumber for the
 * three header numbers, and trusts nothing but a complete pixel block. HaveProgram goes through
 * RunCommand, while RunsCleanly also captures standard error.
 */
#include "testing/netpbm.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "testing/temp_dir.h"

namespace qx::testing {

bool WriteNetpbm(const std::string& path, const Raster& image) {
  std::ofstream out(path, std::ios::binary);
  if (!out) {
    return false;
  }
  out << (image.channels == 3 ? "P6" : "P5") << "\n" << image.width << " " << image.height << "\n255\n";
  // The length comes from the vector, not the header, so the caller must keep pixels at width ×
  // height × channels bytes.
  out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  return static_cast<bool>(out);
}

namespace {

// The next header number, skipping white space and comments.
bool NextNumber(std::istream& in, int& value) {
  // Comments and white space may alternate, so the loop peeks again after each; peeking leaves the
  // number's first digit for the extraction below.
  for (;;) {
    const int c = in.peek();
    if (c == '#') {
      std::string comment;
      std::getline(in, comment);
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      in.get();
    } else {
      break;
    }
  }
  return static_cast<bool>(in >> value);
}

}  // namespace

Raster ReadNetpbm(const std::string& path) {
  Raster image;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  if (!in || !(in >> magic) || (magic != "P5" && magic != "P6")) {
    return {};
  }
  int width = 0, height = 0, maxval = 0;
  if (!NextNumber(in, width) || !NextNumber(in, height) || !NextNumber(in, maxval) || maxval != 255 ||
      width <= 0 || height <= 0 || width > 100000 || height > 100000) {
    return {};
  }
  // Exactly one byte is taken: a first pixel of 10 or 32 looks like white space and must survive.
  in.get();  // the single white space after maxval
  image.width = width;
  image.height = height;
  image.channels = magic == "P6" ? 3 : 1;
  image.pixels.resize(static_cast<std::size_t>(width) * height * image.channels);
  in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  // A file with too few pixel bytes sets the fail state, so a partial image is never returned.
  if (!in) {
    return {};
  }
  return image;
}

bool RunCommand(const std::string& commandLine) {
  const int status = std::system(commandLine.c_str());
  return status == 0;
}

::testing::AssertionResult RunsCleanly(const std::string& commandLine) {
  TempDir dir;
  const std::string errors = dir.File("stderr.txt");
  // The braces make the redirection cover every command in the line, not just the last.
  const int status = std::system(("{ " + commandLine + "; } 2>'" + errors + "'").c_str());
  const std::string text = TempDir::Read(errors);
  if (status == 0 && text.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << commandLine << "\nstatus " << status << ", standard error:\n" << text;
}

bool HaveProgram(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1");
}

}  // namespace qx::testing
