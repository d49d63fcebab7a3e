#include "base/error.h"

#include <cctype>
#include <cstring>

namespace kelto::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::sentinel(std::string message) { return Error(std::move(message)); }

Error Error::wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  std::string text;
  text.reserve(prefix.size() + cause.message().size() + suffix.size());
  text.append(prefix).append(cause.message()).append(suffix);
  Error e(std::move(text));
  e.node_->cause = cause.node_;
  return e;
}

bool is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(text));
}

}  // namespace kelto::base
