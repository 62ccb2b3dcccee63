#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/port_file.h"

// A file saved whole. Everything is written into a private temporary file in the target's
// folder, created under a name of its own (exclusively, never through a symbolic link,
// mode 0666 less the umask, or the mode its creator asks) and open for reading and writing; only a complete file is
// renamed over the target. A failure, a cancel or the destruction of an unfinished file
// removes the temporary and leaves whatever was at the target as it was. The rename
// replaces a symbolic link at the target itself, never the file it points to.
// Operations throw nothing; they report failure through their result.
class CWholeFile {
 public:
  CWholeFile() = default;
  ~CWholeFile() { Discard(); }
  CWholeFile(const CWholeFile&) = delete;
  CWholeFile& operator=(const CWholeFile&) = delete;

  // Discards a file still under way, then creates the temporary for `path`. False when it
  // cannot be created (the folder does not exist or cannot be written) and when something
  // other than a file or a symbolic link is at `path` (a device, a pipe, a folder), which
  // the rename would replace.
  // `mode` gives the permissions before the umask: 0600 keeps a debug dump private.
  bool Create(const std::string& path, unsigned int mode = 0666);
  bool IsOpen() const { return m_file.m_pFile != nullptr; }
  // The temporary's buffered stream; positioned, read and written directly by the caller.
  CPortFile& File() { return m_file; }
  std::FILE* Stream() const { return m_file.m_pFile; }
  // The target given to Create, and the temporary's own path (empty when none exists).
  const std::string& Path() const { return m_path; }
  const std::string& TemporaryPath() const { return m_temporary; }

  // Cuts the file to `size` bytes when it is longer (buffered bytes are written first); a
  // shorter file is left alone. False when writing or cutting fails.
  bool CutTo(std::int64_t size);
  // Writes out the buffered bytes, closes the temporary and renames it over the target;
  // with `forceToDisk` the data is forced to the storage device (fsync) before the
  // rename, so that the new file survives a power loss too (the owner's "commit file").
  // False when any step failed: the temporary is then gone and the target unchanged.
  bool Commit(bool forceToDisk);
  // The same, but under `path` and only while nothing of that name exists. When the name
  // is taken, `taken` is set and the finished temporary is kept for another name;
  // on any other failure it is removed.
  bool CommitNew(const std::string& path, bool forceToDisk, bool& taken);
  // Closes and removes the temporary; the target stays as it was. Nothing open: nothing.
  void Discard();

  // For measurement only, by the benchmarks and tests linked with the library's objects
  // (the shared library does not export it): while on, files created from then on are
  // written straight into the target, truncated at Create, and Commit only closes them,
  // so that the cost of saving whole can be set beside the old way in the same run.
  // Discard then leaves the partial target, as the old way did. Off by default.
  static void SetWriteInPlaceForMeasurement(bool inPlace);

 private:
  // Flushes, forces (when asked) and closes the temporary once; false when any of it failed.
  bool Complete(bool forceToDisk);
  // The measurement-only way of Create: the target itself, truncated.
  bool CreateInPlace(const std::string& path);

  CPortFile m_file;
  std::string m_path;
  std::string m_temporary;
  bool m_complete = false;  // the temporary is written (and forced) and closed
  bool m_inPlace = false;   // written straight into the target (measurement only)
};
