/*
 * Swaps the global log function for one that appends each formatted message to a mutex-guarded
 * string. All captures share that string and each saves the function it replaced, so nested
 * captures must end in reverse order.
 */
#include "testing/file_log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qx::testing {
namespace {

std::mutex g_mutex;
std::string g_text;

void Capture(const char* format, va_list arguments) {
  va_list copy;
  // Measuring uses up an argument list, so it runs on a copy and the original stays usable for the
  // second pass.
  va_copy(copy, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<std::size_t>(size));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_text += text;
}

}  // namespace

ScopedFileLogCapture::ScopedFileLogCapture() : m_previous(vFileLogW) {
  Clear();
  vFileLogW = Capture;
}

ScopedFileLogCapture::~ScopedFileLogCapture() { vFileLogW = m_previous; }

std::string ScopedFileLogCapture::Text() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_text;
}

void ScopedFileLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_text.clear();
}

}  // namespace qx::testing
