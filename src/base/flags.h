// Command-line flags: one or two dashes, "-name=value" or "-name value", parsing stops at the first
// argument that is not a flag (or after "--").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text flag whose default is the target's current value. A secret flag never has its
  // value shown in the usage text.
  void stringFlag(std::string name, std::string* target, std::string help, bool secret = false);
  // Registers a decimal integer flag whose default is the target's current value.
  void intFlag(std::string name, std::int64_t* target, std::string help);

  struct Outcome {
    enum Kind { Ok, Help, Failed } kind = Ok;
    std::string error;              // set when Failed, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;  // the arguments after the flags
  };
  Outcome parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and each flag with its help text and default.
  std::string usage() const;

  // parse(); on an error writes it and the usage to standard error and exits with status 2, on -h
  // or -help writes the usage and exits with status 0.
  std::vector<std::string> parseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool secret = false;
    std::string* text = nullptr;
    std::int64_t* number = nullptr;
    std::string defaultText;
  };
  const Flag* find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// Reads a whole decimal integer with an optional sign; false on anything else or on overflow.
bool parseInt64(const std::string& text, std::int64_t* out);

}  // namespace kelto::base
