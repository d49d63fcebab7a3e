#include "selfupdate/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"

namespace kelto::selfupdate {

const base::Error ErrNoPersistedState = base::Error::sentinel("selfupdate: no persisted state");

namespace {

// The file belongs to the watchdog alone; its directory stays readable like the rest of the data tree.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0755;
constexpr const char* kTempPrefix = ".state-";
constexpr const char* kTempSuffix = ".tmp";

base::Result<std::string> encode(const State& s) {
  base::Json obj = base::Json::object();
  obj["good"] = s.good;
  obj["active"] = s.active;
  obj["candidate"] = s.candidate;
  obj["phase"] = s.phase;
  base::putIfNotEmpty(obj, "candidateVersion", s.candidateVersion);
  base::putIfNotEmpty(obj, "sha256", s.candidateSHA256);
  if (s.deadlineUnix != 0) obj["deadlineUnix"] = s.deadlineUnix;
  obj["restartCount"] = s.restartCount;
  try {
    return obj.dump(2, ' ', false, base::Json::error_handler_t::replace);
  } catch (const base::Json::exception& e) {
    return base::fail(e.what());
  }
}

base::Result<State> decode(const std::string& text) {
  base::Json value = base::Json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return base::fail(text.find_first_not_of(" \t\r\n") == std::string::npos ? "unexpected end of JSON input"
                                                                               : "invalid JSON");
  }
  State s;
  if (value.is_null()) return s;
  if (!value.is_object()) return base::fail("not a JSON object");
  base::JsonBinder bind(value, /*caseInsensitiveKeys=*/true);
  bind.text("good", s.good)
      .text("active", s.active)
      .text("candidate", s.candidate)
      .text("phase", s.phase)
      .text("candidateVersion", s.candidateVersion)
      .text("sha256", s.candidateSHA256)
      .integer("deadlineUnix", s.deadlineUnix)
      .integer("restartCount", s.restartCount);
  if (!bind.ok()) return base::fail(*bind.error());
  return s;
}

}  // namespace

base::Result<State> FileStore::load() {
  auto text = base::readFile(path_);
  if (!text) {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return base::fail(ErrNoPersistedState);
    return base::fail(base::Error::wrap("selfupdate: read state: ", text.error()));
  }
  auto state = decode(*text);
  if (!state) return base::fail(base::Error::wrap("selfupdate: decode state: ", state.error()));
  return state;
}

base::Result<void> FileStore::save(const State& state) {
  auto text = encode(state);
  if (!text) return base::fail(base::Error::wrap("selfupdate: encode state: ", text.error()));
  if (auto r = base::makeDirs(base::dirOf(path_), kDirMode); !r) return r;
  return base::writeFileAtomic(path_, *text, kFileMode, kTempPrefix, kTempSuffix);
}

base::Result<std::vector<std::string>> FileStore::discardPartialWrites() {
  return removeTemporaries(base::dirOf(path_), kTempPrefix, kTempSuffix);
}

base::Result<std::vector<std::string>> removeTemporaries(const std::string& dir, std::string_view prefix,
                                                         std::string_view suffix) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return removed;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::error_code typeErr;
    if (it->symlink_status(typeErr).type() != fs::file_type::regular) continue;
    std::error_code removeErr;
    if (!fs::remove(it->path(), removeErr) && removeErr && removeErr != std::errc::no_such_file_or_directory) {
      return base::fail(base::pathError("remove", it->path().string(), removeErr.value()));
    }
    removed.push_back(it->path().string());
  }
  if (ec) return base::fail(base::pathError("open directory", dir, ec.value()));
  return removed;
}

}  // namespace kelto::selfupdate
