#include "base/json.h"

#include <strings.h>

#include <vector>

#include "base/utf8.h"

namespace kelto::base {
namespace {

void repairStrings(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      auto& text = v->get_ref<std::string&>();
      if (!isValidUtf8(text)) text = repairUtf8(text);
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

// True when brackets open deeper than limit. The JSON library parses without recursion but writes
// and compares values recursively, so a peer's [[[[...]]]] must never become a value.
bool nestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string: to its closing quote, past any escaped character.
        for (i = text.find_first_of("\\\"", i + 1); i < text.size() && text[i] == '\\';
             i = text.find_first_of("\\\"", i + 2)) {
        }
        if (i >= text.size()) return false;  // unterminated: the parser reports it
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::string dumpJson(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    // The library would replace a whole broken sequence with one U+FFFD; the rule is one per byte.
    Json repaired = value;
    repairStrings(repaired);
    return repaired.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

void putIfNotEmpty(Json& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

Result<Json> parseJsonObject(std::string_view text) {
  if (nestedDeeperThan(text, kMaxJsonDepth)) {
    return fail("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("invalid JSON");
  if (!value.is_object()) return fail("not a JSON object");
  return value;
}

const Json* JsonBinder::find(std::string_view key) const {
  auto exact = object_.find(key);
  if (exact != object_.end()) return &*exact;
  if (!caseInsensitive_) return nullptr;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return &it.value();
    }
  }
  return nullptr;
}

JsonBinder& JsonBinder::mismatch(std::string_view key, std::string_view wanted) {
  if (!error_) {
    error_ = Error("json: field " + std::string(key) + " is not " + std::string(wanted));
  }
  return *this;
}

JsonBinder& JsonBinder::text(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) return mismatch(key, "a string");
  out = v->get<std::string>();
  return *this;
}

JsonBinder& JsonBinder::boolean(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) return mismatch(key, "a boolean");
  out = v->get<bool>();
  return *this;
}

JsonBinder& JsonBinder::raw(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (v == nullptr) return *this;
  out = dumpJson(*v);
  return *this;
}

}  // namespace kelto::base
