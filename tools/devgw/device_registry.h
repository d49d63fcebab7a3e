// The devices this gateway enrolled, one JSON line each in <dataDir>/devices, so that a session can be
// shown with the device id its certificate was issued under (the certificate itself carries only the
// host name).
//
// THREAD-SAFETY: record() and lookup() may be called from any thread and from several processes;
// record() appends each line with one write to a file opened for appending.
#pragma once

#include <map>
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
  // Every device by the fingerprint of its certificate (certFingerprint), the latest record winning;
  // empty when the file cannot be read. For callers that look many up at once.
  std::map<std::string, DeviceRecord> all() const;

 private:
  std::string dir_;
};

// The SHA-256 of the certificate's DER encoding in lower-case hex; empty when certPem does not parse.
std::string certFingerprint(std::string_view certPem);

}  // namespace kelto::devgw
