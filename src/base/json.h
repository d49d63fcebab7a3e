// JSON on the wire: ordered outbound objects with invalid UTF-8 repaired, and strict field-by-field
// binding of inbound objects (type and range checked, unknown keys ignored).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelto::base {

using Json = nlohmann::ordered_json;

// Compact text; every byte of a string that is not well-formed UTF-8 becomes U+FFFD.
std::string dumpJson(const Json& value);

// Objects and arrays nested deeper than this are refused on input.
inline constexpr int kMaxJsonDepth = 64;

// Sets obj[key] only when the text is not empty (the "omitted when empty" rule).
void putIfNotEmpty(Json& obj, const char* key, const std::string& text);

// Parses text that must hold one JSON object, nested at most kMaxJsonDepth deep. Fails with
// "invalid JSON", "invalid JSON: nested deeper than 64 levels" or "not a JSON object".
Result<Json> parseJsonObject(std::string_view text);

// Binds fields of one parsed object. A key that is absent or null leaves the target as it is; a value
// of the wrong type or out of range records the first error, and ok() turns false.
class JsonBinder {
 public:
  explicit JsonBinder(const Json& object, bool caseInsensitiveKeys = false)
      : object_(object), caseInsensitive_(caseInsensitiveKeys) {}

  JsonBinder& text(std::string_view key, std::string& out);
  JsonBinder& boolean(std::string_view key, bool& out);
  // The value's JSON text as it is, whatever its type.
  JsonBinder& raw(std::string_view key, std::string& out);

  template <class T>
  JsonBinder& integer(std::string_view key, T& out) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return *this;
    using Limits = std::numeric_limits<T>;
    if (v->is_number_unsigned()) {
      if (auto u = v->get<std::uint64_t>(); u <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<T>(u);
        return *this;
      }
    } else if (v->is_number_integer()) {
      // Only negative values reach here: nlohmann stores non-negative integers as unsigned.
      if (auto s = v->get<std::int64_t>(); Limits::is_signed && s >= static_cast<std::int64_t>(Limits::min())) {
        out = static_cast<T>(s);
        return *this;
      }
    }
    return mismatch(key, "an integer in range");
  }

  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  const Json* find(std::string_view key) const;
  JsonBinder& mismatch(std::string_view key, std::string_view wanted);

  const Json& object_;
  bool caseInsensitive_;
  std::optional<Error> error_;
};

}  // namespace kelto::base
