// Where the watchdog's update record lives between the two programs that share it: the StateStore
// interface and FileStore, one JSON file that is only ever replaced whole (by a rename), so a reader
// sees the old record or the new one and the last writer wins. There is no lock between the programs.
#pragma once

#include <string>

#include "base/error.h"
#include "wdupdate/state.h"

namespace kelto::wdupdate {

// load() finds no state file; compare with base::is, never by text ("wdupdate: no persisted state").
extern const base::Error ErrNoPersistedState;

class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual base::Result<State> load() = 0;
  virtual base::Result<void> save(const State& state) = 0;
};

// The record as a JSON object indented by two spaces, keys in field order, the candidate's version,
// digest and deadline left out when empty. Unknown keys are ignored and missing ones read as empty;
// a key of the wrong type makes the file unreadable. Errors: ErrNoPersistedState,
// "wdupdate: read state: ...", "wdupdate: decode state: ...", "wdupdate: encode state: ...".
// Holds nothing between calls.
class FileStore : public StateStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  base::Result<State> load() override;
  // Creates the file's directory (0700) when missing; the previous file stays whole if anything fails.
  base::Result<void> save(const State& state) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file's exact text for state (no newline after the closing brace).
std::string encodeState(const State& state);

// store.load(), with State::initial(slot) in place of a record that was never written.
base::Result<State> loadOr(StateStore& store, const Slot& slot);

}  // namespace kelto::wdupdate
