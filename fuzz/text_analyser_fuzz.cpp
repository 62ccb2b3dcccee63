// The calibration text analyser over any text: every line read with integer and float
// formats, one integer after a key, and keyed values with and without a remembered
// position, into a buffer of the size the input asks for.
//
// Input: one byte, the value buffer size (0 counts as 1); the key, a NUL; the text (cut
// at its first NUL, as a text is). A missing NUL leaves the text empty.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/toolkit/text_analyser.h"
#include "fuzz/fuzz_pieces.h"

using qx::fuzz::Piece;

namespace {

void CheckTerminated(const char* text, std::size_t size) {
  if (std::memchr(text, 0, size) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int valueSize = data[0] == 0 ? 1 : data[0];
  const std::uint8_t* at = data + 1;
  const std::uint8_t* end = data + size;
  const std::string key = Piece(at, end);
  const std::string text = Piece(at, end);

  CTextAnalyser analyser;
  analyser.SetText(text.c_str());
  while (analyser.GetNextLine()) {
    CheckTerminated(analyser.Line(), CTextAnalyser::kLineBuffer);
    analyser.GetInteger("%d", 0);
    analyser.GetInteger("m_iA=%d", 0);
    analyser.GetDouble("%f", 0.0);
    analyser.GetDouble("v %f", 0.0);
  }
  analyser.GetSingleInteger(key.c_str(), -1);

  std::vector<char> value(static_cast<std::size_t>(valueSize));
  for (const bool remember : {true, false}) {
    for (int round = 0; round < 4; ++round) {
      if (!analyser.GetTextValue(key.c_str(), value.data(), valueSize, remember, round > 0)) break;
      CheckTerminated(value.data(), value.size());
      const std::size_t length = std::strlen(value.data());
      if (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) std::abort();
      CheckTerminated(analyser.GetCurrentLine(), CTextAnalyser::kLineBuffer);
    }
  }
  return 0;
}
