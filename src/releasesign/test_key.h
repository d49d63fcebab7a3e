// A throw-away Ed25519 key pair for tests that sign releases the way the release tooling does.
#pragma once

#include <string>
#include <string_view>

struct evp_pkey_st;

namespace kelto::releasesign {

class TestKey {
 public:
  TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  ~TestKey();

  // The raw 32-byte public key.
  std::string publicKey() const;
  // The raw 64-byte signature over message.
  std::string sign(std::string_view message) const;
  std::string signBase64(std::string_view message) const;

 private:
  ::evp_pkey_st* key_;
};

}  // namespace kelto::releasesign
