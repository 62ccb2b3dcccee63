/*
 * Finds the folder for a scanner's matching tables, reads and writes the files in it and turns
 * tables into text. A serial number becomes a folder name through ScannerFolderName,
 * FindOrCreateLutFolder turns that into a path ending in '/', and file names are appended to it
 * for ReadLutFile and SaveLutFile. An empty path means that no folder can be used, so callers must
 * test for it first. The root is the only shared state and is guarded by a mutex.
 */
#include "matching/lut_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/private_path.h"
#include "runtime/whole_file.h"

namespace qx::matching {

namespace {

std::mutex g_rootMutex;
std::string g_root;  // empty: HOME + "/qx_sdk"
// Tells an explicitly empty root, which turns storage off, from no root at all, which falls back
// to HOME.
bool g_rootSet = false;

// EEXIST counts as success whatever kind of entry is there, so the caller has to check the result.
// Only the last part of the path is made.
bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

void AppendLine(std::string& text, const int (&v)[7]) {
  // Seven ints of at most 11 characters with their tabs, the word and the newline need 89
  // characters, so a line is not cut off.
  char line[128];
  std::snprintf(line, sizeof line, "Line\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  text += line;
}

// A node centre in 8-bit levels.
int Centre8(int index) { return 16 + 32 * index; }

}  // namespace

void SetLutStorageRoot(const char* root) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_rootSet = root != nullptr;
  g_root = root != nullptr ? root : "";
}

std::string LutStorageRoot() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  if (g_rootSet) return g_root;
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) + "/qx_sdk" : std::string();
}

// The size limit is tested before the byte is read, so a serial filling its whole field needs no
// NUL. Dots are replaced too: ".." becomes "__".
std::string ScannerFolderName(const char* serial, std::size_t size) {
  std::string name;
  for (std::size_t i = 0; serial != nullptr && i < size && serial[i] != '\0'; ++i) {
    const char c = serial[i];
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    name += kept ? c : '_';
  }
  return name.empty() ? std::string("unknown") : name;
}

std::string FindOrCreateLutFolder(const std::string& name) {
  const std::string root = LutStorageRoot();
  // The root is checked before anything is created inside it.
  if (root.empty() || name.empty() || !MakeFolder(root) || QX::IsSharedFolder(root.c_str())) return std::string();
  const std::string folder = root + "/" + name;
  if (!MakeFolder(folder) || !QX::IsPrivateFolder(folder.c_str())) return std::string();
  return folder + "/";
}

bool ReadLutFile(const std::string& path, std::size_t wanted, std::vector<std::uint8_t>& bytes, bool& longer) {
  bytes.clear();
  longer = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than wanted tells a longer file from an exact one.
  bytes.resize(wanted + 1);
  std::size_t got = 0;
  // A read may deliver less than asked, so it repeats until the buffer is full or nothing more
  // comes. A read error ends it like the end of the file, so callers must compare the size of the
  // result with what they wanted.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  longer = got > wanted;
  // Drops the extra byte again: wanting 4 of 10 bytes reads 5 and returns 4 with longer set.
  bytes.resize(got > wanted ? wanted : got);
  return true;
}

bool SaveLutFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  CWholeFile file;
  if (!file.Create(path, 0600)) return false;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.Stream()) != bytes.size()) return false;
  return file.Commit(false);
}

std::string ColorDumpText(const tColorNode* block) {
  std::string text;
  for (int n = 0; n < kColorNodes; ++n) {
    const tColorNode& node = block[n];
    if (node.count == 0) continue;
    // The index holds three 3-bit coordinates: node 83 splits into 1, 2 and 3, with centres 48, 80
    // and 112.
    const int centre[3] = {Centre8(n >> 6), Centre8((n >> 3) & 7), Centre8(n & 7)};
    // Differences are in 1/256 of a level, and the shift rounds down: -1 moves the centre by -1,
    // and 256 by 1.
    AppendLine(text, {centre[0], centre[1], centre[2], centre[0] + (node.d[0] >> 8), centre[1] + (node.d[1] >> 8),
                      centre[2] + (node.d[2] >> 8), node.count});
  }
  return text;
}

// Repeats the single level three times, so gray lines have the same seven columns as colour lines.
std::string GrayDumpText(const tGrayNode* block) {
  std::string text;
  for (int i = 0; i < kGrayNodes; ++i) {
    const tGrayNode& node = block[i];
    if (node.count == 0) continue;
    const int c = Centre8(i);
    const int moved = c + (node.d >> 8);
    AppendLine(text, {c, c, c, moved, moved, moved, node.count});
  }
  return text;
}

// Looks at the differences as well as the count, so a table can be non-empty and still give an
// empty dump.
bool IsEmpty(const tColorNode* block) {
  for (int n = 0; n < kColorNodes; ++n) {
    const tColorNode& node = block[n];
    if (node.d[0] != 0 || node.d[1] != 0 || node.d[2] != 0 || node.count != 0) return false;
  }
  return true;
}

bool IsEmpty(const tGrayNode* block) {
  for (int i = 0; i < kGrayNodes; ++i) {
    if (block[i].d != 0 || block[i].count != 0) return false;
  }
  return true;
}

}  // namespace qx::matching
