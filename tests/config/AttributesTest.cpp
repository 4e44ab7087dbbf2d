/*
 * Checks how an attribute set becomes the JSON text that goes out with a configuration request,
 * and which keys, types and counts it accepts. The AttributesTest cases work on a FixedAttributes
 * double whose system values are known, so the whole serialised string can be compared. The
 * EngineAttributesTest cases go through the manager builder instead and read the attributes of the
 * manager registered under a resource name. Because a manager is found again by its name, those
 * cases take a fresh name each time, and the updater's attributes can be inspected from outside.
 */
#include "support/RemoteConfigTestSupport.h"

#include "config/Attributes.h"
#include "config/BelvoException.h"
#include "config/BelvoManager.h"
#include "config/ConfigUpdater.h"
#include "config/Configuration.h"
#include "config/RemoteConfigManagerBuilder.h"

#include <plenkor/ClientInfo.h>

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

using TestAttributes = test::FixedAttributes;
using test::thrownMessage;

// The five system entries without braces or outer commas, so that a test can put custom entries on
// either side. Comparisons are exact, so the spacing matters: a space after each colon, none after
// a comma.
const char* const kSystemPart =
    "\"_applicationIdentifier\": \"app\",\"_applicationVersion\": \"1.0\","
    "\"_localeCountryCode\": \"US\",\"_localeLanguage\": \"en\",\"_platform\": \"p\"";

TEST(AttributesTest, SerialisesSystemValuesOfTheSubclass) {
  TestAttributes attributes;
  EXPECT_EQ(attributes.serialize(), std::string("{") + kSystemPart + "}");
  // Re-read at every serialisation.
  attributes.language = "fr";
  EXPECT_NE(attributes.serialize().find("\"_localeLanguage\": \"fr\""), std::string::npos);
}

// In byte order upper-case letters come before the underscore and lower-case ones after it ('A' is
// 0x41, '_' is 0x5F, 'f' is 0x66). So "Alpha" lands ahead of the system part and the other custom
// keys behind it.
TEST(AttributesTest, SerialisesEveryTypeInByteOrderOfTheKeys) {
  TestAttributes attributes;
  attributes.addAttribute("zeta", int32_t{-5});
  attributes.addAttribute("Alpha", true);
  // The three floats pin the number format: 0.5 and 3.14159 show no extra digits from float
  // rounding, and 1e7 switches to the exponent form 1e+07.
  attributes.addAttribute("f", 0.5f);
  attributes.addAttribute("g", 3.14159f);
  attributes.addAttribute("h", 1e7f);
  attributes.addAttribute("no", false);
  attributes.addAttribute("quote", std::string("a\"b\\c\n\x01"));
  // A literal converts to bool by a standard conversion but to std::string only by a user-defined
  // one, so overload resolution could silently pick a bool version. The expected text shows that
  // it is kept as text.
  attributes.addAttribute("text", "literal");

  const std::string expected = std::string("{\"Alpha\": true,") + kSystemPart +
                               ",\"f\": 0.5,\"g\": 3.14159,\"h\": 1e+07,\"no\": false,"
                               "\"quote\": \"a\\\"b\\\\c\\n\\u0001\",\"text\": \"literal\","
                               "\"zeta\": -5}";
  const std::string text = attributes.serialize();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(attributes.serialize(), text);

  // Parsing the text back shows that the escapes stand for the original characters, which
  // comparing strings alone does not.
  rapidjson::Document parsed;
  parsed.Parse(text.c_str());
  ASSERT_TRUE(parsed.IsObject());
  EXPECT_STREQ(parsed["quote"].GetString(), "a\"b\\c\n\x01");
}

TEST(AttributesTest, KeyRules) {
  TestAttributes attributes;
  EXPECT_EQ(thrownMessage([&] { attributes.addAttribute("", "v"); }),
            "Attribute key should not be empty");
  EXPECT_EQ(thrownMessage([&] { attributes.addAttribute("_x", int32_t{1}); }),
            "Attribute key should not start with _");
  EXPECT_EQ(thrownMessage([&] { attributes.setSystemAttribute("x", "v"); }),
            "System attribute key must start with _");
  // An empty key also lacks the underscore, so this pins the order of the checks: emptiness is
  // reported first.
  EXPECT_EQ(thrownMessage([&] { attributes.setSystemAttribute("", "v"); }),
            "Attribute key should not be empty");
  EXPECT_EQ(thrownMessage([&] { attributes.removeAttribute("_platform"); }),
            "Attribute key should not start with _");
  EXPECT_EQ(thrownMessage([&] { attributes.removeAttribute(""); }),
            "Attribute key should not be empty");
  EXPECT_NO_THROW(attributes.removeAttribute("absent"));
  // Nothing failed was kept.
  EXPECT_EQ(attributes.serialize(), std::string("{") + kSystemPart + "}");
}

TEST(AttributesTest, AtMostOneHundredCustomAttributes) {
  TestAttributes attributes;
  // System attributes do not count towards the limit.
  attributes.setSystemAttribute("_extra", "e");
  // k0 to k99 make exactly 100, so a limit one lower, or one that counted "_extra", would already
  // throw inside this loop.
  for (int i = 0; i < 100; ++i) attributes.addAttribute("k" + std::to_string(i), int32_t{i});
  EXPECT_EQ(thrownMessage([&] { attributes.addAttribute("k100", "v"); }),
            "Max number of custom attributes reached");
  // At the limit even replacing a value fails, and the value stays.
  EXPECT_EQ(thrownMessage([&] { attributes.addAttribute("k5", "v"); }),
            "Max number of custom attributes reached");
  EXPECT_EQ(attributes.getIntegerAttribute("k5"), 5);

  // Removing one attribute frees one place: the count falls to 99 and k100, refused above, now
  // fits.
  attributes.removeAttribute("k0");
  attributes.addAttribute("k100", "v");
  EXPECT_EQ(attributes.getStringAttribute("k100"), "v");
}

TEST(AttributesTest, GettersCheckPresenceAndType) {
  TestAttributes attributes;
  attributes.addAttribute("key", int32_t{3});
  EXPECT_EQ(attributes.getIntegerAttribute("key"), 3);
  // Adding under a key in use replaces the type along with the value, so the integer getter that
  // worked a moment ago throws below.
  attributes.addAttribute("key", "now text");
  EXPECT_EQ(attributes.getStringAttribute("key"), "now text");
  EXPECT_EQ(thrownMessage([&] { attributes.getIntegerAttribute("key"); }),
            "Stored attribute value type is incorrect: value type is not <INTEGER>");
  EXPECT_EQ(thrownMessage([&] { attributes.getBoolAttribute("key"); }),
            "Stored attribute value type is incorrect: value type is not <BOOL>");
  EXPECT_EQ(thrownMessage([&] { attributes.getFloatAttribute("key"); }),
            "Stored attribute value type is incorrect: value type is not <FLOAT>");
  attributes.addAttribute("flag", true);
  EXPECT_EQ(thrownMessage([&] { attributes.getStringAttribute("flag"); }),
            "Stored attribute value type is incorrect: value type is not <STRING>");
  // A missing key surfaces as std::out_of_range, the type std::map::at throws; there is no default
  // value to fall back on.
  EXPECT_THROW(attributes.getStringAttribute("missing"), std::out_of_range);
  // Getters see the refreshed system values.
  EXPECT_EQ(attributes.getStringAttribute("_applicationIdentifier"), "app");
}

// Only the name is given; RemoteConfigManagerBuilder supplies the other parts. If a manager with
// that name is already registered, build returns it, so the caller sees the very attributes that
// manager sends.
std::shared_ptr<Attributes> engineAttributesOf(const std::string& resourceName) {
  RemoteConfigManagerBuilder builder;
  builder.withResourceName(resourceName);
  return builder.build()->getAttributes();
}

TEST(EngineAttributesTest, SystemValuesOfTheEngine) {
  EXPECT_EQ(engineAttributesOf(test::uniqueResourceName())->serialize(),
            "{\"_applicationIdentifier\": \"com.tolvane.sondrelplayback\","
            "\"_applicationVersion\": \"3.2.1.136\",\"_localeCountryCode\": \"\","
            "\"_localeLanguage\": \"\",\"_platform\": \"\"}");
}

TEST(EngineAttributesTest, UpdaterAddsTheNineClientAttributes) {
  struct Case {
    ClientInfo info;
    std::string customer, deviceType, device, marketplace, territory;
    std::string expectedCustomPart;
  };
  // The second case gives each field its own value, so swapped arguments would show: the four
  // ClientInfo strings end up as versionID, osVersion, deviceDescription and deviceCategory, in
  // that order. The first case shows that empty values are sent as empty strings, not left out.
  const Case cases[] = {
      {ClientInfo{}, "", "", "", "", "",
       "\"customerID\": \"\",\"deviceCategory\": \"\",\"deviceDescription\": \"\","
       "\"deviceID\": \"\",\"deviceTypeID\": \"\",\"marketplaceID\": \"\","
       "\"musicTerritory\": \"\",\"osVersion\": \"\",\"versionID\": \"\""},
      {ClientInfo{"9.9", "Linux 6", "Desk \"top\"", "pc"}, "cust", "type", "dev", "MKT", "DE",
       "\"customerID\": \"cust\",\"deviceCategory\": \"pc\",\"deviceDescription\": "
       "\"Desk \\\"top\\\"\",\"deviceID\": \"dev\",\"deviceTypeID\": \"type\","
       "\"marketplaceID\": \"MKT\",\"musicTerritory\": \"DE\",\"osVersion\": \"Linux 6\","
       "\"versionID\": \"9.9\""},
  };
  for (const Case& c : cases) {
    ConfigUpdater::Environment environment;
    environment.resourceName = test::uniqueResourceName();
    auto updater = std::make_shared<ConfigUpdater>(environment);
    // The updater is not started here: setting the attributes is enough for them to reach the
    // manager.
    updater->setClientAttributes(c.info, c.customer, c.deviceType, c.device, c.marketplace,
                                 c.territory);
    // The host's version travels as "versionID", never as the engine's.
    EXPECT_EQ(engineAttributesOf(environment.resourceName)->serialize(),
              "{\"_applicationIdentifier\": \"com.tolvane.sondrelplayback\","
              "\"_applicationVersion\": \"3.2.1.136\",\"_localeCountryCode\": \"\","
              "\"_localeLanguage\": \"\",\"_platform\": \"\"," +
                  c.expectedCustomPart + "}");
  }
}

}  // namespace
}  // namespace plenkor
