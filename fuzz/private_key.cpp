// The agent's key and CA files: the client key (first PEM block, PKCS #1 or PKCS #8, RSA only) and the
// certificates taken out of a CA file. Neither may leave an OpenSSL error behind for the next TLS call.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "check.h"
#include "pem/pem.h"
#include "transport/auth.h"

using kelto::fuzz::check;

namespace {

// Larger keys would make each input slow without reaching other code.
constexpr int kLargestKeyToSignWith = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto key = kelto::transport::parsePrivateKey(text);
  check(ERR_peek_error() == 0, "parsing a key leaves no OpenSSL error queued");
  if (key) {
    check(EVP_PKEY_get_base_id(key->get()) == EVP_PKEY_RSA, "a parsed client key is RSA");
    if (EVP_PKEY_get_bits(key->get()) <= kLargestKeyToSignWith) {
      auto sig = kelto::transport::signChallenge(key->get(), "nonce");
      check(ERR_peek_error() == 0, "signing leaves no OpenSSL error queued");
      if (sig) check(kelto::base::base64Decode(*sig).has_value(), "a signature is standard base64");
    }
  }

  std::string pool = kelto::pem::certificatesIn(text);
  check(ERR_peek_error() == 0, "reading certificates leaves no OpenSSL error queued");
  check(kelto::pem::certificatesIn(pool) == pool, "certificates read back as themselves");
  return 0;
}
