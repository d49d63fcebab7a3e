// The devices this gateway enrolled, one JSON line each in <dataDir>/devices, so that a session can be
// shown with the device id its certificate was issued under (the certificate itself carries only the
// host name).
//
// THREAD-SAFETY: record() and lookup() may be called from any thread and from several processes;
// record() appends each line with one write to a file opened for appending, and lookup() reads only
// what was appended since its last look (all of it again when the file was replaced or shortened),
// so that a gateway with many devices does not parse them all at each authentication.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::devgw {

struct DeviceRecord {
  std::string deviceId;
  std::string hostname;  // as the agent gave it when it enrolled
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(std::string dataDir) : dir_(std::move(dataDir)) {}

  // Remembers the device that certPem (PEM, as issued) was issued to.
  base::Result<void> record(std::string_view certPem, const std::string& deviceId, const std::string& hostname);
  // The device of the certificate, the latest record winning; nothing for a certificate not issued
  // through enrollment here, or when the file cannot be read.
  std::optional<DeviceRecord> lookup(std::string_view certPem) const;

 private:
  void refreshLocked() const;

  std::string dir_;
  mutable std::mutex mu_;
  mutable std::map<std::string, DeviceRecord> known_;  // by certificate fingerprint
  mutable std::uint64_t parsed_ = 0;                    // bytes of the file in known_, up to a line end
  mutable std::uint64_t device_ = 0, inode_ = 0;        // which file that was
};

// The SHA-256 of the certificate's DER encoding in lower-case hex; empty when certPem does not parse.
std::string certFingerprint(std::string_view certPem);

}  // namespace kelto::devgw
