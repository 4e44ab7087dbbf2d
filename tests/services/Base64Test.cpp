// The Base64 encoder and the exact decoder.
#include "services/Base64.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

std::string openSslEncode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, base64Encode(c.bytes)) << c.bytes;
    EXPECT_EQ(c.bytes, base64Decode(c.text)) << c.text;
  }
}

TEST(Base64Test, MatchesOpenSslAndRoundTripsExactlyForEveryLengthUpTo64) {
  std::mt19937 random(20261217);
  for (size_t length = 0; length <= 64; ++length) {
    for (const char last : {'\0', '\x01', '\xff'}) {
      std::string bytes(length, '\0');
      for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
      if (length > 0) bytes.back() = last;
      const std::string text = base64Encode(bytes);
      ASSERT_EQ(openSslEncode(bytes), text) << "length " << length;
      ASSERT_EQ(bytes, base64Decode(text)) << "length " << length << " ending in " << int(last);
    }
  }
}

TEST(Base64Test, DecodingKeepsTrailingZeroBytes) {
  // Licences and protection headers may end in zero bytes; only padding is dropped.
  EXPECT_EQ(std::string(3, '\0'), base64Decode("AAAA"));
  EXPECT_EQ(std::string(1, '\0'), base64Decode("AA=="));
  EXPECT_EQ(std::string(2, '\0'), base64Decode("AAA="));
  EXPECT_EQ(std::string("\x01", 1), base64Decode("AQ=="));
  const std::string challenge("\x08\x04\x12\x00", 4);
  EXPECT_EQ(challenge, base64Decode(base64Encode(challenge)));
  // Text without padding decodes to the whole bytes it holds.
  EXPECT_EQ("fo", base64Decode("Zm8"));
  EXPECT_EQ("", base64Decode("Z"));
  // "=" inside the text reads as 0.
  EXPECT_EQ(std::string("\x00\x00\x00", 3), base64Decode("A=AA"));
}

TEST(Base64Test, CharactersOutsideTheAlphabetThrow) {
  for (const std::string& text : std::vector<std::string>{
           "Zm9v\nYmFy", "Zm9v YmFy", "Zm9vYmF-", "Zm9vYmF_", std::string("Zm9\x80", 4),
           std::string("Zm\0v", 4), "Zm9vYmFy\r\n"}) {
    try {
      base64Decode(text);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const std::exception& e) {
      EXPECT_STREQ("attempt to decode a value not in base64 char set", e.what());
    }
  }
}

TEST(Base64Test, LongInputHasNoLineBreaks) {
  const std::string text = base64Encode(std::string(10000, 'x'));
  EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
  EXPECT_EQ(13336u, text.size());
}

}  // namespace
}  // namespace plenkor
