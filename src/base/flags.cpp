#include "base/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace kelto::base {

void FlagSet::stringFlag(std::string name, std::string* target, std::string help, bool secret) {
  flags_.push_back(Flag{std::move(name), std::move(help), secret, target, nullptr, *target});
}

void FlagSet::intFlag(std::string name, std::int64_t* target, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), false, nullptr, target, std::to_string(*target)});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

bool parseInt64(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  Outcome out;
  size_t i = 0;
  auto failed = [&](std::string error) {
    out.kind = Outcome::Failed;
    out.error = std::move(error);
    return out;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failed("bad flag syntax: " + arg);
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.kind = Outcome::Help;
        return out;
      }
      return failed("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i == args.size()) return failed("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (flag->text != nullptr) {
      *flag->text = value;
    } else if (!parseInt64(value, flag->number)) {
      return failed("invalid value " + quote(value) + " for flag -" + name + ": parse error");
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string FlagSet::usage() const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    text += "  -" + f.name + (f.text ? " string" : " int") + "\n    \t" + f.help;
    if (!f.secret && !f.defaultText.empty() && !(f.number && f.defaultText == "0")) {
      text += " (default " + (f.text ? quote(f.defaultText) : f.defaultText) + ")";
    }
    text += "\n";
  }
  return text;
}

std::vector<std::string> FlagSet::parseOrExit(const std::vector<std::string>& args) {
  Outcome out = parse(args);
  switch (out.kind) {
    case Outcome::Ok:
      return std::move(out.rest);
    case Outcome::Help:
      std::fputs(usage().c_str(), stderr);
      std::exit(0);
    case Outcome::Failed:
      std::fputs((out.error + "\n" + usage()).c_str(), stderr);
      std::exit(2);
  }
  return {};
}

}  // namespace kelto::base
