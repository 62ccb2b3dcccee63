/*
 * Writes log text to files by two separate paths. CLogStream hands its characters to a
 * CLogFileBuffer, which collects them and passes them to write() when it is full, flushed or
 * closed. CLazyLogFile formats printf-style text into a stdio file that its first write opens. It
 * holds its mutex in Put and Close; the stream and its buffer take no lock, so threads that share
 * one must take turns.
 */
#include "runtime/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "runtime/global_vars.h"

namespace QX {

// ---- CLogFileBuffer --------------------------------------------------------------------

CLogFileBuffer::CLogFileBuffer(int fd) : m_iFd(fd) { setp(m_buffer, m_buffer + sizeof(m_buffer)); }

CLogFileBuffer::~CLogFileBuffer() { Close(); }

// Repeats write() because it may take only part: of 1000 buffered bytes, 600 written leave 400 for
// the next round. An interrupted call is retried, but a result of 0 counts as failure, since
// retrying it could loop forever.
bool CLogFileBuffer::WriteOut() {
  const char* data = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  bool ok = m_iFd >= 0;
  while (ok && left > 0) {
    const ssize_t written = ::write(m_iFd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // What could not be written is dropped, so a full disk does not grow the buffer.
  setp(m_buffer, m_buffer + sizeof(m_buffer));
  return ok;
}

// Runs when a character finds the buffer full, as the 1025th does. WriteOut empties the buffer
// first, so there is room for ch; an eof argument only flushes, and not_eof turns it into a value
// that means success.
CLogFileBuffer::int_type CLogFileBuffer::overflow(int_type ch) {
  if (!WriteOut()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int CLogFileBuffer::sync() { return WriteOut() ? 0 : -1; }

bool CLogFileBuffer::Close() {
  if (m_iFd < 0) return true;
  const bool written = WriteOut();
  const bool closed = ::close(m_iFd) == 0;
  // Reset even when close fails, so the destructor's later call returns at once and does not close
  // a descriptor number that may have been reused.
  m_iFd = -1;
  return written && closed;
}

// ---- CLogStream ------------------------------------------------------------------------

CLogStream::CLogStream() : std::ostream(nullptr) {}

CLogStream::~CLogStream() { close(); }

void CLogStream::open(const char* path, bool append) {
  if (m_pBuffer != nullptr) {
    setstate(std::ios_base::failbit);
    return;
  }
  const int fd = OpenLogFileDescriptor(path, append);
  if (fd < 0) {
    setstate(std::ios_base::failbit);
    return;
  }
  m_pBuffer = new CLogFileBuffer(fd);
  rdbuf(m_pBuffer);
  clear();
}

void CLogStream::close() {
  if (m_pBuffer == nullptr) return;
  const bool closed = m_pBuffer->Close();
  // Without a buffer the stream stays bad, so later writes are dropped.
  rdbuf(nullptr);
  delete m_pBuffer;
  m_pBuffer = nullptr;
  // Set last, because rdbuf(nullptr) resets the error state.
  if (!closed) setstate(std::ios_base::failbit);
}

// ---- CLazyLogFile ----------------------------------------------------------------------

void CLazyLogFile::Write(const char* format, va_list args) { Put(format, args, false); }

void CLazyLogFile::WriteLine(const char* format, va_list args) { Put(format, args, true); }

void CLazyLogFile::Put(const char* format, va_list args, bool endLine) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pFile == nullptr) {
    const std::string path = CGlobalVars::Instance().m_sLogPath + m_name;
    m_pFile = OpenLogFile(path.c_str(), "wt");
    if (m_pFile == nullptr) return;
  }
  if (format == nullptr) return;
  if (!endLine) {
    std::vfprintf(m_pFile, format, args);
  } else {
    // The text's last character decides, so it is formatted first; a message rarely
    // outgrows the stack buffer.
    char shortText[512];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass gets a copy and args stays fresh
    // for the longer pass below.
    va_copy(copy, args);
    const int length = std::vsnprintf(shortText, sizeof shortText, format, copy);
    va_end(copy);
    // An empty text or a formatting error writes nothing, which also keeps the index length - 1 in
    // range.
    if (length <= 0) return;
    std::string longText;
    const char* text = shortText;
    // The length leaves out the terminator: 511 characters fit in 512 bytes, 512 do not.
    if (static_cast<std::size_t>(length) >= sizeof shortText) {
      longText.resize(static_cast<std::size_t>(length) + 1);
      std::vsnprintf(longText.data(), longText.size(), format, args);
      text = longText.c_str();
    }
    std::fwrite(text, 1, static_cast<std::size_t>(length), m_pFile);
    if (text[length - 1] != '\n') std::fputc('\n', m_pFile);
  }
  std::fflush(m_pFile);
}

// The lock keeps another thread's write from using a closed stream. With the pointer cleared, the
// next Put opens with "wt" again and so truncates a file of that name in the folder then set.
void CLazyLogFile::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_pFile = nullptr;
}

}  // namespace QX
