// Where the slot record lives between events: the StateStore interface and FileStore, which keeps the
// record as one JSON file that is only ever replaced whole.
#pragma once

#include <string>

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

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kelto::selfupdate
