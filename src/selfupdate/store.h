// Where the slot record lives between events: the StateStore interface and FileStore, which keeps the
// record as one JSON file that is only ever replaced whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "selfupdate/state.h"

namespace kelto::selfupdate {

// load() finds no state file; compare with base::is, never by text.
extern const base::Error ErrNoPersistedState;

class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual base::Result<State> load() = 0;
  virtual base::Result<void> save(const State& state) = 0;
  // Removes what saves that a crash cut short left behind, and returns the paths removed. Only while
  // nothing saves; a store without files has nothing to remove.
  virtual base::Result<std::vector<std::string>> discardPartialWrites() { return std::vector<std::string>{}; }
};

// The record as an indented JSON object in one file. Keys are read without regard to case and unknown
// ones are ignored; the text null reads as an empty record. Errors: ErrNoPersistedState,
// "selfupdate: read state: ...", "selfupdate: decode state: ...", "selfupdate: encode state: ...".
class FileStore : public StateStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  base::Result<State> load() override;
  // Creates the file's directory when missing; the previous file stays whole if anything fails.
  base::Result<void> save(const State& state) override;
  // The temporary files of saves stopped before their rename (.state-*.tmp beside the record).
  base::Result<std::vector<std::string>> discardPartialWrites() override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes the regular files in dir whose names begin with prefix and end with suffix, the temporary
// files of atomic writes that a crash stopped before their rename, and returns their paths. A missing
// dir holds none. Errors read "open directory <dir>: <reason>" or "remove <path>: <reason>".
base::Result<std::vector<std::string>> removeTemporaries(const std::string& dir, std::string_view prefix,
                                                         std::string_view suffix);

}  // namespace kelto::selfupdate
