/*
 * Gives the calibration layer its file and time helpers as free functions that keep no state
 * between calls. The last-error and settings checks build their paths from the program folder,
 * while the copy and naming helpers work on paths the caller passes. Time texts come from one
 * captured instant and feed both the last-error lines and the scanner log records. Results go into
 * caller buffers, mostly through a copy that cuts at kPathBuffer. The naming helpers look for a
 * free name but do not reserve it, so the caller creates the file or folder afterwards.
 */
#include "calibration/toolkit/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/date_time.h"
#include "calibration/toolkit/toolkit_files.h"
#include "runtime/port_functions.h"
#include "runtime/private_path.h"
#include "runtime/whole_file.h"

namespace {

constexpr const char* kLastErrorFile = "LastError.txt";
constexpr const char* kFactoryTestSettings = "Fct_trv6.INI";
// The copy buffer's largest size.
constexpr long kCopyChunk = 0xA00000;
constexpr int kMaxIncrement = 999;
constexpr std::size_t kRecordSize = 512;

// Writes at most 511 characters and the closing zero, so a buffer of kPathBuffer is enough for a
// text of any length. A longer text is cut without a sign to the caller.
void CopyText(const std::string& text, char* out) {
  if (out == nullptr) return;
  const std::size_t length = std::min(text.size(), kPathBuffer - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

std::string ProgramFile(const char* name) { return PortGetProgramPath() + (name != nullptr ? name : ""); }

bool EndsWithSeparator(const std::string& text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

// Anything at the name, a dangling link too, takes it.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// The result tells whether the folder text is empty, not whether it was copied: a null out still
// gets the answer.
bool GetProgramPath(char* out) {
  const std::string folder = PortGetProgramPath();
  CopyText(folder, out);
  return !folder.empty();
}

int GetApplicationDataFolder(char* out, char* /*application*/) {
  GetProgramPath(out);
  return 0;
}

namespace {

// "dd/mm-yyyy" and "hh:mm:ss" of one captured instant.
struct tStampTexts {
  // Room for any int in every field.
  char date[64];
  char time[80];
};

tStampTexts StampTexts() {
  // Both texts are built from this one object. Reading the clock twice could pair the old date
  // with the new time around midnight.
  const CDateTime now;
  const std::tm& local = now.Local();
  tStampTexts texts{};
  const int month = local.tm_mon + 1;
  // Tens and units are printed apart to keep leading zeros: day 7 gives "07", and March, tm_mon 2,
  // becomes month 3 and gives "03".
  std::snprintf(texts.date, sizeof texts.date, "%d%d/%d%d-%d", local.tm_mday / 10, local.tm_mday % 10, month / 10, month % 10,
                local.tm_year + 1900);
  std::snprintf(texts.time, sizeof texts.time, "%d%d:%d%d:%d%d", local.tm_hour / 10, local.tm_hour % 10, local.tm_min / 10,
                local.tm_min % 10, local.tm_sec / 10, local.tm_sec % 10);
  return texts;
}

// Copies a text that fits the caller's buffer of `size` characters.
void CopyStamp(const char* text, char* out, std::size_t size) {
  if (out == nullptr) return;
  // One place is kept for the closing zero: size 11 leaves ten characters, just enough for
  // "07/03-2024".
  const std::size_t length = strnlen(text, size - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

void GetTimeStamp(char* date, char* time) {
  const tStampTexts texts = StampTexts();
  CopyStamp(texts.date, date, 11);
  CopyStamp(texts.time, time, 9);
}

void GetDateTime(char* out) {
  const tStampTexts texts = StampTexts();
  const std::string both = std::string(texts.date) + " " + texts.time;
  CopyStamp(both.c_str(), out, 20);
}

void GetErrorText(int error, int handle, char* /*location*/) {
  if (error == 0) return;
  char text[kRecordSize] = {};
  // The buffer is zeroed beforehand because this hook writes nothing to it; the text logged next
  // is therefore empty.
  GetErrorTextReturn(error, handle, text, nullptr);
  log_msg(text, true);
  // The log message above is written in either case; the record below needs the factory settings
  // file in the program folder.
  if (!UsesFctTest_INI()) return;
  char date[16] = {};
  char time[16] = {};
  GetTimeStamp(date, time);
  // The record is cut to its buffer, as the scanner log takes it.
  char record[kRecordSize];
  const int length = std::snprintf(record, sizeof record, "Date:         %s\nTime:         %s\nError:        0x%4x\nText:         '%s'\n\n", date, time,
                static_cast<unsigned int>(error), text);
  if (length < 0) return;
  WriteScannerLog(record);
}

void GetErrorTextReturn(int /*error*/, int /*handle*/, char* /*text*/, char* /*extra*/) {}

bool UsesFctTest_INI() { return FileExistsInDir(kFactoryTestSettings); }

bool WriteScannerLog(char* /*text*/) { return true; }

bool PathToScannerLog(char* /*path*/) { return false; }

void GetTranslatedTextForTaskUse(int /*id*/, char* /*text*/) {}

void SaveLastErrorText(const char* text) {
  if (text == nullptr) return;
  std::FILE* file = qx::calibration::OpenFileForAppend(ProgramFile(kLastErrorFile));
  if (file == nullptr) return;
  char stamp[32] = {};
  GetDateTime(stamp);
  std::fprintf(file, "%s - %s\n", stamp, text);
  std::fclose(file);
}

void RemoveLastErrorText() {
  const std::string path = ProgramFile(kLastErrorFile);
  // The file is unlinked only if MayRemoveFileIn agrees for this folder and path. Neither a
  // refusal nor a failed unlink is reported.
  if (QX::MayRemoveFileIn(qx::calibration::FolderOf(path).c_str(), path.c_str())) ::unlink(path.c_str());
}

bool FileExistsInDir(const char* name) {
  // O_NONBLOCK keeps the open from waiting when the name is a pipe without a writer.
  const int fd = ::open(ProgramFile(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void GetFileName(const char* path, char* out) {
  if (path == nullptr) {
    CopyText("", out);
    return;
  }
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    // Both separators count, whatever their mix, and the last one wins: "a/b\c.txt" gives "c.txt"
    // and "dir/" gives the empty text.
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  CopyText(name, out);
}

long GetFileLength(const char* path) {
  if (path == nullptr) return 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat info {};
  // The size is taken from the opened descriptor, so it belongs to the very file that was opened.
  // Folders, pipes and devices count as 0.
  const long length = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<long>(info.st_size) : 0;
  ::close(fd);
  return length;
}

bool CopyFileToFolder(const char* path, const char* folder, int maxBytes, const char* prefix) {
  if (path == nullptr) return false;
  std::FILE* source = std::fopen(path, "rb");
  if (source == nullptr) return false;
  std::string target = folder != nullptr ? folder : "";
  if (!EndsWithSeparator(target)) target += '/';
  if (prefix != nullptr && *prefix != '\0') target += std::string(prefix) + "_";
  char name[kPathBuffer];
  GetFileName(path, name);
  target += name;

  // Stays -1 when the seek fails, which makes the result false. A length of 0 keeps ok true and
  // skips the copy.
  long length = -1;
  if (std::fseek(source, 0, SEEK_END) == 0) length = std::ftell(source);
  bool ok = length >= 0;
  if (ok && length >= 1) {
    long start = 0;
    // With 100 bytes and maxBytes 10 the copy starts at 90. A maxBytes of 0, or one not below the
    // length, leaves the start at 0.
    if (maxBytes >= 1 && maxBytes < length) start = length - maxBytes;
    long left = length - start;
    // Saved whole: a copy cut short never replaces an older copy.
    CWholeFile copy;
    ok = std::fseek(source, start, SEEK_SET) == 0 && copy.Create(target, 0644);
    // At least one byte is left here, so the buffer is not empty; an empty one would make want 0
    // and the loop endless.
    std::vector<char> buffer(static_cast<std::size_t>(std::min(left, kCopyChunk)));
    while (ok && left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(buffer.size())));
      // A short read or write clears ok, which ends the loop and skips the Commit below.
      ok = std::fread(buffer.data(), 1, want, source) == want && std::fwrite(buffer.data(), 1, want, copy.Stream()) == want;
      left -= static_cast<long>(want);
    }
    ok = ok && copy.Commit(false);
  }
  std::fclose(source);
  return ok;
}

bool IncrementFileName(const char* folder, char* name) {
  if (name == nullptr) return false;
  const std::string original(name, strnlen(name, kPathBuffer - 1));
  std::string stem;
  std::string extension;
  // These names have an empty stem and lose their first character: ".hidden" goes on as
  // "-1.hidden" and "x" as "-1.".
  if (original.size() < 2 || original[0] == '.') {
    extension = original.empty() ? "" : original.substr(1);
  } else {
    // The first dot splits the name, so "a.b.c" becomes "a-1.b.c". Without a dot the extension is
    // empty, yet the format below still adds the dot: "scan-1.".
    const std::size_t dot = original.find('.');
    stem = original.substr(0, dot);
    if (dot != std::string::npos) extension = original.substr(dot + 1);
  }
  std::string base = folder != nullptr ? folder : "";
  if (!EndsWithSeparator(base)) base += '/';
  if (!Exists(base + original)) return true;
  // Stem and extension come from a name of at most kPathBuffer - 1 characters, so the
  // numbered name always fits twice that.
  char numbered[2 * kPathBuffer + 16];
  for (int n = 1; n <= kMaxIncrement; ++n) {
    std::snprintf(numbered, sizeof numbered, "%s-%d.%s", stem.c_str(), n, extension.c_str());
    const std::string candidate = numbered;
    if (!Exists(base + candidate)) {
      CopyText(candidate, name);
      return true;
    }
  }
  return false;
}

bool IncrementPathName(char* path) {
  if (path == nullptr) return false;
  std::string base(path, strnlen(path, kPathBuffer - 1));
  // The number must follow the folder's name, not its separator: "run/" leads to "run_1/".
  if (EndsWithSeparator(base)) base.pop_back();
  // Whether a candidate is taken is asked of the folder itself, not by a probe file
  // created and removed in it: a fixed name in a folder others may share is not ours.
  for (int n = 0; n <= kMaxIncrement; ++n) {
    const std::string candidate = (n == 0 ? base : base + "_" + std::to_string(n)) + "/";
    // Asked without the trailing slash, because lstat on "run/" fails when run is a plain file,
    // and the taken name would look free.
    if (!Exists(candidate.substr(0, candidate.size() - 1))) {
      CopyText(candidate, path);
      return true;
    }
  }
  // All 1000 candidates are taken; path still holds what the caller passed.
  return false;
}

void RemoveInternalRelativePath(char* path) {
  if (path == nullptr) return;
  std::string text(path);
  if (text.size() < 3) return;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == '.' && text[i + 2] == '\\') text.erase(i + 1, 2);
  }
  // Each pass removes at least the two dots, so the loop ends. In "a\b\..\c" the dots are at 4,
  // end moves to 3 and the separator before "b" is at 1; erasing five characters from there leaves
  // "a\c".
  for (std::size_t dots = text.find(".."); dots != std::string::npos; dots = text.find("..")) {
    std::size_t end = dots;
    if (end > 0 && text[end - 1] == '\\') --end;
    const std::size_t separator = end > 0 ? text.rfind('\\', end - 1) : std::string::npos;
    // With no separator before the element, the cut begins at the start of the text: "a\..\b"
    // becomes "\b".
    const std::size_t start = separator == std::string::npos ? 0 : separator;
    text.erase(start, dots + 2 - start);
  }
  // Only ever shorter: the text fits where it was.
  std::memcpy(path, text.c_str(), text.size() + 1);
}

// The three hooks take any arguments and read none of them.
int ReadTrovix6__ini(...) { return 0; }
int WriteTrovix6__ini(...) { return 0; }
int ReadFct_trv6__ini(...) { return 0; }
