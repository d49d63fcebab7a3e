// The viewer's static page: GET /viewer and the files it loads, read from the web folder at each
// request (so an edit shows on reload) and sent with headers that keep the page to its own origin.
#pragma once

#include <string>
#include <string_view>

#include "devgw/gateway.h"

namespace kelto::devgw {

inline constexpr const char* kViewerPath = "/viewer";
inline constexpr const char* kViewerSocketPath = "/viewer/ws";

// True for the targets the page is served under (a query string is ignored).
bool isViewerPath(std::string_view target);

// Answers one request under isViewerPath and logs one line about it.
HttpAnswer viewerFile(const std::string& webDir, const HttpRequestRecord& request, const std::string& peer);

}  // namespace kelto::devgw
