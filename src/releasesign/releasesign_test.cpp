#include "releasesign/releasesign.h"

#include <cctype>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "releasesign/test_key.h"

namespace kelto::releasesign {
namespace {

TEST(Verify, AcceptsOnlyTheSignatureOfThisMessageByThisKey) {
  TestKey key;
  TestKey other;
  using namespace std::string_literals;
  const std::string message = "agent build \x00\xff bytes"s;
  const std::string good = key.signBase64(message);
  ASSERT_TRUE(verify(key.publicKey(), message, good));

  struct Case {
    const char* name;
    std::string publicKey;
    std::string message;
    std::string sig;
  };
  std::string flipped = key.sign(message);
  flipped[10] ^= 1;
  const std::vector<Case> refused = {
      {"signature of another message", key.publicKey(), message, key.signBase64("another message")},
      {"signature over the digest", key.publicKey(), message, key.signBase64(sha256Hex(message))},
      {"other key", other.publicKey(), message, good},
      {"altered signature", key.publicKey(), message, base::base64Encode(flipped)},
      {"short signature", key.publicKey(), message, base::base64Encode(key.sign(message).substr(0, 63))},
      {"long signature", key.publicKey(), message, base::base64Encode(key.sign(message) + "x")},
      {"empty signature", key.publicKey(), message, ""},
      {"short key", key.publicKey().substr(0, 31), message, good},
      {"empty key", "", message, good},
  };
  for (const auto& c : refused) {
    auto r = verify(c.publicKey, c.message, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "releasesign: signature does not verify") << c.name;
    EXPECT_TRUE(base::is(r.error(), ErrSignatureMismatch)) << c.name;
  }
}

TEST(Verify, UndecodableSignatureReturnsTheDecoderError) {
  TestKey key;
  std::string sig = key.signBase64("m");
  sig[5] = '-';  // URL-safe alphabet is not accepted
  auto r = verify(key.publicKey(), "m", sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 5");
  EXPECT_FALSE(base::is(r.error(), ErrSignatureMismatch));
}

TEST(Digest, HexAndCaseInsensitiveComparison) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256Hex("abc"), abc);

  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(digestMatches("abc", abc));
  EXPECT_TRUE(digestMatches("abc", upper));
  for (const std::string& wrong : {std::string(), abc.substr(0, 63), abc + "0", " " + abc, abc + "\n",
                                   sha256Hex("abd"), abc.substr(0, 63) + "g"}) {
    EXPECT_FALSE(digestMatches("abc", wrong)) << wrong;
  }
}

}  // namespace
}  // namespace kelto::releasesign
