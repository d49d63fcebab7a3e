// The Windows build run under Wine, for tests on the Linux side that drive the Windows programs
// against native peers. KELTO_WINDOWS_BUILD names the Windows build folder; the programs run in a Wine
// prefix of their own inside it, whose processes all end when the Wine object goes.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kelto::testing {

class Wine {
 public:
  Wine();
  ~Wine();
  Wine(const Wine&) = delete;
  Wine& operator=(const Wine&) = delete;

  bool available() const { return why_.empty(); }
  // Why the Windows programs cannot run here (no KELTO_WINDOWS_BUILD, no wine).
  const std::string& whyUnavailable() const { return why_; }

  // The wine program, to start a Windows program as `wine <program> <args>`.
  const std::string& loader() const { return loader_; }
  // A program of the Windows build, by its path inside the build folder.
  std::filesystem::path program(const std::string& relative) const { return build_ / relative; }
  // The Wine prefix: drive_c in it is the programs' C: drive.
  const std::filesystem::path& prefix() const { return prefix_; }
  // The environment that selects the prefix and keeps Wine's own messages and installers out.
  std::map<std::string, std::string> env() const;
  // What a Unix path is called inside Wine: Z: is the Unix root ("/tmp/x" is "Z:\tmp\x").
  static std::string windowsPath(const std::filesystem::path& unixPath);

  // Runs `wine <program> <args>` to its end (60 s at most) and returns its exit status, or -1.
  int run(const std::string& program, const std::vector<std::string>& args, const std::string& logPath) const;

  // The Unix process ids of this prefix's processes whose command line contains text (Wine shows a
  // Windows program's own command line there).
  std::vector<pid_t> processesRunning(const std::string& text) const;

 private:
  void stopServer() const;

  std::filesystem::path build_;
  std::filesystem::path prefix_;
  std::string loader_;
  std::string why_;
};

}  // namespace kelto::testing
