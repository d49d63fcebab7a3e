#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "enroll/enroll.h"

namespace kelto::enroll {
namespace {

X509_REQ* readRequest(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return req;
}

TEST(GenerateKeyAndCSR, Pkcs1KeyAndSignedRequestWithOnlyTheCommonName) {
  for (std::string host : {"host-7.example", ""}) {
    auto id = generateKeyAndCSR(host);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->keyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(id->csrPEM.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

    BIO* bio = BIO_new_mem_buf(id->keyPEM.data(), static_cast<int>(id->keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);

    X509_REQ* req = readRequest(id->csrPEM);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key), 1) << "signed by the generated key";
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (host.empty()) {
      EXPECT_EQ(X509_NAME_entry_count(subject), 0);
    } else {
      ASSERT_EQ(X509_NAME_entry_count(subject), 1);
      char cn[256] = {};
      X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
      EXPECT_EQ(std::string(cn), host);
    }
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    EXPECT_EQ(exts == nullptr ? 0 : sk_X509_EXTENSION_num(exts), 0);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
  }
}

}  // namespace
}  // namespace kelto::enroll
