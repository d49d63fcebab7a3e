#include "base/flags.h"

#include <gtest/gtest.h>

namespace kelto::base {
namespace {

struct Parsed {
  std::string url = "from-env";
  std::string token = "s3cret-token";
  std::int64_t seconds = 10;
  FlagSet::Outcome outcome;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("kelto-agent");
  fs.stringFlag("gateway-url", &p.url, "gateway WSS URL");
  fs.stringFlag("token", &p.token, "one-time enrollment token", /*secret=*/true);
  fs.intFlag("heartbeat-seconds", &p.seconds, "heartbeat interval in seconds");
  p.outcome = fs.parse(args);
  return p;
}

TEST(Flags, ValueFormsAndStopRules) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::int64_t seconds;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "from-env", 10, {}},
      {{"-gateway-url", "wss://a"}, "wss://a", 10, {}},
      {{"--gateway-url=wss://b"}, "wss://b", 10, {}},
      {{"-gateway-url="}, "", 10, {}},
      {{"-heartbeat-seconds", "-5"}, "from-env", -5, {}},
      {{"run", "-gateway-url", "x"}, "from-env", 10, {"run", "-gateway-url", "x"}},
      {{"-heartbeat-seconds=0", "--", "-gateway-url=x"}, "from-env", 0, {"-gateway-url=x"}},
      {{"-", "-gateway-url=x"}, "from-env", 10, {"-", "-gateway-url=x"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome.kind, FlagSet::Outcome::Ok);
    EXPECT_EQ(p.url, c.url);
    EXPECT_EQ(p.seconds, c.seconds);
    EXPECT_EQ(p.outcome.rest, c.rest);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome::Kind kind;
    std::string error;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::Failed, "flag provided but not defined: -nope"},
      {{"-token"}, FlagSet::Outcome::Failed, "flag needs an argument: -token"},
      {{"-heartbeat-seconds", "30s"}, FlagSet::Outcome::Failed,
       "invalid value \"30s\" for flag -heartbeat-seconds: parse error"},
      {{"-heartbeat-seconds=99999999999999999999"}, FlagSet::Outcome::Failed,
       "invalid value \"99999999999999999999\" for flag -heartbeat-seconds: parse error"},
      {{"---x"}, FlagSet::Outcome::Failed, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome.kind, c.kind) << c.args[0];
    EXPECT_EQ(p.outcome.error, c.error);
  }
}

TEST(Flags, UsageListsFlagsButNeverTheSecret) {
  Parsed p;
  FlagSet fs("kelto-agent");
  fs.stringFlag("gateway-url", &p.url, "gateway WSS URL");
  fs.stringFlag("token", &p.token, "one-time enrollment token", true);
  fs.intFlag("heartbeat-seconds", &p.seconds, "heartbeat interval in seconds");
  std::string usage = fs.usage();
  EXPECT_NE(usage.find("-gateway-url string\n"), std::string::npos);
  EXPECT_NE(usage.find("gateway WSS URL (default \"from-env\")"), std::string::npos);
  EXPECT_NE(usage.find("heartbeat interval in seconds (default 10)"), std::string::npos);
  EXPECT_NE(usage.find("one-time enrollment token\n"), std::string::npos);
  EXPECT_EQ(usage.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace kelto::base
