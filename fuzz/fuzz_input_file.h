#pragma once

// The readers take file names: a harness hands them its input as an anonymous
// in-memory file, named through /proc/self/fd, created once per process.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qx::fuzz {

class InputFile {
 public:
  InputFile() : m_fd(::memfd_create("qx_fuzz_input", 0)) {}
  // The path of a file holding exactly `data`.
  std::string Hold(const std::uint8_t* data, std::size_t size) {
    if (m_fd < 0 || ::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) return {};
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(m_fd, data + done, size - done);
      if (n <= 0) return {};
      done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(m_fd);
  }

 private:
  int m_fd;
};

}  // namespace qx::fuzz
