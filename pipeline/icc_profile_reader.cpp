/*
 * Turns sizes below 1 or above INT_MAX into 0 before narrowing.
 */
#include "pipeline/icc_profile_reader.h"

#include <climits>

int CFileIccProfileReader::size() {
  const std::int64_t bytes = m_file.size();
  return bytes > 0 && bytes <= INT_MAX ? static_cast<int>(bytes) : 0;
}
