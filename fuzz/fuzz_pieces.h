#pragma once

// Harnesses whose readers take several strings cut the input at NUL bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qx::fuzz {

// The next NUL-terminated piece from [*at, end); the rest when there is no NUL. Moves
// `at` past the piece and its NUL.
inline std::string Piece(const std::uint8_t*& at, const std::uint8_t* end) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
  const std::uint8_t* stop = nul != nullptr ? nul : end;
  std::string piece(reinterpret_cast<const char*>(at), static_cast<std::size_t>(stop - at));
  at = nul != nullptr ? nul + 1 : end;
  return piece;
}

}  // namespace qx::fuzz
