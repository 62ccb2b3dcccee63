/*
 * Searches a private copy of a text with two separate positions. GetNextLine moves the line
 * position and fills the buffer that GetInteger and GetDouble scan, so it has to be called before
 * them. GetTextValue can leave a value position, from which a later search or GetCurrentLine goes
 * on. GetSingleInteger uses neither and searches from the start.
 */
#include "calibration/toolkit/text_analyser.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsLineEnd(char ch) { return ch == '\n' || ch == '\r'; }
bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// A returned line stays valid until the next GetCurrentLine of whichever analyser.
char g_currentLine[CTextAnalyser::kLineBuffer];

}  // namespace

// The terminator lets GetInteger and GetDouble scan an empty line, and so answer the default,
// before a line was read.
CTextAnalyser::CTextAnalyser() : m_line(new char[kLineBuffer]) { m_line[0] = '\0'; }

void CTextAnalyser::SetText(const char* text) {
  if (text == nullptr) return;
  m_text = text;
  m_iLinePosition = 0;
}

int CTextAnalyser::GetInteger(const char* format, int defaultValue) const {
  int value = 0;
  // The format must hold exactly one int conversion, as one address is passed.
  if (format == nullptr || std::sscanf(m_line.get(), format, &value) != 1) return defaultValue;
  return value;
}

double CTextAnalyser::GetDouble(const char* format, double defaultValue) const {
  float value = 0.0f;
  // The format must use %f: %lf would write a double into this float.
  if (format == nullptr || std::sscanf(m_line.get(), format, &value) != 1) return static_cast<float>(defaultValue);
  return value;
}

int CTextAnalyser::GetSingleInteger(const char* key, int defaultValue) const {
  if (m_text.empty() || key == nullptr) return defaultValue;
  const std::size_t found = m_text.find(key);
  if (found == std::string::npos) return defaultValue;
  // Unsigned, so that a long run of digits wraps as the value's 32 bits would rather
  // than overflow.
  unsigned int value = 0;
  // The + 1 steps over the separator, whatever it is. "m_iA= 1 2x3" grows as 1, 12, 123; a key
  // that ends the text leaves the loop unentered and gives 0, not the default.
  for (std::size_t i = found + std::strlen(key) + 1; i < m_text.size() && !IsLineEnd(m_text[i]); ++i) {
    const char ch = m_text[i];
    if (ch >= '0' && ch <= '9') value = value * 10u + static_cast<unsigned int>(ch - '0');
  }
  return static_cast<int>(value);
}

bool CTextAnalyser::GetNextLine() {
  const std::size_t length = m_text.size();
  if (m_iLinePosition < 0 || static_cast<std::size_t>(m_iLinePosition) >= length) return false;
  std::size_t end = static_cast<std::size_t>(m_iLinePosition);
  while (end < length && !IsLineEnd(m_text[end])) ++end;
  // The copy is cut, but end already stands behind the whole line, so the rest does not come back
  // as a line of its own.
  const std::size_t copied = std::min<std::size_t>(end - m_iLinePosition, kLineBuffer - 1);
  std::memcpy(m_line.get(), m_text.data() + m_iLinePosition, copied);
  m_line[copied] = '\0';
  while (end < length && IsLineEnd(m_text[end])) ++end;
  m_iLinePosition = static_cast<int>(end);
  return true;
}

bool CTextAnalyser::GetTextValue(const char* key, char* out, int size, bool remember, bool fromRemembered) {
  const std::size_t length = m_text.size();
  const std::size_t start = fromRemembered && m_iValuePosition > 0 ? static_cast<std::size_t>(m_iValuePosition) : 0;
  if (key == nullptr || start >= length) return false;
  const std::size_t found = m_text.find(key, start);
  if (found == std::string::npos) return false;
  std::size_t i = found + std::strlen(key);
  while (i < length && IsBlank(m_text[i])) ++i;
  // A key at the end of its line takes its value from the next line that is not empty.
  while (i < length && IsLineEnd(m_text[i])) ++i;
  while (i < length && IsBlank(m_text[i])) ++i;
  std::size_t end = i;
  while (end < length && !IsLineEnd(m_text[end])) ++end;
  std::size_t stop = end;
  // Without a usable buffer the value is still found and its position can be remembered.
  if (out != nullptr && size >= 1) {
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    if (end - i > room) stop = i + room;
    std::size_t copied = stop - i;
    std::memcpy(out, m_text.data() + i, copied);
    while (copied > 0 && IsBlank(out[copied - 1])) --copied;
    out[copied] = '\0';
  }
  // On a cut value this is the place of the cut, not the line's end. A lookup that finds nothing
  // returns earlier and keeps the old position.
  m_iValuePosition = remember ? static_cast<int>(stop) : -1;
  return true;
}

char* CTextAnalyser::GetCurrentLine() {
  g_currentLine[0] = '\0';
  if (m_iValuePosition < 1) return g_currentLine;
  const std::size_t length = m_text.size();
  // Skips the character the value stopped at: after "first" cut from "first rest" this is the
  // blank, and "rest" is returned.
  const std::size_t from = static_cast<std::size_t>(m_iValuePosition) + 1;
  if (from > length) return g_currentLine;
  std::size_t end = from;
  while (end < length && m_text[end] != '\n') ++end;
  const std::size_t copied = std::min<std::size_t>(end - from, kLineBuffer - 1);
  std::memcpy(g_currentLine, m_text.data() + from, copied);
  g_currentLine[copied] = '\0';
  m_iValuePosition = static_cast<int>(end);
  return g_currentLine;
}
