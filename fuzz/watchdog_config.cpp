// The watchdog's config.json: any bytes give settings (a bad field costs only that field), and the
// settings loaded, written back under other letter cases, load the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "check.h"
#include "scratch_dir.h"
#include "settings.h"

using kelto::fuzz::check;
using kelto::watchdog::WdConfig;

namespace {

auto fields(const WdConfig& c) { return std::tie(c.gatewayURL, c.enrollURL, c.token, c.gatewayCA); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every bad input logs a line; millions of them would bury libFuzzer's own report.
  static const bool quiet = kelto::base::log::toFile("/dev/null").has_value();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = kelto::fuzz::scratchDir() + "/config.json";
  check(kelto::base::writeFile(path, text, 0600).has_value(), "the input is written");

  WdConfig cfg = kelto::watchdog::loadConfig(path);
  for (const std::string* s : {&cfg.gatewayURL, &cfg.enrollURL, &cfg.token, &cfg.gatewayCA}) {
    check(kelto::base::isValidUtf8(*s), "a loaded setting is valid UTF-8");
  }

  kelto::base::Json written{{"GATEWAYURL", cfg.gatewayURL}, {"enrollurl", cfg.enrollURL}, {"Token", cfg.token},
                            {"gatewayCa", cfg.gatewayCA}};
  check(kelto::base::writeFile(path, kelto::base::dumpJson(written), 0600).has_value(), "the settings are written");
  check(fields(kelto::watchdog::loadConfig(path)) == fields(cfg), "written settings load the same");
  return 0;
}
