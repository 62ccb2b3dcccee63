/*
 * Walks text and pattern side by side, one text character per step, while a placeholder uses up
 * three pattern characters.
 */
#include "testing/text_pattern.h"

#include <cctype>

namespace qx::testing {

bool MatchesPattern(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (std::size_t p = 0; p < pattern.size(); ++t) {
    if (t >= text.size()) return false;
    const unsigned char ch = static_cast<unsigned char>(text[t]);
    // A brace with no closing brace two places on is a literal; a placeholder with an unknown
    // letter fails the match.
    if (pattern[p] == '{' && p + 2 < pattern.size() && pattern[p + 2] == '}') {
      bool ok = false;
      switch (pattern[p + 1]) {
        case 'd': ok = std::isdigit(ch) != 0; break;
        case 'D': ok = std::isdigit(ch) != 0 || ch == ' '; break;
        case 'A': ok = std::isupper(ch) != 0; break;
        case 'a': ok = std::islower(ch) != 0; break;
        default: return false;
      }
      if (!ok) return false;
      p += 3;
      continue;
    }
    if (text[t] != pattern[p]) return false;
    ++p;
  }
  // Text left over after the pattern ends is a mismatch.
  return t == text.size();
}

}  // namespace qx::testing
