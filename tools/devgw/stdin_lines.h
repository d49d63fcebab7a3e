// Standard input as the console's source of lines, with a way to stop waiting for the next one.
//
// THREAD-SAFETY: next() belongs to one reading thread; stop() may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace kelto::devgw {

class StdinLines {
 public:
  // True when standard input is a pipe, or a terminal whose foreground this process is: a place an
  // operator or a program types into. A background job reading its terminal would only be stopped.
  static bool usable();

  StdinLines();
  ~StdinLines();
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

  // The next line without its line feed; nothing at the end of input or after stop(). A read error
  // also ends the input, with its text in error().
  std::optional<std::string> next();
  void stop();
  const std::optional<base::Error>& error() const { return error_; }

 private:
  int wake_[2] = {-1, -1};  // stop() writes to [1]; next() watches [0] beside standard input
  std::string pending_;
  bool eof_ = false;
  std::optional<base::Error> error_;
};

}  // namespace kelto::devgw
