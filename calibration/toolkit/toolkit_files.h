#pragma once

// How the calibration layer opens the files that others may reach: its log, the
// last-error file, INI, progress and result-database files often lie in shared folders.
// None is opened through a symbolic link; in a folder other users can write to, only a
// file of our own is read or written (the runtime's private-path rule); whole files are
// saved through a temporary that is renamed over the old file only when complete.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qx::calibration {

// The folder part of a path ("." when it has none), for the private-path checks.
std::string FolderOf(const std::string& path);

// A folder name as the calibration layer joins file names to it: with a '/' at its end
// unless it ends in a separator already; null or empty gives the empty text.
std::string FolderWithSlash(const char* folder);

// Opens a file for appending, creating it (mode 0644 less the umask) when missing.
// Null when it cannot be opened, when its name is a symbolic link, or when it lies in a
// shared folder and is not ours.
std::FILE* OpenFileForAppend(const std::string& path);

// Reads a whole regular file of at most `limit` bytes. False, with `text` empty, when it
// cannot be opened, is not a regular file, is a symbolic link, lies in a shared folder and
// is not ours, or holds more than `limit` bytes (then `*tooLarge` is set, when given).
bool ReadWholeFile(const std::string& path, std::string& text, std::size_t limit, bool* tooLarge = nullptr);

// Saves `text` as the whole file: written into a temporary beside it and renamed over
// it only when complete, so a crash or a full disk leaves the previous file. False when
// nothing was saved; the failure is noted (NoteWriteFailure).
bool SaveWholeFile(const std::string& path, std::string_view text);

// Calibration data files the toolkit writes in its program folder and "Temp/" (profiles,
// exports, recordings): opened for writing (truncated, or at the end with `append`),
// created (mode 0644 less the umask) when missing. Null when the name is a symbolic link
// or not a regular file, when the file has another name too (a hard link), when it
// belongs to another user, or when it lies in a
// shared folder and is not ours: another user's file is never written. A refusal is noted
// (NoteWriteFailure); so must be a failed write of the caller's.
std::FILE* OpenDataFileForWriting(const std::string& path, bool append);
// Opened for reading only when it is a regular file (a pipe or device at the name would
// hold the reader); null otherwise.
std::FILE* OpenDataFileForReading(const std::string& path);
// The length of an open regular file, or -1.
long long DataFileLength(std::FILE* file);

// ---- Files that could not be written ----
// A run's result file, log and data files are the host's record of the calibration: a
// failed write is noted here with the system's reason, and the run reports every file it
// could not write to its host when it ends (a success then is none).
struct WriteFailure {
  std::string path;
  std::string reason;
};
// Notes the first failure of each file (a bounded list); `error` is the errno the
// failing call left, 0 when a rule of ours refused the file. An empty path is no file.
void NoteWriteFailure(const std::string& path, int error);
// The failures noted since the last call, in the order they came; the list is emptied.
std::vector<WriteFailure> TakeWriteFailures();
// Why a file cannot be written, in the system's words: what is at its name (a link, a
// pipe or another special file, another user's file), else the text of `error`.
std::string WriteFailureReason(const std::string& path, int error);

}  // namespace qx::calibration
