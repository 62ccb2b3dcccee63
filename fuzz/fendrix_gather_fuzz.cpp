// Arbitrary sets of registered files through the service dump's gather: regular files of
// any content (also empty), names that are missing, folders, symbolic links to files and
// to nothing, the same file registered twice. The dump must list exactly the files it
// copied, each with its size, and hold their bytes in the same order right after the
// header; nothing else.
//
// Input: up to 64 entries, each a NUL-terminated piece whose first byte chooses the kind
// (modulo 6: 0 a file with the rest of the piece as content, 1 an empty file, 2 a missing
// name, 3 a folder, 4 a link to the previous entry, 5 a repeat of the previous entry).

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/stitching/fendrix.h"
#include "fuzz_pieces.h"
#include "runtime/whole_file.h"

namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level > 0) std::remove(path);
  return 0;
}

void Empty(const std::string& folder) { ::nftw(folder.c_str(), RemoveOne, 8, FTW_DEPTH | FTW_PHYS); }

// A private folder of the process, removed with what is in it when the process ends.
struct tFolder {
  tFolder() {
    char pattern[] = "/tmp/qx_fendrix_gather_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
  }
  ~tFolder() {
    Empty(path);
    ::rmdir(path.c_str());
  }
  std::string path;
};

const std::string& Folder() {
  static const tFolder folder;
  return folder.path;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = Folder();
  Empty(folder);
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  std::vector<std::string> files;
  while (at < end && files.size() < 64) {
    const std::string piece = qx::fuzz::Piece(at, end);
    const int kind = piece.empty() ? 1 : static_cast<std::uint8_t>(piece[0]) % 6;
    const std::string path = folder + "/f" + std::to_string(files.size());
    const std::string previous = files.empty() ? folder + "/none" : files.back();
    switch (kind) {
      case 0:
        std::ofstream(path, std::ios::binary) << piece.substr(1);
        break;
      case 1:
        std::ofstream(path, std::ios::binary).flush();
        break;
      case 3:
        ::mkdir(path.c_str(), 0700);
        break;
      case 4:
        if (::symlink(previous.c_str(), path.c_str()) != 0) std::abort();
        break;
      case 5:
        files.push_back(previous);
        continue;
      default:
        break;
    }
    files.push_back(path);
  }
  const std::string dumpPath = folder + "/dump.ovk";
  std::vector<std::string> copied;
  {
    CWholeFile dump;
    if (!dump.Create(dumpPath, 0600)) std::abort();
    if (!WriteFendrixDump(dump, files, &copied) || !dump.Commit(false)) std::abort();
  }
  // Read back as an outside reader would: header lines, then the payload from DataPointer.
  const std::string dump = Read(dumpPath);
  std::istringstream header(dump);
  std::string line;
  if (!std::getline(header, line) || line != "[Fendrix]") std::abort();
  if (!std::getline(header, line) || line.rfind("DataPointer=", 0) != 0) std::abort();
  const long pointer = std::strtol(line.c_str() + 12, nullptr, 10);
  if (pointer <= 0 || static_cast<std::size_t>(pointer) > dump.size()) std::abort();
  std::size_t offset = static_cast<std::size_t>(pointer);
  for (const std::string& file : copied) {
    if (!std::getline(header, line)) std::abort();
    const std::string name = file.substr(file.rfind('/') + 1);
    if (line.compare(0, name.size() + 1, name + "=") != 0) std::abort();
    const std::string content = Read(file);
    if (std::strtol(line.c_str() + name.size() + 1, nullptr, 10) != static_cast<long>(content.size())) std::abort();
    if (dump.compare(offset, content.size(), content) != 0) std::abort();
    offset += content.size();
  }
  if (header.tellg() != pointer || offset != dump.size()) std::abort();
  return 0;
}
