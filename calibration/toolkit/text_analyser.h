#pragma once

// Reads keyed values out of texts (inquiry dumps, scanner answers, setting files): line
// by line, by key, or one integer after a key.

#include <memory>
#include <string>

class CTextAnalyser {
 public:
  static constexpr int kLineBuffer = 10000;

  CTextAnalyser();
  // Copies the text (a null text changes nothing); lines start at its beginning.
  void SetText(const char* text);
  // One value read with the scanf-style format from the current line; the default when
  // it does not match. GetDouble reads a float ("%f"), so both results are rounded to
  // single precision.
  int GetInteger(const char* format, int defaultValue) const;
  double GetDouble(const char* format, double defaultValue) const;
  // The digits after the first occurrence of key and its separator, up to the line's
  // end, as one number; signs and other characters are passed over.
  int GetSingleInteger(const char* key, int defaultValue) const;
  // The next line into the line buffer (at most 9,999 characters); false at the end.
  bool GetNextLine();
  // The value after key (on its line, or on the next line that is not empty), without
  // blanks and tabs around it, into out (size characters with the terminator).
  bool GetTextValue(const char* key, char* out, int size, bool remember, bool fromRemembered);
  // The rest of the line after the remembered value, in a buffer shared by all analysers.
  char* GetCurrentLine();
  const char* Line() const { return m_line.get(); }

 private:
  std::unique_ptr<char[]> m_line;
  std::string m_text;
  int m_iLinePosition = -1;
  int m_iValuePosition = -1;
};
