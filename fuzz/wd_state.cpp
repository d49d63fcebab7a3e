// The watchdog's own update record, watchdog.json, as its file store reads it: any bytes on disk give
// a record or an error; a record that loads saves and loads again unchanged; the boot recovery and the
// transitions take any loaded record without failing where they promise not to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/utf8.h"
#include "check.h"
#include "scratch_dir.h"
#include "wdupdate/state.h"
#include "wdupdate/store.h"

using kelto::fuzz::check;
namespace wd = kelto::wdupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wd::FileStore store(kelto::fuzz::scratchDir() + "/watchdog.json");
  check(kelto::base::writeFile(store.path(), text, 0600).has_value(), "the input is written");

  auto state = store.load();
  if (!state) {
    check(!kelto::base::is(state.error(), wd::ErrNoPersistedState), "a present file is read");
    return 0;
  }
  for (const std::string* s : {&state->good, &state->active, &state->candidate, &state->phase,
                               &state->candidateVersion, &state->candidateSha256}) {
    check(kelto::base::isValidUtf8(*s), "a loaded text is valid UTF-8");
  }
  check(store.save(*state).has_value(), "a loaded record saves");
  auto again = store.load();
  check(again.has_value() && *again == *state, "a saved record loads unchanged");

  for (const char* running : {wd::kSlotA, wd::kSlotB}) {
    const std::int64_t deadline = state->deadlineUnix;
    const std::int64_t justAfter = deadline == INT64_MAX ? deadline : deadline + 1;
    for (std::int64_t now : {std::int64_t{0}, deadline, justAfter}) {
      auto recovered = state->recoverForBoot(running, now);
      const std::string& d = recovered.decision;
      check(d == wd::kDecisionProceed || d == wd::kDecisionRevert || d == wd::kDecisionAwaitCommit,
            "the boot recovery decides one of its three ways");
      check(store.save(recovered.state).has_value(), "a recovered record saves");
    }
  }
  // Transitions refuse or succeed; either way they never throw or crash on an odd record.
  (void)state->beginStaging("1.0.0", std::string(64, 'a'));
  (void)state->beginSwap(state->deadlineUnix);
  (void)state->commit();
  (void)state->rollback();
  return 0;
}
