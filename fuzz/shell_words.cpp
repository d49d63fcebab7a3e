// The terminal's shell-text splitting: any text splits or fails cleanly, and the words it gives,
// written back single-quoted, split into the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "terminal/pty.h"

using kelto::fuzz::check;

namespace {

std::string singleQuoted(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += '\'';
    for (char c : word) {
      if (c == '\'') {
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += '\'';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto words = kelto::terminal::splitWords(text);
  if (!words) {
    check(words.error().message().starts_with("split shell text "), "a failure names the text");
    return 0;
  }
  auto again = kelto::terminal::splitWords(singleQuoted(*words));
  check(again.has_value() && *again == *words, "quoted words split into the same words");
  return 0;
}
