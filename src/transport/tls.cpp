#include "transport/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "pem/pem.h"

namespace kelto::transport {
namespace ssl = boost::asio::ssl;

namespace {

std::string sslReason(const boost::system::error_code& ec) {
  ERR_clear_error();
  return ec.message();
}

// Every certificate of pem in a fresh store; false when there is none.
bool fillStore(X509_STORE* store, const std::string& pem) {
  std::string certs = pem::certificatesIn(pem);
  if (certs.empty()) return false;
  BIO* bio = BIO_new_mem_buf(certs.data(), static_cast<int>(certs.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added > 0;
}

}  // namespace

base::Result<TlsSettings> buildTLS(const std::string& certPem, const std::string& keyPem, const std::string& caPem,
                                   const std::string& serverName) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_ciphersuites(native, kTls13CipherSuites);

  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(certPem), ec);
  if (!ec) ctx->use_private_key(boost::asio::buffer(keyPem), ssl::context::pem, ec);
  if (ec) return base::fail("load client keypair: " + sslReason(ec));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::fail("load client keypair: private key does not match public key");
  }

  if (!caPem.empty()) {
    X509_STORE* store = X509_STORE_new();
    if (!fillStore(store, caPem)) {
      X509_STORE_free(store);
      return base::fail("gateway CA PEM is not a valid certificate");
    }
    SSL_CTX_set_cert_store(native, store);  // takes ownership
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return base::fail("load system roots: " + sslReason(ec));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return TlsSettings{std::move(ctx), serverName};
}

base::Result<void> prepareConnection(const TlsSettings& settings, SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(settings.serverName, ec);
  bool ok;
  if (!ec) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, settings.serverName.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, settings.serverName.c_str(), 0) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return base::fail("set server name " + settings.serverName + ": rejected by the TLS library");
  }
  return {};
}

}  // namespace kelto::transport
