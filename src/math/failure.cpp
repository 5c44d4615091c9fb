// math/failure.cpp: how a refused check becomes a failure message.
#include "math/failure.hpp"

namespace kestrane {

std::string quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string context_message(const std::string& context, const std::string& error_text) {
  return context + ": " + quoted(error_text);
}

}  // namespace kestrane
