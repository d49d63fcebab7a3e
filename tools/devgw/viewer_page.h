// The static pages: the remote-desktop viewer (GET /viewer) and the console (GET /console), and the
// files they load, read from the web folder at each request (so an edit shows on reload) and sent with
// headers that keep the page to its own origin. The console's libraries come from the web folder's
// node_modules (installed by scripts/setup); only the files named here are served from it.
#pragma once

#include <string>
#include <string_view>

#include "devgw/gateway.h"

namespace kelto::devgw {

inline constexpr const char* kViewerPath = "/viewer";
inline constexpr const char* kViewerSocketPath = "/viewer/ws";
inline constexpr const char* kConsolePath = "/console";

// True for the targets either page is served under (a query string is ignored).
bool isViewerPath(std::string_view target);

// Answers one request under isViewerPath and logs one line about it.
HttpAnswer viewerFile(const std::string& webDir, const HttpRequestRecord& request, const std::string& peer);

}  // namespace kelto::devgw
