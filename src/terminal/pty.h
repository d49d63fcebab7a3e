// Private to the terminal package: what the manager needs of one running terminal, the platform's
// way of opening one, and the shell-text splitting they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelto::terminal {

// One shell on its own pseudo terminal.
//
// THREAD-SAFETY: kill, resize and write may be called from any thread, also while the output task
// is blocked in read; read and wait belong to the output task alone.
class PtyProcess {
 public:
  virtual ~PtyProcess() = default;

  // Kills the shell's process group (on Windows its job object) and ends reads; only the first call
  // acts, and none acts once the shell has been reaped.
  virtual void kill() = 0;
  // The next output, at most buf.size() bytes; 0 once reads have ended (shell gone or killed).
  // The read that ends also closes the terminal, so no descriptor is used after that.
  virtual base::Result<std::size_t> read(std::span<char> buf) = 0;
  virtual base::Result<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Reaps the shell: its exit code, 128+N after signal N, -1 when it was killed or cannot be read.
  virtual std::int64_t wait() = 0;
  // Writes all of data unless the terminal closes first or its program takes no input for 5 seconds;
  // the rest is then dropped, and later writes drop what does not fit at once until it takes some.
  virtual base::Result<std::size_t> write(std::string_view data) = 0;
};

inline constexpr std::uint16_t kInitialCols = 80;
inline constexpr std::uint16_t kInitialRows = 40;

// Splits a shell text into words as a POSIX shell would, without any expansion: single quotes,
// double quotes (where a backslash escapes $ ` " \ and newline) and backslash outside quotes.
base::Result<std::vector<std::string>> splitWords(std::string_view text);

// Starts the shell text (the account's login shell when empty) on a new terminal of 80x40; on
// Windows the text is the whole command line, powershell.exe when empty, on a pseudo console.
// Fails without starting anything when the program cannot be found or executed.
base::Result<std::unique_ptr<PtyProcess>> openPty(const std::string& shell);

}  // namespace kelto::terminal
