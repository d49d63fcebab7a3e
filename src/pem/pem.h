// Reading certificate authorities from PEM text.
#pragma once

#include <string>
#include <string_view>

namespace kelto::pem {

// The PEM blocks of every certificate in text that parses, re-encoded; empty when there is none.
// Blocks of other kinds and damaged certificates are skipped.
std::string certificatesIn(std::string_view text);

}  // namespace kelto::pem
