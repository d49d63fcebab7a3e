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
  const char* name;
  const char* contentType;
};

constexpr PageFile kFiles[] = {
    {"/viewer", "viewer.html", "text/html; charset=utf-8"},
    {"/viewer/", "viewer.html", "text/html; charset=utf-8"},
    {"/viewer/viewer.js", "viewer.js", "text/javascript; charset=utf-8"},
    {"/viewer/viewer.css", "viewer.css", "text/css; charset=utf-8"},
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
void addPageHeaders(HttpAnswer& answer) {
  answer.headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "media-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
  };
}

}  // namespace

bool isViewerPath(std::string_view target) {
  target = withoutQuery(target);
  return target == kViewerPath || target.starts_with(std::string(kViewerPath) + "/");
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
    base::log::print(str(what, ": 404 (read viewer page: ", body.error().message(), ")"));
    return errorAnswer(404, "not_found");
  }
  HttpAnswer answer{200, file->contentType, std::move(*body)};
  addPageHeaders(answer);
  base::log::print(what + ": 200");
  return answer;
}

}  // namespace kelto::devgw
