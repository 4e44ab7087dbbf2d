/*
 * Checks the value types that a fetched configuration is made of, and the store that keeps the
 * last one. Resource names, JSON texts and entity tags are validated in constructors, which throw
 * a fixed message, so an object that exists has passed its rules. A record combines a name, an
 * optional configuration and a tag, and hands its configuration out as a copy. The store returns
 * the very record it was given, and the exception types are told apart by their class when caught.
 */
#include "support/RemoteConfigTestSupport.h"

#include "config/BelvoException.h"
#include "config/BelvoGenericMemoryStorage.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoThrottleException.h"
#include "config/BelvoZOP.h"
#include "config/ConfigUpdater.h"
#include "config/Configuration.h"
#include "config/RemoteConfiguration.h"

#include <gtest/gtest.h>

#include <string>

namespace plenkor {
namespace {

using test::kNamePrefix;
using test::kTag32;
using test::thrownMessage;

TEST(BelvoZOPTest, ValidNamesPrintBackExactly) {
  // The last name shows that the eight-character id may hold a slash, a blank and punctuation;
  // "x/y z!#$" is exactly eight characters long.
  for (const std::string& text :
       {std::string(kRemoteConfigZOP), std::string(kNamePrefix) + "abcdefgh",
        std::string(kNamePrefix) + "x/y z!#$"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BelvoZOP(text).toString(), text);
  }
  // The prefix supplies the region and the account expected below; the id is the only part written
  // out here.
  const BelvoZOP name(std::string(kNamePrefix) + "x/y z!#$");
  EXPECT_EQ(name.getRegion(), "zone1");
  EXPECT_EQ(name.getAccount(), "314159265358");
  EXPECT_EQ(name.getResourceType(), "appConfig");
  EXPECT_EQ(name.getResourceId(), "x/y z!#$");
}

TEST(BelvoZOPTest, EveryBrokenRuleIsRejected) {
  // Apart from the empty string, each row departs from a valid seven-part name in one place. The
  // message is the same for every rule, so a row with two faults could not show which one was
  // caught. In the row with the empty component, dropping empty parts while splitting would leave
  // a valid name, so they have to count.
  const std::string cases[] = {
      "",
      "zop:plenkor:remote-config:zone1:31415926535:appConfig:plenkor1",     // 11 digits
      "zop:plenkor:remote-config:zone1:3141592653589:appConfig:plenkor1",   // 13 digits
      "zop:plenkor:remote-config:zone1:31415926535x:appConfig:plenkor1",    // a letter
      "zop:plenkor:remote-config:zone1:314159265358:appConfig:plenkor",     // 7-character id
      "zop:plenkor:remote-config:zone1:314159265358:appConfig:plenkor12",   // 9-character id
      "zop:plenkor:remote-config:zone1:314159265358:appConfig:plenkor1:x",  // eighth component
      "zop:plenkor:remote-config:zone1:314159265358:appconfig:plenkor1",    // case of the type
      "zop:plenkor:remote-config::zone1:314159265358:appConfig:plenkor1",   // empty component
      "zop:plenkor:remote-config:zone2:314159265358:appConfig:plenkor1",    // unknown region
      "ZOP:plenkor:remote-config:zone1:314159265358:appConfig:plenkor1",    // scheme
      "zop:other:remote-config:zone1:314159265358:appConfig:plenkor1",      // partition
      "zop:plenkor:remote-configs:zone1:314159265358:appConfig:plenkor1",   // service
      "zop:plenkor:remote-config:zone1:314159265358:appConfig",             // six components
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(thrownMessage([&] { BelvoZOP name(text); }), "ZOP is invalid");
  }
}

TEST(ConfigurationTest, AcceptsExactlyOneJsonValue) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Blanks around the value are allowed, but a second value, a comment or a trailing comma is not.
  // The last row is built with a length of 3 so that its NUL belongs to the text and counts as
  // trailing content.
  const Case cases[] = {
      {"{}", true},
      {"  [1]\n\t ", true},
      {"42", true},
      {"\"text\"", true},
      {"{\"a\":{\"b\":[true,null,1.5e3]}}", true},
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"{'a':1}", false},
      {"{\"a\":1,}", false},
      {"// note\n{}", false},
      {std::string("{}\0", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The check and the constructor have to agree, so each row goes through both.
    EXPECT_EQ(Configuration::isJson(c.text), c.valid);
    if (c.valid) {
      const Configuration configuration(c.text, 7);
      // The text is kept as it came, surrounding white space included, and not written out anew.
      EXPECT_EQ(configuration.getText(), c.text);
      EXPECT_EQ(configuration.getTimestamp(), 7);
    } else {
      EXPECT_EQ(thrownMessage([&] { Configuration configuration(c.text, 7); }), "Invalid JSON");
    }
  }
}

TEST(ConfigurationTest, DeepNestingIsCheckedWithoutExhaustingTheStack) {
  // With 200000 levels a parser that calls itself for each level would need as many stack frames.
  // The second check leaves the brackets open, so depth alone does not make a text valid.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(Configuration::isJson(deep));
  EXPECT_FALSE(Configuration::isJson(std::string(200000, '[')));
}

// A network record needs a tag of full length even when it is no update. Dropping the first
// character of kTag32 is enough to be refused, and so is an empty tag.
TEST(RemoteConfigurationTest, EntityTagRules) {
  const std::string name = kRemoteConfigZOP;
  auto configuration = std::make_shared<Configuration>("{}", 5);

  EXPECT_EQ(thrownMessage([&] {
              RemoteConfiguration r(name, configuration, kTag32.substr(1), true,
                                    ConfigurationOrigin::kNetwork);
            }),
            "ETag size is invalid");
  EXPECT_EQ(thrownMessage([&] {
              RemoteConfiguration r(name, configuration, "", false, ConfigurationOrigin::kNetwork);
            }),
            "ETag size is invalid");
  EXPECT_EQ(thrownMessage([&] {
              RemoteConfiguration r("zop:bad", configuration, kTag32, true,
                                    ConfigurationOrigin::kNetwork);
            }),
            "ZOP is invalid");

  const RemoteConfiguration network(name, configuration, kTag32, true,
                                    ConfigurationOrigin::kNetwork);
  EXPECT_EQ(network.getETag(), kTag32);
  EXPECT_TRUE(network.isUpdate());
  EXPECT_EQ(network.getOrigin(), ConfigurationOrigin::kNetwork);
  EXPECT_EQ(network.getResourceNameText(), name);

  // Records that did not come from the network report an empty tag, even though a valid one is
  // passed in here.
  for (ConfigurationOrigin origin :
       {ConfigurationOrigin::kDefault, ConfigurationOrigin::kOverwritten}) {
    const RemoteConfiguration other(name, configuration, kTag32, false, origin);
    EXPECT_EQ(other.getETag(), "");
    EXPECT_EQ(other.getOrigin(), origin);
  }
}

TEST(RemoteConfigurationTest, ConfigurationIsHandedOutAsACopy) {
  // A record may lack a configuration, and callers of getConfiguration then get null and have to
  // check for it.
  const RemoteConfiguration without(kRemoteConfigZOP, nullptr, kTag32, false,
                                    ConfigurationOrigin::kNetwork);
  EXPECT_EQ(without.getConfiguration(), nullptr);

  auto configuration = std::make_shared<Configuration>("{\"a\":1}", 99);
  const RemoteConfiguration with(kRemoteConfigZOP, configuration, kTag32, true,
                                 ConfigurationOrigin::kNetwork);
  std::shared_ptr<Configuration> copy = with.getConfiguration();
  ASSERT_NE(copy, nullptr);
  // These compare pointers, not contents: the copy is neither the object passed in nor the one
  // returned by the next call.
  EXPECT_NE(copy, configuration);
  EXPECT_NE(copy, with.getConfiguration());
  EXPECT_EQ(copy->getText(), "{\"a\":1}");
  EXPECT_EQ(copy->getTimestamp(), 99);
}

// The store has a single slot and does not use the name for the lookup: a record saved under one
// name is also returned for another.
TEST(BelvoGenericMemoryStorageTest, KeepsTheLastRecordForAnyName) {
  BelvoGenericMemoryStorage storage;
  auto name = std::make_shared<BelvoZOP>(kRemoteConfigZOP);
  auto other = std::make_shared<BelvoZOP>(test::uniqueResourceName());
  EXPECT_EQ(storage.load(name), nullptr);

  auto first = test::networkRecord(kRemoteConfigZOP, "{}", kTag32, true);
  auto second = test::networkRecord(kRemoteConfigZOP, "[]", kTag32, false);
  storage.save(first);
  storage.save(second);
  // Equality of pointers means that the saved object itself comes back, unlike the configuration
  // inside a record. The two records differ, so this also shows that the later save replaced the
  // earlier one.
  EXPECT_EQ(storage.load(name), second);
  EXPECT_EQ(storage.load(other), second);
  // Saving null empties the slot, after which load answers as it did before the first save.
  storage.save(nullptr);
  EXPECT_EQ(storage.load(name), nullptr);
}

TEST(BelvoExceptionTest, CopiesKeepMessageAndRetryAfter) {
  // Message and delay have to survive copying, since throwing an object copies it and callers may
  // keep a copy.
  const BelvoThrottleException throttle(120);
  const BelvoThrottleException throttleCopy = throttle;
  EXPECT_STREQ(throttleCopy.what(), "Request has been throttled");
  EXPECT_EQ(throttleCopy.getRetryAfter(), 120);

  const BelvoNetworkException network("down");
  const BelvoNetworkException networkCopy = network;
  EXPECT_STREQ(networkCopy.what(), "down");

  // The manager tells them apart by type.
  try {
    // Handlers are tried in order, so the network handler would catch this first if the throttle
    // type derived from it. Catching the base by reference avoids slicing and keeps the message.
    throw BelvoThrottleException(3);
  } catch (const BelvoNetworkException&) {
    ADD_FAILURE() << "a throttle is no network failure";
  } catch (const BelvoException& e) {
    EXPECT_STREQ(e.what(), "Request has been throttled");
  }
}

}  // namespace
}  // namespace plenkor
