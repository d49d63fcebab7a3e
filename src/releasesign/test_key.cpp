#include "releasesign/test_key.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "base/base64.h"

namespace kelto::releasesign {

TestKey::TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("generate Ed25519 test key");
}

TestKey::~TestKey() { EVP_PKEY_free(key_); }

std::string TestKey::publicKey() const {
  std::string out(32, '\0');
  size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &size) != 1) {
    throw std::runtime_error("export Ed25519 test public key");
  }
  out.resize(size);
  return out;
}

std::string TestKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t size = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("sign with Ed25519 test key");
  }
  sig.resize(size);
  return sig;
}

std::string TestKey::signBase64(std::string_view message) const { return base::base64Encode(sign(message)); }

}  // namespace kelto::releasesign
