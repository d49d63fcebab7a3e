#include "devgw/cert_authority.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <filesystem>
#include <initializer_list>

#include "base/file.h"

namespace kelto::devgw {

using base::Error;
using base::fail;
using base::Result;

const Error ErrInvalidCsr = Error::sentinel("invalid certificate request");

namespace {

constexpr long kCaDays = 3650;
constexpr long kLeafDays = 365;
// Certificates start an hour in the past so that a peer whose clock lags a little accepts them.
constexpr long kBackdateSeconds = 3600;

struct Extension {
  int nid;
  const char* value;
};

Result<PkeyPtr> generateKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("generate key"));
  return key;
}

Result<X509NamePtr> commonName(const char* cn) {
  X509NamePtr name(X509_NAME_new());
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
  };
  if (!name || !add("O", "Kelto") || !add("CN", cn)) return fail(sslError("build name"));
  return name;
}

bool setRandomSerial(X509* cert) {
  BignumPtr serial(BN_new());
  if (!serial) return false;
  do {
    if (BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  } while (BN_is_zero(serial.get()));
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A signed v3 certificate; without an issuer it is self-signed by subjectKey.
Result<X509Ptr> makeCert(const X509_NAME* subject, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                         long days, std::initializer_list<Extension> extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return fail(sslError("new certificate"));
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && setRandomSerial(cert.get()) &&
            X509_set_subject_name(cert.get(), subject) == 1 &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr) != nullptr &&
            X509_set_pubkey(cert.get(), subjectKey) == 1;
  if (!ok) return fail(sslError("fill certificate"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const Extension& e : extensions) {
    X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return fail(sslError(std::string("add extension ") + OBJ_nid2sn(e.nid)));
    }
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return fail(sslError("sign certificate"));
  return cert;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

Result<PkeyPtr> loadOrCreateKey(const std::string& path) {
  if (exists(path)) {
    auto text = base::readFile(path);
    if (!text) return fail(text.error());
    auto key = keyFromPem(*text);
    if (!key) return fail(Error::wrap("load " + path + ": ", key.error()));
    return key;
  }
  auto key = generateKey();
  if (!key) return key;
  auto pem = keyToPem(key->get());
  if (!pem) return fail(pem.error());
  if (auto w = base::writeFileAtomic(path, *pem, 0600, ".ca.key-"); !w) return fail(w.error());
  return key;
}

Result<X509Ptr> loadOrCreateCert(const std::string& path, EVP_PKEY* key) {
  if (exists(path)) {
    auto text = base::readFile(path);
    if (!text) return fail(text.error());
    auto cert = certFromPem(*text);
    if (!cert) return fail(Error::wrap("load " + path + ": ", cert.error()));
    if (X509_check_private_key(cert->get(), key) != 1) {
      ERR_clear_error();
      return fail(Error(path + " does not belong to the CA key"));
    }
    return cert;
  }
  auto name = commonName("Kelto Development CA");
  if (!name) return fail(name.error());
  auto cert = makeCert(name->get(), key, nullptr, key, kCaDays,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert) return cert;
  auto pem = certToPem(cert->get());
  if (!pem) return fail(pem.error());
  if (auto w = base::writeFileAtomic(path, *pem, 0644, ".ca.crt-"); !w) return fail(w.error());
  return cert;
}

}  // namespace

Result<CertAuthority> CertAuthority::load(const std::string& dataDir) {
  if (auto r = base::makeDirs(dataDir, 0700); !r) return fail(r.error());
  const std::string keyPath = dataDir + "/ca.key";
  const std::string certPath = dataDir + "/ca.crt";
  // A lone certificate means the key was lost; a new key would silently orphan every issued identity.
  if (exists(certPath) && !exists(keyPath)) return fail(Error(certPath + " exists but " + keyPath + " is missing"));

  auto key = loadOrCreateKey(keyPath);
  if (!key) return fail(key.error());
  auto cert = loadOrCreateCert(certPath, key->get());
  if (!cert) return fail(cert.error());
  auto pem = certToPem(cert->get());
  if (!pem) return fail(pem.error());
  return CertAuthority(std::move(*key), std::move(*cert), std::move(*pem));
}

Result<ServerIdentity> CertAuthority::issueServerCert() const {
  auto key = generateKey();
  if (!key) return fail(key.error());
  auto name = commonName("localhost");
  if (!name) return fail(name.error());
  auto cert = makeCert(name->get(), key->get(), cert_.get(), key_.get(), kLeafDays,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return fail(cert.error());
  auto certPem = certToPem(cert->get());
  if (!certPem) return fail(certPem.error());
  auto keyPem = keyToPem(key->get());
  if (!keyPem) return fail(keyPem.error());
  return ServerIdentity{std::move(*certPem), std::move(*keyPem)};
}

Result<CertRequest> CertAuthority::parseCsr(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509ReqPtr req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) {
    ERR_clear_error();
    return fail(Error::wrap("", ErrInvalidCsr, ": no PEM certificate request"));
  }
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(req.get());
  if (publicKey == nullptr || X509_REQ_verify(req.get(), publicKey) != 1) {
    ERR_clear_error();
    return fail(Error::wrap("", ErrInvalidCsr, ": signature does not verify"));
  }
  return CertRequest(std::move(req));
}

Result<std::string> CertAuthority::issueClientCert(const CertRequest& csr) const {
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(csr.get());
  auto cert = makeCert(X509_REQ_get_subject_name(csr.get()), publicKey, cert_.get(), key_.get(), kLeafDays,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "clientAuth"},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return fail(cert.error());
  return certToPem(cert->get());
}

}  // namespace kelto::devgw
