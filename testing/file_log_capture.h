#pragma once

// Routes "File.log" into a text for the life of the object, so tests can check what a
// reader or writer logged without writing a log file.

#include <string>

#include "runtime/file_log.h"

namespace qx::testing {

class ScopedFileLogCapture {
 public:
  ScopedFileLogCapture();
  ~ScopedFileLogCapture();
  ScopedFileLogCapture(const ScopedFileLogCapture&) = delete;
  ScopedFileLogCapture& operator=(const ScopedFileLogCapture&) = delete;

  // Everything logged since construction or Clear.
  std::string Text() const;
  void Clear();

 private:
  tVFileLogFunction m_previous;
};

}  // namespace qx::testing
