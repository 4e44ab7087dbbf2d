#include "services/PemKeyText.h"

#include <gtest/gtest.h>

#include <string>

namespace plenkor {
namespace {

const std::string kHeader = "-----BEGIN RSA PRIVATE KEY-----\n";
const std::string kFooter = "-----END RSA PRIVATE KEY-----\n";

TEST(PemKeyTextTest, WrapsInLinesOf64) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto keyOf = [&](size_t length) {
    std::string key;
    for (size_t i = 0; i < length; ++i) key += alphabet[i % alphabet.size()];
    return key;
  };
  for (size_t length :
       {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), size_t(128), size_t(130)}) {
    SCOPED_TRACE(length);
    const std::string key = keyOf(length);
    std::string expected = kHeader;
    for (size_t offset = 0; offset < length; offset += 64)
      expected += key.substr(offset, 64) + "\n";
    expected += kFooter;
    EXPECT_EQ(wrapPem(key), expected);
  }
  // The documented example: 130 characters give lines of 64, 64 and 2.
  const std::string wrapped = wrapPem(keyOf(130));
  const std::string body =
      wrapped.substr(kHeader.size(), wrapped.size() - kHeader.size() - kFooter.size());
  EXPECT_EQ(body, keyOf(130).substr(0, 64) + "\n" + keyOf(130).substr(64, 64) + "\n" +
                      keyOf(130).substr(128) + "\n");
  EXPECT_EQ(wrapPem(""), kHeader + kFooter);
}

TEST(PemKeyTextTest, RecognisesOnlyTheExactHeader) {
  const struct {
    std::string text;
    bool hasHeader;
  } cases[] = {
      {"", false},
      {"-----BEGIN RSA PRIVATE KEY-----", false},  // no line feed: shorter than the header
      {kHeader, true},
      {kHeader + "damaged###", true},  // passed on unchanged by the signer
      {wrapPem("QUJD"), true},
      {"-----BEGIN PRIVATE KEY-----\nQUJD\n", false},
      {"-----begin rsa private key-----\n", false},
      {" " + kHeader, false},
      {"MIIEowIBAAKCAQEA", false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(hasPemHeader(each.text), each.hasHeader) << each.text;
  }
}

}  // namespace
}  // namespace plenkor
