#include "transport/auth.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/base64.h"

namespace kelto::transport {
namespace {

std::string lastSslError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<PrivateKey> parsePrivateKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int found = bio ? PEM_read_bio(bio, &name, &header, &data, &len) : 0;
  BIO_free(bio);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (found != 1) {
    ERR_clear_error();
    return base::fail("no PEM block in client key");
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data, [](unsigned char* p) { OPENSSL_free(p); });

  const unsigned char* p = der.get();
  if (EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len); rsa != nullptr && p == der.get() + len) {
    ERR_clear_error();
    return PrivateKey(rsa);
  } else {
    EVP_PKEY_free(rsa);
  }
  ERR_clear_error();

  p = der.get();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (info == nullptr) return base::fail("parse client key: " + lastSslError("not a PKCS #8 private key"));
  PrivateKey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return base::fail("parse client key: " + lastSslError("unsupported PKCS #8 key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return base::fail("client key is not RSA");
  return key;
}

base::Result<std::string> signChallenge(EVP_PKEY* key, std::string_view nonce) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::fail("sign challenge: " + lastSslError("RSA signing failed"));
  return base::base64Encode(sig);
}

}  // namespace kelto::transport
