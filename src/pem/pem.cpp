#include "pem/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace kelto::pem {

std::string certificatesIn(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string pool;
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    std::string_view block = text.substr(at, end + kEnd.size() - at);
    BIO* in = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (cert == nullptr) continue;
    BIO* out = BIO_new(BIO_s_mem());
    if (out != nullptr && PEM_write_bio_X509(out, cert) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(out, &data);
      pool.append(data, static_cast<size_t>(len));
    }
    BIO_free(out);
    X509_free(cert);
  }
  ERR_clear_error();
  return pool;
}

}  // namespace kelto::pem
