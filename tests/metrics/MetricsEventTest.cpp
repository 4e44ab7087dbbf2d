/*
 * Checks the JSON that metrics events write, down to key order, number format and escapes, and the
 * text form of flex event numbers. Tests of exact JSON fix both things that vary from run to run:
 * the timestamp through eventAt, and the process's time zone through a guard. Since the zone and
 * the territory are read when the JSON is written, the guard must live until toJson or writeJson
 * has returned.
 */
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "metrics/FlexEvent.h"
#include "metrics/MetricsEvent.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace plenkor {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Sets the process's time zone for one test and puts the previous one back.
class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const char* zone) {
    // The value is copied because the setenv in set() may invalidate the pointer that getenv
    // returned. Both fields must be filled before the zone is changed.
    if (const char* previous = std::getenv("TZ")) mPrevious = previous;
    mHadPrevious = std::getenv("TZ") != nullptr;
    set(zone);
  }
  ~TimeZoneGuard() {
    if (mHadPrevious) {
      set(mPrevious.c_str());
    } else {
      // A variable that was not there is removed again, because an empty TZ is not the same as an
      // unset one. The C library picks up the change through tzset.
      unsetenv("TZ");
      tzset();
    }
  }
  void set(const char* zone) {
    // The last argument lets the call replace an existing value.
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::string mPrevious;
  bool mHadPrevious = false;
};

// Parses the text as it stands, without a zone, and replaces the construction time, so the JSON is
// the same on every run.
MetricsEvent eventAt(const std::string& action, const std::string& utcTime) {
  MetricsEvent event(action);
  event.setTimestamp(time_from_string(utcTime));
  return event;
}

// Attributes follow the fixed details in byte order, so "B" precedes "a", and adding "b" twice
// keeps one entry with the later value "4". The 250 ms appear as ".25", without a trailing zero.
TEST(MetricsEvent, JsonIsExactForAFixedEvent) {
  TimeZoneGuard zone("UTC0");
  MetricsEvent event = eventAt("trackPlayed", "2023-11-14 22:13:20.250");
  event.addAttribute("b", "3");
  event.addAttribute("a", "1");
  event.addAttribute("B", "2");
  event.addAttribute("b", "4");
  EXPECT_EQ(
      event.toJson(),
      "{\"actionName\":\"trackPlayed\",\"timestamp\":1700000000.25,\"additionalDetails\":{"
      "\"appVersion\":\"3.2.1.136\",\"baseEventVersion\":\"3\",\"specificEventVersion\":\"1\","
      "\"deviceTimeZone\":\"+00:00\",\"musicTerritory\":\"\",\"B\":\"2\",\"a\":\"1\",\"b\":\"4\"}"
      "}");
}

TEST(MetricsEvent, TerritoryIsTheEndpointsTerritoryAtWritingTime) {
  TimeZoneGuard zone("UTC0");
  // Built before the configuration exists, yet the first JSON holds "DE" and the one after
  // shutdown holds an empty territory. The event therefore stores no territory of its own.
  const MetricsEvent event = eventAt("x", "2023-11-14 22:13:20");
  Config::initialize();
  Config::setVexlConfig(ServiceEndpoints("customer", "type", "device", "", "DE", "1.0", false));
  const std::string json = event.toJson();
  Config::shutdown();
  EXPECT_NE(json.find("\"musicTerritory\":\"DE\"}}"), std::string::npos) << json;
  EXPECT_NE(event.toJson().find("\"musicTerritory\":\"\"}}"), std::string::npos);
}

TEST(MetricsEvent, EventWithoutAttributesHasTheFiveFixedDetails) {
  TimeZoneGuard zone("UTC0");
  const MetricsEvent event = eventAt("x", "2023-11-14 22:13:20");
  EXPECT_EQ(
      event.toJson(),
      "{\"actionName\":\"x\",\"timestamp\":1700000000.0,\"additionalDetails\":{"
      "\"appVersion\":\"3.2.1.136\",\"baseEventVersion\":\"3\",\"specificEventVersion\":\"1\","
      "\"deviceTimeZone\":\"+00:00\",\"musicTerritory\":\"\"}}");
}

// Both times lie within millisecond 123. Rounding instead of truncating would turn .123999 into
// .124 and make the two texts differ.
TEST(MetricsEvent, TimestampIsTruncatedToWholeMilliseconds) {
  TimeZoneGuard zone("UTC0");
  const MetricsEvent first = eventAt("x", "2023-11-14 22:13:20.123100");
  const MetricsEvent second = eventAt("x", "2023-11-14 22:13:20.123999");
  EXPECT_EQ(first.toJson(), second.toJson());
  EXPECT_NE(first.toJson().find("\"timestamp\":1700000000.123,"), std::string::npos)
      << first.toJson();
}

TEST(MetricsEvent, ConstructionDefaults) {
  // The clock is read on both sides of the construction, which bounds the default timestamp
  // without fixing it.
  const ptime before = boost::posix_time::microsec_clock::universal_time();
  MetricsEvent event("act");
  const ptime after = boost::posix_time::microsec_clock::universal_time();
  EXPECT_GE(event.getTimestamp(), before);
  EXPECT_LE(event.getTimestamp(), after);
  EXPECT_EQ(event.getName(), "act");
  EXPECT_EQ(event.getActionName(), "act");
  EXPECT_EQ(event.getSpecificEventVersion(), "1");
  EXPECT_TRUE(event.getAttributes().empty());
  EXPECT_FALSE(event.isDownloadEvent());
  // For a plain event this adds no attributes.
  event.finalize();
  EXPECT_TRUE(event.getAttributes().empty());
  EXPECT_EQ(MetricsEvent().getActionName(), "Event");
}

TEST(MetricsEvent, SpecificVersionChangesAloneInTheJson) {
  TimeZoneGuard zone("UTC0");
  MetricsEvent event = eventAt("x", "2023-11-14 22:13:20");
  event.setSpecificEventVersion("2");
  const std::string json = event.toJson();
  EXPECT_NE(json.find("\"baseEventVersion\":\"3\",\"specificEventVersion\":\"2\""),
            std::string::npos)
      << json;
}

TEST(MetricsEvent, StringsUseTheStandardEscapesAndKeepOtherBytes) {
  TimeZoneGuard zone("UTC0");
  MetricsEvent event = eventAt("x", "2023-11-14 22:13:20");
  event.addAttribute("q\"k", std::string("a\"b\\c\nd\te\x01\x1f/\xc3\xa9\xe2\x82\xac"));
  const std::string json = event.toJson();
  EXPECT_NE(json.find("\"q\\\"k\":\"a\\\"b\\\\c\\nd\\te\\u0001\\u001F/\xc3\xa9\xe2\x82\xac\""),
            std::string::npos)
      << json;
}

// POSIX zone strings count westward, so the sign flips: "IST-5:30" lies east of UTC and gives
// "+05:30". The rows with minutes catch an offset cut to whole hours.
TEST(MetricsEvent, DeviceTimeZoneIsTheCurrentOffset) {
  struct Case {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "+00:00"},   {"IST-5:30", "+05:30"}, {"NST+3:30", "-03:30"},
      {"ABC-14", "+14:00"}, {"XYZ+11", "-11:00"},   {"NPT-5:45", "+05:45"},
  };
  for (const Case& c : cases) {
    // Lives for one round, so the former zone is back before the next row sets its own.
    TimeZoneGuard zone(c.zone);
    const std::string json = eventAt("x", "2023-11-14 22:13:20").toJson();
    EXPECT_NE(json.find(std::string("\"deviceTimeZone\":\"") + c.expected + "\""),
              std::string::npos)
        << c.zone << ": " << json;
  }
}

TEST(MetricsEvent, WritesIntoTheCallersWriterForEmbedding) {
  TimeZoneGuard zone("UTC0");
  rapidjson::StringBuffer buffer;
  MetricsEvent::JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("clientActionList");
  writer.StartArray();
  // Each call writes one complete object as an array element; the comma between the two comes from
  // the shared writer.
  eventAt("one", "2023-11-14 22:13:20").writeJson(writer);
  eventAt("two", "2023-11-14 22:13:21").writeJson(writer);
  writer.EndArray();
  writer.EndObject();
  ASSERT_TRUE(writer.IsComplete());
  const std::string text = buffer.GetString();
  // Position 0 means the text starts with this, not merely contains it.
  EXPECT_EQ(text.find("{\"clientActionList\":[{\"actionName\":\"one\""), 0u) << text;
  EXPECT_NE(text.find("}},{\"actionName\":\"two\",\"timestamp\":1700000001.0,"), std::string::npos);
}

// A flex event has two names: getName gives its own, while getActionName and the JSON's actionName
// give "flexEvent". Its own name reaches the JSON only as the flexEventName attribute.
TEST(FlexEvent, CarriesItsNameInTheFieldAndTheAttribute) {
  TimeZoneGuard zone("UTC0");
  FlexEvent event("PlenkorHTTPClientInternalTimeout");
  event.setTimestamp(time_from_string("2023-11-14 22:13:20"));
  EXPECT_EQ(event.getName(), "PlenkorHTTPClientInternalTimeout");
  EXPECT_EQ(event.getActionName(), "flexEvent");
  EXPECT_EQ(
      event.toJson(),
      "{\"actionName\":\"flexEvent\",\"timestamp\":1700000000.0,\"additionalDetails\":{"
      "\"appVersion\":\"3.2.1.136\",\"baseEventVersion\":\"3\",\"specificEventVersion\":\"1\","
      "\"deviceTimeZone\":\"+00:00\",\"musicTerritory\":\"\","
      "\"flexEventName\":\"PlenkorHTTPClientInternalTimeout\"}}");
}

TEST(FlexEvent, SlotsBecomeAttributes) {
  FlexEvent event("PlenkorPlaybackFailure");
  event.setFlexStr1("s1");
  event.setFlexStr2("s2");
  event.setFlexStr3("s3");
  event.setFlexStr4("s4");
  event.setFlexNum1(42.0);
  // Numbers are written with up to 17 significant digits, so 0.1 shows its binary approximation
  // while 42.0 stays "42".
  event.setFlexNum2(0.1);
  event.setFlexNum3(1500);
  event.setFlexNum4(-2.5e-7);
  const MetricsEvent::Attributes expected = {
      {"flexEventName", "PlenkorPlaybackFailure"},
      {"flexNum1", "42"},
      {"flexNum2", "0.10000000000000001"},
      {"flexNum3", "1500"},
      {"flexNum4", "-2.4999999999999999e-07"},
      {"flexStr1", "s1"},
      {"flexStr2", "s2"},
      {"flexStr3", "s3"},
      {"flexStr4", "s4"},
  };
  EXPECT_EQ(event.getAttributes(), expected);
}

TEST(FlexEvent, NumberTextsOfSpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FlexEvent::numberText(nan), "nan");
  // copysign sets the sign bit, which a NaN keeps and the text shows.
  EXPECT_EQ(FlexEvent::numberText(std::copysign(nan, -1.0)), "-nan");
  EXPECT_EQ(FlexEvent::numberText(inf), "inf");
  EXPECT_EQ(FlexEvent::numberText(-inf), "-inf");
  EXPECT_EQ(FlexEvent::numberText(0.0), "0");
  // 22 digits exceed the precision of 17, so the exponent form is used; the 12 digits below still
  // fit.
  EXPECT_EQ(FlexEvent::numberText(1e21), "1e+21");
  EXPECT_EQ(FlexEvent::numberText(123456789012.0), "123456789012");
}

TEST(FlexEvent, PlainCopyKeepsEverythingTheServiceNeeds) {
  FlexEvent event("PlenkorABREnded");
  event.setFlexStr1("v");
  // Copying into the base type slices off the flex part. getName then gives "flexEvent", and the
  // flex name survives in the attributes alone.
  const MetricsEvent copy = event;
  EXPECT_EQ(copy.getName(), "flexEvent");
  EXPECT_EQ(copy.getAttributes(), event.getAttributes());
  EXPECT_EQ(copy.getTimestamp(), event.getTimestamp());
  EXPECT_EQ(copy.getSpecificEventVersion(), "1");
}

}  // namespace
}  // namespace plenkor
