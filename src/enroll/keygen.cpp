#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "enroll/enroll.h"

namespace kelto::enroll {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The last OpenSSL error of this thread as text, then the queue cleared.
std::string sslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

base::Result<Identity> generateKeyAndCSR(const std::string& hostname) {
  PKey key(EVP_RSA_gen(2048));
  if (!key) return base::fail("generate key: " + sslError("RSA key generation failed"));

  Req req(X509_REQ_new());
  X509_NAME* subject = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
  bool built = req && X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) == 1 && subject != nullptr &&
               (hostname.empty() ||
                X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(hostname.data()),
                                           static_cast<int>(hostname.size()), -1, 0) == 1) &&
               X509_REQ_set_pubkey(req.get(), key.get()) == 1 && X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return base::fail("create CSR: " + sslError("certificate request creation failed"));

  Bio keyOut(BIO_new(BIO_s_mem()));
  Bio csrOut(BIO_new(BIO_s_mem()));
  if (!keyOut || !csrOut ||
      PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail("generate key: " + sslError("PEM encoding of the key failed"));
  }
  if (PEM_write_bio_X509_REQ(csrOut.get(), req.get()) != 1) {
    return base::fail("create CSR: " + sslError("PEM encoding of the request failed"));
  }
  return Identity{drain(keyOut.get()), drain(csrOut.get())};
}

}  // namespace kelto::enroll
