/*
 * Decides whether and where the size detectors write debug files, and creates those files under
 * numbered names that were not in use. The name generators return a path, or an empty string when
 * the output is off, its folder is missing or no file could be created. WriteCppDump writes the
 * text itself. Folder and file name are simply joined, so a folder has to end with its separator.
 */
#include "filters/size_detect_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/global_vars.h"
#include "runtime/port_file.h"

namespace QX {

namespace {

// Names are tried up to this number, so a folder full of dumps ends the search.
constexpr int kMaxDumpNumber = 99999;

bool FolderExists(const std::string& folder) {
  struct stat info {};
  return !folder.empty() && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

const CSizeDetectIni& CSizeDetectIni::Instance() {
  // Built once, at the first call; a log path set after that has no effect on this instance.
  static const CSizeDetectIni instance(CGlobalVars::Instance().m_sLogPath);
  return instance;
}

CSizeDetectIni::CSizeDetectIni(std::string logFolder) : m_sLogFolder(std::move(logFolder)) {
  if (!m_sLogFolder.empty()) {
    const std::string ini = m_sLogFolder + "SizeDetect.ini";
    if (CPortFile::Exists(ini)) {
      ReadTifSetup(ini);
      ReadCsvSetup(ini);
    }
  }
}

CSizeDetectIni::CSizeDetectIni(std::string logFolder, bool tifDumps, std::string tifFolder, bool dataDumps,
                               std::string dataFolder)
    : m_sLogFolder(std::move(logFolder)),
      m_bTif(tifDumps),
      m_sTifFolder(std::move(tifFolder)),
      m_bCsv(dataDumps),
      m_sCsvFolder(std::move(dataFolder)) {}

// The file's contents are never taken over: the debug outputs stay off in a product.
void CSizeDetectIni::ReadTifSetup(const std::string& /*iniPath*/) { m_bTif = false; }
void CSizeDetectIni::ReadCsvSetup(const std::string& /*iniPath*/) { m_bCsv = false; }

// Returns an open descriptor that the caller has to close, or -1 with an empty path. The number
// has at least three digits: _001, _002, later _1000.
int CSizeDetectIni::CreateUniqueFile(const std::string& base, const std::string& extension, std::string& path) const {
  for (int n = 1; n <= kMaxDumpNumber; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "_%03d", n);
    path = base + number + extension;
    // O_EXCL makes the test for an existing name and the creation one step, so two processes
    // cannot get the same file. Mode 0600 leaves it to the owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;  // a missing folder or no right to write: no number helps
  }
  path.clear();
  return -1;
}

// The created file stays behind empty and reserves the name, so whoever uses the path must be able
// to open an existing file.
std::string CSizeDetectIni::GenerateUniqueName(const std::string& base, const std::string& extension) const {
  std::string path;
  const int fd = CreateUniqueFile(base, extension, path);
  if (fd >= 0) ::close(fd);
  return path;
}

std::string CSizeDetectIni::GenerateTiffName(const std::string& name) const {
  if (!m_bTif || !FolderExists(m_sTifFolder)) return {};
  return GenerateUniqueName(m_sTifFolder + "SizeDetect" + name, ".tif");
}

std::string CSizeDetectIni::GenerateCsvName(const std::string& name) const {
  if (!m_bCsv || !FolderExists(m_sCsvFolder)) return {};
  return GenerateUniqueName(m_sCsvFolder + "SizeDetect" + name, ".csv");
}

// These dumps go to the log folder, yet the switch for the data dumps controls them.
std::string CSizeDetectIni::CppBase(const std::string& name) const {
  if (!m_bCsv || !FolderExists(m_sLogFolder)) return {};
  return m_sLogFolder + "CPP_" + name;
}

std::string CSizeDetectIni::GenerateCppName(const std::string& name, const std::string& extension) const {
  const std::string base = CppBase(name);
  return base.empty() ? std::string() : GenerateUniqueName(base, extension);
}

bool CSizeDetectIni::WriteCppDump(const std::string& name, const std::string& extension,
                                  const std::string& text) const {
  const std::string base = CppBase(name);
  if (base.empty()) return false;
  std::string path;
  const int fd = CreateUniqueFile(base, extension, path);
  if (fd < 0) return false;
  bool ok = true;
  // write may take only part of the text, so the loop goes on from done; an interrupted call is
  // repeated, and any other error or a count of 0 ends it as failed. An incomplete file is not
  // removed.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close stands first in the condition so that it also runs after a failed write; its own failure
  // makes the dump count as failed too.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace QX
