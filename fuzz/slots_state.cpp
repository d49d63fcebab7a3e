// The watchdog's slots.json as the file store reads it: any bytes on disk give a record or an error,
// and a record that loads saves and loads again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/utf8.h"
#include "check.h"
#include "scratch_dir.h"
#include "selfupdate/store.h"

using kelto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelto::selfupdate::FileStore store(kelto::fuzz::scratchDir() + "/slots.json");
  check(kelto::base::writeFile(store.path(), text, 0600).has_value(), "the input is written");

  auto state = store.load();
  if (!state) {
    check(!kelto::base::is(state.error(), kelto::selfupdate::ErrNoPersistedState), "a present file is read");
    return 0;
  }
  for (const std::string* s : {&state->good, &state->active, &state->candidate, &state->phase,
                               &state->candidateVersion, &state->candidateSHA256}) {
    check(kelto::base::isValidUtf8(*s), "a loaded text is valid UTF-8");
  }
  check(store.save(*state).has_value(), "a loaded record saves");
  auto again = store.load();
  check(again.has_value() && *again == *state, "a saved record loads unchanged");
  return 0;
}
