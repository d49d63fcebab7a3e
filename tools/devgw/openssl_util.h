// Owners for the OpenSSL objects of the development gateway, and the few conversions it needs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace kelto::devgw {

template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSslDeleter<X509_REQ_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;

// "what: <the reasons on OpenSSL's error queue>"; the queue is emptied.
base::Error sslError(std::string_view what);

// The bytes as 2n lower-case hexadecimal digits.
std::string hexText(const unsigned char* bytes, std::size_t n);
// n bytes from the CSPRNG as 2n lower-case hexadecimal digits.
base::Result<std::string> randomHex(std::size_t n);

base::Result<std::string> certToPem(X509* cert);
base::Result<std::string> keyToPem(EVP_PKEY* key);  // PKCS #8, unencrypted
base::Result<X509Ptr> certFromPem(std::string_view pem);
base::Result<PkeyPtr> keyFromPem(std::string_view pem);

}  // namespace kelto::devgw
