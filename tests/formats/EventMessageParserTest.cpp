// The emsg reader over fragment bytes from the network: found, absent,
// damaged, and strings cut off by the end of the data.
#include "formats/EventMessageParser.h"

#include <gtest/gtest.h>

#include <string>

namespace plenkor {
namespace {

// Most significant byte first, as MP4 boxes store numbers: 400 becomes 00 00 01 90. The braced
// list of four chars keeps zero bytes, which a C string would stop at.
std::string be32(uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The size field counts its own header, four bytes of size and four of type, so an 8-byte payload
// gives 16. The type must be four characters long or the size is wrong.
std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

// A version 0 body: one version byte and three of flags, all zero, then two NUL-ended strings,
// then 16 filler bytes where the four 32-bit numbers go.
std::string emsg(const std::string& scheme, const std::string& value) {
  return box("emsg", std::string(4, '\0') + scheme + '\0' + value + '\0' + std::string(16, '\x01'));
}

TEST(EventMessageParserTest, FindsTheFirstEmsgBehindOtherBoxes) {
  const std::string styp = box("styp", "msdh0000");
  const std::string bytes = styp + emsg("urn:mpeg:dash:event:2012", "1") + emsg("second", "2") +
                            box("moof", std::string(20, 'x'));
  EventMessageParser parser(bytes);
  ASSERT_EQ(parser.parse(), Error::kNoError);
  const auto message = parser.getEventMessage();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->boxType, "emsg");
  EXPECT_EQ(message->boxPosition, styp.size());
  // The size takes in the 8-byte header: 8 + 4 + 25 + 2 + 16 = 55 for these strings with their
  // NULs.
  EXPECT_EQ(message->boxSize, emsg("urn:mpeg:dash:event:2012", "1").size());
  EXPECT_EQ(message->version, 0);
  EXPECT_EQ(message->flags, 0u);
  EXPECT_EQ(message->schemeIdUri, "urn:mpeg:dash:event:2012");
  EXPECT_EQ(message->value, "1");
}

TEST(EventMessageParserTest, OutcomesOverDamagedOrPlainBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    Error::Code error;
    bool found;
    std::string scheme;
    std::string value;
  };
  const std::string moof = box("moof", std::string(12, 'm'));
  // A declared size beyond the data is an error for moof but not for emsg: the emsg is still
  // found, with whatever text its bytes hold. The last row gives its length, 3, since the literal
  // would otherwise end at its inner NUL.
  const Case cases[] = {
      {"no emsg", box("styp", "abcd") + moof, Error::kNoError, false, "", ""},
      {"empty", "", Error::kNoError, false, "", ""},
      {"first box larger than the data", be32(400) + "moof" + std::string(20, 'x'),
       Error::kFileFormat, false, "", ""},
      {"size under 8", be32(3) + "moof" + std::string(20, 'x'), Error::kFileFormat, false, "", ""},
      {"body ends inside a box header", moof + std::string(3, '\0'), Error::kFileFormat, false, "",
       ""},
      {"scheme without NUL", be32(40) + "emsg" + std::string(4, '\0') + "urn:cut", Error::kNoError,
       true, "urn:cut", ""},
      {"header cut after the type", be32(40) + "emsg" + std::string(2, '\0'), Error::kNoError, true,
       "", ""},
      {"value without NUL", be32(40) + "emsg" + std::string(4, '\0') + std::string("s\0v", 3),
       Error::kNoError, true, "s", "v"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EventMessageParser parser(each.bytes);
    EXPECT_EQ(parser.parse(), each.error);
    const auto message = parser.getEventMessage();
    ASSERT_EQ(message.has_value(), each.found);
    if (!message) continue;
    EXPECT_EQ(message->schemeIdUri, each.scheme);
    EXPECT_EQ(message->value, each.value);
  }
}

}  // namespace
}  // namespace plenkor
