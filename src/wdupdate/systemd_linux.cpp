#include "wdupdate/systemd.h"

#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace kelto::wdupdate {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && *env != '\0' ? env : fallback;
}

bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string unitDir() { return fromEnv("KELTO_UNIT_DIR", "/etc/systemd/system"); }

std::string systemctlProgram() { return fromEnv("KELTO_SYSTEMCTL", "systemctl"); }

std::string systemdRunProgram() { return fromEnv("KELTO_SYSTEMD_RUN", "systemd-run"); }

std::string dropInPath(const std::string& dir) { return dir + "/" + kWatchdogUnit + ".d/slot.conf"; }

std::string rollbackUnitPath(const std::string& dir) { return dir + "/" + kRollbackUnit; }

// Specifiers are resolved in the program path too, so '%' is doubled; variables are not expanded
// there, but they are in the argv[0] made from the same word, so a '$' turns expansion off with the
// ':' prefix (doubling it would name another file). Blanks need quotes.
base::Result<std::string> execStartProgram(const std::string& path) {
  std::string word;
  bool blanks = false;
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '\'' || isControl(c)) {
      return base::fail("systemd cannot start a program whose path holds a backslash, a quote or a control "
                        "character: " + base::quote(path));
    }
    if (c == ' ') blanks = true;
    word += c;
    if (c == '%') word += '%';
  }
  if (blanks) word = '"' + word + '"';
  if (path.find('$') != std::string::npos) word = ':' + word;
  return word;
}

// Arguments are unquoted and C-unescaped, then specifiers and variables are expanded; doubling '%'
// and '$' keeps both literal.
std::string execStartArgument(const std::string& arg) {
  std::string word;
  bool quote = arg.empty();
  for (char c : arg) {
    switch (c) {
      case '%': word += "%%"; break;
      case '$': word += "$$"; break;
      case '\\': word += "\\\\"; quote = true; break;
      case '"': word += "\\\""; quote = true; break;
      case '\'': word += "\\'"; quote = true; break;
      case ' ':
      case ';': word += c; quote = true; break;
      default:
        if (isControl(c)) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
          word += escaped;
          quote = true;
        } else {
          word += c;
        }
    }
  }
  return quote ? '"' + word + '"' : word;
}

base::Result<std::string> dropInText(const std::string& program) {
  auto word = execStartProgram(program);
  if (!word) return base::fail(word.error());
  return "[Service]\nExecStart=\nExecStart=" + *word + "\n";
}

std::string rollbackUnitText(const std::string& scriptPath) {
  return "[Unit]\n"
         "Description=Kelto watchdog rollback to the known-good program\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=/bin/sh " + execStartArgument(scriptPath) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace kelto::wdupdate
