#include "formats/file_icc_profile_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace QX {

bool CFileIccProfileReader::open() {
  m_file.Close();
  // Opened without waiting (a pipe would block the open until a writer came) and kept
  // only when it is a regular file, whose size bounds what is read.
  const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  m_file.m_pFile = ::fdopen(fd, "rb");
  if (m_file.m_pFile == nullptr) {
    ::close(fd);
    return false;
  }
  return true;
}

std::int64_t CFileIccProfileReader::size() { return CPortFile::Size(m_path); }

unsigned int CFileIccProfileReader::read(void* buffer, unsigned int count) {
  if (m_file.m_pFile == nullptr || buffer == nullptr) return 0;
  return static_cast<unsigned int>(m_file.Read(buffer, 1, count));
}

void CFileIccProfileReader::close() { m_file.Close(); }

std::string CImageColorManagement::GetProfileDescription(const std::string&) {
  throw std::runtime_error("CImageColorManagement::GetProfileDescription not implemented");
}

}  // namespace QX
