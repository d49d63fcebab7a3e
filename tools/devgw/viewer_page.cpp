#include "devgw/viewer_page.h"

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "devgw/router.h"

namespace kelto::devgw {

namespace {

using base::str;

struct PageFile {
  const char* target;
  const char* name;  // under the web folder
  const char* contentType;
};

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kScript = "text/javascript; charset=utf-8";
constexpr const char* kStyle = "text/css; charset=utf-8";

constexpr PageFile kFiles[] = {
    {"/viewer", "viewer.html", kHtml},
    {"/viewer/", "viewer.html", kHtml},
    {"/viewer/viewer.js", "viewer.js", kScript},
    {"/viewer/viewer.css", "viewer.css", kStyle},
    {"/viewer/desktop.js", "desktop.js", kScript},
    {"/console", "console.html", kHtml},
    {"/console/", "console.html", kHtml},
    {"/console/console.css", "console.css", kStyle},
    {"/console/console.js", "console.js", kScript},
    {"/console/console_agents.js", "console_agents.js", kScript},
    {"/console/console_jobs.js", "console_jobs.js", kScript},
    {"/console/console_terminal.js", "console_terminal.js", kScript},
    {"/console/console_files.js", "console_files.js", kScript},
    {"/console/console_desktop.js", "console_desktop.js", kScript},
    {"/console/console_updates.js", "console_updates.js", kScript},
    {"/console/desktop.js", "desktop.js", kScript},
    {"/console/lib/uPlot.min.css", "node_modules/uplot/dist/uPlot.min.css", kStyle},
    {"/console/lib/uPlot.iife.min.js", "node_modules/uplot/dist/uPlot.iife.min.js", kScript},
    {"/console/lib/xterm.css", "node_modules/@xterm/xterm/css/xterm.css", kStyle},
    {"/console/lib/xterm.js", "node_modules/@xterm/xterm/lib/xterm.js", kScript},
    {"/console/lib/addon-fit.js", "node_modules/@xterm/addon-fit/lib/addon-fit.js", kScript},
};

std::string_view withoutQuery(std::string_view target) { return target.substr(0, target.find('?')); }

const PageFile* findFile(std::string_view target) {
  target = withoutQuery(target);
  for (const PageFile& f : kFiles) {
    if (target == f.target) return &f;
  }
  return nullptr;
}

// The page talks only to its own origin and may not be framed by another (it controls a machine).
// The console's terminal writes its colours and cell sizes into <style> elements of its own making, so
// that page takes inline styles; they run no code, and with nothing but its own origin to load from,
// a style cannot carry anything away.
void addPageHeaders(HttpAnswer& answer, bool inlineStyles) {
  answer.headers = {
      {"Content-Security-Policy",
       str("default-src 'none'; script-src 'self'; style-src 'self'", inlineStyles ? " 'unsafe-inline'" : "",
           "; img-src 'self' data:; connect-src 'self'; media-src 'self' blob:; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'")},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
  };
}

}  // namespace

bool isViewerPath(std::string_view target) {
  target = withoutQuery(target);
  for (std::string_view page : {kViewerPath, kConsolePath}) {
    if (target == page || (target.starts_with(page) && target.substr(page.size()).starts_with('/'))) return true;
  }
  return false;
}

HttpAnswer viewerFile(const std::string& webDir, const HttpRequestRecord& request, const std::string& peer) {
  const std::string what = str("devgw: ", base::quote(request.method), " ", base::quote(request.target), " from ", peer);
  const PageFile* file = findFile(request.target);
  if (file == nullptr) {
    base::log::print(what + ": 404");
    return errorAnswer(404, "not_found");
  }
  if (request.method != "GET") {
    base::log::print(what + ": 405");
    return errorAnswer(405, "method_not_allowed");
  }
  const std::string path = webDir + "/" + file->name;
  auto body = base::readFile(path);
  if (!body) {
    base::log::print(str(what, ": 404 (read page file: ", body.error().message(),
                         std::string_view(file->name).starts_with("node_modules/")
                             ? "; scripts/setup installs the console's libraries)"
                             : ")"));
    return errorAnswer(404, "not_found");
  }
  HttpAnswer answer{200, file->contentType, std::move(*body)};
  addPageHeaders(answer, std::string_view(file->target).starts_with(kConsolePath));
  base::log::print(what + ": 200");
  return answer;
}

}  // namespace kelto::devgw
