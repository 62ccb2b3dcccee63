#pragma once

// The three maps of the access library's result namespace, kept as runs: the keys
// first..last map to the ids firstId..firstId + (last - first). Keys are unique within
// each map.

#include <cstddef>
#include <optional>
#include <span>

namespace OrmResultKestrelNS {

struct tResultMapRun {
  int m_iFirstKey;
  int m_iLastKey;
  unsigned short m_usFirstId;
};

// Library return codes of the flat interface -> rows of the library table (29 keys).
extern const tResultMapRun kReturnCodeMap[29];
// ASC x 256 + ASCQ -> rows of the scanner table (129 keys).
extern const tResultMapRun kAscAscqMap[47];
// Scanner diagnostics error codes -> rows of the scanner table (321 keys).
extern const tResultMapRun kDiagnosticsMap[72];

// The record id that a map gives for a key, if the key is in the map.
std::optional<unsigned short> LookUpResultMap(std::span<const tResultMapRun> map, int key);

}  // namespace OrmResultKestrelNS
