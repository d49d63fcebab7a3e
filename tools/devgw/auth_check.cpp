#include "devgw/auth_check.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "base/base64.h"
#include "base/json.h"
#include "devgw/openssl_util.h"

namespace kelto::devgw {

namespace {

using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;

std::unexpected<AuthRefusal> refuse(const char* code, std::string why) {
  ERR_clear_error();
  return std::unexpected(AuthRefusal{code, std::move(why)});
}

// X509_V_OK, or why cert does not chain to ca as a TLS client certificate.
int verifyChain(X509* cert, X509* ca) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return X509_V_ERR_UNSPECIFIED;
  }
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  int error = X509_STORE_CTX_get_error(ctx.get());
  return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

bool verifySignature(EVP_PKEY* key, std::string_view nonce, const std::string& sig) {
  MdCtxPtr md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) == 1;
}

std::string commonNameOf(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (n < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace

std::expected<AgentIdentity, AuthRefusal> checkAuthResponse(std::string_view response, std::string_view nonce,
                                                            X509* tlsPeer, X509* ca) {
  auto object = base::parseJsonObject(response);
  if (!object) return refuse("bad_response", object.error().message());
  std::string type, certPem, sig;
  AgentIdentity identity;
  base::JsonBinder binder(*object);
  binder.text("type", type).text("cert", certPem).text("sig", sig).text("role", identity.role)
      .text("version", identity.version).text("watchdogVersion", identity.watchdogVersion);
  if (!binder.ok()) return refuse("bad_response", binder.error()->message());
  if (type != "auth_response") return refuse("bad_response", "type is not auth_response");
  if (certPem.empty() || sig.empty()) return refuse("bad_response", "cert or sig missing");

  auto cert = certFromPem(certPem);
  if (!cert) return refuse("bad_certificate", cert.error().message());
  if (int error = verifyChain(cert->get(), ca); error != X509_V_OK) {
    return refuse("bad_certificate", X509_verify_cert_error_string(error));
  }
  if (X509_cmp(cert->get(), tlsPeer) != 0) {
    return refuse("bad_certificate", "not the certificate presented in the TLS handshake");
  }
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return refuse("bad_certificate", "certificate key is not RSA");
  }

  auto signature = base::base64Decode(sig);
  if (!signature) return refuse("bad_signature", "sig: " + signature.error().message());
  if (!verifySignature(key, nonce, *signature)) return refuse("bad_signature", "signature does not verify");
  identity.commonName = commonNameOf(cert->get());
  return identity;
}

}  // namespace kelto::devgw
