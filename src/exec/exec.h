// Command jobs: runs one command through the system shell and streams its output while it runs.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "job/job.h"

namespace kelto::exec {

// Runs request.command through the system's shell: `/bin/sh -c <command>` in a process group of its
// own on POSIX, `powershell.exe -NoProfile -NonInteractive -Command <command>` (found on PATH) in a
// job object of its own on Windows; standard input is the null device, the environment and working
// directory are the agent's. Each piece of standard output or standard error (at most 4096 bytes,
// raw) goes to emit as it arrives; emit is never called concurrently and never after run has
// returned. request.shell and request.runAs are not acted on.
//
// Returns the exit status (128+N for a death by signal N; on Windows all 32 bits of the status) with
// no error; -1 and the context's error when ctx ends first, in which case the whole process group
// (job object) is killed at once; -1 and the error when the shell cannot be started.
//
// THREAD-SAFETY: any number of jobs may run at once from any threads; they share nothing.
std::pair<job::ExitCode, std::optional<base::Error>> run(const base::ContextPtr& ctx, const job::Request& request,
                                               const std::function<void(const job::Chunk&)>& emit);

}  // namespace kelto::exec
