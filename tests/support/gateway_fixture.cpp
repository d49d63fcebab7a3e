#include "gateway_fixture.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "enroll/enroll.h"

namespace kelto::testing {
namespace {

std::string ecKeyAndCsr(const std::string& commonName, std::string* keyPem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* keyOut = BIO_new(BIO_s_mem());
  BIO* reqOut = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS #8
  PEM_write_bio_X509_REQ(reqOut, req);
  char* data = nullptr;
  long len = BIO_get_mem_data(keyOut, &data);
  keyPem->assign(data, static_cast<size_t>(len));
  len = BIO_get_mem_data(reqOut, &data);
  std::string csr(data, static_cast<size_t>(len));
  BIO_free(keyOut);
  BIO_free(reqOut);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return csr;
}

}  // namespace

GatewayFixture::GatewayFixture()
    : gateway_(std::make_unique<devgw::Gateway>(devgw::GatewayOptions{.dataDir = dir_.path("gateway")})) {
  if (auto started = gateway_->start(); !started) {
    throw std::runtime_error("start development gateway: " + started.error().message());
  }
}

ClientIdentity GatewayFixture::issueIdentity(const std::string& commonName, bool ellipticCurve) {
  std::string keyPem, csrPem;
  if (ellipticCurve) {
    csrPem = ecKeyAndCsr(commonName, &keyPem);
  } else {
    auto id = enroll::generateKeyAndCSR(commonName);
    if (!id) throw std::runtime_error(id.error().message());
    keyPem = id->keyPEM;
    csrPem = id->csrPEM;
  }
  auto csr = devgw::CertAuthority::parseCsr(csrPem);
  if (!csr) throw std::runtime_error(csr.error().message());
  auto cert = gateway_->ca().issueClientCert(*csr);
  if (!cert) throw std::runtime_error(cert.error().message());
  return ClientIdentity{*cert, keyPem};
}

transport::Config GatewayFixture::sessionConfig(const ClientIdentity& identity) {
  transport::Config cfg;
  cfg.url = gateway_->connectUrl();
  cfg.clientCertPEM = identity.certPEM;
  cfg.clientKeyPEM = identity.keyPEM;
  cfg.gatewayCAPEM = gateway_->caPem();
  return cfg;
}

}  // namespace kelto::testing
