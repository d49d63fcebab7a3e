#include "wdupdate/store.h"

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/json.h"

namespace kelto::wdupdate {

const base::Error ErrNoPersistedState = base::Error::sentinel("wdupdate: no persisted state");

namespace {

// The state directory is the watchdog's own; the agent that also writes here runs as root too.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

base::Json toJson(const State& s) {
  base::Json obj = base::Json::object();
  obj["good"] = s.good;
  obj["active"] = s.active;
  obj["candidate"] = s.candidate;
  obj["phase"] = s.phase;
  base::putIfNotEmpty(obj, "candidateVersion", s.candidateVersion);
  base::putIfNotEmpty(obj, "sha256", s.candidateSha256);
  if (s.deadlineUnix != 0) obj["deadlineUnix"] = s.deadlineUnix;
  return obj;
}

base::Result<State> decode(const std::string& text) {
  auto value = base::parseJsonObject(text);
  if (!value) return base::fail(value.error());
  State s;
  // Keys match without regard to case, as the other readers of this file have always matched them.
  base::JsonBinder bind(*value, /*caseInsensitiveKeys=*/true);
  bind.text("good", s.good)
      .text("active", s.active)
      .text("candidate", s.candidate)
      .text("phase", s.phase)
      .text("candidateVersion", s.candidateVersion)
      .text("sha256", s.candidateSha256)
      .integer("deadlineUnix", s.deadlineUnix);
  if (!bind.ok()) return base::fail(*bind.error());
  return s;
}

}  // namespace

std::string encodeState(const State& state) {
  // Invalid UTF-8 is replaced rather than refused, so encoding cannot fail on any record.
  return toJson(state).dump(2, ' ', false, base::Json::error_handler_t::replace);
}

base::Result<State> FileStore::load() {
  auto text = base::readFile(path_);
  if (!text) {
    // The path is UTF-8 on every platform; a narrow stat would read it in Windows' ANSI code page,
    // find nothing under a name that is not plain ASCII and call any failed read a missing record.
    std::error_code ec;
    (void)std::filesystem::status(std::filesystem::path(std::u8string(path_.begin(), path_.end())), ec);
    if (ec == std::errc::no_such_file_or_directory) return base::fail(ErrNoPersistedState);
    return base::fail(base::Error::wrap("wdupdate: read state: ", text.error()));
  }
  auto state = decode(*text);
  if (!state) return base::fail(base::Error::wrap("wdupdate: decode state: ", state.error()));
  return state;
}

base::Result<void> FileStore::save(const State& state) {
  std::string text;
  try {
    text = encodeState(state);
  } catch (const std::exception& e) {
    return base::fail(base::Error(std::string("wdupdate: encode state: ") + e.what()));
  }
  if (auto made = base::makeDirs(base::dirOf(path_), kDirMode); !made) return made;
  return base::writeFileAtomic(path_, text, kFileMode, ".watchdog-", ".tmp");
}

base::Result<State> loadOr(StateStore& store, const Slot& slot) {
  auto state = store.load();
  if (!state && base::is(state.error(), ErrNoPersistedState)) return State::initial(slot);
  return state;
}

}  // namespace kelto::wdupdate
