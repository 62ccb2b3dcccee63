#include "formats/file_icc_profile_reader.h"

#include <stdexcept>

namespace QX {

bool CFileIccProfileReader::open() { return m_file.Open(m_path, CPortFile::eModeRead, true); }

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
