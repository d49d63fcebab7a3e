// The probe modes' image files: an RGBA frame written as PNG.
#pragma once

#include <string>

#include "base/error.h"
#include "remote/frame.h"

namespace kelto::remote {

// Creates or truncates the file at path (permission bits 0666 before the umask where there are
// such bits) and writes frame into it as PNG. Errors name the operation and the path.
base::Result<void> writePng(const std::string& path, const Frame& frame);

}  // namespace kelto::remote
