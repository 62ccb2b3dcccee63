#pragma once

#include <string>

namespace qx::testing {

// Whether a whole text matches a pattern of literal characters and placeholders, for
// texts that hold times and dates: "{d}" one digit, "{D}" one digit or blank, "{A}" one
// upper-case letter, "{a}" one lower-case letter. Every other character stands for itself.
bool MatchesPattern(const std::string& text, const std::string& pattern);

// Placeholders of common time stamps.
inline constexpr const char* kTimeOfDay = "{d}{d}:{d}{d}:{d}{d}";             // 21:49:08
inline constexpr const char* kAscTime = "{A}{a}{a} {A}{a}{a} {D}{d} {d}{d}:{d}{d}:{d}{d} {d}{d}{d}{d}";  // Wed Jun 30 21:49:08 1993

}  // namespace qx::testing
