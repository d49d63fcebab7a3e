// Whole-file reads and atomic replacement.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace kelto::base {

// The directory that holds path: "." for a bare name, "/" for a name in the root.
std::string dirOf(const std::string& path);

// The whole file; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

// Creates or truncates path and writes bytes (no temporary file; for files nobody reads while written).
Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Replaces path whole: a temporary file named tempPrefix + random part + tempSuffix in the same
// directory is written, flushed, closed and renamed over path, and the directory is flushed so that
// the rename outlives a power cut. The temporary file is removed on every way out, so path always
// holds either its old or its new content; an error after the rename ("sync directory <dir>: ...")
// means the new content is in place but may not be durable yet.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                             std::string_view tempPrefix, std::string_view tempSuffix = {});

// Creates dir and its parents; new directories get mode (existing ones are left as they are) and are
// made durable by flushing the directory that holds each.
//
// On Windows a mode stands for what it can: one without the owner's write bit makes a file read-only,
// and one that gives the group and others nothing (0600, 0700) gives files and directories an access
// list of their own that lets in only the account the process runs as (a file that exists keeps its own).
Result<void> makeDirs(const std::string& dir, mode_t mode);

}  // namespace kelto::base
