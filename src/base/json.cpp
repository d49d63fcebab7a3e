#include "base/json.h"

#include <strings.h>

namespace kelto::base {

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void putIfNotEmpty(Json& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

Result<Json> parseJsonObject(std::string_view text) {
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
