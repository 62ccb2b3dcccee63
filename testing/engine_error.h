#pragma once

// The text of the engine error a call raises (engine errors are thrown as constant
// texts), or an empty text when it raises none.

#include <string>

namespace qx::testing {

template <typename Call>
std::string RaisedEngineError(Call&& call) {
  try {
    call();
  } catch (const char* text) {
    return text;
  }
  return "";
}

}  // namespace qx::testing
