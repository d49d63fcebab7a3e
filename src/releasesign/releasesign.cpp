#include "releasesign/releasesign.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/base64.h"

namespace kelto::releasesign {

const base::Error ErrSignatureMismatch = base::Error::sentinel("releasesign: signature does not verify");

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kPublicKeySize) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A rejected signature leaves entries on this thread's error queue; later OpenSSL users must not see them.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

base::Result<void> verify(std::string_view publicKey, std::string_view message, std::string_view sigBase64) {
  auto signature = base::base64Decode(sigBase64);
  if (!signature) return base::fail(signature.error());
  if (!ed25519Verify(publicKey, message, *signature)) return base::fail(ErrSignatureMismatch);
  return {};
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool digestMatches(std::string_view bytes, std::string_view offeredHex) {
  std::string computed = sha256Hex(bytes);
  if (offeredHex.size() != computed.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    char c = offeredHex[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != computed[i]) return false;
  }
  return true;
}

}  // namespace kelto::releasesign
