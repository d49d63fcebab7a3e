// Errors as values: a message, an optional wrapped cause, an identity for sentinels and an
// optional typed detail, so callers can match an error through any number of wraps.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelto::base {

class Error {
 public:
  explicit Error(std::string message);

  // A sentinel: an error whose identity survives wrapping (see is()).
  static Error sentinel(std::string message);

  // An error carrying a typed value that as<T>() finds again through wraps.
  template <class T>
  static Error withDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.node_->detail = std::move(detail);
    return e;
  }

  // "prefix" + cause's text, with cause kept for is() and as().
  static Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix = {});

  const std::string& message() const { return node_->message; }

  friend bool is(const Error& err, const Error& target);
  template <class T>
  friend const T* as(const Error& err);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  std::shared_ptr<Node> node_;
};

// True when err is target or wraps it; identity, not text, decides.
bool is(const Error& err, const Error& target);

template <class T>
const T* as(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (const T* v = std::any_cast<T>(&n->detail)) return v;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

inline Unexpected fail(std::string message) { return Unexpected(Error(std::move(message))); }
inline Unexpected fail(Error err) { return Unexpected(std::move(err)); }

// The text of the C library's errno value, as strerror gives it, lower-cased like Go's syscall texts.
std::string errnoText(int err);

// An operating-system error in the form "<op> <path>: <reason>".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace kelto::base
